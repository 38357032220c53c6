/*
 * Revises, in one pass along the execution order, which small operations stay on the accelerator.
 * A softmax is decided from its own row size; an add, a subtract or an in-place NOP also depends
 * on the nearest nodes on both sides that are not in-place NOPs. Each decision is written to the
 * node's target information at once, so later nodes are judged against neighbours that may already
 * have been revised.
 */
#include "compiler/stages/zun_nn_compiler_offload_adjust.h"

#include "compiler_interface/zun_nn_compiler_property.h"
#include "compiler_interface/zun_nn_compiler_stage_util.h"
#include "ir/zun_nn_graph_traverser_base.h"
#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/ixo_nn_helper.h"
#include "lowering/limits/vorn_limits.h"
#include "lowering/zun_nn_target_info_ixo.h"

namespace {

// The version whose limits give the thresholds.
constexpr int kLimitsVersion = 4;

// An operation sent back from the accelerator gets this number.
constexpr uint32_t IMPL_SOFTWARE = 1;
// An in-place NOP that the accelerator runs.
constexpr uint32_t IMPL_NOP_OFFLOADED = 2;

}  // namespace

zun_nn_compiler_offload_adjust::zun_nn_compiler_offload_adjust(zun_nn_compiler_internal& compiler)
    : zun_nn_compiler_stage(compiler, "offload_adjust") {}

zun_nn_compiler_offload_adjust::~zun_nn_compiler_offload_adjust() = default;

