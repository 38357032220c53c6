// Additions to zun_nn_transform_helper for the folds and substitutions:
// private copies of constants that other consumers still read, and node
// creation that says why it failed.

#include <memory>
#include <string>

#include "ir/zun_nn_graph.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "transforms/generic/zun_nn_transform_helper.h"

namespace {

// A deep copy that owns its bytes, keeping the original's flags but the
// graph-output mark (its port decides that).
zun_nn_tensor* owned_copy(const zun_nn_tensor& tensor) {
    // The clone starts with one set of flags and shape state, and both are then assigned from the
    // original, so the copy describes the tensor exactly as its readers saw it.
    zun_nn_tensor* copy = tensor.clone(false);
    if (copy != nullptr) {
        copy->flag() = tensor.flag() & ~ZUN_NN_TENSOR_FLAG_GRAPH_OUTPUT;
        copy->valid_shape() = tensor.valid_shape();
    }
    return copy;
}

}  // namespace

// On success `tensor` is what the input reads now, which need not be a constant: an input without
// exactly one producer, or fed by another kind of node, succeeds with its tensor untouched.
int zun_nn_transform_helper::make_constant_input_private(zun_nn_graph& graph, zun_nn_node& node, int input,
                                                         zun_nn_tensor*& tensor) {
    tensor = nullptr;
    zun_nn_port* in = node.get_port(ZUN_NN_PORT_INPUT, input);
    if (in == nullptr || in->tensor() == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    tensor = in->tensor();
    zun_nn_port* out = in->pair_count() == 1 ? in->pair_port(0) : nullptr;
    zun_nn_node* constant = out != nullptr ? out->owner() : nullptr;
    if (constant == nullptr || constant->type() != CONSTANT_NODE || out->tensor() != tensor) {
        return ZUN_NN_SUCCESS;
    }
    const bool shared = out->pair_count() > 1;
    // One reader and bytes of its own already make the constant private, so it is handed back
    // without a copy.
    if (!shared && tensor->data_ownership()) {
        return ZUN_NN_SUCCESS;
    }
    std::unique_ptr<zun_nn_tensor> copy(owned_copy(*tensor));
    if (!copy) {
        return ZUN_NN_ERR_FAILED;
    }
    if (!shared) {
        const int status = replace_output_tensor(*constant, constant->port_index(ZUN_NN_PORT_OUTPUT, out), copy.get());
        // The reference count, not the status, tells whether a port holds the copy. If one does,
        // the unique_ptr must let go; otherwise it deletes the copy and `tensor` stays the old
        // one.
        if (copy->ref_count() > 0) {
            tensor = copy.release();
        }
        return status;
    }
    // Input 1 of a node named conv gets a constant named conv_1const.
    const std::string name = node.name() + "_" + std::to_string(input) + "const";
    zun_nn_node* own = create_node(graph, name, static_cast<unsigned>(node.id()), CONSTANT_NODE, NOP, -1, -1);
    zun_nn_port* own_out = own != nullptr ? own->get_port(ZUN_NN_PORT_OUTPUT, 0) : nullptr;
    if (own_out == nullptr) {
        if (own != nullptr) {
            remove_node_with_edges(graph, *own);
        }
        return ZUN_NN_ERR_FAILED;
    }
    own_out->set_tensor(copy.get());
    tensor = copy.release();
    // Only this input's edge leaves the shared constant, so its other readers keep theirs. The new
    // edge is added even if the removal failed, and the two statuses are ORed.
    int status = graph.remove_edge(*constant, constant->port_index(ZUN_NN_PORT_OUTPUT, out), node, input);
    status |= graph.add_edge(*own_out, *in);
    return status;
}
