/*
 * Checks the base graph class through its public calls: filling and emptying the node lists,
 * joining ports, looking nodes up, building the id and name maps, deriving the graph type and
 * keeping metadata. Most tests build a graph with new_graph(), add raw nodes from new_node(),
 * place tensors with give_output() and then compare what the readers return. A graph owns the
 * nodes it accepts, so a test deletes only nodes that were refused or released. Status codes
 * appear by number in test names: 0 is success, 5 an invalid argument and 11 not found. Readers
 * append to the caller's list, which is why many tests start from a list that already holds
 * something.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ir/zun_nn_clock.h"
#include "ir/zun_nn_data_entry.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_node_base.h"
#include "ir/zun_nn_node_group.h"
#include "ir/zun_nn_port_base.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor_base.h"
#include "tests/common/zun_test_graphs.h"
#include "tests/common/zun_test_param_names.h"

namespace {

// A node of any type and operator with a fixed set of ports; counts its
// deletions so tests can see what the graph deleted.
class graph_test_node : public zun_nn_node_base {
public:
    // Each vector is filled with copies of one prototype port whose owner is this node. The base
    // class part receives the type and operator first, before any port exists.
    graph_test_node(zun_nn_node_type type, zun_nn_op_type op, size_t inputs, size_t outputs,
                    int* deleted = nullptr)
        : zun_nn_node_base(type, op),
          mInputs(inputs, zun_nn_port_base(ZUN_NN_PORT_INPUT, this)),
          mOutputs(outputs, zun_nn_port_base(ZUN_NN_PORT_OUTPUT, this)),
          mDeleted(deleted) {
        // Runs in the body, after both port vectors are built, because init() stores the addresses
        // of their elements. During construction the call reaches this class's init().
        init();
    }
    // The counter is optional. When one is given it must outlive the node, since it is written
    // during deletion, which may be as late as the graph's own destruction.
    ~graph_test_node() override {
        if (mDeleted != nullptr) {
            ++*mDeleted;
        }
    }
    // Changes the operator of a node the graph may already hold.
    void retype(zun_nn_op_type op) { set_op_type(op); }
    int init() override {
        zun_nn_node_base::init();
        // The loop variable has to be a reference: the address of a copy would dangle after the
        // first turn.
        for (zun_nn_port_base& port : mInputs) {
            mInputPorts.push_back(&port);
        }
        for (zun_nn_port_base& port : mOutputs) {
            mOutputPorts.push_back(&port);
        }
        return ZUN_NN_SUCCESS;
    }

private:
    // The ports themselves. The base class lists hold pointers into these two vectors, so neither
    // may grow or shrink after init().
    std::vector<zun_nn_port_base> mInputs;
    std::vector<zun_nn_port_base> mOutputs;
    // Borrowed and possibly null. Several nodes may share one counter, which then gives the total
    // number of deletions.
    int* mDeleted;
};

// The graph as the factory would hand it out: initialised, with a name.
std::unique_ptr<zun_nn_graph_base> new_graph(const std::string& name = "g") {
    auto graph = std::make_unique<zun_nn_graph_base>();
    graph->name() = name;
    // This call appends the seven metadata entries; a zun_nn_graph_base that was merely
    // constructed has an empty metadata list.
    graph->init();
    return graph;
}

// Returns a node that nobody owns yet. Pass it to add_node(), which takes it over on success, or
// hold it in a unique_ptr when the graph is expected to refuse it. The defaults give one input,
// one output and id 0, so nodes share an id unless the test sets one.
graph_test_node* new_node(zun_nn_node_type type, zun_nn_op_type op = NOP, const std::string& name = "",
                          int32_t id = 0, size_t inputs = 1, size_t outputs = 1, int* deleted = nullptr) {
    auto* node = new graph_test_node(type, op, inputs, outputs, deleted);
    node->name() = name;
    node->id() = id;
    return node;
}

// Puts a fresh tensor of that type on output port i.
zun_nn_tensor* give_output(zun_nn_node& node, zun_nn_data_type type, int i = 0, const std::string& name = "t") {
    // The returned pointer is for comparing and for reading the reference count, not for deleting:
    // the port holds the tensor, with a count of 1 until an edge shares it. Call this before
    // add_edge(), because an edge made from an empty output leaves the input without a tensor.
    auto* tensor = new zun_nn_tensor_base(name, type, {1, 2}, zun_nn_quant());
    node.get_port(ZUN_NN_PORT_OUTPUT, i)->set_tensor(tensor);
    return tensor;
}

// Runs body at info level and returns what it printed to standard output. Some callers ignore the
// text and use this just to keep expected error messages out of the test output. GoogleTest allows
// one stdout capture at a time, so calls must not be nested.
template <typename F>
std::string captured_log(F body) {
    // The level is global to the process, so it is put back after the body for the tests that
    // follow.
    unsigned saved = zun_nn_logging::level();
    zun_nn_logging::set_level(zun_nn_logging::LEVEL_INFO);
    ::testing::internal::CaptureStdout();
    body();
    std::string text = ::testing::internal::GetCapturedStdout();
    zun_nn_logging::set_level(saved);
    return text;
}

std::vector<std::string> names_of(const zun_nn_node_list& nodes) {
    std::vector<std::string> names;
    for (const zun_nn_node* node : nodes) {
        names.push_back(node->name());
    }
    return names;
}

// Fixes the clock for one test.
class fixed_clock {
public:
    // The time is stored before the source is installed, so the first reading is already the fixed
    // one. The lambda captures nothing and reaches the time through the static in value().
    explicit fixed_clock(int64_t ns) {
        value() = ns;
        zun_nn_clock::set_source([] { return value(); });
    }
    // Takes the lambda out of the clock again, so a later test does not read this test's time.
    ~fixed_clock() { zun_nn_clock::set_source(nullptr); }

private:
    // A single variable shared by all instances: a second fixed_clock alive at the same moment
    // would overwrite the time of the first.
    static int64_t& value() {
        static int64_t ns = 0;
        return ns;
    }
};

// One hour in nanoseconds: 3600 seconds times 1,000,000,000.
constexpr int64_t kHour = 3600000000000LL;

// ---------------------------------------------------------------------------
// Construction and metadata

TEST(GraphBase, NewGraphIsEmptyWithVersion206AndNoMetadata) {
    // Built directly and not with new_graph(), whose init() would already have filled the
    // metadata.
    zun_nn_graph_base graph;
    EXPECT_EQ(graph.version(), 206);
    EXPECT_TRUE(graph.name().empty());
    EXPECT_TRUE(graph.metadata().empty());
    EXPECT_EQ(graph.get_node_count(ZUN_NN_ANY_NODE_TYPE, ZUN_NN_ANY_OP), 0u);
}

TEST(GraphBase, InitAppendsTheSevenEntriesInOrderWithTheirDefaults) {
    // One nanosecond before hour 491235, so rounding to the nearest hour would give the wrong
    // number. The clock has to be fixed before new_graph(), since init() takes the creation time.
    fixed_clock clock(491234 * kHour + kHour - 1);  // truncates to 491234
    auto graph = new_graph();
    ASSERT_EQ(graph->metadata().size(), 7u);
    // Row i describes the entry at index i, which is also the numeric value of its
    // zun_nn_meta_entry. Changing the order would make the accessors below read the wrong entry.
    const struct {
        const char* name;
        uint32_t kind;
    } expected[] = {{"creation_time", 1}, {"graph_description", 4}, {"graph_source", 1}, {"tool_version", 1},
                    {"transform_passes", 6}, {"graph_type", 1}, {"graph_hw_swap", 1}};
    for (unsigned i = 0; i < 7; ++i) {
        const zun_nn_data_entry* entry = graph->get_graph_meta(static_cast<zun_nn_meta_entry>(i));
        ASSERT_NE(entry, nullptr) << i;
        // Compares addresses: the lookup hands out the entry inside the list, not a copy of it.
        EXPECT_EQ(entry, &graph->metadata()[i]);
        EXPECT_EQ(entry->name, expected[i].name);
        EXPECT_EQ(entry->value_type, expected[i].kind) << i;
    }
    EXPECT_EQ(graph->creation_time(), 491234);
    EXPECT_EQ(graph->graph_description(), "");
    EXPECT_EQ(graph->graph_source(), 0);
    EXPECT_EQ(graph->get_graph_source(), 0);
    EXPECT_EQ(graph->tool_version(), 0);
    EXPECT_TRUE(graph->transform_passes_run().empty());
    // 3 is also what update_graph_type() stores for a graph in which no output counts.
    EXPECT_EQ(graph->graph_type(), 3);
    EXPECT_EQ(graph->graph_hw_swap(), 0);
    // Index 7 is the first one past the seven entries and gives null.
    EXPECT_EQ(graph->get_graph_meta(static_cast<zun_nn_meta_entry>(7)), nullptr);
}

TEST(GraphBase, AccessorsWriteIntoTheirEntries) {
    auto graph = new_graph();
    // The accessors return references, so an assignment changes the entry in place. The checks
    // below read the raw list by index to prove that the write landed there and not in a
    // temporary.
    graph->graph_source() = 6;
    graph->graph_type() = 1;
    graph->graph_hw_swap() = 1;
    graph->tool_version() = 42;
    graph->graph_description() = "desc";
    graph->transform_passes_run().push_back(17);
    EXPECT_EQ(graph->metadata()[2].value.i32, 6);
    EXPECT_EQ(graph->get_graph_source(), 6);
    EXPECT_EQ(graph->metadata()[5].value.i32, 1);
    EXPECT_EQ(graph->metadata()[6].value.i32, 1);
    EXPECT_EQ(graph->metadata()[3].value.i32, 42);
    EXPECT_EQ(graph->metadata()[1].value.str, "desc");
    EXPECT_EQ(graph->metadata()[4].value.u32_list, std::vector<uint32_t>{17});
}

TEST(GraphBase, ShortMetadataListReportsEntriesAsMissing) {
    auto graph = new_graph();
    // Indexes 0 to 2 survive. That keeps graph_source at 2 and loses tool_version at 3,
    // transform_passes at 4, graph_type at 5 and graph_hw_swap at 6.
    graph->metadata().resize(3);  // as a restored file with three entries would leave it
    EXPECT_EQ(graph->get_graph_meta(ZUN_NN_META_GRAPH_TYPE), nullptr);
    EXPECT_NE(graph->get_graph_meta(ZUN_NN_META_GRAPH_SOURCE), nullptr);
    std::string log = captured_log([&] {
        graph->graph_type() = 1;
        EXPECT_EQ(graph->graph_type(), 0);  // a scratch value, not part of the graph
        // The same holds for a list: the pushed value is gone at the next call, so one missing
        // entry cannot carry data over into a later read.
        graph->transform_passes_run().push_back(1);
        EXPECT_TRUE(graph->transform_passes_run().empty());
        graph->graph_hw_swap() = 1;
        graph->tool_version() = 1;
    });
    EXPECT_NE(log.find("graph_type"), std::string::npos);
    EXPECT_EQ(graph->metadata().size(), 3u);
    graph->metadata().clear();
    // The reading form falls back to 0 when its entry is missing.
    EXPECT_EQ(graph->get_graph_source(), 0);
    // With no graph_type entry there is nowhere to store the result, so the update reports 11
    // instead of success.
    captured_log([&] { EXPECT_EQ(graph->update_graph_type(), ZUN_NN_ERR_NOT_FOUND); });
}

// ---------------------------------------------------------------------------
// Adding and removing nodes

TEST(GraphBase, AddingTheSameNodeTwiceKeepsOneCopy) {
    auto graph = new_graph();
    graph_test_node* node = new_node(OP_NODE, CONV2D, "c");
    EXPECT_EQ(graph->add_node(node), ZUN_NN_SUCCESS);
    // A repeated add counts as success and leaves the lists alone. A second entry would make the
    // graph delete the node twice.
    EXPECT_EQ(graph->add_node(node), ZUN_NN_SUCCESS);
    zun_nn_node_list list;
    graph->get_op_nodes(list, CONV2D);
    EXPECT_EQ(list, zun_nn_node_list{node});
    EXPECT_EQ(graph->get_node_count(ZUN_NN_ANY_NODE_TYPE, ZUN_NN_ANY_OP), 1u);
    EXPECT_TRUE(graph->contains(node));
}

TEST(GraphBase, AddNodeChecksNeitherIdsNorNames) {
    auto graph = new_graph();
    // Both nodes carry the name "same" and the id 4. Such clashes come to light only when
    // setup_id_to_node() or setup_name_to_node() builds a map.
    EXPECT_EQ(graph->add_node(new_node(INPUT_NODE, NOP, "same", 4)), ZUN_NN_SUCCESS);
    EXPECT_EQ(graph->add_node(new_node(INPUT_NODE, NOP, "same", 4)), ZUN_NN_SUCCESS);
    EXPECT_EQ(graph->get_node_count(INPUT_NODE, NOP), 2u);
}

TEST(GraphBase, AddNodeRefusesNullAndNodesNoListHolds) {
    auto graph = new_graph();
    EXPECT_EQ(graph->add_node(nullptr), ZUN_NN_ERR_INVALID);
    // Node types run from 0 to 4, so 5 has no list. The three refused nodes stay with the test,
    // hence the unique_ptr.
    std::unique_ptr<graph_test_node> bad_type(new_node(static_cast<zun_nn_node_type>(5)));
    std::unique_ptr<graph_test_node> bad_op(new_node(OP_NODE, ZUN_NN_OP_COUNT));
    std::unique_ptr<graph_test_node> negative_op(new_node(OP_NODE, ZUN_NN_ANY_OP));
    captured_log([&] {
        EXPECT_EQ(graph->add_node(bad_type.get()), ZUN_NN_ERR_INVALID);
        EXPECT_EQ(graph->add_node(bad_op.get()), ZUN_NN_ERR_INVALID);
        EXPECT_EQ(graph->add_node(negative_op.get()), ZUN_NN_ERR_INVALID);
    });
    EXPECT_EQ(graph->get_node_count(ZUN_NN_ANY_NODE_TYPE, ZUN_NN_ANY_OP), 0u);
    // A non-op node's operator does not matter.
    EXPECT_EQ(graph->add_node(new_node(INPUT_NODE, ZUN_NN_OP_COUNT)), ZUN_NN_SUCCESS);
}

TEST(GraphBase, RemoveNodeOfANodeNotHeldGives11AndDeletesNothing) {
    // Declared before the graph: the graph's destructor still counts into it.
    int deleted = 0;
    auto graph = new_graph();
    graph->add_node(new_node(OP_NODE, RELU, "held", 0, 1, 1, &deleted));
    // Held by a unique_ptr because the graph does not take it. It has the same type and operator
    // as the held node, so the search looks in a list that is not empty and must tell the two
    // apart by address.
    std::unique_ptr<graph_test_node> stranger(new_node(OP_NODE, RELU, "stranger", 0, 1, 1, &deleted));
    EXPECT_EQ(graph->remove_node(stranger.get()), ZUN_NN_ERR_NOT_FOUND);
    // A null argument gives 5, which keeps it distinct from the 11 of a real node that is not
    // held.
    EXPECT_EQ(graph->remove_node(nullptr), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(deleted, 0);
    EXPECT_EQ(graph->get_node_count(OP_NODE, RELU), 1u);
}

TEST(GraphBase, RemoveNodeDeletesItAndKeepsTheOthersInOrder) {
    // Declared before the graph: the graph's destructor still counts into it.
    int deleted = 0;
    auto graph = new_graph();
    graph_test_node* a = new_node(OP_NODE, RELU, "a", 0, 1, 1, &deleted);
    graph_test_node* b = new_node(OP_NODE, RELU, "b", 0, 1, 1, &deleted);
    graph_test_node* c = new_node(OP_NODE, RELU, "c", 0, 1, 1, &deleted);
    graph->add_node(a);
    graph->add_node(b);
    graph->add_node(c);
    EXPECT_EQ(graph->remove_node(b), ZUN_NN_SUCCESS);
    // The node is deleted inside remove_node(), not later when the graph goes away.
    EXPECT_EQ(deleted, 1);
    zun_nn_node_list list;
    graph->get_op_nodes(list, RELU);
    EXPECT_EQ(list, (zun_nn_node_list{a, c}));
    // The pointer refers to a deleted node here, so contains() may compare the address but must
    // not read through it.
    EXPECT_FALSE(graph->contains(b));
    // Once removed, the node can be re-added... as a new node; here a fresh one.
    EXPECT_EQ(graph->add_node(new_node(OP_NODE, RELU, "d")), ZUN_NN_SUCCESS);
    // Nodes a, c and the new d.
    EXPECT_EQ(graph->get_node_count(OP_NODE, RELU), 3u);
}

TEST(GraphBase, RemoveNodeLeavesTheEdgesOfItsNeighboursConsistent) {
    auto graph = new_graph();
    graph_test_node* in = new_node(INPUT_NODE, NOP, "in");
    graph_test_node* op = new_node(OP_NODE, RELU, "op");
    graph->add_node(in);
    graph->add_node(op);
    give_output(*in, ZUN_NN_FLOAT32);
    ASSERT_EQ(graph->add_edge(*in, 0, *op, 0), ZUN_NN_SUCCESS);
    ASSERT_EQ(graph->remove_node(op), ZUN_NN_SUCCESS);
    // The deleted node's ports took themselves off the producer.
    EXPECT_EQ(in->get_port(ZUN_NN_PORT_OUTPUT, 0)->pair_count(), 0u);
    // The edge had raised the count to 2; the deleted input port gave its share back and the
    // producer's port keeps the last one.
    EXPECT_EQ(in->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->ref_count(), 1);
}

TEST(GraphBase, RemoveNodeDropsItsMapEntries) {
    auto graph = new_graph();
    graph_test_node* a = new_node(OP_NODE, RELU, "a", 1);
    graph_test_node* b = new_node(OP_NODE, RELU, "b", 2);
    graph->add_node(a);
    graph->add_node(b);
    // The find calls read the maps, which stay empty for nodes added with add_node() until these
    // setup calls run.
    ASSERT_EQ(graph->setup_id_to_node(), ZUN_NN_SUCCESS);
    ASSERT_EQ(graph->setup_name_to_node(), ZUN_NN_SUCCESS);
    EXPECT_EQ(graph->find_node_by_id(1), a);
    EXPECT_EQ(graph->find_node_by_name("b"), b);
    graph->remove_node(a);
    EXPECT_EQ(graph->find_node_by_id(1), nullptr);
    EXPECT_EQ(graph->find_node_by_name("a"), nullptr);
    EXPECT_EQ(graph->find_node_by_id(2), b);
}

// Filed under its old id and name: renamed and renumbered after filing, the
// node still leaves both maps, and a node filed under its new name stays.
TEST(GraphBase, RemoveNodeDropsEntriesFiledUnderOldKeys) {
    auto graph = new_graph();
    graph_test_node* a = new_node(OP_NODE, RELU, "a", 1);
    graph_test_node* b = new_node(OP_NODE, RELU, "b", 2);
    graph->add_node(a);
    graph->add_node(b);
    ASSERT_EQ(graph->setup_id_to_node(), ZUN_NN_SUCCESS);
    ASSERT_EQ(graph->setup_name_to_node(), ZUN_NN_SUCCESS);
    // Now both of a's current keys belong to b. A removal that looked the entries up by current
    // name and id would drop b's entries and leave the old "a" and 1 pointing at a deleted node,
    // so the entries have to be matched by node.
    a->name() = "b";
    a->id() = 2;
    graph->remove_node(a);
    EXPECT_EQ(graph->find_node_by_id(1), nullptr);
    EXPECT_EQ(graph->find_node_by_name("a"), nullptr);
    EXPECT_EQ(graph->find_node_by_id(2), b);
    EXPECT_EQ(graph->find_node_by_name("b"), b);
}

// Graph order of a node in the reference below: the node-type lists in the
// order the graph visits them, then the op nodes by operator.
int list_rank(const zun_nn_node& node) {
    // Indexed by the numeric node type. The -1 belongs to OP_NODE and is not read, since op nodes
    // take the other branch. They start at 4, after all type lists: CONV2D with value 2 ranks 6
    // and ELEMENTWISE_ADD with value 9 ranks 13.
    constexpr int kTypeRank[] = {0, 1, -1, 2, 3};  // INPUT, OUTPUT, OP, CONSTANT, VARIABLE
    return node.type() == OP_NODE ? 4 + static_cast<int>(node.op_type()) : kTypeRank[node.type()];
}

// Adds and takes out nodes of every list in a pseudo-random order, reading
// the lists in between, and compares every reader with a plain model: the
// nodes held in insertion order, sorted stably by list.
TEST(GraphBase, RemovalKeepsInsertionOrderThroughEveryReaderWhateverTheOrderOfRemoval) {
    auto graph = new_graph();
    // One entry for each node-type list and two operators, so that both kinds of list are
    // exercised, including the order between operators.
    const std::pair<zun_nn_node_type, zun_nn_op_type> kinds[] = {
        {INPUT_NODE, NOP},   {OUTPUT_NODE, NOP}, {CONSTANT_NODE, NOP},
        {VARIABLE_NODE, NOP}, {OP_NODE, RELU},   {OP_NODE, CONV2D},
    };
    std::vector<zun_nn_node*> held;  // insertion order
    // A fixed start value makes every run take the same steps, so a failing step number can be
    // reproduced.
    uint32_t state = 12345;
    // A linear congruential generator on wrapping 32-bit arithmetic. The upper 16 bits are used
    // because the low bits of such a generator repeat quickly. The bound must not be 0. The first
    // draw turns 12345 into 3554416254, whose upper half is 54236; 54236 % 6 is 2, so step 0 adds
    // a constant node.
    auto next = [&state](uint32_t bound) {
        state = state * 1103515245u + 12345u;
        return (state >> 16) % bound;
    };
    for (int step = 0; step < 600; ++step) {
        // Additions win early, removals later, so that lists grow, shrink to
        // nothing and grow again.
        const bool add = held.empty() || next(100) < (step < 300 ? 60u : 35u);
        if (add) {
            const auto& kind = kinds[next(6)];
            // The step number serves as name and id, so both are unique and the lookup by id at
            // the end of the step can tell whether this step added a node.
            graph_test_node* node = new_node(kind.first, kind.second, "n" + std::to_string(step), step);
            ASSERT_EQ(graph->add_node(node), ZUN_NN_SUCCESS);
            held.push_back(node);
        } else {
            // The list cannot be empty here, because an empty list forces an addition; the bound
            // is therefore at least 1.
            const size_t at = next(static_cast<uint32_t>(held.size()));
            zun_nn_node* node = held[at];
            held.erase(held.begin() + static_cast<std::ptrdiff_t>(at));
            // Even steps let the graph delete the node. Odd steps take it back with
            // release_node(), after which the test owns it and has to delete it, once the second
            // release has been refused.
            if (step % 2 == 0) {
                ASSERT_EQ(graph->remove_node(node), ZUN_NN_SUCCESS);
            } else {
                ASSERT_EQ(graph->release_node(node), ZUN_NN_SUCCESS);
                EXPECT_FALSE(graph->contains(node));
                EXPECT_EQ(graph->release_node(node), ZUN_NN_ERR_NOT_FOUND);
                delete node;
            }
        }
        zun_nn_node_list expected(held.begin(), held.end());
        // The sort must be stable: nodes of equal rank keep their insertion order, which is the
        // order each list promises.
        std::stable_sort(expected.begin(), expected.end(),
                         [](const zun_nn_node* a, const zun_nn_node* b) { return list_rank(*a) < list_rank(*b); });
        zun_nn_node_list all;
        graph->get_all_nodes(all);
        // Names make a mismatch readable, and the assertion stops at the first wrong step, since
        // each later step would fail as well.
        ASSERT_EQ(names_of(all), names_of(expected)) << "step " << step;
        // The per-type readers append to one list and are called in graph order, so together they
        // must give exactly what get_all_nodes() gives.
        zun_nn_node_list by_readers;
        graph->get_input_nodes(by_readers);
        graph->get_output_nodes(by_readers);
        graph->get_constant_nodes(by_readers);
        graph->get_variable_nodes(by_readers);
        graph->get_op_nodes(by_readers, ZUN_NN_ANY_OP);
        EXPECT_EQ(by_readers, expected) << "step " << step;
        zun_nn_node_list relus;
        graph->get_op_nodes(relus, RELU);
        // Counting by operator alone is enough, because the non-op kinds above all use NOP.
        const auto relu_count = static_cast<size_t>(
            std::count_if(held.begin(), held.end(), [](const zun_nn_node* n) { return n->op_type() == RELU; }));
        EXPECT_EQ(relus.size(), relu_count);
        EXPECT_EQ(graph->get_node_count(OP_NODE, RELU), relu_count);
        EXPECT_EQ(graph->get_node_count(ZUN_NN_ANY_NODE_TYPE, ZUN_NN_ANY_OP), held.size());
        zun_nn_node_list by_id;
        graph->get_node_by_id(by_id, static_cast<unsigned>(step));
        // A removal step uses up its number without creating a node, so nothing can have that id.
        EXPECT_EQ(by_id.size(), add ? 1u : 0u);
    }
}

// A node whose operator changed after it was added is not in the list of its
// new operator: taking it out is refused and it stays where it was listed.
TEST(GraphBase, RemovingANodeRetypedSinceItWasAddedGives11AndKeepsIt) {
    auto graph = new_graph();
    graph_test_node* a = new_node(OP_NODE, RELU, "a");
    graph_test_node* b = new_node(OP_NODE, RELU, "b");
    graph_test_node* c = new_node(OP_NODE, CONV2D, "c");
    for (graph_test_node* node : {a, b, c}) {
        graph->add_node(node);
    }
    // Changes the node but not its place in the graph, which still lists it under RELU. The
    // removal then searches the CONV2D list, where the node is not.
    b->retype(CONV2D);
    EXPECT_EQ(graph->remove_node(b), ZUN_NN_ERR_NOT_FOUND);
    EXPECT_TRUE(graph->contains(b));
    zun_nn_node_list relus;
    graph->get_op_nodes(relus, RELU);
    EXPECT_EQ(relus, (zun_nn_node_list{a, b}));
    // With the operator back to the one it was filed under, the removal finds the node.
    b->retype(RELU);
    EXPECT_EQ(graph->remove_node(b), ZUN_NN_SUCCESS);
    EXPECT_EQ(graph->get_node_count(OP_NODE, RELU), 1u);
}

// Neighbours come each once in the order first met, also past a fan-out
// wide enough that a plain look through the list would cost too much.
TEST(GraphBase, WideFanOutListsEachNeighbourOnceInTheOrderFirstMet) {
    auto graph = new_graph();
    // Two outputs, so that a consumer can be reached twice, once through each.
    graph_test_node* producer = new_node(OP_NODE, RELU, "p", 0, 1, 2);
    graph->add_node(producer);
    give_output(*producer, ZUN_NN_INT8, 0);
    give_output(*producer, ZUN_NN_INT8, 1);
    std::vector<graph_test_node*> consumers;
    for (int i = 0; i < 40; ++i) {
        // Two inputs each, so that nodes 5 and 20 can take an edge from both outputs of the
        // producer.
        consumers.push_back(new_node(OP_NODE, RELU, "c" + std::to_string(i), i + 1, 2, 1));
        graph->add_node(consumers.back());
    }
    // Output 0 feeds consumers 29 down to 0; output 1 feeds 5 and 20 again,
    // then 35 to 39 (each on input 1).
    for (int i = 29; i >= 0; --i) {
        ASSERT_EQ(graph->add_edge(*producer, 0, *consumers[i], 0), ZUN_NN_SUCCESS);
    }
    for (int i : {5, 20, 35, 36, 37, 38, 39}) {
        ASSERT_EQ(graph->add_edge(*producer, 1, *consumers[i], 1), ZUN_NN_SUCCESS);
    }
    // Output 0 is walked first and contributes its 30 consumers in the order they were joined, not
    // by index. From output 1 just 35 to 39 are new, which makes 35 entries in all.
    zun_nn_node_list expected;
    for (int i = 29; i >= 0; --i) {
        expected.push_back(consumers[i]);
    }
    for (int i = 35; i < 40; ++i) {
        expected.push_back(consumers[i]);
    }
    // An index of -1 means the neighbours of all ports; a port number limits the result to that
    // port, as in the children(1) check below.
    EXPECT_EQ(producer->children(-1), expected);
    zun_nn_node_list appended{producer};
    // The producer put into the list beforehand must stay in front, with the children appended
    // after it.
    ASSERT_EQ(producer->get_children(appended), ZUN_NN_SUCCESS);
    expected.insert(expected.begin(), producer);
    EXPECT_EQ(appended, expected);
    // Nodes 5 and 20 appear here, because a single port is asked and nothing was met earlier.
    EXPECT_EQ(producer->children(1), (zun_nn_node_list{consumers[5], consumers[20], consumers[35], consumers[36],
                                                       consumers[37], consumers[38], consumers[39]}));
    // Both inputs of this consumer lead to the same producer, which is still listed once.
    EXPECT_EQ(consumers[20]->parents(-1), (zun_nn_node_list{producer}));
}

// A released node leaves the lists and maps but lives on, edges included,
// for another graph to take.
TEST(GraphBase, ReleaseNodeHandsTheNodeOverWithoutDeletingIt) {
    int deleted = 0;
    auto graph = new_graph();
    auto other = new_graph();
    graph_test_node* in = new_node(INPUT_NODE, NOP, "in", 0, 0, 1, &deleted);
    graph_test_node* op = new_node(OP_NODE, RELU, "op", 1, 1, 1, &deleted);
    graph->add_node(in);
    graph->add_node(op);
    give_output(*in, ZUN_NN_FLOAT32);
    ASSERT_EQ(graph->add_edge(*in, 0, *op, 0), ZUN_NN_SUCCESS);
    ASSERT_EQ(graph->setup_id_to_node(), ZUN_NN_SUCCESS);
    ASSERT_EQ(graph->setup_name_to_node(), ZUN_NN_SUCCESS);
    EXPECT_EQ(graph->release_node(op), ZUN_NN_SUCCESS);
    EXPECT_EQ(deleted, 0);
    EXPECT_FALSE(graph->contains(op));
    EXPECT_EQ(graph->get_node_count(OP_NODE, RELU), 0u);
    EXPECT_EQ(graph->find_node_by_id(1), nullptr);
    EXPECT_EQ(graph->find_node_by_name("op"), nullptr);
    // The edge now runs between a node in the graph and a node in none; releasing touches the
    // lists and maps, not the ports.
    EXPECT_EQ(op->parents(-1), (zun_nn_node_list{in}));
    EXPECT_EQ(graph->release_node(op), ZUN_NN_ERR_NOT_FOUND);
    EXPECT_EQ(graph->release_node(nullptr), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(other->add_node(op), ZUN_NN_SUCCESS);
    // Ownership moved with add_node(), so destroying the second graph deletes the node. Its ports
    // then leave the producer, although that lives in the first graph.
    other.reset();
    EXPECT_EQ(deleted, 1);
    EXPECT_EQ(in->get_port(ZUN_NN_PORT_OUTPUT, 0)->pair_count(), 0u);
}

TEST(GraphBase, DeinitDeletesEveryNodeAndTheGraphCanBeRefilled) {
    // Declared before the graph: the graph's destructor still counts into it.
    int deleted = 0;
    auto graph = new_graph();
    graph_test_node* in = new_node(INPUT_NODE, NOP, "in", 0, 0, 1, &deleted);
    graph_test_node* op = new_node(OP_NODE, RELU, "op", 1, 1, 1, &deleted);
    graph_test_node* out = new_node(OUTPUT_NODE, NOP, "out", 2, 1, 0, &deleted);
    for (graph_test_node* node : {in, op, out}) {
        graph->add_node(node);
    }
    // With this and the constant, all five lists that can hold nodes have one, so a list skipped
    // by deinit() would show in the count.
    graph->add_node(new_node(VARIABLE_NODE, NOP, "v", 3, 0, 1, &deleted));
    graph->add_node(new_node(CONSTANT_NODE, NOP, "k", 4, 0, 1, &deleted));
    give_output(*in, ZUN_NN_FLOAT32);
    give_output(*op, ZUN_NN_FLOAT32);
    graph->add_edge(*in, 0, *op, 0);
    graph->add_edge(*op, 0, *out, 0);
    // Builds the map beforehand, so that the lookup after deinit() proves it was emptied rather
    // than never filled.
    graph->setup_id_to_node();
    graph->graph_type() = 1;
    EXPECT_EQ(graph->deinit(), ZUN_NN_SUCCESS);
    EXPECT_EQ(deleted, 5);
    EXPECT_EQ(graph->get_node_count(ZUN_NN_ANY_NODE_TYPE, ZUN_NN_ANY_OP), 0u);
    EXPECT_EQ(graph->find_node_by_id(1), nullptr);  // no pointer to a deleted node survives
    // Only the nodes go: the metadata keeps its entries and the value written above.
    EXPECT_EQ(graph->metadata().size(), 7u);
    EXPECT_EQ(graph->graph_type(), 1);
    EXPECT_EQ(graph->add_node(new_node(OP_NODE, RELU, "again")), ZUN_NN_SUCCESS);
    EXPECT_EQ(graph->get_node_count(OP_NODE, RELU), 1u);
}

TEST(GraphBase, DestroyingAGraphReleasesNodesAndSharedTensors) {
    int deleted = 0;
    {
        // The inner scope destroys the graph before the counter is checked.
        auto graph = new_graph();
        graph_test_node* in = new_node(INPUT_NODE, NOP, "in", 0, 0, 1, &deleted);
        graph_test_node* a = new_node(OP_NODE, RELU, "a", 1, 1, 1, &deleted);
        graph_test_node* b = new_node(OP_NODE, SIGMOID, "b", 2, 1, 1, &deleted);
        for (graph_test_node* node : {in, a, b}) {
            graph->add_node(node);
        }
        give_output(*in, ZUN_NN_FLOAT32);
        graph->add_edge(*in, 0, *a, 0);
        graph->add_edge(*in, 0, *b, 0);  // one tensor held by three ports
        // One reference for the producer's output port and one for each of the two input ports.
        EXPECT_EQ(in->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->ref_count(), 3);
    }
    EXPECT_EQ(deleted, 3);  // the sanitizers check the tensor
}

// ---------------------------------------------------------------------------
// Edges

struct edge_fixture {
    // Owns the three nodes once the constructor has added them, and through them the two tensors.
    // The pointers below are valid only while the fixture lives.
    std::unique_ptr<zun_nn_graph_base> graph = new_graph();
    // The ids 1 and 2 and the names p and c of the two nodes are repeated in the log messages
    // expected by NodeFormsLogAMissingPortAndGive5.
    graph_test_node* producer = new_node(OP_NODE, RELU, "p", 1, 1, 2);
    graph_test_node* consumer = new_node(OP_NODE, ELEMENTWISE_ADD, "c", 2, 2, 1);
    graph_test_node* out = new_node(OUTPUT_NODE, NOP, "out", 3, 1, 0);
    zun_nn_tensor* t0;
    zun_nn_tensor* t1;
    // Leaves the nodes unconnected, with a tensor on each output of the producer; every test makes
    // its own edges.
    edge_fixture() {
        graph->add_node(producer);
        graph->add_node(consumer);
        graph->add_node(out);
        t0 = give_output(*producer, ZUN_NN_FLOAT32, 0, "t0");
        t1 = give_output(*producer, ZUN_NN_FLOAT32, 1, "t1");
    }
    zun_nn_port& pout(int i) { return *producer->get_port(ZUN_NN_PORT_OUTPUT, i); }
    zun_nn_port& cin(int i) { return *consumer->get_port(ZUN_NN_PORT_INPUT, i); }
};

TEST(GraphEdges, PortFormJoinsBothSidesAndSharesTheTensor) {
    edge_fixture f;
    EXPECT_EQ(f.graph->add_edge(f.pout(0), f.cin(1)), ZUN_NN_SUCCESS);
    EXPECT_EQ(f.cin(1).tensor(), f.t0);
    // The input port takes a reference to the producer's tensor, not a copy of it.
    EXPECT_EQ(f.t0->ref_count(), 2);
    EXPECT_EQ(f.pout(0).pair_port(0), &f.cin(1));
    EXPECT_EQ(f.cin(1).pair_port(0), &f.pout(0));
    // The consumer is an op node, so this edge does not mark the tensor as a graph output.
    EXPECT_EQ(f.t0->flag() & ZUN_NN_TENSOR_FLAG_GRAPH_OUTPUT, 0u);
    // Joining the same ports again is refused by both sides.
    EXPECT_EQ(f.graph->add_edge(f.pout(0), f.cin(1)), ZUN_NN_ERR_INVALID);
}

TEST(GraphEdges, WrongDirectionsOrOwnerlessPortsGive5AndChangeNothing) {
    edge_fixture f;
    EXPECT_EQ(f.graph->add_edge(f.cin(0), f.cin(1)), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(f.graph->add_edge(f.pout(0), f.pout(1)), ZUN_NN_ERR_INVALID);
    // Output and input swapped: the order of the two arguments matters, and the call does not turn
    // them round.
    EXPECT_EQ(f.graph->add_edge(f.cin(0), f.pout(0)), ZUN_NN_ERR_INVALID);
    // Ports of the right direction but without a node. An edge needs an owner at both ends.
    zun_nn_port_base loose_in(ZUN_NN_PORT_INPUT, nullptr);
    zun_nn_port_base loose_out(ZUN_NN_PORT_OUTPUT, nullptr);
    EXPECT_EQ(f.graph->add_edge(f.pout(0), loose_in), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(f.graph->add_edge(loose_out, f.cin(0)), ZUN_NN_ERR_INVALID);
    // The arguments are checked before the edge is searched for, so a wrong direction gives 5 and
    // not the 11 of a missing edge.
    EXPECT_EQ(f.graph->remove_edge(f.cin(0), f.cin(1)), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(f.graph->remove_edge(f.pout(0), loose_in), ZUN_NN_ERR_INVALID);
    // A refused call must not leave one side joined: no port gained a partner and no tensor a
    // reference.
    EXPECT_EQ(f.pout(0).pair_count(), 0u);
    EXPECT_EQ(f.cin(0).pair_count(), 0u);
    EXPECT_EQ(f.cin(0).tensor(), nullptr);
    EXPECT_EQ(loose_in.tensor(), nullptr);
    EXPECT_EQ(f.t0->ref_count(), 1);
}

TEST(GraphEdges, OutputNodeEdgeSetsAndClearsTheGraphOutputFlag) {
    edge_fixture f;
    zun_nn_port& in = *f.out->get_port(ZUN_NN_PORT_INPUT, 0);
    ASSERT_EQ(f.graph->add_edge(*f.producer, 0, *f.out, 0), ZUN_NN_SUCCESS);
    EXPECT_EQ(f.t0->flag() & ZUN_NN_TENSOR_FLAG_GRAPH_OUTPUT, ZUN_NN_TENSOR_FLAG_GRAPH_OUTPUT);
    EXPECT_EQ(in.tensor(), f.t0);
    // Removing the edge undoes each effect of adding it: the flag, the input's tensor with its
    // reference, and the pairing on both sides.
    ASSERT_EQ(f.graph->remove_edge(*f.producer, 0, *f.out, 0), ZUN_NN_SUCCESS);
    EXPECT_EQ(f.t0->flag() & ZUN_NN_TENSOR_FLAG_GRAPH_OUTPUT, 0u);
    EXPECT_EQ(in.tensor(), nullptr);
    EXPECT_EQ(in.pair_count(), 0u);
    EXPECT_EQ(f.pout(0).pair_count(), 0u);
    EXPECT_EQ(f.t0->ref_count(), 1);
}

TEST(GraphEdges, EdgeFromAProducerWithoutTensorLeavesTheInputEmpty) {
    auto graph = new_graph();
    graph_test_node* p = new_node(OP_NODE, RELU, "p");
    // An output node is the harder target, since an edge to it also flags the tensor, and here
    // there is none to flag.
    graph_test_node* out = new_node(OUTPUT_NODE, NOP, "out", 1, 1, 0);
    graph->add_node(p);
    graph->add_node(out);
    EXPECT_EQ(graph->add_edge(*p, 0, *out, 0), ZUN_NN_SUCCESS);
    EXPECT_EQ(out->get_tensor(ZUN_NN_PORT_INPUT, 0), nullptr);
    EXPECT_EQ(graph->remove_edge(*p, 0, *out, 0), ZUN_NN_SUCCESS);
}

TEST(GraphEdges, InputKeepsItsTensorWhileAnotherProducerRemains) {
    edge_fixture f;
    f.graph->add_edge(f.pout(0), f.cin(0));
    f.graph->add_edge(f.pout(1), f.cin(0));  // the second producer's tensor replaces the first
    EXPECT_EQ(f.cin(0).tensor(), f.t1);
    // The edge removed first is not the one that supplied the tensor, and a producer is left, so
    // the input keeps t1. It is emptied only when its last edge goes.
    EXPECT_EQ(f.graph->remove_edge(f.pout(0), f.cin(0)), ZUN_NN_SUCCESS);
    EXPECT_EQ(f.cin(0).tensor(), f.t1);
    EXPECT_EQ(f.graph->remove_edge(f.pout(1), f.cin(0)), ZUN_NN_SUCCESS);
    EXPECT_EQ(f.cin(0).tensor(), nullptr);
}

TEST(GraphEdges, RemovingAnEdgeThatDoesNotExistGives11) {
    edge_fixture f;
    // Ports and directions are valid here, so the answer is 11: the edge is missing, not the
    // argument wrong.
    EXPECT_EQ(f.graph->remove_edge(f.pout(0), f.cin(0)), ZUN_NN_ERR_NOT_FOUND);
    EXPECT_EQ(f.graph->remove_edge(*f.producer, 1, *f.consumer, 1), ZUN_NN_ERR_NOT_FOUND);
}

TEST(GraphEdges, NodeFormsLogAMissingPortAndGive5) {
    edge_fixture f;
    std::string log = captured_log([&] {
        // The producer has outputs 0 and 1, so 2 is the first index without a port. The next call
        // tries a negative index on the consumer.
        EXPECT_EQ(f.graph->add_edge(*f.producer, 2, *f.consumer, 0), ZUN_NN_ERR_INVALID);
        EXPECT_EQ(f.graph->add_edge(*f.producer, 0, *f.consumer, -1), ZUN_NN_ERR_INVALID);
    });
    // The message names both nodes, because it does not say which of them lacks the port.
    EXPECT_NE(log.find("Port missing on either node p (id:1) or node c (id:2), preventing an edge from being added"),
              std::string::npos)
        << log;
    log = captured_log([&] { EXPECT_EQ(f.graph->remove_edge(*f.producer, 0, *f.consumer, 5), ZUN_NN_ERR_INVALID); });
    EXPECT_NE(log.find("Port missing on either node p (id:1) or node c (id:2), preventing an edge from being removed"),
              std::string::npos)
        << log;
    EXPECT_EQ(f.pout(0).pair_count(), 0u);
}

TEST(GraphEdges, ListFormsOrTheResultsAndCarryOn) {
    edge_fixture f;
    captured_log([&] {
        // The middle pair names output 7, which does not exist. The results 0, 5 and 0 are ORed to
        // 5, while the pairs before and after it are still joined.
        EXPECT_EQ(f.graph->add_edge(*f.producer, *f.consumer, {{0, 0}, {7, 0}, {1, 1}}), ZUN_NN_ERR_INVALID);
    });
    EXPECT_EQ(f.cin(0).tensor(), f.t0);
    EXPECT_EQ(f.cin(1).tensor(), f.t1);
    // An empty list has nothing to fail and gives 0.
    EXPECT_EQ(f.graph->add_edge(*f.producer, *f.consumer, {}), ZUN_NN_SUCCESS);
    // 11 from a missing edge ORed with 0 from a present one.
    EXPECT_EQ(f.graph->remove_edge(*f.producer, *f.consumer, {{1, 0}, {0, 0}}), ZUN_NN_ERR_NOT_FOUND);
    // The second pair was removed although the first one failed.
    EXPECT_EQ(f.cin(0).tensor(), nullptr);
    EXPECT_EQ(f.graph->remove_edge(*f.producer, *f.consumer, {{1, 1}}), ZUN_NN_SUCCESS);
    EXPECT_EQ(f.pout(1).pair_count(), 0u);
}

TEST(GraphEdges, ConnectedPortsListsEveryEdgeBetweenTwoNodes) {
    edge_fixture f;
    // Joined with output 1 first, so that the result below shows sorting by output port and not by
    // order of joining.
    f.graph->add_edge(*f.producer, *f.consumer, {{1, 0}, {0, 1}});
    // An edge from the same output to another node, which must not appear among the pairs for the
    // consumer.
    f.graph->add_edge(*f.producer, 0, *f.out, 0);
    // The entry {9, 9} matches no edge; it is there to show that existing entries are kept.
    zun_nn_port_index_pairs pairs{{9, 9}};
    EXPECT_EQ(f.graph->connected_ports(*f.producer, *f.consumer, pairs), ZUN_NN_SUCCESS);
    // Appended after what the list held, by output port index.
    EXPECT_EQ(pairs, (zun_nn_port_index_pairs{{9, 9}, {0, 1}, {1, 0}}));
    zun_nn_port_pairs ports;
    EXPECT_EQ(f.graph->connected_ports(*f.producer, *f.out, ports), ZUN_NN_SUCCESS);
    EXPECT_EQ(ports, (zun_nn_port_pairs{{&f.pout(0), f.out->get_port(ZUN_NN_PORT_INPUT, 0)}}));
}

TEST(GraphEdges, ConnectedPortsGives11WithoutEdgeOrOutputs) {
    edge_fixture f;
    zun_nn_port_index_pairs pairs;
    EXPECT_EQ(f.graph->connected_ports(*f.producer, *f.consumer, pairs), ZUN_NN_ERR_NOT_FOUND);
    EXPECT_EQ(f.graph->connected_ports(*f.out, *f.consumer, pairs), ZUN_NN_ERR_NOT_FOUND);  // no output port
    f.graph->add_edge(*f.producer, 0, *f.consumer, 0);
    EXPECT_EQ(f.graph->connected_ports(*f.consumer, *f.producer, pairs), ZUN_NN_ERR_NOT_FOUND);  // wrong way
    // None of the failed searches put anything into the list.
    EXPECT_TRUE(pairs.empty());
}

// ---------------------------------------------------------------------------
// Lookups and counts

// One node of each kind, op nodes added in a different order than their
// operators: ELEMENTWISE_ADD (9) first, then CONV2D (2).
struct lookup_fixture {
    // Owns the seven nodes below after the constructor has run. The ids 10 to 16 follow the order
    // of adding.
    std::unique_ptr<zun_nn_graph_base> graph = new_graph();
    graph_test_node* add = new_node(OP_NODE, ELEMENTWISE_ADD, "add", 10);
    graph_test_node* conv = new_node(OP_NODE, CONV2D, "conv", 11);
    graph_test_node* var = new_node(VARIABLE_NODE, NOP, "var", 12);
    graph_test_node* constant = new_node(CONSTANT_NODE, NOP, "const", 13);
    graph_test_node* out = new_node(OUTPUT_NODE, NOP, "out", 14);
    graph_test_node* in = new_node(INPUT_NODE, NOP, "in", 15);
    graph_test_node* in2 = new_node(INPUT_NODE, NOP, "in2", 16);
    lookup_fixture() {
        // Deliberately not graph order, which is input, output, constant, variable and then op
        // nodes by operator. A reader that merely kept the order of adding would fail.
        for (graph_test_node* node : {add, conv, var, constant, out, in, in2}) {
            graph->add_node(node);
        }
    }
};

TEST(GraphLookup, GetAllNodesFollowsGraphOrderAndAppends) {
    lookup_fixture f;
    zun_nn_node_list list{f.conv};
    EXPECT_EQ(f.graph->get_all_nodes(list), ZUN_NN_SUCCESS);
    // The node conv appears twice, since the reader appends without looking at what the list
    // holds. CONV2D comes before ELEMENTWISE_ADD by operator value, although add was added first.
    EXPECT_EQ(list, (zun_nn_node_list{f.conv, f.in, f.in2, f.out, f.constant, f.var, f.conv, f.add}));
}

TEST(GraphLookup, PerTypeListsAppendInInsertionOrder) {
    lookup_fixture f;
    zun_nn_node_list list{f.add};
    f.graph->get_input_nodes(list);
    EXPECT_EQ(list, (zun_nn_node_list{f.add, f.in, f.in2}));
    list.clear();
    f.graph->get_output_nodes(list);
    f.graph->get_constant_nodes(list);
    f.graph->get_variable_nodes(list);
    EXPECT_EQ(list, (zun_nn_node_list{f.out, f.constant, f.var}));
}

TEST(GraphLookup, GetOpNodesByOperator) {
    lookup_fixture f;
    f.graph->add_node(new_node(OP_NODE, CONV2D, "conv2"));
    // An operator without nodes, the count value and numbers outside the range all give an empty
    // result and success; a search that finds nothing is not an error.
    struct {
        zun_nn_op_type op;
        std::vector<std::string> names;
    } cases[] = {
        {CONV2D, {"conv", "conv2"}},
        {ELEMENTWISE_ADD, {"add"}},
        {RELU, {}},
        {ZUN_NN_ANY_OP, {"conv", "conv2", "add"}},
        {ZUN_NN_OP_COUNT, {}},
        {static_cast<zun_nn_op_type>(-2), {}},
        {static_cast<zun_nn_op_type>(200), {}},
    };
    for (const auto& c : cases) {
        zun_nn_node_list list;
        EXPECT_EQ(f.graph->get_op_nodes(list, c.op), ZUN_NN_SUCCESS);
        EXPECT_EQ(names_of(list), c.names) << c.op;
    }
}

TEST(GraphLookup, GetNodeCount) {
    lookup_fixture f;
    f.graph->add_node(new_node(OP_NODE, CONV2D, "conv2"));
    // The operator matters for op nodes only: {-1, CONV2D} still counts all 8 nodes and {3, 77}
    // the one constant. For op nodes it selects, so {2, CONV2D} gives 2 and {2, -1} gives 3.
    // Unknown types and operators count 0.
    struct {
        int type;
        int op;
        unsigned count;
    } cases[] = {
        {-1, -1, 8}, {-1, CONV2D, 8}, {0, -1, 2},   {1, NOP, 1},   {3, 77, 1},
        {4, -1, 1},  {2, CONV2D, 2},  {2, -1, 3},   {2, 200, 0},   {2, ZUN_NN_OP_COUNT, 0},
        {2, RELU, 0}, {5, -1, 0},     {-2, -1, 0},  {2, -2, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(f.graph->get_node_count(static_cast<zun_nn_node_type>(c.type), static_cast<zun_nn_op_type>(c.op)),
                  c.count)
            << c.type << "/" << c.op;
    }
}

bool is_named_c(const zun_nn_node& node) { return !node.name().empty() && node.name()[0] == 'c'; }

TEST(GraphLookup, NodesThatFulfillAPredicateInGraphOrder) {
    lookup_fixture f;
    zun_nn_node_list list;
    EXPECT_EQ(f.graph->get_nodes_that_fulfill_req(list, is_named_c), ZUN_NN_SUCCESS);
    // Constants come before op nodes in graph order, although conv was added before the constant.
    EXPECT_EQ(list, (zun_nn_node_list{f.constant, f.conv}));
    EXPECT_EQ(f.graph->get_nodes_that_fulfill_req(list, nullptr), ZUN_NN_ERR_INVALID);
    // The refused call left the two earlier results in place.
    EXPECT_EQ(list.size(), 2u);
}

TEST(GraphLookup, GetNodeByNameTakesTheFirstInGraphOrder) {
    auto graph = new_graph();
    graph_test_node* op = new_node(OP_NODE, RELU, "twin");
    graph_test_node* in = new_node(INPUT_NODE, NOP, "twin");
    graph->add_node(op);
    graph->add_node(in);
    // The op node was added first, but the input list is visited before the op lists.
    EXPECT_EQ(graph->get_node_by_name("twin"), in);
    // Names must match in full: neither a prefix nor a trailing space is accepted.
    EXPECT_EQ(graph->get_node_by_name("twi"), nullptr);
    EXPECT_EQ(graph->get_node_by_name("twin "), nullptr);
    EXPECT_EQ(graph->get_node_by_name(""), nullptr);
    // Renaming after adding is seen at once.
    op->name() = "renamed";
    // This lookup walks the nodes and reads their current names. It needs no setup_name_to_node(),
    // unlike find_node_by_name(), which would go on finding the old name until a rebuild.
    EXPECT_EQ(graph->get_node_by_name("renamed"), op);
}

TEST(GraphLookup, GetNodeByIdAppendsEveryNodeWithThatId) {
    lookup_fixture f;
    // Changing ids after adding is enough for this lookup, which also reads the nodes and not the
    // map.
    f.conv->id() = 7;
    f.in2->id() = 7;
    graph_test_node* anonymous = new_node(OP_NODE, RELU, "x", -1);
    f.graph->add_node(anonymous);
    zun_nn_node_list list{f.add};
    f.graph->get_node_by_id(list, 7);
    EXPECT_EQ(list, (zun_nn_node_list{f.add, f.in2, f.conv}));
    list.clear();
    // The argument is unsigned: the id -1 converted to 32 unsigned bits is 0xFFFFFFFF.
    f.graph->get_node_by_id(list, 0xFFFFFFFFu);
    EXPECT_EQ(list, zun_nn_node_list{anonymous});
    list.clear();
    f.graph->get_node_by_id(list, 99);
    EXPECT_TRUE(list.empty());
}

TEST(GraphLookup, NodesByOutputTensorNameListEachNodeOnce) {
    auto graph = new_graph();
    graph_test_node* two = new_node(OP_NODE, SPLIT, "two", 1, 1, 3);
    graph_test_node* in = new_node(INPUT_NODE, NOP, "in", 2, 0, 1);
    graph_test_node* other = new_node(OP_NODE, RELU, "other", 3);
    graph->add_node(two);
    graph->add_node(in);
    graph->add_node(other);
    give_output(*two, ZUN_NN_FLOAT32, 0, "x");
    give_output(*two, ZUN_NN_FLOAT32, 2, "shared");  // port 1 holds no tensor
    give_output(*in, ZUN_NN_FLOAT32, 0, "shared");
    // A longer name with the same beginning, which must not match "shared".
    give_output(*other, ZUN_NN_FLOAT32, 0, "shared2");
    zun_nn_node_list list;
    graph->get_nodes_by_output_tensor_name(list, "shared");
    // The input node comes first in graph order. The other node is found through its port 2, past
    // the port without a tensor.
    EXPECT_EQ(list, (zun_nn_node_list{in, two}));
    graph->get_nodes_by_output_tensor_name(list, "none");
    EXPECT_EQ(list.size(), 2u);
}

TEST(GraphLookup, NodeGroupsContainingANode) {
    lookup_fixture f;
    zun_nn_node_group first, second, third;
    first.nodes() = {f.in, f.conv};
    second.nodes() = {f.add};
    third.nodes() = {f.conv};
    // The groups live on this test's stack, so the graph only refers to them and must not delete
    // them. The null entry has to be skipped.
    f.graph->node_groups() = {&first, &second, nullptr, &third};
    std::vector<zun_nn_node_group*> groups{&second};
    EXPECT_EQ(f.graph->get_node_groups(f.conv, groups), ZUN_NN_SUCCESS);
    // The leading entry was there before the call and does not contain the node; the two matches
    // follow in the order of the graph's own list.
    EXPECT_EQ(groups, (std::vector<zun_nn_node_group*>{&second, &first, &third}));
    EXPECT_EQ(f.graph->get_node_groups(nullptr, groups), ZUN_NN_ERR_INVALID);
    groups.clear();
    // A node in no group is a valid question with an empty answer.
    EXPECT_EQ(f.graph->get_node_groups(f.var, groups), ZUN_NN_SUCCESS);
    EXPECT_TRUE(groups.empty());
}

// ---------------------------------------------------------------------------
// Id and name maps

TEST(GraphMaps, RepeatedIdIsAcceptedOnlyForACompilerGeneratedLaterNode) {
    for (bool generated : {true, false}) {
        auto graph = new_graph();
        graph_test_node* first = new_node(INPUT_NODE, NOP, "first", 5);
        graph_test_node* second = new_node(OP_NODE, RELU, "second", 5);
        graph_test_node* other = new_node(OP_NODE, CONV2D, "other", 6);
        second->compiler_generated() = generated;
        graph->add_node(other);
        graph->add_node(second);
        // Added last, yet visited first when the map is built, because input nodes precede op
        // nodes. That makes the RELU node the later one of the pair, and its flag decides.
        graph->add_node(first);
        if (generated) {
            EXPECT_EQ(graph->setup_id_to_node(), ZUN_NN_SUCCESS);
            // The accepted repeat takes over the entry, so the id leads to the later node and the
            // map has two entries for three nodes.
            EXPECT_EQ(graph->find_node_by_id(5), second);
            EXPECT_EQ(graph->find_node_by_id(6), other);
            EXPECT_EQ(graph->id_to_node().size(), 2u);
        } else {
            std::string log = captured_log([&] { EXPECT_EQ(graph->setup_id_to_node(), ZUN_NN_ERR_INVALID); });
            EXPECT_NE(log.find("Duplicated node id: 5"), std::string::npos) << log;
            // A failed build leaves the map empty instead of half filled.
            EXPECT_TRUE(graph->id_to_node().empty());
        }
    }
}

TEST(GraphMaps, IdMapIsRebuiltFromScratch) {
    auto graph = new_graph();
    graph_test_node* node = new_node(OP_NODE, RELU, "n", 1);
    graph->add_node(node);
    graph->setup_id_to_node();
    // Written straight into the node, so the graph does not learn of it and the map keeps the old
    // key.
    node->id() = 2;
    EXPECT_EQ(graph->find_node_by_id(1), node);  // stale until rebuilt
    EXPECT_EQ(graph->setup_id_to_node(), ZUN_NN_SUCCESS);
    EXPECT_EQ(graph->find_node_by_id(1), nullptr);
    EXPECT_EQ(graph->find_node_by_id(2), node);
}

TEST(GraphMaps, RepeatedNamesConflictUnlessEmpty) {
    auto graph = new_graph();
    graph_test_node* a = new_node(INPUT_NODE, NOP, "", 1);
    graph_test_node* b = new_node(OP_NODE, RELU, "", 2);
    graph_test_node* c = new_node(OP_NODE, RELU, "c", 3);
    graph->add_node(a);
    graph->add_node(b);
    graph->add_node(c);
    EXPECT_EQ(graph->setup_name_to_node(), ZUN_NN_SUCCESS);
    EXPECT_EQ(graph->find_node_by_name(""), b);  // the later node replaces the entry
    EXPECT_EQ(graph->find_node_by_name("c"), c);
    graph_test_node* twin = new_node(OP_NODE, SIGMOID, "c", 4);
    twin->compiler_generated() = true;  // no exception for names
    graph->add_node(twin);
    std::string log = captured_log([&] { EXPECT_EQ(graph->setup_name_to_node(), ZUN_NN_ERR_INVALID); });
    EXPECT_NE(log.find("c"), std::string::npos);
    // The earlier build had succeeded; the failed rebuild clears those entries as well.
    EXPECT_TRUE(graph->name_to_node().empty());
}

// ---------------------------------------------------------------------------
// Graph type

struct graph_type_case {
    const char* label;
    std::vector<std::pair<zun_nn_node_type, int>> nodes;  // type, output data type (-1: no tensor)
    // What update_graph_type() has to return. Whenever it is not 0, the stored type must still be
    // the previous 1.
    int status;
    int type;  // stored afterwards; the previous type is 1
};

class GraphTypeTest : public ::testing::TestWithParam<graph_type_case> {};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// struct. Without it a failure would print the raw bytes of the row.
void PrintTo(const graph_type_case& c, std::ostream* os) { *os << c.label; }

TEST_P(GraphTypeTest, DerivesTheTypeFromTheOutputs) {
    const graph_type_case& c = GetParam();
    auto graph = new_graph();
    // A value different from the default 3, so that a failed update which overwrote the entry
    // would be noticed.
    graph->graph_type() = 1;
    for (const auto& row : c.nodes) {
        // Output nodes get no output port, since they are not expected to produce a tensor.
        graph_test_node* node = new_node(row.first, RELU, "n", 0, 1, row.first == OUTPUT_NODE ? 0 : 1);
        graph->add_node(node);
        // For -1 the port exists but stays empty, which is a different case from having no port.
        if (row.second >= 0) {
            give_output(*node, static_cast<zun_nn_data_type>(row.second));
        }
    }
    EXPECT_EQ(graph->update_graph_type(), c.status);
    EXPECT_EQ(graph->graph_type(), c.type);
}

// Rows read label, nodes, status, stored type. The stored type is 0 when all counted outputs are
// integers, 1 when all are floating point, 2 when both occur and 3 when none count. Input, op and
// variable nodes count; constant and output nodes do not. A data type of neither kind gives 2, a
// counted node without an output tensor 5.
INSTANTIATE_TEST_SUITE_P(
    Cases, GraphTypeTest,
    ::testing::Values(
        graph_type_case{"empty", {}, 0, 3},
        graph_type_case{"mixed", {{INPUT_NODE, ZUN_NN_FLOAT32}, {OP_NODE, ZUN_NN_INT8}}, 0, 2},
        graph_type_case{"float", {{INPUT_NODE, ZUN_NN_FLOAT16}, {OP_NODE, ZUN_NN_DOUBLE}}, 0, 1},
        graph_type_case{"fixed", {{INPUT_NODE, ZUN_NN_UINT8}, {OP_NODE, ZUN_NN_INT64}, {VARIABLE_NODE, ZUN_NN_UINT16}},
                        0, 0},
        graph_type_case{"constants and outputs only", {{CONSTANT_NODE, ZUN_NN_INT8}, {OUTPUT_NODE, -1}}, 0, 3},
        graph_type_case{"constants do not count", {{CONSTANT_NODE, ZUN_NN_INT8}, {OP_NODE, ZUN_NN_FLOAT32}}, 0, 1},
        graph_type_case{"uint4", {{INPUT_NODE, ZUN_NN_FLOAT32}, {OP_NODE, ZUN_NN_UINT4}}, 2, 1},
        graph_type_case{"int4", {{OP_NODE, ZUN_NN_INT4}}, 2, 1},
        graph_type_case{"type not set", {{INPUT_NODE, ZUN_NN_DATA_TYPE_NOT_SET}}, 2, 1},
        graph_type_case{"no output tensor", {{INPUT_NODE, ZUN_NN_INT8}, {OP_NODE, -1}}, 5, 1},
        // The walk stops once both kinds were seen: the op node after them is never looked at.
        graph_type_case{"stops when mixed", {{INPUT_NODE, ZUN_NN_INT8}, {VARIABLE_NODE, ZUN_NN_FLOAT32},
                                             {OP_NODE, -1}}, 0, 2}),
    zun_test_row_name());

// ---------------------------------------------------------------------------
// Files (written by the graph-format code)

// The format itself is tested with the graph-file tests.
TEST(GraphBase, FileOperationsReportStreamAndFileFailures) {
    auto graph = new_graph();
    // Holds no bytes, so the very first read fails.
    std::stringstream empty;
    EXPECT_EQ(graph->deserialize(empty, 206), ZUN_NN_ERR_IO);
    // The directory does not exist, so the file cannot be opened for writing or, below, for
    // reading.
    EXPECT_EQ(graph->save("/nonexistent/dir/g.zun"), ZUN_NN_ERR_IO);
    EXPECT_EQ(graph->restore("/nonexistent/dir/g.zun"), ZUN_NN_ERR_IO);
}

TEST(GraphBase, FileRestoredNodeFillsListsAndMapsWithoutChecks) {
    auto graph = new_graph();
    graph_test_node* a = new_node(OP_NODE, RELU, "a", 3);
    graph_test_node* b = new_node(OP_NODE, RELU, "a", 3);
    // Unlike add_node(), this call files the node in both maps at once, so the lookups below work
    // without a setup call.
    EXPECT_EQ(graph->file_restored_node(a), ZUN_NN_SUCCESS);
    EXPECT_EQ(graph->file_restored_node(b), ZUN_NN_SUCCESS);
    EXPECT_EQ(graph->file_restored_node(nullptr), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(graph->get_node_count(OP_NODE, RELU), 2u);
    // Both nodes stay in the list, while in each map the later one replaces the earlier under the
    // shared key.
    EXPECT_EQ(graph->find_node_by_id(3), b);
    EXPECT_EQ(graph->find_node_by_name("a"), b);
}

// ---------------------------------------------------------------------------
// Data entries

TEST(DataEntry, DefaultsAndDeepCopies) {
    zun_nn_data_entry entry;
    EXPECT_EQ(entry.value_type, 0u);
    EXPECT_EQ(entry.value.u32, 0u);
    EXPECT_EQ(entry.value.i32, 0);
    EXPECT_EQ(entry.value.f32, 0.0f);
    EXPECT_EQ(entry.value.bytes8, 0u);
    EXPECT_TRUE(entry.value.str.empty());
    EXPECT_TRUE(entry.value.str_list.empty());
    zun_nn_data_entry names("names", ZUN_NN_DATA_STRING_LIST);
    names.value.str_list = {"a", "b"};
    names.value.f64_list = {1.5};  // a slot the tag does not name is copied too
    zun_nn_data_entry copy = names;
    // Changes the original after copying; a copy that shared the list would change with it.
    names.value.str_list[0] = "changed";
    EXPECT_EQ(copy.value.str_list, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(copy.value.f64_list, std::vector<double>{1.5});
    EXPECT_TRUE(copy.has_known_type());
    // 10 is not one of the known tags. Such an entry can be built, and has_known_type() is the way
    // to tell.
    EXPECT_FALSE(zun_nn_data_entry("x", 10).has_known_type());
}

TEST(DataEntry, EqualityLooksAtTheTaggedSlotOnly) {
    zun_nn_data_entry a = zun_nn_data_entry::make_int32("v", 4);
    zun_nn_data_entry b = a;
    // The tag says int32, so the string slot is left out of the comparison. Name and tag do take
    // part, as the checks below show.
    b.value.str = "ignored";
    EXPECT_EQ(a, b);
    b.value.i32 = 5;
    EXPECT_NE(a, b);
    EXPECT_NE(zun_nn_data_entry::make_int32("v", 4), zun_nn_data_entry::make_int32("w", 4));
    // The same name and the same number in the same slot, but another tag, which alone makes the
    // entries unequal.
    zun_nn_data_entry as_uint("v", ZUN_NN_DATA_UINT32);
    as_uint.value.i32 = 4;
    EXPECT_NE(a, as_uint);
    EXPECT_EQ(zun_nn_data_entry::make_string("s", "x"), zun_nn_data_entry::make_string("s", "x"));
    EXPECT_EQ(zun_nn_data_entry::make_uint32_list("l", {1, 2}), zun_nn_data_entry::make_uint32_list("l", {1, 2}));
    EXPECT_NE(zun_nn_data_entry::make_uint32_list("l", {1, 2}), zun_nn_data_entry::make_uint32_list("l", {1}));
}

// ---------------------------------------------------------------------------
// The shared fixtures, built through the factory

TEST(GraphFixtures, ChainIsJoinedAndFlagsItsOutput) {
    zun_test_graph g = zun_test_chain();
    // Stops the test when the fixture could not be built, before the graph is used.
    ASSERT_TRUE(g);
    EXPECT_EQ(g.graph->name(), "chain");
    EXPECT_EQ(g.graph->get_node_count(ZUN_NN_ANY_NODE_TYPE, ZUN_NN_ANY_OP), 4u);
    zun_nn_port_index_pairs pairs;
    EXPECT_EQ(g.graph->connected_ports(*g["a"], *g["b"], pairs), ZUN_NN_SUCCESS);
    EXPECT_EQ(pairs, (zun_nn_port_index_pairs{{0, 0}}));
    zun_nn_tensor* result = g["b"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    ASSERT_NE(result, nullptr);
    // The same tensor object on both ends of the edge, not an equal copy.
    EXPECT_EQ(result, g["out"]->get_tensor(ZUN_NN_PORT_INPUT, 0));
    EXPECT_NE(result->flag() & ZUN_NN_TENSOR_FLAG_GRAPH_OUTPUT, 0u);
    EXPECT_EQ(g.graph->update_graph_type(), ZUN_NN_SUCCESS);
    // Type 1 means that every counted output in the chain is floating point.
    EXPECT_EQ(g.graph->graph_type(), 1);
}

TEST(GraphFixtures, EveryFixtureBuilds) {
    // Plain function pointers: each turn builds a fresh graph and destroys it at the end of the
    // loop body.
    for (zun_test_graph (*make)() : {zun_test_chain, zun_test_diamond, zun_test_cycle, zun_test_optional_port,
                                      zun_test_xyz, zun_test_with_constant}) {
        zun_test_graph g = make();
        ASSERT_TRUE(g);
        // Both maps must build without a conflict, so tests using a fixture can look nodes up by
        // id or name.
        EXPECT_EQ(g.graph->setup_id_to_node(), ZUN_NN_SUCCESS) << g.graph->name();
        EXPECT_EQ(g.graph->setup_name_to_node(), ZUN_NN_SUCCESS) << g.graph->name();
    }
    zun_test_graph g = zun_test_optional_port();
    // Input 1 is marked optional and left unconnected, which is the case this fixture exists to
    // provide.
    EXPECT_TRUE(g["a"]->get_port(ZUN_NN_PORT_INPUT, 1)->optional());
    EXPECT_EQ(g["a"]->get_port(ZUN_NN_PORT_INPUT, 1)->pair_count(), 0u);
}

}  // namespace
