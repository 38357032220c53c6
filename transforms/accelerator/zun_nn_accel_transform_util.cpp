#include "transforms/accelerator/zun_nn_accel_transform_util.h"

#include "compiler/zun_nn_compiler_internal.h"
#include "compiler/zun_nn_compiler_property.h"
#include "ir/zun_nn_graph.h"
#include "ir/zun_nn_postprocess_properties.h"
#include "ir/zun_nn_properties.h"
#include "lowering/vorn_offload.h"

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

std::unique_ptr<vorn_offload> zun_nn_accel_transform_util::configured_offload_checker(
    const zun_nn_compiler_internal* compiler) {
    if (compiler == nullptr) {
        return nullptr;
    }
    // An option beyond the int range becomes negative, which create refuses.
    return vorn_offload::create(static_cast<int>(compiler->get_compiling_option(IXO_CONFIG_VORN_VERSION)));
}

int zun_nn_accel_transform_util::check_offloadable(const vorn_offload& checker, const zun_nn_node& node,
                                                   bool& offloadable) {
    bool needs_split = false;
    return checker.check_offloadable(node, offloadable, needs_split);
}
