/*
 * Checks the five node orders a graph traverser can produce: the nodes listed, the status returned
 * and the access by position and iterator. Fixed graphs come first, with expected orders written
 * out by hand; then graphs are edited, freed or walked in turns to show that no order is left over
 * from an earlier walk. The last part builds random graphs and compares each traverser with a
 * slow, literal model of its order. In these tests a traverser is made for a graph and a mask of
 * node types, and init() must run before the order can be read. The mask filters what is listed,
 * not what is walked.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_graph_traverser_bftop.h"
#include "ir/zun_nn_graph_traverser_dftop.h"
#include "ir/zun_nn_graph_traverser_id.h"
#include "ir/zun_nn_graph_traverser_id_topological.h"
#include "ir/zun_nn_graph_traverser_reverse_dftop.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_nn_test_node.h"
#include "tests/common/zun_test_graphs.h"
#include "tests/common/zun_test_param_names.h"

namespace {

using names = std::vector<std::string>;

// The values index the table in kind_name(), so a new enumerator needs a table entry at the same
// place, and a case in make() and model::run().
enum class kind { DFTOP, BFTOP, ID, ID_TOPOLOGICAL, REVERSE };

const char* kind_name(kind k) {
    static const char* const table[] = {"dftop", "bftop", "id", "id_topological", "reverse_dftop"};
    return table[static_cast<int>(k)];
}

// The traverser is returned before init(), so its order is still empty. The graph must outlive it,
// because init() reads the graph again on each run.
std::unique_ptr<zun_nn_graph_traverser_base> make(kind k, const zun_nn_graph& graph, unsigned mask) {
    switch (k) {
        case kind::DFTOP:
            return std::make_unique<zun_nn_graph_traverser_dftop>(graph, mask);
        case kind::BFTOP:
            return std::make_unique<zun_nn_graph_traverser_bftop>(graph, mask);
        case kind::ID:
            return std::make_unique<zun_nn_graph_traverser_id>(graph, mask);
        case kind::ID_TOPOLOGICAL:
            return std::make_unique<zun_nn_graph_traverser_id_topological>(graph, mask);
        case kind::REVERSE:
            return std::make_unique<zun_nn_graph_traverser_reverse_dftop>(graph, mask);
    }
    return nullptr;
}

// A null entry becomes a placeholder text, so a wrong order shows up as a readable mismatch
// instead of a crash.
names names_of(const zun_nn_node_list& nodes) {
    names out;
    for (const zun_nn_node* node : nodes) {
        out.push_back(node != nullptr ? node->name() : std::string("<null>"));
    }
    return out;
}

// Reads through count() and operator[], so comparing its result also tests access by position.
names names_of(zun_nn_graph_traverser_base& t) {
    names out;
    for (int i = 0; i < t.count(); ++i) {
        out.push_back(t[i] != nullptr ? t[i]->name() : std::string("<null>"));
    }
    return out;
}

// A graph built in the test from nodes of any type, operator and port count.
struct local_graph {
    // Nodes are found by name through the map, whose pointers are only borrowed: nothing in this
    // struct deletes them. Names should be unique within a graph, since a second add() under the
    // same name replaces the map entry while both nodes stay in the graph.
    zun_nn_graph_base graph;
    std::map<std::string, zun_nn_node*> nodes;

    local_graph() { graph.init(); }

    zun_nn_node* add(const std::string& name, int32_t id, zun_nn_node_type type, size_t inputs, size_t outputs,
                     zun_nn_op_type op = NOP) {
        // The new node is handed to the graph by add_node(); its id and name are set before that,
        // so the graph never sees it half filled in.
        auto* node = new zun_nn_test_node(type, op, inputs, outputs);
        node->init();
        node->name() = name;
        node->id() = id;
        graph.add_node(node);
        nodes[name] = node;
        return node;
    }
    void connect(const std::string& from, int output_index, const std::string& to, int input_index) {
        // An unknown name makes at() throw. A failed ASSERT returns from connect() only, so the
        // calling test records the failure but goes on.
        ASSERT_EQ(graph.add_edge(*nodes.at(from), output_index, *nodes.at(to), input_index), ZUN_NN_SUCCESS);
    }
};

// ---- documented orders, one row per (graph, variant, mask) ------------------

struct order_case {
    // The status is written as a number. Elsewhere in these tests 0 is ZUN_NN_SUCCESS, 4 is
    // ZUN_NN_ERR_SIZE, 5 is ZUN_NN_ERR_INVALID and 7 is ZUN_NN_ERR_NOT_READY.
    const char* graph;
    kind variant;
    unsigned mask;
    int status;
    names order;
};

// The table holds functions, not graphs, so each call builds a fresh graph that a test may change.
// A name missing from the table makes at() throw.
zun_test_graph fixture(const std::string& name) {
    static const std::map<std::string, zun_test_graph (*)()> builders = {
        {"chain", zun_test_chain},       {"diamond", zun_test_diamond},
        {"cycle", zun_test_cycle},       {"optional_port", zun_test_optional_port},
        {"xyz", zun_test_xyz},           {"with_constant", zun_test_with_constant},
    };
    return builders.at(name)();
}

class documented_order : public ::testing::TestWithParam<order_case> {};

TEST_P(documented_order, gives_the_documented_order_and_status) {
    const order_case& c = GetParam();
    zun_test_graph g = fixture(c.graph);
    ASSERT_TRUE(g);
    auto t = make(c.variant, *g.graph, c.mask);
    EXPECT_EQ(t->init(), c.status);
    // The order is compared for failing rows too: the depth-first walk of "cycle" returns 5 and
    // still lists "in", which was placed before the walk got stuck.
    EXPECT_EQ(names_of(*t), c.order);
    // init() recomputes from scratch: a second run gives the same.
    EXPECT_EQ(t->init(), c.status);
    EXPECT_EQ(names_of(*t), c.order);
}

// A mask is a sum of type bits: 1 op, 2 input, 4 output, 8 constant, 16 variable. Mask 6 is 2 + 4,
// so the chain gives "in" and "out" although a and b are walked between them. On the cycle a waits
// for b and b for a: the queue-based orders run out of progress and return 5, while the lowest-id
// order never queues a node that is not ready and so ends with 0.
const order_case kOrderCases[] = {
    // A chain in -> a -> b -> out.
    {"chain", kind::DFTOP, 1, 0, {"a", "b"}},
    {"chain", kind::BFTOP, 1, 0, {"a", "b"}},
    {"chain", kind::ID_TOPOLOGICAL, 1, 0, {"a", "b"}},
    {"chain", kind::REVERSE, 1, 0, {"b", "a"}},
    {"chain", kind::ID, 7, 0, {"in", "a", "b", "out"}},
    {"chain", kind::DFTOP, 7, 0, {"in", "a", "b", "out"}},
    {"chain", kind::REVERSE, 7, 0, {"out", "b", "a", "in"}},
    {"chain", kind::DFTOP, 2, 0, {"in"}},
    {"chain", kind::DFTOP, 4, 0, {"out"}},
    {"chain", kind::BFTOP, 6, 0, {"in", "out"}},
    {"chain", kind::DFTOP, 0, 0, {}},
    // An op node fed by an input and a constant comes before the constant in
    // the depth-first order; the breadth-first order starts with constants.
    {"with_constant", kind::DFTOP, 15, 0, {"in", "a", "out", "k"}},
    {"with_constant", kind::BFTOP, 15, 0, {"k", "in", "a", "out"}},
    {"with_constant", kind::BFTOP, 7, 0, {"in", "a", "out"}},
    {"with_constant", kind::BFTOP, 8, 0, {"k"}},
    {"with_constant", kind::ID_TOPOLOGICAL, 15, 0, {"k", "in", "a", "out"}},
    {"with_constant", kind::REVERSE, 15, 0, {"out", "a", "in", "k"}},
    {"with_constant", kind::ID, 7, 0, {"in", "a", "out"}},
    // x(9) fed by y(5) and z(3), both fed by the input (0); out(10).
    {"xyz", kind::ID, 7, 0, {"in", "z", "y", "x", "out"}},
    {"xyz", kind::ID_TOPOLOGICAL, 7, 0, {"in", "z", "y", "x", "out"}},
    {"xyz", kind::DFTOP, 7, 0, {"in", "y", "z", "x", "out"}},
    {"xyz", kind::BFTOP, 7, 0, {"in", "y", "z", "x", "out"}},
    {"xyz", kind::REVERSE, 7, 0, {"out", "x", "y", "z", "in"}},
    {"xyz", kind::ID, 1, 0, {"z", "y", "x"}},
    // a and b on a cycle between the input and the output.
    {"cycle", kind::DFTOP, 7, 5, {"in"}},
    {"cycle", kind::BFTOP, 7, 5, {"in"}},
    {"cycle", kind::REVERSE, 7, 5, {"out"}},
    {"cycle", kind::ID_TOPOLOGICAL, 7, 0, {"in"}},
    {"cycle", kind::ID_TOPOLOGICAL, 1, 0, {}},
    {"cycle", kind::ID, 7, 0, {"in", "a", "b", "out"}},
    // Diamond in -> a -> {b, c} -> d -> out.
    {"diamond", kind::DFTOP, 7, 0, {"in", "a", "b", "c", "d", "out"}},
    {"diamond", kind::BFTOP, 7, 0, {"in", "a", "b", "c", "d", "out"}},
    {"diamond", kind::ID_TOPOLOGICAL, 7, 0, {"in", "a", "b", "c", "d", "out"}},
    {"diamond", kind::REVERSE, 7, 0, {"out", "d", "b", "c", "a", "in"}},
    {"diamond", kind::ID, 7, 0, {"in", "a", "b", "c", "d", "out"}},
    // An unconnected optional input is no producer to wait for.
    {"optional_port", kind::DFTOP, 7, 0, {"in", "a", "out"}},
    {"optional_port", kind::BFTOP, 7, 0, {"in", "a", "out"}},
    {"optional_port", kind::ID_TOPOLOGICAL, 7, 0, {"in", "a", "out"}},
    {"optional_port", kind::REVERSE, 7, 0, {"out", "a", "in"}},
    {"optional_port", kind::ID, 7, 0, {"in", "a", "out"}},
    // The id order takes only masks 7 and 1.
    {"chain", kind::ID, 3, 2, {}},
    {"chain", kind::ID, 15, 2, {}},
    {"chain", kind::ID, 0, 2, {}},
    // With mask 1 the count check counts op nodes only, so a graph with
    // input and output nodes passes.
    {"chain", kind::ID, 1, 0, {"a", "b"}},
};

// GoogleTest finds this overload by argument lookup, so it must stay in the namespace of
// order_case. A row prints as, for example, chain_dftop_mask7.
void PrintTo(const order_case& c, std::ostream* os) {
    *os << c.graph << "_" << kind_name(c.variant) << "_mask" << c.mask;
}

INSTANTIATE_TEST_SUITE_P(traversers, documented_order, ::testing::ValuesIn(kOrderCases), zun_test_printed_name());

// ---- masks, positions and iterators -----------------------------------------

const kind kAllKinds[] = {kind::DFTOP, kind::BFTOP, kind::ID, kind::ID_TOPOLOGICAL, kind::REVERSE};

// The two values outside the node types give no bit at all, so a node with such a type is selected
// by no mask, not even one with all bits set.
TEST(traverser_mask, bits_select_node_types) {
    EXPECT_EQ(zun_nn_graph_traverser_base::type_bit(OP_NODE), 0x1u);
    EXPECT_EQ(zun_nn_graph_traverser_base::type_bit(INPUT_NODE), 0x2u);
    EXPECT_EQ(zun_nn_graph_traverser_base::type_bit(OUTPUT_NODE), 0x4u);
    EXPECT_EQ(zun_nn_graph_traverser_base::type_bit(CONSTANT_NODE), 0x8u);
    EXPECT_EQ(zun_nn_graph_traverser_base::type_bit(VARIABLE_NODE), 0x10u);
    EXPECT_EQ(zun_nn_graph_traverser_base::type_bit(static_cast<zun_nn_node_type>(5)), 0u);
    EXPECT_EQ(zun_nn_graph_traverser_base::type_bit(static_cast<zun_nn_node_type>(-1)), 0u);
}

// in(0) -> a(1) input 0, variables v(2) -> a input 1 and w(3) -> a input 2,
// constant k(4) -> a input 3; a -> out(5).
void build_with_variables(local_graph& g) {
    g.add("in", 0, INPUT_NODE, 0, 1);
    g.add("a", 1, OP_NODE, 4, 1);
    g.add("v", 2, VARIABLE_NODE, 0, 1);
    g.add("w", 3, VARIABLE_NODE, 0, 1);
    g.add("k", 4, CONSTANT_NODE, 0, 1);
    g.add("out", 5, OUTPUT_NODE, 1, 0);
    g.connect("in", 0, "a", 0);
    g.connect("v", 0, "a", 1);
    g.connect("w", 0, "a", 2);
    g.connect("k", 0, "a", 3);
    g.connect("a", 0, "out", 0);
}

TEST(traverser_mask, variable_bit_gives_exactly_the_variable_nodes) {
    local_graph g;
    build_with_variables(g);
    // kind::ID is left out because it accepts only masks 7 and 1. The reverse walk goes out, a,
    // then a's producers by input port, which is why it also lists v before w.
    for (kind k : {kind::DFTOP, kind::BFTOP, kind::ID_TOPOLOGICAL, kind::REVERSE}) {
        auto t = make(k, g.graph, 0x10);
        EXPECT_EQ(t->init(), ZUN_NN_SUCCESS) << kind_name(k);
        EXPECT_EQ(names_of(*t), (names{"v", "w"})) << kind_name(k);
    }
}

TEST(traverser_mask, depth_first_waits_for_variables_but_not_constants) {
    local_graph g;
    build_with_variables(g);
    // The queue starts as in, k, v, w. Placing "in" tries a, which still lacks v and w and goes to
    // the back; k is placed in its turn, then v, and placing w finally makes a ready, so a and out
    // follow at once.
    zun_nn_graph_traverser_dftop t(g.graph, 0x1f);
    EXPECT_EQ(t.init(), ZUN_NN_SUCCESS);
    // a waits for its variable producers; the constant comes in its turn.
    EXPECT_EQ(names_of(t), (names{"in", "k", "v", "w", "a", "out"}));
}

TEST(traverser_mask, breadth_first_places_constants_then_variables_first) {
    local_graph g;
    build_with_variables(g);
    // Constants and variables are placed before the queue, which starts from the inputs, is
    // touched. So a finds v and w already done as soon as "in" is placed.
    zun_nn_graph_traverser_bftop t(g.graph, 0x1f);
    EXPECT_EQ(t.init(), ZUN_NN_SUCCESS);
    EXPECT_EQ(names_of(t), (names{"k", "v", "w", "in", "a", "out"}));
}

TEST(traverser_positions, outside_the_order_give_null_in_every_variant) {
    zun_test_graph g = zun_test_chain();
    ASSERT_TRUE(g);
    for (kind k : kAllKinds) {
        auto t = make(k, *g.graph, 7);
        // Before init the order is empty.
        EXPECT_EQ(t->count(), 0) << kind_name(k);
        // Position 0 is also out of range here, since the order has no entries before init().
        EXPECT_EQ((*t)[0], nullptr) << kind_name(k);
        ASSERT_EQ(t->init(), ZUN_NN_SUCCESS) << kind_name(k);
        ASSERT_EQ(t->count(), 4) << kind_name(k);
        EXPECT_NE((*t)[3], nullptr) << kind_name(k);
        EXPECT_EQ((*t)[4], nullptr) << kind_name(k);
        EXPECT_EQ((*t)[-1], nullptr) << kind_name(k);
        EXPECT_EQ((*t)[1 << 30], nullptr) << kind_name(k);
        // Writing through the out-of-range reference leaves the order alone.
        (*t)[4] = g["a"];
        // operator[] returns a reference, so a caller can assign to it. The node written by the
        // line above must not come back from the next out-of-range read.
        EXPECT_EQ((*t)[4], nullptr) << kind_name(k);
        EXPECT_EQ(t->count(), 4) << kind_name(k);
    }
}

TEST(traverser_positions, out_of_range_is_logged) {
    zun_test_graph g = zun_test_chain();
    ASSERT_TRUE(g);
    zun_nn_graph_traverser_dftop t(*g.graph, 7);
    ASSERT_EQ(t.init(), ZUN_NN_SUCCESS);
    ::testing::internal::CaptureStdout();
    (void)t[9];
    // The capture has to be closed before the text is checked, otherwise the output of later tests
    // would be swallowed as well.
    const std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("ERROR"), std::string::npos);
}

TEST(traverser_iterator, visits_exactly_count_nodes_in_order) {
    zun_test_graph g = zun_test_diamond();
    ASSERT_TRUE(g);
    for (kind k : kAllKinds) {
        auto t = make(k, *g.graph, 7);
        ASSERT_EQ(t->init(), ZUN_NN_SUCCESS);
        names seen;
        int steps = 0;
        // This loop uses the postfix increment and the range-based loop below uses the prefix one,
        // so both are shown to advance by exactly one position.
        for (auto it = t->begin(); it != t->end(); it++) {
            seen.push_back((*it)->name());
            ++steps;
        }
        EXPECT_EQ(steps, t->count()) << kind_name(k);
        EXPECT_EQ(seen, names_of(*t)) << kind_name(k);
        names ranged;
        for (zun_nn_node* node : *t) {
            ranged.push_back(node->name());
        }
        EXPECT_EQ(ranged, seen) << kind_name(k);
    }
}

TEST(traverser_iterator, both_increments_return_the_advanced_iterator) {
    zun_test_graph g = zun_test_chain();
    ASSERT_TRUE(g);
    zun_nn_graph_traverser_dftop t(*g.graph, 7);
    ASSERT_EQ(t.init(), ZUN_NN_SUCCESS);
    auto it = t.begin();
    // The postfix form does not return the old position as standard iterators do. From position 0
    // ("in") it yields position 1 ("a"), so code written as *it++ would skip the first node.
    auto after_post = it++;
    EXPECT_EQ(*after_post, g["a"]);
    EXPECT_TRUE(after_post == it);
    auto after_pre = ++it;
    EXPECT_EQ(*after_pre, g["b"]);
    EXPECT_TRUE(after_pre == it);
    // Equality looks at positions only.
    zun_nn_graph_traverser_bftop other(*g.graph, 7);
    // The other traverser is of another variant and was never initialised, yet its iterator at
    // position 2 equals this one, which has also advanced twice. Comparing iterators of different
    // traversers therefore proves nothing about their nodes.
    EXPECT_TRUE(zun_nn_graph_traverser_base::iterator(other, 2) == it);
    EXPECT_TRUE(t.begin() != t.end());
    // Mask 0 selects no type, so init() succeeds with an empty order and both ends are position 0.
    zun_nn_graph_traverser_dftop empty(*g.graph, 0);
    ASSERT_EQ(empty.init(), ZUN_NN_SUCCESS);
    EXPECT_TRUE(empty.begin() == empty.end());
}

TEST(traverser_lifecycle, init_recomputes_after_the_graph_changed) {
    zun_test_graph g = zun_test_chain();
    ASSERT_TRUE(g);
    zun_nn_graph_traverser_dftop t(*g.graph, 1);
    ASSERT_EQ(t.init(), ZUN_NN_SUCCESS);
    EXPECT_EQ(names_of(t), (names{"a", "b"}));
    // The same traverser object is kept across the edit. Node c has no consumer, but the
    // depth-first walk starts at the inputs and reaches it through b.
    ASSERT_NE(zun_test_add_node(g, "c", 4, OP_NODE), nullptr);
    ASSERT_EQ(zun_test_connect(g, "b", 0, "c", 0), ZUN_NN_SUCCESS);
    ASSERT_EQ(t.init(), ZUN_NN_SUCCESS);
    EXPECT_EQ(names_of(t), (names{"a", "b", "c"}));
}

// Traversals of an unedited graph share one table of its edges; every kind
// of edit must show in the next order, in every variant. Each row edits a
// graph after all five variants have walked it; the orders must then equal
// those of a second graph given the same edit before its first walk.
struct edit_case {
    const char* name;
    // Runs once on a graph that was already walked and once on a fresh one, so it must look nodes
    // up through its argument and not hold pointers of its own.
    std::function<void(local_graph&)> edit;
};

// in -> a -> out, b unconnected.
void edit_base(local_graph& g) {
    g.add("in", 0, INPUT_NODE, 0, 1);
    g.add("a", 1, OP_NODE, 1, 1);
    g.add("out", 2, OUTPUT_NODE, 1, 0);
    // The spare node lets a row connect it, remove it or make it a port owner without first
    // breaking the chain. Walks that start from the inputs do not reach it until an edge leads
    // there.
    g.add("b", 3, OP_NODE, 1, 1);
    g.connect("in", 0, "a", 0);
    g.connect("a", 0, "out", 0);
}

void remove(local_graph& g, const std::string& name) {
    ASSERT_EQ(g.graph.remove_node(g.nodes.at(name)), ZUN_NN_SUCCESS);
    // The map entry goes too, so a later lookup of the name throws instead of returning a pointer
    // the graph no longer holds.
    g.nodes.erase(name);
}

const edit_case kEditCases[] = {
    {"edge_added", [](local_graph& g) { g.connect("in", 0, "b", 0); }},
    {"edge_removed",
     [](local_graph& g) {
         ASSERT_EQ(g.graph.remove_edge(*g.nodes.at("a"), 0, *g.nodes.at("out"), 0), ZUN_NN_SUCCESS);
     }},
    {"node_added_and_connected",
     [](local_graph& g) {
         g.add("c", 4, OP_NODE, 1, 1);
         g.connect("a", 0, "c", 0);
     }},
    {"unconnected_node_removed", [](local_graph& g) { remove(g, "b"); }},
    {"connected_node_removed", [](local_graph& g) { remove(g, "a"); }},
    {"port_given_a_new_owner",
     [](local_graph& g) {
         // The pairing stays, the node behind the output port changes.
         zun_nn_port* port = g.nodes.at("in")->get_port(ZUN_NN_PORT_OUTPUT, 0);
         ASSERT_NE(port, nullptr);
         // Node a now has b as its producer instead of "in", although no edge was added or
         // removed. A table refreshed only on edge changes would still show the old producer.
         ASSERT_EQ(port->set_owner(g.nodes.at("b")), ZUN_NN_SUCCESS);
     }},
};

class traverser_after_edit : public ::testing::TestWithParam<edit_case> {};

TEST_P(traverser_after_edit, gives_the_order_of_the_edited_graph) {
    const edit_case& c = GetParam();
    local_graph g;
    edit_base(g);
    for (kind k : kAllKinds) {
        auto t = make(k, g.graph, 0x1F);
        // The status is ignored because kind::ID does not accept mask 0x1F; only the walks of the
        // other variants matter here.
        t->init();
        t->init();  // the second walk reuses the first one's table
    }
    c.edit(g);
    // The edited graph is walked before any other, while the last table
    // built is still its own.
    std::map<kind, std::pair<int, names>> after;
    for (kind k : kAllKinds) {
        auto edited = make(k, g.graph, 0x1F);
        const int status = edited->init();
        // Copied out as names now, since the comparison runs after the second graph has been built
        // and walked.
        after[k] = {status, names_of(*edited)};
    }
    local_graph want;
    edit_base(want);
    c.edit(want);
    for (kind k : kAllKinds) {
        auto fresh = make(k, want.graph, 0x1F);
        const int status = fresh->init();
        // The fresh graph is the reference, so rows need no expected orders. For kind::ID this
        // compares two refusals of the mask, both with an empty order.
        EXPECT_EQ(after[k].first, status) << kind_name(k);
        EXPECT_EQ(after[k].second, names_of(*fresh)) << kind_name(k);
    }
}

// Printing the name alone keeps the std::function member out of test output, where it would show
// as raw bytes.
void PrintTo(const edit_case& c, std::ostream* os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(traversers, traverser_after_edit, ::testing::ValuesIn(kEditCases), zun_test_row_name());

TEST(traverser_lifecycle, two_graphs_walked_in_turns_keep_their_own_orders) {
    zun_test_graph one = zun_test_chain();
    local_graph two;
    edit_base(two);
    ASSERT_TRUE(one);
    // From the second round on, each graph was walked before and the other one was walked in
    // between, so neither may be given the edges of the other.
    for (int round = 0; round < 3; ++round) {
        zun_nn_graph_traverser_dftop a(*one.graph, 1);
        zun_nn_graph_traverser_dftop b(two.graph, 0x1F);
        ASSERT_EQ(a.init(), ZUN_NN_SUCCESS);
        // Both walks finish before either order is read, which shows that walking one graph leaves
        // an order already computed for another intact.
        ASSERT_EQ(b.init(), ZUN_NN_SUCCESS);
        EXPECT_EQ(names_of(a), (names{"a", "b"}));
        EXPECT_EQ(names_of(b), (names{"in", "a", "out"}));
    }
}

TEST(traverser_lifecycle, a_graph_built_where_a_walked_one_was_gets_its_own_order) {
    // The second graph is likely to take the first one's address.
    auto first = std::make_unique<local_graph>();
    edit_base(*first);
    {
        // The inner block ends the traverser's life before its graph is freed.
        zun_nn_graph_traverser_dftop t(first->graph, 0x1F);
        ASSERT_EQ(t.init(), ZUN_NN_SUCCESS);
        EXPECT_EQ(names_of(t), (names{"in", "a", "out"}));
    }
    // Freed before the second graph is allocated; with both alive they could not share an address.
    // An edge table recognised by the graph's address alone would then give in, a, out instead of
    // x, y.
    first.reset();
    auto second = std::make_unique<local_graph>();
    second->add("x", 0, INPUT_NODE, 0, 1);
    second->add("y", 1, OUTPUT_NODE, 1, 0);
    second->connect("x", 0, "y", 0);
    zun_nn_graph_traverser_dftop t(second->graph, 0x1F);
    ASSERT_EQ(t.init(), ZUN_NN_SUCCESS);
    EXPECT_EQ(names_of(t), (names{"x", "y"}));
}

TEST(traverser_lifecycle, empty_graph_gives_an_empty_order) {
    // With no nodes there is nothing to start from and nothing left waiting, so this counts as
    // success and not as a stuck walk.
    zun_nn_graph_base graph;
    graph.init();
    for (kind k : kAllKinds) {
        auto t = make(k, graph, 7);
        EXPECT_EQ(t->init(), ZUN_NN_SUCCESS) << kind_name(k);
        EXPECT_EQ(t->count(), 0) << kind_name(k);
    }
}

// ---- depth-first, breadth-first and reverse specifics -----------------------

TEST(traverser_breadth_first, requeues_a_node_while_another_is_ready) {
    // in -> a -> d input 0; in -> b1 -> b2 -> d input 1; d -> out.
    local_graph g;
    g.add("in", 0, INPUT_NODE, 0, 1);
    g.add("a", 1, OP_NODE, 1, 1);
    g.add("b1", 2, OP_NODE, 1, 1);
    g.add("b2", 3, OP_NODE, 1, 1);
    g.add("d", 4, OP_NODE, 2, 1);
    g.add("out", 5, OUTPUT_NODE, 1, 0);
    g.connect("in", 0, "a", 0);
    g.connect("in", 0, "b1", 0);
    g.connect("a", 0, "d", 0);
    g.connect("b1", 0, "b2", 0);
    g.connect("b2", 0, "d", 1);
    g.connect("d", 0, "out", 0);
    // After "in", a and b1 the queue holds d and b2. Node d still lacks b2, but b2 is ready, so d
    // goes to the back instead of ending the walk. Placing b2 queues d a second time; the first
    // entry places it and the other is dropped as already visited.
    zun_nn_graph_traverser_bftop bf(g.graph, 7);
    EXPECT_EQ(bf.init(), ZUN_NN_SUCCESS);
    EXPECT_EQ(names_of(bf), (names{"in", "a", "b1", "b2", "d", "out"}));
    // Here a is followed at once by an attempt at d, which fails and is queued; b1, b2, d and out
    // then come in one descent, so both orders agree on this graph.
    zun_nn_graph_traverser_dftop df(g.graph, 7);
    EXPECT_EQ(df.init(), ZUN_NN_SUCCESS);
    EXPECT_EQ(names_of(df), (names{"in", "a", "b1", "b2", "d", "out"}));
}

TEST(traverser_unreached_producer, queue_orders_give_5_and_keep_what_was_placed) {
    // g has no inputs and is never reached from the graph's inputs; it feeds d.
    local_graph g;
    g.add("in", 0, INPUT_NODE, 0, 1);
    g.add("g", 1, OP_NODE, 0, 1);
    g.add("d", 2, OP_NODE, 2, 1);
    g.add("out", 3, OUTPUT_NODE, 1, 0);
    g.connect("in", 0, "d", 0);
    g.connect("g", 0, "d", 1);
    g.connect("d", 0, "out", 0);
    // After "in" is placed, d is the only queued node and still waits for g. It fails again with
    // nothing else in the queue, which ends the walk with 5 and leaves "in" in the order.
    zun_nn_graph_traverser_dftop df(g.graph, 7);
    EXPECT_EQ(df.init(), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(names_of(df), (names{"in"}));
    zun_nn_graph_traverser_bftop bf(g.graph, 7);
    EXPECT_EQ(bf.init(), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(names_of(bf), (names{"in"}));
    // The lowest-id order leaves d and out out silently.
    zun_nn_graph_traverser_id_topological it(g.graph, 7);
    // Node d is queued only once its last producer has been placed. That never happens here, so
    // the queue simply runs empty and no error is raised.
    EXPECT_EQ(it.init(), ZUN_NN_SUCCESS);
    EXPECT_EQ(names_of(it), (names{"in"}));
    // The reverse order reaches g from the output.
    zun_nn_graph_traverser_reverse_dftop rv(g.graph, 7);
    // Once d is placed, its producers are visited by input port: "in" on port 0, then g on port 1.
    // Both have d as their only consumer and are ready at once.
    EXPECT_EQ(rv.init(), ZUN_NN_SUCCESS);
    EXPECT_EQ(names_of(rv), (names{"out", "d", "in", "g"}));
}

TEST(traverser_reverse, a_consumer_that_reaches_no_output_gives_5) {
    // in -> a -> out, and a -> dead (no consumers).
    local_graph g;
    g.add("in", 0, INPUT_NODE, 0, 1);
    g.add("a", 1, OP_NODE, 1, 1);
    g.add("dead", 2, OP_NODE, 1, 1);
    g.add("out", 3, OUTPUT_NODE, 1, 0);
    g.connect("in", 0, "a", 0);
    g.connect("a", 0, "dead", 0);
    g.connect("a", 0, "out", 0);
    // The walk starts from output nodes only, so "dead" is never visited, and a waits for both of
    // its consumers. Just "out" can be placed.
    zun_nn_graph_traverser_reverse_dftop t(g.graph, 7);
    EXPECT_EQ(t.init(), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(names_of(t), (names{"out"}));
}

TEST(traverser_depth_first, a_stale_queue_entry_behind_a_blocked_one_still_ends) {
    // Seeds i1, i2. i1 queues blocked d (its other producer is on a cycle) and
    // m (waits for i2); i2 places m, leaving a stale entry of m behind d.
    local_graph g;
    g.add("i1", 0, INPUT_NODE, 0, 1);
    g.add("i2", 1, INPUT_NODE, 0, 1);
    g.add("d", 2, OP_NODE, 2, 1);
    g.add("m", 3, OP_NODE, 2, 1);
    g.add("c1", 4, OP_NODE, 1, 1);
    g.add("c2", 5, OP_NODE, 1, 1);
    g.connect("i1", 0, "d", 0);
    g.connect("i1", 0, "m", 0);
    g.connect("i2", 0, "m", 1);
    g.connect("c1", 0, "c2", 0);
    g.connect("c2", 0, "c1", 0);
    g.connect("c2", 0, "d", 1);
    // When i2 has placed m, the queue is d and the old entry of m. Node d fails once (1 failure, 2
    // entries) and goes to the back, m is dropped without resetting the count, and d fails again
    // with 2 failures against 1 entry, which ends the walk. Counting the dropped entry as progress
    // would only delay this end.
    zun_nn_graph_traverser_dftop t(g.graph, 7);
    EXPECT_EQ(t.init(), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(names_of(t), (names{"i1", "i2", "m"}));
}

// ---- topological by lowest id -----------------------------------------------

TEST(traverser_id_topological, constants_then_inputs_then_the_rest_by_id) {
    local_graph g;
    g.add("in_hi", 7, INPUT_NODE, 0, 1);
    g.add("in_lo", 6, INPUT_NODE, 0, 1);
    g.add("k_hi", 20, CONSTANT_NODE, 0, 1);
    g.add("k_lo", 10, CONSTANT_NODE, 0, 1);
    g.add("p", 8, OP_NODE, 2, 1);
    g.add("q", 2, OP_NODE, 2, 1);
    g.add("r", 5, OP_NODE, 1, 1);
    g.add("out", 1, OUTPUT_NODE, 1, 0);
    g.connect("in_hi", 0, "p", 0);
    g.connect("k_hi", 0, "p", 1);
    g.connect("in_lo", 0, "q", 0);
    g.connect("k_lo", 0, "q", 1);
    g.connect("in_lo", 0, "r", 0);
    g.connect("p", 0, "out", 0);
    // Constants go first by id (10, 20), then inputs (6, 7). After that q (2), r (5) and p (8) are
    // all ready and come by id. "out" has the lowest id of all, 1, but waits until p is placed.
    zun_nn_graph_traverser_id_topological t(g.graph, 15);
    EXPECT_EQ(t.init(), ZUN_NN_SUCCESS);
    EXPECT_EQ(names_of(t), (names{"k_lo", "k_hi", "in_lo", "in_hi", "q", "r", "p", "out"}));
}

TEST(traverser_id_topological, ties_keep_insertion_order) {
    local_graph g;
    g.add("in", 0, INPUT_NODE, 0, 1);
    g.add("first", 4, OP_NODE, 1, 1);
    g.add("second", 4, OP_NODE, 1, 1);
    g.add("third", 4, OP_NODE, 1, 1);
    g.connect("in", 0, "first", 0);
    g.connect("in", 0, "second", 0);
    g.connect("in", 0, "third", 0);
    // All three become ready together when "in" is placed and share id 4, so the order in which
    // they entered the queue is the only thing left to separate them.
    zun_nn_graph_traverser_id_topological t(g.graph, 7);
    EXPECT_EQ(t.init(), ZUN_NN_SUCCESS);
    EXPECT_EQ(names_of(t), (names{"in", "first", "second", "third"}));
}

// a_below_b is true when a has the lower priority, that is, when b is taken first. This is the
// sense of "less" a priority queue with its greatest element on top expects.
struct rank_case {
    zun_nn_node_type a_type;
    int32_t a_id;
    zun_nn_node_type b_type;
    int32_t b_id;
    bool a_below_b;
};

TEST(traverser_id_topological, priority_ranks) {
    // Type decides first: constants, then inputs, then the rest. Within a group the smaller id
    // wins, read as unsigned, so -1 counts as 4294967295 and ranks below 7. Among the rest, a
    // variable beats an op node only when their ids are equal: variable 5 goes before op 5, and
    // also before op 6 because of its id.
    const rank_case cases[] = {
        {CONSTANT_NODE, 9, INPUT_NODE, 1, false}, {INPUT_NODE, 1, CONSTANT_NODE, 9, true},
        {CONSTANT_NODE, 9, CONSTANT_NODE, 1, true}, {CONSTANT_NODE, 1, CONSTANT_NODE, 1, false},
        {INPUT_NODE, 9, OP_NODE, 1, false},       {OP_NODE, 1, INPUT_NODE, 9, true},
        {OP_NODE, 3, OP_NODE, 2, true},           {OP_NODE, 2, OP_NODE, 3, false},
        {OP_NODE, -1, OP_NODE, 7, true},          {OUTPUT_NODE, 3, OP_NODE, 4, false},
        {VARIABLE_NODE, 5, CONSTANT_NODE, 9, true}, {CONSTANT_NODE, 9, VARIABLE_NODE, 5, false},
        {OP_NODE, 5, VARIABLE_NODE, 5, true},     {VARIABLE_NODE, 5, OP_NODE, 5, false},
        {OP_NODE, 6, VARIABLE_NODE, 5, true},     {VARIABLE_NODE, 5, OP_NODE, 6, false},
        {INPUT_NODE, 9, INPUT_NODE, 2, true},
    };
    for (const rank_case& c : cases) {
        // Type and id are all the comparison needs, so the nodes have no ports and belong to no
        // graph.
        zun_nn_test_node a(c.a_type, NOP, 0, 0);
        zun_nn_test_node b(c.b_type, NOP, 0, 0);
        a.id() = c.a_id;
        b.id() = c.b_id;
        EXPECT_EQ(is_inserted_lower_id(&a, &b), c.a_below_b)
            << c.a_type << "/" << c.a_id << " vs " << c.b_type << "/" << c.b_id;
        // Strict: never both ways.
        EXPECT_FALSE(is_inserted_lower_id(&a, &b) && is_inserted_lower_id(&b, &a));
    }
}

TEST(traverser_id_topological, a_node_taken_before_it_is_ready_gives_7) {
    // Input node i2 (id 1) has an op producer fed by i1 (id 5): it is queued
    // from the start and taken first, before its producer was placed.
    local_graph g;
    g.add("i1", 5, INPUT_NODE, 0, 1);
    g.add("a", 6, OP_NODE, 1, 1);
    g.add("i2", 1, INPUT_NODE, 1, 1);
    g.connect("i1", 0, "a", 0);
    g.connect("a", 0, "i2", 0);
    zun_nn_graph_traverser_id_topological t(g.graph, 7);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(t.init(), ZUN_NN_ERR_NOT_READY);
    const std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("Node that has already been visited or was not ready for traversal was pushed into "
                       "priority queue"),
              std::string::npos);
    EXPECT_NE(log.find("Error when traversing node i2 id : 1"), std::string::npos);
    // i2 is the first node taken, since both inputs are queued and 1 is below 5. Nothing was
    // placed before the failure, so the order is empty.
    EXPECT_EQ(t.count(), 0);
}

// ---- by id --------------------------------------------------------------

TEST(traverser_id, compiler_inserted_node_follows_its_producer) {
    // in(0) -> p4 -> ins(-1) -> p6 -> out(8); in -> p5 -> out2(9).
    local_graph g;
    g.add("in", 0, INPUT_NODE, 0, 1);
    g.add("p4", 4, OP_NODE, 1, 1);
    g.add("ins", -1, OP_NODE, 1, 1);
    g.add("p6", 6, OP_NODE, 1, 1);
    g.add("p5", 5, OP_NODE, 1, 1);
    g.add("out", 8, OUTPUT_NODE, 1, 0);
    g.add("out2", 9, OUTPUT_NODE, 1, 0);
    g.connect("in", 0, "p4", 0);
    g.connect("p4", 0, "ins", 0);
    g.connect("ins", 0, "p6", 0);
    g.connect("p6", 0, "out", 0);
    g.connect("in", 0, "p5", 0);
    g.connect("p5", 0, "out2", 0);
    // The numbered ids are 0, 4, 5, 6, 8 and 9. The id -1 marks "ins" as having no place of its
    // own; when the pass reaches id 4 its only producer is done, so it is put right behind p4 and
    // before p5.
    zun_nn_graph_traverser_id t(g.graph, 7);
    EXPECT_EQ(t.init(), ZUN_NN_SUCCESS);
    EXPECT_EQ(names_of(t), (names{"in", "p4", "ins", "p5", "p6", "out", "out2"}));
    EXPECT_EQ(names_of(t.get_traversed_nodes()), names_of(t));
    zun_nn_graph_traverser_id ops(g.graph, 1);
    EXPECT_EQ(ops.init(), ZUN_NN_SUCCESS);
    EXPECT_EQ(names_of(ops), (names{"p4", "ins", "p5", "p6"}));
}

TEST(traverser_id, an_op_reusing_an_id_counts_as_inserted) {
    // p3b shares id 3 with p3 (an earlier op list entry wins the id).
    local_graph g;
    g.add("in", 0, INPUT_NODE, 0, 1);
    g.add("p3", 3, OP_NODE, 1, 1, CONV2D);
    g.add("p3b", 3, OP_NODE, 1, 1, RELU);
    g.add("p2", 2, OP_NODE, 1, 1, RELU);
    g.add("out", 9, OUTPUT_NODE, 1, 0);
    g.connect("in", 0, "p3", 0);
    g.connect("p3", 0, "p3b", 0);
    g.connect("p3b", 0, "p2", 0);
    g.connect("p2", 0, "out", 0);
    // The ids used for sorting are 0, 2, 3 and 9. p3b has no place of its own and is put behind
    // its producer p3.
    zun_nn_graph_traverser_id t(g.graph, 7);
    // p2 is numbered (id 2) yet comes before its producer's id: the id order
    // is by id, not topological.
    EXPECT_EQ(t.init(), ZUN_NN_SUCCESS);
    EXPECT_EQ(names_of(t), (names{"in", "p2", "p3", "p3b", "out"}));
}

TEST(traverser_id, candidates_by_smallest_reachable_id_signed) {
    // p1 feeds three inserted nodes, in this consumer order: far (reaches
    // p9), near (reaches p6 through another inserted node) and dead (reaches
    // no numbered node: 0xFFFFFFFF, which sorts first as -1).
    local_graph g;
    g.add("in", 0, INPUT_NODE, 0, 1);
    g.add("p1", 1, OP_NODE, 1, 1);
    g.add("far", -1, OP_NODE, 1, 1);
    g.add("near", -1, OP_NODE, 1, 1);
    g.add("near2", -1, OP_NODE, 1, 1);
    g.add("dead", -1, OP_NODE, 1, 1);
    g.add("p9", 9, OP_NODE, 1, 1);
    g.add("p6", 6, OP_NODE, 1, 1);
    g.connect("in", 0, "p1", 0);
    g.connect("p1", 0, "far", 0);
    g.connect("p1", 0, "near", 0);
    g.connect("p1", 0, "dead", 0);
    g.connect("far", 0, "p9", 0);
    g.connect("near", 0, "near2", 0);
    g.connect("near2", 0, "p6", 0);
    // The keys are 9 for far, 6 for near through near2, and -1 for dead, which gives dead, near,
    // far. Read as unsigned, dead would have the largest key and come last instead.
    zun_nn_graph_traverser_id t(g.graph, 7);
    EXPECT_EQ(t.init(), ZUN_NN_SUCCESS);
    // Candidates of p1 are appended together, then the pass continues from
    // the last one pushed (far), then near (whose near2 follows).
    EXPECT_EQ(names_of(t), (names{"in", "p1", "dead", "near", "far", "near2", "p6", "p9"}));
}

TEST(traverser_id, an_inserted_node_waits_for_all_its_producers) {
    // ins(-1) is fed by p2 and p7: it comes after p7, not after p2.
    local_graph g;
    g.add("in", 0, INPUT_NODE, 0, 1);
    g.add("p2", 2, OP_NODE, 1, 1);
    g.add("p7", 7, OP_NODE, 1, 1);
    g.add("ins", -1, OP_NODE, 2, 1);
    g.add("p5", 5, OP_NODE, 1, 1);
    g.add("out", 9, OUTPUT_NODE, 1, 0);
    g.add("k", 1, CONSTANT_NODE, 0, 1);
    g.add("ins2", -1, OP_NODE, 2, 1);
    g.connect("in", 0, "p2", 0);
    g.connect("in", 0, "p7", 0);
    g.connect("in", 0, "p5", 0);
    g.connect("p2", 0, "ins", 0);
    g.connect("p7", 0, "ins", 1);
    g.connect("ins", 0, "out", 0);
    // A constant producer is not waited for.
    g.connect("p2", 0, "ins2", 0);
    g.connect("k", 0, "ins2", 1);
    // At id 2 both inserted nodes are looked at: ins2 is due because its other producer is a
    // constant, but ins still has a producer with id 7. It becomes due when the pass reaches 7.
    // The constant k itself is not listed in this order.
    zun_nn_graph_traverser_id t(g.graph, 7);
    EXPECT_EQ(t.init(), ZUN_NN_SUCCESS);
    EXPECT_EQ(names_of(t), (names{"in", "p2", "ins2", "p5", "p7", "ins", "out"}));
}

TEST(traverser_id, an_inserted_node_that_never_becomes_due_gives_5_and_no_order) {
    // Each case adds nodes to a graph of in, a and out; "out" stays unconnected in the first case,
    // which does not matter to the id order.
    struct inserted_case {
        const char* what;
        std::function<void(local_graph&)> extra;
    };
    const inserted_case cases[] = {
        {"fed by a variable",
         [](local_graph& g) {
             g.add("v", 3, VARIABLE_NODE, 0, 1);
             g.add("ins", -1, OP_NODE, 1, 1);
             // A variable is neither a numbered node nor an inserted one, so a node that waits for
             // it can never be due.
             g.connect("v", 0, "ins", 0);
         }},
        {"on a cycle of inserted nodes",
         [](local_graph& g) {
             g.add("x", -1, OP_NODE, 2, 1);
             g.add("y", -1, OP_NODE, 1, 1);
             g.connect("a", 0, "x", 0);
             g.connect("x", 0, "y", 0);
             // This closes the loop: x waits for y and y waits for x, so neither can be placed
             // even though a is done.
             g.connect("y", 0, "x", 1);
             g.connect("y", 0, "out", 0);
         }},
    };
    for (const inserted_case& c : cases) {
        local_graph g;
        g.add("in", 0, INPUT_NODE, 0, 1);
        g.add("a", 1, OP_NODE, 1, 1);
        g.add("out", 2, OUTPUT_NODE, 1, 0);
        g.connect("in", 0, "a", 0);
        c.extra(g);
        zun_nn_graph_traverser_id t(g.graph, 7);
        EXPECT_EQ(t.init(), ZUN_NN_ERR_INVALID) << c.what;
        // Unlike the stuck queue-based walks, this failure leaves no partial order behind.
        EXPECT_EQ(t.count(), 0) << c.what;
    }
}

TEST(traverser_id, input_and_output_sharing_an_id_give_4) {
    local_graph g;
    g.add("in", 0, INPUT_NODE, 0, 1);
    g.add("a", 1, OP_NODE, 1, 1);
    g.add("out", 0, OUTPUT_NODE, 1, 0);
    g.connect("in", 0, "a", 0);
    g.connect("a", 0, "out", 0);
    zun_nn_graph_traverser_id t(g.graph, 7);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(t.init(), ZUN_NN_ERR_SIZE);
    const std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("Please check all compiler inserted node have been marked."), std::string::npos);
    // The id map keeps the later node, listed once per copy of the id.
    EXPECT_EQ(names_of(t), (names{"out", "out", "a"}));
    // Op nodes alone are not affected.
    zun_nn_graph_traverser_id ops(g.graph, 1);
    EXPECT_EQ(ops.init(), ZUN_NN_SUCCESS);
    EXPECT_EQ(names_of(ops), (names{"a"}));
}

// ---- large graphs -------------------------------------------------------

// A long chain with many nodes waiting for its end, each feeding an output:
// per-attempt neighbour scans or one-by-one requeueing would be quadratic here.
TEST(traverser_scale, long_chain_with_many_waiting_nodes) {
    constexpr int kChain = 4000;
    constexpr int kWaiting = 2000;
    local_graph g;
    g.add("in", 0, INPUT_NODE, 0, 1);
    std::string prev = "in";
    for (int i = 0; i < kChain; ++i) {
        const std::string name = "c" + std::to_string(i);
        g.add(name, 1 + i, OP_NODE, 1, 1);
        g.connect(prev, 0, name, 0);
        prev = name;
    }
    for (int i = 0; i < kWaiting; ++i) {
        const std::string name = "w" + std::to_string(i);
        const std::string out = "o" + std::to_string(i);
        // Each waiting node is fed by "in" as well as by the end of the chain, so it is tried
        // right at the start and then stays blocked until all 4000 chain nodes are placed.
        g.add(name, 1 + kChain + i, OP_NODE, 2, 1);
        g.add(out, 1 + kChain + kWaiting + i, OUTPUT_NODE, 1, 0);
        g.connect("in", 0, name, 0);
        g.connect(prev, 0, name, 1);
        g.connect(name, 0, out, 0);
    }
    for (kind k : kAllKinds) {
        auto t = make(k, g.graph, 7);
        ASSERT_EQ(t->init(), ZUN_NN_SUCCESS) << kind_name(k);
        // One input, 4000 chain nodes and 2000 pairs of a waiting node and its output make 8001.
        ASSERT_EQ(t->count(), 1 + kChain + 2 * kWaiting) << kind_name(k);
        // Every producer before its consumers (after them in the reverse order).
        std::map<const zun_nn_node*, int> position;
        for (int i = 0; i < t->count(); ++i) {
            position[(*t)[i]] = i;
        }
        for (int i = 0; i < t->count(); ++i) {
            for (const zun_nn_node* parent : (*t)[i]->parents(-1)) {
                if (k == kind::REVERSE) {
                    // The exact order is not spelled out for a graph of this size. Checking each
                    // node against its producers is enough to prove a valid order, and at() throws
                    // if a producer is missing from it.
                    ASSERT_GT(position.at(parent), i) << kind_name(k);
                } else {
                    ASSERT_LT(position.at(parent), i) << kind_name(k);
                }
            }
        }
    }
}

// The edge snapshot numbers the listed nodes and then every node an edge
// leads to. Here the graph lists two nodes and forty more are reached only
// through edges (released from the lists, edges kept), many more than the
// numbering was sized for: each is numbered once and walked in its place.
TEST(traverser_scale, nodes_reached_only_through_edges_are_walked_in_place) {
    constexpr int kUnlisted = 40;
    local_graph g;
    // Declared after the graph: deleted first, while their neighbours live.
    std::vector<std::unique_ptr<zun_nn_node>> released;
    g.add("in", 0, INPUT_NODE, 0, 1);
    names forward{"in"};
    std::string prev = "in";
    for (int i = 0; i < kUnlisted; ++i) {
        const std::string name = "c" + std::to_string(i);
        g.add(name, 1 + i, OP_NODE, 1, 1);
        g.connect(prev, 0, name, 0);
        forward.push_back(name);
        prev = name;
    }
    g.add("out", 1 + kUnlisted, OUTPUT_NODE, 1, 0);
    g.connect(prev, 0, "out", 0);
    forward.push_back("out");
    for (int i = 0; i < kUnlisted; ++i) {
        zun_nn_node* node = g.nodes.at("c" + std::to_string(i));
        // From here on the test owns the node and the next line must take it over, because the
        // graph will no longer delete it.
        ASSERT_EQ(g.graph.release_node(node), ZUN_NN_SUCCESS);
        released.emplace_back(node);
    }
    // In a plain chain each node has one neighbour on either side, so the reverse order is the
    // exact mirror of the forward one.
    const names backward(forward.rbegin(), forward.rend());
    const struct {
        kind k;
        const names& order;
    } rows[] = {{kind::DFTOP, forward}, {kind::BFTOP, forward}, {kind::REVERSE, backward}};
    for (const auto& row : rows) {
        auto t = make(row.k, g.graph, 7);
        // Only "in" and "out" are still listed, so the forward walks have "in" as their one start
        // and the reverse walk has "out".
        ASSERT_EQ(t->init(), ZUN_NN_SUCCESS) << kind_name(row.k);
        EXPECT_EQ(names_of(*t), row.order) << kind_name(row.k);
    }
}

// ---- literal models of the orders, for randomized cross-checks -------------
//
// Each model follows the description of its order step by step, with the
// neighbour checks done per attempt and the queue rotated one node at a time.

namespace model {

// On a stuck walk the order keeps what was placed so far, to be compared with what the traverser
// kept. The status uses the same numbers as init().
struct result {
    int status = 0;
    zun_nn_node_list order;
};

bool selects(unsigned mask, const zun_nn_node* n) { return (mask & zun_nn_graph_traverser_base::type_bit(n->type())) != 0; }

// PLACED means progress and resets the failure count, while NOT_READY raises it. ALREADY leaves
// the count alone in dftop() but resets it in reverse().
enum visit_result { ALREADY, PLACED, NOT_READY };

// Places a node as soon as its producers are done and goes straight on to its consumers. Nodes
// that are not ready wait at the back of the queue, and the walk fails once a full round of the
// queue brings no progress.
result dftop(const zun_nn_graph& g, unsigned mask) {
    result r;
    std::set<const zun_nn_node*> visited;
    std::deque<zun_nn_node*> queue;
    zun_nn_node_list seeds;
    // The three calls append to one list, so the walk starts with inputs, then constants, then
    // variables. Reordering them would change the result.
    g.get_input_nodes(seeds);
    g.get_constant_nodes(seeds);
    g.get_variable_nodes(seeds);
    queue.assign(seeds.begin(), seeds.end());
    auto ready = [&](zun_nn_node* n) {
        for (zun_nn_node* p : n->parents(-1)) {
            // A constant is not waited for and may therefore be listed after its consumer, as "k"
            // is in the with_constant rows.
            if (p->type() != CONSTANT_NODE && visited.count(p) == 0) {
                return false;
            }
        }
        return true;
    };
    std::function<visit_result(zun_nn_node*)> visit = [&](zun_nn_node* n) {
        // Tested before readiness, so an old queue entry of a placed node is dropped and never
        // queued again.
        if (visited.count(n) != 0) {
            return ALREADY;
        }
        if (ready(n)) {
            visited.insert(n);
            if (selects(mask, n)) {
                r.order.push_back(n);
            }
            for (zun_nn_node* c : n->children(-1)) {
                // The result is not needed here: a consumer that is not ready has already queued
                // itself, and a later producer will try it again.
                visit(c);
            }
            return PLACED;
        }
        queue.push_back(n);
        return NOT_READY;
    };
    size_t failures = 0;
    while (!queue.empty()) {
        zun_nn_node* n = queue.front();
        queue.pop_front();
        const visit_result v = visit(n);
        if (v == NOT_READY) {
            // The size is taken after the failed node was put back. With two blocked nodes the
            // first failure gives 1 against 2 and the walk goes on; the second gives 2 against 2,
            // so both were tried in vain and it ends.
            if (++failures >= queue.size()) {
                r.status = 5;
                return r;
            }
        } else if (v == PLACED) {
            failures = 0;
        }
    }
    return r;
}

// The mirror of dftop(): it starts from the output nodes, waits for consumers instead of producers
// and then goes on to the producers. It makes no exception for constants, which wait for their
// consumers like other nodes.
result reverse(const zun_nn_graph& g, unsigned mask) {
    result r;
    std::set<const zun_nn_node*> visited;
    std::deque<zun_nn_node*> queue;
    zun_nn_node_list seeds;
    g.get_output_nodes(seeds);
    queue.assign(seeds.begin(), seeds.end());
    auto ready = [&](zun_nn_node* n) {
        for (zun_nn_node* c : n->children(-1)) {
            if (visited.count(c) == 0) {
                return false;
            }
        }
        return true;
    };
    std::function<visit_result(zun_nn_node*)> visit = [&](zun_nn_node* n) {
        // Readiness comes first here, but a placed node had all its consumers visited and they
        // stay visited, so it still reaches the test below and is not queued again.
        if (!ready(n)) {
            queue.push_back(n);
            return NOT_READY;
        }
        if (visited.count(n) != 0) {
            return ALREADY;
        }
        visited.insert(n);
        if (selects(mask, n)) {
            r.order.push_back(n);
        }
        for (zun_nn_node* p : n->parents(-1)) {
            visit(p);
        }
        return PLACED;
    };
    size_t failures = 0;
    while (!queue.empty()) {
        zun_nn_node* n = queue.front();
        queue.pop_front();
        if (visit(n) == NOT_READY) {
            if (++failures >= queue.size()) {
                r.status = 5;
                return r;
            }
        } else {
            // A node that was already placed resets the count as well. The loop still ends, since
            // such an entry leaves the queue without being put back.
            failures = 0;
        }
    }
    return r;
}

// Lists constants and variables up front, then works through a queue that starts with the inputs.
// Consumers go to the back of the queue instead of being visited at once, which is what makes the
// order breadth-first.
result bftop(const zun_nn_graph& g, unsigned mask) {
    result r;
    std::set<const zun_nn_node*> visited;
    zun_nn_node_list list;
    g.get_input_nodes(list);
    std::deque<zun_nn_node*> queue(list.begin(), list.end());
    auto ready = [&](zun_nn_node* n) {
        for (zun_nn_node* p : n->parents(-1)) {
            // Only op nodes are waited for. Constants and variables are already marked visited,
            // and an input that is still queued does not hold its consumers back.
            if (p->type() == OP_NODE && visited.count(p) == 0) {
                return false;
            }
        }
        return true;
    };
    list.clear();
    g.get_constant_nodes(list);
    for (zun_nn_node* n : list) {
        // Marked visited whatever the mask says, so a constant or variable met again as a consumer
        // is skipped and not listed twice.
        visited.insert(n);
        if (mask & 0x8) {
            r.order.push_back(n);
        }
    }
    list.clear();
    g.get_variable_nodes(list);
    for (zun_nn_node* n : list) {
        visited.insert(n);
        if (mask & 0x10) {
            r.order.push_back(n);
        }
    }
    while (!queue.empty()) {
        zun_nn_node* n = queue.front();
        queue.pop_front();
        if (visited.count(n) != 0) {
            continue;
        }
        if (ready(n)) {
            visited.insert(n);
            if (selects(mask & 7, n)) {
                r.order.push_back(n);
            }
            for (zun_nn_node* c : n->children(-1)) {
                // Consumers are queued without a readiness test, so a node fed by two producers
                // can be queued twice; the visited test at the top of the loop drops the extra
                // entry.
                queue.push_back(c);
            }
            continue;
        }
        // n is already out of the queue, so this asks whether anything else can still move. An old
        // entry of a placed node counts as ready too, but it is dropped when its turn comes, so n
        // cannot circle forever.
        bool any = false;
        for (zun_nn_node* other : queue) {
            any = any || ready(other);
        }
        if (!any) {
            r.status = 5;
            return r;
        }
        queue.push_back(n);
    }
    return r;
}

// Takes the node with the best key each time and queues a consumer only when its last producer has
// been placed. Nodes on a cycle are thus never queued and are left out with status 0.
result id_topological(const zun_nn_graph& g, unsigned mask) {
    result r;
    std::set<const zun_nn_node*> visited;
    std::vector<std::pair<zun_nn_node*, uint64_t>> queue;
    uint64_t sequence = 0;
    auto key = [](const zun_nn_node* n) {
        // The smallest tuple wins: group, then the id as unsigned, then variables ahead of others
        // with the same id. An id of -1 becomes 4294967295 and goes last in its group.
        const int group = n->type() == CONSTANT_NODE ? 0 : (n->type() == INPUT_NODE ? 1 : 2);
        return std::make_tuple(group, static_cast<uint32_t>(n->id()), n->type() == VARIABLE_NODE ? 0 : 1);
    };
    zun_nn_node_list seeds;
    g.get_input_nodes(seeds);
    g.get_constant_nodes(seeds);
    g.get_variable_nodes(seeds);
    for (zun_nn_node* n : seeds) {
        queue.emplace_back(n, sequence++);
    }
    auto ready = [&](zun_nn_node* n) {
        for (zun_nn_node* p : n->parents(-1)) {
            if (visited.count(p) == 0) {
                return false;
            }
        }
        return true;
    };
    while (!queue.empty()) {
        // A plain search replaces the priority queue. The sequence number breaks the remaining
        // ties, so equal keys leave in the order they were queued.
        size_t best = 0;
        for (size_t i = 1; i < queue.size(); ++i) {
            if (std::make_tuple(key(queue[i].first), queue[i].second) <
                std::make_tuple(key(queue[best].first), queue[best].second)) {
                best = i;
            }
        }
        zun_nn_node* n = queue[best].first;
        queue.erase(queue.begin() + static_cast<long>(best));
        // Seeds are queued without a readiness test, so an input or variable fed by an op node can
        // be taken too early. A variable whose producer is placed first is queued a second time
        // and fails here on its second turn, as already visited.
        if (visited.count(n) != 0 || !ready(n)) {
            r.status = 7;
            return r;
        }
        visited.insert(n);
        if (selects(mask, n)) {
            r.order.push_back(n);
        }
        for (zun_nn_node* c : n->children(-1)) {
            if (ready(c)) {
                queue.emplace_back(c, sequence++);
            }
        }
    }
    return r;
}

// Sorts the nodes that have an id of their own and places the others behind their producers. A
// numbered node never waits for anything, so the result need not be topological.
result by_id(const zun_nn_graph& g, unsigned mask) {
    result r;
    if (mask != 7 && mask != 1) {
        r.status = 2;
        return r;
    }
    std::vector<uint32_t> ids;
    std::map<uint32_t, zun_nn_node*> id_map;
    std::set<const zun_nn_node*> numbered;
    std::set<const zun_nn_node*> pending;
    std::set<const zun_nn_node*> placed;
    zun_nn_node_list list;
    g.get_input_nodes(list);
    g.get_output_nodes(list);
    for (zun_nn_node* n : list) {
        // Two nodes with the same id add two entries here but share one in id_map, where the later
        // one wins. The count check at the end relies on this difference.
        ids.push_back(static_cast<uint32_t>(n->id()));
        id_map[static_cast<uint32_t>(n->id())] = n;
        numbered.insert(n);
    }
    list.clear();
    g.get_op_nodes(list, ZUN_NN_ANY_OP);
    for (zun_nn_node* n : list) {
        const auto id = static_cast<uint32_t>(n->id());
        // An op node joins the pending set when its id is -1 or already taken. Inputs and outputs
        // were entered first, so an op node with id 0 next to an input with id 0 becomes pending.
        if (id == 0xFFFFFFFFu || id_map.count(id) != 0) {
            pending.insert(n);
        } else {
            ids.push_back(id);
            id_map[id] = n;
            numbered.insert(n);
        }
    }
    std::sort(ids.begin(), ids.end());
    // Looks for the smallest id reachable from c when only pending nodes are passed through; the
    // search does not go beyond other nodes. The seen set stops it from looping on a cycle of
    // pending nodes, and 0xFFFFFFFF means that nothing was found.
    auto smallest_child_id = [&](zun_nn_node* c) {
        uint32_t best = 0xFFFFFFFFu;
        std::set<const zun_nn_node*> seen{c};
        std::deque<zun_nn_node*> walk{c};
        while (!walk.empty()) {
            zun_nn_node* x = walk.front();
            walk.pop_front();
            for (zun_nn_node* child : x->children(-1)) {
                if (pending.count(child) == 0) {
                    best = std::min(best, static_cast<uint32_t>(child->id()));
                } else if (seen.insert(child).second) {
                    walk.push_back(child);
                }
            }
        }
        return best;
    };
    zun_nn_node_list working;
    for (uint32_t id : ids) {
        zun_nn_node* root = id_map[id];
        working.push_back(root);
        // The root and each pending node placed behind it get their consumers examined in turn, so
        // a chain of inserted nodes is placed in one go before the next id.
        std::vector<zun_nn_node*> stack{root};
        while (!stack.empty()) {
            zun_nn_node* x = stack.back();
            stack.pop_back();
            std::vector<std::pair<int32_t, zun_nn_node*>> candidates;
            for (zun_nn_node* c : x->children(-1)) {
                if (pending.count(c) == 0) {
                    continue;
                }
                bool due = true;
                for (zun_nn_node* p : c->parents(-1)) {
                    if (p->type() == CONSTANT_NODE) {
                        continue;
                    }
                    // A producer is done if it is pending and placed, or numbered with an id not
                    // above the current one. Equal ids count as done because the root itself is
                    // already in the list. A variable is in neither set, so it blocks its pending
                    // consumers for good.
                    const bool ok = (pending.count(p) != 0 && placed.count(p) != 0) ||
                                    (numbered.count(p) != 0 && static_cast<uint32_t>(p->id()) <= id);
                    due = due && ok;
                }
                if (due) {
                    // The cast turns 0xFFFFFFFF into -1, so a node that leads to no numbered node
                    // sorts to the front.
                    candidates.emplace_back(static_cast<int32_t>(smallest_child_id(c)), c);
                }
            }
            // The stable sort keeps the consumer order for nodes with equal keys.
            std::stable_sort(candidates.begin(), candidates.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; });
            for (const auto& c : candidates) {
                // The insertion fails for a node placed earlier, which can look due again from
                // another of its producers. Without this test it would be listed twice.
                if (placed.insert(c.second).second) {
                    working.push_back(c.second);
                    stack.push_back(c.second);
                }
            }
        }
    }
    // Runs before r.order is filled, so a pending node that was never placed gives status 5 and an
    // empty order.
    for (const zun_nn_node* p : pending) {
        if (placed.count(p) == 0) {
            r.status = 5;
            return r;
        }
    }
    // Pending nodes are op nodes and both accepted masks include op nodes, so all of them are
    // expected. From id_map only nodes of a selected type are added.
    size_t expected = pending.size();
    for (const auto& entry : id_map) {
        expected += selects(mask, entry.second) ? 1 : 0;
    }
    for (zun_nn_node* n : working) {
        if (selects(mask & 7, n)) {
            r.order.push_back(n);
        }
    }
    // With an input and an output on id 0 and an op node on id 1, mask 7 lists 3 nodes but expects
    // 2, which gives 4. Mask 1 lists one and expects one, so it passes. The order is kept in both
    // cases.
    if (r.order.size() != expected) {
        r.status = 4;
    }
    return r;
}

// The cases must pair each kind with the model of the traverser that make() builds for it.
result run(kind k, const zun_nn_graph& g, unsigned mask) {
    switch (k) {
        case kind::DFTOP:
            return dftop(g, mask);
        case kind::BFTOP:
            return bftop(g, mask);
        case kind::ID:
            return by_id(g, mask);
        case kind::ID_TOPOLOGICAL:
            return id_topological(g, mask);
        case kind::REVERSE:
            return reverse(g, mask);
    }
    return {};
}

}  // namespace model

// A random graph: inputs, constants, variables, op nodes with 1-3 inputs and
// 1-2 outputs, output nodes. Producers come earlier in build order, except a
// few back edges (cycles) when asked. Some ids repeat or are -1; a few
// variable and input nodes have op producers of their own. With `drained`,
// every op node without a consumer feeds an output node of its own, so the
// reverse order can reach the whole graph.
void build_random(local_graph& g, std::mt19937& rng, bool cycles, bool drained) {
    // Gives 0 to n - 1, so n must not be 0. The lists picked from below are never empty: there is
    // at least one input and at least three op nodes.
    auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    const int n_inputs = 1 + pick(3);
    const int n_constants = pick(3);
    const int n_variables = pick(3);
    const int n_ops = 3 + pick(25);
    const int n_outputs = 1 + pick(3);
    std::vector<std::string> producers;
    std::vector<std::string> ops;
    int next_id = 0;
    // One roll in 20 gives -1 and one gives a small number that may already be in use. The others
    // give a fresh id: with next_id at 3 the result is 6 or 7, then 8 or 9, so these grow and do
    // not repeat among themselves.
    auto id = [&]() {
        const int roll = pick(20);
        if (roll == 0) {
            return -1;
        }
        if (roll == 1 && next_id > 0) {
            return pick(next_id);
        }
        return next_id++ * 2 + pick(2);
    };
    static const zun_nn_op_type kOps[] = {NOP, CONV2D, RELU, ELEMENTWISE_ADD, CONCAT};
    for (int i = 0; i < n_inputs; ++i) {
        const std::string name = "in" + std::to_string(i);
        // About one input in eight gets an input port. It is left open here and connected near the
        // end, when there are op nodes to feed it.
        g.add(name, id(), INPUT_NODE, pick(8) == 0 ? 1 : 0, 1);
        producers.push_back(name);
    }
    for (int i = 0; i < n_constants; ++i) {
        const std::string name = "k" + std::to_string(i);
        g.add(name, id(), CONSTANT_NODE, 0, 1);
        producers.push_back(name);
    }
    for (int i = 0; i < n_variables; ++i) {
        const std::string name = "v" + std::to_string(i);
        g.add(name, id(), VARIABLE_NODE, pick(4) == 0 ? 1 : 0, 1);
        producers.push_back(name);
    }
    for (int i = 0; i < n_ops; ++i) {
        const std::string name = "op" + std::to_string(i);
        const int inputs = 1 + pick(3);
        const int outputs = 1 + pick(2);
        zun_nn_node* node = g.add(name, id(), OP_NODE, inputs, outputs, kOps[pick(5)]);
        for (int j = 0; j < inputs; ++j) {
            if (pick(10) == 0) {
                continue;  // left unconnected
            }
            zun_nn_node* from = g.nodes.at(producers[pick(static_cast<int>(producers.size()))]);
            const int port = pick(from->port_count(ZUN_NN_PORT_OUTPUT));
            g.graph.add_edge(*from, port, *node, j);
        }
        // The node joins the producers only after its own inputs are connected, so it cannot feed
        // itself and these edges lead from earlier nodes to later ones.
        producers.push_back(name);
        ops.push_back(name);
    }
    for (int i = 0; i < n_outputs; ++i) {
        const std::string name = "out" + std::to_string(i);
        zun_nn_node* node = g.add(name, id(), OUTPUT_NODE, 1, 0);
        g.graph.add_edge(*g.nodes.at(ops[pick(static_cast<int>(ops.size()))]), 0, *node, 0);
    }
    if (drained) {
        for (size_t i = 0; i < ops.size(); ++i) {
            zun_nn_node* op = g.nodes.at(ops[i]);
            // An op node without a consumer would never be visited from the outputs and would
            // block all of its producers in the reverse order.
            if (op->children(-1).empty()) {
                const std::string name = "drain" + std::to_string(i);
                zun_nn_node* node = g.add(name, id(), OUTPUT_NODE, 1, 0);
                g.graph.add_edge(*op, 0, *node, 0);
            }
        }
    }
    // Late producers for the input and variable nodes that take one.
    for (const auto& entry : g.nodes) {
        zun_nn_node* node = entry.second;
        if ((node->type() == INPUT_NODE || node->type() == VARIABLE_NODE) &&
            node->port_count(ZUN_NN_PORT_INPUT) == 1) {
            // The chosen op node may itself depend on this input or variable, so a cycle can arise
            // even when cycles is false.
            g.graph.add_edge(*g.nodes.at(ops[pick(static_cast<int>(ops.size()))]), 0, *node, 0);
        }
    }
    if (cycles) {
        const int back_edges = 1 + pick(2);
        for (int i = 0; i < back_edges; ++i) {
            // The source is one of the last three op nodes and the target can be any of them, so
            // the edge usually leads backwards. It may also hit the same node or a later one and
            // then closes no longer cycle.
            zun_nn_node* late = g.nodes.at(ops[ops.size() - 1 - static_cast<size_t>(pick(3) % ops.size())]);
            zun_nn_node* early = g.nodes.at(ops[static_cast<size_t>(pick(static_cast<int>(ops.size())))]);
            g.graph.add_edge(*late, 0, *early, 0);
        }
    }
}

TEST(traverser_models, every_order_matches_its_step_by_step_model) {
    // Mask 11 is op, input and constant nodes (1 + 2 + 8). Together with 0x1f it also drives the
    // id order into refusing its mask.
    const unsigned masks[] = {1, 7, 11, 0x1f};
    int compared = 0;
    std::map<int, int> statuses;
    // Failing orders log errors; keep the output readable.
    const unsigned saved_level = zun_nn_logging::level();
    zun_nn_logging::set_level(zun_nn_logging::LEVEL_USER);
    for (uint32_t seed = 1; seed <= 300; ++seed) {
        std::mt19937 rng(seed);
        local_graph g;
        // Seeds divisible by 3 get back edges and drains, those with remainder 1 get neither, and
        // those with remainder 2 get drains only. This mixes walks that finish with walks that get
        // stuck.
        build_random(g, rng, seed % 3 == 0, seed % 3 != 1);
        for (kind k : kAllKinds) {
            for (unsigned mask : masks) {
                model::result expected = model::run(k, g.graph, mask);
                auto t = make(k, g.graph, mask);
                const int status = t->init();
                ++statuses[status];
                ASSERT_EQ(status, expected.status) << kind_name(k) << " seed " << seed << " mask " << mask;
                if (k == kind::ID_TOPOLOGICAL && status != 0) {
                    continue;  // the order at the failure point is not part of the contract
                }
                ASSERT_EQ(names_of(*t), names_of(expected.order))
                    << kind_name(k) << " seed " << seed << " mask " << mask;
                ++compared;
            }
        }
    }
    zun_nn_logging::set_level(saved_level);
    // 300 seeds, 5 variants and 4 masks make 6000 walks. Only failing walks of the lowest-id
    // variant are skipped, at most 1200, so a smaller count means the loops were cut down.
    EXPECT_GT(compared, 4000);
    // The graphs reach every outcome.
    for (int status : {0, 2, 4, 5, 7}) {
        // Makes sure the generator still produces successes, refused masks, size mismatches, stuck
        // walks and nodes taken too early. A status that never occurred reads as 0 and fails here.
        EXPECT_GT(statuses[status], 0) << status;
    }
}

}  // namespace
