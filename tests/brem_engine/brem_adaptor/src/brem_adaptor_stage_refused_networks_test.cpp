// Valid networks that a layout or super-node stage used to refuse: a rank-3
// INT16 operand of a sum ahead of a resize and a strided pool, a UINT8 sum
// of a [1, 1] input with itself subtracted from a map, and an INT32 tensor
// through an activation in a float network compiled with layer fusion. Each
// compiles into a model binary the reader accepts, and the graph stages keep
// its numbers.

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_networks.h"
#include "tests/common/zun_test_graph_evaluator.h"

namespace {

using brem_test::dims_t;
using brem_test::host_op;
using brem_test::host_tensor;
using brem_test::int_property;
using brem_test::networks::kOk;
using brem_test::networks::refusal_test;
using evaluator = zun_test_graph_evaluator;

constexpr int32_t kInt16 = BREM_ADAPTOR_DATATYPE_INT_16;
constexpr int32_t kUint8 = BREM_ADAPTOR_DATATYPE_UINT_8;
constexpr int32_t kInt32 = BREM_ADAPTOR_DATATYPE_INT_32;
constexpr int32_t kFloat = BREM_ADAPTOR_DATATYPE_FLOAT_32;
constexpr uint32_t kOracleSeed = 11;

host_op input(const host_tensor& t) { return host_op(BREM_ADAPTOR_OP_INPUT, t.name + "_in").output(t); }

host_tensor int16(uint32_t id, const std::string& name, dims_t dims, float scale) {
    host_tensor t(id, name, kInt16, std::move(dims));
    t.per_tensor(scale, 0, 16);
    return t;
}

// A UINT8 tensor whose zero point is `zero_point` (the host's offset is its
// negation).
host_tensor uint8(uint32_t id, const std::string& name, dims_t dims, float scale, int32_t zero_point) {
    host_tensor t(id, name, kUint8, std::move(dims));
    t.per_tensor(scale, -zero_point, 8);
    return t;
}

host_op avg_pool(const std::string& name, const host_tensor& in, const host_tensor& out, int32_t stride,
                 bool count_padding) {
    host_op pool = brem_test::unary(BREM_ADAPTOR_OP_AVG_POOL, name, in, out);
    pool.property(int_property(0, {1, 1})).property(int_property(1, {stride, stride}));
    if (count_padding) {
        pool.property({3, brem_test::property_value(BREM_ADAPTOR_DATATYPE_BOOL_8, {1})});
    }
    return pool;
}

// ---- A rank-3 INT16 operand ----

// x [1, 1, 1, 8] -> pool_1 (1 x 1, stride 1) -> p -> tanh_1 -> t;
// s = t + y, y a graph input [1, 1, 1]; s -> resize_1 (bilinear, x2) ->
// r [1, 2, 2, 8]; s -> pool_2 (1 x 1, stride 2, counting the padding) ->
// q [1, 1, 1, 8]. All INT16, offset 0.
std::vector<host_op> int16_rank3_operand() {
    const host_tensor x = int16(1, "x", {1, 1, 1, 8}, 0.01f);
    const host_tensor p = int16(2, "p", {1, 1, 1, 8}, 0.01f);
    const host_tensor t = int16(3, "t", {1, 1, 1, 8}, 0.001f);
    const host_tensor y = int16(4, "y", {1, 1, 1}, 0.01f);
    const host_tensor s = int16(5, "s", {1, 1, 1, 8}, 0.01f);
    const host_tensor r = int16(6, "r", {1, 2, 2, 8}, 0.01f);
    const host_tensor q = int16(7, "q", {1, 1, 1, 8}, 0.01f);
    host_op add(BREM_ADAPTOR_OP_ADD, "add_1");
    add.input(t).input(y).output(s);
    return {input(x),
            input(y),
            avg_pool("pool_1", x, p, 1, false),
            brem_test::unary(BREM_ADAPTOR_OP_TANH, "tanh_1", p, t),
            add,
            brem_test::unary(BREM_ADAPTOR_OP_RESIZE_BILINEAR, "resize_1", s, r),
            avg_pool("pool_2", s, q, 2, true),
            brem_test::graph_output(r),
            brem_test::graph_output(q)};
}

// ---- A UINT8 sum of one input with itself ----

// d = x [1, 27, 83, 17] - (a [1, 1] + a), UINT8 with zero points near 128.
std::vector<host_op> uint8_difference_of_doubled() {
    const host_tensor x = uint8(1, "x", {1, 27, 83, 17}, 0.05f, 128);
    const host_tensor a = uint8(2, "a", {1, 1}, 0.05f, 127);
    const host_tensor s = uint8(3, "s", {1, 1}, 0.1f, 129);
    const host_tensor d = uint8(4, "d", {1, 27, 83, 17}, 0.1f, 126);
    host_op add(BREM_ADAPTOR_OP_ADD, "add_1");
    add.input(a).input(a).output(s);
    host_op sub(BREM_ADAPTOR_OP_SUBTRACT, "sub_1");
    sub.input(x).input(s).output(d);
    return {input(x), input(a), add, sub, brem_test::graph_output(d)};
}

const std::vector<BremAdaptor_Config_t> kVersion4{{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4}};

class StageRefusedNetworks : public refusal_test {
protected:
    // The graph as the stages left it, evaluated with one value on every
    // element of each named graph input.
    void evaluate_staged_with(const std::map<std::string, double>& inputs, evaluator::result& after) {
        zun_nn_node_list nodes;
        graph()->get_input_nodes(nodes);
        evaluator::tensor_values values;
        for (zun_nn_node* node : nodes) {
            const zun_nn_tensor* t = node->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
            ASSERT_NE(t, nullptr);
            ASSERT_EQ(inputs.count(t->name()), 1u) << t->name();
            values[t->name()] = evaluator::values(t->num_elements(), inputs.at(t->name()));
        }
        ASSERT_EQ(evaluator::evaluate(*graph(), values, after), "");
    }
};

TEST_F(StageRefusedNetworks, Int16Rank3OperandCompiles) { expect_compiles(int16_rank3_operand()); }

// x = 0.5 (50 steps of 0.01), y = 0.5 (50 steps of 0.01):
// p = 0.5; t = tanh(0.5) = 0.46211... -> 0.462 on steps of 0.001;
// s = 0.462 + 0.5 = 0.962 -> 0.96 on steps of 0.01. A bilinear resize of a
// constant map keeps it (r: 2 x 2 x 8 = 32 elements of 0.96), and the
// 1 x 1 pool of stride 2 takes the one position (q: 8 elements of 0.96).
TEST_F(StageRefusedNetworks, Int16Rank3OperandKeepsTheNumbers) {
    ASSERT_EQ(oracle(int16_rank3_operand(), kOracleSeed), "");
    evaluator::result after;
    evaluate_staged_with({{"x", 0.5}, {"y", 0.5}}, after);
    ASSERT_EQ(after.outputs.count("r"), 1u);
    ASSERT_EQ(after.outputs.count("q"), 1u);
    ASSERT_EQ(after.outputs["r"].size(), 32u);
    ASSERT_EQ(after.outputs["q"].size(), 8u);
    for (const double v : after.outputs["r"]) {
        EXPECT_NEAR(v, 0.96, 1e-6);
    }
    for (const double v : after.outputs["q"]) {
        EXPECT_NEAR(v, 0.96, 1e-6);
    }
}

TEST_F(StageRefusedNetworks, Uint8DifferenceOfDoubledCompiles) { expect_compiles(uint8_difference_of_doubled()); }

// In stored units: a = 134 -> (134 - 127) x 0.05 = 0.35; s = a + a = 0.7
// -> 0.7 / 0.1 + 129 = 136; x = 154 -> (154 - 128) x 0.05 = 1.3;
// d = 1.3 - 0.7 = 0.6 -> 0.6 / 0.1 + 126 = 132 stored, 0.6 real, at each of
// 27 x 83 x 17 = 38097 elements.
TEST_F(StageRefusedNetworks, Uint8DifferenceOfDoubledKeepsTheNumbers) {
    ASSERT_EQ(oracle(uint8_difference_of_doubled(), kOracleSeed), "");
    evaluator::result after;
    evaluate_staged_with({{"x", 1.3}, {"a", 0.35}}, after);
    ASSERT_EQ(after.outputs.count("d"), 1u);
    ASSERT_EQ(after.outputs["d"].size(), 38097u);
    for (const double v : after.outputs["d"]) {
        EXPECT_NEAR(v, 0.6, 1e-6);
    }
}

// ---- INT32 data through an activation in a float network ----

enum class int32_source { graph_input, arg_max };

struct activation_row {
    const char* name;
    BremAdaptor_OpType_t code;
    int32_source source;
};
void PrintTo(const activation_row& row, std::ostream* os) { *os << row.name; }

// i (an INT32 graph input [1, 4, 4, 1], or the arg max over the channels of
// a FLOAT32 x [1, 4, 4, 8]) -> act_1 -> o, INT32 without quantization;
// beside it a FLOAT32 f [1, 4, 4, 8] -> relu_f -> g keeps the network float.
std::vector<host_op> int32_activation(const activation_row& row) {
    const host_tensor f(1, "f", kFloat, {1, 4, 4, 8});
    const host_tensor g(2, "g", kFloat, {1, 4, 4, 8});
    const host_tensor i(3, "i", kInt32, {1, 4, 4, 1});
    const host_tensor o(4, "o", kInt32, {1, 4, 4, 1});
    host_op act = brem_test::unary(row.code, "act_1", i, o);
    if (row.code == BREM_ADAPTOR_OP_CLIP) {
        act.property(brem_test::float_property(0, {0.0f})).property(brem_test::float_property(1, {6.0f}));
    }
    std::vector<host_op> ops{input(f), brem_test::unary(BREM_ADAPTOR_OP_RELU, "relu_f", f, g)};
    if (row.source == int32_source::graph_input) {
        ops.push_back(input(i));
    } else {
        host_op arg(BREM_ADAPTOR_OP_ARGMAX, "arg_1");
        arg.input(f).output(i).property(int_property(0, {3})).property(int_property(1, {1}));
        ops.push_back(arg);
    }
    ops.push_back(act);
    ops.push_back(brem_test::graph_output(g));
    ops.push_back(brem_test::graph_output(o));
    return ops;
}

const activation_row kActivations[] = {
    {"relu_of_input", BREM_ADAPTOR_OP_RELU, int32_source::graph_input},
    {"relu_of_arg_max", BREM_ADAPTOR_OP_RELU, int32_source::arg_max},
    {"clip_of_input", BREM_ADAPTOR_OP_CLIP, int32_source::graph_input},
    {"sigmoid_of_arg_max", BREM_ADAPTOR_OP_SIGMOID, int32_source::arg_max},
};

class Int32ActivationUnderFusion : public refusal_test, public ::testing::WithParamInterface<activation_row> {
protected:
    static std::vector<BremAdaptor_Config_t> config(uint32_t fusion) {
        return {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4}, {BREM_ADAPTOR_CONFIG_LAYER_FUSION, fusion}};
    }
};

