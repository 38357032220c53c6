/*
 * Assembles the limit table of accelerator version 3 and passes it to the base class.
 * stored_values takes the common values and overwrites the fields listed there, reading the
 * allowable lists from the arrays above it. The result becomes the constant kStored, which the
 * constructor gives to vorn_limits, so objects of this class start from the same table.
 */
#include "lowering/limits/vorn_limits_v3.h"

namespace {

constexpr int kConvInputChannelAllowable[] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                              17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
constexpr int kBnShiftAllowable[] = {0, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr int kDequantShiftAllowable[] = {8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
constexpr int kPoolInputChannelAllowable[] = {8, 16};

// What version 3 stores beyond the common values; everything else is 0.
constexpr vorn_limits::values stored_values() {
    vorn_limits::values v = vorn_limits::common_values();
    v.tcm_input_size = 16384;
    v.tcm_weight_size = 10240;
    v.tcm_output_size = 16384;
    // Entry 0 is not written here or in the factor below. The maximum agrees with the factor: 8192
    // is 4096 times 2, so the largest M is itself a permitted multiple.
    v.gemm_m_max[1] = 8192;
    v.gemm_m_max[2] = 8192;
    v.gemm_m_factor[1] = 2;
    v.gemm_m_factor[2] = 2;
    v.gemm_n_max = 128;
    v.conv_input_channel_slice = 32;
    v.conv_input_tcm_row_alignment = 64;
    v.conv_weight_tcm_row_alignment = 32;
    v.conv_max_dilation = 4;
    v.conv_max_kernel_size = 127;
    v.conv_max_input_channels = 1008;
    v.conv_max_input_W = 4096;
    v.conv_max_output_channels = 1024;
    v.conv_input_channel_allowable = vorn_limits::int_list::of(kConvInputChannelAllowable);
    // 0xFFF is 4095, the largest value twelve bits can hold.
    v.row_stride_in_max = 0xFFF;
    v.row_stride_out_max = 0xFFF;
    v.convtrans_max_stride = 16;
    v.bn_shift_allowable = vorn_limits::int_list::of(kBnShiftAllowable);
    v.dequant_scale_max = 0xFFFFFFFFu;
    v.dequant_shift_allowable = vorn_limits::int_list::of(kDequantShiftAllowable);
    v.pool_input_channel_allowable = vorn_limits::int_list::of(kPoolInputChannelAllowable);
    v.elementwise_min_element_size = 40;
    v.interleave_rows[0] = 2;
    v.interleave_rows[1] = 2;
    v.interleave_rows[2] = 2;
    v.interleave_cols[0] = 4;
    v.interleave_cols[1] = 4;
    v.interleave_cols[2] = 4;
    v.gemm_mac_threshold = 2048;
    return v;
}

// constexpr forces the table to be computed at compile time, so it is ready even for a limits
// object built during static initialization.
constexpr vorn_limits::values kStored = stored_values();

}  // namespace

vorn_limits_v3::vorn_limits_v3() : vorn_limits(kStored) {}

vorn_limits_v3::~vorn_limits_v3() = default;
