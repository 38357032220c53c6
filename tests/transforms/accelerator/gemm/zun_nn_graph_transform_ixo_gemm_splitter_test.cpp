// GEMM splitting. Tiles by hand from the version-4 limits (8-bit, TCMs of
// 49152 bytes, N maximum 384, M row step 16): with K 64 an input row takes 64
// bytes, so N tiles hold min(49152 / 64, 384) = 384 rows and N 1152 gives
// three; the widest N tile of 384 leaves 49152 x 8 / (8 x 384) = 128 rows per
// M tile, so M 256 gives two. K 64 needs no padding.

#include "transforms/accelerator/gemm/zun_nn_graph_transform_ixo_gemm_splitter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ir/nodes/properties/zun_nn_slice_properties.h"
#include "ir/zun_nn_axis_properties.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tests/common/zun_test_graph_kit.h"
#include "tests/common/zun_test_helper_nodes.h"
#include "tests/common/zun_test_options_compiler.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/transforms/accelerator/gemm/zun_test_gemm_graphs.h"

namespace {

using transform_t = zun_nn_graph_transform_ixo_gemm_splitter;

// A [n, k] input, B [k, m] constant weight, output [n, m], bias [m, 1].
zun_test_gemm_desc product(int m, int n, int k, bool bias = true) {
    zun_test_gemm_desc s;
    s.a = {{n, k}, ZUN_NN_INT8, zun_test_gemm_tf8(0.5f)};
    s.b = {{k, m}, ZUN_NN_INT8, zun_test_gemm_tf8(0.25f)};
    s.output = {{n, m}, ZUN_NN_INT8, zun_test_gemm_tf8(1.0f)};
    s.has_bias = bias;
    s.bias = {{m, 1}, ZUN_NN_INT32, zun_test_gemm_tf32(0.125f)};
    return s;
}

// Two M tiles by three N tiles.
zun_test_gemm_desc grid() { return product(256, 1152, 64); }

// The same with the weight A: A [m, k] constant, B [k, n] input, output [m, n].
zun_test_gemm_desc grid_weight_a() {
    zun_test_gemm_desc s = grid();
    s.a = {{256, 64}, ZUN_NN_INT8, zun_test_gemm_tf8(0.25f)};
    s.a_constant = true;
    s.b = {{64, 1152}, ZUN_NN_INT8, zun_test_gemm_tf8(0.5f)};
    s.b_constant = false;
    s.output = {{256, 1152}, ZUN_NN_INT8, zun_test_gemm_tf8(1.0f)};
    return s;
}

class GemmSplitterBase {
protected:
    GemmSplitterBase() {
        zun_test_gemm_options(compiler_);
        transform_.set_compiler_internal(&compiler_);
    }
    int run(zun_test_graph& g, std::string* log = nullptr) {
        int status = -1;
        const std::string text =
            zun_test::log_at(3, [&] { status = zun_test_run_transform(transform_, *g.graph, changed_); });
        if (log != nullptr) {
            *log = text;
        }
        return status;
    }

