#include "compiler/stages/zun_nn_inplace_buffers.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "ir/zun_nn_node.h"
#include "tests/common/zun_test_graph_kit.h"
#include "tests/compiler/stages/zun_test_stages.h"

namespace {

using zun_test_stages::info;

zun_test_kit_node op(const std::string& name, int32_t id, zun_nn_op_type type) {
    return {name, id, OP_NODE, type};
}

// in -> c -> n1 -> n2 -> m; c also feeds m2, and n1 also feeds the add a on
// its input 1 (a reads in on input 0).
zun_test_graph shared_runs() {
    return zun_test_kit_build({{"in", 0, INPUT_NODE}, op("c", 1, CONV2D), op("n1", 2, NOP), op("n2", 3, RELU),
                               op("m", 4, CONV2D), op("m2", 5, CONV2D), op("a", 6, ELEMENTWISE_ADD)},
                              {{"in", "c", "n1", "n2", "m"}, {"c", "m2"}, {"in", "a"}}, {{"n1", 0, "a", 1}});
}

// The owner of the buffer the node reads, by name ("-" for none).
std::string owner(zun_nn_inplace_buffers& buffers, const zun_test_graph& g, const std::string& node) {
    const zun_nn_node* found = buffers.owner_of_input(*g[node]);
    return found != nullptr ? found->name() : "-";
}

void set(zun_nn_inplace_buffers& buffers, const zun_test_graph& g, const std::string& node, bool inplace) {
    buffers.set_inplace(*g[node], info(g, node), inplace);
}

TEST(InplaceBuffers, OwnersAndReadersOfSharedRuns) {
    zun_test_graph g = shared_runs();
    ASSERT_TRUE(g);
    zun_nn_inplace_buffers buffers(*g.graph);
    // Nothing in place: every node owns its output.
    EXPECT_EQ(owner(buffers, g, "m"), "n2");
    EXPECT_EQ(owner(buffers, g, "n1"), "c");
    EXPECT_EQ(buffers.readers(*g["c"]), 2u);   // n1, m2
    EXPECT_EQ(buffers.readers(*g["n1"]), 2u);  // n2, a
    EXPECT_EQ(buffers.readers(*g["in"]), 2u);  // c, a

    // n1 shares c's buffer: its readers n2 and a read c's.
    set(buffers, g, "n1", true);
    EXPECT_EQ(owner(buffers, g, "n2"), "c");
    EXPECT_EQ(buffers.readers(*g["c"]), 3u);  // m2, n2, a
    EXPECT_TRUE(info(g, "n1").inplace());

    // n2 as well: m reads c's buffer, n2 no longer does.
    set(buffers, g, "n2", true);
    EXPECT_EQ(owner(buffers, g, "m"), "c");
    EXPECT_EQ(buffers.readers(*g["c"]), 3u);  // m2, a, m

    // a works in place on in (its input 0), not on n1: it leaves in's
    // readers and reads nothing more of c's.
    set(buffers, g, "a", true);
    EXPECT_EQ(buffers.readers(*g["in"]), 1u);  // c
    EXPECT_EQ(buffers.readers(*g["c"]), 3u);
    EXPECT_EQ(owner(buffers, g, "m"), "c");

    // n1 writes its own buffer again: the run splits at n1.
    set(buffers, g, "n1", false);
    EXPECT_FALSE(info(g, "n1").inplace());
    EXPECT_EQ(owner(buffers, g, "m"), "n1");
    EXPECT_EQ(buffers.readers(*g["n1"]), 2u);  // m through n2, a
    EXPECT_EQ(buffers.readers(*g["c"]), 2u);   // n1, m2
}

TEST(InplaceBuffers, ARunWithoutProducerHasNoOwner) {
    // p works in place but reads nothing: no buffer above it to share.
    zun_test_graph g = zun_test_kit_build({op("p", 1, NOP), op("r", 2, RELU), op("m", 3, CONV2D)}, {{"p", "r", "m"}});
    ASSERT_TRUE(g);
    info(g, "p").inplace() = true;
    zun_nn_inplace_buffers buffers(*g.graph);
    EXPECT_EQ(owner(buffers, g, "r"), "-");
    EXPECT_EQ(owner(buffers, g, "p"), "-");
    set(buffers, g, "r", true);
    EXPECT_EQ(owner(buffers, g, "m"), "-");
    set(buffers, g, "p", false);
    EXPECT_EQ(owner(buffers, g, "m"), "p");
    EXPECT_EQ(buffers.readers(*g["p"]), 1u);  // m through r
}

// ---- against walks along the runs, on random graphs and random flags

// The owner found by walking up through in-place producers.
const zun_nn_node* walked_owner(const zun_nn_node& node) {
    std::set<const zun_nn_node*> seen;
    const zun_nn_node* owner = zun_nn_inplace_buffers::producer_of(node);
    while (owner != nullptr && zun_nn_inplace_buffers::aliases_input(*owner) && seen.insert(owner).second) {
        owner = zun_nn_inplace_buffers::producer_of(*owner);
    }
    return owner;
}

// The readers counted by walking down through in-place consumers.
size_t walked_readers(const zun_nn_node& owner) {
    size_t readers = 0;
    std::vector<const zun_nn_node*> pending{&owner};
    while (!pending.empty()) {
        const zun_nn_node* alias = pending.back();
        pending.pop_back();
        for (const zun_nn_node* consumer : alias->children(-1)) {
            if (zun_nn_inplace_buffers::aliases_input(*consumer) &&
                zun_nn_inplace_buffers::producer_of(*consumer) == alias) {
                pending.push_back(consumer);
            } else {
                ++readers;
            }
        }
    }
    return readers;
}

TEST(InplaceBuffers, AnswersAsWalksAlongTheRuns) {
    constexpr int kNodes = 120;
    constexpr int kWrites = 400;
    for (unsigned seed = 1; seed <= 4; ++seed) {
        std::mt19937 random(seed);
        // Node k reads an earlier node on input 0 (and, for additions, on
        // input 1): trees of runs with forks, and readers beside them.
        std::vector<zun_test_kit_node> nodes{{"in", 0, INPUT_NODE}};
        std::vector<zun_test_edge_desc> edges;
        std::vector<std::string> names{"in"};
        names.reserve(kNodes + 1);
        for (int k = 1; k <= kNodes; ++k) {
            const bool add = random() % 5 == 0;
            names.push_back("n" + std::to_string(k));
            nodes.push_back(op(names.back(), k, add ? ELEMENTWISE_ADD : RELU));
            // Mostly the node just before: long runs.
            const int first = random() % 4 != 0 ? k - 1 : static_cast<int>(random() % k);
            edges.push_back({names[first].c_str(), 0, names[k].c_str(), 0});
            if (add) {
                edges.push_back({names[random() % k].c_str(), 0, names[k].c_str(), 1});
            }
        }
        zun_test_graph g = zun_test_kit_build(nodes, {}, edges);
        ASSERT_TRUE(g) << seed;
        for (int k = 1; k <= kNodes; ++k) {
            info(g, names[k]).inplace() = random() % 2 == 0;
        }
        zun_nn_inplace_buffers buffers(*g.graph);
        for (int write = 0; write < kWrites; ++write) {
            const std::string& node = names[1 + random() % kNodes];
            // Mostly set: runs grow, now and then one splits.
            set(buffers, g, node, random() % 8 != 0);
            const std::string& asked = names[1 + random() % kNodes];
            const zun_nn_node* expected = walked_owner(*g[asked]);
            ASSERT_EQ(buffers.owner_of_input(*g[asked]), expected) << "seed " << seed << " write " << write;
            if (expected != nullptr) {
                ASSERT_EQ(buffers.readers(*expected), walked_readers(*expected))
                    << "seed " << seed << " write " << write << " owner " << expected->name();
            }
        }
    }
}

}  // namespace
