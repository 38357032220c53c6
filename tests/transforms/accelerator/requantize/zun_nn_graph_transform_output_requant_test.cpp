/*
 * Exercises the transform that puts on an operator's output the quantization record its arithmetic
 * really yields, and hands the consumers the record they had through a requantize node. Builders
 * make small graphs with an operator "op" or a recurrent "cell"; a transform_fixture runs the
 * transform and holds the changed flag and the log. The tests then read the output tensor's record
 * and data type, look at the node behind it and, in many cases, check the whole graph for faults.
 * Error cases expect a failing status, with a log text, an unchanged snapshot or no requantize
 * node.
 */
#include "transforms/accelerator/requantize/zun_nn_graph_transform_output_requant.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "ir/nodes/properties/zun_nn_reduce_properties.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tests/common/zun_test_graph_kit.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/common/zun_test_tensors.h"
#include "tests/transforms/accelerator/requantize/zun_test_requant_kit.h"

namespace {

using zun_test_requant::consumer;
using zun_test_requant::desc;
using zun_test_requant::is_requant;
using zun_test_requant::quantize_count;

// Gives step, offset and the symmetric flag only; the range follows from them and the width, so 8
// bits at 0.5 span -64 to 63.5. Expected records are compared whole, which is why the flag has to
// match too.
zun_nn_quant grid(zun_nn_quant_type type, float scale, int offset = 0, bool symmetric = false) {
    return zun_nn_quant(type, scale, offset, true, symmetric);
}

// An 8-bit record over exactly [-m, m] (fields as written, symmetric or not).
zun_nn_quant range_of(float m, bool symmetric = false) {
    // The range is given outright because grid() at step m / 127 would reach down to -128 x m /
    // 127. For m = 4096 that is about 4128, and floor(log2(2^31 / 4128)) is 18, where the row for
    // 4096 needs exactly 19.
    return zun_nn_quant(ZUN_NN_QUANT_TF8, -m, m, true, 0, m / 127.0f, symmetric);
}

// in -> op -> out, or a -> op:0 and b -> op:1 for two-input operators (b on
// the 0.25 grid).
zun_test_graph operator_graph(zun_nn_op_type op, const zun_nn_quant& input, const zun_nn_quant& output) {
    // An operator outside this list gets a single input. A further two-input operator has to be
    // added here before a row can use it.
    const bool two = op == MIN || op == MAX || op == MATMUL || op == ELEMENTWISE_MUL;
    if (two) {
        return zun_test_requant::two_input_graph(op, input, grid(ZUN_NN_QUANT_TF8, 0.25f), output);
    }
    // The operator has id 2, which the log texts expected further down quote as "(id: 2)";
    // renumbering the nodes breaks those checks.
    return zun_test_accel::fixed_point(zun_test_kit_build(
        {{"a", 0, INPUT_NODE, NOP, desc(input)}, {"op", 2, OP_NODE, op, desc(output), 1}, {"out", 3, OUTPUT_NODE}},
        {{"a", "op", "out"}}));
}

// One operator and the records around it. The output starts on `former`; after the run it must
// carry `produced`, and where `inserts` is set the node behind it must lead back to `former`.
// `inserts` is a field of its own because a record can change without a node being needed.
struct standalone_row {
    std::string name;
    zun_nn_op_type op;
    zun_nn_quant input;
    zun_nn_quant former;
    zun_nn_quant produced;  // the output's record afterwards
    bool inserts;           // a requantize node back to the former record
    // An empty text skips the log check; it does not demand an empty log.
    std::string warning;    // logged text, when one is expected
};
// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of the row
// type. Failures then show the row's name instead of its bytes.
void PrintTo(const standalone_row& row, std::ostream* os) { *os << row.name; }

// Must stay above the tables that copy it: globals of one source file are initialized in the order
// they are defined. Both 0.5 and the 0.25 of the second operand are powers of two, so their
// product 0.125 is exact in float.
const zun_nn_quant kIn = grid(ZUN_NN_QUANT_TF8, 0.5f);

// Operators that only move data take the input's record. A product takes a power-of-two step from
// the range of its former output record, at most Q20, and carries the symmetric flag over. MIN
// keeps the former step but loses the offset: 0.2 with offset 3 becomes 0.2 with offset 0 on 32
// bits.
const standalone_row kStandaloneRows[] = {
    {"PadAlreadyOnItsInputRecord", PAD, kIn, kIn, kIn, false, ""},
    {"ReshapeTakesItsInputRecord", RESHAPE, kIn, grid(ZUN_NN_QUANT_TF8, 0.2f, 3), kIn, true, ""},
    {"TransposeCopiesAPerTensorInput", TRANSPOSE, grid(ZUN_NN_QUANT_TF16, 0.01f, 7), kIn,
     grid(ZUN_NN_QUANT_TF16, 0.01f, 7), true, ""},
    // Only qmin differs (-127 against -128): the record changes, no node.
    {"DifferenceRequantIgnoresNeedsNoNode", RESHAPE, kIn, grid(ZUN_NN_QUANT_TF8, 0.5f, 0, true), kIn, false, ""},
    // floor(log2(2^31 / 4)) = 29, capped to 20.
    {"ProductRangeFourCapsAtQ20", ELEMENTWISE_MUL, kIn, range_of(4.0f), grid(ZUN_NN_QUANT_TF32, std::ldexp(1.0f, -20)),
     true, "Limiting q factor to Q20"},
    // floor(log2(2^31 / 4096)) = 19; floor(log2(2^31 / 4097)) = 18.
    {"ProductRange4096GivesQ19", ELEMENTWISE_MUL, kIn, range_of(4096.0f),
     grid(ZUN_NN_QUANT_TF32, std::ldexp(1.0f, -19)), true, ""},
    {"ProductRange4097GivesQ18", ELEMENTWISE_MUL, kIn, range_of(4097.0f),
     grid(ZUN_NN_QUANT_TF32, std::ldexp(1.0f, -18)), true, ""},
    {"SymmetricProductStaysSymmetric", ELEMENTWISE_MUL, kIn, range_of(4096.0f, true),
     grid(ZUN_NN_QUANT_TF32, std::ldexp(1.0f, -19), 0, true), true, ""},
    {"MinKeepsItsScaleOn32Bits", MIN, kIn, grid(ZUN_NN_QUANT_TF8, 0.2f, 3), grid(ZUN_NN_QUANT_TF32, 0.2f), true, ""},
    // 0.5 x 0.25.
    {"MatmulGivesItsAccumulator", MATMUL, kIn, grid(ZUN_NN_QUANT_TF8, 0.2f), grid(ZUN_NN_QUANT_TF32, 0.125f), true,
     ""},
};

class OutputRequantRowTest : public ::testing::TestWithParam<standalone_row> {
protected:
    // gtest builds a new fixture for each row, so the changed flag and the log never carry over
    // from the row before.
    zun_test_requant::transform_fixture<zun_nn_graph_transform_output_requant> f_;
};

TEST_P(OutputRequantRowTest, OutputCarriesWhatTheOperatorProduces) {
    const standalone_row& row = GetParam();
    zun_test_graph g = operator_graph(row.op, row.input, row.former);
    ASSERT_TRUE(g);
    ASSERT_EQ(f_.run(g), ZUN_NN_SUCCESS);
    const zun_nn_tensor* out = zun_test_accel::out0(g, "op");
    EXPECT_EQ(out->quantization(), row.produced);
    // Record and data type are checked apart because setting one does not set the other: a
    // product's output has to move from 8 to 32 bits in both.
    EXPECT_EQ(out->get_data_type(), row.produced.get_data_type());
    // Derived from the records and not from `inserts`: the row whose qmin alone differs reports a
    // change although no node is added.
    EXPECT_EQ(f_.changed, row.produced != row.former);
    if (row.inserts) {
        zun_nn_node* after = consumer(g, "op", 0);
        EXPECT_TRUE(is_requant(after, "oprequant_after", 2, row.former));
        // is_requant above is only an EXPECT, so the test would go on with a null node; this stops
        // it before children() is called.
        ASSERT_NE(after, nullptr);
        // The new node must feed "out" and nothing else, which shows that it sits in the old
        // connection and not beside it.
        EXPECT_EQ(after->children(0), (zun_nn_node_list{g["out"]}));
    } else {
        EXPECT_EQ(quantize_count(*g.graph), 0u);
    }
    if (!row.warning.empty()) {
        EXPECT_TRUE(zun_test::has_text(f_.log, row.warning)) << f_.log;
    }
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

INSTANTIATE_TEST_SUITE_P(Rows, OutputRequantRowTest, ::testing::ValuesIn(kStandaloneRows), zun_test_row_name());

// Per-channel weights (steps 0.01 .. 0.04) under a 0.5 input: channel c of
// the accumulator steps by 0.5 x w_c. An accumulator of 100 in every channel
// stands for 0.5, 1.0, 1.5 and 2.0, which the requantize node brings to 25,
// 50, 75 and 100 on the former 0.02 grid. With input scale x the first
// weight scale for all, every channel came out 25.
TEST(OutputRequantPerChannelTest, AccumulatorStepsPerOutputChannel) {
    zun_test_requant::transform_fixture<zun_nn_graph_transform_output_requant> f;
    const float steps[] = {0.01f, 0.02f, 0.03f, 0.04f};
    // The record's own encoding holds the first channel's step. A transform that read it alone
    // would give 0.5 x 0.01 = 0.005 for all four channels, which the checks on the later channels
    // catch.
    zun_nn_quant weights = grid(ZUN_NN_QUANT_TF8, steps[0]);
    weights.per_channel = true;
    weights.axis = 1;
    for (float step : steps) {
        weights.channel_encodings.push_back(grid(ZUN_NN_QUANT_TF8, step).encoding);
    }
    const zun_nn_quant former = grid(ZUN_NN_QUANT_TF8, 0.02f);
    zun_test_graph g = zun_test_requant::two_input_graph(MATMUL, kIn, weights, former);
    ASSERT_TRUE(g);
    ASSERT_EQ(f.run(g), ZUN_NN_SUCCESS);
    zun_nn_tensor* accumulator = zun_test_accel::out0(g, "op");
    const zun_nn_quant& produced = accumulator->quantization();
    ASSERT_TRUE(produced.per_channel);
    EXPECT_EQ(produced.axis, 1);
    ASSERT_EQ(produced.channel_encodings.size(), 4u);
    for (size_t c = 0; c < 4; ++c) {
        // The expected steps are 0.005, 0.01, 0.015 and 0.02. With offset 0 a stored 100 in
        // channel 2 therefore reads 100 x 0.015 = 1.5.
        EXPECT_FLOAT_EQ(produced.channel_encodings[c].scale, 0.5f * steps[c]);
        EXPECT_EQ(produced.channel_encodings[c].offset, 0);
    }
    zun_nn_node* after = consumer(g, "op", 0);
    ASSERT_TRUE(is_requant(after, "oprequant_after", 2, former));
    // The MATMUL itself is never run: its output gets storage and hand-written values, and only
    // the requantize node behind it is executed. The storage has to exist before the values are
    // written.
    ASSERT_EQ(accumulator->alloc_storage(), ZUN_NN_SUCCESS);
    ASSERT_TRUE(zun_test::write_raw(*accumulator, std::vector<int32_t>{100, 100, 100, 100}));
    bool done = false;
    ASSERT_EQ(after->forward(done), ZUN_NN_SUCCESS);
    EXPECT_EQ(zun_test::read_raw<int8_t>(*after->get_tensor(ZUN_NN_PORT_OUTPUT, 0)),
              (std::vector<int8_t>{25, 50, 75, 100}));
}

// Channels that match no output dimension: 5 with the node, its op and the
// rule named, the output left as it was.
TEST(OutputRequantPerChannelTest, ChannelsThatFitNoOutputDimensionGiveFive) {
    zun_test_requant::transform_fixture<zun_nn_graph_transform_output_requant> f;
    zun_nn_quant weights = grid(ZUN_NN_QUANT_TF8, 0.01f);
    weights.per_channel = true;
    weights.axis = 1;
    // Three channels against an output of four. They all share the encoding of the record itself,
    // so their count is the only thing that cannot be matched.
    weights.channel_encodings.assign(3, weights.encoding);
    const zun_nn_quant former = grid(ZUN_NN_QUANT_TF8, 0.02f);
    zun_test_graph g = zun_test_requant::two_input_graph(MATMUL, kIn, weights, former);
    ASSERT_TRUE(g);
    EXPECT_EQ(f.run(g), ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(zun_test::has_text(f.log, "Node op (op ")) << f.log;
    EXPECT_EQ(zun_test_accel::out0(g, "op")->quantization(), former);
    EXPECT_EQ(quantize_count(*g.graph), 0u);
}

class OutputRequantTest : public ::testing::Test {
protected:
    zun_test_requant::transform_fixture<zun_nn_graph_transform_output_requant> f_;
};

TEST_F(OutputRequantTest, NameAndInfo) {
    EXPECT_EQ(f_.transform.name(), "insert_output_requant");
    EXPECT_EQ(f_.transform.info(), "insert output requantize ops");
}

TEST_F(OutputRequantTest, FloatGraphIsLeftAlone) {
    zun_test_graph g = operator_graph(RESHAPE, kIn, grid(ZUN_NN_QUANT_TF8, 0.2f));
    ASSERT_TRUE(g);
    // The graph would otherwise need work, since the input is on 0.5 and the output on 0.2. The
    // type is thus the only reason for the transform to pass it by.
    g.graph->graph_type() = ZUN_NN_GRAPH_FLOAT;
    EXPECT_TRUE(zun_test_accel::leaves_alone(f_.transform, g));
}

TEST_F(OutputRequantTest, AccumulatorWithoutSecondOperandGivesFive) {
    zun_test_graph g = operator_graph(MATMUL, kIn, grid(ZUN_NN_QUANT_TF8, 0.2f));
    ASSERT_TRUE(g);
    // The accumulator's step is the product of both operand scales, so without input 1 it cannot
    // be worked out. The snapshot is taken after this cut, so that it compares the run alone.
    ASSERT_EQ(g.graph->remove_edge(*g["b"], 0, *g["op"], 1), ZUN_NN_SUCCESS);
    const std::string before = zun_test_snapshot(*g.graph);
    EXPECT_EQ(f_.run(g), ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(zun_test::has_text(f_.log, "Missing tensor on node op (id: 2)")) << f_.log;
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

// An output without consumers cannot be followed by a requantize node.
TEST_F(OutputRequantTest, FailedInsertionEndsThePass) {
    zun_test_graph g = operator_graph(RESHAPE, kIn, grid(ZUN_NN_QUANT_TF8, 0.2f));
    ASSERT_TRUE(g);
    ASSERT_EQ(g.graph->remove_edge(*g["op"], 0, *g["out"], 0), ZUN_NN_SUCCESS);
    // The exact status is left open; the log text identifies the failing step and its node.
    EXPECT_NE(f_.run(g), ZUN_NN_SUCCESS);
    EXPECT_TRUE(zun_test::has_text(f_.log, "Failed to add output requant to node op (id: 2)")) << f_.log;
}

TEST_F(OutputRequantTest, WithoutCompilerGivesFiveBeforeAnyEdit) {
    // This graph calls for both a new record and a node. The unchanged snapshot shows that the
    // error comes before the output's record is overwritten, not just before the node is inserted.
    f_.transform.set_compiler_internal(nullptr);
    zun_test_graph g = operator_graph(RESHAPE, kIn, grid(ZUN_NN_QUANT_TF8, 0.2f));
    ASSERT_TRUE(g);
    const std::string before = zun_test_snapshot(*g.graph);
    EXPECT_EQ(f_.run(g), ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

// ---- recurrent cells ----------------------------------------------------------

const zun_nn_quant kHidden = grid(ZUN_NN_QUANT_TF8, 0.05f, 2);
// The grid expected on a cell's output 2. At this step 32 bits span about -2048 to 2048.
const zun_nn_quant kState = grid(ZUN_NN_QUANT_TF32, std::ldexp(1.0f, -20));  // 9.5367431640625e-07

// in -> cell, cell:k -> outk; output 0 carries kHidden, the others `second`
// and `third`.
zun_test_graph cell_graph(zun_nn_op_type op, const zun_test_tensor_desc& second, const zun_test_tensor_desc& third) {
    // Returns an empty graph when the cell cannot be created or a connection fails, so callers
    // must test the result before using it.
    zun_test_graph g = zun_test_kit_graph();
    zun_test_add_input(g, "in", 0, desc(kHidden));
    zun_nn_node* cell = zun_test_add_op(g, "cell", 1, op, desc(kHidden));
    if (cell == nullptr) {
        return zun_test_graph();
    }
    // The port count comes from the node, so one builder serves cells with two or three outputs;
    // `third` is ignored when there are only two.
    const int outputs = cell->port_count(ZUN_NN_PORT_OUTPUT);
    zun_test_set_output(g, "cell", 1, second);
    if (outputs > 2) {
        zun_test_set_output(g, "cell", 2, third);
    }
    // The statuses are ORed together, so one failed connection is enough to reject the graph. This
    // relies on success being zero.
    int status = zun_test_connect(g, "in", 0, "cell", 0);
    for (int k = 0; k < outputs; ++k) {
        const std::string name = "out" + std::to_string(k);
        zun_test_add_output(g, name, 2 + k);
        status |= zun_test_connect(g, "cell", k, name, 0);
    }
    if (status != ZUN_NN_SUCCESS) {
        return zun_test_graph();
    }
    // The transform skips graphs typed ZUN_NN_GRAPH_FLOAT, so the cell graphs have to be given
    // another type to be processed.
    g.graph->graph_type() = 0;
    return g;
}

zun_nn_tensor* cell_output(const zun_test_graph& g, int k) { return g["cell"]->get_tensor(ZUN_NN_PORT_OUTPUT, k); }

TEST_F(OutputRequantTest, UnquantizedCellOutputsTakeTheirRecordsWithoutNodes) {
    const zun_test_tensor_desc unquantized = {{1, 4}, ZUN_NN_FLOAT32, zun_nn_quant()};
    zun_test_graph g = cell_graph(LSTM_IXO, unquantized, unquantized);
    ASSERT_TRUE(g);
    ASSERT_EQ(f_.run(g), ZUN_NN_SUCCESS);
    EXPECT_TRUE(f_.changed);
    EXPECT_EQ(cell_output(g, 1)->quantization(), kHidden);
    EXPECT_EQ(cell_output(g, 2)->quantization(), kState);
    // The outputs had no record for a consumer to rely on, so nothing has to be converted back.
    // They gain a record while their type stays float, unlike the quantized outputs in the next
    // test.
    EXPECT_EQ(cell_output(g, 1)->get_data_type(), ZUN_NN_FLOAT32);
    EXPECT_EQ(cell_output(g, 2)->get_data_type(), ZUN_NN_FLOAT32);
    EXPECT_EQ(quantize_count(*g.graph), 0u);
}

// Output 1 follows output 0, output 2 goes to the 2^-20 state grid; each
// output's consumer keeps its former record through a requantize node.
TEST_F(OutputRequantTest, QuantizedCellOutputsAreAlignedBehindRequantNodes) {
    const zun_nn_quant second = grid(ZUN_NN_QUANT_TF8, 0.1f);
    const zun_nn_quant third = grid(ZUN_NN_QUANT_TF16, 0.001f);
    for (zun_nn_op_type op : {GRU_IXO, LSTM_IXO}) {
        SCOPED_TRACE(zun_test_op_name(op));
        zun_test_graph g = cell_graph(op, desc(second), desc(third));
        ASSERT_TRUE(g);
        // One fixture serves both operators here; without the reset the flag left by the first
        // would satisfy the check for the second.
        f_.changed = false;
        ASSERT_EQ(f_.run(g), ZUN_NN_SUCCESS);
        EXPECT_TRUE(f_.changed);
        EXPECT_EQ(cell_output(g, 1)->quantization(), kHidden);
        EXPECT_EQ(cell_output(g, 1)->get_data_type(), ZUN_NN_INT8);
        EXPECT_TRUE(is_requant(consumer(g, "cell", 1), "cellrequant_after", 1, second));
        if (g["cell"]->port_count(ZUN_NN_PORT_OUTPUT) > 2) {
            EXPECT_EQ(cell_output(g, 2)->quantization(), kState);
            EXPECT_EQ(cell_output(g, 2)->get_data_type(), ZUN_NN_INT32);
            EXPECT_TRUE(is_requant(consumer(g, "cell", 2), "cellrequant_after", 1, third));
        }
        // Output 0 is the reference the others are aligned to, so its consumer stays directly
        // connected.
        EXPECT_EQ(consumer(g, "cell", 0), g["out0"]);
        EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
    }
}

// The records are those a run leaves on a cell, so this also shows that a second run would find
// nothing to do.
TEST_F(OutputRequantTest, AlignedCellIsLeftAlone) {
    zun_test_graph g = cell_graph(LSTM_IXO, desc(kHidden), desc(kState));
    ASSERT_TRUE(g);
    EXPECT_TRUE(zun_test_accel::leaves_alone(f_.transform, g));
}

TEST_F(OutputRequantTest, CellWithUnquantizedFirstOutputGivesFive) {
    zun_test_graph g = cell_graph(GRU_IXO, desc(kHidden), desc(kHidden));
    ASSERT_TRUE(g);
    // Output 1 already equals kHidden, so the error can only come from the missing reference
    // record. It is erased after building because cell_graph always quantizes output 0.
    cell_output(g, 0)->quantization() = zun_nn_quant();
    EXPECT_EQ(f_.run(g), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(quantize_count(*g.graph), 0u);
}

// ---- reductions ----------------------------------------------------------------

struct reduction_row {
    const char* name;
    // The number written to reduce_type; the table uses 1 for maximum, 2 for minimum, 3 for sum
    // and 4 for product.
    int32_t kind;
    zun_nn_quant produced;
};
void PrintTo(const reduction_row& row, std::ostream* os) { *os << row.name; }

// Input on the 0.5 grid in 8 bits ([-64, 63.5]), output 8 bits at 0.2 with
// offset 3. Four inputs of 63.5 sum to 254 and two of 20 multiply to 400,
// which the input's own record would clamp back to 63.5: a sum stays in 32
// bits on the input's step (254 is 508 steps), a product on the output's
// (400 is 2000 steps). A minimum or a maximum lies in the input's range and
// on its grid and keeps its record.
const reduction_row kReductionRows[] = {
    {"SumStaysOnTheInputStepIn32Bits", 3, grid(ZUN_NN_QUANT_TF32, 0.5f)},
    {"ProductStaysOnTheOutputStepIn32Bits", 4, grid(ZUN_NN_QUANT_TF32, 0.2f)},
    {"MaximumTakesTheInputRecord", 1, kIn},
    {"MinimumTakesTheInputRecord", 2, kIn},
};

class OutputRequantReductionTest : public ::testing::TestWithParam<reduction_row> {
protected:
    zun_test_requant::transform_fixture<zun_nn_graph_transform_output_requant> f_;
};

TEST_P(OutputRequantReductionTest, OutputHoldsWhatTheReductionGives) {
    // The offset of 3 separates this record from each expected one. Even the product, which keeps
    // the step of 0.2, moves to offset 0, so every kind needs a node back to it.
    const zun_nn_quant former = grid(ZUN_NN_QUANT_TF8, 0.2f, 3);
    zun_test_graph g = operator_graph(REDUCE, kIn, former);
    ASSERT_TRUE(g);
    auto* record = zun_test_record<zun_nn_reduce_properties>(g, "op");
    ASSERT_NE(record, nullptr);
    record->reduce_type() = GetParam().kind;
    // The four inputs reduce to one.
    zun_test_accel::out0(g, "op")->shape() = {1, 1};
    ASSERT_EQ(f_.run(g), ZUN_NN_SUCCESS);
    const zun_nn_tensor* out = zun_test_accel::out0(g, "op");
    EXPECT_EQ(out->quantization(), GetParam().produced);
    EXPECT_EQ(out->get_data_type(), GetParam().produced.get_data_type());
    EXPECT_TRUE(is_requant(consumer(g, "op", 0), "oprequant_after", 2, former));
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// The row's name becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Kinds, OutputRequantReductionTest, ::testing::ValuesIn(kReductionRows),
                         [](const auto& info) { return std::string(info.param.name); });

// A mean of 0.5 and three zeros, 0.125, is 0.625 output steps, which the
// input's step would round to 0: the mean keeps the host's record, onto
// which the Q-format pass requantizes from a format of its own.
TEST(OutputRequantMeanTest, KeepsTheOutputRecord) {
    zun_test_requant::transform_fixture<zun_nn_graph_transform_output_requant> f;
    const zun_nn_quant former = grid(ZUN_NN_QUANT_TF8, 0.2f, 3);
    zun_test_graph g = operator_graph(REDUCE, kIn, former);
    ASSERT_TRUE(g);
    zun_test_record<zun_nn_reduce_properties>(g, "op")->reduce_type() = 0;
    zun_test_accel::out0(g, "op")->shape() = {1, 1};
    // Taken after the kind and the shape are set, so that only edits made by the transform would
    // show as a difference.
    const std::string before = zun_test_snapshot(*g.graph);
    ASSERT_EQ(f.run(g), ZUN_NN_SUCCESS);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
    EXPECT_EQ(quantize_count(*g.graph), 0u);
}

}  // namespace
