// Element-wise operations whose operands differ in rank or in how they are
// quantized, as hosts hand them over: a per-channel constant of rank 1 on
// either side, and two activations that broadcast at different ranks. Each
// network compiles, its model binary reads back sound, the graph stages keep
// its numbers, and its outputs after the stages are the ones worked by hand.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "brem_engine/brem_adaptor/src/brem_adaptor_to_zun.h"
#include "brem_engine/brem_adaptor/src/brem_zun_to_ixo.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_networks.h"
#include "tests/common/zun_test_graph_evaluator.h"
#include "tests/common/zun_test_numeric_oracle.h"
#include "tests/common/zun_test_small_stack.h"

namespace {

using brem_test::dims_t;
using brem_test::host_op;
using brem_test::host_tensor;
using values = zun_test_graph_evaluator::values;
using brem_test::networks::kOk;

constexpr uint32_t kOracleSeed = 101;
constexpr int32_t kInt8 = BREM_ADAPTOR_DATATYPE_INT_8;
constexpr int32_t kFloat = BREM_ADAPTOR_DATATYPE_FLOAT_32;

// One network with the outputs it gives for given inputs.
struct network {
    std::vector<host_op> ops;
    zun_test_graph_evaluator::tensor_values inputs;
    values expected;  // the single graph output, row-major
};

class ElementwiseOperands : public brem_test::networks::refusal_test {
protected:
    // The network compiles into a sound model binary; on a second graph of
    // the same operations the oracle runs the graph stages and finds the
    // numbers kept, and the staged graph gives the expected outputs.
    void expect_network(const network& net) {
        ASSERT_NO_FATAL_FAILURE(expect_compiles(net.ops));

        // Released on every way out, failed assertions included.
        struct staged_graph {
            BremAdaptor_GraphHandle_t handle = nullptr;
            ~staged_graph() {
                if (handle != nullptr) {
                    release(handle);
                }
            }
        } staged;
        ASSERT_EQ(BremAdaptor_init("staged", &staged.handle), kOk);
        const BremAdaptor_GraphHandle_t second = staged.handle;
        std::vector<host_op> ops = net.ops;
        for (host_op& op : ops) {
            ASSERT_EQ(BremAdaptor_add_node(second, op.config()), kOk);
        }
        ASSERT_NO_FATAL_FAILURE(brem_test::generate_at_version_4(second));
        zun_nn_graph* graph = brem_adaptor_to_zun::find_graph(second);
        const zun_nn_compiler_ixo* compiler = graph != nullptr ? brem_zun_to_ixo::get_compiler(graph) : nullptr;
        ASSERT_NE(compiler, nullptr);
        EXPECT_EQ(zun_test_numeric_oracle::check(*graph, *compiler, kOracleSeed), "");

        zun_test_graph_evaluator::result result;
        EXPECT_EQ(zun_test_graph_evaluator::evaluate(*graph, net.inputs, result), "");
        ASSERT_EQ(result.outputs.size(), 1u);
        const values& got = result.outputs.begin()->second;
        ASSERT_EQ(got.size(), net.expected.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_NEAR(got[i], net.expected[i], 1e-6) << "element " << i;
        }
    }
};

host_tensor activation(uint32_t id, const std::string& name, dims_t dims, int32_t type, float scale) {
    host_tensor t(id, name, type, std::move(dims));
    if (type == kInt8) {
        t.per_tensor(scale, 0, 8);
    }
    return t;
}

values repeat(const values& pattern, size_t times) {
    values out;
    for (size_t i = 0; i < times; ++i) {
        out.insert(out.end(), pattern.begin(), pattern.end());
    }
    return out;
}

// ---- A per-channel constant of rank 1 (four channels, scales 0.01 to 0.04)
// added to or subtracted from x [1, 4, 4, 4] (step 0.02), on either side.
// Stored [4, -20, 40, -30], the constant is [0.04, -0.4, 1.2, -1.2]; read on
// channel 0's scale it would be [0.04, -0.2, 0.4, -0.3]. The operands meet
// on the grid of both ranges together ([-5.12, 5.08], step 0.04), which
// holds x = 0.48 and every channel exactly. With x = 0.48 everywhere the
// output (step 0.04) is x + c = [0.52, 0.08, 1.68, -0.72],
// x - c = [0.44, 0.88, -0.72, 1.68] and c - x = [-0.44, -0.88, 0.72, -1.68]
// at every position.

struct constant_case {
    const char* name;
    BremAdaptor_OpType_t code;
    bool constant_first;
    values per_position;
};
void PrintTo(const constant_case& c, std::ostream* os) { *os << c.name; }

network per_channel_constant(const constant_case& c) {
    host_tensor x = activation(1, "x", {1, 4, 4, 4}, kInt8, 0.02f);
    host_tensor constant(2, "c", kInt8, {4});
    constant.constant(std::vector<int8_t>{4, -20, 40, -30});
    constant.per_channel(0, brem_test::corrections::scales({0.01f, 0.02f, 0.03f, 0.04f}, 8));
    host_tensor out = activation(3, "out", {1, 4, 4, 4}, kInt8, 0.04f);
    host_op op(c.code, "elem");
    if (c.constant_first) {
        op.input(constant).input(x);
    } else {
        op.input(x).input(constant);
    }
    op.output(out);
    network net;
    net.ops = {brem_test::graph_input(x), op, brem_test::graph_output(out)};
    net.inputs["x"] = values(64, 0.48);
    net.expected = repeat(c.per_position, 16);
    return net;
}

class PerChannelConstant : public ElementwiseOperands, public ::testing::WithParamInterface<constant_case> {};

TEST_P(PerChannelConstant, EachChannelKeepsItsScale) { expect_network(per_channel_constant(GetParam())); }

INSTANTIATE_TEST_SUITE_P(
    Orders, PerChannelConstant,
    ::testing::Values(constant_case{"add_x_c", BREM_ADAPTOR_OP_ADD, false, {0.52, 0.08, 1.68, -0.72}},
                      constant_case{"sub_x_c", BREM_ADAPTOR_OP_SUBTRACT, false, {0.44, 0.88, -0.72, 1.68}},
                      constant_case{"add_c_x", BREM_ADAPTOR_OP_ADD, true, {0.52, 0.08, 1.68, -0.72}},
                      constant_case{"sub_c_x", BREM_ADAPTOR_OP_SUBTRACT, true, {-0.44, -0.88, 0.72, -1.68}}),
    [](const ::testing::TestParamInfo<constant_case>& info) { return std::string(info.param.name); });

// ---- Two activations of different ranks: x [1, 4, 4, 8] and y of lower
// rank, its last dimension the 8 channels. With x = 0.5 everywhere and
// y = 0.1 (j - 4) on channel j (the same in every row y has) the sum is
// 0.1 (j + 1), on both grids exactly; the difference x - y is 0.1 (9 - j).

struct broadcast_case {
    const char* name;
    dims_t y_dims;
    int32_t type;
    BremAdaptor_OpType_t code;
    bool y_first;
};
void PrintTo(const broadcast_case& c, std::ostream* os) { *os << c.name; }

network broadcast_activations(const broadcast_case& c) {
    host_tensor x = activation(1, "x", {1, 4, 4, 8}, c.type, 0.02f);
    host_tensor y = activation(2, "y", c.y_dims, c.type, 0.02f);
    host_tensor out = activation(3, "out", {1, 4, 4, 8}, c.type, 0.05f);
    host_op op(c.code, "elem");
    if (c.y_first) {
        op.input(y).input(x);
    } else {
        op.input(x).input(y);
    }
    op.output(out);
    network net;
    net.ops = {host_op(BREM_ADAPTOR_OP_INPUT, "x_in").output(x), host_op(BREM_ADAPTOR_OP_INPUT, "y_in").output(y), op,
               brem_test::graph_output(out)};
    size_t y_count = 1;
    for (uint32_t d : c.y_dims) y_count *= d;
    values y_row;
    values per_position;
    for (int j = 0; j < 8; ++j) {
        const double yj = 0.1 * (j - 4);
        y_row.push_back(yj);
        const bool sum = c.code == BREM_ADAPTOR_OP_ADD;
        per_position.push_back(sum ? 0.5 + yj : c.y_first ? yj - 0.5 : 0.5 - yj);
    }
    net.inputs["x"] = values(128, 0.5);
    net.inputs["y"] = repeat(y_row, y_count / 8);
    net.expected = repeat(per_position, 16);
    return net;
}

class BroadcastActivations : public ElementwiseOperands, public ::testing::WithParamInterface<broadcast_case> {};

TEST_P(BroadcastActivations, LowerRankOperandBroadcasts) { expect_network(broadcast_activations(GetParam())); }

INSTANTIATE_TEST_SUITE_P(
    Ranks, BroadcastActivations,
    ::testing::Values(broadcast_case{"int8_1x8", {1, 8}, kInt8, BREM_ADAPTOR_OP_ADD, false},
                      broadcast_case{"int8_4x8_first", {4, 8}, kInt8, BREM_ADAPTOR_OP_ADD, true},
                      broadcast_case{"int8_1x1x8", {1, 1, 8}, kInt8, BREM_ADAPTOR_OP_ADD, false},
                      broadcast_case{"int8_4x4x8", {4, 4, 8}, kInt8, BREM_ADAPTOR_OP_ADD, false},
                      broadcast_case{"int8_4x4x8_first", {4, 4, 8}, kInt8, BREM_ADAPTOR_OP_ADD, true},
                      broadcast_case{"int8_sub_1x8_first", {1, 8}, kInt8, BREM_ADAPTOR_OP_SUBTRACT, true},
                      broadcast_case{"float_4x4x8", {4, 4, 8}, kFloat, BREM_ADAPTOR_OP_ADD, false},
                      broadcast_case{"float_1x8_first", {1, 8}, kFloat, BREM_ADAPTOR_OP_ADD, true}),
    [](const ::testing::TestParamInfo<broadcast_case>& info) { return std::string(info.param.name); });

// ---- A chain of INT8 ReLUs: each becomes a super addition of zero, whose
// layout is chosen by the minimum-cost search, which asks the next one, and
// so on down the chain. Hosts compile on worker threads with small stacks:
// the whole compile runs on a thread of 512 KiB, where a search that
// recursed down the chain ran out of stack.

constexpr size_t kWorkerStack = 512 * 1024;
constexpr int kChainLength = 600;

TEST_F(ElementwiseOperands, LongReluChainCompilesOnASmallStack) {
    std::vector<host_op> ops;
    ops.push_back(brem_test::graph_input(activation(1, "t1", {1, 8, 8, 8}, kInt8, 0.05f)));
    for (uint32_t i = 1; i <= kChainLength; ++i) {
        ops.push_back(brem_test::unary(BREM_ADAPTOR_OP_RELU, "relu" + std::to_string(i),
                                       activation(i, "t" + std::to_string(i), {1, 8, 8, 8}, kInt8, 0.05f),
                                       activation(i + 1, "t" + std::to_string(i + 1), {1, 8, 8, 8}, kInt8, 0.05f)));
    }
    ops.push_back(brem_test::graph_output(
        activation(kChainLength + 1, "t" + std::to_string(kChainLength + 1), {1, 8, 8, 8}, kInt8, 0.05f)));
    int32_t status = -1;
    ASSERT_TRUE(zun_test_run_on_stack(kWorkerStack, [&] {
        status = compile(std::move(ops), {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4}});
    }));
    ASSERT_EQ(status, kOk) << mLog;
    const zun_test_ixo_model read = model();
    EXPECT_EQ(read.faults_text(), "");
    EXPECT_EQ(read.graph_layers, static_cast<uint32_t>(kChainLength));
}

}  // namespace
