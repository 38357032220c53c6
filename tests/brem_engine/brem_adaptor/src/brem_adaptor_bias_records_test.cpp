// INT32 biases handed over without a usable record (no quantization, or a
// scale of 0), through the C API. A bias's record is always the input scale
// x the weight scale (per channel where the weights are), so its integers
// are accumulator values: the model must carry them exactly as if the host
// had given that record itself, on every op that takes a bias.

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_networks.h"
#include "tests/common/zun_test_param_names.h"

namespace {

using brem_test::dims_t;
using brem_test::host_op;
using brem_test::host_tensor;
using brem_test::networks::kOk;
using brem_test::corrections::activation;
using brem_test::networks::refusal_test;
using evaluator = zun_test_graph_evaluator;

constexpr int32_t kInt8 = BREM_ADAPTOR_DATATYPE_INT_8;
constexpr int32_t kInt32 = BREM_ADAPTOR_DATATYPE_INT_32;

constexpr float kInScale = 0.05f;
constexpr uint32_t kChannels = 4;

// How the host hands the bias over.
enum class bias_record {
    accumulator,  // scale = input scale x weight scale, offset 0
    unquantized,  // encoding "not quantized"
    zero_scale,   // one per-tensor encoding of scale 0
    absent,       // no bias input at all
};

struct op_case {
    const char* name;
    BremAdaptor_OpType_t code;
    bool per_channel;  // one weight scale per output channel
};

// The weight scale of output channel c.
float weight_scale(const op_case& op, uint32_t c) {
    return op.per_channel ? 0.01f * static_cast<float>(c + 1) : 0.01f;
}

// INT8 weight of `dims` (values cycling -3 .. 3) whose output channels lie
// along `channel_axis`.
host_tensor weight(const op_case& op, dims_t dims, int32_t channel_axis) {
    size_t count = 1;
    for (uint32_t d : dims) count *= d;
    std::vector<int8_t> values(count);
    for (size_t i = 0; i < count; ++i) values[i] = static_cast<int8_t>(static_cast<int>(i % 7) - 3);
    host_tensor t(2, "weight", kInt8, std::move(dims));
    t.constant(values);
    if (op.per_channel) {
        std::vector<float> s;
        for (uint32_t c = 0; c < kChannels; ++c) s.push_back(weight_scale(op, c));
        t.per_channel(channel_axis, brem_test::corrections::scales(s, 8));
    } else {
        t.per_tensor(weight_scale(op, 0), 0, 8);
    }
    return t;
}

// Bias 100, -100, 37, -5 in accumulator units, under `kind`.
host_tensor bias(const op_case& op, bias_record kind) {
    host_tensor t(3, "bias", kInt32, {kChannels});
    t.constant(std::vector<int32_t>{100, -100, 37, -5});
    if (kind == bias_record::zero_scale) {
        t.per_tensor(0.0f, 0, 32);
    } else if (kind == bias_record::accumulator && op.per_channel) {
        std::vector<float> s;
        for (uint32_t c = 0; c < kChannels; ++c) s.push_back(kInScale * weight_scale(op, c));
        t.per_channel(0, brem_test::corrections::scales(s, 32));
    } else if (kind == bias_record::accumulator) {
        t.per_tensor(kInScale * weight_scale(op, 0), 0, 32);
    }
    return t;
}

// input -> op(input, weight[, bias]) -> output, all INT8 but the bias.
std::vector<host_op> network(const op_case& op, bias_record kind) {
    dims_t in_dims;
    dims_t w_dims;
    dims_t out_dims;
    int32_t channel_axis = 0;
    switch (op.code) {
        case BREM_ADAPTOR_OP_CONV2D:
            in_dims = {1, 4, 4, 8}, w_dims = {3, 3, 8, kChannels}, out_dims = {1, 4, 4, kChannels}, channel_axis = 3;
            break;
        case BREM_ADAPTOR_OP_DEPTHWISE_CONV2D:
            in_dims = {1, 4, 4, kChannels}, w_dims = {3, 3, 1, kChannels}, out_dims = {1, 4, 4, kChannels};
            channel_axis = 3;
            break;
        case BREM_ADAPTOR_OP_TRANSPOSE_CONV2D:
            // 2 x 2 kernel, stride 2.
            in_dims = {1, 4, 4, kChannels}, w_dims = {2, 2, kChannels, kChannels}, out_dims = {1, 8, 8, kChannels};
            channel_axis = 3;
            break;
        case BREM_ADAPTOR_OP_FULLY_CONNECTED:
            in_dims = {1, 16}, w_dims = {kChannels, 16}, out_dims = {1, kChannels};
            break;
        default:  // MATMUL
            in_dims = {1, 2, 16}, w_dims = {16, kChannels}, out_dims = {1, 2, kChannels}, channel_axis = 1;
            break;
    }
    const host_tensor in = activation(1, "input", in_dims, kInt8, kInScale);
    const host_tensor out = activation(4, "output", out_dims, kInt8, 0.5f);
    host_op node(op.code, std::string(op.name) + "_1");
    node.input(in).input(weight(op, w_dims, channel_axis));
    if (kind != bias_record::absent) {
        node.input(bias(op, kind));
    }
    node.output(out);
    if (op.code == BREM_ADAPTOR_OP_CONV2D || op.code == BREM_ADAPTOR_OP_DEPTHWISE_CONV2D) {
        brem_test::corrections::same_conv(node);
    } else if (op.code == BREM_ADAPTOR_OP_TRANSPOSE_CONV2D) {
        node.property(brem_test::int_property(0, {2, 2})).property(brem_test::int_property(1, {0, 0, 0, 0}));
    } else if (op.code == BREM_ADAPTOR_OP_FULLY_CONNECTED) {
        node.property(brem_test::int_property(0, {0}));
    }
    return {brem_test::graph_input(in), node, brem_test::graph_output(out)};
}

struct bias_row {
    op_case op;
    bias_record kind;
};

const char* kind_text(bias_record kind) {
    const char* kinds[] = {"Accumulator", "Unquantized", "ZeroScale", "Absent"};
    return kinds[static_cast<int>(kind)];
}

void PrintTo(bias_record kind, std::ostream* os) { *os << kind_text(kind); }
void PrintTo(const bias_row& row, std::ostream* os) {
    *os << row.op.name << (row.op.per_channel ? "PerChannel" : "") << kind_text(row.kind);
}

class BiasRecordTest : public refusal_test, public ::testing::WithParamInterface<bias_row> {
protected:
    // The model binary of the network with the bias handed over as `kind`.
    std::vector<uint8_t> binary(bias_record kind) {
        if (mCompiled) {
            release(mGraph);
            mGraph = nullptr;
            if (BremAdaptor_init(graph_name().c_str(), &mGraph) != kOk) {
                ADD_FAILURE() << "no graph";
                return {};
            }
        }
        mCompiled = true;
        if (compile(network(GetParam().op, kind), {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4}}) != kOk) {
            ADD_FAILURE() << "bias record " << kind_text(kind) << " does not compile:\n" << mLog;
            return {};
        }
        return serialized();
    }

