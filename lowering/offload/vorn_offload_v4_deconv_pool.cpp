// Transposed-convolution and pooling checks of vorn_offload_v4.

#include <algorithm>
#include <cstring>
#include <vector>

#include "ir/nodes/properties/zun_nn_common_interface.h"
#include "ir/nodes/properties/zun_nn_deconv_properties.h"
#include "ir/nodes/properties/zun_nn_pool_properties.h"
#include "ir/nodes/properties/zun_nn_super_pool_properties.h"
#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_properties.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/limits/vorn_limits.h"
#include "lowering/offload/vorn_offload_v4.h"
#include "lowering/offload/vorn_offload_window.h"

namespace {

using W = vorn_offload_window;

// The pool window (kh, kw): the kernel entries that line up with the last
// two dilation entries. 5 without window lists, or when the kernel list
// does not reach that far.
int pool_window(const W& w, int64_t& kh, int64_t& kw) {
    if (w.common == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const std::vector<int>& kernel = w.common->kernel();
    const size_t n = w.D.size();
    // n is unsigned, so n - 2 would wrap around for a shorter list. The second test keeps both
    // indices inside the kernel list.
    if (n < 2 || n > kernel.size()) {
        return ZUN_NN_ERR_INVALID;
    }
    kh = kernel[n - 2];
    kw = kernel[n - 1];
    return ZUN_NN_SUCCESS;
}

bool covers_input(const W& w, int64_t kh, int64_t kw) { return kh == w.I[2] && kw == w.I[3]; }

// Output padding entry i, 0 when the list lacks it.
int output_padding_at(const std::vector<int>& list, size_t i) { return i < list.size() ? list[i] : 0; }

}  // namespace

// Uses the same front checks as check_conv with the transposed data type table, then adds limits
// on the expanded input, narrow inputs, groups and output padding. check_conv_split gives the
// final verdict.
int vorn_offload_v4::check_deconv(const zun_nn_node& node, bool& offloadable, bool& needs_split) const {
    offloadable = false;
    bool ok = false;
    const int status = check_conv_front(node, FUSED_DECONV, ok);
    if (status != ZUN_NN_SUCCESS || !ok) {
        return status;
    }
    const auto* deconv = dynamic_cast<const zun_nn_deconv_properties*>(node.properties());
    if (deconv == nullptr || deconv->stride().empty()) {
        return ZUN_NN_ERR_INVALID;
    }
    W w;
    ZUN_RETURN_IF_ERROR(w.read(node, *mLimits));
    ZUN_RETURN_IF_ERROR(w.require_window(2));

    // The equivalent convolution reads the input with stride - 1 zeros
    // between its samples.
    const int64_t height = W::add(w.I[2], W::mul(w.I[2] - 1, w.S[0] - 1));
    // A w.I[3] of 10 with a stride of 2 becomes 10 + 9 x 1 = 19.
    const int64_t width = W::add(w.I[3], W::mul(w.I[3] - 1, w.S[1] - 1));
    // check_conv_common_param has compared only the unexpanded input with these limits, so a node
    // that passed there can still be too large here.
    if (height > mLimits->get_conv_max_input_H_size() || width > mLimits->get_conv_max_input_W_size()) {
        return refuse("deconv offload : cannot offload. input W/H too large.\n");
    }
    // Stricter than check_channel_req, which accepts narrow inputs whose channel count is on the
    // allowed list. Here every input below w.sb is turned away, and a count from that list does
    // not help.
    if (W::mul(node.get_dim(0, 1), w.in_bits) < w.sb) {
        zun_nn_logging::info(
            "deconv does not support sub slice mode, cannot be offloaded if input channel size is less than %dB.\n",
            static_cast<int>(w.slice));
        return ZUN_NN_SUCCESS;
    }
    // Any grouping is refused, depthwise included, so the per-group rules of check_conv have no
    // counterpart here.
    if (deconv->group() >= 2) {
        return refuse("group conv cannot be offloaded .\n");
    }
    const size_t n = w.S.size();
    const std::vector<int>& output_padding = deconv->output_padding();
    // Entry n - 2 is read only from a list of two entries on; a missing entry
    // counts as 0.
    const int second = output_padding.size() >= 2 ? output_padding_at(output_padding, n - 2) : 0;
    if (output_padding_at(output_padding, n - 1) != 0 || second != 0) {
        return refuse("deconv_offload v4: cannot offload. deconv output padding is not supported in vORN\n ");
    }
    return check_conv_split(node, offloadable, needs_split);
}

// Applies the shared parameter checks, the activation check, three pool rules and the average pool
// conditions in turn, and lets check_conv_split decide last. Each step can end the check with a
// success status and offloadable false.
int vorn_offload_v4::check_pool(const zun_nn_node& node, bool& offloadable) const {
    offloadable = false;
    ZUN_RETURN_IF_ERROR(require_limits());
    const zun_nn_tensor* input = zun_nn_helper::get_input_tensor(node);
    if (input == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // This quantization type is not offloaded. The node is turned down before any limits are
    // compared, and the status stays success.
    if (input->quantization().type == ZUN_NN_QUANT_TF32) {
        return ZUN_NN_SUCCESS;
    }
    bool ok = false;
    int status = check_conv_common_param(node, ok);
    if (status != ZUN_NN_SUCCESS || !ok) {
        return status;
    }
    status = check_non_linear_activations(node, offloadable);
    if (status != ZUN_NN_SUCCESS || !offloadable) {
        return status;
    }
    // The activation check has just used offloadable as its own result flag. It must be cleared
    // again, or a later rejection would return with it still true.
    offloadable = false;

    using pool_rule = int (vorn_offload_v4::*)(const zun_nn_node&, bool&) const;
    static constexpr pool_rule kRules[] = {&vorn_offload_v4::check_channel_req,
                                           &vorn_offload_v4::check_pool_special_param,
                                           &vorn_offload_v4::check_pool_pp_tensor};
    for (pool_rule rule : kRules) {
        // Cleared before each rule because check_channel_req and check_pool_special_param do not
        // reset it themselves on every rejection; the true from the previous rule would otherwise
        // count as a pass.
        ok = false;
        status = (this->*rule)(node, ok);
        if (status != ZUN_NN_SUCCESS || !ok) {
            return status;
        }
    }

    const zun_nn_op_type op = node.op_type();
    const auto* pool = dynamic_cast<const zun_nn_pool_properties*>(node.properties());
    if ((op == AVGPOOL || op == FUSED_AVGPOOL) && pool != nullptr && !pool->include_padding()) {
        return refuse("pool_offload v4: average pool with count_include_pad = 0 is not supported in vORN.\n");
    }
    W w;
    ZUN_RETURN_IF_ERROR(w.read(node, *mLimits));
    int64_t kh = 0;
    int64_t kw = 0;
    ZUN_RETURN_IF_ERROR(pool_window(w, kh, kw));
    // These are the average pools that check_pool_special_param leaves out of its window limit, so
    // their area is tested here. With a limit of 256, a 16 x 16 window passes and a 17 x 16 one,
    // at 272, does not.
    const bool global = op == GLOBAL_AVERAGE_POOL || (op == FUSED_AVGPOOL && covers_input(w, kh, kw));
    if (global && W::mul(kh, kw) > mLimits->get_avgpool_window_size()) {
        return ZUN_NN_SUCCESS;
    }
    // A pool has no weights to split.
    bool unused_split = false;
    return check_conv_split(node, offloadable, unused_split);
}

// Checks the bias length, element width and average pool window. ok must be false on entry, since
// the later rejections do not write it.
int vorn_offload_v4::check_pool_special_param(const zun_nn_node& node, bool& ok) const {
    ZUN_RETURN_IF_ERROR(require_limits());
    W w;
    ZUN_RETURN_IF_ERROR(w.read(node, *mLimits, false));
    // The bias holds one value per output channel.
    if (node.get_tensor(ZUN_NN_PORT_INPUT, 1) != nullptr && node.get_dim(2, 0) != node.get_dim(1, 1)) {
        ok = false;
        return ZUN_NN_SUCCESS;
    }
    int64_t kh = 0;
    int64_t kw = 0;
    ZUN_RETURN_IF_ERROR(pool_window(w, kh, kw));
    // The limit is in bytes and in_bits in bits: a limit of 2 accepts 16-bit input and refuses
    // 32-bit.
    if (w.in_bits > 8 * mLimits->get_pool_max_bytesize()) {
        return refuse("pool offload: only support 8/16 bit.\n");
    }
    const int window = mLimits->get_avgpool_window_size();
    // Only average pools have their window area limited here. A fused one that covers the whole
    // input is treated as global and left to check_pool, while a plain AVGPOOL is limited even
    // when it covers the input.
    const bool windowed = w.op == AVGPOOL || (w.op == FUSED_AVGPOOL && !covers_input(w, kh, kw));
    if (windowed && W::mul(kh, kw) > window) {
        zun_nn_logging::info(" pool cannot be offloaded if kernel window size is larger than %d.\n", window);
        return ZUN_NN_SUCCESS;
    }
    ok = true;
    return ZUN_NN_SUCCESS;
}

// Accepts a pool when it has no fused batch norm or when none of its scales is negative. A
// malformed scale tensor is an error status, whereas a negative scale is a success status with ok
// false.
int vorn_offload_v4::check_pool_pp_tensor(const zun_nn_node& node, bool& ok) const {
    ok = false;
    if (!zun_nn_helper::is_super_op(node)) {
        ok = true;
        return ZUN_NN_SUCCESS;
    }
    const auto* record = dynamic_cast<const zun_nn_super_pool_properties*>(node.properties());
    if (record == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    if (!record->get_fused_bn()) {
        ok = true;
        return ZUN_NN_SUCCESS;
    }
    const zun_nn_tensor* pp = zun_nn_helper::get_pp_tensor(node);
    // The second dimension counts scales and offsets together, so it has to be even to split into
    // two equal halves.
    if (pp == nullptr || pp->shape().size() < 4 || pp->shape()[1] % 2 != 0) {
        return ZUN_NN_ERR_INVALID;
    }
    const zun_nn_data_type type = pp->get_data_type();
    if (type != ZUN_NN_FLOAT32 && type != ZUN_NN_INT32) {
        return ZUN_NN_ERR_INVALID;
    }
    // Scales and offsets, count values of 4 bytes; the scales are the second
    // half.
    const int64_t count = pp->shape()[1];
    const zun_nn_tensor_storage& s = pp->storage();
    // This bound also covers the loop below, which reads count / 2 values from the middle. With a
    // count of 64 and 256 bytes, the scales start at byte 128 and the 32 of them end at 256.
    if (s.data == nullptr || count < 0 || s.byte_size < W::mul(count, 4)) {
        return ZUN_NN_ERR_INVALID;
    }
    const uint8_t* scales = s.data + s.byte_offset + s.byte_size / 2;
    for (int64_t i = 0; i < count / 2; ++i) {
        uint32_t bits = 0;
        std::memcpy(&bits, scales + 4 * i, sizeof(bits));
        int32_t as_int = 0;
        float as_float = 0.0f;
        std::memcpy(&as_int, &bits, sizeof(bits));
        std::memcpy(&as_float, &bits, sizeof(bits));
        // A NaN scale is not negative.
        if (type == ZUN_NN_FLOAT32 ? as_float < 0.0f : as_int < 0) {
            return ZUN_NN_SUCCESS;
        }
    }
    ok = true;
    return ZUN_NN_SUCCESS;
}

// Tests whether a global average pool can be done in two steps: the width is factored into l x m,
// with blocks of l columns over the full height first and the m results after that. Both steps
// have to meet the size and alignment limits.
int vorn_offload_v4::check_global_avgpool_split(const zun_nn_node& node, bool& ok) const {
    ok = false;
    ZUN_RETURN_IF_ERROR(require_limits());
    W w;
    ZUN_RETURN_IF_ERROR(w.read(node, *mLimits, false));
    const int64_t window = mLimits->get_avgpool_window_size();
    const int64_t tcm_align = mLimits->get_conv_input_tcm_row_alignment();
    const int64_t height = w.I[2];
    const int64_t width = w.I[3];
    if (tcm_align < 1 || width < 1) {
        return ZUN_NN_ERR_INVALID;
    }
    // When a single column already exceeds the window, no choice of l can work.
    if (height > window) {
        return ZUN_NN_SUCCESS;
    }
    // The widest column block l (a divisor of the width) whose window fits;
    // l = 1 always does, as height <= window.
    int64_t l = height > 0 ? std::min(width, window / height) : width;
    // Steps down to the nearest divisor and stops at 1 at the latest. With a width of 20, a height
    // of 7 and a window of 64, l starts at 9 and ends at 5, so m is 4.
    while (width % l != 0) {
        --l;
    }
    const int64_t m = width / l;
    if (w.padding == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const int64_t block = W::input_row(w.I[1], w.in_bits, height, w.sb, w.extra(), w.rb);
    const int64_t column = W::input_row(w.I[1], w.in_bits, 1, w.sb, w.extra(), w.rb);
    // l and m are passed through evenup before being multiplied by their row sizes, and each step
    // is compared with w.ti separately. m itself may not exceed 256.
    if (W::mul(W::evenup(l), block) > w.ti || m > 256 || W::mul(W::evenup(m), column) > w.ti) {
        return refuse(" global avgpool cannot be offloaded as Y split not possible.\n");
    }
    // Sizes of one block and of one column, each rounded up to the row alignment. With w.I[1] 32,
    // a height of 7, 8-bit input, an alignment of 64 and l of 5, a block takes 5 x 256 = 1280
    // bytes and a column 64. Both must be multiples of w.ra, so a value of 128 would refuse this
    // node because of the column.
    const int64_t block_bytes = W::mul(l, W::align_up(W::mul(w.I[1], height, w.in_bits) / 8, tcm_align));
    const int64_t column_bytes = W::align_up(W::mul(w.I[1], w.in_bits) / 8, tcm_align);
    if (block_bytes % w.ra != 0 || column_bytes % w.ra != 0) {
        return refuse(" global avgpool cannot be offloaded as split offsets not aligned.\n");
    }
    ok = true;
    return ZUN_NN_SUCCESS;
}
