#include "transforms/accelerator/folding/zun_nn_graph_transform_ixo_fold_quantize.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_helper_nodes.h"
#include "tests/transforms/accelerator/folding/zun_test_super_folds.h"
#include "tests/transforms/accelerator/zun_test_accel_kit.h"

namespace {

using transform_t = zun_nn_graph_transform_ixo_fold_quantize;

class FoldQuantizeTest : public ::testing::Test {
protected:
    // in (0.5) -> sn (weight 0.25: accumulator 0.125) -> q(QUANTIZE, out:
    // `quant`, `type`) -> out
    void build(const zun_nn_quant& quant, zun_nn_data_type type = ZUN_NN_INT8, int graph_type = 0) {
        zun_test_super_desc desc;
        desc.graph_type = graph_type;
        g_ = zun_test_super_graph(desc);
        ASSERT_TRUE(g_);
        ASSERT_NE(zun_test_follow_sn(g_, "q", 4, QUANTIZE, {{1, 2, 4, 4}, type, quant}), nullptr);
        before_ = zun_test_snapshot(*g_.graph);
    }
    int run(uint32_t version) {
        zun_test_set_version(compiler_, version);
        transform_.set_compiler_internal(&compiler_);
        return zun_test_run_transform(transform_, *g_.graph, changed_);
    }
    void expect_folded(const zun_nn_tensor* quantized) {
        EXPECT_TRUE(changed_);
        EXPECT_EQ(g_.graph->get_node_by_name("q"), nullptr);
        EXPECT_EQ(zun_test_out(g_, "sn"), quantized);
        EXPECT_EQ(zun_test_edges(*g_.graph), (std::vector<std::string>{"in:0->sn:0", "w:0->sn:1", "sn:0->out:0"}));
        EXPECT_EQ(zun_test_graph_faults(*g_.graph), "");
    }

