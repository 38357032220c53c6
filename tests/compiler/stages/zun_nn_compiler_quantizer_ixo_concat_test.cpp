#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_status.h"
#include "tensor_math/zun_nn_tensor_util.h"
#include "tests/compiler/stages/zun_test_quantizer.h"

using namespace zun_test;
using namespace zun_test_dt;

namespace {

constexpr float kQ20 = 1.0f / 1048576.0f;  // 2^-20

class QuantizerConcat : public zun_test_quantizer_fixture {
protected:
    int compile(const zun_test_graph& g, std::string& log) {
        int status = -1;
        log = log_at(zun_nn_logging::LEVEL_WARNING, [&] { status = quantizer->compile(*g.graph); });
        return status;
    }
};

// What the concatenation's output reads for `values` written by the producer
// of its input `index`, as the compiled graph computes it: the values are
// quantized on the record the producer writes, pass the QUANTIZE node put
// on that edge (if any), are copied as integers and read on the output's
// record.
std::vector<float> read_through_concat(const zun_test_graph& g, int index, const std::vector<float>& values) {
    zun_nn_node& concat = *g["concat"];
    const zun_nn_tensor* read = concat.get_tensor(ZUN_NN_PORT_INPUT, index);
    const zun_nn_port* feeding = concat.get_port(ZUN_NN_PORT_INPUT, index)->pair_port(0);
    const zun_nn_node* producer = feeding != nullptr ? feeding->owner() : nullptr;
    const bool requantized = producer != nullptr && producer->op_type() == QUANTIZE && producer->type() == OP_NODE;
    const zun_nn_tensor* written = requantized ? producer->get_tensor(ZUN_NN_PORT_INPUT, 0) : read;

    tensor_ptr floats = make_tensor<float>(ZUN_NN_FLOAT32, {static_cast<int>(values.size())}, values);
    tensor_ptr produced = make_empty_tensor(ZUN_NN_FLOAT32, {1});
    tensor_ptr moved = make_empty_tensor(ZUN_NN_FLOAT32, {1});
    tensor_ptr result = make_empty_tensor(ZUN_NN_FLOAT32, {1});
    EXPECT_EQ(zun_nn_tensor_util::requantize(*floats, *produced, written->quantization()), ZUN_NN_SUCCESS);
    if (requantized) {
        EXPECT_EQ(zun_nn_tensor_util::requantize(*produced, *moved, read->quantization()), ZUN_NN_SUCCESS);
    } else {
        EXPECT_EQ(zun_nn_tensor_util::requantize(*produced, *moved, written->quantization()), ZUN_NN_SUCCESS);
    }
    // The concatenation copies the integers: they are read on its record.
    const zun_nn_tensor& out = *concat.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    EXPECT_EQ(moved->get_data_type(), out.get_data_type());
    moved->quantization() = out.quantization();
    EXPECT_EQ(zun_nn_tensor_util::requantize(*moved, *result, zun_nn_quant()), ZUN_NN_SUCCESS);
    return read_values<float>(*result);
}

// INT32 at 2^-20, offset 0 (the grid's symmetry follows the old record).
void expect_32_bit_default(const zun_nn_tensor& tensor) {
    EXPECT_EQ(tensor.get_data_type(), I32);
    EXPECT_EQ(tensor.quantization().type, ZUN_NN_QUANT_TF32);
    EXPECT_EQ(tensor.quantization().encoding.scale, kQ20);
    EXPECT_EQ(tensor.quantization().encoding.offset, 0);
}

void expect_near_all(const std::vector<float>& got, const std::vector<float>& expected, float tolerance) {
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_NEAR(got[i], expected[i], tolerance) << i;
    }
}

