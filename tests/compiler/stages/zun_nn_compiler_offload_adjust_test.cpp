/*
 * Tests a compile stage that moves small offloaded operations back to software and marks in-place
 * NOPs beside offloaded nodes as offloaded. A chain gives its nodes implementation numbers, 1 for
 * software and 2 for offloaded, and the tests read them back afterwards. The stage walks the
 * execution order held by the compiler, so properties and order are normally set before compile(),
 * and a decision made for one node is seen by the nodes after it. Table rows run the whole stage
 * with its built-in limits, while later tests call its helpers directly or take away something it
 * needs.
 */
#include "compiler/stages/zun_nn_compiler_offload_adjust.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/zun_nn_graph_traverser_dftop.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tests/common/zun_test_graph_kit.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/compiler/stages/zun_test_stages.h"
#include "tests/compiler/zun_test_compiler_fakes.h"

namespace {

using zun_test_stages::chain_graph;
using zun_test_stages::chain_node;
using zun_test_stages::impl;
using zun_test_stages::plan_order;
using zun_test_stages::set_impl;
using zun_test_stages::set_inplace;

class OffloadAdjust : public ::testing::Test {
protected:
    // Version 4 and the depth-first execution order, then the stage; its status.
    int adjust(zun_test_graph& g, uint32_t version = 4, uint32_t force = 0) {
        // These are EXPECT rather than ASSERT because the function returns a value, and ASSERT
        // macros can only return from void functions. A failed setup is therefore reported, but
        // the stage still runs.
        EXPECT_EQ(compiler.set_property(IXO_CONFIG_VORN_VERSION, version), ZUN_NN_SUCCESS);
        EXPECT_EQ(compiler.set_property(IXO_CONFIG_FORCE_OFFLOAD_ALL, force), ZUN_NN_SUCCESS);
        EXPECT_EQ(plan_order(compiler, *g.graph), ZUN_NN_SUCCESS);
        return stage.compile(*g.graph);
    }
    // An order of the graph's op nodes only, without inputs and outputs.
    void order_op_nodes_only(zun_test_graph& g) {
        auto order = std::make_unique<zun_nn_graph_traverser_dftop>(*g.graph, ZUN_NN_TRAVERSE_OP);
        // A failure here leaves only this helper, not the calling test, and the compiler then
        // keeps whatever order it had.
        ASSERT_EQ(order->init(), ZUN_NN_SUCCESS);
        // release() gives up the unique_ptr's ownership, so from here on the traverser is the
        // compiler's to free.
        compiler.set_graph_traverser(order.release());
    }

