#ifndef ZUN_NN_NODE_FILE_TEST_UTIL_H
#define ZUN_NN_NODE_FILE_TEST_UTIL_H

// Graph-file round trips of single operator nodes: the node goes into a
// graph of its own, the graph is written in the binary graph format and read
// back through the graph reader, which rebuilds the node through the factory
// and reads its record.

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_graph.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor_shape.h"

namespace zun_test {

// A named operator node from the factory with a tensor "<name>:<port>" of
// `type` and `shape` (FLOAT32 [1] unless given) on each output port, so the
// graph has something to write for it. Owned by the caller until a graph
// takes it.
inline zun_nn_node* make_named_op_node(const std::string& name, zun_nn_op_type op, int inputs = -1,
                                       int outputs = -1, zun_nn_data_type type = ZUN_NN_FLOAT32,
                                       const zun_nn_tensor_shape& shape = {1}) {
    zun_nn_factory* factory = zun_nn_factory::get();
    zun_nn_node* node = factory->create_node(name, OP_NODE, op, inputs, outputs);
    if (node == nullptr) {
        return nullptr;
    }
    for (int i = 0; i < node->port_count(ZUN_NN_PORT_OUTPUT); ++i) {
        node->get_port(ZUN_NN_PORT_OUTPUT, i)
            ->set_tensor(factory->create_tensor(name + ":" + std::to_string(i), type, shape, zun_nn_quant()));
    }
    return node;
}

// Writes a graph that holds `nodes` (all taken over, in order) and reads the
// file back into a fresh graph; null, with a test failure recorded, when a
// step fails.
inline std::unique_ptr<zun_nn_graph> graph_file_round_trip(const std::vector<zun_nn_node*>& nodes) {
    zun_nn_factory* factory = zun_nn_factory::get();
    std::unique_ptr<zun_nn_graph> graph(factory->create_graph("written"));
    for (size_t i = 0; i < nodes.size(); ++i) {
        if (graph == nullptr || nodes[i] == nullptr || graph->add_node(nodes[i]) != ZUN_NN_SUCCESS) {
            ADD_FAILURE() << "no graph, or node " << i << " missing or not added";
            for (size_t j = i; j < nodes.size(); ++j) {
                delete nodes[j];
            }
            return nullptr;
        }
    }
    std::stringstream stream;
    if (graph->serialize(stream) != ZUN_NN_SUCCESS) {
        ADD_FAILURE() << "graph write failed";
        return nullptr;
    }
    std::unique_ptr<zun_nn_graph> back(factory->create_graph("read"));
    if (back == nullptr || back->deserialize(stream, ZUN_NN_NODE_VERSION) != ZUN_NN_SUCCESS) {
        ADD_FAILURE() << "graph read failed";
        return nullptr;
    }
    return back;
}

// The same for a graph of one node.
inline std::unique_ptr<zun_nn_graph> graph_file_round_trip(zun_nn_node* node) {
    return graph_file_round_trip(std::vector<zun_nn_node*>{node});
}

}  // namespace zun_test

#endif
