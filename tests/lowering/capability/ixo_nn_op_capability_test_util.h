#ifndef IXO_NN_OP_CAPABILITY_TEST_UTIL_H
#define IXO_NN_OP_CAPABILITY_TEST_UTIL_H

// Nodes with typed, shaped and laid-out tensors and an implementation
// number, for the layout requirement tests.

#include <cstdint>
#include <string>
#include <vector>

#include "common/zun_nn_op_node_test_util.h"
#include "common/zun_test_helper_nodes.h"
#include "common/zun_test_layouts.h"
#include "common/zun_test_tensors.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_shape_annotation.h"
#include "lowering/capability/ixo_nn_op_capability.h"
#include "lowering/zun_nn_target_info_ixo.h"

namespace zun_test {

// Sets the implementation number of a factory node's accelerator annotation.
inline void set_impl(zun_nn_node& node, uint32_t implementation) {
    auto* info = dynamic_cast<zun_nn_target_info_ixo*>(node.target_info());
    ASSERT_NE(info, nullptr);
    info->set_implementation(implementation);
}

// A factory node of `op` with the implementation number set.
inline node_ptr make_impl_node(zun_nn_op_type op, uint32_t implementation, int inputs = 1, int outputs = 1) {
    node_ptr node = make_op_node(op, inputs, outputs);
    if (node != nullptr) {
        set_impl(*node, implementation);
    }
    return node;
}

// Attaches a tensor without data (an activation) of that type, shape and
// storage layout; the default layout of its rank with the type's bit width
// when none is given.
inline zun_nn_tensor* put_tensor(zun_nn_node& node, zun_nn_port_type side, int index, zun_nn_data_type type,
                                 const zun_nn_tensor_shape& shape) {
    return attach(node, side, index, make_empty_tensor(type, shape));
}
inline zun_nn_tensor* put_tensor(zun_nn_node& node, zun_nn_port_type side, int index, zun_nn_data_type type,
                                 const zun_nn_tensor_shape& shape, const zun_nn_data_layout& layout) {
    zun_nn_tensor* tensor = put_tensor(node, side, index, type, shape);
    tensor->storage().layout = layout;
    return tensor;
}

// A tensor to attach: port side and index, type and shape.
struct port_tensor {
    zun_nn_port_type side;
    int index;
    zun_nn_data_type type;
    zun_nn_tensor_shape shape;
};
constexpr zun_nn_port_type IN = ZUN_NN_PORT_INPUT;
constexpr zun_nn_port_type OUT = ZUN_NN_PORT_OUTPUT;

inline void put_tensors(zun_nn_node& node, const std::vector<port_tensor>& tensors) {
    for (const port_tensor& t : tensors) {
        put_tensor(node, t.side, t.index, t.type, t.shape);
    }
}

// A factory node of `op` with the implementation number and the tensors of
// both lists (operands a test family shares, then the test's own).
inline node_ptr node_with(zun_nn_op_type op, uint32_t implementation, const std::vector<port_tensor>& shared,
                          const std::vector<port_tensor>& own = {}) {
    node_ptr node = make_impl_node(op, implementation);
    put_tensors(*node, shared);
    put_tensors(*node, own);
    return node;
}

// Layouts most tests use: four dimensions in logical order, channels
// innermost, and channels innermost in blocks of 8 (all of 8-bit elements).
inline const zun_nn_data_layout kPlain4 = layout_of({0, 1, 2, 3}, 0, 8);
inline const zun_nn_data_layout kLast4 = layout_of({0, 3, 2, 1}, 0, 8);
inline const zun_nn_data_layout kBlocked8 = layout_of({0, 3, 2, 1}, 8, 8);

// Identity annotations of `rank` entries on the node's first `op_ports`
// operator ports, so that logical dimensions are tensor dimensions.
inline void annotate_identity(zun_nn_node& node, int op_ports, int rank = 4) {
    zun_nn_shape_annotation identity;
    identity.set_default(rank);
    for (int i = 0; i < op_ports; ++i) {
        node.set_shape_annotation(i, identity);
    }
}

// The requirement a node gets, with its status and what it logged.
struct required {
    int status = -1;
    zun_nn_layout_requirement layouts;
    std::string log;
    std::string inputs() const { return describe(layouts.inputs); }
    std::string outputs() const { return describe(layouts.outputs); }
};

inline required require(const zun_nn_node& node, bool flag = false) {
    required r;
    r.status = ixo_nn_op_capability::get_required_layout(node, r.layouts, flag);
    return r;
}

// The same, keeping the messages logged at `level` or above.
inline required require_logged(const zun_nn_node& node, unsigned level, bool flag = false) {
    required r;
    r.log = log_at(level, [&] { r.status = ixo_nn_op_capability::get_required_layout(node, r.layouts, flag); });
    return r;
}

}  // namespace zun_test

#endif
