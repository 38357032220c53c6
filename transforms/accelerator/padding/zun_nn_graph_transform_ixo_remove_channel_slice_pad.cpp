/*
 * Removes a channel PAD or channel SLICE that sits between a depthwise convolution and another
 * operator by letting a neighbour do its work. A PAD goes when the convolution before it can be
 * grown to produce the extra channels itself; a SLICE goes when the operator after it gets weights
 * for the channels that were cut. transform matches rows of three nodes, and transform_subgraph
 * decides which case applies and by how many channels, leaving the edits to the channel alignment
 * transform. A row that fits neither case is left unchanged with success.
 */
#include "transforms/accelerator/padding/zun_nn_graph_transform_ixo_remove_channel_slice_pad.h"

#include <vector>

#include "ir/nodes/properties/zun_nn_pad_properties.h"
#include "ir/nodes/properties/zun_nn_slice_properties.h"
#include "ir/zun_nn_graph.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_padding.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "transforms/accelerator/padding/zun_nn_graph_transform_ixo_channel_align.h"
#include "transforms/accelerator/padding/zun_nn_pad_slice_util.h"
#include "transforms/generic/zun_nn_transform_helper.h"

namespace {

using pads_util = zun_nn_pad_slice_util;

// The operators allowed at both ends of a row. kPattern is built from this list, so it must stay
// defined above it: objects at namespace scope in one source are initialized in order of
// definition.
const std::vector<zun_nn_graph_pattern::alternative> kAligned = {
    {OP_NODE, FUSED_CONVOLUTION}, {OP_NODE, FUSED_DECONV}, {OP_NODE, MAXPOOL}, {OP_NODE, AVGPOOL},
    {OP_NODE, GLOBAL_AVERAGE_POOL}};
// Deliberately wider than what gets rewritten; transform_subgraph narrows the matches by asking
// which end is depthwise.
const zun_nn_graph_pattern kPattern(kAligned, {zun_nn_graph_pattern({{OP_NODE, PAD}, {OP_NODE, SLICE}},
                                                                    {zun_nn_graph_pattern(kAligned)})});

constexpr int kChannelAxis = 1;
constexpr int kInputOpPort = 0;
constexpr int kWeightInput = 1;
constexpr int kWeightOpPort = 1;
constexpr int kWeightOutDim = 0;
// pp holds this many entries per output channel: 32 channels need 64 entries.
constexpr int64_t kPpBlocks = 2;

// The type test keeps deconvolutions and pools out, so they count as not depthwise at either end.
bool is_depthwise(const zun_nn_node& node) {
    return node.op_type() == FUSED_CONVOLUTION && zun_nn_helper::is_depthwise_conv(node);
}

// Only channels filled with the real zero can be produced by `up` through
// zero weights; any other fill or mode would change what `down` reads.
bool fills_zeros(const zun_nn_padding& padding) {
    return padding.mode == 0 && padding.value == 0.0f;
}

bool all_strides_one(const zun_nn_slice_vectors& vectors) {
    for (const int32_t stride : vectors.strides) {
        if (stride != 1) {
            return false;
        }
    }
    return true;
}

// `up` must carry weights to produce the extra channels, and its bias and
// pp must hold one entry per output channel, so that no edit is refused
// once the first one is made.
int check_growable(const zun_nn_node& up, bool& growable) {
    // Success with growable still false means that the row is to be left alone; an error means
    // that the node's dimensions or constants do not fit together.
    growable = false;
    const zun_nn_tensor* weight = up.get_tensor(ZUN_NN_PORT_INPUT, kWeightInput);
    if (!zun_nn_helper::is_conv_op(up) || weight == nullptr) {
        return ZUN_NN_SUCCESS;
    }
    int output_port = 0;
    ZUN_RETURN_IF_ERROR(pads_util::output_op_port(up, output_port));
    const int64_t channels = up.get_dim(kWeightOpPort, kWeightOutDim);
    const int64_t outputs = up.get_dim(output_port, kChannelAxis);
    if (channels < 0 || outputs < 0) {
        return ZUN_NN_ERR_INVALID;
    }
    const zun_nn_tensor* bias = zun_nn_helper::get_bias_tensor(up);
    const zun_nn_tensor* pp = zun_nn_helper::get_pp_tensor(up);
    // The bias is measured against the output dimension of the weights, pp against the channels of
    // the output port. With 32 of each, the bias must have 32 elements and pp 64.
    if ((bias != nullptr && static_cast<int64_t>(bias->num_elements()) != channels) ||
        (pp != nullptr && static_cast<int64_t>(pp->num_elements()) != kPpBlocks * outputs)) {
        return ZUN_NN_ERR_INVALID;
    }
    growable = true;
    return ZUN_NN_SUCCESS;
}

}  // namespace

zun_nn_graph_transform_ixo_remove_channel_slice_pad::zun_nn_graph_transform_ixo_remove_channel_slice_pad(
    zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "remove_channel_slice_pad") {
    mInfo = "remove channel slice pad";
}

