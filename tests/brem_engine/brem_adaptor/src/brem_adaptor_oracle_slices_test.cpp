// The numeric check's readings of the copies the stages make around a layer
// whose channels they pad (issue 143): a channel slice or relayout the
// stages name after a later tensor holds what its operand holds, a channel
// slice merged with the host's crop after it begins where the crop does,
// and a copy before a relayout of the crop's name begins before the host's
// tensor. Each row is a network of the compile harness's reports cut down,
// with a fault of the same shape planted after the stages that is named.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "ir/nodes/properties/zun_nn_pad_properties.h"
#include "ir/nodes/properties/zun_nn_slice_properties.h"
#include "ir/zun_nn_graph.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_tensor.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_host_records.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_random_layers.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_staged_graph_test.h"
#include "tests/common/zun_test_graph_evaluator.h"

namespace {

using brem_test::host_op;
using brem_test::host_tensor;
using evaluator = zun_test_graph_evaluator;

// The rows' records take ids from 51 on, the random weights' from 1.
using brem_test::grid;

using brem_test::pad;

// A 1 x `kw` convolution of `in` onto `out` without bias: weights 1.0 from
// input channel c to output channel c (100 steps of 0.01) and 0 elsewhere
// where `identity`, else uniform over +-127 steps.
host_op conv(brem_test::random_layers& layers, const std::string& name, const host_tensor& in, const host_tensor& out,
             uint32_t kh, bool identity) {
    const uint32_t cin = in.dims[3], cout = out.dims[3];
    host_tensor w = identity ? host_tensor(90, name + "_w", BREM_ADAPTOR_DATATYPE_INT_8, {1, 1, cin, cout})
                             : layers.weights(name + "_w", {kh, 1, cin, cout},
                                              {brem_test::random_layers::weight_scale(
                                                  kh * cin, in.quant.u.scaleOffsetEncoding.scale,
                                                  out.quant.u.scaleOffsetEncoding.scale)},
                                              -1);
    if (identity) {
        std::vector<int8_t> q(cin * cout, 0);
        for (uint32_t c = 0; c < cin && c < cout; ++c) q[c * cout + c] = 100;
        w.constant(q).per_tensor(0.01f, 0, 8);
    }
    host_op op(BREM_ADAPTOR_OP_CONV2D, name);
    op.input(in).input(w).output(out);
    op.property(brem_test::int_property(0, {1, 1}))
        .property(brem_test::int_property(1, {0, 0, 0, 0}))
        .property(brem_test::int_property(3, {1, 1}));
    return op;
}

// The eight channels of every pixel of the rows' inputs on 0.05: 4, 9,
// -20, 66, 2, -6, 14 and 24 steps.
const std::vector<double> kChannels{0.2, 0.45, -1.0, 3.3, 0.1, -0.3, 0.7, 1.2};

evaluator::values every_pixel(size_t pixels) {
    evaluator::values x;
    for (size_t p = 0; p < pixels; ++p) x.insert(x.end(), kChannels.begin(), kChannels.end());
    return x;
}

// x [1, 2, 8, 8] (0.05) -> the identity convolution onto t3 [1, 2, 8, 4]
// (0.05) -> PAD of nothing onto t4 (0.4705) -> PAD of nothing onto t5
// (0.05) -> PAD of nothing onto t6 (0.05), a graph output (report 07 of
// run 34). The stages lay the layer out on 8 channels, cut its 4 back with
// a slice they name t6, and requantize that onto t4 and t5; the output t6
// reads t5.
std::vector<host_op> slice_named_after_the_output() {
    brem_test::random_layers layers(3);
    const host_tensor x = grid(51, "t1", {1, 2, 8, 8}, 0.05f);
    const host_tensor t3 = grid(53, "t3", {1, 2, 8, 4}, 0.05f);
    const host_tensor t4 = grid(54, "t4", {1, 2, 8, 4}, 0.4705f);
    const host_tensor t5 = grid(55, "t5", {1, 2, 8, 4}, 0.05f);
    const host_tensor t6 = grid(56, "t6", {1, 2, 8, 4}, 0.05f);
    const std::vector<int32_t> none(8, 0);
    return {brem_test::graph_input(x), conv(layers, "op0", x, t3, 1, true), pad("op1", t3, t4, 0, none),
            pad("op2", t4, t5, 0, none), pad("op3", t5, t6, 0, none), brem_test::graph_output(t6)};
}

// x [1, 2, 8, 8] (0.05) -> the identity convolution onto t3 [1, 2, 8, 4]
// (0.05) -> PAD cropping the first channel onto t4 [1, 2, 8, 3] (0.4705)
// -> 1 x 1 convolution to one channel onto t6 (0.05), a graph output
// (reports 08 and 10 of run 34; 09 and 22 are of the same shape). The
// stages merge the crop into the layer's channel slice: one slice of the
// 8 channels from channel 1, named t3.
std::vector<host_op> channel_slice_merged_with_a_crop() {
    brem_test::random_layers layers(3);
    const host_tensor x = grid(51, "t1", {1, 2, 8, 8}, 0.05f);
    const host_tensor t3 = grid(53, "t3", {1, 2, 8, 4}, 0.05f);
    const host_tensor t4 = grid(54, "t4", {1, 2, 8, 3}, 0.4705f);
    const host_tensor t6 = grid(56, "t6", {1, 2, 8, 1}, 0.05f);
    return {brem_test::graph_input(x), conv(layers, "op0", x, t3, 1, true),
            pad("op1", t3, t4, 0, {0, 0, 0, 0, 0, 0, -1, 0}), conv(layers, "op2", t4, t6, 1, false),
            brem_test::graph_output(t6)};
}

// x [1, 2, 8, 8] (0.05) -> PAD of two channels before onto t5 [1, 2, 8,
// 10] -> PAD of nothing onto t9 -> 2 x 1 convolution to one channel onto
// t11 (0.05), a graph output (report 34 of run 36). The stages fold both
// PADs into the layer's channel padding and lay x out channel-first under
// the name t5.
std::vector<host_op> relayout_named_after_the_pad() {
    brem_test::random_layers layers(3);
    const host_tensor x = grid(51, "t1", {1, 2, 8, 8}, 0.05f);
    const host_tensor t5 = grid(55, "t5", {1, 2, 8, 10}, 0.05f);
    const host_tensor t9 = grid(59, "t9", {1, 2, 8, 10}, 0.05f);
    const host_tensor t11 = grid(61, "t11", {1, 1, 8, 1}, 0.05f);
    return {brem_test::graph_input(x), pad("op1", x, t5, 0, {0, 0, 0, 0, 0, 0, 2, 0}),
            pad("op5", t5, t9, 0, std::vector<int32_t>(8, 0)), conv(layers, "op6", t9, t11, 2, false),
            brem_test::graph_output(t11)};
}

// x [1, 1, 1, 8] (0.05) -> PAD of edge values one row and one column
// before, cropping the first channel, onto t3 [1, 2, 2, 7] (0.01885) ->
// PAD cropping the first row, column and channel onto t6 [1, 1, 1, 6]
// (0.01885) -> 1 x 1 convolution to one channel onto t8 (0.05); t3, t6 and
// t8 graph outputs (reports 14 and 15 of run 35). The stages pad all 8
// channels channel-first, requantize, lay the result out channel-last and
// cut the crop away with a slice; each under t3's name.
std::vector<host_op> edge_pad_before_a_relayout() {
    brem_test::random_layers layers(3);
    const host_tensor x = grid(51, "t1", {1, 1, 1, 8}, 0.05f);
    const host_tensor t3 = grid(53, "t3", {1, 2, 2, 7}, 0.01885f);
    const host_tensor t6 = grid(56, "t6", {1, 1, 1, 6}, 0.01885f);
    const host_tensor t8 = grid(58, "t8", {1, 1, 1, 1}, 0.05f);
    return {brem_test::graph_input(x),
            pad("op1", x, t3, 3, {0, 0, 1, 0, 1, 0, -1, 0}),
            pad("op3", t3, t6, 3, {0, 0, -1, 0, -1, 0, -1, 0}),
            conv(layers, "op4", t6, t8, 1, false),
            brem_test::graph_output(t3),
            brem_test::graph_output(t6),
            brem_test::graph_output(t8)};
}

// An identity STRIDED_SLICE of [1, 2, 2, 3].
host_op whole_view(const std::string& name, const host_tensor& in, const host_tensor& out) {
    host_op view = brem_test::unary(BREM_ADAPTOR_OP_STRIDED_SLICE, name, in, out);
    view.property(brem_test::int_property(0, {0, 1, 1, 0, 2, 1, 0, 2, 1, 0, 3, 1}))
        .property(brem_test::int_property(1, {0}))
        .property(brem_test::int_property(2, {0}));
    return view;
}

// t3 INT16 [1, 2, 2, 3] (0.0005) -> PAD cropping the first and adding one
// after in rows, columns and channels onto t6 (0.000031) -> a view onto t7
// -> PAD cropping the first row and column and adding a channel before
// onto t8 [1, 2, 2, 4] (0.000031), a graph output; t6 -> PAD cropping the
// first column and channel and adding one after each onto t9 (0.0005) -> a
// view onto t10 -> 1 x 1 convolution onto t12, and t9 -> 1 x 1 convolution
// onto t13, graph outputs (reports 29 and 38 of run 36). The stages run the
// first PAD in place: a PAD after, a requantization and the slices that
// cut the crop away, one of them named t9 (the next PAD's).
std::vector<host_op> crop_slice_named_after_the_next_crop() {
    brem_test::random_layers layers(3);
    const host_tensor x = grid(51, "t3", {1, 2, 2, 3}, 0.0005f, 16);
    const host_tensor t6 = grid(56, "t6", {1, 2, 2, 3}, 0.000031f, 16);
    const host_tensor t7 = grid(57, "t7", {1, 2, 2, 3}, 0.000031f, 16);
    const host_tensor t8 = grid(58, "t8", {1, 2, 2, 4}, 0.000031f, 16);
    const host_tensor t9 = grid(59, "t9", {1, 2, 2, 3}, 0.0005f, 16);
    const host_tensor t10 = grid(60, "t10", {1, 2, 2, 3}, 0.0005f, 16);
    const host_tensor t12 = grid(62, "t12", {1, 2, 2, 1}, 0.0005f, 16);
    const host_tensor t13 = grid(63, "t13", {1, 2, 2, 1}, 0.0005f, 16);
    return {brem_test::graph_input(x),
            pad("op1_r0_again", x, t6, 0, {0, 0, -1, 1, -1, 1, -1, 1}),
            whole_view("op1_r1_view", t6, t7),
            pad("op1_r1", t7, t8, 0, {0, 0, -1, 1, -1, 1, 1, 0}),
            pad("op1_r1_again", t6, t9, 0, {0, 0, 0, 0, -1, 1, -1, 1}),
            whole_view("op2_r0_view", t9, t10),
            conv(layers, "op4", t10, t12, 1, false),
            conv(layers, "op5", t9, t13, 1, false),
            brem_test::graph_output(t8),
            brem_test::graph_output(t12),
            brem_test::graph_output(t13)};
}

class OracleSlicesTest : public brem_test::staged_graph_test {
protected:
    // Evaluates the host's graph and, continued from it, the staged graph
    // on `x`, the graph input t1's values.
    void evaluate(const evaluator::values& x) {
        ASSERT_EQ(evaluator::evaluate(*mGenerated, {{"t1", x}}, mHost), "");
        ASSERT_EQ(evaluator::evaluate_alone(staged(), {{"t1", x}}, mStaged, mHost), "");
    }
    // The staged copy `producer` made, read as the host's tensor `name`;
    // null where it is read as none of that name.
    const evaluator::view* read_as(const std::string& name, const std::string& producer) const {
        const auto views = mStaged.views.find(name);
        if (views == mStaged.views.end()) return nullptr;
        const auto at = std::find_if(views->second.begin(), views->second.end(),
                                     [&](const evaluator::view& v) { return v.producer == producer; });
        return at == views->second.end() ? nullptr : &*at;
    }
    evaluator::result mHost, mStaged;
};

// By hand, every pixel alike: t3 = 0.2, 0.45, -1.0, 3.3 (the identity);
// on t4's grid 0.425, 0.956, -2.125, 7.014 steps, held as 0, 0.4705,
// -0.941, 3.2935; back on 0.05 (t5, t6) 0, 9.41, -18.82, 65.87 steps,
// held as 0, 0.45, -0.95, 3.3. The slice named t6 holds t3: read as t6 it
// lay 4 steps off in channel 0 (2 allowed; 5 in the harness's network). It
// is read as the host's t3, which it equals.
TEST_F(OracleSlicesTest, AChannelSliceNamedAfterALaterTensorHoldsItsOperand) {
    ASSERT_NO_FATAL_FAILURE(stage(slice_named_after_the_output(), {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 5}}));
    ASSERT_NO_FATAL_FAILURE(evaluate(every_pixel(16)));
    const std::vector<double> t3{0.2, 0.45, -1.0, 3.3}, t6{0.0, 0.45, -0.95, 3.3};
    const evaluator::values& host_t3 = mHost.views.at("t3").front().logical;
    const evaluator::values& host_t6 = mHost.views.at("t6").front().logical;
    for (size_t c = 0; c < 4; ++c) {
        EXPECT_NEAR(host_t3[c * 16], t3[c], 1e-6) << c;
        EXPECT_NEAR(host_t6[c * 16], t6[c], 1e-6) << c;
    }
    EXPECT_EQ(read_as("t6", "op0_supernode_channel_slice"), nullptr);
    const evaluator::view* slice = read_as("t3", "op0_supernode_channel_slice");
    ASSERT_NE(slice, nullptr);
    EXPECT_EQ(slice->logical, host_t3);
    expect_passes(5);
}

