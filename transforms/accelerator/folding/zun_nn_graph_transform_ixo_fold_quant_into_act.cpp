/*
 * Lets an activation write the output tensor of the QUANTIZE behind it, so that the QUANTIZE is no
 * longer needed. The transform method checks the graph type and gives the shared fold helper a
 * lambda, which compares the two output records and calls transform_subgraph only when the
 * activation's own record can go. The comparison only reads, so a refused match leaves the graph
 * as it was.
 */
#include "transforms/accelerator/folding/zun_nn_graph_transform_ixo_fold_quant_into_act.h"

#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "transforms/accelerator/folding/zun_nn_super_fold_util.h"
#include "transforms/accelerator/requantize/zun_nn_requant_util.h"

namespace {

using fold_util = zun_nn_super_fold_util;
using pattern_node = zun_nn_graph_pattern;

constexpr int kFixedPointGraph = 0;

// The activation saturates its result to its own output record; once it
// writes the QUANTIZE's tensor that clamp is gone. Only a record whose range
// and step the QUANTIZE's make redundant may go. A missing node or tensor is
// left to transform_subgraph to report.
bool saturation_kept(const zun_nn_node* act, const zun_nn_node* quant) {
    const zun_nn_tensor* own = act != nullptr ? act->get_tensor(ZUN_NN_PORT_OUTPUT, 0) : nullptr;
    const zun_nn_tensor* taken = quant != nullptr ? quant->get_tensor(ZUN_NN_PORT_OUTPUT, 0) : nullptr;
    // The argument order matters: the record that would be dropped comes first, the one that
    // remains second.
    return own == nullptr || taken == nullptr ||
           zun_nn_requant_util::first_covers_second(own->quantization(), taken->quantization());
}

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
    return fold_util::fold_matches_flagged(matcher, pattern, changed, [&](const zun_nn_sub_graph& match, bool& folded) {
        // The flag comes from the test, before any edit. A refused match therefore counts as a
        // success without a change, and the pass goes on.
        folded = saturation_kept(subgraph_op_node(match, 0, -1), subgraph_op_node(match, 1, QUANTIZE));
        return folded ? transform_subgraph(match, graph) : ZUN_NN_SUCCESS;
    });
}

int zun_nn_graph_transform_ixo_fold_quant_into_act::transform_subgraph(const zun_nn_sub_graph& match,
                                                                       zun_nn_graph_base& graph) {
    zun_nn_node* act = subgraph_op_node(match, 0, -1);
    zun_nn_node* quant = subgraph_op_node(match, 1, QUANTIZE);
    if (act == nullptr || quant == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // This method is public, so the test also protects a call that does not come through
    // transform. A refusal is a success with nothing edited.
    if (!saturation_kept(act, quant)) {
        return ZUN_NN_SUCCESS;
    }
    return fold_util::take_over_output(graph, *act, *quant);
}
