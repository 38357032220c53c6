// Shared constant cloning: each consumer of a constant after the first gets
// a compiler-generated copy of the constant (same name and id) with its own
// data.

#include "transforms/generic/canonicalize/zun_nn_graph_transform_clone_shared_tensors.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/transforms/generic/movement/zun_test_movement.h"
#include "tests/transforms/generic/zun_test_transform_rows.h"

namespace {

using zun_test_movement::graph_builder;
using zun_test_movement::shaped;

const std::vector<float> kValues = {1.0f, 2.0f, 3.0f, 4.0f};

// One edge from a constant to a consumer input; `clone` gives the edge a
// constant of its own first (as the transform leaves it).
struct use {
    const char* consumer;
    int input;
    bool clone = false;
};

bool uses_input_0(const std::vector<use>& uses, const char* consumer) {
    for (const use& u : uses) {
        if (u.input == 0 && std::string(u.consumer) == consumer) {
            return true;
        }
    }
    return false;
}

// Consumers ELEMENTWISE_ADD a(2), b(3), c(4), each to an output of its own;
// constant k(1) feeds the listed inputs, in(0) input 0 of every consumer
// that k does not feed there.
zun_test_graph shared(const std::vector<const char*>& consumers, const std::vector<use>& uses) {
    zun_test_graph g = zun_test_kit_graph();
    bool ok = g && zun_test_add_input(g, "in", 0, shaped({4})) != nullptr &&
              zun_test_add_constant<float>(g, "k", 1, shaped({4}), kValues) != nullptr;
    int32_t id = 2;
    for (const char* name : consumers) {
        const std::string out = std::string("out_") + name;
        ok = ok && zun_test_add_op(g, name, id, ELEMENTWISE_ADD, shaped({4})) != nullptr &&
             zun_test_add_output(g, out, id + 10) != nullptr && zun_test_link(g, {name, out}) == 0 &&
             (uses_input_0(uses, name) || zun_test_connect(g, "in", 0, name, 0) == ZUN_NN_SUCCESS);
        ++id;
    }
    for (const use& u : uses) {
        if (ok && u.clone) {
            ok = zun_test_add_constant<float>(g, "k", 1, shaped({4}), kValues) != nullptr;
            g["k"]->compiler_generated() = ok;
        }
        ok = ok && zun_test_connect(g, "k", 0, u.consumer, u.input) == ZUN_NN_SUCCESS;
    }
    if (!ok) {
        g.graph.reset();
    }
    return g;
}

class CloneSharedTensorsTest : public ::testing::TestWithParam<zun_test_transform_row> {};

TEST_P(CloneSharedTensorsTest, GivesEachConsumerItsOwnConstant) { zun_test_check_row(GetParam()); }

const zun_test_transform_maker kClone = zun_test_make_transform<zun_nn_graph_transform_clone_shared_tensors>();

// k shared by three additions, and what the transform leaves: k for a, a
// clone each for b and c.
zun_test_graph three_consumers() { return shared({"a", "b", "c"}, {{"a", 1}, {"b", 1}, {"c", 1}}); }
zun_test_graph three_constants() { return shared({"a", "b", "c"}, {{"a", 1}, {"b", 1, true}, {"c", 1, true}}); }
// k on both inputs of one addition: the second port gets the clone.
zun_test_graph two_ports() { return shared({"a"}, {{"a", 0}, {"a", 1}}); }
zun_test_graph two_ports_split() { return shared({"a"}, {{"a", 0}, {"a", 1, true}}); }
zun_test_graph one_consumer() { return shared({"a"}, {{"a", 1}}); }
zun_test_graph no_consumer() { return shared({"a"}, {}); }

INSTANTIATE_TEST_SUITE_P(Rows, CloneSharedTensorsTest,
                         ::testing::Values(zun_test_transform_row{"three_consumers_three_constants", kClone,
                                                                  three_consumers, three_constants, ZUN_NN_SUCCESS,
                                                                  true},
                                           zun_test_transform_row{"second_port_of_one_node_gets_the_clone", kClone,
                                                                  two_ports, two_ports_split, ZUN_NN_SUCCESS, true},
                                           zun_test_transform_row{"one_consumer_untouched", kClone, one_consumer,
                                                                  nullptr, ZUN_NN_SUCCESS, false},
                                           zun_test_transform_row{"no_consumer_untouched", kClone, no_consumer, nullptr,
                                                                  ZUN_NN_SUCCESS, false}),
                         zun_test_row_name());

float first_value(const zun_nn_node& node) {
    const zun_nn_tensor* tensor = node.get_tensor(ZUN_NN_PORT_INPUT, 1);
    float value = 0.0f;
    std::memcpy(&value, tensor->storage().data + tensor->storage().byte_offset, sizeof value);
    return value;
}

// The copies hold their own bytes: changing one leaves the others alone.
TEST(CloneSharedTensorsCallTest, CopiesAreIndependent) {
    zun_test_graph g = three_consumers();
    ASSERT_TRUE(g);
    zun_nn_graph_transform_clone_shared_tensors transform(*zun_nn_factory::get());
    bool changed = false;
    ASSERT_EQ(zun_test_run_transform(transform, *g.graph, changed), ZUN_NN_SUCCESS);
    zun_nn_tensor* b = g["b"]->get_tensor(ZUN_NN_PORT_INPUT, 1);
    ASSERT_NE(b, g["a"]->get_tensor(ZUN_NN_PORT_INPUT, 1));
    const float changed_value = 9.0f;
    std::memcpy(b->storage().data + b->storage().byte_offset, &changed_value, sizeof changed_value);
    EXPECT_EQ(first_value(*g["a"]), 1.0f);
    EXPECT_EQ(first_value(*g["b"]), 9.0f);
    EXPECT_EQ(first_value(*g["c"]), 1.0f);
}

// A graph that refuses the clone: its status, no half-made clone, and the
// consumer still reads k.
TEST(CloneSharedTensorsCallTest, RefusedCloneLeavesTheGraphAsItWas) {
    zun_test_refusing_graph* refusing = nullptr;
    zun_test_graph g = zun_test_refusing_kit_graph(refusing);
    ASSERT_NE(zun_test_add_input(g, "in", 0, shaped({4})), nullptr);
    ASSERT_NE(zun_test_add_constant<float>(g, "k", 1, shaped({4}), kValues), nullptr);
    for (const char* name : {"a", "b"}) {
        ASSERT_NE(zun_test_add_op(g, name, name[0] == 'a' ? 2 : 3, ELEMENTWISE_ADD, shaped({4})), nullptr);
        ASSERT_EQ(zun_test_connect(g, "in", 0, name, 0), ZUN_NN_SUCCESS);
        ASSERT_EQ(zun_test_connect(g, "k", 0, name, 1), ZUN_NN_SUCCESS);
    }
    const std::string before = zun_test_snapshot(*g.graph);
    refusing->refuse = true;
    zun_nn_graph_transform_clone_shared_tensors transform(*zun_nn_factory::get());
    bool changed = false;
    EXPECT_EQ(zun_test_run_transform(transform, *g.graph, changed), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(changed);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

}  // namespace
