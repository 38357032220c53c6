// Recurrent final-state output: the final hidden state of a one-step layer
// moves to output 0 behind a SQUEEZE, and the layers left as they are or
// refused.

#include "transforms/generic/recurrent/zun_nn_graph_transform_recurrent_output.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "ir/nodes/properties/zun_nn_squeeze_properties.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/transforms/generic/recurrent/zun_test_recurrent.h"

namespace {

using namespace zun_test_recurrent;
using transform_t = zun_nn_graph_transform_recurrent_output;

// The entry at index i of readers is the number of consumers of output i, so {0, 1} leaves output
// 0 unread and gives the final state at output 1 a single reader. The defaults describe one step
// in one direction, the case in which the state can move.
rnn_desc layer(zun_nn_op_type op, std::vector<int> readers, int seq = 1, int directions = 1) {
    rnn_desc desc;
    desc.op = op;
    desc.readers = std::move(readers);
    desc.seq = seq;
    desc.directions = directions;
    return desc;
}

// The layer after the move: output 0 holds "rnn:1" as [1, D, B, H] (its
// storage order still that of three dimensions), output 1 nothing, and
// "rnn_squeeze_after" (the layer's id, axis 0) writes a [D, B, H] copy that
// "h" reads.
zun_test_graph moved(const rnn_desc& desc) {
    // Starts from the same graph as the input side and edits it by hand, so every part the
    // transform should not touch is equal by construction.
    zun_test_graph g = rnn_graph(desc);
    zun_nn_node* rnn = g ? g["rnn"] : nullptr;
    // The steps run left to right and stop at the first failure. The edge to h goes before output
    // 1 loses its tensor, and output 0 has its new tensor before the squeeze is linked to it. For
    // one direction, batch 2 and hidden size 3 the state is [1, 1, 2, 3] and the squeezed copy [1,
    // 2, 3].
    if (rnn == nullptr || zun_test_add_op(g, "rnn_squeeze_after", 1, SQUEEZE, shaped(output_shape(desc, 1))) == nullptr ||
        g.graph->remove_edge(*rnn, 1, *g["h"], 0) != ZUN_NN_SUCCESS ||
        rnn->get_port(ZUN_NN_PORT_OUTPUT, 1)->set_tensor(nullptr) != ZUN_NN_SUCCESS ||
        zun_test_set_output(g, "rnn", 0, shaped({1, desc.directions, desc.batch, desc.hidden})) == nullptr ||
        zun_test_link(g, {"rnn", "rnn_squeeze_after", "h"}) != ZUN_NN_SUCCESS) {
        // A failed step gives back a holder without graph, which callers can test for, instead of
        // a half-edited one.
        g.graph.reset();
        return g;
    }
    // Fetched only now because set_output above gave the port its new tensor. The state and its
    // squeezed copy both carry the name rnn:1.
    zun_nn_tensor* state = rnn->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    state->name() = "rnn:1";
    state->storage().layout.order = {0, 1, 2};
    zun_nn_node& squeeze = *g["rnn_squeeze_after"];
    squeeze.compiler_generated() = true;
    squeeze.get_tensor(ZUN_NN_PORT_OUTPUT, 0)->name() = "rnn:1";
    zun_test_record<zun_nn_squeeze_properties>(g, "rnn_squeeze_after")->multi_axis() = {0};
    return g;
}

// ---------------------------------------------------------------------------
// The pass

struct output_row {
    const char* name;
    rnn_desc desc;
    // Also the change flag expected from the run. It is separate from the status because a layer
    // may be left alone with success as well as refused with an error.
    bool rewritten;
    int status;
    const char* message;  // a line the log must hold; null: none asked
};
void PrintTo(const output_row& row, std::ostream* os) { *os << row.name; }

class RecurrentOutputTest : public ::testing::TestWithParam<output_row> {};

TEST_P(RecurrentOutputTest, MovesTheFinalStateOfOneStep) {
    const output_row& row = GetParam();
    transform_t transform(*zun_nn_factory::get());
    graph_builder after;
    // For the other rows the builder stays empty, as there is no rewritten graph to compare with.
    if (row.rewritten) {
        after = [&row] { return moved(row.desc); };
    }
    // Must exist before the transform runs, or the message would be logged past it.
    zun_test_log_capture capture;
    expect_transformed(transform, [&row] { return rnn_graph(row.desc); }, after, row.status, row.rewritten);
    if (row.message != nullptr) {
        // Exactly one line is required, so a message repeated for the same layer fails as well.
        EXPECT_EQ(zun_test_lines_with(capture.take(), row.message).size(), 1u);
    }
}

// The move takes place when output 0 is unread, output 1 has one reader and there is one step. A
// read output 0 leaves the layer alone with success, even at three steps, and so does a layer
// nobody reads. With output 0 unread, three steps or a second reader of the final state are
// refused. RNN with the same readers as the first row is passed over, so the operator type is
// decided on too.
INSTANTIATE_TEST_SUITE_P(
    Rows, RecurrentOutputTest,
    ::testing::Values(
        output_row{"gru", layer(GRU, {0, 1}), true, ZUN_NN_SUCCESS, nullptr},
        output_row{"gru_ixo", layer(GRU_IXO, {0, 1}), true, ZUN_NN_SUCCESS, nullptr},
        output_row{"bidirectional_gru", layer(GRU, {0, 1}, 1, 2), true, ZUN_NN_SUCCESS, nullptr},
        // output_c stays as it is.
        output_row{"lstm_with_output_c_read", layer(LSTM, {0, 1, 1}), true, ZUN_NN_SUCCESS, nullptr},
        output_row{"lstm_ixo", layer(LSTM_IXO, {0, 1, 0}), true, ZUN_NN_SUCCESS, nullptr},
        output_row{"output_read_stays", layer(GRU, {1, 1}), false, ZUN_NN_SUCCESS, nullptr},
        output_row{"output_read_stays_whatever_the_length", layer(LSTM, {1, 1, 0}, 3), false, ZUN_NN_SUCCESS,
                   nullptr},
        output_row{"nothing_read", layer(GRU, {0, 0}), false, ZUN_NN_SUCCESS, nullptr},
        output_row{"rnn_is_not_visited", layer(RNN, {0, 1}), false, ZUN_NN_SUCCESS, nullptr},
        output_row{"three_steps", layer(GRU, {0, 1}, 3), false, ZUN_NN_ERR_UNSUPPORTED,
                   "ERROR: Missing output_y for recurrent node: rnn, id: 1"},
        output_row{"final_state_read_twice", layer(LSTM, {0, 2, 0}), false, ZUN_NN_ERR_UNSUPPORTED, nullptr}),
    zun_test_row_name());

TEST(RecurrentOutputCallTest, NamesItself) {
    transform_t transform(*zun_nn_factory::get());
    EXPECT_EQ(transform.name(), "recurrent_output");
    EXPECT_EQ(transform.info(), "move y_h over to y if the seq_len is equal to one");
}

// Without the weight's annotation the layer's extents cannot be read.
TEST(RecurrentOutputCallTest, UnreadableExtentsAreRefused) {
    zun_test_graph g = rnn_graph(layer(GRU, {0, 1}));
    ASSERT_TRUE(g);
    // Overwrites the annotation of port 1, the weight, with a blank one. The unchanged snapshot
    // shows that the extents are read before any edit is made to the graph.
    g["rnn"]->set_shape_annotation(1, zun_nn_shape_annotation());
    const std::string before = zun_test_snapshot(*g.graph);
    transform_t transform(*zun_nn_factory::get());
    bool changed = false;
    EXPECT_EQ(zun_test_run_transform(transform, *g.graph, changed), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(changed);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

// Two one-step layers both move; the reader of the second keeps its place.
TEST(RecurrentOutputCallTest, EveryLayerIsVisited) {
    zun_test_graph g = rnn_graph(layer(GRU, {0, 1}));
    ASSERT_TRUE(g);
    ASSERT_NE(zun_test_add_op(g, "rnn2", 5, LSTM), nullptr);
    zun_nn_node& second = *g["rnn2"];
    // Outputs 0 and 2 lose their tensors and only the final state at output 1 is kept. The
    // transform therefore has to supply a tensor for output 0, which starts out with none.
    for (int i = 0; i < 3; ++i) {
        if (i != 1) {
            second.get_port(ZUN_NN_PORT_OUTPUT, i)->set_tensor(nullptr);
        }
    }
    // Direction count 1, batch 2 and hidden size 3. The weight below matches: one direction, 4 * 3
    // = 12 rows for the four gates of an LSTM, and 5 input features.
    ASSERT_NE(zun_test_set_output(g, "rnn2", 1, shaped({1, 2, 3})), nullptr);
    ASSERT_NE(add_iota_constant(g, "w2", 6, {1, 12, 5}, 0.0f), nullptr);
    ASSERT_NE(zun_test_add_output(g, "h2", 7), nullptr);
    // Both layers read the same x, but each has its own weight and its own reader, so neither
    // rewrite depends on the other.
    ASSERT_EQ(zun_test_connect(g, "x", 0, "rnn2", 0), ZUN_NN_SUCCESS);
    ASSERT_EQ(zun_test_connect(g, "w2", 0, "rnn2", 1), ZUN_NN_SUCCESS);
    ASSERT_EQ(zun_test_connect(g, "rnn2", 1, "h2", 0), ZUN_NN_SUCCESS);
    // The new layer needs its annotations set by hand; without the one on the weight its extents
    // could not be read and the run would be refused.
    for (int port : {0, 1}) {
        annotate(second, port, 3);
    }
    annotate(second, 8, 4);
    transform_t transform(*zun_nn_factory::get());
    bool changed = false;
    EXPECT_EQ(zun_test_run_transform(transform, *g.graph, changed), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);
    // The layer is edited and not replaced, so the reference taken before the run still holds. Its
    // state [1, 2, 3] has moved to output 0 with a leading 1 for the single step.
    EXPECT_EQ(second.get_tensor(ZUN_NN_PORT_OUTPUT, 0)->shape(), (zun_nn_tensor_shape{1, 1, 2, 3}));
    // h2 now reads through the squeeze named after its own layer, which removes that leading 1
    // again, so the shape it sees is still [1, 2, 3].
    EXPECT_EQ(zun_test_names(g["h2"]->parents(0)), (std::vector<std::string>{"rnn2_squeeze_after"}));
    EXPECT_EQ(g["h2"]->get_tensor(ZUN_NN_PORT_INPUT, 0)->shape(), (zun_nn_tensor_shape{1, 2, 3}));
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

}  // namespace