const zun_nn_graph_pattern& zun_nn_graph_transform_ixo_remove_channel_slice_pad::pattern() { return kPattern; }

int zun_nn_graph_transform_ixo_remove_channel_slice_pad::transform(zun_nn_graph_base& graph,
                                                                   zun_nn_graph_matcher& matcher, bool& changed) {
    std::vector<zun_nn_sub_graph> matches;
    ZUN_RETURN_IF_ERROR(matcher.match(kPattern, matches));
    for (const zun_nn_sub_graph& match : matches) {
        matcher.focus(match);
        if (match[0] == nullptr || match[1] == nullptr || match[2] == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        ZUN_RETURN_IF_ERROR(transform_subgraph(graph, *match[0], *match[1], *match[2]));
        changed = true;
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_ixo_remove_channel_slice_pad::transform_subgraph(zun_nn_graph& graph, zun_nn_node& up,
                                                                            zun_nn_node& middle, zun_nn_node& down) {
    // Used only for its handle_ methods; it is not run as a pass.
    zun_nn_graph_transform_ixo_channel_align align(factory());
    // Example: a convolution with 30 outputs, a PAD adding 2 channels at the end and a depthwise
    // convolution over 32. The first convolution is grown to 32 outputs and the PAD goes.
    if (middle.op_type() == PAD && !is_depthwise(up) && is_depthwise(down)) {
        const auto* record = dynamic_cast<const zun_nn_pad_properties*>(middle.properties());
        if (record == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        if (!zun_nn_helper::is_pad_channel_end(record->padding()) || !fills_zeros(record->padding())) {
            return ZUN_NN_SUCCESS;
        }
        bool growable = false;
        ZUN_RETURN_IF_ERROR(check_growable(up, growable));
        if (!growable) {
            return ZUN_NN_SUCCESS;
        }
        const int added = record->padding().pads[kChannelAxis].second;
        // The last early return of this case. The edits below belong together, so they run through
        // to the end with their statuses ORed, and the result is nonzero if any of them failed.
        ZUN_RETURN_IF_ERROR(pads_util::own_grown_constants(graph, up));
        // The third argument counts added input channels and the fourth added output channels:
        // here the outputs grow, in the SLICE case below the inputs do.
        int status = align.handle_weights(graph, up, 0, added, false);
        status |= align.handle_bias(up, added);
        status |= align.handle_pp(up, added);
        int output_port = 0;
        const int port_status = pads_util::output_op_port(up, output_port);
        // The output shape has to grow along with the weights, so that the depthwise consumer
        // finds the channel count the PAD used to deliver. Without a valid port there is no
        // dimension to grow, and the port's status is taken instead.
        status |= port_status != ZUN_NN_SUCCESS ? port_status
                                                : pads_util::grow_dim(up, output_port, kChannelAxis, added);
        return status | pads_util::remove_pad_node(graph, middle);
    }
    // Example: a depthwise convolution over 32 channels, a SLICE keeping the first 30 and a
    // convolution reading 30. The last one gets weights for 2 more input channels and reads all
    // 32.
    if (middle.op_type() == SLICE && is_depthwise(up) && !is_depthwise(down)) {
        const zun_nn_slice_properties* record = pads_util::slice_record_of(middle);
        const zun_nn_tensor* input = middle.get_tensor(ZUN_NN_PORT_INPUT, 0);
        if (record == nullptr || input == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        const zun_nn_slice_vectors& vectors = record->slice_vectors();
        // Has to pass before the loop below, which uses an index into axes to read ends.
        ZUN_RETURN_IF_ERROR(pads_util::check_slice_vectors(vectors, input->rank()));
        // The consumer's widened weights assume contiguous channels.
        if (!zun_nn_helper::is_slice_channel_end(vectors, input->shape()) || !all_strides_one(vectors)) {
            return ZUN_NN_SUCCESS;
        }
        // Stands when no axis names the channels, which means that all of them are read.
        int32_t end = input->shape()[kChannelAxis];
        for (size_t k = 0; k < vectors.axes.size(); ++k) {
            if (vectors.axes[k] == kChannelAxis) {
                end = vectors.ends[k];
            }
        }
        const int channels = up.get_dim(kInputOpPort, kChannelAxis);
        // Zero weights stand in for channels up has beyond the cut; up must
        // have them.
        if (channels < 0 || channels < end) {
            return ZUN_NN_ERR_INVALID;
        }
        // With 32 channels and an end of 30 this is 2, the number of input channels the consumer's
        // weights gain.
        const int cut = channels - end;
        // The weights are widened before the SLICE is removed, so a failure here leaves the SLICE
        // in place.
        ZUN_RETURN_IF_ERROR(align.handle_weights(graph, down, cut, 0, false));
        return zun_nn_transform_helper::bypass_and_remove(graph, middle);
    }
    // Reached when both ends are depthwise, when neither is, or when the depthwise one is on the
    // wrong side for the node in the middle.
    return ZUN_NN_SUCCESS;
}
