/*
 * Tests a graph pass that moves a pooling of factor 2 per axis from a pool node into the
 * convolution "sn" before it. The shared fixture builds a small graph, writes the pool's window
 * into its record and hands a compiler to the pass; each graph test then adjusts one thing, runs
 * the pass and reads the records, shapes and edges back. Tables of rows drive the folding,
 * saturation, refusal and partial window cases, with single tests for the other refusals and
 * failures. The last suite calls the factor computation directly, without a graph.
 */
#include "transforms/accelerator/folding/zun_nn_graph_transform_ixo_fold_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ir/nodes/properties/zun_nn_pool_properties.h"
#include "ir/nodes/properties/zun_nn_super_conv_properties.h"
#include "ir/nodes/properties/zun_nn_super_pool_properties.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_helper_nodes.h"
#include "tests/transforms/accelerator/folding/zun_test_super_folds.h"

namespace {

using transform_t = zun_nn_graph_transform_ixo_fold_pool;

// Both texts are searched for in the log the pass writes, so a change of wording there has to be
// repeated here.
const char* const kNot2d = "Inline pooling only supported for the 2D case";
const char* const kOdd = "Max pool that doesn't have stride=kernel size or odd kx/ky isn't supported. Skip folding";

// in {1, 4, 4, 4} -> sn (1x1, stride 1, out {1, 2, 4, 4}) -> pool -> out
struct pool_desc {
    // The defaults describe a pool that folds completely: (4 - 2) / 2 + 1 = 2 per axis, the same
    // case as the maxpool_2x2 row. A test that changes one thing on top of them and sees no fold
    // therefore knows the cause.
    zun_nn_op_type op = MAXPOOL;
    std::vector<int> kernel = {2, 2};
    std::vector<int> stride = {2, 2};
    zun_nn_tensor_shape output = {1, 2, 2, 2};
};

class FoldPoolTest : public zun_test_fold_fixture<transform_t> {
protected:
    // Replaces the graph on each call, so a test may build repeatedly in one body. Version 4 and
    // the compiler are set again too, which means a test that wants another version or no compiler
    // has to change it afterwards. The function returns void because ASSERT macros need that.
    void build(const pool_desc& d) {
        g_ = zun_test_super_graph(zun_test_super_desc());
        ASSERT_TRUE(g_);
        ASSERT_NE(zun_test_follow_sn(g_, "pool", 4, d.op, {d.output, ZUN_NN_INT8, zun_test_tf8(1.0f)}), nullptr);
        for (int port : {0, 1}) {
            g_["pool"]->set_shape_annotation(port, zun_test::annotation({0, 1, 2, 3}));
        }
        // The window is written without checking it against the output shape, which lets the
        // refusal rows describe windows with three entries or a single stride.
        pool_record()->kernel() = d.kernel;
        pool_record()->stride() = d.stride;
        pool_record()->dilation() = {1, 1};
        zun_test_set_version(compiler_, 4);
        // The pass gets the address of a fixture member, so a version set after this call still
        // reaches it.
        transform_.set_compiler_internal(&compiler_);
    }
    // Looks the node up by name at each call, so use it only while the pool is still in the graph.
    zun_nn_pool_properties* pool_record() { return zun_test_record<zun_nn_pool_properties>(g_, "pool"); }