// By hand: the merged slice holds t3's channels 1 to 3, 0.45, -1.0 and 3.3
// at every pixel; read from t3's first channel (0.2, 0.45, -1.0) it lay 5,
// 29 and 86 steps off. Its cut begins one channel in, where the crop's
// does.
TEST_F(OracleSlicesTest, AChannelSliceMergedWithACropBeginsAtTheCrop) {
    ASSERT_NO_FATAL_FAILURE(stage(channel_slice_merged_with_a_crop(), {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 5}}));
    ASSERT_NO_FATAL_FAILURE(evaluate(every_pixel(16)));
    const evaluator::view* slice = read_as("t3", "op0_supernode_channel_slice");
    ASSERT_NE(slice, nullptr);
    EXPECT_EQ(slice->origin, (std::vector<int32_t>{0, 1, 0, 0}));  // N, C, H, W
    ASSERT_EQ(slice->logical.size(), 48u);
    EXPECT_NEAR(slice->logical[0], 0.45, 1e-6);
    EXPECT_NEAR(slice->logical[16], -1.0, 1e-6);
    EXPECT_NEAR(slice->logical[32], 3.3, 1e-6);
    expect_passes(5);
}

// By hand: the relayout named t5 holds x (channel 2 is -1.0 at every
// pixel), where the host's t5 holds x from channel 2 on (0.2 there): read
// as t5 it lay 24 steps off. It is read as the host's x (t1).
TEST_F(OracleSlicesTest, ARelayoutNamedAfterThePadBehindItHoldsItsOperand) {
    ASSERT_NO_FATAL_FAILURE(stage(relayout_named_after_the_pad(), {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4}}));
    ASSERT_NO_FATAL_FAILURE(evaluate(every_pixel(16)));
    EXPECT_NEAR(mHost.views.at("t5").front().logical[2 * 16], 0.2, 1e-6);
    // Read as t1, or as t5 from the PAD's leading channels on (see
    // zun_test_copy_readings::relaid_origin()), never from t5's first.
    const evaluator::view* in_t5 = read_as("t5", "op1_reshape_before_0");
    if (in_t5 != nullptr) {
        EXPECT_EQ(in_t5->origin, (std::vector<int32_t>{0, 2, 0, 0}));  // N, C, H, W
    } else {
        const evaluator::view* relayout = read_as("t1", "op1_reshape_before_0");
        ASSERT_NE(relayout, nullptr);
        EXPECT_EQ(relayout->logical, mHost.views.at("t1").front().logical);
    }
    expect_passes(5);
}

