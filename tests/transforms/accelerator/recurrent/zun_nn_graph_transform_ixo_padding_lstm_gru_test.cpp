// LSTM and GRU padding for offload: the worked sizes, the gate blocks placed
// by hand, the layers left alone, the real version-4 checker deciding, the
// factors per weight width, and the shapes the steps refuse before they
// touch anything.

#include "transforms/accelerator/recurrent/zun_nn_graph_transform_ixo_padding_lstm_gru.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/nodes/properties/zun_nn_pad_properties.h"
#include "ir/nodes/properties/zun_nn_rnn_properties.h"
#include "ir/nodes/properties/zun_nn_slice_properties.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/limits/vorn_limits.h"
#include "tests/common/zun_test_offload_table.h"
#include "tests/common/zun_test_options_compiler.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/common/zun_test_tensors.h"
#include "tests/transforms/accelerator/zun_test_accel_kit.h"
#include "tests/transforms/generic/recurrent/zun_test_recurrent.h"
#include "tests/transforms/generic/zun_test_rewrites.h"

namespace {

using namespace zun_test_recurrent;

// The transform with the test's checker factory; prepare() takes what a run
// takes before its first node, for calling the steps on their own.
class padding_under_test : public zun_nn_graph_transform_ixo_padding_lstm_gru {
public:
    padding_under_test() : zun_nn_graph_transform_ixo_padding_lstm_gru(*zun_nn_factory::get()) {
        mCreateOffload = &zun_test_offload_factory::create;
    }
    void use_real_checker() { mCreateOffload = &vorn_offload::create; }
    void prepare() {
        mOffload = mCreateOffload(4);
        mLimits = vorn_limits::get_vorn_limits(4);
    }
};

// Symmetric 8-bit: the quantised zero is 0.
const zun_nn_quant kQuant(ZUN_NN_QUANT_TF8, 0.5f, 0, true, true);

// 1, 2, ... 100, 1, 2, ...: no element of a constant is 0.
std::vector<int8_t> counting(size_t n) {
    std::vector<int8_t> values(n);
    for (size_t i = 0; i < n; ++i) {
        values[i] = static_cast<int8_t>(i % 100 + 1);
    }
    return values;
}

size_t count_of(const zun_nn_tensor_shape& shape) {
    size_t n = 1;
    for (int32_t extent : shape) {
        n *= static_cast<size_t>(extent);
    }
    return n;
}

// One forward layer "rnn" (id 1) of 8-bit tensors: x (id 0, [1, batch, I],
// a constant with `constant_data`) on input 0, "w" (id 2, [1, G*H, I]) and
// "r" (id 3, [1, G*H, H]) unless left out, "c<k>" (id 10 + k) on each listed
// input k: [1, G*H] for the biases 3 and 4, [1, batch, H] otherwise; the
// listed outputs carry tensors read by "y", "h", "c". Annotations as shape
// inference gives them; hidden_size H.
struct layer_desc {
    zun_nn_op_type op = LSTM;
    int batch = 1;
    int inputs = 40;
    int hidden = 20;
    std::vector<int> constants = {};
    std::vector<int> outputs = {0};
    bool constant_data = false;
    bool recurrent_weight = true;
    zun_nn_data_type weight_type = ZUN_NN_INT8;
};

rnn_desc shapes_of(const layer_desc& d) {
    rnn_desc desc;
    desc.op = d.op;
    desc.batch = d.batch;
    desc.hidden = d.hidden;
    desc.inputs = d.inputs;
    return desc;
}

zun_test_tensor_desc int8(const zun_nn_tensor_shape& shape, zun_nn_data_type type = ZUN_NN_INT8) {
    return {shape, type, kQuant};
}

// A constant of that shape: counting values for 8 bits, no data otherwise.
bool add_constant(zun_test_graph& g, const std::string& name, int32_t id, const zun_nn_tensor_shape& shape,
                  zun_nn_data_type type = ZUN_NN_INT8) {
    if (type == ZUN_NN_INT8) {
        return zun_test_add_constant<int8_t>(g, name, id, int8(shape), counting(count_of(shape))) != nullptr;
    }
    return zun_test_add_node(g, name, id, CONSTANT_NODE) != nullptr &&
           zun_test_set_output(g, name, 0, int8(shape, type)) != nullptr;
}

zun_test_graph layer_graph(const layer_desc& d) {
    zun_test_graph g = zun_test_kit_graph("pad");
    const int rows = gates_of(d.op) * d.hidden;
    const rnn_desc shapes = shapes_of(d);
    const zun_nn_tensor_shape data = {1, d.batch, d.inputs};
    bool built = (d.constant_data ? add_constant(g, "x", 0, data)
                                  : zun_test_add_input(g, "x", 0, int8(data)) != nullptr) &&
                 add_constant(g, "w", 2, {1, rows, d.inputs}, d.weight_type) &&
                 zun_test_add_op(g, "rnn", 1, d.op, int8({1})) != nullptr &&
                 zun_test_connect(g, "x", 0, "rnn", 0) == ZUN_NN_SUCCESS &&
                 zun_test_connect(g, "w", 0, "rnn", 1) == ZUN_NN_SUCCESS;
    if (d.recurrent_weight) {
        built = built && add_constant(g, "r", 3, {1, rows, d.hidden}, d.weight_type) &&
                zun_test_connect(g, "r", 0, "rnn", 2) == ZUN_NN_SUCCESS;
    }
    for (int k : d.constants) {
        const std::string name = "c" + std::to_string(k);
        const zun_nn_tensor_shape shape = k <= 4 ? zun_nn_tensor_shape{1, rows} : zun_nn_tensor_shape{1, d.batch, d.hidden};
        built = built && add_constant(g, name, 10 + k, shape) && zun_test_connect(g, name, 0, "rnn", k) == 0;
    }
    for (int o = 0; o < output_count(d.op) && built; ++o) {
        const bool read = std::find(d.outputs.begin(), d.outputs.end(), o) != d.outputs.end();
        built = read ? zun_test_set_output(g, "rnn", o, int8(output_shape(shapes, o))) != nullptr &&
                           zun_test_add_output(g, reader_name(o, 0), reader_id(o, 0)) != nullptr &&
                           zun_test_connect(g, "rnn", o, reader_name(o, 0), 0) == ZUN_NN_SUCCESS
                     : g["rnn"]->get_port(ZUN_NN_PORT_OUTPUT, o)->set_tensor(nullptr) == ZUN_NN_SUCCESS;
    }
    if (!built) {
        return zun_test_graph();
    }
    annotate_layer(*g["rnn"], d.op);
    zun_test_record<zun_nn_rnn_properties>(g, "rnn")->hidden_size() = d.hidden;
    return g;
}

zun_nn_tensor_shape input_shape(const zun_test_graph& g, int k) {
    const zun_nn_tensor* tensor = g["rnn"]->get_tensor(ZUN_NN_PORT_INPUT, k);
    return tensor != nullptr ? tensor->shape() : zun_nn_tensor_shape();
}

zun_nn_tensor_shape output_shape_of(const zun_nn_node& node, int o) {
    const zun_nn_tensor* tensor = node.get_tensor(ZUN_NN_PORT_OUTPUT, o);
    return tensor != nullptr ? tensor->shape() : zun_nn_tensor_shape();
}

int hidden_size_of(const zun_test_graph& g) { return zun_test_record<zun_nn_rnn_properties>(g, "rnn")->hidden_size(); }

std::vector<zun_nn_node*> nodes_of(const zun_nn_graph_base& graph, zun_nn_op_type op) {
    zun_nn_node_list nodes;
    graph.get_op_nodes(nodes, op);
    return nodes;
}

class PaddingTest : public ::testing::Test {
protected:
    void SetUp() override {
        zun_test_offload_factory::reset();
        transform.set_compiler_internal(&compiler);
        zun_test_accel::set_options(compiler, {{IXO_CONFIG_VORN_VERSION, 4}});
    }
    int run(zun_test_graph& g) {
        changed = false;
        return zun_test_run_transform(transform, *g.graph, changed);
    }

