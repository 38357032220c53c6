/*
 * Builds small graphs around a recurrent node whose combined bias enters on input 3, runs the
 * pass, and checks that the bias ends up as two halves on inputs 3 and 4. The graph builder leaves
 * the bias constant without contents, so a test that expects a split fills it before the run. The
 * fixtures share one base that holds the pass and its changed flag. Where the pass should refuse,
 * a snapshot taken just before the run shows that the graph stayed as it was.
 */
#include "transforms/accelerator/recurrent/zun_nn_graph_transform_ixo_split_bias.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tests/common/zun_test_graph_evaluator.h"
#include "tests/common/zun_test_graph_kit.h"
#include "tests/common/zun_test_tensors.h"
#include "tests/transforms/accelerator/zun_test_accel_kit.h"

namespace {

using zun_test_accel::fill;
using zun_test_accel::out0;

// Gives each element its own index, so an expected list reads as positions in the combined bias:
// {4, 5, 6, 7} on input 4 means elements 4 to 7 went there. Small whole numbers are exact in
// float, which lets the tests compare with plain equality.
std::vector<float> counting(size_t n) {
    std::vector<float> values(n);
    for (size_t i = 0; i < n; ++i) {
        values[i] = static_cast<float>(i);
    }
    return values;
}

// x -> rnn(op) -> out, b {bias shape} -> rnn:3 (contents left to the test).
zun_test_graph recurrent_graph(zun_nn_op_type op, const zun_nn_tensor_shape& bias_shape) {
    return zun_test_kit_build({{"x", 0, INPUT_NODE, NOP, {{1, 1, 4}}},
                               {"b", 1, CONSTANT_NODE, NOP, {bias_shape, ZUN_NN_FLOAT32}},
                               {"rnn", 2, OP_NODE, op, {{1, 1, 1, 1}}},
                               {"out", 3, OUTPUT_NODE}},
                              {{"x", "rnn", "out"}}, {{"b", 0, "rnn", 3}});
}

const zun_nn_tensor* input_tensor(const zun_test_graph& g, const std::string& node, int input) {
    return g[node]->get_tensor(ZUN_NN_PORT_INPUT, input);
}

// Input 3 of `node` holds `bias` under the combined tensor's name "b:0", and
// input 4 `recurrent` from a generated constant "recurrent_b:0".
void expect_split(const zun_test_graph& g, const std::string& node, const zun_nn_tensor_shape& shape,
                  const std::vector<float>& bias, const std::vector<float>& recurrent) {
    const zun_nn_tensor* first = input_tensor(g, node, 3);
    const zun_nn_tensor* second = input_tensor(g, node, 4);
    // A failed ASSERT in a helper returns from the helper only: it keeps the null pointers from
    // being read below, but the calling test goes on with its next line.
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first->name(), "b:0");
    EXPECT_EQ(first->shape(), shape);
    EXPECT_EQ(zun_test::read_raw<float>(*first), bias);
    EXPECT_EQ(second->name(), "recurrent_b:0");
    EXPECT_EQ(second->shape(), shape);
    EXPECT_EQ(second->get_data_type(), ZUN_NN_FLOAT32);
    EXPECT_EQ(zun_test::read_raw<float>(*second), recurrent);
    EXPECT_EQ(second->storage().layout.order, (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(second->storage().layout.channel_block, 0);
    const zun_nn_node* constant = g[node]->parents(4).at(0);
    EXPECT_EQ(constant->type(), CONSTANT_NODE);
    EXPECT_EQ(constant->name(), "recurrent_b:0");
    EXPECT_TRUE(constant->compiler_generated());
}

// Kept apart from the gtest classes so that it can be mixed with both Test and TestWithParam.
// gtest builds a new fixture for each test, so changed_ starts at false every time, and a refused
// run can be checked for having left it so.
class SplitBiasBase {
protected:
    int run(zun_test_graph& g) { return zun_test_accel::run(transform_, g, changed_); }
    zun_nn_graph_transform_ixo_split_bias transform_{*zun_nn_factory::get()};
    bool changed_ = false;
};

struct op_row {
    std::string name;
    zun_nn_op_type op;
};
// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of the row
// type; without it a failure would print the row as raw bytes.
void PrintTo(const op_row& row, std::ostream* os) { *os << row.name; }

class SplitBiasOpTest : public SplitBiasBase, public ::testing::TestWithParam<op_row> {};

// [1, 8H] with H = 1: the first four values stay on input 3, the last four
// go to input 4.
TEST_P(SplitBiasOpTest, OneDirectionSplitsInHalves) {
    zun_test_graph g = recurrent_graph(GetParam().op, {1, 8});
    ASSERT_TRUE(g);
    ASSERT_TRUE(fill<float>(g, "b", counting(8)));
    ASSERT_EQ(run(g), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed_);
    expect_split(g, "rnn", {1, 4}, {0, 1, 2, 3}, {4, 5, 6, 7});
    // The first half still comes from b itself, so with a single reader the combined constant is
    // reused and only the recurrent half gets a new node.
    EXPECT_EQ(g["rnn"]->parents(3), (zun_nn_node_list{g["b"]}));
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

INSTANTIATE_TEST_SUITE_P(Ops, SplitBiasOpTest,
                         ::testing::Values(op_row{"lstm", LSTM}, op_row{"gru", GRU}, op_row{"rnn", RNN},
                                           op_row{"gru_ixo", GRU_IXO}, op_row{"lstm_ixo", LSTM_IXO}),
                         [](const ::testing::TestParamInfo<op_row>& info) { return info.param.name; });

class SplitBiasTest : public SplitBiasBase, public ::testing::Test {};

// Bidirectional GRU, [2, 6H] with H = 1: each row is split on its own.
TEST_F(SplitBiasTest, EachDirectionRowSplitsOnItsOwn) {
    zun_test_graph g = recurrent_graph(GRU, {2, 6});
    ASSERT_TRUE(g);
    ASSERT_TRUE(fill<float>(g, "b", counting(12)));
    ASSERT_EQ(run(g), ZUN_NN_SUCCESS);
    // Elements 0 to 5 are the first row and 6 to 11 the second, so input 3 takes 0 to 2 and 6 to
    // 8. Cutting the flat block in the middle would instead hand input 3 the whole first
    // direction.
    expect_split(g, "rnn", {2, 3}, {0, 1, 2, 6, 7, 8}, {3, 4, 5, 9, 10, 11});
}

// Two layers reading one combined bias: each gets both halves, none is
// halved twice.
TEST_F(SplitBiasTest, SharedBiasIsSplitForEachReader) {
    zun_test_graph g = recurrent_graph(LSTM, {1, 8});
    ASSERT_TRUE(g);
    ASSERT_TRUE(fill<float>(g, "b", counting(8)));
    ASSERT_NE(zun_test_add_op(g, "rnn2", 4, LSTM, {{1, 1, 1, 1}}), nullptr);
    ASSERT_NE(zun_test_add_output(g, "out2", 5), nullptr);
    ASSERT_EQ(zun_test_link(g, {"x", "rnn2", "out2"}), ZUN_NN_SUCCESS);
    ASSERT_EQ(zun_test_connect(g, "b", 0, "rnn2", 3), ZUN_NN_SUCCESS);
    ASSERT_EQ(run(g), ZUN_NN_SUCCESS);
    expect_split(g, "rnn", {1, 4}, {0, 1, 2, 3}, {4, 5, 6, 7});
    expect_split(g, "rnn2", {1, 4}, {0, 1, 2, 3}, {4, 5, 6, 7});
    // Each layer needs its own producer on input 3. With one shared tensor, the cut made for the
    // first layer would leave {1, 4} there, and the second would cut that again to {1, 2}.
    EXPECT_NE(g["rnn"]->parents(3), g["rnn2"]->parents(3));
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

TEST_F(SplitBiasTest, NodesNotNeedingASplitAreLeftAlone) {
    zun_test_graph has_both = recurrent_graph(LSTM, {1, 8});
    ASSERT_TRUE(has_both);
    ASSERT_TRUE(fill<float>(has_both, "b", counting(8)));
    ASSERT_NE(zun_test_add_constant<float>(has_both, "r", 9, {{1, 4}}, {0, 0, 0, 0}), nullptr);
    ASSERT_EQ(zun_test_connect(has_both, "r", 0, "rnn", 4), ZUN_NN_SUCCESS);
    // The same graph without r is split in the tests above, so the tensor on input 4 alone decides
    // here.
    EXPECT_FALSE(transform_.require_bias_split(*has_both["rnn"]));

    zun_test_graph no_bias = recurrent_graph(LSTM, {1, 8});
    ASSERT_TRUE(no_bias);
    ASSERT_EQ(no_bias.graph->remove_edge(*no_bias["b"], 0, *no_bias["rnn"], 3), ZUN_NN_SUCCESS);
    EXPECT_FALSE(transform_.require_bias_split(*no_bias["rnn"]));

    EXPECT_TRUE(zun_test_accel::leaves_alone(transform_, has_both));
    EXPECT_TRUE(zun_test_accel::leaves_alone(transform_, no_bias));
}

// Combined biases that do not split into two whole halves per row: refused
// before anything is made.
struct refused_row {
    std::string name;
    zun_nn_tensor_shape shape;
    size_t values;
    uint32_t byte_size;  // 0: as filled
};
void PrintTo(const refused_row& row, std::ostream* os) { *os << row.name; }

class SplitBiasRefusedTest : public SplitBiasBase, public ::testing::TestWithParam<refused_row> {};

TEST_P(SplitBiasRefusedTest, RefusedWithFive) {
    const refused_row& row = GetParam();
    zun_test_graph g = recurrent_graph(LSTM, row.shape);
    ASSERT_TRUE(g);
    if (row.values > 0) {
        ASSERT_TRUE(fill<float>(g, "b", counting(row.values)));
    }
    if (row.byte_size != 0) {
        // Changes only the recorded size, after the fill, so the shape still asks for more than
        // the block claims to hold.
        out0(g, "b")->storage().byte_size = row.byte_size;
    }
    // Taken after the fill and the size change, so the comparison sees only what the pass did.
    const std::string before = zun_test_snapshot(*g.graph);
    EXPECT_EQ(run(g), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(changed_);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

// Each row breaks one need of the cut: {8} has no second dimension to halve, {0, 8} has no row,
// and a width of 3 would give halves of 1.5.
INSTANTIATE_TEST_SUITE_P(Rows, SplitBiasRefusedTest,
                         ::testing::Values(refused_row{"rank_1", {8}, 8, 0}, refused_row{"no_rows", {0, 8}, 0, 0},
                                           refused_row{"odd_width", {2, 3}, 6, 0},
                                           // 8 floats need 32 bytes; the block holds 16.
                                           refused_row{"short_block", {1, 8}, 8, 16}),
                         [](const ::testing::TestParamInfo<refused_row>& info) { return info.param.name; });

TEST_F(SplitBiasTest, DataLessBiasIsRefused) {
    zun_test_graph g = recurrent_graph(LSTM, {1, 8});
    ASSERT_TRUE(g);
    const std::string before = zun_test_snapshot(*g.graph);
    EXPECT_EQ(run(g), ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));

    // One tensor serves as both halves: its shape {1, 4} is the right half of {1, 8}, so the
    // shapes give no reason for the refusal.
    zun_test::tensor_ptr empty = zun_test::make_empty_tensor(ZUN_NN_FLOAT32, {1, 4});
    EXPECT_EQ(zun_nn_graph_transform_ixo_split_bias::split_bias_data(*out0(g, "b"), *empty, *empty),
              ZUN_NN_ERR_INVALID);
}

TEST_F(SplitBiasTest, NameAndInfo) {
    EXPECT_EQ(transform_.name(), "rnn_bias_separated");
    EXPECT_EQ(transform_.info(), "separate lstm/gru/rnn bias from onnx into bias and recurrent bias");
}

// ---- a bias quantized per channel ----

struct per_channel_row {
    std::string name;
    zun_nn_op_type op;
    size_t channels;                // 2H
    std::vector<double> bias;       // input half, channels 0 and H - 1
    std::vector<double> recurrent;  // recurrent half, channels H and 2H - 1
};
void PrintTo(const per_channel_row& row, std::ostream* os) { *os << row.name; }

class SplitBiasPerChannelTest : public SplitBiasBase, public ::testing::TestWithParam<per_channel_row> {};

// INT32 [1, 2H] with channel c holding 100 + c at scale 0.001 (c + 1), per
// channel along dimension 1: each half reads its own channels' values.
TEST_P(SplitBiasPerChannelTest, EachHalfKeepsItsChannelsScales) {
    const per_channel_row& row = GetParam();
    zun_nn_quant quant(ZUN_NN_QUANT_TF32, 0.001f, 0, true, false);
    quant.per_channel = true;
    quant.axis = 1;
    std::vector<int32_t> values;
    for (size_t c = 0; c < row.channels; ++c) {
        // Copies the per-tensor encoding and changes the scale alone, so each channel keeps offset
        // 0. For c = 7 the scale is 0.008 and the value 107, which reads as 0.856.
        zun_nn_quant_tf encoding = quant.encoding;
        encoding.scale = 0.001f * static_cast<float>(c + 1);
        quant.channel_encodings.push_back(encoding);
        values.push_back(static_cast<int32_t>(100 + c));
    }
    const int channels = static_cast<int>(row.channels);
    zun_test_graph g = zun_test_kit_build({{"x", 0, INPUT_NODE, NOP, {{1, 1, 4}}},
                                           {"b", 1, CONSTANT_NODE, NOP, {{1, channels}, ZUN_NN_INT32, quant}},
                                           {"rnn", 2, OP_NODE, row.op, {{1, 1, 1, 1}}},
                                           {"out", 3, OUTPUT_NODE}},
                                          {{"x", "rnn", "out"}}, {{"b", 0, "rnn", 3}});
    ASSERT_TRUE(g);
    ASSERT_TRUE(fill<int32_t>(g, "b", values));
    ASSERT_EQ(run(g), ZUN_NN_SUCCESS);
    const size_t half = row.channels / 2;
    for (int input : {3, 4}) {
        SCOPED_TRACE(input);
        const zun_nn_tensor* tensor = input_tensor(g, "rnn", input);
        ASSERT_NE(tensor, nullptr);
        EXPECT_EQ(tensor->quantization().channel_encodings.size(), half);
        const std::vector<double> read = zun_test_graph_evaluator::read(*tensor);
        ASSERT_EQ(read.size(), half);
        const std::vector<double>& expected = input == 3 ? row.bias : row.recurrent;
        // The two ends of a half show which channels it got. Recurrent values read with the input
        // half's scales would start at 108 x 0.001 = 0.108 rather than 0.972.
        EXPECT_NEAR(read.front(), expected[0], 1e-6);
        EXPECT_NEAR(read.back(), expected[1], 1e-6);
    }
}

// By hand: LSTM, H = 8: 100 x 0.001, 107 x 0.008; 108 x 0.009, 115 x 0.016.
// GRU, H = 12: 100 x 0.001, 111 x 0.012; 112 x 0.013, 123 x 0.024.
INSTANTIATE_TEST_SUITE_P(Rows, SplitBiasPerChannelTest,
                         ::testing::Values(per_channel_row{"lstm_16", LSTM, 16, {0.1, 0.856}, {0.972, 1.84}},
                                           per_channel_row{"gru_24", GRU, 24, {0.1, 1.332}, {1.456, 2.952}}),
                         [](const ::testing::TestParamInfo<per_channel_row>& info) { return info.param.name; });

}  // namespace
