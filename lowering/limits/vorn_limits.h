#ifndef VORN_LIMITS_H
#define VORN_LIMITS_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ir/zun_nn_enums.h"

// Accelerator version number as the compile options give it (3, 4, ...).
using vorn_version = int;

// The fixed hardware limits of one generation of the vorn accelerator: TCM
// and FIFO sizes, bounds of its GEMM, GEMV, convolution, pooling, recurrent,
// softmax, element-wise, batch-norm and layer-norm units, requantizer ranges,
// lookup-table Q factors, weight interleave blocks and a few cost thresholds.
//
// Each version (vorn_limits_v3, vorn_limits_v4) differs only in the values its
// constructor stores; every value a version does not set is 0. Consumers read
// the one shared object per version that get_vorn_limits hands out; they never
// delete it. Sizes and alignments are in bytes; row strides in units of 8
// bytes.
//
// Getters without an argument return the stored value. A bit-width argument
// selects the value stored for 4, 8 or 16 bits (element-wise N maximum: 8, 16
// or 32) and gives 0 for any other width; 0 always means "not supported on
// this version". Computed getters (noted) divide by their widths and give 0
// for a width of 0 or below. List getters replace the caller's list with a
// copy of the stored one and return 0; scale-maximum getters write the value
// and return 0.
class vorn_limits {
public:
    // TCM selector of get_tcm_size.
    enum tcm_type : int {
        TCM_INPUT = 0,   // input activations
        TCM_OUTPUT = 1,  // output activations
        TCM_WEIGHT = 2,
    };

    // A list of ints in constant data.
    struct int_list {
        const int* values = nullptr;
        size_t count = 0;

        template <size_t N>
        static constexpr int_list of(const int (&list)[N]) {
            return {list, N};
        }
    };

    // Everything a version stores, in declaration order; widths are indexed
    // (4, 8, 16) unless noted.
    struct values {
        int tcm_input_size = 0;
        int tcm_weight_size = 0;
        int tcm_output_size = 0;
        int mem_row_alignment = 0;
        int bn_fifo_size = 0;
        int bias_fifo_size = 0;
        int gemm_m_max[3] = {};
        int gemm_m_min[3] = {};
        int gemm_m_factor[3] = {};
        int gemm_k_min[3] = {};
        int gemm_k_max[2] = {};  // 8, 16
        int gemv_k_max[3] = {};
        int gemm_n_max = 0;
        int elementwise_n_max[3] = {};  // 8, 16, 32
        int conv_input_channel_slice = 0;
        int conv_input_channel_factor = 0;
        int conv_input_tcm_row_alignment = 0;
        int conv_weight_tcm_row_alignment = 0;
        int conv_max_dilation = 0;
        int conv_max_stride = 0;
        int conv_max_kernel_size = 0;
        int conv_max_pad = 0;
        int conv_max_input_channels = 0;
        int conv_max_input_W = 0;
        int conv_max_input_H = 0;
        int conv_max_output_channels = 0;
        int conv_row_stride_wgt_max = 0;
        int conv_row_stride_wgt_interleaved_max = 0;
        int_list conv_input_channel_allowable;
        int row_stride_in_max = 0;
        int row_stride_out_max = 0;
        int convtrans_max_stride = 0;
        uint32_t bn_scale_max = 0;
        int_list bn_shift_allowable;
        uint32_t dequant_scale_max = 0;
        int_list dequant_shift_allowable;
        uint32_t requant_scale_max = 0;
        int_list requant_shift_allowable;
        float pre_lut_q_factor = 0.0f;
        float post_lut_q_factor = 0.0f;
        int pool_max_bytesize = 0;
        int avgpool_window_size = 0;
        int avgpool_max_kernel_dim = 0;
        int global_pool_max_kernel_dim = 0;
        int_list pool_input_channel_allowable;
        int gru_min_element_size = 0;
        int lstm_min_element_size = 0;
        int gru_max_batches = 0;
        int lstm_max_batches = 0;
        int elementwise_min_element_size = 0;
        int bn_max_input_channels = 0;
        int softmax_min_element_size = 0;
        int interleave_rows[3] = {};
        int interleave_cols[3] = {};
        int gemm_mac_threshold = 0;
        int add_min_element_size_threshold = 0;
        int softmax_min_element_per_row_threshold = 0;
        float gelu_fmax_threshold = 0.0f;
        float swish_fmax_threshold = 0.0f;
        float exp_fmax_threshold = 0.0f;
        int layernorm_reciprocal_div_numerator = 0;
        int layernorm_shift_m[2] = {};  // hidden size up to 16, above 16
        int layernorm_shift_div = 0;
        int layernorm_shift_gamma[2] = {};  // 8, 16
        int wgt_mean_bw = 0;
        int mac_accum_bw = 0;
        int cf_row_alignment = 0;
        int cs_row_alignment = 0;
        int ss_row_alignment = 0;
    };

