/*
 * Merges a RELU into the plain CONV2D before it by setting the convolution's fused activation and
 * removing the RELU node. The lambda in transform decides whether a match may fold, using
 * takes_relu and drops_nothing, and transform_subgraph then edits without repeating those two
 * tests, so a direct caller has to make them first. The convolution keeps its own output tensor,
 * which receives the RELU output's quantization and name.
 */
#include "transforms/accelerator/folding/zun_nn_graph_transform_ixo_fold_relu.h"

#include "ir/nodes/properties/zun_nn_conv_properties.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "transforms/accelerator/folding/zun_nn_super_fold_util.h"
#include "transforms/generic/zun_nn_transform_helper.h"

namespace {

using fold_util = zun_nn_super_fold_util;
using pattern_node = zun_nn_graph_pattern;

// A convolution that already applies another activation (RELU6, a clip, a
// sigmoid) would lose it when its record says RELU instead; RELU after
// RELU changes nothing.
bool takes_relu(const zun_nn_node& conv) {
    // A record of another type gives null and is let through here, so that transform_subgraph
    // reports it as an error instead of the match being skipped silently.
    const auto* record = dynamic_cast<const zun_nn_conv_properties*>(conv.properties());
    return record == nullptr || record->fused_activation() == ZUN_NN_ACT_NONE ||
           record->fused_activation() == ZUN_NN_ACT_RELU;
}

// Folded, the convolution writes the RELU's record directly: its own
// output's saturation and rounding of the values the RELU passes (0 and
// above) go.
bool drops_nothing(const zun_nn_node& conv, const zun_nn_node& relu) {
    const zun_nn_tensor* conv_output = conv.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    const zun_nn_tensor* relu_output = relu.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    if (conv_output == nullptr || relu_output == nullptr) {
        return true;  // refused by transform_subgraph
    }
    // The convolution's record, which would go, is passed before the RELU's, which stays.
    return fold_util::drop_keeps_numbers(relu, conv_output->quantization(), relu_output->quantization());
}

}  // namespace

const zun_nn_graph_pattern zun_nn_graph_transform_ixo_fold_relu::pattern({{OP_NODE, RELU}},
                                                                         {pattern_node({{OP_NODE, CONV2D}})});

zun_nn_graph_transform_ixo_fold_relu::zun_nn_graph_transform_ixo_fold_relu(zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "conv_relu_fold") {
    mInfo = "fold conv + relu";
}

int zun_nn_graph_transform_ixo_fold_relu::transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher,
                                                    bool& changed) {
    auto fold = [&](const zun_nn_sub_graph& match, bool& folded) {
        const zun_nn_node* conv = subgraph_op_node(match, 0, CONV2D);
        const zun_nn_node* relu = subgraph_op_node(match, 1, RELU);
        // A missing node is not skipped here but falls through to transform_subgraph, which
        // returns the error. A convolution holding a clip, for instance, fails takes_relu and
        // returns success at once, with both nodes unchanged.
        if (conv != nullptr && (!takes_relu(*conv) || (relu != nullptr && !drops_nothing(*conv, *relu)))) {
            return static_cast<int>(ZUN_NN_SUCCESS);
        }
        const int status = transform_subgraph(match, graph);
        // The flag follows the status, so a failed edit is not flagged as a fold.
        folded = status == ZUN_NN_SUCCESS;
        return status;
    };
    return fold_util::fold_matches_flagged(matcher, pattern, changed, fold);
}

int zun_nn_graph_transform_ixo_fold_relu::transform_subgraph(const zun_nn_sub_graph& match, zun_nn_graph_base& graph) {
    zun_nn_node* conv = subgraph_op_node(match, 0, CONV2D);
    zun_nn_node* relu = subgraph_op_node(match, 1, RELU);
    if (conv == nullptr || relu == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    zun_nn_tensor* relu_output = relu->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    zun_nn_tensor* conv_output = conv->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    auto* record = dynamic_cast<zun_nn_conv_properties*>(conv->properties());
    if (relu_output == nullptr || conv_output == nullptr || conv->get_tensor(ZUN_NN_PORT_INPUT, 0) == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // Must precede the copy into conv_output below, while that tensor still holds the
    // convolution's own quantization. If the RELU output has no range and the convolution's runs
    // from -6 to 6, the result is 0 to 6.
    relu_output->quantization() = fold_util::relu_output_quant(relu_output->quantization(), conv_output->quantization());
    if (record == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    record->fused_activation() = ZUN_NN_ACT_RELU;
    // Quantization and name are read from the RELU's output, so both copies are made before its
    // node is removed. The data type is not copied and stays the convolution's.
    conv_output->quantization() = relu_output->quantization();
    conv_output->name() = relu_output->name();
    return zun_nn_transform_helper::remove_node_and_input_constants(graph, *relu);
}