    transform_t transform_{*zun_nn_factory::get()};
    zun_test_options_compiler compiler_;
    zun_test_graph g_;
    std::string before_;
    bool changed_ = false;
};

struct version_row {
    std::string name;
    uint32_t version;
    int status;
    bool folds;
};
void PrintTo(const version_row& row, std::ostream* os) { *os << row.name; }

const version_row kVersionRows[] = {
    {"v0_reads_as_v4", 0, ZUN_NN_SUCCESS, true}, {"v4", 4, ZUN_NN_SUCCESS, true},
    {"v1", 1, ZUN_NN_ERR_UNSUPPORTED, false},    {"v2", 2, ZUN_NN_ERR_UNSUPPORTED, false},
    {"v3", 3, ZUN_NN_ERR_UNSUPPORTED, false},    {"v5", 5, ZUN_NN_SUCCESS, false},
};

class FoldQuantizeVersionTest : public FoldQuantizeTest, public ::testing::WithParamInterface<version_row> {};

// 0.125 / 0.5 = 0.25 is within the requantizer's reach.
TEST_P(FoldQuantizeVersionTest, FoldsOnlyForVersionsZeroAndFour) {
    const version_row& row = GetParam();
    build(zun_test_tf8(0.5f));
    const zun_nn_tensor* quantized = zun_test_out(g_, "q");
    EXPECT_EQ(run(row.version), row.status);
    if (row.folds) {
        expect_folded(quantized);
        EXPECT_FLOAT_EQ(zun_test_pp_record(g_)->get_post_act_accum_scale(), 0.125f);
    } else {
        EXPECT_FALSE(changed_);
        EXPECT_TRUE(zun_test_unchanged(*g_.graph, before_));
    }
}

INSTANTIATE_TEST_SUITE_P(Versions, FoldQuantizeVersionTest, ::testing::ValuesIn(kVersionRows),
                         [](const ::testing::TestParamInfo<version_row>& info) { return info.param.name; });

// The integer the graph stores for a convolution result `real`, worked from
// the records: each tensor on the way quantizes the real value the one
// before it holds (sn's output, then q's where q is still there).
int stored_for(const zun_test_graph& g, float real) { return zun_test_accel::stored_through(g, real, {"sn", "q"}); }

struct range_row {
    std::string name;
    zun_nn_quant sn;   // the super node's own output
    zun_nn_quant q;    // the QUANTIZE's output (INT16)
    float real;        // the convolution result
    int stored;        // hand-worked: what the chain stores
    int stored_after;  // and after the pass (one step apart at most)
    bool folds;
};
void PrintTo(const range_row& row, std::ostream* os) { *os << row.name; }

class FoldQuantizeRangeTest : public FoldQuantizeTest, public ::testing::WithParamInterface<range_row> {};

// Folded, the super node writes the QUANTIZE's encoding directly and its
// own saturation is gone: the fold holds only where that saturation could
// never bite before the QUANTIZE's own.
TEST_P(FoldQuantizeRangeTest, KeepsTheIntermediateSaturation) {
    const range_row& row = GetParam();
    build(row.q, ZUN_NN_INT16);
    zun_test_out(g_, "sn")->quantization() = row.sn;
    // Accumulator 0.002 x 0.25 = 0.0005: half a step of q, within reach.
    zun_test_out(g_, "in")->quantization() = zun_test_tf8(0.002f);
    EXPECT_EQ(stored_for(g_, row.real), row.stored);
    ASSERT_EQ(run(4), ZUN_NN_SUCCESS);
    EXPECT_EQ(changed_, row.folds);
    EXPECT_EQ(g_.graph->get_node_by_name("q") == nullptr, row.folds);
    EXPECT_EQ(stored_for(g_, row.real), row.stored_after);
    EXPECT_EQ(zun_test_graph_faults(*g_.graph), "");
}

const zun_nn_quant kInt16Milli(ZUN_NN_QUANT_TF16, 0.001f, 0, true, true);

// INT8 at 0.1, offset 3 holds -12.5 .. 13.0: 20.0 saturates to 13.0, i.e.
// 13000 at 0.001, not 20000. INT16 at 0.002 holds +-65.5: 20.0 passes.
INSTANTIATE_TEST_SUITE_P(
    Ranges, FoldQuantizeRangeTest,
    ::testing::Values(range_row{"int8_saturates_first", zun_test_tf8(0.1f, 3), kInt16Milli, 20.0f, 13000, 13000, false},
                      range_row{"wider_intermediate_folds", zun_nn_quant(ZUN_NN_QUANT_TF16, 0.002f, 0, true, true),
                                kInt16Milli, 20.0f, 20000, 20000, true},
                      // INT16 at 0.01 rounds 20.0042 to 20.00 first: 20000 at
                      // 0.001, where the QUANTIZE alone would store 20004.
                      range_row{"coarser_intermediate_step_stays",
                                zun_nn_quant(ZUN_NN_QUANT_TF16, 0.01f, 0, true, true), kInt16Milli, 20.0042f, 20000,
                                20000, false},
                      // Twice the step rounds by at most one step of q: 20.0013
                      // -> 20.002 -> 20002 before, 20001 folded.
                      range_row{"twice_the_step_folds", zun_nn_quant(ZUN_NN_QUANT_TF16, 0.002f, 0, true, true),
                                kInt16Milli, 20.0013f, 20002, 20001, true}),
    [](const ::testing::TestParamInfo<range_row>& info) { return info.param.name; });

// 0.125 / 1e12 has no mantissa of the requantizer: the QUANTIZE stays, the
// accumulator scales are still written.
TEST_F(FoldQuantizeTest, UnreachableRatioLeavesTheQuantize) {
    build(zun_test_tf8(1e12f));
    EXPECT_EQ(run(4), ZUN_NN_SUCCESS);
    EXPECT_FALSE(changed_);
    EXPECT_NE(g_.graph->get_node_by_name("q"), nullptr);
    EXPECT_FLOAT_EQ(zun_test_pp_record(g_)->get_post_act_accum_scale(), 0.125f);
    EXPECT_EQ(zun_test_graph_faults(*g_.graph), "");
}

// An input on 40000.25 x 2^-8 under the weight's 0.25: the accumulator
// 40000.25 x 2^-10 over the QUANTIZE's 2^-10 is 40000.25 (exact in a
// float), which needs a mantissa above 65535 at every shift but 0: held as
// 40000 / 2^0, an error of 0.25^2 = 0.0625 (above 0.01: the warning).
// Relative error 0.25 / 40000.25 = 6.25e-6, below 2^-16 = 1.53e-5. The
// super node's own output on the QUANTIZE's record lets the fold go ahead;
// the line names the host's node the super node stands for.
TEST_F(FoldQuantizeTest, LargeLossIsFollowedByTheNamedLine) {
    const zun_nn_quant q = zun_test_tf8(std::ldexp(1.0f, -10));
    build(q);
    zun_test_out(g_, "in")->quantization() = zun_test_tf8(std::ldexp(40000.25f, -8));
    zun_test_out(g_, "sn")->quantization() = q;
    zun_test_out(g_, "q")->name() = "y";
    g_["sn"]->host_name() = "conv";
    g_["sn"]->host_op() = "CONV2D";
    int status = -1;
    const std::string log = zun_test::log_at(zun_nn_logging::LEVEL_WARNING, [&] { status = run(4); });
    EXPECT_EQ(status, ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed_);
    EXPECT_EQ(log, "WARNING: Potential large quantization loss\nWARNING: node conv (CONV2D): the loss above is in "
                   "its rescaling to tensor y by 40000.25, held as 40000 / 2^0: relative error 6.2e-06, below 2^-16, "
                   "no action needed\n");
}

TEST_F(FoldQuantizeTest, UnsignedOutputIsLeftAlone) {
    for (zun_nn_data_type type : {ZUN_NN_UINT8, ZUN_NN_UINT16}) {
        build(zun_nn_quant(ZUN_NN_QUANT_TF8, 0.5f, 0, false, false), type);
        EXPECT_EQ(run(4), ZUN_NN_SUCCESS);
        EXPECT_FALSE(changed_);
        EXPECT_TRUE(zun_test_unchanged(*g_.graph, before_));
    }
}

// The float gate comes before the option: no compiler is needed there.
TEST_F(FoldQuantizeTest, FloatGraphIsLeftAloneWithoutCompiler) {
    build(zun_test_tf8(0.5f), ZUN_NN_INT8, 1);
    EXPECT_EQ(zun_test_run_transform(transform_, *g_.graph, changed_), ZUN_NN_SUCCESS);
    EXPECT_FALSE(changed_);
    EXPECT_TRUE(zun_test_unchanged(*g_.graph, before_));
}

TEST_F(FoldQuantizeTest, FixedPointGraphWithoutCompilerGivesFive) {
    build(zun_test_tf8(0.5f));
    EXPECT_EQ(zun_test_run_transform(transform_, *g_.graph, changed_), ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(zun_test_unchanged(*g_.graph, before_));
}

// A convolution without weight has no accumulator scale: set_accum_scale's
// failure ends the pass.
TEST_F(FoldQuantizeTest, AccumulatorFailureIsReturned) {
    zun_test_super_desc desc;
    desc.weight_scales = {};
    g_ = zun_test_super_graph(desc);
    ASSERT_TRUE(g_);
    ASSERT_NE(zun_test_follow_sn(g_, "q", 4, QUANTIZE, {{1, 2, 4, 4}, ZUN_NN_INT8, zun_test_tf8(0.5f)}), nullptr);
    EXPECT_EQ(run(4), ZUN_NN_ERR_INVALID);
    EXPECT_NE(g_.graph->get_node_by_name("q"), nullptr);
}

}  // namespace