    vorn_limits(const vorn_limits&) = delete;
    vorn_limits& operator=(const vorn_limits&) = delete;
    virtual ~vorn_limits();

    // ---- TCM and FIFOs ----
    // A tcm_type value; 0xFFFFFFFF for any other.
    virtual uint32_t get_tcm_size(int type) const;
    virtual int get_bn_fifo_size() const;
    virtual int get_bias_fifo_size() const;

    // ---- GEMM and GEMV ----
    // Computed: memory row alignment x 8 / bits.
    virtual int get_gemm_k_factor(int bits) const;
    virtual int get_gemm_k_min(int bits) const;
    virtual int get_gemm_k_max(int bits) const;  // 8 or 16 bits
    virtual int get_gemv_k_max(int bits) const;
    virtual int get_gemm_m_factor(int bits) const;
    virtual int get_gemm_m_min(int bits) const;
    virtual int get_gemm_m_max(int bits) const;
    virtual int get_gemm_n_max() const;

    // ---- memory ----
    virtual int get_vorn_mem_row_alignment() const;

    // ---- convolution and transposed convolution ----
    virtual int get_conv_max_dilation() const;
    virtual int get_conv_max_stride() const;
    virtual int get_conv_max_kernel_size() const;
    virtual int get_conv_max_pad() const;
    virtual int get_conv_max_input_channels_size() const;
    virtual int get_conv_max_input_H_size() const;
    virtual int get_conv_max_input_W_size() const;
    virtual int get_conv_max_output_channels() const;
    virtual int get_conv_input_tcm_row_alignment() const;
    virtual int get_conv_weight_tcm_row_alignment() const;
    virtual int get_conv_input_channel_slice() const;
    virtual int get_conv_input_channel_factor() const;
    // get_gemm_m_factor(bits).
    virtual int get_conv_output_channel_factor(int bits) const;
    // Input channel counts for which the engine uses its narrow-input mode.
    virtual int get_conv_input_channel_allowable(std::vector<int>& list) const;
    virtual int get_conv_row_stride_wgt_max() const;
    virtual int get_conv_row_stride_wgt_interleaved_max() const;
    virtual int get_row_stride_in_max() const;
    virtual int get_row_stride_out_max() const;
    virtual int get_convtrans_max_stride() const;

    // ---- pooling ----
    // Largest element size in bytes.
    virtual int get_pool_max_bytesize() const;
    // Largest average-pool window (kernel height x width) in elements.
    virtual int get_avgpool_window_size() const;
    virtual int get_pool_input_channel_allowable(std::vector<int>& list) const;
    // Both: the stored GEMM M factor of 8-bit data.
    virtual int get_pool_input_channel_factor() const;
    virtual int get_pool_output_channel_factor() const;
    virtual int get_avgpool_max_kernel_dim() const;
    virtual int get_global_pool_max_kernel_dim() const;

    // ---- recurrent units ----
    virtual int get_gru_min_element_size() const;
    virtual int get_lstm_min_element_size() const;
    virtual int get_gru_max_batches() const;
    virtual int get_lstm_max_batches() const;

    // ---- softmax ----
    virtual int get_softmax_min_element_size() const;
    // Computed: input TCM size x 8 / bits.
    virtual int get_softmax_max_element_size(int bits) const;
    // 21845 on every version.
    virtual int get_softmax_max_row_num() const;

    // ---- element-wise ----
    virtual int get_elementwise_min_element_size() const;
    // Computed: memory row alignment x 8 / min(a, b, c).
    virtual int get_elementwise_k_factor(int a, int b, int c) const;
    // get_elementwise_k_factor(a, b, c).
    virtual int get_elementwise_k_min(int a, int b, int c) const;
    // Computed: input TCM size x 8 / max(a, b, c).
    virtual int get_elementwise_k_max(int a, int b, int c) const;
    virtual int get_elementwise_n_max(int bits) const;  // 8, 16 or 32 bits

    // ---- batch norm ----
    virtual int get_bn_scale_max(uint32_t& max) const;
    virtual int get_bn_shift_allowable(std::vector<int>& list) const;
    virtual int get_bn_max_input_channels_size() const;

