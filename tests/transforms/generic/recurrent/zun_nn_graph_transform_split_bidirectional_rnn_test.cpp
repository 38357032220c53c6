// Bidirectional recurrent split: the forward and backward nodes with their
// halves of every constant, the CONCAT nodes that rebuild the outputs, the
// layers left alone, the failed splits and what they take with them, and the
// tensor steps on their own.

#include "transforms/generic/recurrent/zun_nn_graph_transform_split_bidirectional_rnn.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "ir/zun_nn_axis_properties.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/common/zun_test_tensors.h"
#include "tests/transforms/generic/recurrent/zun_test_recurrent.h"
#include "tests/transforms/generic/zun_test_rewrites.h"

namespace {

using namespace zun_test_recurrent;
using namespace zun_test_rewrites;
using transform_t = zun_nn_graph_transform_split_bidirectional_rnn;

// ---------------------------------------------------------------------------
// The pass

class SplitBidirectionalTest : public ::testing::TestWithParam<split_row> {};

// split_graph computes the expected result from the same rnn_desc, so a row names just the layer.
// For an LSTM the weight "w" has shape [2, 16, 5], since 4 gates times H = 4 gives 16 rows. It
// counts 0 to 159, so "forward_w" must hold 0 to 79 and "backward_w" 80 to 159. The counting
// values make a swapped or misplaced half show up.
TEST_P(SplitBidirectionalTest, SplitsIntoForwardAndBackward) {
    const split_row& row = GetParam();
    transform_t transform(*zun_nn_factory::get());
    expect_transformed(
        transform, [&row] { return rnn_graph(row.desc); }, [&row] { return split_graph(row.desc); }, ZUN_NN_SUCCESS,
        true);
}

// In each row the first list gives the number of readers per output and the second the further
// constant input ports. With {1, 1, 0} and {3}, outputs 0 and 1 are read, output 2 has no tensor,
// and "c3" of shape [2, 4] counts from 300, to be cut into 300..303 and 304..307.
INSTANTIATE_TEST_SUITE_P(
    Rows, SplitBidirectionalTest,
    ::testing::Values(
        split_row{"lstm_with_every_input_and_output", bidirectional(LSTM, {1, 1, 1}, {3, 4, 5, 6, 7})},
        split_row{"lstm_ixo", bidirectional(LSTM_IXO, {1, 1, 0}, {3})},
        split_row{"gru_has_two_outputs", bidirectional(GRU, {1, 1}, {3, 4, 5})},
        split_row{"gru_ixo", bidirectional(GRU_IXO, {1, 1})},
        split_row{"rnn", bidirectional(RNN, {1, 1}, {5})},
        // No initial_h, no bias_recurrent: both direction nodes leave them
        // unconnected.
        split_row{"absent_optional_inputs", bidirectional(LSTM, {1, 1, 1}, {3, 6})},
        // output_c without tensor gets no CONCAT.
        split_row{"output_c_not_read", bidirectional(LSTM, {1, 1, 0})},
        split_row{"output_read_twice", bidirectional(GRU, {2, 1})}),
    zun_test_row_name());

// The prefixes matter beyond this test: split_graph and the expected node lists below spell them
// out, so a change to update_name breaks those as well.
TEST(SplitBidirectionalCallTest, NamesItself) {
    transform_t transform(*zun_nn_factory::get());
    EXPECT_EQ(transform.name(), "split_bidirectional_rnn");
    EXPECT_EQ(transform.info(), "split bidirectional lstm/gru/rnn into forward and backward lstm/gru/rnn");
    EXPECT_EQ(transform.update_name("lstm", true), "forward_lstm");
    EXPECT_EQ(transform.update_name("lstm", false), "backward_lstm");
}

TEST(SplitBidirectionalCallTest, LayersOfOneDirectionAreLeftAlone) {
    transform_t transform(*zun_nn_factory::get());
    for (zun_nn_rnn_direction direction : {ZUN_NN_RNN_FORWARD, ZUN_NN_RNN_REVERSE}) {
        expect_transformed(
            transform,
            [direction] {
                // The weights keep their two directions and just the property is overwritten. The
                // pass must therefore decide by the direction field and not by the first dimension
                // of the constants.
                zun_test_graph g = rnn_graph(bidirectional(GRU, {1, 1}));
                if (g) {
                    zun_test_record<zun_nn_rnn_properties>(g, "rnn")->direction() = direction;
                }
                return g;
            },
            nullptr, ZUN_NN_SUCCESS, false);
    }
    expect_transformed(transform, [] { return zun_test_chain(); }, nullptr, ZUN_NN_SUCCESS, false);
}

// Two layers in one graph: each split starts with an empty removal set, so
// the second does not touch what the first left.
TEST(SplitBidirectionalCallTest, TwoLayersAreSplitOneAfterTheOther) {
    // This first layer takes the ids 0 to 3, 13 for "c3", and 20 and 30 for its readers. The
    // second layer is given 5 to 8 so that no id occurs twice.
    zun_test_graph g = rnn_graph(bidirectional(LSTM, {1, 1, 0}, {3}));
    ASSERT_TRUE(g);
    ASSERT_NE(zun_test_add_op(g, "gru", 5, GRU), nullptr);
    // The row count 12 is 3 GRU gates times H = 4; the last dimension is 5 inputs here and H = 4
    // for "gr".
    ASSERT_NE(add_iota_constant(g, "gw", 6, {2, 12, 5}, 0.0f), nullptr);
    ASSERT_NE(add_iota_constant(g, "gr", 7, {2, 12, 4}, 0.0f), nullptr);
    ASSERT_NE(zun_test_set_output(g, "gru", 0, shaped({1, 2, 2, 4})), nullptr);
    // Nobody reads output 1 of the GRU. Without a tensor there it gets no CONCAT, which the count
    // of 3 below relies on.
    ASSERT_EQ(g["gru"]->get_port(ZUN_NN_PORT_OUTPUT, 1)->set_tensor(nullptr), ZUN_NN_SUCCESS);
    ASSERT_NE(zun_test_add_output(g, "gy", 8), nullptr);
    // Both layers read the same "x", so splitting the first must leave the input node and its edge
    // to the second intact.
    for (const zun_test_edge_desc& edge : std::vector<zun_test_edge_desc>{
             {"x", 0, "gru", 0}, {"gw", 0, "gru", 1}, {"gr", 0, "gru", 2}, {"gru", 0, "gy", 0}}) {
        ASSERT_EQ(zun_test_connect(g, edge.from, edge.output_index, edge.to, edge.input_index), ZUN_NN_SUCCESS);
    }
    // This node did not come out of rnn_graph, which sets the direction itself, so it has to be
    // marked bidirectional by hand or the pass would have no second layer to split.
    zun_test_record<zun_nn_rnn_properties>(g, "gru")->direction() = ZUN_NN_RNN_BIDIRECTIONAL;
    transform_t transform(*zun_nn_factory::get());
    bool changed = false;
    EXPECT_EQ(zun_test_run_transform(transform, *g.graph, changed), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);
    zun_nn_node_list constants;
    g.graph->get_constant_nodes(constants);
    // The list is compared in order: for each layer all forward halves come before the backward
    // ones, and the first layer's come before the second's. It also proves that the five original
    // constants are gone.
    EXPECT_EQ(zun_test_names(constants),
              (std::vector<std::string>{"forward_w", "forward_r", "forward_c3", "backward_w", "backward_r",
                                        "backward_c3", "forward_gw", "forward_gr", "backward_gw", "backward_gr"}));
    // Two CONCAT nodes come from the LSTM, whose output 2 is unread, and one from the GRU.
    EXPECT_EQ(g.graph->get_node_count(OP_NODE, CONCAT), 3u);
    EXPECT_EQ(g.graph->get_node_count(OP_NODE, LSTM), 2u);
    EXPECT_EQ(g.graph->get_node_count(OP_NODE, GRU), 2u);
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// A weight that also feeds another node keeps that edge and stays.
TEST(SplitBidirectionalCallTest, SharedConstantStaysForItsOtherReader) {
    // "w" gets the second reader and must survive, while "r" feeds nothing but the layer and must
    // leave with it. The shape is that of "w" with 3 x 4 = 12 rows.
    transform_t transform(*zun_nn_factory::get());
    expect_shared_producer_kept(
        transform, [] { return rnn_graph(bidirectional(GRU, {1, 1})); }, "w", {2, 12, 5}, "r");
}

// ---------------------------------------------------------------------------
// Failed splits: the layer and its constant producers leave the graph all the
// same, and nothing made for a direction node stays behind.

class SplitBidirectionalFailureTest : public ::testing::TestWithParam<failure_row> {};

// expect_failed_split also requires `changed` to stay false, even though nodes have been removed
// from the graph by then. A caller has to go by the status, not by that flag.
TEST_P(SplitBidirectionalFailureTest, RemovesTheLayerAndKeepsTheGraphSound) {
    transform_t transform(*zun_nn_factory::get());
    expect_failed_split(transform, GetParam());
}

// A GRU declared bidirectional whose constants have `directions` as first
// dimension.
zun_test_graph declared_bidirectional(int directions) {
    // rnn_graph marks the layer bidirectional when there are exactly two directions and forward
    // otherwise, hence the override below. With one direction there is nothing to cut. With three,
    // "w" holds 3 x 12 x 5 = 180 values where two halves of 60 would need 120, which is why that
    // row expects the data size message too.
    rnn_desc desc = bidirectional(GRU, {1, 1});
    desc.directions = directions;
    zun_test_graph g = rnn_graph(desc);
    if (g) {
        zun_test_record<zun_nn_rnn_properties>(g, "rnn")->direction() = ZUN_NN_RNN_BIDIRECTIONAL;
    }
    return g;
}

// initial_h comes from an op node: a computed tensor without data.
zun_test_graph computed_initial_state() {
    // The shape [2, 2, 4] is the regular [D, batch, H], so the missing data is the one thing that
    // stops the split. The row expects kLeft, which has no "relu": this producer leaves together
    // with "w" and "r".
    zun_test_graph g = rnn_graph(bidirectional(GRU, {1, 1}));
    if (g && (zun_test_add_op(g, "relu", 5, RELU, shaped({2, 2, 4})) == nullptr ||
              zun_test_link(g, {"x", "relu"}) != ZUN_NN_SUCCESS ||
              zun_test_connect(g, "relu", 0, "rnn", 5) != ZUN_NN_SUCCESS)) {
        // A half-built graph is dropped so that ASSERT_TRUE(g) in expect_failed_split stops the
        // test, instead of a failure being reported for the wrong reason.
        g.graph.reset();
    }
    return g;
}

// output_h of rank 2: the forward node's constants are already in the graph
// when its outputs are refused.
zun_test_graph flat_final_state() {
    zun_test_graph g = rnn_graph(bidirectional(GRU, {1, 1}));
    if (g) {
        // The former shape was [2, 2, 4]. Both hold 16 elements, so it is the rank alone that gets
        // refused.
        g["rnn"]->get_tensor(ZUN_NN_PORT_OUTPUT, 1)->shape() = {2, 8};
    }
    return g;
}

zun_test_graph without_target_info() {
    zun_test_graph g = rnn_graph(bidirectional(GRU, {1, 1}));
    if (g) {
        g["rnn"]->set_target_info(nullptr);
    }
    return g;
}

// "sum" reads output 0 and output 1: one consumer joined twice.
zun_test_graph consumer_joined_twice() {
    // "y" and "h" already read these two outputs, so each output has two consumers and "sum"
    // appears behind both.
    zun_test_graph g = rnn_graph(bidirectional(GRU, {1, 1}));
    if (g && (zun_test_add_op(g, "sum", 6, ELEMENTWISE_ADD, shaped({1, 2, 2, 4}), 2) == nullptr ||
              zun_test_add_output(g, "s", 7) == nullptr || zun_test_connect(g, "rnn", 0, "sum", 0) != 0 ||
              zun_test_connect(g, "rnn", 1, "sum", 1) != 0 || zun_test_link(g, {"sum", "s"}) != 0)) {
        g.graph.reset();
    }
    return g;
}

const char* const kFailed = "ERROR: Failed to create single directional rnn nodes!";
// The input and the two output nodes outlive the layer; "y" and "h" are then left without a
// producer. The names are compared in graph order.
const std::vector<std::string> kLeft = {"x", "y", "h"};

// In the last row the two empty names are the CONCAT nodes of outputs 0 and 1. Its message list is
// empty, so the log is not checked there, and its status differs from that of the other rows.
INSTANTIATE_TEST_SUITE_P(
    Rows, SplitBidirectionalFailureTest,
    ::testing::Values(
        failure_row{"weight_of_one_direction", [] { return declared_bidirectional(1); }, ZUN_NN_ERR_INVALID,
                    {kFailed}, kLeft},
        failure_row{"weight_of_three_directions", [] { return declared_bidirectional(3); }, ZUN_NN_ERR_INVALID,
                    {"ERROR: split_rnn: INVALID data size!", kFailed}, kLeft},
        failure_row{"computed_initial_state", computed_initial_state, ZUN_NN_ERR_INVALID, {kFailed}, kLeft},
        failure_row{"final_state_of_rank_2", flat_final_state, ZUN_NN_ERR_INVALID, {kFailed}, kLeft},
        // Refused before any constant is looked at: the removal set is
        // empty, the constants stay without reader.
        failure_row{"no_accelerator_annotation",
                    without_target_info,
                    ZUN_NN_ERR_INVALID,
                    {kFailed},
                    {"x", "y", "h", "w", "r"}},
        // Refused while the consumers move: the direction nodes stay, the
        // layer and its constants go.
        failure_row{"consumer_joined_twice",
                    consumer_joined_twice,
                    ZUN_NN_ERR_UNSUPPORTED,
                    {},
                    {"x", "y", "h", "s", "forward_w", "forward_r", "backward_w", "backward_r", "", "", "sum",
                     "forward_rnn", "backward_rnn"}}),
    zun_test_row_name());

// ---------------------------------------------------------------------------
// The steps on their own

TEST(SplitBidirectionalStepTest, WeightDataIsCutInHalves) {
    transform_t transform(*zun_nn_factory::get());
    zun_test::tensor_ptr source = zun_test::make_tensor<float>(ZUN_NN_FLOAT32, {2, 3}, {0, 1, 2, 3, 4, 5});
    // The target has to hold exactly half of the source: 3 of 6 values. The flag picks the half,
    // so the same target can be filled twice, the second call overwriting the first.
    zun_test::tensor_ptr half = zun_test::make_tensor(ZUN_NN_FLOAT32, {1, 3});
    ASSERT_EQ(transform.get_weight_data(source.get(), half.get(), true), ZUN_NN_SUCCESS);
    EXPECT_EQ(zun_test::read_values<float>(*half), (std::vector<float>{0, 1, 2}));
    ASSERT_EQ(transform.get_weight_data(source.get(), half.get(), false), ZUN_NN_SUCCESS);
    EXPECT_EQ(zun_test::read_values<float>(*half), (std::vector<float>{3, 4, 5}));

    // Twice 2 values is 4, not 6, so the sizes do not fit. The capture starts just before the
    // call, and exactly one line must be logged.
    zun_test::tensor_ptr small = zun_test::make_tensor(ZUN_NN_FLOAT32, {1, 2});
    zun_test_log_capture capture;
    EXPECT_EQ(transform.get_weight_data(source.get(), small.get(), true), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(zun_test_lines_with(capture.take(), "ERROR: split_rnn: INVALID data size!").size(), 1u);
    // The shape fits `half` here, so it is the absent data that leads to the refusal.
    zun_test::tensor_ptr empty = zun_test::make_empty_tensor(ZUN_NN_FLOAT32, {2, 3});
    EXPECT_EQ(transform.get_weight_data(empty.get(), half.get(), true), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(transform.get_weight_data(source.get(), nullptr, true), ZUN_NN_ERR_INVALID);
}

// A per-channel record over the directions (axis 0, steps 0.5 and 0.25): each
// half keeps its own direction's encoding, so its integers read the values
// the source held: forward 1..4 x 0.5, backward 5..8 x 0.25. Copied whole,
// the backward half read 2.5 .. 4.0 instead of 1.25 .. 2.0.
TEST(SplitBidirectionalStepTest, HalfTensorKeepsItsDirectionsEncoding) {
    transform_t transform(*zun_nn_factory::get());
    zun_nn_quant quant(ZUN_NN_QUANT_TF8, 0.5f, 0, true, true);
    // The encoding is copied before the record becomes per-channel, to build the channel list and
    // to compare against later.
    const zun_nn_quant_tf forward_encoding = quant.encoding;
    const zun_nn_quant_tf backward_encoding = zun_nn_quant(ZUN_NN_QUANT_TF8, 0.25f, 0, true, true).encoding;
    quant.per_channel = true;
    quant.axis = 0;
    quant.channel_encodings = {forward_encoding, backward_encoding};
    zun_test::tensor_ptr source =
        zun_test::make_tensor<int8_t>(ZUN_NN_INT8, {2, 2, 2}, {1, 2, 3, 4, 5, 6, 7, 8}, quant);
    source->name() = "bias";
    const std::vector<float> reals[2] = {{0.5f, 1.0f, 1.5f, 2.0f}, {1.25f, 1.5f, 1.75f, 2.0f}};
    for (bool forward : {true, false}) {
        SCOPED_TRACE(forward ? "forward" : "backward");
        // The tensor comes back as a raw pointer that belongs to the caller, hence
        // destroy_and_delete at the end of each round.
        zun_nn_tensor* half = transform.create_const_tensor(source.get(), forward);
        ASSERT_NE(half, nullptr);
        EXPECT_EQ(half->name(), forward ? "forward_bias" : "backward_bias");
        EXPECT_EQ(half->shape(), (zun_nn_tensor_shape{1, 2, 2}));
        EXPECT_EQ(half->get_data_type(), ZUN_NN_INT8);
        const zun_nn_quant& record = half->quantization();
        ASSERT_TRUE(record.per_channel);
        EXPECT_EQ(record.axis, 0);
        // Axis 0 has extent 1 in a half, so a single encoding must remain. For the backward half
        // that is the 0.25 one: its first integer 5 reads 5 x 0.25 = 1.25.
        ASSERT_EQ(record.channel_encodings.size(), 1u);
        EXPECT_EQ(record.channel_encodings[0], forward ? forward_encoding : backward_encoding);
        const std::vector<int8_t> stored = zun_test::read_values<int8_t>(*half);
        ASSERT_EQ(stored.size(), 4u);
        for (size_t i = 0; i < stored.size(); ++i) {
            EXPECT_FLOAT_EQ(static_cast<float>(stored[i] + record.channel_encodings[0].offset) *
                                record.channel_encodings[0].scale,
                            reals[forward ? 0 : 1][i]);
        }
        // Each half needs storage of its own, otherwise destroying it would take the source's data
        // along.
        EXPECT_NE(half->storage().data, source->storage().data);
        EXPECT_EQ(half->destroy_and_delete(), ZUN_NN_SUCCESS);
    }
}

// A per-channel record on another axis stays whole in both halves; one whose
// encodings do not match the directions gives no half.
TEST(SplitBidirectionalStepTest, HalfTensorRecordOnOtherAxesStaysWhole) {
    transform_t transform(*zun_nn_factory::get());
    zun_nn_quant quant(ZUN_NN_QUANT_TF8, 0.5f, 0, true, true);
    quant.per_channel = true;
    // The split shortens axis 0 only. Axis 1 still has extent 2 in a half, so both encodings
    // remain in use.
    quant.axis = 1;
    quant.channel_encodings = {quant.encoding, zun_nn_quant(ZUN_NN_QUANT_TF8, 0.25f, 0, true, true).encoding};
    zun_test::tensor_ptr source =
        zun_test::make_tensor<int8_t>(ZUN_NN_INT8, {2, 2, 2}, {1, 2, 3, 4, 5, 6, 7, 8}, quant);
    zun_nn_tensor* half = transform.create_const_tensor(source.get(), true);
    ASSERT_NE(half, nullptr);
    EXPECT_EQ(half->quantization(), quant);
    EXPECT_EQ(half->destroy_and_delete(), ZUN_NN_SUCCESS);

    // The same source now claims three encodings for two directions, so no encoding can be
    // assigned to a half by position.
    source->quantization().axis = 0;
    source->quantization().channel_encodings.resize(3, quant.encoding);
    EXPECT_EQ(transform.create_const_tensor(source.get(), true), nullptr);
}

// A first dimension of 1 cannot be halved and a scalar has no first dimension. These cases, like a
// null source, are answered with a null pointer.
TEST(SplitBidirectionalStepTest, HalfTensorNeedsTwoDirections) {
    transform_t transform(*zun_nn_factory::get());
    zun_test::tensor_ptr one = zun_test::make_tensor(ZUN_NN_FLOAT32, {1, 4});
    zun_test::tensor_ptr scalar = zun_test::make_scalar(ZUN_NN_FLOAT32);
    EXPECT_EQ(transform.create_const_tensor(one.get(), true), nullptr);
    EXPECT_EQ(transform.create_const_tensor(scalar.get(), true), nullptr);
    EXPECT_EQ(transform.create_const_tensor(nullptr, true), nullptr);
}

TEST(SplitBidirectionalStepTest, ConcatPerOutputWithTensor) {
    // Output 1 has no reader and so no tensor. The result keeps one slot per output with null in
    // that place, so an index into it is still the output index.
    zun_test_graph g = rnn_graph(bidirectional(LSTM, {1, 0, 1}));
    ASSERT_TRUE(g);
    transform_t transform(*zun_nn_factory::get());
    std::vector<zun_nn_node*> concats = transform.create_concat_nodes(g["rnn"]);
    ASSERT_EQ(concats.size(), 3u);
    EXPECT_EQ(concats[1], nullptr);
    for (size_t i : {0u, 2u}) {
        ASSERT_NE(concats[i], nullptr);
        EXPECT_EQ(concats[i]->op_type(), CONCAT);
        EXPECT_EQ(concats[i]->name(), "");
        EXPECT_TRUE(concats[i]->compiler_generated());
        EXPECT_EQ(concats[i]->port_count(ZUN_NN_PORT_INPUT), 2);
        // The axis is where the direction dimension sits: 1 in output 0, shaped [seq, D, batch,
        // H], and 0 in the final states, shaped [D, batch, H].
        EXPECT_EQ(dynamic_cast<zun_nn_axis_properties*>(concats[i]->properties())->axis(), i == 0 ? 1 : 0);
        // The nodes were created without being added to the graph, so the test has to free them
        // itself.
        delete concats[i];
    }
    EXPECT_TRUE(transform.create_concat_nodes(nullptr).empty());
}

}  // namespace
