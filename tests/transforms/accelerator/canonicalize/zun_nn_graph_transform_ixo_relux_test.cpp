// Bounded ReLUs become CLIPs in their place: range, name, id and tensors.

#include "transforms/accelerator/canonicalize/zun_nn_graph_transform_ixo_relux.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ir/zun_nn_clip_properties.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_graph_matcher.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_sub_graph.h"
#include "tests/common/zun_test_graph_kit.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/transforms/accelerator/canonicalize/zun_test_canonicalize.h"

namespace {

using namespace zun_test_movement;
using namespace zun_test_canonicalize;
using transform_t = zun_nn_graph_transform_ixo_relux;

// in -> "a" (RELUX) -> "b" (RELU_N1_TO_1) -> "c" (RELU) -> out.
zun_test_graph relus() {
    // The plain RELU "c" has no upper bound, so it is the control here: it must come through as it
    // is while both of its predecessors are replaced.
    return line({input(shaped({1, 4})), op("a", 1, RELUX, shaped({1, 4})), op("b", 2, RELU_N1_TO_1, shaped({1, 4})),
                 op("c", 3, RELU, shaped({1, 4})), output(4)});
}

TEST(ReluxTest, BoundedRelusBecomeClipsInTheirPlace) {
    zun_test_graph g = relus();
    ASSERT_TRUE(g);
    // Both tensors are fetched before the run because the nodes "a" and "b" no longer exist under
    // those names afterwards. The pointers are compared later.
    const zun_nn_tensor* a_out = output_of(g["a"]);
    const zun_nn_tensor* b_out = output_of(g["b"]);
    transform_t transform(*zun_nn_factory::get());
    bool changed = false;
    ASSERT_EQ(zun_test_run_transform(transform, *g.graph, changed), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);
    // The comparison depends on order as well as content. Port numbers stay 0 throughout, and "c"
    // now reads from b_clip where it read from "b".
    EXPECT_EQ(zun_test_edges(*g.graph), (std::vector<std::string>{"in:0->a_clip:0", "c:0->out:0", "a_clip:0->b_clip:0",
                                                                  "b_clip:0->c:0"}));
    struct expected_clip {
        const char* name;
        int32_t id;
        float min, max;
        const zun_nn_tensor* output;
    };
    // relus() passes no limit for "a", and the range expected of it is still 0 to 6. The range for
    // "b" follows from its op type, -1 to 1. The ids 1 and 2 are those of the replaced nodes.
    for (const expected_clip& e : {expected_clip{"a_clip", 1, 0.0f, 6.0f, a_out},
                                   expected_clip{"b_clip", 2, -1.0f, 1.0f, b_out}}) {
        const zun_nn_node* clip = g.graph->get_node_by_name(e.name);
        ASSERT_NE(clip, nullptr) << e.name;
        EXPECT_EQ(clip->op_type(), CLIP);
        EXPECT_EQ(clip->id(), e.id);
        EXPECT_TRUE(clip->compiler_generated());
        // The cast gives null for a record of another type, so the assertion after it stops the
        // test before the range is read.
        const auto* record = dynamic_cast<const zun_nn_clip_properties*>(clip->properties());
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->clip_range().min, e.min) << e.name;
        EXPECT_EQ(record->clip_range().max, e.max) << e.name;
        // This is pointer equality: the CLIP must carry the very tensor object the ReLU had, not
        // an equal copy, so quantization and shape stay with it.
        EXPECT_EQ(output_of(clip), e.output) << e.name;
    }
    EXPECT_EQ(g.graph->get_node_count(OP_NODE, RELUX), 0u);
    EXPECT_EQ(g.graph->get_node_count(OP_NODE, RELU_N1_TO_1), 0u);
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
    EXPECT_EQ(transform.name(), "relux_2_clip");
    EXPECT_EQ(transform.info(), "convert relux or relu_n1_to_1 to clip");
}

// The pattern is matched without running the transform. Each match holds a single node, and "c" is
// in neither, which keeps unbounded RELUs out of the rewrite.
TEST(ReluxTest, ThePatternHoldsBothKindsInOrder) {
    zun_test_graph g = relus();
    ASSERT_TRUE(g);
    zun_nn_graph_matcher matcher(*g.graph);
    std::vector<zun_nn_sub_graph> found;
    ASSERT_EQ(matcher.match(transform_t::pattern(), found), ZUN_NN_SUCCESS);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(zun_test_names(found[0].nodes()), (std::vector<std::string>{"a"}));
    EXPECT_EQ(zun_test_names(found[1].nodes()), (std::vector<std::string>{"b"}));
}

TEST(ReluxTest, WithoutBoundedRelusNothingChanges) {
    zun_test_graph g = line({input(shaped({1, 4})), op("c", 1, RELU, shaped({1, 4})), output(2)});
    transform_t transform(*zun_nn_factory::get());
    expect_left_alone(transform, g);
}

// A match without node 0, and a node without output tensor: 5, and no CLIP
// is left behind.
TEST(ReluxTest, AMissingNodeOrOutputIsRefusedWithoutLeftovers) {
    zun_test_graph g = zun_test_kit_graph();
    zun_nn_node* relux = zun_test_add_op(g, "a", 1, RELUX);
    ASSERT_NE(relux, nullptr);
    // The node stays in the graph but its output port is emptied, which sets up the second refusal
    // below.
    ASSERT_EQ(relux->get_port(ZUN_NN_PORT_OUTPUT, 0)->set_tensor(nullptr), ZUN_NN_SUCCESS);
    transform_t transform(*zun_nn_factory::get());
    // An empty match has no node 0 to read, so the call must return before it touches the graph.
    EXPECT_EQ(transform.transform_subgraph(zun_nn_sub_graph(), *g.graph), ZUN_NN_ERR_INVALID);
    zun_nn_sub_graph match;
    match.add(relux);
    EXPECT_EQ(transform.transform_subgraph(match, *g.graph), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(g.graph->get_node_count(OP_NODE, CLIP), 0u);
    // Only "a" may remain: a CLIP added before the output check and not taken back would show up
    // here.
    EXPECT_EQ(zun_test_node_names(*g.graph), (std::vector<std::string>{"a"}));
}

}  // namespace
