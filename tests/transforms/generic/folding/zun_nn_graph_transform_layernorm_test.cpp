// Layer-norm fold: the ten-node decomposition becomes one LAYERNORM fed by
// x, gamma and beta; only for models of a non-zero IXO_TARGET_MODEL_TYPE.

#include "transforms/generic/folding/zun_nn_graph_transform_layernorm.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/nodes/properties/zun_nn_layernorm_properties.h"
#include "ir/nodes/properties/zun_nn_reduce_properties.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/compiler/zun_test_compiler_fakes.h"
#include "tests/transforms/generic/folding/zun_test_fold_numbers.h"
#include "tests/transforms/generic/zun_test_rewrite_graphs.h"

namespace {

using namespace zun_test_rewrite;
using namespace zun_nn_layernorm_match;
using folder = zun_nn_graph_transform_layernorm;

// The decomposition over x of shape `x` (names prefixed by `prefix`, ids
// from `id`): in "x" -> REDUCE "mean" -> SUB "centred" (x - mean) -> POW
// "square" (constant "two") -> REDUCE "variance" -> ADD "shifted_variance"
// (constant "eps") -> SQRT "root" -> DIV "normalised" (centred / root) -> MUL
// "scaled" (constant "gamma") -> ADD "shifted" (constant "beta") -> out.
// Both reductions are means (kind 0) over the last axis, keeping it as 1,
// unless the description says otherwise.
struct ln_desc {
    zun_nn_tensor_shape x = {1, 128, 768};
    float exponent = 2.0f;
    zun_nn_tensor_shape exponent_shape;  // rank 0
    float epsilon = 1e-12f;
    zun_nn_tensor_shape epsilon_shape;  // rank 0
    bool int8_epsilon = false;
    bool divide_first = false;  // the centred node feeds the divide before the square
    int vector_length = 0;      // gamma and beta; 0: x's last extent
    int32_t reduce_kind = 0;    // of both reductions; 0 the mean, 3 the sum
    int32_t axis = -1;          // of both reductions
    bool mean_minus_x = false;  // SUB(mean, x) instead of SUB(x, mean)
    zun_nn_op_type root_op = SQRT;  // a REDUCE here is a mean over the last axis
    std::string prefix;
    int32_t id = 0;
};

// A scalar or small FLOAT32 constant, or an INT8 one holding 1.
void add_small_constant(zun_test_graph& g, const std::string& name, int32_t id, const zun_nn_tensor_shape& shape,
                        float value, bool int8 = false) {
    if (!g) {
        return;
    }
    const bool made = int8 ? zun_test_add_constant<int8_t>(g, name, id, typed(shape, ZUN_NN_INT8), {1}) != nullptr
                           : zun_test_add_constant<float>(g, name, id, shaped(shape), {value}) != nullptr;
    if (!made) {
        g.graph.reset();
    }
}

// Gamma and beta: 0.5 and 0.25 everywhere.
void add_vectors(zun_test_graph& g, const ln_desc& d) {
    const int length = d.vector_length != 0 ? d.vector_length : d.x.back();
    add_floats(g, d.prefix + "gamma", d.id + 10, {length}, std::vector<float>(static_cast<size_t>(length), 0.5f));
    add_floats(g, d.prefix + "beta", d.id + 12, {length}, std::vector<float>(static_cast<size_t>(length), 0.25f));
}

// Adds the decomposition to `g` (which may hold another one); the input
// node is "<prefix>x", the output node "<prefix>out".
void add_layernorm_nodes(zun_test_graph& g, const ln_desc& d) {
    const std::string p = d.prefix;
    zun_nn_tensor_shape reduced = d.x;
    reduced.back() = 1;
    const struct {
        const char* name;
        int32_t id;
        zun_nn_op_type op;
        bool reduced;
    } ops[] = {{"mean", 1, REDUCE, true},
               {"centred", 2, ELEMENTWISE_SUB, false},
               {"square", 4, POW, false},
               {"variance", 5, REDUCE, true},
               {"shifted_variance", 7, ELEMENTWISE_ADD, true},
               {"root", 8, d.root_op, true},
               {"normalised", 9, ELEMENTWISE_DIV, false},
               {"scaled", 11, ELEMENTWISE_MUL, false},
               {"shifted", 13, ELEMENTWISE_ADD, false}};
    if (!g || zun_test_add_input(g, p + "x", d.id, shaped(d.x)) == nullptr) {
        g.graph.reset();
        return;
    }
    for (const auto& row : ops) {
        if (zun_test_add_op(g, p + row.name, d.id + row.id, row.op, shaped(row.reduced ? reduced : d.x)) == nullptr) {
            g.graph.reset();
            return;
        }
    }
    add_small_constant(g, p + "two", d.id + 3, d.exponent_shape, d.exponent);
    add_small_constant(g, p + "eps", d.id + 6, d.epsilon_shape, d.epsilon, d.int8_epsilon);
    add_vectors(g, d);
    if (!g || zun_test_add_output(g, p + "out", d.id + 20) == nullptr) {
        g.graph.reset();
        return;
    }
    for (const char* reduction : {"mean", "variance", "root"}) {
        auto* record = zun_test_record<zun_nn_reduce_properties>(g, p + reduction);
        if (record != nullptr) {
            const bool root = std::string(reduction) == "root";
            record->reduce_type() = root ? 0 : d.reduce_kind;
            record->multi_axis() = {root ? -1 : d.axis};
            record->keepdims() = true;
        }
    }
    const int x_input = d.mean_minus_x ? 1 : 0;
    const std::vector<zun_test_edge_desc> first = {
        {"x", 0, "mean", 0}, {"x", 0, "centred", x_input}, {"mean", 0, "centred", 1 - x_input}};
    const zun_test_edge_desc to_square = {"centred", 0, "square", 0};
    const zun_test_edge_desc to_divide = {"centred", 0, "normalised", 0};
    std::vector<zun_test_edge_desc> edges = first;
    edges.push_back(d.divide_first ? to_divide : to_square);
    edges.push_back(d.divide_first ? to_square : to_divide);
    for (const zun_test_edge_desc& e : std::vector<zun_test_edge_desc>{{"two", 0, "square", 1},
                                                                       {"square", 0, "variance", 0},
                                                                       {"variance", 0, "shifted_variance", 0},
                                                                       {"eps", 0, "shifted_variance", 1},
                                                                       {"shifted_variance", 0, "root", 0},
                                                                       {"root", 0, "normalised", 1},
                                                                       {"normalised", 0, "scaled", 0},
                                                                       {"gamma", 0, "scaled", 1},
                                                                       {"scaled", 0, "shifted", 0},
                                                                       {"beta", 0, "shifted", 1},
                                                                       {"shifted", 0, "out", 0}}) {
        edges.push_back(e);
    }
    for (const zun_test_edge_desc& e : edges) {
        if (zun_test_connect(g, p + e.from, e.output_index, p + e.to, e.input_index) != ZUN_NN_SUCCESS) {
            g.graph.reset();
            return;
        }
    }
}

zun_test_graph layernorm_graph(const ln_desc& d) {
    zun_test_graph g = zun_test_kit_graph();
    add_layernorm_nodes(g, d);
    return g;
}

// The fold: x, gamma and beta -> LAYERNORM (no name, the factory's id,
// generated; epsilon, axis rank - 1, op ports 0 and 3 the identity) writing
// "shifted:0" into out.
void add_folded_nodes(zun_test_graph& g, const ln_desc& d) {
    const std::string p = d.prefix;
    const std::string node = p + "ln";
    if (!g || zun_test_add_input(g, p + "x", d.id, shaped(d.x)) == nullptr ||
        zun_test_add_output(g, p + "out", d.id + 20) == nullptr) {
        g.graph.reset();
        return;
    }
    add_vectors(g, d);
    if (!g || zun_test_add_op(g, node, -1, LAYERNORM, shaped(d.x)) == nullptr ||
        zun_test_connect(g, p + "x", 0, node, 0) != ZUN_NN_SUCCESS ||
        zun_test_connect(g, p + "gamma", 0, node, 1) != ZUN_NN_SUCCESS ||
        zun_test_connect(g, p + "beta", 0, node, 2) != ZUN_NN_SUCCESS ||
        zun_test_connect(g, node, 0, p + "out", 0) != ZUN_NN_SUCCESS) {
        g.graph.reset();
        return;
    }
    g[node]->compiler_generated() = true;
    g[node]->name() = "";
    out0(g, node)->name() = p + "shifted:0";
    auto* record = zun_test_record<zun_nn_layernorm_properties>(g, node);
    record->set_epsilon(d.epsilon);
    record->set_axis(static_cast<int>(d.x.size()) - 1);
    std::vector<int32_t> identity;
    for (size_t k = 0; k < d.x.size(); ++k) {
        identity.push_back(static_cast<int32_t>(k));
    }
    annotate(g, node, {0, 3}, identity);
}

zun_test_graph folded_graph(const ln_desc& d) {
    zun_test_graph g = zun_test_kit_graph();
    add_folded_nodes(g, d);
    return g;
}

// A compiler whose IXO_TARGET_MODEL_TYPE is `type`.
std::unique_ptr<zun_test_compiler> model_type(uint32_t type) {
    auto compiler = std::make_unique<zun_test_compiler>();
    EXPECT_EQ(compiler->set_property(IXO_TARGET_MODEL_TYPE, type), ZUN_NN_SUCCESS);
    return compiler;
}

struct ln_row {
    const char* name;
    graph_builder before;
    graph_builder after;  // null: unchanged
};
void PrintTo(const ln_row& row, std::ostream* os) { *os << row.name; }

class LayernormTest : public ::testing::TestWithParam<ln_row> {};

TEST_P(LayernormTest, FoldsTheDecomposition) {
    const ln_row& row = GetParam();
    auto compiler = model_type(1);
    folder transform(*zun_nn_factory::get());
    transform.set_compiler_internal(compiler.get());
    expect_transformed(transform, row.before, row.after, ZUN_NN_SUCCESS, row.after != nullptr);
}

ln_desc with_prefix(ln_desc d, const std::string& prefix, int32_t id) {
    d.prefix = prefix;
    d.id = id;
    return d;
}

// Small layer norms, for the rows that only ask whether the subgraph folds.
ln_desc small() {
    ln_desc d;
    d.x = {1, 4, 8};
    return d;
}

template <typename F>
graph_builder layernorm_with(F change) {
    return [change] {
        ln_desc d = small();
        change(d);
        return layernorm_graph(d);
    };
}

INSTANTIATE_TEST_SUITE_P(
    Rows, LayernormTest,
    ::testing::Values(
        // [1, 128, 768], epsilon 1e-12: axis 2.
        ln_row{"bert_layer_norm", [] { return layernorm_graph(ln_desc()); }, [] { return folded_graph(ln_desc()); }},
        ln_row{"divide_listed_before_the_square", layernorm_with([](ln_desc& d) { d.divide_first = true; }),
               [] { return folded_graph(small()); }},
        ln_row{"matrix_input", layernorm_with([](ln_desc& d) {
                   d.x = {4, 8};
               }),
               [] {
                   ln_desc d;
                   d.x = {4, 8};
                   return folded_graph(d);
               }},
        ln_row{"two_layer_norms",
               [] {
                   zun_test_graph g = layernorm_graph(small());
                   add_layernorm_nodes(g, with_prefix(small(), "b_", 100));
                   return g;
               },
               [] {
                   zun_test_graph g = folded_graph(small());
                   add_folded_nodes(g, with_prefix(small(), "b_", 100));
                   return g;
               }},
        ln_row{"rank_4_stays", layernorm_with([](ln_desc& d) {
                   d.x = {1, 2, 4, 8};
               }),
               nullptr},
        ln_row{"exponent_3_stays", layernorm_with([](ln_desc& d) { d.exponent = 3.0f; }), nullptr},
        // The exponent and the epsilon must be scalars of rank 0.
        ln_row{"exponent_of_shape_1_stays", layernorm_with([](ln_desc& d) { d.exponent_shape = {1}; }), nullptr},
        ln_row{"epsilon_of_shape_1_stays", layernorm_with([](ln_desc& d) { d.epsilon_shape = {1}; }), nullptr},
        // One byte cannot be read as a FLOAT32 epsilon.
        ln_row{"int8_epsilon_stays", layernorm_with([](ln_desc& d) { d.int8_epsilon = true; }), nullptr},
        ln_row{"gamma_of_other_length_stays", layernorm_with([](ln_desc& d) { d.vector_length = 4; }), nullptr},
        ln_row{"shared_gamma_stays",
               [] {
                   zun_test_graph g = layernorm_graph(small());
                   if (g && (zun_test_add_op(g, "other", 50, NOP, shaped({8})) == nullptr ||
                             zun_test_connect(g, "gamma", 0, "other", 0) != ZUN_NN_SUCCESS)) {
                       g.graph.reset();
                   }
                   return with_second_output(std::move(g), "other", 51);
               },
               nullptr}),
    zun_test_row_name());

// The numbers stay: the decomposition becomes LAYERNORM only where it
// computes one. x is [1, 4, 6], each row three values a then three values
// b (a < b): every row's mean is (a + b) / 2 and its variance ((b - a) / 2)^2,
// so with gamma 0.5 and beta 0.25 the layer norm gives -0.25 for the a and
// 0.75 for the b.
struct ln_numbers_row {
    const char* name;
    ln_desc desc;
    std::vector<float> x;
    std::vector<float> expected;
    bool folds;
};
void PrintTo(const ln_numbers_row& row, std::ostream* os) { *os << row.name; }

ln_desc numbers_desc(void (*change)(ln_desc&)) {
    ln_desc d;
    d.x = {1, 4, 6};
    change(d);
    return d;
}

// Rows {0, 2}, {1, 3}, {-1, 5}, {4, 6}.
const std::vector<float> kRows = {0, 0, 0, 2, 2, 2, 1, 1, 1, 3, 3, 3, -1, -1, -1, 5, 5, 5, 4, 4, 4, 6, 6, 6};

// v repeated three times.
std::vector<float> three_each(const std::vector<float>& v) {
    std::vector<float> out;
    for (float value : v) {
        out.insert(out.end(), 3, value);
    }
    return out;
}

class LayernormNumbersTest : public ::testing::TestWithParam<ln_numbers_row> {};

TEST_P(LayernormNumbersTest, KeepsWhatTheGraphComputes) {
    const ln_numbers_row& row = GetParam();
    auto compiler = model_type(1);
    folder transform(*zun_nn_factory::get());
    transform.set_compiler_internal(compiler.get());
    const ln_desc d = row.desc;
    zun_test_fold_numbers::expect_numbers_kept(
        transform,
        zun_test_fold_numbers::numbers_row{row.name, [d] { return layernorm_graph(d); },
                                           {{"x", {d.x, row.x}}}, row.expected, row.folds},
        LAYERNORM);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, LayernormNumbersTest,
    ::testing::Values(
        ln_numbers_row{"last_axis_means_are_a_layer_norm", numbers_desc([](ln_desc&) {}), kRows,
                       three_each({-0.25f, 0.75f, -0.25f, 0.75f, -0.25f, 0.75f, -0.25f, 0.75f}), true},
        // Over axis 1 the columns are normalised: columns 0 to 2 hold 0, 1,
        // -1, 4 (mean 1, variance 3.5), columns 3 to 5 hold 2, 3, 5, 6 (mean
        // 4, variance 2.5).
        ln_numbers_row{"axis_1_means_stay", numbers_desc([](ln_desc& d) { d.axis = 1; }), kRows,
                       three_each({-0.0172612f, -0.3824555f, 0.25f, -0.0662278f, -0.2845225f, 0.5662278f, 1.0517837f,
                                   0.8824555f}),
                       false},
        // Sums: row {0, 2} has sum 6, x - 6 = -6 and -4, the sum of squares
        // 156, so -6 / sqrt(156) * 0.5 + 0.25 = 0.0098078 and -4 / sqrt(156)
        // * 0.5 + 0.25 = 0.0898718; the other rows likewise.
        ln_numbers_row{"sums_stay", numbers_desc([](ln_desc& d) { d.reduce_kind = 3; }), kRows,
                       three_each({0.0098078f, 0.0898718f, 0.0265778f, 0.0672f, -0.0041701f, 0.1131392f, 0.0378805f,
                                   0.0541974f}),
                       false},
        // mean - x flips every sign of the normalised values.
        ln_numbers_row{"mean_minus_x_stays", numbers_desc([](ln_desc& d) { d.mean_minus_x = true; }), kRows,
                       three_each({0.75f, -0.25f, 0.75f, -0.25f, 0.75f, -0.25f, 0.75f, -0.25f}), false},
        // A mean of kind 0 over the single value where the root belongs
        // divides by the variance itself: rows {0, 4} have variance 4, so
        // (x - mean) / 4 = -0.5 and 0.5, times 0.5 plus 0.25.
        ln_numbers_row{"mean_in_place_of_the_root_stays", numbers_desc([](ln_desc& d) { d.root_op = REDUCE; }),
                       three_each({0, 4, 0, 4, 0, 4, 0, 4}),
                       three_each({0.0f, 0.5f, 0.0f, 0.5f, 0.0f, 0.5f, 0.0f, 0.5f}), false}),
    zun_test_row_name());

TEST(LayernormCallTest, NamesItself) {
    folder transform(*zun_nn_factory::get());
    EXPECT_EQ(transform.name(), "fold_layernorm");
    EXPECT_EQ(transform.info(), "fold layernorm subgraph to single layernorm op node");
}

TEST(LayernormCallTest, ModelType0ChangesNothing) {
    auto compiler = model_type(0);
    folder transform(*zun_nn_factory::get());
    transform.set_compiler_internal(compiler.get());
    expect_transformed(
        transform, [] { return layernorm_graph(small()); }, nullptr, ZUN_NN_SUCCESS, false);
}

// Without a compiler the option cannot be read: 5 before the graph is touched.
TEST(LayernormCallTest, NoCompilerIsRefused) {
    folder transform(*zun_nn_factory::get());
    zun_test_log_capture capture;
    expect_transformed(
        transform, [] { return layernorm_graph(small()); }, nullptr, ZUN_NN_ERR_INVALID, false);
    EXPECT_EQ(zun_test_lines_with(capture.take(), "no compiler to read IXO_TARGET_MODEL_TYPE").size(), 1u);
}

TEST(LayernormCallTest, NotALayerNormIs4) {
    ln_desc d = small();
    d.x = {1, 2, 4, 8};
    zun_test_graph g = layernorm_graph(d);
    ASSERT_TRUE(g);
    folder transform(*zun_nn_factory::get());
    EXPECT_EQ(transform.transform_subgraph(*g.graph, *g["mean"]), ZUN_NN_ERR_SIZE);
    EXPECT_EQ(transform.transform_subgraph(*g.graph, *g["variance"]), ZUN_NN_ERR_SIZE);
    EXPECT_EQ(transform.transform_subgraph(*g.graph, *g["centred"]), ZUN_NN_ERR_SIZE);
}

TEST(LayernormCallTest, ShapeAnnotationCopiesAnyOtherAnnotation) {
    zun_test_graph g = folded_graph(small());
    ASSERT_TRUE(g);
    zun_nn_node& node = *g["ln"];
    folder transform(*zun_nn_factory::get());
    zun_nn_shape_annotation custom;
    custom.order = {0, 2, 1};
    node.set_shape_annotation(0, custom);
    EXPECT_EQ(transform.set_shape_annotation(node), ZUN_NN_SUCCESS);
    EXPECT_EQ(node.get_shape_annotation(3), custom);
    node.set_shape_annotation(0, zun_nn_shape_annotation());
    EXPECT_EQ(transform.set_shape_annotation(node), ZUN_NN_SUCCESS);
    EXPECT_EQ(node.get_shape_annotation(0).order, (std::vector<int32_t>{0, 1, 2}));
    EXPECT_EQ(node.get_shape_annotation(3).order, (std::vector<int32_t>{0, 1, 2}));
    ASSERT_EQ(g.graph->remove_edge(*g["x"], 0, node, 0), ZUN_NN_SUCCESS);
    EXPECT_EQ(transform.set_shape_annotation(node), ZUN_NN_ERR_INVALID);
}

// ---------------------------------------------------------------------------
// The node tests

class LayernormMatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        g = layernorm_graph(small());
        ASSERT_TRUE(g);
    }
    zun_test_graph g;
};

