// A transposed convolution's output padding (key 3) as the host framework
// means it: the output extent is (in - 1) * stride + kernel - pad_begin -
// pad_end + output padding, a negative value crops rows and columns at the
// end, and a positive one adds rows and columns at the end that hold only
// the contributions that fall there (the bias, when nothing does). Values
// that leave no output, or that reach a whole stride, are refused at
// add_node naming node, key 3 and value.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "ir/nodes/properties/zun_nn_deconv_properties.h"
#include "ir/zun_nn_enums.h"

#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_networks.h"

namespace {

using brem_test::dims_t;
using brem_test::host_op;
using brem_test::host_tensor;
using brem_test::int_property;
using brem_test::networks::kOk;
using brem_test::networks::refusal_test;

constexpr int32_t kInt8 = BREM_ADAPTOR_DATATYPE_INT_8;
constexpr int32_t kInt32 = BREM_ADAPTOR_DATATYPE_INT_32;
constexpr int32_t kFloat = BREM_ADAPTOR_DATATYPE_FLOAT_32;
constexpr uint32_t kStrideKey = 0;
constexpr uint32_t kPaddingKey = 1;
constexpr uint32_t kOutputPaddingKey = 3;

// The transposed convolution's layers and where each keeps its end padding
// and output padding (three int32: depth, height, width).
struct layer_fields {
    uint32_t op_code;
    size_t pad_after;
    size_t output_padding;
};
constexpr layer_fields kSoftwareDeconv{57, 76, 88};
constexpr layer_fields kFusedDeconv{67, 68, 80};

// ---- The network: input [1, 4, 4, 16], kernel 2, stride 2.

// input [1, 4, 4, 16] -> TRANSPOSE_CONV2D "deconv" (2 x 2, `stride`,
// `pads` (none when empty), output padding `p`) -> [1, h, w, 16], in `type`.
std::vector<host_op> wide_network(int32_t type, std::vector<int32_t> p, uint32_t h, uint32_t w,
                                  std::vector<int32_t> pads = {0, 0, 0, 0}, int32_t stride = 2) {
    const host_tensor in = brem_test::corrections::activation(1, "input", {1, 4, 4, 16}, type);
    const host_tensor out = brem_test::corrections::activation(4, "deconv_out", {1, h, w, 16}, type, 0.1f);
    host_op op(BREM_ADAPTOR_OP_TRANSPOSE_CONV2D, "deconv");
    op.input(in)
        .input(brem_test::corrections::cycled_weight(2, "weight", type, 2, 16, 16, 0))
        .input(brem_test::corrections::zero_bias(3, "bias", type, 16))
        .output(out);
    op.property(int_property(kStrideKey, {stride, stride}));
    if (!pads.empty()) {
        op.property(int_property(kPaddingKey, std::move(pads)));
    }
    op.property(int_property(kOutputPaddingKey, std::move(p)));
    return {brem_test::graph_input(in), op, brem_test::graph_output(out)};
}

// The same output padding `p` on both axes, with the extent it gives.
std::vector<host_op> wide_network(int32_t type, int32_t p) {
    const uint32_t extent = static_cast<uint32_t>(8 + p);
    return wide_network(type, {p, p}, extent, extent);
}

int32_t int32_at(const std::vector<uint8_t>& bytes, size_t at) {
    int32_t value = 0;
    std::memcpy(&value, bytes.data() + at, sizeof(value));
    return value;
}

struct layer_row {
    const char* name;
    int32_t type;
    int32_t output_padding;
    // The layer's end padding and output padding (height and width alike).
    int32_t pad_after;
    int32_t layer_output_padding;
};
void PrintTo(const layer_row& row, std::ostream* os) { *os << row.name; }

class TransposedOutputPaddingLayer : public refusal_test, public ::testing::WithParamInterface<layer_row> {};

// The layer crops (pad_after > 0) or extends (pad_after < 0) the full
// (4 - 1) * 2 + 2 = 8 rows at their end by the output padding: the reader
// checks the output extent 8 - pad_after + output padding against the
// declared one, and the fields hold where the padding went. A crop is end
// padding in both pipelines; rows added stay the float layer's output
// padding, and become a negative end padding of the fixed-point layer,
// which the accelerator runs as a convolution over the zero-inserted input
// with that much more padding at the end (rows only the bias reaches).
TEST_P(TransposedOutputPaddingLayer, TheLayerEndsWhereTheHostsOutputEnds) {
    const layer_row& row = GetParam();
    ASSERT_EQ(compile(wide_network(row.type, row.output_padding), {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4}}), kOk)
        << mLog;
    const zun_test_ixo_model read = model();
    ASSERT_TRUE(read.faults.empty()) << read.faults_text();
    const zun_test_ixo_layer* deconv = nullptr;
    const layer_fields* fields = nullptr;
    for (const zun_test_ixo_layer& layer : read.layers) {
        for (const layer_fields* f : {&kSoftwareDeconv, &kFusedDeconv}) {
            if (layer.op_code == f->op_code) {
                deconv = &layer;
                fields = f;
            }
        }
    }
    ASSERT_NE(deconv, nullptr) << "no transposed convolution layer";
    ASSERT_GE(deconv->bytes.size(), fields->output_padding + 12);
    for (size_t axis : {1u, 2u}) {
        EXPECT_EQ(int32_at(deconv->bytes, fields->pad_after + 4 * axis), row.pad_after) << axis;
        EXPECT_EQ(int32_at(deconv->bytes, fields->output_padding + 4 * axis), row.layer_output_padding) << axis;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, TransposedOutputPaddingLayer,
    ::testing::Values(layer_row{"int8_crop_one", kInt8, -1, 1, 0}, layer_row{"int8_crop_five", kInt8, -5, 5, 0},
                      layer_row{"int8_none", kInt8, 0, 0, 0}, layer_row{"int8_add_one", kInt8, 1, -1, 0},
                      layer_row{"float_crop_one", kFloat, -1, 1, 0}, layer_row{"float_crop_five", kFloat, -5, 5, 0},
                      layer_row{"float_none", kFloat, 0, 0, 0}, layer_row{"float_add_one", kFloat, 1, 0, 1}),
    [](const ::testing::TestParamInfo<layer_row>& info) { return std::string(info.param.name); });

// ---- The record add_node builds.

struct record_row {
    const char* name;
    std::vector<int32_t> pads;  // key 1; none when empty
    std::vector<int32_t> output_padding;
    uint32_t h, w;  // the output extents they give
    std::vector<std::pair<int32_t, int32_t>> pads_after;
    std::vector<int32_t> output_padding_after;
};
void PrintTo(const record_row& row, std::ostream* os) { *os << row.name; }

class TransposedOutputPaddingRecord : public refusal_test, public ::testing::WithParamInterface<record_row> {};

// A negative output padding is kept as that much more end padding, the
// crop it means; a positive one stays output padding.
TEST_P(TransposedOutputPaddingRecord, NegativeOutputPaddingBecomesEndPadding) {
    const record_row& row = GetParam();
    mOps = wide_network(kInt8, row.output_padding, row.h, row.w, row.pads);
    for (host_op& op : mOps) {
        ASSERT_EQ(add(op), kOk);
    }
    zun_nn_node* node = graph()->get_node_by_name("deconv");
    ASSERT_NE(node, nullptr);
    const auto* record = dynamic_cast<const zun_nn_deconv_properties*>(node->properties());
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->padding().pads, row.pads_after);
    EXPECT_EQ(record->output_padding(), row.output_padding_after);
    EXPECT_EQ(record->padding().type, ZUN_NN_PADDING_CUSTOM);
}

