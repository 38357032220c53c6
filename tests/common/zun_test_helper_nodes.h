#ifndef ZUN_TEST_HELPER_NODES_H
#define ZUN_TEST_HELPER_NODES_H

// Nodes with hand-picked ports, operator ports and annotations for the graph
// helper tests, and log capture at any level.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/zun_nn_test_node.h"
#include "common/zun_test_tensors.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_shape_annotation.h"

namespace zun_test {

using test_node_ptr = std::unique_ptr<zun_nn_test_node>;

// An operator node of `op` with that many input and output ports (init()
// run) and the given operator ports.
inline test_node_ptr make_test_node(zun_nn_op_type op, size_t inputs, size_t outputs,
                                    const std::vector<zun_nn_op_port>& op_ports = {}) {
    auto node = std::make_unique<zun_nn_test_node>(OP_NODE, op, inputs, outputs);
    if (node->init() != 0) {
        return nullptr;
    }
    node->set_op_ports(op_ports);
    return node;
}

// Hands the tensor to the node's port (which then holds it); the raw pointer.
inline zun_nn_tensor* put(zun_nn_node& node, zun_nn_port_type type, int index, tensor_ptr tensor) {
    zun_nn_tensor* raw = tensor.release();
    node.get_port(type, index)->set_tensor(raw);
    return raw;
}

inline zun_nn_shape_annotation annotation(std::vector<int32_t> order) {
    zun_nn_shape_annotation a;
    a.order = std::move(order);
    return a;
}

// What `body` logs at `level` or above.
template <typename F>
std::string log_at(unsigned level, F body) {
    const unsigned saved = zun_nn_logging::level();
    zun_nn_logging::set_level(level);
    ::testing::internal::CaptureStdout();
    body();
    std::string text = ::testing::internal::GetCapturedStdout();
    zun_nn_logging::set_level(saved);
    return text;
}

inline bool has_text(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

}  // namespace zun_test

#endif
