#include "transforms/accelerator/zun_nn_accel_transform_util.h"

#include "ir/zun_nn_graph.h"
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
