// GEMM alignment: pads worked out by hand from the version-4 limits (8-bit:
// K to a multiple of 16; M to a multiple of 8 whose bytes fill 16-byte rows;
// N never padded by the pad-only tiles), the PADs and the SLICE they bring,
// and the cases that are left alone.

#include "transforms/accelerator/gemm/zun_nn_graph_transform_ixo_gemm_align.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "ir/nodes/properties/zun_nn_pad_properties.h"
#include "ir/nodes/properties/zun_nn_slice_properties.h"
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

using transform_t = zun_nn_graph_transform_ixo_gemm_align;
using pads_t = std::vector<std::pair<int32_t, int32_t>>;

// ---- graphs --------------------------------------------------------------------

zun_test_gemm_desc product(zun_nn_tensor_shape a, zun_nn_tensor_shape b, zun_nn_tensor_shape out, bool weight_a = false,
                           zun_nn_op_type op = FUSED_GEMM) {
    zun_test_gemm_desc s;
    s.op = op;
    s.a = {a, ZUN_NN_INT8, zun_test_gemm_tf8(0.5f)};
    s.a_constant = weight_a;
    s.b = {b, ZUN_NN_INT8, zun_test_gemm_tf8(0.25f)};
    s.b_constant = !weight_a;
    s.output = {out, ZUN_NN_INT8, zun_test_gemm_tf8(1.0f)};
    return s;
}

zun_test_gemm_desc with_bias(zun_test_gemm_desc s, zun_nn_tensor_shape shape) {
    s.has_bias = true;
    s.bias = {shape, ZUN_NN_INT32, zun_test_gemm_tf32(0.125f)};
    s.bias_values.assign(zun_test_element_count(shape), 3);
    return s;
}

// M 16, N 4, K 40: K pads to 48; M 16 is aligned. 2560 MACs.
zun_test_gemm_desc k_only(zun_nn_op_type op = FUSED_GEMM) { return product({4, 40}, {40, 16}, {4, 16}, false, op); }
// M 100, N 4, K 40: m_pad 12 (100 -> 104 -> 112), k_pad 8, n_pad 0.
zun_test_gemm_desc m_and_k() { return with_bias(product({4, 40}, {40, 100}, {4, 100}), {100, 1}); }
// The same with the weight A.
zun_test_gemm_desc m_and_k_weight_a() { return with_bias(product({100, 40}, {40, 4}, {100, 4}, true), {100, 1}); }
// M 12, N 2, K 16: m_pad 4 only; 384 MACs, at most the threshold 512.
zun_test_gemm_desc small() { return with_bias(product({2, 16}, {16, 12}, {2, 12}), {12, 1}); }
// M 16, N 4, K 16: nothing to pad.
zun_test_gemm_desc aligned() { return product({4, 16}, {16, 16}, {4, 16}); }

// ---- fixture ------------------------------------------------------------------

class GemmAlignBase {
protected:
    GemmAlignBase() {
        zun_test_gemm_options(compiler_);
        transform_.set_compiler_internal(&compiler_);
    }
    int run(zun_test_graph& g) {
        int status = -1;
        zun_test::log_at(0, [&] { status = zun_test_run_transform(transform_, *g.graph, changed_); });
        return status;
    }

    zun_test_options_compiler compiler_;
    transform_t transform_{*zun_nn_factory::get()};
    bool changed_ = false;
};

class GemmAlignTest : public GemmAlignBase, public ::testing::Test {};

// The generated node feeding input `port` of mm.
zun_nn_node* feeder(const zun_test_graph& g, int port) {
    const zun_nn_node_list parents = g["mm"]->parents(port);
    return parents.size() == 1 ? parents.front() : nullptr;
}

// ---- rows that pad ------------------------------------------------------------

// A PAD expected in front of an input of mm: its pairs and output shape;
// no pairs: no PAD (the producer itself feeds mm).
struct pad_expect {
    const char* producer;
    pads_t pads;
    zun_nn_tensor_shape shape;
};

zun_test_gemm_desc without_bias(zun_test_gemm_desc s) {
    s.has_bias = false;
    return s;
}

struct padded_row {
    const char* name;
    zun_test_gemm_desc desc;
    bool force;
    pad_expect port0;
    pad_expect port1;
    pad_expect bias;
    zun_nn_tensor_shape product_shape;
    // The SLICE behind mm: axes and ends (no axes: no SLICE).
    std::vector<int32_t> slice_axes;
    std::vector<int32_t> slice_ends;
};

void PrintTo(const padded_row& row, std::ostream* os) { *os << row.name; }

