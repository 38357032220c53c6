// The lower-rank input of an element-wise node expanded to the other's rank:
// which inputs get the unsqueeze (a constant or an activation), the cases
// left alone, the options that switch the pass off and the missing compiler.

#include "transforms/accelerator/canonicalize/zun_nn_graph_transform_ixo_elem_op_rank_align.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/nodes/properties/zun_nn_squeeze_properties.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_graph_matcher.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_options_compiler.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/transforms/accelerator/canonicalize/zun_test_canonicalize.h"

namespace {

using namespace zun_test_movement;
using namespace zun_test_canonicalize;
using transform_t = zun_nn_graph_transform_ixo_elem_op_rank_align;

class RankAlignTest : public ::testing::Test {
protected:
    RankAlignTest() {
        compiler_.set_internal_value(IXO_TARGET_MODEL_TYPE, 1);
        compiler_.set_internal_value(IXO_CONFIG_VORN_VERSION, 4);
        transform_.set_compiler_internal(&compiler_);
    }
    int run(zun_test_graph& g) { return run_keeping_changed(transform_, g, changed_); }
    zun_test_options_compiler compiler_;
    transform_t transform_{*zun_nn_factory::get()};
    bool changed_ = false;
};

// ---------------------------------------------------------------------------
// Expanded

struct align_row {
    const char* name;
    zun_nn_op_type kind;
    elementwise_operand x, y;
    zun_nn_tensor_shape out;
    int input;  // the input that gets the unsqueeze
    std::vector<int32_t> axes;
    zun_nn_tensor_shape expanded;
};
void PrintTo(const align_row& row, std::ostream* os) { *os << row.name; }

class RankAlignRowTest : public RankAlignTest, public ::testing::WithParamInterface<align_row> {};

TEST_P(RankAlignRowTest, TheLowerRankInputGetsLeadingOnes) {
    const align_row& row = GetParam();
    zun_test_graph g = elementwise(row.x, row.y, row.out, row.kind);
    ASSERT_TRUE(g);
    ASSERT_EQ(run(g), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed_);
    const zun_nn_node* a = g["a"];
    const zun_nn_node* unsqueeze = producer_of(a, row.input);
    ASSERT_NE(unsqueeze, nullptr);
    EXPECT_EQ(unsqueeze->name(), "a_unsqueeze_before");
    EXPECT_EQ(unsqueeze->op_type(), UNSQUEEZE);
    EXPECT_EQ(dynamic_cast<const zun_nn_squeeze_properties*>(unsqueeze->properties())->multi_axis(), row.axes);
    EXPECT_EQ(shape_of(input_of(a, row.input)), row.expanded);
    const zun_nn_node* source = g[row.input == 0 ? "x" : "y"];
    EXPECT_EQ(producer_of(unsqueeze, 0), source);
    EXPECT_EQ(unsqueeze->id(), source->id());
    // The tensor feeding the unsqueeze takes the default layout of its rank.
    const zun_nn_data_layout& layout = output_of(source)->storage().layout;
    std::vector<int32_t> identity(static_cast<size_t>(output_of(source)->rank()));
    for (size_t i = 0; i < identity.size(); ++i) {
        identity[i] = static_cast<int32_t>(i);
    }
    EXPECT_EQ(layout.order, identity);
    EXPECT_EQ(layout.channel_block, 0);
    EXPECT_EQ(layout.element_bits, 0);
    // The unsqueeze's output holds a storage order of its own rank: one of
    // the lower rank, handed on by the rewrites that move the unsqueeze up
    // to a producer, stopped the layer's tensor record from being written.
    std::vector<int32_t> expanded_identity(row.expanded.size());
    for (size_t i = 0; i < expanded_identity.size(); ++i) {
        expanded_identity[i] = static_cast<int32_t>(i);
    }
    EXPECT_EQ(input_of(a, row.input)->storage().layout.order, expanded_identity);
    // The other input is untouched.
    EXPECT_EQ(producer_of(a, 1 - row.input), g[row.input == 0 ? "y" : "x"]);
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

const align_row kAlignRows[] = {
    {"constant_on_input_1", ELEMENTWISE_ADD, {{1, 8, 4, 4}, false}, {{4, 4}, true}, {1, 8, 4, 4}, 1, {0, 1},
     {1, 1, 4, 4}},
    {"constant_on_input_0", ELEMENTWISE_SUB, {{4, 4}, true}, {{1, 8, 4, 4}, false}, {1, 8, 4, 4}, 0, {0, 1},
     {1, 1, 4, 4}},
    {"ones_broadcast", ELEMENTWISE_MUL, {{1, 8, 4, 4}, false}, {{8, 1, 4}, true}, {1, 8, 4, 4}, 1, {0},
     {1, 8, 1, 4}},
    {"division", ELEMENTWISE_DIV, {{2, 3}, false}, {{3}, true}, {2, 3}, 1, {0}, {1, 3}},
    // The constant has the higher rank: the activation is expanded.
    {"activation_lower", ELEMENTWISE_ADD, {{4, 4}, false}, {{1, 8, 4, 4}, true}, {1, 8, 4, 4}, 0, {0, 1},
     {1, 1, 4, 4}},
    // Two activations: the layout choice cannot give both ranks one layout.
    {"two_activations", ELEMENTWISE_ADD, {{1, 8, 4, 4}, false}, {{4, 4}, false}, {1, 8, 4, 4}, 1, {0, 1},
     {1, 1, 4, 4}},
    {"two_activations_lower_first", ELEMENTWISE_SUB, {{8, 1, 4}, false}, {{1, 8, 4, 4}, false}, {1, 8, 4, 4}, 0,
     {0}, {1, 8, 1, 4}},
};
INSTANTIATE_TEST_SUITE_P(Rows, RankAlignRowTest, ::testing::ValuesIn(kAlignRows), zun_test_row_name());

// ---------------------------------------------------------------------------
// Left alone

struct alone_row {
    const char* name;
    zun_nn_op_type kind;
    elementwise_operand x, y;
};
void PrintTo(const alone_row& row, std::ostream* os) { *os << row.name; }

class RankAlignAloneTest : public RankAlignTest, public ::testing::WithParamInterface<alone_row> {};

TEST_P(RankAlignAloneTest, LeavesTheNodeAsItIs) {
    const alone_row& row = GetParam();
    zun_test_graph g = elementwise(row.x, row.y, {1, 8, 4, 4}, row.kind);
    expect_left_alone(transform_, g);
}

const alone_row kAloneRows[] = {
    {"does_not_broadcast", ELEMENTWISE_ADD, {{1, 8, 4, 4}, false}, {{4, 3}, true}},
    {"one_element_constant", ELEMENTWISE_ADD, {{1, 8, 4, 4}, false}, {{1}, true}},
    {"equal_ranks", ELEMENTWISE_ADD, {{1, 8, 4, 4}, false}, {{1, 1, 4, 4}, true}},
    {"fused_addition", FUSED_ELEM_ADD, {{1, 8, 4, 4}, false}, {{4, 4}, true}},
};
INSTANTIATE_TEST_SUITE_P(Rows, RankAlignAloneTest, ::testing::ValuesIn(kAloneRows), zun_test_row_name());

// Option 24 or option 7 at 0 switch the pass off; `changed` is never
// cleared.
TEST_F(RankAlignTest, EitherOptionAtZeroSwitchesThePassOff) {
    for (const uint32_t option : {IXO_TARGET_MODEL_TYPE, IXO_CONFIG_VORN_VERSION}) {
        zun_test_options_compiler compiler;
        compiler.set_internal_value(IXO_TARGET_MODEL_TYPE, 1);
        compiler.set_internal_value(IXO_CONFIG_VORN_VERSION, 4);
        compiler.set_internal_value(option, 0);
        transform_.set_compiler_internal(&compiler);
        zun_test_graph g = elementwise({{1, 8, 4, 4}, false}, {{4, 4}, true}, {1, 8, 4, 4});
        SCOPED_TRACE(option);
        expect_changed_kept(transform_, g);
    }
    transform_.set_compiler_internal(&compiler_);
}

// Without a compiler the options cannot be read: 5, graph untouched.
TEST_F(RankAlignTest, WithoutCompilerTheOptionReadIsRefused) {
    transform_t transform(*zun_nn_factory::get());
    zun_test_graph g = elementwise({{1, 8, 4, 4}, false}, {{4, 4}, true}, {1, 8, 4, 4});
    expect_left_alone(transform, g, ZUN_NN_ERR_INVALID);
    EXPECT_EQ(transform.name(), "elem_op_rank_align");
    EXPECT_EQ(transform.info(), "Expand tensor rank to be same with the other");
}

TEST_F(RankAlignTest, ANodeWithoutBothInputsIsRefused) {
    zun_test_graph g = line({input(shaped({1, 8, 4, 4})), op("a", 3, ELEMENTWISE_ADD, shaped({1, 8, 4, 4})),
                             output(4)});
    ASSERT_TRUE(g);
    EXPECT_EQ(run(g), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(changed_);
}

// ---------------------------------------------------------------------------
// A per-channel constant

// The real value of element `i` (row-major in `shape`) of stored value `q`
// under a per-channel record: the encoding of the element's index along the
// record's axis; NaN where the record has no encoding for it.
float channel_real(const zun_nn_quant& record, const zun_nn_tensor_shape& shape, size_t i, int8_t q) {
    if (record.axis < 0 || static_cast<size_t>(record.axis) >= shape.size()) {
        return std::nanf("");
    }
    size_t inner = 1;
    for (size_t d = static_cast<size_t>(record.axis) + 1; d < shape.size(); ++d) {
        inner *= static_cast<size_t>(shape[d]);
    }
    const size_t channel = i / inner % static_cast<size_t>(shape[static_cast<size_t>(record.axis)]);
    if (channel >= record.channel_encodings.size()) {
        return std::nanf("");
    }
    const zun_nn_quant_tf& e = record.channel_encodings[channel];
    return (static_cast<float>(q) + static_cast<float>(e.offset)) * e.scale;
}

// y [4] INT8 holds 10 in every channel at steps 0.1 .. 0.4 along axis 0:
// reals 1, 2, 3, 4. Unsqueezed to [1, 1, 1, 4] its channels lie on
// dimension 3; read along dimension 0 (extent 1) all four would be 1.
TEST_F(RankAlignTest, PerChannelConstantKeepsItsChannels) {
    zun_nn_quant record(ZUN_NN_QUANT_TF8, 0.1f, 0, true, false);
    record.per_channel = true;
    record.axis = 0;
    for (float step : {0.1f, 0.2f, 0.3f, 0.4f}) {
        record.channel_encodings.push_back(zun_nn_quant(ZUN_NN_QUANT_TF8, step, 0, true, false).encoding);
    }
    zun_test_graph g = zun_test_kit_graph();
    const std::vector<int8_t> stored(4, 10);
    ASSERT_NE(zun_test_add_input(g, "x", 1, shaped({1, 4, 4, 4})), nullptr);
    ASSERT_NE(zun_test_add_constant<int8_t>(g, "y", 2, {{4}, ZUN_NN_INT8, record}, stored), nullptr);
    ASSERT_NE(zun_test_add_op(g, "a", 3, ELEMENTWISE_MUL, shaped({1, 4, 4, 4})), nullptr);
    ASSERT_NE(zun_test_add_output(g, "out", 4), nullptr);
    ASSERT_EQ(zun_test_connect(g, "x", 0, "a", 0), 0);
    ASSERT_EQ(zun_test_connect(g, "y", 0, "a", 1), 0);
    ASSERT_EQ(zun_test_connect(g, "a", 0, "out", 0), 0);
    ASSERT_EQ(run(g), ZUN_NN_SUCCESS);
    ASSERT_TRUE(changed_);
    const zun_nn_tensor* aligned = input_of(g["a"], 1);
    ASSERT_NE(aligned, nullptr);
    ASSERT_EQ(aligned->shape(), (zun_nn_tensor_shape{1, 1, 1, 4}));
    const std::vector<float> expected{1.0f, 2.0f, 3.0f, 4.0f};
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_FLOAT_EQ(channel_real(aligned->quantization(), aligned->shape(), i, stored[i]), expected[i]) << i;
    }
    // The constant itself keeps its own rank and axis.
    EXPECT_EQ(output_of(g["y"])->quantization().axis, 0);
}

}  // namespace
