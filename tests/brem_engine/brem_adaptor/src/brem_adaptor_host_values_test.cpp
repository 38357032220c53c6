// Host values the compile used to change without a word: four-bit weights
// holding values four bits cannot (packed to their low four bits), negative
// tensor ranks (read as scalars) and property and configuration counts with
// the top bit set (read as no entries). Each is refused naming what is
// wrong; the forms that are right still compile, and five- to seven-bit
// weights keep their values.

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "brem_engine/brem_adaptor/src/brem_zun_to_ixo.h"
#include "include/BremAdaptor.h"
#include "ir/zun_nn_graph.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_tensor.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_networks.h"

namespace {

using namespace brem_test;
using namespace brem_test::corrections;
using namespace brem_test::networks;

constexpr int32_t kNode = BREM_ADAPTOR_ERROR_NODE;
constexpr int32_t kInvalid = BREM_ADAPTOR_ERROR_INVALID_ARGUMENT;
constexpr int32_t kUint8 = BREM_ADAPTOR_DATATYPE_UINT_8;
const std::vector<BremAdaptor_Config_t> kVersion4 = {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4}};

const dims_t kData{1, 8, 8, 8};

bool has(const std::string& log, const std::string& text) { return log.find(text) != std::string::npos; }

// The [3, 3, 8, 8] INT8 weight of conv_weight (values cycling -3 .. 3) on a
// grid of `bits` bits, with `changes` written over its values.
host_tensor narrow_weight(int32_t bits, const std::vector<std::pair<size_t, int32_t>>& changes,
                          int32_t type = kInt8, int32_t offset = 0) {
    std::vector<uint8_t> values(9 * 8 * 8);
    for (size_t i = 0; i < values.size(); ++i) {
        values[i] = static_cast<uint8_t>(static_cast<int>(i % 7) - 3 - offset);
    }
    for (const auto& change : changes) {
        values[change.first] = static_cast<uint8_t>(change.second);
    }
    host_tensor t(2, "weight", type, {3, 3, 8, 8});
    t.constant(values);
    t.per_tensor(0.01f, offset, bits);
    return t;
}

// input (id 1) -> 3 x 3 convolution, 8 filters, padding 1 (weight 2, bias 3)
// -> conv_out (id 4) -> output.
std::vector<host_op> conv_network(host_tensor weight) {
    host_op conv(BREM_ADAPTOR_OP_CONV2D, "conv");
    conv.input(activation(1, "input", kData))
        .input(std::move(weight))
        .input(conv_bias(3, "bias", 8, false))
        .output(activation(4, "conv_out", kData, kInt8, 0.1f))
        .property(int_property(kStrideKey, {1, 1}))
        .property(int_property(kPaddingKey, {1, 1, 1, 1}))
        .property(int_property(kDilationKey, {1, 1}));
    return {graph_input(activation(1, "input", kData)), conv,
            graph_output(activation(4, "conv_out", kData, kInt8, 0.1f))};
}

class BremAdaptorHostValues : public refusal_test {
protected:
    unsigned node_count() const { return graph()->get_node_count(ZUN_NN_ANY_NODE_TYPE, ZUN_NN_ANY_OP); }
    void restart() {
        release(mGraph);
        ASSERT_EQ(BremAdaptor_init("g", &mGraph), kOk);
    }
    // validate_node's status, its log in `log`.
    static int32_t validate(host_op& op, std::string& log) {
        zun_test_log_capture capture(zun_nn_logging::LEVEL_ERROR);
        const int32_t status = BremAdaptor_validate_node(op.config());
        log = capture.take();
        return status;
    }
    // add_node's status, its log in `log`.
    int32_t add_logged(host_op& op, std::string& log) {
        zun_test_log_capture capture(zun_nn_logging::LEVEL_ERROR);
        const int32_t status = add(op);
        log = capture.take();
        return status;
    }
};

// ---------------------------------------------------------------------------
// Four-bit weights

struct four_bit_case {
    const char* what;
    host_tensor weight;
    const char* refusal;
};

