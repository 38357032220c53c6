#include "transforms/accelerator/canonicalize/zun_nn_graph_transform_ixo_fold_quant_dequant.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/zun_nn_axis_properties.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_meta_entry.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tests/common/zun_test_graph_kit.h"
#include "tests/common/zun_test_options_compiler.h"
#include "tests/compiler/zun_test_compiler_fakes.h"
#include "tests/transforms/accelerator/zun_test_accel_kit.h"

namespace {

using zun_test_accel::fill;
using zun_test_accel::out0;

constexpr uint32_t kUnset = 99;

// in {FLOAT32} -> q QUANTIZE {UINT8} -> r RELU {UINT8} -> out, with a scale
// constant on q:1 and a zero-point constant of `zp_type` on q:2 (contents
// left to the test).
zun_test_graph quantize_graph(zun_nn_data_type zp_type = ZUN_NN_UINT8) {
    return zun_test_kit_build({{"in", 0, INPUT_NODE, NOP, {{1, 4}, ZUN_NN_FLOAT32}},
                               {"scale", 1, CONSTANT_NODE, NOP, {{1}, ZUN_NN_FLOAT32}},
                               {"zp", 2, CONSTANT_NODE, NOP, {{1}, zp_type}},
                               {"q", 3, OP_NODE, QUANTIZE, {{1, 4}, ZUN_NN_UINT8}},
                               {"r", 4, OP_NODE, RELU, {{1, 4}, ZUN_NN_UINT8}},
                               {"out", 5, OUTPUT_NODE}},
                              {{"in", "q", "r", "out"}}, {{"scale", 0, "q", 1}, {"zp", 0, "q", 2}});
}

class FoldQuantDequantBase {
protected:
    FoldQuantDequantBase() {
        compiler_.set_internal_value(IXO_TARGET_MODEL_TYPE, kUnset);
        transform_.set_compiler_internal(&compiler_);
    }
    int run(zun_test_graph& g) { return zun_test_accel::run(transform_, g, changed_); }
    uint32_t model_type() const { return compiler_.get_compiling_option(IXO_TARGET_MODEL_TYPE); }

