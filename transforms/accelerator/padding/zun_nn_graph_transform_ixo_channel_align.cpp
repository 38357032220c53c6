/*
 * Rounds the channel counts of convolution and pooling nodes up to counts the engine takes, and
 * cuts the surplus off behind the node so that its consumers still see the old count. For a node
 * that needs padding, transform_subgraph puts a PAD on the data input and one on a convolution's
 * weight, rewrites the bias and the post-processing tensor in place, then grows the output and
 * puts a SLICE after it. The helpers read the node's current dimensions, so their order matters.
 * get_simulated_node applies the same growth to the node's own tensors without touching a graph,
 * so that an offload check can judge the result.
 */
#include "transforms/accelerator/padding/zun_nn_graph_transform_ixo_channel_align.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "ir/nodes/properties/zun_nn_conv_properties.h"
#include "ir/nodes/properties/zun_nn_padding_interface.h"
#include "ir/nodes/properties/zun_nn_slice_properties.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_graph.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_padding.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/limits/vorn_limits.h"
#include "tensor_math/zun_nn_tensor_util.h"
#include "transforms/accelerator/padding/zun_nn_pad_slice_util.h"
#include "transforms/accelerator/zun_nn_accel_transform_util.h"
#include "transforms/generic/zun_nn_generated_node_guard.h"
#include "transforms/generic/zun_nn_transform_helper.h"

