#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "ir/nodes/properties/zun_nn_rnn_properties.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/compiler/stages/zun_test_quantizer.h"

using namespace zun_test;
using namespace zun_test_dt;

namespace {

using dt_list = zun_nn_compiler_quantizer_ixo::dt_list;


const zun_nn_quant kTf8 = zun_test_scaled(ZUN_NN_QUANT_TF8, 0.5f);
const zun_nn_quant kTf16 = zun_test_scaled(ZUN_NN_QUANT_TF16, 0.5f);
const zun_nn_quant kTf32 = zun_test_scaled(ZUN_NN_QUANT_TF32, 0.5f);

// ---- intersect ----

struct intersect_row {
    const char* name;
    dt_list a;
    dt_list b;
    dt_list expected;
};

void PrintTo(const intersect_row& row, std::ostream* os) { *os << row.name; }

class QuantizerIntersect : public ::testing::TestWithParam<intersect_row> {};

TEST_P(QuantizerIntersect, NarrowestFirst) {
    const intersect_row& row = GetParam();
    dt_list out = {F32};
    EXPECT_EQ(zun_nn_compiler_quantizer_ixo::intersect(row.a, row.b, out), ZUN_NN_SUCCESS);
    EXPECT_EQ(out, row.expected);
    // The result may replace an argument.
    dt_list a = row.a;
    zun_nn_compiler_quantizer_ixo::intersect(a, row.b, a);
    EXPECT_EQ(a, row.expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, QuantizerIntersect,
                         ::testing::Values(intersect_row{"common_middle", {I8, I16}, {I16, I32}, {I16}},
                                           intersect_row{"reordered", {I32, I16, I8}, {I16, I8, I32}, {I8, I16, I32}},
                                           intersect_row{"other_types_dropped", {U8, I8, F32}, {F32, U8, I8}, {I8}},
                                           intersect_row{"empty_side", {}, {I8}, {}},
                                           intersect_row{"disjoint", {I8}, {I32}, {}}),
                         zun_test_row_name());

// ---- generate_edge_quant_info ----

class QuantizerEdgeTypes : public zun_test_quantizer_fixture {
protected:
    int generate(const zun_test_graph& g, std::string& log) {
        int status = -1;
        log = log_at(zun_nn_logging::LEVEL_WARNING, [&] { status = quantizer->generate_edge_quant_info(*g.graph); });
        return status;
    }
    const zun_nn_edge_dt& types(const zun_test_graph& g, const char* from, int out, const char* to, int in) {
        return quantizer->edge_dt(zun_test_edge(g, from, out, to, in));
    }
};

// An INT8 graph input into a convolution, whose unquantized output goes to
// the graph output.
TEST_F(QuantizerEdgeTypes, ConvolutionBetweenGraphInputAndOutput) {
    zun_test_graph g = zun_test_build("g",
                                      {{"in", 0, INPUT_NODE},
                                       {"w", 1, CONSTANT_NODE},
                                       {"conv", 2, OP_NODE, -1, CONV2D},
                                       {"out", 3, OUTPUT_NODE}},
                                      {{"in", 0, "conv", 0}, {"w", 0, "conv", 1}, {"conv", 0, "out", 0}});
    ASSERT_TRUE(g);
    zun_test_set_quant(*zun_test_output(g, "in"), I8, kTf8);
    std::string log;
    EXPECT_EQ(generate(g, log), ZUN_NN_SUCCESS);
    EXPECT_TRUE(has_text(log, "WARNING: Output quantization not defined!\n")) << log;

    EXPECT_EQ(types(g, "in", 0, "conv", 0).producer_types, dt_list({I8}));
    EXPECT_EQ(types(g, "in", 0, "conv", 0).consumer_types, dt_list({I8, I16, I32}));
    EXPECT_EQ(types(g, "conv", 0, "out", 0).consumer_types, dt_list({I8, I16, I32}));
    EXPECT_EQ(types(g, "conv", 0, "out", 0).producer_types, dt_list({I32}));
    // Edges from constants get no record.
    EXPECT_EQ(quantizer->table().size(), 2u);
    EXPECT_EQ(quantizer->table().count(zun_test_edge(g, "w", 0, "conv", 1)), 0u);
}

// A pass-through op reads on input i what it writes on output i; its second
// input, fed by another graph input, reads what the op accepts.
//   in -> reshape(input 0) -> out (INT8);  in2 -> reshape(input 1)
TEST_F(QuantizerEdgeTypes, PassThroughInputsByIndex) {
    zun_test_graph g = zun_test_build(
        "g",
        {{"in", 0, INPUT_NODE}, {"in2", 1, INPUT_NODE}, {"reshape", 2, OP_NODE, -1, RESHAPE}, {"out", 3, OUTPUT_NODE}},
        {{"in", 0, "reshape", 0}, {"in2", 0, "reshape", 1}, {"reshape", 0, "out", 0}});
    ASSERT_TRUE(g);
    zun_test_set_quant(*zun_test_output(g, "in"), I8, kTf8);
    zun_test_set_quant(*zun_test_output(g, "in2"), I32, kTf32);
    zun_test_set_quant(*zun_test_output(g, "reshape"), I8, kTf8);
    std::string log;
    EXPECT_EQ(generate(g, log), ZUN_NN_SUCCESS) << log;
    EXPECT_EQ(types(g, "reshape", 0, "out", 0).consumer_types, dt_list({I8}));
    EXPECT_EQ(types(g, "reshape", 0, "out", 0).producer_types, dt_list({I8, I32}));
    EXPECT_EQ(types(g, "in", 0, "reshape", 0).consumer_types, dt_list({I8, I32}));
    EXPECT_EQ(types(g, "in2", 0, "reshape", 1).consumer_types, dt_list({I8, I16, I32}));
    EXPECT_EQ(types(g, "in2", 0, "reshape", 1).producer_types, dt_list({I32}));
}

// A pass-through op whose output the host gave another 8- or 16-bit type
// than its input is requantized in front: its input reads what the op
// accepts, so the graph input is not retyped to what the op writes (INT8
// became INT32 there and lost the host's rounding).
//   in (INT8) -> reshape -> out (INT16)
TEST_F(QuantizerEdgeTypes, RetypedPassThroughReadsWhatItAccepts) {
    zun_test_graph g = zun_test_build("g",
                                      {{"in", 0, INPUT_NODE}, {"reshape", 1, OP_NODE, -1, RESHAPE}, {"out", 2, OUTPUT_NODE}},
                                      {{"in", 0, "reshape", 0}, {"reshape", 0, "out", 0}});
    ASSERT_TRUE(g);
    zun_test_set_quant(*zun_test_output(g, "in"), I8, kTf8);
    zun_test_set_quant(*zun_test_output(g, "reshape"), I16, kTf16);
    std::string log;
    EXPECT_EQ(generate(g, log), ZUN_NN_SUCCESS) << log;
    EXPECT_EQ(types(g, "reshape", 0, "out", 0).consumer_types, dt_list({I16}));
    EXPECT_EQ(types(g, "reshape", 0, "out", 0).producer_types, dt_list({I16, I32}));
    EXPECT_EQ(types(g, "in", 0, "reshape", 0).consumer_types, dt_list({I8, I16, I32}));
    EXPECT_EQ(types(g, "in", 0, "reshape", 0).producer_types, dt_list({I8}));
}

// The cell state (output 2) of an LSTM is written at 32 bits only.
TEST_F(QuantizerEdgeTypes, LstmCellStateIsThirtyTwoBit) {
    zun_test_graph g = zun_test_build("g",
                                      {{"in", 0, INPUT_NODE},
                                       {"lstm", 1, OP_NODE, -1, LSTM},
                                       {"y", 2, OUTPUT_NODE},
                                       {"y_h", 3, OUTPUT_NODE},
                                       {"y_c", 4, OUTPUT_NODE}},
                                      {{"in", 0, "lstm", 0},
                                       {"lstm", 0, "y", 0},
                                       {"lstm", 1, "y_h", 0},
                                       {"lstm", 2, "y_c", 0}});
    ASSERT_TRUE(g);
    zun_test_set_quant(*zun_test_output(g, "in"), I8, kTf8);
    std::string log;
    EXPECT_EQ(generate(g, log), ZUN_NN_SUCCESS) << log;
    EXPECT_EQ(types(g, "lstm", 0, "y", 0).producer_types, dt_list({I8, I16, I32}));
    EXPECT_EQ(types(g, "lstm", 1, "y_h", 0).producer_types, dt_list({I8, I16, I32}));
    EXPECT_EQ(types(g, "lstm", 2, "y_c", 0).producer_types, dt_list({I32}));
    EXPECT_EQ(types(g, "in", 0, "lstm", 0).consumer_types, dt_list({I8, I16}));
}

// A concatenation of two recurrent results: the forward and backward halves
// of one bidirectional layer (or any concatenation in a graph of source 4)
// pass 8 or 32 bits; otherwise the table's 32 bits.
//   in -> a (input 0), in -> b (input 0); a:0 -> concat:0, b:0 -> concat:1
struct concat_row {
    const char* name;
    zun_nn_op_type a;
    int32_t a_direction;
    zun_nn_op_type b;
    int32_t b_direction;
    int graph_source;
    dt_list expected;
};

void PrintTo(const concat_row& row, std::ostream* os) { *os << row.name; }

class QuantizerConcatTypes : public QuantizerEdgeTypes, public ::testing::WithParamInterface<concat_row> {};

TEST_P(QuantizerConcatTypes, ProducedAndAccepted) {
    const concat_row& row = GetParam();
    zun_test_graph g = zun_test_build("g",
                                      {{"in", 0, INPUT_NODE},
                                       {"a", 1, OP_NODE, -1, row.a},
                                       {"b", 2, OP_NODE, -1, row.b},
                                       {"concat", 3, OP_NODE, 2, CONCAT},
                                       {"out", 4, OUTPUT_NODE}},
                                      {{"in", 0, "a", 0},
                                       {"in", 0, "b", 0},
                                       {"a", 0, "concat", 0},
                                       {"b", 0, "concat", 1},
                                       {"concat", 0, "out", 0}});
    ASSERT_TRUE(g);
    zun_test_set_quant(*zun_test_output(g, "in"), I8, kTf8);
    const std::pair<const char*, int32_t> directions[] = {{"a", row.a_direction}, {"b", row.b_direction}};
    for (const auto& [name, direction] : directions) {
        auto* record = dynamic_cast<zun_nn_rnn_properties*>(g[name]->properties());
        if (record != nullptr) {
            record->direction() = direction;
        }
    }
    g.graph->graph_source() = row.graph_source;
    std::string log;
    EXPECT_EQ(generate(g, log), ZUN_NN_SUCCESS) << log;
    EXPECT_EQ(types(g, "concat", 0, "out", 0).producer_types, row.expected);
    EXPECT_EQ(types(g, "a", 0, "concat", 0).consumer_types, row.expected);
    EXPECT_EQ(types(g, "b", 0, "concat", 1).consumer_types, row.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, QuantizerConcatTypes,
    ::testing::Values(concat_row{"bidirectional_lstm", LSTM, 0, LSTM, 1, 6, {I8, I32}},
                      concat_row{"bidirectional_gru", GRU, 0, GRU, 1, 6, {I8, I32}},
                      concat_row{"backward_first", LSTM, 1, LSTM, 0, 6, {I32}},
                      concat_row{"both_forward", LSTM, 0, LSTM, 0, 6, {I32}},
                      concat_row{"lstm_and_gru", LSTM, 0, GRU, 1, 6, {I32}},
                      concat_row{"source_4", RELU, 0, RELU, 0, 4, {I8, I32}},
                      concat_row{"plain", RELU, 0, RELU, 0, 6, {I32}}),
    zun_test_row_name());

// A concatenation of an INT8 graph input with itself onto an INT8 output
// copies the input's integers (requantized first where the output's record
// differs): 8 or 32 bits, so the graph input keeps its type. Onto another
// width, the table's 32 bits.
//   in -> concat:0, in -> concat:1; concat:0 -> out
struct one_record_row {
    const char* name;
    zun_nn_data_type output_type;
    zun_nn_quant output_record;
    dt_list expected;
};
void PrintTo(const one_record_row& row, std::ostream* os) { *os << row.name; }

class QuantizerConcatOfOneRecord : public QuantizerEdgeTypes, public ::testing::WithParamInterface<one_record_row> {};

TEST_P(QuantizerConcatOfOneRecord, ProducedAndAccepted) {
    const one_record_row& row = GetParam();
    zun_test_graph g =
        zun_test_build("g", {{"in", 0, INPUT_NODE}, {"concat", 1, OP_NODE, 2, CONCAT}, {"out", 2, OUTPUT_NODE}},
                       {{"in", 0, "concat", 0}, {"in", 0, "concat", 1}, {"concat", 0, "out", 0}});
    ASSERT_TRUE(g);
    zun_test_set_quant(*zun_test_output(g, "in"), I8, kTf8);
    zun_test_set_quant(*zun_test_output(g, "concat"), row.output_type, row.output_record);
    std::string log;
    EXPECT_EQ(generate(g, log), ZUN_NN_SUCCESS) << log;
    EXPECT_EQ(types(g, "in", 0, "concat", 0).consumer_types, row.expected);
    EXPECT_EQ(types(g, "in", 0, "concat", 1).consumer_types, row.expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, QuantizerConcatOfOneRecord,
                         ::testing::Values(one_record_row{"same_record", I8, kTf8, {I8, I32}},
                                           one_record_row{"other_scale", I8,
                                                          zun_test_scaled(ZUN_NN_QUANT_TF8, 0.25f), {I8, I32}},
                                           one_record_row{"sixteen_bits", I16, kTf16, {I32}}),
                         zun_test_row_name());

// Graphs the edge typing refuses, with status and message.
struct refusal_row {
    const char* name;
    std::function<zun_test_graph()> build;
    int status;
    const char* message;
};

void PrintTo(const refusal_row& row, std::ostream* os) { *os << row.name; }

class QuantizerEdgeRefusal : public QuantizerEdgeTypes, public ::testing::WithParamInterface<refusal_row> {};

TEST_P(QuantizerEdgeRefusal, StatusAndMessage) {
    zun_test_graph g = GetParam().build();
    ASSERT_TRUE(g);
    std::string log;
    EXPECT_EQ(generate(g, log), GetParam().status);
    EXPECT_TRUE(has_text(log, GetParam().message)) << log;
}

// in (INT8) -> op -> out
zun_test_graph single_op(zun_nn_op_type op) {
    zun_test_graph g = zun_test_build("g", {{"in", 0, INPUT_NODE}, {"op", 1, OP_NODE, -1, op}, {"out", 2, OUTPUT_NODE}},
                                      {{"in", 0, "op", 0}, {"op", 0, "out", 0}});
    if (g) {
        zun_test_set_quant(*zun_test_output(g, "in"), I8, kTf8);
    }
    return g;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, QuantizerEdgeRefusal,
    ::testing::Values(
        refusal_row{"unquantized_input",
                    [] {
                        zun_test_graph g = single_op(RELU);
                        zun_test_set_quant(*zun_test_output(g, "in"), F32, zun_nn_quant());
                        return g;
                    },
                    ZUN_NN_ERR_NOT_FOUND, "ERROR: Input quantization not defined!\n"},
        refusal_row{"op_missing_from_the_tables", [] { return single_op(SWISH); }, ZUN_NN_ERR_NOT_FOUND,
                    "ERROR: Error populating edge quant info: op\n"},
        // QUANTIZE writes only 8 or 16 bits; the output wants 32.
        refusal_row{"cannot_meet_the_consumer",
                    [] {
                        zun_test_graph g = single_op(QUANTIZE);
                        zun_test_set_quant(*zun_test_output(g, "op"), I32, kTf32);
                        return g;
                    },
                    ZUN_NN_ERR_UNSUPPORTED, "ERROR: Not supported due to op data type constraint!\n"},
        refusal_row{"output_without_edge",
                    [] {
                        zun_test_graph g = single_op(RELU);
                        zun_test_add_node(g, "dangling", 9, OUTPUT_NODE);
                        return g;
                    },
                    ZUN_NN_ERR_INVALID, ""},
        refusal_row{"input_edge_without_tensor",
                    [] {
                        zun_test_graph g = single_op(RELU);
                        g["in"]->get_port(ZUN_NN_PORT_OUTPUT, 0)->set_tensor(nullptr);
                        return g;
                    },
                    ZUN_NN_ERR_INVALID, ""}),
    zun_test_row_name());

// An op the integer type tables do not hold (a CAST or SWISH left in a network
// handed over with float data) is refused by name, beside the old message.
TEST_F(QuantizerEdgeTypes, OpMissingFromTheTablesIsRefusedByName) {
    zun_test_graph g = single_op(SWISH);
    ASSERT_TRUE(g);
    std::string log;
    EXPECT_EQ(generate(g, log), ZUN_NN_ERR_NOT_FOUND);
    EXPECT_TRUE(has_text(log, "ERROR: Error populating edge quant info: op\n")) << log;
    EXPECT_TRUE(has_text(log, "node op (SWISH) refused: the float pipeline has no integer types for this op; a "
                              "network holding fixed-point data and float inputs compiles here: hand its float "
                              "inputs over quantized\n"))
        << log;
}

// After an unsupported output type the walk stops without the node message.
TEST_F(QuantizerEdgeTypes, ConstraintFailureIsNotReportedTwice) {
    zun_test_graph g = single_op(QUANTIZE);
    ASSERT_TRUE(g);
    zun_test_set_quant(*zun_test_output(g, "op"), I32, kTf32);
    std::string log;
    EXPECT_EQ(generate(g, log), ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_FALSE(has_text(log, "Error populating edge quant info")) << log;
}

// The refusal line names the op, what it writes and what its output is read
// as: the output's own type, UINT8 included, which no integer type of the
// op meets.
struct refusal_line_row {
    const char* name;
    zun_nn_data_type out_type;
    const char* read_as;
};

void PrintTo(const refusal_line_row& row, std::ostream* os) { *os << row.name; }

class QuantizerEdgeRefusalLine : public QuantizerEdgeTypes, public ::testing::WithParamInterface<refusal_line_row> {};

TEST_P(QuantizerEdgeRefusalLine, NamesTheNodeAndTheTypes) {
    zun_test_graph g = single_op(QUANTIZE);
    ASSERT_TRUE(g);
    zun_test_set_quant(*zun_test_output(g, "op"), GetParam().out_type, kTf8);
    std::string log;
    EXPECT_EQ(generate(g, log), ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_TRUE(has_text(log, std::string("ERROR: node op (QUANTIZE) refused: it writes INT8 or INT16 and output op:0 "
                                          "is read as ") +
                                  GetParam().read_as +
                                  "; the float pipeline computes in INT8, INT16 and INT32 only: hand float inputs "
                                  "over quantized or make graph inputs and outputs signed\n"))
        << log;
}

INSTANTIATE_TEST_SUITE_P(Rows, QuantizerEdgeRefusalLine,
                         ::testing::Values(refusal_line_row{"wide_output", I32, "INT32"},
                                           refusal_line_row{"unsigned_output", U8, "UINT8"}),
                         zun_test_row_name());

// ---- derive_producer_dt ----

// p is a SPLIT with two outputs: p:0 -> a and p:0 -> b; p:1 -> c (when
// connected). Each row fills the three edges' records by hand.
struct producer_row {
    const char* name;
    zun_nn_edge_dt a;
    zun_nn_edge_dt b;
    zun_nn_edge_dt c;
    bool c_connected;
    zun_nn_data_type p0_type;  // FLOAT32: unquantized
    bool p1_tensor;
    dt_list expected;
};

void PrintTo(const producer_row& row, std::ostream* os) { *os << row.name; }

class QuantizerProducerType : public zun_test_quantizer_fixture, public ::testing::WithParamInterface<producer_row> {};

TEST_P(QuantizerProducerType, PerOutputPort) {
    const producer_row& row = GetParam();
    zun_test_graph g = zun_test_empty_graph();
    zun_test_add_node(g, "in", 0, INPUT_NODE);
    zun_test_add_node(g, "p", 1, OP_NODE, SPLIT, 1, 2);
    for (const auto& [name, id] : {std::pair<const char*, int>{"a", 2}, {"b", 3}, {"c", 4}}) {
        zun_test_add_node(g, name, id, OP_NODE, RELU);
    }
    ASSERT_EQ(zun_test_connect(g, "in", 0, "p", 0) | zun_test_connect(g, "p", 0, "a", 0) |
                  zun_test_connect(g, "p", 0, "b", 0),
              ZUN_NN_SUCCESS);
    if (row.c_connected) {
        ASSERT_EQ(zun_test_connect(g, "p", 1, "c", 0), ZUN_NN_SUCCESS);
        quantizer->edge_dt(zun_test_edge(g, "p", 1, "c", 0)) = row.c;
    }
    quantizer->edge_dt(zun_test_edge(g, "p", 0, "a", 0)) = row.a;
    quantizer->edge_dt(zun_test_edge(g, "p", 0, "b", 0)) = row.b;
    if (row.p0_type != F32) {
        zun_test_set_quant(*zun_test_output(g, "p", 0), row.p0_type,
                           zun_nn_quant(zun_nn_quant::get_quant_type(row.p0_type), 0.5f, 0, true, false));
    }
    if (!row.p1_tensor) {
        g["p"]->get_port(ZUN_NN_PORT_OUTPUT, 1)->set_tensor(nullptr);
    }
    EXPECT_EQ(quantizer->derive_producer_dt(*g["p"]), row.expected);
}

const dt_list kAll = {I8, I16, I32};

INSTANTIATE_TEST_SUITE_P(
    Rows, QuantizerProducerType,
    ::testing::Values(
        // {INT8, INT16} and {INT16, INT32} meet at INT16.
        producer_row{"common_type", {kAll, {I8, I16}}, {kAll, {I16, I32}}, {kAll, kAll}, true, F32, true, {I16, I8}},
        producer_row{"own_type_when_allowed", {kAll, kAll}, {kAll, kAll}, {kAll, {I16}}, true, I32, true, {I32, I16}},
        producer_row{"own_type_not_allowed", {kAll, {I8}}, {kAll, kAll}, {kAll, kAll}, true, I16, true, {I8, I8}},
        // {INT8, INT32} written, INT16 read: no common type, INT32.
        producer_row{"no_common_type", {{I8, I32}, {I16}}, {kAll, kAll}, {kAll, kAll}, true, F32, true, {I32, I8}},
        producer_row{"untyped_edge", {kAll, kAll}, {{}, kAll}, {kAll, kAll}, true, F32, true, {}},
        producer_row{"edge_without_consumer_types", {kAll, kAll}, {kAll, kAll}, {kAll, {}}, true, F32, true, {}},
        // Once nothing is left the remaining edges are not read.
        producer_row{"stops_when_empty", {{I8}, {I16}}, {{}, {}}, {kAll, kAll}, true, F32, true, {I32, I8}},
        producer_row{"port_without_consumers_keeps_the_list", {kAll, {I16, I32}}, {kAll, {I16}}, {}, false, F32, true,
                     {I16, I16}},
        producer_row{"port_without_tensor", {kAll, kAll}, {kAll, kAll}, {kAll, kAll}, true, F32, false, {I8, UNSET}}),
    zun_test_row_name());

class QuantizerPassThroughType : public zun_test_quantizer_fixture {};

// A pass-through op writes what it reads, one entry for all its outputs,
// whatever the edge records say.
TEST_F(QuantizerPassThroughType, InputTypeForEveryOutput) {
    zun_test_graph g = zun_test_empty_graph();
    zun_test_add_node(g, "in", 0, INPUT_NODE);
    zun_test_add_node(g, "nop", 1, OP_NODE, NOP, 1, 2);
    zun_test_add_node(g, "a", 2, OP_NODE, RELU);
    ASSERT_EQ(zun_test_connect(g, "in", 0, "nop", 0) | zun_test_connect(g, "nop", 1, "a", 0), ZUN_NN_SUCCESS);
    zun_test_set_quant(*zun_test_output(g, "in"), I16, kTf16);
    quantizer->edge_dt(zun_test_edge(g, "nop", 1, "a", 0)) = {{I8}, {I8}};
    EXPECT_EQ(quantizer->derive_producer_dt(*g["nop"]), dt_list({I16}));
    // Without an input tensor the edges decide; port 0 has no consumers.
    g["nop"]->get_port(ZUN_NN_PORT_INPUT, 0)->set_tensor(nullptr);
    EXPECT_EQ(quantizer->derive_producer_dt(*g["nop"]), dt_list({I32, I8}));
}

// ---- derive_consumer_dt ----

// in -> c, with the edge's consumer types, the source's record and the
// producer's choice p given by the row.
struct consumer_row {
    const char* name;
    dt_list accepted;
    zun_nn_data_type source_type;  // FLOAT32: unquantized; NOT_SET: no tensor
    zun_nn_data_type p;
    zun_nn_data_type expected;
};

void PrintTo(const consumer_row& row, std::ostream* os) { *os << row.name; }

class QuantizerConsumerType : public zun_test_quantizer_fixture, public ::testing::WithParamInterface<consumer_row> {};

TEST_P(QuantizerConsumerType, ForTheProducersChoice) {
    const consumer_row& row = GetParam();
    zun_test_graph g = zun_test_build("g", {{"in", 0, INPUT_NODE}, {"c", 1, OP_NODE, -1, RELU}}, {{"in", 0, "c", 0}});
    ASSERT_TRUE(g);
    zun_nn_tensor& source = *zun_test_output(g, "in");
    if (row.source_type != F32 && row.source_type != UNSET) {
        zun_test_set_quant(source, row.source_type,
                           zun_nn_quant(zun_nn_quant::get_quant_type(row.source_type), 0.5f, 0, true, false));
    }
    const zun_nn_port_pair edge = zun_test_edge(g, "in", 0, "c", 0);
    if (row.source_type == UNSET) {
        g["in"]->get_port(ZUN_NN_PORT_OUTPUT, 0)->set_tensor(nullptr);
    }
    quantizer->edge_dt(edge).consumer_types = row.accepted;
    EXPECT_EQ(quantizer->derive_consumer_dt(edge, row.p), row.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, QuantizerConsumerType,
    ::testing::Values(consumer_row{"nothing_accepted", {}, F32, I8, UNSET},
                      consumer_row{"no_source_tensor", kAll, UNSET, I8, UNSET},
                      consumer_row{"narrow_accepted", {I8, I16}, I8, I16, I16},
                      consumer_row{"narrow_refused", {I16}, F32, I8, UNSET},
                      consumer_row{"wide_unquantized_source", {I8, I32}, F32, I32, I32},
                      consumer_row{"wide_source_type_accepted", {I16, I32}, I16, I32, I16},
                      consumer_row{"wide_source_type_refused", {I8, I32}, I16, I32, I32},
                      consumer_row{"narrowed_to_int8_first", {I8, I16}, I8, I32, I8},
                      consumer_row{"tf16_narrowed_to_int16_first", {I8, I16}, I16, I32, I16},
                      consumer_row{"only_int16", {I16}, F32, I32, I16},
                      consumer_row{"nothing_narrower", {U8}, I8, I32, UNSET}),
    zun_test_row_name());

// An op writing INT8 or INT32 into a consumer that reads only INT16: no
// common type, so INT32, which the consumer then receives narrowed to INT16.
TEST_F(QuantizerPassThroughType, WideResultNarrowedForTheConsumer) {
    zun_test_graph g = zun_test_build(
        "g", {{"in", 0, INPUT_NODE}, {"conv", 1, OP_NODE, -1, CONV2D}, {"c", 2, OP_NODE, -1, RELU}},
        {{"in", 0, "conv", 0}, {"conv", 0, "c", 0}});
    ASSERT_TRUE(g);
    const zun_nn_port_pair edge = zun_test_edge(g, "conv", 0, "c", 0);
    quantizer->edge_dt(edge) = {{I8, I32}, {I16}};
    EXPECT_EQ(quantizer->derive_producer_dt(*g["conv"]), dt_list({I32}));
    EXPECT_EQ(quantizer->derive_consumer_dt(edge, I32), I16);
}

}  // namespace
