#ifndef ZUN_NN_NODE_GRAPH_FILE_TEST_UTIL_H
#define ZUN_NN_NODE_GRAPH_FILE_TEST_UTIL_H

// Graph-file round trip of one operator node: the node is built in a graph of
// its own, `fill` sets its record, the graph is written to a stream and read
// into a fresh graph, and the node read back (found by its name) is returned.

#include <sstream>
#include <string>

#include "common/zun_test_graphs.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_status.h"

namespace zun_test {

// Null when the node cannot be built, the graph cannot be written or read,
// or the node is not found; `back` owns the node read back.
template <typename F>
zun_nn_node* record_graph_round_trip(zun_nn_op_type op, int inputs, int outputs, F fill, zun_test_graph& back) {
    const std::string name = "node_under_test";
    zun_test_graph g = zun_test_empty_graph("round_trip");
    zun_nn_node* node = zun_test_add_node(g, name, 1, OP_NODE, op, inputs, outputs);
    if (node == nullptr) {
        return nullptr;
    }
    fill(*node);
    std::stringstream file;
    if (g.graph->serialize(file) != ZUN_NN_SUCCESS) {
        return nullptr;
    }
    back = zun_test_empty_graph("read_back");
    if (back.graph->deserialize(file, 0) != ZUN_NN_SUCCESS) {
        return nullptr;
    }
    return back.graph->get_node_by_name(name);
}

}  // namespace zun_test

#endif
