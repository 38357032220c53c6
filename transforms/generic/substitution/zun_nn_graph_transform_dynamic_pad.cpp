#include "transforms/generic/substitution/zun_nn_graph_transform_dynamic_pad.h"

#include "ir/nodes/zun_nn_node_pad_dynamic.h"
#include "ir/nodes/properties/zun_nn_pad_properties.h"
#include "ir/zun_nn_shape_annotation.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "ir/zun_nn_tensor_accessor.h"
#include "transforms/generic/substitution/zun_nn_substitution_util.h"
#include "transforms/generic/zun_nn_transform_helper.h"

namespace {

using util = zun_nn_substitution_util;

// Op ports of the two nodes: the dynamic node's data input and output, and
// where the PAD keeps them.
constexpr int kDynamicDataPort = 0;
constexpr int kDynamicOutputPort = 4;
constexpr int kPadDataPort = 0;
constexpr int kPadOutputPort = 2;

// The annotation, or the identity of `rank` when it is empty.
zun_nn_shape_annotation or_identity(zun_nn_shape_annotation annotation, int rank) {
    if (annotation.order.empty()) {
        annotation.set_default(rank);
    }
    return annotation;
}

// The first element of a FLOAT32 fill tensor; false when it cannot be read.
bool read_fill(const zun_nn_tensor& tensor, float& value) {
    zun_nn_tensor_accessor<float> accessor;
    if (accessor.set_tensor(&tensor) != ZUN_NN_SUCCESS || accessor.count() == 0 || accessor.ptr() == nullptr) {
        return false;
    }
    value = *accessor.ptr();
    return true;
}

}  // namespace

zun_nn_graph_transform_dynamic_pad::zun_nn_graph_transform_dynamic_pad(zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "dynamic pad") {
    mInfo = "transform padding with dynamic axis to normal zun padding";
}

int zun_nn_graph_transform_dynamic_pad::transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& /*matcher*/,
                                                  bool& changed) {
    changed = false;
    zun_nn_node_list nodes;
    int running = graph.get_op_nodes(nodes, PAD_DYNAMIC);
    for (zun_nn_node* node : nodes) {
        ZUN_RETURN_IF_ERROR(replace(graph, node, running));
    }
    return running;
}

int zun_nn_graph_transform_dynamic_pad::replace(zun_nn_graph_base& graph, zun_nn_node* node, int& running) const {
    auto* dynamic = dynamic_cast<zun_nn_node_pad_dynamic*>(node);
    const zun_nn_tensor* data = dynamic != nullptr ? dynamic->get_tensor(ZUN_NN_PORT_INPUT, 0) : nullptr;
    if (data == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const zun_nn_tensor* fill = dynamic->get_tensor(ZUN_NN_PORT_INPUT, 2);
    zun_nn_pad_properties* record = nullptr;
    zun_nn_node* pad = util::create_twin_with_record(graph, *dynamic, PAD, record);
    if (pad == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const int rank = data->rank();
    pad->set_shape_annotation(kPadDataPort, or_identity(dynamic->get_shape_annotation(kDynamicDataPort), rank));
    pad->set_shape_annotation(kPadOutputPort, or_identity(dynamic->get_shape_annotation(kDynamicOutputPort), rank));
    zun_nn_padding& padding = record->padding();
    running |= dynamic->populate_zun_padding_properties(padding);
    float value = 0.0f;
    if (fill != nullptr && (running != ZUN_NN_SUCCESS || !read_fill(*fill, value))) {
        util::discard(graph, *pad);
        return ZUN_NN_ERR_INVALID;
    }
    padding.value = value;
    // The fill mode (edge, reflect, ...) decides what the added elements
    // hold; the fresh record would make every one of them the fill value.
    const auto* own = dynamic_cast<const zun_nn_pad_properties*>(dynamic->properties());
    if (own != nullptr) {
        padding.mode = own->padding().mode;
    }
    running |= zun_nn_transform_helper::replace_dynamic_op_node(graph, dynamic, pad);
    return ZUN_NN_SUCCESS;
}
