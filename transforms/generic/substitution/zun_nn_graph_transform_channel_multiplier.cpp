#include "transforms/generic/substitution/zun_nn_graph_transform_channel_multiplier.h"

#include <memory>
#include <vector>

#include "ir/nodes/properties/zun_nn_conv_properties.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "transforms/generic/substitution/zun_nn_substitution_util.h"

namespace {

using util = zun_nn_substitution_util;

// Op ports of a convolution: input, weight, bias, output.
constexpr int kConvOpPorts = 4;

zun_nn_conv_properties* conv_record(const zun_nn_node& node) {
    return dynamic_cast<zun_nn_conv_properties*>(node.properties());
}

// One input channel, one weight input channel per group, at least two output
// channels and a multiplier of at least two.
bool spreads_one_channel(const zun_nn_node& node, const zun_nn_conv_properties& record) {
    return node.get_dim(0, 1) == 1 && node.get_dim(1, 1) == 1 && node.get_dim(1, 0) >= 2 &&
           record.channel_multiplier() >= 2;
}

}  // namespace

const zun_nn_graph_pattern zun_nn_graph_transform_channel_multiplier::pattern({{OP_NODE, DEPTHWISE_CONV2D}});

zun_nn_graph_transform_channel_multiplier::zun_nn_graph_transform_channel_multiplier(zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "depthwise_channel_mutlipler_2_conv") {
    mInfo = "turn depthconv with channel multipler (for 1 input channel) into normal conv";
}

int zun_nn_graph_transform_channel_multiplier::transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher,
                                                         bool& changed) {
    std::vector<zun_nn_sub_graph> matches;
    ZUN_RETURN_IF_ERROR(matcher.match(pattern, matches));
    for (const zun_nn_sub_graph& match : matches) {
        matcher.focus(match);
        const zun_nn_node* node = subgraph_op_node(match, 0, DEPTHWISE_CONV2D);
        const zun_nn_conv_properties* record = node != nullptr ? conv_record(*node) : nullptr;
        if (record == nullptr || node->get_tensor(ZUN_NN_PORT_INPUT, 0) == nullptr ||
            node->get_tensor(ZUN_NN_PORT_INPUT, 1) == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        if (!spreads_one_channel(*node, *record)) {
            continue;
        }
        ZUN_RETURN_IF_ERROR(transform_subgraph(match, graph));
        changed = true;
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_channel_multiplier::transform_subgraph(const zun_nn_sub_graph& match,
                                                                  zun_nn_graph_base& graph) {
    zun_nn_node* depthwise = subgraph_op_node(match, 0, DEPTHWISE_CONV2D);
    if (depthwise == nullptr || depthwise->get_tensor(ZUN_NN_PORT_INPUT, 1) == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    std::unique_ptr<zun_nn_node> made(mFactory.create_node(OP_NODE, CONV2D, -1, -1));
    if (made == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    // Everything the hand-over needs is checked before the graph takes the
    // new node, so a refused rewrite leaves nothing behind.
    const zun_nn_conv_properties* from = conv_record(*depthwise);
    zun_nn_conv_properties* to = conv_record(*made);
    if (from == nullptr || to == nullptr || depthwise->get_tensor(ZUN_NN_PORT_OUTPUT, 0) == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    if (graph.add_node(made.get()) != ZUN_NN_SUCCESS) {
        return ZUN_NN_ERR_FAILED;
    }
    zun_nn_node& conv = *made.release();
    conv.id() = depthwise->id();
    conv.name() = depthwise->name();
    conv.compiler_generated() = true;
    // Stride, padding, fused activation, dilation, kernel, group and channel
    // multiplier: the whole convolution record.
    *to = *from;
    // One input channel convolved by every filter is a convolution of one
    // group; the depthwise node's group (often its output channel count)
    // would split that single channel.
    to->group() = 1;
    util::copy_annotations(*depthwise, conv, kConvOpPorts);
    return util::take_place(graph, *depthwise, conv);
}
