/*
 * Checks which implementation number the transform stores on each op node, given the accelerator
 * version, the options, the node's window and data types, and the offload checker's answer. The
 * pass reads the version, makes a checker when the version needs one, then visits the op nodes in
 * turn and stops at the first failure. Most tests swap in a table-driven checker that answers by
 * node name and records which nodes it was asked about, so they can tell a refusal from a question
 * never put. The checker is kept between runs of one transform, so its factory must be chosen
 * before the first run that needs it. Later tests call the per-kind queries directly, with a
 * checker and version set by hand.
 */
#include "transforms/accelerator/implementation/zun_nn_graph_ixo_impl.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/nodes/properties/zun_nn_conv_properties.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_annotations.h"
#include "tests/common/zun_test_graph_kit.h"
#include "tests/common/zun_test_helper_nodes.h"
#include "tests/common/zun_test_offload_table.h"
#include "tests/common/zun_test_options_compiler.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/transforms/accelerator/zun_test_accel_kit.h"

namespace {

using zun_test_accel::impl;

// The transform with the test's checker factory, its checker and version in
// reach.
class impl_under_test : public zun_nn_graph_ixo_impl {
public:
    impl_under_test() : zun_nn_graph_ixo_impl(*zun_nn_factory::get()) {
        // Only the factory is set here; the checker itself is made by the first run that needs
        // one.
        mCreateOffload = &zun_test_offload_factory::create;
    }
    // Has an effect only before a checker exists, since a transform keeps the one it has made.
    void use_real_checker() { mCreateOffload = &vorn_offload::create; }
    const vorn_offload* checker() const { return mOffload.get(); }
    // For asking a per-kind query without a run: a checker at hand and a
    // stored version.
    void prepare(uint32_t version) {
        // The checker is made for version 4 whatever `version` is. A query can thus be asked at
        // version 2, 3 or 5 with a checker present, and what it answers depends on its own version
        // rule and not on the factory's refusal.
        mOffload = zun_test_offload_factory::create(4);
        mVersion = version;
    }
};

// A convolution's window and operands as shape inference leaves them.
struct conv_desc {
    zun_nn_tensor_shape input{1, 4, 6, 6};
    zun_nn_tensor_shape weight{8, 4, 3, 3};  // empty: no weight
    std::vector<int> stride{1, 1};
    std::vector<int> dilation{1, 1};
};

conv_desc kernel(int kh, int kw) {
    conv_desc desc;
    desc.weight = {8, 4, kh, kw};
    return desc;
}

// The input defaults to rank 4; rows about rank-3 or rank-5 data pass their own, since the input's
// rank takes part in the choice.
conv_desc window(zun_nn_tensor_shape weight, std::vector<int> stride, std::vector<int> dilation,
                 zun_nn_tensor_shape input = {1, 4, 6, 6}) {
    conv_desc desc;
    desc.input = std::move(input);
    desc.weight = std::move(weight);
    desc.stride = std::move(stride);
    desc.dilation = std::move(dilation);
    return desc;
}

// in(0) -> n(1) -> out(2), n of `op`; a node with a convolution record gets
// the window and the constant "w"(3) of desc.weight on input 1. Every
// occupied port of n has its default annotation.
zun_test_graph single_node(zun_nn_op_type op, const conv_desc& desc = conv_desc()) {
    // Any step that fails yields an empty graph, which the callers catch with ASSERT_TRUE before
    // using a node.
    zun_test_graph g = zun_test_kit_graph("impl");
    if (zun_test_add_input(g, "in", 0, {desc.input, ZUN_NN_INT8}) == nullptr ||
        zun_test_add_op(g, "n", 1, op, {{1, 8}, ZUN_NN_INT8}) == nullptr ||
        zun_test_add_output(g, "out", 2) == nullptr || zun_test_link(g, {"in", "n", "out"}) != ZUN_NN_SUCCESS) {
        return zun_test_graph();
    }
    // Operators without a convolution record skip this block, so for them desc matters only
    // through its input shape and there is no "w".
    if (auto* record = zun_test_record<zun_nn_conv_properties>(g, "n")) {
        record->stride() = desc.stride;
        record->dilation() = desc.dilation;
        // An empty weight leaves input 1 unconnected, which is how the row without a weight is
        // made.
        if (!desc.weight.empty() &&
            (zun_test_add_node(g, "w", 3, CONSTANT_NODE) == nullptr ||
             zun_test_set_output(g, "w", 0, {desc.weight, ZUN_NN_INT8}) == nullptr ||
             zun_test_connect(g, "w", 0, "n", 1) != ZUN_NN_SUCCESS)) {
            return zun_test_graph();
        }
    }
    // Comes after all connections, because only ports occupied by now are annotated; a weight
    // linked later would have none.
    zun_test_annotate_ports(*g["n"]);
    return g;
}

class IxoImpl : public ::testing::Test {
protected:
    void SetUp() override {
        // Clears answers, questions and counts left by an earlier test, since the factory's state
        // is reached through static functions and outlives a fixture.
        zun_test_offload_factory::reset();
        transform.set_compiler_internal(&compiler);
    }

