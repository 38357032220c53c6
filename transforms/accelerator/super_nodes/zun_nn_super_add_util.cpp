/*
 * Puts a fused addition in the place of a single node: the addition takes over that node's id and
 * output tensor, and a generated constant supplies zero on input 1. The work runs in two stages.
 * First both new nodes are made, put in the graph under guards and filled in by the caller's
 * configure function; a failure there makes the guards take them out again. Then the guards are
 * told to keep the nodes and the edges are rewired, which is not undone.
 */
#include "transforms/accelerator/super_nodes/zun_nn_super_add_util.h"

#include <string>

#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_refusal.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tensor_math/zun_nn_tensor_util.h"
#include "transforms/accelerator/zun_nn_accel_transform_util.h"
#include "transforms/generic/zun_nn_generated_node_guard.h"
#include "transforms/generic/zun_nn_transform_helper.h"

namespace {

using util = zun_nn_accel_transform_util;

// A one-element zero on the grid of `input` (offset 0), set on the constant's
// output port.
int attach_zero(zun_nn_node& constant, const zun_nn_tensor& input, bool keep_input_sign) {
    util::unheld_tensor zero(zun_nn_tensor_util::zeros({1}, input.get_data_type()));
    if (zero == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    // With offset 0 the stored code 0 stands for real 0 at whatever scale the input has, so adding
    // it leaves the input's value as it was.
    const zun_nn_quant& from = input.quantization();
    zero->quantization() =
        zun_nn_quant(from.type, from.encoding.scale, 0, keep_input_sign ? from.is_signed : true, false);
    zero->valid_shape() = true;
    // release() must follow a successful hand-over: before it, an early return still deletes the
    // tensor, and without it the holder would delete a tensor the port uses.
    ZUN_RETURN_IF_ERROR(zun_nn_transform_helper::replace_output_tensor(constant, 0, zero.get()));
    zero.release();
    return ZUN_NN_SUCCESS;
}

}  // namespace

int zun_nn_super_add_util::replace_with_zero_add(zun_nn_factory& factory, zun_nn_graph_base& graph,
                                                 zun_nn_node& node, int no_node_status, bool keep_input_sign,
                                                 const configure_fn& configure) {
    const zun_nn_tensor* input = node.get_tensor(ZUN_NN_PORT_INPUT, 0);
    zun_nn_tensor* output = node.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    if (input == nullptr || output == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    zun_nn_node* made = factory.create_node(OP_NODE, FUSED_ELEM_ADD, -1, -1);
    if (made == nullptr) {
        return no_node_status;
    }
    zun_nn_node* super_add = nullptr;
    ZUN_RETURN_IF_ERROR(util::adopt_generated_node(graph, made, super_add));
    zun_nn_generated_node_guard super_guard(graph, super_add);
    if (super_add->get_port(ZUN_NN_PORT_INPUT, 1) == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    super_add->id() = node.id();
    super_add->name() = "super_add_" + node.name();
    zun_nn_refusal::stand_for(*super_add, node);
    ZUN_RETURN_IF_ERROR(zun_nn_transform_helper::replace_output_tensor(*super_add, 0, output));

    zun_nn_node* constant = nullptr;
    ZUN_RETURN_IF_ERROR(util::adopt_generated_node(graph, factory.create_node(CONSTANT_NODE, NOP, -1, -1), constant));
    zun_nn_generated_node_guard constant_guard(graph, constant);
    if (constant->get_port(ZUN_NN_PORT_OUTPUT, 0) == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    ZUN_RETURN_IF_ERROR(attach_zero(*constant, *input, keep_input_sign));
    // configure runs while no edge has been added to the addition here, and before the guards let
    // go, so its failure still undoes both nodes.
    ZUN_RETURN_IF_ERROR(configure(*super_add));
    super_guard.keep();
    constant_guard.keep();

    // From here each step runs whatever the one before returned. The statuses are ORed, so two
    // different failures can merge: 1 and 5 give 5.
    int status = graph.add_edge(*constant, 0, *super_add, 1);
    status |= zun_nn_transform_helper::inject_node_after(graph, node, node.children(-1), *super_add, 0, 0);
    // A refused bypass still takes X out: its consumers already read the
    // new node, and X must not stay behind holding edges.
    status |= zun_nn_transform_helper::bypass_node(graph, node);
    status |= zun_nn_transform_helper::remove_node_with_edges(graph, node);
    return status;
}
