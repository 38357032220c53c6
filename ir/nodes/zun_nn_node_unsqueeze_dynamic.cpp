/*
 * Reads the positions of an unsqueeze out of a constant tensor and applies the rule the fixed-axes
 * operator uses, so both infer shapes alike.
 */
#include "ir/nodes/zun_nn_node_unsqueeze_dynamic.h"

#include <vector>

#include "ir/nodes/zun_nn_node_squeeze.h"
#include "ir/nodes/zun_nn_node_unsqueeze.h"
#include "ir/zun_nn_status.h"

zun_nn_node_unsqueeze_dynamic::zun_nn_node_unsqueeze_dynamic() : zun_nn_node_dynamic_axes(UNSQUEEZE_DYNAMIC) {}

zun_nn_node_unsqueeze_dynamic::~zun_nn_node_unsqueeze_dynamic() = default;

int zun_nn_node_unsqueeze_dynamic::apply_axes(const zun_nn_tensor& input, const zun_nn_tensor* axes_tensor,
                                              zun_nn_tensor& output, bool& changed) {
    if (axes_tensor == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // The rule rewrites its list in place, so it gets this local copy.
    std::vector<int> axes;
    ZUN_RETURN_IF_ERROR(zun_nn_node_squeeze::read_axes_input(*axes_tensor, axes));
    return zun_nn_node_unsqueeze::infer_unsqueeze_shape(axes, &input, &output, changed);
}