TEST_F(BremAdaptorHostValues, FourBitWeightBeyondFourBitsIsRefusedByAddNode) {
    // Packed, 31 would have been -1 and +8 -8 (their low four bits).
    std::vector<four_bit_case> cases = {
        {"31 among -32 .. 31", narrow_weight(4, {{3, -32}, {10, 31}}),
         "node conv (CONV2D) refused: tensor weight holds -32 at element 3, outside -8 .. 7, the values of its "
         "bitwidth 4 on INT8"},
        {"a single +8", narrow_weight(4, {{100, 8}}), "tensor weight holds 8 at element 100, outside -8 .. 7"},
        {"a single -9", narrow_weight(4, {{575, -9}}), "tensor weight holds -9 at element 575, outside -8 .. 7"},
        // UINT8 on zero point 8: values 5 .. 11, then one 16.
        {"UINT8 16", narrow_weight(4, {{7, 16}}, kUint8, -8),
         "tensor weight holds 16 at element 7, outside 0 .. 15, the values of its bitwidth 4 on UINT8"},
    };
    {
        host_tensor per_channel = narrow_weight(4, {{9, 12}});
        per_channel.per_channel(3, scales(std::vector<float>(8, 0.01f), 4));
        cases.push_back({"per-channel 12", per_channel, "tensor weight holds 12 at element 9, outside -8 .. 7"});
    }
    for (four_bit_case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(restart());
        std::vector<host_op> ops = conv_network(c.weight);
        ASSERT_EQ(add(ops[0]), kOk);
        std::string log;
        EXPECT_EQ(add_logged(ops[1], log), kNode);
        EXPECT_TRUE(has(log, c.refusal)) << log;
        EXPECT_EQ(node_count(), 1u);  // nothing of the convolution reached the graph
    }
}

TEST_F(BremAdaptorHostValues, FourBitWeightWithinFourBitsCompiles) {
    const four_bit_case cases[] = {
        {"INT8 -8 and 7", narrow_weight(4, {{0, -8}, {1, 7}}), ""},
        {"UINT8 0 and 15", narrow_weight(4, {{0, 0}, {1, 15}}, kUint8, -8), ""},
    };
    for (const four_bit_case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(restart());
        expect_compiles(conv_network(c.weight));
    }
}

// Widths 5 to 7 take the 8-bit limits and keep the host's values: 16, past
// a five-bit grid (-16 .. 15), is still 16 in the graph, and the model is
// the one of the same weight given as eight bits.
TEST_F(BremAdaptorHostValues, FiveBitWeightOfSixteenCompilesAsSixteen) {
    expect_compiles(conv_network(narrow_weight(8, {{5, 16}})));
    const std::vector<uint8_t> eight_bits = serialized();

    ASSERT_NO_FATAL_FAILURE(restart());
    std::vector<host_op> ops = conv_network(narrow_weight(5, {{5, 16}}));
    for (host_op& op : ops) {
        ASSERT_EQ(add(op), kOk);
    }
    const zun_nn_node* weight = graph()->get_node_by_name("weight");
    ASSERT_NE(weight, nullptr);
    const zun_nn_tensor* t = weight->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->quantization().type, ZUN_NN_QUANT_TF8);
    EXPECT_EQ(t->quantization().encoding.qmin, -128);
    EXPECT_EQ(t->quantization().encoding.qmax, 127);
    const auto* bytes = reinterpret_cast<const int8_t*>(t->storage().data + t->storage().byte_offset);
    EXPECT_EQ(bytes[5], 16);
    ASSERT_NO_FATAL_FAILURE(restart());
    expect_compiles(conv_network(narrow_weight(5, {{5, 16}})));
    EXPECT_EQ(serialized(), eight_bits);
}

// ---------------------------------------------------------------------------
// Negative ranks

// input -> RELU -> output with every record of rank `rank` and dimensions
// {1, 8, 8, 16} behind it.
std::vector<host_op> relu_network(int32_t rank) {
    host_tensor x = activation(1, "x", {1, 8, 8, 16});
    host_tensor y = activation(2, "y", {1, 8, 8, 16});
    x.rank = rank;
    y.rank = rank;
    return {graph_input(x), unary(BREM_ADAPTOR_OP_RELU, "relu", x, y), graph_output(y)};
}

TEST_F(BremAdaptorHostValues, NegativeRankIsRefusedByValidateAndAddNode) {
    for (int32_t rank : {-1, INT32_MIN}) {
        SCOPED_TRACE(rank);
        ASSERT_NO_FATAL_FAILURE(restart());
        std::vector<host_op> ops = relu_network(rank);
        const std::string line = "tensor x has rank " + std::to_string(rank) +
                                 ", and a rank is 0 (a scalar) .. 5: give the number of its dimensions";
        std::string log;
        EXPECT_EQ(validate(ops[0], log), kInvalid);
        EXPECT_TRUE(has(log, "tensor rank " + std::to_string(rank) + " is below 0, tensor name: x!")) << log;
        EXPECT_TRUE(has(log, "node in_op (INPUT) refused: " + line)) << log;
        EXPECT_EQ(add_logged(ops[0], log), kInvalid);
        EXPECT_TRUE(has(log, "node in_op (INPUT) refused: " + line)) << log;
        EXPECT_EQ(validate(ops[1], log), kInvalid);
        EXPECT_TRUE(has(log, "node relu (RELU) refused: " + line)) << log;
        EXPECT_EQ(add_logged(ops[1], log), kInvalid);
        EXPECT_EQ(node_count(), 0u);
    }
}

