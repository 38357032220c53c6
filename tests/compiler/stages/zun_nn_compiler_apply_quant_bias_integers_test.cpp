// INT32 biases whose own record gives their integers no real value (none,
// or a scale of 0): the conv-like rule settles their record at input scale
// x weight scale, and their integers are kept as accumulator values under
// it. Before, the conversion skipped an unquantized INT32 bias (which then
// reached the accelerator stages without a scale) and turned a scale-0 bias
// into zeros.

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <vector>

#include "compiler/stages/zun_nn_compiler_apply_quant.h"
#include "ir/zun_nn_meta_entry.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/common/zun_test_tensors.h"
#include "tests/compiler/stages/zun_test_apply_quant.h"

using namespace zun_test_apply_quant;

namespace {

using zun_test::read_raw;

const std::vector<int32_t> kIntegers = {100, -7};

zun_nn_quant zero_scale() { return tf32(0.0f); }

// Weight scales 0.25 and 0.5 along axis 0.
zun_nn_quant per_channel_weight() {
    zun_nn_quant w = tf8(1.0f);
    w.per_channel = true;
    w.axis = 0;
    w.channel_encodings = {tf8(0.25f).encoding, tf8(0.5f).encoding};
    return w;
}

struct integer_bias_case {
    const char* name;
    zun_nn_op_type op;
    zun_nn_quant own;               // the bias's record as handed over
    std::vector<int32_t> expected;  // its integers after the stage
};

void PrintTo(const integer_bias_case& c, std::ostream* os) { *os << c.name; }

class IntegerBias : public ApplyQuantTest, public ::testing::WithParamInterface<integer_bias_case> {};

// conv_graph: input scale 0.5, weight scale 0.25, so the settled record is
// TF32 at 0.125 for every row.
TEST_P(IntegerBias, KeepsItsIntegersUnderTheSettledRecord) {
    const integer_bias_case& c = GetParam();
    zun_test_graph g = conv_graph(c.op);
    ASSERT_TRUE(g);
    set_tensor<int32_t>(output(g, "b"), ZUN_NN_INT32, {2}, c.own, kIntegers);
    ASSERT_EQ(compile(*stage(), g), ZUN_NN_SUCCESS) << log_;

    const zun_nn_tensor& bias = output(g, "b");
    EXPECT_EQ(bias.quantization(), tf32(0.125f));
    EXPECT_EQ(bias.get_data_type(), ZUN_NN_INT32);
    EXPECT_EQ(read_raw<int32_t>(bias), c.expected);
    EXPECT_EQ(output(g, "conv").quantization(), tf32(0.125f));
    EXPECT_TRUE(logged_line("WARNING: Overriding bias tensor quant: b:0"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IntegerBias,
    ::testing::Values(integer_bias_case{"conv_unquantized", CONV2D, zun_nn_quant(), kIntegers},
                      integer_bias_case{"conv_zero_scale", CONV2D, zero_scale(), kIntegers},
                      integer_bias_case{"depthwise_unquantized", DEPTHWISE_CONV2D, zun_nn_quant(), kIntegers},
                      integer_bias_case{"fully_connected_unquantized", FULLY_CONNECTED, zun_nn_quant(), kIntegers},
                      integer_bias_case{"fully_connected_zero_scale", FULLY_CONNECTED, zero_scale(), kIntegers},
                      integer_bias_case{"matmul_unquantized", MATMUL, zun_nn_quant(), kIntegers},
                      integer_bias_case{"matmul_zero_scale", MATMUL, zero_scale(), kIntegers},
                      // A bias the host did put on a grid of its own is
                      // converted as before: 100 x 0.25 / 0.125 = 200,
                      // -7 x 0.25 / 0.125 = -14.
                      integer_bias_case{"conv_own_grid_converted", CONV2D, tf32(0.25f), {200, -14}}),
    zun_test_row_name());

// Per-channel weights give one settled scale per channel (0.5 x 0.25 and
// 0.5 x 0.5); the integers are each channel's accumulator values.
TEST_F(ApplyQuantTest, UnquantizedBiasTakesThePerChannelRecord) {
    zun_test_graph g = conv_graph(CONV2D);
    ASSERT_TRUE(g);
    output(g, "w").quantization() = per_channel_weight();
    zun_nn_shape_annotation channels;
    channels.order = {0};
    g["conv"]->set_shape_annotation(ZUN_NN_PORT_INPUT, 2, channels);
    set_tensor<int32_t>(output(g, "b"), ZUN_NN_INT32, {2}, zero_scale(), kIntegers);
    ASSERT_EQ(compile(*stage(), g), ZUN_NN_SUCCESS) << log_;

    const zun_nn_quant& record = output(g, "b").quantization();
    EXPECT_TRUE(record.per_channel);
    EXPECT_EQ(record.axis, 0);
    ASSERT_EQ(record.channel_encodings.size(), 2u);
    EXPECT_EQ(record.channel_encodings[0], tf32(0.125f).encoding);
    EXPECT_EQ(record.channel_encodings[1], tf32(0.25f).encoding);
    EXPECT_EQ(read_raw<int32_t>(output(g, "b")), kIntegers);
}

// One unquantized bias read by two convolutions of different accumulator
// scales (0.5 x 0.25 and 0.25 x 0.25): each reads the same integers on its
// own grid, the second from a private copy.
TEST_F(ApplyQuantTest, SharedUnquantizedBiasKeepsItsIntegersForEachReader) {
    zun_test_graph g = two_convs_one_bias(tf8(0.5f), tf8(0.25f));
    ASSERT_TRUE(g);
    set_tensor<int32_t>(output(g, "b"), ZUN_NN_INT32, {2}, zun_nn_quant(), kIntegers);
    ASSERT_EQ(compile(*stage(), g), ZUN_NN_SUCCESS) << log_;

    const zun_nn_tensor* first = g["c1"]->get_tensor(ZUN_NN_PORT_INPUT, 2);
    const zun_nn_tensor* second = g["c2"]->get_tensor(ZUN_NN_PORT_INPUT, 2);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    EXPECT_EQ(first->quantization(), tf32(0.125f));
    EXPECT_EQ(second->quantization(), tf32(0.0625f));
    EXPECT_EQ(read_raw<int32_t>(*first), kIntegers);
    EXPECT_EQ(read_raw<int32_t>(*second), kIntegers);
}

// The variant for tools keeps them too.
TEST_F(ApplyQuantTest, SelfContainedVariantKeepsBiasIntegers) {
    zun_test_graph g = conv_graph(FULLY_CONNECTED);
    ASSERT_TRUE(g);
    set_tensor<int32_t>(output(g, "b"), ZUN_NN_INT32, {2}, zun_nn_quant(), kIntegers);
    ASSERT_EQ(logged([&] { return stage()->apply_default_quant(*g.graph); }), ZUN_NN_SUCCESS) << log_;
    EXPECT_EQ(output(g, "b").quantization(), tf32(0.125f));
    EXPECT_EQ(read_raw<int32_t>(output(g, "b")), kIntegers);
}

}  // namespace
