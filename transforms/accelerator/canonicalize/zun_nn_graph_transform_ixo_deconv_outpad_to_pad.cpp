/*
 * Rewrites the padding numbers in each deconvolution's property record and leaves nodes, edges and
 * tensors as they are. Every spatial index is decided on its own, so one node may have some
 * entries folded and others kept.
 */
#include "transforms/accelerator/canonicalize/zun_nn_graph_transform_ixo_deconv_outpad_to_pad.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "ir/nodes/properties/zun_nn_deconv_properties.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_status.h"

zun_nn_graph_transform_ixo_deconv_outpad_to_pad::zun_nn_graph_transform_ixo_deconv_outpad_to_pad(
    zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "deconv_outpad_to_pad") {
    mInfo = "add pad op for deconv output padding";
}

int zun_nn_graph_transform_ixo_deconv_outpad_to_pad::transform(zun_nn_graph_base& graph,
                                                               zun_nn_graph_matcher& /*matcher*/, bool& changed) {
    changed = false;
    zun_nn_node_list deconvs;
    ZUN_RETURN_IF_ERROR(graph.get_op_nodes(deconvs, DECONV));
    for (zun_nn_node* node : deconvs) {
        auto* record = node != nullptr ? dynamic_cast<zun_nn_deconv_properties*>(node->properties()) : nullptr;
        if (record == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        std::vector<int>& output_padding = record->output_padding();
        const std::vector<int>& stride = record->stride();
        // This is a copy, so reads come from it and the write below goes to the record itself.
        // Each index is visited once, so the copy is never read stale.
        auto pads = record->padding().pads;
        for (size_t i = 0; i < output_padding.size(); ++i) {
            if (i >= stride.size() || i >= pads.size()) {
                continue;
            }
            // With stride 2, an output padding of 1 is folded and one of 2 stays.
            if (output_padding[i] == 0 || output_padding[i] >= stride[i]) {
                continue;
            }
            // Host values: a difference beyond the int32 range is left alone.
            const int64_t after = static_cast<int64_t>(pads[i].second) - output_padding[i];
            // The end padding may drop below zero: pads (0, 0) with output padding 1 and stride 2
            // become (0, -1).
            if (after < std::numeric_limits<int32_t>::min() || after > std::numeric_limits<int32_t>::max()) {
                continue;
            }
            record->padding().pads[i].second = static_cast<int32_t>(after);
            // Cleared together with the subtraction, or the output would grow twice; a second run
            // then finds nothing to fold.
            output_padding[i] = 0;
            changed = true;
        }
    }
    return ZUN_NN_SUCCESS;
}