    // ---- dequantization ----
    virtual int get_dequant_scale_max(uint32_t& max) const;
    virtual int get_dequant_shift_allowable(std::vector<int>& list) const;

    // ---- lookup-table activations ----
    // The stored Q factor, truncated, for TANH, SIGMOID, SWISH, HSWISH, GELU
    // and EXP; 0 for every other value.
    virtual int get_pre_lut_q_factor(zun_nn_fused_activation activation) const;
    virtual int get_post_lut_q_factor(zun_nn_fused_activation activation) const;

    // ---- requantization ----
    virtual int get_requant_scale_max(uint32_t& max) const;
    virtual int get_requant_shift_allowable(std::vector<int>& list) const;

    // ---- weight interleaving ----
    virtual int get_interleave_rows(int bits) const;
    virtual int get_interleave_cols(int bits) const;

    // ---- cost thresholds ----
    // An offloaded fused add or subtract with at most this many output
    // elements whose neighbours both run in software moves back to software.
    virtual int get_add_min_element_size_threshold() const;
    // An offloaded softmax with shorter rows runs in software.
    virtual int get_softmax_min_element_per_row_threshold() const;
    // A GEMM with more multiply-accumulates is worth offloading.
    virtual int get_gemm_mac_threshold() const;

    // ---- activation input ranges ----
    virtual float get_gelu_fmax_threshold() const;
    virtual float get_swish_fmax_threshold() const;
    virtual float get_exp_fmax_threshold() const;

    // ---- layer norm ----
    virtual int get_layernorm_reciprocal_div_numerator() const;
    // The first shift for n up to 16, the second above (n: the hidden size).
    virtual int get_layernorm_shift_m(int n) const;
    virtual int get_layernorm_shift_gamma(int bits) const;  // 8 or 16 bits
    // The argument is not consulted.
    virtual int get_layernorm_shift_div(int bits) const;

    // ---- bit widths and layout row alignments ----
    // Bits available for a weight row sum.
    virtual int get_wgt_mean_bw() const;
    // Bits of the MAC accumulator.
    virtual int get_mac_accum_bw() const;
    virtual int get_cf_row_alignment() const;
    virtual int get_cs_row_alignment() const;
    virtual int get_ss_row_alignment() const;

    // The shared object of version 3 or 4; null for any other version. The
    // first call builds both versions, whatever it asks for; an object that
    // cannot be allocated stays null and is tried again on the next call.
    // Not thread-safe: the library is single-threaded.
    static const vorn_limits* get_vorn_limits(vorn_version version);
    // Deletes both shared objects (version 3 first); the next get_vorn_limits
    // builds them again. Pointers handed out before are dangling afterwards.
    static void reset();

    // What both versions store alike (0 elsewhere); each version starts from
    // it and sets what is its own.
    static constexpr values common_values();

protected:
    explicit vorn_limits(const values& stored);

private:
    values mValues;
    std::vector<int> mConvInputChannelAllowable;
    std::vector<int> mBnShiftAllowable;
    std::vector<int> mDequantShiftAllowable;
    std::vector<int> mRequantShiftAllowable;
    std::vector<int> mPoolInputChannelAllowable;

    static vorn_limits* limits_v3_singleton;
    static vorn_limits* limits_v4_singleton;

    static constexpr int kRequantShiftAllowable[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9, 10,
                                                     11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
};

constexpr vorn_limits::values vorn_limits::common_values() {
    values v{};
    v.mem_row_alignment = 16;
    v.gemm_m_min[1] = 8;
    v.gemm_m_min[2] = 8;
    v.gemm_k_min[1] = 16;
    v.gemm_k_min[2] = 16;
    v.conv_max_stride = 16;
    v.conv_max_pad = 32;
    v.conv_max_input_H = 4096;
    v.bn_scale_max = 0xFFFFFFFFu;
    v.requant_scale_max = 0xFFFFu;
    v.requant_shift_allowable = int_list::of(kRequantShiftAllowable);
    v.pre_lut_q_factor = 20.0f;
    v.post_lut_q_factor = 20.0f;
    v.pool_max_bytesize = 2;
    v.avgpool_window_size = 256;
    v.avgpool_max_kernel_dim = 64;
    v.global_pool_max_kernel_dim = 512;
    v.gru_min_element_size = 16;
    v.lstm_min_element_size = 16;
    v.bn_max_input_channels = 1024;
    v.add_min_element_size_threshold = 40;
    v.wgt_mean_bw = 32;
    v.mac_accum_bw = 32;
    return v;
}

#endif
