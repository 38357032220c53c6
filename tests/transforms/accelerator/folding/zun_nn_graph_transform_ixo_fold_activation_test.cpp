#include "transforms/accelerator/folding/zun_nn_graph_transform_ixo_fold_activation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "ir/zun_nn_clip_properties.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_helper_nodes.h"
#include "tests/transforms/accelerator/folding/zun_test_super_folds.h"
#include "tests/transforms/accelerator/zun_test_accel_kit.h"

namespace {

using transform_t = zun_nn_graph_transform_ixo_fold_activation;

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const char* const kExpWarning1 = "Input fmax of Exp activation is greater than 7.6246.";
const char* const kExpWarning2 = "Exp Activations with actual input greater than 7.6246 cannot run both on SW and HW.";

// A record holding exactly the range given (nothing recomputed).
zun_nn_quant range_quant(float fmin, float fmax, zun_nn_quant_type type = ZUN_NN_QUANT_TF8) {
    return zun_nn_quant(type, fmin, fmax, true, 0, (fmax - fmin) / 255.0f, false);
}

// A 16-bit grid over [fmin, fmax]: fine enough that a lookup-table
// activation behind it reads the same values rounded or not.
zun_nn_quant fine_range(float fmin, float fmax) { return zun_nn_quant(ZUN_NN_QUANT_TF16, fmin, fmax, true, false); }

class FoldActivationTest : public zun_test_fold_fixture<transform_t> {
protected:
    // in -> sn(op) -> act -> out; sn's output carries `super_range`, act's
    // output has sn's shape.
    void build(zun_nn_op_type op, zun_nn_op_type act, const zun_nn_quant& act_quant,
               zun_nn_data_type act_type = ZUN_NN_INT8, const zun_nn_quant& super_range = range_quant(-3.0f, 5.0f)) {
        zun_test_super_desc setup;
        setup.op = op;
        const bool pool = op == FUSED_MAXPOOL || op == FUSED_AVGPOOL;
        if (pool) {
            setup.weight_scales = {};
            setup.channels = 4;  // the output shape of the input: a 1x1 pool
        }
        g_ = zun_test_super_graph(setup);
        ASSERT_TRUE(g_);
        // A pool reads values of its own output's range.
        if (pool) {
            zun_test_out(g_, "in")->quantization() = super_range;
        }
        // Weights of zeros (a row may write its own): the super op reaches
        // its bias alone, within its output's range, so that the fold may
        // drop the saturation to that range.
        if (zun_nn_tensor* w = zun_test_out(g_, "w")) {
            ASSERT_EQ(w->alloc_storage(), ZUN_NN_SUCCESS);
        }
        zun_test_out(g_, "sn")->quantization() = super_range;
        const zun_test_tensor_desc desc{zun_test_out(g_, "sn")->shape(), act_type, act_quant};
        ASSERT_NE(zun_test_follow_sn(g_, "act", 4, act, desc), nullptr);
    }
    // A FLOAT32 slope per channel on input 1 of the activation.
    void add_slope() {
        const int32_t channels = zun_test_out(g_, "sn")->shape()[1];
        ASSERT_NE(zun_test_feed_constant<float>(g_, "slope", 5, "act", 1, {{}, ZUN_NN_FLOAT32},
                                                std::vector<float>(static_cast<size_t>(channels), 0.25f)),
                  nullptr);
    }
    // The activation is gone and sn writes its former output tensor.
    void expect_folded(zun_nn_fused_activation fused, const zun_nn_quant& quant, zun_nn_data_type type) {
        EXPECT_EQ(g_.graph->get_node_by_name("act"), nullptr);
        EXPECT_EQ(zun_test_pp_record(g_)->get_fused_activation(), fused);
        const zun_nn_tensor* output = zun_test_out(g_, "sn");
        EXPECT_EQ(output->quantization(), quant);
        EXPECT_EQ(output->name(), "act:0");
        EXPECT_EQ(output->get_data_type(), type);
        EXPECT_EQ(g_["out"]->get_tensor(ZUN_NN_PORT_INPUT, 0), output);
        EXPECT_EQ(zun_test_graph_faults(*g_.graph), "");
    }
};

// ---- activations without a port of their own ---------------------------------

struct activation_row {
    std::string name;
    zun_nn_op_type act;
    zun_nn_quant output;      // the activation's output record
    float input_fmax;         // fmax of the super op's output, on a 16-bit grid over +-input_fmax
    zun_nn_data_type type;    // the activation's output type
    bool folds;
    zun_nn_fused_activation fused;
    bool warns;               // the two EXP warnings
};
void PrintTo(const activation_row& row, std::ostream* os) { *os << row.name; }

zun_nn_quant tf16_range(float fmin, float fmax) { return range_quant(fmin, fmax, ZUN_NN_QUANT_TF16); }

// Version-4 limits: SWISH 24, GELU 28, EXP input 7.6246.
const activation_row kActivationRows[] = {
    {"relu", RELU, range_quant(0.0f, 6.0f), 5.0f, ZUN_NN_INT8, true, ZUN_NN_ACT_RELU, false},
    {"sigmoid", SIGMOID, range_quant(0.0f, 1.0f), 6.0f, ZUN_NN_INT8, true, ZUN_NN_ACT_SIGMOID, false},
    {"tanh_int16", TANH, tf16_range(-1.0f, 1.0f), 5.0f, ZUN_NN_INT16, true, ZUN_NN_ACT_TANH, false},
    {"hswish", HSWISH, range_quant(-0.5f, 5.0f), 5.0f, ZUN_NN_INT8, true, ZUN_NN_ACT_HSWISH, false},
    {"swish_at_limit", SWISH, range_quant(-0.5f, 24.0f), 30.0f, ZUN_NN_INT8, true, ZUN_NN_ACT_SWISH, false},
    {"swish_above_limit", SWISH, range_quant(-0.5f, 24.0001f), 5.0f, ZUN_NN_INT8, false, ZUN_NN_ACT_NONE, false},
    {"swish_without_range", SWISH, zun_nn_quant(), 5.0f, ZUN_NN_INT8, false, ZUN_NN_ACT_NONE, false},
    {"gelu_at_limit", GELU, range_quant(-0.5f, 28.0f), 15.0f, ZUN_NN_INT8, true, ZUN_NN_ACT_GELU, false},
    {"gelu_above_limit", GELU, range_quant(-0.5f, 28.01f), 5.0f, ZUN_NN_INT8, false, ZUN_NN_ACT_NONE, false},
    {"exp_small_input", EXP, range_quant(0.0f, 100.0f), 7.6f, ZUN_NN_INT8, true, ZUN_NN_ACT_EXP, false},
    {"exp_large_input", EXP, range_quant(0.0f, 3000.0f), 8.0f, ZUN_NN_INT8, true, ZUN_NN_ACT_EXP, true},
};

class FoldActivationRowTest : public FoldActivationTest, public ::testing::WithParamInterface<activation_row> {};

TEST_P(FoldActivationRowTest, FoldsOrRefuses) {
    const activation_row& row = GetParam();
    build(FUSED_CONVOLUTION, row.act, row.output, row.type, fine_range(-row.input_fmax, row.input_fmax));
    ASSERT_EQ(run(), ZUN_NN_SUCCESS);
    EXPECT_EQ(changed_, row.folds);
    EXPECT_EQ(zun_test::has_text(log_, kExpWarning1), row.warns) << log_;
    EXPECT_EQ(zun_test::has_text(log_, kExpWarning2), row.warns) << log_;
    if (row.folds) {
        expect_folded(row.fused, row.output, row.type);
    } else {
        EXPECT_TRUE(zun_test_unchanged(*g_.graph, before_));
    }
}

INSTANTIATE_TEST_SUITE_P(Activations, FoldActivationRowTest, ::testing::ValuesIn(kActivationRows),
                         [](const ::testing::TestParamInfo<activation_row>& info) { return info.param.name; });

// Folded, a lookup-table activation reads the super op's result before its
// rounding and clamping; the host's reads it after. Grids where that moves
// the activation by more than one output step keep the activation:
// - EXP behind the grid 0.02 ([-2.56, 2.54]) into the grid 0.15 ([-19.2,
//   19.05]): the host tops out at exp(2.54) = 12.68, folded a value of 3
//   would give exp(3) = 20.1 -> 19.05, 42 steps more;
// - SIGMOID behind the 8-bit grid 12 / 255 = 0.047 over [-6, 6] into 1 / 255:
//   half a step is 0.0235, times the slope 0.25 at 0 is 0.0059 = 1.5 output
//   steps;
// - TANH behind a 16-bit grid over [-1, 1] into 2 / 255: tanh(1) = 0.76,
//   folded a value of 3 gives tanh(3) = 0.995, 30 steps more.
// The same SIGMOID behind a 16-bit grid over [-6, 6] folds: half a step is
// 9.2e-5 (2.3e-5 after the slope), and beyond 6 it moves by at most
// 1 - sigmoid(6) = 0.0025, below the output step 0.0039.
struct grid_row {
    const char* name;
    zun_nn_op_type act;
    zun_nn_quant super;  // the super op's output
    zun_nn_quant output;
    bool folds;
};
void PrintTo(const grid_row& row, std::ostream* os) { *os << row.name; }

class FoldActivationGridTest : public FoldActivationTest, public ::testing::WithParamInterface<grid_row> {};

TEST_P(FoldActivationGridTest, FoldsOnlyWhereRoundingAndClampingDropNothing) {
    const grid_row& row = GetParam();
    build(FUSED_CONVOLUTION, row.act, row.output, ZUN_NN_INT8, row.super);
    ASSERT_EQ(run(), ZUN_NN_SUCCESS);
    EXPECT_EQ(changed_, row.folds);
    if (row.folds) {
        EXPECT_EQ(g_.graph->get_node_by_name("act"), nullptr);
    } else {
        EXPECT_TRUE(zun_test_unchanged(*g_.graph, before_));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Grids, FoldActivationGridTest,
    ::testing::Values(grid_row{"exp_behind_a_narrow_grid", EXP, zun_test_accel::scaled(ZUN_NN_QUANT_TF8, 0.02f, 0),
                               zun_test_accel::scaled(ZUN_NN_QUANT_TF8, 0.15f, 0), false},
                      grid_row{"sigmoid_behind_a_coarse_grid", SIGMOID, range_quant(-6.0f, 6.0f),
                               range_quant(0.0f, 1.0f), false},
                      grid_row{"tanh_behind_a_narrow_grid", TANH, fine_range(-1.0f, 1.0f), range_quant(-1.0f, 1.0f),
                               false},
                      grid_row{"sigmoid_behind_a_fine_wide_grid", SIGMOID, fine_range(-6.0f, 6.0f),
                               range_quant(0.0f, 1.0f), true}),
    [](const ::testing::TestParamInfo<grid_row>& info) { return info.param.name; });

// A fold behind each kind of super op (PRELU aside).
class FoldActivationSuperTest : public FoldActivationTest, public ::testing::WithParamInterface<zun_nn_op_type> {};

TEST_P(FoldActivationSuperTest, RelaysAfterEverySuperOp) {
    build(GetParam(), SIGMOID, range_quant(0.0f, 1.0f), ZUN_NN_INT8, fine_range(-6.0f, 6.0f));
    ASSERT_EQ(run(), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed_);
    expect_folded(ZUN_NN_ACT_SIGMOID, range_quant(0.0f, 1.0f), ZUN_NN_INT8);
}

INSTANTIATE_TEST_SUITE_P(SuperOps, FoldActivationSuperTest,
                         ::testing::Values(FUSED_CONVOLUTION, FUSED_DECONV, FUSED_GEMM, FUSED_ELEM_ADD,
                                           FUSED_ELEM_SUB, FUSED_ELEM_MUL, FUSED_ELEM_DIV, FUSED_MAXPOOL,
                                           FUSED_AVGPOOL));

// (type of the super op's output, 0, its fmax 5, signed, not symmetric):
// scale 5 / 255, offset 0 - qmin = 128, range [0, 5]. The super op's own
// record holds -3.01 .. 4.99 (offset 32 at 8 / 255), so nothing it saturated
// is lost.
TEST_F(FoldActivationTest, ReluWithoutRangeTakesTheSuperOpsUpperEnd) {
    build(FUSED_CONVOLUTION, RELU, zun_nn_quant(), ZUN_NN_INT8,
          zun_nn_quant(ZUN_NN_QUANT_TF8, -3.0f, 5.0f, true, 32, 8.0f / 255.0f, false));
    zun_test_out(g_, "act")->quantization().encoding.fmin = kNaN;
    ASSERT_EQ(run(), ZUN_NN_SUCCESS);
    const zun_nn_quant expected(ZUN_NN_QUANT_TF8, 0.0f, 5.0f, true, false);
    expect_folded(ZUN_NN_ACT_RELU, expected, ZUN_NN_INT8);
    const zun_nn_quant& folded = zun_test_out(g_, "sn")->quantization();
    EXPECT_EQ(folded.type, ZUN_NN_QUANT_TF8);
    EXPECT_TRUE(folded.is_signed);
    EXPECT_EQ(folded.encoding.offset, 128);
    EXPECT_FLOAT_EQ(folded.encoding.fmin, 0.0f);
    EXPECT_FLOAT_EQ(folded.encoding.fmax, 5.0f);
    EXPECT_FLOAT_EQ(folded.encoding.scale, 5.0f / 255.0f);
}

// The record holds one activation: a SIGMOID after a super op that already
// applies RELU computes sigmoid(relu(x)) (0.5 at x = -2), which a record
// saying SIGMOID alone would turn into sigmoid(-2) = 0.1192; the pair stays.
TEST_F(FoldActivationTest, SuperOpWithAnActivationKeepsIt) {
    build(FUSED_CONVOLUTION, SIGMOID, range_quant(0.0f, 1.0f));
    ASSERT_EQ(zun_test_pp_record(g_)->set_fused_activation(ZUN_NN_ACT_RELU), ZUN_NN_SUCCESS);
    ASSERT_EQ(run(), ZUN_NN_SUCCESS);
    expect_untouched();
}

// RELU after RELU changes nothing: it folds.
TEST_F(FoldActivationTest, ReluAfterReluFolds) {
    build(FUSED_CONVOLUTION, RELU, range_quant(0.0f, 6.0f));
    ASSERT_EQ(zun_test_pp_record(g_)->set_fused_activation(ZUN_NN_ACT_RELU), ZUN_NN_SUCCESS);
    ASSERT_EQ(run(), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed_);
    expect_folded(ZUN_NN_ACT_RELU, range_quant(0.0f, 6.0f), ZUN_NN_INT8);
}

TEST_F(FoldActivationTest, ClipHandsItsRangeToTheRecord) {
    build(FUSED_CONVOLUTION, CLIP, range_quant(-1.5f, 2.5f));
    zun_test_record<zun_nn_clip_properties>(g_, "act")->clip_range() = {-1.5f, 2.5f};
    ASSERT_EQ(run(), ZUN_NN_SUCCESS);
    expect_folded(ZUN_NN_ACT_CLIP, range_quant(-1.5f, 2.5f), ZUN_NN_INT8);
    EXPECT_EQ(zun_test_pp_record(g_)->get_clip_range(), (zun_nn_float_range{-1.5f, 2.5f}));
}

// What the chain stores for a convolution result `real`, worked from the
// records: with the CLIP still there, sn's record quantizes `real`, the
// CLIP clamps it and its output record quantizes the result; folded, sn
// clamps and writes the CLIP's record directly.
int clipped_store(const zun_test_graph& g, float real, const zun_nn_float_range& clip) {
    float value = real;
    int q = 0;
    const zun_nn_quant& own = zun_test_out(g, "sn")->quantization();
    if (g.graph->get_node_by_name("act") != nullptr) {
        own.quantize(value, q);
        value = (static_cast<float>(q) + static_cast<float>(own.encoding.offset)) * own.encoding.scale;
    }
    value = std::min(std::max(value, clip.min), clip.max);
    const zun_nn_quant& last = g.graph->get_node_by_name("act") != nullptr ? zun_test_out(g, "act")->quantization()
                                                                            : own;
    last.quantize(value, q);
    return q;
}

struct clamp_row {
    std::string name;
    zun_nn_quant super_range;  // sn's own output
    int stored;                // for 3.0, before and after
    bool folds;
};
void PrintTo(const clamp_row& row, std::ostream* os) { *os << row.name; }

class FoldActivationClampTest : public FoldActivationTest, public ::testing::WithParamInterface<clamp_row> {};

// CLIP [0, 6] writing 0 .. 6.375 at 0.025 (offset 128). Folded, 3.0 stores
// 120 - 128 = -8.
TEST_P(FoldActivationClampTest, KeepsWhatTheSuperOpSaturated) {
    const clamp_row& row = GetParam();
    build(FUSED_CONVOLUTION, CLIP, zun_test_accel::scaled(ZUN_NN_QUANT_TF8, 0.025f, 128), ZUN_NN_INT8, row.super_range);
    const zun_nn_float_range clip{0.0f, 6.0f};
    zun_test_record<zun_nn_clip_properties>(g_, "act")->clip_range() = clip;
    EXPECT_EQ(clipped_store(g_, 3.0f, clip), row.stored);
    ASSERT_EQ(run(), ZUN_NN_SUCCESS);
    EXPECT_EQ(g_.graph->get_node_by_name("act") == nullptr, row.folds);
    EXPECT_EQ(clipped_store(g_, 3.0f, clip), row.stored);
    EXPECT_EQ(zun_test_graph_faults(*g_.graph), "");
}

// At 0.01 the super op holds only -1.28 .. 1.27: 3.0 reaches the CLIP as
// 1.27, 50.8 -> 51 - 128. At 0.05 it holds -6.4 .. 6.35.
INSTANTIATE_TEST_SUITE_P(
    Ranges, FoldActivationClampTest,
    ::testing::Values(clamp_row{"super_op_saturates", zun_test_accel::scaled(ZUN_NN_QUANT_TF8, 0.01f, 0), -77, false},
                      clamp_row{"super_op_holds_the_clip", zun_test_accel::scaled(ZUN_NN_QUANT_TF8, 0.05f, 0), -8,
                                true}),
    [](const ::testing::TestParamInfo<clamp_row>& info) { return info.param.name; });

// ---- PRELU --------------------------------------------------------------------

TEST_F(FoldActivationTest, PreluSlopeMovesToThePostProcessPort) {
    build(FUSED_CONVOLUTION, PRELU, range_quant(-1.0f, 5.0f));
    add_slope();
    const zun_nn_tensor* slope = zun_test_out(g_, "slope");
    ASSERT_EQ(run(), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed_);
    expect_folded(ZUN_NN_ACT_PRELU, range_quant(-1.0f, 5.0f), ZUN_NN_INT8);
    EXPECT_EQ(zun_test_pp_producer(g_), g_["slope"]);
    EXPECT_EQ(zun_nn_helper::get_pp_tensor(*g_["sn"]), slope);
}

// The second multiplier of a CUSTOM_PRELU has no reader left and goes too.
TEST_F(FoldActivationTest, CustomPreluLeavesNoOrphanConstant) {
    build(FUSED_DECONV, CUSTOM_PRELU, range_quant(-1.0f, 5.0f));
    add_slope();
    ASSERT_NE(zun_test_feed_constant<float>(g_, "b", 6, "act", 2, {{}, ZUN_NN_FLOAT32}, {1.0f, 1.0f}), nullptr);
    ASSERT_EQ(run(), ZUN_NN_SUCCESS);
    expect_folded(ZUN_NN_ACT_PRELU, range_quant(-1.0f, 5.0f), ZUN_NN_INT8);
    EXPECT_EQ(zun_test_pp_producer(g_), g_["slope"]);
    EXPECT_EQ(g_.graph->get_node_by_name("b"), nullptr);
}

// Kept as the pass has always behaved: the refusal leaves the flag set.
TEST_F(FoldActivationTest, PreluAfterGemmStaysWithChangedSet) {
    build(FUSED_GEMM, PRELU, range_quant(-1.0f, 5.0f));
    add_slope();
    ASSERT_EQ(run(), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed_);
    EXPECT_TRUE(zun_test_unchanged(*g_.graph, before_));
}

TEST_F(FoldActivationTest, PreluOnTakenPostProcessPortIsRefused) {
    build(FUSED_CONVOLUTION, PRELU, range_quant(-1.0f, 5.0f));
    add_slope();
    ASSERT_GE(zun_test_put_pp(g_, {0.0f, 0.0f, 1.0f, 1.0f}), 0);
    ASSERT_EQ(run(), ZUN_NN_SUCCESS);
    EXPECT_FALSE(changed_);
    EXPECT_TRUE(zun_test_unchanged(*g_.graph, before_));
}

// A port fed by a node that is not a constant must not get a second
// producer.
TEST_F(FoldActivationTest, PreluOnPortFedByAnOperatorIsRefused) {
    build(FUSED_CONVOLUTION, PRELU, range_quant(-1.0f, 5.0f));
    add_slope();
    ASSERT_NE(zun_test_add_input(g_, "other", 7, {{1, 4, 1, 1}, ZUN_NN_FLOAT32}), nullptr);
    const int pp_input = g_["sn"]->port_index(ZUN_NN_PORT_INPUT, zun_nn_helper::get_pp_port(*g_["sn"]));
    ASSERT_EQ(zun_test_connect(g_, "other", 0, "sn", pp_input), 0);
    ASSERT_EQ(run(), ZUN_NN_SUCCESS);
    EXPECT_FALSE(changed_);
    EXPECT_TRUE(zun_test_unchanged(*g_.graph, before_));
    EXPECT_EQ(zun_test_graph_faults(*g_.graph), "");
}

TEST_F(FoldActivationTest, PreluWithoutSlopeGivesFive) {
    build(FUSED_CONVOLUTION, PRELU, range_quant(-1.0f, 5.0f));
    EXPECT_EQ(run(), ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(zun_test_unchanged(*g_.graph, before_));
}

struct pool_origin_row {
    std::string name;
    bool generated;
    zun_nn_op_type origin;  // before
    bool same_shape;
    zun_nn_op_type expected;
};
void PrintTo(const pool_origin_row& row, std::ostream* os) { *os << row.name; }

const pool_origin_row kPoolOriginRows[] = {
    {"generated_1x1", true, UNKNOWN, true, PRELU},
    {"user_pool", false, UNKNOWN, true, UNKNOWN},
    {"known_origin", true, MAXPOOL, true, MAXPOOL},
    {"resizing_pool", true, UNKNOWN, false, UNKNOWN},
};

class FoldActivationPoolOriginTest : public FoldActivationTest,
                                     public ::testing::WithParamInterface<pool_origin_row> {};

TEST_P(FoldActivationPoolOriginTest, GeneratedMaxPoolRecordsPrelu) {
    const pool_origin_row& row = GetParam();
    build(FUSED_MAXPOOL, PRELU, range_quant(-1.0f, 5.0f));
    add_slope();
    g_["sn"]->compiler_generated() = row.generated;
    g_["sn"]->set_original_op(row.origin);
    if (!row.same_shape) {
        zun_test_out(g_, "sn")->shape() = {1, 4, 2, 2};
    }
    ASSERT_EQ(run(), ZUN_NN_SUCCESS);
    EXPECT_EQ(zun_test_pp_producer(g_), g_["slope"]);
    EXPECT_EQ(g_["sn"]->get_original_op(), row.expected);
    EXPECT_EQ(zun_test_pp_record(g_)->get_fused_activation(), ZUN_NN_ACT_PRELU);
}

INSTANTIATE_TEST_SUITE_P(Pools, FoldActivationPoolOriginTest, ::testing::ValuesIn(kPoolOriginRows),
                         [](const ::testing::TestParamInfo<pool_origin_row>& info) { return info.param.name; });

// A 1x1 max pool reading values of its own output's grid rounds nothing
// before the slope: it takes a PReLU onto a finer output grid, where a half
// step of its own grid, carried by the slope 1 of the positive side, is
// more than a step of the output. The rescaling the requantizer holds for
// the pool's step over the output's must keep every value within a step.
struct pool_grid_row {
    std::string name;
    zun_nn_quant in;   // the pool's input record
    zun_nn_quant sn;   // the pool's output record
    zun_nn_quant out;  // the PReLU's output record
    bool folds;
};
void PrintTo(const pool_grid_row& row, std::ostream* os) { *os << row.name; }

zun_nn_quant step_quant(float scale) { return zun_nn_quant(ZUN_NN_QUANT_TF8, scale, 0, true, false); }

// 0.05 over 0.02: half a step of 0.05 is 1.25 output steps, but the pool's
// values lie on the 0.05 grid; 2.5 is held as 40960 / 2^14 exactly. Read
// from a 0.04 grid, the pool rounds onto 0.05 and the slope carries it. A
// pool step of 1.0 over an output step of 1e-5 (100000) exceeds the
// requantizer's largest mantissa 65535 at shift 0: no rescaling holds it.
const pool_grid_row kPoolGridRows[] = {
    {"reads_its_own_grid", step_quant(0.05f), step_quant(0.05f), step_quant(0.02f), true},
    {"reads_another_grid", step_quant(0.04f), step_quant(0.05f), step_quant(0.02f), false},
    {"ratio_beyond_the_requantizer", step_quant(1.0f), step_quant(1.0f), step_quant(1e-5f), false},
};

class FoldActivationPoolGridTest : public FoldActivationTest, public ::testing::WithParamInterface<pool_grid_row> {};

TEST_P(FoldActivationPoolGridTest, FoldsWhereNothingRoundsBeforeTheSlope) {
    const pool_grid_row& row = GetParam();
    build(FUSED_MAXPOOL, PRELU, row.out, ZUN_NN_INT8, row.sn);
    zun_test_out(g_, "in")->quantization() = row.in;
    add_slope();
    ASSERT_EQ(run(), ZUN_NN_SUCCESS);
    EXPECT_EQ(g_.graph->get_node_by_name("act") == nullptr, row.folds);
    if (row.folds) {
        expect_folded(ZUN_NN_ACT_PRELU, row.out, ZUN_NN_INT8);
    }
}

INSTANTIATE_TEST_SUITE_P(Pools, FoldActivationPoolGridTest, ::testing::ValuesIn(kPoolGridRows),
                         [](const ::testing::TestParamInfo<pool_grid_row>& info) { return info.param.name; });

// ---- the pass -------------------------------------------------------------------

// A later refusal does not hide an earlier fold.
TEST_F(FoldActivationTest, RefusedMatchKeepsEarlierFoldReported) {
    zun_test_graph g = zun_test_kit_build(
        {{"in", 0, INPUT_NODE, NOP, {{1, 4, 4, 4}, ZUN_NN_INT8}},
         {"p", 1, OP_NODE, FUSED_MAXPOOL, {{1, 4, 4, 4}, ZUN_NN_INT16, fine_range(-5.0f, 5.0f)}},
         {"t", 2, OP_NODE, TANH, {{1, 4, 4, 4}, ZUN_NN_INT8, range_quant(-1.0f, 1.0f)}},
         {"q", 3, OP_NODE, FUSED_AVGPOOL, {{1, 4, 4, 4}, ZUN_NN_INT8, range_quant(-3.0f, 3.0f)}},
         {"w", 4, OP_NODE, SWISH, {{1, 4, 4, 4}, ZUN_NN_INT8, range_quant(0.0f, 30.0f)}},
         {"out", 5, OUTPUT_NODE}},
        {{"in", "p", "t", "q", "w", "out"}});
    ASSERT_TRUE(g);
    bool changed = false;
    // Matches come by root alternative: TANH (folded) before SWISH (above
    // its limit).
    ASSERT_EQ(zun_test_run_transform(transform_, *g.graph, changed), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);
    EXPECT_EQ(g.graph->get_node_by_name("t"), nullptr);
    EXPECT_NE(g.graph->get_node_by_name("w"), nullptr);
}

TEST_F(FoldActivationTest, ActivationWithoutRuleGivesTwo) {
    build(FUSED_CONVOLUTION, RELUX, range_quant(0.0f, 6.0f));
    zun_nn_sub_graph match;
    match.add(g_["sn"]);
    match.add(g_["act"]);
    bool changed = false;
    EXPECT_EQ(transform_.transform_subgraph(match, *g_.graph, changed), ZUN_NN_ERR_UNSUPPORTED);
}

TEST_F(FoldActivationTest, MissingNodeGivesFive) {
    build(FUSED_CONVOLUTION, SIGMOID, range_quant(0.0f, 1.0f));
    zun_nn_sub_graph match;
    match.add(g_["sn"]);
    bool changed = false;
    EXPECT_EQ(transform_.transform_subgraph(match, *g_.graph, changed), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(changed);
}

// ---- a convolution that pools its own output ----------------------------------

// One 2x2 window of the convolution's results through the chain as it
// stands: with the activation still a node it acts on the pooled value; once
// folded, the fused record activates every tap and pools after.
float act_value(zun_nn_fused_activation act, float x) {
    switch (act) {
    case ZUN_NN_ACT_RELU:
        return std::max(x, 0.0f);
    case ZUN_NN_ACT_HSWISH:
        return x * std::min(std::max(x + 3.0f, 0.0f), 6.0f) / 6.0f;
    default:
        return x;
    }
}
float pooled(zun_nn_op_type pooling, const std::vector<float>& taps) {
    if (pooling == MAXPOOL) {
        return *std::max_element(taps.begin(), taps.end());
    }
    float sum = 0.0f;
    for (float tap : taps) {
        sum += tap;
    }
    return sum / static_cast<float>(taps.size());
}

struct pooled_row {
    std::string name;
    zun_nn_op_type pooling;
    zun_nn_op_type act;
    zun_nn_fused_activation fused;
    zun_nn_quant act_quant;
    std::vector<float> window;
    float value;  // act(pool(window)), by hand
    bool folds;
};
void PrintTo(const pooled_row& row, std::ostream* os) { *os << row.name; }

class FoldActivationPooledTest : public FoldActivationTest, public ::testing::WithParamInterface<pooled_row> {
protected:
    float chain_value(const pooled_row& row) const {
        if (g_.graph->get_node_by_name("act") != nullptr) {
            return act_value(row.fused, pooled(row.pooling, row.window));
        }
        std::vector<float> taps = row.window;
        for (float& tap : taps) {
            tap = act_value(zun_test_pp_record(g_)->get_fused_activation(), tap);
        }
        return pooled(row.pooling, taps);
    }
};

TEST_P(FoldActivationPooledTest, ActivatesThePooledValue) {
    const pooled_row& row = GetParam();
    build(FUSED_CONVOLUTION, row.act, row.act_quant);
    ASSERT_EQ(zun_test_pp_record(g_)->set_fused_pooling_type(row.pooling), ZUN_NN_SUCCESS);
    ASSERT_EQ(zun_test_pp_record(g_)->set_fused_pooling_shape({2, 2}), ZUN_NN_SUCCESS);
    EXPECT_FLOAT_EQ(chain_value(row), row.value);
    ASSERT_EQ(run(), ZUN_NN_SUCCESS);
    EXPECT_EQ(changed_, row.folds);
    EXPECT_EQ(g_.graph->get_node_by_name("act") == nullptr, row.folds);
    EXPECT_FLOAT_EQ(chain_value(row), row.value);
}

// relu(avg(-4, 2, 2, 2)) = relu(0.5) = 0.5; relus first: 6 / 4 = 1.5.
// hswish(max(-3, -1.5, -3, -3)) = -1.5 x 1.5 / 6 = -0.375; hswish first:
// max(0, -0.375) = 0. A RELU under a max gives max(0, ...) either way.
INSTANTIATE_TEST_SUITE_P(
    Poolings, FoldActivationPooledTest,
    ::testing::Values(pooled_row{"relu_after_average_stays", AVGPOOL, RELU, ZUN_NN_ACT_RELU, range_quant(0.0f, 6.0f),
                                 {-4.0f, 2.0f, 2.0f, 2.0f}, 0.5f, false},
                      pooled_row{"hswish_after_max_stays", MAXPOOL, HSWISH, ZUN_NN_ACT_HSWISH,
                                 range_quant(-0.5f, 5.0f), {-3.0f, -1.5f, -3.0f, -3.0f}, -0.375f, false},
                      pooled_row{"relu_after_max_folds", MAXPOOL, RELU, ZUN_NN_ACT_RELU, range_quant(0.0f, 6.0f),
                                 {-4.0f, -2.0f, 1.5f, -3.0f}, 1.5f, true}),
    [](const ::testing::TestParamInfo<pooled_row>& info) { return info.param.name; });

}  // namespace