    zun_test_options_compiler compiler_;
    zun_nn_graph_transform_ixo_fold_quant_dequant transform_{*zun_nn_factory::get()};
    bool changed_ = false;
};

class FoldQuantDequantTest : public FoldQuantDequantBase, public ::testing::Test {};

// Scale 0.05 and zero point 10: the float input becomes UINT8 with scale
// 0.05 and offset -10, unsigned; the graph is now fixed-point.
TEST_F(FoldQuantDequantTest, QuantizeBecomesTheInputsRecord) {
    zun_test_graph g = quantize_graph();
    ASSERT_TRUE(g);
    ASSERT_TRUE(fill<float>(g, "scale", {0.05f}));
    ASSERT_TRUE(fill<uint8_t>(g, "zp", {10}));
    const zun_nn_tensor* in = out0(g, "in");
    ASSERT_EQ(run(g), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed_);
    EXPECT_EQ(zun_test_node_names(*g.graph), (std::vector<std::string>{"in", "out", "r"}));
    EXPECT_EQ(zun_test_edges(*g.graph), (std::vector<std::string>{"in:0->r:0", "r:0->out:0"}));
    EXPECT_EQ(in->get_data_type(), ZUN_NN_UINT8);
    EXPECT_EQ(in->quantization().type, ZUN_NN_QUANT_TF8);
    EXPECT_EQ(in->quantization().encoding.scale, 0.05f);
    EXPECT_EQ(in->quantization().encoding.offset, -10);
    EXPECT_FALSE(in->quantization().is_signed);
    EXPECT_EQ(g["r"]->get_tensor(ZUN_NN_PORT_INPUT, 0), in);
    EXPECT_EQ(g.graph->graph_type(), ZUN_NN_GRAPH_FIXED_POINT);
    EXPECT_EQ(model_type(), 1u);
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// A DEQUANTIZE's quantized side is its input; its consumers then read that.
TEST_F(FoldQuantDequantTest, DequantizeGivesItsInputTheRecord) {
    zun_test_graph g = zun_test_kit_build({{"in", 0, INPUT_NODE, NOP, {{1, 4}, ZUN_NN_INT8}},
                                           {"scale", 1, CONSTANT_NODE, NOP, {{1}, ZUN_NN_FLOAT32}},
                                           {"zp", 2, CONSTANT_NODE, NOP, {{1}, ZUN_NN_INT8}},
                                           {"dq", 3, OP_NODE, DEQUANTIZE, {{1, 4}, ZUN_NN_FLOAT32}},
                                           {"r", 4, OP_NODE, RELU, {{1, 4}, ZUN_NN_INT8}},
                                           {"out", 5, OUTPUT_NODE}},
                                          {{"in", "dq", "r", "out"}}, {{"scale", 0, "dq", 1}, {"zp", 0, "dq", 2}});
    ASSERT_TRUE(g);
    ASSERT_TRUE(fill<float>(g, "scale", {0.1f}));
    ASSERT_TRUE(fill<int8_t>(g, "zp", {-3}));
    ASSERT_EQ(run(g), ZUN_NN_SUCCESS);
    const zun_nn_tensor* in = out0(g, "in");
    EXPECT_EQ(g["r"]->get_tensor(ZUN_NN_PORT_INPUT, 0), in);
    EXPECT_EQ(in->get_data_type(), ZUN_NN_INT8);
    EXPECT_EQ(in->quantization(), zun_test_accel::scaled(ZUN_NN_QUANT_TF8, 0.1f, 3));
    EXPECT_EQ(model_type(), 1u);
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// Zero points by type: INT32, INT8 and UINT8 are read (offset -zp); others
// give 2 before anything is removed.
struct zero_point_row {
    std::string name;
    zun_nn_data_type type;
    std::function<bool(zun_test_graph&)> contents;
    int status;
    int32_t offset;
};
void PrintTo(const zero_point_row& row, std::ostream* os) { *os << row.name; }

class FoldQuantDequantZeroPointTest : public FoldQuantDequantBase, public ::testing::TestWithParam<zero_point_row> {};

TEST_P(FoldQuantDequantZeroPointTest, ZeroPointByType) {
    const zero_point_row& row = GetParam();
    zun_test_graph g = quantize_graph(row.type);
    ASSERT_TRUE(g);
    ASSERT_TRUE(fill<float>(g, "scale", {0.5f}));
    ASSERT_TRUE(row.contents(g));
    const std::string before = zun_test_snapshot(*g.graph);
    EXPECT_EQ(run(g), row.status);
    if (row.status != ZUN_NN_SUCCESS) {
        EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
        EXPECT_EQ(model_type(), kUnset);
        return;
    }
    EXPECT_EQ(out0(g, "in")->quantization().encoding.offset, row.offset);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, FoldQuantDequantZeroPointTest,
    ::testing::Values(
        zero_point_row{"int32", ZUN_NN_INT32, [](zun_test_graph& g) { return fill<int32_t>(g, "zp", {-70000}); },
                       ZUN_NN_SUCCESS, 70000},
        zero_point_row{"int8", ZUN_NN_INT8, [](zun_test_graph& g) { return fill<int8_t>(g, "zp", {-5}); },
                       ZUN_NN_SUCCESS, 5},
        zero_point_row{"uint8", ZUN_NN_UINT8, [](zun_test_graph& g) { return fill<uint8_t>(g, "zp", {200}); },
                       ZUN_NN_SUCCESS, -200},
        zero_point_row{"int16", ZUN_NN_INT16, [](zun_test_graph& g) { return fill<int16_t>(g, "zp", {10}); },
                       ZUN_NN_ERR_UNSUPPORTED, 0},
        // A zero point without data cannot be read: refused before any input goes.
        zero_point_row{"data_less", ZUN_NN_UINT8, [](zun_test_graph&) { return true; }, ZUN_NN_ERR_INVALID, 0}),
    [](const ::testing::TestParamInfo<zero_point_row>& info) { return info.param.name; });

TEST_F(FoldQuantDequantTest, DataLessScaleGivesFiveBeforeAnyRemoval) {
    zun_test_graph g = quantize_graph();
    ASSERT_TRUE(g);
    ASSERT_TRUE(fill<uint8_t>(g, "zp", {10}));
    const std::string before = zun_test_snapshot(*g.graph);
    EXPECT_EQ(run(g), ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

TEST_F(FoldQuantDequantTest, QuantizeOfIntegerDataIsKept) {
    zun_test_graph g = zun_test_kit_build({{"in", 0, INPUT_NODE, NOP, {{1, 4}, ZUN_NN_INT8}},
                                           {"q", 1, OP_NODE, QUANTIZE, {{1, 4}, ZUN_NN_INT8}},
                                           {"out", 2, OUTPUT_NODE}},
                                          {{"in", "q", "out"}});
    ASSERT_TRUE(g);
    EXPECT_EQ(run(g), ZUN_NN_SUCCESS);
    EXPECT_EQ(zun_test_edges(*g.graph), (std::vector<std::string>{"in:0->q:0", "q:0->out:0"}));
}

// Retyping a float constant would read its float bytes as integers.
TEST_F(FoldQuantDequantTest, ConstantFloatSideGivesTwo) {
    zun_test_graph g = zun_test_kit_build({{"c", 0, CONSTANT_NODE, NOP, {{1, 4}, ZUN_NN_FLOAT32}},
                                           {"q", 1, OP_NODE, QUANTIZE, {{1, 4}, ZUN_NN_INT8}},
                                           {"out", 2, OUTPUT_NODE}},
                                          {{"c", "q", "out"}});
    ASSERT_TRUE(g);
    ASSERT_TRUE(fill<float>(g, "c", {1.0f, 2.0f, 3.0f, 4.0f}));
    const std::string before = zun_test_snapshot(*g.graph);
    EXPECT_EQ(run(g), ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

// The model type follows the graph type once a node was handled (a node
// kept because its float side is not FLOAT32 counts as handled).
struct model_row {
    std::string name;
    std::function<zun_test_graph()> build;
    int graph_type;
    uint32_t model_type;
};
void PrintTo(const model_row& row, std::ostream* os) { *os << row.name; }

class FoldQuantDequantModelTest : public FoldQuantDequantBase, public ::testing::TestWithParam<model_row> {};

TEST_P(FoldQuantDequantModelTest, ModelTypeFollowsGraphType) {
    zun_test_graph g = GetParam().build();
    ASSERT_TRUE(g);
    ASSERT_EQ(run(g), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed_);
    EXPECT_EQ(g.graph->graph_type(), GetParam().graph_type);
    EXPECT_EQ(model_type(), GetParam().model_type);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, FoldQuantDequantModelTest,
    ::testing::Values(
        // A FLOAT16 input is not the float side the fold looks for: kept.
        model_row{"float",
                  [] {
                      return zun_test_kit_build({{"in", 0, INPUT_NODE, NOP, {{1, 4}, ZUN_NN_FLOAT16}},
                                                 {"q", 1, OP_NODE, QUANTIZE, {{1, 4}, ZUN_NN_FLOAT32}},
                                                 {"out", 2, OUTPUT_NODE}},
                                                {{"in", "q", "out"}});
                  },
                  ZUN_NN_GRAPH_FLOAT, 0},
        model_row{"fixed_point",
                  [] {
                      return zun_test_kit_build({{"in", 0, INPUT_NODE, NOP, {{1, 4}, ZUN_NN_FLOAT32}},
                                                 {"q", 1, OP_NODE, QUANTIZE, {{1, 4}, ZUN_NN_INT8}},
                                                 {"out", 2, OUTPUT_NODE}},
                                                {{"in", "q", "out"}});
                  },
                  ZUN_NN_GRAPH_FIXED_POINT, 1},
        // The consumer after the DEQUANTIZE still writes floats.
        model_row{"mixed",
                  [] {
                      return zun_test_kit_build({{"in", 0, INPUT_NODE, NOP, {{1, 4}, ZUN_NN_INT8}},
                                                 {"dq", 1, OP_NODE, DEQUANTIZE, {{1, 4}, ZUN_NN_FLOAT32}},
                                                 {"r", 2, OP_NODE, RELU, {{1, 4}, ZUN_NN_FLOAT32}},
                                                 {"out", 3, OUTPUT_NODE}},
                                                {{"in", "dq", "r", "out"}});
                  },
                  ZUN_NN_GRAPH_MIXED, 2}),
    [](const ::testing::TestParamInfo<model_row>& info) { return info.param.name; });

// A mixed network from the start in the float pipeline (layer fusion off):
// a float input passed to an output beside an INT8 QUANTIZE between two
// integer records. Nothing is retyped, so the graph stays mixed and the
// model type stays as the configuration set it (recomputed it became 2, and
// the float input and output were refused). With layer fusion on the
// network compiles as fixed point throughout: the model type follows the
// graph type as before.
TEST_F(FoldQuantDequantTest, MixedNetworkWhoseQuantizeRetypesNothingKeepsItsModelType) {
    zun_test_graph g = zun_test_kit_build({{"f", 0, INPUT_NODE, NOP, {{1, 4}, ZUN_NN_FLOAT32}},
                                           {"f_out", 1, OUTPUT_NODE},
                                           {"in", 2, INPUT_NODE, NOP, {{1, 4}, ZUN_NN_INT8}},
                                           {"q", 3, OP_NODE, QUANTIZE, {{1, 4}, ZUN_NN_INT8}},
                                           {"out", 4, OUTPUT_NODE}},
                                          {{"f", "f_out"}, {"in", "q", "out"}});
    ASSERT_TRUE(g);
    ASSERT_EQ(g.graph->update_graph_type(), ZUN_NN_SUCCESS);
    ASSERT_EQ(g.graph->graph_type(), ZUN_NN_GRAPH_MIXED);
    for (const uint32_t fusion : {0u, 1u}) {
        compiler_.set_internal_value(IXO_TARGET_MODEL_TYPE, 0);
        compiler_.set_internal_value(IXO_ENABLE_LAYER_FUSION, fusion);
        EXPECT_EQ(run(g), ZUN_NN_SUCCESS);
        EXPECT_EQ(g.graph->graph_type(), ZUN_NN_GRAPH_MIXED);
        EXPECT_EQ(model_type(), fusion == 0 ? 0u : 2u) << "layer fusion " << fusion;
    }
}

// The float pipeline (layer fusion off) formats no fixed-point weights for
// the accelerator: a fold that leaves a fixed-point or mixed model there is
// refused at version 4, naming the node that folded float data; at version
// 0 nothing is formatted and the fold stands. With layer fusion on, stages
// built for a float model (model type 0 before the fold) are refused alike.
// The model type is written either way.
struct pipeline_row {
    std::string name;
    std::function<zun_test_graph()> build;
    const char* folded;  // the node named, or empty when the fold stands
    uint32_t layer_fusion;
    uint32_t version;
    uint32_t built_for = kUnset;  // the model type before the fold
    const char* rule = "float pipeline";
};
void PrintTo(const pipeline_row& row, std::ostream* os) { *os << row.name; }

class FoldQuantDequantPipelineTest : public FoldQuantDequantBase, public ::testing::TestWithParam<pipeline_row> {};

TEST_P(FoldQuantDequantPipelineTest, FixedPointLeftInTheFloatPipelineIsRefused) {
    const pipeline_row& row = GetParam();
    compiler_.set_internal_value(IXO_ENABLE_LAYER_FUSION, row.layer_fusion);
    compiler_.set_internal_value(IXO_CONFIG_VORN_VERSION, row.version);
    compiler_.set_internal_value(IXO_TARGET_MODEL_TYPE, row.built_for);
    zun_test_graph g = row.build();
    ASSERT_TRUE(g);
    std::string log;
    const int status = zun_test_accel::run(transform_, g, changed_, &log);
    const std::vector<std::string> lines = zun_test_lines_with(log, " refused: ");
    EXPECT_NE(model_type(), 0u);
    if (*row.folded == '\0') {
        EXPECT_EQ(status, ZUN_NN_SUCCESS);
        EXPECT_TRUE(lines.empty());
        return;
    }
    EXPECT_EQ(status, ZUN_NN_ERR_UNSUPPORTED);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("ERROR: node " + std::string(row.folded) + " (", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(row.rule), std::string::npos) << lines[0];
}

zun_test_graph quantized_input() {
    return zun_test_kit_build({{"in", 0, INPUT_NODE, NOP, {{1, 4}, ZUN_NN_FLOAT32}},
                               {"q", 1, OP_NODE, QUANTIZE, {{1, 4}, ZUN_NN_INT16}},
                               {"out", 2, OUTPUT_NODE}},
                              {{"in", "q", "out"}});
}

zun_test_graph dequantized_output() {
    return zun_test_kit_build({{"in", 0, INPUT_NODE, NOP, {{1, 4}, ZUN_NN_INT8}},
                               {"dq", 1, OP_NODE, DEQUANTIZE, {{1, 4}, ZUN_NN_FLOAT32}},
                               {"r", 2, OP_NODE, RELU, {{1, 4}, ZUN_NN_FLOAT32}},
                               {"out", 3, OUTPUT_NODE}},
                              {{"in", "dq", "r", "out"}});
}

// A model's DEQUANTIZE as a host hands it over: a QUANTIZE from INT8 data on
// 0.05 onto FLOAT32. Its float side is its output, as a DEQUANTIZE's is.
zun_test_graph dequantizing_quantize() {
    return zun_test_kit_build(
        {{"in", 0, INPUT_NODE, NOP, {{1, 4}, ZUN_NN_INT8, zun_nn_quant(ZUN_NN_QUANT_TF8, 0.05f, 0, true, false)}},
         {"dq", 1, OP_NODE, QUANTIZE, {{1, 4}, ZUN_NN_FLOAT32}},
         {"out", 2, OUTPUT_NODE}},
        {{"in", "dq", "out"}});
}

INSTANTIATE_TEST_SUITE_P(
    Rows, FoldQuantDequantPipelineTest,
    ::testing::Values(pipeline_row{"float_pipeline_fixed_point", quantized_input, "q", 0, 4},
                      pipeline_row{"float_pipeline_mixed", dequantized_output, "dq", 0, 4},
                      pipeline_row{"float_pipeline_version_0", quantized_input, "", 0, 0},
                      pipeline_row{"float_pipeline_dequantizing_quantize", dequantizing_quantize, "dq", 0, 4},
                      pipeline_row{"float_pipeline_dequantizing_quantize_version_0", dequantizing_quantize, "", 0, 0},
                      pipeline_row{"fixed_point_pipeline", quantized_input, "", 1, 4},
                      pipeline_row{"fixed_point_pipeline_built_for_float", quantized_input, "q", 1, 4, 0,
                                   "stages built for a float model"},
                      pipeline_row{"fixed_point_pipeline_built_for_float_mixed", dequantized_output, "dq", 1, 4, 0,
                                   "stages built for a float model"},
                      pipeline_row{"fixed_point_pipeline_built_for_float_version_0", quantized_input, "", 1, 0, 0}),
    [](const ::testing::TestParamInfo<pipeline_row>& info) { return info.param.name; });

// Without compiler the model type cannot be written: refused before the
// first node; a graph without QUANTIZE or DEQUANTIZE needs none.
TEST_F(FoldQuantDequantTest, NoCompiler) {
    transform_.set_compiler_internal(nullptr);
    zun_test_graph g = quantize_graph();
    ASSERT_TRUE(g);
    ASSERT_TRUE(fill<float>(g, "scale", {0.05f}));
    ASSERT_TRUE(fill<uint8_t>(g, "zp", {10}));
    const std::string before = zun_test_snapshot(*g.graph);
    EXPECT_EQ(run(g), ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));

    zun_test_graph plain = zun_test_accel::relu_line();
    ASSERT_TRUE(plain);
    EXPECT_TRUE(zun_test_accel::leaves_alone(transform_, plain));
}

TEST_F(FoldQuantDequantTest, NameAndInfo) {
    EXPECT_EQ(transform_.name(), "fold_quantize_dequantize");
    EXPECT_EQ(transform_.info(), "extract quantization information and remove quantize/dequantize node");
}

// A per-axis QUANTIZE: scale [1.0, 0.1], zero points [0, -2] along axis 1
// of a [1, 2] input. The input takes one encoding per channel (offsets 0
// and 2): 0.3 on channel 1 stores 0.3 / 0.1 - 2 = 1 and reads back (1 + 2)
// x 0.1 = 0.3; on the first step alone it would store 0 and read 0.
TEST_F(FoldQuantDequantTest, PerAxisQuantizeKeepsEveryChannel) {
    zun_test_graph g = zun_test_kit_build({{"in", 0, INPUT_NODE, NOP, {{1, 2}, ZUN_NN_FLOAT32}},
                                           {"scale", 1, CONSTANT_NODE, NOP, {{2}, ZUN_NN_FLOAT32}},
                                           {"zp", 2, CONSTANT_NODE, NOP, {{2}, ZUN_NN_INT8}},
                                           {"q", 3, OP_NODE, QUANTIZE, {{1, 2}, ZUN_NN_INT8}},
                                           {"r", 4, OP_NODE, RELU, {{1, 2}, ZUN_NN_INT8}},
                                           {"out", 5, OUTPUT_NODE}},
                                          {{"in", "q", "r", "out"}}, {{"scale", 0, "q", 1}, {"zp", 0, "q", 2}});
    ASSERT_TRUE(g);
    ASSERT_TRUE(fill<float>(g, "scale", {1.0f, 0.1f}));
    ASSERT_TRUE(fill<int8_t>(g, "zp", {0, -2}));
    zun_test_record<zun_nn_axis_properties>(g, "q")->axis() = 1;
    ASSERT_EQ(run(g), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed_);
    const zun_nn_quant& record = out0(g, "in")->quantization();
    ASSERT_TRUE(record.per_channel);
    EXPECT_EQ(record.axis, 1);
    ASSERT_EQ(record.channel_encodings.size(), 2u);
    const zun_nn_quant_tf& channel = record.channel_encodings[1];
    EXPECT_EQ(channel.scale, 0.1f);
    EXPECT_EQ(channel.offset, 2);
    const float q = std::rint(0.3f / channel.scale - static_cast<float>(channel.offset));
    EXPECT_EQ(q, 1.0f);
    EXPECT_FLOAT_EQ((q + static_cast<float>(channel.offset)) * channel.scale, 0.3f);
    EXPECT_EQ(record.channel_encodings[0].scale, 1.0f);
    EXPECT_EQ(record.channel_encodings[0].offset, 0);
}

// The float input also feeds a SIGMOID: retyped, the SIGMOID would read
// INT8 at the QUANTIZE's step. The QUANTIZE stays, the input stays FLOAT32.
TEST_F(FoldQuantDequantTest, QuantizeOfASharedFloatInputStays) {
    zun_test_graph g = quantize_graph();
    ASSERT_TRUE(g);
    ASSERT_TRUE(fill<float>(g, "scale", {0.05f}));
    ASSERT_TRUE(fill<uint8_t>(g, "zp", {10}));
    ASSERT_NE(zun_test_add_op(g, "s", 6, SIGMOID, {{1, 4}, ZUN_NN_FLOAT32}), nullptr);
    ASSERT_NE(zun_test_add_output(g, "out2", 7), nullptr);
    ASSERT_EQ(zun_test_connect(g, "in", 0, "s", 0), 0);
    ASSERT_EQ(zun_test_connect(g, "s", 0, "out2", 0), 0);
    const std::string before = zun_test_snapshot(*g.graph);
    ASSERT_EQ(run(g), ZUN_NN_SUCCESS);
    EXPECT_FALSE(changed_);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
    EXPECT_EQ(out0(g, "in")->get_data_type(), ZUN_NN_FLOAT32);
    EXPECT_EQ(model_type(), kUnset);
}

}  // namespace