int zun_nn_compiler_offload_adjust::compile(zun_nn_graph_base& /*graph*/) {
    // Tested before the limits and the order are fetched, so a compilation that skips the stage
    // does not fail when either is missing.
    if (compiler().get_compiling_option(IXO_CONFIG_VORN_VERSION) == 0 ||
        compiler().get_compiling_option(IXO_CONFIG_FORCE_OFFLOAD_ALL) != 0) {
        return ZUN_NN_SUCCESS;
    }
    const vorn_limits* limits = vorn_limits::get_vorn_limits(kLimitsVersion);
    zun_nn_graph_traverser_base* order = compiler().get_graph_traverser();
    if (limits == nullptr || order == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    for (int i = 0; i < order->count(); ++i) {
        zun_nn_node* node = (*order)[i];
        if (node == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        zun_nn_node* prev = nullptr;
        zun_nn_node* next = nullptr;
        switch (node->op_type()) {
            case FUSED_ELEM_ADD:
            case FUSED_ELEM_SUB:
                // Both neighbours are demanded before the node's own state is looked at, so an add
                // at the first or last position ends the pass with 5 even when it already runs in
                // software.
                ZUN_RETURN_IF_ERROR(neighbours(*order, i, prev, next));
                ZUN_RETURN_IF_ERROR(
                    adjust_elementwise_node_impl(*node, prev, next, limits->get_add_min_element_size_threshold()));
                break;
            case NOP:
                ZUN_RETURN_IF_ERROR(adjust_nop(*node, *order, i));
                break;
            case SOFTMAX:
                ZUN_RETURN_IF_ERROR(
                    adjust_softmax_node_impl(*node, limits->get_softmax_min_element_per_row_threshold()));
                break;
            default:
                break;
        }
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_compiler_offload_adjust::adjust_nop(zun_nn_node& node, zun_nn_graph_traverser_base& order, int i) {
    zun_nn_target_info_ixo* info = zun_nn_compiler_stage_util::target_info(node);
    if (info == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // A NOP that is not in place returns before its neighbours are asked for, so it may stand at
    // either end of the order.
    if (!info->inplace()) {
        return ZUN_NN_SUCCESS;
    }
    zun_nn_node* prev = nullptr;
    zun_nn_node* next = nullptr;
    ZUN_RETURN_IF_ERROR(neighbours(order, i, prev, next));
    if (is_neighbor_offloadable(prev, next)) {
        info->set_implementation(IMPL_NOP_OFFLOADED);  // a mark only: its status does not matter
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_compiler_offload_adjust::neighbours(zun_nn_graph_traverser_base& order, int i, zun_nn_node*& prev,
                                               zun_nn_node*& next) {
    prev = get_exe_node_prev(order, i);
    next = get_exe_node_next(order, i);
    return prev != nullptr && next != nullptr ? ZUN_NN_SUCCESS : ZUN_NN_ERR_INVALID;
}

zun_nn_node* zun_nn_compiler_offload_adjust::get_exe_node_prev(zun_nn_graph_traverser_base& order, int i) {
    // The loop's own bounds do not cover this: for i equal to count(), i - 1 is a valid position
    // and the last node would come back as a neighbour.
    return i >= 0 && i < order.count() ? neighbour(order, i - 1, -1) : nullptr;
}

zun_nn_node* zun_nn_compiler_offload_adjust::get_exe_node_next(zun_nn_graph_traverser_base& order, int i) {
    return i >= 0 && i < order.count() ? neighbour(order, i + 1, 1) : nullptr;
}

zun_nn_node* zun_nn_compiler_offload_adjust::neighbour(zun_nn_graph_traverser_base& order, int from, int step) {
    zun_nn_node* last = nullptr;
    // In the order in, a, NOP, NOP, b with both NOPs in place, the search back from b starts at
    // position 3, passes 3 and 2 and returns a at position 1. For the node at position 0 `from` is
    // -1, the loop does not run and the result is null.
    for (int j = from; j >= 0 && j < order.count(); j += step) {
        last = order[j];
        // A null entry ends the search as well, and neighbours() then reports it as a missing
        // neighbour.
        if (last == nullptr || !ixo_nn_helper::is_inplace_nop(*last)) {
            return last;
        }
    }
    return last;
}

bool zun_nn_compiler_offload_adjust::is_neighbor_offloadable(const zun_nn_node* a, const zun_nn_node* b) {
    return (a != nullptr && ixo_nn_helper::is_offloaded(*a)) || (b != nullptr && ixo_nn_helper::is_offloaded(*b));
}

int zun_nn_compiler_offload_adjust::adjust_elementwise_node_impl(zun_nn_node& node, const zun_nn_node* prev,
                                                                 const zun_nn_node* next, int threshold) {
    if (!ixo_nn_helper::is_offloaded(node)) {
        return ZUN_NN_SUCCESS;
    }
    const zun_nn_tensor* output = node.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    if (output == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // With a threshold of 40, an add of 40 elements between two software nodes goes to software,
    // while one of 41 elements, or one of 40 beside an offloaded node, stays.
    if (static_cast<int64_t>(output->num_elements()) > threshold || is_neighbor_offloadable(prev, next)) {
        return ZUN_NN_SUCCESS;
    }
    return set_default_sw_impl(node);
}

int zun_nn_compiler_offload_adjust::adjust_softmax_node_impl(zun_nn_node& node, int threshold) {
    if (!ixo_nn_helper::is_offloaded(node)) {
        return ZUN_NN_SUCCESS;
    }
    int row = 0;
    ZUN_RETURN_IF_ERROR(zun_nn_helper::get_softmax_K(node, row));
    // The limit itself stays offloaded, unlike for the add: with a threshold of 256, a row of 255
    // goes to software and a row of 256 does not.
    return row < threshold ? set_default_sw_impl(node) : ZUN_NN_SUCCESS;
}

int zun_nn_compiler_offload_adjust::set_default_sw_impl(zun_nn_node& node) {
    zun_nn_target_info_ixo* info = zun_nn_compiler_stage_util::target_info(node);
    // The status is passed up, so a failure to set the number ends the pass, unlike the mark in
    // adjust_nop.
    return info != nullptr ? info->set_implementation(IMPL_SOFTWARE) : ZUN_NN_ERR_INVALID;
}
