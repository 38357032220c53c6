// Bias compensation as a pass: the gate, the order of kinds, the first
// failure, and each handler's graph edits (which tensor ends where, under
// which name). Values by hand; the kernels' arithmetic has its own tests.

#include "transforms/accelerator/bias/zun_nn_graph_transform_ixo_bias_compensation.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tests/common/zun_test_graph_kit.h"
#include "tests/common/zun_test_helper_nodes.h"
#include "tests/common/zun_test_options_compiler.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/common/zun_test_tensors.h"
#include "tests/transforms/accelerator/bias/zun_test_bias_graphs.h"
#include "tests/transforms/accelerator/zun_test_accel_kit.h"

namespace {

using transform_t = zun_nn_graph_transform_ixo_bias_compensation;
using zun_test_bias::layer_desc;
using zun_test_bias::layer_graph;
using zun_test_bias::tf32;
using zun_test_bias::tf8;

// The default layer: o_in -128, S 6 and 11, bias {100, -50} at s_acc.
const std::vector<int32_t> kDefaultCompensated = {-668, -1458};

// Shared fixture for the whole-pass tests. The parameterised suites below derive from it, so each
// test starts with its own transform, its own options and changed_ at false.
class BiasCompensationTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Model type 1 with version 4 is a pair that gets past the pass's gate. Tests that are not
        // about the gate depend on it, because with a closed gate they would see their biases
        // unchanged.
        zun_test_accel::set_options(compiler_, {{IXO_TARGET_MODEL_TYPE, 1}, {IXO_CONFIG_VORN_VERSION, 4}});
        transform_.set_compiler_internal(&compiler_);
    }

    // Passes changed_ by name to the helper, so a test reads the pass's own report of an edit
    // after the call. A test that checks messages hands in a log string.
    int run(zun_test_graph& g, std::string* log = nullptr) { return zun_test_accel::run(transform_, g, changed_, log); }

    // The tensor sitting on an input port, null when the port holds none. The bias port differs by
    // kind: 2 for convolution, deconvolution and element-wise nodes, 1 for pooling, 3 and 4 for
    // the LSTM.
    static zun_nn_tensor* input_of(const zun_test_graph& g, const std::string& node, int input) {
        return g[node]->get_tensor(ZUN_NN_PORT_INPUT, input);
    }
    // The one producer of the node's input, or null.
    static zun_nn_node* feeder(const zun_test_graph& g, const std::string& node, int input) {
        // Two producers on one port give null as well as none, so a test comparing the result with
        // a node also proves that no second edge was left behind.
        const zun_nn_node_list parents = g[node]->parents(input);
        return parents.size() == 1 ? parents.front() : nullptr;
    }

    // Adds a fused element-wise node "e" (12) reading graph inputs "ea" (10)
    // and "eb" (11) at the given records, feeding "eo" (13).
    static bool add_elem(zun_test_graph& g, zun_nn_op_type op, const zun_nn_quant& a, const zun_nn_quant& b) {
        // The chain stops at the first step that fails, and nodes must exist before they are
        // connected. Input 2, the bias port, stays open. The output scale of 1.0 differs from the
        // inputs' usual 0.5, so a bias record taken from the wrong side shows.
        return zun_test_add_input(g, "ea", 10, {{1, 4}, ZUN_NN_INT8, a}) != nullptr &&
               zun_test_add_input(g, "eb", 11, {{1, 4}, ZUN_NN_INT8, b}) != nullptr &&
               zun_test_add_op(g, "e", 12, op, {{1, 4}, ZUN_NN_INT8, tf8(1.0f)}) != nullptr &&
               zun_test_add_output(g, "eo", 13) != nullptr && zun_test_connect(g, "ea", 0, "e", 0) == 0 &&
               zun_test_connect(g, "eb", 0, "e", 1) == 0 && zun_test_connect(g, "e", 0, "eo", 0) == 0;
    }

    // Declared before transform_ and so destroyed after it, because SetUp hands the transform this
    // object's address.
    zun_test_options_compiler compiler_;
    transform_t transform_{*zun_nn_factory::get()};
    bool changed_ = false;
};

