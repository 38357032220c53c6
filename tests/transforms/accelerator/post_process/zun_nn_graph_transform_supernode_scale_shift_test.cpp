#include "transforms/accelerator/post_process/zun_nn_graph_transform_supernode_scale_shift.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tests/common/zun_test_graph_kit.h"
#include "tests/common/zun_test_helper_nodes.h"
#include "tests/common/zun_test_tensors.h"
#include "tests/compiler/zun_test_compiler_fakes.h"
#include "tests/transforms/accelerator/zun_test_super_graphs.h"
#include "transforms/accelerator/post_process/zun_nn_graph_transform_super_conv_per_channel.h"

namespace {

using transform_t = zun_nn_graph_transform_supernode_scale_shift;

// Rows worked by hand at the version-4 batch-norm shifts {0, 8, 12, 16, 20}.
// cu = bn = the accumulator scale, but bn = 2^-20 under a lookup-table
// activation; offsets = round(t / bn), mantissas round(2^s x m x cu / bn) at
// the first shift of least error.
struct approx_row {
    std::string name;
    zun_test_super_desc desc;
    std::vector<float> pp;  // empty: made by the per-channel transform
    std::vector<int32_t> expected;
    int shift;
};
void PrintTo(const approx_row& row, std::ostream* os) { *os << row.name; }

zun_test_super_desc desc_of(zun_nn_op_type op, float input, std::vector<float> weights, int channels,
                            zun_nn_fused_activation activation = ZUN_NN_ACT_NONE) {
    zun_test_super_desc s;
    s.op = op;
    s.input_scale = input;
    s.weight_scales = std::move(weights);
    s.channels = channels;
    s.activation = activation;
    return s;
}

const approx_row kRows[] = {
    // Multipliers of exactly 1: error 0 at every shift, the first (0) wins.
    {"equal_per_channel", desc_of(FUSED_CONVOLUTION, 0.5f, {0.1f, 0.1f}, 2), {0, 0, 1, 1}, {0, 0, 1, 1}, 0},
    // 1, 0.5, 0.25 are exact from shift 8 on; shift 0 rounds 0.25 to 0.
    {"per_channel_ratios", desc_of(FUSED_CONVOLUTION, 0.5f, {0.02f, 0.01f, 0.005f}, 3), {}, {0, 0, 0, 256, 128, 64},
     8},
    // bn = 0.5 x 0.25 = 0.125: 0.3125 / 0.125 = 2.5 rounds away from zero to 3.
    {"per_tensor_terms", desc_of(FUSED_CONVOLUTION, 0.5f, {0.25f}, 2), {0.3125f, -0.3125f, 1.0f, 0.5f},
     {3, -3, 256, 128}, 8},
    // bn = 2^-20: 0.3125 x 2^20 = 327680; cu / bn = 0.125 x 2^20 = 131072.
    {"sigmoid", desc_of(FUSED_CONVOLUTION, 0.5f, {0.25f}, 2, ZUN_NN_ACT_SIGMOID), {0.3125f, -0.3125f, 1.0f, 0.5f},
     {327680, -327680, 131072, 65536}, 0},
    // A pool's accumulator is its input scale: 0.5 / 0.25 = 2.
    {"maxpool", desc_of(FUSED_MAXPOOL, 0.25f, {}, 1), {0.5f, 1.0f}, {2, 1}, 0},
    // 3e8 / 0.125 = 2.4e9 is beyond int32 and saturates.
    {"saturated_offset", desc_of(FUSED_CONVOLUTION, 0.5f, {0.25f}, 1), {3e8f, 1.0f}, {2147483647, 1}, 0},
    {"negative_saturated_offset", desc_of(FUSED_DECONV, 0.5f, {0.25f}, 1), {-3e8f, 1.0f}, {-2147483647 - 1, 1}, 0},
};

class ScaleShiftTest : public ::testing::TestWithParam<approx_row> {};

TEST_P(ScaleShiftTest, FloatTensorBecomesOffsetsAndMantissas) {
    const approx_row& row = GetParam();
    zun_test_graph g = zun_test_super_graph(row.desc);
    ASSERT_TRUE(g);
    bool changed = false;
    if (row.pp.empty()) {
        zun_nn_graph_transform_super_conv_per_channel first(*zun_nn_factory::get());
        ASSERT_EQ(zun_test_run_transform(first, *g.graph, changed), ZUN_NN_SUCCESS);
    } else {
        ASSERT_GE(zun_test_put_pp(g, row.pp), 0);
    }
    const zun_nn_node* constant = zun_nn_helper::get_pp_port(*g["sn"])->pair_port(0)->owner();

    transform_t transform(*zun_nn_factory::get());
    ASSERT_EQ(zun_test_run_transform(transform, *g.graph, changed), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);
    const zun_nn_tensor* pp = zun_nn_helper::get_pp_tensor(*g["sn"]);
    ASSERT_NE(pp, nullptr);
    EXPECT_EQ(pp->name(), "pp_values");
    EXPECT_EQ(pp->get_data_type(), ZUN_NN_INT32);
    EXPECT_EQ(pp->shape(), (zun_nn_tensor_shape{1, static_cast<int32_t>(row.expected.size()), 1, 1}));
    EXPECT_EQ(pp->quantization().type, ZUN_NN_QUANT_NONE);
    EXPECT_TRUE(pp->valid_shape());
    EXPECT_EQ(pp->storage().layout.order, (std::vector<int32_t>{0, 1, 2, 3}));
    EXPECT_EQ(zun_test::read_values<int32_t>(*pp), row.expected);
    EXPECT_EQ(constant->get_tensor(ZUN_NN_PORT_OUTPUT, 0), pp);
    EXPECT_EQ(zun_test_pp_record(g)->get_batch_norm_shift(), row.shift);
    EXPECT_TRUE(zun_test_pp_record(g)->get_fused_bn());
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

INSTANTIATE_TEST_SUITE_P(HandRows, ScaleShiftTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<approx_row>& info) { return info.param.name; });

// A graph whose node holds the pp values given; returns the status of the run.
class ScaleShiftRunTest : public ::testing::Test {
protected:
    int run(const zun_test_super_desc& desc, const std::vector<float>& pp, std::string* log = nullptr) {
        g_ = zun_test_super_graph(desc);
        EXPECT_TRUE(g_);
        if (!pp.empty()) {
            EXPECT_GE(zun_test_put_pp(g_, pp), 0);
        }
        before_ = zun_test_snapshot(*g_.graph);
        int status = ZUN_NN_SUCCESS;
        const std::string text =
            zun_test::log_at(1, [&] { status = zun_test_run_transform(transform_, *g_.graph, changed_); });
        if (log != nullptr) {
            *log = text;
        }
        return status;
    }

