// Recurrent nodes (RNN, GRU, LSTM) and their accelerator forms (LSTM_IXO,
// GRU_IXO): ports, operator ports, the recurrent shape rule, no folding, and
// the zun_nn_rnn_properties record in graph files.

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/zun_test_tensors.h"
#include "ir/nodes/zun_nn_node_gru.h"
#include "ir/nodes/zun_nn_node_gru_ixo.h"
#include "ir/nodes/zun_nn_node_lstm.h"
#include "ir/nodes/zun_nn_node_lstm_ixo.h"
#include "ir/nodes/zun_nn_node_rnn.h"
#include "ir/nodes/properties/zun_nn_rnn_properties.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_graph.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_shape_annotation.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tests/common/zun_nn_node_file_test_util.h"
#include "tests/common/zun_nn_op_node_test_util.h"
#include "tests/common/zun_test_param_names.h"

namespace {

using node_ptr = std::unique_ptr<zun_nn_node>;
using shape_t = std::vector<int32_t>;
using zun_test::attach;
using zun_test::attach_empty_input;
using zun_test::attach_unknown_output;
using zun_test::make_default_op_node;
using zun_test::make_op_node;

// Entry i of order names the tensor dimension that holds logical dimension i. The function returns
// void because gtest's ASSERT macros need that; a failed one leaves only this helper, and the
// calling test runs on.
void annotate(zun_nn_node& node, int op_port, std::vector<int32_t> order) {
    zun_nn_shape_annotation a;
    a.order = std::move(order);
    ASSERT_EQ(node.set_shape_annotation(op_port, a), ZUN_NN_SUCCESS);
}

// Gives null when the record is of another type. The pointer is mutable even for a const node, and
// the tests below use it to edit the node's own record in place.
zun_nn_rnn_properties* rnn_record(const zun_nn_node& node) {
    return dynamic_cast<zun_nn_rnn_properties*>(node.properties());
}

// Operator ports of the outputs: 6, 7 for RNN, GRU and GRU_IXO; 8, 9, 10
// for LSTM and LSTM_IXO.
std::vector<int> output_op_ports(zun_nn_op_type op) {
    // Outputs are numbered right after the regular inputs: six for RNN and GRU, eight for LSTM.
    // The extra inputs of the accelerator forms come after the outputs, so both forms of a kind
    // share these numbers.
    if (op == LSTM || op == LSTM_IXO) {
        return {8, 9, 10};
    }
    return {6, 7};
}

// Identity annotations on X and W (rank 3) and on every output operator port
// (rank 4 for output 0, rank 3 for the others), as the default-layout step
// gives them.
void annotate_identity(zun_nn_node& node) {
    annotate(node, 0, {0, 1, 2});
    annotate(node, 1, {0, 1, 2});
    // The annotations are keyed by operator port, not by output index, so output 0 of an LSTM is
    // annotated at 8 and that of a GRU at 6.
    const std::vector<int> outs = output_op_ports(node.op_type());
    for (size_t k = 0; k < outs.size(); ++k) {
        // Output 0 carries the sequence dimension, as in {10, 1, 2, 16}. The state outputs lack
        // it, as in {1, 2, 16}, and so take one entry fewer.
        annotate(node, outs[k], k == 0 ? std::vector<int32_t>{0, 1, 2, 3} : std::vector<int32_t>{0, 1, 2});
    }
}

// ---------------------------------------------------------------------------
// Construction

struct port_desc {
    const char* name;
    int id;
    bool optional;
};

// Shared by all five kinds as the head of their input list. Only the first three are required.
const std::vector<port_desc> kRnnInputs = {
    {"input", 0, false},      {"weight_input", 1, false},   {"weight_recurrent", 2, false},
    {"bias_input", 3, true},  {"bias_recurrent", 4, true},  {"initial_h", 5, true},
};
const std::vector<port_desc> kLstmExtraInputs = {{"initial_c", 6, true}, {"peephole", 7, true}};
// These follow the six common inputs, so they sit at input indexes 6 to 8 although their port id
// is -1.
const std::vector<port_desc> kGruIxoExtraInputs = {
    {"output_gx", -1, true}, {"output_gh", -1, true}, {"output32", -1, true}};
const std::vector<port_desc> kLstmIxoExtraInputs = {
    {"output_w", -1, true}, {"output_r", -1, true}, {"cell", -1, true}, {"output32", -1, true}};
const std::vector<port_desc> kRnnOutputs = {{"output", 0, true}, {"output_h", 1, true}};
const std::vector<port_desc> kLstmOutputs = {{"output", 0, true}, {"output_h", 1, true}, {"output_c", 2, true}};

// The first list is taken by value and extended, so the shared constants passed in stay unchanged
// and can be reused by the next row.
std::vector<port_desc> concat(std::vector<port_desc> a, const std::vector<port_desc>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// One row per node kind. For the accelerator forms original_op differs from op: GRU_IXO reports
// GRU and LSTM_IXO reports LSTM.
struct layout_case {
    const char* label;
    zun_nn_op_type op;
    zun_nn_op_type original_op;
    std::vector<port_desc> inputs;
    std::vector<port_desc> outputs;
    // (port type, index) per operator port.
    std::vector<zun_nn_op_port> op_ports;
};

// Both ends are included: ports(in, 6, 8) gives three entries, for inputs 6, 7 and 8.
std::vector<zun_nn_op_port> ports(zun_nn_port_type type, int first, int last) {
    std::vector<zun_nn_op_port> out;
    for (int i = first; i <= last; ++i) {
        out.emplace_back(type, i);
    }
    return out;
}

// The order of the parts matters, because the position of an entry in the result is the operator
// port number that expect_layout checks.
std::vector<zun_nn_op_port> join(std::vector<std::vector<zun_nn_op_port>> parts) {
    std::vector<zun_nn_op_port> out;
    for (auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// Built by a function because two users need it: the parameterised suite below, and the graph file
// round trip at the end, which looks up the row of each kind it reads back.
std::vector<layout_case> layout_cases() {
    const auto in = ZUN_NN_PORT_INPUT;
    const auto out = ZUN_NN_PORT_OUTPUT;
    // In the gru_ixo row, operator ports 0 to 5 are inputs, 6 and 7 are outputs 0 and 1, and 8 to
    // 10 are inputs 6 to 8. In the lstm_ixo row the outputs take 8 to 10 and the extra inputs 11
    // to 14.
    return {
        {"rnn", RNN, RNN, kRnnInputs, kRnnOutputs, join({ports(in, 0, 5), ports(out, 0, 1)})},
        {"gru", GRU, GRU, kRnnInputs, kRnnOutputs, join({ports(in, 0, 5), ports(out, 0, 1)})},
        {"lstm", LSTM, LSTM, concat(kRnnInputs, kLstmExtraInputs), kLstmOutputs,
         join({ports(in, 0, 7), ports(out, 0, 2)})},
        {"gru_ixo", GRU_IXO, GRU, concat(kRnnInputs, kGruIxoExtraInputs), kRnnOutputs,
         join({ports(in, 0, 5), ports(out, 0, 1), ports(in, 6, 8)})},
        {"lstm_ixo", LSTM_IXO, LSTM, concat(concat(kRnnInputs, kLstmExtraInputs), kLstmIxoExtraInputs),
         kLstmOutputs, join({ports(in, 0, 7), ports(out, 0, 2), ports(in, 8, 11)})},
    };
}

// Compares a node with its row. It is used on nodes that are new, initialised twice, cloned or
// read from a file, so it checks only what must hold in all of these states and leaves the record
// and tensors to the caller.
void expect_layout(const zun_nn_node& node, const layout_case& c) {
    EXPECT_EQ(node.type(), OP_NODE);
    EXPECT_EQ(node.op_type(), c.op);
    EXPECT_EQ(node.get_original_op(), c.original_op);
    // The counts are asserted before the loops, so a node with too few or too many ports ends the
    // comparison here instead of giving a failure per index.
    ASSERT_EQ(node.port_count(ZUN_NN_PORT_INPUT), static_cast<int>(c.inputs.size()));
    ASSERT_EQ(node.port_count(ZUN_NN_PORT_OUTPUT), static_cast<int>(c.outputs.size()));
    for (size_t i = 0; i < c.inputs.size(); ++i) {
        const zun_nn_port* port = node.get_port(ZUN_NN_PORT_INPUT, static_cast<int>(i));
        ASSERT_NE(port, nullptr) << i;
        EXPECT_EQ(port->name(), c.inputs[i].name) << i;
        EXPECT_EQ(port->port_id(), c.inputs[i].id) << c.inputs[i].name;
        EXPECT_EQ(port->optional(), c.inputs[i].optional) << c.inputs[i].name;
        EXPECT_EQ(port->type(), ZUN_NN_PORT_INPUT) << c.inputs[i].name;
    }
    for (size_t i = 0; i < c.outputs.size(); ++i) {
        const zun_nn_port* port = node.get_port(ZUN_NN_PORT_OUTPUT, static_cast<int>(i));
        ASSERT_NE(port, nullptr) << i;
        EXPECT_EQ(port->name(), c.outputs[i].name) << i;
        EXPECT_EQ(port->port_id(), c.outputs[i].id) << c.outputs[i].name;
        EXPECT_EQ(port->optional(), c.outputs[i].optional) << c.outputs[i].name;
    }
    for (size_t k = 0; k < c.op_ports.size(); ++k) {
        // Compares addresses: an operator port must be the very port object reached by type and
        // index, not an equal copy. For lstm_ixo, k = 11 must give input 8.
        EXPECT_EQ(node.get_op_port(static_cast<unsigned>(k)),
                  node.get_port(c.op_ports[k].first, c.op_ports[k].second))
            << "operator port " << k;
    }
    // One past the last operator port must give null, which also shows that the node has no more
    // operator ports than the row lists.
    EXPECT_EQ(node.get_op_port(static_cast<unsigned>(c.op_ports.size())), nullptr);
}

class RecurrentLayout : public ::testing::TestWithParam<layout_case> {};
// gtest finds this through argument-dependent lookup, so it has to stay in the namespace of
// layout_case. Without it a failing row would be printed as raw bytes.
void PrintTo(const layout_case& c, std::ostream* os) { *os << c.label; }

TEST_P(RecurrentLayout, FactoryBuildsPortsOperatorPortsAndDefaultRecord) {
    const layout_case& c = GetParam();
    // Requested port counts are ignored.
    node_ptr node = make_op_node(c.op, 2, 5);
    ASSERT_NE(node, nullptr);
    expect_layout(*node, c);
    const zun_nn_rnn_properties* record = rnn_record(*node);
    ASSERT_NE(record, nullptr);
    // Only the direction and the three lists are checked for their defaults here; the remaining
    // fields are left open.
    EXPECT_EQ(record->direction(), ZUN_NN_RNN_FORWARD);
    EXPECT_TRUE(record->activations().empty());
    EXPECT_TRUE(record->activation_alpha().empty());
    EXPECT_TRUE(record->activation_beta().empty());
}

TEST_P(RecurrentLayout, SecondInitKeepsPortsAndResetsRecord) {
    const layout_case& c = GetParam();
    node_ptr node = make_default_op_node(c.op);
    ASSERT_NE(node, nullptr);
    // Moves the record away from its default first; otherwise the FORWARD expected at the end
    // would hold even if init left the record alone.
    rnn_record(*node)->direction() = ZUN_NN_RNN_BIDIRECTIONAL;
    ASSERT_EQ(node->init(), ZUN_NN_SUCCESS);
    expect_layout(*node, c);
    EXPECT_EQ(rnn_record(*node)->direction(), ZUN_NN_RNN_FORWARD);
}

// Sets up the state in which a node could be folded, with every required input constant and every
// output connected, and expects a refusal all the same.
TEST_P(RecurrentLayout, ForwardNeverFolds) {
    const layout_case& c = GetParam();
    node_ptr node = make_default_op_node(c.op);
    ASSERT_NE(node, nullptr);
    // Indexes 0 to 2 are the required inputs; the optional ones stay unconnected. The shape serves
    // only to have tensors, as no shape inference runs in this test.
    for (int i = 0; i < 3; ++i) {
        zun_test::tensor_ptr t = zun_test::make_tensor(ZUN_NN_FLOAT32, {1, 3, 2});
        t->flag() |= ZUN_NN_TENSOR_FLAG_CONSTANT;
        attach(*node, ZUN_NN_PORT_INPUT, i, std::move(t));
    }
    std::vector<zun_nn_tensor*> outs;
    for (int k = 0; k < node->port_count(ZUN_NN_PORT_OUTPUT); ++k) {
        outs.push_back(attach_unknown_output(*node, ZUN_NN_FLOAT32, k));
    }
    // Starts as true so that the false below proves that forward wrote the flag, even though it
    // returned an error.
    bool done = true;
    EXPECT_EQ(node->forward(done), ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_FALSE(done);
    for (zun_nn_tensor* out : outs) {
        EXPECT_EQ(out->flag() & ZUN_NN_TENSOR_FLAG_CONSTANT, 0u);
    }
}

TEST_P(RecurrentLayout, CloneHasPortsRecordAndAnnotationsButNoTensors) {
    const layout_case& c = GetParam();
    node_ptr node = make_default_op_node(c.op);
    ASSERT_NE(node, nullptr);
    node->name() = "rec";
    // The values set here and the annotation {0, 2, 1} are chosen so that a clone that had merely
    // been freshly built would not match them.
    rnn_record(*node)->hidden_size() = 32;
    rnn_record(*node)->linear_before_reset() = true;
    annotate(*node, 1, {0, 2, 1});
    // Connected only to show that a clone leaves tensors behind: every input of the copy must be
    // null afterwards.
    attach_empty_input(*node, 0, {2, 1, 4});
    // The caller owns what clone returns, hence the owning pointer around it.
    node_ptr copy(node->clone());
    ASSERT_NE(copy, nullptr);
    expect_layout(*copy, c);
    EXPECT_EQ(copy->name(), "rec");
    ASSERT_NE(rnn_record(*copy), nullptr);
    // The records must be two objects. If they were shared, editing the clone would change the
    // source node too.
    EXPECT_NE(rnn_record(*copy), rnn_record(*node));
    EXPECT_EQ(rnn_record(*copy)->hidden_size(), 32);
    EXPECT_TRUE(rnn_record(*copy)->linear_before_reset());
    EXPECT_EQ(copy->get_shape_annotation(1).order, (std::vector<int32_t>{0, 2, 1}));
    for (int i = 0; i < copy->port_count(ZUN_NN_PORT_INPUT); ++i) {
        EXPECT_EQ(copy->get_tensor(ZUN_NN_PORT_INPUT, i), nullptr) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, RecurrentLayout, ::testing::ValuesIn(layout_cases()), zun_test_row_name());

// A failed factory call and a wrong class both end as a null cast, so no separate null checks are
// needed. The cast also accepts a class derived from the one named.
TEST(RecurrentNodes, FactoryBuildsTheClasses) {
    node_ptr rnn = make_default_op_node(RNN);
    node_ptr gru = make_default_op_node(GRU);
    node_ptr lstm = make_default_op_node(LSTM);
    node_ptr gru_ixo = make_default_op_node(GRU_IXO);
    node_ptr lstm_ixo = make_default_op_node(LSTM_IXO);
    EXPECT_NE(dynamic_cast<zun_nn_node_rnn*>(rnn.get()), nullptr);
    EXPECT_NE(dynamic_cast<zun_nn_node_gru*>(gru.get()), nullptr);
    EXPECT_NE(dynamic_cast<zun_nn_node_lstm*>(lstm.get()), nullptr);
    EXPECT_NE(dynamic_cast<zun_nn_node_gru_ixo*>(gru_ixo.get()), nullptr);
    EXPECT_NE(dynamic_cast<zun_nn_node_lstm_ixo*>(lstm_ixo.get()), nullptr);
}

// ---------------------------------------------------------------------------
// Shape rule

struct shape_case {
    const char* label;
    zun_nn_op_type op;
    shape_t x;
    shape_t w;
    // Expected shapes of outputs 0, 1 (and 2 for the LSTM kinds).
    std::vector<shape_t> outputs;
};

class RecurrentShapes : public ::testing::TestWithParam<shape_case> {};
void PrintTo(const shape_case& c, std::ostream* os) { *os << c.label; }

TEST_P(RecurrentShapes, InfersEveryConnectedOutput) {
    const shape_case& c = GetParam();
    node_ptr node = make_default_op_node(c.op);
    ASSERT_NE(node, nullptr);
    attach_empty_input(*node, 0, c.x);
    attach_empty_input(*node, 1, c.w);
    std::vector<zun_nn_tensor*> outs;
    // The number of expected shapes decides how many outputs get connected: two for the RNN and
    // GRU kinds, three for the LSTM kinds.
    for (size_t k = 0; k < c.outputs.size(); ++k) {
        outs.push_back(attach_unknown_output(*node, ZUN_NN_FLOAT32, static_cast<int>(k)));
    }
    // Has to come before infer_shape, which answers ZUN_NN_ERR_INVALID when it cannot locate the
    // dimensions through annotations.
    annotate_identity(*node);
    bool changed = false;
    ASSERT_EQ(node->infer_shape(changed), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);
    for (size_t k = 0; k < outs.size(); ++k) {
        EXPECT_TRUE(outs[k]->valid_shape()) << k;
        EXPECT_EQ(outs[k]->shape(), c.outputs[k]) << k;
    }
    // Known shapes are never revised.
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_SUCCESS);
    // The flag still held true from the first call, so false here shows that the second call reset
    // it and did not just leave it alone.
    EXPECT_FALSE(changed);
}

// In the first row X gives sequence 10 and batch 2, W gives one direction and 48 / 3 = 16, so
// output 0 is {10, 1, 2, 16} and output 1 drops the sequence: {1, 2, 16}. The truncating row has
// two directions and 50 / 3 = 16, hence {3, 2, 4, 16}.
INSTANTIATE_TEST_SUITE_P(
    Kinds, RecurrentShapes,
    ::testing::Values(
        // H = 48 / 3.
        shape_case{"gru", GRU, {10, 2, 16}, {1, 48, 16}, {{10, 1, 2, 16}, {1, 2, 16}}},
        // The RNN takes the hidden size as W1 / 3 too.
        shape_case{"rnn_same_as_gru", RNN, {10, 2, 16}, {1, 48, 16}, {{10, 1, 2, 16}, {1, 2, 16}}},
        // 50 / 3 rounds toward zero.
        shape_case{"rnn_truncating_division", RNN, {3, 4, 5}, {2, 50, 5}, {{3, 2, 4, 16}, {2, 4, 16}}},
        // H = 64 / 4.
        shape_case{"lstm", LSTM, {5, 1, 8}, {2, 64, 8}, {{5, 2, 1, 16}, {2, 1, 16}, {2, 1, 16}}},
        shape_case{"lstm_ixo", LSTM_IXO, {5, 1, 8}, {2, 64, 8}, {{5, 2, 1, 16}, {2, 1, 16}, {2, 1, 16}}},
        shape_case{"gru_ixo", GRU_IXO, {4, 1, 8}, {1, 24, 8}, {{4, 1, 1, 8}, {1, 1, 8}}}),
    zun_test_row_name());

// The extra inputs get rank 2 shapes that fit nothing, and no annotations. The result must still
// come from X and W alone: 24 / 3 = 8 gives {4, 1, 1, 8}.
TEST(RecurrentShapes, GruIxoIgnoresItsBufferPorts) {
    node_ptr node = make_default_op_node(GRU_IXO);
    attach_empty_input(*node, 0, {4, 1, 8});
    attach_empty_input(*node, 1, {1, 24, 8});
    for (int i = 6; i <= 8; ++i) {
        attach_empty_input(*node, i, {7, 7});
    }
    zun_nn_tensor* y = attach_unknown_output(*node, ZUN_NN_FLOAT32, 0);
    zun_nn_tensor* yh = attach_unknown_output(*node, ZUN_NN_FLOAT32, 1);
    annotate_identity(*node);
    bool changed = false;
    ASSERT_EQ(node->infer_shape(changed), ZUN_NN_SUCCESS);
    EXPECT_EQ(y->shape(), (shape_t{4, 1, 1, 8}));
    EXPECT_EQ(yh->shape(), (shape_t{1, 1, 8}));
}

TEST(RecurrentShapes, ReadsInputsThroughTheirAnnotations) {
    // X stored batch first: [2, 10, 16] with (sequence, batch, feature) at
    // tensor dimensions (1, 0, 2); W stored [48, 1, 16].
    node_ptr node = make_default_op_node(GRU);
    attach_empty_input(*node, 0, {2, 10, 16});
    attach_empty_input(*node, 1, {48, 1, 16});
    zun_nn_tensor* y = attach_unknown_output(*node, ZUN_NN_FLOAT32, 0);
    // Sets operator ports 0 and 1 as well, so the two batch-first orders must be written after it
    // or they would be replaced by identity.
    annotate_identity(*node);
    annotate(*node, 0, {1, 0, 2});
    annotate(*node, 1, {1, 0, 2});
    bool changed = false;
    ASSERT_EQ(node->infer_shape(changed), ZUN_NN_SUCCESS);
    // Sequence 10 is read from dimension 1 of X and batch 2 from dimension 0; W gives one
    // direction and 48 / 3 = 16. Read with identity orders, the same tensors would give sequence
    // 2, batch 10 and 48 directions.
    EXPECT_EQ(y->shape(), (shape_t{10, 1, 2, 16}));
}

// An unconnected output 0 is skipped, whereas a connected output 0 with a known shape ends the
// rule, as the next test shows.
TEST(RecurrentShapes, OnlyTheHiddenStateConnected) {
    for (zun_nn_op_type op : {RNN, LSTM}) {
        node_ptr node = make_default_op_node(op);
        attach_empty_input(*node, 0, {5, 1, 8});
        attach_empty_input(*node, 1, {2, 64, 8});
        zun_nn_tensor* yh = attach_unknown_output(*node, ZUN_NN_FLOAT32, 1);
        annotate_identity(*node);
        bool changed = false;
        ASSERT_EQ(node->infer_shape(changed), ZUN_NN_SUCCESS) << op;
        EXPECT_TRUE(changed) << op;
        EXPECT_TRUE(yh->valid_shape()) << op;
        // The same W of 64 gives 64 / 4 = 16 for the LSTM and 64 / 3 = 21, rounded down, for the
        // RNN.
        EXPECT_EQ(yh->shape(), (shape_t{2, 1, op == LSTM ? 16 : 21})) << op;
        EXPECT_EQ(node->get_tensor(ZUN_NN_PORT_OUTPUT, 0), nullptr);
    }
}

TEST(RecurrentShapes, KnownOutputEndsTheRuleBeforeTheHiddenState) {
    node_ptr node = make_default_op_node(GRU);
    attach_empty_input(*node, 0, {10, 2, 16});
    attach_empty_input(*node, 1, {1, 48, 16});
    // Differs in every extent from the {10, 1, 2, 16} the rule would compute, so an overwrite
    // could not go unnoticed.
    attach(*node, ZUN_NN_PORT_OUTPUT, 0, zun_test::make_empty_tensor(ZUN_NN_FLOAT32, {9, 9, 9, 9}));
    zun_nn_tensor* yh = attach_unknown_output(*node, ZUN_NN_FLOAT32, 1);
    annotate_identity(*node);
    bool changed = true;
    // Stopping at a known output is a success and not an error, but the caller learns through
    // changed that nothing was written.
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_SUCCESS);
    EXPECT_FALSE(changed);
    EXPECT_FALSE(yh->valid_shape());
    EXPECT_TRUE(yh->shape().empty());
    EXPECT_EQ(node->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->shape(), (shape_t{9, 9, 9, 9}));
}

// The outputs are walked in the order 0, 1, 2. Output 0 is filled, output 1 is already known and
// stops the walk, and output 2 stays unknown although it is connected. The change made before the
// stop must still be reported.
TEST(RecurrentShapes, OutputInferredBeforeAKnownHiddenStateReportsTheChange) {
    node_ptr node = make_default_op_node(LSTM);
    attach_empty_input(*node, 0, {5, 1, 8});
    attach_empty_input(*node, 1, {2, 64, 8});
    zun_nn_tensor* y = attach_unknown_output(*node, ZUN_NN_FLOAT32, 0);
    attach(*node, ZUN_NN_PORT_OUTPUT, 1, zun_test::make_empty_tensor(ZUN_NN_FLOAT32, {3, 3, 3}));
    zun_nn_tensor* yc = attach_unknown_output(*node, ZUN_NN_FLOAT32, 2);
    annotate_identity(*node);
    bool changed = false;
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);
    EXPECT_EQ(y->shape(), (shape_t{5, 2, 1, 16}));
    // The walk ends at the known hidden state.
    EXPECT_FALSE(yc->valid_shape());
}

// Each row breaks one precondition of the shape rule. The x_known flag is used only when with_x is
// set.
struct refusal_case {
    const char* label;
    bool with_x;
    bool with_w;
    bool x_known;
    bool with_outputs;
    int expected;
};

class RecurrentRefusals : public ::testing::TestWithParam<refusal_case> {};
void PrintTo(const refusal_case& c, std::ostream* os) { *os << c.label; }

TEST_P(RecurrentRefusals, ReportWithoutTouchingOutputs) {
    const refusal_case& c = GetParam();
    for (zun_nn_op_type op : {RNN, GRU, LSTM, GRU_IXO, LSTM_IXO}) {
        node_ptr node = make_default_op_node(op);
        if (c.with_x) {
            // Marks the shape as not known while the list {5, 1, 8} stays filled, so the rule has
            // to go by the flag and not by an empty list.
            attach_empty_input(*node, 0, {5, 1, 8})->valid_shape() = c.x_known;
        }
        if (c.with_w) {
            attach_empty_input(*node, 1, {2, 64, 8});
        }
        zun_nn_tensor* y = c.with_outputs ? attach_unknown_output(*node, ZUN_NN_FLOAT32, 0) : nullptr;
        // All annotations are in place, so the expected refusal can come only from the
        // precondition that the row breaks.
        annotate_identity(*node);
        bool changed = true;
        EXPECT_EQ(node->infer_shape(changed), c.expected) << op;
        // The flag went in as true: a refusal must clear it, or a caller that repeats inference
        // while something changes would see progress.
        EXPECT_FALSE(changed) << op;
        if (y != nullptr) {
            EXPECT_FALSE(y->valid_shape()) << op;
            EXPECT_TRUE(y->shape().empty()) << op;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RecurrentRefusals,
    ::testing::Values(refusal_case{"no_weight", true, false, true, true, ZUN_NN_ERR_INVALID},
                      refusal_case{"no_input", false, true, true, true, ZUN_NN_ERR_INVALID},
                      refusal_case{"no_output", true, true, true, false, ZUN_NN_ERR_INVALID},
                      refusal_case{"input_not_known", true, true, false, true, ZUN_NN_ERR_NOT_READY}),
    zun_test_row_name());

TEST(RecurrentShapes, InputDimensionWithoutAnnotationIsRefused) {
    // Without annotations the dimensions cannot be located; nothing is
    // written (a -1 would otherwise become an extent of a known shape).
    node_ptr node = make_default_op_node(GRU);
    // The same shapes as in the gru row that succeeds above; the missing annotations are the only
    // difference.
    attach_empty_input(*node, 0, {10, 2, 16});
    attach_empty_input(*node, 1, {1, 48, 16});
    zun_nn_tensor* y = attach_unknown_output(*node, ZUN_NN_FLOAT32, 0);
    bool changed = true;
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(changed);
    EXPECT_FALSE(y->valid_shape());
    EXPECT_TRUE(y->shape().empty());
}

TEST(RecurrentShapes, OutputWithoutAnnotationIsNotMarkedKnown) {
    node_ptr node = make_default_op_node(RNN);
    attach_empty_input(*node, 0, {10, 2, 16});
    attach_empty_input(*node, 1, {1, 48, 16});
    zun_nn_tensor* y = attach_unknown_output(*node, ZUN_NN_FLOAT32, 0);
    // A leftover list on a shape that is not known. It must come back as {7}, which shows that a
    // refused output keeps its old content and no half-built shape.
    y->shape() = {7};
    annotate(*node, 0, {0, 1, 2});
    annotate(*node, 1, {0, 1, 2});
    // Output 0's annotation covers two of its four dimensions only.
    annotate(*node, 6, {0, 1});
    bool changed = true;
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(changed);
    EXPECT_FALSE(y->valid_shape());
    EXPECT_EQ(y->shape(), (shape_t{7}));
}

// ---------------------------------------------------------------------------
// Record in graph files

// direction 1, cell_clip 0.5, proj_clip -2.0, hidden_size 16, activations
// [SIGMOID (5), TANH (4)], alpha [1.0], beta [], input_forget 1,
// linear_before_reset 0.
const std::vector<uint8_t> kRnnRecordBytes = {
    0x01, 0x00, 0x00, 0x00,                                                  // direction
    0x00, 0x00, 0x00, 0x3F,                                                  // cell_clip
    0x00, 0x00, 0x00, 0xC0,                                                  // proj_clip
    0x10, 0x00, 0x00, 0x00,                                                  // hidden_size
    0x02, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00,  // activations
    0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x3F,                          // activation_alpha
    0x00, 0x00, 0x00, 0x00,                                                  // activation_beta
    0x01,                                                                    // input_forget
    0x00,                                                                    // linear_before_reset
};

// Leaves activation_beta untouched, so the example covers an empty list next to lists of one and
// two entries.
zun_nn_rnn_properties example_record() {
    zun_nn_rnn_properties r;
    r.direction() = ZUN_NN_RNN_REVERSE;
    r.cell_clip() = 0.5f;
    r.proj_clip() = -2.0f;
    r.hidden_size() = 16;
    r.activations() = {ZUN_NN_ACT_SIGMOID, ZUN_NN_ACT_TANH};
    r.activation_alpha() = {1.0f};
    r.input_forget() = true;
    r.linear_before_reset() = false;
    return r;
}

void expect_example(const zun_nn_rnn_properties& r) {
    EXPECT_EQ(r.direction(), ZUN_NN_RNN_REVERSE);
    // Exact comparison of floats is fine here because 0.5, -2.0 and 1.0 have exact binary forms
    // and pass through the file unchanged.
    EXPECT_EQ(r.cell_clip(), 0.5f);
    EXPECT_EQ(r.proj_clip(), -2.0f);
    EXPECT_EQ(r.hidden_size(), 16);
    EXPECT_EQ(r.activations(), (std::vector<zun_nn_fused_activation>{ZUN_NN_ACT_SIGMOID, ZUN_NN_ACT_TANH}));
    EXPECT_EQ(r.activation_alpha(), (std::vector<float>{1.0f}));
    EXPECT_TRUE(r.activation_beta().empty());
    EXPECT_TRUE(r.input_forget());
    EXPECT_FALSE(r.linear_before_reset());
}

// Turns the stream's characters into unsigned bytes, so they can be compared with the table and a
// mismatch prints as numbers.
std::vector<uint8_t> bytes_of(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

TEST(RnnProperties, WritesTheExactLayout) {
    zun_nn_rnn_properties r = example_record();
    std::ostringstream out;
    ASSERT_EQ(r.serialize(out), ZUN_NN_SUCCESS);
    EXPECT_EQ(bytes_of(out.str()), kRnnRecordBytes);
}

TEST(RnnProperties, DefaultRecordHasEmptyListsAsZeroCounts) {
    zun_nn_rnn_properties r;
    std::ostringstream out;
    ASSERT_EQ(r.serialize(out), ZUN_NN_SUCCESS);
    const std::vector<uint8_t> bytes = bytes_of(out.str());
    // Four fields of 4 bytes, three list counts of 4 bytes and two flags of 1 byte make 30 bytes.
    // An empty list takes up its count and nothing else.
    ASSERT_EQ(bytes.size(), 4u * 4 + 3u * 4 + 2u);
    // Three zero counts after the four leading fields.
    for (size_t i = 16; i < 28; ++i) {
        EXPECT_EQ(bytes[i], 0u) << i;
    }
}

TEST(RnnProperties, ReadsTheSameLayoutInEveryVersion) {
    const std::string bytes(kRnnRecordBytes.begin(), kRnnRecordBytes.end());
    for (unsigned version : {200u, 203u, 206u}) {
        std::istringstream in(bytes);
        zun_nn_rnn_properties r;
        r.activation_beta() = {9.0f};  // replaced by the stored (empty) list
        ASSERT_EQ(r.deserialize(in, version), ZUN_NN_SUCCESS) << version;
        expect_example(r);
        // The reader must stop exactly at the end of the record, because in a graph file other
        // data may follow. A failed stream would report -1 here.
        EXPECT_EQ(in.tellg(), static_cast<std::streampos>(kRnnRecordBytes.size())) << version;
    }
}

TEST(RnnProperties, ShortStreamsAreStreamFailures) {
    // The cuts fall inside the first field, right after the count of the first list (16 + 4 = 20),
    // and just before the last flag, so a fixed field, a list body and the tail are each cut
    // short.
    for (size_t cut : {size_t{3}, size_t{20}, kRnnRecordBytes.size() - 1}) {
        std::istringstream in(std::string(kRnnRecordBytes.begin(), kRnnRecordBytes.begin() + cut));
        zun_nn_rnn_properties r;
        EXPECT_EQ(r.deserialize(in, 206), ZUN_NN_ERR_IO) << cut;
    }
}

TEST(RnnProperties, HugeListCountIsAStreamFailure) {
    // Keeps the four leading fields, so the next value the reader meets is the count of the
    // activations list.
    std::vector<uint8_t> bytes(kRnnRecordBytes.begin(), kRnnRecordBytes.begin() + 16);
    // Read in little-endian order this count is 0x7FFFFFFF, or 2147483647 entries, with no data
    // behind it. The reader has to report a stream error and not fail while reserving room for the
    // list.
    for (uint8_t b : {0xFF, 0xFF, 0xFF, 0x7F}) {
        bytes.push_back(b);
    }
    std::istringstream in(std::string(bytes.begin(), bytes.end()));
    zun_nn_rnn_properties r;
    EXPECT_EQ(r.deserialize(in, 206), ZUN_NN_ERR_IO);
}

TEST(RnnProperties, CloneCopiesEveryField) {
    zun_nn_rnn_properties r = example_record();
    // The clone comes back as a pointer to the base class and belongs to the caller; the cast then
    // shows that its concrete type was kept.
    std::unique_ptr<zun_nn_properties> copy(r.clone());
    auto* c = dynamic_cast<zun_nn_rnn_properties*>(copy.get());
    ASSERT_NE(c, nullptr);
    expect_example(*c);
}

TEST(RnnProperties, GraphFileRoundTripOfEveryRecurrentKind) {
    const std::vector<zun_nn_op_type> ops = {RNN, GRU, LSTM, GRU_IXO, LSTM_IXO};
    std::vector<zun_nn_node*> nodes;
    for (size_t i = 0; i < ops.size(); ++i) {
        nodes.push_back(
            zun_test::make_named_op_node("rec" + std::to_string(i), ops[i], -1, -1, ZUN_NN_FLOAT32, {1, 2, 3}));
        ASSERT_NE(nodes.back(), nullptr);
        *rnn_record(*nodes.back()) = example_record();
        // Sizes 100 to 104 make each record unique, so records attached to the wrong node after
        // reading would show up.
        rnn_record(*nodes.back())->hidden_size() = static_cast<int32_t>(100 + i);
    }
    std::unique_ptr<zun_nn_graph> back = zun_test::graph_file_round_trip(nodes);
    ASSERT_NE(back, nullptr);

    const std::vector<layout_case> layouts = layout_cases();
    for (size_t i = 0; i < ops.size(); ++i) {
        zun_nn_node* node = back->get_node_by_name("rec" + std::to_string(i));
        ASSERT_NE(node, nullptr) << i;
        // Finds the row for this kind, because the order of the table (RNN, GRU, LSTM, GRU_IXO,
        // LSTM_IXO) is not relied on here.
        for (const layout_case& c : layouts) {
            if (c.op == ops[i]) {
                expect_layout(*node, c);
            }
        }
        ASSERT_NE(rnn_record(*node), nullptr) << i;
        zun_nn_rnn_properties expected = example_record();
        EXPECT_EQ(rnn_record(*node)->hidden_size(), static_cast<int32_t>(100 + i));
        // Puts the example's 16 back so that expect_example can check the other fields. The unique
        // size must be checked before this line, which overwrites it.
        rnn_record(*node)->hidden_size() = expected.hidden_size();
        expect_example(*rnn_record(*node));
    }
}

}  // namespace