// Extents from the full 8 rows: 8 - 0 - 0 - 1 = 7; 8 - 1 - 1 - 2 = 4 and
// 8 - 0 - 2 + 1 = 7.
INSTANTIATE_TEST_SUITE_P(
    Rows, TransposedOutputPaddingRecord,
    ::testing::Values(record_row{"crop_one", {0, 0, 0, 0}, {-1, -1}, 7, 7, {{0, 1}, {0, 1}}, {0, 0}},
                      record_row{"crop_beside_padding_and_an_added_row", {1, 1, 0, 2}, {-2, 1}, 4, 7,
                                 {{1, 3}, {0, 2}}, {0, 1}},
                      record_row{"crop_without_padding_key", {}, {-1, -1}, 7, 7, {{0, 1}, {0, 1}}, {0, 0}},
                      record_row{"added_rows_stay", {0, 0, 0, 0}, {1, 1}, 9, 9, {{0, 0}, {0, 0}}, {1, 1}}),
    [](const ::testing::TestParamInfo<record_row>& info) { return std::string(info.param.name); });

// ---- Refusals at add_node.

struct refusal_row {
    const char* name;
    int32_t type;
    int32_t stride;
    int32_t output_padding;
    const char* rule;  // the part of the refusal after "property key 3 (output padding) "
};
void PrintTo(const refusal_row& row, std::ostream* os) { *os << row.name; }

