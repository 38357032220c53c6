// The bilinear resize is compiled into a transposed convolution that
// computes half-pixel centres. Code 42's key 1 given as 0 (the asymmetric
// coordinates of the model files that leave half-pixel centres out) used to
// compile to the same model as 1; add_node now refuses it. Key 1 as 1, or
// left out, compiles to the half-pixel resize, and so do code 41's
// transformation modes 0 and 1.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_networks.h"

namespace {

using brem_test::dims_t;
using brem_test::host_op;
using brem_test::host_property;
using brem_test::networks::refusal_test;

constexpr int32_t kBool = BREM_ADAPTOR_DATATYPE_BOOL_8;
constexpr uint32_t kSeed = 9;
const dims_t kIn{1, 2, 4, 1};
const dims_t kOut{1, 4, 8, 1};

host_property flag(uint32_t key, uint8_t value) { return {key, brem_test::property_value(kBool, {value})}; }

// INT8 input [1, 2, 4, 1] -> resize `code` with `properties` -> up
// [1, 4, 8, 1], both on the step 0.05.
std::vector<host_op> upsampling(BremAdaptor_OpType_t code, const std::vector<host_property>& properties) {
    host_op resize = brem_test::unary(code, "resize", brem_test::corrections::activation(1, "input", kIn),
                                      brem_test::corrections::activation(2, "up", kOut));
    for (const host_property& p : properties) {
        resize.property(p);
    }
    return {brem_test::graph_input(brem_test::corrections::activation(1, "input", kIn)), resize,
            brem_test::graph_output(brem_test::corrections::activation(2, "up", kOut))};
}

struct compiled_row {
    const char* name;
    BremAdaptor_OpType_t code;
    std::vector<host_property> properties;
};
void PrintTo(const compiled_row& row, std::ostream* os) { *os << row.name; }

const compiled_row kCompiledRows[] = {
    {"half_pixel_centres_1", BREM_ADAPTOR_OP_RESIZE_BILINEAR, {flag(1, 1)}},
    {"half_pixel_centres_left_out", BREM_ADAPTOR_OP_RESIZE_BILINEAR, {}},
    {"align_corners_0_alone", BREM_ADAPTOR_OP_RESIZE_BILINEAR, {flag(0, 0)}},
    {"both_keys_as_int32", BREM_ADAPTOR_OP_RESIZE_BILINEAR,
     {brem_test::int_property(0, {0}), brem_test::int_property(1, {1})}},
    {"resize_half_pixel", BREM_ADAPTOR_OP_RESIZE, {brem_test::int_property(1, {0}), brem_test::int_property(2, {1})}},
    {"resize_pytorch_half_pixel", BREM_ADAPTOR_OP_RESIZE,
     {brem_test::int_property(1, {1}), brem_test::int_property(2, {1})}},
};

// The input, row by row: v = (0.4, 1.2, 0.0, -0.8) and w = v + 0.8.
const std::vector<double> kInput{0.4, 1.2, 0.0, -0.8, 1.2, 2.0, 0.8, 0.0};

// Half-pixel centres, x2: output o reads the input at s = (o + 0.5) / 2 -
// 0.5 = o / 2 - 0.25, clamped to 0 .. n - 1. Along the width (n = 4):
//   o = 0: s = -0.25 -> v0                          =  0.4
//   o = 1: s = 0.25  -> 0.75 v0 + 0.25 v1 = 0.3 + 0.3 =  0.6
//   o = 2: s = 0.75  -> 0.25 v0 + 0.75 v1 = 0.1 + 0.9 =  1.0
//   o = 3: s = 1.25  -> 0.75 v1 + 0.25 v2 = 0.9 + 0   =  0.9
//   o = 4: s = 1.75  -> 0.25 v1 + 0.75 v2 = 0.3 + 0   =  0.3
//   o = 5: s = 2.25  -> 0.75 v2 + 0.25 v3 = 0 - 0.2   = -0.2
//   o = 6: s = 2.75  -> 0.25 v2 + 0.75 v3 = 0 - 0.6   = -0.6
//   o = 7: s = 3.25  -> v3                          = -0.8
// Along the height (n = 2) the rows are v, 0.75 v + 0.25 w, 0.25 v + 0.75 w
// and w: with w = v + 0.8 the first row plus 0, 0.2, 0.6 and 0.8. Every value
// is a multiple of 0.05. (The asymmetric coordinates s = o / 2 would give
// 0.4, 0.8, 1.2, 0.6, ... instead.)
const std::vector<double> kUp{
    0.4, 0.6, 1.0, 0.9, 0.3, -0.2, -0.6, -0.8,  //
    0.6, 0.8, 1.2, 1.1, 0.5, 0.0,  -0.4, -0.6,  //
    1.0, 1.2, 1.6, 1.5, 0.9, 0.4,  0.0,  -0.2,  //
    1.2, 1.4, 1.8, 1.7, 1.1, 0.6,  0.2,  0.0,
};

class ResizeHalfPixelTest : public refusal_test, public ::testing::WithParamInterface<compiled_row> {};

TEST_P(ResizeHalfPixelTest, Compiles) { expect_compiles(upsampling(GetParam().code, GetParam().properties)); }

TEST_P(ResizeHalfPixelTest, ComputesHalfPixelCentres) {
    ASSERT_EQ(oracle(upsampling(GetParam().code, GetParam().properties), kSeed), "");
    expect_staged_outputs(kInput, "up", kUp);
}

INSTANTIATE_TEST_SUITE_P(Rows, ResizeHalfPixelTest, ::testing::ValuesIn(kCompiledRows),
                         [](const auto& info) { return std::string(info.param.name); });

using ResizeKeyOne = refusal_test;

// Leaving key 1 out means half-pixel centres: the model is the one of 1.
TEST_F(ResizeKeyOne, LeftOutCompilesAsHalfPixelCentres) {
    expect_compiles(upsampling(BREM_ADAPTOR_OP_RESIZE_BILINEAR, {flag(1, 1)}));
    const std::vector<uint8_t> given = serialized();
    release(mGraph);
    ASSERT_EQ(BremAdaptor_init(graph_name().c_str(), &mGraph), brem_test::networks::kOk);
    expect_compiles(upsampling(BREM_ADAPTOR_OP_RESIZE_BILINEAR, {}));
    EXPECT_EQ(serialized(), given);
}

struct refused_row {
    const char* name;
    std::vector<host_property> properties;
    const char* line;  // in the log
    unsigned nodes;    // in the graph after the refusal
};
void PrintTo(const refused_row& row, std::ostream* os) { *os << row.name; }

constexpr const char* kAsymmetric =
    "node resize (RESIZE_BILINEAR) refused: property key 1 (half-pixel centres) is 0 (the asymmetric coordinates), "
    "but the layer computes half-pixel centres";

const refused_row kRefusedRows[] = {
    {"half_pixel_centres_0", {flag(1, 0)}, kAsymmetric, 1},
    {"half_pixel_centres_0_beside_align_corners_0", {flag(0, 0), flag(1, 0)}, kAsymmetric, 1},
    {"half_pixel_centres_0_as_int32", {brem_test::int_property(1, {0})}, kAsymmetric, 1},
    // Aligned corners with half-pixel centres name two coordinate rules; the
    // handler refuses them after it built the node.
    {"both_flags_true", {flag(0, 1), flag(1, 1)}, "unsupport transformation mode, node name: resize!", 2},
};

class ResizeRefusedTest : public refusal_test, public ::testing::WithParamInterface<refused_row> {};

TEST_P(ResizeRefusedTest, IsRefusedByAddNode) {
    EXPECT_EQ(compile(upsampling(BREM_ADAPTOR_OP_RESIZE_BILINEAR, GetParam().properties),
                      {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4}}),
              BREM_ADAPTOR_ERROR_NODE);
    EXPECT_NE(mLog.find(GetParam().line), std::string::npos) << mLog;
    EXPECT_EQ(graph()->get_node_count(ZUN_NN_ANY_NODE_TYPE, ZUN_NN_ANY_OP), GetParam().nodes);
}

INSTANTIATE_TEST_SUITE_P(Rows, ResizeRefusedTest, ::testing::ValuesIn(kRefusedRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
