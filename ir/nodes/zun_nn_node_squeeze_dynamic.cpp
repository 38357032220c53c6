/*
 * Resolves the squeeze axes afresh on each shape inference call, from the axes tensor when one is
 * connected and otherwise from the input shape, then applies the squeeze node's shared shape rule.
 */
#include "ir/nodes/zun_nn_node_squeeze_dynamic.h"

#include <vector>

#include "ir/nodes/zun_nn_node_squeeze.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"

zun_nn_node_squeeze_dynamic::zun_nn_node_squeeze_dynamic() : zun_nn_node_dynamic_axes(SQUEEZE_DYNAMIC) {}

zun_nn_node_squeeze_dynamic::~zun_nn_node_squeeze_dynamic() = default;

int zun_nn_node_squeeze_dynamic::apply_axes(const zun_nn_tensor& input, const zun_nn_tensor* axes_tensor,
                                            zun_nn_tensor& output, bool& changed) {
    if (!input.valid_shape()) {
        return output.valid_shape() ? ZUN_NN_SUCCESS : ZUN_NN_ERR_NOT_READY;
    }
    std::vector<int> axes;
    if (axes_tensor != nullptr) {
        ZUN_RETURN_IF_ERROR(zun_nn_node_squeeze::read_axes_input(*axes_tensor, axes));
    } else {
        // Shape {1, 3, 1} gives axes {0, 2}; {1, 1} gives {0}.
        axes = zun_nn_node_squeeze::default_squeeze_axes(input.shape());
    }
    return zun_nn_node_squeeze::infer_shape_common(axes, &input, &output, changed);
}