// Two 8-bit graph inputs into a CONCAT, which reads only INT32: both inputs
// are retyped to 32 bits on their own ranges (their scales then lie below
// 2^-20 and are raised), and the output takes the 32-bit default. Every
// value comes out as it went in.
TEST_F(QuantizerConcat, RetypedInputsKeepTheirValues) {
    zun_test_graph g = zun_test_build(
        "g", {{"a", 0, INPUT_NODE}, {"b", 1, INPUT_NODE}, {"concat", 2, OP_NODE, 2, CONCAT}, {"out", 3, OUTPUT_NODE}},
        {{"a", 0, "concat", 0}, {"b", 0, "concat", 1}, {"concat", 0, "out", 0}});
    ASSERT_TRUE(g);
    zun_test_set_quant(*zun_test_output(g, "a"), I8, zun_test_scaled(ZUN_NN_QUANT_TF8, 1.0f / 127.0f));
    zun_test_set_quant(*zun_test_output(g, "b"), I8, zun_test_scaled(ZUN_NN_QUANT_TF8, 8.0f / 127.0f));
    std::string log;
    ASSERT_EQ(compile(g, log), ZUN_NN_SUCCESS) << log;

    const zun_nn_quant& a = zun_test_output(g, "a")->quantization();
    EXPECT_EQ(zun_test_output(g, "a")->get_data_type(), I32);
    EXPECT_EQ(a.encoding.scale, kQ20);
    // The real range stays [-128/127, 1]; its centre, -0.5/127, sits at
    // -4128.5 + 0.5 steps of 2^-20 from the grid's centre.
    EXPECT_FLOAT_EQ(a.encoding.fmin, -128.0f / 127.0f);
    EXPECT_FLOAT_EQ(a.encoding.fmax, 1.0f);
    EXPECT_EQ(a.encoding.offset, -4128);
    expect_32_bit_default(*zun_test_output(g, "concat"));

    const std::vector<float> from_a = {1.0f, -1.0f, 64.0f / 127.0f, 0.0f};
    const std::vector<float> from_b = {8.0f, -8.0f, 4.0f, 0.0f};
    expect_near_all(read_through_concat(g, 0, from_a), from_a, kQ20);
    expect_near_all(read_through_concat(g, 1, from_b), from_b, kQ20);
}

// An ADD (32-bit default, 2^-20) and a convolution (INT32 at 0.5 x 0.25) into
// one CONCAT: the convolution's integers are moved onto the output's grid.
TEST_F(QuantizerConcat, ThirtyTwoBitInputsOnOtherScalesAreRequantized) {
    zun_test_graph g = zun_test_build("g",
                                      {{"in", 0, INPUT_NODE},
                                       {"add", 1, OP_NODE, -1, ELEMENTWISE_ADD},
                                       {"w", 2, CONSTANT_NODE},
                                       {"conv", 3, OP_NODE, -1, CONV2D},
                                       {"concat", 4, OP_NODE, 2, CONCAT},
                                       {"out", 5, OUTPUT_NODE}},
                                      {{"in", 0, "add", 0},
                                       {"in", 0, "add", 1},
                                       {"in", 0, "conv", 0},
                                       {"w", 0, "conv", 1},
                                       {"add", 0, "concat", 0},
                                       {"conv", 0, "concat", 1},
                                       {"concat", 0, "out", 0}});
    ASSERT_TRUE(g);
    zun_test_set_quant(*zun_test_output(g, "in"), I32, zun_test_scaled(ZUN_NN_QUANT_TF32, 0.5f));
    zun_test_set_quant(*zun_test_output(g, "w"), I8, zun_test_scaled(ZUN_NN_QUANT_TF8, 0.25f));
    std::string log;
    ASSERT_EQ(compile(g, log), ZUN_NN_SUCCESS) << log;
    EXPECT_EQ(zun_test_output(g, "conv")->quantization(), zun_test_scaled(ZUN_NN_QUANT_TF32, 0.125f));
    expect_32_bit_default(*zun_test_output(g, "concat"));
    EXPECT_EQ(g.graph->get_node_count(OP_NODE, QUANTIZE), 1u);

    const std::vector<float> sums = {1.5f, -2.25f, 0.0f};
    const std::vector<float> products = {1.5f, -2.25f, 1000.125f};
    expect_near_all(read_through_concat(g, 0, sums), sums, kQ20);
    expect_near_all(read_through_concat(g, 1, products), products, kQ20);
}

