// GEMM alpha and beta: a factor other than 1 becomes a multiplication by an
// INT8 constant 1 whose scale is the factor, in front of B (constant) or A
// (alpha) and of C (beta); the factor then reads 1.

#include "transforms/generic/substitution/zun_nn_graph_transform_gemm_alpha_beta.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "ir/nodes/properties/zun_nn_gemm_properties.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_nn_op_node_test_util.h"
#include "tests/common/zun_test_graph_evaluator.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/transforms/generic/zun_test_rewrite_graphs.h"

namespace {

using namespace zun_test_rewrite;
using scaler = zun_nn_graph_transform_gemm_alpha_beta;

const std::vector<float> kB = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
const std::vector<float> kC = {1, 2, 3};

// a (id 1, input [2, 4]) -> g:0, b (id 2, [4, 3]; a constant holding kB, or
// an input) -> g:1, c (id 4, constant [3] holding kC) -> g:2, GEMM g (id 3,
// [2, 3]) -> out (id 5).
zun_test_graph gemm_graph(float alpha, float beta, bool constant_b, bool with_c = true) {
    zun_test_graph g = line({input(shaped({2, 4}), 1, "a"), op("g", 3, GEMM, shaped({2, 3})), output(5)});
    if (!g) {
        return g;
    }
    if (constant_b) {
        add_floats(g, "b", 2, {4, 3}, kB);
    } else if (zun_test_add_input(g, "b", 2, shaped({4, 3})) == nullptr) {
        g.graph.reset();
    }
    if (with_c) {
        add_floats(g, "c", 4, {3}, kC);
    }
    if (!g || zun_test_connect(g, "b", 0, "g", 1) != ZUN_NN_SUCCESS ||
        (with_c && zun_test_connect(g, "c", 0, "g", 2) != ZUN_NN_SUCCESS)) {
        g.graph.reset();
        return g;
    }
    auto* record = zun_test_record<zun_nn_gemm_properties>(g, "g");
    record->alpha() = alpha;
    record->beta() = beta;
    return g;
}

// One multiplication the rewrite puts in front of GEMM input `port`, fed by
// `operand`.
struct scale {
    int port;
    const char* operand;
    const char* name;
    float factor;
};

std::string multiply_name(const scale& s) { return std::string("gemm ") + s.name + " multiply"; }

// gemm_graph with both factors 1 and, for each scale in order, the constant
// `name` (INT8 [1] holding 1, TF8 of scale `factor`, signed, symmetric) and
// the multiplication "gemm <name> multiply" between the operand and the
// GEMM, writing a copy of the operand's tensor named `name`. Both are
// generated; their ids are the test's business.
zun_test_graph scaled_graph(bool constant_b, const std::vector<scale>& scales) {
    zun_test_graph g = gemm_graph(1.0f, 1.0f, constant_b);
    for (const scale& s : scales) {
        if (!g) {
            return g;
        }
        const std::string mul = multiply_name(s);
        const zun_nn_tensor* operand = out0(g, s.operand);
        const zun_nn_quant quant(ZUN_NN_QUANT_TF8, s.factor, 0, true, true);
        if (zun_test_add_constant<int8_t>(g, s.name, 0, typed({1}, ZUN_NN_INT8, quant), {1}) == nullptr ||
            zun_test_add_op(g, mul, 0, ELEMENTWISE_MUL, shaped(operand->shape())) == nullptr ||
            g.graph->remove_edge(*g[s.operand], 0, *g["g"], s.port) != ZUN_NN_SUCCESS ||
            zun_test_connect(g, s.operand, 0, mul, 0) != ZUN_NN_SUCCESS ||
            zun_test_connect(g, s.name, 0, mul, 1) != ZUN_NN_SUCCESS ||
            zun_test_connect(g, mul, 0, "g", s.port) != ZUN_NN_SUCCESS) {
            g.graph.reset();
            return g;
        }
        g[s.name]->compiler_generated() = true;
        g[mul]->compiler_generated() = true;
        out0(g, s.name)->name() = s.name;
        zun_nn_tensor* copy = out0(g, mul);
        copy->name() = s.name;
        if (operand->storage().data != nullptr) {
            copy->alloc_storage();
            std::memcpy(copy->storage().data, operand->storage().data, operand->storage().byte_size);
        }
    }
    return g;
}

struct alpha_beta_row {
    const char* name;
    float alpha;
    float beta;
    bool constant_b;
    std::vector<scale> scales;
};
void PrintTo(const alpha_beta_row& row, std::ostream* os) { *os << row.name; }

class GemmAlphaBetaTest : public ::testing::TestWithParam<alpha_beta_row> {};

TEST_P(GemmAlphaBetaTest, MovesFactorsIntoMultiplications) {
    const alpha_beta_row& row = GetParam();
    zun_test_graph g = gemm_graph(row.alpha, row.beta, row.constant_b);
    zun_test_graph expected = scaled_graph(row.constant_b, row.scales);
    ASSERT_TRUE(g);
    ASSERT_TRUE(expected);
    scaler transform(*zun_nn_factory::get());
    bool changed = false;
    ASSERT_EQ(zun_test_run_transform(transform, *g.graph, changed), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);
    // The builder numbers its nodes from a counter shared by the whole
    // process: each constant follows its multiplication.
    for (const scale& s : row.scales) {
        const zun_nn_node* mul = g.graph->get_node_by_name(multiply_name(s));
        const zun_nn_node* constant = g.graph->get_node_by_name(s.name);
        ASSERT_NE(mul, nullptr) << s.name;
        ASSERT_NE(constant, nullptr) << s.name;
        EXPECT_EQ(constant->id(), mul->id() + 1) << s.name;
        expected[multiply_name(s)]->id() = mul->id();
        expected[s.name]->id() = constant->id();
    }
    EXPECT_EQ(zun_test_transform_difference(*g.graph, *expected.graph), "");
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

INSTANTIATE_TEST_SUITE_P(
    Rows, GemmAlphaBetaTest,
    ::testing::Values(
        alpha_beta_row{"alpha_0_5_goes_on_constant_b", 0.5f, 1.0f, true, {{1, "b", "alpha", 0.5f}}},
        alpha_beta_row{"alpha_2_goes_on_a_when_b_is_not_constant", 2.0f, 1.0f, false, {{0, "a", "alpha", 2.0f}}},
        alpha_beta_row{"beta_0_5_goes_on_c", 1.0f, 0.5f, true, {{2, "c", "beta", 0.5f}}},
        alpha_beta_row{"both_factors", 0.25f, 3.0f, true, {{1, "b", "alpha", 0.25f}, {2, "c", "beta", 3.0f}}}),
    zun_test_row_name());

TEST(GemmAlphaBetaCallTest, NamesItself) {
    scaler transform(*zun_nn_factory::get());
    EXPECT_EQ(transform.name(), "gemm_alpha_beta");
    EXPECT_EQ(transform.info(), "insert ew-mul to support gemm alpha and beta");
}

// Factors of 1 leave the graph alone; `changed` is cleared.
TEST(GemmAlphaBetaCallTest, UnitFactorsChangeNothing) {
    scaler transform(*zun_nn_factory::get());
    expect_transformed(
        transform, [] { return gemm_graph(1.0f, 1.0f, true); }, nullptr, ZUN_NN_SUCCESS, false);
}

// A NaN alpha is not 1: it is moved out like any other.
TEST(GemmAlphaBetaCallTest, NanAlphaIsMovedOut) {
    zun_test_graph g = gemm_graph(std::numeric_limits<float>::quiet_NaN(), 1.0f, true);
    ASSERT_TRUE(g);
    scaler transform(*zun_nn_factory::get());
    bool changed = false;
    ASSERT_EQ(zun_test_run_transform(transform, *g.graph, changed), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);
    EXPECT_EQ(zun_test_record<zun_nn_gemm_properties>(g, "g")->alpha(), 1.0f);
    const zun_nn_tensor* factor = output_of(g, "alpha");
    ASSERT_NE(factor, nullptr);
    EXPECT_TRUE(std::isnan(factor->quantization().encoding.scale));
    EXPECT_EQ(zun_test_edges(*g.graph),
              (std::vector<std::string>{"a:0->g:0", "b:0->gemm alpha multiply:0", "c:0->g:2",
                                        "alpha:0->gemm alpha multiply:1", "gemm alpha multiply:0->g:1", "g:0->out:0"}));
}

// Every GEMM needs its C input, even with beta 1.
TEST(GemmAlphaBetaCallTest, GemmWithoutCIsRefused) {
    scaler transform(*zun_nn_factory::get());
    expect_transformed(
        transform, [] { return gemm_graph(0.5f, 1.0f, true, false); }, nullptr, ZUN_NN_ERR_INVALID, false);
}

// ---- quantized operands: the scaled values keep their grid ----

// B's shape, record and stored integers.
struct operand_b {
    zun_nn_tensor_shape shape;
    zun_nn_quant quant;
    std::vector<int8_t> values;
};

// a (INT8 [1, 4] at 0.01) -> g:0, b (INT8 constant `b`) -> g:1, c (INT32
// constant [1] at 0.0005 holding `c`) -> g:2, GEMM g -> out. Returns the
// operand's values times the factor as the multiplication's output record
// holds them after the rewrite (element k of B on its channel k % channels),
// or nothing.
std::vector<double> scaled_operand(float alpha, float beta, const operand_b& b, int32_t c, const char* name) {
    const zun_nn_quant step(ZUN_NN_QUANT_TF8, 0.01f, 0, true, false);
    const zun_nn_quant bias_step(ZUN_NN_QUANT_TF32, 0.0005f, 0, true, false);
    zun_test_graph g = line({input(typed({1, 4}, ZUN_NN_INT8, step), 1, "a"),
                             op("g", 3, GEMM, typed({1, b.shape[1]}, ZUN_NN_INT8, step)), output(5)});
    if (!g || zun_test_add_constant<int8_t>(g, "b", 2, typed(b.shape, ZUN_NN_INT8, b.quant), b.values) == nullptr ||
        zun_test_add_constant<int32_t>(g, "c", 4, typed({1}, ZUN_NN_INT32, bias_step), {c}) == nullptr ||
        zun_test_connect(g, "b", 0, "g", 1) != ZUN_NN_SUCCESS || zun_test_connect(g, "c", 0, "g", 2) != ZUN_NN_SUCCESS) {
        ADD_FAILURE() << "graph not built";
        return {};
    }
    zun_test_record<zun_nn_gemm_properties>(g, "g")->alpha() = alpha;
    zun_test_record<zun_nn_gemm_properties>(g, "g")->beta() = beta;
    scaler transform(*zun_nn_factory::get());
    bool changed = false;
    EXPECT_EQ(zun_test_run_transform(transform, *g.graph, changed), ZUN_NN_SUCCESS);
    const zun_nn_node* mul = g.graph->get_node_by_name(std::string("gemm ") + name + " multiply");
    const zun_nn_tensor* product = mul != nullptr ? mul->get_tensor(ZUN_NN_PORT_OUTPUT, 0) : nullptr;
    const zun_nn_tensor* operand = mul != nullptr ? mul->get_tensor(ZUN_NN_PORT_INPUT, 0) : nullptr;
    if (product == nullptr || operand == nullptr) {
        ADD_FAILURE() << "no multiplication";
        return {};
    }
    // What folding the multiplication writes: each real product put on the
    // output's grid.
    const float factor = std::string(name) == "alpha" ? alpha : beta;
    const size_t channels = product->quantization().per_channel ? product->quantization().channel_encodings.size() : 1;
    std::vector<double> values;
    for (double v : zun_test_graph_evaluator::read(*operand)) {
        values.push_back(zun_test_graph_evaluator::on_grid(*product, values.size() % channels, v * factor));
    }
    return values;
}

struct scaled_operand_row {
    const char* name;
    float alpha;
    float beta;
    const char* scaled;             // "alpha" (B) or "beta" (C)
    std::vector<double> expected;   // by hand: each value times the factor
};
void PrintTo(const scaled_operand_row& row, std::ostream* os) { *os << row.name; }

class GemmAlphaBetaQuantizedTest : public ::testing::TestWithParam<scaled_operand_row> {};

// B holds 1.00, -1.20, 1.27, -1.28 (step 0.01); C holds 20 (40000 x 0.0005).
// On B's own record the products would saturate at 1.27 / -1.28, round
// away below one step, or clip at 2^31 x 0.0005 = 1073741.82.
TEST_P(GemmAlphaBetaQuantizedTest, ScaledOperandReadsEveryValueTimesTheFactor) {
    const scaled_operand_row& row = GetParam();
    const operand_b b{{4, 1}, zun_nn_quant(ZUN_NN_QUANT_TF8, 0.01f, 0, true, false), {100, -120, 127, -128}};
    const std::vector<double> got = scaled_operand(row.alpha, row.beta, b, 40000, row.scaled);
    ASSERT_EQ(got.size(), row.expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_NEAR(got[i], row.expected[i], std::fabs(row.expected[i]) * 1e-5) << "element " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, GemmAlphaBetaQuantizedTest,
    ::testing::Values(
        scaled_operand_row{"alpha_2", 2.0f, 1.0f, "alpha", {2.0, -2.4, 2.54, -2.56}},
        scaled_operand_row{"alpha_0_01", 0.01f, 1.0f, "alpha", {0.01, -0.012, 0.0127, -0.0128}},
        // Mirrored: -1.28 x -2 = 2.56 lies one step past the top of a grid
        // mirrored about 0; the mirror about the grid's middle holds it.
        scaled_operand_row{"alpha_minus_2", -2.0f, 1.0f, "alpha", {-2.0, 2.4, -2.54, 2.56}},
        scaled_operand_row{"alpha_minus_0_5", -0.5f, 1.0f, "alpha", {-0.5, 0.6, -0.635, 0.64}},
        scaled_operand_row{"beta_1e5", 1.0f, 1e5f, "beta", {2e6}},
        scaled_operand_row{"beta_minus_1e5", 1.0f, -1e5f, "beta", {-2e6}}),
    zun_test_row_name());

// A negative factor on the signed 8-bit grid -128 .. 127 (offset 0): the
// range [-1.28, 1.27] x -2 is [-2.54, 2.56], held at step 0.02 with offset 1
// ((-128 + 1) x 0.02 = -2.54, (127 + 1) x 0.02 = 2.56), so no value
// saturates.
TEST(GemmAlphaBetaQuantizedRecordTest, NegativeFactorMirrorsTheRangeOntoTheGrid) {
    const operand_b b{{4, 1}, zun_nn_quant(ZUN_NN_QUANT_TF8, 0.01f, 0, true, false), {100, -120, 127, -128}};
    zun_test_graph g = line({input(typed({1, 4}, ZUN_NN_INT8, b.quant), 1, "a"),
                             op("g", 3, GEMM, typed({1, 1}, ZUN_NN_INT8, b.quant)), output(5)});
    ASSERT_TRUE(g);
    ASSERT_NE(zun_test_add_constant<int8_t>(g, "b", 2, typed(b.shape, ZUN_NN_INT8, b.quant), b.values), nullptr);
    ASSERT_NE(zun_test_add_constant<int32_t>(g, "c", 4, typed({1}, ZUN_NN_INT32, b.quant), {0}), nullptr);
    ASSERT_EQ(zun_test_connect(g, "b", 0, "g", 1), ZUN_NN_SUCCESS);
    ASSERT_EQ(zun_test_connect(g, "c", 0, "g", 2), ZUN_NN_SUCCESS);
    zun_test_record<zun_nn_gemm_properties>(g, "g")->alpha() = -2.0f;
    scaler transform(*zun_nn_factory::get());
    bool changed = false;
    ASSERT_EQ(zun_test_run_transform(transform, *g.graph, changed), ZUN_NN_SUCCESS);
    const zun_nn_tensor* product = output_of(g, "gemm alpha multiply");
    ASSERT_NE(product, nullptr);
    const zun_nn_quant_tf& e = product->quantization().encoding;
    EXPECT_EQ(e.offset, 1);
    EXPECT_EQ(e.qmin, -128);
    EXPECT_EQ(e.qmax, 127);
    EXPECT_NEAR(e.scale, 0.02, 1e-7);
    EXPECT_NEAR(e.fmin, -2.54, 1e-5);
    EXPECT_NEAR(e.fmax, 2.56, 1e-5);

    // Folding the multiplication writes every product, without saturating.
    zun_nn_node* mul = g.graph->get_node_by_name("gemm alpha multiply");
    ASSERT_NE(mul, nullptr);
    bool done = false;
    int folded = ZUN_NN_ERR_FAILED;
    const std::string log =
        zun_test::captured_log([&] { folded = mul->forward(done); }, zun_nn_logging::LEVEL_WARNING);
    ASSERT_EQ(folded, ZUN_NN_SUCCESS);
    EXPECT_TRUE(done);
    EXPECT_EQ(log.find("saturation"), std::string::npos) << log;
    const std::vector<double> values = zun_test_graph_evaluator::read(*product);
    const std::vector<double> expected = {-2.0, 2.4, -2.54, 2.56};
    ASSERT_EQ(values.size(), expected.size());
    for (size_t i = 0; i < values.size(); ++i) {
        EXPECT_NEAR(values[i], expected[i], 1e-5) << "element " << i;
    }
}

// Per channel along B's columns, steps 0.01 and 0.02, alpha -2: each
// channel is scaled and mirrored with its own step. Column 0 holds -1.28,
// 1.00, 0, -0.01 and column 1 2.54, -2.00, 0.02, -2.56 (row-major below).
TEST(GemmAlphaBetaQuantizedRecordTest, NegativeFactorHoldsEveryChannelsEnds) {
    zun_nn_quant per_channel(ZUN_NN_QUANT_TF8, 0.01f, 0, true, false);
    per_channel.per_channel = true;
    per_channel.axis = 1;
    per_channel.channel_encodings = {zun_nn_quant(ZUN_NN_QUANT_TF8, 0.01f, 0, true, false).encoding,
                                     zun_nn_quant(ZUN_NN_QUANT_TF8, 0.02f, 0, true, false).encoding};
    const operand_b b{{4, 2}, per_channel, {-128, 127, 100, -100, 0, 1, -1, -128}};
    const std::vector<double> got = scaled_operand(-2.0f, 1.0f, b, 0, "alpha");
    const std::vector<double> expected = {2.56, -5.08, -2.00, 4.00, 0.0, -0.04, 0.02, 5.12};
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_NEAR(got[i], expected[i], 1e-5) << "element " << i;
    }
}

}  // namespace
