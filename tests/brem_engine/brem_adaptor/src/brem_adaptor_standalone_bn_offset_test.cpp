// A standalone batch norm on 8-bit data whose bias is a fraction of an input
// step, through the C API: its output and a 16-bit CONVERT of it keep the
// host's numbers after the graph stages, and the network compiles to a model
// binary that reads back cleanly, on accelerator versions 4 and 0. A
// negative scale puts a depthwise convolution in front of the batch norm; a
// positive one would put a max pool there, which counts the bias in whole
// input steps.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_networks.h"

namespace {

using brem_test::dims_t;
using brem_test::host_op;
using brem_test::host_tensor;
using brem_test::networks::refusal_test;

struct bn_offset_row {
    const char* name;
    int32_t type;    // of the data and of the batch norm's parameters
    int32_t offset;  // of every 8-bit grid
    int scale;       // the batch norm's scale in steps of 0.01
    double x;        // the input everywhere
    uint32_t version = 4;  // the accelerator's
};
void PrintTo(const bn_offset_row& row, std::ostream* os) { *os << row.name; }

// x [1, 4, 4, 1] -> BATCHNORM (scale the row's, bias -0.03) -> y (output)
// -> CONVERT -> y16 (output). x and y on the grid 0.05, the parameters on
// 0.01, both with the row's offset; y16 INT16 on 0.001, offset 0.
std::vector<host_op> batchnorm_then_convert(const bn_offset_row& row) {
    const dims_t dims{1, 4, 4, 1};
    host_tensor x(1, "x", row.type, dims);
    x.per_tensor(0.05f, row.offset, 8);
    host_tensor y(4, "y", row.type, dims);
    y.per_tensor(0.05f, row.offset, 8);
    host_tensor y16(5, "y16", BREM_ADAPTOR_DATATYPE_INT_16, dims);
    y16.per_tensor(0.001f, 0, 16);
    // Steps of 0.01 above the offset.
    const std::vector<uint8_t> minus_three{static_cast<uint8_t>(-3 - row.offset)};
    host_tensor scale(2, "bn_scale", row.type, {1});
    scale.constant(std::vector<uint8_t>{static_cast<uint8_t>(row.scale - row.offset)})
        .per_tensor(0.01f, row.offset, 8);
    host_tensor bias(3, "bn_bias", row.type, {1});
    bias.constant(minus_three).per_tensor(0.01f, row.offset, 8);
    host_op bn(BREM_ADAPTOR_OP_BATCHNORM, "bn");
    bn.input(x).input(scale).input(bias).output(y);
    return {brem_test::graph_input(x), bn,
            brem_test::unary(BREM_ADAPTOR_OP_CONVERT, "convert", y, y16), brem_test::graph_output(y),
            brem_test::graph_output(y16)};
}

class StandaloneBatchnormOffsetTest : public refusal_test, public ::testing::WithParamInterface<bn_offset_row> {};

TEST_P(StandaloneBatchnormOffsetTest, Compiles) {
    expect_compiles(batchnorm_then_convert(GetParam()), GetParam().version);
}

// Scale -0.03, x = -1.85 (stored 91 in UINT8, -37 in INT8), and scale 0.03,
// x = 1.85 (stored 165 in UINT8):
//   y = -0.03 x -1.85 - 0.03 = 0.03 x 1.85 - 0.03 = 0.0555 - 0.03 = 0.0255
//     -> 0.05 on the grid (stored 129 in UINT8, 1 in INT8);
//   y16 = 0.05 / 0.001 = 50 steps.
// Counting the bias -0.03 in whole input steps (-0.6 -> -1) would give
// 0.0555 - 0.05 = 0.0055 -> 0, one step of y and 50 of y16 off.
TEST_P(StandaloneBatchnormOffsetTest, StagedGraphKeepsTheFractionalBias) {
    ASSERT_EQ(oracle(batchnorm_then_convert(GetParam()), 17, GetParam().version), "");
    expect_staged_outputs(GetParam().x, {{"y", 0.05}, {"y16", 0.05}}, 16);
}

INSTANTIATE_TEST_SUITE_P(Types, StandaloneBatchnormOffsetTest,
                         ::testing::Values(bn_offset_row{"uint8", BREM_ADAPTOR_DATATYPE_UINT_8, -128, -3, -1.85},
                                           bn_offset_row{"int8", BREM_ADAPTOR_DATATYPE_INT_8, 0, -3, -1.85},
                                           bn_offset_row{"uint8_positive_scale", BREM_ADAPTOR_DATATYPE_UINT_8,
                                                         -128, 3, 1.85},
                                           bn_offset_row{"int8_version_0", BREM_ADAPTOR_DATATYPE_INT_8, 0, 3, 1.85,
                                                         0},
                                           bn_offset_row{"int8_negative_scale_version_0", BREM_ADAPTOR_DATATYPE_INT_8,
                                                         0, -3, -1.85, 0}),
                         [](const ::testing::TestParamInfo<bn_offset_row>& info) { return info.param.name; });

}  // namespace