// The pass has to put one new tensor in two places, on the layer's input port and on the
// constant's output. Checking one alone would miss a graph whose two ends disagree.
TEST_F(BiasCompensationTest, ConvBiasReplacedOnPortAndConstant) {
    zun_test_graph g = layer_graph(layer_desc());
    ASSERT_TRUE(g);
    ASSERT_EQ(run(g), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed_);
    const zun_nn_tensor* bias = input_of(g, "layer", 2);
    EXPECT_EQ(bias, zun_test_accel::out0(g, "b"));
    EXPECT_EQ(bias->name(), "b:0_comp");
    EXPECT_EQ(zun_test::read_raw<int32_t>(*bias), kDefaultCompensated);
    // The constant node itself stays. The compensated tensor takes the place of its old output,
    // and no new node is put in between.
    EXPECT_EQ(feeder(g, "layer", 2), g["b"]);
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// Only a fixed-point model on version 0 or above 3 is compensated.
struct gate_row {
    const char* name;
    // Goes into IXO_TARGET_MODEL_TYPE. In the rows below, 0 closes the gate and 1 leaves the
    // decision to the version.
    uint32_t model_type;
    uint32_t version;
    bool compensated;
};

// GoogleTest finds this overload through the argument's type and prints the row's name when a test
// fails, in place of the raw bytes of the struct. The other row types do the same.
void PrintTo(const gate_row& row, std::ostream* os) { *os << row.name; }

// WithParamInterface rather than TestWithParam, because the fixture already derives from
// ::testing::Test and TestWithParam would bring in a second Test base.
class BiasCompensationGate : public BiasCompensationTest, public ::testing::WithParamInterface<gate_row> {};

TEST_P(BiasCompensationGate, CompensatesOnlyWhereAllowed) {
    const gate_row& row = GetParam();
    // Written to the same compiler_ object that SetUp gave the transform, so the transform need
    // not be handed it again.
    zun_test_accel::set_options(compiler_, {{IXO_TARGET_MODEL_TYPE, row.model_type},
                                            {IXO_CONFIG_VORN_VERSION, row.version}});
    zun_test_graph g = layer_graph(layer_desc());
    ASSERT_TRUE(g);
    if (!row.compensated) {
        EXPECT_TRUE(zun_test_accel::leaves_alone(transform_, g));
        return;
    }
    ASSERT_EQ(run(g), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed_);
    EXPECT_EQ(zun_test::read_raw<int32_t>(*input_of(g, "layer", 2)), kDefaultCompensated);
}

// Versions 3 and 4 stand on either side of the limit, and version 0 shows that the rule is not a
// plain minimum. The float row uses version 4, which passes otherwise, so the model type alone
// closes the gate there.
INSTANTIATE_TEST_SUITE_P(Rows, BiasCompensationGate,
                         ::testing::Values(gate_row{"float_model", 0, 4, false}, gate_row{"version_1", 1, 1, false},
                                           gate_row{"version_2", 1, 2, false}, gate_row{"version_3", 1, 3, false},
                                           gate_row{"version_0", 1, 0, true}, gate_row{"version_4", 1, 4, true},
                                           gate_row{"version_5", 1, 5, true}),
                         zun_test_row_name());

TEST_F(BiasCompensationTest, WithoutCompilerRefusesBeforeAnyNode) {
    // A transform of its own, since SetUp has already given the fixture's one a compiler.
    transform_t bare(*zun_nn_factory::get());
    zun_test_graph g = layer_graph(layer_desc());
    ASSERT_TRUE(g);
    // The snapshot has to be taken before the run. It covers the graph as a whole, so an edit made
    // ahead of the refusal would show.
    const std::string before = zun_test_snapshot(*g.graph);
    EXPECT_EQ(zun_test_accel::run(bare, g, changed_), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(changed_);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

// Element-wise nodes come first: the zero bias inserted for one stays when a
// later convolution fails, and the failing convolution keeps its bias.
TEST_F(BiasCompensationTest, FirstFailureLoggedEarlierBiasesStay) {
    layer_desc off_scale;
    // The scale is the right one, 0.5 x 0.25 = 0.125. It is the offset of 1 that takes this bias
    // off the accumulator grid and makes the layer fail.
    off_scale.bias_quant = tf32(0.125f, 1);
    zun_test_graph g = layer_graph(off_scale);
    ASSERT_TRUE(g);
    ASSERT_TRUE(add_elem(g, FUSED_ELEM_ADD, tf8(0.5f, 5), tf8(0.5f, 7)));
    // Implementation 2 is the one whose inserted bias has sixteen entries, as the element-wise
    // rows further down show. Implementation 0 gives a single entry.
    zun_test_accel::set_impl(g, "e", 2);
    const zun_nn_tensor* old_bias = input_of(g, "layer", 2);
    std::string log;
    EXPECT_EQ(run(g, &log), ZUN_NN_ERR_INVALID);
    // The failing layer has id 1 and the element-wise node id 12, yet the latter has its bias by
    // now. The order therefore goes by kind of node and not by id.
    EXPECT_TRUE(zun_test::has_text(log, "Failed node layer id : 1")) << log;
    EXPECT_EQ(input_of(g, "layer", 2), old_bias);
    EXPECT_EQ(old_bias->name(), "b:0");
    // The same pointer would not rule out a write into the old tensor, so the values are compared
    // too.
    EXPECT_EQ(zun_test::read_raw<int32_t>(*old_bias), (std::vector<int32_t>{100, -50}));
    ASSERT_NE(input_of(g, "e", 2), nullptr);
    // The sum of the two input offsets, 5 + 7 = 12, in each of the sixteen entries.
    EXPECT_EQ(zun_test::read_raw<int32_t>(*input_of(g, "e", 2)), std::vector<int32_t>(16, 12));
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// An INT32 bias on another grid than the accumulator's (0.5 x 0.25 =
// 0.125, offset 0) holds no sums of products: the layer is refused by a
// line naming it and the rule, its bias left as it was.
struct off_grid_row {
    const char* name;
    // The record put on the default layer's bias. The suite for records without a real value uses
    // this row type too, and there the bias is accepted.
    zun_nn_quant bias_quant;
};

void PrintTo(const off_grid_row& row, std::ostream* os) { *os << row.name; }

class BiasCompensationOffGrid : public BiasCompensationTest, public ::testing::WithParamInterface<off_grid_row> {};

TEST_P(BiasCompensationOffGrid, RefusedNamingTheRule) {
    layer_desc desc;
    // Only the record changes. The integers stay {100, -50}, so the refusal cannot come from the
    // values.
    desc.bias_quant = GetParam().bias_quant;
    zun_test_graph g = layer_graph(desc);
    ASSERT_TRUE(g);
    const zun_nn_tensor* old_bias = input_of(g, "layer", 2);
    std::string log;
    EXPECT_EQ(run(g, &log), ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(zun_test::has_text(log, "node layer (CONV2D) refused: its bias b:0 is INT32 off its accumulator "
                                        "grid (offset 0 at the input's scale x the weight's, per channel where "
                                        "the weight is): give it that record, or hand it over as FLOAT32"))
        << log;
    EXPECT_EQ(input_of(g, "layer", 2), old_bias);
    EXPECT_EQ(zun_test::read_raw<int32_t>(*old_bias), (std::vector<int32_t>{100, -50}));
}

// One row for each half of the rule: a wrong scale with offset 0, then the right scale with offset
// 1.
INSTANTIATE_TEST_SUITE_P(Rows, BiasCompensationOffGrid,
                         ::testing::Values(off_grid_row{"other_scale", tf32(0.25f)},
                                           off_grid_row{"offset_1", tf32(0.125f, 1)}),
                         zun_test_row_name());

// An INT32 bias whose record gives its integers no real value (a scale of
// 0, no quantization) holds the sums on the accumulator grid: compensated
// as the default layer's, and given that grid's record.
class BiasCompensationNoRealValue : public BiasCompensationTest,
                                    public ::testing::WithParamInterface<off_grid_row> {};

TEST_P(BiasCompensationNoRealValue, ReadAsAccumulatorValues) {
    layer_desc desc;
    desc.bias_quant = GetParam().bias_quant;
    zun_test_graph g = layer_graph(desc);
    ASSERT_TRUE(g);
    ASSERT_EQ(run(g), ZUN_NN_SUCCESS);
    const zun_nn_tensor* bias = input_of(g, "layer", 2);
    EXPECT_EQ(zun_test::read_raw<int32_t>(*bias), kDefaultCompensated);
    // The new record is the input scale times the weight scale, 0.5 x 0.25 = 0.125, at offset 0.
    // The bias's own record had nothing to offer, so the grid must come from the other two
    // operands.
    EXPECT_EQ(bias->quantization(), tf32(0.125f));
}

INSTANTIATE_TEST_SUITE_P(Rows, BiasCompensationNoRealValue,
                         ::testing::Values(off_grid_row{"scale_0", tf32(0.0f)},
                                           off_grid_row{"not_quantized", zun_nn_quant()}),
                         zun_test_row_name());

TEST_F(BiasCompensationTest, ConvWithoutWeightFails) {
    layer_desc unweighted;
    // Pooling builds its layer the same way and succeeds. A convolution needs the weight for its
    // sums, so here the missing weight is an error.
    unweighted.weights.clear();
    zun_test_graph g = layer_graph(unweighted);
    ASSERT_TRUE(g);
    std::string log;
    EXPECT_EQ(run(g, &log), ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(zun_test::has_text(log, "Failed node layer id : 1")) << log;
    // The name still lacks the "_comp" ending that a compensated bias carries, so the old tensor
    // is still on the port.
    EXPECT_EQ(input_of(g, "layer", 2)->name(), "b:0");
}

// ---- deconvolution and pooling ----

struct deconv_row {
    const char* name;
    // Set on the node after the graph is built. The rows use 0 for the software case and 5 for the
    // offloaded one.
    uint32_t implementation;
    const char* bias_name;
    std::vector<int32_t> values;
};

void PrintTo(const deconv_row& row, std::ostream* os) { *os << row.name; }

class BiasCompensationDeconv : public BiasCompensationTest, public ::testing::WithParamInterface<deconv_row> {};

TEST_P(BiasCompensationDeconv, CompensatedOnlyWhenOffloaded) {
    layer_desc s;
    s.op = FUSED_DECONV;
    zun_test_graph g = layer_graph(s);
    ASSERT_TRUE(g);
    zun_test_accel::set_impl(g, "layer", GetParam().implementation);
    // Kept for its address alone: after the run it is compared and not read through.
    const zun_nn_tensor* old_bias = input_of(g, "layer", 2);
    ASSERT_EQ(run(g), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed_);
    const zun_nn_tensor* bias = input_of(g, "layer", 2);
    // Holds for the software row too. There the pass still installs a new tensor and reports a
    // change, although name and values come out the same.
    EXPECT_NE(bias, old_bias);
    EXPECT_EQ(bias, zun_test_accel::out0(g, "b"));
    EXPECT_EQ(bias->name(), GetParam().bias_name);
    EXPECT_EQ(zun_test::read_raw<int32_t>(*bias), GetParam().values);
}

INSTANTIATE_TEST_SUITE_P(Rows, BiasCompensationDeconv,
                         ::testing::Values(deconv_row{"software_copy", 0, "b:0", {100, -50}},
                                           deconv_row{"offloaded", 5, "b:0_comp", kDefaultCompensated}),
                         zun_test_row_name());

TEST_F(BiasCompensationTest, PoolBiasGainsInputOffset) {
    layer_desc s;
    s.op = FUSED_AVGPOOL;
    s.weights.clear();
    s.bias = {10, -10};
    s.bias_quant = tf32(7.0f);
    // Without a weight the bias moves up to input 1, which is why the checks below read that port.
    s.bias_input = 1;
    zun_test_graph g = layer_graph(s);
    ASSERT_TRUE(g);
    ASSERT_EQ(run(g), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed_);
    const zun_nn_tensor* bias = input_of(g, "layer", 1);
    EXPECT_EQ(bias, zun_test_accel::out0(g, "b"));
    EXPECT_EQ(bias->name(), "b:0_comp");
    // No weight sums here: the input offset of -128 is added once to each value, 10 - 128 = -118
    // and -10 - 128 = -138. The scale of 7.0 matches no product of scales and does not stop the
    // run.
    EXPECT_EQ(zun_test::read_raw<int32_t>(*bias), (std::vector<int32_t>{-118, -138}));
}

// ---- recurrent ----

// in [1, 1, 3] at (0.5, -128) -> lstm -> out (from output 1); outputs at
// (1.0, 5). W [1, 4, 3] (sums 6, 0, -3, 10) at 0.25; R [1, 4, 1] (sums 2, -1,
// 0, 3) at (0.5, 2); B INT32 {1, 2, 3, 4} at 0.125; RB FLOAT32.
zun_test_graph recurrent_graph(const zun_nn_quant& recurrent_bias_quant, std::vector<float> recurrent_bias) {
    // Inputs are wired as 0 data, 1 W, 2 R, 3 B and 4 RB. B is already INT32 while RB is FLOAT32,
    // so one run takes both bias types through the recurrent handler.
    zun_test_graph g = zun_test_kit_graph("rnn");
    const bool made =
        zun_test_add_input(g, "in", 0, {{1, 1, 3}, ZUN_NN_INT8, tf8(0.5f, -128)}) != nullptr &&
        zun_test_add_op(g, "lstm", 1, LSTM, {{1, 1, 1, 1}, ZUN_NN_INT8, tf8(1.0f, 5)}) != nullptr &&
        zun_test_add_output(g, "out", 2) != nullptr &&
        zun_test_add_constant(g, "w", 3, {{1, 4, 3}, ZUN_NN_INT8, tf8(0.25f)},
                              std::vector<int8_t>{1, 2, 3, 0, 0, 0, -1, -1, -1, 4, -4, 10}) != nullptr &&
        zun_test_add_constant(g, "r", 4, {{1, 4, 1}, ZUN_NN_INT8, tf8(0.5f, 2)}, std::vector<int8_t>{2, -1, 0, 3}) !=
            nullptr &&
        zun_test_add_constant(g, "b", 5, {{1, 4}, ZUN_NN_INT32, tf32(0.125f)}, std::vector<int32_t>{1, 2, 3, 4}) !=
            nullptr &&
        zun_test_add_constant(g, "rb", 6, {{1, 4}, ZUN_NN_FLOAT32, recurrent_bias_quant}, recurrent_bias) != nullptr &&
        zun_test_connect(g, "in", 0, "lstm", 0) == 0 && zun_test_connect(g, "w", 0, "lstm", 1) == 0 &&
        zun_test_connect(g, "r", 0, "lstm", 2) == 0 && zun_test_connect(g, "b", 0, "lstm", 3) == 0 &&
        zun_test_connect(g, "rb", 0, "lstm", 4) == 0 && zun_test_connect(g, "lstm", 1, "out", 0) == 0;
    // An ASSERT cannot be used in a function that returns a value, so a failed build is passed on
    // as an empty graph, which the caller's ASSERT_TRUE(g) catches.
    if (!made) {
        g.graph.reset();
    }
    return g;
}

struct recurrent_row {
    const char* name;
    bool output0_empty;
};

void PrintTo(const recurrent_row& row, std::ostream* os) { *os << row.name; }

class BiasCompensationRecurrent : public BiasCompensationTest, public ::testing::WithParamInterface<recurrent_row> {};

TEST_P(BiasCompensationRecurrent, BothBiasesCompensated) {
    zun_test_graph g = recurrent_graph(zun_nn_quant(), {1.0f, -0.5f, 0.25f, 2.0f});
    ASSERT_TRUE(g);
    if (GetParam().output0_empty) {
        // With output 0 emptied, the hidden state's record has to be found on output 1. Both carry
        // scale 1.0 and offset 5, so the two rows expect the same numbers.
        ASSERT_EQ(g["lstm"]->get_port(ZUN_NN_PORT_OUTPUT, 0)->set_tensor(nullptr), ZUN_NN_SUCCESS);
    }
    ASSERT_EQ(run(g), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed_);
    const zun_nn_tensor* bias = input_of(g, "lstm", 3);
    const zun_nn_tensor* recurrent = input_of(g, "lstm", 4);
    EXPECT_EQ(bias, zun_test_accel::out0(g, "b"));
    EXPECT_EQ(recurrent, zun_test_accel::out0(g, "rb"));
    EXPECT_EQ(bias->name(), "b:0_comp");
    EXPECT_EQ(recurrent->name(), "rb:0_comp");
    // b - 128 S; 5 S + 2 b + 10 with the hidden offset 5 (10.5 to even).
    EXPECT_EQ(zun_test::read_raw<int32_t>(*bias), (std::vector<int32_t>{-767, 2, 387, -1276}));
    // With sums 2, -1, 0, 3 the entries are 10 + 2 + 10 = 22, -5 - 1 + 10 = 4, 0 + 0.5 + 10 = 10.5
    // rounded to 10, and 15 + 4 + 10 = 29. The constant 10 is one column x weight offset 2 x
    // hidden offset 5.
    EXPECT_EQ(zun_test::read_raw<int32_t>(*recurrent), (std::vector<int32_t>{22, 4, 10, 29}));
    EXPECT_EQ(recurrent->get_data_type(), ZUN_NN_INT32);
    // Recurrent weight scale 0.5 times hidden scale 1.0. The FLOAT32 bias came without a record,
    // so this one is newly made.
    EXPECT_FLOAT_EQ(recurrent->quantization().encoding.scale, 0.5f);
}

INSTANTIATE_TEST_SUITE_P(Rows, BiasCompensationRecurrent,
                         ::testing::Values(recurrent_row{"hidden_from_output_0", false},
                                           recurrent_row{"hidden_from_output_1", true}),
                         zun_test_row_name());

TEST_F(BiasCompensationTest, RecurrentFailureKeepsBothBiases) {
    // A FLOAT32 NaN in the recurrent bias: the input bias is not replaced either.
    zun_test_graph g = recurrent_graph(zun_nn_quant(), {0.0f, std::numeric_limits<float>::quiet_NaN(), 0.0f, 0.0f});
    ASSERT_TRUE(g);
    const zun_nn_tensor* bias = input_of(g, "lstm", 3);
    const zun_nn_tensor* recurrent = input_of(g, "lstm", 4);
    std::string log;
    EXPECT_EQ(run(g, &log), ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(zun_test::has_text(log, "Failed node lstm id : 1")) << log;
    // The input bias is valid by itself. A handler that installed it before the recurrent one had
    // been worked out would leave the node half compensated, and this pointer would differ.
    EXPECT_EQ(input_of(g, "lstm", 3), bias);
    EXPECT_EQ(input_of(g, "lstm", 4), recurrent);
    EXPECT_EQ(zun_test::read_raw<int32_t>(*bias), (std::vector<int32_t>{1, 2, 3, 4}));
}

// ---- fused element-wise ----

struct elem_row {
    const char* name;
    zun_nn_op_type op;
    // Decides the length of an inserted bias: sixteen entries for 2, one entry for 0.
    uint32_t implementation;
    int offset0;
    int offset1;
    std::vector<int32_t> existing;  // empty: no bias
    // The expected changed_ flag. It can be false even though a bias was inserted, as the row with
    // both offsets at 0 shows.
    bool changed;
    std::vector<int32_t> expected;
};

void PrintTo(const elem_row& row, std::ostream* os) { *os << row.name; }

class BiasCompensationElem : public BiasCompensationTest, public ::testing::WithParamInterface<elem_row> {};

TEST_P(BiasCompensationElem, OffsetsFoldedIntoBias) {
    const elem_row& row = GetParam();
    zun_test_graph g = zun_test_kit_graph("elem");
    // Both inputs share scale 0.5, which the pass requires before it combines their offsets.
    ASSERT_TRUE(add_elem(g, row.op, tf8(0.5f, row.offset0), tf8(0.5f, row.offset1)));
    zun_test_accel::set_impl(g, "e", row.implementation);
    if (!row.existing.empty()) {
        // The constant has shape {2}, so a row that gives an existing bias must give exactly two
        // values.
        ASSERT_NE(zun_test_add_constant(g, "eb_bias", 14, {{2}, ZUN_NN_INT32, tf32(0.5f)}, row.existing), nullptr);
        ASSERT_EQ(zun_test_connect(g, "eb_bias", 0, "e", 2), 0);
    }
    // Read before the run and null when the row has no bias. It later selects which of the two
    // outcomes is checked.
    const zun_nn_tensor* existing = input_of(g, "e", 2);
    ASSERT_EQ(run(g), ZUN_NN_SUCCESS);
    EXPECT_EQ(changed_, row.changed);
    const zun_nn_tensor* bias = input_of(g, "e", 2);
    ASSERT_NE(bias, nullptr);
    EXPECT_EQ(zun_test::read_raw<int32_t>(*bias), row.expected);
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
    if (existing != nullptr) {
        // An existing bias is updated inside its own tensor, unlike the convolution path, which
        // installs a new one. The checks after the return describe an inserted constant and do not
        // apply here.
        EXPECT_EQ(bias, existing);
        return;
    }
    const zun_nn_node* constant = feeder(g, "e", 2);
    ASSERT_NE(constant, nullptr);
    EXPECT_EQ(constant->type(), CONSTANT_NODE);
    EXPECT_TRUE(constant->compiler_generated());
    // The node's name is built from the id of the tensor it feeds, which keeps the names of
    // several inserted constants apart.
    EXPECT_EQ(constant->name(), "bias_comp_" + std::to_string(bias->id()));
    EXPECT_EQ(bias->get_data_type(), ZUN_NN_INT32);
    EXPECT_EQ(bias->quantization().type, ZUN_NN_QUANT_TF32);
    // The scale of the inputs, 0.5, and not the output's 1.0: the offsets being folded in count
    // steps of the input scale.
    EXPECT_FLOAT_EQ(bias->quantization().encoding.scale, 0.5f);
    EXPECT_EQ(bias->quantization().encoding.offset, 0);
}

// ADD folds in offset0 + offset1 and SUB offset0 - offset1: 5 + 7 = 12, 5 - 7 = -2, and on the
// existing bias 1 + 12 = 13 and 2 + 12 = 14. In the wrapping row INT32_MIN - 1 becomes 2147483647,
// which added to 0 and -1 gives the two expected values.
INSTANTIATE_TEST_SUITE_P(
    Rows, BiasCompensationElem,
    ::testing::Values(elem_row{"add_offloaded", FUSED_ELEM_ADD, 2, 5, 7, {}, true, std::vector<int32_t>(16, 12)},
                      elem_row{"add_software", FUSED_ELEM_ADD, 0, 5, 7, {}, true, {12}},
                      elem_row{"sub_offloaded", FUSED_ELEM_SUB, 2, 5, 7, {}, true, std::vector<int32_t>(16, -2)},
                      elem_row{"zero_offsets_bias_only", FUSED_ELEM_ADD, 2, 0, 0, {}, false,
                               std::vector<int32_t>(16, 0)},
                      elem_row{"existing_bias_in_place", FUSED_ELEM_ADD, 2, 5, 7, {1, 2}, true, {13, 14}},
                      // INT32_MIN - 1 - 2147483647 and -1 + (-2147483648) wrap.
                      elem_row{"sub_wraps", FUSED_ELEM_SUB, 0, -2147483647 - 1, 1, {0, -1}, true,
                               {2147483647, 2147483646}}),
    zun_test_row_name());

// Offsets on different scales count steps of different size, so their plain sum has no meaning.
// The pass must refuse before it inserts anything.
TEST_F(BiasCompensationTest, ElemInputsOfDifferentScalesRefused) {
    zun_test_graph g = zun_test_kit_graph("elem");
    ASSERT_TRUE(add_elem(g, FUSED_ELEM_ADD, tf8(0.5f, 5), tf8(0.25f, 7)));
    const std::vector<std::string> names = zun_test_node_names(*g.graph);
    std::string log;
    EXPECT_EQ(run(g, &log), ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(zun_test::has_text(
        log, "zun_nn_graph_transformation_ixo_bias_compensation: elem_add q0 scale does not equal q1 scale\n"))
        << log;
    // The same node names as before the run show that no bias constant was left behind by the
    // refusal.
    EXPECT_EQ(zun_test_node_names(*g.graph), names);
    EXPECT_EQ(input_of(g, "e", 2), nullptr);
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

TEST_F(BiasCompensationTest, ElemMulNeverVisited) {
    zun_test_graph g = zun_test_kit_graph("elem");
    // The scales 0.5 and 0.25 differ on purpose. They make an ADD fail, so a MUL that reached the
    // same handler would show up as an error.
    ASSERT_TRUE(add_elem(g, FUSED_ELEM_MUL, tf8(0.5f, 5), tf8(0.25f, 7)));
    EXPECT_TRUE(zun_test_accel::leaves_alone(transform_, g));
}

// A full run would take the in-place path for a node that already has a bias, so the insert step
// is called directly to reach its own check.
TEST_F(BiasCompensationTest, InsertOnOccupiedBiasPortRefused) {
    zun_test_graph g = zun_test_kit_graph("elem");
    ASSERT_TRUE(add_elem(g, FUSED_ELEM_ADD, tf8(0.5f, 5), tf8(0.5f, 7)));
    ASSERT_NE(zun_test_add_constant(g, "eb_bias", 14, {{1}, ZUN_NN_INT32, tf32(0.5f)}, std::vector<int32_t>{0}),
              nullptr);
    ASSERT_EQ(zun_test_connect(g, "eb_bias", 0, "e", 2), 0);
    int status = ZUN_NN_SUCCESS;
    // The helper returns the captured log, so the status has to leave the lambda through the
    // captured variable.
    const std::string log = zun_test::log_at(1, [&] {
        status = transform_.insert_super_elem_bias(*g.graph, *g["e"], *input_of(g, "e", 0), *input_of(g, "e", 1));
    });
    EXPECT_EQ(status, ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(zun_test::has_text(
        log, "zun_nn_graph_transformation_ixo_bias_compensation: bias_port already has a bias tensor\n"))
        << log;
    // The refused insert leaves the old constant as the single producer on the bias port.
    EXPECT_EQ(feeder(g, "e", 2), g["eb_bias"]);
}

}  // namespace
