/*
 * Drives the rules of the apply-quant stage one operator at a time on graphs of a few nodes,
 * checking the status, the records and data types left on tensors, and the exact log lines. A
 * constant's record lives in a table keyed by tensor address, while other tensors carry their own,
 * so a test prepares both places before it calls a handler. Handlers run mostly through logged(),
 * which returns the handler's status and leaves its text for warnings(), errors() and log_. They
 * change graph and table in place, so a later call in a test starts from what the earlier ones
 * left. The routing and non-finite tests enter through apply_default_quant instead, which picks
 * the rule for a node.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "compiler/stages/zun_nn_compiler_apply_quant.h"
#include "ir/nodes/properties/zun_nn_pool_properties.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_refusal.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/common/zun_test_tensors.h"
#include "tests/compiler/stages/zun_test_apply_quant.h"

using namespace zun_test_apply_quant;

namespace {

using zun_test::read_raw;
using strings = std::vector<std::string>;

// Builds the dimension order that a test attaches to an input port. The rules tested here take
// entry 0 as the channel dimension, so {3, 2, 0, 1} means axis 3, and -1 counts back from the
// rank. An empty order is accepted here, as one test needs it to reach a refusal.
zun_nn_shape_annotation annotation(std::vector<int32_t> order) {
    zun_nn_shape_annotation a;
    a.order = std::move(order);
    return a;
}

// Takes the tensor off the port but leaves the port in place, so the node keeps its number of
// inputs and outputs. The rules then meet a port with nothing on it, which is the missing-tensor
// case, as opposed to a node built with fewer ports.
void detach(zun_nn_node& node, zun_nn_port_type type, int index) { node.get_port(type, index)->set_tensor(nullptr); }

// A record whose encoding fields are exactly the given range (nothing is
// re-derived).
zun_nn_quant exact_range(zun_nn_quant_type type, float fmin, float fmax) {
    // The concat rule joins fmin and fmax of its inputs, so these must reach it unrounded: with -1
    // and 4 kept as given, the expected TF8 scale is exactly 5/255. The offset 0 and scale 1
    // passed here do not describe the range and must not be used as its grid.
    return zun_nn_quant(type, fmin, fmax, true, 0, 1.0f, false);
}

// in(0) -> n(1) -> out(2): one op node of `op` with `inputs` inputs, input 0
// fed by a graph input; more inputs are left to each test.
zun_test_graph single_node(zun_nn_op_type op, int inputs = -1) {
    // The default of -1 names no input count; the concat tests pass 2 or 1 because the count
    // itself matters to them. Ids 0 to 2 are taken, so nodes added through feed use 5, 6 or 10 and
    // up.
    return zun_test_build("single", {{"in", 0, INPUT_NODE}, {"n", 1, OP_NODE, inputs, op}, {"out", 2, OUTPUT_NODE}},
                          {{"in", 0, "n", 0}, {"n", 0, "out", 0}});
}

// Adds a node with an output tensor and joins it to input `input` of n.
zun_nn_tensor& feed(zun_test_graph& g, const char* name, int32_t id, zun_nn_node_type type, int input) {
    // Uses EXPECT because the ASSERT macros return without a value and so do not compile in a
    // function that returns a reference. A failed step is recorded and the lookup still runs. The
    // address of the returned tensor serves as its key in the table.
    EXPECT_NE(zun_test_add_node(g, name, id, type), nullptr);
    EXPECT_EQ(zun_test_connect(g, name, 0, "n", input), ZUN_NN_SUCCESS);
    return output(g, name);
}

// ---------------------------------------------------------------- same-io

class SameIoTest : public ApplyQuantTest {};

// The data type follows from the copied record: TF8 makes the output INT8. The change is logged as
// an override even though the output had no record before.
TEST_F(SameIoTest, UntypedOutputTakesInputRecord) {
    zun_test_graph g = single_node(NOP);
    ASSERT_TRUE(g);
    set_tensor(output(g, "in"), ZUN_NN_INT8, {4}, tf8(0.5f));
    table t;
    EXPECT_EQ(logged([&] { return stage()->handle_same_io_quant_nodes(*g["n"], t); }), ZUN_NN_SUCCESS);
    EXPECT_EQ(output(g, "n").quantization(), tf8(0.5f));
    EXPECT_EQ(output(g, "n").get_data_type(), ZUN_NN_INT8);
    EXPECT_EQ(warnings(), strings{"WARNING: Overriding quant: n:0"});
}

// A record already on the output wins over the input's: TF16 at 0.1 is neither replaced nor
// converted to TF8 at 0.5, and the absence of a warning shows that nothing was written.
TEST_F(SameIoTest, TypedOutputIsKept) {
    zun_test_graph g = single_node(NOP);
    ASSERT_TRUE(g);
    set_tensor(output(g, "in"), ZUN_NN_INT8, {4}, tf8(0.5f));
    set_tensor(output(g, "n"), ZUN_NN_INT16, {4}, tf16(0.1f));
    table t;
    EXPECT_EQ(logged([&] { return stage()->handle_same_io_quant_nodes(*g["n"], t); }), ZUN_NN_SUCCESS);
    EXPECT_EQ(output(g, "n").quantization(), tf16(0.1f));
    EXPECT_TRUE(warnings().empty());
}

// A constant input is read from the table, never from its own record.
TEST_F(SameIoTest, ConstantInputReadsItsTableEntry) {
    zun_test_graph g = zun_test_build("c", {{"k", 0, CONSTANT_NODE}, {"n", 1, OP_NODE, -1, RESHAPE}},
                                      {{"k", 0, "n", 0}});
    ASSERT_TRUE(g);
    // The tensor's own record of 9.0 is a decoy. If the rule read it, the first call would succeed
    // with that scale instead of reporting a missing table entry.
    zun_nn_tensor& k = set_tensor<float>(output(g, "k"), ZUN_NN_FLOAT32, {1}, tf8(9.0f), {1.0f});
    auto s = stage();
    table t;
    EXPECT_EQ(logged([&] { return s->handle_same_io_quant_nodes(*g["n"], t); }), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(errors(), strings{"ERROR: Quantization not found for constant input: k:0"});

    // Adding the entry is enough for the same node to succeed, so the failed call left nothing
    // behind that blocks a second one. The output becomes INT16 because the entry is TF16,
    // whatever the constant's FLOAT32 data.
    t[&k] = tf16(0.25f);
    EXPECT_EQ(logged([&] { return s->handle_same_io_quant_nodes(*g["n"], t); }), ZUN_NN_SUCCESS);
    EXPECT_EQ(output(g, "n").quantization(), tf16(0.25f));
    EXPECT_EQ(output(g, "n").get_data_type(), ZUN_NN_INT16);
}

// Outputs are handled in order; a missing one stops the rule, earlier ones
// keep their change.
TEST_F(SameIoTest, MissingOutputTensorStopsAfterEarlierOutputs) {
    zun_test_graph g = zun_test_empty_graph();
    ASSERT_NE(zun_test_add_node(g, "in", 0, INPUT_NODE), nullptr);
    // One input and two outputs, built by hand because single_node has no parameter for the number
    // of outputs. Output 0 keeps its tensor and output 1 loses it below, which makes the order of
    // handling visible.
    ASSERT_NE(zun_test_add_node(g, "n", 1, OP_NODE, NOP, 1, 2), nullptr);
    ASSERT_EQ(zun_test_connect(g, "in", 0, "n", 0), ZUN_NN_SUCCESS);
    set_tensor(output(g, "in"), ZUN_NN_INT8, {4}, tf8(0.5f));
    detach(*g["n"], ZUN_NN_PORT_OUTPUT, 1);
    table t;
    EXPECT_EQ(logged([&] { return stage()->handle_same_io_quant_nodes(*g["n"], t); }), ZUN_NN_ERR_INVALID);
    // Output 0 has its new record although the call failed. A caller that sees the error must not
    // assume that the node is unchanged.
    EXPECT_EQ(output(g, "n").quantization(), tf8(0.5f));

    detach(*g["n"], ZUN_NN_PORT_INPUT, 0);
    EXPECT_EQ(logged([&] { return stage()->handle_same_io_quant_nodes(*g["n"], t); }), ZUN_NN_ERR_INVALID);
}

// ---------------------------------------------------------------- maxpool

TEST_F(ApplyQuantTest, MaxpoolPadsWithTheInputMinimumOnlyWithAFile) {
    zun_test_graph g = single_node(MAXPOOL);
    ASSERT_TRUE(g);
    set_tensor(output(g, "in"), ZUN_NN_INT8, {1, 1, 4, 4}, zun_nn_quant(ZUN_NN_QUANT_TF8, -2.0f, 2.0f, true, false));
    // The padding value sits in the pool-specific properties behind a general pointer. The cast
    // yields null for another property type, so the assertion must come before the first use of
    // record.
    auto* record = dynamic_cast<zun_nn_pool_properties*>(g["n"]->properties());
    ASSERT_NE(record, nullptr);
    table t;

    EXPECT_EQ(logged([&] { return stage()->handle_maxpool_node(*g["n"], t); }), ZUN_NN_SUCCESS);
    // The fill of 0 lies inside the input's range of about [-2, 2], so without a path it stays as
    // it is. The path given next makes the rule replace even such a fill.
    EXPECT_EQ(record->padding().value, 0.0f);
    EXPECT_EQ(output(g, "n").quantization(), output(g, "in").quantization());

    // The path is only a switch here: nothing is read.
    EXPECT_EQ(logged([&] { return stage("enc.json")->handle_maxpool_node(*g["n"], t); }), ZUN_NN_SUCCESS);
    // Compared with the stored fmin and not with -2, because the two differ slightly: a step of
    // 4/255 puts -2 at -127.5 steps, and an integer offset cannot place the grid's start there.
    EXPECT_EQ(record->padding().value, output(g, "in").quantization().encoding.fmin);

    // Without properties there is no padding to set, and the rule reports an error instead of
    // skipping that step. The record pointer is not read after this.
    g["n"]->set_properties(nullptr);
    EXPECT_EQ(logged([&] { return stage("enc.json")->handle_maxpool_node(*g["n"], t); }), ZUN_NN_ERR_INVALID);
}

// A host's max pool pads with the lowest float (no padded tap wins): without
// a file too, that fill is put on the lowest value of the input's grid, so
// that the layer stores it without saturating. A fill within the range is a
// value of its own and stays.
TEST_F(ApplyQuantTest, MaxpoolFillBelowTheInputRangeTakesItsMinimum) {
    // Three steps on one node. The handler writes the fill in place, so a step must set the value
    // it wants to test before calling, or it would see the result of the step before.
    zun_test_graph g = single_node(MAXPOOL);
    ASSERT_TRUE(g);
    // TF8 over [-2, 2]: the grid starts at about -2.
    set_tensor(output(g, "in"), ZUN_NN_INT8, {1, 1, 4, 4}, zun_nn_quant(ZUN_NN_QUANT_TF8, -2.0f, 2.0f, true, false));
    auto* record = dynamic_cast<zun_nn_pool_properties*>(g["n"]->properties());
    ASSERT_NE(record, nullptr);
    const float fmin = output(g, "in").quantization().encoding.fmin;
    // Checks the premise of the second step: -1 tests a fill within the range only if the grid
    // really starts below it.
    ASSERT_LT(fmin, -1.9f);
    table t;

    record->padding().value = std::numeric_limits<float>::lowest();
    EXPECT_EQ(logged([&] { return stage()->handle_maxpool_node(*g["n"], t); }), ZUN_NN_SUCCESS);
    EXPECT_EQ(record->padding().value, fmin);

    // Lies above fmin, so raising it to the minimum would change a fill that the grid can already
    // represent.
    record->padding().value = -1.0f;
    EXPECT_EQ(logged([&] { return stage()->handle_maxpool_node(*g["n"], t); }), ZUN_NN_SUCCESS);
    EXPECT_EQ(record->padding().value, -1.0f);

    // An unquantized input has no grid to fall below.
    set_tensor(output(g, "in"), ZUN_NN_FLOAT32, {1, 1, 4, 4}, zun_nn_quant());
    // The second step left -1 here, so the lowest float has to be put back. It now survives
    // because, with no record on the input, there is no fmin to compare it with.
    record->padding().value = std::numeric_limits<float>::lowest();
    EXPECT_EQ(logged([&] { return stage()->handle_maxpool_node(*g["n"], t); }), ZUN_NN_SUCCESS);
    EXPECT_EQ(record->padding().value, std::numeric_limits<float>::lowest());
}

// ---------------------------------------------------------------- conv-like

class ConvRuleTest : public ApplyQuantTest {
protected:
    // Finds the node by the name conv, so a graph built for these tests must use that name
    // whatever its operator; the MATMUL and DECONV graphs do so too.
    int run(const zun_test_graph& g, table& t) {
        return logged([&] { return stage()->handle_conv_like_nodes(*g["conv"], t); });
    }
};

// The entry already equals the scale the rule derives, input 0.5 x weight 0.25 = 0.125, so it is
// left alone and no override is logged. The output would otherwise take the TF32 bias record, but
// its own TF8 record stays.
TEST_F(ConvRuleTest, EqualBiasAndTypedOutputAreKept) {
    zun_test_graph g = conv_graph();
    ASSERT_TRUE(g);
    set_tensor(output(g, "conv"), ZUN_NN_INT8, {1, 2, 4, 4}, tf8(1.0f));
    table t = {{&output(g, "w"), tf8(0.25f)}, {&output(g, "b"), tf32(0.125f)}};
    EXPECT_EQ(run(g, t), ZUN_NN_SUCCESS);
    EXPECT_EQ(t.at(&output(g, "b")), tf32(0.125f));
    EXPECT_EQ(output(g, "conv").quantization(), tf8(1.0f));
    EXPECT_TRUE(warnings().empty());
}

// The bias scale is input scale x weight scale, so without the weight's entry there is nothing to
// derive it from. The rule stops with an error that names the weight and does not fall back to a
// default scale.
TEST_F(ConvRuleTest, ConstantWeightNeedsAnEntry) {
    zun_test_graph g = conv_graph();
    ASSERT_TRUE(g);
    table t;
    EXPECT_EQ(run(g, t), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(errors(), strings{"ERROR: Quantization not found for constant weight: w:0"});
}

// The weight is a graph input, so the empty table is not a missing weight entry here. Nothing
// feeds input 2, the port where the conv-like rule looks for the bias.
TEST_F(ConvRuleTest, MatmulWithoutBiasInputFails) {
    zun_test_graph g = zun_test_build("mm",
                                      {{"in", 0, INPUT_NODE}, {"w", 1, INPUT_NODE}, {"conv", 2, OP_NODE, -1, MATMUL}},
                                      {{"in", 0, "conv", 0}, {"w", 0, "conv", 1}});
    ASSERT_TRUE(g);
    table t;
    EXPECT_EQ(run(g, t), ZUN_NN_ERR_INVALID);
}

// Per-channel weight scales 0.25 and 0.5 under input scale 0.5.
class PerChannelBiasTest : public ConvRuleTest {
protected:
    // Turns a per-tensor record into a per-channel one along axis 0. The scale of 1.0 it starts
    // from must not show up in any result: the expected bias scales come from the channel list,
    // 0.5 x 0.25 = 0.125 and 0.5 x 0.5 = 0.25.
    zun_nn_quant weight_record() const {
        zun_nn_quant w = tf8(1.0f);
        w.per_channel = true;
        w.axis = 0;
        w.channel_encodings = {tf8(0.25f).encoding, tf8(0.5f).encoding};
        return w;
    }
    // The annotation goes on input 2, the bias, because the rule takes the bias's channel axis
    // from there and not from the weight's axis. A graph that failed to build is returned
    // untouched, so that the caller's ASSERT_TRUE reports it.
    zun_test_graph graph(zun_nn_op_type op, const zun_nn_shape_annotation& bias_annotation) const {
        zun_test_graph g = conv_graph(op);
        if (g) {
            g["conv"]->set_shape_annotation(ZUN_NN_PORT_INPUT, 2, bias_annotation);
        }
        return g;
    }
};

TEST_F(PerChannelBiasTest, OneBiasChannelPerWeightChannel) {
    zun_test_graph g = graph(CONV2D, annotation({0}));
    ASSERT_TRUE(g);
    table t = {{&output(g, "w"), weight_record()}};
    EXPECT_EQ(run(g, t), ZUN_NN_SUCCESS) << log_;
    const zun_nn_quant& bias = t.at(&output(g, "b"));
    EXPECT_EQ(bias.type, ZUN_NN_QUANT_TF32);
    EXPECT_TRUE(bias.is_signed);
    EXPECT_TRUE(bias.per_channel);
    EXPECT_EQ(bias.axis, 0);
    // The per-tensor encoding stays at its default once per_channel is set. Code that reads
    // encoding.scale from such a record gets that default and not a usable scale; the real ones
    // are in channel_encodings.
    EXPECT_EQ(bias.encoding, zun_nn_quant_tf());
    ASSERT_EQ(bias.channel_encodings.size(), 2u);
    EXPECT_EQ(bias.channel_encodings[0], tf32(0.125f).encoding);
    EXPECT_EQ(bias.channel_encodings[1], tf32(0.25f).encoding);
    // The untyped output takes the bias record whole, channel list and axis included, so that the
    // accumulator and the bias added to it share one scale per channel.
    EXPECT_EQ(output(g, "conv").quantization(), bias);
    EXPECT_EQ(output(g, "conv").get_data_type(), ZUN_NN_INT32);
}

// A negative entry counts from the end of the bias's shape.
TEST_F(PerChannelBiasTest, NegativeAnnotationEntryCountsFromTheEnd) {
    // The bias has one dimension, so -1 becomes 1 - 1 = 0. The stored axis is the resolved one,
    // which means that readers of the entry need not handle negative values.
    zun_test_graph g = graph(DECONV, annotation({-1}));
    ASSERT_TRUE(g);
    table t = {{&output(g, "w"), weight_record()}};
    EXPECT_EQ(run(g, t), ZUN_NN_SUCCESS) << log_;
    EXPECT_EQ(t.at(&output(g, "b")).axis, 0);
}

// An empty annotation names no channel dimension: refused, not read.
TEST_F(PerChannelBiasTest, EmptyBiasAnnotationIsRefused) {
    // The refusal comes before the output is written, so the output is still without a record
    // afterwards.
    zun_test_graph g = graph(CONV2D, annotation({}));
    ASSERT_TRUE(g);
    table t = {{&output(g, "w"), weight_record()}};
    EXPECT_EQ(run(g, t), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(errors(), strings{"ERROR: No channel dimension for per-channel bias: b:0"});
    EXPECT_EQ(output(g, "conv").quantization().type, ZUN_NN_QUANT_NONE);
}

// The weight entry and the bias annotation are both well formed here, so the operator alone causes
// the refusal. That is why the status is UNSUPPORTED and not INVALID, which the tests use for
// missing or malformed data.
TEST_F(PerChannelBiasTest, FullyConnectedTakesNoPerChannelWeight) {
    zun_test_graph g = graph(FULLY_CONNECTED, annotation({0}));
    ASSERT_TRUE(g);
    table t = {{&output(g, "w"), weight_record()}};
    EXPECT_EQ(run(g, t), ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_EQ(output(g, "conv").quantization().type, ZUN_NN_QUANT_NONE);
    EXPECT_EQ(errors(), strings{"ERROR: node conv (FULLY_CONNECTED) refused: per-channel weights are taken by "
                                "convolutions only; give w:0 one per-tensor encoding"});
}

// The accumulator check: S = ceil(log2(product of the weight's extents after
// the first)) + bits(input) + bits(weight) against the 32-bit accumulator.
struct accum_case {
    const char* name;
    // Extents can be zero, negative or huge because the weight is a graph input in this test, so
    // no data has to exist for them.
    zun_nn_tensor_shape weight_shape;
    // The record type supplies the bit count in the sum: 8 for TF8, 16 for TF16 and 32 for TF32.
    zun_nn_quant_type in_type;
    zun_nn_quant_type w_type;
    int warned;  // the S in the warning, or 0 for none
};
// GoogleTest finds this overload through the argument's type and prints the row's name in a
// failure message instead of the struct's raw bytes.
void PrintTo(const accum_case& c, std::ostream* os) { *os << c.name; }

// A warning needs a sum above 32, not equal to it. 65536 terms give 16 + 8 + 8 = 32 and stay
// silent, while 576 terms with a TF16 input give 10 + 16 + 8 = 34. A rank-one weight has an empty
// product of 1, so 0 + 32 + 8 = 40. The huge extents multiply to about 2^93, which is held at 64
// bits: 64 + 8 + 8 = 80.
const accum_case kAccumCases[] = {
    // 64 x 3 x 3 = 576 terms: 10 bits.
    {"eight_bit_sums_fit", {8, 64, 3, 3}, ZUN_NN_QUANT_TF8, ZUN_NN_QUANT_TF8, 0},
    {"sixteen_bit_input_overflows", {8, 64, 3, 3}, ZUN_NN_QUANT_TF16, ZUN_NN_QUANT_TF8, 34},
    // 2^16 terms need exactly 16 bits; one more term needs 17.
    {"power_of_two_terms_fit", {1, 65536}, ZUN_NN_QUANT_TF8, ZUN_NN_QUANT_TF8, 0},
    {"one_term_more", {1, 65537}, ZUN_NN_QUANT_TF16, ZUN_NN_QUANT_TF8, 41},
    {"rank_one_weight_is_one_term", {70000}, ZUN_NN_QUANT_TF32, ZUN_NN_QUANT_TF8, 40},
    // Products below 1 give no warning (no logarithm of 0 or of a negative).
    {"zero_extent", {8, 0, 3, 3}, ZUN_NN_QUANT_TF32, ZUN_NN_QUANT_TF32, 0},
    {"negative_extent", {8, -1, 3, 3}, ZUN_NN_QUANT_TF32, ZUN_NN_QUANT_TF32, 0},
    // A product beyond 64 bits counts as 64 bits, without overflow.
    {"huge_extents", {1, 2147483647, 2147483647, 2147483647}, ZUN_NN_QUANT_TF8, ZUN_NN_QUANT_TF8, 80},
};

class AccumulatorCheck : public ConvRuleTest, public ::testing::WithParamInterface<accum_case> {};

// The check advises and does not refuse: the rule succeeds in the warned rows as well, so a caller
// learns of a possible saturation from the log alone.
TEST_P(AccumulatorCheck, WarnsWhenTheSumsMayNotFit) {
    const accum_case& c = GetParam();
    // The weight is a graph input here: no data needed for its shape. The
    // bias is constant data, as the rule requires.
    zun_test_graph g = zun_test_build("acc",
                                      {{"in", 0, INPUT_NODE},
                                       {"w", 1, INPUT_NODE},
                                       {"b", 2, CONSTANT_NODE},
                                       {"conv", 3, OP_NODE, -1, CONV2D}},
                                      {{"in", 0, "conv", 0}, {"w", 0, "conv", 1}, {"b", 0, "conv", 2}});
    ASSERT_TRUE(g);
    // The data type stays FLOAT32 while the record type varies by row. The expected sums change
    // with the row, so the bit counts must come from the records and not from the tensors' data
    // types.
    set_tensor(output(g, "in"), ZUN_NN_FLOAT32, {1}, record(c.in_type, 0.5f));
    set_tensor(output(g, "w"), ZUN_NN_FLOAT32, c.weight_shape, record(c.w_type, 0.25f));
    set_tensor<float>(output(g, "b"), ZUN_NN_FLOAT32, {1}, zun_nn_quant(), {0.0f});
    table t;
    ASSERT_EQ(run(g, t), ZUN_NN_SUCCESS);
    // Picks out the lines of this check, since the rule can log other warnings in the same call,
    // such as the one for a bias entry it fills in.
    const strings lines = zun_test_lines_with(log_, "MAC accumulator");
    if (c.warned == 0) {
        EXPECT_TRUE(lines.empty()) << log_;
    } else {
        // The comparison covers the whole line, including the blank that the message leaves after
        // the number.
        EXPECT_EQ(lines, strings{"WARNING: apply_noxel : warning MAC accumulator may saturate in HW! " +
                                 std::to_string(c.warned) + " "});
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, AccumulatorCheck, ::testing::ValuesIn(kAccumCases), zun_test_row_name());

// ---------------------------------------------------------------- recurrent

// LSTM with every input: in (TF8 0.5), input weights wi (entry TF8 0.25),
// recurrent weights wr (entry TF8 0.125), biases b and rb, initial states h
// and c (constants); output 0 TF8 0.1.
class RecurrentRuleTest : public ApplyQuantTest {
protected:
    void SetUp() override {
        ApplyQuantTest::SetUp();
        g_ = single_node(LSTM);
        ASSERT_TRUE(g_);
        set_tensor(output(g_, "in"), ZUN_NN_INT8, {1, 1, 4}, tf8(0.5f));
        // The position in this array fixes the LSTM input: names[i] goes to input i + 1 and gets
        // id 10 + i. So wi is 1, wr 2, b 3, rb 4, h 5 and c 6; reordering the names would rewire
        // the node, and tests below detach inputs by these numbers.
        const char* names[] = {"wi", "wr", "b", "rb", "h", "c"};
        for (int i = 0; i < 6; ++i) {
            zun_nn_tensor& t = feed(g_, names[i], 10 + i, CONSTANT_NODE, i + 1);
            set_tensor<float>(t, ZUN_NN_FLOAT32, {1}, zun_nn_quant(), {1.0f});
        }
        set_tensor(output(g_, "n"), ZUN_NN_INT8, {1, 1, 4}, tf8(0.1f));
        // The two weights alone get entries. The rule has to supply the other four, and the
        // missing-entry test removes one of these two again.
        table_ = {{&output(g_, "wi"), tf8(0.25f)}, {&output(g_, "wr"), tf8(0.125f)}};
    }
    int run() { return logged([&] { return stage()->handle_recurrent_nodes(*g_["n"], table_); }); }

    zun_test_graph g_;
    table table_;
};

// The input bias uses input x input weight, 0.5 x 0.25 = 0.125, and the recurrent bias uses output
// x recurrent weight, 0.1 x 0.125 = 0.0125. The hidden state takes the output's record as it
// stands, and the cell state takes the fixed accumulator scale. The expected scales are written as
// products so that they match exactly in float.
TEST_F(RecurrentRuleTest, BiasesAndInitialStates) {
    ASSERT_EQ(run(), ZUN_NN_SUCCESS) << log_;
    EXPECT_EQ(table_.at(&output(g_, "b")), tf32(0.5f * 0.25f));
    EXPECT_EQ(table_.at(&output(g_, "rb")), tf32(0.1f * 0.125f));
    EXPECT_EQ(table_.at(&output(g_, "h")), tf8(0.1f));
    EXPECT_EQ(table_.at(&output(g_, "c")), tf32(kAccumScale));
    // The order of the lines is checked too. The extra parentheses keep the commas of the braced
    // list from being read as separate macro arguments.
    EXPECT_EQ(warnings(), (strings{"WARNING: Overriding RNN bias tensor quant: b:0",
                                   "WARNING: Overriding RNN recurrent bias tensor quant: rb:0",
                                   "WARNING: Overriding RNN initial hidden tensor quant: h:0",
                                   "WARNING: Overriding RNN initial cell tensor quant: c:0"}));
    // Entries that already agree are not rewritten.
    EXPECT_EQ(run(), ZUN_NN_SUCCESS);
    // The first call logged four warnings, so an empty list also relies on logged() not carrying
    // text over from one call to the next.
    EXPECT_TRUE(warnings().empty());
}

// With output 0 gone the rule takes the output record from output 1, and the hidden state shows
// which one was used: 0.2 instead of 0.1.
TEST_F(RecurrentRuleTest, OutputRecordFallsBackToOutputOne) {
    set_tensor(output(g_, "n", 1), ZUN_NN_INT8, {1, 1, 4}, tf8(0.2f));
    detach(*g_["n"], ZUN_NN_PORT_OUTPUT, 0);
    ASSERT_EQ(run(), ZUN_NN_SUCCESS) << log_;
    EXPECT_EQ(table_.at(&output(g_, "h")), tf8(0.2f));
}

// With outputs 0 and 1 gone, output 2 is the one left, and the rule says so by name. Once that is
// detached as well, the call still fails but logs no error line, so the status is then the only
// sign.
TEST_F(RecurrentRuleTest, CellOutputAloneIsRefused) {
    detach(*g_["n"], ZUN_NN_PORT_OUTPUT, 0);
    detach(*g_["n"], ZUN_NN_PORT_OUTPUT, 1);
    EXPECT_EQ(run(), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(errors(), strings{"ERROR: output_c only is not supported! lstm node: n"});
    detach(*g_["n"], ZUN_NN_PORT_OUTPUT, 2);
    EXPECT_EQ(run(), ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(errors().empty());
}

// The input weight's entry is still present, so the failure belongs to the recurrent bias, whose
// scale needs the weight wr.
TEST_F(RecurrentRuleTest, RecurrentBiasNeedsRecurrentWeightEntry) {
    table_.erase(&output(g_, "wr"));
    EXPECT_EQ(run(), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(errors(), strings{"ERROR: Quantization not found for weight: wr:0"});
}

// Initial states that are not constant and absent biases get no entry.
TEST_F(RecurrentRuleTest, OnlyPresentBiasesAndConstantStates) {
    // Inputs 3 and 4 are b and rb. Both biases are optional: the rule skips a missing one instead
    // of failing.
    for (int input : {3, 4}) {
        detach(*g_["n"], ZUN_NN_PORT_INPUT, input);
    }
    // Freeing the data is enough to make these states count as not constant, although constant
    // nodes still produce them. The rule therefore goes by the stored data and not by the kind of
    // node.
    output(g_, "h").free_storage();
    output(g_, "c").free_storage();
    ASSERT_EQ(run(), ZUN_NN_SUCCESS) << log_;
    // The two weight entries set up beforehand are all that remains, so nothing was added for the
    // absent biases or the emptied states.
    EXPECT_EQ(table_.size(), 2u);
    EXPECT_TRUE(warnings().empty());
}

// ---------------------------------------------------------------- batch norm, prelu, argmax

TEST_F(ApplyQuantTest, BatchnormParametersTakeTheAccumulatorScale) {
    // Neither parameter is given data, as the rule only writes table entries. Both scales are the
    // same constant and do not depend on the input's record, which is not set here either.
    zun_test_graph g = single_node(BATCHNORM);
    ASSERT_TRUE(g);
    zun_nn_tensor& scale = feed(g, "scale", 5, CONSTANT_NODE, 1);
    zun_nn_tensor& bias = feed(g, "bias", 6, CONSTANT_NODE, 2);
    table t;
    EXPECT_EQ(logged([&] { return stage()->handle_bn(*g["n"], t); }), ZUN_NN_SUCCESS);
    EXPECT_EQ(t, (table{{&scale, tf32(kAccumScale)}, {&bias, tf32(kAccumScale)}}));
    // Pins the constant to a number, 2^-20, so that a changed kAccumScale fails here even though
    // the comparison above would follow it.
    EXPECT_FLOAT_EQ(t.at(&scale).encoding.scale, 9.536743e-07f);
    EXPECT_EQ(warnings(), (strings{"WARNING: Overriding Batchnorm scale quant: scale:0",
                                   "WARNING: Overriding Batchnorm bias quant: bias:0"}));

    // Both parameters are required: a missing bias is an error here, whereas the recurrent rule
    // skips one.
    detach(*g["n"], ZUN_NN_PORT_INPUT, 2);
    EXPECT_EQ(logged([&] { return stage()->handle_bn(*g["n"], t); }), ZUN_NN_ERR_INVALID);
}

// The rule removes the slope's entry instead of replacing it, so no table record applies to it
// afterwards. A second call finds no entry and succeeds silently, so the rule can be run again. A
// missing slope tensor, in contrast, is an error.
TEST_F(ApplyQuantTest, PreluSlopeKeepsItsOwnData) {
    zun_test_graph g = single_node(PRELU);
    ASSERT_TRUE(g);
    zun_nn_tensor& slope = feed(g, "slope", 5, CONSTANT_NODE, 1);
    table t = {{&slope, tf8(0.5f)}};
    EXPECT_EQ(logged([&] { return stage()->handle_prelu_node(*g["n"], t); }), ZUN_NN_SUCCESS);
    EXPECT_TRUE(t.empty());
    EXPECT_EQ(warnings(), strings{"WARNING: Removing quant on: slope:0"});
    EXPECT_EQ(logged([&] { return stage()->handle_prelu_node(*g["n"], t); }), ZUN_NN_SUCCESS);
    EXPECT_TRUE(warnings().empty());

    detach(*g["n"], ZUN_NN_PORT_INPUT, 1);
    EXPECT_EQ(logged([&] { return stage()->handle_prelu_node(*g["n"], t); }), ZUN_NN_ERR_INVALID);
}

// The output's TF8 record is replaced here, unlike in the same-io and conv rules, which keep a
// typed output. A scale of 1 makes the stored integer the index itself; at 0.5, index 3 would be
// stored as 6.
TEST_F(ApplyQuantTest, ArgmaxOutputIsAThirtyTwoBitIndex) {
    zun_test_graph g = single_node(ARGMAX);
    ASSERT_TRUE(g);
    set_tensor(output(g, "n"), ZUN_NN_FLOAT32, {1}, tf8(0.5f));
    EXPECT_EQ(logged([&] { return stage()->handle_argmax_node(*g["n"]); }), ZUN_NN_SUCCESS);
    EXPECT_EQ(output(g, "n").quantization(), tf32(1.0f));
    EXPECT_EQ(output(g, "n").get_data_type(), ZUN_NN_INT32);
    EXPECT_EQ(warnings(), strings{"WARNING: Overriding output tensor quantization for argmax/min node: n"});

    detach(*g["n"], ZUN_NN_PORT_OUTPUT, 0);
    EXPECT_EQ(logged([&] { return stage()->handle_argmax_node(*g["n"]); }), ZUN_NN_ERR_INVALID);
}

// ---------------------------------------------------------------- pow

TEST_F(ApplyQuantTest, PowConstantTakesAPowerOfTwoScaleOnTheWidestType) {
    zun_test_graph g = single_node(POW);
    ASSERT_TRUE(g);
    // The type for the constant comes from this input: TF16 here, hence the INT16 limit of 32767
    // in the calculation below.
    set_tensor(output(g, "in"), ZUN_NN_INT16, {1}, tf16(0.01f));
    zun_nn_tensor& exponent = feed(g, "e", 5, CONSTANT_NODE, 1);
    set_tensor<float>(exponent, ZUN_NN_FLOAT32, {1}, zun_nn_quant(), {2.0f});
    table t;
    ASSERT_EQ(logged([&] { return stage()->handle_pow_node(*g["n"], t); }), ZUN_NN_SUCCESS) << log_;
    // Range [2, 2] on INT16: q = floor(log2(32767 / 2)) = 13.
    EXPECT_EQ(t.at(&exponent), tf16(1.0f / 8192.0f));
    // The result goes to the table alone. The constant's own record and the output's stay empty,
    // so a caller must not expect this rule to type the output.
    EXPECT_EQ(exponent.quantization().type, ZUN_NN_QUANT_NONE);
    EXPECT_EQ(output(g, "n").quantization().type, ZUN_NN_QUANT_NONE);
}

// Without a quantized non-constant input the type stays NONE (FLOAT32), for
// which there is no power-of-two scale.
TEST_F(ApplyQuantTest, PowWithoutQuantizedInputFails) {
    zun_test_graph g = single_node(POW);
    ASSERT_TRUE(g);
    zun_nn_tensor& exponent = feed(g, "e", 5, CONSTANT_NODE, 1);
    set_tensor<float>(exponent, ZUN_NN_FLOAT32, {1}, zun_nn_quant(), {2.0f});
    table t;
    EXPECT_EQ(logged([&] { return stage()->handle_pow_node(*g["n"], t); }), ZUN_NN_ERR_INVALID);
    // The failure leaves no half-made entry behind for the exponent.
    EXPECT_TRUE(t.empty());

    detach(*g["n"], ZUN_NN_PORT_INPUT, 1);
    EXPECT_EQ(logged([&] { return stage()->handle_pow_node(*g["n"], t); }), ZUN_NN_ERR_INVALID);
}

// ---------------------------------------------------------------- concat

struct concat_case {
    const char* name;
    zun_nn_quant a;
    zun_nn_quant b;
    int status;
    // For a refused row this is NONE, which shows that no partly built record was stored on the
    // output.
    zun_nn_quant_type type;  // of the output afterwards
    float scale;             // expected output scale (NaN: not checked)
    int offset;
};
void PrintTo(const concat_case& c, std::ostream* os) { *os << c.name; }

// NaN compares unequal to everything, itself included, so the test has to detect this marker with
// std::isnan and not with ==.
const float kNoScale = std::nanf("");

// In the refused TF64 row, -1 lies a fifth of the way into [-1, 4], about 3.7e18 of the 2^64 steps
// below zero. Added to 2^63, about 9.2e18, that leaves the offset of 5.5e18, far beyond 32 bits.
// In the symmetric row the minimum of -4 and 0 and the maximum of 1 and 4 give [-4, 4], so the two
// terms cancel.
const concat_case kConcatCases[] = {
    {"equal_records_pass_through", tf8(0.5f), tf8(0.5f), ZUN_NN_SUCCESS, ZUN_NN_QUANT_TF8, 0.5f, 0},
    // [-1, 1] and [0, 4] give [-1, 4] on TF8: scale 5/255, offset
    // round(-1 / (5/255)) + 128 = -51 + 128.
    {"union_of_ranges", exact_range(ZUN_NN_QUANT_TF8, -1.0f, 1.0f), exact_range(ZUN_NN_QUANT_TF8, 0.0f, 4.0f),
     ZUN_NN_SUCCESS, ZUN_NN_QUANT_TF8, 5.0f / 255.0f, 77},
    // The widest type wins: TF16 over [-1, 4], scale 5/65535, offset
    // round(-1 / (5/65535)) + 32768 = -13107 + 32768.
    {"widest_type", exact_range(ZUN_NN_QUANT_TF8, -1.0f, 1.0f), exact_range(ZUN_NN_QUANT_TF16, 0.0f, 4.0f),
     ZUN_NN_SUCCESS, ZUN_NN_QUANT_TF16, 5.0f / 65535.0f, 19661},
    // The four-bit type (5) outranks TF64 (4): [-1, 4] over 15 steps,
    // offset round(-3) + 8.
    {"four_bit_outranks_tf64", exact_range(ZUN_NN_QUANT_TF64, -1.0f, 1.0f), exact_range(ZUN_NN_QUANT_TF4, 0.0f, 4.0f),
     ZUN_NN_SUCCESS, ZUN_NN_QUANT_TF4, 5.0f / 15.0f, 5},
    // A 64-bit grid over [-1, 4] needs an offset of about 5.5e18: refused,
    // the output keeps no type.
    {"tf64_offset_beyond_32_bits", exact_range(ZUN_NN_QUANT_TF64, -1.0f, 1.0f),
     exact_range(ZUN_NN_QUANT_TF8, 0.0f, 4.0f), ZUN_NN_ERR_INVALID, ZUN_NN_QUANT_NONE, kNoScale, 0},
    // Symmetric about zero the 64-bit grid needs no offset.
    {"tf64_symmetric_range", exact_range(ZUN_NN_QUANT_TF64, -4.0f, 1.0f), exact_range(ZUN_NN_QUANT_TF8, 0.0f, 4.0f),
     ZUN_NN_SUCCESS, ZUN_NN_QUANT_TF64, kNoScale, 0},
};

class ConcatRule : public ApplyQuantTest, public ::testing::WithParamInterface<concat_case> {};

TEST_P(ConcatRule, OutputRecord) {
    const concat_case& c = GetParam();
    zun_test_graph g = single_node(CONCAT, 2);
    ASSERT_TRUE(g);
    // Both inputs are declared INT8 whatever record the row gives them, so the widest type has to
    // come from the records and not from the data types.
    set_tensor(output(g, "in"), ZUN_NN_INT8, {1, 2}, c.a);
    set_tensor(feed(g, "in2", 5, INPUT_NODE, 1), ZUN_NN_INT8, {1, 2}, c.b);
    EXPECT_EQ(logged([&] { return stage()->handle_concat_node(*g["n"]); }), c.status);
    const zun_nn_tensor& out = output(g, "n");
    EXPECT_EQ(out.quantization().type, c.type);
    // Holds for refused rows as well: the output's data type must agree with its record even when
    // that record is empty.
    EXPECT_EQ(out.get_data_type(), out.quantization().get_data_type());
    if (c.status != ZUN_NN_SUCCESS) {
        // One error line is required, but its wording is left open.
        EXPECT_EQ(errors().size(), 1u);
        return;
    }
    if (!std::isnan(c.scale)) {
        EXPECT_FLOAT_EQ(out.quantization().encoding.scale, c.scale);
    }
    EXPECT_EQ(out.quantization().encoding.offset, c.offset);
}

INSTANTIATE_TEST_SUITE_P(Cases, ConcatRule, ::testing::ValuesIn(kConcatCases), zun_test_row_name());

// Input 1 is counted by the node but nothing feeds it. This separates a missing tensor from a node
// with too few inputs, which the last part tests.
TEST_F(ApplyQuantTest, ConcatKeepsATypedOutputAndNeedsTwoInputs) {
    zun_test_graph g = single_node(CONCAT, 2);
    ASSERT_TRUE(g);
    set_tensor(output(g, "in"), ZUN_NN_INT8, {1, 2}, tf8(0.5f));
    set_tensor(output(g, "n"), ZUN_NN_INT16, {1, 2}, tf16(0.5f));
    // Input 1 is missing, but a typed output is settled first.
    EXPECT_EQ(stage()->handle_concat_node(*g["n"]), ZUN_NN_SUCCESS);
    EXPECT_EQ(output(g, "n").quantization(), tf16(0.5f));
    // Clearing the record takes away the early exit, so the rule has to read its inputs and now
    // meets the gap at input 1.
    output(g, "n").quantization() = zun_nn_quant();
    EXPECT_EQ(stage()->handle_concat_node(*g["n"]), ZUN_NN_ERR_INVALID);

    zun_test_graph one = single_node(CONCAT, 1);
    ASSERT_TRUE(one);
    EXPECT_EQ(stage()->handle_concat_node(*one["n"]), ZUN_NN_ERR_INVALID);
}

// ---------------------------------------------------------------- gather

class GatherRuleTest : public ApplyQuantTest {
protected:
    void SetUp() override {
        ApplyQuantTest::SetUp();
        g_ = single_node(GATHER);
        ASSERT_TRUE(g_);
        // The input is typed so that the same-io step at the end of the gather rule has a record
        // to pass on. A tested output record therefore shows whether that step was reached.
        set_tensor(output(g_, "in"), ZUN_NN_INT8, {8}, tf8(0.5f));
    }
    int run() { return logged([&] { return stage()->handle_gather_node(*g_["n"], table_); }); }

    zun_test_graph g_;
    table table_;
};

TEST_F(GatherRuleTest, ConstantShortIndicesAreWidenedInPlace) {
    zun_nn_tensor& idx = feed(g_, "idx", 5, CONSTANT_NODE, 1);
    // The values check the widening itself. -1 must keep its sign, as filling with zeros would
    // turn it into 65535, and 300 needs both of its bytes, as the low one alone would give 44.
    set_tensor<int16_t>(idx, ZUN_NN_INT16, {3}, zun_nn_quant(), {-1, 2, 300});
    ASSERT_EQ(run(), ZUN_NN_SUCCESS) << log_;
    EXPECT_EQ(idx.get_data_type(), ZUN_NN_INT32);
    // Element size and total size must change with the type: three elements of 4 bytes make 12,
    // where the INT16 block had 6. A stale size would make a later reader stop short or misread
    // the block.
    EXPECT_EQ(idx.storage().element_bytes, 4u);
    EXPECT_EQ(idx.storage().byte_size, 12u);
    EXPECT_EQ(read_raw<int32_t>(idx), (std::vector<int32_t>{-1, 2, 300}));
    EXPECT_TRUE(idx.is_const());
    // Then same-io.
    EXPECT_EQ(output(g_, "n").quantization(), tf8(0.5f));
}

// Three INT16 indices in a 4-byte block: refused before anything is read.
TEST_F(GatherRuleTest, ShortIndexBlockIsRefused) {
    zun_nn_tensor& idx = feed(g_, "idx", 5, CONSTANT_NODE, 1);
    set_tensor(idx, ZUN_NN_INT16, {3});
    // Three INT16 elements need 6 bytes and the block has 4, so widening would read past its end.
    // The tensor only borrows this vector, which has to outlive it; the pointer check below shows
    // that the refusal did not swap the block for a new one.
    std::vector<uint8_t> bytes = {1, 0, 2, 0};
    zun_test::borrow_storage(idx, bytes, 0, 4);
    EXPECT_EQ(run(), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(errors(), strings{"ERROR: Gather indices idx:0 do not hold their INT16 elements"});
    EXPECT_EQ(idx.get_data_type(), ZUN_NN_INT16);
    EXPECT_EQ(idx.storage().data, bytes.data());
    EXPECT_EQ(output(g_, "n").quantization().type, ZUN_NN_QUANT_NONE);
}

// INT32 constants are already at the width the layer reads, so data and record both stay as they
// are. Constant indices thus get no position record, unlike computed ones.
TEST_F(GatherRuleTest, OtherConstantIndicesAreLeftAlone) {
    zun_nn_tensor& idx = feed(g_, "idx", 5, CONSTANT_NODE, 1);
    set_tensor<int32_t>(idx, ZUN_NN_INT32, {2}, zun_nn_quant(), {0, 1});
    ASSERT_EQ(run(), ZUN_NN_SUCCESS);
    EXPECT_EQ(read_raw<int32_t>(idx), (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(idx.quantization().type, ZUN_NN_QUANT_NONE);
}

// Indices another node computes (FLOAT32 as built here). A graph input of
// that type would keep it, and is refused (GatherPositionTest).
TEST_F(GatherRuleTest, ComputedIndicesBecomeThirtyTwoBit) {
    zun_nn_tensor& idx = feed(g_, "idx", 5, OP_NODE, 1);
    ASSERT_EQ(run(), ZUN_NN_SUCCESS);
    // A scale of 1 makes the stored integers the positions themselves, so no rescaling can shift
    // an index.
    EXPECT_EQ(idx.quantization(), tf32(1.0f));
    EXPECT_EQ(idx.get_data_type(), ZUN_NN_INT32);
    EXPECT_TRUE(logged_line("WARNING: Overriding quant for gather indices: idx:0"));

    // Without an indices tensor the rule fails, although the output was already typed by the call
    // before.
    detach(*g_["n"], ZUN_NN_PORT_INPUT, 1);
    EXPECT_EQ(run(), ZUN_NN_ERR_INVALID);
}

// Indices that are not constant. A graph input's buffer is handed over at the
// width it is declared with: INT32 and INT64 ones, which the gather layer
// reads, keep it (INT64 ones used to become INT32, read as pairs of halves);
// another declared type is refused, naming node, tensor and both types.
// Indices a node computes, and a graph input of no type, become INT32.
struct position_row {
    const char* name;
    zun_nn_node_type producer;
    zun_nn_data_type type;
    int status;
    // On success this is INT32 or INT64. INT64 keeps its width from either producer, as the last
    // row shows for a computed tensor, while computed INT16 and an input of no type become INT32.
    zun_nn_data_type after;
    zun_nn_quant_type record;  // NONE where refused: the record stays untouched
};
void PrintTo(const position_row& row, std::ostream* os) { *os << row.name; }

class GatherPositionTest : public GatherRuleTest, public ::testing::WithParamInterface<position_row> {};

TEST_P(GatherPositionTest, IndicesKeepTheWidthTheyAreHandedOverAt) {
    const position_row& row = GetParam();
    zun_nn_tensor& idx = feed(g_, "idx", 5, row.producer, 1);
    set_tensor(idx, row.type, {3});
    // The status is asserted because the checks below split into a refused and an accepted branch;
    // with the wrong status they would report misleading differences.
    ASSERT_EQ(run(), row.status) << log_;
    EXPECT_EQ(idx.get_data_type(), row.after);
    if (row.status != ZUN_NN_SUCCESS) {
        EXPECT_EQ(errors(), strings{std::string("ERROR: node n (GATHER) refused: indices idx:0 are a graph input of ") +
                                    zun_nn_refusal::data_type_name(row.type) +
                                    ", which keeps its type; the gather layer reads INT32 or INT64 indices"});
        EXPECT_EQ(idx.quantization().type, ZUN_NN_QUANT_NONE);
        // The refusal comes before the same-io step, so the output is still untyped although the
        // data input has a record to give.
        EXPECT_EQ(output(g_, "n").quantization().type, ZUN_NN_QUANT_NONE);
        return;
    }
    // Positions: step 1, offset 0, on the width kept.
    EXPECT_EQ(idx.quantization(), record(row.record, 1.0f));
    EXPECT_TRUE(logged_line("WARNING: Overriding quant for gather indices: idx:0"));
    EXPECT_EQ(output(g_, "n").quantization(), tf8(0.5f));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, GatherPositionTest,
    ::testing::Values(
        position_row{"graph_input_int32", INPUT_NODE, ZUN_NN_INT32, ZUN_NN_SUCCESS, ZUN_NN_INT32, ZUN_NN_QUANT_TF32},
        position_row{"graph_input_int64", INPUT_NODE, ZUN_NN_INT64, ZUN_NN_SUCCESS, ZUN_NN_INT64, ZUN_NN_QUANT_TF64},
        position_row{"graph_input_int16", INPUT_NODE, ZUN_NN_INT16, ZUN_NN_ERR_INVALID, ZUN_NN_INT16,
                     ZUN_NN_QUANT_NONE},
        position_row{"graph_input_uint8", INPUT_NODE, ZUN_NN_UINT8, ZUN_NN_ERR_INVALID, ZUN_NN_UINT8,
                     ZUN_NN_QUANT_NONE},
        position_row{"graph_input_of_no_type", INPUT_NODE, ZUN_NN_DATA_TYPE_NOT_SET, ZUN_NN_SUCCESS, ZUN_NN_INT32,
                     ZUN_NN_QUANT_TF32},
        position_row{"computed_int16", OP_NODE, ZUN_NN_INT16, ZUN_NN_SUCCESS, ZUN_NN_INT32, ZUN_NN_QUANT_TF32},
        position_row{"computed_int64", OP_NODE, ZUN_NN_INT64, ZUN_NN_SUCCESS, ZUN_NN_INT64, ZUN_NN_QUANT_TF64}),
    [](const ::testing::TestParamInfo<position_row>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- resize

TEST_F(ApplyQuantTest, ResizeScalesAndSizesKeepTheirData) {
    zun_test_graph g = single_node(RESIZE_BILINEAR);
    ASSERT_TRUE(g);
    // Scales go to input 2 and sizes to input 3, and input 1 is left unfed, which the rule
    // accepts.
    zun_nn_tensor& scales = feed(g, "scales", 5, CONSTANT_NODE, 2);
    zun_nn_tensor& sizes = feed(g, "sizes", 6, CONSTANT_NODE, 3);
    table t = {{&scales, tf8(1.0f)}, {&sizes, tf8(1.0f)}};
    EXPECT_EQ(logged([&] { return stage()->handle_resize_node(*g["n"], t); }), ZUN_NN_SUCCESS);
    EXPECT_TRUE(t.empty());
    EXPECT_EQ(warnings(), (strings{"WARNING: Removing quant on: scales:0", "WARNING: Removing quant on: sizes:0"}));

    // Sizes lose their entry whether or not scales had one.
    t = {{&sizes, tf8(1.0f)}};
    EXPECT_EQ(logged([&] { return stage()->handle_resize_node(*g["n"], t); }), ZUN_NN_SUCCESS);
    EXPECT_TRUE(t.empty());
    // With the scales tensor gone the call still succeeds and still clears the entry for sizes.
    // The two inputs must be handled independently: an early return on missing scales would leave
    // the sizes entry in place.
    detach(*g["n"], ZUN_NN_PORT_INPUT, 2);
    t = {{&sizes, tf8(1.0f)}};
    EXPECT_EQ(logged([&] { return stage()->handle_resize_node(*g["n"], t); }), ZUN_NN_SUCCESS);
    EXPECT_TRUE(t.empty());
}

// ---------------------------------------------------------------- routing

// in -> relu -> argmin -> gru: RELU has no rule, ARGMIN shares the argmax
// rule, a GRU without weights fails (and is named).
TEST_F(ApplyQuantTest, OperatorsFindTheirRules) {
    zun_test_graph g = zun_test_build("route",
                                      {{"in", 0, INPUT_NODE},
                                       {"relu", 1, OP_NODE, -1, RELU},
                                       {"argmin", 2, OP_NODE, -1, ARGMIN},
                                       {"gru", 3, OP_NODE, -1, GRU}},
                                      {{"in", 0, "relu", 0}, {"relu", 0, "argmin", 0}, {"argmin", 0, "gru", 0}});
    ASSERT_TRUE(g);
    set_tensor(output(g, "in"), ZUN_NN_INT8, {4}, tf8(0.5f));
    table t;
    // The failing node comes last, so the two before it have been handled when the call stops.
    // Their state shows which rule ran: none for relu, the index record for argmin.
    const zun_nn_node_list nodes = {g["relu"], g["argmin"], g["gru"]};
    EXPECT_EQ(logged([&] { return stage()->apply_default_quant(nodes, t); }), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(output(g, "relu").quantization().type, ZUN_NN_QUANT_NONE);
    EXPECT_EQ(output(g, "argmin").quantization(), tf32(1.0f));
    // This line is the only error, so the GRU rule reports its own failure by status alone and the
    // node's name comes from the caller.
    EXPECT_EQ(errors(), strings{"ERROR: Failed to set default quantization on node gru"});
}

// ---------------------------------------------------------------- per-channel axis

struct axis_case {
    const char* name;
    zun_nn_node_type producer;
    zun_nn_op_type consumer;  // NOP: no consumer at all
    int input;
    zun_nn_tensor_shape shape;
    std::vector<int32_t> annotation;
    // 0 and -1 differ: 0 marks the record as per-channel with no channels in it, which is
    // malformed, while -1 leaves it per-tensor, where no axis is needed.
    int channels;  // per-channel encodings; -1: a per-tensor record
    int status;
    // -1 means that the axis was never set, so it appears in the refused rows and also in those
    // that succeed without needing one.
    int32_t axis;
};
void PrintTo(const axis_case& c, std::ostream* os) { *os << c.name; }

// The axis is entry 0 of the annotation on the consumer's input: {3, 2, 0, 1} gives 3, and -1 on a
// rank-4 tensor gives 4 - 1 = 3. For rank 4 the entry 4 is just outside 0 to 3 and is refused.
// UNSUPPORTED marks an operator or input that takes no per-channel data, INVALID a record,
// annotation or graph that cannot be resolved.
const axis_case kAxisCases[] = {
    {"per_tensor_record", CONSTANT_NODE, CONV2D, 1, {2, 1, 1, 1}, {0, 1, 2, 3}, -1, ZUN_NN_SUCCESS, -1},
    {"conv_weight_channels_last", CONSTANT_NODE, CONV2D, 1, {1, 1, 1, 2}, {3, 2, 0, 1}, 2, ZUN_NN_SUCCESS, 3},
    {"conv_bias", CONSTANT_NODE, CONV2D, 2, {2}, {0}, 2, ZUN_NN_SUCCESS, 0},
    {"depthwise_weight", CONSTANT_NODE, DEPTHWISE_CONV2D, 1, {2, 1, 1, 1}, {0, 1, 2, 3}, 2, ZUN_NN_SUCCESS, 0},
    {"deconv_weight", CONSTANT_NODE, DECONV, 1, {1, 2, 1, 1}, {1, 0, 2, 3}, 2, ZUN_NN_SUCCESS, 1},
    {"negative_entry_from_the_end", CONSTANT_NODE, CONV2D, 1, {1, 1, 1, 2}, {-1, 2, 0, 1}, 2, ZUN_NN_SUCCESS, 3},
    {"not_a_constant_node", INPUT_NODE, CONV2D, 1, {2, 1, 1, 1}, {}, 2, ZUN_NN_SUCCESS, -1},
    {"empty_channel_list", CONSTANT_NODE, CONV2D, 1, {2, 1, 1, 1}, {0, 1, 2, 3}, 0, ZUN_NN_ERR_INVALID, -1},
    {"no_consumer", CONSTANT_NODE, NOP, 1, {2, 1, 1, 1}, {0, 1, 2, 3}, 2, ZUN_NN_ERR_INVALID, -1},
    {"fully_connected", CONSTANT_NODE, FULLY_CONNECTED, 1, {2, 1}, {0, 1}, 2, ZUN_NN_ERR_UNSUPPORTED, -1},
    {"conv_data_input", CONSTANT_NODE, CONV2D, 0, {1, 2, 1, 1}, {0, 1, 2, 3}, 2, ZUN_NN_ERR_UNSUPPORTED, -1},
    {"annotation_shorter_than_rank", CONSTANT_NODE, CONV2D, 1, {2, 1, 1, 1}, {0}, 2, ZUN_NN_ERR_INVALID, -1},
    {"entry_outside_the_tensor", CONSTANT_NODE, CONV2D, 1, {2, 1, 1, 1}, {4, 0, 1, 2}, 2, ZUN_NN_ERR_INVALID, -1},
    // A rank-0 weight with no annotation passes the length test but has no
    // first entry to read.
    {"empty_annotation", CONSTANT_NODE, CONV2D, 1, {}, {}, 2, ZUN_NN_ERR_INVALID, -1},
};

class PerChannelAxis : public ApplyQuantTest, public ::testing::WithParamInterface<axis_case> {};

TEST_P(PerChannelAxis, FromTheFirstConsumersAnnotation) {
    const axis_case& c = GetParam();
    zun_test_graph g = zun_test_empty_graph();
    ASSERT_NE(zun_test_add_node(g, "k", 1, c.producer), nullptr);
    // For the row without a consumer the node is still created, as a CONV2D, but the connection
    // below is skipped, so the constant's output leads nowhere.
    ASSERT_NE(zun_test_add_node(g, "c", 2, OP_NODE, c.consumer == NOP ? CONV2D : c.consumer), nullptr);
    if (c.consumer != NOP) {
        ASSERT_EQ(zun_test_connect(g, "k", 0, "c", c.input), ZUN_NN_SUCCESS);
    }
    set_tensor<float>(output(g, "k"), ZUN_NN_FLOAT32, c.shape, zun_nn_quant(), {1.0f});
    // Rows with an empty list leave the port's annotation as the node was built, instead of
    // setting an empty one.
    if (!c.annotation.empty()) {
        g["c"]->set_shape_annotation(ZUN_NN_PORT_INPUT, c.input, annotation(c.annotation));
    }
    // The record under test is this local one and not the tensor's own, which is empty. The
    // function receives it separately and writes the resolved axis into it.
    zun_nn_quant q = tf8(1.0f);
    if (c.channels >= 0) {
        q.per_channel = true;
        q.channel_encodings.assign(static_cast<size_t>(c.channels), tf8(1.0f).encoding);
    }
    EXPECT_EQ(stage()->update_per_channel_dim(*g["k"], 0, q), c.status);
    EXPECT_EQ(q.axis, c.axis);
}

INSTANTIATE_TEST_SUITE_P(Cases, PerChannelAxis, ::testing::ValuesIn(kAxisCases), zun_test_row_name());

}  // namespace

// ---------------------------------------------------------------- float constants without an integer

namespace {

constexpr float kNanValue = std::numeric_limits<float>::quiet_NaN();
constexpr float kInfValue = std::numeric_limits<float>::infinity();

// One row for a constant of two elements, of which the first is always the finite 0.5. The fault
// is therefore at index 1, and the messages must say 1 and not 0, which a check that reports a
// fixed position would get wrong.
struct non_finite_case {
    const char* name;
    zun_nn_op_type op;
    float value;        // element 1 of the constant k = {0.5, value}
    const char* error;  // empty: the rules run on
};
void PrintTo(const non_finite_case& c, std::ostream* os) { *os << c.name; }

class NonFiniteConstantRule : public ApplyQuantTest, public ::testing::WithParamInterface<non_finite_case> {};

// Before any rule runs, the node is refused naming the constant and where
// in it the value sits; a PReLU's infinite slope saturates later instead.
TEST_P(NonFiniteConstantRule, RefusesWhatHasNoInteger) {
    const non_finite_case& c = GetParam();
    zun_test_graph g = single_node(c.op);
    ASSERT_TRUE(g);
    set_tensor(output(g, "in"), ZUN_NN_INT8, {1, 2, 4, 4}, tf8(0.5f));
    zun_nn_tensor& k = feed(g, "k", 5, CONSTANT_NODE, 1);
    set_tensor<float>(k, ZUN_NN_FLOAT32, {2}, zun_nn_quant(), {0.5f, c.value});
    table t;
    const zun_nn_node_list nodes{g["n"]};
    // Goes through apply_default_quant and not a single handler, because this check belongs to the
    // step before a rule is chosen and a direct handler call would bypass it.
    const int status = logged([&] { return stage()->apply_default_quant(nodes, t); });
    if (std::string(c.error).empty()) {
        EXPECT_EQ(status, ZUN_NN_SUCCESS);
        EXPECT_TRUE(errors().empty());
        return;
    }
    EXPECT_EQ(status, ZUN_NN_ERR_INVALID);
    // The row's text starts at the operator name because the common beginning is added here. The
    // list must hold this one line, so a refusal at this point is not followed by the general
    // message that names a failed node.
    EXPECT_EQ(errors(), strings{std::string("ERROR: node n (") + c.error});
}

// A PReLU slope is reported by channel, other inputs by element. The PReLU row with infinity
// passes while the one with NaN does not, so the two values must not be folded into one test for
// finiteness. 3.0e38 is close to the largest float, about 3.4e38, and shows that size alone is no
// reason to refuse.
const non_finite_case kNonFiniteCases[] = {
    {"prelu_nan", PRELU, kNanValue,
     "PRELU) refused: slope k:0 holds NaN at channel 1; a fixed-point layer stores it as an integer, and that "
     "value has none: give a finite number"},
    {"prelu_infinite", PRELU, kInfValue, ""},
    {"mul_infinite", ELEMENTWISE_MUL, kInfValue,
     "ELEMENTWISE_MUL) refused: its input k:0 holds +inf at element 1; a fixed-point layer stores it as an "
     "integer, and that value has none: give a finite number"},
    {"mul_minus_infinite", ELEMENTWISE_MUL, -kInfValue,
     "ELEMENTWISE_MUL) refused: its input k:0 holds -inf at element 1; a fixed-point layer stores it as an "
     "integer, and that value has none: give a finite number"},
    {"mul_nan", ELEMENTWISE_MUL, kNanValue,
     "ELEMENTWISE_MUL) refused: its input k:0 holds NaN at element 1; a fixed-point layer stores it as an "
     "integer, and that value has none: give a finite number"},
    {"mul_finite", ELEMENTWISE_MUL, 3.0e38f, ""},
    // An ADD's constant has no row here.
    {"add_infinite", ELEMENTWISE_ADD, kInfValue, ""},
};
INSTANTIATE_TEST_SUITE_P(Cases, NonFiniteConstantRule, ::testing::ValuesIn(kNonFiniteCases), zun_test_row_name());

}  // namespace
