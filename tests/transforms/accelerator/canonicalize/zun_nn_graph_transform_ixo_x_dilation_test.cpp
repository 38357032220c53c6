/*
 * Tests the pass that removes dilation along a convolution's first kernel axis by writing it into
 * the constant weight: the taps move apart, the gaps take the quantized zero and the dilation list
 * becomes {1, 1}. A conv_desc describes one convolution, conv_graph turns it into a graph, and the
 * tests either run the pass or call need_x_dilation, x_dilation, handle_weight or expand_weight
 * directly. Results are read back through the convolution's own input, so a replaced weight tensor
 * is seen. Cases that must change nothing compare the graph with a snapshot taken just before the
 * tested call.
 */
#include "transforms/accelerator/canonicalize/zun_nn_graph_transform_ixo_x_dilation.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/zun_test_param_names.h"
#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/nodes/properties/zun_nn_conv_properties.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tests/common/zun_test_graph_kit.h"
#include "tests/common/zun_test_helper_nodes.h"
#include "tests/common/zun_test_options_compiler.h"
#include "tests/common/zun_test_tensors.h"
#include "tests/transforms/accelerator/zun_test_offload_fixture.h"

namespace {

using transform_t = zun_nn_graph_transform_ixo_x_dilation;

// The last constructor argument is true only for offset 0, so it follows from the offset and
// callers cannot pass a value that contradicts it.
zun_nn_quant quant(zun_nn_quant_type type, float scale, int offset) {
    return zun_nn_quant(type, scale, offset, true, offset == 0);
}

// Per-channel TF8 weights: scale 0.5, one offset per output channel.
zun_nn_quant per_channel(const std::vector<int>& offsets) {
    // The record's own encoding has offset 0, which would give a gap of 0. A gap of -1 or 2 in a
    // per-channel row can therefore only come from channel_encodings.
    zun_nn_quant q = quant(ZUN_NN_QUANT_TF8, 0.5f, 0);
    q.per_channel = true;
    q.axis = 0;
    // The number of encodings is not checked against the weight's axis 0; a test further down
    // relies on this to pass three for two channels.
    for (int offset : offsets) {
        q.channel_encodings.push_back(quant(ZUN_NN_QUANT_TF8, 0.5f, offset).encoding);
    }
    return q;
}

// The weight values as int32, whatever the element width (one value per
// byte for four-bit data).
bool write_values(zun_nn_tensor& t, const std::vector<int32_t>& values) {
    // The branch goes by element width, not by data type. INT4 shares the one-byte branch with
    // INT8, and a type that is neither one nor two bytes wide, such as a float, gets the int32 bit
    // patterns. Values outside the narrower type do not survive the conversion: 128 does not fit
    // an int8.
    switch (t.storage().element_bytes) {
        case 1:
            return zun_test::write_raw(t, std::vector<int8_t>(values.begin(), values.end()));
        case 2:
            return zun_test::write_raw(t, std::vector<int16_t>(values.begin(), values.end()));
        default:
            return zun_test::write_raw(t, values);
    }
}

// Widens the stored elements back to int32 with their sign, so one expected list type serves every
// weight type in the tables; an int8 gap of -3 reads back as -3.
std::vector<int32_t> read_values(const zun_nn_tensor& t) {
    switch (t.storage().element_bytes) {
        case 1: {
            const std::vector<int8_t> v = zun_test::read_values<int8_t>(t);
            return {v.begin(), v.end()};
        }
        case 2: {
            const std::vector<int16_t> v = zun_test::read_values<int16_t>(t);
            return {v.begin(), v.end()};
        }
        default:
            return zun_test::read_values<int32_t>(t);
    }
}

// in {1, channels, 8, 8} -> conv -> out, constant w -> conv:1. The weight
// holds 1, 2, 3, ... unless values are given; op ports 0 and 1 carry the
// identity annotation of their tensors' ranks.
struct conv_desc {
    // The defaults describe a convolution the pass does dilate: 3 input channels of 8 bits, group
    // 1 and a first dilation of 2. A row that expects no change therefore has to alter just the
    // field it is about.
    zun_nn_op_type op = FUSED_CONVOLUTION;
    zun_nn_data_type in_type = ZUN_NN_INT8;
    int channels = 3;
    std::vector<int> dilation = {2, 1};
    int group = 1;
    // Ordered as output channels, input channels, kernel height, kernel width. The first dilation
    // entry applies to index 2, so the default 3 taps at dilation 2 span (3 - 1) x 2 + 1 = 5
    // positions.
    zun_nn_tensor_shape weight = {2, 3, 3, 1};
    zun_nn_data_type w_type = ZUN_NN_INT8;
    zun_nn_quant w_quant = quant(ZUN_NN_QUANT_TF8, 0.5f, 3);
    std::vector<int32_t> values = {};
};

// Gives 1 up to the element count, so a tap that lands in the wrong place shows up as a wrong
// number. {2, 3, 3, 1} gives 1 to 18; a zero extent gives an empty list.
std::vector<int32_t> counting(const zun_nn_tensor_shape& shape) {
    size_t count = 1;
    for (int32_t d : shape) {
        count *= static_cast<size_t>(d);
    }
    std::vector<int32_t> values(count);
    for (size_t i = 0; i < count; ++i) {
        values[i] = static_cast<int32_t>(i + 1);
    }
    return values;
}

zun_nn_shape_annotation identity(size_t rank) {
    zun_nn_shape_annotation a;
    a.set_default(static_cast<int>(rank));
    return a;
}

// Adds the convolution and connects only its data input, so a node named "in" must already exist.
// The caller connects the weight to port 1 and the output afterwards. Of the description only op,
// dilation, group and the weight's rank are used here; data types and quantization belong to the
// tensors the caller creates.
bool add_conv(zun_test_graph& g, const std::string& name, int32_t id, const conv_desc& s) {
    // The output shape is fixed, whatever the weight or input say, so it tells nothing about the
    // convolution under test.
    if (zun_test_add_op(g, name, id, s.op, {{1, 2, 8, 8}, ZUN_NN_INT8}) == nullptr ||
        zun_test_connect(g, "in", 0, name, 0) != 0) {
        return false;
    }
    zun_nn_node* conv = g[name];
    // The cast gives null when the op carries no convolution record. Returning false then makes
    // the graph builders hand back an empty graph, which the caller's ASSERT_TRUE(g) stops on.
    auto* record = dynamic_cast<zun_nn_conv_properties*>(conv->properties());
    if (record == nullptr) {
        return false;
    }
    record->dilation() = s.dilation;
    record->group() = s.group;
    conv->set_shape_annotation(0, identity(4));
    conv->set_shape_annotation(1, identity(s.weight.size()));
    return true;
}

// Builds the whole graph from one description. Any failing step returns an empty graph instead of
// a half-built one, so tests must check the result before they use it.
zun_test_graph conv_graph(const conv_desc& s) {
    zun_test_graph g = zun_test_kit_build(
        {{"in", 0, INPUT_NODE, NOP, {{1, s.channels, 8, 8}, s.in_type}},
         {"w", 1, CONSTANT_NODE, NOP, {s.weight, s.w_type, s.w_quant}},
         {"out", 3, OUTPUT_NODE}},
        {});
    if (!g || !add_conv(g, "conv", 2, s) || zun_test_connect(g, "w", 0, "conv", 1) != 0 ||
        zun_test_connect(g, "conv", 0, "out", 0) != 0) {
        return zun_test_graph();
    }
    zun_nn_tensor* weight = g["w"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    // Storage has to exist before values can be written. An empty values list selects the counting
    // pattern, so a row cannot ask for a weight with no values except through a zero extent in its
    // shape.
    if (weight->alloc_storage() != 0 || !write_values(*weight, s.values.empty() ? counting(s.weight) : s.values)) {
        return zun_test_graph();
    }
    g.graph->graph_type() = 0;
    return g;
}

// Looks up the tensor through the convolution's port 1 rather than through the node "w". After the
// pass the convolution may read a different tensor, and two convolutions that shared one constant
// may read two.
zun_nn_tensor* weight_of(const zun_test_graph& g, const std::string& conv = "conv") {
    return g[conv]->get_tensor(ZUN_NN_PORT_INPUT, 1);
}

// Returns a reference into the node's own record, so a list read after the run shows what the pass
// stored there.
std::vector<int>& dilation_of(const zun_test_graph& g, const std::string& conv = "conv") {
    return zun_test_record<zun_nn_conv_properties>(g, conv)->dilation();
}

using XDilationBase = zun_test_offload_fixture<transform_t>;

// ---- the widened weights, checked value by value ------------------------------

struct expand_row {
    std::string name;
    conv_desc desc;
    // Full shape of the widened weight. Only the dilated kernel axis grows, to (taps - 1) x
    // dilation + 1: 3 taps give 5 at dilation 2 and 7 at dilation 3.
    zun_nn_tensor_shape dilated;
    std::vector<int32_t> expected;  // row-major over `dilated`
    // Whether the log must hold the saturation warning. The test compares for equality, so rows
    // that leave this false also prove that no such warning was written.
    bool saturates = false;
};
// GoogleTest finds this overload through the row's namespace and prints the name when a case
// fails; otherwise it would dump the struct's bytes.
void PrintTo(const expand_row& row, std::ostream* os) { *os << row.name; }

// The shared fixture supplies transform_, compiler_, changed_ and run(), while the GoogleTest base
// is added here. That split lets the same fixture serve parameterized and plain tests.
class XDilationExpandTest : public XDilationBase, public ::testing::TestWithParam<expand_row> {};

TEST_P(XDilationExpandTest, TapsEveryDPositionsWithQuantizedZeroBetween) {
    const expand_row& row = GetParam();
    zun_test_graph g = conv_graph(row.desc);
    ASSERT_TRUE(g);
    std::string log;
    ASSERT_EQ(run(g, &log), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed_);
    EXPECT_EQ(weight_of(g)->shape(), row.dilated);
    EXPECT_EQ(read_values(*weight_of(g)), row.expected);
    // The spacing now lives in the weight. A dilation left at {2, 1} would spread the already
    // widened kernel a second time.
    EXPECT_EQ(dilation_of(g), (std::vector<int>{1, 1}));
    EXPECT_EQ(zun_test::has_text(log, "WARNING: pad value saturation!"), row.saturates) << log;
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// Leaving out values fills the weight by counting; leaving out the dilation keeps {2, 1}. Input
// type, channel count and group stay at their defaults, so the pass accepts each row built this
// way.
conv_desc desc_with(zun_nn_tensor_shape weight, zun_nn_data_type type, zun_nn_quant q, std::vector<int32_t> values = {},
                    std::vector<int> dilation = {2, 1}) {
    conv_desc s;
    s.weight = std::move(weight);
    s.w_type = type;
    s.w_quant = std::move(q);
    s.values = std::move(values);
    s.dilation = std::move(dilation);
    return s;
}

// Gap values: q(0.0) = rint(0 / scale - offset) clamped to the grid.
INSTANTIATE_TEST_SUITE_P(
    Weights, XDilationExpandTest,
    ::testing::Values(
        // z = -3 (offset 3); rows of two values per tap.
        expand_row{"int8_d2_two_wide_taps",
                   desc_with({1, 2, 3, 2}, ZUN_NN_INT8, quant(ZUN_NN_QUANT_TF8, 0.5f, 3)),
                   {1, 2, 5, 2},
                   {1, 2, -3, -3, 3, 4, -3, -3, 5, 6, 7, 8, -3, -3, 9, 10, -3, -3, 11, 12}},
        expand_row{"int8_d3",
                   desc_with({1, 2, 3, 2}, ZUN_NN_INT8, quant(ZUN_NN_QUANT_TF8, 0.5f, 3), {}, {3, 1}),
                   {1, 2, 7, 2},
                   {1, 2, -3, -3, -3, -3, 3, 4, -3, -3, -3, -3, 5, 6,
                    7, 8, -3, -3, -3, -3, 9, 10, -3, -3, -3, -3, 11, 12}},
        // The worked example: 3 input channels, taps [w0, z, w1, z, w2] per row.
        expand_row{"int8_three_channels",
                   desc_with({2, 3, 3, 1}, ZUN_NN_INT8, quant(ZUN_NN_QUANT_TF8, 0.5f, 3)),
                   {2, 3, 5, 1},
                   {1,  -3, 2,  -3, 3,  4,  -3, 5,  -3, 6,  7,  -3, 8,  -3, 9,
                    10, -3, 11, -3, 12, 13, -3, 14, -3, 15, 16, -3, 17, -3, 18}},
        // Offsets 1 and -2: gaps -1 in channel 0, 2 in channel 1.
        expand_row{"per_channel_gaps",
                   desc_with({2, 1, 3, 1}, ZUN_NN_INT8, per_channel({1, -2})),
                   {2, 1, 5, 1},
                   {1, -1, 2, -1, 3, 4, 2, 5, 2, 6}},
        // Offset 200: q(0.0) = -200, clamped to -128 with a warning.
        expand_row{"saturated_gap",
                   desc_with({1, 1, 3, 1}, ZUN_NN_INT8, quant(ZUN_NN_QUANT_TF8, 0.5f, 200)),
                   {1, 1, 5, 1},
                   {1, -128, 2, -128, 3},
                   true},
        expand_row{"int4_one_value_per_byte",
                   desc_with({1, 1, 3, 1}, ZUN_NN_INT4, quant(ZUN_NN_QUANT_TF4, 0.25f, 2), {-8, 0, 7}),
                   {1, 1, 5, 1},
                   {-8, -2, 0, -2, 7}},
        expand_row{"int16",
                   desc_with({1, 1, 3, 1}, ZUN_NN_INT16, quant(ZUN_NN_QUANT_TF16, 0.5f, -300), {-300, 1000, 32767}),
                   {1, 1, 5, 1},
                   {-300, 300, 1000, 300, 32767}},
        expand_row{"int32_unquantized",
                   desc_with({1, 1, 3, 1}, ZUN_NN_INT32, zun_nn_quant(), {100000, -5, 7}),
                   {1, 1, 5, 1},
                   {100000, 0, -5, 0, 7}}),
    zun_test_row_name());

// ---- which convolutions are dilated ------------------------------------------

struct need_row {
    std::string name;
    conv_desc desc;
    bool needed;
};
void PrintTo(const need_row& row, std::ostream* os) { *os << row.name; }

class XDilationNeedTest : public XDilationBase, public ::testing::TestWithParam<need_row> {};

// The predicate and the pass are held to the same answer: need_x_dilation is asked first, then the
// full run must report a change exactly when it said yes.
TEST_P(XDilationNeedTest, OnlyNarrowUngroupedDilatedInputs) {
    const need_row& row = GetParam();
    zun_test_graph g = conv_graph(row.desc);
    ASSERT_TRUE(g);
    EXPECT_EQ(transform_.need_x_dilation(*g["conv"]), row.needed);
    const std::string before = zun_test_snapshot(*g.graph);
    ASSERT_EQ(run(g), ZUN_NN_SUCCESS);
    EXPECT_EQ(changed_, row.needed);
    if (!row.needed) {
        EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
    }
}

// Takes a plain function pointer, which a lambda without captures converts to. Each row starts
// from a fresh default description, so edits do not carry over between rows.
conv_desc edit(void (*change)(conv_desc&)) {
    conv_desc s;
    change(s);
    return s;
}

// Version 4: channel slice 8 bytes (64 bits), narrow-input counts 1 to 4.
INSTANTIATE_TEST_SUITE_P(
    Nodes, XDilationNeedTest,
    ::testing::Values(need_row{"fused_conv_three_int8_channels", conv_desc(), true},
                      need_row{"conv2d", edit([](conv_desc& s) { s.op = CONV2D; }), true},
                      need_row{"eight_channels_fill_the_slice", edit([](conv_desc& s) { s.channels = 8; }), false},
                      need_row{"five_channels_not_a_narrow_mode", edit([](conv_desc& s) { s.channels = 5; }), false},
                      need_row{"int16_four_channels_fill_the_slice",
                               edit([](conv_desc& s) {
                                   // 4 channels x 16 bits = 64 bits fill the slice although 4 is a
                                   // listed count, so the element width matters as well as the
                                   // number of channels.
                                   s.in_type = ZUN_NN_INT16;
                                   s.channels = 4;
                               }),
                               false},
                      need_row{"int16_three_channels",
                               edit([](conv_desc& s) {
                                   // 3 x 16 = 48 bits stay below the 64-bit slice and 3 is a
                                   // listed count, so both conditions hold.
                                   s.in_type = ZUN_NN_INT16;
                                   s.channels = 3;
                               }),
                               true},
                      need_row{"group_two", edit([](conv_desc& s) { s.group = 2; }), false},
                      need_row{"dilation_one", edit([](conv_desc& s) { s.dilation = {1, 2}; }), false},
                      need_row{"no_dilation_list", edit([](conv_desc& s) { s.dilation = {}; }), false}),
    zun_test_row_name());

struct required_row {
    std::string name;
    int bits;
    int channels;
    bool required;
};
void PrintTo(const required_row& row, std::ostream* os) { *os << row.name; }

class XDilationRequiredTest : public ::testing::TestWithParam<required_row> {};

TEST_P(XDilationRequiredTest, SliceAndNarrowModeList) {
    // No compiler is attached here, so the rule is tested on the bit width and channel count
    // alone, apart from the option checks that the whole pass makes.
    transform_t transform(*zun_nn_factory::get());
    EXPECT_EQ(transform.x_dilation_required(GetParam().bits, GetParam().channels), GetParam().required);
}

// Both conditions must hold: bits x channels below 64, and a listed count. 7 channels of 8 bits
// take 56 bits and fit, yet 7 is not listed; 2 of 32 bits are listed but reach 64.
INSTANTIATE_TEST_SUITE_P(Rule, XDilationRequiredTest,
                         ::testing::Values(required_row{"int8_x3", 8, 3, true}, required_row{"int8_x1", 8, 1, true},
                                           required_row{"int8_x7_not_listed", 8, 7, false},
                                           required_row{"int8_x8_at_the_slice", 8, 8, false},
                                           required_row{"int4_x4", 4, 4, true},
                                           required_row{"int32_x2_at_the_slice", 32, 2, false},
                                           required_row{"int32_x1", 32, 1, true}),
                         zun_test_row_name());

// ---- the pass ------------------------------------------------------------------

struct option_row {
    std::string name;
    uint32_t model_type;
    uint32_t version;
    bool runs;
};
void PrintTo(const option_row& row, std::ostream* os) { *os << row.name; }

class XDilationOptionTest : public XDilationBase, public ::testing::TestWithParam<option_row> {};

// The options are set before the run on the default convolution, which the pass would dilate. The
// model type and the version can each hold it back on their own: type 0 stops it even at version
// 4, and versions 0 and 1 stop it even with type 1.
TEST_P(XDilationOptionTest, RunsForOffloadModelsFromVersionTwo) {
    compiler_.set_internal_value(IXO_TARGET_MODEL_TYPE, GetParam().model_type);
    compiler_.set_internal_value(IXO_CONFIG_VORN_VERSION, GetParam().version);
    zun_test_graph g = conv_graph(conv_desc());
    ASSERT_TRUE(g);
    const std::string before = zun_test_snapshot(*g.graph);
    ASSERT_EQ(run(g), ZUN_NN_SUCCESS);
    EXPECT_EQ(changed_, GetParam().runs);
    if (GetParam().runs) {
        // Only the first kernel axis grows, from 3 to (3 - 1) x 2 + 1 = 5.
        EXPECT_EQ(weight_of(g)->shape(), (zun_nn_tensor_shape{2, 3, 5, 1}));
    } else {
        EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
    }
}

INSTANTIATE_TEST_SUITE_P(Options, XDilationOptionTest,
                         ::testing::Values(option_row{"model_type_0", 0, 4, false},
                                           option_row{"version_0", 1, 0, false},
                                           option_row{"version_1", 1, 1, false},
                                           option_row{"version_2", 1, 2, true},
                                           option_row{"version_4", 1, 4, true}),
                         zun_test_row_name());

class XDilationTest : public XDilationBase, public ::testing::Test {};

TEST_F(XDilationTest, WithoutCompilerGivesFiveAndLeavesTheGraph) {
    // Unlike the fixture's transform_, this one has no compiler to read options from. The graph
    // holds a convolution that would otherwise be dilated, so the missing compiler alone explains
    // the status. "Five" in the test names stands for ZUN_NN_ERR_INVALID.
    transform_t bare(*zun_nn_factory::get());
    zun_test_graph g = conv_graph(conv_desc());
    ASSERT_TRUE(g);
    const std::string before = zun_test_snapshot(*g.graph);
    EXPECT_EQ(zun_test_run_transform(bare, *g.graph, changed_), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(changed_);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

TEST_F(XDilationTest, KernelOfOneTapKeepsItsWeightsAndLosesTheDilation) {
    conv_desc s;
    // With one tap there is no gap to fill: (1 - 1) x 2 + 1 = 1. The weight stays as it was, yet
    // the run still reports a change because the dilation list is reset.
    s.weight = {2, 3, 1, 1};
    zun_test_graph g = conv_graph(s);
    ASSERT_TRUE(g);
    ASSERT_EQ(run(g), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed_);
    EXPECT_EQ(weight_of(g)->shape(), s.weight);
    EXPECT_EQ(read_values(*weight_of(g)), counting(s.weight));
    EXPECT_EQ(dilation_of(g), (std::vector<int>{1, 1}));
}

// A float weight has no expansion: 2, and the node keeps its weight and its
// dilation (it was reshaped and lost the dilation before).
TEST_F(XDilationTest, FloatWeightStopsThePassWithTwoAndChangesNothing) {
    conv_desc s;
    s.w_type = ZUN_NN_FLOAT32;
    s.w_quant = zun_nn_quant();
    zun_test_graph g = conv_graph(s);
    ASSERT_TRUE(g);
    const std::string before = zun_test_snapshot(*g.graph);
    // The error has to come before any write to the node. If the shape or the dilation were
    // changed first, a failed run would leave a convolution that computes something else.
    EXPECT_EQ(run(g), ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_FALSE(changed_);
    EXPECT_EQ(weight_of(g)->shape(), (zun_nn_tensor_shape{2, 3, 3, 1}));
    EXPECT_EQ(dilation_of(g), (std::vector<int>{2, 1}));
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

// Channel-last convolutions as a host gives them: input [N, H, W, C]
// (annotation 0 3 1 2), weight [O, kH, kW, I] (annotation 0 3 1 2), the
// dilated kernel axis at raw dimension 1.
zun_test_graph channel_last_graph(int channels) {
    const zun_nn_tensor_shape weight = {2, 2, 3, channels};
    const zun_nn_quant w_quant = quant(ZUN_NN_QUANT_TF8, 0.5f, 3);
    zun_test_graph g = zun_test_kit_build({{"in", 0, INPUT_NODE, NOP, {{1, 4, 7, channels}, ZUN_NN_INT8}},
                                           {"w", 1, CONSTANT_NODE, NOP, {weight, ZUN_NN_INT8, w_quant}},
                                           {"out", 3, OUTPUT_NODE}},
                                          {});
    // Only the weight's rank and the default op, dilation and group matter here, since add_conv
    // reads nothing else. The tensors' types and quantization were set in the node list above.
    conv_desc s;
    s.weight = weight;
    if (!g || !add_conv(g, "conv", 2, s) || zun_test_connect(g, "w", 0, "conv", 1) != 0 ||
        zun_test_connect(g, "conv", 0, "out", 0) != 0) {
        return zun_test_graph();
    }
    zun_nn_shape_annotation channel_last;
    // Entry k gives the raw dimension that holds logical axis k. Logical axis 1, the channels, is
    // at raw 3, and logical axis 2, the kernel height, is at raw 1.
    channel_last.order = {0, 3, 1, 2};
    // This must follow add_conv, which installs identity annotations on both ports. Set earlier,
    // the channel-last order would be overwritten.
    g["conv"]->set_shape_annotation(0, channel_last);
    g["conv"]->set_shape_annotation(1, channel_last);
    zun_nn_tensor* w = g["w"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    if (w->alloc_storage() != 0 || !write_values(*w, counting(weight))) {
        return zun_test_graph();
    }
    g.graph->graph_type() = 0;
    return g;
}

// 16 channels of 8 bits fill the 64-bit slice: no offline dilation. Read
// from raw dimension 1 (H = 4) they looked narrow, and the weight came out
// [2, 3, 3, 16] with status 5 and the dilation lost.
TEST_F(XDilationTest, WideChannelLastInputIsLeftAlone) {
    zun_test_graph g = channel_last_graph(16);
    ASSERT_TRUE(g);
    const std::string before = zun_test_snapshot(*g.graph);
    // The weight has 2 x 2 x 3 x 16 = 192 elements, so counting() goes past the int8 maximum of
    // 127 and the stored values differ from it. The comparison therefore uses values read back
    // before the run.
    const std::vector<int32_t> values = read_values(*weight_of(g));
    ASSERT_EQ(run(g), ZUN_NN_SUCCESS);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
    EXPECT_EQ(weight_of(g)->shape(), (zun_nn_tensor_shape{2, 2, 3, 16}));
    EXPECT_EQ(read_values(*weight_of(g)), values);
    EXPECT_EQ(dilation_of(g), (std::vector<int>{2, 1}));
}

// 3 channels: the kH taps spread over raw dimension 1, two rows apart, the
// quantized 0.0 (-3 at offset 3) between:
//   new[o][0][w][i] = old[o][0][w][i], new[o][1][w][i] = -3,
//   new[o][2][w][i] = old[o][1][w][i]   (old counts 1 .. 36 row-major).
TEST_F(XDilationTest, NarrowChannelLastInputDilatesAlongTheAnnotatedKernelAxis) {
    zun_test_graph g = channel_last_graph(3);
    ASSERT_TRUE(g);
    ASSERT_EQ(run(g), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed_);
    // Raw dimension 1 grows from 2 to (2 - 1) x 2 + 1 = 3, while the width at raw dimension 2
    // keeps its 3 taps.
    ASSERT_EQ(weight_of(g)->shape(), (zun_nn_tensor_shape{2, 3, 3, 3}));
    std::vector<int32_t> expected;
    for (int o = 0; o < 2; ++o) {
        for (int l = 0; l < 3; ++l) {
            for (int x = 0; x < 9; ++x) {
                // x runs over width and input channel together, 3 x 3 = 9 values, and one output
                // channel held 2 x 9 = 18. New rows 0 and 2 map to old rows 0 and 1 through l / 2.
                // For o = 1, l = 2, x = 0 the value is 18 + 9 + 0 + 1 = 28.
                expected.push_back(l == 1 ? -3 : o * 18 + (l / 2) * 9 + x + 1);
            }
        }
    }
    EXPECT_EQ(read_values(*weight_of(g)), expected);
    EXPECT_EQ(dilation_of(g), (std::vector<int>{1, 1}));
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// One weight constant read by two dilated convolutions: each is dilated
// once (rewriting the shared tensor in place would dilate it twice for the
// second one).
TEST_F(XDilationTest, SharedWeightIsDilatedOncePerConvolution) {
    conv_desc s;
    s.weight = {1, 1, 3, 1};
    zun_test_graph g = conv_graph(s);
    ASSERT_TRUE(g);
    // The second convolution reads the same "in" and, once connected below, the same "w". Its
    // description is the same too, so both must end with equal weights.
    ASSERT_TRUE(add_conv(g, "conv_b", 4, s));
    ASSERT_TRUE(zun_test_add_output(g, "out_b", 5) != nullptr);
    ASSERT_EQ(zun_test_connect(g, "conv_b", 0, "out_b", 0), 0);
    ASSERT_EQ(zun_test_connect(g, "w", 0, "conv_b", 1), 0);
    ASSERT_EQ(run(g), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed_);
    for (const char* conv : {"conv", "conv_b"}) {
        SCOPED_TRACE(conv);
        // Dilating the shared tensor twice would give (5 - 1) x 2 + 1 = 9 positions instead of 5.
        EXPECT_EQ(weight_of(g, conv)->shape(), (zun_nn_tensor_shape{1, 1, 5, 1}));
        EXPECT_EQ(read_values(*weight_of(g, conv)), (std::vector<int32_t>{1, -3, 2, -3, 3}));
        EXPECT_EQ(dilation_of(g, conv), (std::vector<int>{1, 1}));
    }
    // Equal contents are not enough: the two convolutions must read separate tensors, so that a
    // change made for one cannot reach the other.
    EXPECT_NE(weight_of(g, "conv"), weight_of(g, "conv_b"));
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// ---- handle_weight refusals: nothing changes ------------------------------------

struct refusal_row {
    std::string name;
    conv_desc desc;
    // Passed straight to handle_weight, which makes it independent of the dilation list in desc.
    // That is how a row can try 0 or 2^30 without changing the node's record.
    int dilation;
    int status;
    // Optional damage done to the finished graph, for states conv_graph cannot build, such as a
    // weight without data. It returns void because GoogleTest's ASSERT macros can only be used in
    // functions that do.
    void (*prepare)(zun_test_graph&) = nullptr;
};
void PrintTo(const refusal_row& row, std::ostream* os) { *os << row.name; }

class XDilationRefusalTest : public XDilationBase, public ::testing::TestWithParam<refusal_row> {};

TEST_P(XDilationRefusalTest, HandleWeightChangesNothing) {
    const refusal_row& row = GetParam();
    zun_test_graph g = conv_graph(row.desc);
    ASSERT_TRUE(g);
    if (row.prepare != nullptr) {
        row.prepare(g);
    }
    // Taken after prepare, so the deliberate damage is part of the starting state and only changes
    // made by handle_weight count.
    const std::string before = zun_test_snapshot(*g.graph);
    EXPECT_EQ(transform_.handle_weight(*g["conv"], row.dilation), row.status);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

// Leaves the weight unquantized, so these rows turn on shape, element size and dilation rather
// than on the gap value.
conv_desc weight_shape(zun_nn_tensor_shape shape, zun_nn_data_type type = ZUN_NN_INT8) {
    conv_desc s;
    s.weight = std::move(shape);
    s.w_type = type;
    s.w_quant = zun_nn_quant();
    return s;
}

// A row need not be an error. A single tap succeeds even at rank 3, as there is nothing to spread,
// while three taps at rank 3 are refused. In both cases the graph must stay as it was.
INSTANTIATE_TEST_SUITE_P(
    Weights, XDilationRefusalTest,
    ::testing::Values(
        refusal_row{"rank_3_single_tap", weight_shape({2, 3, 1}), 2, ZUN_NN_SUCCESS},
        refusal_row{"rank_3_three_taps", weight_shape({2, 3, 3}), 2, ZUN_NN_ERR_INVALID},
        refusal_row{"no_taps", weight_shape({2, 3, 0, 1}), 2, ZUN_NN_ERR_INVALID},
        refusal_row{"dilation_zero", weight_shape({2, 3, 3, 1}), 0, ZUN_NN_ERR_INVALID},
        // 2^30 x 2 + 1 does not fit an int.
        refusal_row{"extent_beyond_int", weight_shape({1, 1, 3, 1}), 1 << 30, ZUN_NN_ERR_INVALID},
        // 65536 x 20001 elements fit 32 bits, their 4-byte size does not.
        refusal_row{"bytes_beyond_32_bits", weight_shape({65536, 1, 3, 1}, ZUN_NN_INT32), 10000, ZUN_NN_ERR_INVALID},
        refusal_row{"weight_without_data", conv_desc(), 2, ZUN_NN_ERR_INVALID,
                    [](zun_test_graph& g) { weight_of(g)->free_storage(); }},
        refusal_row{"weight_without_annotation", conv_desc(), 2, ZUN_NN_ERR_INVALID,
                    [](zun_test_graph& g) { g["conv"]->set_shape_annotation(1, zun_nn_shape_annotation()); }},
        refusal_row{"no_weight", conv_desc(), 2, ZUN_NN_ERR_INVALID,
                    [](zun_test_graph& g) { ASSERT_EQ(g.graph->remove_edge(*g["w"], 0, *g["conv"], 1), 0); }}),
    zun_test_row_name());

TEST_F(XDilationTest, XDilationWithoutConvolutionRecordGivesFive) {
    zun_test_graph g = zun_test_kit_build({{"in", 0, INPUT_NODE, NOP, {{1, 3, 8, 8}, ZUN_NN_INT8}},
                                           {"add", 1, OP_NODE, FUSED_ELEM_ADD, {{1, 3, 8, 8}, ZUN_NN_INT8}},
                                           {"out", 2, OUTPUT_NODE}},
                                          {{"in", "add", "out"}});
    ASSERT_TRUE(g);
    // An addition has no convolution record. The predicate answers false for it, and x_dilation,
    // called here without asking the predicate first, still has to detect the missing record
    // itself and return an error.
    EXPECT_FALSE(transform_.need_x_dilation(*g["add"]));
    EXPECT_EQ(transform_.x_dilation(*g["add"]), ZUN_NN_ERR_INVALID);
}

TEST_F(XDilationTest, XDilationSetsTheDilationAfterTheWeight) {
    zun_test_graph g = conv_graph(conv_desc());
    ASSERT_TRUE(g);
    // Called directly, so neither the option checks nor the pass loop are involved. The spacing
    // comes from the node's own record, whose first entry is 2.
    EXPECT_EQ(transform_.x_dilation(*g["conv"]), ZUN_NN_SUCCESS);
    EXPECT_EQ(weight_of(g)->shape(), (zun_nn_tensor_shape{2, 3, 5, 1}));
    EXPECT_EQ(dilation_of(g), (std::vector<int>{1, 1}));
}

// ---- expand_weight on its own ---------------------------------------------------

// A per-channel record must give one gap per output channel: three encodings
// for two channels write nothing.
TEST(XDilationExpandWeightTest, PerChannelListOfTheWrongLengthWritesNothing) {
    transform_t transform(*zun_nn_factory::get());
    // Axis 0 has 2 output channels but the record lists 3 encodings. The gaps would be -1 and -2
    // and the taps 1 to 6, all different from 0, so a partial write would show in the ten zeros
    // expected below.
    zun_test::tensor_ptr source = zun_test::make_tensor<int8_t>(ZUN_NN_INT8, {2, 1, 3, 1}, {1, 2, 3, 4, 5, 6},
                                                                per_channel({1, 2, 3}));
    zun_test::tensor_ptr destination = zun_test::make_tensor(ZUN_NN_INT8, {2, 1, 5, 1});
    ASSERT_TRUE(source && destination);
    EXPECT_EQ(transform.expand_weight<int8_t>(*source, *destination), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(zun_test::read_values<int8_t>(*destination), std::vector<int8_t>(10, 0));
}

TEST(XDilationExpandWeightTest, ShapesThatDisagreeOutsideTheKernelAxisGiveFive) {
    transform_t transform(*zun_nn_factory::get());
    zun_test::tensor_ptr source = zun_test::make_tensor(ZUN_NN_INT16, {2, 1, 3, 1});
    // The first shape differs in input channels, 2 against 1. The second has 2 kernel positions,
    // too few for 3 taps. The third drops a dimension. The call receives no dilation, only the two
    // tensors, so it has to reject a mismatched pair itself.
    for (const zun_nn_tensor_shape& shape : std::vector<zun_nn_tensor_shape>{{2, 2, 5, 1}, {2, 1, 2, 1}, {2, 1, 5}}) {
        zun_test::tensor_ptr destination = zun_test::make_tensor(ZUN_NN_INT16, shape);
        ASSERT_TRUE(source && destination);
        EXPECT_EQ(transform.expand_weight<int16_t>(*source, *destination), ZUN_NN_ERR_INVALID);
    }
}

// A source whose elements are not T: the binding's 4, nothing written.
TEST(XDilationExpandWeightTest, ElementWidthOtherThanTGivesTheBindingStatus) {
    transform_t transform(*zun_nn_factory::get());
    zun_test::tensor_ptr source = zun_test::make_tensor(ZUN_NN_INT8, {1, 1, 3, 1});
    zun_test::tensor_ptr destination = zun_test::make_tensor(ZUN_NN_INT8, {1, 1, 5, 1});
    ASSERT_TRUE(source && destination);
    // The shapes fit each other, 3 taps into 5 positions, so the width is the only cause: T has 4
    // bytes per element where the tensors have 1.
    EXPECT_EQ(transform.expand_weight<int32_t>(*source, *destination), ZUN_NN_ERR_SIZE);
}

}  // namespace
