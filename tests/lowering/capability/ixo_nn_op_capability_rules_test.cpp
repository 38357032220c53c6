/*
 * Builds single operator nodes by hand, attaches tensors to their ports and checks the status and
 * the per-port layouts that `require` gives back for them. Layouts are compared as text, one entry
 * per port in the form (axis order)/channel block/bits, so (0 3 2 1)/8/16 is a reordered 16-bit
 * tensor blocked by 8, and ()/0/0 is a port that keeps its place without a tensor. Rules with many
 * variants run from tables of rows through parameterized tests, while plain tests cover missing
 * tensors, records and annotations. Slice nodes are built inside a small graph, because their
 * result also depends on the node that consumes them.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/zun_test_graphs.h"
#include "common/zun_test_helper_nodes.h"
#include "common/zun_test_param_names.h"
#include "ir/nodes/properties/zun_nn_gemm_properties.h"
#include "ir/nodes/properties/zun_nn_pad_properties.h"
#include "ir/nodes/properties/zun_nn_slice_properties.h"
#include "ir/zun_nn_status.h"
#include "lowering/capability/ixo_nn_op_capability.h"
#include "tests/lowering/capability/ixo_nn_op_capability_test_util.h"

using namespace zun_test;

namespace {

using cap = ixo_nn_op_capability;

// ---- matrix products ----

struct matrix_case {
    const char* name;
    zun_nn_op_type op;
    bool trans_a;
    bool trans_b;
    // Decides whether input 0 is built with make_tensor or make_empty_tensor. It changes the
    // expected order of the bias and the output, not that of input 0 itself.
    bool constant_a;
    bool bias;
    std::string inputs;
    std::string outputs;
};

// gtest finds this overload by argument-dependent lookup, so it has to stay in the same namespace
// as the struct. Without it a failing row would be printed as raw bytes instead of its name.
void PrintTo(const matrix_case& c, std::ostream* os) { *os << c.name; }

// The rows follow three independent choices. Input 0 is (0 1), or (1 0) when trans_a is set; input
// 1 is (1 0), or (0 1) when trans_b is set; bias and output share one order, (1 0) for a constant
// A and (0 1) otherwise. With both transposes and a constant A this gives (1 0), (0 1), then (1 0)
// for bias and output.
const matrix_case kMatrixCases[] = {
    {"matmul_activation", MATMUL, false, false, false, false, "[(0 1)/0/8, (1 0)/0/8]", "[(0 1)/0/32]"},
    {"matmul_constant_a_with_bias", MATMUL, false, false, true, true, "[(0 1)/0/8, (1 0)/0/8, (1 0)/0/32]",
     "[(1 0)/0/32]"},
    {"gemm_plain", GEMM, false, false, false, false, "[(0 1)/0/8, (1 0)/0/8]", "[(0 1)/0/32]"},
    {"gemm_both_transposed_constant_a", GEMM, true, true, true, true, "[(1 0)/0/8, (0 1)/0/8, (1 0)/0/32]",
     "[(1 0)/0/32]"},
    {"gemm_trans_b_activation_with_bias", GEMM, false, true, false, true, "[(0 1)/0/8, (0 1)/0/8, (0 1)/0/32]",
     "[(0 1)/0/32]"},
    {"fused_gemm_trans_a", FUSED_GEMM, true, false, false, false, "[(1 0)/0/8, (1 0)/0/8]", "[(0 1)/0/32]"},
};

class IxoCapabilityMatrix : public ::testing::TestWithParam<matrix_case> {};

// The same shapes serve every row, 4x6 times 6x5 giving 4x5, so differences between the expected
// orders come from the operator, the flags, the constness and the bias, never from the dimensions.
TEST_P(IxoCapabilityMatrix, FormsFromTransposesAndConstness) {
    const matrix_case& c = GetParam();
    node_ptr node = make_impl_node(c.op, 1);
    // The cast gives null when the node carries no Gemm record, and the flags are then skipped.
    // The MATMUL rows lose nothing by that, as both of their transpose flags are false.
    if (auto* record = dynamic_cast<zun_nn_gemm_properties*>(node->properties())) {
        record->transA() = c.trans_a;
        record->transB() = c.trans_b;
    }
    attach(*node, ZUN_NN_PORT_INPUT, 0,
           c.constant_a ? make_tensor(ZUN_NN_INT8, {4, 6}) : make_empty_tensor(ZUN_NN_INT8, {4, 6}));
    put_tensor(*node, ZUN_NN_PORT_INPUT, 1, ZUN_NN_INT8, {6, 5});
    // Without a bias the expected input list has two entries, not a third empty one, so the port
    // is touched only when the row asks for it.
    if (c.bias) {
        put_tensor(*node, ZUN_NN_PORT_INPUT, 2, ZUN_NN_INT32, {1, 5});
    }
    put_tensor(*node, ZUN_NN_PORT_OUTPUT, 0, ZUN_NN_INT32, {4, 5});
    const required r = require(*node);
    EXPECT_EQ(r.status, ZUN_NN_SUCCESS);
    EXPECT_EQ(r.inputs(), c.inputs);
    EXPECT_EQ(r.outputs(), c.outputs);
}

// Makes one test per table row. gtest requires the generated names to be unique within the suite
// and to hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Rule, IxoCapabilityMatrix, ::testing::ValuesIn(kMatrixCases), zun_test_row_name());

TEST(IxoCapabilityMatrixErrors, GemmWithoutItsRecord) {
    for (zun_nn_op_type op : {GEMM, FUSED_GEMM}) {
        node_ptr node = make_impl_node(op, 1);
        put_tensor(*node, ZUN_NN_PORT_INPUT, 0, ZUN_NN_INT8, {4, 6});
        put_tensor(*node, ZUN_NN_PORT_INPUT, 1, ZUN_NN_INT8, {6, 5});
        put_tensor(*node, ZUN_NN_PORT_OUTPUT, 0, ZUN_NN_INT32, {4, 5});
        // All the tensors are already attached at this point, so the removed record is the only
        // thing that can make the call fail.
        node->set_properties(nullptr);
        const required r = require(*node);
        EXPECT_EQ(r.status, ZUN_NN_ERR_INVALID) << op;
        // A failed call must not hand back a partly filled list, even though both inputs are
        // present and have known types.
        EXPECT_EQ(r.inputs(), "[]") << op;
    }
}

// Input 1 is left out while input 0 and the output are present. Both factors are needed even
// though MATMUL has no transpose flags to read in this test.
TEST(IxoCapabilityMatrixErrors, MissingOperand) {
    node_ptr node = make_impl_node(MATMUL, 1);
    put_tensor(*node, ZUN_NN_PORT_INPUT, 0, ZUN_NN_INT8, {4, 6});
    put_tensor(*node, ZUN_NN_PORT_OUTPUT, 0, ZUN_NN_INT32, {4, 5});
    EXPECT_EQ(require(*node).status, ZUN_NN_ERR_INVALID);
}

// ---- recurrent operators ----

// Input, input weight and recurrent weight: the tensors every recurrent
// rule needs.
const std::vector<port_tensor> kRecurrentOperands = {
    {IN, 0, ZUN_NN_INT16, {5, 1, 8}}, {IN, 1, ZUN_NN_INT8, {1, 24, 8}}, {IN, 2, ZUN_NN_INT8, {1, 24, 8}}};

// The recurrent forms are identity orders at fitting ranks, so the tests
// read the bit widths, the empty entries and the rank each position accepts.
TEST(IxoCapabilityRecurrent, RnnEveryPortInOrder) {
    // Input 4 is left out on purpose, between two ports that do have tensors, to show how a gap is
    // reported.
    node_ptr rnn = node_with(RNN, 1, kRecurrentOperands,
                             {{IN, 3, ZUN_NN_INT32, {1, 48}},
                              {IN, 5, ZUN_NN_INT16, {1, 1, 8}},
                              {OUT, 0, ZUN_NN_INT16, {5, 1, 1, 8}},
                              {OUT, 1, ZUN_NN_INT16, {1, 1, 8}}});
    const required r = require(*rnn);
    EXPECT_EQ(r.status, ZUN_NN_SUCCESS);
    // The gap at input 4 becomes ()/0/0 and keeps its slot, so the initial state still appears at
    // index 5. The bits follow the tensor types: 16 for INT16, 8 for INT8 and 32 for INT32.
    EXPECT_EQ(r.inputs(), "[(0 1 2)/0/16, (0 1 2)/0/8, (0 1 2)/0/8, (0 1)/0/32, ()/0/0, (0 1 2)/0/16]");
    EXPECT_EQ(r.outputs(), "[(0 1 2 3)/0/16, (0 1 2)/0/16]");
}

// Gives input 5 the shape {1, 8} where the test above uses {1, 1, 8}. An output is attached as
// well, so the failure comes from the rank and not from a missing output.
TEST(IxoCapabilityRecurrent, InitialStateMustBeThreeDimensional) {
    node_ptr rnn =
        node_with(RNN, 1, kRecurrentOperands, {{IN, 5, ZUN_NN_INT16, {1, 8}}, {OUT, 0, ZUN_NN_INT16, {5, 1, 1, 8}}});
    EXPECT_EQ(require(*rnn).status, ZUN_NN_ERR_INVALID);
}

// Inputs 3 to 5 stay empty and only output 2 has a tensor. The call still succeeds, so one
// attached output is enough and it need not be output 0.
TEST(IxoCapabilityRecurrent, LstmAddsCellStateAndPeephole) {
    node_ptr lstm = node_with(
        LSTM, 1, kRecurrentOperands,
        {{IN, 6, ZUN_NN_INT16, {1, 1, 8}}, {IN, 7, ZUN_NN_INT32, {1, 24}}, {OUT, 2, ZUN_NN_INT16, {1, 1, 8}}});
    const required r = require(*lstm);
    EXPECT_EQ(r.status, ZUN_NN_SUCCESS);
    EXPECT_EQ(r.inputs(), "[(0 1 2)/0/16, (0 1 2)/0/8, (0 1 2)/0/8, ()/0/0, ()/0/0, ()/0/0, (0 1 2)/0/16, (0 1)/0/32]");
    EXPECT_EQ(r.outputs(), "[()/0/0, ()/0/0, (0 1 2)/0/16]");

    // The cell state takes the rank-3 form.
    node_ptr flat =
        node_with(LSTM, 1, kRecurrentOperands, {{IN, 6, ZUN_NN_INT16, {1, 8}}, {OUT, 0, ZUN_NN_INT16, {5, 1, 1, 8}}});
    EXPECT_EQ(require(*flat).status, ZUN_NN_ERR_INVALID);
}

// Checks the highest input port of each variant, where the accepted ranks differ: input 11 of
// LSTM_IXO takes four dimensions and input 8 of GRU_IXO takes two.
TEST(IxoCapabilityRecurrent, AcceleratorVariants) {
    node_ptr lstm = node_with(LSTM_IXO, 1, kRecurrentOperands,
                              {{IN, 11, ZUN_NN_INT32, {2, 3, 4, 5}}, {OUT, 0, ZUN_NN_INT16, {5, 1, 1, 8}}});
    const required r = require(*lstm);
    EXPECT_EQ(r.status, ZUN_NN_SUCCESS);
    // Only four inputs have tensors, yet the list has twelve entries, because it is indexed by
    // port and the empty ports in between are counted.
    EXPECT_EQ(r.layouts.inputs.size(), 12u);
    EXPECT_EQ(describe(r.layouts.inputs.back()), "(0 1 2 3)/0/32");
    // Empty ports after the last attached output are listed too, so the two unused outputs still
    // show up as ()/0/0.
    EXPECT_EQ(r.outputs(), "[(0 1 2 3)/0/16, ()/0/0, ()/0/0]");

    node_ptr gru =
        node_with(GRU_IXO, 1, kRecurrentOperands, {{IN, 8, ZUN_NN_INT32, {2, 3}}, {OUT, 1, ZUN_NN_INT16, {1, 1, 8}}});
    const required g = require(*gru);
    EXPECT_EQ(g.status, ZUN_NN_SUCCESS);
    EXPECT_EQ(g.layouts.inputs.size(), 9u);
    EXPECT_EQ(describe(g.layouts.inputs.back()), "(0 1)/0/32");
    EXPECT_EQ(g.outputs(), "[()/0/0, (0 1 2)/0/16]");
}

// Runs the two failures for five recurrent operators, streaming the operator into each message so
// that a failure inside the loop can be told apart.
TEST(IxoCapabilityRecurrent, RequiredTensors) {
    for (zun_nn_op_type op : {RNN, GRU, LSTM, LSTM_IXO, GRU_IXO}) {
        node_ptr missing_recurrence = make_impl_node(op, 1);
        // Only the recurrent weight, input 2, is absent here. The output is supplied so that it
        // cannot be the cause of the error.
        put_tensors(*missing_recurrence,
                    {kRecurrentOperands[0], kRecurrentOperands[1], {OUT, 0, ZUN_NN_INT16, {5, 1, 1, 8}}});
        EXPECT_EQ(require(*missing_recurrence).status, ZUN_NN_ERR_INVALID) << op;

        // The default rule would accept a node without outputs.
        node_ptr no_output = node_with(op, 1, kRecurrentOperands);
        const required r = require(*no_output);
        EXPECT_EQ(r.status, ZUN_NN_ERR_INVALID) << op;
        EXPECT_EQ(r.inputs(), "[]") << op;
    }
}

// ---- pad ----

struct pad_case {
    const char* name;
    zun_nn_data_type type;
    // Given to the input and the output alike, so a row describes a pad whose two sides start out
    // with the same layout.
    zun_nn_data_layout layout;
    zun_nn_tensor_shape out_shape;
    int32_t mode;
    std::string required;  // on input 0 and output 0 alike
};

void PrintTo(const pad_case& c, std::ostream* os) { *os << c.name; }

// The input is always {1, 8, 4, 4}, so an output with 12 channels means that channels were added.
// A blocked pad then loses its block, (0 3 2 1)/4/16 becoming (0 3 2 1)/0/16, whereas padding
// height and width from 4 to 6 keeps the 4. Mode 2 turns even an unblocked pad into the (0 3 2 1)
// order, and an unblocked pad in mode 0 keeps its layout although channels are added.
const pad_case kPadCases[] = {
    {"blocked_16bit_adds_channels", ZUN_NN_INT16, layout_of({0, 3, 2, 1}, 4, 16), {1, 12, 4, 4}, 0, "[(0 3 2 1)/0/16]"},
    {"blocked_keeps_channels", ZUN_NN_INT16, layout_of({0, 3, 2, 1}, 4, 16), {1, 8, 6, 6}, 0, "[(0 3 2 1)/4/16]"},
    {"mode_2", ZUN_NN_INT8, kPlain4, {1, 8, 6, 6}, 2, "[(0 3 2 1)/0/8]"},
    {"unblocked_adds_channels", ZUN_NN_INT8, kPlain4, {1, 12, 4, 4}, 0, "[(0 1 2 3)/0/8]"},
};

class IxoCapabilityPad : public ::testing::TestWithParam<pad_case> {};

TEST_P(IxoCapabilityPad, ChannelChangeOrMode) {
    const pad_case& c = GetParam();
    node_ptr pad = make_impl_node(PAD, 1);
    put_tensor(*pad, ZUN_NN_PORT_INPUT, 0, c.type, {1, 8, 4, 4}, c.layout);
    put_tensor(*pad, ZUN_NN_PORT_OUTPUT, 0, c.type, c.out_shape, c.layout);
    annotate_identity(*pad, 3);
    // The result of the cast is used without a null check, so this relies on a PAD node being
    // created with its pad record.
    dynamic_cast<zun_nn_pad_properties*>(pad->properties())->padding().mode = c.mode;
    const required r = require(*pad);
    EXPECT_EQ(r.status, ZUN_NN_SUCCESS);
    EXPECT_EQ(r.inputs(), c.required);
    EXPECT_EQ(r.outputs(), c.required);
}

INSTANTIATE_TEST_SUITE_P(Rule, IxoCapabilityPad, ::testing::ValuesIn(kPadCases), zun_test_row_name());

// Takes one node through three states: no output, complete, then no record. The success in the
// middle shows that each of the two errors has exactly one cause.
TEST(IxoCapabilityPadErrors, NeedsRecordAndTensors) {
    node_ptr pad = make_impl_node(PAD, 1);
    put_tensor(*pad, ZUN_NN_PORT_INPUT, 0, ZUN_NN_INT8, {1, 8, 4, 4});
    EXPECT_EQ(require(*pad).status, ZUN_NN_ERR_INVALID);
    put_tensor(*pad, ZUN_NN_PORT_OUTPUT, 0, ZUN_NN_INT8, {1, 8, 4, 4});
    EXPECT_EQ(require(*pad).status, ZUN_NN_SUCCESS);
    pad->set_properties(nullptr);
    EXPECT_EQ(require(*pad).status, ZUN_NN_ERR_INVALID);
}

// ---- PReLU ----

struct prelu_case {
    const char* name;
    zun_nn_tensor_shape shape;
    zun_nn_data_layout layout;
    // The slope has one dimension in these rows, and its length is compared with the 16 channels
    // of the data: 1 and 16 behave differently from 2.
    zun_nn_tensor_shape slope;
    int status;
    std::string inputs;
    std::string outputs;
};

void PrintTo(const prelu_case& c, std::ostream* os) { *os << c.name; }

// A blocked input loses its block when the slope has one value or one per channel, so (0 3 2
// 1)/8/8 becomes (0 3 2 1)/0/8 for lengths 1 and 16. Length 2 matches neither case and the block
// of 8 stays. Unblocked data keeps its layout even with a slope per channel. The blocked rank-7
// row has no form to fall back on, so it reports unsupported with both lists empty.
const prelu_case kPreluCases[] = {
    {"blocked_slope_of_two_keeps_layout", {1, 16, 4, 4}, kBlocked8, {2}, ZUN_NN_SUCCESS, "[(0 3 2 1)/8/8]",
     "[(0 3 2 1)/8/8]"},
    {"blocked_per_channel_slope", {1, 16, 4, 4}, kBlocked8, {16}, ZUN_NN_SUCCESS, "[(0 3 2 1)/0/8]", "[(0 3 2 1)/0/8]"},
    {"blocked_single_slope", {1, 16, 4, 4}, kBlocked8, {1}, ZUN_NN_SUCCESS, "[(0 3 2 1)/0/8]", "[(0 3 2 1)/0/8]"},
    {"unblocked_keeps_layout", {1, 16, 4, 4}, kPlain4, {16}, ZUN_NN_SUCCESS, "[(0 1 2 3)/0/8]", "[(0 1 2 3)/0/8]"},
    {"blocked_rank7_unsupported", {1, 1, 1, 16, 2, 2, 2}, layout_of({0, 1, 2, 3, 4, 5, 6}, 8, 8), {16},
     ZUN_NN_ERR_UNSUPPORTED, "[]", "[]"},
};

class IxoCapabilityPrelu : public ::testing::TestWithParam<prelu_case> {};

TEST_P(IxoCapabilityPrelu, SlopeAndBlocking) {
    const prelu_case& c = GetParam();
    node_ptr prelu = make_impl_node(PRELU, 1);
    put_tensor(*prelu, ZUN_NN_PORT_INPUT, 0, ZUN_NN_INT8, c.shape, c.layout);
    put_tensor(*prelu, ZUN_NN_PORT_INPUT, 1, ZUN_NN_INT8, c.slope);
    put_tensor(*prelu, ZUN_NN_PORT_OUTPUT, 0, ZUN_NN_INT8, c.shape, c.layout);
    const required r = require(*prelu);
    // The status comes from the row because the table mixes successes with an unsupported case. On
    // failure the lists are still compared and must be empty.
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.inputs(), c.inputs);
    EXPECT_EQ(r.outputs(), c.outputs);
}

INSTANTIATE_TEST_SUITE_P(Rule, IxoCapabilityPrelu, ::testing::ValuesIn(kPreluCases), zun_test_row_name());

// Uses the blocked shape that succeeds in the table, leaving out only input 1.
TEST(IxoCapabilityPreluErrors, NeedsTheSlope) {
    node_ptr prelu = make_impl_node(PRELU, 1);
    put_tensor(*prelu, ZUN_NN_PORT_INPUT, 0, ZUN_NN_INT8, {1, 16, 4, 4}, kBlocked8);
    put_tensor(*prelu, ZUN_NN_PORT_OUTPUT, 0, ZUN_NN_INT8, {1, 16, 4, 4}, kBlocked8);
    EXPECT_EQ(require(*prelu).status, ZUN_NN_ERR_INVALID);
}

// ---- slice ----

// in -> s (SLICE) -> c (the consumer, when there is one)
struct slice_case {
    const char* name;
    // Passed to `require` as its second argument. The rows where it is false expect blocks to be
    // dropped, or no support at all, whatever the consumer is.
    bool flag;
    // The axes being cut. Axis 1 holds the channels, and the rows called open leave it uncut.
    std::vector<int32_t> axes;
    zun_nn_tensor_shape in_shape;
    zun_nn_data_layout layout;  // of the slice's input and output
    zun_nn_tensor_shape out_shape;
    zun_nn_op_type consumer;  // UNKNOWN: none
    // The same consumer operator can lead to different layouts depending on this number:
    // FUSED_CONVOLUTION with 5 reorders an open slice, while with 1 the slice keeps its layout.
    uint32_t consumer_impl;
    int status;
    std::string required;  // on input 0 and output 0 alike
};

void PrintTo(const slice_case& c, std::ostream* os) { *os << c.name; }

// Unblocked 8-bit layout for the rank-3 rows. It must stay above the table, which copies it while
// namespace-scope objects are being initialized from top to bottom.
const zun_nn_data_layout kPlain3 = layout_of({0, 1, 2}, 0, 8);

// With the flag set and the channels uncut, an offloaded consumer moves the slice to its own
// order, and the block follows the channel count: 3 channels into convolution 5 give (0 3 2
// 1)/3/8, and 16 into convolution 7 give (0 3 2 1)/8/8. Cutting axis 1 turns this off, so 16
// channels cut to 8 stay (0 1 2 3)/0/8. With no such consumer, an open blocked slice only drops
// its block and an unblocked one is left alone. Ranks that have no form, such as 2 for the
// convolution or a blocked 5, are unsupported.
const slice_case kSliceCases[] = {
    {"flag_false_blocked_drops_blocks", false, {2, 3}, {1, 16, 8, 8}, kBlocked8, {1, 16, 4, 4}, FUSED_CONVOLUTION, 5,
     ZUN_NN_SUCCESS, "[(0 3 2 1)/0/8]"},
    {"flag_false_blocked_rank3", false, {2}, {1, 16, 8}, layout_of({0, 2, 1}, 8, 8), {1, 16, 4}, UNKNOWN, 0,
     ZUN_NN_SUCCESS, "[(0 2 1)/0/8]"},
    {"flag_false_blocked_rank5_unsupported", false, {2}, {1, 16, 2, 2, 2}, layout_of({0, 1, 4, 3, 2}, 8, 8),
     {1, 16, 1, 2, 2}, UNKNOWN, 0, ZUN_NN_ERR_UNSUPPORTED, "[]"},
    {"open_into_offloaded_conv_3_channels", true, {2, 3}, {1, 3, 8, 8}, kPlain4, {1, 3, 4, 4}, FUSED_CONVOLUTION, 5,
     ZUN_NN_SUCCESS, "[(0 3 2 1)/3/8]"},
    {"open_into_offloaded_conv_4_channels_rank3", true, {2}, {1, 4, 8}, kPlain3, {1, 4, 4}, FUSED_CONVOLUTION, 6,
     ZUN_NN_SUCCESS, "[(0 2 1)/0/8]"},
    // Form 7, but 5 channels in a block of 8 have no tensor record: unblocked.
    {"open_into_offloaded_conv_5_channels_rank3", true, {2}, {1, 5, 8}, kPlain3, {1, 5, 4}, FUSED_CONVOLUTION, 6,
     ZUN_NN_SUCCESS, "[(0 2 1)/0/8]"},
    {"open_into_offloaded_conv_16_channels", true, {2, 3}, {1, 16, 8, 8}, kPlain4, {1, 16, 4, 4}, FUSED_CONVOLUTION, 7,
     ZUN_NN_SUCCESS, "[(0 3 2 1)/8/8]"},
    {"open_into_offloaded_conv_rank2_unsupported", true, {0}, {4, 16}, layout_of({0, 1}, 0, 8), {2, 16},
     FUSED_CONVOLUTION, 5, ZUN_NN_ERR_UNSUPPORTED, "[]"},
    {"channel_cut_keeps_layout", true, {1}, {1, 16, 8, 8}, kPlain4, {1, 8, 8, 8}, FUSED_CONVOLUTION, 5, ZUN_NN_SUCCESS,
     "[(0 1 2 3)/0/8]"},
    {"open_into_software_conv_keeps_layout", true, {2, 3}, {1, 3, 8, 8}, kPlain4, {1, 3, 4, 4}, FUSED_CONVOLUTION, 1,
     ZUN_NN_SUCCESS, "[(0 1 2 3)/0/8]"},
    // Form 14, but 3 channels in a block of 8 have no tensor record: unblocked.
    {"open_into_offloaded_pool", true, {2, 3}, {1, 3, 8, 8}, kPlain4, {1, 3, 4, 4}, MAXPOOL, 2, ZUN_NN_SUCCESS,
     "[(0 3 2 1)/0/8]"},
    {"open_into_offloaded_pool_8_channels", true, {2, 3}, {1, 8, 8, 8}, kPlain4, {1, 8, 4, 4}, MAXPOOL, 2,
     ZUN_NN_SUCCESS, "[(0 3 2 1)/8/8]"},
    {"open_blocked_into_relu_drops_blocks", true, {2}, {1, 16, 8, 8}, kBlocked8, {1, 16, 4, 8}, RELU, 2, ZUN_NN_SUCCESS,
     "[(0 3 2 1)/0/8]"},
    {"no_consumer_keeps_layout", true, {2, 3}, {1, 3, 8, 8}, kPlain4, {1, 3, 4, 4}, UNKNOWN, 0, ZUN_NN_SUCCESS,
     "[(0 1 2 3)/0/8]"},
    {"no_consumer_open_blocked_drops_blocks", true, {2, 3}, {1, 16, 8, 8}, kBlocked8, {1, 16, 4, 4}, UNKNOWN, 0,
     ZUN_NN_SUCCESS, "[(0 3 2 1)/0/8]"},
};

// Returns a default-constructed graph when a node cannot be added. Callers assert on the graph
// before looking up "s", so a failed build ends the test there and no null node is dereferenced.
zun_test_graph slice_graph(const slice_case& c) {
    zun_test_graph g = zun_test_empty_graph();
    zun_nn_node* in = zun_test_add_node(g, "in", 0, INPUT_NODE, NOP, 0, 1);
    zun_nn_node* s = zun_test_add_node(g, "s", 1, OP_NODE, SLICE, 1, 1);
    if (in == nullptr || s == nullptr) {
        return zun_test_graph();
    }
    // The slice reads its input over the edge from "in", so shaping the output tensor of "in" is
    // what sets the shape and layout of the slice's input.
    shape_tensor(in->get_tensor(ZUN_NN_PORT_OUTPUT, 0), ZUN_NN_INT8, c.in_shape, c.layout);
    shape_tensor(s->get_tensor(ZUN_NN_PORT_OUTPUT, 0), ZUN_NN_INT8, c.out_shape, c.layout);
    dynamic_cast<zun_nn_slice_properties*>(s->properties())->slice_vectors().axes = c.axes;
    zun_test_connect(g, "in", 0, "s", 0);
    if (c.consumer != UNKNOWN) {
        zun_nn_node* consumer = zun_test_add_node(g, "c", 2, OP_NODE, c.consumer);
        set_impl(*consumer, c.consumer_impl);
        // The consumer reads the slice's output, so the rank given here is that of out_shape: 3
        // for {1, 4, 4}, for example.
        annotate_identity(*consumer, 1, static_cast<int>(c.out_shape.size()));
        zun_test_connect(g, "s", 0, "c", 0);
    }
    return g;
}

class IxoCapabilitySlice : public ::testing::TestWithParam<slice_case> {};

// The slice has one expected string for both sides, since its input and output must agree on order
// and block even though their dimensions differ.
TEST_P(IxoCapabilitySlice, FormForInputAndOutput) {
    const slice_case& c = GetParam();
    zun_test_graph g = slice_graph(c);
    ASSERT_TRUE(g);
    const required r = require(*g["s"], c.flag);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.inputs(), c.required);
    EXPECT_EQ(r.outputs(), c.required);
}

INSTANTIATE_TEST_SUITE_P(Rule, IxoCapabilitySlice, ::testing::ValuesIn(kSliceCases), zun_test_row_name());

// Takes the path of an open slice into an offloaded convolution with a channel count of 0. The
// block is chosen from that count, so the call is an error and does not fall back to an unblocked
// layout. The last two values of the row are not read here.
TEST(IxoCapabilitySliceErrors, ConsumerWithoutChannels) {
    zun_test_graph g =
        slice_graph({"no_channels", true, {2, 3}, {1, 0, 8, 8}, kPlain4, {1, 0, 4, 4}, FUSED_CONVOLUTION, 5, 0, ""});
    ASSERT_TRUE(g);
    EXPECT_EQ(require(*g["s"], true).status, ZUN_NN_ERR_INVALID);
}

TEST(IxoCapabilitySliceErrors, NeedsRecordAndTensors) {
    const slice_case c = kSliceCases[0];
    zun_test_graph g = slice_graph(c);
    ASSERT_TRUE(g);
    // The row is one that succeeds in the table, with both tensors and a consumer in place, so
    // only the removed record is being tested.
    g["s"]->set_properties(nullptr);
    EXPECT_EQ(require(*g["s"]).status, ZUN_NN_ERR_INVALID);

    // A node outside any graph, with an input but no output tensor, must be rejected as well.
    node_ptr detached = make_impl_node(SLICE, 1);
    put_tensor(*detached, ZUN_NN_PORT_INPUT, 0, ZUN_NN_INT8, {1, 16, 8, 8}, kBlocked8);
    EXPECT_EQ(require(*detached).status, ZUN_NN_ERR_INVALID);
}

// ---- pooling ----

struct pool_case {
    const char* name;
    zun_nn_op_type op;
    uint32_t impl;
    zun_nn_data_layout layout;  // of the input
    std::string inputs;
    std::string outputs;
};

void PrintTo(const pool_case& c, std::ostream* os) { *os << c.name; }

// Blocked input matters for MAXPOOL and AVGPOOL with implementation 1: they keep the block of 8,
// while unblocked input to the same MAXPOOL gives (0 3 2 1)/0/8. GLOBAL_AVERAGE_POOL and
// FUSED_MAXPOOL with implementation 1 end up unblocked despite a blocked input. An implementation
// without a table row is not an error: AVGPOOL 7 succeeds with the identity order, no block and 0
// bits.
const pool_case kPoolCases[] = {
    {"maxpool_1_blocked", MAXPOOL, 1, kBlocked8, "[(0 3 2 1)/8/8]", "[(0 3 2 1)/8/8]"},
    {"maxpool_1_unblocked_from_table", MAXPOOL, 1, kPlain4, "[(0 3 2 1)/0/8]", "[(0 3 2 1)/0/8]"},
    {"maxpool_3_from_table", MAXPOOL, 3, kPlain4, "[(0 3 2 1)/8/8]", "[(0 3 2 1)/8/8]"},
    {"avgpool_1_blocked", AVGPOOL, 1, kBlocked8, "[(0 3 2 1)/8/8]", "[(0 3 2 1)/8/8]"},
    {"global_average_pool_1_blocked_from_table", GLOBAL_AVERAGE_POOL, 1, kBlocked8, "[(0 3 2 1)/0/8]",
     "[(0 3 2 1)/0/8]"},
    {"avgpool_7_no_row", AVGPOOL, 7, kBlocked8, "[(0 1 2 3)/0/0]", "[(0 1 2 3)/0/0]"},
    {"fused_maxpool_1_blocked", FUSED_MAXPOOL, 1, kBlocked8, "[(0 3 2 1)/0/8, ()/0/0, ()/0/0, (0 3 2 1)/0/32]",
     "[(0 3 2 1)/0/8]"},
    {"fused_avgpool_2_from_table", FUSED_AVGPOOL, 2, kPlain4, "[(0 3 2 1)/8/8, ()/0/0, ()/0/0, (0 3 2 1)/8/32]",
     "[(0 3 2 1)/8/8]"},
};

class IxoCapabilityPool : public ::testing::TestWithParam<pool_case> {};

TEST_P(IxoCapabilityPool, PresetOrTable) {
    const pool_case& c = GetParam();
    node_ptr pool = make_impl_node(c.op, c.impl);
    put_tensor(*pool, ZUN_NN_PORT_INPUT, 0, ZUN_NN_INT8, {1, 16, 8, 8}, c.layout);
    // Among these rows the fused pools have more than one input. Their 32-bit tensor goes on port
    // 3, which leaves ports 1 and 2 as the ()/0/0 entries, and it takes the order and block of
    // input 0 but keeps its own width.
    if (pool->port_count(ZUN_NN_PORT_INPUT) > 1) {
        put_tensor(*pool, ZUN_NN_PORT_INPUT, 3, ZUN_NN_INT32, {1, 16, 4, 4});
    }
    // No layout is passed for the output, so the layout of the input is the only one that varies
    // between rows.
    put_tensor(*pool, ZUN_NN_PORT_OUTPUT, 0, ZUN_NN_INT8, {1, 16, 4, 4});
    const required r = require(*pool);
    EXPECT_EQ(r.status, ZUN_NN_SUCCESS);
    EXPECT_EQ(r.inputs(), c.inputs);
    EXPECT_EQ(r.outputs(), c.outputs);
}

INSTANTIATE_TEST_SUITE_P(Rule, IxoCapabilityPool, ::testing::ValuesIn(kPoolCases), zun_test_row_name());

// The first call lacks only the output. The second has both tensors but no target info, which the
// rule needs to find the implementation.
TEST(IxoCapabilityPoolErrors, NeedsAnnotationAndTensors) {
    node_ptr pool = make_impl_node(MAXPOOL, 1);
    put_tensor(*pool, ZUN_NN_PORT_INPUT, 0, ZUN_NN_INT8, {1, 16, 8, 8}, kBlocked8);
    EXPECT_EQ(require(*pool).status, ZUN_NN_ERR_INVALID);
    put_tensor(*pool, ZUN_NN_PORT_OUTPUT, 0, ZUN_NN_INT8, {1, 16, 4, 4});
    pool->set_target_info(nullptr);
    EXPECT_EQ(require(*pool).status, ZUN_NN_ERR_INVALID);
}

// ---- transposed convolution ----

struct deconv_case {
    const char* name;
    zun_nn_op_type op;
    uint32_t impl;
    // Becomes dimension 0 of both the input and the output. Together with the implementation
    // number it decides between the preset and the table.
    int32_t batch;
    std::string inputs;
    std::string outputs;
};

void PrintTo(const deconv_case& c, std::ostream* os) { *os << c.name; }

// Implementation 1 with a batch of 2 puts input, weight and output all in (2 3 0 1). With a batch
// of 1 only the weight has that order and the data is (0 3 2 1), and a batch of 2 under
// implementation 2 uses (0 3 2 1) throughout. The bias prints as (0)/0/0: it has an axis but no
// width, unlike the ()/0/0 of the four unused fused inputs. In the last row the block of 8 applies
// to input and output, not to the weight.
const deconv_case kDeconvCases[] = {
    {"deconv_batch1_impl1_table", DECONV, 1, 1, "[(0 3 2 1)/0/8, (2 3 0 1)/0/8, (0)/0/0]", "[(0 3 2 1)/0/32]"},
    {"deconv_batch2_impl1", DECONV, 1, 2, "[(2 3 0 1)/0/8, (2 3 0 1)/0/8, (0)/0/0]", "[(2 3 0 1)/0/32]"},
    {"deconv_batch2_impl2_table", DECONV, 2, 2, "[(0 3 2 1)/0/8, (0 3 2 1)/0/8, (0)/0/0]", "[(0 3 2 1)/0/32]"},
    {"fused_deconv_batch2_impl1", FUSED_DECONV, 1, 2,
     "[(2 3 0 1)/0/8, (2 3 0 1)/0/8, (0)/0/0, ()/0/0, ()/0/0, ()/0/0, ()/0/0]", "[(2 3 0 1)/0/32]"},
    {"fused_deconv_batch1_impl6_table", FUSED_DECONV, 6, 1,
     "[(0 3 2 1)/8/8, (0 3 2 1)/0/8, (0)/0/0, ()/0/0, ()/0/0, ()/0/0, ()/0/0]", "[(0 3 2 1)/8/32]"},
};

class IxoCapabilityDeconv : public ::testing::TestWithParam<deconv_case> {};

TEST_P(IxoCapabilityDeconv, PresetForBatchesOrTable) {
    const deconv_case& c = GetParam();
    node_ptr deconv = make_impl_node(c.op, c.impl);
    put_tensor(*deconv, ZUN_NN_PORT_INPUT, 0, ZUN_NN_INT8, {c.batch, 8, 4, 4});
    put_tensor(*deconv, ZUN_NN_PORT_INPUT, 1, ZUN_NN_INT8, {8, 8, 3, 3});
    put_tensor(*deconv, ZUN_NN_PORT_INPUT, 2, ZUN_NN_INT32, {8});
    put_tensor(*deconv, ZUN_NN_PORT_OUTPUT, 0, ZUN_NN_INT32, {c.batch, 8, 8, 8});
    annotate_identity(*deconv, 1);
    const required r = require(*deconv);
    EXPECT_EQ(r.status, ZUN_NN_SUCCESS);
    EXPECT_EQ(r.inputs(), c.inputs);
    EXPECT_EQ(r.outputs(), c.outputs);
}

INSTANTIATE_TEST_SUITE_P(Rule, IxoCapabilityDeconv, ::testing::ValuesIn(kDeconvCases), zun_test_row_name());

// The first call has no tensors at all. The second has an input with a batch of 2 but its target
// info is cleared, so there is no implementation number to go with that batch.
TEST(IxoCapabilityDeconvErrors, NeedsAnnotationAndInput) {
    node_ptr deconv = make_impl_node(DECONV, 1);
    EXPECT_EQ(require(*deconv).status, ZUN_NN_ERR_INVALID);
    put_tensor(*deconv, ZUN_NN_PORT_INPUT, 0, ZUN_NN_INT8, {2, 8, 4, 4});
    deconv->set_target_info(nullptr);
    EXPECT_EQ(require(*deconv).status, ZUN_NN_ERR_INVALID);
}

}  // namespace
