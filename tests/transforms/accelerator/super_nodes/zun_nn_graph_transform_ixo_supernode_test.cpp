/*
 * Checks the pass that replaces plain operators with fused super nodes for the accelerator:
 * convolutions, element-wise operators, pools, matrix products and recurrent layers. Tests build a
 * small graph, run a fresh pass through run() and look up the replacement by the source's name
 * plus "_supernode". They then check what the replacement takes over: id, edges, output tensor
 * objects, property record and shape annotations. The source node is gone after a replacement, so
 * its tensors and a snapshot of the graph have to be fetched before the run. Tables of rows also
 * cover operators that must stay plain or stop the pass with an error.
 */
#include "transforms/accelerator/super_nodes/zun_nn_graph_transform_ixo_supernode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "common/zun_test_param_names.h"
#include "ir/nodes/properties/zun_nn_common_interface.h"
#include "ir/nodes/properties/zun_nn_conv_properties.h"
#include "ir/nodes/properties/zun_nn_elementwise_properties.h"
#include "ir/nodes/properties/zun_nn_padding_interface.h"
#include "ir/nodes/properties/zun_nn_super_conv_properties.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_postprocess_properties.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/zun_nn_target_info_ixo.h"
#include "tests/common/zun_test_graph_kit.h"
#include "tests/common/zun_test_helper_nodes.h"
#include "tests/transforms/accelerator/zun_test_accel_kit.h"

