// Batch-norm mean and variance folded into scale and bias: the arithmetic
// (worked by hand), the batch norms left alone, the refusals found before
// anything is written, and constants shared with other nodes.

#include "transforms/accelerator/canonicalize/zun_nn_graph_transform_ixo_bn_mean_var.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "ir/nodes/properties/zun_nn_batchnorm_properties.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/common/zun_test_tensors.h"
#include "tests/transforms/accelerator/canonicalize/zun_test_canonicalize.h"

namespace {

using namespace zun_test_movement;
using namespace zun_test_canonicalize;
using transform_t = zun_nn_graph_transform_ixo_bn_mean_var;

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// One operand of the batch norm: a FLOAT32 constant unless stated.
struct operand {
    std::vector<float> values;
    zun_nn_data_type type = ZUN_NN_FLOAT32;
    zun_nn_tensor_shape shape = {};  // empty: [values.size()]
    float scale = 0.0f;              // above 0: INT8 values stored on this grid
    std::vector<float> channel_scales = {};  // else one grid per value (axis 0)
    int offset = 0;                          // of the grid(s)
};

// in [1, 2, 4, 4] -> "bn" -> out, the constants "scale", "bias", "mean",
// "var" on inputs 1 to 4 (an operand without values is left out), epsilon
// `epsilon`.
zun_test_graph batchnorm(const operand& scale, const operand& bias, const operand& mean, const operand& var,
                         float epsilon = 1.0f) {
    zun_test_graph g = line({input(shaped({1, 2, 4, 4})), op("bn", 5, BATCHNORM, shaped({1, 2, 4, 4})), output(6)});
    if (!g) {
        return g;
    }
    const struct {
        const char* name;
        const operand& o;
    } inputs[] = {{"scale", scale}, {"bias", bias}, {"mean", mean}, {"var", var}};
    for (int i = 0; i < 4; ++i) {
        const operand& o = inputs[i].o;
        if (o.values.empty()) {
            continue;
        }
        zun_test_tensor_desc desc = shaped(o.shape.empty() ? zun_nn_tensor_shape{int32_t(o.values.size())} : o.shape);
        desc.type = o.type;
        const bool is_signed = o.type != ZUN_NN_UINT8;
        if (o.scale > 0.0f) {
            desc.quant = zun_nn_quant(ZUN_NN_QUANT_TF8, o.scale, o.offset, is_signed, false);
        }
        if (!o.channel_scales.empty()) {
            desc.quant = zun_nn_quant(ZUN_NN_QUANT_TF8, o.channel_scales[0], o.offset, is_signed, false);
            desc.quant.per_channel = true;
            desc.quant.axis = 0;
            for (float channel_scale : o.channel_scales) {
                desc.quant.channel_encodings.push_back(
                    zun_nn_quant(ZUN_NN_QUANT_TF8, channel_scale, o.offset, is_signed, false).encoding);
            }
        }
        bool added = false;
        if (o.type == ZUN_NN_INT8) {
            added = zun_test_add_constant<int8_t>(g, inputs[i].name, 1 + i, desc,
                                                  std::vector<int8_t>(o.values.begin(), o.values.end()));
        } else if (o.type == ZUN_NN_UINT8) {
            added = zun_test_add_constant<uint8_t>(g, inputs[i].name, 1 + i, desc,
                                                   std::vector<uint8_t>(o.values.begin(), o.values.end()));
        } else {
            added = zun_test_add_constant<float>(g, inputs[i].name, 1 + i, desc, o.values);
        }
        if (!added || zun_test_connect(g, inputs[i].name, 0, "bn", 1 + i) != ZUN_NN_SUCCESS) {
            g.graph.reset();
            return g;
        }
    }
    zun_test_record<zun_nn_batchnorm_properties>(g, "bn")->epsilon() = epsilon;
    return g;
}

// Channel 0: k = 2 / sqrt(3 + 1) = 1, bias 1 - 3 x 1 = -2.
// Channel 1: k = 1 / sqrt(15 + 1) = 0.25, bias 1 - 2 x 0.25 = 0.5.
const operand kScale{{2.0f, 1.0f}};
const operand kBias{{1.0f, 1.0f}};
const operand kMean{{3.0f, 2.0f}};
const operand kVar{{3.0f, 15.0f}};

class BnMeanVarTest : public ::testing::Test {
protected:
    int run(zun_test_graph& g) { return zun_test_run_transform(transform_, *g.graph, changed_); }
    transform_t transform_{*zun_nn_factory::get()};
    bool changed_ = false;
};

TEST_F(BnMeanVarTest, MeanAndVarianceFoldIntoScaleAndBias) {
    zun_test_graph g = batchnorm(kScale, kBias, kMean, kVar);
    ASSERT_TRUE(g);
    ASSERT_EQ(run(g), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed_);
    const zun_nn_node* bn = g["bn"];
    EXPECT_EQ(float_values(input_of(bn, 1)), (std::vector<float>{1.0f, 0.25f}));
    EXPECT_EQ(float_values(input_of(bn, 2)), (std::vector<float>{-2.0f, 0.5f}));
    EXPECT_EQ(input_of(bn, 3), nullptr);
    EXPECT_EQ(input_of(bn, 4), nullptr);
    EXPECT_EQ(g.graph->get_node_by_name("mean"), nullptr);
    EXPECT_EQ(g.graph->get_node_by_name("var"), nullptr);
    // Written in place: the constants stay the same nodes.
    EXPECT_EQ(producer_of(bn, 1), g["scale"]);
    EXPECT_EQ(producer_of(bn, 2), g["bias"]);
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
    EXPECT_EQ(transform_.name(), "batchnorm_fold_mean_var");
    EXPECT_EQ(transform_.info(), "fold bn mean/var into scale/bias");
}

// The worked single-channel case: 2, 1, 3, 3, epsilon 1 -> 1, -2.
TEST_F(BnMeanVarTest, TheSingleChannelExample) {
    zun_test_graph g = batchnorm({{2.0f}}, {{1.0f}}, {{3.0f}}, {{3.0f}});
    ASSERT_TRUE(g);
    ASSERT_EQ(run(g), ZUN_NN_SUCCESS);
    EXPECT_EQ(float_values(input_of(g["bn"], 1)), (std::vector<float>{1.0f}));
    EXPECT_EQ(float_values(input_of(g["bn"], 2)), (std::vector<float>{-2.0f}));
}

// A fixed-point batch norm folds in reals too (the later rewrites read its
// scale and bias only): INT8 operands on a 1/8 grid holding the worked
// values 2, 1 / 1, 1 / 3, 2 / 3, 15 give scale 1, 0.25 and bias -2, 0.5,
// now FLOAT32 and unquantized.
TEST_F(BnMeanVarTest, FixedPointOperandsFoldInRealsToFloat) {
    const auto eighths = [](std::vector<float> v) { return operand{std::move(v), ZUN_NN_INT8, {}, 0.125f}; };
    zun_test_graph g = batchnorm(eighths({16, 8}), eighths({8, 8}), eighths({24, 16}), eighths({24, 120}));
    ASSERT_TRUE(g);
    ASSERT_EQ(run(g), ZUN_NN_SUCCESS);
    const zun_nn_node* bn = g["bn"];
    ASSERT_EQ(input_of(bn, 1)->get_data_type(), ZUN_NN_FLOAT32);
    ASSERT_EQ(input_of(bn, 2)->get_data_type(), ZUN_NN_FLOAT32);
    EXPECT_EQ(input_of(bn, 1)->quantization().type, ZUN_NN_QUANT_NONE);
    EXPECT_EQ(float_values(input_of(bn, 1)), (std::vector<float>{1.0f, 0.25f}));
    EXPECT_EQ(float_values(input_of(bn, 2)), (std::vector<float>{-2.0f, 0.5f}));
    EXPECT_EQ(input_of(bn, 3), nullptr);
    EXPECT_EQ(input_of(bn, 4), nullptr);
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// Folded values that no 8-bit grid holds keep their precision. INT8 on a
// 1/100 grid: scale -0.03, -0.02, bias -0.03, -0.04, mean -0.01, -0.04,
// variance 0.01, 0.04, epsilon 0: k = -0.03 / 0.1 = -0.3 and -0.02 / 0.2 =
// -0.1; bias -0.03 - (-0.01 x -0.3) = -0.033 and -0.04 - (-0.04 x -0.1) =
// -0.044. On the 8-bit power-of-two grids that hold them (1/256, 1/1024)
// these were -77/256 = -0.30078 and -34/1024 = -0.033203: an input of
// -3.85 then gave 1.1252 instead of 1.122, over the half step 1.125 of a
// 0.05 output grid.
TEST_F(BnMeanVarTest, FixedPointFoldKeepsValuesOffEightBitGrids) {
    const auto hundredths = [](std::vector<float> v) { return operand{std::move(v), ZUN_NN_INT8, {}, 0.01f}; };
    zun_test_graph g = batchnorm(hundredths({-3, -2}), hundredths({-3, -4}), hundredths({-1, -4}),
                                 hundredths({1, 4}), 0.0f);
    ASSERT_TRUE(g);
    ASSERT_EQ(run(g), ZUN_NN_SUCCESS);
    const std::vector<float> scale = float_values(input_of(g["bn"], 1));
    const std::vector<float> bias = float_values(input_of(g["bn"], 2));
    ASSERT_EQ(scale.size(), 2u);
    ASSERT_EQ(bias.size(), 2u);
    EXPECT_NEAR(scale[0], -0.3f, 1e-6f);
    EXPECT_NEAR(scale[1], -0.1f, 1e-6f);
    EXPECT_NEAR(bias[0], -0.033f, 1e-6f);
    EXPECT_NEAR(bias[1], -0.044f, 1e-6f);
}

// The worked values again, read with each value's own grid: INT8 with one
// grid per channel (1/8 for channel 0, 1/4 for channel 1), and UINT8 on the
// grid 1/8 with offset -128 (stored = 8 x real + 128). Both fold to scale 1,
// 0.25 and bias -2, 0.5, as FLOAT32.
TEST_F(BnMeanVarTest, PerChannelAndUnsignedOperandsFold) {
    const auto per_channel = [](std::vector<float> v) {
        return operand{std::move(v), ZUN_NN_INT8, {}, 0.0f, {0.125f, 0.25f}};
    };
    const auto unsigned_eighths = [](std::vector<float> v) {
        return operand{std::move(v), ZUN_NN_UINT8, {}, 0.125f, {}, -128};
    };
    zun_test_graph split = batchnorm(per_channel({16, 4}), per_channel({8, 4}), per_channel({24, 8}),
                                     per_channel({24, 60}));
    zun_test_graph offset = batchnorm(unsigned_eighths({144, 136}), unsigned_eighths({136, 136}),
                                      unsigned_eighths({152, 144}), unsigned_eighths({152, 248}));
    ASSERT_TRUE(split);
    ASSERT_TRUE(offset);
    ASSERT_EQ(run(split), ZUN_NN_SUCCESS);
    ASSERT_EQ(run(offset), ZUN_NN_SUCCESS);
    const zun_nn_node* bn = split["bn"];
    ASSERT_EQ(input_of(bn, 1)->get_data_type(), ZUN_NN_FLOAT32);
    EXPECT_EQ(float_values(input_of(bn, 1)), (std::vector<float>{1.0f, 0.25f}));
    EXPECT_EQ(float_values(input_of(bn, 2)), (std::vector<float>{-2.0f, 0.5f}));
    EXPECT_EQ(input_of(bn, 3), nullptr);
    EXPECT_EQ(input_of(bn, 4), nullptr);
    bn = offset["bn"];
    ASSERT_EQ(input_of(bn, 1)->get_data_type(), ZUN_NN_FLOAT32);
    EXPECT_EQ(float_values(input_of(bn, 1)), (std::vector<float>{1.0f, 0.25f}));
    EXPECT_EQ(float_values(input_of(bn, 2)), (std::vector<float>{-2.0f, 0.5f}));
    EXPECT_EQ(input_of(bn, 3), nullptr);
    EXPECT_EQ(input_of(bn, 4), nullptr);
    EXPECT_EQ(zun_test_graph_faults(*split.graph), "");
    EXPECT_EQ(zun_test_graph_faults(*offset.graph), "");
}

// Mean and variance of another data type than the scale are read as reals
// all the same: INT8 on the grid 1/8 holding the worked 3, 2 and 3, 15
// beside FLOAT32 scale and bias give the worked 1, 0.25 and -2, 0.5.
TEST_F(BnMeanVarTest, IntegerMeanAndVarianceBesideAFloatScaleFold) {
    const auto eighths = [](std::vector<float> v) { return operand{std::move(v), ZUN_NN_INT8, {}, 0.125f}; };
    zun_test_graph g = batchnorm(kScale, kBias, eighths({24, 16}), eighths({24, 120}));
    ASSERT_TRUE(g);
    ASSERT_EQ(run(g), ZUN_NN_SUCCESS);
    EXPECT_EQ(float_values(input_of(g["bn"], 1)), (std::vector<float>{1.0f, 0.25f}));
    EXPECT_EQ(float_values(input_of(g["bn"], 2)), (std::vector<float>{-2.0f, 0.5f}));
    EXPECT_EQ(input_of(g["bn"], 3), nullptr);
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// One value stands for every channel. A scale of 2 for both channels with
// the worked bias, mean and variance: k = 2 / sqrt(3 + 1) = 1 and
// 2 / sqrt(15 + 1) = 0.5, bias 1 - 3 x 1 = -2 and 1 - 2 x 0.5 = 0; the scale
// now lists both. A mean of 3 for both with the worked scale: bias -2 and
// 1 - 3 x 0.25 = 0.25.
TEST_F(BnMeanVarTest, OneValueForAllChannelsFoldsIntoOneEach) {
    zun_test_graph one_scale = batchnorm({{2.0f}}, kBias, kMean, kVar);
    zun_test_graph one_mean = batchnorm(kScale, kBias, {{3.0f}}, kVar);
    ASSERT_TRUE(one_scale);
    ASSERT_TRUE(one_mean);
    ASSERT_EQ(run(one_scale), ZUN_NN_SUCCESS);
    ASSERT_EQ(run(one_mean), ZUN_NN_SUCCESS);
    EXPECT_EQ(float_values(input_of(one_scale["bn"], 1)), (std::vector<float>{1.0f, 0.5f}));
    EXPECT_EQ(input_of(one_scale["bn"], 1)->shape(), (zun_nn_tensor_shape{2}));
    EXPECT_EQ(float_values(input_of(one_scale["bn"], 2)), (std::vector<float>{-2.0f, 0.0f}));
    EXPECT_EQ(float_values(input_of(one_mean["bn"], 1)), (std::vector<float>{1.0f, 0.25f}));
    EXPECT_EQ(float_values(input_of(one_mean["bn"], 2)), (std::vector<float>{-2.0f, 0.25f}));
    EXPECT_EQ(zun_test_graph_faults(*one_scale.graph), "");
    EXPECT_EQ(zun_test_graph_faults(*one_mean.graph), "");
}

// Without statistics nothing folds, but a single scale (or bias) beside a
// bias (or scale) of one value per channel is spread to one value each,
// the layers a batch norm becomes reading the two at one count. An INT8
// one keeps its type and grid.
TEST_F(BnMeanVarTest, ASingleParameterBesideAListIsSpread) {
    zun_test_graph one_scale = batchnorm({{2.0f}}, kBias, {}, {});
    zun_test_graph one_bias = batchnorm(kScale, operand{{8}, ZUN_NN_INT8, {}, 0.125f}, {}, {});
    ASSERT_TRUE(one_scale);
    ASSERT_TRUE(one_bias);
    ASSERT_EQ(run(one_scale), ZUN_NN_SUCCESS);
    ASSERT_EQ(run(one_bias), ZUN_NN_SUCCESS);
    EXPECT_EQ(float_values(input_of(one_scale["bn"], 1)), (std::vector<float>{2.0f, 2.0f}));
    EXPECT_EQ(float_values(input_of(one_scale["bn"], 2)), (std::vector<float>{1.0f, 1.0f}));
    const zun_nn_tensor* bias = input_of(one_bias["bn"], 2);
    ASSERT_EQ(bias->get_data_type(), ZUN_NN_INT8);
    EXPECT_EQ(bias->shape(), (zun_nn_tensor_shape{2}));
    EXPECT_EQ(bias->quantization().encoding.scale, 0.125f);
    EXPECT_EQ(bias->storage().data[bias->storage().byte_offset], 8);
    EXPECT_EQ(bias->storage().data[bias->storage().byte_offset + 1], 8);
    EXPECT_EQ(zun_test_graph_faults(*one_scale.graph), "");
    EXPECT_EQ(zun_test_graph_faults(*one_bias.graph), "");
}

// ---------------------------------------------------------------------------
// Left alone, and refused before anything is written

struct bn_row {
    const char* name;
    std::function<zun_test_graph()> build;
    int status;
};
void PrintTo(const bn_row& row, std::ostream* os) { *os << row.name; }

class BnMeanVarRowTest : public ::testing::TestWithParam<bn_row> {};

// The graph stays as it was. The pass still reports a change for a batch
// norm it left alone: every match handled without failure counts.
TEST_P(BnMeanVarRowTest, LeavesTheGraphAsItWas) {
    const bn_row& row = GetParam();
    zun_test_graph g = row.build();
    ASSERT_TRUE(g);
    const std::string before = zun_test_snapshot(*g.graph);
    transform_t transform(*zun_nn_factory::get());
    bool changed = false;
    EXPECT_EQ(zun_test_run_transform(transform, *g.graph, changed), row.status);
    EXPECT_EQ(changed, row.status == ZUN_NN_SUCCESS);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

operand int8(std::vector<float> values) { return {std::move(values), ZUN_NN_INT8}; }

const bn_row kRows[] = {
    // An integer scale without an encoding has no reals to fold.
    {"int8_scale", [] { return batchnorm(int8({2, 1}), kBias, kMean, kVar); }, ZUN_NN_SUCCESS},
    {"neither_mean_nor_variance", [] { return batchnorm(kScale, kBias, {}, {}); }, ZUN_NN_SUCCESS},
    {"mean_only", [] { return batchnorm(kScale, kBias, kMean, {}); }, ZUN_NN_ERR_INVALID},
    {"variance_only", [] { return batchnorm(kScale, kBias, {}, kVar); }, ZUN_NN_ERR_INVALID},
    {"without_bias", [] { return batchnorm(kScale, {}, kMean, kVar); }, ZUN_NN_ERR_INVALID},
    {"lengths_differ", [] { return batchnorm(kScale, kBias, {{3.0f, 2.0f, 1.0f}}, kVar); }, ZUN_NN_ERR_INVALID},
    {"rank_two", [] { return batchnorm({{2.0f, 1.0f}, ZUN_NN_FLOAT32, {1, 2}}, kBias, kMean, kVar); },
     ZUN_NN_ERR_INVALID},
    // An integer operand needs a step to be read as reals.
    {"int8_bias", [] { return batchnorm(kScale, int8({1, 1}), kMean, kVar); }, ZUN_NN_ERR_INVALID},
    {"int8_mean", [] { return batchnorm(kScale, kBias, int8({3, 2}), kVar); }, ZUN_NN_ERR_INVALID},
    {"int8_variance", [] { return batchnorm(kScale, kBias, kMean, int8({3, 15})); }, ZUN_NN_ERR_INVALID},
    // Variance + epsilon must be a positive finite number.
    {"variance_plus_epsilon_zero", [] { return batchnorm(kScale, kBias, kMean, {{3.0f, -1.0f}}); },
     ZUN_NN_ERR_INVALID},
    {"variance_plus_epsilon_negative", [] { return batchnorm(kScale, kBias, kMean, kVar, -4.0f); },
     ZUN_NN_ERR_INVALID},
    {"variance_nan", [] { return batchnorm(kScale, kBias, kMean, {{3.0f, kNaN}}); }, ZUN_NN_ERR_INVALID},
    {"variance_infinite", [] { return batchnorm(kScale, kBias, kMean, {{kInf, 15.0f}}); }, ZUN_NN_ERR_INVALID},
};
INSTANTIATE_TEST_SUITE_P(Rows, BnMeanVarRowTest, ::testing::ValuesIn(kRows), zun_test_row_name());

// A mean that comes from a graph input holds no data.
TEST_F(BnMeanVarTest, AMeanWithoutDataIsRefused) {
    zun_test_graph g = batchnorm(kScale, kBias, {}, kVar);
    ASSERT_TRUE(g);
    ASSERT_NE(zun_test_add_input(g, "mean_in", 9, shaped({2})), nullptr);
    ASSERT_EQ(zun_test_connect(g, "mean_in", 0, "bn", 3), ZUN_NN_SUCCESS);
    const std::string before = zun_test_snapshot(*g.graph);
    EXPECT_EQ(run(g), ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

// ---------------------------------------------------------------------------
// Shared constants

// A mean producer that feeds another node too stays; only its edge
// into the batch norm goes.
TEST_F(BnMeanVarTest, ASharedMeanProducerStaysForItsOtherConsumer) {
    zun_test_graph g = batchnorm(kScale, kBias, kMean, kVar);
    ASSERT_TRUE(g);
    ASSERT_TRUE(add_other_consumer(g, "mean", {2}));
    ASSERT_EQ(run(g), ZUN_NN_SUCCESS);
    EXPECT_EQ(input_of(g["bn"], 3), nullptr);
    EXPECT_EQ(producer_of(g["other"], 0), g["mean"]);
    EXPECT_EQ(float_values(input_of(g["other"], 0)), (std::vector<float>{3.0f, 2.0f}));
    EXPECT_EQ(g.graph->get_node_by_name("var"), nullptr);
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// A scale constant that another node reads too: the batch norm folds into a
// copy of its own; the other node keeps reading 2, 1.
TEST_F(BnMeanVarTest, ASharedScaleIsCopiedBeforeTheWrite) {
    zun_test_graph g = batchnorm(kScale, kBias, kMean, kVar);
    ASSERT_TRUE(g);
    ASSERT_TRUE(add_other_consumer(g, "scale", {2}));
    ASSERT_EQ(run(g), ZUN_NN_SUCCESS);
    EXPECT_EQ(float_values(input_of(g["other"], 0)), (std::vector<float>{2.0f, 1.0f}));
    EXPECT_EQ(producer_of(g["other"], 0), g["scale"]);
    const zun_nn_node* copy = producer_of(g["bn"], 1);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, g["scale"]);
    EXPECT_EQ(copy->type(), CONSTANT_NODE);
    EXPECT_EQ(copy->name(), "scale");
    EXPECT_TRUE(copy->compiler_generated());
    EXPECT_EQ(float_values(input_of(g["bn"], 1)), (std::vector<float>{1.0f, 0.25f}));
    EXPECT_EQ(float_values(input_of(g["bn"], 2)), (std::vector<float>{-2.0f, 0.5f}));
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// One constant as both mean and variance (3, 15 for both): it leaves with
// the first edge and the second needs no removal of its own.
TEST_F(BnMeanVarTest, OneConstantAsMeanAndVariance) {
    zun_test_graph g = batchnorm(kScale, kBias, kVar, {});
    ASSERT_TRUE(g);
    ASSERT_EQ(zun_test_connect(g, "mean", 0, "bn", 4), ZUN_NN_SUCCESS);
    ASSERT_EQ(run(g), ZUN_NN_SUCCESS);
    // k = 2 / 2 = 1, 1 / 4 = 0.25; bias 1 - 3 = -2, 1 - 15 x 0.25 = -2.75.
    EXPECT_EQ(float_values(input_of(g["bn"], 1)), (std::vector<float>{1.0f, 0.25f}));
    EXPECT_EQ(float_values(input_of(g["bn"], 2)), (std::vector<float>{-2.0f, -2.75f}));
    EXPECT_EQ(g.graph->get_node_by_name("mean"), nullptr);
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

TEST_F(BnMeanVarTest, AMatchThatIsNotABatchNormIsRefused) {
    zun_test_graph g = line({input(shaped({1, 4})), op("r", 1, RELU, shaped({1, 4})), output(2)});
    ASSERT_TRUE(g);
    zun_nn_sub_graph match;
    match.add(g["r"]);
    EXPECT_EQ(transform_.transform_subgraph(match, *g.graph), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(transform_.transform_subgraph(zun_nn_sub_graph(), *g.graph), ZUN_NN_ERR_INVALID);
}

}  // namespace

// ---------------------------------------------------------------------------
// Values without an integer, on integer data

namespace {

// The batch norm of batchnorm() on INT8 data: its parameters become integers.
zun_test_graph on_int8_data(zun_test_graph g) {
    if (g) {
        g["bn"]->get_tensor(ZUN_NN_PORT_INPUT, 0)->set_data_type(ZUN_NN_INT8);
    }
    return g;
}

// Rows of the same kind as the rows left alone above.
using nan_row = bn_row;

class BnMeanVarNanTest : public ::testing::TestWithParam<nan_row> {};

// Refused before anything is written; on float data the fold goes ahead.
TEST_P(BnMeanVarNanTest, IsRefusedOnIntegerDataOnly) {
    const nan_row& row = GetParam();
    zun_test_graph g = row.build();
    ASSERT_TRUE(g);
    const std::string before = zun_test_snapshot(*g.graph);
    transform_t transform(*zun_nn_factory::get());
    bool changed = false;
    EXPECT_EQ(zun_test_run_transform(transform, *g.graph, changed), row.status);
    if (row.status != ZUN_NN_SUCCESS) {
        EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
    }
}

const nan_row kNanRows[] = {
    {"scale", [] { return on_int8_data(batchnorm({{2.0f, kNaN}}, kBias, kMean, kVar)); }, ZUN_NN_ERR_INVALID},
    {"bias", [] { return on_int8_data(batchnorm(kScale, {{kNaN, 1.0f}}, kMean, kVar)); }, ZUN_NN_ERR_INVALID},
    {"mean", [] { return on_int8_data(batchnorm(kScale, kBias, {{3.0f, kNaN}}, kVar)); }, ZUN_NN_ERR_INVALID},
    {"scale_without_statistics", [] { return on_int8_data(batchnorm({{kNaN, 1.0f}}, kBias, {}, {})); },
     ZUN_NN_ERR_INVALID},
    {"bias_without_statistics", [] { return on_int8_data(batchnorm(kScale, {{1.0f, kNaN}}, {}, {})); },
     ZUN_NN_ERR_INVALID},
    // +inf - (3 x +inf) has no value.
    {"infinite_bias_less_infinite_shift",
     [] { return on_int8_data(batchnorm({{kInf, 1.0f}}, {{kInf, 1.0f}}, kMean, kVar)); }, ZUN_NN_ERR_INVALID},
    // On float data NaN is a float like any other.
    {"scale_on_float_data", [] { return batchnorm({{2.0f, kNaN}}, kBias, kMean, kVar); }, ZUN_NN_SUCCESS},
    // An infinity is left to the clamp of the conversion.
    {"infinite_scale", [] { return on_int8_data(batchnorm({{kInf, 1.0f}}, kBias, kMean, kVar)); }, ZUN_NN_SUCCESS},
};
INSTANTIATE_TEST_SUITE_P(Rows, BnMeanVarNanTest, ::testing::ValuesIn(kNanRows), zun_test_row_name());

}  // namespace

// Channel 0: scale +inf, mean 0, variance 3, epsilon 1: k = inf / 2 = +inf,
// and the zero mean shifts nothing: bias 1 - 0 = 1, where 0 x inf would have
// given NaN (and a bias of 0 once stored as an integer). Channel 1 as in
// kScale..kVar: k = 1 / sqrt(16) = 0.25, bias 1 - 2 x 0.25 = 0.5.
TEST_F(BnMeanVarTest, AZeroMeanBesideAnInfiniteScaleShiftsNothing) {
    zun_test_graph g = on_int8_data(batchnorm({{kInf, 1.0f}}, kBias, {{0.0f, 2.0f}}, kVar));
    ASSERT_TRUE(g);
    ASSERT_EQ(run(g), ZUN_NN_SUCCESS);
    EXPECT_EQ(float_values(input_of(g["bn"], 1)), (std::vector<float>{kInf, 0.25f}));
    EXPECT_EQ(float_values(input_of(g["bn"], 2)), (std::vector<float>{1.0f, 0.5f}));
}