namespace {

using util = zun_nn_accel_transform_util;
using pads_util = zun_nn_pad_slice_util;
using pad_pairs = std::vector<std::pair<int32_t, int32_t>>;
using unheld_tensor = zun_nn_accel_transform_util::unheld_tensor;

// The limits are those of the one engine generation the alignment targets.
constexpr vorn_version kLimitsVersion = 4;

// Op ports and logical dimensions the edits address.
constexpr int kInputOpPort = 0;
constexpr int kWeightOpPort = 1;
constexpr int kBiasOpPort = 2;
// Channel, weight and bias dimensions are logical positions: get_dim and set_dim take them
// directly, while get_dim_index turns them into the index within the actual tensor shape, which is
// what pad pairs and slice vectors need.
constexpr int kChannelDim = 1;
constexpr int kWeightOutDim = 0;
constexpr int kWeightInDim = 1;
constexpr int kBiasDim = 0;
// The input number for get_tensor and parents, as opposed to kWeightOpPort, which addresses
// dimensions through the op's ports.
constexpr int kWeightInput = 1;
// Bits of the input slice are counted against 8-bit channels.
constexpr int64_t kSliceBits = 8;
// The post-processing tensor holds two blocks: offsets, then scales.
constexpr int kPpBlocks = 2;

// Integer division drops the remainder: 40 with factor 32 gives 71 / 32 * 32 = 64, and an exact
// multiple stays as it is (64 gives 95 / 32 * 32 = 64). The factor must be positive;
// calculate_channel_padding rejects others before calling.
int64_t round_up(int64_t value, int64_t factor) { return (value + factor - 1) / factor * factor; }

// Whether the pad counts fit the int range once added to the channel count.
bool fits_int(int64_t value) { return value >= 0 && value <= std::numeric_limits<int32_t>::max(); }

// The factors and allowed list of the engine the node runs on: the
// convolution engine with a weight, the pooling engine without.
struct engine_factors {
    int64_t f_in = 0;
    int64_t f_out = 0;
    std::vector<int> allowed;
};

// Only the convolution's output factor depends on the weight's element width. The returned status
// is that of the allowed list; the factors themselves are not checked here, so the caller must
// test them before dividing.
int read_factors(const vorn_limits& limits, const zun_nn_tensor* weight, engine_factors& out) {
    if (weight != nullptr) {
        out.f_out = limits.get_conv_output_channel_factor(weight->element_bitsize());
        out.f_in = limits.get_conv_input_channel_factor();
        return limits.get_conv_input_channel_allowable(out.allowed);
    }
    out.f_out = limits.get_pool_output_channel_factor();
    out.f_in = limits.get_pool_input_channel_factor();
    return limits.get_pool_input_channel_allowable(out.allowed);
}

// One (0, 0) pair per weight dimension but (0, output_pad) on the output
// channels and, unless `keep_inputs`, (0, input_pad) on the input channels:
// the pairs follow the grown weight shape. 5 for a channel dimension outside
// the weight.
int weight_pairs(const zun_nn_node& node, const zun_nn_tensor& weight, int input_pad, int output_pad,
                 bool keep_inputs, pad_pairs& pairs) {
    const int out_dim = node.get_dim_index(kWeightOpPort, kWeightOutDim);
    const int in_dim = node.get_dim_index(kWeightOpPort, kWeightInDim);
    if (!util::has_dimension(weight, out_dim) || !util::has_dimension(weight, in_dim)) {
        return ZUN_NN_ERR_INVALID;
    }
    // With output channels at index 0, input channels at index 1, an output pad of 2 and an input
    // pad of 24, a rank-4 weight gets (0,2), (0,24), (0,0), (0,0). The input count is added rather
    // than assigned, so that if both logical dimensions resolve to the same index neither pad is
    // lost.
    pairs.assign(static_cast<size_t>(weight.rank()), {0, 0});
    pairs[static_cast<size_t>(out_dim)].second = output_pad;
    if (!keep_inputs) {
        pairs[static_cast<size_t>(in_dim)].second += input_pad;
    }
    return ZUN_NN_SUCCESS;
}

// The weight's shape grown by the pairs' after counts; 5 past the int range.
int grow_by_pairs(zun_nn_tensor& tensor, const pad_pairs& pairs) {
    for (size_t i = 0; i < pairs.size(); ++i) {
        ZUN_RETURN_IF_ERROR(pads_util::grow_tensor_dim(tensor, static_cast<int>(i), pairs[i].second));
    }
    return ZUN_NN_SUCCESS;
}

// A depthwise weight has no input-channel dimension that follows the data input; its growth comes
// through the output channels, so the input pad must not be applied to the weight as well.
bool keeps_weight_inputs(const zun_nn_node& node, bool depthwise) {
    return depthwise || node.op_type() == DEPTHWISE_CONV2D;
}

// The stored bytes of `count` elements from the tensor's byte offset; false
// when the block does not hold them.
bool holds_elements(const zun_nn_tensor& tensor, uint64_t count) {
    const uint64_t bytes = count * tensor.storage().element_bytes;
    return tensor.storage().data != nullptr && tensor.storage().byte_size >= bytes;
}

const uint8_t* bytes_of(const zun_nn_tensor& tensor) { return tensor.storage().data + tensor.storage().byte_offset; }

// The group of a depthwise node's convolution record grows by `by`; 5
// without record.
int grow_group(zun_nn_node& node, int by) {
    // The cast also yields null when the node has no properties at all, so a missing record and
    // one of another kind end in the same error.
    auto* record = dynamic_cast<zun_nn_conv_properties*>(node.properties());
    if (record == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    record->group() += by;
    return ZUN_NN_SUCCESS;
}

// A new PAD made by the factory and handed to the graph (generated, named).
int add_pad(zun_nn_factory& factory, zun_nn_graph& graph, const std::string& name, zun_nn_node*& pad) {
    ZUN_RETURN_IF_ERROR(util::adopt_generated_node(graph, factory.create_node(OP_NODE, PAD, -1, -1), pad));
    pad->name() = name;
    return ZUN_NN_SUCCESS;
}

// The record is reset to its defaults first, so nothing set on it earlier mixes with the custom
// pairs.
void set_pairs(zun_nn_padding& padding, pad_pairs pairs) {
    padding = zun_nn_padding();
    padding.type = ZUN_NN_PADDING_CUSTOM;
    padding.pads = std::move(pairs);
}

// The single non-null producer of the node's input `input`; null otherwise.
zun_nn_node* single_producer(const zun_nn_node& node, int input) {
    const zun_nn_node_list producers = node.parents(input);
    return producers.size() == 1 ? producers.front() : nullptr;
}

}  // namespace

zun_nn_graph_transform_ixo_channel_align::zun_nn_graph_transform_ixo_channel_align(zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "channel_align") {
    mInfo = "insert pad/slice for channel align";
}

int zun_nn_graph_transform_ixo_channel_align::transform(zun_nn_graph_base& graph, zun_nn_graph_matcher&,
                                                        bool& changed) {
    bool fits = false;
    uint32_t version = 0;
    ZUN_RETURN_IF_ERROR(pads_util::read_offload_target(compiler(), fits, version));
    // A target that does not fit is no error: the graph and `changed` stay as they were.
    if (!fits) {
        return ZUN_NN_SUCCESS;
    }
    // `changed` is set after a visited node returns 0, which includes a node whose padding came
    // out as 0 and was left alone.
    return pads_util::for_each_pad_related(graph, [&](zun_nn_node& node) -> int {
        ZUN_RETURN_IF_ERROR(transform_subgraph(graph, node));
        changed = true;
        return ZUN_NN_SUCCESS;
    });
}

int zun_nn_graph_transform_ixo_channel_align::transform_subgraph(zun_nn_graph& graph, zun_nn_node& node) {
    const bool depthwise = zun_nn_helper::is_depthwise_conv(node);
    int input_pad = 0;
    int output_pad = 0;
    ZUN_RETURN_IF_ERROR(calculate_channel_padding(node, input_pad, output_pad, depthwise));
    if (input_pad == 0 && output_pad == 0) {
        return ZUN_NN_SUCCESS;
    }
    // Comes before the steps below because handle_bias and handle_pp overwrite their constant
    // tensors in place.
    ZUN_RETURN_IF_ERROR(pads_util::own_grown_constants(graph, node));
    // The statuses are OR-ed, so the later steps still run after a failing one. The result is 0
    // only if every step returned 0; otherwise it can be a mix of codes and not equal any single
    // one.
    int status = ZUN_NN_SUCCESS;
    if (input_pad >= 1) {
        // Has to precede handle_bias: for a super pool that function takes the channel count from
        // the node's input, which must already be the PAD's grown output.
        status |= insert_channel_pad_node(graph, node, input_pad);
    }
    if (zun_nn_helper::is_conv_op(node)) {
        // Runs even when only one of the two pads is non-zero. handle_bias relies on it, since it
        // reads the grown output-channel count from the weight the node is now wired to.
        status |= handle_weights(graph, node, input_pad, output_pad, depthwise);
    }
    status |= handle_bias(node, output_pad);
    // Must run before insert_channel_slice_node, which grows the node's output: handle_pp checks
    // its element count against the output channels as they were.
    status |= handle_pp(node, output_pad);
    if (output_pad >= 1) {
        status |= insert_channel_slice_node(graph, node, output_pad);
    }
    if (depthwise) {
        // The weight and data now have input_pad more channels, and a depthwise convolution needs
        // one group per channel, so the group count follows.
        status |= grow_group(node, input_pad);
    }
    return status;
}

// Edits `node` itself, including its tensors and, for a depthwise convolution, its record, and a
// failure part-way leaves the earlier edits in place. The caller should therefore pass a node it
// can afford to have changed.
int zun_nn_graph_transform_ixo_channel_align::get_simulated_node(zun_nn_node& node) {
    const bool depthwise = zun_nn_helper::is_depthwise_conv(node);
    if (node.get_tensor(ZUN_NN_PORT_INPUT, 0) == nullptr || node.get_tensor(ZUN_NN_PORT_OUTPUT, 0) == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    int input_pad = 0;
    int output_pad = 0;
    ZUN_RETURN_IF_ERROR(calculate_channel_padding(node, input_pad, output_pad, depthwise));
    int output_port = 0;
    ZUN_RETURN_IF_ERROR(pads_util::output_op_port(node, output_port));
    if (zun_nn_helper::is_pool_op(node)) {
        const bool super = zun_nn_helper::is_super_op(node);
        // handle_bias accepts a missing bias with 0, so a super pool without one has to be turned
        // away here.
        if (super && zun_nn_helper::get_bias_tensor(node) == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        // The post-processing tensor grows against the output channels before
        // they grow, the bias against the grown input channels, as in
        // transform_subgraph: the check reads both.
        ZUN_RETURN_IF_ERROR(handle_pp(node, output_pad));
        ZUN_RETURN_IF_ERROR(pads_util::grow_dim(node, kInputOpPort, kChannelDim, input_pad));
        ZUN_RETURN_IF_ERROR(pads_util::grow_dim(node, output_port, kChannelDim, output_pad));
        return super ? handle_bias(node, output_pad) : ZUN_NN_SUCCESS;
    }
    zun_nn_tensor* weight = node.get_tensor(ZUN_NN_PORT_INPUT, kWeightInput);
    if (weight == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    pad_pairs pairs;
    ZUN_RETURN_IF_ERROR(weight_pairs(node, *weight, input_pad, output_pad, depthwise, pairs));
    // Taken before any growth, because the value padding at the end needs the weight in its old
    // shape as source.
    const unheld_tensor old(weight->clone(false));
    if (old == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    ZUN_RETURN_IF_ERROR(handle_pp(node, output_pad));
    ZUN_RETURN_IF_ERROR(pads_util::grow_dim(node, kInputOpPort, kChannelDim, input_pad));
    ZUN_RETURN_IF_ERROR(depthwise ? grow_group(node, input_pad) : ZUN_NN_SUCCESS);
    ZUN_RETURN_IF_ERROR(pads_util::grow_dim(node, output_port, kChannelDim, output_pad));
    // The weight must have its grown shape before handle_bias runs, which derives the new bias
    // length from the weight's output channels.
    ZUN_RETURN_IF_ERROR(grow_by_pairs(*weight, pairs));
    ZUN_RETURN_IF_ERROR(handle_bias(node, output_pad));
    if (!zun_nn_helper::is_super_op(node)) {
        return ZUN_NN_SUCCESS;
    }
    // The offload check reads the weight values of a super convolution.
    ZUN_RETURN_IF_ERROR(weight->free_storage());
    return zun_nn_tensor_util::pad(*old, *weight, pairs);
}

// The pads are written only on success; on an error the caller's values stay untouched. A null
// weight selects the pooling engine's factors through read_factors.
int zun_nn_graph_transform_ixo_channel_align::calculate_channel_padding(const zun_nn_node& node, int& input_pad,
                                                                         int& output_pad, bool depthwise) {
    const zun_nn_tensor* input = zun_nn_helper::get_input_tensor(node);
    const zun_nn_tensor* weight = zun_nn_helper::get_weight_tensor(node);
    const vorn_limits* limits = vorn_limits::get_vorn_limits(kLimitsVersion);
    if (input == nullptr || limits == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    int output_port = 0;
    ZUN_RETURN_IF_ERROR(pads_util::output_op_port(node, output_port));
    const int64_t c_in = node.get_dim(kInputOpPort, kChannelDim);
    const int64_t c_out = node.get_dim(output_port, kChannelDim);
    if (c_in < 0 || c_out < 0) {
        return ZUN_NN_ERR_INVALID;
    }
    const int64_t bits = input->element_bitsize();
    // The comparison is made in bits, so a 16-bit input reaches the slice limit at half the
    // channels of an 8-bit one. With a slice of 32 channels the limit is 256 bits: 8-bit data
    // passes it above 32 channels, 16-bit data above 16.
    const int64_t slice_bits = kSliceBits * limits->get_conv_input_channel_slice();
    engine_factors f;
    ZUN_RETURN_IF_ERROR(read_factors(*limits, weight, f));
    // In these nodes output channels correspond to input channels, so both counts must grow by the
    // same amount and the output factor is not used. That is why a zero output factor is tolerated
    // for them below.
    const bool passes_through = zun_nn_helper::is_pool_op(node) || depthwise;
    // A factor of 0 has no multiple to round to.
    if (f.f_in <= 0 || (!passes_through && f.f_out <= 0)) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    const bool forced = depthwise || node.op_type() == DECONV || node.op_type() == FUSED_DECONV;
    int64_t target = 0;
    // Inputs larger than one slice must be a multiple of the input factor. The forced operators
    // also round up below the slice limit, so for them the allowed list is consulted only when the
    // input fills the slice exactly.
    if (bits * c_in > slice_bits || (forced && bits * c_in < slice_bits)) {
        target = round_up(c_in, f.f_in);
    } else {
        // C_in itself when allowed, else the next allowed count, else F_in.
        int smallest = static_cast<int>(f.f_in);
        search_smallest_pad_channel(f.allowed, static_cast<int>(c_in), smallest);
        target = smallest;
    }
    // Reached when the count lies past the end of the allowed list and the fallback factor is too
    // small. With factor 32 and 40 channels the search leaves 32, and this step raises it to 64,
    // which keeps the pad from going negative.
    if (target < c_in) {
        target = round_up(c_in, f.f_in);
    }
    const int64_t in_pad = target - c_in;
    // Gives the distance to the next multiple of the output factor. With factor 32, 30 channels
    // give 31 - (61 % 32) = 31 - 29 = 2, and 32 channels give 31 - (63 % 32) = 0.
    const int64_t out_pad = passes_through ? in_pad : f.f_out - 1 - ((c_out + f.f_out - 1) % f.f_out);
    // Both sums are checked in 64 bits before the narrowing casts below, so the grown dimensions
    // fit a 32-bit shape entry.
    if (!fits_int(c_in + in_pad) || !fits_int(c_out + out_pad)) {
        return ZUN_NN_ERR_INVALID;
    }
    input_pad = static_cast<int>(in_pad);
    output_pad = static_cast<int>(out_pad);
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_ixo_channel_align::insert_channel_pad_node(zun_nn_graph& graph, zun_nn_node& node,
                                                                       int input_pad) {
    zun_nn_node* pad = nullptr;
    ZUN_RETURN_IF_ERROR(add_pad(factory(), graph, node.name() + "_channel_padding", pad));
    // The new node is already in the graph at this point, so the guard has to cover it across the
    // error returns until keep() is called.
    zun_nn_generated_node_guard guard(graph, pad);
    const zun_nn_tensor* input = node.get_tensor(ZUN_NN_PORT_INPUT, 0);
    zun_nn_padding_interface* record = pads_util::padding_of(*pad);
    zun_nn_port* pad_output = pad->get_port(ZUN_NN_PORT_OUTPUT, 0);
    zun_nn_node* producer = single_producer(node, 0);
    const int channel = node.get_dim_index(kInputOpPort, kChannelDim);
    if (input == nullptr || record == nullptr || pad_output == nullptr || producer == nullptr ||
        !util::has_dimension(*input, channel)) {
        return ZUN_NN_ERR_INVALID;
    }
    unheld_tensor padded(input->clone(false));
    if (padded == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    ZUN_RETURN_IF_ERROR(pads_util::grow_tensor_dim(*padded, channel, input_pad));
    pad_pairs pairs(static_cast<size_t>(input->rank()), {0, 0});
    pairs[static_cast<size_t>(channel)].second = input_pad;
    set_pairs(record->padding(), std::move(pairs));
    // release() gives up the local ownership as the tensor is handed to the port; `padded` must
    // not be used after this.
    ZUN_RETURN_IF_ERROR(pad_output->set_tensor(padded.release()));
    pad->id() = node.id();
    guard.keep();
    // Only the edge to `node` is rerouted. Other consumers of the same producer keep reading the
    // unpadded tensor.
    return zun_nn_transform_helper::inject_node_after(graph, *producer, {&node}, *pad, 0, 0);
}

// The weight values are not copied here: the PAD holds the pairs and an output of the grown shape,
// and the node's weight input is rewired to it. The original constant stays as the PAD's input.
int zun_nn_graph_transform_ixo_channel_align::handle_weights(zun_nn_graph& graph, zun_nn_node& node, int input_pad,
                                                              int output_pad, bool depthwise) {
    const zun_nn_tensor* weight = node.get_tensor(ZUN_NN_PORT_INPUT, kWeightInput);
    if (weight == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    pad_pairs pairs;
    ZUN_RETURN_IF_ERROR(
        weight_pairs(node, *weight, input_pad, output_pad, keeps_weight_inputs(node, depthwise), pairs));
    zun_nn_node* pad = nullptr;
    ZUN_RETURN_IF_ERROR(add_pad(factory(), graph, node.name() + "_weight_padding", pad));
    zun_nn_generated_node_guard guard(graph, pad);
    zun_nn_padding_interface* record = pads_util::padding_of(*pad);
    zun_nn_port* pad_output = pad->get_port(ZUN_NN_PORT_OUTPUT, 0);
    zun_nn_node* producer = single_producer(node, kWeightInput);
    if (record == nullptr || pad_output == nullptr || producer == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    unheld_tensor grown(weight->clone(false));
    if (grown == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    ZUN_RETURN_IF_ERROR(grow_by_pairs(*grown, pairs));
    // The status is kept and merged into the result below, so the PAD is still wired in when the
    // allocation fails, and the failure is reported.
    const int allocated = grown->alloc_storage();
    set_pairs(record->padding(), std::move(pairs));
    ZUN_RETURN_IF_ERROR(pad_output->set_tensor(grown.release()));
    pad->id() = producer->id();
    guard.keep();
    return zun_nn_transform_helper::inject_node_after(graph, *producer, {&node}, *pad, 0, 0) | allocated;
}

// Expects the weight, or for a super pool the input, to have grown already. With 30 bias values
// and an output pad of 2 the dimension read here is 32, and the check 30 == 32 - 2 holds; called
// before the growth it would fail.
int zun_nn_graph_transform_ixo_channel_align::handle_bias(zun_nn_node& node, int output_pad) {
    const bool conv = zun_nn_helper::is_conv_op(node);
    const bool super_pool = zun_nn_helper::is_pool_op(node) && zun_nn_helper::is_super_op(node);
    // Stays 0 for a node that is neither a convolution nor a super pool, so no non-empty bias
    // passes the count check there.
    int64_t channels = 0;
    if (conv) {
        channels = node.get_dim(kWeightOpPort, kWeightOutDim);
    } else if (super_pool) {
        channels = node.get_dim(kInputOpPort, kChannelDim);
    }
    zun_nn_tensor* bias = zun_nn_helper::get_bias_tensor(node);
    if (bias == nullptr) {
        return ZUN_NN_SUCCESS;
    }
    const uint64_t count = bias->num_elements();
    if (static_cast<int64_t>(count) != channels - output_pad || !holds_elements(*bias, count)) {
        return ZUN_NN_ERR_INVALID;
    }
    // The clone keeps the old values reachable, as the bias itself gets a new dimension and a new
    // block before the copy.
    const unheld_tensor old(bias->clone(false));
    if (old == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    int status = conv || super_pool ? node.set_dim(kBiasOpPort, kBiasDim, static_cast<int>(channels))
                                    : ZUN_NN_SUCCESS;
    status |= bias->alloc_storage();
    // The copy below needs the new block, so a failed resize or allocation returns before it.
    if (status != ZUN_NN_SUCCESS) {
        return status;
    }
    // `count` was read before the bias grew, so exactly the old values are copied to the front and
    // the added channels come after them.
    const size_t bytes = count * old->storage().element_bytes;
    std::memcpy(bias->storage().data, bytes_of(*old), std::min<size_t>(bytes, bias->storage().byte_size));
    return ZUN_NN_SUCCESS;
}

// Unlike handle_bias, this expects the output channels not to have grown yet. The tensor must hold
// exactly twice that many elements, otherwise the split into two blocks would fall in the wrong
// place.
int zun_nn_graph_transform_ixo_channel_align::handle_pp(zun_nn_node& node, int output_pad) {
    int output_port = 0;
    ZUN_RETURN_IF_ERROR(pads_util::output_op_port(node, output_port));
    const int64_t channels = node.get_dim(output_port, kChannelDim);
    zun_nn_tensor* pp = zun_nn_helper::get_pp_tensor(node);
    if (pp == nullptr) {
        return ZUN_NN_SUCCESS;
    }
    const uint64_t count = pp->num_elements();
    if (channels < 0 || static_cast<int64_t>(count) != kPpBlocks * channels || !holds_elements(*pp, count)) {
        return ZUN_NN_ERR_INVALID;
    }
    const unheld_tensor old(pp->clone(false));
    if (old == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // Checked again because of the doubling: a channel count that passed in
    // calculate_channel_padding can still exceed the int range when multiplied by two.
    const int64_t grown = kPpBlocks * (channels + output_pad);
    if (!fits_int(grown)) {
        return ZUN_NN_ERR_INVALID;
    }
    pp->shape() = {1, static_cast<int32_t>(grown), 1, 1};
    ZUN_RETURN_IF_ERROR(pp->alloc_storage());
    const size_t element = old->storage().element_bytes;
    const size_t block = static_cast<size_t>(channels) * element;
    uint8_t* out = pp->storage().data + pp->storage().byte_offset;
    std::memcpy(out, bytes_of(*old), block);
    // The second block must move, since it starts after the grown first one. With 30 channels and
    // a pad of 2, the offsets stay at elements 0 to 29 and the scales go from 30 to 59 over to 32
    // to 61, in a tensor of 64.
    std::memcpy(out + static_cast<size_t>(channels + output_pad) * element, bytes_of(*old) + block, block);
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_ixo_channel_align::insert_channel_slice_node(zun_nn_graph& graph, zun_nn_node& node,
                                                                         int output_pad) {
    int output_port = 0;
    ZUN_RETURN_IF_ERROR(pads_util::output_op_port(node, output_port));
    // Read before grow_dim below; this is the count the slice has to restore.
    const int old_channels = node.get_dim(output_port, kChannelDim);
    const int channel = node.get_dim_index(output_port, kChannelDim);
    int status = pads_util::grow_dim(node, output_port, kChannelDim, output_pad);
    zun_nn_node* slice = nullptr;
    const int added = util::adopt_generated_node(graph, factory().create_node(OP_NODE, SLICE, -1, -1), slice);
    if (status != ZUN_NN_SUCCESS || added != ZUN_NN_SUCCESS) {
        // The guard does not exist yet, so a slice that was added although growing the output
        // failed is removed by hand.
        if (added == ZUN_NN_SUCCESS) {
            zun_nn_transform_helper::remove_node_with_edges(graph, *slice);
        }
        return status | added;
    }
    zun_nn_generated_node_guard guard(graph, slice);
    slice->name() = node.name() + "_channel_slice";
    slice->id() = node.id();
    zun_nn_slice_properties* record = pads_util::slice_record_of(*slice);
    const zun_nn_tensor* output = node.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    zun_nn_port* slice_output = slice->get_port(ZUN_NN_PORT_OUTPUT, 0);
    if (record == nullptr || output == nullptr || slice_output == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    zun_nn_slice_vectors& vectors = record->slice_vectors();
    vectors = zun_nn_slice_vectors();
    for (int i = 0; i < output->rank(); ++i) {
        vectors.begins.push_back(0);
        // The output already has its grown shape here, so the channel axis needs the remembered
        // count. An output grown from 1x30x7x7 to 1x32x7x7 gets begins of 0 and ends 1, 30, 7, 7,
        // which drops the two added channels at the end.
        vectors.ends.push_back(i == channel ? old_channels : output->shape()[static_cast<size_t>(i)]);
        vectors.axes.push_back(i);
        vectors.strides.push_back(1);
    }
    unheld_tensor cut(output->clone(false));
    if (cut == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    cut->shape()[static_cast<size_t>(channel)] = old_channels;
    const int set = slice_output->set_tensor(cut.release());
    guard.keep();
    // The node's consumers move behind the slice, so they read the original channel count while
    // the node itself produces the grown one.
    return zun_nn_transform_helper::inject_node_after(graph, node, node.children(-1), *slice, 0, 0) | set;
}

// Needs `sorted` in ascending order. With 4, 8, 16, 32 a count of 5 gives 8 and 8 gives 8, while
// 33 finds nothing and leaves `result` as the caller set it. The status is 0 in either case, so
// the caller must preset a fallback.
int zun_nn_graph_transform_ixo_channel_align::search_smallest_pad_channel(const std::vector<int>& sorted,
                                                                          int channels, int& result) {
    const auto found = std::lower_bound(sorted.begin(), sorted.end(), channels);
    if (found != sorted.end()) {
        result = *found;
    }
    return ZUN_NN_SUCCESS;
}