// By hand: the host's t3 holds x's channels 1 to 7 at every pixel (edge
// values), 0.45 on 0.01885 is 23.87 steps, held as 0.4524. The stages' PAD
// of all 8 channels holds x's channel 0 (0.2) first: read from t3's first
// channel it lay 5 steps of 0.05 off (96 in the harness's network, whose
// channels differ more). Through the relayout and the slice from channel
// 1 after it, it begins one channel before the host's t3.
TEST_F(OracleSlicesTest, AnEdgePadsCopyBeforeARelayoutBeginsBeforeTheHostsTensor) {
    ASSERT_NO_FATAL_FAILURE(stage(edge_pad_before_a_relayout()));
    ASSERT_NO_FATAL_FAILURE(evaluate(every_pixel(1)));
    EXPECT_NEAR(mHost.views.at("t3").front().logical[0], 24 * static_cast<double>(0.01885f), 1e-6);
    const evaluator::view* padded = read_as("t3", "op1");
    ASSERT_NE(padded, nullptr);
    EXPECT_EQ(padded->origin, (std::vector<int32_t>{0, -1, 0, 0}));
    expect_passes(5);
}

// The slice that cuts the first PAD's crop away makes t6's values under
// t9's name: read as t9 (t6 from its second column and channel on), it lay
// up to 104 steps of 0.0005 off (3 in the harness's network). It is read as
// the host's t6. The NOP that lays those values out for the second PAD,
// run in place, is read as before: a copy of t9 from one column and channel
// before it.
TEST_F(OracleSlicesTest, ACropsSliceNamedAfterTheNextCropHoldsTheFirst) {
    ASSERT_NO_FATAL_FAILURE(stage(crop_slice_named_after_the_next_crop(),
                                  {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 5}, {BREM_ADAPTOR_CONFIG_BN_FOLD, 1}}));
    evaluator::values x(12);
    for (size_t i = 0; i < x.size(); ++i) x[i] = (static_cast<double>(i) - 6.0) * 0.01;
    ASSERT_EQ(evaluator::evaluate(*mGenerated, {{"t3", x}}, mHost), "");
    ASSERT_EQ(evaluator::evaluate_alone(staged(), {{"t3", x}}, mStaged, mHost), "");
    EXPECT_EQ(read_as("t9", "op1_r0_again_slice"), nullptr);
    EXPECT_NE(read_as("t6", "op1_r0_again_slice"), nullptr);
    const evaluator::view* laid_out = read_as("t9", "op1_r1_again_slicemerge_after_nop");
    ASSERT_NE(laid_out, nullptr);
    EXPECT_EQ(laid_out->origin, (std::vector<int32_t>{0, -1, 0, -1}));  // N, C, H, W
    expect_passes(5);
}