    zun_test_options_compiler compiler_;
};

// One pool that folds, with what must be found afterwards. An axis gets factor 2 where kernel and
// stride are both even, otherwise 1, and the pool keeps kernel / factor and stride / factor.
// Kernel {3, 2} with stride {3, 2} gives factors {1, 2} and leaves a {3, 1} window with stride {3,
// 1}. The last two fields are not read when `removed` is set.
struct fold_row {
    std::string name;
    pool_desc pool;
    bool fused_activation;  // a super pool with post-processing
    zun_nn_op_type pooling;
    zun_nn_tensor_shape factors;
    zun_nn_tensor_shape conv_output;
    bool removed;
    std::vector<int> kernel;  // of the pool that stays
    std::vector<int> stride;
};
// GoogleTest finds this overload by argument type and prints the row's name instead of its raw
// bytes when a case fails. It has to stay in the namespace of the row type.
void PrintTo(const fold_row& row, std::ostream* os) { *os << row.name; }

// Fills the struct by position, so the argument order here must follow the order of its fields.
pool_desc pool_of(zun_nn_op_type op, std::vector<int> kernel, std::vector<int> stride, zun_nn_tensor_shape output) {
    return {op, std::move(kernel), std::move(stride), std::move(output)};
}

// Output extents of the 4x4 convolution output: (4 - k) / s + 1; the
// convolution's own output is 4 / f.
const fold_row kFoldRows[] = {
    {"maxpool_2x2", pool_of(MAXPOOL, {2, 2}, {2, 2}, {1, 2, 2, 2}), false, MAXPOOL, {2, 2}, {1, 2, 2, 2}, true, {},
     {}},
    {"avgpool_1x2", pool_of(AVGPOOL, {1, 2}, {1, 2}, {1, 2, 4, 2}), false, AVGPOOL, {1, 2}, {1, 2, 4, 2}, true, {},
     {}},
    {"maxpool_3x2_reduced", pool_of(MAXPOOL, {3, 2}, {3, 2}, {1, 2, 1, 2}), false, MAXPOOL, {1, 2}, {1, 2, 4, 2},
     false, {3, 1}, {3, 1}},
    {"avgpool_4x4_reduced", pool_of(AVGPOOL, {4, 4}, {4, 4}, {1, 2, 1, 1}), false, AVGPOOL, {2, 2}, {1, 2, 2, 2},
     false, {2, 2}, {2, 2}},
    {"fused_avgpool_2x2", pool_of(FUSED_AVGPOOL, {2, 2}, {2, 2}, {1, 2, 2, 2}), false, AVGPOOL, {2, 2},
     {1, 2, 2, 2}, true, {}, {}},
    {"fused_maxpool_with_activation", pool_of(FUSED_MAXPOOL, {2, 2}, {2, 2}, {1, 2, 2, 2}), true, MAXPOOL, {2, 2},
     {1, 2, 2, 2}, false, {1, 1}, {1, 1}},
    // The pool strides further than it pools: what is left of its stride
    // keeps it (window 1, stride 2).
    {"stride_beyond_kernel", pool_of(MAXPOOL, {2, 2}, {4, 4}, {1, 2, 1, 1}), false, MAXPOOL, {2, 2}, {1, 2, 2, 2},
     false, {1, 1}, {2, 2}},
    {"odd_stride_axis", pool_of(MAXPOOL, {2, 2}, {2, 1}, {1, 2, 2, 3}), false, MAXPOOL, {2, 1}, {1, 2, 2, 4}, false,
     {1, 2}, {1, 1}},
};

// The fixture already is a GoogleTest test class, so the parameter comes in through
// WithParamInterface; TestWithParam would add a second Test base.
class FoldPoolRowTest : public FoldPoolTest, public ::testing::WithParamInterface<fold_row> {};

TEST_P(FoldPoolRowTest, ConvolutionPools) {
    const fold_row& row = GetParam();
    build(row.pool);
    if (row.fused_activation) {
        // With window and stride both reduced to 1 the pool would have nothing left to do, but the
        // activation still has to be applied, so the node must stay.
        zun_test_record<zun_nn_super_pool_properties>(g_, "pool")->set_fused_activation(ZUN_NN_ACT_RELU);
    }
    // Taken before the run because the pool node may be gone afterwards. Where it goes, the
    // convolution must end up with this very tensor object, not a copy; where it stays, the tensor
    // must keep its shape.
    const zun_nn_tensor* pooled = zun_test_out(g_, "pool");
    ASSERT_EQ(run(), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed_);
    const zun_nn_postprocess_properties* record = zun_test_pp_record(g_);
    // The fused pool variants are recorded under the plain type: FUSED_AVGPOOL in the node becomes
    // AVGPOOL in the convolution's record.
    EXPECT_EQ(record->get_fused_pooling_type(), row.pooling);
    EXPECT_EQ(record->get_fused_pooling_shape(), row.factors);
    if (row.removed) {
        EXPECT_EQ(g_.graph->get_node_by_name("pool"), nullptr);
        EXPECT_EQ(zun_test_out(g_, "sn"), pooled);
        // The complete edge list is compared, so a leftover edge of the removed pool fails the
        // test as well as a missing link from the convolution to the output.
        EXPECT_EQ(zun_test_edges(*g_.graph), (std::vector<std::string>{"in:0->sn:0", "w:0->sn:1", "sn:0->out:0"}));
    } else {
        // The remaining window works on the smaller map and must give the old output. For the 4x4
        // average pool the convolution now yields 2x2, and a 2x2 window with stride 2 turns that
        // into (2 - 2) / 2 + 1 = 1 per axis, as before.
        EXPECT_EQ(pool_record()->kernel(), row.kernel);
        EXPECT_EQ(pool_record()->stride(), row.stride);
        EXPECT_EQ(pooled->shape(), row.pool.output);
    }
    EXPECT_TRUE(zun_test_out(g_, "sn")->valid_shape());
    EXPECT_EQ(zun_test_out(g_, "sn")->shape(), row.conv_output);
    EXPECT_EQ(zun_test_graph_faults(*g_.graph), "");
}

// The name becomes part of the test name, so it has to be unique within the table and consist of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Pools, FoldPoolRowTest, ::testing::ValuesIn(kFoldRows),
                         [](const ::testing::TestParamInfo<fold_row>& info) { return info.param.name; });