// Without an encodings file the accumulator record is per-tensor: a weight
// with scales {0.5, 0.25} would have channel 1 read twice too large, so the
// per-channel weight is refused.
TEST_F(QuantizerConcat, PerChannelWeightOnAThirtyTwoBitOutputIsRefused) {
    zun_test_graph g = zun_test_build(
        "g", {{"in", 0, INPUT_NODE}, {"w", 1, CONSTANT_NODE}, {"conv", 2, OP_NODE, -1, CONV2D}, {"out", 3, OUTPUT_NODE}},
        {{"in", 0, "conv", 0}, {"w", 0, "conv", 1}, {"conv", 0, "out", 0}});
    ASSERT_TRUE(g);
    zun_test_set_quant(*zun_test_output(g, "in"), I8, zun_test_scaled(ZUN_NN_QUANT_TF8, 0.25f));
    zun_nn_quant per_channel = zun_test_scaled(ZUN_NN_QUANT_TF8, 0.5f);
    per_channel.per_channel = true;
    per_channel.axis = 0;
    per_channel.channel_encodings = {zun_test_scaled(ZUN_NN_QUANT_TF8, 0.5f).encoding,
                                     zun_test_scaled(ZUN_NN_QUANT_TF8, 0.25f).encoding};
    zun_test_set_quant(*zun_test_output(g, "w"), I8, per_channel);
    std::string log;
    EXPECT_EQ(compile(g, log), ZUN_NN_ERR_UNSUPPORTED) << log;
    EXPECT_TRUE(has_text(log, "ERROR: Node conv (op 2) has per-channel quantization on a 32-bit output")) << log;
    EXPECT_TRUE(has_text(log, "ERROR: Failed to insert requantization nodes")) << log;
    EXPECT_NE(zun_test_output(g, "conv")->quantization(), zun_test_scaled(ZUN_NN_QUANT_TF32, 0.125f));
}

// A graph input of INT8 on 0.1 concatenated with itself onto INT8 on 0.3:
// the data stay 8 bits wide. Retyped to 32 bits, the graph input no longer
// held the host's bytes, and moving it onto the output's 32-bit record took
// a requantization writing INT32, which no layer of this pipeline does. Each
// input now gets a QUANTIZE onto 0.3 and the concatenation keeps the host's
// record. 0.5 is 5 steps of 0.1, 1.67 steps of 0.3: 2, 0.6; -0.7 is -2.33
// steps: -2, -0.6; 12.7 (127 steps) is 42.33: 42, 12.6.
TEST_F(QuantizerConcat, NarrowInputsAreRequantizedOntoTheOutputsRecord) {
    zun_test_graph g = zun_test_build("g", {{"a", 0, INPUT_NODE}, {"concat", 1, OP_NODE, 2, CONCAT}, {"out", 2, OUTPUT_NODE}},
                                      {{"a", 0, "concat", 0}, {"a", 0, "concat", 1}, {"concat", 0, "out", 0}});
    ASSERT_TRUE(g);
    zun_test_set_quant(*zun_test_output(g, "a"), I8, zun_test_scaled(ZUN_NN_QUANT_TF8, 0.1f));
    zun_test_set_quant(*zun_test_output(g, "concat"), I8, zun_test_scaled(ZUN_NN_QUANT_TF8, 0.3f));
    std::string log;
    ASSERT_EQ(compile(g, log), ZUN_NN_SUCCESS) << log;
    EXPECT_EQ(zun_test_output(g, "a")->get_data_type(), I8);
    EXPECT_EQ(zun_test_output(g, "a")->quantization(), zun_test_scaled(ZUN_NN_QUANT_TF8, 0.1f));
    EXPECT_EQ(zun_test_output(g, "concat")->get_data_type(), I8);
    EXPECT_EQ(zun_test_output(g, "concat")->quantization(), zun_test_scaled(ZUN_NN_QUANT_TF8, 0.3f));
    EXPECT_EQ(g.graph->get_node_count(OP_NODE, QUANTIZE), 2u);
    for (int input : {0, 1}) {
        expect_near_all(read_through_concat(g, input, {0.5f, -0.7f, 12.7f}), {0.6f, -0.6f, 12.6f}, 1e-6f);
    }
}

}  // namespace