namespace {

using transform_t = zun_nn_graph_transform_ixo_supernode;
namespace accel = zun_test_accel;

zun_nn_factory& factory() { return *zun_nn_factory::get(); }

// The tests vary the scale alone, so tensors built with this helper differ in no other part of
// their quantization.
zun_nn_quant tf8(float scale) { return zun_nn_quant(ZUN_NN_QUANT_TF8, scale, 0, true, true); }

// Runs the pass; `log` receives everything down to info level.
int run(zun_test_graph& g, bool& changed, std::string* log = nullptr) {
    // A new pass object for each call, so no state carries over from one run to the next.
    transform_t transform(factory());
    int status = ZUN_NN_SUCCESS;
    // The log helper returns the captured text, so the pass's status has to leave the lambda
    // through the captured variable.
    const std::string text = zun_test::log_at(zun_nn_logging::LEVEL_INFO, [&] {
        status = zun_test_run_transform(transform, *g.graph, changed);
    });
    if (log != nullptr) {
        *log = text;
    }
    return status;
}

// Asks the graph itself. The kit's g.nodes holds plain pointers entered while building, so it does
// not serve for nodes that the pass creates or removes.
zun_nn_node* by_name(const zun_test_graph& g, const std::string& name) { return g.graph->get_node_by_name(name); }

// in {1, 4, 8, 8} -> n (id 7, output {1, 2, 8, 8}) -> out, constant w
// {2, 4, 1, 1} -> n:1 for the weighted operators; ports 0 to 3 of n carry
// the identity annotation, port 1 (the weight) [1, 0, 2, 3] so a copied
// annotation is told from a default one.
zun_test_graph windowed(zun_nn_op_type op, bool weighted = true) {
    // The input has 4 in dimension 1 and the output 2, so a test can tell from which of the two a
    // value was taken. The three scales differ for the same reason.
    std::vector<zun_test_kit_node> nodes = {{"in", 0, INPUT_NODE, NOP, {{1, 4, 8, 8}, ZUN_NN_INT8, tf8(0.5f)}},
                                            {"n", 7, OP_NODE, op, {{1, 2, 8, 8}, ZUN_NN_INT8, tf8(1.0f)}},
                                            {"out", 9, OUTPUT_NODE}};
    std::vector<zun_test_edge_desc> edges;
    if (weighted) {
        nodes.push_back({"w", 1, CONSTANT_NODE, NOP, {{2, 4, 1, 1}, ZUN_NN_INT8, tf8(0.25f)}});
        edges.push_back({"w", 0, "n", 1});
    }
    zun_test_graph g = zun_test_kit_build(nodes, {{"in", "n", "out"}}, edges);
    if (g) {
        for (int port = 0; port < 4; ++port) {
            g["n"]->set_shape_annotation(port, zun_test::annotation({0, 1, 2, 3}));
        }
        // Has to follow the loop, which writes the identity order to port 1 as well.
        g["n"]->set_shape_annotation(1, zun_test::annotation({1, 0, 2, 3}));
    }
    return g;
}

TEST(Supernode, NamesItself) {
    transform_t transform(factory());
    EXPECT_EQ(transform.name(), "to_supernodes");
    EXPECT_EQ(transform.info(), "Use supernodes to offload op nodes to VORN pipeline");
}

// The reverse of the replacement tests: a graph without a matching operator must come out as it
// went in.
TEST(Supernode, GraphWithoutCandidatesIsLeftAlone) {
    zun_test_graph g = accel::relu_line();
    ASSERT_TRUE(g);
    transform_t transform(factory());
    EXPECT_TRUE(accel::leaves_alone(transform, g));
}

// The conv's own record with RELU fused: the super node takes over identity,
// edges, tensor object, record and annotations.
TEST(Supernode, ConvBecomesFusedConvolution) {
    zun_test_graph g = windowed(CONV2D);
    ASSERT_TRUE(g);
    auto* conv = zun_test_record<zun_nn_conv_properties>(g, "n");
    ASSERT_NE(conv, nullptr);
    // Activation and stride are set on the source record so that their arrival in the super node's
    // record can be checked below.
    conv->fused_activation() = ZUN_NN_ACT_RELU;
    conv->stride() = {2, 2};
    // Fetched before the run, because n no longer exists afterwards.
    zun_nn_tensor* output = accel::out0(g, "n");
    bool changed = false;
    ASSERT_EQ(run(g, changed), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);

    zun_nn_node* super_node = by_name(g, "n_supernode");
    ASSERT_NE(super_node, nullptr);
    EXPECT_EQ(super_node->op_type(), FUSED_CONVOLUTION);
    // The id of the source, 7 in windowed: the super node takes its place and does not get a new
    // number.
    EXPECT_EQ(super_node->id(), 7);
    EXPECT_EQ(super_node->get_original_op(), CONV2D);
    EXPECT_TRUE(super_node->compiler_generated());
    // The same tensor object, not an equal one: it is moved from the source to the super node.
    EXPECT_EQ(super_node->get_tensor(ZUN_NN_PORT_OUTPUT, 0), output);
    EXPECT_EQ(by_name(g, "n"), nullptr);
    EXPECT_EQ(zun_test_edges(*g.graph),
              (std::vector<std::string>{"in:0->n_supernode:0", "w:0->n_supernode:1", "n_supernode:0->out:0"}));
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");

    auto* record = dynamic_cast<zun_nn_super_conv_properties*>(super_node->properties());
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->get_fused_activation(), ZUN_NN_ACT_RELU);
    EXPECT_EQ(record->stride(), (std::vector<int>{2, 2}));
    // The index is the port. windowed set ports 0 to 3, and the {1, 0, 2, 3} at port 1 can only
    // come from the source's weight. Ports 4 to 7 were not set there, so their orders, down to {0,
    // 1} and {0, 1, 2}, are filled in on the way to the super node.
    const std::vector<std::vector<int32_t>> annotations = {{0, 1, 2, 3}, {1, 0, 2, 3}, {0, 1, 2, 3}, {0, 1, 2, 3},
                                                           {0, 1, 2, 3}, {0, 1, 2, 3}, {0, 1},       {0, 1, 2}};
    for (size_t port = 0; port < annotations.size(); ++port) {
        EXPECT_EQ(super_node->get_shape_annotation(static_cast<int>(port)).order, annotations[port]) << port;
    }
}

// Plain and depthwise convolutions share one fused operator type, so the group count and the
// recorded original operator are what tells them apart.
TEST(Supernode, DepthwiseGetsOneGroupPerInputChannel) {
    zun_test_graph g = windowed(DEPTHWISE_CONV2D);
    ASSERT_TRUE(g);
    bool changed = false;
    ASSERT_EQ(run(g, changed), ZUN_NN_SUCCESS);
    zun_nn_node* super_node = by_name(g, "n_supernode");
    ASSERT_NE(super_node, nullptr);
    EXPECT_EQ(super_node->op_type(), FUSED_CONVOLUTION);
    EXPECT_EQ(super_node->get_original_op(), DEPTHWISE_CONV2D);
    auto* record = dynamic_cast<zun_nn_super_conv_properties*>(super_node->properties());
    ASSERT_NE(record, nullptr);
    // 4 is dimension 1 of the input {1, 4, 8, 8}; taking it from the output {1, 2, 8, 8} would
    // give 2.
    EXPECT_EQ(record->group(), 4);
}

