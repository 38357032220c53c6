// A 2-D layer norm wrapped to run on 3-D: the unsqueeze and squeeze, the
// axis that grows, the axis that is refused after both nodes exist, and the
// changed flag that is never cleared.

#include "transforms/accelerator/canonicalize/zun_nn_graph_transform_ixo_convert_2d_layernorm_to_3d.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ir/nodes/properties/zun_nn_layernorm_properties.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_graph_matcher.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_status.h"
#include "tests/transforms/accelerator/canonicalize/zun_test_canonicalize.h"

namespace {

using namespace zun_test_movement;
using namespace zun_test_canonicalize;
using transform_t = zun_nn_graph_transform_ixo_convert_2d_layernorm_to_3d;

// in `shape` -> "l" (axis `axis`) -> out.
zun_test_graph layernorm(const zun_nn_tensor_shape& shape, int axis) {
    zun_test_graph g = line({input(shaped(shape)), op("l", 4, LAYERNORM, shaped(shape)), output(5)});
    if (g) {
        zun_test_record<zun_nn_layernorm_properties>(g, "l")->set_axis(axis);
    }
    return g;
}

// Needs "l" to still carry its layer norm record, because the result of the lookup is dereferenced
// directly.
int axis_of(const zun_test_graph& g) { return zun_test_record<zun_nn_layernorm_properties>(g, "l")->get_axis(); }

class Layernorm3dTest : public ::testing::Test {
protected:
    // The flag is handed through as it stands, so a true left by an earlier run in the same test
    // survives into the next one.
    int run(zun_test_graph& g) { return run_keeping_changed(transform_, g, changed_); }
    transform_t transform_{*zun_nn_factory::get()};
    bool changed_ = false;
};

// [8, 64] axis 1 -> "l_unsqueeze_before" [1, 8, 64] -> l axis 2 [1, 8, 64]
// -> "l_squeeze_after" [8, 64].
TEST_F(Layernorm3dTest, TwoDimensionalLayerNormRunsOnThreeDimensions) {
    // The new dimension goes in front, so each axis moves up by one to keep naming the same data:
    // axis 1 is the 64 in [8, 64], and axis 2 is the 64 in [1, 8, 64].
    for (const int axis : {0, 1}) {
        zun_test_graph g = layernorm({8, 64}, axis);
        ASSERT_TRUE(g);
        // Without this reset the second pass would start with the true of the first, and the check
        // below would prove nothing.
        changed_ = false;
        ASSERT_EQ(run(g), ZUN_NN_SUCCESS);
        EXPECT_TRUE(changed_);
        EXPECT_EQ(axis_of(g), axis + 1);
        EXPECT_EQ(zun_test_edges(*g.graph),
                  (std::vector<std::string>{"in:0->l_unsqueeze_before:0", "l_squeeze_after:0->out:0",
                                            "l_unsqueeze_before:0->l:0", "l:0->l_squeeze_after:0"}));
        const zun_nn_node* l = g["l"];
        const zun_nn_node* unsqueeze = producer_of(l, 0);
        const zun_nn_node* squeeze = consumer_of(l);
        ASSERT_TRUE(unsqueeze != nullptr && squeeze != nullptr);
        // The unsqueeze carries the id of the input's producer and the squeeze that of the layer
        // norm.
        EXPECT_EQ(unsqueeze->id(), 0);
        EXPECT_EQ(squeeze->id(), 4);
        EXPECT_EQ(shape_of(input_of(l, 0)), (zun_nn_tensor_shape{1, 8, 64}));
        EXPECT_EQ(shape_of(output_of(l)), (zun_nn_tensor_shape{1, 8, 64}));
        EXPECT_EQ(shape_of(output_of(squeeze)), (zun_nn_tensor_shape{8, 64}));
        for (const zun_nn_tensor* t : {input_of(l, 0), output_of(l)}) {
            EXPECT_EQ(order_of(t), (std::vector<int32_t>{0, 1, 2}));
            EXPECT_EQ(t->storage().layout.channel_block, 0);
            EXPECT_EQ(t->storage().layout.element_bits, 0);
        }
        EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
    }
    EXPECT_EQ(transform_.name(), "2d_layernorm_to_3d");
    EXPECT_EQ(transform_.info(), "convert 2d layernorm to 3d");
}

// Axis 2 is refused only once the unsqueeze is in place,
// and the squeeze is still added.
TEST_F(Layernorm3dTest, AxisTwoIsRefusedAfterBothNodesExist) {
    // A tensor of rank two has axes 0 and 1 only; moved up by one, 2 would become 3, which is past
    // the end of [1, 8, 64] as well.
    zun_test_graph g = layernorm({8, 64}, 2);
    ASSERT_TRUE(g);
    zun_test_log_capture capture;
    EXPECT_EQ(run(g), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(zun_test_lines_with(capture.take(), "invalid layernorm axis value: 2").size(), 1u);
    // The flag stays false although two nodes were added, so after an error it does not tell
    // whether the graph is untouched. The axis keeps its old value, yet the graph is still well
    // formed.
    EXPECT_FALSE(changed_);
    EXPECT_EQ(axis_of(g), 2);
    EXPECT_EQ(g.graph->get_node_by_name("l_unsqueeze_before")->op_type(), UNSQUEEZE);
    EXPECT_EQ(g.graph->get_node_by_name("l_squeeze_after")->op_type(), SQUEEZE);
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

TEST_F(Layernorm3dTest, OtherRanksAreLeftAloneAndChangedIsNotCleared) {
    // Axis 2 is valid for this rank, and the refusal seen above must not apply, since the rank
    // alone rules the node out.
    zun_test_graph g = layernorm({1, 8, 64}, 2);
    expect_changed_kept(transform_, g);
}

TEST_F(Layernorm3dTest, ALayerNormWithoutInputOrRecordIsRefused) {
    zun_test_graph g = zun_test_kit_graph();
    ASSERT_NE(zun_test_add_op(g, "l", 1, LAYERNORM, shaped({8, 64})), nullptr);
    EXPECT_EQ(run(g), ZUN_NN_ERR_INVALID);
    g["l"]->set_properties(nullptr);
    // The handler is called directly because a full run already fails on the missing input with
    // the same code, which would hide the missing record.
    EXPECT_EQ(transform_.handle_properties(*g["l"]), ZUN_NN_ERR_INVALID);
}

TEST_F(Layernorm3dTest, WithoutOutputNoSqueezeIsNeeded) {
    zun_test_graph g = zun_test_kit_graph();
    zun_nn_node* l = zun_test_add_op(g, "l", 1, LAYERNORM, shaped({8, 64}));
    ASSERT_NE(l, nullptr);
    // Dropping the output tensor leaves nothing to squeeze. The handler must report success and
    // add no node, so "l" remains the only one in the graph.
    ASSERT_EQ(l->get_port(ZUN_NN_PORT_OUTPUT, 0)->set_tensor(nullptr), ZUN_NN_SUCCESS);
    EXPECT_EQ(transform_.handle_output_dims(*l, *g.graph), ZUN_NN_SUCCESS);
    EXPECT_EQ(zun_test_node_names(*g.graph), (std::vector<std::string>{"l"}));
}

}  // namespace
