/*
 * Runs the buffer pass over small hand-built graphs and checks which variable nodes it hangs on
 * fused, recurrent and softmax ops, and with what shape, type, layout, quantization and input
 * port. The graph builders return an empty graph when a step fails, so tests assert the graph
 * before they touch it. Most tests then pick an implementation number or an option, run the pass
 * through the fixture, and compare the list of variable names, whose order counts, before looking
 * at single buffers with expect_buffer. The fixture starts with model type 1, and float model
 * tests set it to 0 before running. Other tests call handlers and predicates directly, without a
 * full run.
 */
#include "transforms/accelerator/buffers/zun_nn_graph_transform_ixo_create_buffer_tensors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/nodes/properties/zun_nn_rnn_properties.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_postprocess_properties.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_shape_annotation.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tests/common/zun_test_annotations.h"
#include "tests/common/zun_test_graph_kit.h"
#include "tests/common/zun_test_helper_nodes.h"
#include "tests/common/zun_test_options_compiler.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/transforms/accelerator/zun_test_accel_kit.h"

namespace {

using transform_t = zun_nn_graph_transform_ixo_create_buffer_tensors;
using zun_test_accel::variable_names;

// The scales expected on the 32-bit softmax buffers, input first and output second. Powers of two
// are exact in a float, so the tests can compare them with plain equality.
const float kTwoToMinus20 = std::ldexp(1.0f, -20);
const float kTwoToMinus25 = std::ldexp(1.0f, -25);

// Signed and symmetric records with offset 0. The float pool and output cases use a default
// zun_nn_quant instead.
zun_nn_quant tf8(float scale) { return zun_nn_quant(ZUN_NN_QUANT_TF8, scale, 0, true, true); }
zun_nn_quant tf32(float scale) { return zun_nn_quant(ZUN_NN_QUANT_TF32, scale, 0, true, true); }

// ---------------------------------------------------------------- graphs

// One windowed fused op "sn"(2): in(0) {1, 4, 6, 6} INT8 -> sn -> out(3),
// constant weight "w"(1) on input 1; default annotations.
struct conv_graph_desc {
    // The defaults describe a software convolution with a narrow output and no pool, which yields
    // one buffer, sn_output32. Tests change just the fields they are about.
    zun_nn_op_type op = FUSED_CONVOLUTION;
    zun_test_tensor_desc output{{1, 8, 4, 4}, ZUN_NN_INT8, tf8(0.5f)};
    zun_nn_tensor_shape input{1, 4, 6, 6};
    zun_nn_tensor_shape weight{8, 4, 3, 3};
    // The implementation number decides what the pass does with the op: the tests use 1 for plain
    // software, 4 for software with im2col, and 5 and 6 for offloaded ops, which get no buffers.
    uint32_t impl = 1;
    bool incremental = false;
    // NOP means no fused pool, and pool_shape then has no effect on the accumulator shape.
    zun_nn_op_type pool = NOP;
    zun_nn_tensor_shape pool_shape{2, 2};
};

// With `refusing` given, the graph comes from the refusing kit and the pointer is set to it, so
// that a test can turn refusal on after the nodes below have been made.
zun_test_graph conv_graph(const conv_graph_desc& s, zun_test_refusing_graph** refusing = nullptr) {
    zun_test_graph g;
    if (refusing != nullptr) {
        g = zun_test_refusing_kit_graph(*refusing);
    } else {
        g = zun_test_kit_graph();
    }
    // The order matters: nodes and their output tensors are made first, and the edges that name
    // them come last. The chain stops at the first failure. The weight gets a shape and a
    // quantization but no values.
    if (!g || zun_test_add_input(g, "in", 0, {s.input, ZUN_NN_INT8, tf8(0.25f)}) == nullptr ||
        zun_test_add_node(g, "w", 1, CONSTANT_NODE) == nullptr ||
        zun_test_set_output(g, "w", 0, {s.weight, ZUN_NN_INT8, tf8(0.125f)}) == nullptr ||
        zun_test_add_op(g, "sn", 2, s.op, s.output) == nullptr || zun_test_add_output(g, "out", 3) == nullptr ||
        zun_test_link(g, {"in", "sn", "out"}) != ZUN_NN_SUCCESS || zun_test_connect(g, "w", 0, "sn", 1) != 0) {
        return zun_test_graph();
    }
    zun_nn_node* sn = g["sn"];
    // Gives the ports their default axis meanings. A test that needs another meaning replaces the
    // annotation after this function returns.
    zun_test_annotate_ports(*sn);
    zun_test_accel::set_impl(g, "sn", s.impl);
    zun_test_accel::info(g, "sn")->incremental() = s.incremental;
    auto* record = zun_test_record<zun_nn_postprocess_properties>(g, "sn");
    if (record == nullptr) {
        return zun_test_graph();
    }
    // Stored even when there is no pool, so the rows with NOP also prove that a leftover pool
    // shape is ignored.
    record->set_fused_pooling_type(s.pool);
    record->set_fused_pooling_shape(s.pool_shape);
    return g;
}

// A recurrent node "rnn"(5): x(0) {5, 2, 16} -> rnn -> out(9), input
// weights "wi"(1) {1, rows, 16} and recurrent weights "wr"(2) {1, rows, hidden};
// default annotations, so the input extent is 2 and the gate rows `rows`.
zun_test_graph recurrent_graph(zun_nn_op_type op, int rows, const zun_test_tensor_desc& output,
                               zun_test_refusing_graph** refusing = nullptr) {
    // `rows` is the gate row count, which the intermediate buffers are sized from. It is chosen
    // apart from the hidden size in `output`, so a test can pass a count that is no multiple of 4,
    // such as 66 with hidden size 16.
    zun_test_graph g = refusing != nullptr ? zun_test_refusing_kit_graph(*refusing) : zun_test_kit_graph();
    if (!g || zun_test_add_input(g, "x", 0, {{5, 2, 16}, ZUN_NN_INT8, tf8(0.5f)}) == nullptr ||
        zun_test_add_node(g, "wi", 1, CONSTANT_NODE) == nullptr ||
        zun_test_set_output(g, "wi", 0, {{1, rows, 16}, ZUN_NN_INT8, tf8(0.5f)}) == nullptr ||
        zun_test_add_op(g, "rnn", 5, op, output) == nullptr || zun_test_add_output(g, "out", 9) == nullptr ||
        zun_test_link(g, {"x", "rnn", "out"}) != ZUN_NN_SUCCESS || zun_test_connect(g, "wi", 0, "rnn", 1) != 0) {
        return zun_test_graph();
    }
    zun_test_annotate_ports(*g["rnn"]);
    // Number 2 is the default here. Recurrent accelerator ops are visited under number 1 as well,
    // unlike fused ops, whose offloaded numbers are skipped.
    zun_test_accel::set_impl(g, "rnn", 2);
    return g;
}

// x(0) -> p(1, RELU) -> sm(2, SOFTMAX) -> out(3); with `shared`, p also
// feeds out2(4).
zun_test_graph softmax_graph(const zun_test_tensor_desc& input, const zun_test_tensor_desc& output,
                             bool shared = false) {
    // p repeats the record of x, so `input` describes the tensor that the softmax reads. The node
    // out2 exists in both variants; `shared` adds just the edge from p, which gives p's output a
    // second consumer.
    zun_test_graph g = zun_test_kit_build({{"x", 0, INPUT_NODE, NOP, input},
                                           {"p", 1, OP_NODE, RELU, input},
                                           {"sm", 2, OP_NODE, SOFTMAX, output},
                                           {"out", 3, OUTPUT_NODE},
                                           {"out2", 4, OUTPUT_NODE}},
                                          {{"x", "p", "sm", "out"}},
                                          shared ? std::vector<zun_test_edge_desc>{{"p", 0, "out2", 0}}
                                                 : std::vector<zun_test_edge_desc>{});
    // The implementation is set only on a graph that was built, because an empty one has no "sm"
    // to set it on.
    if (g) {
        zun_test_accel::set_impl(g, "sm", 1);
    }
    return g;
}

// ---------------------------------------------------------------- checks

// What one buffer should be. A NaN scale: FLOAT32 unquantized.
struct buffer_expect {
    std::string node;
    std::string tensor;
    zun_nn_data_type type;
    zun_nn_tensor_shape shape;
    std::vector<int32_t> order;
    std::string edge;  // "producer:0->consumer:input"
    float scale = 1.0f;
    bool persistent = false;
};

// Looks up one buffer by name and compares it with `e`; `served` names the op that the buffer
// belongs to. The ASSERT lines leave this helper but not the calling test, so later checks in the
// test still run.
void expect_buffer(const zun_test_graph& g, const std::string& served, const buffer_expect& e) {
    SCOPED_TRACE(e.node);
    const zun_nn_node* var = g.graph->get_node_by_name(e.node);
    ASSERT_NE(var, nullptr);
    EXPECT_EQ(var->type(), VARIABLE_NODE);
    EXPECT_EQ(var->op_type(), NOP);
    // The variable node carries the same id as the op it serves, so an id does not single out a
    // buffer. That is why the tests find buffers by name.
    EXPECT_EQ(var->id(), g[served]->id());
    EXPECT_TRUE(var->compiler_generated());
    const zun_nn_tensor* tensor = var->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    ASSERT_NE(tensor, nullptr);
    EXPECT_EQ(tensor->name(), e.tensor);
    EXPECT_EQ(tensor->get_data_type(), e.type);
    EXPECT_EQ(tensor->shape(), e.shape);
    EXPECT_EQ(tensor->storage().layout.order, e.order);
    const zun_nn_quant& quant = tensor->quantization();
    // NaN is unequal to itself, so the marker has to be tested with isnan; a comparison with NAN
    // would never match.
    if (std::isnan(e.scale)) {
        EXPECT_EQ(quant.type, ZUN_NN_QUANT_NONE);
    } else {
        EXPECT_EQ(quant.type, ZUN_NN_QUANT_TF32);
        EXPECT_EQ(quant.encoding.scale, e.scale);
        EXPECT_EQ(quant.encoding.offset, 0);
        EXPECT_TRUE(quant.is_signed);
        // The symmetric 32-bit range is -(2^31 - 1) to 2^31 - 1. The lowest INT32 value,
        // -2147483648, is left out so that both sides have the same reach.
        EXPECT_EQ(quant.encoding.qmin, -2147483647);
        EXPECT_EQ(quant.encoding.qmax, 2147483647);
    }
    // Compares one bit as a bool, so other flags on the tensor do not disturb the check, and a
    // buffer that is persistent by mistake fails as well.
    EXPECT_EQ((tensor->flag() & ZUN_NN_TENSOR_FLAG_PERSISTENT) != 0, e.persistent);
    // The edge text fixes the input port too, for example "sn_output32:0->sn:4". A buffer
    // connected to the wrong input is therefore reported even if its tensor is right.
    const std::vector<std::string> edges = zun_test_edges(*g.graph);
    EXPECT_NE(std::find(edges.begin(), edges.end(), e.edge), edges.end()) << e.edge;
}

class CreateBuffers : public ::testing::Test {
protected:
    void SetUp() override {
        transform.set_compiler_internal(&compiler);
        // Model type 1 lets the accumulator and softmax buffers be made. The tests with type 0
        // show which buffers then disappear.
        zun_test_accel::set_options(compiler, {{IXO_TARGET_MODEL_TYPE, 1}});
    }
    int run(zun_test_graph& g) {
        // Cleared for each run, so a test can pass several graphs through one fixture without an
        // earlier result showing through.
        changed = false;
        return zun_test_run_transform(transform, *g.graph, changed);
    }