// A deconvolution has its own fused type, and port 6 differs from the convolution case: it is left
// as the factory creates it.
TEST(Supernode, DeconvKeepsItsBufferPortsAtTheDefault) {
    zun_test_graph g = windowed(DECONV);
    ASSERT_TRUE(g);
    bool changed = false;
    ASSERT_EQ(run(g, changed), ZUN_NN_SUCCESS);
    zun_nn_node* super_node = by_name(g, "n_supernode");
    ASSERT_NE(super_node, nullptr);
    EXPECT_EQ(super_node->op_type(), FUSED_DECONV);
    EXPECT_EQ(super_node->get_shape_annotation(5).order, (std::vector<int32_t>{0, 1, 2, 3}));
    // Supplies the default to compare with, so the test needs no copy of it and stays valid if the
    // default changes. The node is never added to the graph, so the test deletes it itself.
    zun_nn_node* fresh = factory().create_node(OP_NODE, FUSED_DECONV, -1, -1);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(super_node->get_shape_annotation(6), fresh->get_shape_annotation(6));
    delete fresh;
}

// in -> a CONV2D -> b CONV2D -> out, b set up for incremental runs: a is
// replaced first and stays replaced.
TEST(Supernode, IncrementalConvStopsThePassAfterEarlierReplacements) {
    zun_test_graph g = windowed(CONV2D);
    ASSERT_TRUE(g);
    ASSERT_NE(zun_test_add_op(g, "b", 8, CONV2D, {{1, 2, 8, 8}, ZUN_NN_INT8, tf8(1.0f)}), nullptr);
    // The old edge to out has to go before b is linked in between, since out is to be fed by b
    // alone.
    ASSERT_EQ(g.graph->remove_edge(*g["n"], 0, *g["out"], 0), ZUN_NN_SUCCESS);
    ASSERT_EQ(zun_test_link(g, {"n", "b", "out"}), ZUN_NN_SUCCESS);
    // A convolution already marked as incremental must not reach this pass; it is reported as an
    // error and not converted.
    accel::info(g, "b")->incremental() = true;
    bool changed = false;
    std::string log;
    EXPECT_EQ(run(g, changed, &log), ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(zun_test::has_text(log, "INFO: Incremental set on target before superop transformations"));
    // The pass works node by node and does not undo earlier work: n is already replaced when b
    // stops it. The graph must still be consistent in that half-converted state.
    EXPECT_NE(by_name(g, "n_supernode"), nullptr);
    EXPECT_NE(by_name(g, "b"), nullptr);
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// ---- element-wise ----------------------------------------------------------

struct elem_row {
    const char* name;
    zun_nn_op_type op;
    zun_nn_data_type a;
    zun_nn_data_type b;
    // Status of the whole pass, not of a single node.
    int status;
    zun_nn_op_type after;  // op type of the node then named "op..." (NOP: none)
};
void PrintTo(const elem_row& row, std::ostream* os) { *os << row.name; }

class SupernodeElem : public ::testing::TestWithParam<elem_row> {};

// Three outcomes share this test: fused, refused with an error, and not matched at all. The last
// two both have NOP in the row and differ in status and log.
TEST_P(SupernodeElem, FusesOrRefuses) {
    const elem_row& row = GetParam();
    zun_test_graph g = zun_test_single_op(row.op, {{{1, 4}, false, row.a}, {{1, 4}, false, row.b}}, {{1, 4}});
    ASSERT_TRUE(g);
    auto* plain = zun_test_record<zun_nn_elementwise_properties>(g, "op");
    ASSERT_NE(plain, nullptr);
    // Set before the snapshot, so that the comparison of an unchanged graph includes it.
    plain->fused_activation() = ZUN_NN_ACT_RELU;
    const std::string before = zun_test_snapshot(*g.graph);
    bool changed = false;
    std::string log;
    EXPECT_EQ(run(g, changed, &log), row.status);
    if (row.after == NOP) {
        EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
        // Works in both directions: the message must appear for the refused multiplications and
        // must be absent for the division, which is simply passed over with success.
        EXPECT_EQ(zun_test::has_text(log, "we are not supporting int32/int16 and int16/int32 inputs for supermul"),
                  row.status == ZUN_NN_ERR_UNSUPPORTED);
        return;
    }
    EXPECT_TRUE(changed);
    zun_nn_node* super_node = by_name(g, "op_supernode");
    ASSERT_NE(super_node, nullptr);
    EXPECT_EQ(super_node->op_type(), row.after);
    EXPECT_EQ(super_node->get_original_op(), row.op);
    // The record is reached through the postprocess type, which carries the fused activation, and
    // not through the plain element-wise type of the source.
    auto* record = dynamic_cast<zun_nn_postprocess_properties*>(super_node->properties());
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->get_fused_activation(), ZUN_NN_ACT_RELU);
    EXPECT_EQ(zun_test_edges(*g.graph),
              (std::vector<std::string>{"p0:0->op_supernode:0", "p1:0->op_supernode:1", "op_supernode:0->out:0"}));
}

// For multiplication the mix decides, not the width: INT32 by INT32 is fused, while INT16 with
// INT32 is refused in both orders.
INSTANTIATE_TEST_SUITE_P(
    Rows, SupernodeElem,
    ::testing::Values(elem_row{"add", ELEMENTWISE_ADD, ZUN_NN_INT8, ZUN_NN_INT8, ZUN_NN_SUCCESS, FUSED_ELEM_ADD},
                      elem_row{"sub", ELEMENTWISE_SUB, ZUN_NN_INT8, ZUN_NN_INT8, ZUN_NN_SUCCESS, FUSED_ELEM_SUB},
                      elem_row{"mul_int32_int32", ELEMENTWISE_MUL, ZUN_NN_INT32, ZUN_NN_INT32, ZUN_NN_SUCCESS,
                               FUSED_ELEM_MUL},
                      elem_row{"mul_int16_int32", ELEMENTWISE_MUL, ZUN_NN_INT16, ZUN_NN_INT32, ZUN_NN_ERR_UNSUPPORTED,
                               NOP},
                      elem_row{"mul_int32_int16", ELEMENTWISE_MUL, ZUN_NN_INT32, ZUN_NN_INT16, ZUN_NN_ERR_UNSUPPORTED,
                               NOP},
                      elem_row{"div_not_matched", ELEMENTWISE_DIV, ZUN_NN_INT8, ZUN_NN_INT8, ZUN_NN_SUCCESS, NOP}),
    zun_test_row_name());

// ---- pools -----------------------------------------------------------------

// in {1, 16, 8, 8} -> n (pool, window covering the input) -> out
// {1, 16, 1, 1}: what the version-4 checker offloads as a global pool.
zun_test_graph pool_graph(zun_nn_op_type op, zun_nn_quant_type input_quant) {
    zun_nn_quant quant = tf8(0.5f);
    // Changes the type alone and keeps the scale of 0.5, so the type is the single difference
    // between the two global pool rows.
    quant.type = input_quant;
    zun_test_graph g = zun_test_kit_build({{"in", 0, INPUT_NODE, NOP, {{1, 16, 8, 8}, ZUN_NN_INT8, quant}},
                                           {"n", 7, OP_NODE, op, {{1, 16, 1, 1}, ZUN_NN_INT8, tf8(0.5f)}},
                                           {"out", 9, OUTPUT_NODE}},
                                          {{"in", "n", "out"}});
    if (!g) {
        return g;
    }
    auto* window = zun_test_record<zun_nn_common_interface>(g, "n");
    auto* padding = zun_test_record<zun_nn_padding_interface>(g, "n");
    if (window == nullptr || padding == nullptr) {
        // An empty graph is false, so a record that lacks one of the interfaces is reported by the
        // caller's assertion.
        return zun_test_graph();
    }
    window->stride() = {1, 1};
    window->dilation() = {1, 1};
    // An 8 by 8 kernel over the 8 by 8 input has one position, which gives the 1 by 1 output.
    window->kernel() = {8, 8};
    padding->padding().type = ZUN_NN_PADDING_CUSTOM;
    g["n"]->set_shape_annotation(0, zun_test::annotation({0, 1, 2, 3}));
    g["n"]->set_shape_annotation(1, zun_test::annotation({0, 1, 2, 3}));
    return g;
}

struct pool_row {
    const char* name;
    zun_nn_op_type op;
    // Decides between the two GLOBAL_AVERAGE_POOL rows: TF8 becomes a fused average pool, while
    // with TF32 the pool stays. The other two rows use TF8.
    zun_nn_quant_type input_quant;
    zun_nn_op_type after;  // NOP: the pool stays
};
void PrintTo(const pool_row& row, std::ostream* os) { *os << row.name; }

class SupernodePool : public ::testing::TestWithParam<pool_row> {};

// Max and average pools map to a fused type of their own; a global average pool becomes a fused
// average pool, and only where the checker accepts it.
TEST_P(SupernodePool, BecomesFusedPoolWhereAllowed) {
    const pool_row& row = GetParam();
    zun_test_graph g = pool_graph(row.op, row.input_quant);
    ASSERT_TRUE(g);
    const std::string before = zun_test_snapshot(*g.graph);
    bool changed = false;
    std::string log;
    ASSERT_EQ(run(g, changed, &log), ZUN_NN_SUCCESS);
    // Also a pool left as it was counts as handled.
    EXPECT_TRUE(changed);
    if (row.after == NOP) {
        EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
        return;
    }
    zun_nn_node* super_node = by_name(g, "n_supernode");
    ASSERT_NE(super_node, nullptr) << log;
    EXPECT_EQ(super_node->op_type(), row.after);
    // Five ports, all in identity order, though pool_graph annotates just ports 0 and 1 of the
    // source.
    const std::vector<std::vector<int32_t>> annotations = {
        {0, 1, 2, 3}, {0, 1, 2, 3}, {0, 1, 2, 3}, {0, 1, 2, 3}, {0, 1, 2, 3}};
    for (size_t port = 0; port < annotations.size(); ++port) {
        EXPECT_EQ(super_node->get_shape_annotation(static_cast<int>(port)).order, annotations[port]) << port;
    }
    EXPECT_EQ(zun_test_edges(*g.graph), (std::vector<std::string>{"in:0->n_supernode:0", "n_supernode:0->out:0"}));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SupernodePool,
    ::testing::Values(pool_row{"maxpool", MAXPOOL, ZUN_NN_QUANT_TF8, FUSED_MAXPOOL},
                      pool_row{"avgpool", AVGPOOL, ZUN_NN_QUANT_TF8, FUSED_AVGPOOL},
                      pool_row{"global_pool_offloadable", GLOBAL_AVERAGE_POOL, ZUN_NN_QUANT_TF8, FUSED_AVGPOOL},
                      pool_row{"global_pool_refused", GLOBAL_AVERAGE_POOL, ZUN_NN_QUANT_TF32, NOP}),
    zun_test_row_name());

// A window value past a byte: the fused pool's record keeps one byte per
// entry, so such a pool stays a plain pool, whose software layer holds 32-bit
// windows. 255 is the largest value the fused record holds.
struct pool_window_row {
    const char* name;
    std::vector<int> kernel;
    std::vector<int> stride;
    // Padding before and after along the height; the test keeps the width at zero on both sides.
    std::pair<int32_t, int32_t> height_pads;
    zun_nn_op_type after;  // NOP: the pool stays
};
void PrintTo(const pool_window_row& row, std::ostream* os) { *os << row.name; }

class SupernodePoolWindow : public ::testing::TestWithParam<pool_window_row> {};

// Starts from a pool that is fused in the table above and changes only its window, so a pool that
// stays plain does so because of the window.
TEST_P(SupernodePoolWindow, FusesOnlyWhatTheFusedRecordHolds) {
    const pool_window_row& row = GetParam();
    zun_test_graph g = pool_graph(MAXPOOL, ZUN_NN_QUANT_TF8);
    ASSERT_TRUE(g);
    auto* window = zun_test_record<zun_nn_common_interface>(g, "n");
    auto* padding = zun_test_record<zun_nn_padding_interface>(g, "n");
    ASSERT_NE(window, nullptr);
    ASSERT_NE(padding, nullptr);
    // The tensor shapes are not adapted. A kernel height of 255 is expected to fuse although the
    // input is 8 high, so what counts is whether the value can be stored, not whether the window
    // fits.
    window->kernel() = row.kernel;
    window->stride() = row.stride;
    padding->padding().pads = {row.height_pads, {0, 0}};
    const std::string before = zun_test_snapshot(*g.graph);
    bool changed = false;
    std::string log;
    ASSERT_EQ(run(g, changed, &log), ZUN_NN_SUCCESS) << log;
    if (row.after == NOP) {
        EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
        return;
    }
    const zun_nn_node* super_node = by_name(g, "n_supernode");
    ASSERT_NE(super_node, nullptr) << log;
    EXPECT_EQ(super_node->op_type(), row.after);
}

// The limit is tried in different places: kernel, stride and the padding on either side. An
// unsigned byte would turn 256 into 0 and 300 into 300 - 256 = 44, so a fused pool would run with
// another window than the graph asks for. The rows with 255 guard against a limit set one too low.
INSTANTIATE_TEST_SUITE_P(
    Rows, SupernodePoolWindow,
    ::testing::Values(pool_window_row{"kernel_255", {255, 1}, {1, 1}, {0, 0}, FUSED_MAXPOOL},
                      pool_window_row{"kernel_256", {256, 1}, {1, 1}, {0, 0}, NOP},
                      pool_window_row{"kernel_300", {300, 1}, {300, 1}, {0, 0}, NOP},
                      pool_window_row{"stride_256", {2, 2}, {1, 256}, {0, 0}, NOP},
                      pool_window_row{"pad_before_255", {2, 2}, {1, 1}, {255, 0}, FUSED_MAXPOOL},
                      pool_window_row{"pad_after_256", {2, 2}, {1, 1}, {0, 256}, NOP}),
    zun_test_row_name());

// ---- matrix products -------------------------------------------------------

struct matmul_row {
    const char* name;
    zun_nn_tensor_shape a;
    zun_nn_tensor_shape b;
    zun_nn_tensor_shape output;
    int status;
    // Op types of the op nodes afterwards, in graph order; empty: unchanged.
    std::vector<zun_nn_op_type> ops;
    // Shape of the product as the fused node computes it, before the result is brought back to the
    // shape in output.
    zun_nn_tensor_shape super_output;
};
void PrintTo(const matmul_row& row, std::ostream* os) { *os << row.name; }

class SupernodeMatmul : public ::testing::TestWithParam<matmul_row> {};

// The fused product works on matrices. Operands of another rank get a SQUEEZE or UNSQUEEZE in
// front, and the result gets the opposite step behind; where no such step leads to a matrix the
// node stays.
TEST_P(SupernodeMatmul, BringsToTwoDimensionsOrStays) {
    const matmul_row& row = GetParam();
    zun_test_graph g = zun_test_matrix_product(MATMUL, {row.a}, {row.b}, {row.output});
    ASSERT_TRUE(g);
    const std::string before = zun_test_snapshot(*g.graph);
    bool changed = false;
    std::string log;
    EXPECT_EQ(run(g, changed, &log), row.status);
    // The message has to appear exactly with the unsupported status. A real batch of matrices
    // stays plain without it, since that is no error.
    EXPECT_EQ(zun_test::has_text(log, "INFO: 1D matmul tensors not supported"), row.status == ZUN_NN_ERR_UNSUPPORTED);
    if (row.ops.empty()) {
        EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
        return;
    }
    zun_nn_node_list ops;
    g.graph->get_op_nodes(ops, ZUN_NN_ANY_OP);
    std::vector<zun_nn_op_type> types;
    for (const zun_nn_node* node : ops) {
        types.push_back(node->op_type());
    }
    // This is the order of the graph's node list, not of the data: FUSED_GEMM comes last although
    // its result still passes through a reshaping node.
    EXPECT_EQ(types, row.ops);
    // Two suffixes, because the matmul is first turned into a super gemm and that node is then
    // replaced like any other. The recorded original operator must still be MATMUL after both
    // steps.
    zun_nn_node* super_node = by_name(g, "mm_to_supergemm_supernode");
    ASSERT_NE(super_node, nullptr);
    EXPECT_EQ(super_node->get_original_op(), MATMUL);
    ASSERT_NE(super_node->get_tensor(ZUN_NN_PORT_OUTPUT, 0), nullptr);
    EXPECT_EQ(super_node->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->shape(), row.super_output);
    // Stored as a matrix: an order of the matmul's rank would name
    // dimensions the product no longer has.
    EXPECT_EQ(super_node->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->storage().layout.order, (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// In batch_of_one both inputs lose their leading ones, {4, 8} times {8, 16} gives {4, 16}, and an
// UNSQUEEZE restores {1, 1, 4, 16}. A vector {8} in front becomes {1, 8} and gives {1, 16},
// squeezed to {16}; as second operand it becomes {8, 1} and gives {4, 1}, squeezed to {4}. A
// leading 2 cannot be dropped, so those rows stay, and with a vector beside it the pass stops.
INSTANTIATE_TEST_SUITE_P(
    Rows, SupernodeMatmul,
    ::testing::Values(
        matmul_row{"batch_of_one", {1, 1, 4, 8}, {1, 1, 8, 16}, {1, 1, 4, 16}, ZUN_NN_SUCCESS,
                   {SQUEEZE, SQUEEZE, UNSQUEEZE, FUSED_GEMM}, {4, 16}},
        matmul_row{"vector_times_matrix", {8}, {8, 16}, {16}, ZUN_NN_SUCCESS, {SQUEEZE, UNSQUEEZE, FUSED_GEMM}, {1, 16}},
        matmul_row{"matrix_times_vector", {4, 8}, {8}, {4}, ZUN_NN_SUCCESS, {SQUEEZE, UNSQUEEZE, FUSED_GEMM}, {4, 1}},
        matmul_row{"real_batch_stays", {2, 4, 8}, {2, 8, 16}, {2, 4, 16}, ZUN_NN_SUCCESS, {}, {}},
        matmul_row{"real_batch_with_vector", {2, 4, 8}, {8}, {2, 4}, ZUN_NN_ERR_UNSUPPORTED, {}, {}}),
    zun_test_row_name());

// The bias has rank 3, which would normally call for a reshaping node in front of a matrix
// product.
TEST(Supernode, ZeroBiasGetsNoNodeInFront) {
    const zun_test_operand bias{{1, 1, 16}, true};
    zun_test_graph g = zun_test_matrix_product(MATMUL, {{4, 8}}, {{8, 16}}, {{4, 16}}, &bias);
    ASSERT_TRUE(g);
    bool changed = false;
    ASSERT_EQ(run(g, changed), ZUN_NN_SUCCESS);
    // a and b are matrices already, so a SQUEEZE could only have been added for the bias.
    EXPECT_EQ(g.graph->get_node_count(OP_NODE, SQUEEZE), 0u);
    EXPECT_EQ(zun_test_edges(*g.graph),
              (std::vector<std::string>{"a:0->mm_to_supergemm_supernode:0", "b:0->mm_to_supergemm_supernode:1",
                                        "bias:0->mm_to_supergemm_supernode:2", "mm_to_supergemm_supernode:0->out:0"}));
}

TEST(Supernode, GemmBecomesFusedGemmWithItsRecord) {
    zun_test_graph g = zun_test_matrix_product(GEMM, {{4, 8}}, {{8, 16}, true}, {{4, 16}});
    ASSERT_TRUE(g);
    bool changed = false;
    ASSERT_EQ(run(g, changed), ZUN_NN_SUCCESS);
    // One suffix only: a GEMM needs no conversion step in between, unlike the MATMUL above.
    zun_nn_node* super_node = by_name(g, "mm_supernode");
    ASSERT_NE(super_node, nullptr);
    EXPECT_EQ(super_node->op_type(), FUSED_GEMM);
    EXPECT_EQ(super_node->get_shape_annotation(4).order, (std::vector<int32_t>{0, 1, 2, 3}));
    EXPECT_EQ(super_node->get_shape_annotation(5).order, (std::vector<int32_t>{0, 1}));
}

// ---- recurrent -------------------------------------------------------------

// in -> r (input 0), constants wi, wr -> r:1, r:2; every output of r feeds
// an output node.
zun_test_graph recurrent(zun_nn_op_type op, int outputs) {
    zun_test_graph g = zun_test_kit_build({{"in", 0, INPUT_NODE, NOP, {{4, 1, 8}}},
                                           {"wi", 1, CONSTANT_NODE, NOP, {{1, 24, 8}}},
                                           {"wr", 2, CONSTANT_NODE, NOP, {{1, 24, 8}}},
                                           {"r", 5, OP_NODE, op, {{4, 1, 1, 8}}}},
                                          {{"in", "r"}}, {{"wi", 0, "r", 1}, {"wr", 0, "r", 2}});
    // The loop condition also ends it when the build failed. Output 0 already has its tensor from
    // the build, so only later outputs get one here before their output node is connected.
    for (int i = 0; g && i < outputs; ++i) {
        const std::string name = "out" + std::to_string(i);
        if ((i > 0 && zun_test_set_output(g, "r", i, {{1, 1, 8}}) == nullptr) ||
            zun_test_add_output(g, name, 10 + i) == nullptr || zun_test_connect(g, "r", i, name, 0) != 0) {
            return zun_test_graph();
        }
    }
    if (g) {
        // Differs from the order that the test puts on port 8, so the two source ports can be told
        // apart after the copy.
        g["r"]->set_shape_annotation(3, zun_test::annotation({2, 1, 0}));
    }
    return g;
}

struct recurrent_row {
    const char* name;
    zun_nn_op_type op;
    // Two for GRU and three for LSTM; each gets a consumer of its own.
    int outputs;
    zun_nn_op_type after;
    int output32_port;  // its annotation is the source's port 3 (GRU) or 8 (LSTM)
    std::vector<int32_t> output32_order;
};
void PrintTo(const recurrent_row& row, std::ostream* os) { *os << row.name; }

class SupernodeRecurrent : public ::testing::TestWithParam<recurrent_row> {};

// Recurrent nodes have several outputs, so tensors and edges have to move for all of them and not
// just for output 0.
TEST_P(SupernodeRecurrent, MovesEveryOutput) {
    const recurrent_row& row = GetParam();
    zun_test_graph g = recurrent(row.op, row.outputs);
    ASSERT_TRUE(g);
    std::vector<zun_nn_tensor*> outputs;
    for (int i = 0; i < row.outputs; ++i) {
        // Collected before the run, since r is replaced and its ports are gone afterwards.
        outputs.push_back(g["r"]->get_tensor(ZUN_NN_PORT_OUTPUT, i));
    }
    // Source port 3 holds {2, 1, 0} and port 8 holds {1, 0}. The GRU row expects {2, 1, 0} on port
    // 8 of the super node, so copying by equal port number would fail there; the LSTM row expects
    // {1, 0} on port 14.
    g["r"]->set_shape_annotation(8, zun_test::annotation({1, 0}));
    bool changed = false;
    ASSERT_EQ(run(g, changed), ZUN_NN_SUCCESS);
    zun_nn_node* super_node = by_name(g, "r_supernode");
    ASSERT_NE(super_node, nullptr);
    EXPECT_EQ(super_node->op_type(), row.after);
    EXPECT_NE(super_node->properties(), nullptr);
    for (int i = 0; i < row.outputs; ++i) {
        EXPECT_EQ(super_node->get_tensor(ZUN_NN_PORT_OUTPUT, i), outputs[static_cast<size_t>(i)]) << i;
        // One consumer per output, as before the run: none is lost and none is joined twice.
        EXPECT_EQ(super_node->children(i).size(), 1u) << i;
    }
    EXPECT_EQ(super_node->get_shape_annotation(row.output32_port).order, row.output32_order);
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

INSTANTIATE_TEST_SUITE_P(Rows, SupernodeRecurrent,
                         ::testing::Values(recurrent_row{"gru", GRU, 2, GRU_IXO, 8, {2, 1, 0}},
                                           recurrent_row{"lstm", LSTM, 3, LSTM_IXO, 14, {1, 0}}),
                         zun_test_row_name());

// A source (a test node with a second output) whose consumer sits on an
// output the super node lacks: the rewiring fails, and the source still
// leaves the graph without leaving that consumer joined to a node that is
// gone.
TEST(Supernode, FailedRewiringRemovesTheSourceWithItsEdges) {
    // Built without the source node, which needs a second output and is therefore made by hand
    // below.
    zun_test_graph g = zun_test_kit_build(
        {{"in", 0, INPUT_NODE, NOP, {{1, 4}}}, {"out", 9, OUTPUT_NODE}, {"side", 10, OUTPUT_NODE}}, {});
    ASSERT_TRUE(g);
    zun_test::test_node_ptr made = zun_test::make_test_node(ELEMENTWISE_ADD, 2, 2);
    ASSERT_NE(made, nullptr);
    made->name() = "n";
    made->id() = 7;
    made->set_properties(new zun_nn_elementwise_properties());
    zun_test::put(*made, ZUN_NN_PORT_OUTPUT, 0, zun_test::make_tensor(ZUN_NN_FLOAT32, {1, 4}));
    zun_test::put(*made, ZUN_NN_PORT_OUTPUT, 1, zun_test::make_tensor(ZUN_NN_FLOAT32, {1, 4}));
    // Has to come before release(), after which made no longer knows the node. The map only refers
    // to it; the graph takes it over in the next step.
    g.nodes["n"] = made.get();
    ASSERT_EQ(g.graph->add_node(made.release()), ZUN_NN_SUCCESS);
    // Both inputs read from in. Output 0 has a counterpart on the super node, output 1 does not,
    // and side hangs on the latter.
    for (const zun_test_edge_desc& e : std::vector<zun_test_edge_desc>{
             {"in", 0, "n", 0}, {"in", 0, "n", 1}, {"n", 0, "out", 0}, {"n", 1, "side", 0}}) {
        ASSERT_EQ(zun_test_connect(g, e.from, e.output_index, e.to, e.input_index), ZUN_NN_SUCCESS);
    }
    bool changed = false;
    EXPECT_EQ(run(g, changed), ZUN_NN_ERR_INVALID);
    // The flag stays false on this error path although n has already given way to the super node,
    // so together with an error status it does not tell whether the graph was touched.
    EXPECT_FALSE(changed);
    EXPECT_EQ(by_name(g, "n"), nullptr);
    EXPECT_NE(by_name(g, "n_supernode"), nullptr);
    // Both input edges and the edge to out were moved; the one edge missing is that from output 1
    // to side.
    EXPECT_EQ(zun_test_edges(*g.graph), (std::vector<std::string>{"in:0->n_supernode:0", "in:0->n_supernode:1",
                                                                  "n_supernode:0->out:0"}));
    // side is left without a producer, which is preferred here to an edge from a node that no
    // longer exists.
    EXPECT_TRUE(g["side"]->parents(0).empty());
    // No stale tensor (with a graph-output flag) left on the consumer.
    EXPECT_EQ(g["side"]->get_tensor(ZUN_NN_PORT_INPUT, 0), nullptr);
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

}  // namespace
