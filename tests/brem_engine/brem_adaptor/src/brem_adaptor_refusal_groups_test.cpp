// Groups of networks that random hosts had refused at finalize: the ones that
// are valid compile into a model binary the reader accepts; the ones a layer
// or a pool cannot take keep their status and name the node, its op and the
// rule; a compile that stops inside a graph transform names the node the
// transform had in hand.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_networks.h"

namespace {

using namespace brem_test;
using namespace brem_test::networks;

const std::vector<BremAdaptor_Config_t> kVersion4 = {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4}};

// Property keys of the transposed convolution: stride, padding, output padding.
constexpr uint32_t kOutputPaddingKey = 3;

// input [1, 8, 8, 8] -> 3 x 3 transposed convolution (stride 1, padding 1,
// output padding as given) -> [1, 8, 8, filters].
std::vector<host_op> transposed_conv(uint32_t filters, bool per_channel, int32_t output_padding) {
    // Stride 1, pad 1, kernel 3: 8 + the output padding on each side.
    const uint32_t side = 8 + static_cast<uint32_t>(output_padding);
    host_op deconv(BREM_ADAPTOR_OP_TRANSPOSE_CONV2D, "deconv_1");
    deconv.input(activation(1, "input", {1, 8, 8, 8}))
        .input(conv_weight(2, "weight", 8, filters, per_channel))
        .input(conv_bias(3, "bias", filters, per_channel))
        .output(activation(4, "deconv_out", {1, side, side, filters}, kInt8, 0.1f))
        .property(int_property(kStrideKey, {1, 1}))
        .property(int_property(kPaddingKey, {1, 1, 1, 1}))
        .property(int_property(kOutputPaddingKey, {output_padding, output_padding}));
    return {graph_input(activation(1, "input", {1, 8, 8, 8})), deconv,
            graph_output(activation(4, "deconv_out", {1, side, side, filters}, kInt8, 0.1f))};
}

// input [1, 8, 8, 8] -> 3 x 3 convolution, 8 per-channel filters -> batch
// norm whose scale and offset list `bn_channels` values -> output.
std::vector<host_op> conv_batchnorm(uint32_t bn_channels) {
    host_op conv(BREM_ADAPTOR_OP_CONV2D, "conv_1");
    conv.input(activation(1, "input", {1, 8, 8, 8}))
        .input(conv_weight(2, "weight", 8, 8, true))
        .input(conv_bias(3, "bias", 8, true))
        .output(activation(4, "conv_out", {1, 8, 8, 8}, kInt8, 0.1f));
    same_conv(conv);
    host_tensor scale(5, "bn_scale", kInt8, {bn_channels});
    scale.constant(std::vector<int8_t>(bn_channels, 5)).per_tensor(0.1f, 0, 8);
    host_tensor offset(6, "bn_offset", kInt8, {bn_channels});
    offset.constant(std::vector<int8_t>(bn_channels, 2)).per_tensor(0.1f, 0, 8);
    host_op bn(BREM_ADAPTOR_OP_BATCHNORM, "bn_1");
    bn.input(activation(4, "conv_out", {1, 8, 8, 8}, kInt8, 0.1f))
        .input(scale)
        .input(offset)
        .output(activation(7, "bn_out", {1, 8, 8, 8}, kInt8, 0.1f));
    return {graph_input(activation(1, "input", {1, 8, 8, 8})), conv, bn,
            graph_output(activation(7, "bn_out", {1, 8, 8, 8}, kInt8, 0.1f))};
}

// Float input [1, 4, 4, 8] -> batch norm of FLOAT32 parameters: scale and
// offset of `values` values, and with `variance_values` above 0 a mean of 8
// and a variance of that many -> output. Used to compile with status 0 when
// a list was shorter than the channels, and the layer read past it.
std::vector<host_op> float_batchnorm(uint32_t values, uint32_t variance_values) {
    const dims_t d{1, 4, 4, 8};
    auto parameter = [](uint32_t id, const char* name, uint32_t count, float value) {
        host_tensor t(id, name, kFloat, {count});
        t.constant(std::vector<float>(count, value));
        return t;
    };
    host_op bn(BREM_ADAPTOR_OP_BATCHNORM, "bn_1");
    bn.input(activation(1, "input", d, kFloat))
        .input(parameter(2, "bn_scale", values, 0.5f))
        .input(parameter(3, "bn_offset", values, 0.25f));
    if (variance_values > 0) {
        bn.input(parameter(4, "bn_mean", 8, 0.0f)).input(parameter(5, "bn_variance", variance_values, 1.0f));
    }
    bn.output(activation(6, "bn_out", d, kFloat));
    return {graph_input(activation(1, "input", d, kFloat)), bn, graph_output(activation(6, "bn_out", d, kFloat))};
}