    // Declared before `transform`, which is given its address. Members are destroyed in reverse
    // order, so the compiler outlives the transform.
    zun_test_options_compiler compiler;
    transform_t transform{*zun_nn_factory::get()};
    bool changed = false;
};

// ---------------------------------------------------------------- selection

TEST_F(CreateBuffers, NameAndInfo) {
    EXPECT_EQ(transform.name(), "create_buffer_tensors");
    EXPECT_EQ(transform.info(),
              "add the necessary tensors sw superops, sw softmax ops, and rnn ops, as well as im2col and "
              "incremental conv");
}

// An offloaded fused convolution (5), an offloaded softmax (2) and a RELU:
// nothing selected.
TEST_F(CreateBuffers, NothingSelectedLeavesTheGraphAlone) {
    conv_graph_desc s;
    s.impl = 5;
    zun_test_graph g = conv_graph(s);
    ASSERT_TRUE(g);
    zun_test_graph h = softmax_graph({{1, 10}, ZUN_NN_INT8, tf8(0.5f)}, {{1, 10}, ZUN_NN_INT8, tf8(0.5f)});
    ASSERT_TRUE(h);
    zun_test_accel::set_impl(h, "sm", 2);
    for (zun_test_graph* graph : {&g, &h}) {
        const std::string before = zun_test_snapshot(*graph->graph);
        // Starts as true to show that the pass itself resets the flag. The run helper clears it
        // first and could not show this, so the transform is called directly here.
        changed = true;
        EXPECT_EQ(zun_test_run_transform(transform, *graph->graph, changed), ZUN_NN_SUCCESS);
        EXPECT_FALSE(changed);
        EXPECT_TRUE(zun_test_unchanged(*graph->graph, before));
    }
}

TEST_F(CreateBuffers, SoftwareIncrementalIm2colConvGetsThreeBuffersInOrder) {
    conv_graph_desc s;
    // Number 4 asks for the column buffer, `incremental` for the update buffer, and the INT8
    // output for the accumulator, so one op receives three kinds of buffer.
    s.impl = 4;
    s.incremental = true;
    zun_test_graph g = conv_graph(s);
    ASSERT_TRUE(g);
    EXPECT_EQ(run(g), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);
    EXPECT_EQ(variable_names(*g.graph),
              (std::vector<std::string>{"sn_output32", "sn_update_buffer", "sn_im2col_buffer"}));
    expect_buffer(g, "sn", {"sn_output32", "sn:0_output32", ZUN_NN_INT32, {1, 8, 4, 4}, {0, 1, 2, 3},
                            "sn_output32:0->sn:4"});
    expect_buffer(g, "sn", {"sn_update_buffer", "sn_update_tensor", ZUN_NN_INT32, {8, 4, 1}, {2, 1, 0},
                            "sn_update_buffer:0->sn:6"});
    // Columns: 4 x 3 x 3 = 36 rows, 1 x 4 x 4 = 16 columns; the input's
    // type and quantization.
    const zun_nn_node* im2col = g.graph->get_node_by_name("sn_im2col_buffer");
    // Checked by hand because expect_buffer accepts a TF32 record or none, while the columns keep
    // the TF8 record of the input.
    ASSERT_NE(im2col, nullptr);
    const zun_nn_tensor* columns = im2col->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    ASSERT_NE(columns, nullptr);
    EXPECT_EQ(columns->name(), "sn_col_tensor");
    EXPECT_EQ(columns->get_data_type(), ZUN_NN_INT8);
    EXPECT_EQ(columns->quantization(), tf8(0.25f));
    EXPECT_EQ(columns->shape(), (zun_nn_tensor_shape{36, 16}));
    EXPECT_EQ(columns->storage().layout.order, (std::vector<int32_t>{1, 0}));
    // An empty text means that the kit found no fault, so the added nodes and edges left the graph
    // consistent.
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// The accumulator output copies the output's layout whole.
TEST_F(CreateBuffers, AccumulatorOutputTakesTheOutputLayout) {
    conv_graph_desc s;
    // An order and a channel block that differ from the defaults, so a layout built afresh for the
    // accumulator would not pass.
    s.output.layout.order = {0, 2, 3, 1};
    s.output.layout.channel_block = 8;
    zun_test_graph g = conv_graph(s);
    ASSERT_TRUE(g);
    EXPECT_EQ(run(g), ZUN_NN_SUCCESS);
    EXPECT_EQ(variable_names(*g.graph), (std::vector<std::string>{"sn_output32"}));
    const zun_nn_tensor* acc = g.graph->get_node_by_name("sn_output32")->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    const zun_nn_tensor* output = g["sn"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    EXPECT_EQ(acc->storage().layout.order, (std::vector<int32_t>{0, 2, 3, 1}));
    EXPECT_EQ(acc->storage().layout.channel_block, 8);
    // Compared with the output's own value and not with a number fit for INT32: this field is
    // copied along with the rest of the layout.
    EXPECT_EQ(acc->storage().layout.element_bits, output->storage().layout.element_bits);
}

// Accumulator output of a software fused convolution by output type and
// fused pool. The pre-pool shape multiplies H and W by the pool factors.
struct output32_case {
    const char* name;
    zun_nn_data_type type;
    zun_nn_op_type pool;
    zun_nn_tensor_shape pool_shape;
    zun_nn_tensor_shape output;
    // A vector so that it can be empty for "no accumulator"; otherwise the first entry is the
    // expected shape.
    std::vector<zun_nn_tensor_shape> expected;  // empty: no accumulator output
    // Replaces the default output annotation when not empty. It lets a row say that an axis lies
    // somewhere the shape does not have.
    std::vector<int32_t> output_annotation = {};
};

// GoogleTest finds this by argument lookup and prints the row's name on failure instead of the raw
// bytes of the struct.
void PrintTo(const output32_case& c, std::ostream* os) { *os << c.name; }

class CreateBuffersOutput32 : public CreateBuffers, public ::testing::WithParamInterface<output32_case> {};

TEST_P(CreateBuffersOutput32, ShapeBeforeThePool) {
    const output32_case& c = GetParam();
    conv_graph_desc s;
    s.output = {c.output, c.type, c.type == ZUN_NN_FLOAT32 ? zun_nn_quant() : tf32(0.5f)};
    s.pool = c.pool;
    s.pool_shape = c.pool_shape;
    zun_test_graph g = conv_graph(s);
    ASSERT_TRUE(g);
    if (!c.output_annotation.empty()) {
        // Slot 3 holds the output's annotation, and slot 0 the input's. The pool factors are
        // applied to the axes that this annotation marks as H and W.
        g["sn"]->set_shape_annotation(3, zun_test::annotation(c.output_annotation));
    }
    EXPECT_EQ(run(g), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);  // a handler ran
    const zun_nn_node* acc = g.graph->get_node_by_name("sn_output32");
    if (c.expected.empty()) {
        EXPECT_EQ(acc, nullptr);
        return;
    }
    ASSERT_NE(acc, nullptr);
    EXPECT_EQ(acc->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->shape(), c.expected.front());
    // Asks the shape function directly as well, so a failing row shows whether the shape or the
    // making of the buffer is at fault.
    EXPECT_EQ(get_preinline_shape(*g["sn"]), c.expected.front());
}

// Without a pool, the type decides: INT8 and INT16 get an accumulator, INT32 and FLOAT32 do not.
// With a pool, those two get one as well. Factors {2, 3} turn {1, 8, 2, 2} into {1, 8, 4, 6}: 2 x
// 2 = 4 and 2 x 3 = 6. In the last row H would fit, but W gives 2 x 1073741824 = 2^31, one past
// the largest int, so the whole shape stays as it was.
INSTANTIATE_TEST_SUITE_P(
    Rows, CreateBuffersOutput32,
    ::testing::Values(
        output32_case{"int8_no_pool", ZUN_NN_INT8, NOP, {2, 2}, {1, 8, 4, 4}, {{1, 8, 4, 4}}},
        output32_case{"int16_no_pool", ZUN_NN_INT16, NOP, {2, 2}, {1, 8, 4, 4}, {{1, 8, 4, 4}}},
        output32_case{"int32_no_pool", ZUN_NN_INT32, NOP, {2, 2}, {1, 8, 4, 4}, {}},
        output32_case{"float_no_pool", ZUN_NN_FLOAT32, NOP, {2, 2}, {1, 8, 4, 4}, {}},
        output32_case{"int32_maxpool_2x2", ZUN_NN_INT32, MAXPOOL, {2, 2}, {1, 8, 2, 2}, {{1, 8, 4, 4}}},
        output32_case{"float_avgpool_2x3", ZUN_NN_FLOAT32, AVGPOOL, {2, 3}, {1, 8, 2, 2}, {{1, 8, 4, 6}}},
        // A fused pool of another kind or not of two factors keeps the shape.
        output32_case{"int8_maxpool_three_factors", ZUN_NN_INT8, MAXPOOL, {2, 2, 2}, {1, 8, 2, 2}, {{1, 8, 2, 2}}},
        output32_case{"int8_global_pool", ZUN_NN_INT8, GLOBAL_AVERAGE_POOL, {2, 2}, {1, 8, 2, 2}, {{1, 8, 2, 2}}},
        // An annotation placing W outside the shape: the shape as it is.
        output32_case{"width_index_outside_shape", ZUN_NN_INT8, MAXPOOL, {2, 2}, {1, 8, 2, 2}, {{1, 8, 2, 2}},
                      {0, 1, 2, 9}},
        output32_case{"product_beyond_int", ZUN_NN_INT8, MAXPOOL, {2, 1073741824}, {1, 8, 2, 2}, {{1, 8, 2, 2}}}),
    zun_test_row_name());

TEST_F(CreateBuffers, OffloadedFusedOpSkippedOffloadedLstmIxoVisited) {
    conv_graph_desc s;
    // Number 6 on a fused op means that it is skipped, so neither a buffer nor a change is
    // expected.
    s.impl = 6;
    zun_test_graph conv = conv_graph(s);
    ASSERT_TRUE(conv);
    zun_test_graph lstm = recurrent_graph(LSTM_IXO, 64, {{5, 1, 2, 16}, ZUN_NN_INT8, tf8(0.5f)});
    ASSERT_TRUE(lstm);
    zun_test_accel::set_impl(lstm, "rnn", 1);  // offloaded recurrent op
    EXPECT_EQ(run(conv), ZUN_NN_SUCCESS);
    EXPECT_FALSE(changed);
    EXPECT_TRUE(variable_names(*conv.graph).empty());
    EXPECT_EQ(run(lstm), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);
    EXPECT_EQ(variable_names(*lstm.graph),
              (std::vector<std::string>{"rnn_output32", "rnn_w_node", "rnn_r_node", "rnn_cell_node"}));
}

// ---------------------------------------------------------------- deconvolution

TEST_F(CreateBuffers, DeconvAlwaysGetsItsUpdateBuffer) {
    // `incremental` stays false in this first graph, yet the update buffer is made: for a
    // deconvolution it does not depend on that field. The FLOAT32 output without a pool needs no
    // accumulator, so the update buffer stands alone.
    conv_graph_desc s;
    s.op = FUSED_DECONV;
    s.output = {{1, 8, 8, 8}, ZUN_NN_FLOAT32};
    zun_test_graph g = conv_graph(s);
    ASSERT_TRUE(g);
    EXPECT_EQ(run(g), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);
    EXPECT_EQ(variable_names(*g.graph), (std::vector<std::string>{"sn_update_buffer"}));
    expect_buffer(g, "sn", {"sn_update_buffer", "sn_update_tensor", ZUN_NN_FLOAT32, {8}, {0},
                            "sn_update_buffer:0->sn:6", NAN});

    // The same op with an INT8 output: the accumulator appears, and the update buffer turns from
    // unquantized FLOAT32 into INT32. Its shape stays {8}, where the convolution above had {8, 4,
    // 1}.
    conv_graph_desc q;
    q.op = FUSED_DECONV;
    q.incremental = true;
    zun_test_graph h = conv_graph(q);
    ASSERT_TRUE(h);
    EXPECT_EQ(run(h), ZUN_NN_SUCCESS);
    EXPECT_EQ(variable_names(*h.graph), (std::vector<std::string>{"sn_output32", "sn_update_buffer"}));
    expect_buffer(h, "sn", {"sn_update_buffer", "sn_update_tensor", ZUN_NN_INT32, {8}, {0},
                            "sn_update_buffer:0->sn:6"});
}

// ---------------------------------------------------------------- other fused and plain recurrent ops

TEST_F(CreateBuffers, OtherSelectedOpsGetAnAccumulatorOutputOnlyWhenNarrow) {
    // A two-axis op shows that the accumulator takes the output's rank, here {2, 3} with order {0,
    // 1}, and that input 4 is its port for this kind too.
    zun_test_graph gemm = zun_test_kit_build({{"x", 0, INPUT_NODE, NOP, {{2, 4}, ZUN_NN_INT8, tf8(0.5f)}},
                                              {"sn", 1, OP_NODE, FUSED_GEMM, {{2, 3}, ZUN_NN_INT8, tf8(0.5f)}},
                                              {"out", 2, OUTPUT_NODE}},
                                             {{"x", "sn", "out"}});
    ASSERT_TRUE(gemm);
    zun_test_accel::set_impl(gemm, "sn", 1);
    EXPECT_EQ(run(gemm), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);
    expect_buffer(gemm, "sn",
                  {"sn_output32", "sn:0_output32", ZUN_NN_INT32, {2, 3}, {0, 1}, "sn_output32:0->sn:4"});
}

// A plain LSTM has no accumulator port: a float one needs none (changed
// stays false), a narrow one fails with 5; nothing is added either way.
TEST_F(CreateBuffers, PlainLstmHasNoAccumulatorPort) {
    // `changed` is part of each row because it tells the two outcomes apart: true means that a
    // handler was entered, even though it then failed and added nothing.
    const struct {
        zun_test_tensor_desc output;
        int status;
        bool changed;
    } rows[] = {{{{5, 1, 2, 16}, ZUN_NN_FLOAT32}, ZUN_NN_SUCCESS, false},
                {{{5, 1, 2, 16}, ZUN_NN_INT8, tf8(0.5f)}, ZUN_NN_ERR_INVALID, true}};
    for (const auto& row : rows) {
        zun_test_graph g = recurrent_graph(LSTM, 64, row.output);
        ASSERT_TRUE(g);
        EXPECT_EQ(run(g), row.status) << row.output.type;
        EXPECT_EQ(changed, row.changed) << row.output.type;
        EXPECT_TRUE(variable_names(*g.graph).empty());
    }
}

// ---------------------------------------------------------------- recurrent accelerator ops

TEST_F(CreateBuffers, GruIxoBuffers) {
    // Hidden size 10 with 30 gate rows. Both intermediates are {2, 30}: the input extent 2 and the
    // full row count, with no rounding.
    zun_test_graph g = recurrent_graph(GRU_IXO, 30, {{5, 1, 2, 10}, ZUN_NN_INT8, tf8(0.5f)});
    ASSERT_TRUE(g);
    EXPECT_EQ(run(g), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);
    EXPECT_EQ(variable_names(*g.graph), (std::vector<std::string>{"rnn_output32", "rnn_g_x_node", "rnn_g_h_node"}));
    // For the GRU the accumulator output is the persistent buffer; the two intermediates are not.
    // Its port is 8, after the intermediates on 6 and 7, although it is made first.
    expect_buffer(g, "rnn", {"rnn_output32", "rnn:0_output32", ZUN_NN_INT32, {5, 1, 2, 10}, {0, 1, 2, 3},
                             "rnn_output32:0->rnn:8", 1.0f, true});
    expect_buffer(g, "rnn", {"rnn_g_x_node", "rnn_g_x_tensor", ZUN_NN_INT32, {2, 30}, {0, 1}, "rnn_g_x_node:0->rnn:6"});
    expect_buffer(g, "rnn", {"rnn_g_h_node", "rnn_g_h_tensor", ZUN_NN_INT32, {2, 30}, {0, 1}, "rnn_g_h_node:0->rnn:7"});
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// 66 gate rows: intermediates of 64 (a multiple of 4), cell 66 / 4 = 16.
TEST_F(CreateBuffers, LstmIxoBuffers) {
    // The worked numbers: 66 / 4 = 16 in whole numbers, and 16 x 4 = 64. The two rows left over
    // are dropped from the intermediates.
    zun_test_graph g = recurrent_graph(LSTM_IXO, 66, {{5, 1, 2, 16}, ZUN_NN_FLOAT32});
    ASSERT_TRUE(g);
    EXPECT_EQ(run(g), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);
    EXPECT_EQ(variable_names(*g.graph),
              (std::vector<std::string>{"rnn_output32", "rnn_w_node", "rnn_r_node", "rnn_cell_node"}));
    // The accumulator is INT32 although the output is FLOAT32. In model type 1 this op gets one
    // whatever the fused convolution rule says about float outputs.
    expect_buffer(g, "rnn", {"rnn_output32", "rnn:0_output32", ZUN_NN_INT32, {5, 1, 2, 16}, {0, 1, 2, 3},
                             "rnn_output32:0->rnn:11"});
    expect_buffer(g, "rnn", {"rnn_w_node", "rnn_w_tensor", ZUN_NN_FLOAT32, {2, 64}, {0, 1}, "rnn_w_node:0->rnn:8", NAN});
    expect_buffer(g, "rnn", {"rnn_r_node", "rnn_r_tensor", ZUN_NN_FLOAT32, {2, 64}, {0, 1}, "rnn_r_node:0->rnn:9", NAN});
    // For the LSTM the cell state is the persistent buffer, not the accumulator. Its shape is {2,
    // 1, 16}: the input extent, one direction, and the cell size.
    expect_buffer(g, "rnn", {"rnn_cell_node", "rnn_cell_tensor", ZUN_NN_FLOAT32, {2, 1, 16}, {0, 1, 2},
                             "rnn_cell_node:0->rnn:10", NAN, true});
}

// In a float model neither recurrent op gets an accumulator output.
TEST_F(CreateBuffers, FloatModelRecurrentOpsWithoutAccumulator) {
    // Replaces the type 1 from SetUp. Both outputs below are INT8, so it is the option and not the
    // output type that keeps the accumulator away.
    zun_test_accel::set_options(compiler, {{IXO_TARGET_MODEL_TYPE, 0}});
    zun_test_graph lstm = recurrent_graph(LSTM_IXO, 64, {{5, 1, 2, 16}, ZUN_NN_INT8, tf8(0.5f)});
    zun_test_graph gru = recurrent_graph(GRU_IXO, 30, {{5, 1, 2, 10}, ZUN_NN_INT8, tf8(0.5f)});
    ASSERT_TRUE(lstm && gru);
    EXPECT_EQ(run(lstm), ZUN_NN_SUCCESS);
    EXPECT_EQ(variable_names(*lstm.graph), (std::vector<std::string>{"rnn_w_node", "rnn_r_node", "rnn_cell_node"}));
    // The cell is INT32 even in a float model, because its type follows the INT8 output. In
    // LstmIxoBuffers a FLOAT32 output gave a FLOAT32 cell under model type 1.
    expect_buffer(lstm, "rnn", {"rnn_cell_node", "rnn_cell_tensor", ZUN_NN_INT32, {2, 1, 16}, {0, 1, 2},
                                "rnn_cell_node:0->rnn:10", 1.0f, true});
    EXPECT_EQ(run(gru), ZUN_NN_SUCCESS);
    EXPECT_EQ(variable_names(*gru.graph), (std::vector<std::string>{"rnn_g_x_node", "rnn_g_h_node"}));
}

// A bidirectional LSTM_IXO: the cell state fails with 5 and takes its
// variable node out again; the other buffers stay.
TEST_F(CreateBuffers, BidirectionalLstmIxoCellFails) {
    zun_test_graph g = recurrent_graph(LSTM_IXO, 64, {{5, 2, 2, 16}, ZUN_NN_INT8, tf8(0.5f)});
    ASSERT_TRUE(g);
    // The record has to agree with the output shape above, whose second extent is 2.
    zun_test_record<zun_nn_rnn_properties>(g, "rnn")->direction() = ZUN_NN_RNN_BIDIRECTIONAL;
    int status = ZUN_NN_SUCCESS;
    const std::string log = zun_test::log_at(zun_nn_logging::LEVEL_ERROR, [&] { status = run(g); });
    EXPECT_EQ(status, ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(zun_test::has_text(
        log, "num_direction: 2, bidirectional lstm should be split before sw tensor insertion (node rnn id: 5)!"))
        << log;
    // The cell is the last buffer to be made, so its failure finds the other three in place. A
    // failed handler does not undo what it added before.
    EXPECT_EQ(variable_names(*g.graph), (std::vector<std::string>{"rnn_output32", "rnn_w_node", "rnn_r_node"}));
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// ---------------------------------------------------------------- softmax

TEST_F(CreateBuffers, FloatModelSoftmaxGetsNothingButChanges) {
    zun_test_accel::set_options(compiler, {{IXO_TARGET_MODEL_TYPE, 0}});
    zun_test_graph g = softmax_graph({{1, 10}, ZUN_NN_INT8, tf8(0.5f)}, {{1, 10}, ZUN_NN_INT8, tf8(0.5f)});
    ASSERT_TRUE(g);
    EXPECT_EQ(run(g), ZUN_NN_SUCCESS);
    // The flag says that a handler ran, not that the graph grew; with model type 0 the softmax
    // handler ends without adding anything.
    EXPECT_TRUE(changed);
    EXPECT_TRUE(variable_names(*g.graph).empty());
}

TEST_F(CreateBuffers, NarrowSoftmaxGetsBothBuffers) {
    zun_nn_data_layout layout;
    // A swapped order, so that the {1, 0} expected on sm_input32 can only come from the input's
    // layout and not from a default.
    layout.order = {1, 0};
    zun_test_graph g = softmax_graph({{1, 10}, ZUN_NN_INT8, tf8(0.5f), layout}, {{1, 10}, ZUN_NN_UINT8,
                                                                                zun_nn_quant(ZUN_NN_QUANT_TF8, 1.0f / 256, 0, false, false)});
    ASSERT_TRUE(g);
    EXPECT_EQ(run(g), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);
    EXPECT_EQ(variable_names(*g.graph), (std::vector<std::string>{"sm_input32", "sm_output32"}));
    // The node is named after the softmax, but the tensor after the one it copies, p's output.
    // That gives "sm_input32" and "p:0_input32".
    expect_buffer(g, "sm", {"sm_input32", "p:0_input32", ZUN_NN_INT32, {1, 10}, {1, 0}, "sm_input32:0->sm:1",
                            kTwoToMinus20});
    // Checked by hand because expect_buffer requires a signed record, while this one takes its
    // signedness from the output.
    const zun_nn_tensor* out32 = g.graph->get_node_by_name("sm_output32")->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    EXPECT_EQ(out32->name(), "sm:0_output32");
    EXPECT_EQ(out32->get_data_type(), ZUN_NN_INT32);
    EXPECT_EQ(out32->quantization().encoding.scale, kTwoToMinus25);
    EXPECT_FALSE(out32->quantization().is_signed);  // as the UINT8 output
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// An INT32 input at exactly 2^-20 needs no copy even when shared; a float
// output needs no output buffer.
TEST_F(CreateBuffers, Int32InputAtTwoToMinus20NeedsNoCopy) {
    // The producer is shared, which would call for a copy at another scale, so the exact 2^-20 is
    // what prevents it. The INT16 output still gets its buffer.
    zun_test_graph g = softmax_graph({{1, 10}, ZUN_NN_INT32, tf32(kTwoToMinus20)}, {{1, 10}, ZUN_NN_INT16, tf8(0.5f)},
                                     true);
    ASSERT_TRUE(g);
    EXPECT_EQ(run(g), ZUN_NN_SUCCESS);
    EXPECT_EQ(variable_names(*g.graph), (std::vector<std::string>{"sm_output32"}));

    // The reverse case: a scale of 0.001 with a shared producer needs the input copy, and the
    // FLOAT32 output needs no buffer.
    zun_test_graph h = softmax_graph({{1, 10}, ZUN_NN_INT32, tf32(0.001f)}, {{1, 10}, ZUN_NN_FLOAT32}, true);
    ASSERT_TRUE(h);
    EXPECT_EQ(run(h), ZUN_NN_SUCCESS);
    EXPECT_EQ(variable_names(*h.graph), (std::vector<std::string>{"sm_input32"}));
}

// Softmax input needs a 32-bit copy.
struct softmax_in_case {
    const char* name;
    zun_nn_data_type type;
    float scale;
    bool shared;      // the producer feeds a second consumer
    bool persistent;  // the input carries flag 0x10
    bool producer;    // the input has a producer
    bool needs;
};

void PrintTo(const softmax_in_case& c, std::ostream* os) { *os << c.name; }

class SoftmaxInNeedsBuffer : public ::testing::TestWithParam<softmax_in_case> {};

TEST_P(SoftmaxInNeedsBuffer, Answer) {
    const softmax_in_case& c = GetParam();
    zun_test_graph g = softmax_graph({{1, 10}, c.type, tf32(c.scale)}, {{1, 10}, ZUN_NN_INT8, tf8(0.5f)}, c.shared);
    ASSERT_TRUE(g);
    zun_nn_node& sm = *g["sm"];
    // Removing the edge takes the producer away, and p's tensor is then set on the port by hand.
    // The softmax so has an input tensor that no edge delivers.
    if (!c.producer) {
        ASSERT_EQ(g.graph->remove_edge(*g["p"], 0, sm, 0), ZUN_NN_SUCCESS);
        ASSERT_EQ(sm.get_port(ZUN_NN_PORT_INPUT, 0)->set_tensor(g["p"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0)), 0);
    }
    zun_nn_tensor& input = *sm.get_tensor(ZUN_NN_PORT_INPUT, 0);
    if (c.persistent) {
        input.flag() |= ZUN_NN_TENSOR_FLAG_PERSISTENT;
    }
    EXPECT_EQ(softmax_in_needs_buffer(sm, input), c.needs);
    // Takes the borrowed tensor off the port again before the graph is destroyed, since p's output
    // port still holds it.
    if (!c.producer) {
        sm.get_port(ZUN_NN_PORT_INPUT, 0)->set_tensor(nullptr);
    }
}

// INT8 and INT16 need a copy even with nothing else set. UINT8, FLOAT32 and INT32 at 2^-20 need
// none, and their rows set `shared` and `persistent` to show that neither matters there. INT32 at
// another scale needs one when its producer is shared or the tensor is persistent, and not with a
// single consumer or with no producer.
INSTANTIATE_TEST_SUITE_P(
    Rows, SoftmaxInNeedsBuffer,
    ::testing::Values(softmax_in_case{"int8", ZUN_NN_INT8, 0.5f, false, false, true, true},
                      softmax_in_case{"int16", ZUN_NN_INT16, 0.5f, false, false, true, true},
                      softmax_in_case{"uint8", ZUN_NN_UINT8, 0.5f, true, true, true, false},
                      softmax_in_case{"float", ZUN_NN_FLOAT32, 0.5f, true, true, true, false},
                      softmax_in_case{"int32_q20_shared", ZUN_NN_INT32, kTwoToMinus20, true, true, true, false},
                      softmax_in_case{"int32_single_consumer", ZUN_NN_INT32, 0.001f, false, false, true, false},
                      softmax_in_case{"int32_shared_producer", ZUN_NN_INT32, 0.001f, true, false, true, true},
                      softmax_in_case{"int32_persistent", ZUN_NN_INT32, 0.001f, false, true, true, true},
                      softmax_in_case{"int32_without_producer", ZUN_NN_INT32, 0.001f, false, false, false, false}),
    zun_test_row_name());

TEST_F(CreateBuffers, SoftmaxWithoutInputTensorGivesFive) {
    zun_test_graph g = zun_test_kit_build(
        {{"sm", 1, OP_NODE, SOFTMAX, {{1, 10}, ZUN_NN_INT8, tf8(0.5f)}}, {"out", 2, OUTPUT_NODE}}, {{"sm", "out"}});
    ASSERT_TRUE(g);
    zun_test_accel::set_impl(g, "sm", 1);
    EXPECT_EQ(run(g), ZUN_NN_ERR_INVALID);
    // The INT8 output would by itself call for sm_output32, yet a softmax without an input tensor
    // leaves no buffer behind.
    EXPECT_TRUE(variable_names(*g.graph).empty());
}

// ---------------------------------------------------------------- failures

// No compiler: the pass stops at the softmax with 5; the convolution's
// buffer, made before, stays.
TEST_F(CreateBuffers, WithoutCompilerStopsAtTheFirstOptionRead) {
    zun_test_graph g = conv_graph(conv_graph_desc());
    ASSERT_TRUE(g);
    // The softmax reads the convolution's output, so the pass reaches it after "sn" has been
    // served.
    ASSERT_NE(zun_test_add_op(g, "sm", 7, SOFTMAX, {{1, 8, 4, 4}, ZUN_NN_INT8, tf8(0.5f)}), nullptr);
    ASSERT_NE(zun_test_add_output(g, "out7", 8), nullptr);
    ASSERT_EQ(zun_test_connect(g, "sn", 0, "sm", 0), ZUN_NN_SUCCESS);
    ASSERT_EQ(zun_test_connect(g, "sm", 0, "out7", 0), ZUN_NN_SUCCESS);
    zun_test_accel::set_impl(g, "sm", 1);
    // A second transform that is never given a compiler; the fixture's own one got it in SetUp.
    transform_t alone(*zun_nn_factory::get());
    bool moved = false;
    EXPECT_EQ(zun_test_run_transform(alone, *g.graph, moved), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(variable_names(*g.graph), (std::vector<std::string>{"sn_output32"}));
    zun_test_graph r = recurrent_graph(GRU_IXO, 30, {{5, 1, 2, 10}, ZUN_NN_INT8, tf8(0.5f)});
    ASSERT_TRUE(r);
    // Called directly to show that both recurrent handlers fail before they add a node. The GRU
    // node can therefore stand in for the LSTM as well.
    EXPECT_EQ(alone.handle_gru(*r.graph, *r["rnn"]), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(alone.handle_lstm(*r.graph, *r["rnn"]), ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(variable_names(*r.graph).empty());
}

TEST_F(CreateBuffers, InvalidIncrementalDimensionsRemoveTheVariableNode) {
    conv_graph_desc s;
    s.incremental = true;
    // A weight extent of 0 makes the update buffer's shape invalid. The accumulator is shaped from
    // the output {1, 8, 4, 4} and is made all the same.
    s.weight = {0, 4, 3, 3};
    zun_test_graph g = conv_graph(s);
    ASSERT_TRUE(g);
    int status = ZUN_NN_SUCCESS;
    const std::string log = zun_test::log_at(zun_nn_logging::LEVEL_INFO, [&] { status = run(g); });
    EXPECT_EQ(status, ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(zun_test::has_text(log, "Invalid dimensions on incremental node sn (id: 2)")) << log;
    EXPECT_EQ(variable_names(*g.graph), (std::vector<std::string>{"sn_output32"}));
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// The factory's node refused: 1 with the buffer's line; a GRU whose
// accumulator could not be made reports it missing.
TEST_F(CreateBuffers, RefusedVariableNodes) {
    zun_test_refusing_graph* refusing = nullptr;
    conv_graph_desc s;
    s.incremental = true;
    s.impl = 4;
    // An INT32 output without a pool needs no accumulator, so the update and column buffers are
    // the two that get refused.
    s.output.type = ZUN_NN_INT32;
    s.output.quant = tf32(0.5f);
    zun_test_graph g = conv_graph(s, &refusing);
    ASSERT_TRUE(g);
    // Switched on after the graph is built, and for variable nodes alone, so the refusal hits the
    // pass and not the test's own nodes.
    refusing->refuse = true;
    refusing->refused_type = VARIABLE_NODE;
    int status = ZUN_NN_SUCCESS;
    std::string log = zun_test::log_at(zun_nn_logging::LEVEL_INFO, [&] { status = run(g); });
    EXPECT_EQ(status, ZUN_NN_ERR_FAILED);
    EXPECT_TRUE(zun_test::has_text(log, "Failed to create variable node for update tensor on incremental node sn (id: 2)"))
        << log;
    // Both lines appear in one run: the refused update buffer does not keep the pass from trying
    // the column buffer.
    EXPECT_TRUE(zun_test::has_text(log, "Failed to create variable node for im2col tensor on sw conv sn (id: 2)")) << log;

    // `refusing` now points to the second graph, so refusal has to be switched on again for it.
    zun_test_graph r = recurrent_graph(GRU_IXO, 30, {{5, 1, 2, 10}, ZUN_NN_INT8, tf8(0.5f)}, &refusing);
    ASSERT_TRUE(r);
    refusing->refuse = true;
    refusing->refused_type = VARIABLE_NODE;
    log = zun_test::log_at(zun_nn_logging::LEVEL_INFO, [&] { status = run(r); });
    EXPECT_EQ(status, ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(zun_test::has_text(log, "Output32 tensor missing for GRU")) << log;
    EXPECT_TRUE(variable_names(*r.graph).empty());
}

// ---------------------------------------------------------------- column matrix

TEST_F(CreateBuffers, ColumnMatrixExtents) {
    // A batch of 2 shows that the batch counts towards the columns and not the rows. The function
    // is called directly, so it answers here although implementation 1 gets no column buffer in a
    // run.
    conv_graph_desc s;
    s.input = {2, 4, 6, 6};
    s.output.shape = {2, 8, 4, 4};
    zun_test_graph g = conv_graph(s);
    ASSERT_TRUE(g);
    std::vector<int32_t> dims;
    EXPECT_EQ(transform.get_col_tensor_dims(*g["sn"], dims), ZUN_NN_SUCCESS);
    EXPECT_EQ(dims, (std::vector<int32_t>{36, 32}));  // 4 x 3 x 3; 2 x 4 x 4

    // 4 x 46341 x 46341 rows pass 2^31 - 1: 5, and no buffer is left behind.
    s.weight = {8, 4, 46341, 46341};
    s.impl = 4;
    // 46341 is the smallest whole number whose square, 2147488281, passes 2147483647, so the
    // product is too large even before the factor 4.
    zun_test_graph big = conv_graph(s);
    ASSERT_TRUE(big);
    // Emptied because it still holds {36, 32}; the check below then proves that a failed call
    // writes nothing.
    dims.clear();
    EXPECT_EQ(transform.get_col_tensor_dims(*big["sn"], dims), ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(dims.empty());
    // The same failure seen from the caller: the variable node is gone again, so the graph has no
    // half-made buffer.
    EXPECT_EQ(transform.add_im2col_buffer_tensor(*big.graph, *big["sn"]), ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(variable_names(*big.graph).empty());

    // An unknown batch (no annotation on the input) is no extent.
    g["sn"]->set_shape_annotation(0, zun_nn_shape_annotation());
    EXPECT_EQ(transform.get_col_tensor_dims(*g["sn"], dims), ZUN_NN_ERR_INVALID);
}

// ---------------------------------------------------------------- predicates

TEST(CreateBuffersPredicates, Answers) {
    conv_graph_desc s;
    s.impl = 4;
    zun_test_graph g = conv_graph(s);
    ASSERT_TRUE(g);
    // A reference to the node in the graph, so the pool and implementation set further down change
    // the answers without a new lookup.
    const zun_nn_node& sn = *g["sn"];
    EXPECT_TRUE(requires_32b_buffer(sn));
    EXPECT_TRUE(is_im2col(sn));
    EXPECT_FALSE(has_fused_pool(sn));
    EXPECT_TRUE(transform_callback(sn));
    EXPECT_FALSE(transform_callback2(sn));
    zun_test_record<zun_nn_postprocess_properties>(g, "sn")->set_fused_pooling_type(MAXPOOL);
    EXPECT_TRUE(has_fused_pool(sn));
    // Number 5 turns off both the column buffer and the selection, while the node and its fused
    // pool stay as they were.
    zun_test_accel::set_impl(g, "sn", 5);
    EXPECT_FALSE(is_im2col(sn));
    EXPECT_FALSE(transform_callback(sn));
    // The predicates must also accept nodes that are no ops: a constant is not selected, and the
    // graph output gives false and an empty shape.
    EXPECT_FALSE(transform_callback(*g["w"]));
    EXPECT_FALSE(requires_32b_buffer(*g["out"]));
    EXPECT_TRUE(get_preinline_shape(*g["out"]).empty());
}

}  // namespace
