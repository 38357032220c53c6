#include "transforms/accelerator/zun_nn_accel_transform_util.h"

#include <memory>

#include "ir/zun_nn_graph.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "transforms/generic/zun_nn_generated_node_guard.h"
#include "ir/zun_nn_postprocess_properties.h"
#include "ir/zun_nn_properties.h"

int zun_nn_accel_transform_util::get_op_nodes(const zun_nn_graph& graph, std::initializer_list<zun_nn_op_type> ops,
                                              zun_nn_node_list& list) {
    int status = 0;
    for (zun_nn_op_type op : ops) {
        status |= graph.get_op_nodes(list, op);
    }
    return status;
}

zun_nn_postprocess_properties* zun_nn_accel_transform_util::post_process_record(const zun_nn_node& node) {
    return dynamic_cast<zun_nn_postprocess_properties*>(node.properties());
}

bool zun_nn_accel_transform_util::is_prelu(zun_nn_fused_activation activation) {
    return activation == ZUN_NN_ACT_PRELU || activation == ZUN_NN_ACT_CUSTOM_PRELU;
}

int zun_nn_accel_transform_util::own_input_tensor(zun_nn_graph_base& graph, zun_nn_node& node, int input,
                                                  zun_nn_tensor*& tensor) {
    tensor = nullptr;
    zun_nn_port* in = node.get_port(ZUN_NN_PORT_INPUT, input);
    zun_nn_tensor* held = in != nullptr ? in->tensor() : nullptr;
    if (held == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    zun_nn_port* out = in->pair_port(0);
    if (out == nullptr || out->pair_count() < 2) {
        tensor = held;
        return ZUN_NN_SUCCESS;
    }
    const zun_nn_node* producer = out->owner();
    if (producer == nullptr || producer->type() != CONSTANT_NODE) {
        return ZUN_NN_ERR_INVALID;
    }
    std::unique_ptr<zun_nn_node> copy(producer->clone());
    const int output = producer->port_index(ZUN_NN_PORT_OUTPUT, out);
    zun_nn_port* copy_out = copy != nullptr ? copy->get_port(ZUN_NN_PORT_OUTPUT, output) : nullptr;
    zun_nn_tensor* values = held->clone(false);
    if (copy_out == nullptr || values == nullptr || copy_out->set_tensor(values) != ZUN_NN_SUCCESS) {
        if (values != nullptr && values->ref_count() == 0) {
            values->destroy_and_delete();
        }
        return ZUN_NN_ERR_INVALID;
    }
    copy->compiler_generated() = true;
    ZUN_RETURN_IF_ERROR(graph.add_node(copy.get()));
    // Until the copy feeds the input it leaves the graph again on any failure.
    zun_nn_generated_node_guard guard(graph, copy.release());
    ZUN_RETURN_IF_ERROR(graph.remove_edge(*out, *in));
    ZUN_RETURN_IF_ERROR(graph.add_edge(*copy_out, *in));
    guard.keep();
    tensor = values;
    return ZUN_NN_SUCCESS;
}