// The convolution's output record C (INT8 on `conv_step`) against the
// pool's (on `pool_step`): the host pools C's saturated and rounded values,
// the fused pooling the activated ones.
struct record_row {
    // Folding an average also depends on the rounding error, at most half a step. With 0.04 before
    // 0.1 the error of 0.02 stays below half of the pool's step, 0.05, and the pool folds; with
    // the steps swapped it does not.
    std::string name;
    pool_desc pool;
    float conv_step;
    float pool_step;
    zun_nn_fused_activation before;
    bool folded;
    zun_nn_fused_activation after;
    zun_nn_float_range clip;  // read where `after` is a CLIP
};
void PrintTo(const record_row& row, std::ostream* os) { *os << row.name; }

// C on 0.04 holds -5.12 .. 5.08; on 0.1, -12.8 .. 12.7.
const record_row kRecordRows[] = {
    // The average of clamped values: the clamp goes into the convolution.
    {"avgpool_behind_narrow_record", pool_of(AVGPOOL, {2, 2}, {2, 2}, {1, 2, 2, 2}), 0.04f, 0.1f, ZUN_NN_ACT_NONE,
     true, ZUN_NN_ACT_CLIP, {-5.12f, 5.08f}},
    {"avgpool_after_relu", pool_of(AVGPOOL, {2, 2}, {2, 2}, {1, 2, 2, 2}), 0.04f, 0.1f, ZUN_NN_ACT_RELU, true,
     ZUN_NN_ACT_CLIP, {0.0f, 5.08f}},
    // A max pool that goes drops C, which clamps what the pool's record holds.
    {"maxpool_behind_narrow_record", pool_of(MAXPOOL, {2, 2}, {2, 2}, {1, 2, 2, 2}), 0.04f, 0.1f, ZUN_NN_ACT_NONE,
     true, ZUN_NN_ACT_CLIP, {-5.12f, 5.08f}},
    // C holds what the pool's record holds: nothing to carry.
    {"maxpool_behind_covering_record", pool_of(MAXPOOL, {2, 2}, {2, 2}, {1, 2, 2, 2}), 0.1f, 0.1f, ZUN_NN_ACT_NONE,
     true, ZUN_NN_ACT_NONE, {}},
    // A max pool that stays reads C: the maximum commutes with its clamp.
    {"reduced_maxpool_behind_narrow_record", pool_of(MAXPOOL, {3, 2}, {3, 2}, {1, 2, 1, 2}), 0.04f, 0.1f,
     ZUN_NN_ACT_NONE, true, ZUN_NN_ACT_NONE, {}},
    // Rounding onto 0.1 moves the average by up to 0.05, beyond half of 0.04.
    {"avgpool_behind_coarser_record", pool_of(AVGPOOL, {2, 2}, {2, 2}, {1, 2, 2, 2}), 0.1f, 0.04f, ZUN_NN_ACT_NONE,
     false, ZUN_NN_ACT_NONE, {}},
    // A sigmoid holds no clamp of its own.
    {"avgpool_after_sigmoid", pool_of(AVGPOOL, {2, 2}, {2, 2}, {1, 2, 2, 2}), 0.04f, 0.1f, ZUN_NN_ACT_SIGMOID, false,
     ZUN_NN_ACT_SIGMOID, {}},
};

