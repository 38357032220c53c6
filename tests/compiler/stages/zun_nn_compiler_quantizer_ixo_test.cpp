/*
 * Runs the quantizer stage over small hand-built graphs and checks the tensor types, records, log
 * lines and inserted nodes it leaves. The usual path starts with JSON text written to a scoped
 * directory; make_quantizer takes its path, and compile reads it and applies it to activations and
 * constants. Other tests call single steps directly, and those that look up encodings need
 * parse_only first, because the reader lasts only from a compile to the next cleanup. Compiler
 * properties are shared by the steps of a test and must be set before the step that depends on
 * them.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "ir/zun_nn_graph_traverser_dftop.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/common/zun_test_scoped_dir.h"
#include "tests/compiler/stages/zun_test_quantizer.h"

using namespace zun_test;

namespace {

// in -> conv (weight w, a constant) -> out
zun_test_graph conv_graph() {
    // Each edge reads {producer, output port, consumer, input port}. The weight sits on input 1,
    // and its tensor is w:0, the key the encodings file must use.
    return zun_test_build("conv",
                          {{"in", 0, INPUT_NODE},
                           {"w", 1, CONSTANT_NODE},
                           {"conv", 2, OP_NODE, -1, CONV2D},
                           {"out", 3, OUTPUT_NODE}},
                          {{"in", 0, "conv", 0}, {"w", 0, "conv", 1}, {"conv", 0, "out", 0}});
}

// in -> relu -> out
zun_test_graph relu_graph() {
    return zun_test_build("relu", {{"in", 0, INPUT_NODE}, {"relu", 1, OP_NODE, -1, RELU}, {"out", 2, OUTPUT_NODE}},
                          {{"in", 0, "relu", 0}, {"relu", 0, "out", 0}});
}

// in, in2 -> add -> out; both inputs INT32 at 2^-20, so no encodings file is
// needed.
zun_test_graph add_graph() {
    zun_test_graph g = zun_test_build(
        "add",
        {{"in", 0, INPUT_NODE}, {"in2", 1, INPUT_NODE}, {"add", 2, OP_NODE, -1, ELEMENTWISE_ADD}, {"out", 3, OUTPUT_NODE}},
        {{"in", 0, "add", 0}, {"in2", 0, "add", 1}, {"add", 0, "out", 0}});
    if (g) {
        zun_test_set_quant(*zun_test_output(g, "in"), ZUN_NN_INT32, zun_test_scaled(ZUN_NN_QUANT_TF32, 1.0f / 1048576));
        zun_test_set_quant(*zun_test_output(g, "in2"), ZUN_NN_INT32, zun_test_scaled(ZUN_NN_QUANT_TF32, 1.0f / 1048576));
    }
    return g;
}

// Encodings of conv_graph: input at 0.25 (symmetric), weight at 0.5
// (symmetric, file offset `weight_offset`), convolution output at 1.0.
std::string conv_encodings(int weight_offset = 0, bool with_weight = true, bool with_output = true) {
    // The in:0 entry is written unconditionally, so the optional conv:0 entry can bring its own
    // leading comma and the text stays valid JSON for every mix of arguments.
    std::string text = R"({"activation_encodings": {)"
                       R"("in:0": [{"bitwidth": 8, "dtype": "int", "scale": 0.25, "offset": 0, "is_symmetric": "True"}])";
    if (with_output) {
        text += R"(, "conv:0": [{"bitwidth": 8, "scale": 1.0, "offset": 0}])";
    }
    text += R"(}, "param_encodings": {)";
    if (with_weight) {
        text += R"("w:0": [{"bitwidth": 8, "scale": 0.5, "offset": )" + std::to_string(weight_offset) +
                R"(, "symmetric": true}])";
    }
    return text + "}}";
}

class QuantizerStage : public zun_test_quantizer_fixture {
protected:
    // Writes the encodings and makes a quantizer that reads them.
    void use_encodings(const std::string& json) {
        ASSERT_TRUE(dir.ok());
        const std::string path = dir.write_file("encodings.json", json);
        ASSERT_FALSE(path.empty());
        make_quantizer(path);
    }
    // A compile of an empty graph: the quantizer then holds the parsed file
    // until its next cleanup.
    void parse_only() {
        // With nothing to quantize, the compile's lasting effect is the loaded reader, without
        // which quantize_activation_tensor and quantize_constant_tensor return ZUN_NN_ERR_INVALID.
        zun_test_graph empty = zun_test_empty_graph();
        ASSERT_TRUE(empty);
        ASSERT_EQ(quantizer->compile(*empty.graph), ZUN_NN_SUCCESS);
    }
    // Runs the stage under log capture and hands back both results. log is overwritten on each
    // call, so after a second compile it holds that run's text alone. A test that expects INFO
    // lines has to pass LEVEL_INFO.
    int compile(const zun_test_graph& g, std::string& log, unsigned level = zun_nn_logging::LEVEL_WARNING) {
        int status = -1;
        log = log_at(level, [&] { status = quantizer->compile(*g.graph); });
        return status;
    }

    // Holds encodings.json. The quantizer is given the path and opens the file during compile, so
    // the directory has to last until then; as a member it lives as long as the test.
    zun_test_scoped_dir dir;
};

// With a model type other than zero, a missing file ends in ZUN_NN_ERR_IO, as the no_file row
// shows. Success with an empty log therefore means the stage returned before parsing.
TEST_F(QuantizerStage, NameAndNothingWhileTheModelTypeIsZero) {
    EXPECT_EQ(quantizer->name(), "legacy_quantization");
    // The file is never opened.
    make_quantizer("no_such_file.json");
    compiler.set_property(IXO_TARGET_MODEL_TYPE, 0);
    zun_test_graph g = conv_graph();
    ASSERT_TRUE(g);
    std::string log;
    EXPECT_EQ(compile(g, log), ZUN_NN_SUCCESS);
    EXPECT_EQ(log, "");
    EXPECT_EQ(zun_test_output(g, "in")->get_data_type(), ZUN_NN_FLOAT32);
    EXPECT_EQ(g.graph->get_node_count(OP_NODE, QUANTIZE), 0u);
    EXPECT_TRUE(quantizer->table().empty());
}

// The whole stage on in -> conv -> out. The convolution writes INT32 at
// 0.5 x 0.25; the output node reads the INT8 its encoding asked for, so a
// QUANTIZE node narrows the result.
TEST_F(QuantizerStage, QuantizesAConvolutionFromTheEncodings) {
    use_encodings(conv_encodings());
    zun_test_graph g = conv_graph();
    ASSERT_TRUE(g);
    // At scale 0.5 these become 2, -1, 4 and 200; the last lies beyond int8 and is clipped to 127.
    ASSERT_TRUE(zun_test_give_floats(*zun_test_output(g, "w"), {1.0f, -0.5f, 2.0f, 100.0f}));

    std::string log;
    ASSERT_EQ(compile(g, log), ZUN_NN_SUCCESS) << log;
    EXPECT_FALSE(has_text(log, "No quantization on const tensor"));
    // The clipped 100.0 is the requantizer's to report; it is no failure.
    EXPECT_FALSE(has_text(log, "constant tensor:w:0 quantization saturation"));

    const zun_nn_tensor& in = *zun_test_output(g, "in");
    EXPECT_EQ(in.get_data_type(), ZUN_NN_INT8);
    EXPECT_FLOAT_EQ(in.quantization().encoding.scale, 0.25f);
    // The symmetric flag drops the lowest code: -127 to 127 at 0.25 covers -31.75 to 31.75. The
    // conv:0 entry has no such flag, and its qmin further down is -128.
    EXPECT_EQ(in.quantization().encoding.qmin, -127);

    const zun_nn_tensor& w = *zun_test_output(g, "w");
    EXPECT_EQ(w.get_data_type(), ZUN_NN_INT8);
    EXPECT_FLOAT_EQ(w.quantization().encoding.scale, 0.5f);
    EXPECT_EQ(read_values<int8_t>(w), (std::vector<int8_t>{2, -1, 4, 127}));

    const zun_nn_tensor& conv = *zun_test_output(g, "conv");
    // The INT32 result counts in units of input scale times weight scale, so its record does not
    // come from the conv:0 entry in the file; that entry describes the tensor after narrowing.
    EXPECT_EQ(conv.get_data_type(), ZUN_NN_INT32);
    EXPECT_EQ(conv.quantization().type, ZUN_NN_QUANT_TF32);
    EXPECT_FLOAT_EQ(conv.quantization().encoding.scale, 0.125f);
    EXPECT_EQ(conv.quantization().encoding.offset, 0);

    zun_nn_node_list quantize;
    g.graph->get_op_nodes(quantize, QUANTIZE);
    ASSERT_EQ(quantize.size(), 1u);
    EXPECT_TRUE(quantize[0]->compiler_generated());
    EXPECT_EQ(quantize[0]->name(), "");
    // Pointers are compared to show the wiring itself: the convolution's own tensor feeds
    // QUANTIZE, and the output of QUANTIZE is the very tensor the output node reads.
    EXPECT_EQ(quantize[0]->get_tensor(ZUN_NN_PORT_INPUT, 0), &conv);
    const zun_nn_tensor* narrowed = g["out"]->get_tensor(ZUN_NN_PORT_INPUT, 0);
    ASSERT_NE(narrowed, nullptr);
    EXPECT_EQ(narrowed, quantize[0]->get_tensor(ZUN_NN_PORT_OUTPUT, 0));
    EXPECT_EQ(narrowed->name(), "conv:0_requant");
    EXPECT_EQ(narrowed->get_data_type(), ZUN_NN_INT8);
    // The encoding's range [-128, 127] on an 8-bit grid: scale 1, offset 0.
    EXPECT_EQ(narrowed->quantization().type, ZUN_NN_QUANT_TF8);
    EXPECT_FLOAT_EQ(narrowed->quantization().encoding.scale, 1.0f);
    EXPECT_EQ(narrowed->quantization().encoding.offset, 0);
    EXPECT_EQ(narrowed->quantization().encoding.qmin, -128);
}

// The same file and quantizer serve both compiles; the im2col property alone decides whether a
// convolution weight with a nonzero offset is accepted.
TEST_F(QuantizerStage, WeightOffsetNeedsIm2col) {
    use_encodings(conv_encodings(-3));
    zun_test_graph g = conv_graph();
    ASSERT_TRUE(g);
    ASSERT_TRUE(zun_test_give_floats(*zun_test_output(g, "w"), {1.0f, 2.0f}));
    std::string log;
    EXPECT_EQ(compile(g, log), ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(has_text(log, "ERROR: Failed to apply json quantization file")) << log;
    EXPECT_EQ(zun_test_output(g, "w")->get_data_type(), ZUN_NN_FLOAT32);

    // The property is read at compile time, so setting it on the compiler takes effect without a
    // new quantizer.
    compiler.set_property(IXO_CONFIG_ENABLE_IM2COL, 1);
    zun_test_graph again = conv_graph();
    ASSERT_TRUE(again);
    ASSERT_TRUE(zun_test_give_floats(*zun_test_output(again, "w"), {1.0f, 2.0f}));
    EXPECT_EQ(compile(again, log), ZUN_NN_SUCCESS) << log;
    // The file's offset -3 is the record's +3: q = x / 0.5 - 3.
    EXPECT_EQ(zun_test_output(again, "w")->quantization().encoding.offset, 3);
    // 1.0 / 0.5 - 3 = -1 and 2.0 / 0.5 - 3 = 1.
    EXPECT_EQ(read_values<int8_t>(*zun_test_output(again, "w")), (std::vector<int8_t>{-1, 1}));
}

TEST_F(QuantizerStage, WeightMissingFromTheFileFailsTheStage) {
    // Only the weight entry is left out. A constant without an entry is an error, whereas an
    // activation without one is tolerated: the warning names the tensor, and ZUN_NN_ERR_NOT_FOUND
    // becomes the stage's status.
    use_encodings(conv_encodings(0, false));
    zun_test_graph g = conv_graph();
    ASSERT_TRUE(g);
    ASSERT_TRUE(zun_test_give_floats(*zun_test_output(g, "w"), {1.0f}));
    std::string log;
    EXPECT_EQ(compile(g, log), ZUN_NN_ERR_NOT_FOUND);
    EXPECT_TRUE(has_text(log, "WARNING: Json does not contain quantization info for constant_tensor_name: w:0\n"))
        << log;
    EXPECT_TRUE(has_text(log, "ERROR: Failed to apply json quantization file"));
}

// Nothing here gives a per-channel weight encoding its channel axis, so the
// requantizer refuses it and the stage stops.
TEST_F(QuantizerStage, PerChannelWeightIsRefused) {
    // Two entries in the array for w:0 mean two channels, with scales 0.5 and 0.25.
    use_encodings(R"({"activation_encodings": {"in:0": [{"bitwidth": 8, "scale": 0.25}]},)"
                  R"( "param_encodings": {"w:0": [{"bitwidth": 8, "scale": 0.5}, {"bitwidth": 8, "scale": 0.25}]}})");
    compiler.set_property(IXO_CONFIG_ENABLE_IM2COL, 1);
    zun_test_graph g = conv_graph();
    ASSERT_TRUE(g);
    ASSERT_TRUE(zun_test_give_floats(*zun_test_output(g, "w"), {1.0f, 2.0f}));
    std::string log;
    EXPECT_EQ(compile(g, log), ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(has_text(log, "ERROR: Failed to apply json quantization file")) << log;
    EXPECT_EQ(g.graph->get_node_count(OP_NODE, QUANTIZE), 0u);
}

// An activation missing from the file keeps its record and only informs;
// the stage goes on with the defaults.
TEST_F(QuantizerStage, ActivationMissingFromTheFileUsesTheDefault) {
    use_encodings(conv_encodings(0, true, false));
    zun_test_graph g = conv_graph();
    ASSERT_TRUE(g);
    ASSERT_TRUE(zun_test_give_floats(*zun_test_output(g, "w"), {1.0f}));
    std::string log;
    EXPECT_EQ(compile(g, log, zun_nn_logging::LEVEL_INFO), ZUN_NN_SUCCESS) << log;
    EXPECT_TRUE(has_text(log, "INFO: Json does not contain quantization info for tensor : conv:0\n")) << log;
    EXPECT_TRUE(has_text(log, "INFO: Json does not contain quantization info for output tensor: conv:0 use default!\n"));
    EXPECT_TRUE(has_text(log, "WARNING: Output quantization not defined!\n"));
    // Nothing narrower was asked for: the convolution writes INT32 itself.
    EXPECT_EQ(g.graph->get_node_count(OP_NODE, QUANTIZE), 0u);
    EXPECT_EQ(zun_test_output(g, "conv")->get_data_type(), ZUN_NN_INT32);
    EXPECT_FLOAT_EQ(zun_test_output(g, "conv")->quantization().encoding.scale, 0.125f);
}

// No encodings file is given and relu_graph sets no record on its input, so there is nothing to
// derive the edge types from. add_graph compiles without a file because its inputs bring their own
// records.
TEST_F(QuantizerStage, WithoutEncodingsTheInputsMustBeQuantized) {
    zun_test_graph g = relu_graph();
    ASSERT_TRUE(g);
    std::string log;
    EXPECT_EQ(compile(g, log), ZUN_NN_ERR_NOT_FOUND);
    EXPECT_TRUE(has_text(log, "ERROR: Input quantization not defined!\n")) << log;
    EXPECT_TRUE(has_text(log, "ERROR: Failed to apply edge quantization\n"));
}

struct parse_failure_row {
    const char* name;
    const char* json;  // null: no file at the path
    int status;
};

// gtest finds this by argument-dependent lookup and prints the row's name in failure messages
// instead of the struct's raw bytes.
void PrintTo(const parse_failure_row& row, std::ostream* os) { *os << row.name; }

class QuantizerParseFailure : public QuantizerStage, public ::testing::WithParamInterface<parse_failure_row> {};

TEST_P(QuantizerParseFailure, StopsAtTheEncodingsStep) {
    const parse_failure_row& row = GetParam();
    if (row.json != nullptr) {
        use_encodings(row.json);
    } else {
        // Nothing is written at this path, so opening it fails and the row expects ZUN_NN_ERR_IO,
        // not the ZUN_NN_ERR_INVALID of unusable content.
        make_quantizer(dir.path() + "/missing.json");
    }
    zun_test_graph g = relu_graph();
    ASSERT_TRUE(g);
    std::string log;
    EXPECT_EQ(compile(g, log), row.status);
    EXPECT_TRUE(has_text(log, "ERROR: Failed to parse json quantization file\n")) << log;
    // In the bad_key_among_good row the file has a well-formed 8-bit entry for in:0. The input
    // must stay FLOAT32 even so, which shows that a partly valid file is not partly applied.
    EXPECT_EQ(zun_test_output(g, "in")->get_data_type(), ZUN_NN_FLOAT32);
}

// One bad tensor among good ones still stops the stage.
INSTANTIATE_TEST_SUITE_P(
    Rows, QuantizerParseFailure,
    ::testing::Values(parse_failure_row{"no_file", nullptr, ZUN_NN_ERR_IO},
                      parse_failure_row{"not_json", "{", ZUN_NN_ERR_INVALID},
                      parse_failure_row{"bad_key_among_good",
                                        R"({"activation_encodings": {"a": [{"Scale": 1.0}],)"
                                        R"( "in:0": [{"bitwidth": 8, "scale": 1.0}]}})",
                                        ZUN_NN_ERR_INVALID}),
    zun_test_row_name());

// quantize_activation_tensor: TF8/16/32 records retype the tensor, TF64 and
// four-bit records leave its type.
struct activation_row {
    const char* name;  // also the tensor's name in the file
    zun_nn_quant_type type;
    // Expected tensor type; FLOAT32 is what the tensor starts with, so in a row it means not
    // retyped.
    zun_nn_data_type data_type;
};

void PrintTo(const activation_row& row, std::ostream* os) { *os << row.name; }

class QuantizerActivation : public QuantizerStage, public ::testing::WithParamInterface<activation_row> {};

TEST_P(QuantizerActivation, RecordAndDataType) {
    // All five entries span -1.0 to 1.0, so the bitwidth is the one thing that differs between
    // them. The keys are bare names without an output index, because the lookup uses the tensor's
    // name as it stands.
    use_encodings(R"({"activation_encodings": {)"
                  R"("t8": [{"bitwidth": 8, "min": -1.0, "max": 1.0}],)"
                  R"("t16": [{"bitwidth": 16, "min": -1.0, "max": 1.0}],)"
                  R"("t32": [{"bitwidth": 32, "min": -1.0, "max": 1.0}],)"
                  R"("t64": [{"bitwidth": 64, "min": -1.0, "max": 1.0}],)"
                  R"("t4": [{"bitwidth": 4, "min": -1.0, "max": 1.0}]}})");
    parse_only();
    tensor_ptr t = make_empty_tensor(ZUN_NN_FLOAT32, {2});
    t->name() = GetParam().name;
    EXPECT_EQ(quantizer->quantize_activation_tensor(*t), ZUN_NN_SUCCESS);
    EXPECT_EQ(t->quantization().type, GetParam().type);
    EXPECT_EQ(t->get_data_type(), GetParam().data_type);
}

INSTANTIATE_TEST_SUITE_P(Rows, QuantizerActivation,
                         ::testing::Values(activation_row{"t8", ZUN_NN_QUANT_TF8, ZUN_NN_INT8},
                                           activation_row{"t16", ZUN_NN_QUANT_TF16, ZUN_NN_INT16},
                                           activation_row{"t32", ZUN_NN_QUANT_TF32, ZUN_NN_INT32},
                                           activation_row{"t64", ZUN_NN_QUANT_TF64, ZUN_NN_FLOAT32},
                                           activation_row{"t4", ZUN_NN_QUANT_TF4, ZUN_NN_FLOAT32}),
                         zun_test_row_name());

// Follows the reader's life. Before a compile both lookups return ZUN_NN_ERR_INVALID; after one,
// an unlisted activation gives ZUN_NN_ERR_NOT_FOUND; after cleanup the answer is
// ZUN_NN_ERR_INVALID again. The two codes keep a missing reader and a missing entry apart.
TEST_F(QuantizerStage, LookupsNeedTheReaderOfACompile) {
    tensor_ptr t = make_empty_tensor(ZUN_NN_FLOAT32, {2});
    EXPECT_EQ(quantizer->quantize_activation_tensor(*t), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(quantizer->quantize_constant_tensor(*t, false), ZUN_NN_ERR_INVALID);
    parse_only();
    EXPECT_EQ(quantizer->quantize_activation_tensor(*t), ZUN_NN_ERR_NOT_FOUND);
    EXPECT_EQ(quantizer->cleanup(), ZUN_NN_SUCCESS);
    EXPECT_EQ(quantizer->quantize_activation_tensor(*t), ZUN_NN_ERR_INVALID);
}

// Which constant inputs each kind of op takes from "param_encodings". Every
// input of the node is fed by a constant whose file offset is -3 (record
// offset 3), which a convolution refuses without im2col.
struct static_row {
    const char* name;
    zun_nn_op_type op;
    uint32_t im2col;
    int status;
    // Indices of the op inputs whose constants must end up INT8, ascending; empty where the op is
    // refused or takes none.
    std::vector<int> requantized;
    // Handler to call directly as a second check, or null to test through apply_json_quantization
    // alone.
    int (zun_nn_compiler_quantizer_ixo::*entry)(zun_nn_node&);
};

void PrintTo(const static_row& row, std::ostream* os) { *os << row.name; }

class QuantizerStaticInputs : public QuantizerStage, public ::testing::WithParamInterface<static_row> {
protected:
    // One more than the longest expected list, {0, 1, 2}, so that a handler reading one input too
    // many shows up where the op has a fourth input.
    static constexpr int kConstants = 4;

    // k0..k3 -> op inputs 0..3 (as far as the op has inputs) -> out
    zun_test_graph op_with_constants() {
        // The op is added first because its port count limits the constants: an op with two inputs
        // gets k0 and k1 only. A failed step returns an empty graph, which the caller's
        // ASSERT_TRUE catches.
        const static_row& row = GetParam();
        zun_test_graph g = zun_test_empty_graph();
        zun_nn_node* op = zun_test_add_node(g, "op", 10, OP_NODE, row.op);
        zun_test_add_node(g, "out", 11, OUTPUT_NODE);
        if (op == nullptr || zun_test_connect(g, "op", 0, "out", 0) != ZUN_NN_SUCCESS) {
            return {};
        }
        for (int i = 0; i < kConstants && i < op->port_count(ZUN_NN_PORT_INPUT); ++i) {
            const std::string name = "k" + std::to_string(i);
            zun_test_add_node(g, name, i, CONSTANT_NODE);
            if (!zun_test_give_floats(*zun_test_output(g, name.c_str()), {1.0f, 2.0f}) ||
                zun_test_connect(g, name, 0, "op", i) != ZUN_NN_SUCCESS) {
                return {};
            }
        }
        return g;
    }
    // Reads the outcome back from the tensors. A constant the op had no port for is absent from
    // the graph and passed over.
    std::vector<int> requantized(const zun_test_graph& g) {
        std::vector<int> inputs;
        for (int i = 0; i < kConstants; ++i) {
            const zun_nn_node* k = g[("k" + std::to_string(i)).c_str()];
            if (k != nullptr && k->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->get_data_type() == ZUN_NN_INT8) {
                inputs.push_back(i);
            }
        }
        return inputs;
    }
};

TEST_P(QuantizerStaticInputs, ByOpKind) {
    const static_row& row = GetParam();
    std::string params;
    for (int i = 0; i < kConstants; ++i) {
        params += std::string(i == 0 ? "" : ", ") + "\"k" + std::to_string(i) +
                  R"(:0": [{"bitwidth": 8, "scale": 0.5, "offset": -3}])";
    }
    use_encodings(R"({"param_encodings": {)" + params + "}}");
    compiler.set_property(IXO_CONFIG_ENABLE_IM2COL, row.im2col);
    // Has to follow use_encodings and precede the direct calls, which rely on the reader it
    // leaves.
    parse_only();

    zun_test_graph g = op_with_constants();
    ASSERT_TRUE(g);
    zun_nn_graph_traverser_dftop traverser(*g.graph, ZUN_NN_TRAVERSE_OP | ZUN_NN_TRAVERSE_INPUT);
    ASSERT_EQ(traverser.init(), ZUN_NN_SUCCESS);
    EXPECT_EQ(quantizer->apply_json_quantization(traverser), row.status);
    EXPECT_EQ(requantized(g), row.requantized);

    if (row.entry != nullptr) {
        // A fresh graph, because the first one's constants may already be INT8 and would hide what
        // the handler does by itself.
        zun_test_graph same = op_with_constants();
        ASSERT_TRUE(same);
        // The outer parentheses are required, since a call binds tighter than .* does.
        EXPECT_EQ(((*quantizer).*row.entry)(*same["op"]), row.status);
        EXPECT_EQ(requantized(same), row.requantized);
    }
}

using Q = zun_nn_compiler_quantizer_ixo;
// The file offset is the same for all rows, yet only CONV2D and DEPTHWISE_CONV2D with im2col off
// are refused; DECONV, MATMUL and GEMM accept it on inputs 0 and 1 with the property at 0. GRU and
// LSTM go one input further, and ELEMENTWISE_ADD takes nothing from the file.
INSTANTIATE_TEST_SUITE_P(
    Rows, QuantizerStaticInputs,
    ::testing::Values(static_row{"conv_without_im2col", CONV2D, 0, ZUN_NN_ERR_INVALID, {}, &Q::handle_conv_quantization},
                      static_row{"conv_with_im2col", CONV2D, 1, ZUN_NN_SUCCESS, {0, 1}, &Q::handle_conv_quantization},
                      static_row{"depthwise_without_im2col", DEPTHWISE_CONV2D, 0, ZUN_NN_ERR_INVALID, {}, nullptr},
                      static_row{"deconv", DECONV, 0, ZUN_NN_SUCCESS, {0, 1}, &Q::handle_deconv_quantization},
                      static_row{"matmul", MATMUL, 0, ZUN_NN_SUCCESS, {0, 1}, &Q::handle_matmul_quantization},
                      static_row{"gemm", GEMM, 0, ZUN_NN_SUCCESS, {0, 1}, &Q::handle_gemm_quantization},
                      static_row{"gru", GRU, 0, ZUN_NN_SUCCESS, {0, 1, 2}, &Q::handle_gru_quantization},
                      static_row{"lstm", LSTM, 0, ZUN_NN_SUCCESS, {0, 1, 2}, &Q::handle_lstm_quantization},
                      static_row{"elementwise_add", ELEMENTWISE_ADD, 0, ZUN_NN_SUCCESS, {}, nullptr}),
    zun_test_row_name());

// The two numbers after the node are the first and last input, both included: 1, 0 is empty, 0, 1
// covers both convolution inputs and 1, 1 the weight alone. The calls share one graph and their
// order matters, as the last step takes the weight's tensor away.
TEST_F(QuantizerStage, StaticRangeAndMissingTensor) {
    use_encodings(R"({"param_encodings": {"w:0": [{"bitwidth": 8, "scale": 0.5}]}})");
    parse_only();
    zun_test_graph g = conv_graph();
    ASSERT_TRUE(g);
    ASSERT_TRUE(zun_test_give_floats(*zun_test_output(g, "w"), {1.0f}));
    // An empty range reads nothing.
    EXPECT_EQ(quantizer->handle_generic_static_quantization(*g["conv"], 1, 0, false), ZUN_NN_SUCCESS);
    EXPECT_EQ(zun_test_output(g, "w")->get_data_type(), ZUN_NN_FLOAT32);
    // Input 0 is fed by an input node: skipped.
    EXPECT_EQ(quantizer->handle_generic_static_quantization(*g["conv"], 0, 1, false), ZUN_NN_SUCCESS);
    EXPECT_EQ(zun_test_output(g, "w")->get_data_type(), ZUN_NN_INT8);
    // A constant producer whose edge carries no tensor.
    g["conv"]->get_port(ZUN_NN_PORT_INPUT, 1)->set_tensor(nullptr);
    // Unlike the input node's edge, this one is not skipped: its producer is a constant, so the
    // tensor is required.
    EXPECT_EQ(quantizer->handle_generic_static_quantization(*g["conv"], 1, 1, false), ZUN_NN_ERR_INVALID);
}

// k is joined to nothing, so the check must find constants through the graph itself and not
// through the inputs of ops. A constant without a record earns a warning and success; one without
// an output tensor is an error.
TEST_F(QuantizerStage, WarnsAboutUnquantizedConstantsAndNeedsTheirTensors) {
    zun_test_graph g = add_graph();
    ASSERT_TRUE(g);
    zun_test_add_node(g, "k", 9, CONSTANT_NODE);
    std::string log;
    EXPECT_EQ(compile(g, log), ZUN_NN_SUCCESS) << log;
    EXPECT_TRUE(has_text(log, "WARNING: No quantization on const tensor: k:0\n")) << log;

    zun_test_graph again = add_graph();
    ASSERT_TRUE(again);
    zun_test_add_node(again, "k", 9, CONSTANT_NODE)->get_port(ZUN_NN_PORT_OUTPUT, 0)->set_tensor(nullptr);
    EXPECT_EQ(compile(again, log), ZUN_NN_ERR_INVALID);
}

// The edge table belongs to one graph: two compiles on one quantizer
// (whether or not cleanup ran in between) both succeed.
TEST_F(QuantizerStage, SecondCompileStartsFromAnEmptyEdgeTable) {
    zun_test_graph g = add_graph();
    ASSERT_TRUE(g);
    std::string log;
    ASSERT_EQ(compile(g, log), ZUN_NN_SUCCESS) << log;
    EXPECT_FALSE(quantizer->table().empty());
    // Starts with the table still filled by the first compile. Without a reset inside compile the
    // edges would be refused as already typed, as in the direct call at the end.
    EXPECT_EQ(compile(g, log), ZUN_NN_SUCCESS) << log;
    EXPECT_EQ(quantizer->cleanup(), ZUN_NN_SUCCESS);
    EXPECT_TRUE(quantizer->table().empty());
    EXPECT_EQ(compile(g, log), ZUN_NN_SUCCESS) << log;
    EXPECT_EQ(g.graph->get_node_count(OP_NODE, QUANTIZE), 0u);

    // Typing the same edges twice is refused: the table itself does not
    // start over.
    int status = -1;
    // The last compile left this graph's edges in the table, so the direct call meets them again
    // and names the op it stopped at.
    log = log_at(zun_nn_logging::LEVEL_ERROR, [&] { status = quantizer->generate_edge_quant_info(*g.graph); });
    EXPECT_EQ(status, ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(has_text(log, "ERROR: Error populating edge quant info: add\n")) << log;
}

// Pass-through ops copy a record towards the side without one, 32-bit-only
// ops copy a TF32 input record to their output:
//   in (TF32) -> relu -> add -> out1        in2 -> reshape (TF8) -> out2
TEST_F(QuantizerStage, PropagatesThroughPassThroughAndThirtyTwoBitOps) {
    zun_test_graph g = zun_test_build("prop",
                                      {{"in", 0, INPUT_NODE},
                                       {"in2", 1, INPUT_NODE},
                                       {"relu", 2, OP_NODE, -1, RELU},
                                       {"add", 3, OP_NODE, -1, ELEMENTWISE_ADD},
                                       {"reshape", 4, OP_NODE, -1, RESHAPE},
                                       {"out1", 5, OUTPUT_NODE},
                                       {"out2", 6, OUTPUT_NODE}},
                                      {{"in", 0, "relu", 0},
                                       {"relu", 0, "add", 0},
                                       {"relu", 0, "add", 1},
                                       {"add", 0, "out1", 0},
                                       {"in2", 0, "reshape", 0},
                                       {"reshape", 0, "out2", 0}});
    ASSERT_TRUE(g);
    const zun_nn_quant wide = zun_test_scaled(ZUN_NN_QUANT_TF32, 0.5f);
    const zun_nn_quant narrow = zun_test_scaled(ZUN_NN_QUANT_TF8, 0.25f);
    // Only these two tensors are given a record: the first chain has to be filled forwards from
    // in, the second backwards from reshape to in2.
    zun_test_set_quant(*zun_test_output(g, "in"), ZUN_NN_INT32, wide);
    zun_test_set_quant(*zun_test_output(g, "reshape"), ZUN_NN_INT8, narrow);

    auto traverser = traverse(g);
    int status = -1;
    const std::string log =
        log_at(zun_nn_logging::LEVEL_INFO, [&] { status = quantizer->propagate_quantization(*traverser); });
    EXPECT_EQ(status, ZUN_NN_SUCCESS);
    // Each line names the tensor that received the record. add:0 depends on relu:0 having been
    // filled earlier in the same walk.
    EXPECT_TRUE(has_text(log, "INFO: Apply quant passthrough in->out: relu:0\n")) << log;
    EXPECT_TRUE(has_text(log, "INFO: Apply quant only32 in->out: add:0\n"));
    EXPECT_TRUE(has_text(log, "INFO: Apply quant passthrough out->in: in2:0\n"));
    // The whole record is compared, and the data type follows it: TF32 gives INT32 here and TF8
    // gives INT8 for in2.
    EXPECT_EQ(zun_test_output(g, "relu")->quantization(), wide);
    EXPECT_EQ(zun_test_output(g, "relu")->get_data_type(), ZUN_NN_INT32);
    EXPECT_EQ(zun_test_output(g, "add")->quantization(), wide);
    EXPECT_EQ(zun_test_output(g, "in2")->quantization(), narrow);
    EXPECT_EQ(zun_test_output(g, "in2")->get_data_type(), ZUN_NN_INT8);
}

}  // namespace
