/*
 * Replaces the graph's QUANTIZE nodes with fused element-wise additions of zero. The nodes come
 * straight from the graph by op type, so the matcher goes unused and no node is filtered out. Each
 * one passes through the shared replacement helper, and the first failure ends the pass.
 */
#include "transforms/accelerator/super_nodes/zun_nn_graph_transform_standalone_quant_to_super_add.h"

#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_status.h"
#include "transforms/accelerator/super_nodes/zun_nn_super_add_util.h"

zun_nn_graph_transform_standalone_quant_to_super_add::zun_nn_graph_transform_standalone_quant_to_super_add(
    zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "standalone_quant_to_super_add") {
    mInfo = "fold standalone quantization nodes into +0 super-elementwise-add";
}

int zun_nn_graph_transform_standalone_quant_to_super_add::transform(zun_nn_graph_base& graph, zun_nn_graph_matcher&,
                                                                    bool& changed) {
    zun_nn_node_list quantizes;
    // Listed before any edit, so the loop does not visit the additions it creates.
    ZUN_RETURN_IF_ERROR(graph.get_op_nodes(quantizes, QUANTIZE));
    for (zun_nn_node* node : quantizes) {
        if (node == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        ZUN_RETURN_IF_ERROR(transform_to_super_add(*node, graph));
        // Reached only after a successful replacement; if the third node fails, the flag still
        // reports the first two.
        changed = true;
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_standalone_quant_to_super_add::transform_to_super_add(zun_nn_node& node,
                                                                                 zun_nn_graph_base& graph) {
    // The callback only records the original op and returns that setter's status; it sets no fused
    // activation.
    return zun_nn_super_add_util::replace_with_zero_add(factory(), graph, node, ZUN_NN_ERR_FAILED, true,
                                                        [](zun_nn_node& super_add) {
                                                            return super_add.set_original_op(QUANTIZE);
                                                        });
}