class FoldPoolRecordTest : public FoldPoolTest, public ::testing::WithParamInterface<record_row> {};

TEST_P(FoldPoolRecordTest, KeepsTheConvolutionsSaturation) {
    const record_row& row = GetParam();
    build(row.pool);
    // INT8 grids of -128 .. 127 steps.
    zun_test_out(g_, "sn")->quantization() = zun_nn_quant(ZUN_NN_QUANT_TF8, row.conv_step, 0, true, false);
    zun_test_out(g_, "pool")->quantization() = zun_nn_quant(ZUN_NN_QUANT_TF8, row.pool_step, 0, true, false);
    // The record is fetched once and read again after the run, so this test relies on the pass
    // editing it in place.
    zun_nn_postprocess_properties* record = zun_test_pp_record(g_);
    ASSERT_EQ(record->set_fused_activation(row.before), ZUN_NN_SUCCESS);
    ASSERT_EQ(run(), ZUN_NN_SUCCESS);
    EXPECT_EQ(changed_, row.folded);
    // NOP as the pooling type means that the convolution does no pooling.
    EXPECT_EQ(record->get_fused_pooling_type() != NOP, row.folded);
    EXPECT_EQ(record->get_fused_activation(), row.after);
    if (row.after == ZUN_NN_ACT_CLIP) {
        // The bounds are products of a float step and -128 or 127, so they are compared with a
        // small tolerance.
        EXPECT_NEAR(record->get_clip_range().min, row.clip.min, 1e-5);
        EXPECT_NEAR(record->get_clip_range().max, row.clip.max, 1e-5);
    }
    EXPECT_EQ(zun_test_graph_faults(*g_.graph), "");
}

INSTANTIATE_TEST_SUITE_P(Records, FoldPoolRecordTest, ::testing::ValuesIn(kRecordRows),
                         [](const ::testing::TestParamInfo<record_row>& info) { return info.param.name; });

struct refusal_row {
    std::string name;
    pool_desc pool;
    std::string message;  // info text; may be empty
};
void PrintTo(const refusal_row& row, std::ostream* os) { *os << row.name; }

// The first two rows have no axis on which kernel and stride are both even, which leaves factors
// {1, 1} and nothing to fold. The other two fail earlier, because kernel and stride must have two
// entries each.
const refusal_row kRefusalRows[] = {
    {"no_even_axis", pool_of(MAXPOOL, {3, 3}, {1, 1}, {1, 2, 2, 2}), kOdd},
    {"even_kernel_odd_stride", pool_of(MAXPOOL, {2, 2}, {1, 1}, {1, 2, 3, 3}), kOdd},
    {"three_dimensional", pool_of(MAXPOOL, {2, 2, 2}, {2, 2, 2}, {1, 2, 2, 2}), kNot2d},
    // A one-entry stride list is not read past.
    {"one_stride", pool_of(MAXPOOL, {2, 2}, {2}, {1, 2, 2, 2}), kNot2d},
};