TEST_F(LayernormMatchTest, CheckNodeByKindConstantAndParent) {
    EXPECT_EQ(check_node(g["centred"], ELEMENTWISE_SUB, false, g["x"]), ZUN_NN_SUCCESS);
    EXPECT_EQ(check_node(g["centred"], ELEMENTWISE_SUB, false, g["root"]), ZUN_NN_ERR_SIZE);
    EXPECT_EQ(check_node(g["centred"], ELEMENTWISE_ADD, false, nullptr), ZUN_NN_ERR_SIZE);
    EXPECT_EQ(check_node(g["scaled"], ELEMENTWISE_MUL, true, nullptr), ZUN_NN_SUCCESS);
    // SUB's input 1 is the mean, no constant.
    EXPECT_EQ(check_node(g["centred"], ELEMENTWISE_SUB, true, nullptr), ZUN_NN_ERR_SIZE);
    EXPECT_EQ(check_node(g["variance"], REDUCE, false, nullptr), ZUN_NN_SUCCESS);
    EXPECT_EQ(check_node(nullptr, REDUCE, false, nullptr), ZUN_NN_ERR_SIZE);
}

// As written: a REDUCE of kind 0 passes as any kind of node.
TEST_F(LayernormMatchTest, ReduceOfKind0PassesForAnyKind) {
    zun_test_record<zun_nn_reduce_properties>(g, "variance")->reduce_type() = 1;
    EXPECT_EQ(check_node(g["variance"], ELEMENTWISE_ADD, false, nullptr), ZUN_NN_ERR_SIZE);
    EXPECT_EQ(check_type(g["variance"], SQRT), ZUN_NN_ERR_SIZE);
    zun_test_record<zun_nn_reduce_properties>(g, "variance")->reduce_type() = 0;
    EXPECT_EQ(check_node(g["variance"], ELEMENTWISE_ADD, false, nullptr), ZUN_NN_SUCCESS);
    EXPECT_EQ(check_type(g["variance"], SQRT), ZUN_NN_SUCCESS);
    EXPECT_EQ(check_type(g["root"], SQRT), ZUN_NN_SUCCESS);
    EXPECT_EQ(check_type(g["root"], ELEMENTWISE_DIV), ZUN_NN_ERR_SIZE);
    EXPECT_EQ(check_type(nullptr, SQRT), ZUN_NN_ERR_SIZE);
}

TEST_F(LayernormMatchTest, SingleNeighbours) {
    EXPECT_EQ(get_parent(g["mean"], 0), g["x"]);
    EXPECT_EQ(get_parent(g["mean"], 1), nullptr);
    EXPECT_EQ(get_child(g["mean"]), g["centred"]);
    // Two children: the square and the divide.
    EXPECT_EQ(get_child(g["centred"]), nullptr);
    EXPECT_EQ(get_constant(g["scaled"]), g["gamma"]);
    EXPECT_EQ(get_constant(g["centred"]), nullptr);
    ASSERT_NE(zun_test_add_op(g, "other", 50, NOP, shaped({8})), nullptr);
    ASSERT_EQ(zun_test_connect(g, "gamma", 0, "other", 0), ZUN_NN_SUCCESS);
    EXPECT_EQ(get_constant(g["scaled"]), nullptr);
}

}  // namespace
