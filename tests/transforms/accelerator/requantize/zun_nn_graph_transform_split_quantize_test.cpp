/*
 * Builds small graphs whose scale ratio, input step over output step, a single hardware
 * requantization can or cannot express, runs the split transform on them and compares the result.
 * SplitQuantizeBase holds the options compiler, the transform and the changed flag; the
 * parameterized suites combine it with their own row type. A test builds a graph, copies the
 * output's quantization and usually a snapshot, and then runs the transform, since a split
 * overwrites the node's own output record. The outcome is then checked with expect_split, or by
 * comparing the graph with the snapshot where it must stay as it was.
 */
#include "transforms/accelerator/requantize/zun_nn_graph_transform_split_quantize.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/ixo_nn_helper.h"
#include "lowering/limits/vorn_limits.h"
#include "tests/common/zun_test_graph_kit.h"
#include "tests/common/zun_test_helper_nodes.h"
#include "tests/common/zun_test_options_compiler.h"
#include "tests/transforms/accelerator/zun_test_super_graphs.h"

namespace {

using transform_t = zun_nn_graph_transform_split_quantize;

// in {scale in} -> q QUANTIZE {scale out, offset 3} -> out
zun_test_graph quantize_graph(float in, float out, int graph_type = 0) {
    // The offset 3 is deliberately not zero: with 0, expect_split could not tell an offset carried
    // over from one left at its default.
    zun_test_graph g = zun_test_kit_build(
        {{"in", 0, INPUT_NODE, NOP, {{1, 8}, ZUN_NN_INT8, zun_test_tf8(in)}},
         {"q", 1, OP_NODE, QUANTIZE, {{1, 8}, ZUN_NN_INT8, zun_test_tf8(out, 3)}},
         {"out", 2, OUTPUT_NODE}},
        {{"in", "q", "out"}});
    // A failed build comes back as a false graph, so callers assert on it before they look up a
    // node. The type can be set once the graph exists; 0 is examined by the transform, 1 is
    // skipped.
    if (g) {
        g.graph->graph_type() = graph_type;
    }
    return g;
}

// The version-4 requantizer's (mantissa, shift) for a ratio.
std::pair<uint32_t, int> representation(float ratio) {
    // The shift starts at -1, outside the allowed 0 to 20, so a pair that was never filled in
    // cannot equal an expected row.
    std::pair<uint32_t, int> result{0, -1};
    uint32_t max = 0;
    std::vector<int> shifts;
    // The limits are those of version 4 whatever version the test's compiler holds, so expected
    // pairs stay comparable.
    const vorn_limits* v4 = vorn_limits::get_vorn_limits(4);
    v4->get_requant_scale_max(max);
    v4->get_requant_shift_allowable(shifts);
    // EXPECT rather than ASSERT, because a fatal assertion needs a function returning void and
    // this one returns the pair.
    EXPECT_EQ(ixo_nn_helper::approximate_scale(result, ratio, max, shifts), ZUN_NN_SUCCESS);
    return result;
}

// Deliberately not derived from ::testing::Test: the suites add either Test or TestWithParam
// beside it, and a second Test base would make the fixture ambiguous.
class SplitQuantizeBase {
protected:
    SplitQuantizeBase() { transform_.set_compiler_internal(&compiler_); }
    // Runs the transform while capturing the log at level 1. The status leaves the lambda by
    // reference, as log_at returns the text; the text is handed out when the caller passes a
    // string. The changed flag lands in changed_, which is fresh for each test because gtest
    // builds a new fixture.
    int run(zun_test_graph& g, std::string* log = nullptr) {
        int status = ZUN_NN_SUCCESS;
        const std::string text = zun_test::log_at(1, [&] { status = zun_test_run_transform(transform_, *g.graph, changed_); });
        if (log != nullptr) {
            *log = text;
        }
        return status;
    }
    // After a split of `node`: its output is INT32 at mid with the former
    // offset, and the inserted node carries the former quantization.
    void expect_split(zun_test_graph& g, const std::string& node, float mid, const zun_nn_quant& former) {
        // The original node keeps its name, so looking it up after the run gives the first half of
        // the split.
        const zun_nn_tensor* split = g[node]->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
        EXPECT_EQ(split->get_data_type(), ZUN_NN_INT32);
        EXPECT_EQ(split->quantization().type, ZUN_NN_QUANT_TF32);
        // mid is the geometric mean of both scales, which gives the two steps the same ratio. From
        // 1 to 2^-16 it is 2^-8, and each step then divides by 256 in scale instead of 65536 at
        // once.
        EXPECT_FLOAT_EQ(split->quantization().encoding.scale, mid);
        EXPECT_EQ(split->quantization().encoding.offset, former.encoding.offset);
        EXPECT_TRUE(split->quantization().is_signed);
        zun_nn_node_list children = g[node]->children(0);
        // Guards the index below. A fatal failure here leaves this helper but not the calling
        // test, which goes on after the call.
        ASSERT_EQ(children.size(), 1u);
        zun_nn_node* requant = children[0];
        EXPECT_EQ(requant->op_type(), QUANTIZE);
        EXPECT_EQ(requant->name(), node + "requant_after");
        // The inserted node shares the id of the node it follows, so the id alone does not tell
        // them apart; the name suffix does.
        EXPECT_EQ(requant->id(), g[node]->id());
        EXPECT_TRUE(requant->compiler_generated());
        const zun_nn_tensor* last = requant->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
        // The whole record is compared, so consumers see the same scale, offset and signedness as
        // before the split.
        EXPECT_EQ(last->quantization(), former);
        // The type is fixed to INT8, so this helper suits graphs whose output was INT8 before the
        // split; the consumer must be a node named out.
        EXPECT_EQ(last->get_data_type(), ZUN_NN_INT8);
        EXPECT_EQ(requant->children(0), (zun_nn_node_list{g["out"]}));
        EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
    }