const padded_row kPaddedRows[] = {
    {"k_only",
     k_only(),
     false,
     {"a", {{0, 0}, {0, 8}}, {4, 48}},
     {"b", {{0, 8}, {0, 0}}, {48, 16}},
     {},
     {4, 16},
     {},
     {}},
    {"k_only_matmul",
     k_only(MATMUL),
     false,
     {"a", {{0, 0}, {0, 8}}, {4, 48}},
     {"b", {{0, 8}, {0, 0}}, {48, 16}},
     {},
     {4, 16},
     {},
     {}},
    {"m_and_k_with_bias",
     m_and_k(),
     false,
     {"a", {{0, 0}, {0, 8}}, {4, 48}},
     {"b", {{0, 8}, {0, 12}}, {48, 112}},
     {"bias", {{0, 12}, {0, 0}}, {112, 1}},
     {4, 112},
     {1, 0},
     {100, 4}},
    // No bias: nothing to pad there (the pass once failed with 5).
    {"m_and_k_without_bias",
     without_bias(m_and_k()),
     false,
     {"a", {{0, 0}, {0, 8}}, {4, 48}},
     {"b", {{0, 8}, {0, 12}}, {48, 112}},
     {},
     {4, 112},
     {1, 0},
     {100, 4}},
    // The weight PAD goes on port 0, the input PAD on port 1.
    {"weight_a",
     m_and_k_weight_a(),
     false,
     {"a", {{0, 12}, {0, 8}}, {112, 48}},
     {"b", {{0, 8}, {0, 0}}, {48, 4}},
     {"bias", {{0, 12}, {0, 0}}, {112, 1}},
     {112, 4},
     {0, 1},
     {100, 4}},
    // Below the threshold, yet forced: M only, so no input PAD.
    {"small_forced",
     small(),
     true,
     {"a", {}, {2, 16}},
     {"b", {{0, 0}, {0, 4}}, {16, 16}},
     {"bias", {{0, 4}, {0, 0}}, {16, 1}},
     {2, 16},
     {1, 0},
     {12, 2}},
};

class GemmAlignPadded : public GemmAlignBase, public ::testing::TestWithParam<padded_row> {
protected:
    void expect_pad(const zun_test_graph& g, int port, const pad_expect& want) {
        SCOPED_TRACE("input " + std::to_string(port));
        zun_nn_node* node = feeder(g, port);
        ASSERT_NE(node, nullptr);
        if (want.pads.empty()) {
            EXPECT_EQ(node, g[want.producer]);
            return;
        }
        EXPECT_EQ(node->op_type(), PAD);
        EXPECT_EQ(node->name(), "mm_pad_before");
        EXPECT_EQ(node->id(), g[want.producer]->id());
        EXPECT_TRUE(node->compiler_generated());
        EXPECT_EQ(node->parents(0), (zun_nn_node_list{g[want.producer]}));
        const auto* record = dynamic_cast<const zun_nn_pad_properties*>(node->properties());
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->padding().type, ZUN_NN_PADDING_CUSTOM);
        EXPECT_EQ(record->padding().value, 0.0f);
        EXPECT_EQ(record->padding().mode, 0);
        EXPECT_EQ(record->padding().pads, want.pads);
        EXPECT_EQ(node->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->shape(), want.shape);
    }
};

TEST_P(GemmAlignPadded, PadsAndSlice) {
    const padded_row& row = GetParam();
    compiler_.set_internal_value(IXO_CONFIG_FORCE_OFFLOAD_ALL, row.force ? 1 : 0);
    zun_test_graph g = zun_test_gemm_graph(row.desc);
    ASSERT_TRUE(g);
    zun_nn_tensor* old_output = zun_test_output_of(g, "mm");
    ASSERT_EQ(run(g), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed_);
    expect_pad(g, 0, row.port0);
    expect_pad(g, 1, row.port1);
    if (row.bias.producer != nullptr) {
        expect_pad(g, 2, row.bias);
    } else if (!row.desc.has_bias) {
        EXPECT_TRUE(g["mm"]->parents(2).empty());
    }
    // mm yields the padded product on its old tensor.
    EXPECT_EQ(zun_test_output_of(g, "mm"), old_output);
    EXPECT_EQ(old_output->shape(), row.product_shape);
    const zun_nn_node_list children = g["mm"]->children(0);
    ASSERT_EQ(children.size(), 1u);
    if (row.slice_axes.empty()) {
        EXPECT_EQ(children.front(), g["out"]);
    } else {
        zun_nn_node* slice = children.front();
        EXPECT_EQ(slice->op_type(), SLICE);
        EXPECT_EQ(slice->name(), "mm_slice_after");
        EXPECT_EQ(slice->id(), 3);
        const auto* record = dynamic_cast<const zun_nn_slice_properties*>(slice->properties());
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->slice_vectors().axes, row.slice_axes);
        EXPECT_EQ(record->slice_vectors().begins, (std::vector<int32_t>{0, 0}));
        EXPECT_EQ(record->slice_vectors().ends, row.slice_ends);
        EXPECT_EQ(record->slice_vectors().strides, (std::vector<int32_t>{1, 1}));
        const zun_nn_tensor* sliced = slice->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
        EXPECT_EQ(sliced->name(), "mm:0");
        EXPECT_EQ(sliced->shape(), row.desc.output.shape);
        EXPECT_EQ(slice->children(0), (zun_nn_node_list{g["out"]}));
    }
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