    transform_t transform_{*zun_nn_factory::get()};
    zun_test_graph g_;
    std::string before_;
    bool changed_ = false;
};

TEST_F(ScaleShiftRunTest, WrongElementCountGivesFive) {
    std::string log;
    EXPECT_EQ(run(desc_of(FUSED_CONVOLUTION, 0.5f, {0.25f}, 2), {0, 0, 1, 1, 1}, &log), ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(zun_test::has_text(log, "pp tensor size is incorrect for node: sn id: 2")) << log;
    EXPECT_FALSE(changed_);
    EXPECT_TRUE(zun_test_unchanged(*g_.graph, before_));
}

TEST_F(ScaleShiftRunTest, PreluNodesAndNodesWithoutTensorAreSkipped) {
    EXPECT_EQ(run(desc_of(FUSED_CONVOLUTION, 0.5f, {0.25f}, 2, ZUN_NN_ACT_PRELU), {0.1f, 0.2f, 1, 1}),
              ZUN_NN_SUCCESS);
    EXPECT_FALSE(changed_);
    EXPECT_TRUE(zun_test_unchanged(*g_.graph, before_));
    EXPECT_EQ(run(desc_of(FUSED_CONVOLUTION, 0.5f, {0.25f}, 2, ZUN_NN_ACT_CUSTOM_PRELU), {0.1f, 0.2f, 1, 1}),
              ZUN_NN_SUCCESS);
    EXPECT_TRUE(zun_test_unchanged(*g_.graph, before_));
    EXPECT_EQ(run(desc_of(FUSED_CONVOLUTION, 0.5f, {0.25f}, 2), {}), ZUN_NN_SUCCESS);
    EXPECT_FALSE(changed_);
    EXPECT_TRUE(zun_test_unchanged(*g_.graph, before_));
}

TEST_F(ScaleShiftRunTest, FloatGraphIsLeftAlone) {
    zun_test_super_desc desc = desc_of(FUSED_CONVOLUTION, 0.5f, {0.25f}, 2);
    desc.graph_type = 1;
    EXPECT_EQ(run(desc, {0.3125f, -0.3125f, 1.0f, 0.5f}), ZUN_NN_SUCCESS);
    EXPECT_FALSE(changed_);
    EXPECT_TRUE(zun_test_unchanged(*g_.graph, before_));
}

// Per-channel weights in a graph that is not fixed-point (float 1, mixed 2):
// their scales sit in the float post-process tensor, which stays float
// there, so the node is refused by name and the graph left as it was.
TEST_F(ScaleShiftRunTest, PerChannelWeightsOutsideAFixedPointGraphAreRefused) {
    for (int type : {1, 2}) {
        SCOPED_TRACE(type);
        zun_test_super_desc desc = desc_of(FUSED_CONVOLUTION, 0.5f, {0.25f, 0.125f}, 2);
        desc.graph_type = type;
        std::string log;
        EXPECT_EQ(run(desc, {0, 0, 1.0f, 0.5f}, &log), ZUN_NN_ERR_UNSUPPORTED);
        const std::vector<std::string> lines = zun_test_lines_with(log, " refused: ");
        ASSERT_EQ(lines.size(), 1u) << log;
        EXPECT_EQ(lines[0].rfind("ERROR: node sn (FUSED_CONVOLUTION) refused: weight ", 0), 0u) << lines[0];
        EXPECT_NE(lines[0].find("one encoding per channel"), std::string::npos) << lines[0];
        EXPECT_FALSE(changed_);
        EXPECT_TRUE(zun_test_unchanged(*g_.graph, before_));
    }
}

// A NaN term has no integer; it is refused instead of converted.
TEST_F(ScaleShiftRunTest, NanOffsetGivesFive) {
    EXPECT_EQ(run(desc_of(FUSED_CONVOLUTION, 0.5f, {0.25f}, 1), {std::numeric_limits<float>::quiet_NaN(), 1.0f}),
              ZUN_NN_ERR_INVALID);
    EXPECT_EQ(zun_nn_helper::get_pp_tensor(*g_["sn"])->get_data_type(), ZUN_NN_FLOAT32);
}

// A tensor already in integer form is not read as floats.
TEST_F(ScaleShiftRunTest, SecondRunRefusesTheIntegerTensor) {
    ASSERT_EQ(run(desc_of(FUSED_CONVOLUTION, 0.5f, {0.25f}, 2), {0.3125f, -0.3125f, 1.0f, 0.5f}), ZUN_NN_SUCCESS);
    const std::vector<int32_t> first = zun_test::read_values<int32_t>(*zun_nn_helper::get_pp_tensor(*g_["sn"]));
    EXPECT_EQ(zun_test_run_transform(transform_, *g_.graph, changed_), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(zun_test::read_values<int32_t>(*zun_nn_helper::get_pp_tensor(*g_["sn"])), first);
}

// A convolution without weight has no accumulator scale.
TEST_F(ScaleShiftRunTest, ConvolutionWithoutWeightGivesFive) {
    EXPECT_EQ(run(desc_of(FUSED_CONVOLUTION, 0.5f, {}, 1), {0.5f, 1.0f}), ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(zun_test_unchanged(*g_.graph, before_));
}

// The node of the rows below: input on 0.02 (-2.56 .. 2.54), weights [2, 4,
// 1, 1] on 0.08 (taps 1) and `scale` (taps `taps`), INT32 bias 0 and `bias`
// on 0.02 x each scale, output on 0.04; the pp tensor and shift the two
// passes leave.
struct held_pp {
    std::vector<int32_t> pp;
    int shift = -1;
};

held_pp hold_channel(float scale, int8_t taps, int32_t bias) {
    held_pp out;
    zun_test_super_desc s;
    s.input_scale = 0.02f;
    s.weight_scales = {0.08f, scale};
    s.channels = 2;
    s.output_scale = 0.04f;
    zun_test_graph g = zun_test_super_graph(s);
    zun_nn_tensor* w = g ? g["w"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0) : nullptr;
    if (w == nullptr || (w->storage().data == nullptr && w->alloc_storage() != ZUN_NN_SUCCESS) ||
        !zun_test::write_raw<int8_t>(*w, {1, 1, 1, 1, taps, taps, taps, taps})) {
        return out;
    }
    zun_nn_quant bias_quant(ZUN_NN_QUANT_TF32, 0.0016f, 0, true, false);
    bias_quant.per_channel = true;
    bias_quant.axis = 0;
    for (float channel : s.weight_scales) {
        bias_quant.channel_encodings.push_back(
            zun_nn_quant(ZUN_NN_QUANT_TF32, 0.02f * channel, 0, true, false).encoding);
    }
    bool changed = false;
    zun_nn_graph_transform_super_conv_per_channel first(*zun_nn_factory::get());
    transform_t transform(*zun_nn_factory::get());
    if (zun_test_add_constant<int32_t>(g, "b", 7, {{2}, ZUN_NN_INT32, bias_quant}, {0, bias}) == nullptr ||
        zun_test_connect(g, "b", 0, "sn", 2) != 0 ||
        zun_test_run_transform(first, *g.graph, changed) != ZUN_NN_SUCCESS ||
        zun_test_run_transform(transform, *g.graph, changed) != ZUN_NN_SUCCESS) {
        return out;
    }
    out.pp = zun_test::read_values<int32_t>(*zun_nn_helper::get_pp_tensor(*g["sn"]));
    out.shift = zun_test_pp_record(g)->get_batch_norm_shift();
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
    return out;
}

// A channel of weight scale 5.3e-06 of the largest on a bias of 22.83
// output steps, its weights (taps 127) moving it by 0.014 of a step.
//   accumulator 0.02 x 0.08 = 0.0016; multipliers 1 and 5.3e-06, the least
//   error at shift 20: mantissas 2^20 = 1048576 and round(5.557) = 6
//   channel 1's bias: 107688679 x 0.02 x 4.24e-07 = 0.9132 (22.83 steps); in
//   the accumulator it is 107688679 x 0.0016 = 172301.9, which 6 / 2^20
//   makes 0.985922 (24.65 steps, grid point 25 where the host's is 23)
//   its additive term takes the difference: (0.9132 - 0.985922) / 0.0016 =
//   -45.45 -> -45 (-0.072), 0.913922 in all, 22.85 steps -> 23
// Channel 0's bias is 0 and its multiplier exact: its term stays 0.
TEST(ScaleShiftOtherTest, BiasMovedByItsHeldFactorIsHeldInTheAdditiveTerm) {
    const held_pp held = hold_channel(4.24e-07f, 127, 107688679);
    EXPECT_EQ(held.pp, (std::vector<int32_t>{0, -45, 1048576, 6}));
    EXPECT_EQ(held.shift, 20);
}

// As a detector's channel: weight scale 0.08 / 190000 = 4.2105e-07, 1 /
// 190,000 of the largest (2^20 / 190000 = 5.519 of 2^-20, held as 6: x
// 1.0872), taps 10 moving it by at most 4 x 2.56 x 10 x 4.2105e-07 =
// 4.31e-05 (0.0011 of a step), bias -62700000: -62700000 x 0.02 x
// 4.2105e-07 = -0.52800, -13.200 steps.
//   host: -13.201 .. -13.199 steps, grid point -13
//   held: x 1.0872, -14.352 .. -14.350 steps, 1.15 steps off, grid point -14
// What the host would see moves by one step: the form stays as it is, its
// term 0.
TEST(ScaleShiftOtherTest, ChannelWhoseGridPointMovesOneStepKeepsItsForm) {
    const held_pp held = hold_channel(0.08f / 190000.0f, 10, -62700000);
    EXPECT_EQ(held.pp, (std::vector<int32_t>{0, 0, 1048576, 6}));
    EXPECT_EQ(held.shift, 20);
}

TEST(ScaleShiftOtherTest, NamesAndInfo) {
    transform_t transform(*zun_nn_factory::get());
    EXPECT_EQ(transform.name(), "scale_shift_approximation_super_conv/deconv_per_channel");
    EXPECT_EQ(transform.info(),
              "Approximate scale and shift values for post-proc input in super conv/deconv nodes with per channel "
              "quantization");
}

}  // namespace
