/*
 * Widens the constant operand of a fused element-wise node to the full output shape when that
 * makes the node offloadable. For each such node, broadcast asks the offload checker, swaps in a
 * widened copy and asks again; if the answer is still no, it puts back a deep copy of the original
 * constant. Tensors stay in an owning holder until a port has taken them.
 */
#include "transforms/accelerator/super_nodes/zun_nn_graph_transform_ixo_tensor_broadcast.h"

#include <memory>

#include "compiler_interface/zun_nn_compiler_internal.h"
#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/offload/vorn_offload.h"
#include "tensor_math/zun_nn_tensor_util.h"
#include "transforms/accelerator/zun_nn_accel_transform_util.h"
#include "transforms/generic/zun_nn_reduction_util.h"
#include "transforms/generic/zun_nn_transform_helper.h"

namespace {

using util = zun_nn_accel_transform_util;

// Whether the producer port feeding input `input` also feeds other ports.
bool shared_producer(const zun_nn_node& node, int input) {
    const zun_nn_port* in = node.get_port(ZUN_NN_PORT_INPUT, input);
    // An input that does not have exactly one connection has no producer to look at and counts as
    // not shared.
    const zun_nn_port* out = in != nullptr && in->pair_count() == 1 ? in->pair_port(0) : nullptr;
    return out != nullptr && out->pair_count() > 1;
}

// Puts `tensor` on both ends of the input's edge; once a port holds it, the
// ports own it.
int hand_over(zun_nn_node& node, int input, zun_nn_reduction_util::unheld_tensor& tensor) {
    const int status = zun_nn_transform_helper::replace_input_tensor(node, input, tensor.get());
    // Decided by the reference count, not the status: a failed call may still have placed the
    // tensor on one port, and the holder must then not delete it. At count 0 the holder keeps it.
    if (tensor->ref_count() > 0) {
        tensor.release();
    }
    return status;
}

}  // namespace

zun_nn_graph_transform_ixo_tensor_broadcast::zun_nn_graph_transform_ixo_tensor_broadcast(zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "const_tensor_broadcast") {
    mInfo = "Broadcast constant tensor to fit offloadability";
}

int zun_nn_graph_transform_ixo_tensor_broadcast::transform(zun_nn_graph_base& graph, zun_nn_graph_matcher&,
                                                           bool& changed) {
    if (compiler() == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    if (compiler()->get_compiling_option(IXO_TARGET_MODEL_TYPE) == 0 ||
        compiler()->get_compiling_option(IXO_CONFIG_VORN_VERSION) == 0) {
        return ZUN_NN_SUCCESS;
    }
    zun_nn_node_list nodes;
    ZUN_RETURN_IF_ERROR(
        util::get_op_nodes(graph, {FUSED_ELEM_ADD, FUSED_ELEM_SUB, FUSED_ELEM_MUL, FUSED_ELEM_DIV}, nodes));
    for (zun_nn_node* node : nodes) {
        if (node == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        ZUN_RETURN_IF_ERROR(broadcast(*node, changed));
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_ixo_tensor_broadcast::broadcast(zun_nn_node& node, bool& changed) {
    const zun_nn_tensor* a = node.get_tensor(ZUN_NN_PORT_INPUT, 0);
    const zun_nn_tensor* b = node.get_tensor(ZUN_NN_PORT_INPUT, 1);
    const zun_nn_tensor* output = node.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    if (a == nullptr || b == nullptr || output == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const std::unique_ptr<vorn_offload> checker = util::configured_offload_checker(compiler());
    if (checker == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    bool offloadable = false;
    ZUN_RETURN_IF_ERROR(util::check_offloadable(*checker, node, offloadable));
    // Nothing to do if the node already fits, if no widening is needed, or unless exactly one
    // operand is constant.
    if (offloadable || a->shape() == b->shape() || a->is_const() == b->is_const()) {
        return ZUN_NN_SUCCESS;
    }
    const int input = a->is_const() ? 0 : 1;
    const zun_nn_tensor& constant = input == 0 ? *a : *b;
    // The new tensor goes on both ends of the edge, so other consumers of the same producer port
    // would suddenly read the widened shape.
    if (!zun_nn_tensor_util::can_broadcast(constant, *output, false) || shared_producer(node, input)) {
        return ZUN_NN_SUCCESS;
    }
    zun_nn_reduction_util::unheld_tensor wide(factory().create_tensor(constant.name(), constant.get_data_type(),
                                                                      output->shape(), constant.quantization()));
    if (wide == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    ZUN_RETURN_IF_ERROR(zun_nn_tensor_util::broadcast(constant, *wide, output->shape()));
    // Broadcasting lines the dimensions up at the end: a per-channel record
    // of a constant of lower rank names its channel dimension that many
    // places further on.
    zun_nn_quant& record = wide->quantization();
    if (record.per_channel && record.axis >= 0) {
        // A constant {16, 1, 1} with axis 0, widened to {1, 16, 8, 8}, gets axis 0 + 4 - 3 = 1.
        record.axis += wide->rank() - constant.rank();
    }
    if (node.get_port(ZUN_NN_PORT_INPUT, input) == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // Copied before the swap, because the swap may delete the constant and leave nothing to
    // restore.
    zun_nn_reduction_util::unheld_tensor former = zun_nn_reduction_util::deep_copy(&constant);
    if (former == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    // From here the ports own what they hold (and delete what they let go
    // of); the constant itself may already be gone.
    ZUN_RETURN_IF_ERROR(hand_over(node, input, wide));
    // The same checker judges the node again, now with the widened tensor on its input.
    ZUN_RETURN_IF_ERROR(util::check_offloadable(*checker, node, offloadable));
    if (offloadable) {
        changed = true;
        return ZUN_NN_SUCCESS;
    }
    const int status = hand_over(node, input, former);
    // A successful restore still counts as a change, since the port now holds a different tensor
    // object. A flag set by an earlier node is kept.
    changed = changed || status == ZUN_NN_SUCCESS;
    return status;
}
