#include "transforms/accelerator/folding/zun_nn_graph_transform_ixo_fold_quant_into_act.h"

#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_status.h"
#include "transforms/accelerator/folding/zun_nn_super_fold_util.h"

namespace {

using fold_util = zun_nn_super_fold_util;
using pattern_node = zun_nn_graph_pattern;

constexpr int kFixedPointGraph = 0;

}  // namespace

const zun_nn_graph_pattern zun_nn_graph_transform_ixo_fold_quant_into_act::pattern(
    {{OP_NODE, QUANTIZE}},
    {pattern_node({{OP_NODE, RELU}, {OP_NODE, CUSTOM_PRELU}, {OP_NODE, CLIP}, {OP_NODE, TANH}, {OP_NODE, SIGMOID}})});

zun_nn_graph_transform_ixo_fold_quant_into_act::zun_nn_graph_transform_ixo_fold_quant_into_act(
    zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "quantize_into_activation_fold") {
    mInfo = "fold quantize into activation";
}

int zun_nn_graph_transform_ixo_fold_quant_into_act::transform(zun_nn_graph_base& graph,
                                                              zun_nn_graph_matcher& matcher, bool& changed) {
    if (graph.graph_type() != kFixedPointGraph) {
        return ZUN_NN_SUCCESS;
    }
    return fold_util::fold_matches(matcher, pattern, changed,
                                   [&](const zun_nn_sub_graph& match) { return transform_subgraph(match, graph); });
}

int zun_nn_graph_transform_ixo_fold_quant_into_act::transform_subgraph(const zun_nn_sub_graph& match,
                                                                       zun_nn_graph_base& graph) {
    zun_nn_node* act = subgraph_op_node(match, 0, -1);
    zun_nn_node* quant = subgraph_op_node(match, 1, QUANTIZE);
    if (act == nullptr || quant == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    return fold_util::take_over_output(graph, *act, *quant);
}