// A fault planted in the staged graph of `network` (configured by
// `config`): `node`, of `op`, changed by `plant`; the report names `tensor`
// first.
struct planted_fault {
    const char* name;
    std::vector<host_op> (*network)();
    std::vector<BremAdaptor_Config_t> config;
    const char* node;
    zun_nn_op_type op;
    void (*plant)(zun_nn_node& node);
    const char* tensor;
};
void PrintTo(const planted_fault& row, std::ostream* os) { *os << row.name; }

class OracleSlicesFaultTest : public brem_test::staged_graph_test,
                              public ::testing::WithParamInterface<planted_fault> {};

TEST_P(OracleSlicesFaultTest, IsNamed) {
    ASSERT_NO_FATAL_FAILURE(stage(GetParam().network(), GetParam().config));
    ASSERT_TRUE(plant(GetParam().node, GetParam().op, GetParam().plant));
    const std::string report = compared(staged(), 1);
    EXPECT_EQ(report.rfind(std::string("the graph stages move shared tensor \"") + GetParam().tensor + "\"", 0), 0u)
        << report;
}

// A slice that begins at every axis's first element.
void cut_from_the_first(zun_nn_node& node) {
    for (int32_t& b : dynamic_cast<zun_nn_slice_properties*>(node.properties())->slice_vectors().begins) b = 0;
}