    // Sets both options on every call, so a test may run one transform at several versions without
    // a value staying behind. `changed` is cleared for the same reason.
    int run(zun_test_graph& g, uint32_t version, uint32_t im2col = 0) {
        zun_test_accel::set_options(compiler, {{IXO_CONFIG_VORN_VERSION, version}, {IXO_CONFIG_ENABLE_IM2COL, im2col}});
        changed = false;
        return zun_test_run_transform(transform, *g.graph, changed);
    }

    zun_test_options_compiler compiler;
    impl_under_test transform;
    zun_test_offload_table table = zun_test_offload_factory::table();
    bool changed = false;
};

// ---------------------------------------------------------------- the table

struct rule_case {
    const char* name;
    zun_nn_op_type op;
    uint32_t version;
    bool accepted;  // the checker's answer for n
    int status;
    uint32_t impl;  // n's number afterwards; 0: none stored
    bool asked;     // whether the checker was asked about n
    conv_desc desc = conv_desc();
    uint32_t im2col = 0;
    int checker_status = ZUN_NN_SUCCESS;
};

void PrintTo(const rule_case& c, std::ostream* os) { *os << c.name; }

class IxoImplRules : public IxoImpl, public ::testing::WithParamInterface<rule_case> {};

TEST_P(IxoImplRules, NumberOfTheNode) {
    const rule_case& c = GetParam();
    zun_test_graph g = single_node(c.op, c.desc);
    ASSERT_TRUE(g);
    // The answer is stored for every row, even where `asked` is false; a row such as
    // "softmax_accepted" then shows that a waiting yes is not used.
    table.set("n", c.accepted, c.checker_status);

    EXPECT_EQ(run(g, c.version, c.im2col), c.status);
    EXPECT_EQ(impl(g, "n"), c.impl);
    // Success alone decides the flag: a completed pass reports a change without regard to which
    // number it stored.
    EXPECT_EQ(changed, c.status == ZUN_NN_SUCCESS);
    EXPECT_EQ(table.asked(), c.asked ? std::vector<std::string>{"n"} : std::vector<std::string>{});
    // Only op nodes get a number; the graph input and the constant weight stay at 0.
    EXPECT_EQ(impl(g, "in"), 0u);
    if (g["w"] != nullptr) {
        EXPECT_EQ(impl(g, "w"), 0u);
    }
}

// Most version-0 rows turn im2col on, because then an ordinary window gives 3 and a pointwise one
// 4. Pointwise means kernel, strides and dilations all 1: a 1x1 kernel with stride {2, 2} falls to
// 3, and so does one with dilation {1, 2}. An empty dilation list or a single entry for two
// strides still gives 4. Rank-3 input gives 6 even for a pointwise window. In no row is the
// checker asked, and at version 4 im2col no longer matters: 3x3 gives 1.
INSTANTIATE_TEST_SUITE_P(
    Conv, IxoImplRules,
    ::testing::Values(
        rule_case{"conv_3x3_version0_im2col", CONV2D, 0, true, ZUN_NN_SUCCESS, 3, false, kernel(3, 3), 1},
        rule_case{"conv_3x3_version0", CONV2D, 0, true, ZUN_NN_SUCCESS, 1, false, kernel(3, 3), 0},
        rule_case{"conv_3x3_version4_im2col", CONV2D, 4, true, ZUN_NN_SUCCESS, 1, false, kernel(3, 3), 1},
        rule_case{"conv_3x3_version4", CONV2D, 4, true, ZUN_NN_SUCCESS, 1, false, kernel(3, 3), 0},
        rule_case{"conv_1x1_version0", CONV2D, 0, false, ZUN_NN_SUCCESS, 4, false, kernel(1, 1), 1},
        rule_case{"conv_1x1_version4_accepted", CONV2D, 4, true, ZUN_NN_SUCCESS, 4, false, kernel(1, 1)},
        rule_case{"conv_1x1_version4_refused", CONV2D, 4, false, ZUN_NN_SUCCESS, 4, false, kernel(1, 1)},
        rule_case{"conv_1x1_stride_2x2", CONV2D, 0, false, ZUN_NN_SUCCESS, 3, false,
                  window({8, 4, 1, 1}, {2, 2}, {1, 1}), 1},
        rule_case{"conv_1x1_dilation_2", CONV2D, 0, false, ZUN_NN_SUCCESS, 3, false,
                  window({8, 4, 1, 1}, {1, 1}, {1, 2}), 1},
        rule_case{"conv_1x3_kernel", CONV2D, 0, false, ZUN_NN_SUCCESS, 3, false, kernel(1, 3), 1},
        rule_case{"conv_one_stride_rank3_weight", CONV2D, 0, false, ZUN_NN_SUCCESS, 4, false,
                  window({8, 4, 1}, {1}, {1}), 1},
        rule_case{"conv_without_dilations", CONV2D, 0, false, ZUN_NN_SUCCESS, 4, false,
                  window({8, 4, 1, 1}, {1, 1}, {}), 1},
        rule_case{"conv_one_dilation_of_two_strides", CONV2D, 0, false, ZUN_NN_SUCCESS, 4, false,
                  window({8, 4, 1, 1}, {1, 1}, {1}), 1},
        // Malformed windows are not pointwise.
        rule_case{"conv_dilations_shorter_than_strides", CONV2D, 0, false, ZUN_NN_SUCCESS, 3, false,
                  window({8, 4, 1, 1, 1}, {1, 1, 1}, {1, 1}, {1, 4, 6, 6, 6}), 1},
        rule_case{"conv_weight_below_rank_n_plus_2", CONV2D, 0, false, ZUN_NN_SUCCESS, 3, false,
                  window({8, 4, 1}, {1, 1}, {1, 1}), 1},
        rule_case{"conv_rank3_input", CONV2D, 4, true, ZUN_NN_SUCCESS, 6, false,
                  window({8, 4, 3}, {1}, {1}, {1, 4, 6})},
        rule_case{"conv_rank3_input_pointwise", CONV2D, 0, false, ZUN_NN_SUCCESS, 6, false,
                  window({8, 4, 1}, {1}, {1}, {1, 4, 6})},
        // The window test comes first: its failure ends the pass.
        rule_case{"conv_rank3_input_empty_stride", CONV2D, 0, false, ZUN_NN_ERR_INVALID, 0, false,
                  window({8, 4, 1}, {}, {1}, {1, 4, 6})},
        rule_case{"conv_empty_stride", CONV2D, 4, true, ZUN_NN_ERR_INVALID, 0, false,
                  window({8, 4, 1, 1}, {}, {1, 1})},
        rule_case{"conv_without_weight", CONV2D, 0, false, ZUN_NN_ERR_INVALID, 0, false, window({}, {1, 1}, {1, 1})},
        rule_case{"depthwise_rank3_input", DEPTHWISE_CONV2D, 4, true, ZUN_NN_SUCCESS, 6, false,
                  window({4, 1, 3}, {1}, {1}, {1, 4, 6})},
        rule_case{"depthwise_accepted", DEPTHWISE_CONV2D, 4, true, ZUN_NN_SUCCESS, 1, false},
        rule_case{"deconv_accepted", DECONV, 4, true, ZUN_NN_SUCCESS, 1, false}),
    zun_test_row_name());

// The two families read the checker in opposite ways: for RELU, pooling and GEMM a yes gives 2 and
// a no 1, while for LSTM and GRU_IXO a yes gives 1 and a no 2. A check that fails counts as a no
// and does not fail the pass. At version 0 the software number is stored without asking. The fused
// multiplication and division get 2 unasked, and the last four rows get 1 unasked although the
// table says yes.
INSTANTIATE_TEST_SUITE_P(
    Others, IxoImplRules,
    ::testing::Values(
        rule_case{"relu_accepted", RELU, 4, true, ZUN_NN_SUCCESS, 2, true},
        rule_case{"relu_refused", RELU, 4, false, ZUN_NN_SUCCESS, 1, true},
        rule_case{"relu_check_fails", RELU, 4, true, ZUN_NN_SUCCESS, 1, true, conv_desc(), 0, ZUN_NN_ERR_INVALID},
        rule_case{"relu_version0", RELU, 0, true, ZUN_NN_SUCCESS, 1, false},
        rule_case{"global_pool_accepted", GLOBAL_AVERAGE_POOL, 4, true, ZUN_NN_SUCCESS, 2, true},
        rule_case{"maxpool_accepted", MAXPOOL, 4, true, ZUN_NN_SUCCESS, 2, true},
        rule_case{"gemm_accepted", GEMM, 4, true, ZUN_NN_SUCCESS, 2, true},
        rule_case{"lstm_accepted", LSTM, 4, true, ZUN_NN_SUCCESS, 1, true},
        rule_case{"lstm_refused", LSTM, 4, false, ZUN_NN_SUCCESS, 2, true},
        rule_case{"lstm_check_fails", LSTM, 4, true, ZUN_NN_SUCCESS, 2, true, conv_desc(), 0, ZUN_NN_ERR_INVALID},
        rule_case{"lstm_version0", LSTM, 0, true, ZUN_NN_SUCCESS, 2, false},
        rule_case{"gru_ixo_accepted", GRU_IXO, 4, true, ZUN_NN_SUCCESS, 1, true},
        rule_case{"rnn_version0", RNN, 0, false, ZUN_NN_SUCCESS, 2, false},
        rule_case{"fused_mul_version4", FUSED_ELEM_MUL, 4, false, ZUN_NN_SUCCESS, 2, false},
        rule_case{"fused_div_version0", FUSED_ELEM_DIV, 0, false, ZUN_NN_SUCCESS, 2, false},
        rule_case{"fused_conv_accepted", FUSED_CONVOLUTION, 4, true, ZUN_NN_SUCCESS, 1, false},
        rule_case{"fused_gemm_accepted", FUSED_GEMM, 4, true, ZUN_NN_SUCCESS, 1, false},
        rule_case{"softmax_accepted", SOFTMAX, 4, true, ZUN_NN_SUCCESS, 1, false},
        rule_case{"elementwise_mul_accepted", ELEMENTWISE_MUL, 4, true, ZUN_NN_SUCCESS, 1, false}),
    zun_test_row_name());

// The accepted rows of the table on FLOAT32 data (n's input, or its output):
// the accelerator computes in fixed point, so each takes its software number
// at version 4 (1, and 2 for a recurrent op), and the checker is not asked
// (its yes stood for a float addition the accelerator cannot run).
struct float_case {
    const char* name;
    zun_nn_op_type op;
    bool float_input;  // else the output alone is FLOAT32
    uint32_t impl;
};
void PrintTo(const float_case& c, std::ostream* os) { *os << c.name; }

class IxoImplFloatData : public IxoImpl, public ::testing::WithParamInterface<float_case> {};

TEST_P(IxoImplFloatData, RunsInSoftware) {
    const float_case& c = GetParam();
    zun_test_graph g = single_node(c.op);
    ASSERT_TRUE(g);
    // Only one tensor is retyped and the other stays INT8, so a single FLOAT32 port is enough to
    // keep the node in software.
    zun_nn_tensor* retyped = c.float_input ? g["in"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0)
                                           : g["n"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    ASSERT_NE(retyped, nullptr);
    retyped->set_data_type(ZUN_NN_FLOAT32);
    // A yes is ready, so without the data type test RELU would get 2 and LSTM 1, the reverse of
    // what the rows expect.
    table.set("n", true, ZUN_NN_SUCCESS);
    EXPECT_EQ(run(g, 4), ZUN_NN_SUCCESS);
    EXPECT_EQ(impl(g, "n"), c.impl);
    EXPECT_EQ(table.asked(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Rows, IxoImplFloatData,
                         ::testing::Values(float_case{"add_float_input", ELEMENTWISE_ADD, true, 1},
                                           float_case{"add_float_output", ELEMENTWISE_ADD, false, 1},
                                           float_case{"relu", RELU, true, 1},
                                           float_case{"maxpool", MAXPOOL, true, 1},
                                           float_case{"lstm", LSTM, true, 2},
                                           float_case{"fused_add", FUSED_ELEM_ADD, true, 1}),
                         zun_test_row_name());

// A record that is not a convolution's, and an op node without annotation.
TEST_F(IxoImpl, ConvWithoutRecordAndNodeWithoutAnnotationGiveFive) {
    zun_test_graph g = single_node(CONV2D, kernel(1, 1));
    ASSERT_TRUE(g);
    // The operator is still CONV2D, so the pass takes the convolution path and finds no window to
    // read.
    g["n"]->set_properties(nullptr);
    EXPECT_EQ(run(g, 0), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(changed);
    EXPECT_EQ(impl(g, "n"), 0u);

    zun_test_graph h = single_node(RELU);
    ASSERT_TRUE(h);
    // RELU at version 0 would otherwise succeed with 1, so the failure comes from the dropped
    // annotation alone.
    h["n"]->set_target_info(nullptr);
    EXPECT_EQ(run(h, 0), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(changed);
}

// ---------------------------------------------------------------- the pass

// in -> a(RELU) -> b(FUSED_ELEM_ADD) -> c(CONV2D 3x3 without weight) -> out:
// the pass stops at c; a and b keep the numbers stored before.
TEST_F(IxoImpl, FirstFailingNodeEndsThePassEarlierNumbersStay) {
    // Version 0 needs no checker, so the numbers follow from the operators: a gets 1, b gets 2,
    // and c fails its window test for want of a weight.
    zun_test_graph g = zun_test_kit_build({{"in", 0, INPUT_NODE, NOP, {{1, 4, 6, 6}, ZUN_NN_INT8}},
                                           {"a", 1, OP_NODE, RELU, {{1, 4, 6, 6}, ZUN_NN_INT8}},
                                           {"b", 2, OP_NODE, FUSED_ELEM_ADD, {{1, 4, 6, 6}, ZUN_NN_INT8}},
                                           {"c", 3, OP_NODE, CONV2D, {{1, 8, 4, 4}, ZUN_NN_INT8}},
                                           {"d", 4, OP_NODE, RELU, {{1, 8, 4, 4}, ZUN_NN_INT8}},
                                           {"out", 5, OUTPUT_NODE}},
                                          {{"in", "a", "b", "c", "d", "out"}});
    ASSERT_TRUE(g);
    // A number no rule gives: if it is still there afterwards, the pass never reached d.
    zun_test_accel::set_impl(g, "d", 9);
    EXPECT_EQ(run(g, 0), ZUN_NN_ERR_INVALID);
    // The flag stays false although a and b were written, so after a failure it does not mean that
    // the graph is as it was.
    EXPECT_FALSE(changed);
    EXPECT_EQ(impl(g, "a"), 1u);
    EXPECT_EQ(impl(g, "b"), 2u);
    EXPECT_EQ(impl(g, "c"), 0u);
    EXPECT_EQ(impl(g, "d"), 9u);
}

TEST_F(IxoImpl, GraphWithoutOpNodesReportsAChange) {
    zun_test_graph g = zun_test_kit_build({{"in", 0, INPUT_NODE}, {"out", 1, OUTPUT_NODE}}, {{"in", "out"}});
    ASSERT_TRUE(g);
    // Success and the change flag go together even when there was no node to number.
    EXPECT_EQ(run(g, 4), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);
}

// Versions 3 and 5 have no checker: 1 before any node, numbers kept, and
// the refusal names the host's version key and its value.
TEST_F(IxoImpl, VersionWithoutCheckerFailsBeforeAnyNode) {
    for (uint32_t version : {3u, 5u}) {
        // This operator gets its number without a checker, so the 7 would turn into 2 if the pass
        // began on the nodes before refusing the version.
        zun_test_graph g = single_node(FUSED_ELEM_MUL);
        ASSERT_TRUE(g);
        zun_test_accel::set_impl(g, "n", 7);
        int status = ZUN_NN_SUCCESS;
        const std::string log = zun_test::log_at(zun_nn_logging::LEVEL_ERROR, [&] { status = run(g, version); });
        EXPECT_EQ(status, ZUN_NN_ERR_FAILED) << version;
        EXPECT_TRUE(zun_test::has_text(log, "configuration BREM_ADAPTOR_CONFIG_VORN_VERSION = " +
                                                std::to_string(version) +
                                                " refused: implementations can be chosen only at version 0 (no "
                                                "accelerator) or 4, the version with an offload checker (5 stands "
                                                "for 4 in fixed-point models only)\n"))
            << log;
        EXPECT_FALSE(changed);
        EXPECT_EQ(impl(g, "n"), 7u);
        // Nothing is kept from a refused creation, so the second round starts without a checker
        // just like the first.
        EXPECT_EQ(transform.checker(), nullptr);
    }
}

// The real factory logs why it refuses.
TEST_F(IxoImpl, RealFactoryRefusesVersionThreeWithItsMessage) {
    // Swaps the factory before the first run; the message looked for below is written by the real
    // one.
    transform.use_real_checker();
    zun_test_graph g = single_node(RELU);
    ASSERT_TRUE(g);
    int status = ZUN_NN_SUCCESS;
    const std::string log = zun_test::log_at(zun_nn_logging::LEVEL_ERROR, [&] { status = run(g, 3); });
    EXPECT_EQ(status, ZUN_NN_ERR_FAILED);
    EXPECT_TRUE(zun_test::has_text(log, "VORN_VERSION 3 is not supported!")) << log;
    EXPECT_EQ(impl(g, "n"), 0u);
}

// The checker is made once and kept; at version 0 it is not asked.
TEST_F(IxoImpl, CheckerMadeOnceAndKept) {
    // The steps in order: version 0 makes no checker; version 4 makes one and asks, giving 1;
    // version 0 gives 2 again without asking although the checker exists; version 4 asks the same
    // checker again. That leaves one checker made and two questions, so answers are not remembered
    // from run to run.
    zun_test_graph g = single_node(LSTM);
    ASSERT_TRUE(g);
    table.set("n", true);
    EXPECT_EQ(run(g, 0), ZUN_NN_SUCCESS);
    EXPECT_EQ(zun_test_offload_factory::made(), 0);
    EXPECT_EQ(run(g, 4), ZUN_NN_SUCCESS);
    const vorn_offload* made = transform.checker();
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(impl(g, "n"), 1u);
    EXPECT_EQ(run(g, 0), ZUN_NN_SUCCESS);
    EXPECT_EQ(impl(g, "n"), 2u);
    EXPECT_EQ(run(g, 4), ZUN_NN_SUCCESS);
    EXPECT_EQ(transform.checker(), made);
    EXPECT_EQ(zun_test_offload_factory::made(), 1);
    EXPECT_EQ(table.asked(), (std::vector<std::string>{"n", "n"}));
}

TEST_F(IxoImpl, WithoutCompilerFailsBeforeAnyNode) {
    // Has no compiler set, so the version cannot be read and the pass ends before its first node.
    impl_under_test alone;
    zun_test_graph g = single_node(FUSED_ELEM_MUL);
    ASSERT_TRUE(g);
    bool moved = false;
    EXPECT_EQ(zun_test_run_transform(alone, *g.graph, moved), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(moved);
    EXPECT_EQ(impl(g, "n"), 0u);
    // Asked directly, the choices that read no option still work.
    EXPECT_EQ(alone.determine_implementation(*g["n"]), ZUN_NN_SUCCESS);
    EXPECT_EQ(impl(g, "n"), 2u);
    zun_test_graph h = single_node(CONV2D, kernel(3, 3));
    ASSERT_TRUE(h);
    EXPECT_EQ(alone.determine_implementation(*h["n"]), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(impl(h, "n"), 0u);
}

TEST_F(IxoImpl, NameAndInfo) {
    EXPECT_EQ(transform.name(), "ixo_impl");
    EXPECT_EQ(transform.info(), "determine op implementation");
}

// With the real version-4 checker: RELU has no accelerator rule and stays in
// software, the fused multiplication gets 2 unasked, a pointwise convolution 4.
TEST_F(IxoImpl, RealCheckerAtVersionFour) {
    // Must precede the first run. The checker made for the first graph also serves the second, as
    // both go through one transform.
    transform.use_real_checker();
    zun_test_graph g = zun_test_kit_build({{"in", 0, INPUT_NODE, NOP, {{1, 4, 6, 6}, ZUN_NN_INT8}},
                                           {"r", 1, OP_NODE, RELU, {{1, 4, 6, 6}, ZUN_NN_INT8}},
                                           {"m", 2, OP_NODE, FUSED_ELEM_MUL, {{1, 4, 6, 6}, ZUN_NN_INT8}},
                                           {"out", 3, OUTPUT_NODE}},
                                          {{"in", "r", "m", "out"}});
    ASSERT_TRUE(g);
    EXPECT_EQ(run(g, 4), ZUN_NN_SUCCESS);
    EXPECT_NE(transform.checker(), nullptr);
    EXPECT_EQ(impl(g, "r"), 1u);
    EXPECT_EQ(impl(g, "m"), 2u);

    zun_test_graph c = single_node(CONV2D, kernel(1, 1));
    ASSERT_TRUE(c);
    EXPECT_EQ(run(c, 4), ZUN_NN_SUCCESS);
    EXPECT_EQ(impl(c, "n"), 4u);
}

// ---------------------------------------------------------------- per-kind answers

struct query_case {
    const char* name;
    // The queries are handed over as member pointers, so one test body can call any of them. Each
    // returns a status and writes its number through the reference.
    int (impl_under_test::*query)(const zun_nn_node&, uint32_t&);
    uint32_t version;
    bool accepted;
    int status;
    uint32_t out;
    uint32_t option = 0;  // IXO_CONFIG_ENABLE_IM2COL, IXO_ENABLE_LAYER_FUSION
    zun_nn_op_type op = CONV2D;
};

void PrintTo(const query_case& c, std::ostream* os) { *os << c.name; }

class IxoImplQueries : public IxoImpl, public ::testing::WithParamInterface<query_case> {};

TEST_P(IxoImplQueries, NumberAndStatus) {
    const query_case& c = GetParam();
    zun_test_graph g = single_node(c.op, kernel(3, 3));
    ASSERT_TRUE(g);
    // Both options get the row's one value, so a row need not say which of them its query reads.
    zun_test_accel::set_options(compiler, {{IXO_CONFIG_ENABLE_IM2COL, c.option}, {IXO_ENABLE_LAYER_FUSION, c.option}});
    transform.prepare(c.version);
    table.set("n", c.accepted);
    // A number no query gives, so a query that left its output unwritten would be noticed. Rows
    // that expect status 2 still expect a number.
    uint32_t out = 99;
    EXPECT_EQ((transform.*c.query)(*g["n"], out), c.status);
    EXPECT_EQ(out, c.out);
}

using q = impl_under_test;
// Asked directly, most queries know versions the pass refuses. For the plain, pointwise and
// depthwise convolutions a yes at version 2 or 3 gives 2, while at version 4 or 5 they return
// status 2 and still write the software number. Deconvolution needs the fusion option too: with it
// off, an accepted node at version 3 gets 1 and not 2. The superconv query gives 5 for a yes, and
// for a no 1, or 3 when depthwise. The recurrent query follows the checker even at version 0,
// where the pass would not ask.
INSTANTIATE_TEST_SUITE_P(
    Rows, IxoImplQueries,
    ::testing::Values(query_case{"conv1x1_version3_accepted", &q::get_conv1x1_impl, 3, true, 0, 2},
                      query_case{"conv1x1_version3_refused", &q::get_conv1x1_impl, 3, false, 0, 4},
                      query_case{"conv1x1_version0_accepted", &q::get_conv1x1_impl, 0, true, 0, 4},
                      query_case{"conv1x1_version4", &q::get_conv1x1_impl, 4, true, 2, 4},
                      query_case{"conv_version2_accepted", &q::get_conv_impl, 2, true, 0, 2},
                      query_case{"conv_version3_refused_im2col", &q::get_conv_impl, 3, false, 0, 3, 1},
                      query_case{"conv_version0_accepted", &q::get_conv_impl, 0, true, 0, 1},
                      query_case{"conv_version5", &q::get_conv_impl, 5, true, 2, 1, 1},
                      query_case{"dwconv_version3_accepted", &q::get_dwconv_impl, 3, true, 0, 2},
                      query_case{"dwconv_version1_accepted", &q::get_dwconv_impl, 1, true, 0, 1},
                      query_case{"dwconv_version4", &q::get_dwconv_impl, 4, true, 2, 1},
                      query_case{"superconv_version4", &q::get_superconv_impl, 4, true, 2, 1},
                      query_case{"superconv_version3_accepted", &q::get_superconv_impl, 3, true, 0, 5},
                      query_case{"superconv_version3_refused", &q::get_superconv_impl, 3, false, 0, 1},
                      query_case{"superconv_version3_depthwise", &q::get_superconv_impl, 3, false, 0, 3, 0,
                                 DEPTHWISE_CONV2D},
                      query_case{"deconv_without_fusion", &q::get_deconv_impl, 3, true, 0, 1, 0},
                      query_case{"deconv_version3_accepted", &q::get_deconv_impl, 3, true, 0, 2, 1},
                      query_case{"deconv_version3_refused", &q::get_deconv_impl, 3, false, 0, 1, 1},
                      query_case{"deconv_version4", &q::get_deconv_impl, 4, true, 2, 1, 1},
                      query_case{"common_version2_accepted", &q::get_common_impl, 2, true, 0, 2},
                      query_case{"common_version1_accepted", &q::get_common_impl, 1, true, 0, 1},
                      query_case{"common_version4_refused", &q::get_common_impl, 4, false, 0, 1},
                      query_case{"rnn_accepted", &q::get_rnn_impl, 0, true, 0, 1},
                      query_case{"rnn_refused", &q::get_rnn_impl, 4, false, 0, 2}),
    zun_test_row_name());

TEST_F(IxoImpl, QueriesWithoutChecker) {
    zun_test_graph g = single_node(LSTM);
    ASSERT_TRUE(g);
    uint32_t out = 0;
    // No run and no prepare() yet, so there is no checker: that counts as a no, and the LSTM gets
    // its software number 2 without an error.
    EXPECT_FALSE(transform.offloadable(*g["n"]));
    EXPECT_EQ(transform.get_rnn_impl(*g["n"], out), ZUN_NN_SUCCESS);
    EXPECT_EQ(out, 2u);
    EXPECT_EQ(transform.get_conv1d_impl(out), ZUN_NN_SUCCESS);
    EXPECT_EQ(out, 6u);
    transform.prepare(4);
    table.set("n", true);
    EXPECT_TRUE(transform.offloadable(*g["n"]));
    // The stored answer is still yes, but the check itself now fails, and the failure outweighs
    // the answer.
    table.set("n", true, ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(transform.offloadable(*g["n"]));
}

TEST_F(IxoImpl, OptionReadingQueriesWithoutCompilerGiveFive) {
    // These two queries look up an option, im2col or layer fusion, and a missing compiler is an
    // error to them, not an option that is off.
    impl_under_test alone;
    zun_test_graph g = single_node(CONV2D, kernel(3, 3));
    ASSERT_TRUE(g);
    uint32_t out = 0;
    EXPECT_EQ(alone.get_conv_impl(*g["n"], out), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(alone.get_deconv_impl(*g["n"], out), ZUN_NN_ERR_INVALID);
}

TEST_F(IxoImpl, PointwiseTestDirectly) {
    zun_test_graph g = single_node(CONV2D, kernel(1, 1));
    ASSERT_TRUE(g);
    bool result = false;
    EXPECT_EQ(transform.is_1x1_conv(*g["n"], result), ZUN_NN_SUCCESS);
    EXPECT_TRUE(result);
    zun_test_graph relu = single_node(RELU);
    ASSERT_TRUE(relu);
    // Starts as true, so the false at the end shows that the query clears its output even when it
    // fails for want of a convolution record.
    result = true;
    EXPECT_EQ(transform.is_1x1_conv(*relu["n"], result), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(result);
}

}  // namespace