INSTANTIATE_TEST_SUITE_P(Rows, GemmAlignPadded, ::testing::ValuesIn(kPaddedRows), zun_test_row_name());

// One computed tensor X [8, 8] read as both operands: M 8, N 8, K 8, so
// alone M and K would pad to 16 (forced: 512 MACs). A PAD of A's K (X's
// columns) and one of B's M and K (X's rows and columns) would both reach X,
// leaving the operands [16, 24] with K apart; the product is left alone.
TEST_F(GemmAlignTest, OneTensorAsBothOperandsLeftAlone) {
    compiler_.set_internal_value(IXO_CONFIG_FORCE_OFFLOAD_ALL, 1);
    zun_test_graph g = zun_test_kit_graph("gemm");
    ASSERT_TRUE(g);
    ASSERT_NE(zun_test_add_input(g, "a", 1, {{8, 8}, ZUN_NN_INT8, zun_test_gemm_tf8(0.5f)}), nullptr);
    ASSERT_NE(zun_test_add_op(g, "mm", 3, MATMUL, {{8, 8}, ZUN_NN_INT8, zun_test_gemm_tf8(1.0f)}), nullptr);
    ASSERT_NE(zun_test_add_output(g, "out", 5), nullptr);
    ASSERT_EQ(zun_test_connect(g, "a", 0, "mm", 0), 0);
    ASSERT_EQ(zun_test_connect(g, "a", 0, "mm", 1), 0);
    ASSERT_EQ(zun_test_connect(g, "mm", 0, "out", 0), 0);
    zun_nn_shape_annotation matrix;
    matrix.set_default(2);
    for (int port = 0; port < 4; ++port) {
        g["mm"]->set_shape_annotation(port, matrix);
    }
    int m_pad = -1, k_pad = -1, n_pad = -1;
    EXPECT_EQ(transform_.calculate_offload_padding(*g["mm"], 4, m_pad, k_pad, n_pad), ZUN_NN_SUCCESS);
    EXPECT_EQ(m_pad + k_pad + n_pad, 0);
    const std::string before = zun_test_snapshot(*g.graph);
    EXPECT_EQ(run(g), ZUN_NN_SUCCESS);
    EXPECT_FALSE(changed_);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

// ---- rows left alone ----------------------------------------------------------

struct alone_row {
    const char* name;
    zun_test_gemm_desc desc;
    uint32_t version;
    uint32_t model_type;
    int status;
};

void PrintTo(const alone_row& row, std::ostream* os) { *os << row.name; }

zun_test_gemm_desc float_product() {
    zun_test_gemm_desc s = m_and_k();
    s.a.type = ZUN_NN_FLOAT32;
    return s;
}

const alone_row kAloneRows[] = {
    {"float_model", m_and_k(), 4, 0, ZUN_NN_SUCCESS},
    {"version_3", m_and_k(), 3, 1, ZUN_NN_SUCCESS},
    {"aligned", aligned(), 4, 1, ZUN_NN_SUCCESS},
    // Neighbours: a graph input, a constant and a graph output.
    {"small_not_worth_it", small(), 4, 1, ZUN_NN_SUCCESS},
    // A float operand has no tiles in a fixed-point model.
    {"float_product_in_fixed_point_model", float_product(), 4, 1, ZUN_NN_ERR_INVALID},
};

class GemmAlignAlone : public GemmAlignBase, public ::testing::TestWithParam<alone_row> {};

TEST_P(GemmAlignAlone, Unchanged) {
    const alone_row& row = GetParam();
    zun_test_gemm_options(compiler_, row.version, row.model_type);
    zun_test_graph g = zun_test_gemm_graph(row.desc);
    ASSERT_TRUE(g);
    const std::string before = zun_test_snapshot(*g.graph);
    EXPECT_EQ(run(g), row.status);
    EXPECT_FALSE(changed_);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

INSTANTIATE_TEST_SUITE_P(Rows, GemmAlignAlone, ::testing::ValuesIn(kAloneRows), zun_test_row_name());

// ---- members and faults -------------------------------------------------------

TEST_F(GemmAlignTest, NoCompiler) {
    transform_t transform(*zun_nn_factory::get());
    zun_test_graph g = zun_test_gemm_graph(m_and_k());
    ASSERT_TRUE(g);
    const std::string before = zun_test_snapshot(*g.graph);
    bool changed = false;
    EXPECT_EQ(zun_test_run_transform(transform, *g.graph, changed), ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
    // Pads that need weighing need the force option.
    int m_pad = -1, k_pad = -1, n_pad = -1;
    EXPECT_EQ(transform.calculate_offload_padding(*g["mm"], 4, m_pad, k_pad, n_pad), ZUN_NN_ERR_INVALID);
    // Aligned sizes need no option.
    zun_test_graph even = zun_test_gemm_graph(aligned());
    ASSERT_TRUE(even);
    EXPECT_EQ(transform.calculate_offload_padding(*even["mm"], 4, m_pad, k_pad, n_pad), ZUN_NN_SUCCESS);
    EXPECT_EQ(m_pad + k_pad + n_pad, 0);
}

TEST_F(GemmAlignTest, PadsOfTheWorkedExample) {
    zun_test_graph g = zun_test_gemm_graph(m_and_k());
    ASSERT_TRUE(g);
    int m_pad = -1, k_pad = -1, n_pad = -1;
    zun_test::log_at(
        0, [&] { EXPECT_EQ(transform_.calculate_offload_padding(*g["mm"], 4, m_pad, k_pad, n_pad), ZUN_NN_SUCCESS); });
    EXPECT_EQ(m_pad, 12);
    EXPECT_EQ(k_pad, 8);
    EXPECT_EQ(n_pad, 0);
}

TEST_F(GemmAlignTest, SmallProductPadsCleared) {
    zun_test_graph g = zun_test_gemm_graph(small());
    ASSERT_TRUE(g);
    int m_pad = -1, k_pad = -1, n_pad = -1;
    zun_test::log_at(
        0, [&] { EXPECT_EQ(transform_.calculate_offload_padding(*g["mm"], 4, m_pad, k_pad, n_pad), ZUN_NN_SUCCESS); });
    EXPECT_EQ(m_pad + k_pad + n_pad, 0);
}

TEST_F(GemmAlignTest, AllPadsZeroRefused) {
    zun_test_graph g = zun_test_gemm_graph(m_and_k());
    ASSERT_TRUE(g);
    const std::string before = zun_test_snapshot(*g.graph);
    bool changed = false;
    EXPECT_EQ(transform_.handle_gemm_padding(*g.graph, *g["mm"], 0, 0, 0, changed), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(changed);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

// A rank-0 bias has no dimension 0 to pad: 5, and the graph stays sound.
TEST_F(GemmAlignTest, ScalarBiasCannotBePadded) {
    zun_test_gemm_desc s = m_and_k();
    s.bias.shape = {};
    s.bias_values = {3};
    zun_test_graph g = zun_test_gemm_graph(s);
    ASSERT_TRUE(g);
    EXPECT_EQ(run(g), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(feeder(g, 2), g["bias"]);
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

struct bad_pad_row {
    const char* name;
    int input;
    std::vector<int> dimensions;
    pads_t pads;
};

void PrintTo(const bad_pad_row& row, std::ostream* os) { *os << row.name; }

const bad_pad_row kBadPadRows[] = {
    {"dimension_past_rank", 0, {2}, {{0, 1}}},
    {"negative_dimension", 0, {-1}, {{0, 1}}},
    {"more_pairs_than_dimensions", 0, {0}, {{0, 1}, {0, 1}}},
    {"input_without_tensor", 3, {0}, {{0, 1}}},
};

class GemmAlignBadPad : public GemmAlignBase, public ::testing::TestWithParam<bad_pad_row> {};

TEST_P(GemmAlignBadPad, Refused) {
    const bad_pad_row& row = GetParam();
    zun_test_graph g = zun_test_gemm_graph(m_and_k());
    ASSERT_TRUE(g);
    const std::string before = zun_test_snapshot(*g.graph);
    EXPECT_EQ(transform_.insert_pad_before(*g.graph, *g["mm"], row.input, row.dimensions, row.pads, 0.0f),
              ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

INSTANTIATE_TEST_SUITE_P(Rows, GemmAlignBadPad, ::testing::ValuesIn(kBadPadRows), zun_test_row_name());

TEST_F(GemmAlignTest, SliceIndexOutsideTheOutputRefused) {
    zun_test_graph g = zun_test_gemm_graph(m_and_k());
    ASSERT_TRUE(g);
    const std::string before = zun_test_snapshot(*g.graph);
    EXPECT_EQ(transform_.insert_slice_after(*g.graph, *g["mm"], 2, 0, 4, 0), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(transform_.insert_slice_after(*g.graph, *g["mm"], 1, -1, 4, 0), ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

TEST_F(GemmAlignTest, NameAndInfo) {
    EXPECT_EQ(transform_.name(), "gemm_align");
    EXPECT_EQ(transform_.info(), "pad gemm input tensors to offload");
}

}  // namespace
