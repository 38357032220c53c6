#ifndef ZUN_TEST_REWRITES_H
#define ZUN_TEST_REWRITES_H

// Checks shared by the tests of the generic rewrites (substitution, padding,
// recurrent and incremental families): producers that must survive for
// another reader, and float values compared element by element.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_graph_kit.h"

namespace zun_test_rewrites {

// Adds "user" (RELU, id 90, output of `shape`) reading output 0 of
// `producer`, and "out2" (id 91) reading "user".
inline void add_other_reader(zun_test_graph& g, const std::string& producer, const zun_nn_tensor_shape& shape) {
    zun_test_tensor_desc desc;
    desc.shape = shape;
    ASSERT_NE(zun_test_add_op(g, "user", 90, RELU, desc), nullptr);
    ASSERT_NE(zun_test_add_output(g, "out2", 91), nullptr);
    ASSERT_EQ(zun_test_link(g, {producer, "user", "out2"}), ZUN_NN_SUCCESS);
}

// The producer is still in the graph and feeds "user" only; the graph is
// sound.
inline void expect_kept_for_other_reader(const zun_test_graph& g, const std::string& producer) {
    const zun_nn_node* node = g.graph->get_node_by_name(producer);
    ASSERT_NE(node, nullptr) << producer;
    EXPECT_EQ(zun_test_names(node->children(-1)), (std::vector<std::string>{"user"}));
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// Equal lengths and every value within 4 ULPs.
inline void expect_floats(const std::vector<float>& actual, const std::vector<float>& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < actual.size(); ++i) {
        EXPECT_FLOAT_EQ(actual[i], expected[i]) << "at " << i;
    }
}

}  // namespace zun_test_rewrites

#endif