    bool mCompiled = false;
};

TEST_P(BiasRecordTest, CompilesAsUnderTheAccumulatorRecord) {
    const std::vector<uint8_t> given = binary(GetParam().kind);
    ASSERT_FALSE(given.empty());
    const zun_test_ixo_model read = zun_test_read_ixo(given);
    EXPECT_TRUE(read.faults.empty()) << read.faults_text();
    const std::vector<uint8_t> expected = binary(bias_record::accumulator);
    const std::vector<uint8_t> without = binary(bias_record::absent);
    ASSERT_FALSE(expected.empty());
    ASSERT_FALSE(without.empty());
    EXPECT_TRUE(given == expected) << "the binary differs from the one with the accumulator record";
    EXPECT_FALSE(given == without) << "the bias is gone from the binary";
}

constexpr op_case kConv{"Conv", BREM_ADAPTOR_OP_CONV2D, false};
constexpr op_case kConvPerChannel{"Conv", BREM_ADAPTOR_OP_CONV2D, true};
constexpr op_case kDepthwise{"Depthwise", BREM_ADAPTOR_OP_DEPTHWISE_CONV2D, false};
constexpr op_case kDepthwisePerChannel{"Depthwise", BREM_ADAPTOR_OP_DEPTHWISE_CONV2D, true};
constexpr op_case kTransposed{"Transposed", BREM_ADAPTOR_OP_TRANSPOSE_CONV2D, false};
constexpr op_case kFullyConnected{"FullyConnected", BREM_ADAPTOR_OP_FULLY_CONNECTED, false};
constexpr op_case kMatmul{"Matmul", BREM_ADAPTOR_OP_MATMUL, false};