class FoldPoolRefusalTest : public FoldPoolTest, public ::testing::WithParamInterface<refusal_row> {};

TEST_P(FoldPoolRefusalTest, NotFolded) {
    const refusal_row& row = GetParam();
    build(row.pool);
    // Declining to fold is a normal outcome: the pass reports success, leaves the graph as it was
    // and gives its reason in the log.
    ASSERT_EQ(run(), ZUN_NN_SUCCESS);
    expect_untouched();
    EXPECT_TRUE(zun_test::has_text(log_, row.message)) << log_;
}

INSTANTIATE_TEST_SUITE_P(Pools, FoldPoolRefusalTest, ::testing::ValuesIn(kRefusalRows),
                         [](const ::testing::TestParamInfo<refusal_row>& info) { return info.param.name; });

TEST_F(FoldPoolTest, PaddedPoolIsNotFolded) {
    build(pool_desc());
    pool_record()->padding().type = ZUN_NN_PADDING_CUSTOM;
    // One non-zero pad on one side is enough to prevent the fold.
    pool_record()->padding().pads = {{0, 1}, {0, 0}};
    ASSERT_EQ(run(), ZUN_NN_SUCCESS);
    expect_untouched();
    EXPECT_TRUE(zun_test::has_text(log_, "Inline pooling with padding not supported. Skip folding.")) << log_;
}

TEST_F(FoldPoolTest, StridedConvolutionIsNotFolded) {
    build(pool_desc());
    zun_test_record<zun_nn_super_conv_properties>(g_, "sn")->stride() = {2, 2};
    ASSERT_EQ(run(), ZUN_NN_SUCCESS);
    expect_untouched();
    EXPECT_TRUE(zun_test::has_text(log_, "Folding into convolution with stride > 1 is unsupported")) << log_;
}

TEST_F(FoldPoolTest, ConvolutionThatAlreadyPoolsIsLeftAlone) {
    build(pool_desc());
    // The record has room for one pooling type, so a second pooling would overwrite the AVGPOOL
    // set here and lose it.
    zun_test_pp_record(g_)->set_fused_pooling_type(AVGPOOL);
    ASSERT_EQ(run(), ZUN_NN_SUCCESS);
    expect_untouched();
}

TEST_F(FoldPoolTest, OtherVersionsDoNothing) {
    // The graph is rebuilt for each version so that one round cannot affect the next, and the
    // version is set after build, which resets it to 4.
    for (uint32_t version : {1u, 3u, 5u}) {
        build(pool_desc());
        zun_test_set_version(compiler_, version);
        ASSERT_EQ(run(), ZUN_NN_SUCCESS) << version;
        expect_untouched();
    }
    build(pool_desc());
    // Version 0 folds just as 4 does.
    zun_test_set_version(compiler_, 0);
    ASSERT_EQ(run(), ZUN_NN_SUCCESS);
    EXPECT_EQ(g_.graph->get_node_by_name("pool"), nullptr);
}

TEST_F(FoldPoolTest, NoCompilerGivesFive) {
    build(pool_desc());
    transform_.set_compiler_internal(nullptr);
    EXPECT_EQ(run(), ZUN_NN_ERR_INVALID);
    expect_untouched();
}

// The convolution's shape inference cannot run without a weight.
TEST_F(FoldPoolTest, FailedInferenceGivesFive) {
    build(pool_desc());
    // Input 1 of the convolution is its weight; without this edge its output shape cannot be
    // worked out again after the pooling is added.
    ASSERT_EQ(g_.graph->remove_edge(*g_["w"], 0, *g_["sn"], 1), 0);
    EXPECT_EQ(run(), ZUN_NN_ERR_INVALID);
    // Only the pool's presence is checked after this failure, not that the rest of the graph is
    // unchanged.
    EXPECT_NE(g_.graph->get_node_by_name("pool"), nullptr);
}

