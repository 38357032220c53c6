/*
 * Pins the figures that versions 3 and 4 of the limits report, and how the shared objects behind
 * get_vorn_limits are handed out and reset. Each table row wraps one getter call in a function
 * from a vorn_limits reference to a list of doubles, so scalars, lists and output arguments are
 * all compared the same way. The parameterized tests run each row twice, once on the shared
 * objects and once on local ones. The shared objects outlive a single test, so the last two tests
 * call reset themselves and do not depend on what ran before.
 */
#include "lowering/limits/vorn_limits.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <typeinfo>
#include <vector>

#include "ir/zun_nn_status.h"
#include "lowering/limits/vorn_limits_v3.h"
#include "lowering/limits/vorn_limits_v4.h"

namespace {

// One getter call; scalars give one value, list getters the list.
using reading = std::vector<double>;
using getter = std::function<reading(const vorn_limits&)>;

// One row: the call to make and the exact reading expected from each version. A braced number such
// as {16384} is a list holding that one value, not a list of that length, and {} is an empty list,
// which differs from {0}.
struct limit_case {
    const char* name;
    getter get;
    reading v3;
    reading v4;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name when a test fails;
// without it the row would be shown as raw bytes.
void PrintTo(const limit_case& c, std::ostream* os) { *os << c.name; }

// For getters without an argument. The return type is deduced, so integers and floats share one
// path, and the cast to double keeps 32-bit integers and floats exact, which is why the rows can
// be compared with == and need no tolerance.
template <typename T>
getter value_of(T (vorn_limits::*method)() const) {
    return [method](const vorn_limits& l) { return reading{static_cast<double>((l.*method)())}; };
}

// For getters with one argument. A is deduced from both the member pointer and the argument, so
// the two types must match exactly: the row for activation 20 needs its cast to the enum, as a
// plain 20 would deduce int and not compile.
template <typename T, typename A>
getter value_of(T (vorn_limits::*method)(A) const, A argument) {
    return [method, argument](const vorn_limits& l) { return reading{static_cast<double>((l.*method)(argument))}; };
}

// For the element-wise getters that take three bit widths. With 8, 16 and 32 the expected maximum
// follows the widest one: 49152 * 8 / 32 = 12288 for version 4 and 16384 * 8 / 32 = 4096 for
// version 3. The expected factor fits the narrowest one: 128 / 8 = 16.
getter value_of(int (vorn_limits::*method)(int, int, int) const, int a, int b, int c) {
    return [method, a, b, c](const vorn_limits& l) { return reading{static_cast<double>((l.*method)(a, b, c))}; };
}

// The list the getter leaves in a list that held other values; a status other
// than 0 is reported as the reading {-1}.
getter list_of(int (vorn_limits::*method)(std::vector<int>&) const) {
    return [method](const vorn_limits& l) {
        // The two leftovers show whether the getter replaces the contents: one that only appended
        // would give a reading starting with 99, 98 and match no row. They also give meaning to
        // the empty list expected from version 4 for the pooling channels, since the getter has to
        // clear what was there.
        std::vector<int> list = {99, 98};
        if ((l.*method)(list) != ZUN_NN_SUCCESS) {
            // No row expects -1, so a failing getter shows up as a mismatch and is not mistaken
            // for an empty list.
            return reading{-1};
        }
        return reading(list.begin(), list.end());
    };
}

getter max_of(int (vorn_limits::*method)(uint32_t&) const) {
    return [method](const vorn_limits& l) {
        // A start value that no row of this kind expects, so a getter that reports success without
        // writing gives 7 and fails.
        uint32_t max = 7;
        if ((l.*method)(max) != ZUN_NN_SUCCESS) {
            return reading{-1};
        }
        return reading{static_cast<double>(max)};
    };
}

// Both ends are included, so counting(8, 20) has 13 values and counting(0, 20) has 21. A from
// above to gives an empty list.
reading counting(int from, int to) {
    reading r;
    for (int i = from; i <= to; ++i) {
        r.push_back(i);
    }
    return r;
}

// Lets a row state a float by its exact bit pattern, where a rounded decimal could miss the
// equality test. Widening the float to double changes nothing, so it still equals the getter's
// value after the same widening.
double float_bits(uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, sizeof(f));
    return f;
}

using L = vorn_limits;

// Each row is name, call, version 3 reading, version 4 reading. Names become part of test names,
// so they must be unique and use just letters, digits and underscores. Some figures hang together:
// version 4 softmax takes 49152 elements at 8 bits and half of that, 24576, at 16; its largest M
// values are multiples of the M factor, 8184 = 1023 * 8 and 8176 = 511 * 16. Rows that try a width
// of 0 or below expect 0, and a TCM index of 3 or -1 expects 4294967295, the largest unsigned
// 32-bit value.
const limit_case kLimits[] = {
    // TCM and FIFOs
    {"tcm_input", value_of(&L::get_tcm_size, 0), {16384}, {49152}},
    {"tcm_output", value_of(&L::get_tcm_size, 1), {16384}, {49152}},
    {"tcm_weight", value_of(&L::get_tcm_size, 2), {10240}, {49152}},
    {"tcm_other", value_of(&L::get_tcm_size, 3), {4294967295.0}, {4294967295.0}},
    {"tcm_negative", value_of(&L::get_tcm_size, -1), {4294967295.0}, {4294967295.0}},
    {"bn_fifo_size", value_of(&L::get_bn_fifo_size), {0}, {2048}},
    {"bias_fifo_size", value_of(&L::get_bias_fifo_size), {0}, {1024}},
    // GEMM and GEMV
    {"gemm_k_factor_4", value_of(&L::get_gemm_k_factor, 4), {32}, {32}},
    {"gemm_k_factor_8", value_of(&L::get_gemm_k_factor, 8), {16}, {16}},
    {"gemm_k_factor_16", value_of(&L::get_gemm_k_factor, 16), {8}, {8}},
    {"gemm_k_factor_0", value_of(&L::get_gemm_k_factor, 0), {0}, {0}},
    {"gemm_k_factor_negative", value_of(&L::get_gemm_k_factor, -8), {0}, {0}},
    {"gemm_k_min_4", value_of(&L::get_gemm_k_min, 4), {0}, {32}},
    {"gemm_k_min_8", value_of(&L::get_gemm_k_min, 8), {16}, {16}},
    {"gemm_k_min_16", value_of(&L::get_gemm_k_min, 16), {16}, {16}},
    {"gemm_k_min_32", value_of(&L::get_gemm_k_min, 32), {0}, {0}},
    {"gemm_k_max_4", value_of(&L::get_gemm_k_max, 4), {0}, {0}},
    {"gemm_k_max_8", value_of(&L::get_gemm_k_max, 8), {0}, {6144}},
    {"gemm_k_max_16", value_of(&L::get_gemm_k_max, 16), {0}, {3072}},
    {"gemv_k_max_4", value_of(&L::get_gemv_k_max, 4), {0}, {6144}},
    {"gemv_k_max_8", value_of(&L::get_gemv_k_max, 8), {0}, {6144}},
    {"gemv_k_max_16", value_of(&L::get_gemv_k_max, 16), {0}, {3072}},
    {"gemm_m_factor_4", value_of(&L::get_gemm_m_factor, 4), {0}, {16}},
    {"gemm_m_factor_8", value_of(&L::get_gemm_m_factor, 8), {2}, {8}},
    {"gemm_m_factor_16", value_of(&L::get_gemm_m_factor, 16), {2}, {8}},
    {"gemm_m_factor_12", value_of(&L::get_gemm_m_factor, 12), {0}, {0}},
    {"gemm_m_min_4", value_of(&L::get_gemm_m_min, 4), {0}, {16}},
    {"gemm_m_min_8", value_of(&L::get_gemm_m_min, 8), {8}, {8}},
    {"gemm_m_min_16", value_of(&L::get_gemm_m_min, 16), {8}, {8}},
    {"gemm_m_max_4", value_of(&L::get_gemm_m_max, 4), {0}, {8176}},
    {"gemm_m_max_8", value_of(&L::get_gemm_m_max, 8), {8192}, {8184}},
    {"gemm_m_max_16", value_of(&L::get_gemm_m_max, 16), {8192}, {8184}},
    {"gemm_n_max", value_of(&L::get_gemm_n_max), {128}, {384}},
    // memory
    {"mem_row_alignment", value_of(&L::get_vorn_mem_row_alignment), {16}, {16}},
    // convolution and transposed convolution
    {"conv_max_dilation", value_of(&L::get_conv_max_dilation), {4}, {8}},
    {"conv_max_stride", value_of(&L::get_conv_max_stride), {16}, {16}},
    {"conv_max_kernel_size", value_of(&L::get_conv_max_kernel_size), {127}, {64}},
    {"conv_max_pad", value_of(&L::get_conv_max_pad), {32}, {32}},
    {"conv_max_input_channels", value_of(&L::get_conv_max_input_channels_size), {1008}, {2048}},
    {"conv_max_input_H", value_of(&L::get_conv_max_input_H_size), {4096}, {4096}},
    {"conv_max_input_W", value_of(&L::get_conv_max_input_W_size), {4096}, {2048}},
    {"conv_max_output_channels", value_of(&L::get_conv_max_output_channels), {1024}, {2048}},
    {"conv_input_tcm_row_alignment", value_of(&L::get_conv_input_tcm_row_alignment), {64}, {8}},
    {"conv_weight_tcm_row_alignment", value_of(&L::get_conv_weight_tcm_row_alignment), {32}, {16}},
    {"conv_input_channel_slice", value_of(&L::get_conv_input_channel_slice), {32}, {8}},
    {"conv_input_channel_factor", value_of(&L::get_conv_input_channel_factor), {0}, {8}},
    {"conv_output_channel_factor_4", value_of(&L::get_conv_output_channel_factor, 4), {0}, {16}},
    {"conv_output_channel_factor_8", value_of(&L::get_conv_output_channel_factor, 8), {2}, {8}},
    {"conv_output_channel_factor_16", value_of(&L::get_conv_output_channel_factor, 16), {2}, {8}},
    {"conv_input_channel_allowable", list_of(&L::get_conv_input_channel_allowable), counting(1, 32), {1, 2, 3, 4}},
    {"conv_row_stride_wgt_max", value_of(&L::get_conv_row_stride_wgt_max), {0}, {65520}},
    {"conv_row_stride_wgt_interleaved_max", value_of(&L::get_conv_row_stride_wgt_interleaved_max), {0}, {524160}},
    {"row_stride_in_max", value_of(&L::get_row_stride_in_max), {4095}, {16383}},
    {"row_stride_out_max", value_of(&L::get_row_stride_out_max), {4095}, {16383}},
    {"convtrans_max_stride", value_of(&L::get_convtrans_max_stride), {16}, {8}},
    // pooling
    {"pool_max_bytesize", value_of(&L::get_pool_max_bytesize), {2}, {2}},
    {"avgpool_window_size", value_of(&L::get_avgpool_window_size), {256}, {256}},
    {"pool_input_channel_allowable", list_of(&L::get_pool_input_channel_allowable), {8, 16}, {}},
    {"pool_input_channel_factor", value_of(&L::get_pool_input_channel_factor), {2}, {8}},
    {"pool_output_channel_factor", value_of(&L::get_pool_output_channel_factor), {2}, {8}},
    {"avgpool_max_kernel_dim", value_of(&L::get_avgpool_max_kernel_dim), {64}, {64}},
    {"global_pool_max_kernel_dim", value_of(&L::get_global_pool_max_kernel_dim), {512}, {512}},
    // recurrent units
    {"gru_min_element_size", value_of(&L::get_gru_min_element_size), {16}, {16}},
    {"lstm_min_element_size", value_of(&L::get_lstm_min_element_size), {16}, {16}},
    {"gru_max_batches", value_of(&L::get_gru_max_batches), {0}, {384}},
    {"lstm_max_batches", value_of(&L::get_lstm_max_batches), {0}, {384}},
    // softmax
    {"softmax_min_element_size", value_of(&L::get_softmax_min_element_size), {0}, {16}},
    {"softmax_max_element_size_8", value_of(&L::get_softmax_max_element_size, 8), {16384}, {49152}},
    {"softmax_max_element_size_16", value_of(&L::get_softmax_max_element_size, 16), {8192}, {24576}},
    {"softmax_max_element_size_0", value_of(&L::get_softmax_max_element_size, 0), {0}, {0}},
    {"softmax_max_row_num", value_of(&L::get_softmax_max_row_num), {21845}, {21845}},
    // element-wise
    {"elementwise_min_element_size", value_of(&L::get_elementwise_min_element_size), {40}, {16}},
    {"elementwise_k_factor", value_of(&L::get_elementwise_k_factor, 8, 16, 32), {16}, {16}},
    {"elementwise_k_factor_zero_width", value_of(&L::get_elementwise_k_factor, 8, 0, 32), {0}, {0}},
    {"elementwise_k_min", value_of(&L::get_elementwise_k_min, 16, 32, 16), {8}, {8}},
    {"elementwise_k_min_negative_width", value_of(&L::get_elementwise_k_min, 16, -8, 16), {0}, {0}},
    {"elementwise_k_max", value_of(&L::get_elementwise_k_max, 8, 16, 32), {4096}, {12288}},
    {"elementwise_k_max_8", value_of(&L::get_elementwise_k_max, 8, 8, 8), {16384}, {49152}},
    {"elementwise_k_max_zero_widths", value_of(&L::get_elementwise_k_max, 0, 0, 0), {0}, {0}},
    {"elementwise_k_max_negative_width", value_of(&L::get_elementwise_k_max, -8, 16, 32), {0}, {0}},
    {"elementwise_n_max_8", value_of(&L::get_elementwise_n_max, 8), {0}, {1024}},
    {"elementwise_n_max_16", value_of(&L::get_elementwise_n_max, 16), {0}, {1024}},
    {"elementwise_n_max_32", value_of(&L::get_elementwise_n_max, 32), {0}, {768}},
    {"elementwise_n_max_4", value_of(&L::get_elementwise_n_max, 4), {0}, {0}},
    // batch norm
    {"bn_scale_max", max_of(&L::get_bn_scale_max), {4294967295.0}, {4294967295.0}},
    {"bn_shift_allowable",
     list_of(&L::get_bn_shift_allowable),
     {0, 8, 9, 10, 11, 12, 13, 14, 15, 16},
     {0, 8, 12, 16, 20}},
    {"bn_max_input_channels", value_of(&L::get_bn_max_input_channels_size), {1024}, {1024}},
    // dequantization
    {"dequant_scale_max", max_of(&L::get_dequant_scale_max), {4294967295.0}, {8388607}},
    {"dequant_shift_allowable", list_of(&L::get_dequant_shift_allowable), counting(8, 20), {0, 8, 12, 16, 20}},
    // lookup-table activations
    {"pre_lut_tanh", value_of(&L::get_pre_lut_q_factor, ZUN_NN_ACT_TANH), {20}, {20}},
    {"pre_lut_sigmoid", value_of(&L::get_pre_lut_q_factor, ZUN_NN_ACT_SIGMOID), {20}, {20}},
    {"pre_lut_swish", value_of(&L::get_pre_lut_q_factor, ZUN_NN_ACT_SWISH), {20}, {20}},
    {"pre_lut_hswish", value_of(&L::get_pre_lut_q_factor, ZUN_NN_ACT_HSWISH), {20}, {20}},
    {"pre_lut_gelu", value_of(&L::get_pre_lut_q_factor, ZUN_NN_ACT_GELU), {20}, {20}},
    {"pre_lut_exp", value_of(&L::get_pre_lut_q_factor, ZUN_NN_ACT_EXP), {20}, {20}},
    {"pre_lut_relu", value_of(&L::get_pre_lut_q_factor, ZUN_NN_ACT_RELU), {0}, {0}},
    {"pre_lut_leakyrelu", value_of(&L::get_pre_lut_q_factor, ZUN_NN_ACT_LEAKYRELU), {0}, {0}},
    {"pre_lut_prelu", value_of(&L::get_pre_lut_q_factor, ZUN_NN_ACT_PRELU), {0}, {0}},
    {"pre_lut_beyond_table", value_of(&L::get_pre_lut_q_factor, static_cast<zun_nn_fused_activation>(20)), {0}, {0}},
    {"post_lut_gelu", value_of(&L::get_post_lut_q_factor, ZUN_NN_ACT_GELU), {20}, {20}},
    {"post_lut_sigmoid", value_of(&L::get_post_lut_q_factor, ZUN_NN_ACT_SIGMOID), {20}, {20}},
    {"post_lut_none", value_of(&L::get_post_lut_q_factor, ZUN_NN_ACT_NONE), {0}, {0}},
    // requantization
    {"requant_scale_max", max_of(&L::get_requant_scale_max), {65535}, {65535}},
    {"requant_shift_allowable", list_of(&L::get_requant_shift_allowable), counting(0, 20), counting(0, 20)},
    // weight interleaving
    {"interleave_rows_4", value_of(&L::get_interleave_rows, 4), {2}, {16}},
    {"interleave_rows_8", value_of(&L::get_interleave_rows, 8), {2}, {8}},
    {"interleave_rows_16", value_of(&L::get_interleave_rows, 16), {2}, {8}},
    {"interleave_rows_32", value_of(&L::get_interleave_rows, 32), {0}, {0}},
    {"interleave_cols_4", value_of(&L::get_interleave_cols, 4), {4}, {8}},
    {"interleave_cols_8", value_of(&L::get_interleave_cols, 8), {4}, {8}},
    {"interleave_cols_16", value_of(&L::get_interleave_cols, 16), {4}, {4}},
    // cost thresholds
    {"add_min_element_size_threshold", value_of(&L::get_add_min_element_size_threshold), {40}, {40}},
    {"softmax_min_element_per_row_threshold", value_of(&L::get_softmax_min_element_per_row_threshold), {0}, {256}},
    {"gemm_mac_threshold", value_of(&L::get_gemm_mac_threshold), {2048}, {512}},
    // activation input ranges
    {"gelu_fmax_threshold", value_of(&L::get_gelu_fmax_threshold), {0.0}, {28.0}},
    {"swish_fmax_threshold", value_of(&L::get_swish_fmax_threshold), {0.0}, {24.0}},
    {"exp_fmax_threshold", value_of(&L::get_exp_fmax_threshold), {0.0}, {float_bits(0x40F3FCB9)}},
    // layer norm
    {"layernorm_reciprocal_div_numerator", value_of(&L::get_layernorm_reciprocal_div_numerator), {0}, {40}},
    {"layernorm_shift_m_16", value_of(&L::get_layernorm_shift_m, 16), {0}, {15}},
    {"layernorm_shift_m_17", value_of(&L::get_layernorm_shift_m, 17), {0}, {18}},
    {"layernorm_shift_gamma_8", value_of(&L::get_layernorm_shift_gamma, 8), {0}, {12}},
    {"layernorm_shift_gamma_16", value_of(&L::get_layernorm_shift_gamma, 16), {0}, {16}},
    {"layernorm_shift_gamma_4", value_of(&L::get_layernorm_shift_gamma, 4), {0}, {0}},
    {"layernorm_shift_div", value_of(&L::get_layernorm_shift_div, 8), {0}, {24}},
    {"layernorm_shift_div_ignores_width", value_of(&L::get_layernorm_shift_div, 123), {0}, {24}},
    // bit widths and layout row alignments
    {"wgt_mean_bw", value_of(&L::get_wgt_mean_bw), {32}, {32}},
    {"mac_accum_bw", value_of(&L::get_mac_accum_bw), {32}, {32}},
    {"cf_row_alignment", value_of(&L::get_cf_row_alignment), {0}, {16}},
    {"cs_row_alignment", value_of(&L::get_cs_row_alignment), {0}, {8}},
    {"ss_row_alignment", value_of(&L::get_ss_row_alignment), {0}, {8}},
};

class VornLimitValues : public ::testing::TestWithParam<limit_case> {};

// Reads through the objects that get_vorn_limits hands out, possibly the same ones an earlier test
// used. Test order does not matter, because the getters are const and the pointers are asked for
// anew each time, not kept across a reset.
TEST_P(VornLimitValues, SharedObjects) {
    const limit_case& c = GetParam();
    const vorn_limits* v3 = vorn_limits::get_vorn_limits(3);
    const vorn_limits* v4 = vorn_limits::get_vorn_limits(4);
    ASSERT_NE(v3, nullptr);
    ASSERT_NE(v4, nullptr);
    EXPECT_EQ(c.get(*v3), c.v3);
    EXPECT_EQ(c.get(*v4), c.v4);
}

// Builds the two classes directly, so a wrong value here points to the class itself, while a
// failure in SharedObjects alone points to how the shared object is made or chosen.
TEST_P(VornLimitValues, LocalObjects) {
    const limit_case& c = GetParam();
    const vorn_limits_v3 v3;
    const vorn_limits_v4 v4;
    EXPECT_EQ(c.get(v3), c.v3);
    EXPECT_EQ(c.get(v4), c.v4);
}

INSTANTIATE_TEST_SUITE_P(VornLimits, VornLimitValues, ::testing::ValuesIn(kLimits),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- shared objects ----

TEST(VornLimitsShared, OneObjectPerVersionAndNoneForOthers) {
    // Drops what earlier tests left, so the calls for unknown versions are made while no shared
    // object exists and cannot be answered with an old one.
    vorn_limits::reset();
    EXPECT_EQ(vorn_limits::get_vorn_limits(5), nullptr);
    EXPECT_EQ(vorn_limits::get_vorn_limits(0), nullptr);
    EXPECT_EQ(vorn_limits::get_vorn_limits(-4), nullptr);
    const vorn_limits* v3 = vorn_limits::get_vorn_limits(3);
    const vorn_limits* v4 = vorn_limits::get_vorn_limits(4);
    ASSERT_NE(v3, nullptr);
    ASSERT_NE(v4, nullptr);
    // typeid of a dereferenced pointer gives the type of the real object, so this checks that each
    // version number maps to its own class and not just to something derived from the base.
    EXPECT_EQ(typeid(*v3), typeid(vorn_limits_v3));
    EXPECT_EQ(typeid(*v4), typeid(vorn_limits_v4));
    // No reset lies between the calls, so the same address must come back; a fresh object per call
    // would fail here.
    EXPECT_EQ(vorn_limits::get_vorn_limits(3), v3);
    EXPECT_EQ(vorn_limits::get_vorn_limits(4), v4);
}

// Values are compared, not addresses, because a rebuilt object may land at the address of the old
// one.
TEST(VornLimitsShared, ResetRebuildsWithTheSameValues) {
    ASSERT_NE(vorn_limits::get_vorn_limits(4), nullptr);
    vorn_limits::reset();
    vorn_limits::reset();  // nothing left to delete
    // Pointers taken before a reset must not be used after it, hence the new call.
    const vorn_limits* v4 = vorn_limits::get_vorn_limits(4);
    ASSERT_NE(v4, nullptr);
    EXPECT_EQ(v4->get_gemm_m_max(8), 8184);
    EXPECT_EQ(vorn_limits::get_vorn_limits(3)->get_gemm_m_max(8), 8192);
}

}  // namespace
