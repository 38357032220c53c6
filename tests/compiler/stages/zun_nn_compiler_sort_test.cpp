/*
 * Tests the planning stage, which picks a graph traverser from ZUN_NN_COMPILE_PROP_TRAVERSER, runs
 * it over a graph and leaves it in the compiler. The parameterised suite compiles one forked graph
 * per property value and checks both the traverser's dynamic type and the node names it yields.
 * The SortStage fixture keeps one compiler and one stage through several compiles, to show what a
 * failed compile leaves in place and what a successful one replaces. The property takes effect in
 * compile: set_property accepts even an unknown kind, and the stage then refuses it.
 */
#include "compiler/stages/zun_nn_compiler_sort.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/zun_nn_graph_traverser_bftop.h"
#include "ir/zun_nn_graph_traverser_dftop.h"
#include "ir/zun_nn_graph_traverser_id.h"
#include "ir/zun_nn_graph_traverser_id_topological.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_graphs.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/compiler/stages/zun_test_stages.h"
#include "tests/compiler/zun_test_compiler_fakes.h"

namespace {

using zun_test_stages::order_names;
using names = std::vector<std::string>;

// in(0) -> a(1), in -> b(2); a -> c(3) -> out1(5); b -> out2(6); constant
// k(4) -> c input 1. Depth first, breadth first, by id and by lowest ready id
// all order it differently or by another rule.
zun_test_graph fork_graph() {
    // The fork separates the rules: depth first finishes a, c, out1 before b, while breadth first
    // takes c and out2 on one level and reaches out1 last.
    return zun_test_build("fork",
                          {{"in", 0, INPUT_NODE},
                           {"a", 1, OP_NODE},
                           {"b", 2, OP_NODE},
                           {"c", 3, OP_NODE, 2},
                           {"k", 4, CONSTANT_NODE},
                           {"out1", 5, OUTPUT_NODE},
                           {"out2", 6, OUTPUT_NODE}},
                          {{"in", 0, "a", 0},
                           {"in", 0, "b", 0},
                           {"a", 0, "c", 0},
                           {"k", 0, "c", 1},
                           {"c", 0, "out1", 0},
                           {"b", 0, "out2", 0}});
}

// A null traverser gives false, since dynamic_cast of a null pointer is null. Each instantiation
// also serves as the plain function pointer in order_case::kind.
template <class T>
bool is(const zun_nn_graph_traverser_base* order) {
    return dynamic_cast<const T*>(order) != nullptr;
}

struct order_case {
    const char* name;
    uint32_t property;
    bool (*kind)(const zun_nn_graph_traverser_base*);
    names order;  // worked out from each traverser's rule; k is never listed
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name instead of its raw
// bytes.
void PrintTo(const order_case& c, std::ostream* os) { *os << c.name; }

class SortStageOrders : public ::testing::TestWithParam<order_case> {};

TEST_P(SortStageOrders, PropertyChoosesTheTraverserOverOpInputAndOutputNodes) {
    const order_case& c = GetParam();
    zun_test_graph g = fork_graph();
    ASSERT_TRUE(g);
    zun_test_compiler compiler;
    ASSERT_EQ(compiler.set_property(ZUN_NN_COMPILE_PROP_TRAVERSER, c.property), ZUN_NN_SUCCESS);
    zun_nn_compiler_sort stage(compiler);
    EXPECT_EQ(stage.name(), "execution_order_planning");

    ASSERT_EQ(stage.compile(*g.graph), ZUN_NN_SUCCESS);
    zun_nn_graph_traverser_base* order = compiler.get_graph_traverser();
    // Fatal on null, because the checks below dereference the pointer.
    ASSERT_NE(order, nullptr);
    // The by_id and lowest_ready_id rows expect the same six names, so only this type check tells
    // them apart.
    EXPECT_TRUE(c.kind(order));
    EXPECT_EQ(order->mask(), 7u);
    EXPECT_EQ(order_names(compiler), c.order);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SortStageOrders,
    ::testing::Values(
        order_case{"depth_first", 0, is<zun_nn_graph_traverser_dftop>, {"in", "a", "c", "out1", "b", "out2"}},
        order_case{"breadth_first", 1, is<zun_nn_graph_traverser_bftop>, {"in", "a", "b", "c", "out2", "out1"}},
        order_case{"by_id", 2, is<zun_nn_graph_traverser_id>, {"in", "a", "b", "c", "out1", "out2"}},
        order_case{"lowest_ready_id", 3, is<zun_nn_graph_traverser_id_topological>,
                   {"in", "a", "b", "c", "out1", "out2"}}),
    zun_test_row_name());

class SortStage : public ::testing::Test {
protected:
    // Plans an order of `graph` that later failures must leave in place.
    zun_nn_graph_traverser_base* first_order(zun_test_graph& graph) {
        // EXPECT and not ASSERT: the ASSERT macros return void and do not compile in a function
        // that returns a value.
        EXPECT_TRUE(graph);
        EXPECT_EQ(stage.compile(*graph.graph), ZUN_NN_SUCCESS);
        return compiler.get_graph_traverser();
    }

    // Declared before the stage, which is constructed from it; members are initialised in
    // declaration order and destroyed in reverse.
    zun_test_compiler compiler;
    zun_nn_compiler_sort stage{compiler};
};

TEST_F(SortStage, AnUnknownTraverserKindFailsAndKeepsThePreviousOrder) {
    zun_test_graph g = fork_graph();
    zun_nn_graph_traverser_base* previous = first_order(g);
    // Kinds 0 to 3 are known, so 4 is the first value past them and 0xFFFFFFFF the largest a
    // uint32_t holds.
    for (uint32_t kind : {4u, 0xFFFFFFFFu}) {
        ASSERT_EQ(compiler.set_property(ZUN_NN_COMPILE_PROP_TRAVERSER, kind), ZUN_NN_SUCCESS);
        EXPECT_EQ(stage.compile(*g.graph), ZUN_NN_ERR_INVALID) << kind;
        EXPECT_EQ(compiler.get_graph_traverser(), previous) << kind;
    }
}

TEST_F(SortStage, AnOrderThatCannotBeCompletedIsDroppedAndThePreviousKept) {
    zun_test_graph chain = zun_test_chain();
    zun_test_graph cycle = zun_test_cycle();
    ASSERT_TRUE(cycle);
    zun_nn_graph_traverser_base* previous = first_order(chain);
    // The depth-first order stalls on the cycle between a and b.
    EXPECT_EQ(stage.compile(*cycle.graph), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(compiler.get_graph_traverser(), previous);
    // Reading the names again shows that the kept traverser still holds the chain's order, not
    // just the same address.
    EXPECT_EQ(order_names(compiler), (names{"in", "a", "b", "out"}));
}

TEST_F(SortStage, ANewOrderReplacesTheOldOne) {
    zun_test_graph g = fork_graph();
    first_order(g);
    ASSERT_EQ(compiler.set_property(ZUN_NN_COMPILE_PROP_TRAVERSER, 2), ZUN_NN_SUCCESS);
    ASSERT_EQ(stage.compile(*g.graph), ZUN_NN_SUCCESS);
    // The kind differs from that of the first order, so the type alone proves the replacement.
    EXPECT_TRUE(is<zun_nn_graph_traverser_id>(compiler.get_graph_traverser()));
}

}  // namespace
