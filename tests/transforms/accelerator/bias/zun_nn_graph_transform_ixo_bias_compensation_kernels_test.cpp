// The bias compensation kernels on their own, values by hand. Every row runs
// with the rounding mode set upward first: the kernels must round to nearest
// (and leave it so), so a row whose value lies between two integers tells the
// modes apart.

#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/common/zun_test_tensors.h"
#include "tests/transforms/accelerator/bias/zun_test_bias_graphs.h"
#include "transforms/accelerator/bias/zun_nn_graph_transform_ixo_bias_compensation.h"

namespace {

using transform_t = zun_nn_graph_transform_ixo_bias_compensation;
using zun_test_bias::per_channel;
using zun_test_bias::tf32;
using zun_test_bias::tf8;

constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

enum class kernel { conv, pool, lstm_gru };

struct kernel_row {
    const char* name;
    kernel which;
    zun_nn_tensor_shape weight_shape;
    std::vector<int8_t> weights;
    zun_nn_quant weight_quant;
    zun_nn_data_type bias_type;
    zun_nn_tensor_shape bias_shape;
    std::vector<double> bias;  // stored as the bias type (integer values are whole)
    zun_nn_quant bias_quant;
    zun_nn_quant input_quant;
    int status;
    std::vector<int32_t> expected;
    float expected_scale;  // of the new record
};

void PrintTo(const kernel_row& row, std::ostream* os) { *os << row.name; }

std::vector<int8_t> repeat(int8_t value, int count) { return std::vector<int8_t>(static_cast<size_t>(count), value); }

std::vector<int8_t> join(std::vector<int8_t> a, const std::vector<int8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

zun_test::tensor_ptr make_bias(const kernel_row& row) {
    if (row.bias_type == ZUN_NN_FLOAT32) {
        return zun_test::make_tensor(ZUN_NN_FLOAT32, row.bias_shape, std::vector<float>(row.bias.begin(), row.bias.end()),
                                     row.bias_quant);
    }
    if (row.bias_type == ZUN_NN_INT8) {
        return zun_test::make_tensor(ZUN_NN_INT8, row.bias_shape, std::vector<int8_t>(row.bias.begin(), row.bias.end()),
                                     row.bias_quant);
    }
    std::vector<int32_t> values;
    for (double v : row.bias) {
        values.push_back(static_cast<int32_t>(v));
    }
    return zun_test::make_tensor(ZUN_NN_INT32, row.bias_shape, values, row.bias_quant);
}

class BiasKernelTest : public ::testing::TestWithParam<kernel_row> {
protected:
    void SetUp() override { std::fesetround(FE_UPWARD); }
    void TearDown() override { std::fesetround(FE_TONEAREST); }
};

TEST_P(BiasKernelTest, CompensatesByHand) {
    const kernel_row& row = GetParam();
    zun_test::tensor_ptr weight =
        zun_test::make_tensor(ZUN_NN_INT8, row.weight_shape, row.weights, row.weight_quant);
    zun_test::tensor_ptr bias = make_bias(row);
    ASSERT_TRUE(weight && bias);
    std::unique_ptr<zun_nn_tensor> copy(bias->clone(false));
    ASSERT_NE(copy, nullptr);

    int status = ZUN_NN_ERR_FAILED;
    switch (row.which) {
        case kernel::conv:
            status = transform_t::bias_compensation_conv(*weight, *bias, *copy, row.input_quant);
            break;
        case kernel::pool:
            status = transform_t::bias_compensation_pool(*bias, *copy, row.input_quant);
            break;
        case kernel::lstm_gru:
            status = transform_t::bias_compensation_lstm_gru(*weight, *bias, *copy, row.input_quant);
            break;
    }
    ASSERT_EQ(status, row.status);
    if (row.status != ZUN_NN_SUCCESS) {
        return;
    }
    EXPECT_EQ(std::fegetround(), FE_TONEAREST);
    EXPECT_EQ(zun_test::read_raw<int32_t>(*copy), row.expected);
    EXPECT_EQ(copy->get_data_type(), ZUN_NN_INT32);
    EXPECT_EQ(copy->shape(), bias->shape());
    EXPECT_EQ(copy->storage().layout.order, bias->storage().layout.order);
    const zun_nn_quant& made = copy->quantization();
    EXPECT_EQ(made.type, ZUN_NN_QUANT_TF32);
    EXPECT_FLOAT_EQ(made.encoding.scale, row.expected_scale);
    EXPECT_EQ(made.encoding.offset, 0);
    // The old bias is only read.
    EXPECT_EQ(bias->get_data_type(), row.bias_type);
}

// Conv weights [2, 3, 1, 1]: sums 6 and 11.
const std::vector<int8_t> kConvWeights = {1, 2, 3, -4, 5, 10};
// LSTM input weights [1, 4, 3]: sums 6, 0, -3, 10.
const std::vector<int8_t> kLstmWeights = {1, 2, 3, 0, 0, 0, -1, -1, -1, 4, -4, 10};
// LSTM recurrent weights [1, 4, 1]: sums 2, -1, 0, 3 (n = 1).
const std::vector<int8_t> kLstmRecurrent = {2, -1, 0, 3};

// s_acc 0.125 unless said: weight 0.25 x input 0.5.
INSTANTIATE_TEST_SUITE_P(
    Rows, BiasKernelTest,
    ::testing::Values(
        // b + (-128) x S: 100 - 768, -50 - 1408.
        kernel_row{"conv_input_offset", kernel::conv, {2, 3, 1, 1}, kConvWeights, tf8(0.25f), ZUN_NN_INT32, {2},
                   {100, -50}, tf32(0.125f), tf8(0.5f, -128), ZUN_NN_SUCCESS, {-668, -1458}, 0.125f},
        // S 27 and -27, C = 27 x 3 x (-128) = -10368.
        kernel_row{"conv_weight_offset_n27", kernel::conv, {2, 3, 3, 3}, join(repeat(1, 27), repeat(-1, 27)),
                   tf8(0.25f, 3), ZUN_NN_INT32, {2}, {0, 10}, tf32(0.125f), tf8(0.5f, -128), ZUN_NN_SUCCESS,
                   {-13824, -6902}, 0.125f},
        // 0.5 / 0.25 = 2; 0.3 / 0.25 = 1.2 gives 1 (upward would give 2).
        kernel_row{"conv_float_at_s_acc", kernel::conv, {2, 1, 1, 1}, {0, 0}, tf8(0.5f), ZUN_NN_FLOAT32, {2},
                   {0.5f, 0.3f}, zun_nn_quant(), tf8(0.5f), ZUN_NN_SUCCESS, {2, 1}, 0.25f},
        kernel_row{"conv_float_saturates", kernel::conv, {4, 1, 1, 1}, {0, 0, 0, 0}, tf8(0.5f), ZUN_NN_FLOAT32, {4},
                   {1e10f, -1e10f, kInf, -kInf}, zun_nn_quant(), tf8(0.5f), ZUN_NN_SUCCESS, {kMax, kMin, kMax, kMin},
                   0.25f},
        // With offsets: S x o_in + b / s_acc + C = (-3)(6) + 8 + 0, (-3)(11) + (-2) + 0.
        kernel_row{"conv_float_with_offset", kernel::conv, {2, 3, 1, 1}, kConvWeights, tf8(0.25f), ZUN_NN_FLOAT32,
                   {2}, {1.0f, -0.25f}, zun_nn_quant(), tf8(0.5f, -3), ZUN_NN_SUCCESS, {-10, -35}, 0.125f},
        kernel_row{"conv_float_nan", kernel::conv, {1, 1, 1, 1}, {1}, tf8(0.5f), ZUN_NN_FLOAT32, {1}, {kNaN},
                   zun_nn_quant(), tf8(0.5f), ZUN_NN_ERR_INVALID, {}, 0.0f},
        // 1 / 0 is infinite and 0 x infinity is NaN.
        kernel_row{"conv_float_zero_scale", kernel::conv, {1, 1, 1, 1}, {1}, tf8(0.0f), ZUN_NN_FLOAT32, {1}, {0.0f},
                   zun_nn_quant(), tf8(0.5f), ZUN_NN_ERR_INVALID, {}, 0.0f},
        // 2147483647 + (-1)(-1) wraps.
        kernel_row{"conv_int32_wraps", kernel::conv, {1, 1, 1, 1}, {-1}, tf8(0.25f), ZUN_NN_INT32, {1},
                   {2147483647.0}, tf32(0.125f), tf8(0.5f, -1), ZUN_NN_SUCCESS, {kMin}, 0.125f},
        kernel_row{"conv_int32_scale_off", kernel::conv, {2, 3, 1, 1}, kConvWeights, tf8(0.25f), ZUN_NN_INT32, {2},
                   {1, 2}, tf32(0.125f + 2.4e-7f), tf8(0.5f), ZUN_NN_ERR_INVALID, {}, 0.0f},
        kernel_row{"conv_int32_offset_1", kernel::conv, {2, 3, 1, 1}, kConvWeights, tf8(0.25f), ZUN_NN_INT32, {2},
                   {1, 2}, tf32(0.125f, 1), tf8(0.5f), ZUN_NN_ERR_INVALID, {}, 0.0f},
        kernel_row{"conv_channel_offsets_0_0_1", kernel::conv, {3, 1, 1, 1}, {1, 1, 1},
                   per_channel({0.25f, 0.25f, 0.25f}, {0, 0, 1}), ZUN_NN_INT32, {3}, {0, 0, 0}, tf32(0.125f),
                   tf8(0.5f), ZUN_NN_ERR_UNSUPPORTED, {}, 0.0f},
        // Per channel at 0.25 x 0.5 and 0.5 x 0.5; S 2 and -1, o_in -2.
        kernel_row{"conv_per_channel", kernel::conv, {2, 2, 1, 1}, {1, 1, 2, -3},
                   per_channel({0.25f, 0.5f}, {0, 0}), ZUN_NN_INT32, {2}, {10, 20},
                   per_channel({0.125f, 0.25f}, {0, 0}, ZUN_NN_QUANT_TF32), tf8(0.5f, -2), ZUN_NN_SUCCESS, {6, 22}, 0.125f},
        kernel_row{"conv_per_channel_bias_scale_off", kernel::conv, {2, 2, 1, 1}, {1, 1, 2, -3},
                   per_channel({0.25f, 0.5f}, {0, 0}), ZUN_NN_INT32, {2}, {10, 20},
                   per_channel({0.125f, 0.125f}, {0, 0}, ZUN_NN_QUANT_TF32), tf8(0.5f, -2), ZUN_NN_ERR_INVALID, {}, 0.0f},
        kernel_row{"conv_per_channel_bias_per_tensor", kernel::conv, {2, 2, 1, 1}, {1, 1, 2, -3},
                   per_channel({0.25f, 0.5f}, {0, 0}), ZUN_NN_INT32, {2}, {10, 20}, tf32(0.125f), tf8(0.5f),
                   ZUN_NN_ERR_INVALID, {}, 0.0f},
        // Per-channel weights: each channel's bias at its own grid, s_W[c] x
        // s_in = 0.5 and 0.25: 1 / 0.5 = 2, 1 / 0.25 = 4 (one grid of
        // channel 0's scale would give 2 for both).
        kernel_row{"conv_float_per_channel_weights", kernel::conv, {2, 1, 1, 1}, {1, 1},
                   per_channel({0.5f, 0.25f}, {0, 0}), ZUN_NN_FLOAT32, {2}, {1, 1}, zun_nn_quant(), tf8(1.0f),
                   ZUN_NN_SUCCESS, {2, 4}, 0.5f},
        kernel_row{"conv_int8_bias", kernel::conv, {2, 3, 1, 1}, kConvWeights, tf8(0.25f), ZUN_NN_INT8, {2}, {1, 2},
                   tf8(0.125f), tf8(0.5f), ZUN_NN_ERR_UNSUPPORTED, {}, 0.0f},
        kernel_row{"conv_bias_count_differs", kernel::conv, {2, 3, 1, 1}, kConvWeights, tf8(0.25f), ZUN_NN_INT32, {3},
                   {1, 2, 3}, tf32(0.125f), tf8(0.5f), ZUN_NN_ERR_INVALID, {}, 0.0f},
        // b x 2 + 3: 3.4 gives 3 (upward 4), 5.6 gives 6.
        kernel_row{"pool_float", kernel::pool, {1}, {0}, tf8(1.0f), ZUN_NN_FLOAT32, {2}, {0.2f, 1.3f},
                   zun_nn_quant(), tf8(0.5f, 3), ZUN_NN_SUCCESS, {3, 6}, 0.5f},
        // b + o_in; the record is kept whatever its scale.
        kernel_row{"pool_int32", kernel::pool, {1}, {0}, tf8(1.0f), ZUN_NN_INT32, {2}, {10, -10}, tf32(7.0f),
                   tf8(0.5f, 3), ZUN_NN_SUCCESS, {13, -7}, 7.0f},
        kernel_row{"pool_int32_wraps", kernel::pool, {1}, {0}, tf8(1.0f), ZUN_NN_INT32, {1}, {2147483647.0},
                   tf32(7.0f), tf8(0.5f, 1), ZUN_NN_SUCCESS, {kMin}, 7.0f},
        kernel_row{"pool_int8", kernel::pool, {1}, {0}, tf8(1.0f), ZUN_NN_INT8, {2}, {1, 2}, tf8(1.0f), tf8(0.5f),
                   ZUN_NN_ERR_UNSUPPORTED, {}, 0.0f},
        kernel_row{"pool_float_nan", kernel::pool, {1}, {0}, tf8(1.0f), ZUN_NN_FLOAT32, {1}, {kNaN}, zun_nn_quant(),
                   tf8(0.5f), ZUN_NN_ERR_INVALID, {}, 0.0f},
        // b + (-128) x S over the columns.
        kernel_row{"lstm_int32", kernel::lstm_gru, {1, 4, 3}, kLstmWeights, tf8(0.25f), ZUN_NN_INT32, {1, 4},
                   {1, 2, 3, 4}, tf32(0.125f), tf8(0.5f, -128), ZUN_NN_SUCCESS, {-767, 2, 387, -1276}, 0.125f},
        // Recurrent: s_acc 0.5 x 1, C = 1 x 2 x 5; 5S + 2b + 10, 10.5 gives 10.
        kernel_row{"lstm_float", kernel::lstm_gru, {1, 4, 1}, kLstmRecurrent, tf8(0.5f, 2), ZUN_NN_FLOAT32, {1, 4},
                   {1.0f, -0.5f, 0.25f, 2.0f}, zun_nn_quant(), tf8(1.0f, 5), ZUN_NN_SUCCESS, {22, 4, 10, 29}, 0.5f},
        kernel_row{"lstm_int32_scale_off", kernel::lstm_gru, {1, 4, 3}, kLstmWeights, tf8(0.25f), ZUN_NN_INT32,
                   {1, 4}, {1, 2, 3, 4}, tf32(0.25f), tf8(0.5f), ZUN_NN_ERR_INVALID, {}, 0.0f},
        kernel_row{"lstm_int32_offset_1", kernel::lstm_gru, {1, 4, 3}, kLstmWeights, tf8(0.25f), ZUN_NN_INT32,
                   {1, 4}, {1, 2, 3, 4}, tf32(0.125f, 1), tf8(0.5f), ZUN_NN_ERR_INVALID, {}, 0.0f},
        kernel_row{"lstm_float_nan", kernel::lstm_gru, {1, 4, 1}, kLstmRecurrent, tf8(0.5f), ZUN_NN_FLOAT32, {1, 4},
                   {0.0f, kNaN, 0.0f, 0.0f}, zun_nn_quant(), tf8(1.0f), ZUN_NN_ERR_INVALID, {}, 0.0f}),
    zun_test_row_name());

// The bias of per-channel weights says which grid each value is on: one
// accumulator encoding per channel, per channel along axis 0, so that the
// INT32 check of a later run finds it on the grid of s_W[c] x s_in.
TEST(BiasKernelRecordTest, FloatBiasOfPerChannelWeightsGetsAPerChannelRecord) {
    const zun_nn_quant weight_quant = per_channel({0.5f, 0.25f}, {0, 0});
    zun_test::tensor_ptr weight = zun_test::make_tensor(ZUN_NN_INT8, {2, 1, 1, 1}, std::vector<int8_t>{1, 1},
                                                        weight_quant);
    zun_test::tensor_ptr bias = zun_test::make_tensor(ZUN_NN_FLOAT32, {2}, std::vector<float>{1, 1});
    ASSERT_TRUE(weight && bias);
    std::unique_ptr<zun_nn_tensor> copy(bias->clone(false));
    ASSERT_NE(copy, nullptr);
    ASSERT_EQ(transform_t::bias_compensation_conv(*weight, *bias, *copy, tf8(1.0f)), ZUN_NN_SUCCESS);
    const zun_nn_quant& made = copy->quantization();
    EXPECT_TRUE(made.per_channel);
    EXPECT_EQ(made.axis, 0);
    ASSERT_EQ(made.channel_encodings.size(), 2u);
    EXPECT_FLOAT_EQ(made.channel_encodings[0].scale, 0.5f);
    EXPECT_FLOAT_EQ(made.channel_encodings[1].scale, 0.25f);
    EXPECT_EQ(made.channel_encodings[1].offset, 0);

    // Compensating the result again takes it as it is.
    std::unique_ptr<zun_nn_tensor> again(copy->clone(false));
    ASSERT_NE(again, nullptr);
    ASSERT_EQ(transform_t::bias_compensation_conv(*weight, *copy, *again, tf8(1.0f)), ZUN_NN_SUCCESS);
    EXPECT_EQ(zun_test::read_raw<int32_t>(*again), (std::vector<int32_t>{2, 4}));
}

// A per-channel weight whose channel count differs from the bias's is
// refused.
TEST(BiasKernelRecordTest, PerChannelCountMustMatchTheBias) {
    zun_test::tensor_ptr weight = zun_test::make_tensor(ZUN_NN_INT8, {3, 1, 1, 1}, std::vector<int8_t>{1, 1, 1},
                                                        per_channel({0.5f, 0.25f}, {0, 0}));
    zun_test::tensor_ptr bias = zun_test::make_tensor(ZUN_NN_FLOAT32, {3}, std::vector<float>{1, 1, 1});
    ASSERT_TRUE(weight && bias);
    std::unique_ptr<zun_nn_tensor> copy(bias->clone(false));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(transform_t::bias_compensation_conv(*weight, *bias, *copy, tf8(1.0f)), ZUN_NN_ERR_INVALID);
}

// The GEMM kernel on its own (its instances through the transform are in the
// GEMM tests): with both offsets 0 nothing is written, and the constant term
// wraps.
TEST(BiasCompGemm, BothOffsetsZeroLeavesBias) {
    const signed char weight[2] = {100, 100};
    int bias[1] = {kMax};
    EXPECT_EQ((transform_t::bias_comp_gemm<signed char, signed char, int>(1, 1, 2, weight, nullptr, bias, 0, 0)),
              ZUN_NN_SUCCESS);
    EXPECT_EQ(bias[0], kMax);
}

TEST(BiasCompGemm, SumsWrapInThirtyTwoBits) {
    // K x o_w x o_in = 1: 2147483647 + 1 wraps; no operand data.
    int bias[2] = {kMax, 0};
    EXPECT_EQ((transform_t::bias_comp_gemm<short, short, int>(1, 2, 1, nullptr, nullptr, bias, 1, 1)),
              ZUN_NN_SUCCESS);
    EXPECT_EQ(bias[0], kMin);
    EXPECT_EQ(bias[1], 1);
}

}  // namespace