// Input [4, 6] (INT8 at 0.05) -> gather along axis 0 of constant INT16
// indices {1, -1} (with a 16-bit record of step 1 where `recorded`) ->
// [2, 6]. Shape inference took only INT32 and INT64 indices, so the
// fixed-point quantization that widens 16-bit ones to INT32 was never
// reached; and a record put widened indices back on 16 bits.
std::vector<host_op> gather_of_int16_indices(bool recorded = false) {
    host_tensor indices(2, "indices", BREM_ADAPTOR_DATATYPE_INT_16, {2});
    indices.constant(std::vector<int16_t>{1, -1});
    if (recorded) {
        indices.per_tensor(1.0f, 0, 16);
    }
    host_op gather(BREM_ADAPTOR_OP_GATHER, "gather_1");
    gather.input(activation(1, "input", {4, 6})).input(indices).output(activation(3, "gathered", {2, 6}));
    return {graph_input(activation(1, "input", {4, 6})), gather, graph_output(activation(3, "gathered", {2, 6}))};
}

// Input [1, 4, 4, 8] of `data` (INT8 at 0.05, or FLOAT32) -> batch norm of
// a FLOAT32 scale of `scale_values` values (1.5) and offset (0.25), and a
// mean (0.5) and, with `variance`, a variance (4) of 8 values each, INT8 on
// the step 0.1 with `int8_statistics` -> output. Mean and variance of
// another type than the scale, a scale of one value for all channels and a
// mean without a variance used to stop the fold without a rule.
std::vector<host_op> batchnorm_with_statistics(int32_t data, uint32_t scale_values, bool int8_statistics,
                                               bool variance) {
    const dims_t d{1, 4, 4, 8};
    auto statistic = [int8_statistics](uint32_t id, const char* name, float value) {
        host_tensor t(id, name, int8_statistics ? kInt8 : kFloat, {8});
        if (int8_statistics) {
            t.constant(std::vector<int8_t>(8, static_cast<int8_t>(value * 10.0f))).per_tensor(0.1f, 0, 8);
        } else {
            t.constant(std::vector<float>(8, value));
        }
        return t;
    };
    host_tensor scale(2, "bn_scale", kFloat, {scale_values});
    scale.constant(std::vector<float>(scale_values, 1.5f));
    host_tensor offset(3, "bn_offset", kFloat, {8});
    offset.constant(std::vector<float>(8, 0.25f));
    host_op bn(BREM_ADAPTOR_OP_BATCHNORM, "bn_1");
    bn.input(activation(1, "input", d, data)).input(scale).input(offset).input(statistic(4, "bn_mean", 0.5f));
    if (variance) {
        bn.input(statistic(5, "bn_variance", 4.0f));
    }
    bn.output(activation(6, "bn_out", d, data));
    return {graph_input(activation(1, "input", d, data)), bn, graph_output(activation(6, "bn_out", d, data))};
}

// Float input [1, 4, 4, 16] -> 1 x 1 convolution of a FLOAT16 weight (0.5)
// -> output. The weight's layout change cannot move FLOAT16 elements; the
// refusal used to name the transpose inserted for it, a node the host never
// made.
std::vector<host_op> float_conv_of_float16_weight() {
    const dims_t d{1, 4, 4, 16};
    host_tensor weight(2, "weight", BREM_ADAPTOR_DATATYPE_FLOAT_16, {1, 1, 16, 16});
    weight.constant(std::vector<uint16_t>(256, 0x3800));
    host_op conv(BREM_ADAPTOR_OP_CONV2D, "conv_1");
    conv.input(activation(1, "input", d, kFloat))
        .input(weight)
        .output(activation(3, "conv_out", d, kFloat))
        .property(int_property(kStrideKey, {1, 1}))
        .property(int_property(kPaddingKey, {0, 0, 0, 0}));
    return {graph_input(activation(1, "input", d, kFloat)), conv, graph_output(activation(3, "conv_out", d, kFloat))};
}