TEST_P(Int32ActivationUnderFusion, CompilesWithAndWithoutFusion) {
    for (const uint32_t fusion : {0u, 1u}) {
        SCOPED_TRACE(fusion);
        ASSERT_EQ(compile(int32_activation(GetParam()), config(fusion)), kOk) << mLog;
        const zun_test_ixo_model read = model();
        EXPECT_TRUE(read.faults.empty()) << read.faults_text();
        release(mGraph);
        mGraph = nullptr;
        ASSERT_EQ(BremAdaptor_init(graph_name().c_str(), &mGraph), kOk);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, Int32ActivationUnderFusion, ::testing::ValuesIn(kActivations),
                         [](const auto& info) { return std::string(info.param.name); });

class Int32InputActivationUnderFusion : public Int32ActivationUnderFusion {};

// Under layer fusion the activation of an INT32 graph input stays a layer of
// its own, and the stages keep the numbers: with i = 7 everywhere (f = 0.5),
// relu(7) = 7 and clip(7, 0, 6) = 6; with i = -2, both give 0.
TEST_P(Int32InputActivationUnderFusion, StagesKeepTheValues) {
    const activation_row& row = GetParam();
    ASSERT_EQ(oracle(int32_activation(row), kOracleSeed, config(1)), "");
    const double high = row.code == BREM_ADAPTOR_OP_CLIP ? 6.0 : 7.0;
    for (const auto& [value, expected] : {std::pair<double, double>{7.0, high}, {-2.0, 0.0}}) {
        evaluator::result after;
        zun_nn_node_list nodes;
        graph()->get_input_nodes(nodes);
        evaluator::tensor_values inputs;
        for (zun_nn_node* node : nodes) {
            const zun_nn_tensor* t = node->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
            ASSERT_NE(t, nullptr);
            inputs[t->name()] = evaluator::values(t->num_elements(), t->name() == "i" ? value : 0.5);
        }
        ASSERT_EQ(evaluator::evaluate(*graph(), inputs, after), "");
        ASSERT_EQ(after.outputs["o"].size(), 16u);
        for (const double v : after.outputs["o"]) {
            EXPECT_EQ(v, expected) << "i = " << value;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, Int32InputActivationUnderFusion,
                         ::testing::Values(kActivations[0], kActivations[2]),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