// A slice of channels that begins and ends one channel further on (in the
// layer's padding).
void cut_one_channel_on(zun_nn_node& node) {
    zun_nn_slice_vectors& box = dynamic_cast<zun_nn_slice_properties*>(node.properties())->slice_vectors();
    const zun_nn_tensor* in = node.get_tensor(ZUN_NN_PORT_INPUT, 0);
    const zun_nn_tensor* out = node.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    for (size_t k = 0; k < box.begins.size(); ++k) {
        const size_t axis = k < box.axes.size() ? static_cast<size_t>(box.axes[k]) : k;
        if (axis < in->shape().size() && in->shape()[axis] != out->shape()[axis]) {
            ++box.begins[k];
            if (k < box.ends.size()) ++box.ends[k];
        }
    }
}

// The stages' channel padding that stands for the host's two channels
// before x, planted as one.
void pad_one_channel_before(zun_nn_node& node) {
    for (auto& amounts : dynamic_cast<zun_nn_pad_properties*>(node.properties())->padding().pads) {
        if (amounts.first == 2) amounts = {1, amounts.second + 1};
    }
}

const std::vector<BremAdaptor_Config_t> kVersion4{{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4}};
const std::vector<BremAdaptor_Config_t> kVersion5{{BREM_ADAPTOR_CONFIG_VORN_VERSION, 5}};