// Rank 6 gets the same line; rank 0 is still a scalar.
TEST_F(BremAdaptorHostValues, RankOutsideZeroToFiveIsNamedAndZeroIsAScalar) {
    host_op six = graph_input(activation(1, "x", {1, 1, 2, 2, 2, 2}));
    std::string log;
    EXPECT_EQ(add_logged(six, log), kInvalid);
    EXPECT_TRUE(has(log, "node in_op (INPUT) refused: tensor x has rank 6, and a rank is 0 (a scalar) .. 5")) << log;

    host_op scalar = graph_input(activation(1, "s", {}));
    EXPECT_EQ(validate(scalar, log), kOk) << log;
    EXPECT_EQ(add(scalar), kOk);
    EXPECT_EQ(node_count(), 1u);
}

// ---------------------------------------------------------------------------
// Counts with the top bit set

// SOFTMAX with axis 1 and beta 2, its two properties counted 0x80000002.
TEST_F(BremAdaptorHostValues, PropertyCountWithTheTopBitSetIsRefusedByAddNode) {
    const host_tensor x = activation(1, "x", {1, 16}, kInt8, 1.0f / 128);
    host_tensor y(2, "y", kInt8, {1, 16});
    y.per_tensor(1.0f / 256, 128, 8);
    host_op softmax = unary(BREM_ADAPTOR_OP_SOFTMAX, "sm", x, y);
    softmax.property(int_property(0, {1})).property(float_property(1, {2.0f}));
    softmax.property_count = 0x80000002ll;
    host_op in = graph_input(x);
    ASSERT_EQ(add(in), kOk);
    std::string log;
    EXPECT_EQ(validate(softmax, log), kInvalid);
    EXPECT_TRUE(has(log, "invalid property number, node name: sm!")) << log;
    EXPECT_EQ(add_logged(softmax, log), kInvalid);
    EXPECT_TRUE(has(log, "property count 2147483650 (0x80000002) has the top bit set, node name: sm!")) << log;
    EXPECT_TRUE(has(log, "node sm (SOFTMAX) refused: property count 2147483650 (0x80000002) has the top bit set, "
                         "which is no number of properties: give the number of entries in the property array"))
        << log;
    EXPECT_EQ(node_count(), 1u);

    // A validator that takes the count (a pool's "at most 5") no longer
    // lets validate_node pass it either.
    host_op pool = unary(BREM_ADAPTOR_OP_AVG_POOL, "pool", activation(1, "x", kData), activation(3, "p", kData));
    pool.property(int_property(0, {3, 3, 3}));
    pool.property_count = 0x80000000ll;
    EXPECT_EQ(validate(pool, log), kInvalid);
    EXPECT_TRUE(has(log, "node pool (AVG_POOL) refused: property count 2147483648 (0x80000000)")) << log;
    EXPECT_EQ(add(pool), kInvalid);
    EXPECT_EQ(node_count(), 1u);
}

// A configuration count with the top bit set is refused before any compiler
// is made; the corrected call then configures and the network compiles.
TEST_F(BremAdaptorHostValues, ConfigurationCountWithTheTopBitSetIsRefused) {
    std::vector<host_op> ops = conv_network(conv_weight(2, "weight", 8, 8, false));
    for (host_op& op : ops) {
        ASSERT_EQ(add(op), kOk);
    }
    ASSERT_EQ(BremAdaptor_graph_generate(mGraph), kOk);
    const BremAdaptor_Config_t configs[] = {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4},
                                            {BREM_ADAPTOR_CONFIG_LAYER_FUSION, 0}};
    {
        zun_test_log_capture capture(zun_nn_logging::LEVEL_ERROR);
        EXPECT_EQ(BremAdaptor_set_config(mGraph, 0x80000002u, configs), kInvalid);
        const std::string log = capture.take();
        EXPECT_TRUE(has(log, "configuration count 2147483650 (0x80000002) refused: the count has the top bit set, "
                             "which is no number of entries"))
            << log;
    }
    EXPECT_EQ(brem_zun_to_ixo::get_compiler(graph()), nullptr);
    EXPECT_EQ(BremAdaptor_finalize(mGraph), BREM_ADAPTOR_ERROR_NO_COMPILER);
    ASSERT_EQ(BremAdaptor_set_config(mGraph, 1, configs), kOk);
    ASSERT_EQ(BremAdaptor_finalize(mGraph), kOk);
    const zun_test_ixo_model read = model();
    EXPECT_TRUE(read.faults.empty()) << read.faults_text();
}

} // namespace
