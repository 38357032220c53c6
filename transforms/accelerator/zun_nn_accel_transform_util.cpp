#include "transforms/accelerator/zun_nn_accel_transform_util.h"

#include "compiler/zun_nn_compiler_internal.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_graph.h"
#include "ir/zun_nn_postprocess_properties.h"
#include "ir/zun_nn_properties.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"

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

void zun_nn_accel_transform_util::unheld_tensor_deleter::operator()(zun_nn_tensor* tensor) const {
    tensor->destroy_and_delete();
}

int zun_nn_accel_transform_util::adopt_generated_node(zun_nn_graph& graph, zun_nn_node* made, zun_nn_node*& node) {
    if (made == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    made->compiler_generated() = true;
    const int status = graph.add_node(made);
    if (status != ZUN_NN_SUCCESS) {
        delete made;
        return status;
    }
    node = made;
    return ZUN_NN_SUCCESS;
}

int zun_nn_accel_transform_util::add_generated_node(zun_nn_graph& graph, zun_nn_factory& factory,
                                                    zun_nn_node_type type, zun_nn_op_type op, int inputs,
                                                    int outputs, zun_nn_node*& node) {
    return adopt_generated_node(graph, factory.create_node(type, op, inputs, outputs), node);
}

int zun_nn_accel_transform_util::read_option(const zun_nn_compiler_internal* compiler, uint32_t index,
                                             uint32_t& value) {
    if (compiler == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    value = compiler->get_compiling_option(index);
    return ZUN_NN_SUCCESS;
}

bool zun_nn_accel_transform_util::has_dimension(const zun_nn_tensor& tensor, int index) {
    return index >= 0 && index < tensor.rank();
}