    padding_under_test transform;
    zun_test_options_compiler compiler;
    bool changed = false;
};

// ---------------------------------------------------------------------------
// The worked sizes: an 8-bit LSTM with I 40 and H 20 takes factors 16, pads
// 8 and 12, and comes out as I 48, H 32 with three SLICEs back to 20.

TEST_F(PaddingTest, WorkedSizesOfAnEightBitLstm) {
    zun_test_graph g = layer_graph({LSTM, 1, 40, 20, {3, 4, 5, 6}, {0, 1, 2}});
    ASSERT_TRUE(g);
    // Two further outputs: only a table checker accepts this layer.
    zun_test_offload_factory::table().set("rnn", true);
    ASSERT_EQ(run(g), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);

    const std::vector<zun_nn_tensor_shape> inputs = {{1, 1, 48}, {1, 128, 48}, {1, 128, 32}, {1, 128},
                                                     {1, 128},   {1, 1, 32},   {1, 1, 32}};
    for (int k = 0; k < 7; ++k) {
        EXPECT_EQ(input_shape(g, k), inputs[static_cast<size_t>(k)]) << "input " << k;
    }
    EXPECT_EQ(hidden_size_of(g), 32);
    EXPECT_EQ(output_shape_of(*g["rnn"], 0), (zun_nn_tensor_shape{1, 1, 1, 32}));
    EXPECT_EQ(output_shape_of(*g["rnn"], 1), (zun_nn_tensor_shape{1, 1, 32}));
    EXPECT_EQ(output_shape_of(*g["rnn"], 2), (zun_nn_tensor_shape{1, 1, 32}));

    const std::vector<zun_nn_node*> pads = nodes_of(*g.graph, PAD);
    ASSERT_EQ(pads.size(), 1u);
    EXPECT_EQ(pads[0]->name(), "rnn_padding");
    EXPECT_TRUE(pads[0]->compiler_generated());
    const zun_nn_padding& padding = dynamic_cast<zun_nn_pad_properties*>(pads[0]->properties())->padding();
    EXPECT_EQ(padding.pads, (std::vector<std::pair<int32_t, int32_t>>{{0, 0}, {0, 0}, {0, 8}}));
    EXPECT_EQ(padding.type, ZUN_NN_PADDING_CUSTOM);
    EXPECT_EQ(zun_test_names(pads[0]->parents(-1)), (std::vector<std::string>{"x"}));
    EXPECT_EQ(zun_test_names(g["rnn"]->parents(0)), (std::vector<std::string>{"rnn_padding"}));

    // One SLICE per output, in output order, each read by that output's
    // reader through a tensor of the old size and name.
    const std::vector<zun_nn_node*> slices = nodes_of(*g.graph, SLICE);
    ASSERT_EQ(slices.size(), 3u);
    const std::vector<zun_nn_tensor_shape> cut = {{1, 1, 1, 20}, {1, 1, 20}, {1, 1, 20}};
    for (size_t o = 0; o < slices.size(); ++o) {
        EXPECT_EQ(slices[o]->name(), "rnn_slice");
        EXPECT_TRUE(slices[o]->compiler_generated());
        EXPECT_EQ(output_shape_of(*slices[o], 0), cut[o]);
        EXPECT_EQ(slices[o]->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->name(), "rnn:" + std::to_string(o));
        EXPECT_EQ(zun_test_names(slices[o]->children(-1)),
                  (std::vector<std::string>{reader_name(static_cast<int>(o), 0)}));
    }
    const zun_nn_slice_vectors& vectors = dynamic_cast<zun_nn_slice_properties*>(slices[0]->properties())->slice_vectors();
    EXPECT_EQ(vectors.begins, (std::vector<int32_t>{0, 0, 0, 0}));
    EXPECT_EQ(vectors.ends, (std::vector<int32_t>{1, 1, 1, 20}));
    EXPECT_EQ(vectors.axes, (std::vector<int32_t>{0, 1, 2, 3}));
    EXPECT_EQ(vectors.strides, (std::vector<int32_t>{1, 1, 1, 1}));
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// ---------------------------------------------------------------------------
// Gate blocks by hand on a GRU (G 3, H 2, I 2, batch 2), padded by one row
// per block and one column:
//   weight_input  rows r = [2r+1, 2r+2]  ->  per block: its two rows plus a
//                 zero row, every row one zero column longer
//   bias          11 .. 16 with offset -3 (zero is 3) -> 11 12 3 13 14 3 15 16 3
//   initial_h     [[1 2] [3 4]] -> [[1 2 0] [3 4 0]]

TEST_F(PaddingTest, GateBlocksArePaddedOneByOne) {
    zun_test_graph g = zun_test_kit_graph("gates");
    const zun_nn_quant offset_quant(ZUN_NN_QUANT_TF8, 0.5f, -3, true, false);
    std::vector<int8_t> bias = {11, 12, 13, 14, 15, 16};
    ASSERT_NE(zun_test_add_input(g, "x", 0, int8({1, 2, 2})), nullptr);
    ASSERT_NE(zun_test_add_constant<int8_t>(g, "w", 2, int8({1, 6, 2}), counting(12)), nullptr);
    ASSERT_NE(zun_test_add_constant<int8_t>(g, "r", 3, int8({1, 6, 2}), counting(12)), nullptr);
    ASSERT_NE(zun_test_add_constant<int8_t>(g, "b", 13, {{1, 6}, ZUN_NN_INT8, offset_quant}, bias), nullptr);
    ASSERT_NE(zun_test_add_constant<int8_t>(g, "h0", 15, int8({1, 2, 2}), counting(4)), nullptr);
    ASSERT_NE(zun_test_add_op(g, "rnn", 1, GRU, int8({1, 1, 2, 2})), nullptr);
    ASSERT_EQ(g["rnn"]->get_port(ZUN_NN_PORT_OUTPUT, 1)->set_tensor(nullptr), ZUN_NN_SUCCESS);
    ASSERT_NE(zun_test_add_output(g, "y", 20), nullptr);
    for (const zun_test_edge_desc& edge : std::vector<zun_test_edge_desc>{
             {"x", 0, "rnn", 0}, {"w", 0, "rnn", 1}, {"r", 0, "rnn", 2}, {"b", 0, "rnn", 3}, {"h0", 0, "rnn", 5},
             {"rnn", 0, "y", 0}}) {
        ASSERT_EQ(zun_test_connect(g, edge.from, edge.output_index, edge.to, edge.input_index), ZUN_NN_SUCCESS);
    }
    annotate_layer(*g["rnn"], GRU);
    zun_nn_node& rnn = *g["rnn"];

    ASSERT_EQ(transform.pad_hidden_size(rnn, *g.graph, 1), ZUN_NN_SUCCESS);
    const zun_nn_tensor& w = *rnn.get_tensor(ZUN_NN_PORT_INPUT, 1);
    EXPECT_EQ(w.shape(), (zun_nn_tensor_shape{1, 9, 2}));
    EXPECT_EQ(zun_test::read_values<int8_t>(w),
              (std::vector<int8_t>{1, 2, 3, 4, 0, 0, 5, 6, 7, 8, 0, 0, 9, 10, 11, 12, 0, 0}));
    // weight_recurrent gains the column as well: its columns are H.
    const zun_nn_tensor& r = *rnn.get_tensor(ZUN_NN_PORT_INPUT, 2);
    EXPECT_EQ(r.shape(), (zun_nn_tensor_shape{1, 9, 3}));
    EXPECT_EQ(zun_test::read_values<int8_t>(r), (std::vector<int8_t>{1, 2, 0, 3, 4, 0, 0, 0, 0, 5, 6, 0, 7, 8, 0,
                                                                     0, 0, 0, 9, 10, 0, 11, 12, 0, 0, 0, 0}));
    const zun_nn_tensor& b = *rnn.get_tensor(ZUN_NN_PORT_INPUT, 3);
    EXPECT_EQ(b.shape(), (zun_nn_tensor_shape{1, 9}));
    EXPECT_EQ(zun_test::read_values<int8_t>(b), (std::vector<int8_t>{11, 12, 3, 13, 14, 3, 15, 16, 3}));
    EXPECT_EQ(b.quantization(), offset_quant);
    const zun_nn_tensor& h0 = *rnn.get_tensor(ZUN_NN_PORT_INPUT, 5);
    EXPECT_EQ(h0.shape(), (zun_nn_tensor_shape{1, 2, 3}));
    EXPECT_EQ(zun_test::read_values<int8_t>(h0), (std::vector<int8_t>{1, 2, 0, 3, 4, 0}));
    EXPECT_EQ(w.get_data_type(), ZUN_NN_INT8);
    EXPECT_EQ(w.quantization(), kQuant);
    EXPECT_EQ(w.storage().layout.order, (std::vector<int32_t>{0, 1, 2}));
    EXPECT_EQ(output_shape_of(rnn, 0), (zun_nn_tensor_shape{1, 1, 2, 3}));
    // The constant nodes hold the padded tensors too.
    EXPECT_EQ(g["w"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0), &w);

    // Then the input size: a zero column after the two of every row.
    ASSERT_EQ(transform.pad_input_size(rnn, *g.graph, 1), ZUN_NN_SUCCESS);
    EXPECT_EQ(zun_test::read_values<int8_t>(*rnn.get_tensor(ZUN_NN_PORT_INPUT, 1)),
              (std::vector<int8_t>{1, 2, 0, 3, 4, 0, 0, 0, 0, 5, 6, 0, 7, 8, 0, 0, 0, 0, 9, 10, 0, 11, 12, 0, 0, 0, 0}));
    EXPECT_EQ(input_shape(g, 0), (zun_nn_tensor_shape{1, 2, 3}));
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// ---------------------------------------------------------------------------
// Whole runs. `table` rows answer "rnn" offloadable from a table; the others
// ask the real version-4 checker.

struct run_row {
    const char* name;
    layer_desc layer;
    bool table = false;
    int status = ZUN_NN_SUCCESS;
    bool changed = true;
    // Afterwards: PAD nodes, SLICE nodes, hidden_size, shapes of inputs 1 to
    // 6 (empty: no tensor). Not read when `changed` is false (the graph
    // must be as it was).
    size_t pads = 0;
    size_t slices = 0;
    int hidden = 0;
    std::vector<zun_nn_tensor_shape> inputs = {};
};
void PrintTo(const run_row& row, std::ostream* os) { *os << row.name; }

class PaddingRunTest : public PaddingTest, public ::testing::WithParamInterface<run_row> {};

TEST_P(PaddingRunTest, PadsWhatTheCheckerAccepts) {
    const run_row& row = GetParam();
    zun_test_graph g = layer_graph(row.layer);
    ASSERT_TRUE(g);
    if (row.table) {
        zun_test_offload_factory::table().set("rnn", true);
    } else {
        transform.use_real_checker();
    }
    const std::string before = zun_test_snapshot(*g.graph);
    EXPECT_EQ(run(g), row.status);
    EXPECT_EQ(changed, row.changed);
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
    if (!row.changed) {
        EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
        return;
    }
    EXPECT_EQ(nodes_of(*g.graph, PAD).size(), row.pads);
    EXPECT_EQ(nodes_of(*g.graph, SLICE).size(), row.slices);
    EXPECT_EQ(hidden_size_of(g), row.hidden);
    for (size_t k = 1; k <= row.inputs.size(); ++k) {
        EXPECT_EQ(input_shape(g, static_cast<int>(k)), row.inputs[k - 1]) << "input " << k;
    }
}

layer_desc lstm(int inputs, int hidden, std::vector<int> constants = {}, std::vector<int> outputs = {0}) {
    return {LSTM, 1, inputs, hidden, std::move(constants), std::move(outputs)};
}

layer_desc with_constant_data(layer_desc d) {
    d.constant_data = true;
    return d;
}

layer_desc without_recurrent_weight(layer_desc d) {
    d.recurrent_weight = false;
    return d;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PaddingRunTest,
    ::testing::Values(
        // Already multiples of 16: the check passes, nothing to pad.
        run_row{"aligned_sizes", lstm(32, 16), false, ZUN_NN_SUCCESS, false},
        // No PAD; weights, bias, state and output 0 grow; one SLICE.
        run_row{"hidden_only",
                lstm(32, 20, {3, 5}),
                false,
                ZUN_NN_SUCCESS,
                true,
                0,
                1,
                32,
                {{1, 128, 32}, {1, 128, 32}, {1, 128}, {}, {1, 1, 32}, {}}},
        // A PAD and wider weight_input; no SLICE, hidden_size as it was.
        run_row{"input_only", lstm(40, 16, {3}), false, ZUN_NN_SUCCESS, true, 1, 0, 16,
                {{1, 64, 48}, {1, 64, 16}, {1, 64}}},
        run_row{"constant_data_input", with_constant_data(lstm(40, 16)), false, ZUN_NN_SUCCESS, true, 1, 0, 16,
                {{1, 64, 48}}},
        // GRU I 5, H 4: pads 11 and 12.
        run_row{"gru", {GRU, 1, 5, 4, {3, 4, 5}, {0}}, false, ZUN_NN_SUCCESS, true, 1, 1, 16,
                {{1, 48, 16}, {1, 48, 16}, {1, 48}, {1, 48}, {1, 1, 16}}},
        // Two outputs, two SLICEs; input 6 of GRU_IXO is no initial_c and
        // stays as it is.
        run_row{"gru_ixo_two_outputs", {GRU_IXO, 1, 5, 4, {5, 6}, {0, 1}}, true, ZUN_NN_SUCCESS, true, 1, 2, 16,
                {{1, 48, 16}, {1, 48, 16}, {}, {}, {1, 1, 16}, {1, 1, 4}}},
        run_row{"lstm_ixo_initial_c", {LSTM_IXO, 1, 40, 20, {6}, {0}}, true, ZUN_NN_SUCCESS, true, 1, 1, 32,
                {{1, 128, 48}, {1, 128, 32}, {}, {}, {}, {1, 1, 32}}},
        // output_h is read: the real checker refuses even the padded copy.
        run_row{"refused_when_padded", lstm(40, 20, {}, {0, 1}), false, ZUN_NN_SUCCESS, false},
        run_row{"no_weight_recurrent", without_recurrent_weight(lstm(40, 20)), true, ZUN_NN_ERR_INVALID, false}),
    zun_test_row_name());

TEST_F(PaddingTest, OtherVersionsAreLeftAlone) {
    for (uint32_t version : {0u, 3u, 5u}) {
        zun_test_graph g = layer_graph(lstm(40, 20));
        ASSERT_TRUE(g);
        zun_test_accel::set_options(compiler, {{IXO_CONFIG_VORN_VERSION, version}});
        const std::string before = zun_test_snapshot(*g.graph);
        EXPECT_EQ(run(g), ZUN_NN_SUCCESS) << version;
        EXPECT_FALSE(changed);
        EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
    }
    EXPECT_EQ(zun_test_offload_factory::made(), 0);
}

TEST_F(PaddingTest, NeedsACompiler) {
    zun_test_graph g = layer_graph(lstm(40, 20));
    ASSERT_TRUE(g);
    padding_under_test alone;
    bool was_changed = false;
    EXPECT_EQ(zun_test_run_transform(alone, *g.graph, was_changed), ZUN_NN_ERR_INVALID);
}

// A graph without recurrent nodes takes no checker; each run that finds one
// takes a new one.
TEST_F(PaddingTest, ChecksOnlyWhereThereIsARecurrentNode) {
    zun_test_graph chain = zun_test_movement::line({zun_test_movement::input(zun_test_movement::shaped({1, 4})),
                                                    zun_test_movement::output(1)});
    ASSERT_TRUE(chain);
    EXPECT_EQ(run(chain), ZUN_NN_SUCCESS);
    EXPECT_EQ(zun_test_offload_factory::made(), 0);
    zun_test_graph g = layer_graph(lstm(32, 16));
    ASSERT_TRUE(g);
    EXPECT_EQ(run(g), ZUN_NN_SUCCESS);
    EXPECT_EQ(run(g), ZUN_NN_SUCCESS);
    EXPECT_EQ(zun_test_offload_factory::made(), 2);
    // Both pads 0, yet the padded copy was asked about.
    EXPECT_EQ(zun_test_offload_factory::table().asked(), (std::vector<std::string>{"rnn", "rnn"}));
}

// The first failing node is reported although a later one is padded.
TEST_F(PaddingTest, ReportsTheFirstFailureAfterVisitingEveryNode) {
    zun_test_graph g = layer_graph({GRU, 1, 5, 4, {}, {0}});
    ASSERT_TRUE(g);
    // An LSTM without weight_recurrent, listed before the GRU.
    ASSERT_NE(zun_test_add_op(g, "bad", 5, LSTM, int8({1, 1, 1, 4})), nullptr);
    ASSERT_EQ(zun_test_connect(g, "x", 0, "bad", 0), ZUN_NN_SUCCESS);
    ASSERT_EQ(zun_test_connect(g, "w", 0, "bad", 1), ZUN_NN_SUCCESS);
    transform.use_real_checker();
    EXPECT_EQ(run(g), ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(changed);
    EXPECT_EQ(hidden_size_of(g), 16);
}

// A weight another node also reads stays as it was for that reader; the
// layer pads a private copy.
TEST_F(PaddingTest, SharedWeightStaysForItsOtherReader) {
    zun_test_graph g = layer_graph(lstm(32, 20));
    ASSERT_TRUE(g);
    zun_test_rewrites::add_other_reader(g, "r", {1, 80, 20});
    transform.use_real_checker();
    ASSERT_EQ(run(g), ZUN_NN_SUCCESS);
    zun_test_rewrites::expect_kept_for_other_reader(g, "r");
    const zun_nn_tensor* shared = g["r"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    EXPECT_EQ(shared->shape(), (zun_nn_tensor_shape{1, 80, 20}));
    EXPECT_EQ(zun_test::read_values<int8_t>(*shared), counting(1600));
    EXPECT_EQ(input_shape(g, 2), (zun_nn_tensor_shape{1, 128, 32}));
}

// Per-channel weights (one encoding per row, row r stepping by (r + 1) /
// 1000, offsets 0) with I 40, H 20 padded to 48 and 32: every kept element
// reads the real value it read before, from the row its gate block moved it
// to, and the padded rows and columns read 0.0. Row 32 (gate 1, row 0) once
// took old row 32's step instead of row 20's, and rows 80 .. 127 had none.
class PaddingPerChannelTest : public PaddingTest, public ::testing::WithParamInterface<zun_nn_op_type> {};

TEST_P(PaddingPerChannelTest, EncodingsFollowTheirGateRows) {
    const zun_nn_op_type op = GetParam();
    const int gates = gates_of(op);
    zun_test_graph g = layer_graph({op, 1, 40, 20});
    ASSERT_TRUE(g);
    zun_nn_quant quant = kQuant;
    quant.per_channel = true;
    quant.axis = 1;
    for (int r = 0; r < gates * 20; ++r) {
        quant.channel_encodings.push_back(zun_nn_quant(ZUN_NN_QUANT_TF8, (r + 1) / 1000.0f, 0, true, true).encoding);
    }
    g["w"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->quantization() = quant;
    const std::vector<int8_t> old_values = counting(static_cast<size_t>(gates * 20 * 40));
    zun_test_offload_factory::table().set("rnn", true);
    ASSERT_EQ(run(g), ZUN_NN_SUCCESS);

    const zun_nn_tensor& w = *g["rnn"]->get_tensor(ZUN_NN_PORT_INPUT, 1);
    ASSERT_EQ(w.shape(), (zun_nn_tensor_shape{1, gates * 32, 48}));
    const zun_nn_quant& padded = w.quantization();
    ASSERT_TRUE(padded.per_channel);
    EXPECT_EQ(padded.axis, 1);
    ASSERT_EQ(padded.channel_encodings.size(), static_cast<size_t>(gates * 32));
    const std::vector<int8_t> values = zun_test::read_values<int8_t>(w);
    for (int gate = 0; gate < gates; ++gate) {
        for (int h = 0; h < 32; ++h) {
            const int row = gate * 32 + h;
            const int old_row = gate * 20 + std::min(h, 19);
            const zun_nn_quant_tf& encoding = padded.channel_encodings[static_cast<size_t>(row)];
            EXPECT_FLOAT_EQ(encoding.scale, (old_row + 1) / 1000.0f) << "row " << row;
            for (int c = 0; c < 48; ++c) {
                const int q = values[static_cast<size_t>(row * 48 + c)];
                const float real = static_cast<float>(q + encoding.offset) * encoding.scale;
                const float was = h < 20 && c < 40
                                      ? static_cast<float>(old_values[static_cast<size_t>(old_row * 40 + c)]) *
                                            ((old_row + 1) / 1000.0f)
                                      : 0.0f;
                ASSERT_FLOAT_EQ(real, was) << "row " << row << " column " << c;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, PaddingPerChannelTest, ::testing::Values(LSTM, GRU),
                         [](const ::testing::TestParamInfo<zun_nn_op_type>& info) {
                             return info.param == LSTM ? std::string("lstm") : std::string("gru");
                         });

// A constant data input: the PAD's output holds zeros of the padded size
// until constant folding computes it.
TEST_F(PaddingTest, ConstantDataInputGetsZeroFilledStorage) {
    zun_test_graph g = layer_graph(with_constant_data(lstm(40, 16)));
    ASSERT_TRUE(g);
    transform.use_real_checker();
    ASSERT_EQ(run(g), ZUN_NN_SUCCESS);
    const zun_nn_tensor* padded = g["rnn"]->get_tensor(ZUN_NN_PORT_INPUT, 0);
    ASSERT_NE(padded, nullptr);
    EXPECT_EQ(padded->shape(), (zun_nn_tensor_shape{1, 1, 48}));
    EXPECT_EQ(zun_test::read_values<int8_t>(*padded), std::vector<int8_t>(48, 0));
}

// ---------------------------------------------------------------------------
// The factors: the GEMM K factor of each weight's width.

struct factor_row {
    const char* name;
    zun_nn_data_type weight;
    int status;
    int factor;
};
void PrintTo(const factor_row& row, std::ostream* os) { *os << row.name; }

class PaddingFactorTest : public PaddingTest, public ::testing::WithParamInterface<factor_row> {};

TEST_P(PaddingFactorTest, FactorOfTheWeightWidth) {
    const factor_row& row = GetParam();
    layer_desc d = lstm(40, 20);
    d.weight_type = row.weight;
    zun_test_graph g = layer_graph(d);
    ASSERT_TRUE(g);
    transform.prepare();
    int input = -1;
    int hidden = -1;
    EXPECT_EQ(transform.get_factors(*g["rnn"], input, hidden), row.status);
    EXPECT_EQ(input, row.factor);
    EXPECT_EQ(hidden, row.factor);
}

INSTANTIATE_TEST_SUITE_P(Rows, PaddingFactorTest,
                         ::testing::Values(factor_row{"int8", ZUN_NN_INT8, ZUN_NN_SUCCESS, 16},
                                           factor_row{"int16", ZUN_NN_INT16, ZUN_NN_SUCCESS, 8},
                                           factor_row{"int4", ZUN_NN_INT4, ZUN_NN_SUCCESS, 32},
                                           factor_row{"uint4", ZUN_NN_UINT4, ZUN_NN_SUCCESS, 32},
                                           // No width: no factor, and no division by it.
                                           factor_row{"width_not_set", ZUN_NN_DATA_TYPE_NOT_SET,
                                                      ZUN_NN_ERR_INVALID, 0}),
                         zun_test_row_name());

TEST_F(PaddingTest, NoFactorsWithoutDataInputOrWeights) {
    zun_test_graph g = layer_graph(lstm(40, 20));
    ASSERT_TRUE(g);
    transform.prepare();
    int input = -1;
    int hidden = -1;
    ASSERT_EQ(g.graph->remove_edge(*g["x"], 0, *g["rnn"], 0), ZUN_NN_SUCCESS);
    EXPECT_EQ(transform.get_factors(*g["rnn"], input, hidden), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(input, 0);
    EXPECT_EQ(hidden, 0);
    // Through the run too: refused before any pad is computed.
    const std::string before = zun_test_snapshot(*g.graph);
    EXPECT_EQ(run(g), ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

// ---------------------------------------------------------------------------
// Shapes the steps cannot read the gate blocks or the hidden dimension from:
// 5 before anything changes.

struct refusal_row {
    const char* name;
    // Spoils the layer graph.
    void (*spoil)(zun_test_graph& g);
    // The step under test, run after prepare().
    int (*step)(padding_under_test& t, zun_test_graph& g);
};
void PrintTo(const refusal_row& row, std::ostream* os) { *os << row.name; }

class PaddingRefusalTest : public PaddingTest, public ::testing::WithParamInterface<refusal_row> {};

TEST_P(PaddingRefusalTest, RefusesBeforeAnyEdit) {
    const refusal_row& row = GetParam();
    zun_test_graph g = layer_graph(lstm(40, 20, {3, 5}));
    ASSERT_TRUE(g);
    row.spoil(g);
    transform.prepare();
    const std::string before = zun_test_snapshot(*g.graph);
    EXPECT_EQ(row.step(transform, g), ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

void reshape_input(zun_test_graph& g, int k, zun_nn_tensor_shape shape) {
    g["rnn"]->get_tensor(ZUN_NN_PORT_INPUT, k)->shape() = std::move(shape);
}

int check(padding_under_test& t, zun_test_graph& g) {
    bool offloadable = true;
    const int status = t.check_padded_node_offloadable(*g["rnn"], 8, 12, offloadable);
    EXPECT_FALSE(offloadable);
    return status;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PaddingRefusalTest,
    ::testing::Values(
        refusal_row{"data_input_of_rank_2", [](zun_test_graph& g) { reshape_input(g, 0, {1, 40}); }, check},
        refusal_row{"weight_of_rank_4", [](zun_test_graph& g) { reshape_input(g, 1, {1, 1, 80, 40}); }, check},
        refusal_row{"output_of_rank_3",
                    [](zun_test_graph& g) { g["rnn"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->shape() = {1, 1, 20}; },
                    check},
        refusal_row{"weight_rows_not_gate_blocks", [](zun_test_graph& g) { reshape_input(g, 2, {1, 40, 40}); },
                    [](padding_under_test& t, zun_test_graph& g) { return t.pad_weight_tensor(*g["rnn"], 2, 3, 12, 0); }},
        refusal_row{"weight_input_out_of_range", [](zun_test_graph&) {},
                    [](padding_under_test& t, zun_test_graph& g) { return t.pad_weight_tensor(*g["rnn"], 3, 4, 12, 0); }},
        refusal_row{"bias_of_rank_3", [](zun_test_graph& g) { reshape_input(g, 3, {1, 1, 80}); },
                    [](padding_under_test& t, zun_test_graph& g) { return t.pad_bias_tensor(*g["rnn"], 3, 4, 12); }},
        refusal_row{"bias_not_gate_blocks", [](zun_test_graph& g) { reshape_input(g, 3, {1, 81}); },
                    [](padding_under_test& t, zun_test_graph& g) { return t.pad_bias_tensor(*g["rnn"], 3, 4, 12); }},
        refusal_row{"state_of_rank_2", [](zun_test_graph& g) { reshape_input(g, 5, {1, 20}); },
                    [](padding_under_test& t, zun_test_graph& g) { return t.pad_initial_tensor(*g["rnn"], 5, 12); }},
        // The annotation of output 0 names no dimension 3.
        refusal_row{"output_without_hidden_dimension",
                    [](zun_test_graph& g) { annotate(*g["rnn"], 8, 3); },
                    [](padding_under_test& t, zun_test_graph& g) {
                        return t.insert_output_slice(*g["rnn"], *g.graph, 0, 8, 3, 12);
                    }},
        refusal_row{"negative_input_pad", [](zun_test_graph&) {},
                    [](padding_under_test& t, zun_test_graph& g) {
                        return t.insert_input_pad(*g["rnn"], *g.graph, -8);
                    }}),
    zun_test_row_name());

// The hidden dimension missing from one output's annotation: every other
// step still runs, the status says 5 and that output keeps its rank.
TEST_F(PaddingTest, HiddenPaddingReportsAnOutputWithoutHiddenDimension) {
    zun_test_graph g = layer_graph(lstm(40, 20));
    ASSERT_TRUE(g);
    annotate(*g["rnn"], 8, 3);
    EXPECT_EQ(transform.pad_hidden_size(*g["rnn"], *g.graph, 12), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(output_shape_of(*g["rnn"], 0), (zun_nn_tensor_shape{1, 1, 1, 20}));
    EXPECT_EQ(input_shape(g, 2), (zun_nn_tensor_shape{1, 128, 32}));
}

// ---------------------------------------------------------------------------
// The detached copy the checker is asked about.

TEST(PaddingCloneTest, CopiesEveryTensorWithItsOwnData) {
    zun_test_graph g = layer_graph(lstm(40, 20, {3}, {0}));
    ASSERT_TRUE(g);
    padding_under_test transform;
    std::unique_ptr<zun_nn_node> copy(transform.clone_node(*g["rnn"]));
    ASSERT_NE(copy, nullptr);
    for (int k = 0; k <= 3; ++k) {
        const zun_nn_tensor* original = g["rnn"]->get_tensor(ZUN_NN_PORT_INPUT, k);
        const zun_nn_tensor* copied = copy->get_tensor(ZUN_NN_PORT_INPUT, k);
        ASSERT_NE(copied, nullptr) << k;
        EXPECT_NE(copied, original);
        EXPECT_EQ(copied->shape(), original->shape());
        if (original->storage().data != nullptr) {
            EXPECT_NE(copied->storage().data, original->storage().data);
            EXPECT_EQ(zun_test::read_values<int8_t>(*copied), zun_test::read_values<int8_t>(*original));
        }
    }
    EXPECT_NE(copy->get_tensor(ZUN_NN_PORT_OUTPUT, 0), nullptr);
    EXPECT_EQ(copy->get_tensor(ZUN_NN_PORT_INPUT, 4), nullptr);
    EXPECT_EQ(copy->parents(-1).size(), 0u);
}

// clone_node_tensors stops at the first port without tensor; inputs 0 to 2
// and output 0 are required, and a failure takes the copies off again.
TEST(PaddingCloneTest, RequiredPortsAndStop) {
    zun_test_graph g = layer_graph(lstm(40, 20, {5}, {0}));
    ASSERT_TRUE(g);
    std::unique_ptr<zun_nn_node> copy(g["rnn"]->clone());
    ASSERT_NE(copy, nullptr);
    // Input 3 is empty: input 5 is not looked at.
    EXPECT_EQ(clone_node_tensors(*g["rnn"], *copy, true), ZUN_NN_SUCCESS);
    EXPECT_NE(copy->get_tensor(ZUN_NN_PORT_INPUT, 2), nullptr);
    EXPECT_EQ(copy->get_tensor(ZUN_NN_PORT_INPUT, 5), nullptr);

    std::unique_ptr<zun_nn_node> other(g["rnn"]->clone());
    ASSERT_EQ(g.graph->remove_edge(*g["r"], 0, *g["rnn"], 2), ZUN_NN_SUCCESS);
    EXPECT_EQ(clone_node_tensors(*g["rnn"], *other, true), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(other->get_tensor(ZUN_NN_PORT_INPUT, 0), nullptr);
    EXPECT_EQ(other->get_tensor(ZUN_NN_PORT_INPUT, 1), nullptr);
    // A copy without the ports of the source.
    std::unique_ptr<zun_nn_node> small(zun_nn_factory::get()->create_node(OP_NODE, RELU, -1, -1));
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(clone_node_tensors(*copy, *small, true), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(small->get_tensor(ZUN_NN_PORT_INPUT, 0), nullptr);
}

TEST(PaddingNameTest, NamesItself) {
    padding_under_test transform;
    EXPECT_EQ(transform.name(), "pad_lstm_gru");
    EXPECT_EQ(transform.info(), "pad lstm/gru inputs to satisfy offloadability requirements");
}

}  // namespace
