// Bidirectional recurrent split of the float and training pipelines: what it
// carries over (both weights, both biases, the initial states and the
// peephole, each direction its half of the values), the halves keeping their
// tensor names, the accelerator forms left alone, and the failures. The
// graphs and the expected results are shared with the other split's tests
// (zun_test_recurrent.h).

#include "transforms/accelerator/recurrent/zun_nn_graph_transform_ixo_split_bidirectional_rnn.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/common/zun_test_tensors.h"
#include "tests/transforms/generic/recurrent/zun_test_recurrent.h"
#include "tests/transforms/generic/zun_test_rewrites.h"

namespace {

using namespace zun_test_recurrent;
using namespace zun_test_rewrites;
using transform_t = zun_nn_graph_transform_ixo_split_bidirectional_rnn;

// Every constant is carried over; the halves keep their tensor names.
const split_rules kRules = {{}, false};

// ---------------------------------------------------------------------------
// The pass

class IxoSplitBidirectionalTest : public ::testing::TestWithParam<split_row> {};

// Direction nodes with the layer's id, prefixed constants of first dimension
// 1 whose tensors keep their names, unnamed CONCATs (axes 1, 0, 0) writing
// the tensors the consumers read before, each constant's half holding that
// direction's values; the layer and its constants are gone.
TEST_P(IxoSplitBidirectionalTest, SplitsIntoForwardAndBackward) {
    const split_row& row = GetParam();
    transform_t transform(*zun_nn_factory::get());
    expect_transformed(
        transform, [&row] { return rnn_graph(row.desc); }, [&row] { return split_graph(row.desc, kRules); },
        ZUN_NN_SUCCESS, true);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, IxoSplitBidirectionalTest,
    ::testing::Values(
        // The recurrent bias (4) and the peephole (7) reach both directions.
        split_row{"lstm_with_every_input_and_output", bidirectional(LSTM, {1, 1, 1}, {3, 4, 5, 6, 7})},
        split_row{"lstm_without_states", bidirectional(LSTM, {1, 1, 1}, {3})},
        split_row{"gru_has_two_outputs", bidirectional(GRU, {1, 1}, {3, 4, 5})},
        split_row{"rnn", bidirectional(RNN, {1, 1}, {3, 5})},
        // output_c without tensor gets no CONCAT.
        split_row{"output_c_not_read", bidirectional(LSTM, {1, 1, 0}, {3, 6})},
        split_row{"output_read_twice", bidirectional(GRU, {2, 1}, {3})}),
    zun_test_row_name());

TEST(IxoSplitBidirectionalCallTest, NamesItself) {
    transform_t transform(*zun_nn_factory::get());
    EXPECT_EQ(transform.name(), "split_bidirectional_rnn");
    EXPECT_EQ(transform.info(), "split bidirectional lstm/gru/rnn into forward and backward lstm/gru/rnn");
    std::string name = "lstm";
    EXPECT_EQ(update_name(name, true), "forward_lstm");
    EXPECT_EQ(update_name(name, false), "backward_lstm");
}

// The accelerator forms belong to the other split, even bidirectional.
TEST(IxoSplitBidirectionalCallTest, AcceleratorFormsAreLeftAlone) {
    transform_t transform(*zun_nn_factory::get());
    for (zun_nn_op_type op : {LSTM_IXO, GRU_IXO}) {
        expect_transformed(
            transform, [op] { return rnn_graph(bidirectional(op, {1, 1, 0}, {3})); }, nullptr, ZUN_NN_SUCCESS,
            false);
    }
}

// A recurrent bias that also feeds another node stays for it.
TEST(IxoSplitBidirectionalCallTest, SharedConstantStaysForItsOtherReader) {
    transform_t transform(*zun_nn_factory::get());
    expect_shared_producer_kept(
        transform, [] { return rnn_graph(bidirectional(LSTM, {1, 0, 0}, {3, 4})); }, "c4", {2, 4}, "c3");
}

// ---------------------------------------------------------------------------
// Failed splits: the layer and the producers collected so far leave the
// graph; nothing made for a direction node stays behind.

class IxoSplitBidirectionalFailureTest : public ::testing::TestWithParam<failure_row> {};

TEST_P(IxoSplitBidirectionalFailureTest, FailsWithFiveAndKeepsTheGraphSound) {
    transform_t transform(*zun_nn_factory::get());
    expect_failed_split(transform, GetParam());
}

const char* const kFailed = "ERROR: Failed to create single directional rnn nodes!";

INSTANTIATE_TEST_SUITE_P(
    Rows, IxoSplitBidirectionalFailureTest,
    ::testing::Values(
        // Three parents: refused before any producer is collected.
        failure_row{"no_input_bias",
                    [] { return rnn_graph(bidirectional(GRU, {1, 1}, {})); },
                    ZUN_NN_ERR_INVALID,
                    {kFailed},
                    {"x", "y", "h", "w", "r"}},
        // Four parents, but input 3 is empty: the weights were collected.
        failure_row{"no_input_bias_but_a_state",
                    [] { return rnn_graph(bidirectional(GRU, {1, 1}, {5})); },
                    ZUN_NN_ERR_INVALID,
                    {kFailed},
                    {"x", "y", "h", "c5"}}),
    zun_test_row_name());

// ---------------------------------------------------------------------------
// The steps on their own

// One entry per input 1 to 7; the recurrent bias and the peephole are
// there, only the inputs without tensor are null.
TEST(IxoSplitBidirectionalStepTest, ConstantListsHaveSevenEntries) {
    zun_test_graph g = rnn_graph(bidirectional(LSTM, {1, 0, 0}, {3, 4, 5, 7}));
    ASSERT_TRUE(g);
    transform_t transform(*zun_nn_factory::get());
    std::vector<zun_nn_node*> nodes = transform.create_const_nodes(g["rnn"], false);
    ASSERT_EQ(nodes.size(), 7u);
    const std::vector<std::string> names = {"backward_w",  "backward_r", "backward_c3", "backward_c4",
                                            "backward_c5", "",           "backward_c7"};
    for (size_t k = 0; k < nodes.size(); ++k) {
        EXPECT_EQ(nodes[k] != nullptr ? nodes[k]->name() : std::string(), names[k]) << "input " << k + 1;
        delete nodes[k];
    }
    std::vector<zun_nn_tensor*> tensors = transform.create_const_tensors(g["rnn"], false);
    ASSERT_EQ(tensors.size(), 7u);
    EXPECT_EQ(tensors[5], nullptr);
    for (size_t k : {3u, 6u}) {
        ASSERT_NE(tensors[k], nullptr) << "input " << k + 1;
    }
    for (zun_nn_tensor* tensor : tensors) {
        if (tensor != nullptr) {
            EXPECT_EQ(tensor->shape()[0], 1);
            EXPECT_EQ(tensor->destroy_and_delete(), ZUN_NN_SUCCESS);
        }
    }
}

// The half keeps the name of the tensor it was cut from.
TEST(IxoSplitBidirectionalStepTest, HalfTensorKeepsItsName) {
    transform_t transform(*zun_nn_factory::get());
    zun_test::tensor_ptr source = zun_test::make_tensor<float>(ZUN_NN_FLOAT32, {2, 3}, {0, 1, 2, 3, 4, 5});
    source->name() = "w:0";
    for (bool forward : {true, false}) {
        zun_nn_tensor* half = transform.create_const_tensor(source.get(), forward);
        ASSERT_NE(half, nullptr);
        EXPECT_EQ(half->name(), "w:0");
        const std::vector<float> expected = forward ? std::vector<float>{0, 1, 2} : std::vector<float>{3, 4, 5};
        EXPECT_EQ(zun_test::read_values<float>(*half), expected);
        EXPECT_EQ(half->destroy_and_delete(), ZUN_NN_SUCCESS);
    }
}

}  // namespace
