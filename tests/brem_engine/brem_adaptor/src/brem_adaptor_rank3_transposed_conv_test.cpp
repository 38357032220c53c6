// A float transposed convolution of rank-3 data [N, W, C] (one spatial
// axis, channels last) compiles to the software transposed-convolution
// layer, whose window triples keep the one axis in their width slot, its
// output padding among them.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "lowering/records/ixo_op_layer_offline.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_networks.h"

namespace {

using brem_test::host_op;
using brem_test::host_tensor;
using brem_test::int_property;
using brem_test::networks::kOk;
using brem_test::networks::refusal_test;

constexpr int32_t kFloat = BREM_ADAPTOR_DATATYPE_FLOAT_32;
constexpr uint32_t kStrideKey = 0;
constexpr uint32_t kPaddingKey = 1;
constexpr uint32_t kOutputPaddingKey = 3;

// Worked by hand. x [1, 3, 2], position by position (channel 0, channel 1):
//   x0 (1, 2)   x1 (-1, 3)   x2 (2, 1)
// weight [3, 2, 2] as [tap a][input channel][output channel]:
//   a0 [[1, 0], [0, 1]]   a1 [[2, 1], [1, -1]]   a2 [[0, 1], [-1, 2]]
// bias (0.5, -0.5), stride 2, padding (1, 1). Input i reaches the full
// output position p = 2i + a with x_i . w_a:
//   v(0,0) = (1, 2)    v(0,1) = (2 + 2, 1 - 2) = (4, -1)   v(0,2) = (-2, 1 + 4) = (-2, 5)
//   v(1,0) = (-1, 3)   v(1,1) = (-2 + 3, -1 - 3) = (1, -4) v(1,2) = (-3, -1 + 6) = (-3, 5)
//   v(2,0) = (2, 1)    v(2,1) = (4 + 1, 2 - 1) = (5, 1)    v(2,2) = (-1, 2 + 2) = (-1, 4)
// Full positions 0 .. 6: p1 = (4, -1), p2 = v(0,2) + v(1,0) = (-3, 8),
// p3 = (1, -4), p4 = v(1,2) + v(2,0) = (-1, 6), p5 = (5, 1), p6 = (-1, 4).
// The padding drops p0 and p6: (3 - 1) x 2 + 3 - 1 - 1 = 5 positions,
// o = p - 1, the bias added. An output padding of 1 adds a sixth, o5 = p6.
const std::vector<float> kWeight = {1, 0, 0, 1, 2, 1, 1, -1, 0, 1, -1, 2};
const std::vector<double> kInput = {1, 2, -1, 3, 2, 1};
const std::vector<double> kPadded = {4.5, -1.5, -2.5, 7.5, 1.5, -4.5, -0.5, 5.5, 5.5, 0.5};
const std::vector<double> kOutputPadded = {4.5, -1.5, -2.5, 7.5, 1.5, -4.5, -0.5, 5.5, 5.5, 0.5, -0.5, 3.5};

// x [1, 3, 2] -> TRANSPOSE_CONV2D "tc" (stride 2, padding (1, 1), the
// output padding when given) -> y [1, length, 2].
std::vector<host_op> network(std::vector<int32_t> output_padding, uint32_t length) {
    const host_tensor x(1, "x", kFloat, {1, 3, 2});
    host_tensor weight(2, "weight", kFloat, {3, 2, 2});
    weight.constant(kWeight);
    host_tensor bias(3, "bias", kFloat, {2});
    bias.constant(std::vector<float>{0.5f, -0.5f});
    const host_tensor y(4, "y", kFloat, {1, length, 2});
    host_op tc(BREM_ADAPTOR_OP_TRANSPOSE_CONV2D, "tc");
    tc.input(x).input(weight).input(bias).output(y);
    tc.property(int_property(kStrideKey, {2})).property(int_property(kPaddingKey, {1, 1}));
    if (!output_padding.empty()) {
        tc.property(int_property(kOutputPaddingKey, std::move(output_padding)));
    }
    return {brem_test::graph_input(x), tc, brem_test::graph_output(y)};
}

int32_t int32_at(const std::vector<uint8_t>& bytes, size_t at) {
    int32_t value = 0;
    std::memcpy(&value, bytes.data() + at, sizeof(value));
    return value;
}

struct row {
    const char* name;
    std::vector<int32_t> output_padding;
    uint32_t length;
    int32_t layer_output_padding;  // the width slot of the layer's field
    std::vector<double> expected;  // y row by row
};
void PrintTo(const row& r, std::ostream* os) { *os << r.name; }

class Rank3TransposedConv : public refusal_test, public ::testing::WithParamInterface<row> {};

// The layer holds the one axis in the width slot of each triple: kernel
// (1, 1, 3), stride (1, 1, 2), pads (0, 0, 1) before and after, the output
// padding (0, 0, p).
TEST_P(Rank3TransposedConv, CompilesToTheSoftwareLayer) {
    const row& r = GetParam();
    ASSERT_EQ(compile(network(r.output_padding, r.length), {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4}}), kOk) << mLog;
    const zun_test_ixo_model read = model();
    ASSERT_TRUE(read.faults.empty()) << read.faults_text();
    const zun_test_ixo_layer* layer = nullptr;
    for (const zun_test_ixo_layer& l : read.layers) {
        if (l.op_code == IXO_OP_DECONV) {
            layer = &l;
        }
    }
    ASSERT_NE(layer, nullptr) << "no transposed convolution layer";
    ASSERT_EQ(layer->bytes.size(), 104u);
    uint16_t spatial_dims = 0;
    std::memcpy(&spatial_dims, layer->bytes.data() + 24, sizeof(spatial_dims));
    EXPECT_EQ(spatial_dims, 1u);
    struct field {
        const char* name;
        size_t at;
        std::vector<int32_t> expected;
    };
    for (const field& f : {field{"kernel", 28, {1, 1, 3}}, field{"stride", 40, {1, 1, 2}},
                           field{"dilation", 52, {1, 1, 1}}, field{"pad_before", 64, {0, 0, 1}},
                           field{"pad_after", 76, {0, 0, 1}},
                           field{"output_padding", 88, {0, 0, r.layer_output_padding}}}) {
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(int32_at(layer->bytes, f.at + 4 * i), f.expected[i]) << f.name << " " << i;
        }
    }
}

TEST_P(Rank3TransposedConv, StagedGraphGivesTheHandWorkedValues) {
    const row& r = GetParam();
    ASSERT_EQ(oracle(network(r.output_padding, r.length), 1), "");
    expect_staged_outputs(kInput, "y", r.expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, Rank3TransposedConv,
                         ::testing::Values(row{"padded", {}, 5, 0, kPadded},
                                           row{"padded_output_padding_one", {1}, 6, 1, kOutputPadded}),
                         [](const ::testing::TestParamInfo<row>& info) { return std::string(info.param.name); });

}  // namespace
