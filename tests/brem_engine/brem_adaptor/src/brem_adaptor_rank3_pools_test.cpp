// Pools over rank-3 data [N, L, C] (one length, channels last) take one
// kernel, stride and padding pair value each and pool along the length. The
// fixed-point pools become accelerator pools of width 1, the float ones
// software pools of one window axis; either way every window holds what the
// host's one-dimensional pool holds. A rank-3 convolution stays refused.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "lowering/records/ixo_op_layer_offline.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_networks.h"

namespace {

using brem_test::dims_t;
using brem_test::host_op;
using brem_test::host_tensor;
using brem_test::networks::refusal_test;

constexpr int32_t kInt8 = BREM_ADAPTOR_DATATYPE_INT_8;
constexpr int32_t kInt16 = BREM_ADAPTOR_DATATYPE_INT_16;
constexpr int32_t kUint8 = BREM_ADAPTOR_DATATYPE_UINT_8;
constexpr int32_t kFloat = BREM_ADAPTOR_DATATYPE_FLOAT_32;
constexpr float kStep = 0.05f;
constexpr uint32_t kSeed = 5;

// Every fixed-point tensor on the step 0.05; UINT8 with zero point 128.
host_tensor data(uint32_t id, const std::string& name, int32_t type, dims_t dims) {
    host_tensor t(id, name, type, std::move(dims));
    if (type != kFloat) {
        t.per_tensor(kStep, type == kUint8 ? -128 : 0, type == kInt16 ? 16 : 8);
    }
    return t;
}

struct pool_row {
    const char* name;
    BremAdaptor_OpType_t code;
    int32_t type;
    uint32_t length;  // of the input [1, length, 2]
    int32_t kernel;
    int32_t stride;
    int32_t before;
    int32_t after;
    bool include_padding;
    std::vector<double> expected;  // the output [1, out, 2] row by row
};
void PrintTo(const pool_row& row, std::ostream* os) { *os << row.name; }

uint32_t pooled_length(const pool_row& row) {
    return static_cast<uint32_t>((static_cast<int32_t>(row.length) + row.before + row.after - row.kernel) / row.stride +
                                 1);
}

// input [1, length, 2] -> the row's pool -> pooled [1, out, 2].
std::vector<host_op> network(const pool_row& row) {
    const dims_t in{1, row.length, 2};
    const dims_t out{1, pooled_length(row), 2};
    host_op pool = brem_test::unary(row.code, "pool", data(1, "input", row.type, in), data(2, "pooled", row.type, out));
    pool.property(brem_test::int_property(0, {row.kernel}))
        .property(brem_test::int_property(1, {row.stride}))
        .property(brem_test::int_property(2, {row.before, row.after}));
    if (row.code == BREM_ADAPTOR_OP_AVG_POOL) {
        pool.property({3, brem_test::property_value(BREM_ADAPTOR_DATATYPE_BOOL_8,
                                                    {static_cast<uint8_t>(row.include_padding ? 1 : 0)})});
    }
    return {brem_test::graph_input(data(1, "input", row.type, in)), pool,
            brem_test::graph_output(data(2, "pooled", row.type, out))};
}

// The input [1, 6, 2], length by length (channel 0, channel 1):
//   l0 ( 0.2, -0.4)   l1 ( 0.6, -0.8)   l2 (-1.0,  0.0)
//   l3 ( 0.4, -0.6)   l4 ( 1.2,  0.2)   l5 (-0.2,  1.0)
const std::vector<double> kInput{0.2, -0.4, 0.6, -0.8, -1.0, 0.0, 0.4, -0.6, 1.2, 0.2, -0.2, 1.0};

// Worked from the input above, window o covering lengths o * stride -
// before .. + kernel - 1:
// - max, kernel 2, stride 2: {l0, l1} (0.6, -0.4), {l2, l3} (0.4, 0.0),
//   {l4, l5} (1.2, 1.0).
// - max, kernel 3, stride 1, pad 1: {l0, l1} (0.6, -0.4): the padded tap
//   never wins, so channel 1 stays -0.4 where a zero fill gave 0; {l0 .. l2}
//   (0.6, 0.0), {l1 .. l3} (0.6, 0.0), {l2 .. l4} (1.2, 0.2), {l3 .. l5}
//   (1.2, 1.0), {l4, l5} (1.2, 1.0).
// - average, kernel 2, stride 2: (0.2 + 0.6) / 2 = 0.4, (-0.4 - 0.8) / 2 =
//   -0.6; (-1.0 + 0.4) / 2 = -0.3, (0.0 - 0.6) / 2 = -0.3; (1.2 - 0.2) / 2 =
//   0.5, (0.2 + 1.0) / 2 = 0.6.
// - average, kernel 2, stride 2, pad 1 each side: windows {pad, l0},
//   {l1, l2}, {l3, l4}, {l5, pad}. Leaving the padding out: l0 alone (0.2,
//   -0.4); (0.6 - 1.0) / 2 = -0.2, (-0.8 + 0.0) / 2 = -0.4; (0.4 + 1.2) / 2 =
//   0.8, (-0.6 + 0.2) / 2 = -0.2; l5 alone (-0.2, 1.0). Counting it, the two
//   border windows halve: (0.1, -0.2) and (-0.1, 0.5).
// Each is a multiple of 0.05: on the grid, no rounding.
const std::vector<double> kMaxK2S2{0.6, -0.4, 0.4, 0.0, 1.2, 1.0};
const std::vector<double> kMaxK3S1P1{0.6, -0.4, 0.6, 0.0, 0.6, 0.0, 1.2, 0.2, 1.2, 1.0, 1.2, 1.0};
const std::vector<double> kAvgK2S2{0.4, -0.6, -0.3, -0.3, 0.5, 0.6};
const std::vector<double> kAvgK2S2P1Excluding{0.2, -0.4, -0.2, -0.4, 0.8, -0.2, -0.2, 1.0};
const std::vector<double> kAvgK2S2P1Including{0.1, -0.2, -0.2, -0.4, 0.8, -0.2, -0.1, 0.5};

constexpr BremAdaptor_OpType_t kMax = BREM_ADAPTOR_OP_MAX_POOL;
constexpr BremAdaptor_OpType_t kAvg = BREM_ADAPTOR_OP_AVG_POOL;

const pool_row kRows[] = {
    {"int8_max_kernel2_stride2", kMax, kInt8, 6, 2, 2, 0, 0, false, kMaxK2S2},
    {"int8_max_kernel3_padded", kMax, kInt8, 6, 3, 1, 1, 1, false, kMaxK3S1P1},
    {"int8_average_kernel2_stride2", kAvg, kInt8, 6, 2, 2, 0, 0, false, kAvgK2S2},
    {"int8_average_padded_leaving_the_padding_out", kAvg, kInt8, 6, 2, 2, 1, 1, false, kAvgK2S2P1Excluding},
    {"int8_average_padded_counting_the_padding", kAvg, kInt8, 6, 2, 2, 1, 1, true, kAvgK2S2P1Including},
    {"int16_max_kernel3_padded", kMax, kInt16, 6, 3, 1, 1, 1, false, kMaxK3S1P1},
    {"uint8_average_kernel2_stride2", kAvg, kUint8, 6, 2, 2, 0, 0, false, kAvgK2S2},
    {"float_max_kernel3_padded", kMax, kFloat, 6, 3, 1, 1, 1, false, kMaxK3S1P1},
    {"float_average_padded_leaving_the_padding_out", kAvg, kFloat, 6, 2, 2, 1, 1, false, kAvgK2S2P1Excluding},
    {"float_average_padded_counting_the_padding", kAvg, kFloat, 6, 2, 2, 1, 1, true, kAvgK2S2P1Including},
};

class Rank3PoolTest : public refusal_test, public ::testing::WithParamInterface<pool_row> {};

TEST_P(Rank3PoolTest, Compiles) { expect_compiles(network(GetParam())); }

// The graph stages keep the generated graph's numbers, and both are the
// host's pool as worked above.
TEST_P(Rank3PoolTest, PoolsAlongTheLength) {
    const pool_row& row = GetParam();
    ASSERT_EQ(oracle(network(row), kSeed), "");
    expect_staged_outputs(kInput, "pooled", row.expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, Rank3PoolTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<pool_row>& info) { return std::string(info.param.name); });

class Rank3Windows : public refusal_test {};

// INT8 [1, 8, 16], max pool of kernel 2 and stride 2 -> [1, 4, 16]: the
// accelerator pools a map of width 1 with its channels first, so the layers
// are the graph input, a transpose in, the fused pool, a transpose out, and
// the graph output.
TEST_F(Rank3Windows, MaxPoolOfSixteenChannelsRunsOnTheAccelerator) {
    const dims_t in{1, 8, 16};
    const dims_t out{1, 4, 16};
    host_op pool = brem_test::unary(kMax, "pool", data(1, "input", kInt8, in), data(2, "pooled", kInt8, out));
    pool.property(brem_test::int_property(0, {2})).property(brem_test::int_property(1, {2}));
    expect_compiles({brem_test::graph_input(data(1, "input", kInt8, in)), pool,
                     brem_test::graph_output(data(2, "pooled", kInt8, out))});
    std::vector<uint32_t> codes;
    for (const zun_test_ixo_layer& layer : model().layers) {
        codes.push_back(layer.op_code);
    }
    EXPECT_EQ(codes, (std::vector<uint32_t>{IXO_OP_NOP, IXO_OP_TRANSPOSE, IXO_OP_FUSED_MAXPOOL, IXO_OP_TRANSPOSE,
                                            IXO_OP_NOP}));
}

// A convolution of rank-3 data [1, 8, 4] with one stride value is refused by
// add_node, as before: the convolution takes two spatial axes.
TEST_F(Rank3Windows, ConvolutionStaysRefused) {
    host_tensor weight(2, "weight", kInt8, {3, 4, 4});
    weight.per_tensor(0.01f, 0, 8).constant(std::vector<int8_t>(48, 1));
    host_op conv(BREM_ADAPTOR_OP_CONV2D, "conv_1");
    conv.input(data(1, "input", kInt8, {1, 8, 4})).input(weight).output(data(3, "out", kInt8, {1, 6, 4}));
    conv.property(brem_test::int_property(0, {1}));
    EXPECT_EQ(compile({brem_test::graph_input(data(1, "input", kInt8, {1, 8, 4})), conv,
                       brem_test::graph_output(data(3, "out", kInt8, {1, 6, 4}))},
                      {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4}}),
              BREM_ADAPTOR_ERROR_NODE);
    EXPECT_NE(mLog.find("invalid filter size, not 2D spatial axes!"), std::string::npos) << mLog;
}

}  // namespace