class TransposedOutputPaddingRefusal : public refusal_test, public ::testing::WithParamInterface<refusal_row> {};

TEST_P(TransposedOutputPaddingRefusal, IsRefusedNamingNodeKeyAndValue) {
    const refusal_row& row = GetParam();
    // The declared extent is one the operation could give, so that only the
    // output padding is at fault.
    EXPECT_EQ(compile(wide_network(row.type, {row.output_padding, row.output_padding}, 1, 1, {0, 0, 0, 0}, row.stride),
                      {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4}}),
              BREM_ADAPTOR_ERROR_NODE);
    const std::vector<std::string> lines = brem_test::networks::naming(mLog, "deconv");
    ASSERT_EQ(lines.size(), 1u) << mLog;
    EXPECT_NE(lines[0].find("node deconv (TRANSPOSE_CONV2D) refused: property key 3 (output padding) " + std::string(row.rule)),
              std::string::npos)
        << lines[0];
}

// Worked for the full extent (4 - 1) * 2 + 2 = 8 of both axes at stride 2:
// output padding -8 leaves 0 rows, -9 fewer; 2 and 3 reach the stride 2,
// and 1 the stride 1 (where this layer used to be refused only by
// finalize).
INSTANTIATE_TEST_SUITE_P(
    Rows, TransposedOutputPaddingRefusal,
    ::testing::Values(
        refusal_row{"int8_crops_everything", kInt8, 2, -8,
                    "is [-8, -8], which leaves no output on spatial axis 0: its full 8 rows less the padding 0 and 0, "
                    "with output padding -8, leave 0"},
        refusal_row{"float_crops_everything", kFloat, 2, -8,
                    "is [-8, -8], which leaves no output on spatial axis 0: its full 8 rows less the padding 0 and 0, "
                    "with output padding -8, leave 0"},
        refusal_row{"int8_crops_beyond_everything", kInt8, 2, -9,
                    "is [-9, -9], which leaves no output on spatial axis 0: its full 8 rows less the padding 0 and 0, "
                    "with output padding -9, leave -1"},
        refusal_row{"int8_whole_stride", kInt8, 2, 2, "is [2, 2]; each value must be below the stride [2, 2]"},
        refusal_row{"float_whole_stride", kFloat, 2, 2, "is [2, 2]; each value must be below the stride [2, 2]"},
        refusal_row{"int8_beyond_the_stride", kInt8, 2, 3, "is [3, 3]; each value must be below the stride [2, 2]"},
        refusal_row{"int8_one_at_stride_one", kInt8, 1, 1, "is [1, 1]; each value must be below the stride [1, 1]"}),
    [](const ::testing::TestParamInfo<refusal_row>& info) { return std::string(info.param.name); });

// ---- Values worked by hand.
//
// input x [1, 2, 2, 1] = [[1, 2], [3, 4]], weight w [2, 2, 1, 1] =
// [[1, 2], [3, 4]], bias 0.5, stride 2, no padding. Kernel and stride agree,
// so input (i, j) alone reaches the output block (2i + a, 2j + b), with
// x[i][j] * w[a][b]. The full 4 x 4 output, bias added:
//   1.5  2.5  2.5  4.5      (x00 * 1, x00 * 2, x01 * 1, x01 * 2)
//   3.5  4.5  6.5  8.5      (x00 * 3, x00 * 4, x01 * 3, x01 * 4)
//   3.5  6.5  4.5  8.5      (x10 * 1, x10 * 2, x11 * 1, x11 * 2)
//   9.5 12.5 12.5 16.5      (x10 * 3, x10 * 4, x11 * 3, x11 * 4)
// Output padding -1 keeps its first 3 rows and columns; -3 keeps 1; +1 adds
// a fifth row and column that no input reaches: the bias, 0.5.