// Max pooling of a square map, window and stride per axis; with `ceil` a
// partial last window counts (clipped at the edge).
using grid = std::vector<std::vector<int>>;
grid max_pool(const grid& m, const std::vector<int>& kernel, const std::vector<int>& stride, bool ceil) {
    const int rows = static_cast<int>(m.size());
    const int cols = static_cast<int>(m[0].size());
    // Adding s - 1 before the division rounds it up. Extent 5 with window 2 and stride 2 gives (3
    // + 1) / 2 + 1 = 3 windows with `ceil` and 3 / 2 + 1 = 2 without. The extent should be at
    // least the window.
    auto count = [ceil](int extent, int k, int s) { return (extent - k + (ceil ? s - 1 : 0)) / s + 1; };
    grid out(static_cast<size_t>(count(rows, kernel[0], stride[0])),
             std::vector<int>(static_cast<size_t>(count(cols, kernel[1], stride[1]))));
    for (size_t r = 0; r < out.size(); ++r) {
        for (size_t c = 0; c < out[r].size(); ++c) {
            // The maps hold values from 0 upwards, so -1 loses against any cell.
            int best = -1;
            // The bound cuts a partial window at the edge instead of reading past the map.
            for (int y = static_cast<int>(r) * stride[0]; y < std::min(rows, static_cast<int>(r) * stride[0] + kernel[0]); ++y) {
                for (int x = static_cast<int>(c) * stride[1]; x < std::min(cols, static_cast<int>(c) * stride[1] + kernel[1]); ++x) {
                    best = std::max(best, m[static_cast<size_t>(y)][static_cast<size_t>(x)]);
                }
            }
            out[r][c] = best;
        }
    }
    return out;
}

// What the graph computes from a convolution result v[r][c] = extent x r + c,
// worked from the records: the convolution's fused pooling (floored), then
// the pool node where it is still there.
std::vector<int> pooled_by_records(const zun_test_graph& g, int extent) {
    grid m(static_cast<size_t>(extent), std::vector<int>(static_cast<size_t>(extent)));
    for (int r = 0; r < extent; ++r) {
        for (int c = 0; c < extent; ++c) {
            m[static_cast<size_t>(r)][static_cast<size_t>(c)] = extent * r + c;
        }
    }
    const zun_nn_postprocess_properties* fused = zun_test_pp_record(g);
    // Other pooling types leave the map as it is; this model covers max pooling alone.
    if (fused->get_fused_pooling_type() == MAXPOOL) {
        const zun_nn_tensor_shape& f = fused->get_fused_pooling_shape();
        m = max_pool(m, {f[0], f[1]}, {f[0], f[1]}, false);
    }
    if (g.graph->get_node_by_name("pool") != nullptr) {
        const auto* pool = zun_test_record<zun_nn_pool_properties>(g, "pool");
        m = max_pool(m, pool->kernel(), pool->stride(), pool->ceil_mode());
    }
    std::vector<int> flat;
    for (const auto& row : m) {
        flat.insert(flat.end(), row.begin(), row.end());
    }
    return flat;
}

struct ceil_row {
    std::string name;
    int extent;
    bool folded;
    std::vector<int> pooled;  // hand-worked, the pool's own result
};
void PrintTo(const ceil_row& row, std::ostream* os) { *os << row.name; }

class FoldPoolCeilTest : public FoldPoolTest, public ::testing::WithParamInterface<ceil_row> {};

