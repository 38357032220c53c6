#include "transforms/accelerator/folding/zun_nn_graph_transform_ixo_fold_batchnorm.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_helper_nodes.h"
#include "tests/common/zun_test_tensors.h"
#include "tests/compiler/zun_test_compiler_fakes.h"
#include "tests/transforms/accelerator/folding/zun_test_super_folds.h"

namespace {

using transform_t = zun_nn_graph_transform_ixo_fold_batchnorm;

// alpha_i = i + 1, beta_i = -i / 2: exact in float.
std::vector<float> alphas(int n) {
    std::vector<float> v;
    for (int i = 0; i < n; ++i) {
        v.push_back(static_cast<float>(i + 1));
    }
    return v;
}
std::vector<float> betas(int n) {
    std::vector<float> v;
    for (int i = 0; i < n; ++i) {
        v.push_back(-0.5f * static_cast<float>(i));
    }
    return v;
}
std::vector<float> concat(std::vector<float> a, const std::vector<float>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// What a match is built from; the defaults give the plain case: a
// FUSED_CONVOLUTION of 16 channels with per-tensor weights, a BATCHNORM of
// 16 float scales and offsets, no post-process tensor. The fused node's
// output grid (0.0125) is fine enough that half a step of it, scaled by up
// to 16, stays within a step of the batch norm's output grid (0.1).
struct bn_desc {
    zun_nn_op_type op = FUSED_CONVOLUTION;
    int channels = 16;
    int bn_channels = 16;
    bool per_channel = false;
    std::vector<float> pp;  // put on the post-process port unless empty
    zun_nn_fused_activation activation = ZUN_NN_ACT_NONE;
    int graph_type = 0;  // fixed-point
    float in_step = 0.5f;
    float weight_step = 0.25f;
    float fused_step = 0.0125f;
    std::vector<float> alpha;  // the scales; alphas(bn_channels) when empty
    std::vector<float> beta;   // the offsets; betas(bn_channels) when empty
};

class FoldBatchnormTest : public zun_test_fold_fixture<transform_t> {
protected:
    // in -> sn -> bn -> out, alpha(5) -> bn:1, beta(6) -> bn:2
    void build(const bn_desc& d) {
        zun_test_super_desc setup;
        setup.op = d.op;
        setup.channels = d.channels;
        setup.activation = d.activation;
        setup.graph_type = d.graph_type;
        setup.input_scale = d.in_step;
        setup.output_scale = d.fused_step;
        setup.weight_scales = {d.weight_step};
        if (d.op == FUSED_MAXPOOL || d.op == FUSED_AVGPOOL) {
            setup.weight_scales = {};
        } else if (d.per_channel) {
            setup.weight_scales = std::vector<float>(static_cast<size_t>(d.channels), d.weight_step);
        }
        g_ = zun_test_super_graph(setup);
        ASSERT_TRUE(g_);
        // Weights of zeros (a row may write its own): the super op reaches
        // its bias alone, within its output's range, so that the fold may
        // drop the saturation to that range.
        if (zun_nn_tensor* w = zun_test_out(g_, "w")) {
            ASSERT_EQ(w->alloc_storage(), ZUN_NN_SUCCESS);
        }
        ASSERT_NE(zun_test_follow_sn(g_, "bn", 4, BATCHNORM, {{1, d.channels, 4, 4}, ZUN_NN_INT8, zun_test_tf8(0.1f)}),
                  nullptr);
        ASSERT_NE(zun_test_feed_constant(g_, "alpha", 5, "bn", 1, {{}, ZUN_NN_FLOAT32},
                                         d.alpha.empty() ? alphas(d.bn_channels) : d.alpha),
                  nullptr);
        ASSERT_NE(zun_test_feed_constant(g_, "beta", 6, "bn", 2, {{}, ZUN_NN_FLOAT32},
                                         d.beta.empty() ? betas(d.bn_channels) : d.beta),
                  nullptr);
        if (!d.pp.empty()) {
            ASSERT_GE(zun_test_put_pp(g_, d.pp), 0);
        }
    }
    // The batch norm and its constants are gone, sn writes its tensor.
    void expect_folded() {
        for (const char* name : {"bn", "alpha", "beta"}) {
            EXPECT_EQ(g_.graph->get_node_by_name(name), nullptr) << name;
        }
        EXPECT_EQ(zun_test_out(g_, "sn")->name(), "bn:0");
        EXPECT_TRUE(zun_test_pp_record(g_)->get_fused_bn());
        EXPECT_EQ(zun_test_graph_faults(*g_.graph), "");
    }
};

TEST_F(FoldBatchnormTest, PerTensorWeightsGetANewPostProcessTensor) {
    build(bn_desc());
    ASSERT_EQ(run(), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed_);
    expect_folded();
    const zun_nn_node* constant = zun_test_pp_producer(g_);
    ASSERT_NE(constant, nullptr);
    EXPECT_EQ(constant->name(), "pp_folded_bn");
    EXPECT_EQ(constant->type(), CONSTANT_NODE);
    EXPECT_EQ(constant->op_type(), NOP);
    EXPECT_TRUE(constant->compiler_generated());
    EXPECT_EQ(constant->id(), g_["sn"]->id());
    const zun_nn_tensor* pp = zun_nn_helper::get_pp_tensor(*g_["sn"]);
    ASSERT_NE(pp, nullptr);
    EXPECT_EQ(pp->name(), "alpha:0_beta:0_cat");
    EXPECT_EQ(pp->shape(), (zun_nn_tensor_shape{1, 32, 1, 1}));
    EXPECT_EQ(pp->get_data_type(), ZUN_NN_FLOAT32);
    EXPECT_TRUE(pp->is_const());
    EXPECT_EQ(pp->quantization().type, ZUN_NN_QUANT_NONE);
    EXPECT_EQ(pp->storage().layout.order, (std::vector<int32_t>{0, 1, 2, 3}));
    EXPECT_EQ(pp->storage().layout.channel_block, 0);
    EXPECT_EQ(pp->storage().layout.element_bits, 0);
    EXPECT_EQ(zun_test::read_raw<float>(*pp), concat(betas(16), alphas(16)));
}

// One scale (1) and one offset (-0) for all 16 channels fold as 16 equal
// pairs: [0 x 16, 1 x 16], what a batch norm listing them per channel gives.
TEST_F(FoldBatchnormTest, OneScaleAndOffsetApplyToEveryChannel) {
    bn_desc d;
    d.bn_channels = 1;
    build(d);
    ASSERT_EQ(run(), ZUN_NN_SUCCESS) << log_;
    EXPECT_TRUE(changed_);
    expect_folded();
    const zun_nn_tensor* pp = zun_nn_helper::get_pp_tensor(*g_["sn"]);
    ASSERT_NE(pp, nullptr);
    EXPECT_EQ(pp->shape(), (zun_nn_tensor_shape{1, 32, 1, 1}));
    EXPECT_EQ(zun_test::read_raw<float>(*pp), concat(std::vector<float>(16, 0.0f), std::vector<float>(16, 1.0f)));
}

// [b, p] with p = 0.5 everywhere becomes [beta, alpha x 0.5].
TEST_F(FoldBatchnormTest, PerChannelWeightsScaleTheirMultipliers) {
    bn_desc d;
    d.per_channel = true;
    d.pp = concat(std::vector<float>(16, 9.0f), std::vector<float>(16, 0.5f));
    build(d);
    ASSERT_EQ(run(), ZUN_NN_SUCCESS);
    expect_folded();
    EXPECT_EQ(zun_test_pp_producer(g_), g_["pp"]);
    std::vector<float> halves;
    for (float a : alphas(16)) {
        halves.push_back(a * 0.5f);
    }
    EXPECT_EQ(zun_test::read_raw<float>(*zun_nn_helper::get_pp_tensor(*g_["sn"])), concat(betas(16), halves));
}

// Outside a fixed-point graph (float 1, mixed 2) nothing would turn the
// per-channel multipliers into integers: the convolution is refused by name
// before the batch norm is read, also when its bias is of a type no reader
// takes, and nothing is folded. Per-tensor weights there still fold.
TEST_F(FoldBatchnormTest, PerChannelWeightsOutsideAFixedPointGraphAreRefusedFirst) {
    for (int type : {1, 2}) {
        for (bool int8_bias : {false, true}) {
            SCOPED_TRACE(std::to_string(type) + (int8_bias ? " int8 bias" : " float bias"));
            bn_desc d;
            d.per_channel = true;
            d.graph_type = type;
            d.pp = concat(std::vector<float>(16, 0.0f), std::vector<float>(16, 0.5f));
            build(d);
            if (int8_bias) {
                ASSERT_EQ(g_.graph->remove_edge(*g_["beta"], 0, *g_["bn"], 2), 0);
                ASSERT_NE(zun_test_feed_constant(g_, "other", 9, "bn", 2, {{}, ZUN_NN_INT8, zun_test_tf8(0.5f)},
                                                 std::vector<int8_t>(16, 1)),
                          nullptr);
            }
            EXPECT_EQ(run(), ZUN_NN_ERR_UNSUPPORTED);
            const std::vector<std::string> lines = zun_test_lines_with(log_, " refused: ");
            ASSERT_EQ(lines.size(), 1u) << log_;
            EXPECT_EQ(lines[0], "ERROR: node sn (FUSED_CONVOLUTION) refused: weight w:0 has one encoding per channel, "
                                "whose scales only a network quantized throughout applies, and this one holds float "
                                "data; give the weight one encoding, or hand the network over quantized");
            expect_untouched();
        }
    }
    bn_desc d;
    d.graph_type = 2;
    build(d);
    ASSERT_EQ(run(), ZUN_NN_SUCCESS) << log_;
    expect_folded();
}

// Another node reading the same post-process constant keeps its values.
TEST_F(FoldBatchnormTest, SharedPostProcessTensorIsCopiedFirst) {
    bn_desc d;
    d.per_channel = true;
    d.pp = concat(std::vector<float>(16, 9.0f), std::vector<float>(16, 0.5f));
    build(d);
    ASSERT_NE(zun_test_add_op(g_, "other", 8, FUSED_CONVOLUTION, {{1, 16, 4, 4}, ZUN_NN_INT8}), nullptr);
    const int input = g_["other"]->port_index(ZUN_NN_PORT_INPUT, zun_nn_helper::get_pp_port(*g_["other"]));
    ASSERT_EQ(zun_test_connect(g_, "pp", 0, "other", input), 0);
    ASSERT_EQ(run(), ZUN_NN_SUCCESS);
    EXPECT_EQ(zun_test::read_raw<float>(*zun_test_out(g_, "pp")), d.pp);
    EXPECT_NE(zun_test_pp_producer(g_), g_["pp"]);
    EXPECT_EQ(zun_test::read_raw<float>(*zun_nn_helper::get_pp_tensor(*g_["sn"]))[16], 0.5f);
}

// A pool's input on sn's own grid: the pool cannot leave sn's range.
TEST_F(FoldBatchnormTest, PoolAndDeconvolutionFold) {
    for (zun_nn_op_type op : {FUSED_MAXPOOL, FUSED_AVGPOOL, FUSED_DECONV}) {
        bn_desc d;
        d.op = op;
        d.channels = 4;
        d.bn_channels = 4;
        d.in_step = d.fused_step;
        build(d);
        ASSERT_EQ(run(), ZUN_NN_SUCCESS) << op;
        expect_folded();
        EXPECT_EQ(zun_test::read_raw<float>(*zun_nn_helper::get_pp_tensor(*g_["sn"])), concat(betas(4), alphas(4)));
    }
}

TEST_F(FoldBatchnormTest, GeneratedMaxPoolRecordsBatchnorm) {
    bn_desc d;
    d.op = FUSED_MAXPOOL;
    d.channels = 4;
    d.bn_channels = 4;
    d.in_step = d.fused_step;
    build(d);
    g_["sn"]->compiler_generated() = true;
    g_["sn"]->set_original_op(UNKNOWN);
    ASSERT_EQ(run(), ZUN_NN_SUCCESS);
    EXPECT_EQ(g_["sn"]->get_original_op(), BATCHNORM);
}

// The post-process port of a (custom) PRELU holds slopes.
TEST_F(FoldBatchnormTest, PreluNodeIsLeftAloneWithChangedSet) {
    for (zun_nn_fused_activation act : {ZUN_NN_ACT_PRELU, ZUN_NN_ACT_CUSTOM_PRELU}) {
        bn_desc d;
        d.activation = act;
        build(d);
        changed_ = false;
        ASSERT_EQ(run(), ZUN_NN_SUCCESS);
        EXPECT_TRUE(changed_);
        EXPECT_TRUE(zun_test_unchanged(*g_.graph, before_));
    }
}

// Kept as it has always behaved: a post-process tensor of another size is
// not written, but the batch norm still goes, with 5.
TEST_F(FoldBatchnormTest, WrongSizedPostProcessTensorStillRemovesTheBatchnorm) {
    bn_desc d;
    d.per_channel = true;
    d.pp = concat(std::vector<float>(20, 9.0f), std::vector<float>(20, 0.5f));
    build(d);
    EXPECT_EQ(run(), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(g_.graph->get_node_by_name("bn"), nullptr);
    EXPECT_EQ(zun_test::read_raw<float>(*zun_test_out(g_, "pp")), d.pp);
    EXPECT_EQ(zun_test_graph_faults(*g_.graph), "");
}

// ---- only where the numbers stay ------------------------------------------------
//
// Unfolded, sn rounds its result onto its own grid and the batch norm scales
// that; folded, the batch norm scales the unrounded result. With sn on a
// grid of 1.0 and the batch norm's output on 0.1, a result of 2.4 is:
//   alpha 0.2: unfolded 0.2 x 2 = 0.4, folded 0.2 x 2.4 = 0.48 -> 0.5, one
//              step; half a step of sn carried through 0.2 is 0.1, one step
//              of the batch norm at most: it folds.
//   alpha 0.5: unfolded 0.5 x 2 = 1.0, folded 1.2, two steps; half a step
//              carried through 0.5 is 0.25: the batch norm stays.
// A max pool of an input on sn's own grid (or a whole multiple of it), or a
// convolution of one with whole weights, makes values on that grid already:
// nothing is rounded away, and any scale folds.
struct grid_row {
    std::string name;
    bn_desc desc;
    std::vector<int8_t> weights;  // written into sn's weight when given
    bool folds;
};
void PrintTo(const grid_row& row, std::ostream* os) { *os << row.name; }

// One batch norm of four channels behind `op`: every scale 0.2 but the
// last, `last`; sn on 1.0 from an input on `in_step`.
bn_desc on_grids(zun_nn_op_type op, float last, float in_step = 0.5f, float weight_step = 0.25f) {
    bn_desc d;
    d.op = op;
    d.channels = 4;
    d.bn_channels = 4;
    d.in_step = in_step;
    d.weight_step = weight_step;
    d.fused_step = 1.0f;
    d.alpha = {0.2f, 0.2f, 0.2f, last};
    return d;
}

const grid_row kGridRows[] = {
    {"half_a_step_is_one_step", on_grids(FUSED_CONVOLUTION, 0.2f), {}, true},
    {"scale_half", on_grids(FUSED_CONVOLUTION, 0.5f), {}, false},
    {"negative_scale_half", on_grids(FUSED_CONVOLUTION, -0.5f), {}, false},
    {"deconvolution_scale_half", on_grids(FUSED_DECONV, 0.5f), {}, false},
    {"average_pool_scale_half", on_grids(FUSED_AVGPOOL, 0.5f, 1.0f), {}, false},
    // 16 x 0.5 = 8 steps of the batch norm, yet no rounding to lose.
    {"max_pool_on_the_grid", on_grids(FUSED_MAXPOOL, 16.0f, 1.0f), {}, true},
    {"max_pool_on_twice_the_grid", on_grids(FUSED_MAXPOOL, 16.0f, 2.0f), {}, true},
    {"max_pool_finer_input", on_grids(FUSED_MAXPOOL, 16.0f, 0.5f), {}, false},
    {"whole_weights_on_the_grid", on_grids(FUSED_CONVOLUTION, 16.0f, 1.0f, 1.0f), std::vector<int8_t>(16, 1), true},
    // Weights of 0.25: sums of quarter steps.
    {"fractional_weights", on_grids(FUSED_CONVOLUTION, 16.0f, 1.0f, 0.25f), std::vector<int8_t>(16, 1), false},
};

class FoldBatchnormGridTest : public FoldBatchnormTest, public ::testing::WithParamInterface<grid_row> {};

TEST_P(FoldBatchnormGridTest, FoldsOnlyWhereTheNumbersStay) {
    const grid_row& row = GetParam();
    build(row.desc);
    if (!row.weights.empty()) {
        zun_nn_tensor* w = zun_test_out(g_, "w");
        ASSERT_NE(w, nullptr);
        ASSERT_EQ(w->alloc_storage(), ZUN_NN_SUCCESS);
        ASSERT_TRUE(zun_test::write_raw(*w, row.weights));
    }
    ASSERT_EQ(run(), ZUN_NN_SUCCESS) << log_;
    if (row.folds) {
        expect_folded();
        EXPECT_EQ(zun_test::read_raw<float>(*zun_nn_helper::get_pp_tensor(*g_["sn"])),
                  concat(betas(4), row.desc.alpha));
    } else {
        EXPECT_TRUE(zun_test_unchanged(*g_.graph, before_));
        EXPECT_TRUE(zun_test::has_text(log_, "Batch norm bn stays behind sn")) << log_;
    }
}

INSTANTIATE_TEST_SUITE_P(Grids, FoldBatchnormGridTest, ::testing::ValuesIn(kGridRows),
                         [](const ::testing::TestParamInfo<grid_row>& info) { return info.param.name; });

// ---- only where the saturation stays -----------------------------------------------
//
// sn saturates its result to [-1.5875, 1.5875] (0.0125, symmetric) before
// the batch norm (output [-12.8, 12.7] on 0.1) reads it. Four channels,
// every weight 1 on 0.25: each channel sums four inputs, reaching [-1.28,
// 1.27] from an input on 0.01 and [-64, 63.5] from one on 0.5.
//   within:    the reach lies within sn's range; folds as it is.
//   clamp:     alpha 2, beta 0.5: folds with the clamp [2 x -1.5875 + 0.5,
//              2 x 1.5875 + 0.5] = [-2.675, 3.675].
//   turned:    alpha -2: the ends change places, [-2 x 1.5875 + 0.5,
//              -2 x -1.5875 + 0.5], the same range on this symmetric grid.
//   saturates: alpha 16 takes both ends beyond y's range (+-25.4): y
//              saturates as sn would; folds as it is.
//   differing: alpha 1 on channel 0, 2 on the others: one clip range cannot
//              stand for both clamps; the batch norm stays.
//   one point: alpha 1 on channel 0, 1.02 on the others: channel 0's clamp
//              [-1.5875, 1.5875] for all, the others' own ends (+-1.61925,
//              16.19 steps) on the same grid points of y (16 steps).
//   a step:    alpha 1.04 on the others: their own ends +-1.651 (16.51
//              steps -> 17) lie on other grid points than channel 0's
//              (15.875 -> 16), less than a step away: every element of
//              theirs that saturates would move a step towards zero; the
//              batch norm stays.
//   activated: the record holds a RELU, which would run after the clamp;
//              the batch norm stays.
struct saturation_row {
    std::string name;
    float in_step;
    std::vector<float> alpha;
    float beta;
    zun_nn_fused_activation activation;
    enum { plain, clamps, stays } verdict;
    float clamp_min, clamp_max;
};
void PrintTo(const saturation_row& row, std::ostream* os) { *os << row.name; }

const saturation_row kSaturationRows[] = {
    {"within", 0.01f, {2.0f, 2.0f, 2.0f, 2.0f}, 0.5f, ZUN_NN_ACT_NONE, saturation_row::plain, 0.0f, 0.0f},
    {"clamp", 0.5f, {2.0f, 2.0f, 2.0f, 2.0f}, 0.5f, ZUN_NN_ACT_NONE, saturation_row::clamps, -2.675f, 3.675f},
    {"turned", 0.5f, {-2.0f, -2.0f, -2.0f, -2.0f}, 0.5f, ZUN_NN_ACT_NONE, saturation_row::clamps, -2.675f, 3.675f},
    {"saturates", 0.5f, {16.0f, 16.0f, 16.0f, 16.0f}, 0.0f, ZUN_NN_ACT_NONE, saturation_row::plain, 0.0f, 0.0f},
    {"differing", 0.5f, {1.0f, 2.0f, 2.0f, 2.0f}, 0.0f, ZUN_NN_ACT_NONE, saturation_row::stays, 0.0f, 0.0f},
    {"one_point", 0.5f, {1.0f, 1.02f, 1.02f, 1.02f}, 0.0f, ZUN_NN_ACT_NONE, saturation_row::clamps, -1.5875f,
     1.5875f},
    {"a_step", 0.5f, {1.0f, 1.04f, 1.04f, 1.04f}, 0.0f, ZUN_NN_ACT_NONE, saturation_row::stays, 0.0f, 0.0f},
    {"activated", 0.5f, {2.0f, 2.0f, 2.0f, 2.0f}, 0.5f, ZUN_NN_ACT_RELU, saturation_row::stays, 0.0f, 0.0f},
};

class FoldBatchnormSaturationTest : public FoldBatchnormTest,
                                    public ::testing::WithParamInterface<saturation_row> {};

TEST_P(FoldBatchnormSaturationTest, FoldsWithTheClampOrStays) {
    const saturation_row& row = GetParam();
    bn_desc d = on_grids(FUSED_CONVOLUTION, 0.0f, row.in_step);
    d.fused_step = 0.0125f;
    d.alpha = row.alpha;
    d.beta.assign(4, row.beta);
    d.activation = row.activation;
    build(d);
    zun_nn_tensor* w = zun_test_out(g_, "w");
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(zun_test::write_raw(*w, std::vector<int8_t>(16, 1)));
    ASSERT_EQ(run(), ZUN_NN_SUCCESS) << log_;
    if (row.verdict == saturation_row::stays) {
        EXPECT_TRUE(zun_test_unchanged(*g_.graph, before_));
        EXPECT_TRUE(zun_test::has_text(log_, "Batch norm bn stays behind sn: sn reaches beyond")) << log_;
        return;
    }
    expect_folded();
    const zun_nn_postprocess_properties* record = zun_test_pp_record(g_);
    if (row.verdict == saturation_row::plain) {
        EXPECT_EQ(record->get_fused_activation(), ZUN_NN_ACT_NONE);
        return;
    }
    EXPECT_EQ(record->get_fused_activation(), ZUN_NN_ACT_CLIP);
    EXPECT_NEAR(record->get_clip_range().min, row.clamp_min, 1e-5);
    EXPECT_NEAR(record->get_clip_range().max, row.clamp_max, 1e-5);
}

INSTANTIATE_TEST_SUITE_P(Ranges, FoldBatchnormSaturationTest, ::testing::ValuesIn(kSaturationRows),
                         [](const ::testing::TestParamInfo<saturation_row>& info) { return info.param.name; });

// ---- refusals ------------------------------------------------------------------

struct error_row {
    std::string name;
    bn_desc desc;
    std::function<void(zun_test_graph&)> tweak;  // after building; may be empty
    std::string message;                        // logged at error level; may be empty
};
void PrintTo(const error_row& row, std::ostream* os) { *os << row.name; }

bn_desc with(std::function<void(bn_desc&)> edit) {
    bn_desc d;
    edit(d);
    return d;
}

// Replaces the tensor on input `input` of "bn" by a constant of its own.
template <typename T>
std::function<void(zun_test_graph&)> bn_input(int input, zun_test_tensor_desc desc, std::vector<T> values) {
    return [=](zun_test_graph& g) {
        ASSERT_EQ(g.graph->remove_edge(*g[input == 1 ? "alpha" : "beta"], 0, *g["bn"], input), 0);
        ASSERT_NE(zun_test_feed_constant(g, "other", 9, "bn", input, desc, values), nullptr);
    };
}

const error_row kErrorRows[] = {
    {"channel_mismatch", with([](bn_desc& d) { d.bn_channels = 8; }), nullptr,
     "Channel dim does not match 16 8 on node sn!"},
    {"per_channel_without_pp", with([](bn_desc& d) { d.per_channel = true; }), nullptr,
     "Per channel quantization not run before BN folding"},
    {"pp_with_per_tensor_weights", with([](bn_desc& d) { d.pp = std::vector<float>(32, 1.0f); }), nullptr,
     "Convolution is not per channel, unable to fold batchnorm"},
    {"pp_on_pool",
     with([](bn_desc& d) {
         d.op = FUSED_AVGPOOL;
         d.channels = 4;
         d.bn_channels = 4;
         d.in_step = d.fused_step;
         d.pp = std::vector<float>(8, 1.0f);
     }),
     nullptr, "Existing PP tensor at bn folding time without weights on the node"},
    {"pp_too_short",
     with([](bn_desc& d) {
         d.per_channel = true;
         d.pp = std::vector<float>(8, 1.0f);
     }),
     nullptr, ""},
    {"alpha_and_beta_differ", bn_desc(), bn_input<float>(2, {{}, ZUN_NN_FLOAT32}, std::vector<float>(15, 1.0f)), ""},
    // A type without reader is named as the batch norm's own refusal.
    {"alpha_unsigned", bn_desc(), bn_input<int8_t>(1, {{}, ZUN_NN_UINT8}, std::vector<int8_t>(16, 1)),
     "node bn (BATCHNORM) refused: its scale other:0 is UINT8; a batch norm outside a fixed-point model takes its "
     "scale as FLOAT32, INT8, INT16 or INT32: give it one of these types"},
    {"beta_int8", bn_desc(), bn_input<int8_t>(2, {{}, ZUN_NN_INT8, zun_test_tf8(0.5f)}, std::vector<int8_t>(16, 1)),
     "node bn (BATCHNORM) refused: its bias other:0 is INT8; a batch norm outside a fixed-point model takes its "
     "bias as FLOAT32 or INT32: give it one of these types"},
    {"short_alpha",
     bn_desc(),
     [](zun_test_graph& g) { zun_test_out(g, "alpha")->storage().byte_size = 15 * sizeof(float); }, ""},
};

class FoldBatchnormErrorTest : public FoldBatchnormTest, public ::testing::WithParamInterface<error_row> {};

TEST_P(FoldBatchnormErrorTest, GivesFiveAndLeavesTheGraph) {
    const error_row& row = GetParam();
    build(row.desc);
    if (row.tweak) {
        row.tweak(g_);
    }
    EXPECT_EQ(run(), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(changed_);
    EXPECT_TRUE(zun_test_unchanged(*g_.graph, before_));
    if (!row.message.empty()) {
        EXPECT_TRUE(zun_test::has_text(log_, row.message)) << log_;
    }
}

INSTANTIATE_TEST_SUITE_P(Refusals, FoldBatchnormErrorTest, ::testing::ValuesIn(kErrorRows),
                         [](const ::testing::TestParamInfo<error_row>& info) { return info.param.name; });

// ---- the member operations ---------------------------------------------------------

struct read_row {
    std::string name;
    bool alpha;  // get_alpha_floats, else get_beta_floats
    std::function<zun_test::tensor_ptr()> make;
    int status;
    std::vector<float> expected;
};
void PrintTo(const read_row& row, std::ostream* os) { *os << row.name; }

zun_nn_quant scaled(float scale, int offset) { return zun_nn_quant(ZUN_NN_QUANT_TF8, scale, offset, true, false); }

// Quantized values are value x scale; the offset (3) is not applied.
const read_row kReadRows[] = {
    {"alpha_float", true, [] { return zun_test::make_tensor<float>(ZUN_NN_FLOAT32, {2}, {1.5f, -2.0f}); }, 0,
     {1.5f, -2.0f}},
    {"alpha_int8", true,
     [] { return zun_test::make_tensor<int8_t>(ZUN_NN_INT8, {2, 1}, {2, -4}, scaled(0.5f, 3)); }, 0, {1.0f, -2.0f}},
    {"alpha_int16", true,
     [] { return zun_test::make_tensor<int16_t>(ZUN_NN_INT16, {2}, {300, -1}, scaled(0.25f, 3)); }, 0,
     {75.0f, -0.25f}},
    {"alpha_int32", true,
     [] { return zun_test::make_tensor<int32_t>(ZUN_NN_INT32, {2}, {1 << 20, 6}, scaled(0.125f, 3)); }, 0,
     {131072.0f, 0.75f}},
    {"alpha_uint8", true, [] { return zun_test::make_tensor<uint8_t>(ZUN_NN_UINT8, {2}, {1, 2}); }, 5, {}},
    {"alpha_rank0", true, [] { return zun_test::make_scalar(ZUN_NN_FLOAT32); }, 5, {}},
    {"beta_float", false, [] { return zun_test::make_tensor<float>(ZUN_NN_FLOAT32, {2}, {0.5f, 4.0f}); }, 0,
     {0.5f, 4.0f}},
    {"beta_int32", false,
     [] { return zun_test::make_tensor<int32_t>(ZUN_NN_INT32, {2}, {-8, 2}, scaled(0.5f, 3)); }, 0, {-4.0f, 1.0f}},
    {"beta_int8", false, [] { return zun_test::make_tensor<int8_t>(ZUN_NN_INT8, {2}, {1, 2}); }, 2, {}},
    {"beta_short", false,
     [] {
         zun_test::tensor_ptr t = zun_test::make_tensor<float>(ZUN_NN_FLOAT32, {3}, {1.0f, 2.0f, 3.0f});
         t->storage().byte_size = 2 * sizeof(float);
         return t;
     },
     5, {}},
};

class FoldBatchnormReadTest : public ::testing::TestWithParam<read_row> {};

TEST_P(FoldBatchnormReadTest, ReadsPerChannelValues) {
    const read_row& row = GetParam();
    zun_test::tensor_ptr tensor = row.make();
    ASSERT_NE(tensor, nullptr);
    transform_t transform(*zun_nn_factory::get());
    std::vector<float> floats;
    const int status =
        row.alpha ? transform.get_alpha_floats(*tensor, floats) : transform.get_beta_floats(*tensor, floats);
    EXPECT_EQ(status, row.status);
    if (row.status == 0) {
        EXPECT_EQ(floats, row.expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Types, FoldBatchnormReadTest, ::testing::ValuesIn(kReadRows),
                         [](const ::testing::TestParamInfo<read_row>& info) { return info.param.name; });

TEST(FoldBatchnormMemberTest, PostProcessValuesAreTheSecondHalf) {
    transform_t transform(*zun_nn_factory::get());
    zun_test::tensor_ptr pp = zun_test::make_tensor<float>(ZUN_NN_FLOAT32, {1, 6, 1, 1}, {1, 2, 3, 4, 5, 6});
    pp->flag() |= ZUN_NN_TENSOR_FLAG_CONSTANT;
    std::vector<float> values;
    EXPECT_EQ(transform.get_pp_values(*pp, values, 3), ZUN_NN_SUCCESS);
    EXPECT_EQ(values, (std::vector<float>{4, 5, 6}));
    // Elements C to 2C - 1, whatever the tensor holds beyond them.
    EXPECT_EQ(transform.get_pp_values(*pp, values, 2), ZUN_NN_SUCCESS);
    EXPECT_EQ(values, (std::vector<float>{3, 4}));
    // Fewer than 2C elements: nothing is read past them.
    EXPECT_EQ(transform.get_pp_values(*pp, values, 4), ZUN_NN_ERR_INVALID);
    pp->storage().byte_size = 4 * sizeof(float);
    EXPECT_EQ(transform.get_pp_values(*pp, values, 3), ZUN_NN_ERR_INVALID);
}

TEST(FoldBatchnormMemberTest, PostProcessValuesRefuseOtherTensors) {
    transform_t transform(*zun_nn_factory::get());
    std::vector<float> values;
    zun_test::tensor_ptr variable = zun_test::make_tensor<float>(ZUN_NN_FLOAT32, {4}, {1, 2, 3, 4});
    EXPECT_EQ(transform.get_pp_values(*variable, values, 2), ZUN_NN_ERR_INVALID);
    zun_test::tensor_ptr odd = zun_test::make_tensor<float>(ZUN_NN_FLOAT32, {3}, {1, 2, 3});
    odd->flag() |= ZUN_NN_TENSOR_FLAG_CONSTANT;
    EXPECT_EQ(transform.get_pp_values(*odd, values, 1), ZUN_NN_ERR_INVALID);
    zun_test::tensor_ptr integers = zun_test::make_tensor<int32_t>(ZUN_NN_INT32, {4}, {1, 2, 3, 4});
    integers->flag() |= ZUN_NN_TENSOR_FLAG_CONSTANT;
    EXPECT_EQ(transform.get_pp_values(*integers, values, 2), ZUN_NN_ERR_UNSUPPORTED);
}

TEST(FoldBatchnormMemberTest, FoldPerChannelAndPopulate) {
    transform_t transform(*zun_nn_factory::get());
    std::vector<float> scales = {2.0f, -3.0f};
    EXPECT_EQ(transform.fold_per_channel_and_bn({0.5f, 2.0f}, scales), ZUN_NN_SUCCESS);
    EXPECT_EQ(scales, (std::vector<float>{1.0f, -6.0f}));
    EXPECT_EQ(transform.fold_per_channel_and_bn({0.5f}, scales), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(scales, (std::vector<float>{1.0f, -6.0f}));

    zun_test::tensor_ptr pp = zun_test::make_tensor(ZUN_NN_FLOAT32, {1, 4, 1, 1});
    EXPECT_EQ(transform.populate_post_proc_tensor(*pp, scales, {7.0f, 8.0f}), ZUN_NN_SUCCESS);
    EXPECT_EQ(zun_test::read_raw<float>(*pp), (std::vector<float>{7.0f, 8.0f, 1.0f, -6.0f}));
    EXPECT_EQ(transform.populate_post_proc_tensor(*pp, scales, {7.0f}), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(transform.populate_post_proc_tensor(*pp, {1.0f}, {7.0f}), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(zun_test::read_raw<float>(*pp), (std::vector<float>{7.0f, 8.0f, 1.0f, -6.0f}));
}

TEST(FoldBatchnormMemberTest, CreatePostProcTensor) {
    transform_t transform(*zun_nn_factory::get());
    std::unique_ptr<zun_nn_tensor> tensor(transform.create_post_proc_tensor("a_b_cat", 3));
    ASSERT_NE(tensor, nullptr);
    EXPECT_EQ(tensor->name(), "a_b_cat");
    EXPECT_EQ(tensor->shape(), (zun_nn_tensor_shape{1, 6, 1, 1}));
    EXPECT_TRUE(tensor->valid_shape());
    EXPECT_TRUE(tensor->is_const());
    EXPECT_EQ(zun_test::read_raw<float>(*tensor), std::vector<float>(6, 0.0f));
    EXPECT_EQ(transform.create_post_proc_tensor("none", 0), nullptr);
}

TEST(FoldBatchnormMemberTest, AddPpNodeWithoutPortDeletesTheTensor) {
    zun_test_graph g = zun_test_super_graph(zun_test_super_desc());
    ASSERT_TRUE(g);
    transform_t transform(*zun_nn_factory::get());
    zun_nn_tensor* tensor = transform.create_post_proc_tensor("t", 2);
    ASSERT_NE(tensor, nullptr);
    const unsigned nodes = g.graph->get_node_count(ZUN_NN_ANY_NODE_TYPE, ZUN_NN_ANY_OP);
    // "in" has no post-process port; the sanitizer sees the tensor freed.
    EXPECT_EQ(transform.add_pp_node(*g.graph, *g["in"], tensor), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(g.graph->get_node_count(ZUN_NN_ANY_NODE_TYPE, ZUN_NN_ANY_OP), nodes);
}

TEST(FoldBatchnormMemberTest, AddPpNodeRefusedByTheGraphLeavesNothing) {
    zun_test_refusing_graph* graph = nullptr;
    zun_test_graph g = zun_test_refusing_kit_graph(graph);
    ASSERT_TRUE(g);
    ASSERT_NE(zun_test_add_op(g, "sn", 2, FUSED_CONVOLUTION, {{1, 2, 4, 4}, ZUN_NN_INT8}), nullptr);
    transform_t transform(*zun_nn_factory::get());
    zun_nn_tensor* tensor = transform.create_post_proc_tensor("t", 2);
    ASSERT_NE(tensor, nullptr);
    graph->refuse = true;
    EXPECT_EQ(transform.add_pp_node(*g.graph, *g["sn"], tensor), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(g.graph->get_node_count(CONSTANT_NODE, ZUN_NN_ANY_OP), 0u);
    EXPECT_EQ(zun_nn_helper::get_pp_tensor(*g["sn"]), nullptr);
}

}  // namespace
