#ifndef ZUN_TEST_PATTERN_MATCHES_H
#define ZUN_TEST_PATTERN_MATCHES_H

// The tests of static patterns: a chain of op nodes to match against, and
// every match of a pattern as the names of its nodes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ir/zun_nn_graph_matcher.h"
#include "ir/zun_nn_graph_pattern.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_sub_graph.h"
#include "tests/common/zun_test_graph_kit.h"

// Every match of `pattern` in the graph as the names of its nodes, in match
// order; a failing match is a test failure.
inline std::vector<std::vector<std::string>> zun_test_match_names(const zun_test_graph& g,
                                                                  const zun_nn_graph_pattern& pattern) {
    zun_nn_graph_matcher matcher(*g.graph);
    std::vector<zun_nn_sub_graph> found;
    EXPECT_EQ(matcher.match(pattern, found), ZUN_NN_SUCCESS);
    std::vector<std::vector<std::string>> result;
    for (const zun_nn_sub_graph& sub : found) {
        result.push_back(zun_test_names(sub.nodes()));
    }
    return result;
}

// in (0) -> op nodes of the given kinds, named n0 (1), n1 (2), ... -> out (99).
inline zun_test_graph zun_test_op_chain(const std::vector<zun_nn_op_type>& ops) {
    std::vector<std::string> path = {"in"};
    std::vector<zun_test_kit_node> nodes = {{"in", 0, INPUT_NODE}};
    for (size_t i = 0; i < ops.size(); ++i) {
        path.push_back("n" + std::to_string(i));
        nodes.push_back({path.back(), static_cast<int32_t>(i + 1), OP_NODE, ops[i]});
    }
    nodes.push_back({"out", 99, OUTPUT_NODE});
    path.push_back("out");
    return zun_test_kit_build(nodes, {path});
}

#endif