// The fixed-point form: input at step 0.5 (stored 2, 4, 6, 8), weight at
// step 1 (stored 1 .. 4), bias at the accumulator's step 0.5 (stored 1),
// output at step 0.5: every value above lies on the output grid, so no
// rounding enters.
std::vector<host_op> small_network(int32_t type, int32_t p) {
    const uint32_t extent = static_cast<uint32_t>(4 + p);
    host_tensor in(1, "input", type, {1, 2, 2, 1});
    host_tensor weight(2, "weight", type, {2, 2, 1, 1});
    host_tensor out(4, "deconv_out", type, {1, extent, extent, 1});
    host_tensor bias(3, "bias", type == kInt8 ? kInt32 : kFloat, {1});
    if (type == kInt8) {
        in.per_tensor(0.5f, 0, 8);
        weight.per_tensor(1.0f, 0, 8).constant(std::vector<int8_t>{1, 2, 3, 4});
        bias.per_tensor(0.5f, 0, 32).constant(std::vector<int32_t>{1});
        out.per_tensor(0.5f, 0, 8);
    } else {
        weight.constant(std::vector<float>{1.0f, 2.0f, 3.0f, 4.0f});
        bias.constant(std::vector<float>{0.5f});
    }
    host_op op(BREM_ADAPTOR_OP_TRANSPOSE_CONV2D, "deconv");
    op.input(in).input(weight).input(bias).output(out);
    op.property(int_property(kStrideKey, {2, 2}))
        .property(int_property(kPaddingKey, {0, 0, 0, 0}))
        .property(int_property(kOutputPaddingKey, {p, p}));
    return {brem_test::graph_input(in), op, brem_test::graph_output(out)};
}

struct value_row {
    const char* name;
    int32_t type;
    int32_t output_padding;
    std::vector<double> expected;  // row-major [extent, extent]
};
void PrintTo(const value_row& row, std::ostream* os) { *os << row.name; }

const std::vector<double> kCropOne = {1.5, 2.5, 2.5,  //
                                      3.5, 4.5, 6.5,  //
                                      3.5, 6.5, 4.5};
const std::vector<double> kCropThree = {1.5};
const std::vector<double> kWhole = {1.5, 2.5,  2.5,  4.5,  //
                                    3.5, 4.5,  6.5,  8.5,  //
                                    3.5, 6.5,  4.5,  8.5,  //
                                    9.5, 12.5, 12.5, 16.5};
const std::vector<double> kAddOne = {1.5, 2.5,  2.5,  4.5,  0.5,  //
                                     3.5, 4.5,  6.5,  8.5,  0.5,  //
                                     3.5, 6.5,  4.5,  8.5,  0.5,  //
                                     9.5, 12.5, 12.5, 16.5, 0.5,  //
                                     0.5, 0.5,  0.5,  0.5,  0.5};

class TransposedOutputPaddingValues : public refusal_test, public ::testing::WithParamInterface<value_row> {};

TEST_P(TransposedOutputPaddingValues, CompileToTheBinary) {
    const value_row& row = GetParam();
    expect_compiles(small_network(row.type, row.output_padding));
}

TEST_P(TransposedOutputPaddingValues, StagedGraphGivesTheHandWorkedValues) {
    const value_row& row = GetParam();
    ASSERT_EQ(oracle(small_network(row.type, row.output_padding), 1), "");
    expect_staged_outputs({1.0, 2.0, 3.0, 4.0}, "deconv_out", row.expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, TransposedOutputPaddingValues,
                         ::testing::Values(value_row{"int8_crop_one", kInt8, -1, kCropOne},
                                           value_row{"int8_crop_three", kInt8, -3, kCropThree},
                                           value_row{"int8_none", kInt8, 0, kWhole},
                                           value_row{"int8_add_one", kInt8, 1, kAddOne},
                                           value_row{"float_crop_one", kFloat, -1, kCropOne},
                                           value_row{"float_crop_three", kFloat, -3, kCropThree},
                                           value_row{"float_none", kFloat, 0, kWhole},
                                           value_row{"float_add_one", kFloat, 1, kAddOne}),
                         [](const ::testing::TestParamInfo<value_row>& info) { return std::string(info.param.name); });

}  // namespace
