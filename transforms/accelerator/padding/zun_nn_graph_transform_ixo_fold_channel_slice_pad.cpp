/*
 * Cancels channels that a generated SLICE cuts off against zeros that the generated PAD behind it
 * adds back. The pass works in two stages: a QUANTIZE sitting between the two is first moved ahead
 * of the SLICE, which makes SLICE and PAD direct neighbours, and then each such pair is folded by
 * editing both records in place. A node whose record no longer does anything is taken out of the
 * graph. The stages share no members; the second relies on the tensor shapes and edges the first
 * leaves behind.
 */
#include "transforms/accelerator/padding/zun_nn_graph_transform_ixo_fold_channel_slice_pad.h"

#include <cstdint>
#include <utility>
#include <vector>

#include "ir/nodes/properties/zun_nn_padding_interface.h"
#include "ir/nodes/properties/zun_nn_slice_properties.h"
#include "ir/zun_nn_graph.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_padding.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "transforms/accelerator/padding/zun_nn_pad_slice_util.h"
#include "transforms/accelerator/zun_nn_accel_transform_util.h"
#include "transforms/generic/zun_nn_transform_helper.h"

namespace {

using pads_util = zun_nn_pad_slice_util;

// Written from the consumer back to its producers, while a match lists the nodes in data order, so
// the SLICE is match[0] although it is nested deepest here.
const zun_nn_graph_pattern kPattern({{OP_NODE, PAD}},
                                    {zun_nn_graph_pattern({{OP_NODE, QUANTIZE}},
                                                          {zun_nn_graph_pattern({{OP_NODE, SLICE}})})});

// Serves as tensor dimension, as index into the PAD's pairs and as axis value in the slice record.
constexpr size_t kChannel = 1;

// Guards every shape()[kChannel] access: a tensor of rank 0 or 1 has no such entry.
bool has_channels(const zun_nn_tensor* tensor) {
    return tensor != nullptr && tensor->rank() > static_cast<int>(kChannel);
}

}  // namespace

zun_nn_graph_transform_ixo_fold_channel_slice_pad::zun_nn_graph_transform_ixo_fold_channel_slice_pad(
    zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "fold_channel_slice_pad") {
    mInfo = "fold channel slice pad";
}

const zun_nn_graph_pattern& zun_nn_graph_transform_ixo_fold_channel_slice_pad::pattern() { return kPattern; }

