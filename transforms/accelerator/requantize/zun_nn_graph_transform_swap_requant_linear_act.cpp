#include "transforms/accelerator/requantize/zun_nn_graph_transform_swap_requant_linear_act.h"

#include <vector>

#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "transforms/accelerator/zun_nn_supernode_patterns.h"
#include "transforms/generic/zun_nn_transform_helper.h"

zun_nn_graph_transform_swap_requant_linear_act::zun_nn_graph_transform_swap_requant_linear_act(
    zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "swap_requant_linear_act") {
    mInfo = "swap requant and linear activation";
}

int zun_nn_graph_transform_swap_requant_linear_act::transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher,
                                                              bool& changed) {
    std::vector<zun_nn_sub_graph> matches;
    ZUN_RETURN_IF_ERROR(matcher.match(zun_nn_supernode_patterns::swap_requant_linear_act(), matches));
    for (const zun_nn_sub_graph& match : matches) {
        matcher.focus(match);
        zun_nn_node* quantize = subgraph_op_node(match, 0, QUANTIZE);
        zun_nn_node* activation = subgraph_op_node(match, 1, -1);
        if (quantize == nullptr || activation == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        const zun_nn_tensor* input = quantize->get_tensor(ZUN_NN_PORT_INPUT, 0);
        if (input == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        if (!input->quantization().is_signed) {
            continue;
        }
        ZUN_RETURN_IF_ERROR(zun_nn_transform_helper::swap_node(graph, *quantize, *activation));
        changed = true;
    }
    return ZUN_NN_SUCCESS;
}