INSTANTIATE_TEST_SUITE_P(
    Ops, BiasRecordTest,
    ::testing::Values(bias_row{kConv, bias_record::unquantized}, bias_row{kConv, bias_record::zero_scale},
                      bias_row{kConvPerChannel, bias_record::unquantized},
                      bias_row{kConvPerChannel, bias_record::zero_scale},
                      bias_row{kDepthwise, bias_record::unquantized}, bias_row{kDepthwise, bias_record::zero_scale},
                      bias_row{kDepthwisePerChannel, bias_record::unquantized},
                      bias_row{kTransposed, bias_record::unquantized},
                      bias_row{kTransposed, bias_record::zero_scale},
                      bias_row{kFullyConnected, bias_record::unquantized},
                      bias_row{kFullyConnected, bias_record::zero_scale},
                      bias_row{kMatmul, bias_record::unquantized}, bias_row{kMatmul, bias_record::zero_scale}),
    zun_test_printed_name());

// input [1, 2] (step 0.5) -> fully connected, weight [1, 2] = (2, 3) at
// 0.25, bias 100 under `kind` -> output [1, 1] (step 0.25).
std::vector<host_op> small_fully_connected(bias_record kind) {
    const host_tensor in = activation(1, "input", {1, 2}, kInt8, 0.5f);
    host_tensor w(2, "weight", kInt8, {1, 2});
    w.constant(std::vector<int8_t>{2, 3}).per_tensor(0.25f, 0, 8);
    host_tensor b(3, "bias", kInt32, {1});
    b.constant(std::vector<int32_t>{100});
    if (kind == bias_record::zero_scale) {
        b.per_tensor(0.0f, 0, 32);
    }
    const host_tensor out = activation(4, "output", {1, 1}, kInt8, 0.25f);
    host_op fc(BREM_ADAPTOR_OP_FULLY_CONNECTED, "fc_1");
    fc.input(in).input(w).input(b).output(out).property(brem_test::int_property(0, {0}));
    return {brem_test::graph_input(in), fc, brem_test::graph_output(out)};
}

class BiasInAccumulatorUnitsTest : public refusal_test, public ::testing::WithParamInterface<bias_record> {};

// x = (1, 1) is q = (2, 2) at step 0.5. Accumulator: 2 x 2 + 3 x 2 + 100 =
// 110, on the grid 0.5 x 0.25 = 0.125: 110 x 0.125 = 13.75 (55 output
// steps). Without the bias it would be 10 x 0.125 = 1.25.
TEST_P(BiasInAccumulatorUnitsTest, FullyConnectedAddsTheBias) {
    ASSERT_EQ(oracle(small_fully_connected(GetParam()), 1), "");
    evaluator::result after;
    ASSERT_EQ(evaluate_staged({1.0}, after), "");
    ASSERT_EQ(after.outputs.count("output"), 1u);
    ASSERT_EQ(after.outputs["output"].size(), 1u);
    EXPECT_NEAR(after.outputs["output"][0], 13.75, 1e-6);
}

// The host graph before any stage reads the bias as the compile does (the
// oracle compares against this reading): the same 13.75, not 100 added as a
// real value (which would saturate the output at 127 x 0.25 = 31.75).
TEST_P(BiasInAccumulatorUnitsTest, HostGraphReadsTheBiasInAccumulatorUnits) {
    std::vector<host_op> ops = small_fully_connected(GetParam());
    for (host_op& op : ops) {
        ASSERT_EQ(add(op), kOk);
    }
    ASSERT_EQ(BremAdaptor_graph_generate(mGraph), kOk);
    ASSERT_NE(graph(), nullptr);
    evaluator::result before;
    ASSERT_EQ(evaluate_on_inputs(*graph(), {1.0}, before), "");
    ASSERT_EQ(before.outputs.count("output"), 1u);
    ASSERT_EQ(before.outputs["output"].size(), 1u);
    EXPECT_NEAR(before.outputs["output"][0], 13.75, 1e-6);
}

INSTANTIATE_TEST_SUITE_P(Records, BiasInAccumulatorUnitsTest,
                         ::testing::Values(bias_record::unquantized, bias_record::zero_scale),
                         zun_test_printed_name());

}  // namespace
