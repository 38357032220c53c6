// Convolution parameter checks of vorn_offload_v4.

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "ir/nodes/properties/zun_nn_conv_properties.h"
#include "ir/zun_nn_data_layout.h"
#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_postprocess_properties.h"
#include "ir/zun_nn_properties.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/ixo_nn_helper.h"
#include "lowering/limits/vorn_limits.h"
#include "lowering/offload/vorn_offload_v4.h"
#include "lowering/offload/vorn_offload_window.h"
#include "tensor_math/zun_nn_tensor_util.h"

namespace {

using W = vorn_offload_window;

bool is_four_bit(zun_nn_data_type type) { return type == ZUN_NN_INT4 || type == ZUN_NN_UINT4; }

// The `count` int32 values that start in the middle of the tensor's bytes
// (byte size / 2 from data + byte offset). 5 without data or when they run
// past the block.
int middle_int32s(const zun_nn_tensor& tensor, int64_t count, std::vector<int32_t>& values) {
    // Bounds are tested against byte_size alone, and byte_offset is added only for the read. A
    // 256-byte tensor starts at 128, so 32 values end exactly at 256 and pass, while 33 fail.
    const zun_nn_tensor_storage& s = tensor.storage();
    const int64_t start = s.byte_size / 2;
    if (s.data == nullptr || count < 0 || W::add(start, W::mul(count, 4)) > s.byte_size) {
        return ZUN_NN_ERR_INVALID;
    }
    values.resize(static_cast<size_t>(count));
    // An empty vector may hand out a null data pointer, which memcpy must not be given even for
    // zero bytes. The byte copy also puts no alignment demand on the tensor data.
    if (count > 0) {
        std::memcpy(values.data(), s.data + s.byte_offset + start, values.size() * sizeof(int32_t));
    }
    return ZUN_NN_SUCCESS;
}

}  // namespace

vorn_offload_v4::~vorn_offload_v4() = default;