    zun_test_options_compiler compiler_;
    transform_t transform_{*zun_nn_factory::get()};
    bool changed_ = false;
};

class GemmSplitterTest : public GemmSplitterBase, public ::testing::Test {};

// The graph's op nodes of one operator, in graph order.
zun_nn_node_list ops(const zun_test_graph& g, zun_nn_op_type op) {
    zun_nn_node_list list;
    g.graph->get_op_nodes(list, op);
    return list;
}

// The node of that name among the graph's op nodes of `op`.
zun_nn_node* find_op(const zun_test_graph& g, zun_nn_op_type op, const std::string& name) {
    for (zun_nn_node* node : ops(g, op)) {
        if (node->name() == name) {
            return node;
        }
    }
    return nullptr;
}

// ---- the 2 x 3 grid -------------------------------------------------------------

struct grid_row {
    const char* name;
    zun_test_gemm_desc desc;
    // Which producer holds the weight and which the input, by name.
    const char* weight;
    const char* input;
    // Slice record of the second weight tile and of the second input tile.
    std::vector<int32_t> weight_axes;
    std::vector<int32_t> input_axes;
    zun_nn_tensor_shape weight_tile;
    zun_nn_tensor_shape input_tile;
    zun_nn_tensor_shape gemm_shape;
    zun_nn_tensor_shape row_shape;
    // Axes of the CONCATs: along N within a row, along M across rows.
    int n_axis;
    int m_axis;
};

void PrintTo(const grid_row& row, std::ostream* os) { *os << row.name; }

const grid_row kGridRows[] = {
    {"weight_b", grid(), "b", "a", {1, 0}, {0, 1}, {64, 128}, {384, 64}, {384, 128}, {1152, 128}, 0, 1},
    // Each operand cut along its own role, the tiles on the node's own ports.
    {"weight_a", grid_weight_a(), "a", "b", {0, 1}, {1, 0}, {128, 64}, {64, 384}, {128, 384}, {128, 1152}, 1, 0},
};

class GemmSplitterGrid : public GemmSplitterBase, public ::testing::TestWithParam<grid_row> {};

TEST_P(GemmSplitterGrid, SixGemmsThreeConcats) {
    const grid_row& row = GetParam();
    zun_test_graph g = zun_test_gemm_graph(row.desc);
    ASSERT_TRUE(g);
    zun_nn_tensor* old_output = zun_test_output_of(g, "mm");
    ASSERT_EQ(run(g), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed_);
    const std::string w = row.weight;
    const std::string x = row.input;

    // Slices: two of the weight and of the bias, three of the input.
    EXPECT_EQ(zun_test_names(ops(g, SLICE)),
              (std::vector<std::string>{w + "_slice_0_to_128", w + "_slice_128_to_256", x + "_slice_0_to_384",
                                        x + "_slice_384_to_768", x + "_slice_768_to_1152", "bias_slice_0_to_128",
                                        "bias_slice_128_to_256"}));
    zun_nn_node* weight_tile = find_op(g, SLICE, w + "_slice_128_to_256");
    zun_nn_node* input_tile = find_op(g, SLICE, x + "_slice_384_to_768");
    zun_nn_node* bias_tile = find_op(g, SLICE, "bias_slice_128_to_256");
    ASSERT_NE(weight_tile, nullptr);
    ASSERT_NE(input_tile, nullptr);
    ASSERT_NE(bias_tile, nullptr);
    const auto* weight_box = dynamic_cast<const zun_nn_slice_properties*>(weight_tile->properties());
    const auto* input_box = dynamic_cast<const zun_nn_slice_properties*>(input_tile->properties());
    ASSERT_NE(weight_box, nullptr);
    ASSERT_NE(input_box, nullptr);
    EXPECT_EQ(weight_box->slice_vectors().axes, row.weight_axes);
    EXPECT_EQ(weight_box->slice_vectors().begins, (std::vector<int32_t>{128, 0}));
    EXPECT_EQ(weight_box->slice_vectors().ends, (std::vector<int32_t>{256, 64}));
    EXPECT_EQ(weight_box->slice_vectors().strides, (std::vector<int32_t>{1, 1}));
    EXPECT_EQ(input_box->slice_vectors().axes, row.input_axes);
    EXPECT_EQ(input_box->slice_vectors().begins, (std::vector<int32_t>{384, 0}));
    EXPECT_EQ(input_box->slice_vectors().ends, (std::vector<int32_t>{768, 64}));
    EXPECT_EQ(zun_test_output_of(g, w)->name(), weight_tile->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->name());
    EXPECT_EQ(weight_tile->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->shape(), row.weight_tile);
    EXPECT_EQ(input_tile->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->shape(), row.input_tile);
    EXPECT_EQ(bias_tile->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->shape(), (zun_nn_tensor_shape{128, 1}));
    EXPECT_EQ(weight_tile->id(), g[w]->id());
    EXPECT_EQ(bias_tile->id(), 4);
    EXPECT_TRUE(weight_tile->compiler_generated());

    // Six GEMMs, weight tile by weight tile, each reading its tiles on the
    // node's ports.
    const zun_nn_node_list gemms = ops(g, FUSED_GEMM);
    ASSERT_EQ(gemms.size(), 6u);
    const std::vector<std::string> x_tiles = {x + "_slice_0_to_384", x + "_slice_384_to_768", x + "_slice_768_to_1152"};
    const std::vector<std::string> w_tiles = {w + "_slice_0_to_128", w + "_slice_128_to_256"};
    for (size_t i = 0; i < 2; ++i) {
        for (size_t j = 0; j < 3; ++j) {
            zun_nn_node* gemm = gemms[i * 3 + j];
            const std::string first = row.desc.a_constant ? w_tiles[i] : x_tiles[j];
            const std::string second = row.desc.a_constant ? x_tiles[j] : w_tiles[i];
            EXPECT_EQ(gemm->name(), "gemm_" + first + "_" + second);
            EXPECT_EQ(gemm->id(), 3);
            EXPECT_TRUE(gemm->compiler_generated());
            EXPECT_EQ(gemm->parents(0).front()->name(), first);
            EXPECT_EQ(gemm->parents(1).front()->name(), second);
            EXPECT_EQ(gemm->parents(2).front()->name(), i == 0 ? "bias_slice_0_to_128" : "bias_slice_128_to_256");
            EXPECT_EQ(gemm->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->name(), "mm:0");
            EXPECT_EQ(gemm->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->shape(), row.gemm_shape);
        }
    }

    // A CONCAT per row along N, then one along M that ends the product.
    const zun_nn_node_list concats = ops(g, CONCAT);
    ASSERT_EQ(concats.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(concats[i]->name(), "concat");
        const auto* axis = dynamic_cast<const zun_nn_axis_properties*>(concats[i]->properties());
        ASSERT_NE(axis, nullptr);
        EXPECT_EQ(axis->axis(), i < 2 ? row.n_axis : row.m_axis);
    }
    EXPECT_EQ(concats[0]->parents(-1), (zun_nn_node_list{gemms[0], gemms[1], gemms[2]}));
    EXPECT_EQ(concats[1]->parents(-1), (zun_nn_node_list{gemms[3], gemms[4], gemms[5]}));
    EXPECT_EQ(concats[0]->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->shape(), row.row_shape);
    EXPECT_EQ(concats[2]->parents(-1), (zun_nn_node_list{concats[0], concats[1]}));
    EXPECT_EQ(concats[2]->get_tensor(ZUN_NN_PORT_OUTPUT, 0), old_output);
    EXPECT_EQ(old_output->shape(), row.desc.output.shape);
    EXPECT_EQ(concats[2]->children(0), (zun_nn_node_list{g["out"]}));
    EXPECT_EQ(g["out"]->get_tensor(ZUN_NN_PORT_INPUT, 0), old_output);

    // The node is gone; the operands feed only their tiles.
    EXPECT_EQ(find_op(g, FUSED_GEMM, "mm"), nullptr);
    EXPECT_EQ(g[w]->children(0).size(), 2u);
    EXPECT_EQ(g[x]->children(0).size(), 3u);
    EXPECT_EQ(g["bias"]->children(0).size(), 2u);
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

INSTANTIATE_TEST_SUITE_P(Rows, GemmSplitterGrid, ::testing::ValuesIn(kGridRows), zun_test_row_name());

// ---- products left alone ------------------------------------------------------

struct alone_row {
    const char* name;
    zun_test_gemm_desc desc;
    uint32_t version;
    int status;
    bool padding_line;
};

void PrintTo(const alone_row& row, std::ostream* os) { *os << row.name; }

zun_test_gemm_desc with_bias_rows(zun_test_gemm_desc s, int rows) {
    s.bias.shape = {rows, 1};
    return s;
}

zun_test_gemm_desc int32_input(zun_test_gemm_desc s) {
    s.a.type = ZUN_NN_INT32;
    return s;
}

const alone_row kAloneRows[] = {
    {"version_3", grid(), 3, ZUN_NN_SUCCESS, false},
    // One tile each way.
    {"fits", product(16, 4, 8), 4, ZUN_NN_SUCCESS, false},
    // K 40 pads to 48: two N tiles of 384, one M tile with 8 padded columns.
    {"tiles_need_padding", product(16, 768, 40), 4, ZUN_NN_SUCCESS, true},
    {"int32_input", int32_input(grid()), 4, ZUN_NN_SUCCESS, false},
    {"bias_length_differs", with_bias_rows(grid(), 128), 4, ZUN_NN_SUCCESS, false},
    // Without a bias the smaller GEMMs would lack their third source.
    {"no_bias_two_m_tiles", product(256, 1152, 64, false), 4, ZUN_NN_ERR_INVALID, false},
    {"no_bias_one_m_tile", product(128, 1152, 64, false), 4, ZUN_NN_ERR_INVALID, false},
};

class GemmSplitterAlone : public GemmSplitterBase, public ::testing::TestWithParam<alone_row> {};

TEST_P(GemmSplitterAlone, Unchanged) {
    const alone_row& row = GetParam();
    zun_test_gemm_options(compiler_, row.version);
    zun_test_graph g = zun_test_gemm_graph(row.desc);
    ASSERT_TRUE(g);
    const std::string before = zun_test_snapshot(*g.graph);
    std::string log;
    EXPECT_EQ(run(g, &log), row.status);
    EXPECT_FALSE(changed_);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
    EXPECT_EQ(zun_test::has_text(log, "INFO: GEMM padding not handled, skipping splitting."), row.padding_line) << log;
}

INSTANTIATE_TEST_SUITE_P(Rows, GemmSplitterAlone, ::testing::ValuesIn(kAloneRows), zun_test_row_name());

TEST_F(GemmSplitterTest, NoConsumersRefused) {
    zun_test_graph g = zun_test_gemm_graph(grid());
    ASSERT_TRUE(g);
    ASSERT_EQ(g.graph->remove_edge(*g["mm"], 0, *g["out"], 0), ZUN_NN_SUCCESS);
    const std::string before = zun_test_snapshot(*g.graph);
    EXPECT_EQ(run(g), ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

TEST_F(GemmSplitterTest, NoCompiler) {
    transform_t transform(*zun_nn_factory::get());
    zun_test_graph g = zun_test_gemm_graph(grid());
    ASSERT_TRUE(g);
    bool changed = false;
    EXPECT_EQ(zun_test_run_transform(transform, *g.graph, changed), ZUN_NN_ERR_INVALID);
}

// ---- the inserters ----------------------------------------------------------------

ixo_split_config tile(int row_start, int row_end, int col_end) {
    ixo_split_config t;
    t.row_start = row_start;
    t.row_end = row_end;
    t.col_end = col_end;
    return t;
}

// A missing producer has nothing to cut: the tiles stay null, whatever their
// count, and nothing is inserted.
TEST_F(GemmSplitterTest, NullProducerGivesNullTiles) {
    zun_test_graph g = zun_test_gemm_graph(grid());
    ASSERT_TRUE(g);
    const std::string before = zun_test_snapshot(*g.graph);
    for (const ixo_split_config_list& tiles :
         {ixo_split_config_list{tile(0, 256, 64)}, ixo_split_config_list{tile(0, 128, 64), tile(128, 256, 64)}}) {
        zun_nn_node_list out = {g["a"]};
        EXPECT_EQ(transform_.create_slice_nodes(*g.graph, nullptr, 0, tiles, out), ZUN_NN_SUCCESS);
        EXPECT_EQ(out, zun_nn_node_list(tiles.size(), nullptr));
    }
    EXPECT_EQ(transform_.insert_slice_node(*g.graph, nullptr, 0, tile(0, 128, 64)), nullptr);
    zun_nn_node_list out;
    EXPECT_EQ(transform_.create_slice_nodes(*g.graph, g["a"], 0, {}, out), ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

TEST_F(GemmSplitterTest, SingleTileIsTheProducer) {
    zun_test_graph g = zun_test_gemm_graph(grid());
    ASSERT_TRUE(g);
    zun_nn_node_list out;
    EXPECT_EQ(transform_.create_slice_nodes(*g.graph, g["b"], 1, {tile(0, 256, 64)}, out), ZUN_NN_SUCCESS);
    EXPECT_EQ(out, (zun_nn_node_list{g["b"]}));
}

// A GEMM or CONCAT that cannot be joined leaves nothing behind.
TEST_F(GemmSplitterTest, FailedInsertionsLeaveNothing) {
    zun_test_graph g = zun_test_gemm_graph(grid());
    ASSERT_TRUE(g);
    const std::string before = zun_test_snapshot(*g.graph);
    EXPECT_EQ(transform_.insert_gemm_node(*g.graph, *g["mm"], {g["a"], g["b"], nullptr}), nullptr);
    EXPECT_EQ(transform_.insert_gemm_node(*g.graph, *g["mm"], {nullptr, g["b"], g["bias"]}), nullptr);
    EXPECT_EQ(transform_.insert_gemm_node(*g.graph, *g["mm"], {g["a"]}), nullptr);
    EXPECT_EQ(transform_.insert_concat_node(*g.graph, *g["mm"], {g["a"], nullptr}, 0), nullptr);
    // A tile outside the producer's rows fails its inference.
    EXPECT_EQ(transform_.insert_slice_node(*g.graph, g["a"], 2, tile(0, 4, 64)), nullptr);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

TEST_F(GemmSplitterTest, NameAndInfo) {
    EXPECT_EQ(transform_.name(), "super_gemm_splitter");
    EXPECT_EQ(transform_.info(), "Split super gemm to offload to hw");
}

}  // namespace
