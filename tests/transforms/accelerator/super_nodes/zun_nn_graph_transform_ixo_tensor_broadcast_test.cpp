/*
 * Exercises a transform that stretches a constant operand of an elementwise op to the output's
 * shape when the accelerator's checker refuses the op as it stands. Each test builds a graph
 * around one op with elem_graph, runs the transform on it, then reads the changed flag and the
 * operand tensors back. Tests of nodes that must stay as they are take a snapshot once the graph
 * is complete and compare it after the run.
 */
#include "transforms/accelerator/super_nodes/zun_nn_graph_transform_ixo_tensor_broadcast.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/zun_test_param_names.h"
#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tests/common/zun_test_graph_kit.h"
#include "tests/common/zun_test_helper_nodes.h"
#include "tests/common/zun_test_options_compiler.h"
#include "tests/common/zun_test_tensors.h"
#include "tests/transforms/accelerator/super_nodes/zun_test_elem_graphs.h"
#include "tests/transforms/accelerator/zun_test_offload_fixture.h"

namespace {

using transform_t = zun_nn_graph_transform_ixo_tensor_broadcast;

const zun_nn_tensor_shape kFull = {1, 8, 16, 16};
const zun_nn_tensor_shape kPerChannel = {1, 8, 1, 1};

// Channel c of the per-channel constant holds c.
const std::vector<int8_t> kChannelValues = {0, 1, 2, 3, 4, 5, 6, 7};

// The per-channel values stretched over 16 x 16 positions per channel.
std::vector<int8_t> broadcast_values() {
    // Appending 256 copies per channel gives row-major order for a batch of 1: channel c fills
    // indices 256c to 256c + 255, 2048 values in all.
    std::vector<int8_t> values;
    for (int8_t c : kChannelValues) {
        values.insert(values.end(), 16 * 16, c);
    }
    return values;
}

// op(p0, p1) -> out [1, 8, 16, 16] INT8; a constant operand holds the
// channel values when it is per-channel.
zun_test_graph elem_graph(zun_nn_op_type op, const zun_test_operand& a, const zun_test_operand& b) {
    zun_test_graph g = zun_test_single_op(op, {a, b}, {kFull, false, ZUN_NN_INT8});
    if (!g) {
        return g;
    }
    g.graph->graph_type() = 0;
    for (const char* name : {"p0", "p1"}) {
        zun_nn_tensor* t = g[name]->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
        // Activations carry no data to write, and a constant of another shape is skipped: the
        // rank-3 test, whose {8, 1, 1} does not equal kPerChannel, has to write its own values.
        if (t->is_const() && t->shape() == kPerChannel && !zun_test::write_raw(*t, kChannelValues)) {
            // A failed write drops the graph, so that a caller's ASSERT_TRUE(g) can end the test
            // before it runs on a constant without the channel values.
            g.graph.reset();
            return g;
        }
    }
    return g;
}

using BroadcastBase = zun_test_offload_fixture<transform_t>;

// The shared base does not bring in a gtest class itself, so each fixture adds its own: Test here,
// TestWithParam for the table-driven ones below.
class BroadcastTest : public BroadcastBase, public ::testing::Test {};

// Refused for operands of different shapes, accepted once the constant has
// the output's shape; both ends of the constant's edge hold the new tensor.
TEST_F(BroadcastTest, AddGetsTheConstantAtTheOutputShape) {
    zun_test_graph g = elem_graph(FUSED_ELEM_ADD, zun_test_activation(ZUN_NN_INT8, kFull),
                                  zun_test_constant(ZUN_NN_INT8, kPerChannel));
    ASSERT_TRUE(g);
    ASSERT_EQ(run(g), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed_);
    // Read through the op's input, then compared by pointer with the tensor on p1's output port:
    // equal shapes and values in two separate tensors would not pass.
    const zun_nn_tensor* wide = zun_test_operand_tensor(g, 1);
    ASSERT_NE(wide, nullptr);
    EXPECT_EQ(wide, g["p1"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0));
    EXPECT_EQ(wide->name(), "p1:0");
    EXPECT_EQ(wide->get_data_type(), ZUN_NN_INT8);
    EXPECT_EQ(wide->shape(), kFull);
    EXPECT_TRUE(wide->is_const());
    EXPECT_EQ(zun_test::read_values<int8_t>(*wide), broadcast_values());
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// A per-channel constant {8, 1, 1} of rank 3 (record axis 0, channel c at
// step 0.5 x (c + 1)) lines up with dimension 1 of the output: element
// (0, 3, 5, 5) holds 3 and reads 3 x 2.0 = 6.0 through channel 3's step.
// With the axis left at 0 it would read through the one entry of the
// output's dimension 0: 3 x 0.5 = 1.5.
TEST_F(BroadcastTest, APerChannelRecordFollowsItsChannelsToTheOutputRank) {
    zun_test_graph g = elem_graph(FUSED_ELEM_ADD, zun_test_activation(ZUN_NN_INT8, kFull),
                                  zun_test_constant(ZUN_NN_INT8, {8, 1, 1}));
    ASSERT_TRUE(g);
    zun_nn_tensor* constant = g["p1"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    ASSERT_TRUE(zun_test::write_raw(*constant, kChannelValues));
    zun_nn_quant quant(ZUN_NN_QUANT_TF8, 0.5f, 0, true, false);
    quant.per_channel = true;
    quant.axis = 0;
    for (int c = 0; c < 8; ++c) {
        // Each entry starts as a copy of the record's own encoding, so the channels differ in
        // scale alone, from 0.5 for channel 0 to 4.0 for channel 7.
        zun_nn_quant_tf encoding = quant.encoding;
        encoding.scale = 0.5f * static_cast<float>(c + 1);
        quant.channel_encodings.push_back(encoding);
    }
    constant->quantization() = quant;
    ASSERT_EQ(run(g), ZUN_NN_SUCCESS);
    ASSERT_TRUE(changed_);
    const zun_nn_tensor* wide = zun_test_operand_tensor(g, 1);
    ASSERT_NE(wide, nullptr);
    ASSERT_EQ(wide->shape(), kFull);
    const zun_nn_quant& record = wide->quantization();
    ASSERT_TRUE(record.per_channel);
    // A negative axis would turn into a huge index in the cast below, so it has to end the test
    // here.
    ASSERT_GE(record.axis, 0);
    const std::vector<int32_t> position = {0, 3, 5, 5};
    // The entry is picked through whatever axis the record names, as a reader of the tensor would
    // do it: axis 1 selects position 3 and so the scale 2.0.
    const size_t channel = static_cast<size_t>(position[static_cast<size_t>(record.axis)]);
    ASSERT_LT(channel, record.channel_encodings.size());
    const std::vector<int8_t> values = zun_test::read_values<int8_t>(*wide);
    // Row-major index of (0, 3, 5, 5): (3 x 16 + 5) x 16 + 5 = 853, inside channel 3's range of
    // 768 to 1023.
    const int8_t raw = values[static_cast<size_t>((3 * 16 + 5) * 16 + 5)];
    EXPECT_FLOAT_EQ(static_cast<float>(raw) * record.channel_encodings[channel].scale, 6.0f);
}

// The same pair with the operands swapped, so the constant has to be found at input 0 as well as
// at input 1.
TEST_F(BroadcastTest, ConstantFirstOperandIsBroadcastToo) {
    zun_test_graph g = elem_graph(FUSED_ELEM_ADD, zun_test_constant(ZUN_NN_INT8, kPerChannel),
                                  zun_test_activation(ZUN_NN_INT8, kFull));
    ASSERT_TRUE(g);
    ASSERT_EQ(run(g), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed_);
    EXPECT_EQ(zun_test_operand_tensor(g, 0)->shape(), kFull);
    EXPECT_EQ(zun_test::read_values<int8_t>(*zun_test_operand_tensor(g, 0)), broadcast_values());
}

// The version-4 checker never takes a division: a copy of the former
// constant goes back, a new tensor with its name, shape and values.
TEST_F(BroadcastTest, StillRefusedPutsACopyOfTheConstantBack) {
    zun_test_graph g = elem_graph(FUSED_ELEM_DIV, zun_test_activation(ZUN_NN_INT8, kFull),
                                  zun_test_constant(ZUN_NN_INT8, kPerChannel));
    ASSERT_TRUE(g);
    // Saved as a number, so that nothing after the run has to touch the former tensor, which the
    // transform replaces.
    const uint32_t former_id = zun_test_operand_tensor(g, 1)->id();
    ASSERT_EQ(run(g), ZUN_NN_SUCCESS);
    // The run counts as a change although shape and values end as they began, since the operand is
    // now another tensor.
    EXPECT_TRUE(changed_);
    const zun_nn_tensor* back = zun_test_operand_tensor(g, 1);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back, g["p1"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0));
    EXPECT_NE(back->id(), former_id);
    EXPECT_EQ(back->name(), "p1:0");
    EXPECT_EQ(back->shape(), kPerChannel);
    EXPECT_EQ(zun_test::read_values<int8_t>(*back), kChannelValues);
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// ---- nodes left alone --------------------------------------------------------------

struct alone_row {
    std::string name;
    zun_nn_op_type op;
    zun_test_operand a;
    zun_test_operand b;
};
// gtest finds this overload through the argument's namespace and prints the row's name in its
// messages instead of the struct's bytes.
void PrintTo(const alone_row& row, std::ostream* os) { *os << row.name; }

class BroadcastAloneTest : public BroadcastBase, public ::testing::TestWithParam<alone_row> {};

TEST_P(BroadcastAloneTest, NothingChanges) {
    const alone_row& row = GetParam();
    zun_test_graph g = elem_graph(row.op, row.a, row.b);
    ASSERT_TRUE(g);
    // Taken after elem_graph has written the channel values, so any difference found later comes
    // from the run.
    const std::string before = zun_test_snapshot(*g.graph);
    ASSERT_EQ(run(g), ZUN_NN_SUCCESS);
    EXPECT_FALSE(changed_);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

// The equal_shapes row uses a division, which the checker refuses, so it stays because there is
// nothing to stretch and not because it was accepted. In two_constants the second operand could be
// stretched to the first one's shape, yet a pair of constants is left as it is. In not_one_way,
// dimension 2 of the constant is 2 against 16: neither equal nor 1, so its values cannot be
// repeated to fit.
INSTANTIATE_TEST_SUITE_P(
    Nodes, BroadcastAloneTest,
    ::testing::Values(
        // A constant single element is taken as it is.
        alone_row{"offloadable", FUSED_ELEM_ADD, zun_test_activation(ZUN_NN_INT8, kFull),
                  zun_test_constant(ZUN_NN_INT8, {1})},
        alone_row{"equal_shapes", FUSED_ELEM_DIV, zun_test_activation(ZUN_NN_INT8, kFull),
                  zun_test_constant(ZUN_NN_INT8, kFull)},
        alone_row{"no_constant", FUSED_ELEM_ADD, zun_test_activation(ZUN_NN_INT8, kFull),
                  zun_test_activation(ZUN_NN_INT8, kPerChannel)},
        alone_row{"two_constants", FUSED_ELEM_ADD, zun_test_constant(ZUN_NN_INT8, kFull),
                  zun_test_constant(ZUN_NN_INT8, kPerChannel)},
        alone_row{"not_one_way", FUSED_ELEM_SUB, zun_test_activation(ZUN_NN_INT8, kFull),
                  zun_test_constant(ZUN_NN_INT8, {1, 8, 2, 1})}),
    zun_test_row_name());

// A constant read by another node too keeps its shape for both readers.
TEST_F(BroadcastTest, SharedConstantIsLeftAlone) {
    zun_test_graph g = elem_graph(FUSED_ELEM_ADD, zun_test_activation(ZUN_NN_INT8, kFull),
                                  zun_test_constant(ZUN_NN_INT8, kPerChannel));
    ASSERT_TRUE(g);
    // The second reader has an output of the per-channel shape. Widening p1's tensor would hand it
    // an input of {1, 8, 16, 16} that no longer matches.
    ASSERT_NE(zun_test_add_op(g, "other", 30, NOP, {kPerChannel, ZUN_NN_INT8}), nullptr);
    ASSERT_NE(zun_test_add_output(g, "other_out", 31), nullptr);
    ASSERT_EQ(zun_test_connect(g, "p1", 0, "other", 0), 0);
    ASSERT_EQ(zun_test_connect(g, "other", 0, "other_out", 0), 0);
    const std::string before = zun_test_snapshot(*g.graph);
    ASSERT_EQ(run(g), ZUN_NN_SUCCESS);
    EXPECT_FALSE(changed_);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

// ---- options and failures ----------------------------------------------------------

struct option_row {
    std::string name;
    uint32_t model_type;
    uint32_t version;
    // What the run must return; the graph has to stay unchanged for an error as well as for
    // success.
    int status;
};
void PrintTo(const option_row& row, std::ostream* os) { *os << row.name; }

class BroadcastOptionTest : public BroadcastBase, public ::testing::TestWithParam<option_row> {};

TEST_P(BroadcastOptionTest, LeavesTheGraph) {
    // The graph below is the one AddGetsTheConstantAtTheOutputShape sees converted, so only these
    // two options, set before the run, keep it from changing.
    compiler_.set_internal_value(IXO_TARGET_MODEL_TYPE, GetParam().model_type);
    compiler_.set_internal_value(IXO_CONFIG_VORN_VERSION, GetParam().version);
    zun_test_graph g = elem_graph(FUSED_ELEM_ADD, zun_test_activation(ZUN_NN_INT8, kFull),
                                  zun_test_constant(ZUN_NN_INT8, kPerChannel));
    ASSERT_TRUE(g);
    const std::string before = zun_test_snapshot(*g.graph);
    EXPECT_EQ(run(g), GetParam().status);
    EXPECT_FALSE(changed_);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

// Version 3 has no checker: the node cannot be judged, 5.
INSTANTIATE_TEST_SUITE_P(Options, BroadcastOptionTest,
                         ::testing::Values(option_row{"model_type_0", 0, 4, ZUN_NN_SUCCESS},
                                           option_row{"version_0", 1, 0, ZUN_NN_SUCCESS},
                                           option_row{"version_3_without_checker", 1, 3, ZUN_NN_ERR_INVALID}),
                         zun_test_row_name());

TEST_F(BroadcastTest, WithoutCompilerGivesFive) {
    // Built directly instead of taken from the fixture, and never given a compiler, which is why
    // it is not started through run(g).
    transform_t bare(*zun_nn_factory::get());
    zun_test_graph g = elem_graph(FUSED_ELEM_ADD, zun_test_activation(ZUN_NN_INT8, kFull),
                                  zun_test_constant(ZUN_NN_INT8, kPerChannel));
    ASSERT_TRUE(g);
    const std::string before = zun_test_snapshot(*g.graph);
    EXPECT_EQ(zun_test_run_transform(bare, *g.graph, changed_), ZUN_NN_ERR_INVALID);
    bool changed = false;
    // The entry point for a single node is called directly too, as it must refuse by itself and
    // not only through the graph run. The snapshot comparison that follows covers both calls.
    EXPECT_EQ(bare.broadcast(*g["op"], changed), ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

TEST_F(BroadcastTest, MissingOutputTensorGivesFive) {
    zun_test_graph g = elem_graph(FUSED_ELEM_ADD, zun_test_activation(ZUN_NN_INT8, kFull),
                                  zun_test_constant(ZUN_NN_INT8, kPerChannel));
    ASSERT_TRUE(g);
    // The op is first cut off from its consumer, then its output port is emptied, which leaves no
    // output shape to stretch the constant to.
    ASSERT_EQ(g.graph->remove_edge(*g["op"], 0, *g["out"], 0), 0);
    ASSERT_EQ(g["op"]->get_port(ZUN_NN_PORT_OUTPUT, 0)->set_tensor(nullptr), 0);
    EXPECT_EQ(run(g), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(changed_);
    // The error has to come before the constant is touched or leave it at its former shape.
    EXPECT_EQ(zun_test_operand_tensor(g, 1)->shape(), kPerChannel);
}

}  // namespace