// The twins: each renamed or merged copy cut from elsewhere (the values of
// another channel, or the cropped row and channel) is named at the first
// tensor whose values it moves: the renamed slice one channel on at t3,
// whose values it holds; the merged slice from channel 0, a true copy of
// t3's first three channels, at t4, which should hold channels 1 to 3; the
// crop's slice from the first, a true copy of t6 from one row, column and
// channel before, at t9, which the next PAD makes of it; the edge crop's
// slice from the first at t3; the folded channel padding one channel short
// at t5.
INSTANTIATE_TEST_SUITE_P(
    Planted, OracleSlicesFaultTest,
    ::testing::Values(
        planted_fault{"RenamedSliceOneChannelOn", slice_named_after_the_output, kVersion5,
                      "op0_supernode_channel_slice", SLICE, cut_one_channel_on, "t3"},
        planted_fault{"MergedSliceFromTheFirstChannel", channel_slice_merged_with_a_crop, kVersion5,
                      "op0_supernode_channel_slice", SLICE, cut_from_the_first, "t4"},
        planted_fault{"FoldedPaddingOneChannelShort", relayout_named_after_the_pad, kVersion4,
                      "op6_supernode_channel_padding", PAD, pad_one_channel_before, "t5"},
        planted_fault{"EdgeCropSliceFromTheFirst", edge_pad_before_a_relayout, kVersion4, "op1_slice", SLICE,
                      cut_from_the_first, "t3"},
        planted_fault{"RenamedCropSliceFromTheFirst", crop_slice_named_after_the_next_crop,
                      {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 5}, {BREM_ADAPTOR_CONFIG_BN_FOLD, 1}}, "op1_r0_again_slice",
                      SLICE, cut_from_the_first, "t9"}),
    ::testing::PrintToStringParamName());

}  // namespace
