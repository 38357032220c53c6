/*
 * Runs each rank-2 layer norm on rank 3 by editing the graph around it, one node at a time. The
 * order of the three steps counts: the unsqueeze goes in and the shape inference runs while the
 * axis still has its rank-2 value, then the axis is shifted, and last the squeeze is built from
 * the output shape as it stands after the inference. Both insertions share one axis list, and each
 * wrapped tensor passes the same rank check before its layout is reset.
 */
#include "transforms/accelerator/canonicalize/zun_nn_graph_transform_ixo_convert_2d_layernorm_to_3d.h"

#include <cstdint>
#include <string>
#include <vector>

#include "ir/nodes/properties/zun_nn_layernorm_properties.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "transforms/accelerator/canonicalize/zun_nn_canonicalize_util.h"
#include "transforms/generic/zun_nn_transform_helper.h"

namespace {

using helper = zun_nn_transform_helper;

constexpr int kRank = 2;
constexpr int kWrappedRank = 3;
// Used by the unsqueeze and the squeeze alike, so the dimension added in front is the one removed
// behind and consumers see the former shape.
const std::vector<int32_t> kLeadingAxis = {0};

// 5 with `message` unless the tensor has the wrapped rank; then it takes the
// plain layout of that rank.
int take_plain_layout(zun_nn_tensor* tensor, const char* message) {
    // A missing tensor logs the same message as a wrong rank, so the text alone does not tell the
    // two apart.
    if (tensor == nullptr || tensor->rank() != kWrappedRank) {
        zun_nn_logging::error(std::string(message));
        return ZUN_NN_ERR_INVALID;
    }
    tensor->storage().layout.set_default(kWrappedRank);
    return ZUN_NN_SUCCESS;
}

}  // namespace

zun_nn_graph_transform_ixo_convert_2d_layernorm_to_3d::zun_nn_graph_transform_ixo_convert_2d_layernorm_to_3d(
    zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "2d_layernorm_to_3d") {
    mInfo = "convert 2d layernorm to 3d";
}

int zun_nn_graph_transform_ixo_convert_2d_layernorm_to_3d::transform(zun_nn_graph_base& graph,
                                                                     zun_nn_graph_matcher& /*matcher*/,
                                                                     bool& changed) {
    return zun_nn_canonicalize_util::for_each_of_rank(graph, {LAYERNORM}, kRank, [&](zun_nn_node& node) -> int {
        ZUN_RETURN_IF_ERROR(handle_input_dims(node, graph));
        // The axis is refused only once the squeeze is in place too.
        const int axis = handle_properties(node);
        // Here axis is a status, not an axis number. Being an operand of the OR,
        // handle_output_dims runs even when the axis was refused, and a failure of either one ends
        // the pass.
        ZUN_RETURN_IF_ERROR(axis | handle_output_dims(node, graph));
        changed = true;
        return ZUN_NN_SUCCESS;
    });
}

int zun_nn_graph_transform_ixo_convert_2d_layernorm_to_3d::handle_input_dims(zun_nn_node& node,
                                                                             zun_nn_graph_base& graph) {
    const zun_nn_tensor* input = node.get_tensor(ZUN_NN_PORT_INPUT, 0);
    if (input == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const int inserted = helper::insert_squeeze_unsqueeze_before(graph, node, 0, kLeadingAxis, input->shape(), false);
    if (inserted != ZUN_NN_SUCCESS) {
        zun_nn_logging::error("insert unsqueeze before layernorm 2d failed");
        return inserted;
    }
    if (node.get_tensor(ZUN_NN_PORT_OUTPUT, 0) == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const int inferred = zun_nn_canonicalize_util::reinfer_output(node);
    // The tensor is fetched again because input 0 is now the unsqueeze's result. A failed check
    // here takes precedence over the inference's status.
    ZUN_RETURN_IF_ERROR(take_plain_layout(node.get_tensor(ZUN_NN_PORT_INPUT, 0), "Invalid input rank!\n"));
    return inferred;
}

int zun_nn_graph_transform_ixo_convert_2d_layernorm_to_3d::handle_properties(zun_nn_node& node) {
    auto* record = dynamic_cast<zun_nn_layernorm_properties*>(node.properties());
    if (record == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const int axis = record->get_axis();
    // The leading 1 moves the dimensions one place on: axis 0 of [4, 10] becomes axis 1 of [1, 4,
    // 10].
    if (axis >= kRank) {
        zun_nn_logging::error("invalid layernorm axis value: %d", axis);
        return ZUN_NN_ERR_INVALID;
    }
    record->set_axis(axis + 1);
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_ixo_convert_2d_layernorm_to_3d::handle_output_dims(zun_nn_node& node,
                                                                              zun_nn_graph_base& graph) {
    const zun_nn_tensor* output = node.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    // Within transform a missing output has already been refused by handle_input_dims, so this
    // success concerns direct calls.
    if (output == nullptr) {
        return ZUN_NN_SUCCESS;
    }
    // Held by value, so the inserter gets the shape as read here whatever it does to the tensor.
    const zun_nn_tensor_shape shape = output->shape();
    const int inserted = helper::insert_squeeze_unsqueeze_after(graph, node, 0, kLeadingAxis, shape, true);
    if (inserted != ZUN_NN_SUCCESS) {
        zun_nn_logging::error("insert squeeze after layernorm 2d failed");
        return inserted;
    }
    return take_plain_layout(node.get_tensor(ZUN_NN_PORT_OUTPUT, 0), "Invalid output rank!\n");
}
