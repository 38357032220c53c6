/*
 * Assembles the limit table of accelerator version 4 in the same way as its version 3 counterpart:
 * common values first, then the overrides, then one compile-time constant for the base
 * constructor. These are the numbers the offload checker works with, since it asks for version 4
 * limits only. Several values depend on each other, such as maxima and factors, and have to be
 * changed together.
 */
#include "lowering/limits/vorn_limits_v4.h"

namespace {

constexpr int kConvInputChannelAllowable[] = {1, 2, 3, 4};
constexpr int kBnShiftAllowable[] = {0, 8, 12, 16, 20};
constexpr int kDequantShiftAllowable[] = {0, 8, 12, 16, 20};

// What version 4 stores beyond the common values; everything else is 0 (the
// pooling input channel list is empty).
constexpr vorn_limits::values stored_values() {
    vorn_limits::values v = vorn_limits::common_values();
    v.tcm_input_size = 49152;
    v.tcm_weight_size = 49152;
    v.tcm_output_size = 49152;
    v.bn_fifo_size = 2048;
    v.bias_fifo_size = 1024;
    // Each maximum is a whole multiple of the factor with the same index: 8176 is 511 times 16,
    // and 8184 is 1023 times 8. Keep that relation when changing either side, or the stated
    // maximum could not be reached.
    v.gemm_m_max[0] = 8176;
    v.gemm_m_max[1] = 8184;
    v.gemm_m_max[2] = 8184;
    v.gemm_m_min[0] = 16;
    v.gemm_m_factor[0] = 16;
    v.gemm_m_factor[1] = 8;
    v.gemm_m_factor[2] = 8;
    v.gemm_k_min[0] = 32;
    v.gemm_k_max[0] = 6144;
    v.gemm_k_max[1] = 3072;
    v.gemv_k_max[0] = 6144;
    v.gemv_k_max[1] = 6144;
    v.gemv_k_max[2] = 3072;
    v.gemm_n_max = 384;
    v.elementwise_n_max[0] = 1024;
    v.elementwise_n_max[1] = 1024;
    v.elementwise_n_max[2] = 768;
    v.conv_input_channel_slice = 8;
    v.conv_input_channel_factor = 8;
    v.conv_input_tcm_row_alignment = 8;
    v.conv_weight_tcm_row_alignment = 16;
    v.conv_max_dilation = 8;
    v.conv_max_kernel_size = 64;
    v.conv_max_input_channels = 2048;
    v.conv_max_input_W = 2048;
    v.conv_max_output_channels = 2048;
    // 0xFFF0 is 65520, or 4095 times 16, and 0x7FF80 is 524160, or 4095 times 128. Both are
    // multiples of the weight row alignment of 16 set above.
    v.conv_row_stride_wgt_max = 0xFFF0;
    v.conv_row_stride_wgt_interleaved_max = 0x7FF80;
    v.conv_input_channel_allowable = vorn_limits::int_list::of(kConvInputChannelAllowable);
    v.row_stride_in_max = 0x3FFF;
    v.row_stride_out_max = 0x3FFF;
    v.convtrans_max_stride = 8;
    v.bn_shift_allowable = vorn_limits::int_list::of(kBnShiftAllowable);
    // 0x7FFFFF is 8388607, the largest 23-bit value. check_requantize uses it as the upper bound
    // of the mantissa, together with the shift list below.
    v.dequant_scale_max = 0x7FFFFFu;
    v.dequant_shift_allowable = vorn_limits::int_list::of(kDequantShiftAllowable);
    v.gru_max_batches = 384;
    v.lstm_max_batches = 384;
    v.elementwise_min_element_size = 16;
    v.softmax_min_element_size = 16;
    v.interleave_rows[0] = 16;
    v.interleave_rows[1] = 8;
    v.interleave_rows[2] = 8;
    v.interleave_cols[0] = 8;
    v.interleave_cols[1] = 8;
    v.interleave_cols[2] = 4;
    v.gemm_mac_threshold = 512;
    v.softmax_min_element_per_row_threshold = 256;
    // check_non_linear_activations compares the output fmax with this and the Swish threshold. Its
    // log lines spell out 28 and 24 as text, so a new value here needs new wording there.
    v.gelu_fmax_threshold = 28.0f;
    v.swish_fmax_threshold = 24.0f;
    v.exp_fmax_threshold = 7.6246f;  // bits 0x40F3FCB9
    v.layernorm_reciprocal_div_numerator = 40;
    v.layernorm_shift_m[0] = 15;
    v.layernorm_shift_m[1] = 18;
    v.layernorm_shift_div = 24;
    v.layernorm_shift_gamma[0] = 12;
    v.layernorm_shift_gamma[1] = 16;
    v.cf_row_alignment = 16;
    v.cs_row_alignment = 8;
    v.ss_row_alignment = 8;
    return v;
}

constexpr vorn_limits::values kStored = stored_values();

}  // namespace

vorn_limits_v4::vorn_limits_v4() : vorn_limits(kStored) {}

vorn_limits_v4::~vorn_limits_v4() = default;
