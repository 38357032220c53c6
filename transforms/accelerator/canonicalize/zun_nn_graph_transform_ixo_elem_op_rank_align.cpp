#include "transforms/accelerator/canonicalize/zun_nn_graph_transform_ixo_elem_op_rank_align.h"

#include <cstddef>
#include <cstdint>
#include <vector>

#include "compiler_interface/zun_nn_compiler_internal.h"
#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "transforms/accelerator/zun_nn_accel_transform_util.h"
#include "transforms/generic/zun_nn_transform_helper.h"

namespace {

// Aligned at their last dimensions, each pair of sizes holds a 1 or two equal
// sizes (`high` is the longer shape).
bool broadcasts(const zun_nn_tensor_shape& high, const zun_nn_tensor_shape& low) {
    const size_t d = high.size() - low.size();
    for (size_t i = 0; i < low.size(); ++i) {
        const int32_t h = high[d + i];
        if (h != 1 && low[i] != 1 && h != low[i]) {
            return false;
        }
    }
    return true;
}

bool is_one_element_constant(const zun_nn_tensor& tensor) { return tensor.is_const() && tensor.num_elements() == 1; }

}  // namespace

zun_nn_graph_transform_ixo_elem_op_rank_align::zun_nn_graph_transform_ixo_elem_op_rank_align(zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "elem_op_rank_align") {
    mInfo = "Expand tensor rank to be same with the other";
}

int zun_nn_graph_transform_ixo_elem_op_rank_align::transform(zun_nn_graph_base& graph,
                                                             zun_nn_graph_matcher& /*matcher*/, bool& changed) {
    if (compiler() == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    if (compiler()->get_compiling_option(IXO_TARGET_MODEL_TYPE) == 0 ||
        compiler()->get_compiling_option(IXO_CONFIG_VORN_VERSION) == 0) {
        return ZUN_NN_SUCCESS;
    }
    zun_nn_node_list nodes;
    ZUN_RETURN_IF_ERROR(zun_nn_accel_transform_util::get_op_nodes(
        graph, {ELEMENTWISE_ADD, ELEMENTWISE_SUB, ELEMENTWISE_MUL, ELEMENTWISE_DIV}, nodes));
    for (zun_nn_node* node : nodes) {
        if (node == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        ZUN_RETURN_IF_ERROR(align_input_rank(graph, *node, changed));
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_ixo_elem_op_rank_align::align_input_rank(zun_nn_graph_base& graph, zun_nn_node& node,
                                                                    bool& changed) {
    zun_nn_tensor* a = node.get_tensor(ZUN_NN_PORT_INPUT, 0);
    zun_nn_tensor* b = node.get_tensor(ZUN_NN_PORT_INPUT, 1);
    if (a == nullptr || b == nullptr || node.get_tensor(ZUN_NN_PORT_OUTPUT, 0) == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // Two activations are aligned too: the layout choice gives every
    // operand of rank above 1 one common layout, which a lower rank cannot
    // take.
    if (a->rank() == b->rank() || is_one_element_constant(*a) || is_one_element_constant(*b)) {
        return ZUN_NN_SUCCESS;
    }
    const bool b_lower = b->rank() < a->rank();
    zun_nn_tensor* high = b_lower ? a : b;
    zun_nn_tensor* low = b_lower ? b : a;
    if (!broadcasts(high->shape(), low->shape())) {
        return ZUN_NN_SUCCESS;
    }
    const int added = high->rank() - low->rank();
    std::vector<int32_t> axes;
    for (int i = 0; i < added; ++i) {
        axes.push_back(i);
    }
    const int input = b_lower ? 1 : 0;
    const int status = zun_nn_transform_helper::insert_squeeze_unsqueeze_before(graph, node, input, axes, {}, false);
    if (status != ZUN_NN_SUCCESS) {
        return status;
    }
    low->storage().layout.set_default(low->rank());
    zun_nn_tensor* aligned = node.get_tensor(ZUN_NN_PORT_INPUT, input);
    // The unsqueeze's output starts as a copy of its input, storage order
    // included: an order of the lower rank names dimensions the tensor no
    // longer has, and the rewrites that move the unsqueeze hand it on to
    // the producers' outputs.
    if (aligned != nullptr && aligned->storage().layout.order.size() != static_cast<size_t>(aligned->rank())) {
        zun_nn_data_layout& layout = aligned->storage().layout;
        const int32_t bits = layout.element_bits;
        layout.set_default(aligned->rank());
        layout.element_bits = bits;
    }
    // The leading ones push the channel dimension of a per-channel record
    // as far on as they push the dimension itself.
    if (aligned != nullptr && aligned->quantization().per_channel && aligned->quantization().axis >= 0) {
        aligned->quantization().axis += added;
    }
    changed = true;
    return ZUN_NN_SUCCESS;
}