// Input [1, 4, 4, 8] (INT8 at 0.05) -> batch norm of a FLOAT32 scale (1.5)
// and offset (0.25) of `scales` and `offsets` values -> output at 0.05. A
// single scale beside a list of offsets stopped the standalone layer's
// rewrite, naming no rule.
std::vector<host_op> standalone_batchnorm(uint32_t scales, uint32_t offsets) {
    const dims_t d{1, 4, 4, 8};
    host_tensor scale(2, "bn_scale", kFloat, {scales});
    scale.constant(std::vector<float>(scales, 1.5f));
    host_tensor offset(3, "bn_offset", kFloat, {offsets});
    offset.constant(std::vector<float>(offsets, 0.25f));
    host_op bn(BREM_ADAPTOR_OP_BATCHNORM, "bn_1");
    bn.input(activation(1, "input", d)).input(scale).input(offset).output(activation(4, "bn_out", d));
    return {graph_input(activation(1, "input", d)), bn, graph_output(activation(4, "bn_out", d))};
}

// ---- Valid networks that compile ----

struct valid_case {
    const char* name;
    std::vector<host_op> (*network)();
};

void PrintTo(const valid_case& c, std::ostream* os) { *os << c.name; }

class BremAdaptorValidGroup : public refusal_test, public ::testing::WithParamInterface<valid_case> {};

TEST_P(BremAdaptorValidGroup, Compiles) { expect_compiles(GetParam().network()); }

INSTANTIATE_TEST_SUITE_P(
    Networks, BremAdaptorValidGroup,
    ::testing::Values(
        // Output channels not a multiple of 8, with output padding 0 (below
        // the stride, as a transposed convolution needs).
        valid_case{"transposed_conv_per_channel_3", [] { return transposed_conv(3, true, 0); }},
        valid_case{"transposed_conv_per_tensor_3", [] { return transposed_conv(3, false, 0); }},
        // One scale and one offset for all eight channels: folded into the
        // convolution like a per-channel batch norm (refused before with
        // "Channel dim does not match 8 1").
        valid_case{"batchnorm_with_one_scale", [] { return conv_batchnorm(1); }},
        valid_case{"float_batchnorm_of_one_parameter_each", [] { return float_batchnorm(1, 0); }},
        valid_case{"float_batchnorm_with_mean_and_variance", [] { return float_batchnorm(8, 8); }},
        valid_case{"gather_of_int16_indices", [] { return gather_of_int16_indices(); }},
        valid_case{"gather_of_recorded_int16_indices", [] { return gather_of_int16_indices(true); }},
        valid_case{"float_batchnorm_of_int8_mean_and_variance",
                   [] { return batchnorm_with_statistics(kFloat, 8, true, true); }},
        valid_case{"int8_batchnorm_of_int8_mean_and_variance",
                   [] { return batchnorm_with_statistics(kInt8, 8, true, true); }},
        valid_case{"standalone_batchnorm_of_one_scale", [] { return standalone_batchnorm(1, 8); }},
        valid_case{"standalone_batchnorm_of_one_offset", [] { return standalone_batchnorm(8, 1); }},
        valid_case{"batchnorm_of_one_scale_for_all_channels",
                   [] { return batchnorm_with_statistics(kInt8, 1, false, true); }}),
    [](const ::testing::TestParamInfo<valid_case>& info) { return std::string(info.param.name); });

// ---- Refusals that stay, naming node, op and rule ----

struct group_refusal {
    const char* name;
    std::vector<host_op> (*network)();
    std::vector<BremAdaptor_Config_t> config;
    const char* line;    // the line that names node and op, up to the rule
    const char* rule;    // a part of the rule
    const char* quoted;  // a message that stays as it was
};

void PrintTo(const group_refusal& c, std::ostream* os) { *os << c.name; }

// input [1, 2, 2, 2] -> transpose (H and W swapped) -> output.
std::vector<host_op> single_transpose() {
    host_op transpose(BREM_ADAPTOR_OP_TRANSPOSE, "transpose_1");
    transpose.input(activation(1, "input", {1, 2, 2, 2}))
        .output(activation(2, "transpose_out", {1, 2, 2, 2}))
        .property(int_property(0, {0, 2, 1, 3}));
    return {graph_input(activation(1, "input", {1, 2, 2, 2})), transpose,
            graph_output(activation(2, "transpose_out", {1, 2, 2, 2}))};
}

