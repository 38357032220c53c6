#include "transforms/accelerator/zun_nn_accel_transform_util.h"

#include <memory>

#include "compiler/zun_nn_compiler_internal.h"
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
    std::unique_ptr<zun_nn_node> owned(made);
    if (owned == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    owned->compiler_generated() = true;
    ZUN_RETURN_IF_ERROR(graph.add_node(owned.get()));
    node = owned.release();
    return ZUN_NN_SUCCESS;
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
