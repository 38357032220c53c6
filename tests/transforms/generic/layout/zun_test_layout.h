#ifndef ZUN_TEST_LAYOUT_H
#define ZUN_TEST_LAYOUT_H

// Shared pieces of the layout transform tests: annotations written onto
// kit nodes, and the TRANSPOSE nodes the transforms leave in a graph, built
// the way an expected graph needs them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ir/nodes/properties/zun_nn_transpose_properties.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_tensor.h"
#include "tests/common/zun_test_graph_kit.h"
#include "tests/common/zun_test_helper_nodes.h"
#include "tests/transforms/generic/movement/zun_test_movement.h"

namespace zun_test_layout {

// Sets the annotation of operator port `op_port` of the named node; false
// without that node.
inline bool annotate(zun_test_graph& g, const std::string& node, int op_port, std::vector<int32_t> order) {
    zun_nn_node* n = g[node];
    return n != nullptr && n->set_shape_annotation(op_port, zun_test::annotation(std::move(order))) == 0;
}

// A compiler-generated TRANSPOSE as the transforms make it: named `name`,
// with `id`, the permutation, and an output tensor `tensor` of that shape and
// layout. False when it cannot be made.
inline bool add_transpose(zun_test_graph& g, const std::string& name, int32_t id, std::vector<int32_t> permutation,
                          const std::string& tensor, const zun_test_tensor_desc& desc) {
    zun_nn_node* node = zun_test_add_op(g, name, id, TRANSPOSE, desc);
    auto* record = node != nullptr ? zun_test_record<zun_nn_transpose_properties>(g, name) : nullptr;
    if (record == nullptr) {
        return false;
    }
    node->compiler_generated() = true;
    record->permute_order() = std::move(permutation);
    node->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->name() = tensor;
    return true;
}

}  // namespace zun_test_layout

#endif
