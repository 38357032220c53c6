/*
 * Exercises the stage that gives a graph's tensors their quantization records and turns its
 * constants into integers. Records come from an encodings file or, without one, from the constants
 * themselves; rules for the operators then fill in biases and outputs from their inputs, and the
 * constants are converted to match. The usual test builds a small graph, sets types, records and
 * values on its tensors, runs the stage through compile, and reads back records, raw values, log
 * lines and the graph type. Two tests call apply_default_quant instead, which runs the same rules
 * and conversion without the compile step around them.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "compiler/stages/zun_nn_compiler_apply_quant.h"
#include "ir/zun_nn_meta_entry.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_graph_files.h"
#include "tests/common/zun_test_tensors.h"
#include "tests/compiler/stages/zun_test_apply_quant.h"

using namespace zun_test_apply_quant;

namespace {

using zun_test::read_raw;

// Seen after a failed compile, this shows that the stage stopped while reading records or running
// rules. A failure in the later conversion leaves ZUN_NN_GRAPH_FIXED_POINT instead.
constexpr int kUndetermined = ZUN_NN_GRAPH_TYPE_UNDETERMINED;

// ---------------------------------------------------------------- the stage

TEST_F(ApplyQuantTest, NameAndLifecycle) {
    auto s = stage();
    EXPECT_EQ(s->name(), "apply_noxel_quant_json");
    // Init and cleanup must succeed as a pair even when no compile runs between them.
    EXPECT_EQ(s->init(), ZUN_NN_SUCCESS);
    EXPECT_EQ(s->cleanup(), ZUN_NN_SUCCESS);
}

TEST_F(ApplyQuantTest, FloatModelTypeLeavesTheGraphAlone) {
    compiler_.set_property(IXO_TARGET_MODEL_TYPE, 0);
    zun_test_graph g = conv_graph();
    ASSERT_TRUE(g);
    // Comparing the written form of the graph covers more than the records of a few chosen
    // tensors.
    const std::string before = zun_test_write_graph(*g.graph);
    // Not even the file is looked at.
    auto s = stage("missing.json");
    // A path that cannot be opened gives ZUN_NN_ERR_IO in MissingFileStopsTheStage, so success
    // here means the model type is tested before the file is read.
    EXPECT_EQ(compile(*s, g), ZUN_NN_SUCCESS);
    EXPECT_EQ(zun_test_write_graph(*g.graph), before);
    EXPECT_EQ(g.graph->graph_type(), kUndetermined);
}

// The worked example: input scale 0.5, weight scale 0.25.
TEST_F(ApplyQuantTest, ConvolutionWithoutFileGetsBiasAndOutputRecords) {
    zun_test_graph g = conv_graph();
    ASSERT_TRUE(g);
    auto s = stage();
    ASSERT_EQ(compile(*s, g), ZUN_NN_SUCCESS) << log_;

    const zun_nn_tensor& bias = output(g, "b");
    // The bias scale is input scale times weight scale, 0.5 * 0.25 = 0.125, so that bias values
    // can be added directly to the products of input and weight.
    EXPECT_EQ(bias.quantization(), tf32(0.125f));
    EXPECT_EQ(bias.quantization().encoding.offset, 0);
    EXPECT_EQ(bias.get_data_type(), ZUN_NN_INT32);
    // 1.0 / 0.125 and -0.5 / 0.125.
    EXPECT_EQ(read_raw<int32_t>(bias), (std::vector<int32_t>{8, -4}));

    // The output holds sums of those same products, so it takes the bias's scale and 32-bit type.
    const zun_nn_tensor& out = output(g, "conv");
    EXPECT_EQ(out.quantization(), tf32(0.125f));
    EXPECT_EQ(out.get_data_type(), ZUN_NN_INT32);

    // The weight's own record was its entry: its bytes stay.
    const zun_nn_tensor& weight = output(g, "w");
    // At scale 0.25 the bytes 4, 8, -4, 0 stand for 1.0, 2.0, -1.0 and 0.0. Converting them a
    // second time would change them.
    EXPECT_EQ(weight.quantization(), tf8(0.25f));
    EXPECT_EQ(read_raw<int8_t>(weight), (std::vector<int8_t>{4, 8, -4, 0}));

    EXPECT_EQ(g.graph->graph_type(), ZUN_NN_GRAPH_FIXED_POINT);
    // The warning appears although b starts with an empty record, so it does not mean that a real
    // encoding was lost.
    EXPECT_TRUE(logged_line("WARNING: Overriding bias tensor quant: b:0"));
    EXPECT_TRUE(logged_line("WARNING: Overriding output quant: conv:0"));
}

TEST_F(ApplyQuantTest, ConvolutionWithoutBiasFails) {
    // The second argument leaves out the bias, and the rule for a convolution fails without one.
    zun_test_graph g = conv_graph(CONV2D, false);
    ASSERT_TRUE(g);
    auto s = stage();
    EXPECT_EQ(compile(*s, g), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(errors(), std::vector<std::string>{"ERROR: Failed to set default quantization on node conv"});
    EXPECT_EQ(g.graph->graph_type(), kUndetermined);
}

// in -> reshape(1) -> nop(2) -> out: the graph lists the NOP first (lower
// operator), the rules must still see the reshape first.
TEST_F(ApplyQuantTest, RulesRunProducerBeforeConsumer) {
    zun_test_graph g = zun_test_build("chain",
                                      {{"in", 0, INPUT_NODE},
                                       {"reshape", 1, OP_NODE, -1, RESHAPE},
                                       {"nop", 2, OP_NODE, -1, NOP},
                                       {"out", 3, OUTPUT_NODE}},
                                      {{"in", 0, "reshape", 0}, {"reshape", 0, "nop", 0}, {"nop", 0, "out", 0}});
    ASSERT_TRUE(g);
    // Only the graph input has a record. If the NOP's rule ran first it would copy the still empty
    // record of reshape, and the checks on nop would fail.
    set_tensor(output(g, "in"), ZUN_NN_INT8, {1, 4}, tf8(0.5f));
    auto s = stage();
    ASSERT_EQ(compile(*s, g), ZUN_NN_SUCCESS) << log_;
    EXPECT_EQ(output(g, "reshape").quantization(), tf8(0.5f));
    EXPECT_EQ(output(g, "nop").quantization(), tf8(0.5f));
    EXPECT_EQ(output(g, "nop").get_data_type(), ZUN_NN_INT8);
    // The vectors are compared in order, so this also checks that the reshape rule ran before the
    // NOP rule.
    EXPECT_EQ(warnings(),
              (std::vector<std::string>{"WARNING: Overriding quant: reshape:0", "WARNING: Overriding quant: nop:0"}));
}

// A batch-norm scale of rank 6 cannot be converted: the stage reports it and
// the graph is marked fixed-point all the same.
TEST_F(ApplyQuantTest, FailedConversionStillMarksTheGraphFixedPoint) {
    zun_test_graph g = zun_test_build("bn",
                                      {{"in", 0, INPUT_NODE},
                                       {"scale", 1, CONSTANT_NODE},
                                       {"bias", 2, CONSTANT_NODE},
                                       {"bn", 3, OP_NODE, -1, BATCHNORM},
                                       {"out", 4, OUTPUT_NODE}},
                                      {{"in", 0, "bn", 0}, {"scale", 0, "bn", 1}, {"bias", 0, "bn", 2}, {"bn", 0, "out", 0}});
    ASSERT_TRUE(g);
    set_tensor(output(g, "in"), ZUN_NN_INT8, {1, 2, 1, 1}, tf8(0.5f));
    // The shape has six dimensions but only two elements, so the rank alone is what makes this
    // constant inconvertible.
    set_tensor<float>(output(g, "scale"), ZUN_NN_FLOAT32, {1, 1, 1, 1, 1, 2}, zun_nn_quant(), {1.0f, 2.0f});
    set_tensor<float>(output(g, "bias"), ZUN_NN_FLOAT32, {2}, zun_nn_quant(), {0.5f, 0.25f});
    auto s = stage();
    // The rules themselves pass here; the error code comes from the conversion and is still
    // returned to the caller.
    EXPECT_EQ(compile(*s, g), ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_EQ(g.graph->graph_type(), ZUN_NN_GRAPH_FIXED_POINT);
}

TEST_F(ApplyQuantTest, WithoutFileEveryConstantMustHoldData) {
    zun_test_graph g = conv_graph();
    ASSERT_TRUE(g);
    // The bias keeps its place in the graph but loses its data, which is enough to make the first
    // step fail.
    output(g, "b").free_storage();
    auto s = stage();
    table t;
    // Calling the step directly and then through compile shows that compile passes on its error
    // code and goes no further.
    EXPECT_EQ(s->parse_tensor_quant(*g.graph, t), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(compile(*s, g), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(g.graph->graph_type(), kUndetermined);
}

TEST_F(ApplyQuantTest, ParseTensorQuantCopiesTheConstantsOwnRecords) {
    zun_test_graph g = conv_graph();
    ASSERT_TRUE(g);
    auto s = stage();
    table t;
    ASSERT_EQ(s->parse_tensor_quant(*g.graph, t), ZUN_NN_SUCCESS);
    // The table is keyed by tensor address. The graph input is no constant and gets no entry,
    // while the bias gets one even though its record is empty.
    const table expected = {{&output(g, "w"), tf8(0.25f)}, {&output(g, "b"), zun_nn_quant()}};
    EXPECT_EQ(t, expected);
}

// The variant for tools does the same rules and conversion, needs no model
// type and leaves the graph type alone.
TEST_F(ApplyQuantTest, SelfContainedVariantForTools) {
    // With this value compile would return without touching the graph, so the changes below show
    // that apply_default_quant does not consult the property.
    compiler_.set_property(IXO_TARGET_MODEL_TYPE, 0);
    zun_test_graph g = conv_graph();
    ASSERT_TRUE(g);
    auto s = stage();
    EXPECT_EQ(logged([&] { return s->apply_default_quant(*g.graph); }), ZUN_NN_SUCCESS) << log_;
    EXPECT_EQ(read_raw<int32_t>(output(g, "b")), (std::vector<int32_t>{8, -4}));
    EXPECT_EQ(output(g, "conv").quantization(), tf32(0.125f));
    EXPECT_EQ(g.graph->graph_type(), kUndetermined);
}

// A failed rule does not keep the conversion from running: the batch norm's
// parameters are converted, and the convolution without bias is reported.
TEST_F(ApplyQuantTest, SelfContainedVariantConvertsEvenAfterAFailedRule) {
    zun_test_graph g = zun_test_build("bn_conv",
                                      {{"in", 0, INPUT_NODE},
                                       {"s", 1, CONSTANT_NODE},
                                       {"t", 2, CONSTANT_NODE},
                                       {"bn", 3, OP_NODE, -1, BATCHNORM},
                                       {"w", 4, CONSTANT_NODE},
                                       {"conv", 5, OP_NODE, -1, CONV2D}},
                                      {{"in", 0, "bn", 0},
                                       {"s", 0, "bn", 1},
                                       {"t", 0, "bn", 2},
                                       {"bn", 0, "conv", 0},
                                       {"w", 0, "conv", 1}});
    // The convolution has edges only for its input and weight, so its rule must fail, while the
    // batch norm before it has everything it needs.
    ASSERT_TRUE(g);
    set_tensor(output(g, "in"), ZUN_NN_INT8, {1, 2, 1, 1}, tf8(0.5f));
    set_tensor<float>(output(g, "s"), ZUN_NN_FLOAT32, {2}, zun_nn_quant(), {1.0f, 2.0f});
    set_tensor<float>(output(g, "t"), ZUN_NN_FLOAT32, {2}, zun_nn_quant(), {0.5f, -0.5f});
    set_tensor<int8_t>(output(g, "w"), ZUN_NN_INT8, {2, 2, 1, 1}, tf8(0.25f), {4, 8, -4, 0});
    auto s = stage();
    // The rule's error is kept and returned after the conversion has run, so a caller can get a
    // failure together with a changed graph.
    EXPECT_EQ(logged([&] { return s->apply_default_quant(*g.graph); }), ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(logged_line("ERROR: Failed to set default quantization on node conv"));
    // Values over 2^-20.
    EXPECT_EQ(read_raw<int32_t>(output(g, "s")), (std::vector<int32_t>{1048576, 2097152}));
    // 0.5 * 1048576 = 524288. Scale and bias of the batch norm share this fixed step, whatever the
    // input's scale of 0.5.
    EXPECT_EQ(read_raw<int32_t>(output(g, "t")), (std::vector<int32_t>{524288, -524288}));
}

// ---------------------------------------------------------------- the encodings file

// Per-channel weight encodings ([-1, 1] and [-2, 2], symmetric: scales 1/127
// and 2/127) on a constant read by a CONV2D whose weight annotation puts
// logical dimension 0 (O) at tensor dimension 3.
constexpr const char* kPerChannelFile = R"({
    "activation_encodings": {"in:0": [{"bitwidth": 8, "scale": 0.5, "offset": 0}]},
    "param_encodings": {"w:0": [{"bitwidth": 8, "min": -1.0, "max": 1.0, "symmetric": true},
                                {"bitwidth": 8, "min": -2.0, "max": 2.0, "symmetric": true}]}
})";

// Builds the convolution graph with input, weight and bias all reset to FLOAT32 without records,
// so that any encoding found later comes from the file or from a rule. The operator type is a
// parameter because the same weight is accepted on one operator and refused on another.
zun_test_graph per_channel_graph(zun_nn_op_type op) {
    zun_test_graph g = conv_graph(op);
    // A failed build is handed back as it is, for the caller's ASSERT_TRUE to report. Going on
    // would use nodes that are not there.
    if (!g) {
        return g;
    }
    set_tensor(output(g, "in"), ZUN_NN_FLOAT32, {1, 1, 4, 4});
    // The two output channels lie along the last dimension with one value each, so each value is
    // converted with its own channel's scale.
    set_tensor<float>(output(g, "w"), ZUN_NN_FLOAT32, {1, 1, 1, 2}, zun_nn_quant(), {0.25f, -0.5f});
    set_tensor<float>(output(g, "b"), ZUN_NN_FLOAT32, {2}, zun_nn_quant(), {1.0f, -1.0f});
    zun_nn_node& conv = *g["conv"];
    zun_nn_shape_annotation weight;
    // Entry i names the tensor dimension that holds logical dimension i. Logical dimension 0 maps
    // to 3, which is where the per-channel axis must end up.
    weight.order = {3, 2, 0, 1};
    zun_nn_shape_annotation bias;
    // The bias has a single dimension, so its channel axis is 0 and differs from the weight's axis
    // 3.
    bias.order = {0};
    conv.set_shape_annotation(ZUN_NN_PORT_INPUT, 1, weight);
    conv.set_shape_annotation(ZUN_NN_PORT_INPUT, 2, bias);
    return g;
}

TEST_F(ApplyQuantTest, FileRecordsWithPerChannelWeightOnConvolution) {
    zun_test_graph g = per_channel_graph(CONV2D);
    ASSERT_TRUE(g);
    auto s = stage(encodings(kPerChannelFile));
    ASSERT_EQ(compile(*s, g), ZUN_NN_SUCCESS) << log_;

    const zun_nn_tensor& in = output(g, "in");
    EXPECT_EQ(in.quantization(), tf8(0.5f));
    // The tensor was FLOAT32 before; its data type follows the 8-bit record from the file.
    EXPECT_EQ(in.get_data_type(), ZUN_NN_INT8);

    const zun_nn_tensor& weight = output(g, "w");
    ASSERT_TRUE(weight.quantization().per_channel);
    EXPECT_EQ(weight.quantization().axis, 3);
    ASSERT_EQ(weight.quantization().channel_encodings.size(), 2u);
    // A symmetric 8-bit range divides its largest magnitude by 127: 1.0 / 127 for the first
    // channel and 2.0 / 127 for the second.
    EXPECT_FLOAT_EQ(weight.quantization().channel_encodings[0].scale, 1.0f / 127.0f);
    EXPECT_FLOAT_EQ(weight.quantization().channel_encodings[1].scale, 2.0f / 127.0f);
    // Values are rounded to the nearest integer, not cut off, so 31.75 becomes 32 and -31.75
    // becomes -32.
    EXPECT_EQ(weight.get_data_type(), ZUN_NN_INT8);
    // 0.25 / (1/127) = 31.75 and -0.5 / (2/127) = -31.75.
    EXPECT_EQ(read_raw<int8_t>(weight), (std::vector<int8_t>{32, -32}));

    // The bias was not in the file: the rule gives it input scale x channel
    // scale per channel, on the axis of the node's bias annotation.
    const zun_nn_tensor& bias = output(g, "b");
    ASSERT_TRUE(bias.quantization().per_channel);
    EXPECT_EQ(bias.quantization().type, ZUN_NN_QUANT_TF32);
    EXPECT_EQ(bias.quantization().axis, 0);
    ASSERT_EQ(bias.quantization().channel_encodings.size(), 2u);
    // Input scale 0.5 times the channel scales 1/127 and 2/127 gives 0.5/127 and 1/127.
    EXPECT_FLOAT_EQ(bias.quantization().channel_encodings[0].scale, 0.5f / 127.0f);
    EXPECT_FLOAT_EQ(bias.quantization().channel_encodings[1].scale, 1.0f / 127.0f);
    // 1.0 / (0.5/127) = 254 and -1.0 / (1/127) = -127, so equal magnitudes give different integers
    // on the two channels.
    EXPECT_EQ(read_raw<int32_t>(bias), (std::vector<int32_t>{254, -127}));

    const zun_nn_tensor& out = output(g, "conv");
    // The whole record is compared, so the output is per-channel too, with the same axis and both
    // channel scales.
    EXPECT_EQ(out.quantization(), bias.quantization());
    EXPECT_EQ(out.get_data_type(), ZUN_NN_INT32);
    EXPECT_EQ(g.graph->graph_type(), ZUN_NN_GRAPH_FIXED_POINT);

    // A tensor missing from the file causes a warning but no failure; the rules then supply its
    // record.
    EXPECT_TRUE(logged_line("WARNING: Warning quantization not found for tensor : b:0"));
    EXPECT_TRUE(logged_line("WARNING: Warning quantization not found for tensor : conv:0"));
}

TEST_F(ApplyQuantTest, PerChannelConstantOnFullyConnectedIsRefused) {
    // Only the operator type differs from the accepted case; shapes, annotations and file are the
    // same.
    zun_test_graph g = per_channel_graph(FULLY_CONNECTED);
    ASSERT_TRUE(g);
    auto s = stage(encodings(kPerChannelFile));
    EXPECT_EQ(compile(*s, g), ZUN_NN_ERR_UNSUPPORTED);
    // The tensor id is read from the graph because the test does not choose it, unlike the node's
    // id 1.
    const std::string line = "ERROR: Error handling per-channel quantization for node w id: 1 on tensor w:0 id: " +
                             std::to_string(output(g, "w").id());
    EXPECT_EQ(errors(), std::vector<std::string>{line});
    EXPECT_EQ(g.graph->graph_type(), kUndetermined);
}

TEST_F(ApplyQuantTest, PerChannelConstantFeedingNothingIsRefused) {
    zun_test_graph g = per_channel_graph(CONV2D);
    ASSERT_TRUE(g);
    // The axis is taken from the annotation of the node that reads the constant. Without the edge
    // there is no reader, which gives ZUN_NN_ERR_INVALID and not the ZUN_NN_ERR_UNSUPPORTED of a
    // reader of the wrong type.
    ASSERT_EQ(g.graph->remove_edge(*g["w"], 0, *g["conv"], 1), ZUN_NN_SUCCESS);
    auto s = stage(encodings(kPerChannelFile));
    EXPECT_EQ(compile(*s, g), ZUN_NN_ERR_INVALID);
    // Asserted, not just expected, because the next line reads the first element.
    ASSERT_EQ(errors().size(), 1u);
    EXPECT_NE(errors()[0].find("Error handling per-channel quantization for node w id: 1"), std::string::npos);
}

// One tensor with an unknown key: the reader keeps the others but reports
// the failure, and the stage stops before changing anything.
TEST_F(ApplyQuantTest, FileWithOneBadTensorStopsAtTheFirstStep) {
    zun_test_graph g = conv_graph();
    ASSERT_TRUE(g);
    const std::string before = zun_test_write_graph(*g.graph);
    // Keys are case-sensitive: "Scale" is refused. The entry for conv:0 is valid, so the unchanged
    // graph below shows that not even good entries are applied after a partial failure.
    auto s = stage(encodings(R"({"activation_encodings": {"conv:0": [{"bitwidth": 8, "min": 0.0, "max": 1.0}],
                                                          "in:0": [{"bitwidth": 8, "Scale": 0.5}]}})"));
    EXPECT_EQ(compile(*s, g), ZUN_NN_ERR_INVALID);
    // The reader names the bad key first, then the stage adds its own general line.
    EXPECT_EQ(errors(), (std::vector<std::string>{"ERROR: Invalid quantization tensor info key Scale",
                                                  "ERROR: Failed to parse quantization json file!"}));
    EXPECT_EQ(zun_test_write_graph(*g.graph), before);
}

TEST_F(ApplyQuantTest, MissingFileStopsTheStage) {
    zun_test_graph g = conv_graph();
    ASSERT_TRUE(g);
    auto s = stage(dir_.path() + "/missing.json");
    // An unreadable file and bad content log the same final line, but the code tells them apart:
    // ZUN_NN_ERR_IO here, ZUN_NN_ERR_INVALID for the bad key.
    EXPECT_EQ(compile(*s, g), ZUN_NN_ERR_IO);
    EXPECT_TRUE(logged_line("ERROR: Failed to parse quantization json file!"));
    EXPECT_EQ(g.graph->graph_type(), kUndetermined);
}

// in (FLOAT32, not in the file) -> a -> b -> out; a's output is in the file,
// b's is not and copies a's; x (INT8) is in the file, y (INT8) is not.
TEST_F(ApplyQuantTest, FileCoverageDecidesWhatIsApplied) {
    zun_test_graph g = zun_test_build("chain",
                                      {{"in", 0, INPUT_NODE},
                                       {"x", 1, INPUT_NODE},
                                       {"y", 2, INPUT_NODE},
                                       {"a", 3, OP_NODE, -1, NOP},
                                       {"b", 4, OP_NODE, -1, NOP},
                                       {"out", 5, OUTPUT_NODE}},
                                      {{"in", 0, "a", 0}, {"a", 0, "b", 0}, {"b", 0, "out", 0}});
    ASSERT_TRUE(g);
    // Both inputs start with the same type and record and feed nothing, so only their presence in
    // the file can make them differ afterwards.
    set_tensor(output(g, "x"), ZUN_NN_INT8, {4}, tf8(1.0f));
    set_tensor(output(g, "y"), ZUN_NN_INT8, {4}, tf8(1.0f));
    auto s = stage(encodings(R"({"activation_encodings": {
        "a:0": [{"bitwidth": 16, "scale": 0.25, "offset": 0}],
        "x:0": [{"bitwidth": 16, "scale": 0.125, "offset": -2}]}})"));
    ASSERT_EQ(compile(*s, g), ZUN_NN_SUCCESS) << log_;

    // A float tensor that the file does not cover stays float without a record, and the stage
    // still succeeds.
    EXPECT_EQ(output(g, "in").quantization().type, ZUN_NN_QUANT_NONE);
    EXPECT_EQ(output(g, "in").get_data_type(), ZUN_NN_FLOAT32);
    // The bitwidth of 16 selects both the TF16 record and the INT16 data type.
    EXPECT_EQ(output(g, "a").quantization(), tf16(0.25f));
    EXPECT_EQ(output(g, "a").get_data_type(), ZUN_NN_INT16);
    // The file has no b:0, so this record can only have come through the NOP rule, after a had
    // received its own from the file.
    EXPECT_EQ(output(g, "b").quantization(), tf16(0.25f));
    // The file's offset is the negated zero point.
    EXPECT_EQ(output(g, "x").quantization(), zun_nn_quant(ZUN_NN_QUANT_TF16, 0.125f, 2, true, false));
    EXPECT_EQ(output(g, "x").get_data_type(), ZUN_NN_INT16);
    // An integer tensor that the file leaves out keeps its record and type.
    EXPECT_EQ(output(g, "y").quantization(), tf8(1.0f));
    EXPECT_EQ(output(g, "y").get_data_type(), ZUN_NN_INT8);

    // Each kind of coverage has its own message: no record anywhere, a record replaced by the
    // file, and a record kept because the file has none.
    EXPECT_TRUE(logged_line("WARNING: Warning quantization not found for tensor : in:0"));
    EXPECT_TRUE(logged_line("WARNING: Overriding original quantization for tensor : x:0"));
    EXPECT_TRUE(logged_line("WARNING: Leaving quantized tensor as is: y:0"));
    EXPECT_TRUE(logged_line("WARNING: Overriding quant: b:0"));
}

// A constant may be listed among the activations; it is converted at the
// end like any constant from the parameters.
TEST_F(ApplyQuantTest, ConstantListedAmongActivations) {
    zun_test_graph g = conv_graph();
    ASSERT_TRUE(g);
    // The weight is reset to floats so that the conversion has work to do. Dividing by 0.25 turns
    // 1.0, 2.0, -1.0, 0.0 into 4, 8, -4, 0.
    set_tensor<float>(output(g, "w"), ZUN_NN_FLOAT32, {2, 2, 1, 1}, zun_nn_quant(), {1.0f, 2.0f, -1.0f, 0.0f});
    auto s = stage(encodings(R"({"activation_encodings": {"w:0": [{"bitwidth": 8, "scale": 0.25, "offset": 0}],
                                                          "in:0": [{"bitwidth": 8, "scale": 0.5, "offset": 0}]}})"));
    ASSERT_EQ(compile(*s, g), ZUN_NN_SUCCESS) << log_;
    EXPECT_EQ(output(g, "w").quantization(), tf8(0.25f));
    EXPECT_EQ(read_raw<int8_t>(output(g, "w")), (std::vector<int8_t>{4, 8, -4, 0}));
    // 0.5 * 0.25 = 0.125 shows that the bias rule also used the weight record listed among the
    // activations.
    EXPECT_EQ(output(g, "b").quantization(), tf32(0.125f));
}

}  // namespace
