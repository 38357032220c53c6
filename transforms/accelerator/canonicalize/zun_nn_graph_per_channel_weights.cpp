/*
 * Checks the weight encoding of each matched convolution or fully connected node and stops at the
 * first one quantized per channel. The transform lists its matches up front and hands them one by
 * one to transform_subgraph, which reads ports and tensors and writes nothing to the graph. No
 * path sets changed to true: a refusal clears it, otherwise it keeps the caller's value.
 */
#include "transforms/accelerator/canonicalize/zun_nn_graph_per_channel_weights.h"

#include <string>
#include <vector>

#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_refusal.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_sub_graph.h"
#include "ir/zun_nn_tensor.h"

namespace {

constexpr int kWeightInput = 1;
constexpr int kBiasInput = 2;

}  // namespace

const zun_nn_graph_pattern zun_nn_graph_per_channel_weights::pattern(
    {{OP_NODE, CONV2D}, {OP_NODE, DEPTHWISE_CONV2D}, {OP_NODE, DECONV}, {OP_NODE, FULLY_CONNECTED}});

zun_nn_graph_per_channel_weights::zun_nn_graph_per_channel_weights(zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "per_channel_to_per_tensor") {
    mInfo = "Converting per-channel quantization to per-tensor";
}

void zun_nn_graph_per_channel_weights::force_8bit(bool enabled) { mForce8bit = enabled; }

int zun_nn_graph_per_channel_weights::transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher,
                                                bool& changed) {
    std::vector<zun_nn_sub_graph> matches;
    ZUN_RETURN_IF_ERROR(matcher.match(pattern, matches));
    for (const zun_nn_sub_graph& match : matches) {
        matcher.focus(match);
        ZUN_RETURN_IF_ERROR(transform_subgraph(match, graph, changed));
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_per_channel_weights::transform_subgraph(const zun_nn_sub_graph& match, zun_nn_graph_base&,
                                                         bool& changed) {
    // The pattern has four root kinds, so no single op type is asked for here.
    const zun_nn_node* node = subgraph_op_node(match, 0, -1);
    if (node == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const zun_nn_tensor* weights = node->get_tensor(ZUN_NN_PORT_INPUT, kWeightInput);
    const zun_nn_port* bias_port = node->get_port(ZUN_NN_PORT_INPUT, kBiasInput);
    // The bias port must exist even on a node without a bias; only its tensor may be absent. These
    // checks come first, so a malformed node with per-channel weights returns ZUN_NN_ERR_INVALID,
    // not ZUN_NN_ERR_UNSUPPORTED.
    if (node->get_tensor(ZUN_NN_PORT_INPUT, 0) == nullptr || weights == nullptr ||
        node->get_port(ZUN_NN_PORT_INPUT, kWeightInput) == nullptr || bias_port == nullptr ||
        (bias_port->tensor() == nullptr && !bias_port->optional())) {
        return ZUN_NN_ERR_INVALID;
    }
    // The flag alone decides: a per-channel record with a single encoding is refused too.
    if (weights->quantization().per_channel) {
        changed = false;
        zun_nn_refusal::log(*node, "weight " + weights->name() +
                                       " has one encoding per channel, and the float pipeline (a network handed "
                                       "over with float data) takes per-tensor weights only; give it one");
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    return ZUN_NN_SUCCESS;
}
