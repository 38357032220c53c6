// Batch norms of rank-3 data [N, L, C] (channels last) through the C API.
// A batch norm with a negative scale becomes a 1x1 depthwise convolution in
// front of it, whose unit weight 2^k at scale 2^-k keeps the additive terms
// fine; on rank-3 data that layer is one-dimensional and gets a reshape in
// front of its weight, and the weight behind that reshape kept the value 1
// under the scale 2^-k: every output came out 2^k times too small.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_networks.h"

namespace {

using brem_test::dims_t;
using brem_test::host_op;
using brem_test::host_tensor;
using brem_test::networks::refusal_test;

constexpr int32_t kInt8 = BREM_ADAPTOR_DATATYPE_INT_8;
constexpr int32_t kUint8 = BREM_ADAPTOR_DATATYPE_UINT_8;
constexpr int32_t kInt16 = BREM_ADAPTOR_DATATYPE_INT_16;
constexpr int32_t kFloat = BREM_ADAPTOR_DATATYPE_FLOAT_32;
constexpr uint32_t kSeed = 151;

struct grid {
    float scale;
    int32_t offset;
};

// The batch norm's FLOAT32 parameters, one value per channel; no mean and
// variance where those are empty.
struct bn_parameters {
    std::vector<float> scale;
    std::vector<float> bias;
    std::vector<float> mean;
    std::vector<float> variance;
};

host_tensor activation(uint32_t id, const std::string& name, int32_t type, const dims_t& dims, grid g) {
    host_tensor t(id, name, type, dims);
    t.per_tensor(g.scale, g.offset, type == kInt16 ? 16 : 8);
    return t;
}

// x [dims] on `in` -> BATCHNORM -> y [dims] on `out`.
std::vector<host_op> rank3_batchnorm(int32_t type, const dims_t& dims, grid in, grid out, const bn_parameters& p) {
    const host_tensor x = activation(1, "x", type, dims, in);
    const host_tensor y = activation(2, "y", type, dims, out);
    host_op bn(BREM_ADAPTOR_OP_BATCHNORM, "bn");
    bn.input(x);
    const std::vector<float>* values[] = {&p.scale, &p.bias, &p.mean, &p.variance};
    const char* names[] = {"bn_scale", "bn_bias", "bn_mean", "bn_variance"};
    for (uint32_t i = 0; i < 4 && !values[i]->empty(); ++i) {
        host_tensor t(3 + i, names[i], kFloat, {static_cast<uint32_t>(values[i]->size())});
        t.constant(*values[i]);
        bn.input(t);
    }
    bn.output(y);
    return {brem_test::graph_input(x), bn, brem_test::graph_output(y)};
}

// Two positions of four channels; every scale's sign differs from its
// neighbour's, so the batch norm takes the depthwise convolution. With mean
// and variance each variance gives sqrt(0.24999 + 1e-5) = 0.5, so
// y = 2 scale (x - mean) + bias.
const bn_parameters kWithStatistics{{1.5f, -2.0f, 0.5f, -0.25f},
                                    {0.1f, 0.2f, -0.3f, 0.02f},
                                    {0.2f, 0.0f, -0.4f, 1.0f},
                                    {0.24999f, 0.24999f, 0.24999f, 0.24999f}};
const bn_parameters kScaleAndBias{{1.5f, -2.0f, 0.5f, -0.25f}, {0.1f, 0.2f, -0.3f, 0.02f}, {}, {}};
// x by position, channels last.
const std::vector<double> kInput{0.5, 1.0, -0.7, 2.0, -1.2, 0.3, 0.9, -2.5};

struct bn_row {
    const char* name;
    int32_t type;
    grid in;
    grid out;
    const bn_parameters* parameters;
    std::vector<double> expected;  // y by position, channels last
};
void PrintTo(const bn_row& row, std::ostream* os) { *os << row.name; }

// With statistics, y = 3 (x - 0.2) + 0.1, -4 x + 0.2, x + 0.1 and
// -0.5 (x - 1) + 0.02 on channels 0 to 3:
//   position 0 (0.5, 1.0, -0.7, 2.0):   1.0, -3.8, -0.6, -0.48
//   position 1 (-1.2, 0.3, 0.9, -2.5): -4.1, -1.0,  1.0,  1.77
// on the grid 0.1: -0.48 -> -0.5, 1.77 -> 1.8; on 0.001 as they are.
// Scale and bias alone, y = 1.5 x + 0.1, -2 x + 0.2, 0.5 x - 0.3 and
// -0.25 x + 0.02:
//   position 0:  0.85, -1.8, -0.65, -0.48
//   position 1: -1.7,  -0.4,  0.15,  0.645
const bn_row kRows[] = {
    {"Int8", kInt8, {0.1f, 0}, {0.1f, 0}, &kWithStatistics, {1.0, -3.8, -0.6, -0.5, -4.1, -1.0, 1.0, 1.8}},
    {"Uint8", kUint8, {0.1f, -128}, {0.1f, -128}, &kWithStatistics, {1.0, -3.8, -0.6, -0.5, -4.1, -1.0, 1.0, 1.8}},
    {"Int16", kInt16, {0.01f, 0}, {0.001f, 0}, &kWithStatistics, {1.0, -3.8, -0.6, -0.48, -4.1, -1.0, 1.0, 1.77}},
    {"Int16ScaleAndBias",
     kInt16,
     {0.01f, 0},
     {0.001f, 0},
     &kScaleAndBias,
     {0.85, -1.8, -0.65, -0.48, -1.7, -0.4, 0.15, 0.645}},
};

class Rank3Batchnorm : public refusal_test, public ::testing::WithParamInterface<bn_row> {
protected:
    std::vector<host_op> network() const {
        const bn_row& row = GetParam();
        return rank3_batchnorm(row.type, {1, 2, 4}, row.in, row.out, *row.parameters);
    }
};

TEST_P(Rank3Batchnorm, Compiles) { expect_compiles(network()); }

TEST_P(Rank3Batchnorm, ComputesTheHostsValues) {
    ASSERT_EQ(oracle(network(), kSeed), "");
    expect_staged_outputs(kInput, "y", GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Types, Rank3Batchnorm, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<bn_row>& info) { return std::string(info.param.name); });

// The reported network: INT8 [1, 8, 32] on 0.0253181 (offset -8) onto
// 0.0531423 (offset -1). Every channel but 0 takes channel 29's parameters;
// channel 0's scale is negative, which makes the depthwise convolution.
// x = 2.83563 (q 120) everywhere; at channel 29:
//   (2.83563 - 0.4135) / sqrt(0.3992 + 1e-5) x 1.6221 - 0.6183 = 5.60004,
// 105.38 steps of 0.0531423 from the zero point: 105 steps, 5.57994.
class Rank3BatchnormReported : public refusal_test {
protected:
    static std::vector<host_op> network() {
        bn_parameters p{std::vector<float>(32, 1.6221f), std::vector<float>(32, -0.6183f),
                        std::vector<float>(32, 0.4135f), std::vector<float>(32, 0.3992f)};
        p.scale[0] = -1.6221f;
        return rank3_batchnorm(kInt8, {1, 8, 32}, {0.0253181f, -8}, {0.0531423f, -1}, p);
    }
};

TEST_F(Rank3BatchnormReported, Compiles) { expect_compiles(network()); }

TEST_F(Rank3BatchnormReported, PositionSevenChannelTwentyNine) {
    ASSERT_EQ(oracle(network(), kSeed), "");
    zun_test_graph_evaluator::result after;
    ASSERT_EQ(evaluate_staged({2.83563}, after), "");
    ASSERT_EQ(after.outputs.count("y"), 1u);
    ASSERT_EQ(after.outputs["y"].size(), 256u);
    EXPECT_NEAR(after.outputs["y"][7 * 32 + 29], 5.57994, 1e-5);
}

}  // namespace