int zun_nn_graph_transform_ixo_fold_channel_slice_pad::transform(zun_nn_graph_base& graph,
                                                                 zun_nn_graph_matcher& matcher, bool& changed) {
    // Has to run first, because the loop below looks only at a PAD's direct producer and would
    // pass over a SLICE hidden behind a QUANTIZE.
    ZUN_RETURN_IF_ERROR(swap_slice_and_quantize(graph, matcher));
    zun_nn_node_list pads;
    ZUN_RETURN_IF_ERROR(zun_nn_accel_transform_util::get_op_nodes(graph, {PAD}, pads));
    for (zun_nn_node* pad : pads) {
        if (pad == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        matcher.focus(*pad);
        const zun_nn_node_list producers = pad->parents(0);
        zun_nn_node* slice = producers.size() == 1 ? producers.front() : nullptr;
        // The fold changes the SLICE's output shape in place, so a second consumer would suddenly
        // receive more channels than it expects.
        if (slice != nullptr && slice->op_type() == SLICE && slice->children(0).size() == 1) {
            ZUN_RETURN_IF_ERROR(transform_subgraph(graph, *pad, *slice, changed));
        }
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_ixo_fold_channel_slice_pad::swap_slice_and_quantize(zun_nn_graph_base& graph,
                                                                               zun_nn_graph_matcher& matcher) {
    std::vector<zun_nn_sub_graph> matches;
    ZUN_RETURN_IF_ERROR(matcher.match(kPattern, matches));
    for (const zun_nn_sub_graph& match : matches) {
        matcher.focus(match);
        zun_nn_node* slice = match[0];
        zun_nn_node* quantize = match[1];
        zun_nn_node* pad = match[2];
        if (slice == nullptr || quantize == nullptr || pad == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        if (!slice->compiler_generated() || !pad->compiler_generated()) {
            continue;
        }
        zun_nn_tensor* slice_in = slice->get_tensor(ZUN_NN_PORT_INPUT, 0);
        zun_nn_tensor* slice_out = slice->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
        zun_nn_tensor* quant_in = quantize->get_tensor(ZUN_NN_PORT_INPUT, 0);
        zun_nn_tensor* quant_out = quantize->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
        if (!has_channels(slice_in) || !has_channels(slice_out) || quant_in == nullptr || !has_channels(quant_out)) {
            return ZUN_NN_ERR_INVALID;
        }
        const int32_t narrow = quant_out->shape()[kChannel];
        // After the swap the QUANTIZE reads the uncut data. With a SLICE from 16 to 10 channels,
        // its output goes from 10 to 16, and the SLICE output stays at 10.
        quant_out->shape()[kChannel] = slice_in->shape()[kChannel];
        const int swapped = zun_nn_transform_helper::swap_node(graph, *slice, *quantize);
        if (swapped != ZUN_NN_SUCCESS) {
            quant_out->shape()[kChannel] = narrow;
            return swapped;
        }
        // The PAD now reads the SLICE's output: it must still see the
        // quantized data it read before.
        slice_out->shape()[kChannel] = narrow;
        slice_out->set_data_type(quant_out->get_data_type());
        slice_out->quantization() = quant_out->quantization();
        // Ids stay with the position in the chain: the node now in front carries the id the front
        // node had before.
        std::swap(slice->id(), quantize->id());
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_ixo_fold_channel_slice_pad::transform_subgraph(zun_nn_graph& graph, zun_nn_node& pad,
                                                                          zun_nn_node& slice, bool& changed) {
    const zun_nn_tensor* input = slice.get_tensor(ZUN_NN_PORT_INPUT, 0);
    zun_nn_tensor* output = slice.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    zun_nn_slice_properties* slice_record = pads_util::slice_record_of(slice);
    zun_nn_padding_interface* pad_record = pads_util::padding_of(pad);
    if (input == nullptr || output == nullptr || slice_record == nullptr || pad_record == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    zun_nn_padding& padding = pad_record->padding();
    // The channels the cut and the pad cancel then hold what the SLICE's
    // producer holds there: only a fill of zero stands in for the zeros
    // the aligned producer writes on them.
    if (!slice.compiler_generated() || !pad.compiler_generated() || padding.mode != 0 || padding.value != 0.0f ||
        padding.pads.size() != static_cast<size_t>(input->rank())) {
        // A pair that does not qualify is left as it is and counts as success, so the pass goes on
        // with the next PAD.
        return ZUN_NN_SUCCESS;
    }
    zun_nn_slice_vectors& vectors = slice_record->slice_vectors();
    // The loop below indexes begins, ends and strides by a position in axes, which needs lists of
    // equal length.
    ZUN_RETURN_IF_ERROR(pads_util::check_slice_vectors(vectors, input->rank()));
    // Together with the pair count checked above, this proves that both the input shape and the
    // PAD's pairs have an entry for the channels.
    if (!has_channels(output) || output->rank() != input->rank()) {
        return ZUN_NN_ERR_INVALID;
    }
    const int32_t channels = input->shape()[kChannel];
    auto& channel_pair = padding.pads[kChannel];
    for (size_t k = 0; k < vectors.axes.size(); ++k) {
        if (vectors.axes[k] != static_cast<int32_t>(kChannel) || vectors.begins[k] != 0 || vectors.strides[k] != 1 ||
            channel_pair.first != 0) {
            continue;
        }
        // Only a cut of the channel end meeting zeros added there cancel.
        const int64_t cut = static_cast<int64_t>(channels) - vectors.ends[k];
        const int64_t added = channel_pair.second;
        if (cut <= 0 || added <= 0) {
            continue;
        }
        // Both branches keep the PAD's output at channels - cut + added, so its tensor needs no
        // edit. For 16 channels, end 8 and 3 added, the cut is 8: the end becomes 16 - (8 - 3) =
        // 11 and the PAD adds 0, which is 11 channels as before.
        if (cut > added) {
            vectors.ends[k] = static_cast<int32_t>(channels - (cut - added));
            channel_pair.second = 0;
        } else {
            vectors.ends[k] = channels;
            channel_pair.second = static_cast<int32_t>(added - cut);
        }
        output->shape()[kChannel] = vectors.ends[k];
        changed = true;
    }
    int status = ZUN_NN_SUCCESS;
    if (zun_nn_helper::has_no_slice(vectors, input->shape())) {
        // The status is collected instead of returned, so the PAD is still handled if this removal
        // fails. The SLICE and the references into its record are not used after this point.
        status |= zun_nn_transform_helper::bypass_and_remove(graph, slice);
    }
    if (zun_nn_helper::has_no_padding(padding)) {
        status |= pads_util::remove_pad_node(graph, pad);
    }
    return status;
}