TEST_P(FoldPoolCeilTest, KeepsThePartialWindows) {
    const ceil_row& row = GetParam();
    // Number of windows of size 2 and stride 2 with the partial one counted: 3 for extent 5, 2 for
    // extent 4.
    const int out = (row.extent + 1) / 2;
    build(pool_of(MAXPOOL, {2, 2}, {2, 2}, {1, 2, out, out}));
    // A 1x1 convolution with stride 1 keeps the extent, so its input and output shapes have to be
    // changed together.
    g_["in"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->shape() = {1, 4, row.extent, row.extent};
    zun_test_out(g_, "sn")->shape() = {1, 2, row.extent, row.extent};
    pool_record()->ceil_mode() = true;
    // Checks the model against the hand-worked values before the pass runs, so that a mismatch
    // after it points to the fold.
    EXPECT_EQ(pooled_by_records(g_, row.extent), row.pooled);
    ASSERT_EQ(run(), ZUN_NN_SUCCESS);
    EXPECT_EQ(g_.graph->get_node_by_name("pool") == nullptr, row.folded);
    EXPECT_EQ(pooled_by_records(g_, row.extent), row.pooled);
    const zun_nn_node* pool = g_.graph->get_node_by_name("pool");
    const zun_nn_tensor* result =
        pool != nullptr ? pool->get_tensor(ZUN_NN_PORT_OUTPUT, 0) : zun_test_out(g_, "sn");
    EXPECT_EQ(result->shape(), (zun_nn_tensor_shape{1, 2, out, out}));
}

// Fused pooling rounds down. On extent 5 it would give 2x2 values, 6, 8, 16 and 18, and drop the
// last row and column with 9, 19, 21, 23 and 24, so the pool must stay. On extent 4 there is no
// partial window and both roundings agree.
INSTANTIATE_TEST_SUITE_P(Pools, FoldPoolCeilTest,
                         ::testing::Values(ceil_row{"odd_extent_5_stays", 5, false, {6, 8, 9, 16, 18, 19, 21, 23, 24}},
                                           ceil_row{"even_extent_4_folds", 4, true, {5, 7, 13, 15}}),
                         [](const ::testing::TestParamInfo<ceil_row>& info) { return info.param.name; });

struct dims_row {
    std::string name;
    std::vector<int> kernel;
    std::vector<int> stride;
    int status;
    zun_nn_tensor_shape factors;
};
void PrintTo(const dims_row& row, std::ostream* os) { *os << row.name; }

// An even kernel of 4 still gives factor 2, not 4. With no even axis the call succeeds with {1,
// 1}; declining such a pool is left to the run of the pass. A list with one entry gives a non-zero
// status, and `factors` is then not compared.
const dims_row kDimsRows[] = {
    {"both_even", {2, 4}, {2, 2}, 0, {2, 2}},
    {"odd_kernel", {3, 2}, {2, 2}, 0, {1, 2}},
    {"odd_stride", {2, 2}, {2, 1}, 0, {2, 1}},
    {"all_odd", {3, 3}, {1, 1}, 0, {1, 1}},
    {"one_kernel", {2}, {2, 2}, 5, {}},
    {"one_stride", {2, 2}, {2}, 5, {}},
};

// Needs no graph or compiler, so it takes its parameter from TestWithParam instead of the shared
// fixture.
class FoldPoolDimsTest : public ::testing::TestWithParam<dims_row> {};

TEST_P(FoldPoolDimsTest, Factors) {
    const dims_row& row = GetParam();
    zun_nn_pool_properties pool;
    pool.kernel() = row.kernel;
    pool.stride() = row.stride;
    transform_t transform(*zun_nn_factory::get());
    zun_nn_tensor_shape factors;
    std::string log;
    int status = 0;
    // The status leaves the lambda through the captured reference, since the helper's own result
    // is the log text.
    log = zun_test::log_at(3, [&] { status = transform.get_fused_dims(pool, factors); });
    EXPECT_EQ(status, row.status);
    if (status == 0) {
        EXPECT_EQ(factors, row.factors);
    } else {
        EXPECT_TRUE(zun_test::has_text(log, kNot2d)) << log;
    }
}

INSTANTIATE_TEST_SUITE_P(Windows, FoldPoolDimsTest, ::testing::ValuesIn(kDimsRows),
                         [](const ::testing::TestParamInfo<dims_row>& info) { return info.param.name; });

}  // namespace