    // Declared before transform_, which holds a pointer to it, so it is destroyed after the
    // transform.
    zun_test_options_compiler compiler_;
    transform_t transform_{*zun_nn_factory::get()};
    bool changed_ = false;
};

struct ratio_row {
    std::string name;
    float in;
    float out;
    // Also the expected value of the changed flag; when false, the graph must match its snapshot
    // and second is not read.
    bool split;
    std::pair<uint32_t, int> second;  // the representation of mid / out after a split
};
// Found by gtest through argument-dependent lookup, so it has to stay in the row's namespace;
// failures then show the name instead of raw bytes.
void PrintTo(const ratio_row& row, std::ostream* os) { *os << row.name; }

class SplitQuantizeRatioTest : public SplitQuantizeBase, public ::testing::TestWithParam<ratio_row> {};

TEST_P(SplitQuantizeRatioTest, QuantizeNodeSplitsOnlyOutOfReach) {
    const ratio_row& row = GetParam();
    zun_test_graph g = quantize_graph(row.in, row.out);
    ASSERT_TRUE(g);
    // A copy, not a reference: the run replaces the record in this very tensor with the one at
    // mid.
    const zun_nn_quant former = g["q"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->quantization();
    const std::string before = zun_test_snapshot(*g.graph);
    ASSERT_EQ(run(g), ZUN_NN_SUCCESS);
    EXPECT_EQ(changed_, row.split);
    if (!row.split) {
        EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
        return;
    }
    const float mid = std::sqrt(row.in * row.out);
    expect_split(g, "q", mid, former);
    // Checking mid / out covers the first step as well, since in / mid is the same ratio. For 1000
    // to 0.01, mid is 3.1623 and both ratios are 316.23.
    EXPECT_EQ(representation(mid / row.out), row.second);
}

// Version-4 requantizer: mantissas up to 65535, shifts 0 to 20.
INSTANTIATE_TEST_SUITE_P(
    Ratios, SplitQuantizeRatioTest,
    ::testing::Values(ratio_row{"one", 0.5f, 0.5f, false, {}},
                      // 65536 needs a mantissa above 65535 at shift 0; 256 then fits.
                      ratio_row{"above_max", 1.0f, std::ldexp(1.0f, -16), true, {256, 0}},
                      // 2^20 x 2^-22 = 0.25 rounds to 0 at every shift; 2^-11 is 1 / 2^11 exactly.
                      ratio_row{"below_reach", std::ldexp(1.0f, -22), 1.0f, true, {1, 11}},
                      // 2^-21: shift 0 (mantissa 0) and shift 20 (mantissa 1) err alike, the earlier
                      // wins with mantissa 0; the halved ratio 2^-10.5 is 181 / 2^18 (724 / 2^20 ties).
                      ratio_row{"exactly_2_pow_minus_21", std::ldexp(1.0f, -21), 1.0f, true, {181, 18}},
                      // 3 x 2^-22 x 2^20 = 0.75 rounds to 1 at shift 20.
                      ratio_row{"just_fits", 3.0f * std::ldexp(1.0f, -22), 1.0f, false, {}},
                      // 100000 halves to 316.23: 40477 / 2^7 (80954 at shift 8 is too large).
                      ratio_row{"hundred_thousand", 1000.0f, 0.01f, true, {40477, 7}}),
    [](const ::testing::TestParamInfo<ratio_row>& info) { return info.param.name; });

// in 1, weight 1: accumulator 1, so the node requantizes 1 -> output scale.
zun_test_graph conv_graph(float output_scale) {
    zun_test_super_desc s;
    s.input_scale = 1.0f;
    s.weight_scales = {1.0f};
    s.output_scale = output_scale;
    // Not zero, for the same reason as the offset in quantize_graph: a lost offset has to show.
    s.output_offset = 2;
    return zun_test_super_graph(s);
}

// supernodes tells whether the transform should split super nodes at this version; it doubles as
// the expected changed flag.
struct version_row {
    std::string name;
    uint32_t version;
    bool supernodes;
};
void PrintTo(const version_row& row, std::ostream* os) { *os << row.name; }

class SplitQuantizeVersionTest : public SplitQuantizeBase, public ::testing::TestWithParam<version_row> {};

TEST_P(SplitQuantizeVersionTest, SuperNodesOnlyForVersionZeroOrFour) {
    // The fixture has already handed over the compiler's address, so a value set here still
    // reaches the transform as long as it comes before the run.
    compiler_.set_internal_value(IXO_CONFIG_VORN_VERSION, GetParam().version);
    // The ratio 1 / 2^-16 is 65536, one more than the largest mantissa, so a graph left alone can
    // be put down to the version and not to a ratio that fits.
    zun_test_graph g = conv_graph(std::ldexp(1.0f, -16));
    ASSERT_TRUE(g);
    const zun_nn_quant former = g["sn"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->quantization();
    const std::string before = zun_test_snapshot(*g.graph);
    ASSERT_EQ(run(g), ZUN_NN_SUCCESS);
    EXPECT_EQ(changed_, GetParam().supernodes);
    if (GetParam().supernodes) {
        expect_split(g, "sn", std::ldexp(1.0f, -8), former);
        // The split moves the output scale to 2^-8 and leaves the scale the node requantizes from
        // at 1.
        EXPECT_FLOAT_EQ(zun_test_pp_record(g)->get_post_act_accum_scale(), 1.0f);
    } else {
        EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
    }
}

INSTANTIATE_TEST_SUITE_P(Versions, SplitQuantizeVersionTest,
                         ::testing::Values(version_row{"v0", 0, true}, version_row{"v4", 4, true},
                                           version_row{"v3", 3, false}),
                         [](const ::testing::TestParamInfo<version_row>& info) { return info.param.name; });

class SplitQuantizeTest : public SplitQuantizeBase, public ::testing::Test {};

// Version 3 skips the super nodes but still checks QUANTIZE nodes.
TEST_F(SplitQuantizeTest, VersionThreeStillSplitsQuantizeNodes) {
    compiler_.set_internal_value(IXO_CONFIG_VORN_VERSION, 3);
    // The same ratio of 65536 that version 3 leaves alone on a super node, here on a QUANTIZE
    // node.
    zun_test_graph g = quantize_graph(1.0f, std::ldexp(1.0f, -16));
    ASSERT_TRUE(g);
    const zun_nn_quant former = g["q"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->quantization();
    ASSERT_EQ(run(g), ZUN_NN_SUCCESS);
    expect_split(g, "q", std::ldexp(1.0f, -8), former);
}

TEST_F(SplitQuantizeTest, FloatGraphIsNotExamined) {
    // The ratio would call for a split at graph type 0, so the type is what keeps this graph
    // unchanged.
    zun_test_graph g = quantize_graph(1.0f, std::ldexp(1.0f, -16), 1);
    ASSERT_TRUE(g);
    const std::string before = zun_test_snapshot(*g.graph);
    EXPECT_EQ(run(g), ZUN_NN_SUCCESS);
    EXPECT_FALSE(changed_);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

// 2^40 halves to 2^20, still above 65535.
TEST_F(SplitQuantizeTest, UnreachableHalfGivesTwo) {
    // The ratio is split once and not again: sqrt(2^40) is 2^20 = 1048576, so the two steps would
    // both be out of reach and the node is refused before the graph is edited.
    zun_test_graph g = quantize_graph(1.0f, std::ldexp(1.0f, -40));
    ASSERT_TRUE(g);
    const std::string before = zun_test_snapshot(*g.graph);
    std::string log;
    EXPECT_EQ(run(g, &log), ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_TRUE(zun_test::has_text(log, "Requantization on node q is not possible, please update quantization."))
        << log;
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

TEST_F(SplitQuantizeTest, QuantizeWithoutInputGivesFive) {
    zun_test_graph g = quantize_graph(1.0f, 1.0f);
    ASSERT_TRUE(g);
    // Both scales are 1, so no split is due and the error can come from the missing input alone.
    ASSERT_EQ(g.graph->remove_edge(*g["in"], 0, *g["q"], 0), ZUN_NN_SUCCESS);
    EXPECT_EQ(run(g), ZUN_NN_ERR_INVALID);
    bool changed = false;
    // Called directly on the node as well, which shows that the method reports the missing input
    // by itself, without the scan over the graph.
    EXPECT_EQ(transform_.transform_quantize(*g["q"], *g.graph, changed), ZUN_NN_ERR_INVALID);
}

// Without a compiler the version is unknown: refused before any edit.
TEST_F(SplitQuantizeTest, MissingCompilerGivesFive) {
    // Undoes what the fixture's constructor set. The ratio needs a split, so an edit made before
    // the refusal would show in the snapshot.
    transform_.set_compiler_internal(nullptr);
    zun_test_graph g = quantize_graph(1.0f, std::ldexp(1.0f, -16));
    ASSERT_TRUE(g);
    const std::string before = zun_test_snapshot(*g.graph);
    EXPECT_EQ(run(g), ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

// A lookup-table activation requantizes from 2^-20 (version-4 Q20), not from
// the accumulator scale 1: 2^-20 / 4 = 2^-22 is out of reach (1 / 4 is not).
TEST_F(SplitQuantizeTest, SuperNodeStartsFromThePostActivationScale) {
    zun_test_graph g = conv_graph(4.0f);
    ASSERT_TRUE(g);
    // Set after the build and before the run, as the activation decides which scale the ratio
    // starts from.
    zun_test_pp_record(g)->set_fused_activation(ZUN_NN_ACT_TANH);
    const zun_nn_quant former = g["sn"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->quantization();
    ASSERT_EQ(run(g), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed_);
    // sqrt(2^-20 x 4) = 2^-9; starting from the accumulator scale 1 would give no split at all.
    expect_split(g, "sn", std::ldexp(1.0f, -9), former);
}

// A tensor without a record has no step: the node is refused naming it
// before any ratio is formed (the output's step once read as NaN: "its step
// 0.500000 cannot be rescaled to the output's step nan"), and the graph
// stays as it was.
struct unrecorded_row {
    std::string name;
    bool super_node;     // the super node's output, else the QUANTIZE's
    bool input;          // the QUANTIZE's input rather than its output
    // The expected log line without its line break; the test appends one, so the message must also
    // end there.
    std::string line;
};
void PrintTo(const unrecorded_row& row, std::ostream* os) { *os << row.name; }

class SplitQuantizeUnrecordedTest : public SplitQuantizeBase, public ::testing::TestWithParam<unrecorded_row> {};

TEST_P(SplitQuantizeUnrecordedTest, RefusedNamingTheTensor) {
    const unrecorded_row& row = GetParam();
    // The ratios 1 and 0.5 both fit, so the refusal is not caused by the scales.
    zun_test_graph g = row.super_node ? conv_graph(1.0f) : quantize_graph(0.5f, 1.0f);
    ASSERT_TRUE(g);
    zun_nn_node* node = row.super_node ? g["sn"] : g["q"];
    node->get_tensor(row.input ? ZUN_NN_PORT_INPUT : ZUN_NN_PORT_OUTPUT, 0)->quantization() = zun_nn_quant();
    // Taken after the record is cleared, so the comparison covers what the run does and not the
    // test's own edit.
    const std::string before = zun_test_snapshot(*g.graph);
    std::string log;
    EXPECT_EQ(run(g, &log), ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_TRUE(zun_test::has_text(log, row.line + "\n")) << log;
    EXPECT_FALSE(zun_test::has_text(log, "nan")) << log;
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

INSTANTIATE_TEST_SUITE_P(
    Tensors, SplitQuantizeUnrecordedTest,
    ::testing::Values(
        unrecorded_row{"quantize_output", false, false,
                       "ERROR: node q (QUANTIZE) refused: output q:0 is INT8 without quantization in a network holding "
                       "fixed-point data, which compiles as fixed point throughout: hand q:0 over quantized"},
        unrecorded_row{"quantize_input", false, true,
                       "ERROR: node q (QUANTIZE) refused: input in:0 is INT8 without quantization in a network holding "
                       "fixed-point data, which compiles as fixed point throughout: hand in:0 over quantized"},
        unrecorded_row{"super_node_output", true, false,
                       "ERROR: node sn (FUSED_CONVOLUTION) refused: output sn:0 is INT8 without quantization in a "
                       "network holding fixed-point data, which compiles as fixed point throughout: hand sn:0 over "
                       "quantized"}),
    [](const ::testing::TestParamInfo<unrecorded_row>& info) { return info.param.name; });

TEST_F(SplitQuantizeTest, NamesAndInfo) {
    EXPECT_EQ(transform_.name(), "split_quantize");
    EXPECT_EQ(transform_.info(), "split out unsupported quantize from ops to achieve HW offloading");
}

}  // namespace