std::vector<host_op> float_hard_swish() {
    const dims_t d{1, 4, 4, 8};
    return {graph_input(activation(1, "input", d, kFloat)),
            unary(BREM_ADAPTOR_OP_HARD_SWISH, "hswish_1", activation(1, "input", d, kFloat),
                  activation(2, "hswish_out", d, kFloat)),
            graph_output(activation(2, "hswish_out", d, kFloat))};
}

// Float input [1, 4, 4, 8], also a graph output, converted to INT8 (0.05)
// -> batch norm whose scale (0.5) and offset (0.2) are INT8 -> output. The
// float input feeds two operations, so the model stays a float one.
std::vector<host_op> float_model_int8_batchnorm() {
    const dims_t d{1, 4, 4, 8};
    host_tensor scale(3, "bn_scale", kInt8, {8});
    scale.constant(std::vector<int8_t>(8, 5)).per_tensor(0.1f, 0, 8);
    host_tensor offset(4, "bn_offset", kInt8, {8});
    offset.constant(std::vector<int8_t>(8, 2)).per_tensor(0.1f, 0, 8);
    host_op bn(BREM_ADAPTOR_OP_BATCHNORM, "bn_1");
    bn.input(activation(2, "quantized", d)).input(scale).input(offset).output(activation(5, "bn_out", d));
    return {graph_input(activation(1, "input", d, kFloat)),
            unary(BREM_ADAPTOR_OP_CONVERT, "convert_1", activation(1, "input", d, kFloat), activation(2, "quantized", d)),
            bn, graph_output(activation(1, "input", d, kFloat)), graph_output(activation(5, "bn_out", d))};
}

class BremAdaptorGroupRefusal : public refusal_test, public ::testing::WithParamInterface<group_refusal> {};

TEST_P(BremAdaptorGroupRefusal, KeepsItsStatusAndNamesTheNode) {
    const group_refusal& c = GetParam();
    EXPECT_EQ(compile(c.network(), c.config), BREM_ADAPTOR_ERROR_COMPILE) << mLog;
    const std::vector<std::string> lines = zun_test_lines_with(mLog, c.line);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find(c.rule) != std::string::npos;
    })) << mLog;
    EXPECT_NE(mLog.find(c.quoted), std::string::npos) << mLog;
}

INSTANTIATE_TEST_SUITE_P(
    Networks, BremAdaptorGroupRefusal,
    ::testing::Values(
        // With graph inputs and outputs left out of the pools, a single layer
        // leaves the scratch pool empty, and packing an empty pool fails.
        group_refusal{"single_layer_without_io_in_pools", single_transpose,
                      {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4}, {BREM_ADAPTOR_CONFIG_EXCLUDE_IO, 1}},
                      "node transpose_1 (TRANSPOSE) refused: ", "IXO_CONFIG_EXCLUDE_IO", "Failed to pack tensors."},
        // No layer of the model format runs a float hard swish.
        group_refusal{"float_hard_swish", float_hard_swish, {}, "node hswish_1 (HARD_SWISH) refused: ",
                      "the model format has no layer for this op", "Could not process target: hswish_1"},
        // A batch norm of 4 parameters behind a convolution of 8 channels:
        // shape inference refuses it, naming the parameter, before any fold
        // would read past its values.
        group_refusal{"batchnorm_channels_differ", [] { return conv_batchnorm(4); }, kVersion4,
                      "node bn_1 (BATCHNORM) refused: ", "parameter bn_scale [4] holds 4 values for data of 8 channels",
                      "one per channel, or one for all"},
        group_refusal{"float_batchnorm_of_three_parameters", [] { return float_batchnorm(3, 0); }, kVersion4,
                      "node bn_1 (BATCHNORM) refused: ", "parameter bn_scale [3] holds 3 values for data of 8 channels",
                      "one per channel, or one for all"},
        group_refusal{"float16_weight_names_the_convolution", float_conv_of_float16_weight, kVersion4,
                      "node conv_1 (TRANSPOSE) refused: ",
                      "its input weight is a constant, and a TRANSPOSE of FLOAT16 constants is not folded",
                      "Failed to constant fold on node"},
        group_refusal{"batchnorm_mean_without_variance",
                      [] { return batchnorm_with_statistics(kInt8, 8, false, false); }, kVersion4,
                      "node bn_1 (BATCHNORM) refused: ", "a mean without a variance", "give both or neither"},
        group_refusal{"float_batchnorm_variance_of_two", [] { return float_batchnorm(8, 2); }, kVersion4,
                      "node bn_1 (BATCHNORM) refused: ", "parameter bn_variance [2] holds 2 values for data of 8 channels",
                      "one per channel, or one for all"},
        // A float model folds a batch norm's offset only from FLOAT32 or
        // INT32 (a fixed-point model converts it to INT32 first).
        group_refusal{"float_model_batchnorm_with_int8_offset", float_model_int8_batchnorm,
                      {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4}, {BREM_ADAPTOR_CONFIG_LAYER_FUSION, 1}},
                      "node bn_1 (BATCHNORM) refused: ", "its bias bn_offset is INT8",
                      "Failed to transform batchnorm into a standalone superpool"}),
    [](const ::testing::TestParamInfo<group_refusal>& info) { return std::string(info.param.name); });


