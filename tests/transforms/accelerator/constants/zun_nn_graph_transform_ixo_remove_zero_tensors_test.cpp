/*
 * Tests the pass that takes all-zero constants off certain operator inputs. Most tests build the
 * small graph of fed_node, adjust its constants or edges, send it through run, and then read the
 * result from which constants still exist and which input tensors of "n" are null. A table of
 * operators settles which ports are examined; the tests after it hold the operator fixed and vary
 * values, quantization records, sharing and producers. The last ones pin what a failing pass
 * returns and what it leaves behind.
 */
#include "transforms/accelerator/constants/zun_nn_graph_transform_ixo_remove_zero_tensors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tests/common/zun_test_graph_kit.h"
#include "tests/common/zun_test_param_names.h"

namespace {

using transform_t = zun_nn_graph_transform_ixo_remove_zero_tensors;

// The highest input port a test feeds with a constant.
constexpr int kLastFedPort = 7;

std::string constant_name(int port) { return "k" + std::to_string(port); }

// x(0) -> n(1) -> out(2); every input port 1 .. 7 of n that exists is fed by
// its own constant "k<port>" {2} INT32 holding `values`.
zun_test_graph fed_node(zun_nn_op_type op, const std::vector<int32_t>& values = {0, 0}) {
    // Any step that fails makes this return an empty graph, so callers check the graph with
    // ASSERT_TRUE before they dereference it.
    zun_test_graph g = zun_test_kit_graph("zeros");
    if (zun_test_add_input(g, "x", 0, {{1, 4}, ZUN_NN_INT8}) == nullptr ||
        zun_test_add_op(g, "n", 1, op, {{1, 4}, ZUN_NN_INT8}) == nullptr ||
        zun_test_add_output(g, "out", 2) == nullptr || zun_test_link(g, {"x", "n", "out"}) != ZUN_NN_SUCCESS) {
        return zun_test_graph();
    }
    // The operator decides how many inputs exist, so the number of constants differs from row to
    // row; inputs above 7 stay unfed.
    const int inputs = g["n"]->port_count(ZUN_NN_PORT_INPUT);
    for (int port = 1; port < inputs && port <= kLastFedPort; ++port) {
        // Ids run from 11 to 17, clear of 0 to 2 used above and of 5, 6 and 30, which tests below
        // give to nodes they add.
        if (zun_test_add_constant<int32_t>(g, constant_name(port), 10 + port, {{2}, ZUN_NN_INT32}, values) ==
                nullptr ||
            zun_test_connect(g, constant_name(port), 0, "n", port) != ZUN_NN_SUCCESS) {
            return zun_test_graph();
        }
    }
    return g;
}

// Goes through the kit's runner, which does not keep a flag the caller had already set; a test
// about a preset flag has to call the transform itself. The graph must not be empty.
int run(zun_test_graph& g, bool& changed) {
    transform_t transform(*zun_nn_factory::get());
    return zun_test_run_transform(transform, *g.graph, changed);
}

TEST(RemoveZeroTensors, NameAndInfo) {
    transform_t transform(*zun_nn_factory::get());
    EXPECT_EQ(transform.name(), "remove_zero_const");
    EXPECT_EQ(transform.info(), "remove zero constant");
}

// ---------------------------------------------------------------- ports by operator

struct ports_case {
    zun_nn_op_type op;
    std::vector<int> removed;  // input ports whose zero constant goes
};

// GoogleTest finds this by argument lookup, so it has to stay in the namespace of ports_case; a
// failing row then shows its operator instead of raw bytes.
void PrintTo(const ports_case& c, std::ostream* os) { *os << zun_test_op_name(c.op); }

class RemoveZeroTensorsPorts : public ::testing::TestWithParam<ports_case> {};

TEST_P(RemoveZeroTensorsPorts, OnlyTheExaminedPortsLoseTheirZeros) {
    const ports_case& c = GetParam();
    // Every fed port gets zeros here, so the port number alone decides what goes and what stays.
    zun_test_graph g = fed_node(c.op);
    ASSERT_TRUE(g);
    bool changed = false;
    ASSERT_EQ(run(g, changed), ZUN_NN_SUCCESS);
    EXPECT_EQ(changed, !c.removed.empty());
    std::vector<int> removed;
    const zun_nn_node& n = *g["n"];
    // Ports are visited in ascending order and the vectors are compared element by element, so
    // each row of the table must list its ports ascending as well.
    for (int port = 1; port < n.port_count(ZUN_NN_PORT_INPUT) && port <= kLastFedPort; ++port) {
        if (g.graph->get_node_by_name(constant_name(port)) == nullptr) {
            removed.push_back(port);
            // Removal empties the port without renumbering the later ones: an LSTM that loses 3 to
            // 6 still has its port 7.
            EXPECT_EQ(n.get_tensor(ZUN_NN_PORT_INPUT, port), nullptr) << port;
        }
    }
    EXPECT_EQ(removed, c.removed);
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// A port absent from a row is checked too. LSTM lists 3 to 6, so its zero constants k1, k2 and k7
// must survive; an empty list means that nothing may go and that the flag stays false.
INSTANTIATE_TEST_SUITE_P(
    Rows, RemoveZeroTensorsPorts,
    ::testing::Values(ports_case{CONV2D, {2}}, ports_case{MATMUL, {2}},
                      ports_case{GEMM, {2}}, ports_case{FUSED_CONVOLUTION, {2}}, ports_case{FUSED_GEMM, {2}},
                      ports_case{FUSED_ELEM_ADD, {2}}, ports_case{FUSED_ELEM_SUB, {2}},
                      ports_case{FUSED_DECONV, {2}}, ports_case{GRU, {3, 4, 5}}, ports_case{GRU_IXO, {3, 4, 5}},
                      ports_case{LSTM, {3, 4, 5, 6}}, ports_case{LSTM_IXO, {3, 4, 5, 6}},
                      ports_case{FUSED_MAXPOOL, {1}}, ports_case{FUSED_AVGPOOL, {1}},
                      // Not collected; a plain transposed convolution's
                      // layer needs its bias even when it is all zero.
                      ports_case{DECONV, {}}, ports_case{FUSED_ELEM_MUL, {}}, ports_case{FUSED_ELEM_DIV, {}},
                      ports_case{DEPTHWISE_CONV2D, {}}, ports_case{RNN, {}}),
    zun_test_printed_name());

// ---------------------------------------------------------------- values and producers

TEST(RemoveZeroTensors, OneNonZeroElementKeepsTheBias) {
    // The non-zero value sits in the last element, so looking at the first element alone would not
    // be enough to keep the bias.
    zun_test_graph g = fed_node(FUSED_CONVOLUTION, {0, 3});
    ASSERT_TRUE(g);
    const std::string before = zun_test_snapshot(*g.graph);
    bool changed = false;
    EXPECT_EQ(run(g, changed), ZUN_NN_SUCCESS);
    EXPECT_FALSE(changed);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

// Raw zeros read as real values through their record: at scale 0.5 with
// offset 4 each element of the bias is (0 + 4) x 0.5 = 2.0, which the
// convolution adds; per channel, the second channel's offset -2 reads -1.0.
// Removed, the bias would add 0. With offset 0 on every channel the zeros go.
TEST(RemoveZeroTensors, StoredZerosThatReadAsOtherValuesStay) {
    const struct {
        const char* name;
        std::vector<int32_t> offsets;  // one: per tensor; two: per channel
        bool removed;
    } rows[] = {{"offset_4", {4}, false}, {"per_channel_0_and_minus_2", {0, -2}, false},
                {"per_channel_zeros", {0, 0}, true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        zun_test_graph g = fed_node(FUSED_CONVOLUTION);
        ASSERT_TRUE(g);
        // This is a reference into the constant's output tensor, the same tensor "n" reads on port
        // 2, so the edits below are what the pass sees.
        zun_nn_quant& quant = g["k2"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->quantization();
        quant = zun_nn_quant(ZUN_NN_QUANT_TF32, 0.5f, row.offsets[0], true, false);
        // Each channel copies the tensor-wide encoding and changes only its offset, so the scale
        // stays 0.5. In the row {0, -2} the tensor-wide offset is 0 and would read as zero; only
        // the second channel's encoding reveals (0 - 2) x 0.5 = -1.0.
        if (row.offsets.size() > 1) {
            quant.per_channel = true;
            quant.axis = 0;
            for (int32_t offset : row.offsets) {
                zun_nn_quant_tf encoding = quant.encoding;
                encoding.offset = offset;
                quant.channel_encodings.push_back(encoding);
            }
        }
        // Without this check a bias that was never connected would look like a removed one after
        // the run.
        const zun_nn_tensor* bias = g["n"]->get_tensor(ZUN_NN_PORT_INPUT, 2);
        ASSERT_NE(bias, nullptr);
        bool changed = false;
        EXPECT_EQ(run(g, changed), ZUN_NN_SUCCESS);
        EXPECT_EQ(changed, row.removed);
        EXPECT_EQ(g["n"]->get_tensor(ZUN_NN_PORT_INPUT, 2) == nullptr, row.removed);
    }
}

// An LSTM with zero initial states and non-zero biases loses only the states.
TEST(RemoveZeroTensors, LstmLosesOnlyTheZeroStates) {
    zun_test_graph g = fed_node(LSTM, {1, 2});
    ASSERT_TRUE(g);
    // All constants start as {1, 2}; only the two states are overwritten in place, from the
    // tensor's byte offset over its 8 bytes (two INT32 values).
    for (int port : {5, 6}) {
        zun_nn_tensor* state = g[constant_name(port)]->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
        std::fill_n(state->storage().data + state->storage().byte_offset, state->storage().byte_size, 0);
    }
    bool changed = false;
    EXPECT_EQ(run(g, changed), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);
    for (int port : {1, 2, 3, 4, 7}) {
        EXPECT_NE(g.graph->get_node_by_name(constant_name(port)), nullptr) << port;
    }
    EXPECT_EQ(g.graph->get_node_by_name("k5"), nullptr);
    EXPECT_EQ(g.graph->get_node_by_name("k6"), nullptr);
}

// A computed bias is never touched, even when zero.
TEST(RemoveZeroTensors, ComputedBiasStays) {
    zun_test_graph g = zun_test_kit_build({{"x", 0, INPUT_NODE, NOP, {{1, 4}, ZUN_NN_INT8}},
                                           {"b", 1, OP_NODE, RELU, {{2}, ZUN_NN_INT32}},
                                           {"n", 2, OP_NODE, FUSED_CONVOLUTION, {{1, 4}, ZUN_NN_INT8}},
                                           {"out", 3, OUTPUT_NODE}},
                                          {{"x", "n", "out"}}, {{"x", 0, "b", 0}, {"b", 0, "n", 2}});
    ASSERT_TRUE(g);
    // Gives the computed tensor storage of its own, so that missing data is not what keeps the
    // edge; what differs from a removable bias is that a RELU produces it.
    ASSERT_EQ(g["b"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->alloc_storage(), ZUN_NN_SUCCESS);
    const std::string before = zun_test_snapshot(*g.graph);
    bool changed = false;
    EXPECT_EQ(run(g, changed), ZUN_NN_SUCCESS);
    EXPECT_FALSE(changed);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

// A zero constant that also feeds another node keeps its node; only the
// examined edge goes.
TEST(RemoveZeroTensors, SharedZeroConstantKeepsItsNode) {
    zun_test_graph g = fed_node(FUSED_CONVOLUTION);
    ASSERT_TRUE(g);
    // The second reader has to be in place before the run, since it is what keeps "k2" alive once
    // the edge to "n" is gone.
    ASSERT_NE(zun_test_add_op(g, "m", 5, RELU, {{2}, ZUN_NN_INT32}), nullptr);
    ASSERT_NE(zun_test_add_output(g, "out2", 6), nullptr);
    ASSERT_EQ(zun_test_connect(g, "k2", 0, "m", 0), ZUN_NN_SUCCESS);
    ASSERT_EQ(zun_test_link(g, {"m", "out2"}), ZUN_NN_SUCCESS);
    bool changed = false;
    EXPECT_EQ(run(g, changed), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);
    ASSERT_NE(g.graph->get_node_by_name("k2"), nullptr);
    EXPECT_EQ(g["n"]->get_tensor(ZUN_NN_PORT_INPUT, 2), nullptr);
    // The edge list tells the two readers apart: the edge to "m" must remain while the one to "n"
    // is gone, which the survival of the node alone would not show.
    const std::vector<std::string> edges = zun_test_edges(*g.graph);
    EXPECT_NE(std::find(edges.begin(), edges.end(), "k2:0->m:0"), edges.end());
    EXPECT_EQ(std::find(edges.begin(), edges.end(), "k2:0->n:2"), edges.end());
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// Two examined ports fed by one zero constant: both edges go, and the node
// with the second.
TEST(RemoveZeroTensors, OneConstantOnTwoExaminedPorts) {
    // The other constants hold ones, so "zero" is the only candidate for removal.
    zun_test_graph g = fed_node(LSTM, {1, 1});
    ASSERT_TRUE(g);
    ASSERT_NE(zun_test_add_constant<int32_t>(g, "zero", 30, {{2}, ZUN_NN_INT32}, {0, 0}), nullptr);
    // The old edge goes first, because a port with two producers is an error for the pass and not
    // a candidate.
    for (int port : {5, 6}) {
        ASSERT_EQ(g.graph->remove_edge(*g[constant_name(port)], 0, *g["n"], port), ZUN_NN_SUCCESS);
        ASSERT_EQ(zun_test_connect(g, "zero", 0, "n", port), ZUN_NN_SUCCESS);
    }
    bool changed = false;
    EXPECT_EQ(run(g, changed), ZUN_NN_SUCCESS);
    EXPECT_EQ(g.graph->get_node_by_name("zero"), nullptr);
    EXPECT_EQ(g["n"]->get_tensor(ZUN_NN_PORT_INPUT, 5), nullptr);
    EXPECT_EQ(g["n"]->get_tensor(ZUN_NN_PORT_INPUT, 6), nullptr);
}

TEST(RemoveZeroTensors, GraphWithoutListedOpsLeavesChangedAlone) {
    zun_test_graph g = fed_node(FUSED_ELEM_MUL);
    ASSERT_TRUE(g);
    // The flag starts out true and the transform is called directly, since going through run would
    // not show whether the pass itself clears it.
    bool changed = true;
    transform_t transform(*zun_nn_factory::get());
    zun_nn_graph_matcher matcher(*g.graph);
    EXPECT_EQ(transform.transform(*g.graph, matcher, changed), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);
    EXPECT_NE(g.graph->get_node_by_name("k2"), nullptr);
}

// ---------------------------------------------------------------- failures

// FUSED_ELEM_ADD is handled first and keeps its removal; the CONV2D's INT64
// zero bias stops the pass with 2 before FUSED_GEMM is looked at.
TEST(RemoveZeroTensors, UnsupportedTypeStopsThePass) {
    zun_test_graph g = zun_test_kit_build({{"x", 0, INPUT_NODE, NOP, {{1, 4}, ZUN_NN_INT8}},
                                           {"add", 1, OP_NODE, FUSED_ELEM_ADD, {{1, 4}, ZUN_NN_INT8}},
                                           {"conv", 2, OP_NODE, CONV2D, {{1, 4}, ZUN_NN_INT8}},
                                           {"gemm", 3, OP_NODE, FUSED_GEMM, {{1, 4}, ZUN_NN_INT8}},
                                           {"out", 4, OUTPUT_NODE}},
                                          {{"x", "add", "conv", "gemm", "out"}});
    ASSERT_TRUE(g);
    ASSERT_NE(zun_test_add_constant<int32_t>(g, "zadd", 10, {{2}, ZUN_NN_INT32}, {0, 0}), nullptr);
    // The values are zero as in the other two constants; only the INT64 type sets this one apart.
    ASSERT_NE(zun_test_add_constant<int64_t>(g, "zconv", 11, {{2}, ZUN_NN_INT64}, {0, 0}), nullptr);
    ASSERT_NE(zun_test_add_constant<int32_t>(g, "zgemm", 12, {{2}, ZUN_NN_INT32}, {0, 0}), nullptr);
    ASSERT_EQ(zun_test_connect(g, "zadd", 0, "add", 2), ZUN_NN_SUCCESS);
    ASSERT_EQ(zun_test_connect(g, "zconv", 0, "conv", 2), ZUN_NN_SUCCESS);
    ASSERT_EQ(zun_test_connect(g, "zgemm", 0, "gemm", 2), ZUN_NN_SUCCESS);
    bool changed = false;
    EXPECT_EQ(run(g, changed), ZUN_NN_ERR_UNSUPPORTED);
    // An error does not mean an untouched graph: the earlier removal stays and is still reported,
    // so a caller must not treat status 2 as "nothing changed".
    EXPECT_TRUE(changed);
    EXPECT_EQ(g.graph->get_node_by_name("zadd"), nullptr);
    EXPECT_NE(g.graph->get_node_by_name("zconv"), nullptr);
    EXPECT_NE(g.graph->get_node_by_name("zgemm"), nullptr);
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// An input port listing two producers: 2, nothing removed.
TEST(RemoveZeroTensors, PortWithTwoProducersGivesTwo) {
    zun_test_graph g = fed_node(FUSED_CONVOLUTION);
    ASSERT_TRUE(g);
    zun_nn_port* bias = g["n"]->get_port(ZUN_NN_PORT_INPUT, 2);
    zun_nn_port* second = g["k3"]->get_port(ZUN_NN_PORT_OUTPUT, 0);
    // Both producers hold zeros, so the refusal comes from their number and not from their values.
    ASSERT_EQ(bias->add_pair_port(second), ZUN_NN_SUCCESS);
    transform_t transform(*zun_nn_factory::get());
    bool changed = false;
    // Calls the step for a single port directly, which ties the status and the unset flag to this
    // port alone.
    EXPECT_EQ(transform.handle_zero_constant(*g.graph, *bias, changed), ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_FALSE(changed);
    EXPECT_NE(g.graph->get_node_by_name("k2"), nullptr);
    // Takes the extra pairing off again, so that the graph is destroyed with the links it was
    // built with.
    ASSERT_EQ(bias->remove_pair_port(second), ZUN_NN_SUCCESS);
}

}  // namespace
