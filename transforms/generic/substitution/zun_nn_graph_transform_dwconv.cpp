/*
 * Finds CONV2D nodes through the matcher, asks the depthwise test about each one and swaps those
 * that pass for a DEPTHWISE_CONV2D. The replacement is built and checked while a unique_ptr still
 * owns it; only then does the graph receive it and do the edges move. The status of the depthwise
 * test travels along into the replacement step, where it can still stop the swap.
 */
#include "transforms/generic/substitution/zun_nn_graph_transform_dwconv.h"

#include <memory>
#include <vector>

#include "ir/nodes/properties/zun_nn_conv_properties.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/ixo_nn_helper.h"
#include "transforms/generic/substitution/zun_nn_substitution_util.h"

namespace {

using util = zun_nn_substitution_util;

// Op ports of a convolution: input, weight, bias, output.
constexpr int kConvOpPorts = 4;

}  // namespace

const zun_nn_graph_pattern zun_nn_graph_transform_dwconv::pattern({{OP_NODE, CONV2D}});

zun_nn_graph_transform_dwconv::zun_nn_graph_transform_dwconv(zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "conv_2_depthwise_conv") {
    mInfo = "convert conv with group = input channel to depthwise conv";
}

int zun_nn_graph_transform_dwconv::transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) {
    std::vector<zun_nn_sub_graph> matches;
    ZUN_RETURN_IF_ERROR(matcher.match(pattern, matches));
    for (const zun_nn_sub_graph& match : matches) {
        matcher.focus(match);
        zun_nn_node* conv = subgraph_op_node(match, 0, -1);
        if (conv == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        bool depthwise = false;
        const int status = ixo_nn_helper::is_depthwise_conv(*conv, depthwise);
        // A failing status ends the pass here only when the answer is no; with a yes it is handed
        // to replace, which turns it into ZUN_NN_ERR_FAILED.
        if (!depthwise) {
            ZUN_RETURN_IF_ERROR(status);
            continue;
        }
        ZUN_RETURN_IF_ERROR(replace(graph, *conv, status, changed));
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_dwconv::replace(zun_nn_graph_base& graph, zun_nn_node& conv, int depthwise_status,
                                           bool& changed) {
    std::unique_ptr<zun_nn_node> made(mFactory.create_node(OP_NODE, DEPTHWISE_CONV2D, -1, -1));
    if (made == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    // The new node gets its own clone of the record, so setting the group below leaves the old
    // convolution's record as it was, even if the swap is then refused.
    made->set_properties(conv.properties() != nullptr ? conv.properties()->clone() : nullptr);
    auto* record = dynamic_cast<zun_nn_conv_properties*>(made->properties());
    const zun_nn_tensor* weight = conv.get_tensor(ZUN_NN_PORT_INPUT, 1);
    // The output tensor is checked here too, before the graph takes the new
    // node, so a refused rewrite leaves nothing behind.
    if (record == nullptr || weight == nullptr || weight->shape().empty() ||
        conv.get_tensor(ZUN_NN_PORT_OUTPUT, 0) == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // Dimension 0 is taken from the stored shape, without consulting annotations: a weight of [32,
    // 1, 3, 3] gives group 32.
    record->group() = weight->shape()[0];
    // Tested after the record and tensors, so a node failing both ways reports ZUN_NN_ERR_INVALID.
    // The depthwise status comes first in the condition, which keeps add_node from running when it
    // is bad.
    if (depthwise_status != ZUN_NN_SUCCESS || graph.add_node(made.get()) != ZUN_NN_SUCCESS) {
        return ZUN_NN_ERR_FAILED;
    }
    zun_nn_node& depthwise = *made.release();
    depthwise.id() = conv.id();
    depthwise.name() = conv.name();
    depthwise.compiler_generated() = true;
    util::copy_annotations(conv, depthwise, kConvOpPorts);
    const int status = util::take_place(graph, conv, depthwise);
    // Set whatever take_place returned, because the graph has already gained a node by now.
    changed = true;
    return status;
}
