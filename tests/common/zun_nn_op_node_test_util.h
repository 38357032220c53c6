#ifndef ZUN_NN_OP_NODE_TEST_UTIL_H
#define ZUN_NN_OP_NODE_TEST_UTIL_H

// Helpers for operator node tests: nodes from the factory, tensors attached
// to their ports, captured error logs, byte strings and node-record round
// trips.

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>
#include <utility>

#include "common/zun_test_tensors.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_graph.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"

namespace zun_test {

using node_ptr = std::unique_ptr<zun_nn_node>;

// An operator node of `op` from the factory (constructor and init() run).
inline node_ptr make_op_node(zun_nn_op_type op, int inputs = 1, int outputs = 1) {
    return node_ptr(zun_nn_factory::get()->create_node(OP_NODE, op, inputs, outputs));
}

// As make_op_node, with the port counts the operator has by default.
inline node_ptr make_default_op_node(zun_nn_op_type op) { return make_op_node(op, -1, -1); }

// Hands the tensor to the port (which then owns it); the raw pointer.
inline zun_nn_tensor* attach(zun_nn_node& node, zun_nn_port_type type, int index, tensor_ptr tensor) {
    zun_nn_tensor* raw = tensor.release();
    node.get_port(type, index)->set_tensor(raw);
    return raw;
}

inline zun_nn_tensor* attach_input(zun_nn_node& node, int index, tensor_ptr tensor) {
    return attach(node, ZUN_NN_PORT_INPUT, index, std::move(tensor));
}

inline zun_nn_tensor* attach_output(zun_nn_node& node, tensor_ptr tensor, int index = 0) {
    return attach(node, ZUN_NN_PORT_OUTPUT, index, std::move(tensor));
}

// An input of that shape without data, for shape rules.
inline zun_nn_tensor* attach_empty_input(zun_nn_node& node, int index, const zun_nn_tensor_shape& shape,
                                         zun_nn_data_type type = ZUN_NN_FLOAT32) {
    return attach_input(node, index, make_empty_tensor(type, shape));
}

// An output tensor whose shape is still to be inferred.
inline zun_nn_tensor* attach_unknown_output(zun_nn_node& node, zun_nn_data_type type = ZUN_NN_FLOAT32,
                                            int index = 0, const zun_nn_quant& quant = zun_nn_quant()) {
    zun_nn_tensor* out = attach_output(node, make_empty_tensor(type, {}, quant), index);
    out->valid_shape() = false;
    return out;
}

// Marks a tensor the way a constant node's port would.
inline zun_nn_tensor* as_constant(zun_nn_tensor* t) {
    t->flag() |= ZUN_NN_TENSOR_FLAG_CONSTANT;
    return t;
}

inline bool is_constant(const zun_nn_tensor& t) { return (t.flag() & ZUN_NN_TENSOR_FLAG_CONSTANT) != 0; }

// What `body` writes to standard output, logging at error level (or at
// `level`).
template <typename F>
std::string captured_log(F body, unsigned level = zun_nn_logging::LEVEL_ERROR) {
    const unsigned saved = zun_nn_logging::level();
    zun_nn_logging::set_level(level);
    ::testing::internal::CaptureStdout();
    body();
    std::string text = ::testing::internal::GetCapturedStdout();
    zun_nn_logging::set_level(saved);
    return text;
}

inline bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

inline std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) {
        out.push_back(static_cast<char>(v));
    }
    return out;
}

// Writes the node record of `node` and reads it into a fresh node of the same
// operator and port counts from the factory, as the graph reader does.
inline node_ptr node_record_round_trip(zun_nn_node& node) {
    std::stringstream stream;
    EXPECT_EQ(node.serialize(stream), ZUN_NN_SUCCESS);
    node_ptr read = make_op_node(node.op_type(), node.port_count(ZUN_NN_PORT_INPUT),
                                 node.port_count(ZUN_NN_PORT_OUTPUT));
    if (read == nullptr) {
        return nullptr;
    }
    EXPECT_EQ(read->deserialize(stream, ZUN_NN_NODE_VERSION), ZUN_NN_SUCCESS);
    EXPECT_EQ(stream.peek(), std::char_traits<char>::eof());
    return read;
}

// Saves a graph that holds only `node` (the graph takes it; every output port
// gets a FLOAT32 [1] tensor when it has none) in the binary graph format and
// reads the file into a new graph; the node read back, owned by `read_graph`,
// or null.
inline zun_nn_node* graph_file_round_trip(node_ptr node, std::unique_ptr<zun_nn_graph>& read_graph) {
    zun_nn_factory* factory = zun_nn_factory::get();
    std::unique_ptr<zun_nn_graph> graph(factory->create_graph("round_trip"));
    read_graph.reset(factory->create_graph("read"));
    if (graph == nullptr || read_graph == nullptr) {
        return nullptr;
    }
    const zun_nn_op_type op = node->op_type();
    for (int i = 0; i < node->port_count(ZUN_NN_PORT_OUTPUT); ++i) {
        if (node->get_tensor(ZUN_NN_PORT_OUTPUT, i) == nullptr) {
            attach(*node, ZUN_NN_PORT_OUTPUT, i, make_empty_tensor(ZUN_NN_FLOAT32, {1}));
        }
    }
    EXPECT_EQ(graph->add_node(node.release()), ZUN_NN_SUCCESS);
    std::stringstream file;
    EXPECT_EQ(graph->serialize(file), ZUN_NN_SUCCESS);
    EXPECT_EQ(read_graph->deserialize(file, ZUN_NN_NODE_VERSION), ZUN_NN_SUCCESS);
    zun_nn_node_list nodes;
    read_graph->get_op_nodes(nodes, op);
    EXPECT_EQ(nodes.size(), 1u);
    return nodes.size() == 1 ? nodes.front() : nullptr;
}

}  // namespace zun_test

#endif
