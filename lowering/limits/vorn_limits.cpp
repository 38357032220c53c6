/*
 * Answers queries about accelerator limits from a table of values that each version's constructor
 * hands to the base class. Most getters return a field directly; the rest pick a slot by bit
 * width, divide a bit count by a width, or copy a list. get_vorn_limits builds the shared objects
 * on demand and keeps them in two static pointers, which reset deletes and clears. Pointers
 * obtained before a reset must not be used after it.
 */
#include "lowering/limits/vorn_limits.h"

#include <algorithm>
#include <new>

#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_status.h"
#include "lowering/limits/vorn_limits_v3.h"
#include "lowering/limits/vorn_limits_v4.h"

namespace {

// This is the largest uint32_t, not 0, so a plain "does it fit" comparison passes for an unknown
// selector. Callers that may pass one have to test for this value.
constexpr uint32_t kUnknownTcmSize = 0xFFFFFFFFu;
constexpr int kSoftmaxMaxRowNum = 21845;

// Position of `bits` among the widths a value is stored for; -1 when it is
// not one of them.
template <size_t N>
int width_slot(int bits, const int (&widths)[N]) {
    // Only exact matches count; 12 bits is not rounded to a neighbouring width.
    for (size_t i = 0; i < N; ++i) {
        if (widths[i] == bits) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// A width's position here is its index in the stored arrays, so these lists must keep the order
// documented in vorn_limits::values.
constexpr int kWidths4To16[] = {4, 8, 16};
constexpr int kWidths8To16[] = {8, 16};
constexpr int kWidths8To32[] = {8, 16, 32};
// Must move along with kWidths4To16, because the pooling factors use it as a direct index.
constexpr int kSlot8Bit = 1;  // of kWidths4To16

// The value stored for `bits`, 0 for a width without one.
template <size_t N>
int by_width(const int (&stored)[N], int bits, const int (&widths)[N]) {
    // Both arrays share the size N, so pairing a two-value table with a three-width list does not
    // compile. With kWidths8To16, 16 bits selects slot 1 and 4 bits gives 0.
    const int slot = width_slot(bits, widths);
    return slot < 0 ? 0 : stored[slot];
}

// numerator / width, or 0 for a width that is not positive.
int per_width(int numerator, int bits) { return bits > 0 ? numerator / bits : 0; }

std::vector<int> copy_list(const vorn_limits::int_list& list) {
    // A default int_list has a null pointer and becomes an empty vector, so a version that sets no
    // list reports an empty one.
    return list.values == nullptr ? std::vector<int>() : std::vector<int>(list.values, list.values + list.count);
}

// The cast drops any fraction: the common 20.0 becomes 20.
int lut_q_factor(float stored, zun_nn_fused_activation activation) {
    return zun_nn_helper::is_lut_based_activation(activation) ? static_cast<int>(stored) : 0;
}

int give_list(const std::vector<int>& stored, std::vector<int>& list) {
    // Assignment discards what the caller's vector held; nothing is appended.
    list = stored;
    return ZUN_NN_SUCCESS;
}

int give_max(uint32_t stored, uint32_t& max) {
    max = stored;
    return ZUN_NN_SUCCESS;
}

// Builds the shared object in `slot` unless it exists.
template <typename Version>
void build_once(vorn_limits*& slot) {
    // An existing object is kept, so pointers already handed out stay valid across repeated calls.
    if (slot == nullptr) {
        // A failed allocation leaves the slot null instead of throwing, and the next call tries
        // again.
        slot = new (std::nothrow) Version();
    }
}

}  // namespace

// These pointers own the objects. They are null before the first request and after reset.
vorn_limits* vorn_limits::limits_v3_singleton = nullptr;
vorn_limits* vorn_limits::limits_v4_singleton = nullptr;

// The lists are copied into vectors once, ready for the list getters to assign from. Each
// initialiser reads the argument and not mValues, so the result does not depend on member order.
vorn_limits::vorn_limits(const values& stored)
    : mValues(stored),
      mConvInputChannelAllowable(copy_list(stored.conv_input_channel_allowable)),
      mBnShiftAllowable(copy_list(stored.bn_shift_allowable)),
      mDequantShiftAllowable(copy_list(stored.dequant_shift_allowable)),
      mRequantShiftAllowable(copy_list(stored.requant_shift_allowable)),
      mPoolInputChannelAllowable(copy_list(stored.pool_input_channel_allowable)) {}

// Virtual in the class, which reset relies on when it deletes version objects through base
// pointers.
vorn_limits::~vorn_limits() = default;

const vorn_limits* vorn_limits::get_vorn_limits(vorn_version version) {
    build_once<vorn_limits_v3>(limits_v3_singleton);
    build_once<vorn_limits_v4>(limits_v4_singleton);
    // A further version needs its own static pointer, a build_once call above, a case here and a
    // delete in reset.
    switch (version) {
        case 3:
            return limits_v3_singleton;
        case 4:
            return limits_v4_singleton;
        default:
            return nullptr;
    }
}

void vorn_limits::reset() {
    // Deleting null does nothing, so reset may run before any object exists or twice in a row.
    // Clearing each pointer matters: build_once would otherwise take the deleted object for a live
    // one.
    delete limits_v3_singleton;
    limits_v3_singleton = nullptr;
    delete limits_v4_singleton;
    limits_v4_singleton = nullptr;
}

// ---- TCM and FIFOs ----

uint32_t vorn_limits::get_tcm_size(int type) const {
    // The selector order is input, output, weight, while the fields are declared input, weight,
    // output, so the mapping is spelled out case by case.
    switch (type) {
        case TCM_INPUT:
            return static_cast<uint32_t>(mValues.tcm_input_size);
        case TCM_OUTPUT:
            return static_cast<uint32_t>(mValues.tcm_output_size);
        case TCM_WEIGHT:
            return static_cast<uint32_t>(mValues.tcm_weight_size);
        default:
            return kUnknownTcmSize;
    }
}

int vorn_limits::get_bn_fifo_size() const { return mValues.bn_fifo_size; }
int vorn_limits::get_bias_fifo_size() const { return mValues.bias_fifo_size; }

// ---- GEMM and GEMV ----

int vorn_limits::get_gemm_k_factor(int bits) const { return per_width(mValues.mem_row_alignment * 8, bits); }
// The common values fill only the 8-bit and 16-bit slots, with 16 each. 4 bits therefore gives 0
// unless a version stores its own value.
int vorn_limits::get_gemm_k_min(int bits) const { return by_width(mValues.gemm_k_min, bits, kWidths4To16); }
// Only two widths are stored, so 4 bits gives 0 here even on a version with a 4-bit minimum. The
// GEMV maximum below has a 4-bit slot.
int vorn_limits::get_gemm_k_max(int bits) const { return by_width(mValues.gemm_k_max, bits, kWidths8To16); }
int vorn_limits::get_gemv_k_max(int bits) const { return by_width(mValues.gemv_k_max, bits, kWidths4To16); }
int vorn_limits::get_gemm_m_factor(int bits) const { return by_width(mValues.gemm_m_factor, bits, kWidths4To16); }
int vorn_limits::get_gemm_m_min(int bits) const { return by_width(mValues.gemm_m_min, bits, kWidths4To16); }
int vorn_limits::get_gemm_m_max(int bits) const { return by_width(mValues.gemm_m_max, bits, kWidths4To16); }
int vorn_limits::get_gemm_n_max() const { return mValues.gemm_n_max; }

// ---- memory ----

int vorn_limits::get_vorn_mem_row_alignment() const { return mValues.mem_row_alignment; }

// ---- convolution and transposed convolution ----

int vorn_limits::get_conv_max_dilation() const { return mValues.conv_max_dilation; }
int vorn_limits::get_conv_max_stride() const { return mValues.conv_max_stride; }
int vorn_limits::get_conv_max_kernel_size() const { return mValues.conv_max_kernel_size; }
int vorn_limits::get_conv_max_pad() const { return mValues.conv_max_pad; }
int vorn_limits::get_conv_max_input_channels_size() const { return mValues.conv_max_input_channels; }
int vorn_limits::get_conv_max_input_H_size() const { return mValues.conv_max_input_H; }
// Width and height have separate limits; the common values set only the height, to 4096.
int vorn_limits::get_conv_max_input_W_size() const { return mValues.conv_max_input_W; }
int vorn_limits::get_conv_max_output_channels() const { return mValues.conv_max_output_channels; }
int vorn_limits::get_conv_input_tcm_row_alignment() const { return mValues.conv_input_tcm_row_alignment; }
int vorn_limits::get_conv_weight_tcm_row_alignment() const { return mValues.conv_weight_tcm_row_alignment; }
int vorn_limits::get_conv_input_channel_slice() const { return mValues.conv_input_channel_slice; }
int vorn_limits::get_conv_input_channel_factor() const { return mValues.conv_input_channel_factor; }
// Goes through the virtual getter, so a subclass that overrides the GEMM M factor changes this
// result too.
int vorn_limits::get_conv_output_channel_factor(int bits) const { return get_gemm_m_factor(bits); }

int vorn_limits::get_conv_input_channel_allowable(std::vector<int>& list) const {
    return give_list(mConvInputChannelAllowable, list);
}

// Returned in the stored unit of 8 bytes. A stride held in bytes has to be divided by 8 before it
// is compared with this or the other row stride limits.
int vorn_limits::get_conv_row_stride_wgt_max() const { return mValues.conv_row_stride_wgt_max; }

int vorn_limits::get_conv_row_stride_wgt_interleaved_max() const { return mValues.conv_row_stride_wgt_interleaved_max; }

int vorn_limits::get_row_stride_in_max() const { return mValues.row_stride_in_max; }
int vorn_limits::get_row_stride_out_max() const { return mValues.row_stride_out_max; }
int vorn_limits::get_convtrans_max_stride() const { return mValues.convtrans_max_stride; }

// ---- pooling ----

int vorn_limits::get_pool_max_bytesize() const { return mValues.pool_max_bytesize; }
int vorn_limits::get_avgpool_window_size() const { return mValues.avgpool_window_size; }

int vorn_limits::get_pool_input_channel_allowable(std::vector<int>& list) const {
    return give_list(mPoolInputChannelAllowable, list);
}

// Reads the table directly, unlike the convolution output factor, so an override of
// get_gemm_m_factor would not reach the two pooling factors.
int vorn_limits::get_pool_input_channel_factor() const { return mValues.gemm_m_factor[kSlot8Bit]; }
int vorn_limits::get_pool_output_channel_factor() const { return mValues.gemm_m_factor[kSlot8Bit]; }
// Limits one kernel side and applies beside the window limit. With the common values 64 and 256, a
// 64 x 4 kernel meets both, while 64 x 64 passes this one but has 4096 elements.
int vorn_limits::get_avgpool_max_kernel_dim() const { return mValues.avgpool_max_kernel_dim; }
int vorn_limits::get_global_pool_max_kernel_dim() const { return mValues.global_pool_max_kernel_dim; }

// ---- recurrent units ----

int vorn_limits::get_gru_min_element_size() const { return mValues.gru_min_element_size; }
int vorn_limits::get_lstm_min_element_size() const { return mValues.lstm_min_element_size; }
int vorn_limits::get_gru_max_batches() const { return mValues.gru_max_batches; }
int vorn_limits::get_lstm_max_batches() const { return mValues.lstm_max_batches; }

// ---- softmax ----

int vorn_limits::get_softmax_min_element_size() const { return mValues.softmax_min_element_size; }

// The bit count is computed in int, so the stored size has to stay below 268435456 bytes. A size
// of 1024 at 16 bits gives 8192 / 16 = 512 elements.
int vorn_limits::get_softmax_max_element_size(int bits) const { return per_width(mValues.tcm_input_size * 8, bits); }

int vorn_limits::get_softmax_max_row_num() const { return kSoftmaxMaxRowNum; }

// ---- element-wise ----

int vorn_limits::get_elementwise_min_element_size() const { return mValues.elementwise_min_element_size; }

int vorn_limits::get_elementwise_k_factor(int a, int b, int c) const {
    // The narrowest operand needs the most elements to fill a row. With 16-byte rows and widths 8,
    // 16 and 32 the factor is 128 / 8 = 16, which makes 16, 32 and 64 bytes, whole rows for all
    // three. One width of 0 or below makes the minimum, and so the result, 0.
    return per_width(mValues.mem_row_alignment * 8, std::min({a, b, c}));
}

int vorn_limits::get_elementwise_k_min(int a, int b, int c) const { return get_elementwise_k_factor(a, b, c); }

int vorn_limits::get_elementwise_k_max(int a, int b, int c) const {
    // A width of 0 or below is no width at all, whatever the largest is.
    if (std::min({a, b, c}) <= 0) {
        return 0;
    }
    // The widest operand fills the TCM first, so it sets the bound: 1024 bytes with widths 8, 16
    // and 8 allow 8192 / 16 = 512 elements.
    return per_width(mValues.tcm_input_size * 8, std::max({a, b, c}));
}

int vorn_limits::get_elementwise_n_max(int bits) const {
    // Uses the list that starts at 8, so 32 bits is valid here and 4 bits gives 0, the reverse of
    // the GEMM tables.
    return by_width(mValues.elementwise_n_max, bits, kWidths8To32);
}

// ---- batch norm ----

int vorn_limits::get_bn_scale_max(uint32_t& max) const { return give_max(mValues.bn_scale_max, max); }

int vorn_limits::get_bn_shift_allowable(std::vector<int>& list) const { return give_list(mBnShiftAllowable, list); }

int vorn_limits::get_bn_max_input_channels_size() const { return mValues.bn_max_input_channels; }

// ---- dequantization ----

int vorn_limits::get_dequant_scale_max(uint32_t& max) const { return give_max(mValues.dequant_scale_max, max); }

int vorn_limits::get_dequant_shift_allowable(std::vector<int>& list) const {
    return give_list(mDequantShiftAllowable, list);
}

// ---- lookup-table activations ----

int vorn_limits::get_pre_lut_q_factor(zun_nn_fused_activation activation) const {
    return lut_q_factor(mValues.pre_lut_q_factor, activation);
}

int vorn_limits::get_post_lut_q_factor(zun_nn_fused_activation activation) const {
    return lut_q_factor(mValues.post_lut_q_factor, activation);
}

// ---- requantization ----

int vorn_limits::get_requant_scale_max(uint32_t& max) const { return give_max(mValues.requant_scale_max, max); }

int vorn_limits::get_requant_shift_allowable(std::vector<int>& list) const {
    return give_list(mRequantShiftAllowable, list);
}

// ---- weight interleaving ----

int vorn_limits::get_interleave_rows(int bits) const { return by_width(mValues.interleave_rows, bits, kWidths4To16); }
// Rows and columns use the same slots, so a version has to fill both arrays for a width it
// interleaves.
int vorn_limits::get_interleave_cols(int bits) const { return by_width(mValues.interleave_cols, bits, kWidths4To16); }

// ---- cost thresholds ----

int vorn_limits::get_add_min_element_size_threshold() const { return mValues.add_min_element_size_threshold; }

int vorn_limits::get_softmax_min_element_per_row_threshold() const {
    return mValues.softmax_min_element_per_row_threshold;
}

int vorn_limits::get_gemm_mac_threshold() const { return mValues.gemm_mac_threshold; }

// ---- activation input ranges ----

float vorn_limits::get_gelu_fmax_threshold() const { return mValues.gelu_fmax_threshold; }
// The common values leave the three activation thresholds at 0, so each version has to supply its
// own.
float vorn_limits::get_swish_fmax_threshold() const { return mValues.swish_fmax_threshold; }
float vorn_limits::get_exp_fmax_threshold() const { return mValues.exp_fmax_threshold; }

// ---- layer norm ----

int vorn_limits::get_layernorm_reciprocal_div_numerator() const { return mValues.layernorm_reciprocal_div_numerator; }

// 16 still takes the first shift and 17 the second. There is no unsupported case: zero and
// negative sizes also get the first.
int vorn_limits::get_layernorm_shift_m(int n) const { return mValues.layernorm_shift_m[n > 16 ? 1 : 0]; }

int vorn_limits::get_layernorm_shift_gamma(int bits) const {
    return by_width(mValues.layernorm_shift_gamma, bits, kWidths8To16);
}

int vorn_limits::get_layernorm_shift_div(int) const { return mValues.layernorm_shift_div; }

// ---- bit widths and layout row alignments ----

int vorn_limits::get_wgt_mean_bw() const { return mValues.wgt_mean_bw; }
int vorn_limits::get_mac_accum_bw() const { return mValues.mac_accum_bw; }
// The three layout alignments are separate fields from mem_row_alignment and are not among the
// common values, so they read 0 until a version sets them.
int vorn_limits::get_cf_row_alignment() const { return mValues.cf_row_alignment; }
int vorn_limits::get_cs_row_alignment() const { return mValues.cs_row_alignment; }
int vorn_limits::get_ss_row_alignment() const { return mValues.ss_row_alignment; }