// Runs the checks shared with transposed convolutions first, then the depthwise and group rules,
// and leaves the final verdict to check_conv_split. Both outputs are cleared at the start, so a
// node turned away before that last call reports offloadable as false, even where the status is
// success.
int vorn_offload_v4::check_conv(const zun_nn_node& node, bool& offloadable, bool& needs_split) const {
    offloadable = false;
    needs_split = false;
    bool ok = false;
    const int status = check_conv_front(node, FUSED_CONVOLUTION, ok);
    if (status != ZUN_NN_SUCCESS || !ok) {
        return status;
    }
    // Neither pointer is tested again: check_conv_front returns an error when either tensor is
    // absent, so reaching this line means both exist.
    const zun_nn_tensor* data = node.get_tensor(ZUN_NN_PORT_INPUT, 0);
    const zun_nn_tensor* weight = node.get_tensor(ZUN_NN_PORT_INPUT, 1);

    const bool depthwise = zun_nn_helper::is_depthwise_conv(node);
    if (depthwise && is_four_bit(weight->get_data_type())) {
        return refuse("dw conv cannot be offloaded with 4-bit weights.\n");
    }
    const int slice = mLimits->get_conv_input_channel_slice();
    const int64_t cin = node.get_dim(0, 1);
    // Compares bits with bits, since slice counts bytes. With a slice of 32 and 8-bit data, 31
    // channels give 248 bits against 256 and are turned away, while 32 channels pass.
    if (depthwise && W::mul(data->element_bitsize(), cin) < 8 * static_cast<int64_t>(slice)) {
        zun_nn_logging::info("dw conv cannot be offloaded if input channel size is less than %dB.\n", slice);
        return ZUN_NN_SUCCESS;
    }
    const auto* conv = dynamic_cast<const zun_nn_conv_properties*>(node.properties());
    if (conv == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const int64_t group = conv->group();
    // Depthwise nodes skip the group rules, and group is at least 2 inside, so the divisions
    // cannot hit zero. With 4 groups, 64 input channels give 16 per group and pass, while 48 give
    // 12 and are refused.
    if (!depthwise && group >= 2) {
        if ((cin / group) % 8 != 0) {
            return refuse("group conv cannot be offloaded with invalid num_in_chans_grp.\n");
        }
        // The parameter checks have seen a four-entry weight shape.
        const int64_t kernels_per_group = weight->shape()[0] / group;
        // 4-bit weights need twice the granularity: 32 kernels in 4 groups leave 8 per group,
        // which is enough for 8-bit weights but refused for 4-bit ones.
        if (kernels_per_group % 8 != 0 || (weight->element_bitsize() == 4 && kernels_per_group % 16 != 0)) {
            return refuse("group conv cannot be offloaded with invalid num_kernels_grp.\n");
        }
    }
    return check_conv_split(node, offloadable, needs_split);
}

// The part common to check_conv and check_deconv, which differ in the combo_op that selects the
// permitted data types. ok becomes true only after every stage has passed; a success status with
// ok false means the node was examined and cannot be offloaded. Both callers use mLimits
// afterwards without a check of their own, relying on the require_limits call here.
int vorn_offload_v4::check_conv_front(const zun_nn_node& node, zun_nn_op_type combo_op, bool& ok) const {
    ok = false;
    ZUN_RETURN_IF_ERROR(require_limits());
    const zun_nn_tensor* data = node.get_tensor(ZUN_NN_PORT_INPUT, 0);
    const zun_nn_tensor* weight = node.get_tensor(ZUN_NN_PORT_INPUT, 1);
    if (data == nullptr || weight == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    std::set<std::vector<zun_nn_data_type>> pairs;
    ZUN_RETURN_IF_ERROR(ixo_nn_helper::get_supported_dt_combo(combo_op, pairs));
    // The key order matters: the weight type comes first and the data type second.
    if (pairs.count({weight->get_data_type(), data->get_data_type()}) == 0) {
        zun_nn_logging::info("Input/weight datatype to %s not supported.", node.name());
        return ZUN_NN_SUCCESS;
    }
    // Both run; either failing ends the check.
    bool activation_ok = true;
    bool bn_ok = true;
    int status = check_non_linear_activations(node, activation_ok);
    status |= check_fused_bn(node, bn_ok);
    if (status != ZUN_NN_SUCCESS || !activation_ok || !bn_ok) {
        return status;
    }
    ZUN_RETURN_IF_ERROR(check_conv_common_param(node, ok));
    if (!ok) {
        return ZUN_NN_SUCCESS;
    }
    // check_channel_req writes ok only to set it to true, so the true left by the previous check
    // has to be cleared or a rejected channel count would pass.
    ok = false;
    return check_channel_req(node, ok);
}

// Checks the parameters that convolutions, transposed convolutions and pools have in common; the
// weight rules apply only when w.weight is set. Most refusals leave ok as the caller set it, so it
// must be false on entry.
int vorn_offload_v4::check_conv_common_param(const zun_nn_node& node, bool& ok) const {
    ZUN_RETURN_IF_ERROR(require_limits());
    const vorn_limits& limits = *mLimits;
    W w;
    ZUN_RETURN_IF_ERROR(w.read(node, limits));
    ZUN_RETURN_IF_ERROR(w.require_window(2));

    const int64_t stride_limit = w.transposed() ? limits.get_convtrans_max_stride() : limits.get_conv_max_stride();
    const int64_t dilation_limit = limits.get_conv_max_dilation();
    // A stride in a direction whose output has size 1 is not limited.
    if ((w.O[2] != 1 && w.S[0] > stride_limit) || (w.O[3] != 1 && w.S[1] > stride_limit) ||
        w.D[1] > dilation_limit || w.D[0] > dilation_limit) {
        return refuse("conv pool offload : cannot offload. stride/dilation too large.\n");
    }
    if (w.sub_slice() && w.D[0] != 1) {
        return refuse("conv pool offload : cannot offload. sub slice mode, dilation need be 1.\n");
    }
    // A fused average pool whose kernel equals the whole input is exempt from the kernel size
    // limit, just like GLOBAL_AVERAGE_POOL. check_pool bounds the window area of both cases later.
    const bool whole_input = w.op == FUSED_AVGPOOL && w.I[2] == w.K[2] && w.I[3] == w.K[3];
    const int64_t kernel_limit = limits.get_conv_max_kernel_size();
    if (w.op != GLOBAL_AVERAGE_POOL && !whole_input && (w.extent(2) > kernel_limit || w.extent(3) > kernel_limit)) {
        return refuse("conv pool offload : cannot offload. kernel size too large.\n");
    }
    // A w.K[0] of 24 is accepted with 8-bit weights but refused with 4-bit ones, which need a
    // multiple of 16.
    if (w.weight != nullptr && (w.K[0] % 8 != 0 || (w.w_bits == 4 && w.K[0] % 16 != 0))) {
        return refuse("conv offload : cannot offload. Invalid num_kernels.\n");
    }
    if (w.I[2] > limits.get_conv_max_input_H_size() || w.I[3] > limits.get_conv_max_input_W_size()) {
        return refuse("conv pool offload : cannot offload. input channels/W/H too large.\n");
    }

    if (w.padding == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    if (!w.pads.empty()) {
        ZUN_RETURN_IF_ERROR(w.require_pad_pairs());
        // Works on a copy, because the transposed case rewrites the pads into those of the
        // equivalent convolution while w keeps the values it was read with.
        pad_list pads = w.pads;
        if (w.transposed()) {
            ZUN_RETURN_IF_ERROR(get_deconv_updated_padding(w.K, w.D, pads));
            // The conversion can produce negative pads, which the upper limit below would let
            // through, so they are refused here first.
            if (pads[0].first < 0 || pads[0].second < 0 || pads[1].first < 0 || pads[1].second < 0) {
                return refuse(
                    "deconv offload : cannot offload. when convert deconv to conv, the padding is less than 0.\n");
            }
        }
        const int pad_limit = limits.get_conv_max_pad();
        if (pads[0].first > pad_limit || pads[0].second > pad_limit || pads[1].first > pad_limit ||
            pads[1].second > pad_limit) {
            return refuse("conv pool offload : cannot offload. padding number too large.\n");
        }
    }

    // Row strides, in units of 8 bytes; these limits reject without a line.
    const int64_t align = limits.get_conv_input_tcm_row_alignment();
    if (align < 1) {
        return ZUN_NN_ERR_INVALID;
    }
    // Whole bytes are rounded up to the alignment before being turned into 8-byte units. With
    // w.I[1] 32, w.I[2] 9, 8-bit input and an alignment of 64, 288 bytes become 320, which is a
    // stride of 40.
    const int64_t in_row = W::align_up(W::mul(w.I[1], w.I[2], w.in_bits) / 8, align) / 8;
    const int64_t out_row = W::align_up(W::mul(w.O[1], w.O[2], w.out_bits) / 8, align) / 8;
    if (in_row > limits.get_row_stride_in_max() || out_row > limits.get_row_stride_out_max()) {
        ok = false;
        return ZUN_NN_SUCCESS;
    }

    if (w.weight != nullptr) {
        // Bits of a weight row sum; a zero offset gives -infinity and passes.
        const int64_t offset = std::llabs(static_cast<long long>(w.weight->quantization().encoding.offset));
        // The bit count is the logarithm of this product plus the input's bits, rounded up once at
        // the end. A 3 x 3 kernel, w.I[1] of 64 and an offset of -128 give 73728, whose log2 is
        // about 16.17; with 8-bit input that makes 24.17, so 25 bits are needed.
        const int64_t product = W::mul(W::mul(w.K[2], w.K[3]), W::mul(w.I[1], offset));
        const double bits =
            std::ceil(std::log2(static_cast<double>(product)) + w.input->quantization().num_bits());
        if (limits.get_wgt_mean_bw() < bits) {
            return refuse("conv offload : cannot offload. row-sum too large.\n");
        }
    }
    ok = true;
    return ZUN_NN_SUCCESS;
}

// Checks the input and output channel counts against the limits. ok is written only on acceptance,
// so the caller must pass it in as false; each rejection returns success and leaves it alone.
int vorn_offload_v4::check_channel_req(const zun_nn_node& node, bool& ok) const {
    ZUN_RETURN_IF_ERROR(require_limits());
    const vorn_limits& limits = *mLimits;
    W w;
    ZUN_RETURN_IF_ERROR(w.read(node, limits));
    const int64_t cin = w.I[1];
    const int64_t cout = w.O[1];

    // The pool factor is the default, and only FUSED_CONVOLUTION and CONV2D replace it with one
    // chosen by weight width. Transposed convolutions therefore keep the pool factor.
    int factor = limits.get_pool_output_channel_factor();
    if (w.op == FUSED_CONVOLUTION || w.op == CONV2D) {
        if (w.weight == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        factor = limits.get_conv_output_channel_factor(w.w_bits);
    }
    const int cin_limit = limits.get_conv_max_input_channels_size();
    if (cin > cin_limit) {
        zun_nn_logging::info("conv pool offload : cannot offload. input channel cannot be larger than %d.\n",
                             cin_limit);
        return ZUN_NN_SUCCESS;
    }
    // factor is tested before it is used as a divisor, so a limit of zero rejects the node instead
    // of dividing by zero.
    if (cout > limits.get_conv_max_output_channels() || factor < 1 || cout % factor != 0) {
        zun_nn_logging::info("conv pool offload : cannot offload. output channels must be a multiple of %d.\n",
                             factor);
        return ZUN_NN_SUCCESS;
    }
    const int64_t channel_bits = W::mul(cin, w.in_bits);
    // Wide inputs must fill whole multiples of w.sb. If that is 256, 48 channels of 8 bits make
    // 384 and are rejected, 64 make 512 and pass, 32 match exactly and pass, and 16 make 128 and
    // go on to the list below.
    if (channel_bits > w.sb && channel_bits % w.sb != 0) {
        const int slice = static_cast<int>(w.slice);
        zun_nn_logging::info(
            "conv pool offload : cannot offload. input channels larger than %dB must be multiple of %dB.\n", slice,
            slice);
        return ZUN_NN_SUCCESS;
    }
    if (channel_bits >= w.sb) {
        ok = true;
        return ZUN_NN_SUCCESS;
    }

    // Narrow input: only the channel counts the engine has a mode for.
    std::vector<int> allowed;
    if (zun_nn_helper::is_conv_op(node)) {
        ZUN_RETURN_IF_ERROR(limits.get_conv_input_channel_allowable(allowed));
    } else if (zun_nn_helper::is_pool_op(node)) {
        ZUN_RETURN_IF_ERROR(limits.get_pool_input_channel_allowable(allowed));
    } else {
        return ZUN_NN_ERR_INVALID;
    }
    for (int count : allowed) {
        if (count == cin) {
            ok = true;
            return ZUN_NN_SUCCESS;
        }
    }
    zun_nn_logging::info("conv pool offload : cannot offload. num input channels not supported %d\n",
                         static_cast<int>(cin));
    return ZUN_NN_SUCCESS;
}

// Looks for negative batch norm scales that meet a minimum integer in the same channel's weights
// or bias. Such a value has no negative in its own type: -128 in int8 would need 128. ok is left
// untouched when there is no fused batch norm, so callers must preset it to true.
int vorn_offload_v4::check_fused_bn(const zun_nn_node& node, bool& ok) const {
    if (!zun_nn_helper::is_super_op(node)) {
        return ZUN_NN_SUCCESS;
    }
    const auto* post = dynamic_cast<const zun_nn_postprocess_properties*>(node.properties());
    if (post == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    if (!post->get_fused_bn()) {
        return ZUN_NN_SUCCESS;
    }
    ok = false;
    const zun_nn_tensor* weight = zun_nn_helper::get_weight_tensor(node);
    const zun_nn_tensor* pp = zun_nn_helper::get_pp_tensor(node);
    zun_nn_tensor* bias = zun_nn_helper::get_bias_tensor(node);
    if (weight == nullptr || pp == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // The weights in logical order, so that output channel c holds the
    // per_kernel elements from c x per_kernel.
    std::unique_ptr<zun_nn_tensor> plain(weight->clone(true));
    if (plain == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    zun_nn_data_layout identity;
    identity.set_default(weight->rank());
    // The element width is carried over from the weight's own layout, so the target differs in
    // element order and not in bit width.
    identity.element_bits = weight->storage().layout.element_bits;
    ZUN_RETURN_IF_ERROR(zun_nn_tensor_util::relayout(*weight, *plain, identity));

    // For a weight shape of 32 x 64 x 3 x 3 this is 576, and channel 5 starts at element 2880.
    int64_t per_kernel = 1;
    for (size_t d = 1; d < plain->shape().size(); ++d) {
        per_kernel = W::mul(per_kernel, plain->shape()[d]);
    }
    const int64_t channels = node.get_dim(1, 0);
    std::vector<int32_t> scales;
    // A negative dimension is turned into a count of zero, which reads no scales and lets the node
    // pass. The scales are the int32 values from the middle of the tensor onwards.
    ZUN_RETURN_IF_ERROR(middle_int32s(*pp, channels < 0 ? 0 : channels, scales));
    for (size_t c = 0; c < scales.size(); ++c) {
        if (scales[c] >= 0) {
            continue;
        }
        const int start = W::to_int(W::mul(static_cast<int64_t>(c), per_kernel));
        // Only the slice of weights belonging to channel c and its single bias entry are searched,
        // so a minimum integer in a channel with a non-negative scale does no harm. The bias is
        // optional.
        if (zun_nn_tensor_util::has_min_integer(*plain, start, W::to_int(per_kernel)) ||
            (bias != nullptr && zun_nn_tensor_util::has_min_integer(*bias, static_cast<int>(c), 1))) {
            zun_nn_logging::warn(
                "Can't offload superconv/superdeconv when fused bn scale is negative and conv weight/bias has "
                "minimum value of integer");
            return ZUN_NN_SUCCESS;
        }
    }
    ok = true;
    return ZUN_NN_SUCCESS;
}