    // The compiler must stay declared before the stage: members are built in this order and
    // destroyed in reverse, and the stage is constructed from the compiler.
    zun_test_compiler compiler;
    zun_nn_compiler_offload_adjust stage{compiler};
};

// ---------------------------------------------------------------- the pass

struct adjust_case {
    const char* name;
    std::vector<chain_node> chain;
    // Only the nodes listed here are checked, so a row can leave out those it says nothing about.
    std::vector<std::pair<std::string, uint32_t>> expected;  // numbers afterwards
    // Rows are filled by position, so one that sets force has to write the version too, as
    // force_offload_all does with 4, 1.
    uint32_t version = 4;
    uint32_t force = 0;  // IXO_CONFIG_FORCE_OFFLOAD_ALL
};

void PrintTo(const adjust_case& c, std::ostream* os) { *os << c.name; }

// The fixture already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second Test base.
class OffloadAdjustRows : public OffloadAdjust, public ::testing::WithParamInterface<adjust_case> {};

TEST_P(OffloadAdjustRows, NumbersAfterThePass) {
    const adjust_case& c = GetParam();
    zun_test_graph g = chain_graph(c.chain);
    ASSERT_TRUE(g);
    EXPECT_EQ(adjust(g, c.version, c.force), ZUN_NN_SUCCESS);
    for (const auto& e : c.expected) {
        EXPECT_EQ(impl(g, e.first), e.second) << e.first;
    }
}

// A software convolution, an offloaded FUSED_ELEM_ADD of 32 elements, a
// software RELU: the addition goes back to software.
const std::vector<chain_node> kSmallAdd = {{"c", CONV2D, 1}, {"a", FUSED_ELEM_ADD, 2}, {"r", RELU, 1}};

// Both neighbours are in software, so the outcome depends on the operation and its element count
// alone. The default shape {1, 32} gives 32 elements, below the limit of 40.
std::vector<chain_node> small(zun_nn_op_type op, zun_nn_tensor_shape shape = {1, 32}) {
    return {{"c", CONV2D, 1}, {"a", op, 2, false, std::move(shape)}, {"r", RELU, 1}};
}

// The RELU has the same shape as the softmax because the row length is judged from the softmax's
// input, not only from the node itself. The number is the softmax's own starting implementation.
std::vector<chain_node> softmax_over(int row, uint32_t number = 2) {
    return {{"c", RELU, 1, false, {1, row}}, {"s", SOFTMAX, number, false, {1, row}}};
}

// The limit for additions and subtractions is inclusive: 40 elements go back to software, 41 stay
// offloaded. One offloaded neighbour on either side is enough to keep a small addition offloaded,
// and version 0 or the force property leaves the numbers alone.
INSTANTIATE_TEST_SUITE_P(
    Elementwise, OffloadAdjustRows,
    ::testing::Values(adjust_case{"add_of_32_between_software", kSmallAdd, {{"a", 1}, {"c", 1}, {"r", 1}}},
                      adjust_case{"add_of_40", small(FUSED_ELEM_ADD, {1, 40}), {{"a", 1}}},
                      adjust_case{"add_of_41", small(FUSED_ELEM_ADD, {1, 41}), {{"a", 2}}},
                      adjust_case{"sub_of_32", small(FUSED_ELEM_SUB), {{"a", 1}}},
                      adjust_case{"mul_never_adjusted", small(FUSED_ELEM_MUL), {{"a", 2}}},
                      adjust_case{"div_never_adjusted", small(FUSED_ELEM_DIV), {{"a", 2}}},
                      adjust_case{"plain_add_never_adjusted", small(ELEMENTWISE_ADD), {{"a", 2}}},
                      adjust_case{"add_after_offloaded_conv",
                                  {{"c", CONV2D, 2}, {"a", FUSED_ELEM_ADD, 2}, {"r", RELU, 1}},
                                  {{"a", 2}}},
                      adjust_case{"add_before_offloaded_relu",
                                  {{"c", CONV2D, 1}, {"a", FUSED_ELEM_ADD, 2}, {"r", RELU, 2}},
                                  {{"a", 2}}},
                      adjust_case{"software_add_stays",
                                  {{"c", CONV2D, 1}, {"a", FUSED_ELEM_ADD, 1}, {"r", RELU, 1}},
                                  {{"a", 1}}},
                      adjust_case{"force_offload_all", kSmallAdd, {{"a", 2}}, 4, 1},
                      adjust_case{"version0", kSmallAdd, {{"a", 2}}, 0}),
    zun_test_row_name());

// In the first row the addition looks past n1, finds the convolution at 2 and stays at 2, so n2
// then has an offloaded node before it and becomes 2 as well. A NOP that is not in place keeps 0
// even right after an offloaded convolution.
INSTANTIATE_TEST_SUITE_P(
    InPlaceNops, OffloadAdjustRows,
    ::testing::Values(
        // The NOPs are skipped and the convolution is the neighbour; each NOP
        // next to an offloaded node is marked offloaded.
        adjust_case{"nops_skipped_to_offloaded_conv",
                    {{"c", CONV2D, 2},
                     {"n1", NOP, 0, true},
                     {"a", FUSED_ELEM_ADD, 2},
                     {"n2", NOP, 0, true},
                     {"r", RELU, 1}},
                    {{"a", 2}, {"n1", 2}, {"n2", 2}}},
        // n1 sees the addition still offloaded; n2 sees it in software.
        adjust_case{"nops_skipped_to_software",
                    {{"c", CONV2D, 1},
                     {"n1", NOP, 0, true},
                     {"a", FUSED_ELEM_ADD, 2},
                     {"n2", NOP, 0, true},
                     {"r", RELU, 1}},
                    {{"a", 1}, {"n1", 2}, {"n2", 0}}},
        adjust_case{"nop_between_offloaded_conv_and_output", {{"c", CONV2D, 2}, {"n", NOP, 0, true}}, {{"n", 2}}},
        adjust_case{"nop_not_in_place", {{"c", CONV2D, 2}, {"n", NOP, 0, false}}, {{"n", 0}}},
        adjust_case{"nop_between_software", {{"c", CONV2D, 1}, {"n", NOP, 0, true}}, {{"n", 0}}}),
    zun_test_row_name());

// Here the limit is exclusive, unlike the one for additions: a row of 255 goes to software and a
// row of 256 stays offloaded. A softmax that starts in software is left there.
INSTANTIATE_TEST_SUITE_P(Softmax, OffloadAdjustRows,
                         ::testing::Values(adjust_case{"rows_of_100", softmax_over(100), {{"s", 1}}},
                                           adjust_case{"rows_of_255", softmax_over(255), {{"s", 1}}},
                                           adjust_case{"rows_of_256", softmax_over(256), {{"s", 2}}},
                                           adjust_case{"software_rows_of_100", softmax_over(100, 1), {{"s", 1}}},
                                           adjust_case{"version0_rows_of_100", softmax_over(100), {{"s", 2}}, 0}),
                         zun_test_row_name());

// ---------------------------------------------------------------- failures

TEST_F(OffloadAdjust, WithoutExecutionOrderFailsOnlyWhenItWouldRun) {
    zun_test_graph g = chain_graph(kSmallAdd);
    ASSERT_TRUE(g);
    ASSERT_EQ(compiler.set_property(IXO_CONFIG_VORN_VERSION, 4), ZUN_NN_SUCCESS);
    EXPECT_EQ(stage.compile(*g.graph), ZUN_NN_ERR_INVALID);
    // Forcing offload makes the stage return before it needs an order, so the same graph and
    // compiler that just failed now succeed. The addition keeps 2 although its 32 elements would
    // otherwise send it to software.
    ASSERT_EQ(compiler.set_property(IXO_CONFIG_FORCE_OFFLOAD_ALL, 1), ZUN_NN_SUCCESS);
    EXPECT_EQ(stage.compile(*g.graph), ZUN_NN_SUCCESS);
    EXPECT_EQ(impl(g, "a"), 2u);
}

TEST_F(OffloadAdjust, AnEmptyOrderChangesNothing) {
    zun_test_graph g = zun_test_kit_graph("empty");
    ASSERT_TRUE(g);
    EXPECT_EQ(adjust(g), ZUN_NN_SUCCESS);
}

// Orders of the op nodes only: the addition first has no previous node (its
// own number does not matter), the in-place NOP last no next one.
TEST_F(OffloadAdjust, AnAdditionOrInPlaceNopAtTheEdgeOfTheOrderFails) {
    const std::vector<chain_node> chains[] = {{{"a", FUSED_ELEM_ADD, 1}, {"r", RELU, 2}},
                                              {{"c", CONV2D, 2}, {"n", NOP, 0, true}}};
    // The version is set by hand because adjust() would plan a full order, in which the input and
    // output nodes give the edge nodes their neighbours.
    ASSERT_EQ(compiler.set_property(IXO_CONFIG_VORN_VERSION, 4), ZUN_NN_SUCCESS);
    for (const std::vector<chain_node>& chain : chains) {
        zun_test_graph g = chain_graph(chain);
        ASSERT_TRUE(g);
        order_op_nodes_only(g);
        EXPECT_EQ(stage.compile(*g.graph), ZUN_NN_ERR_INVALID) << chain.front().name;
        // The last node must keep its starting number, 2 for the RELU and 0 for the NOP, which
        // shows that the failure came before any change to it.
        EXPECT_EQ(impl(g, chain.back().name), chain.back().impl) << chain.front().name;
    }
}

TEST_F(OffloadAdjust, ANopWithoutAcceleratorAnnotationFails) {
    zun_test_graph g = chain_graph({{"c", CONV2D, 2}, {"n", NOP, 0}, {"a", FUSED_ELEM_ADD, 2}});
    ASSERT_TRUE(g);
    // The NOP is not in place and would not be changed, yet the walk still needs its annotation.
    g["n"]->set_target_info(nullptr);
    EXPECT_EQ(adjust(g), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(impl(g, "a"), 2u);  // the walk stopped before it
}

TEST_F(OffloadAdjust, AnOffloadedSoftmaxWithoutInputFails) {
    zun_test_graph g = chain_graph(softmax_over(100));
    ASSERT_TRUE(g);
    ASSERT_EQ(g.graph->remove_edge(*g["c"], 0, *g["s"], 0), ZUN_NN_SUCCESS);
    // The helper is called directly, so no execution order is needed. A row of 100 is below 256
    // and would go to software, but without an input there is no row to measure and the number
    // stays 2.
    EXPECT_EQ(stage.adjust_softmax_node_impl(*g["s"], 256), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(impl(g, "s"), 2u);
}

// ---------------------------------------------------------------- helpers

// in(0) c(1) n1(2, in place) a(3) n2(4, in place) out(99).
TEST_F(OffloadAdjust, ExecutionNeighboursSkipInPlaceNops) {
    zun_test_graph g = chain_graph(
        {{"c", CONV2D, 1}, {"n1", NOP, 0, true}, {"a", FUSED_ELEM_ADD, 2}, {"n2", NOP, 0, true}});
    ASSERT_TRUE(g);
    ASSERT_EQ(plan_order(compiler, *g.graph), ZUN_NN_SUCCESS);
    zun_nn_graph_traverser_base& order = *compiler.get_graph_traverser();
    // The positions in the table below are indices into this order, so it is pinned down first.
    ASSERT_EQ(zun_test_stages::order_names(compiler),
              (std::vector<std::string>{"in", "c", "n1", "a", "n2", "out"}));
    // From position 3, the addition, the search backwards passes n1 at 2 and returns c at 1, and
    // the search forwards passes n2 at 4 and returns out at 5. Positions -1 and 6 lie outside the
    // order and give null both ways.
    const struct {
        int position;
        const char* prev;
        const char* next;
    } rows[] = {{0, nullptr, "c"}, {1, "in", "a"}, {2, "c", "a"}, {3, "c", "out"},
                {4, "a", "out"},   {5, "a", nullptr}, {-1, nullptr, nullptr}, {6, nullptr, nullptr}};
    for (const auto& row : rows) {
        EXPECT_EQ(stage.get_exe_node_prev(order, row.position), row.prev != nullptr ? g[row.prev] : nullptr)
            << row.position;
        EXPECT_EQ(stage.get_exe_node_next(order, row.position), row.next != nullptr ? g[row.next] : nullptr)
            << row.position;
    }
}

TEST_F(OffloadAdjust, PastTheEndTheLastNopIsTheNeighbour) {
    zun_test_graph g = chain_graph({{"n1", NOP, 0, true}, {"a", FUSED_ELEM_ADD, 2}, {"n2", NOP, 0, true}});
    ASSERT_TRUE(g);
    order_op_nodes_only(g);
    zun_nn_graph_traverser_base& order = *compiler.get_graph_traverser();
    // Stepping back from position 1 reaches n1 at 0 and then runs out of nodes. The result is that
    // NOP and not null, so a non-null neighbour may itself be an in-place NOP.
    EXPECT_EQ(stage.get_exe_node_prev(order, 1), g["n1"]);
    EXPECT_EQ(stage.get_exe_node_next(order, 1), g["n2"]);
}

TEST_F(OffloadAdjust, HelpersOnSingleNodes) {
    zun_test_graph g = chain_graph(kSmallAdd);
    ASSERT_TRUE(g);
    EXPECT_FALSE(stage.is_neighbor_offloadable(nullptr, nullptr));
    EXPECT_FALSE(stage.is_neighbor_offloadable(g["c"], g["r"]));
    set_impl(g, "r", 2);
    // One offloaded neighbour is enough, on either side, and a null one counts as not offloaded.
    EXPECT_TRUE(stage.is_neighbor_offloadable(nullptr, g["r"]));
    EXPECT_TRUE(stage.is_neighbor_offloadable(g["r"], nullptr));

    // Elementwise with a threshold of the caller's choosing.
    EXPECT_EQ(stage.adjust_elementwise_node_impl(*g["a"], g["c"], nullptr, 31), ZUN_NN_SUCCESS);
    EXPECT_EQ(impl(g, "a"), 2u);
    // The count may equal the limit: 32 elements stay offloaded with a limit of 31 and go to
    // software with 32. The RELU is at 2 by now but is not passed in, so it has no influence.
    EXPECT_EQ(stage.adjust_elementwise_node_impl(*g["a"], g["c"], nullptr, 32), ZUN_NN_SUCCESS);
    EXPECT_EQ(impl(g, "a"), 1u);

    EXPECT_EQ(stage.set_default_sw_impl(*g["r"]), ZUN_NN_SUCCESS);
    EXPECT_EQ(impl(g, "r"), 1u);
    g["r"]->set_target_info(nullptr);
    EXPECT_EQ(stage.set_default_sw_impl(*g["r"]), ZUN_NN_ERR_INVALID);
}

TEST_F(OffloadAdjust, AnOffloadedAdditionWithoutOutputTensorFails) {
    zun_test_graph g = chain_graph(kSmallAdd);
    ASSERT_TRUE(g);
    ASSERT_EQ(g.graph->remove_edge(*g["a"], 0, *g["r"], 0), ZUN_NN_SUCCESS);
    g["a"]->get_port(ZUN_NN_PORT_OUTPUT, 0)->set_tensor(nullptr);
    // Both neighbours are in software, so the helper gets as far as counting elements, and that
    // needs the output tensor.
    EXPECT_EQ(stage.adjust_elementwise_node_impl(*g["a"], g["c"], g["r"], 40), ZUN_NN_ERR_INVALID);
    set_impl(g, "a", 1);  // not offloaded: nothing to look at
    EXPECT_EQ(stage.adjust_elementwise_node_impl(*g["a"], g["c"], g["r"], 40), ZUN_NN_SUCCESS);
}

TEST_F(OffloadAdjust, SoftmaxHelperComparesTheRowWithTheThreshold) {
    zun_test_graph g = chain_graph(softmax_over(100));
    ASSERT_TRUE(g);
    EXPECT_EQ(stage.adjust_softmax_node_impl(*g["s"], 100), ZUN_NN_SUCCESS);
    EXPECT_EQ(impl(g, "s"), 2u);
    // 100 is not below 100, so the first call changed nothing; 101 is the smallest limit that
    // moves this row. The calls must keep this order, since a softmax already in software is not
    // moved back.
    EXPECT_EQ(stage.adjust_softmax_node_impl(*g["s"], 101), ZUN_NN_SUCCESS);
    EXPECT_EQ(impl(g, "s"), 1u);
}

}  // namespace