// Networks whose staged graph is evaluated on inputs worked by hand.
class StagedValuesTest : public refusal_test {
protected:
    // The staged graph (after oracle()) with `x` on every input element:
    // `count` elements of `output`, each `expected`.
    void expect_everywhere(double x, const char* output, size_t count, double expected) {
        zun_test_graph_evaluator::result after;
        ASSERT_EQ(evaluate_staged({x}, after), "");
        ASSERT_EQ(after.outputs.count(output), 1u) << output;
        const zun_test_graph_evaluator::values& y = after.outputs[output];
        ASSERT_EQ(y.size(), count);
        for (size_t i = 0; i < y.size(); ++i) {
            EXPECT_NEAR(y[i], expected, 1e-6) << "element " << i;
        }
    }
    // A fresh graph for the next network of one test.
    void renew_graph() {
        release(mGraph);
        ASSERT_EQ(BremAdaptor_init(graph_name().c_str(), &mGraph), BREM_ADAPTOR_SUCCESS);
    }
};

// x = 1.5 everywhere through the batch norm of one scale for all channels
// and INT8 statistics: 1.5 x (1.5 - 0.5) / sqrt(4 + 1e-5) + 0.25 = 1.0
// (0.99999...), 20 on the output's step 0.05, on every channel.
TEST_F(StagedValuesTest, BatchnormOfOneScaleAndInt8StatisticsComputesTheHostsValues) {
    ASSERT_EQ(oracle(batchnorm_with_statistics(kInt8, 1, true, true), 5), "");
    expect_everywhere(1.5, "bn_out", 128, 1.0);
}


// Input element (r, c) of [4, 6] holds 0.05 x (6r + c); indices {1, -1} pick
// rows 1 and 3: 0.05 x (6 + c) and 0.05 x (18 + c).
TEST_F(StagedValuesTest, GatherOfInt16IndicesPicksTheHostsRows) {
    for (bool recorded : {false, true}) {
        ASSERT_EQ(oracle(gather_of_int16_indices(recorded), 9), "") << recorded;
        zun_test_graph_evaluator::values x;
        for (int i = 0; i < 24; ++i) {
            x.push_back(0.05 * i);
        }
        zun_test_graph_evaluator::result after;
        ASSERT_EQ(evaluate_staged(x, after), "");
        const zun_test_graph_evaluator::values& y = after.outputs["gathered"];
        ASSERT_EQ(y.size(), 12u);
        for (int c = 0; c < 6; ++c) {
            EXPECT_NEAR(y[static_cast<size_t>(c)], 0.05 * (6 + c), 1e-6) << c;
            EXPECT_NEAR(y[static_cast<size_t>(6 + c)], 0.05 * (18 + c), 1e-6) << c;
        }
        renew_graph();
    }
}


// x = 1.0 everywhere: 1.5 x 1.0 + 0.25 = 1.75, 35 on the output's step 0.05,
// whichever parameter lists one value for all channels.
TEST_F(StagedValuesTest, StandaloneBatchnormOfOneParameterComputesTheHostsValues) {
    for (const auto& counts : {std::pair<uint32_t, uint32_t>{1, 8}, {8, 1}}) {
        ASSERT_EQ(oracle(standalone_batchnorm(counts.first, counts.second), 7), "") << counts.first;
        expect_everywhere(1.0, "bn_out", 128, 1.75);
        renew_graph();
    }
}

}  // namespace
