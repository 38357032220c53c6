// Convolution row alignment: the options that switch it off, the narrow
// channel-slice repair (a PAD and a SLICE around the rows), the channel-first
// and native channel-slice checks that end the pass, unknown rows, and rows
// near the int limit.

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/nodes/properties/zun_nn_pad_properties.h"
#include "ir/nodes/properties/zun_nn_slice_properties.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/transforms/generic/movement/zun_test_movement.h"
#include "tests/transforms/generic/roi/zun_test_roi.h"
#include "transforms/generic/padding/zun_nn_graph_transform_conv_row_alignment.h"

namespace {

using namespace zun_test_movement;
using namespace zun_test_roi;
using row_alignment = zun_nn_graph_transform_conv_row_alignment;
using option_list = std::initializer_list<std::pair<uint32_t, uint32_t>>;

// The options under which the pass runs: a fixed-point model for version 4
// with row alignment asked for.
const option_list kEnabled = {
    {IXO_TARGET_MODEL_TYPE, 1}, {IXO_CONFIG_VORN_VERSION, 4}, {IXO_CONFIG_ENABLE_ROW_ALIGN, 1}};

// The input of one convolution: shape, element type, channel block and
// dimension order (empty: identity).
struct conv_input {
    zun_nn_tensor_shape shape;
    zun_nn_data_type type = ZUN_NN_INT8;
    int32_t block = 0;
    std::vector<int32_t> order = {};
};

// 3 channels of 8 bits in blocks of 3 (a narrow channel slice) and 15 rows:
// 45 bytes per row.
const conv_input kNarrow15 = {{1, 3, 15, 4}, ZUN_NN_INT8, 3};
const conv_input kNarrow16 = {{1, 3, 16, 4}, ZUN_NN_INT8, 3};

zun_test_tensor_desc desc_of(const conv_input& input) {
    return laid_out(input.shape, input.type, input.block, input.order);
}

// in -> [c (CONV2D, reading `first`) ->] conv (FUSED_CONVOLUTION, reading
// `input`) -> out, inputs annotated N, C, H, W unless `annotated` is false.
struct conv_graph {
    conv_input input;
    bool with_first = false;
    conv_input first = {};
    bool annotated = true;
};

// The nodes up to conv's producer.
std::vector<zun_test_kit_node> head(const conv_graph& desc) {
    if (!desc.with_first) {
        return {{"in", 0, INPUT_NODE, NOP, desc_of(desc.input)}};
    }
    return {{"in", 0, INPUT_NODE, NOP, desc_of(desc.first)}, op("c", 1, CONV2D, desc_of(desc.input))};
}

zun_test_graph finish(std::vector<zun_test_kit_node> nodes, const conv_graph& desc) {
    nodes.push_back(op("conv", 3, FUSED_CONVOLUTION, desc_of(desc.input)));
    nodes.push_back(output(4));
    zun_test_graph g = line(nodes);
    if (g && desc.annotated) {
        annotate_input(g, "conv");
        if (desc.with_first) {
            annotate_input(g, "c");
        }
    }
    return g;
}

zun_test_graph build(const conv_graph& desc) { return finish(head(desc), desc); }

// The repair in front of conv: conv_pad_before (rows + pad) ->
// conv_slice_before (back to the rows), both generated, carrying the
// producer's id and copies of its output tensor.
zun_test_graph repaired(const conv_graph& desc, int32_t pad) {
    std::vector<zun_test_kit_node> nodes = head(desc);
    const zun_test_kit_node producer = nodes.back();
    conv_input grown = desc.input;
    grown.shape[2] += pad;
    nodes.push_back(op("conv_pad_before", producer.id, PAD, desc_of(grown)));
    nodes.push_back(op("conv_slice_before", producer.id, SLICE, desc_of(desc.input)));
    zun_test_graph g = finish(nodes, desc);
    if (!g) {
        return g;
    }
    zun_nn_padding& padding = zun_test_record<zun_nn_pad_properties>(g, "conv_pad_before")->padding();
    padding.type = ZUN_NN_PADDING_CUSTOM;
    padding.pads = {{0, 0}, {0, 0}, {0, pad}, {0, 0}};
    zun_test_record<zun_nn_slice_properties>(g, "conv_slice_before")->slice_vectors() = {
        {0}, {desc.input.shape[2]}, {2}, {1}};
    // The pad's data input and output (operator ports 0 and 2) take conv's
    // input annotation.
    zun_nn_shape_annotation identity;
    identity.set_default(4);
    g["conv_pad_before"]->set_shape_annotation(0, identity);
    g["conv_pad_before"]->set_shape_annotation(2, identity);
    for (const char* generated : {"conv_pad_before", "conv_slice_before"}) {
        g[generated]->compiler_generated() = true;
        rename_output(g, generated, producer.name + ":0");
    }
    return g;
}

// 3 channels of 8 bits in blocks of 3 (a narrow channel slice), 9 and 16
// rows: 27 bytes (pad 7 to 16 rows) and 48 bytes (aligned).
const conv_input kNarrow9 = {{1, 3, 9, 4}, ZUN_NN_INT8, 3};
// 3 channels of 16 bits in blocks of 3, 5 rows: 30 bytes, pad 3 to 8 rows.
const conv_input kNarrow16Bit = {{1, 3, 5, 4}, ZUN_NN_INT16, 3};
// 8 channels of 8 bits in blocks of 8, 3 rows: 24 bytes; 12 channels: 36.
const conv_input kNative24 = {{1, 8, 3, 4}, ZUN_NN_INT8, 8};
const conv_input kNative36 = {{1, 12, 3, 4}, ZUN_NN_INT8, 8};
// Channel first: 3 channels, 5 rows of 1 byte (15) or 4 channels, 4 rows (16).
const conv_input kChannelFirst15 = {{1, 3, 5, 4}, ZUN_NN_INT8, 0, {0, 3, 2, 1}};
const conv_input kChannelFirst16 = {{1, 4, 4, 4}, ZUN_NN_INT8, 0, {0, 3, 2, 1}};
// No channel block, plain order: left alone.
const conv_input kPlain = {{1, 3, 15, 4}, ZUN_NN_INT8, 0};

struct alignment_row {
    const char* name;
    option_list options;
    conv_graph graph;
    int32_t pad;  // 0: the graph stays as it was
    int status;
    const char* logged;  // an error line the run writes, or null
};
void PrintTo(const alignment_row& row, std::ostream* os) { *os << row.name; }

class ConvRowAlignmentTest : public ::testing::TestWithParam<alignment_row> {};

TEST_P(ConvRowAlignmentTest, AlignsOrChecksTheRows) {
    const alignment_row& row = GetParam();
    auto compiler = compiler_with(row.options);
    row_alignment transform(*zun_nn_factory::get());
    transform.set_compiler_internal(compiler.get());
    const graph_builder before = [&row] { return build(row.graph); };
    const graph_builder after = [&row] { return repaired(row.graph, row.pad); };
    zun_test_log_capture capture;
    expect_transformed(transform, before, row.pad != 0 ? after : graph_builder(), row.status, row.pad != 0);
    expect_error_line(capture.take(), "ERROR: ", row.logged);
}

const char* const kChannelFirstMessage = "Conv in Channel First format is not 16B row aligned.";
const char* const kChannelSliceMessage = "Conv in Channel Slice First format is not 8B row aligned.";

const alignment_row kAlignmentRows[] = {
    {"narrow_15_rows_pad_1", kEnabled, {kNarrow15}, 1, 0, nullptr},
    {"narrow_16_rows_aligned", kEnabled, {kNarrow16}, 0, 0, nullptr},
    {"narrow_9_rows_pad_7", kEnabled, {kNarrow9}, 7, 0, nullptr},
    {"narrow_16_bit_5_rows_pad_3", kEnabled, {kNarrow16Bit}, 3, 0, nullptr},
    {"row_align_off",
     {{IXO_TARGET_MODEL_TYPE, 1}, {IXO_CONFIG_VORN_VERSION, 4}, {IXO_CONFIG_ENABLE_ROW_ALIGN, 0}},
     {kNarrow15}, 0, 0, nullptr},
    {"float_model",
     {{IXO_TARGET_MODEL_TYPE, 0}, {IXO_CONFIG_VORN_VERSION, 4}, {IXO_CONFIG_ENABLE_ROW_ALIGN, 1}},
     {kNarrow15}, 0, 0, nullptr},
    {"version_unset",
     {{IXO_TARGET_MODEL_TYPE, 1}, {IXO_CONFIG_VORN_VERSION, 0}, {IXO_CONFIG_ENABLE_ROW_ALIGN, 1}},
     {kNarrow15}, 0, 0, nullptr},
    {"version_3",
     {{IXO_TARGET_MODEL_TYPE, 1}, {IXO_CONFIG_VORN_VERSION, 3}, {IXO_CONFIG_ENABLE_ROW_ALIGN, 1}},
     {kNarrow15}, 0, 0, nullptr},
    // The first convolution's native slices are aligned: the pass ends there
    // and the misaligned narrow one after it is not repaired.
    {"native_aligned_ends_the_pass", kEnabled, {kNarrow15, true, kNative24}, 0, 0, nullptr},
    {"native_misaligned", kEnabled, {kNarrow15, true, kNative36}, 0, ZUN_NN_ERR_INVALID, kChannelSliceMessage},
    {"channel_first_aligned_ends_the_pass", kEnabled, {kNarrow15, true, kChannelFirst16}, 0, 0, nullptr},
    {"channel_first_misaligned", kEnabled, {kNarrow15, true, kChannelFirst15}, 0, ZUN_NN_ERR_INVALID,
     kChannelFirstMessage},
    // A plain layout is left alone and the pass goes on to the next one.
    {"plain_layout_passed_over", kEnabled, {kNarrow15, true, kPlain}, 1, 0, nullptr},
    {"rows_unknown", kEnabled, {kNarrow15, false, {}, false}, 0, 0, nullptr},
};
INSTANTIATE_TEST_SUITE_P(Convolutions, ConvRowAlignmentTest, ::testing::ValuesIn(kAlignmentRows), zun_test_row_name());

TEST(ConvRowAlignment, NameAndDescription) {
    row_alignment transform(*zun_nn_factory::get());
    EXPECT_EQ(transform.name(), "conv_row_alignment");
    EXPECT_EQ(transform.info(), "ensure row alignment for conv");
}

TEST(ConvRowAlignment, WithoutCompilerRefusesBeforeTouchingTheGraph) {
    row_alignment transform(*zun_nn_factory::get());
    expect_refused_without_compiler(transform, [] { return build({kNarrow15}); });
}

// 2^31 - 1 rows: the pad (1) is worked out without overflowing; the grown
// rows no longer fit an int, which the PAD's shape inference refuses.
TEST(ConvRowAlignment, RowsAtTheIntLimit) {
    auto compiler = compiler_with(kEnabled);
    row_alignment transform(*zun_nn_factory::get());
    transform.set_compiler_internal(compiler.get());
    zun_test_graph g = build({{{1, 3, 2147483647, 1}, ZUN_NN_INT8, 3}});
    ASSERT_TRUE(g);
    bool changed = false;
    EXPECT_EQ(zun_test_run_transform(transform, *g.graph, changed), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

TEST(ConvRowAlignment, InsertersRefuseInputsOfTooFewDimensions) {
    zun_test_graph g = build({{{1, 3, 15}, ZUN_NN_INT8, 3}});
    ASSERT_TRUE(g);
    const std::string before = zun_test_snapshot(*g.graph);
    row_alignment transform(*zun_nn_factory::get());
    EXPECT_EQ(transform.insert_row_slice_node(*g.graph, *g["conv"], 1), ZUN_NN_ERR_INVALID);
    g["conv"]->get_tensor(ZUN_NN_PORT_INPUT, 0)->shape() = {1, 3};
    EXPECT_EQ(transform.insert_row_pad_node(*g.graph, *g["conv"], 1), ZUN_NN_ERR_INVALID);
    g["conv"]->get_tensor(ZUN_NN_PORT_INPUT, 0)->shape() = {1, 3, 15};
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

}  // namespace
