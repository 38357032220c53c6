// Batch-norm merging: y = s * x + t folded into the weight and bias of the
// convolution, GEMM, MATMUL or LSTM next to it. Expected weights and biases
// are worked out by hand next to each row.

#include "transforms/generic/folding/zun_nn_graph_transform_merge_batchnorm.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "ir/nodes/properties/zun_nn_conv_properties.h"
#include "ir/nodes/properties/zun_nn_gemm_properties.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/common/zun_test_tensors.h"
#include "tests/compiler/zun_test_compiler_fakes.h"
#include "tests/transforms/generic/zun_test_rewrite_graphs.h"
#include "transforms/generic/folding/zun_nn_graph_transform_merge_conv_batchnorm.h"
#include "transforms/generic/folding/zun_nn_graph_transform_merge_gemm_batchnorm.h"
#include "transforms/generic/folding/zun_nn_graph_transform_merge_lstm_batchnorm.h"
#include "transforms/generic/folding/zun_nn_graph_transform_merge_matmul_batchnorm.h"
#include "transforms/generic/zun_nn_transform_helper.h"

namespace {

using namespace zun_test_rewrite;
using merger = zun_nn_graph_transform_merge_batchnorm;

// An operation "op" (id 3) with the constants "w" (id 1) on input 1 and "b"
// (id 2) on its bias input, and a BATCHNORM "bn" (id 4) with the constants
// "s" (id 5) and "t" (id 6) on inputs 1 and 2, either between in (id 0) and
// the operation or between the operation and out (id 9). Without a scale the
// batch norm is left out (the shape of a folded result).
struct fold_desc {
    zun_nn_op_type op = CONV2D;
    zun_nn_tensor_shape x;
    zun_nn_tensor_shape y;
    zun_nn_tensor_shape w;
    std::vector<float> weights;
    zun_nn_tensor_shape b;
    std::vector<float> bias;  // empty: no bias
    std::vector<float> scale;
    std::vector<float> shift;
    bool bn_first = false;
    zun_nn_tensor_shape scale_shape;  // empty: [scale size]
    float alpha = 1.0f;
    float beta = 1.0f;
    bool trans_b = false;
    bool trans_a = false;
    int annotation_rank = 2;  // GEMM and MATMUL: the identity over this rank
    zun_nn_fused_activation activation = ZUN_NN_ACT_NONE;
    std::string output_name;  // the operation's output tensor; empty: "op:0"
    std::vector<int> kernel;  // convolutions: empty leaves the record's lists alone
    std::vector<std::pair<int32_t, int32_t>> pads;
    // Where set, the tensor between the two nodes is INT8 on 0.1: the host
    // saturates it to [-12.8, 12.7] before the second node reads it.
    bool saturating_between = false;
};

int bias_input_of(const fold_desc& d) { return d.op == LSTM ? 3 : 2; }

// The identity annotation the operation's kind reads its channels through.
void annotate_op(zun_test_graph& g, const fold_desc& d) {
    switch (d.op) {
        case CONV2D:
        case DECONV:
            annotate_identity(g, "op", 4, 4);
            annotate(g, "op", {2}, {0});
            break;
        case LSTM:
            annotate_identity(g, "op", 1, 3);
            break;
        default:
            annotate_identity(g, "op", 4, d.annotation_rank);
            break;
    }
}

void set_records(zun_test_graph& g, const fold_desc& d) {
    if (auto* conv = zun_test_record<zun_nn_conv_properties>(g, "op")) {
        conv->fused_activation() = d.activation;
        if (!d.kernel.empty()) {
            conv->kernel() = d.kernel;
            conv->stride() = {1, 1};
            conv->dilation() = {1, 1};
            conv->padding().type = ZUN_NN_PADDING_CUSTOM;
            conv->padding().pads = d.pads;
        }
    }
    if (auto* gemm = zun_test_record<zun_nn_gemm_properties>(g, "op")) {
        gemm->alpha() = d.alpha;
        gemm->beta() = d.beta;
        gemm->transB() = d.trans_b;
        gemm->transA() = d.trans_a;
    }
}

zun_test_graph fold_graph(const fold_desc& d) {
    const bool with_bn = !d.scale.empty();
    std::vector<zun_test_kit_node> nodes = {input(shaped(d.x))};
    if (with_bn && d.bn_first) {
        nodes.push_back(op("bn", 4, BATCHNORM, shaped(d.x)));
    }
    nodes.push_back(op("op", 3, d.op, shaped(d.y)));
    if (with_bn && !d.bn_first) {
        nodes.push_back(op("bn", 4, BATCHNORM, shaped(d.y)));
    }
    nodes.push_back(output(9));
    zun_test_graph g = line(nodes);
    add_floats(g, "w", 1, d.w, d.weights);
    if (!d.bias.empty()) {
        add_floats(g, "b", 2, d.b, d.bias);
    }
    if (with_bn) {
        add_floats(g, "s", 5,
                   d.scale_shape.empty() ? zun_nn_tensor_shape{static_cast<int>(d.scale.size())} : d.scale_shape,
                   d.scale);
        add_floats(g, "t", 6, {static_cast<int>(d.shift.size())}, d.shift);
    }
    if (!g || zun_test_connect(g, "w", 0, "op", 1) != ZUN_NN_SUCCESS ||
        (!d.bias.empty() && zun_test_connect(g, "b", 0, "op", bias_input_of(d)) != ZUN_NN_SUCCESS) ||
        (with_bn && (zun_test_connect(g, "s", 0, "bn", 1) != ZUN_NN_SUCCESS ||
                     zun_test_connect(g, "t", 0, "bn", 2) != ZUN_NN_SUCCESS))) {
        g.graph.reset();
        return g;
    }
    annotate_op(g, d);
    set_records(g, d);
    if (d.saturating_between) {
        zun_nn_tensor* between = g[d.bn_first ? "bn" : "op"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
        between->set_data_type(ZUN_NN_INT8);
        between->quantization() = zun_nn_quant(ZUN_NN_QUANT_TF8, 0.1f, 0, true, false);
    }
    return d.output_name.empty() ? std::move(g) : renamed(std::move(g), "op", d.output_name);
}

// The same operation folded: no batch norm, the rewritten weight and bias;
// after the operation the batch norm's output tensor is the operation's.
fold_desc folded(fold_desc d, std::vector<float> weights, std::vector<float> bias, zun_nn_tensor_shape b = {}) {
    if (!d.bn_first) {
        d.output_name = "bn:0";
    }
    d.weights = std::move(weights);
    d.bias = std::move(bias);
    if (!b.empty()) {
        d.b = std::move(b);
    }
    d.scale.clear();
    d.shift.clear();
    return d;
}

// A constant operand: its shape and values.
struct operand {
    zun_nn_tensor_shape shape;
    std::vector<float> values;
};

// The pair: `op` writing `y` from x, weight `w`, bias `b`; the batch norm's
// scale and shift, before the operation when `bn_first`.
fold_desc pair(zun_nn_op_type op, bool bn_first, const zun_nn_tensor_shape& x, const zun_nn_tensor_shape& y,
               const operand& w, const operand& b, std::vector<float> scale, std::vector<float> shift) {
    fold_desc d;
    d.op = op;
    d.bn_first = bn_first;
    d.x = x;
    d.y = y;
    d.w = w.shape;
    d.weights = w.values;
    d.b = b.shape;
    d.bias = b.values;
    d.scale = std::move(scale);
    d.shift = std::move(shift);
    return d;
}

// conv [2, 1, 1, 1] = (2, 3), bias (1, -1), then s = (0.5, 2), t = (1, 0):
// W = (2 * 0.5, 3 * 2) = (1, 6); B = (1 * 0.5 + 1, -1 * 2 + 0) = (1.5, -2).
fold_desc conv_after(zun_nn_op_type op = CONV2D) {
    return pair(op, false, {1, 1, 2, 2}, {1, 2, 2, 2}, {{2, 1, 1, 1}, {2, 3}}, {{2}, {1, -1}}, {0.5f, 2}, {1, 0});
}

// s = (2, 0.5), t = (1, -2) on 2 channels, then conv W[o][i] = ((1, 2), (3, 4)),
// bias (10, 20): W = ((1 * 2, 2 * 0.5), (3 * 2, 4 * 0.5)) = ((2, 1), (6, 2));
// B[o] += sum_i W[o][i] t[i]: 10 + (1 - 4) = 7, 20 + (3 - 8) = 15.
fold_desc conv_before() {
    return pair(CONV2D, true, {1, 2, 2, 2}, {1, 2, 2, 2}, {{2, 2, 1, 1}, {1, 2, 3, 4}}, {{2}, {10, 20}}, {2, 0.5f},
                {1, -2});
}

// s = (2, 3), t = (1, -1) on K = 2, then GEMM alpha 2, beta 0.5, transB,
// W [3, 2] = ((1, 2), (3, 4), (5, 6)), C (0, 1, 2): columns scaled,
// W = ((2, 6), (6, 12), (10, 18)); C += alpha / beta * t W^T
// = 4 * (1 - 2, 3 - 4, 5 - 6) = (-4, -4, -4): C = [1, 3] (-4, -3, -2).
fold_desc gemm_before() {
    fold_desc d = pair(GEMM, true, {1, 2}, {1, 3}, {{3, 2}, {1, 2, 3, 4, 5, 6}}, {{3}, {0, 1, 2}}, {2, 3}, {1, -1});
    d.alpha = 2;
    d.beta = 0.5f;
    d.trans_b = true;
    return d;
}

// GEMM beta 2, W [2, 3] = ((1, 2, 3), (4, 5, 6)), C (1, 1, 1), then s = (1, 2,
// 3), t = (2, 4, 6): columns scaled, W = ((1, 4, 9), (4, 10, 18));
// C = C * s + t / beta = (1 + 1, 2 + 2, 3 + 3) = (2, 4, 6).
fold_desc gemm_after(float beta = 2) {
    fold_desc d =
        pair(GEMM, false, {1, 2}, {1, 3}, {{2, 3}, {1, 2, 3, 4, 5, 6}}, {{3}, {1, 1, 1}}, {1, 2, 3}, {2, 4, 6});
    d.beta = beta;
    return d;
}

// MATMUL W = ((1, 2), (3, 4)), C (1, 2), then s = (2, 3), t = (1, 1):
// W = ((2, 6), (6, 12)); C = (1 * 2 + 1, 2 * 3 + 1) = (3, 7).
fold_desc matmul_after() {
    return pair(MATMUL, false, {1, 2}, {1, 2}, {{2, 2}, {1, 2, 3, 4}}, {{2}, {1, 2}}, {2, 3}, {1, 1});
}

// s = (2, 1), t = (1, 2), then MATMUL W = ((1, 2, 3), (4, 5, 6)), C (0, 0, 1):
// rows scaled, W = ((2, 4, 6), (4, 5, 6)); C += t W = (1 + 8, 2 + 10, 3 + 12):
// C = [1, 3] (9, 12, 16).
fold_desc matmul_before() {
    return pair(MATMUL, true, {1, 2}, {1, 3}, {{2, 3}, {1, 2, 3, 4, 5, 6}}, {{3}, {0, 0, 1}}, {2, 1}, {1, 2});
}

// s = (2, 3), t = (1, -1) over 2 input features, then an LSTM of hidden size
// 1, W [1, 4, 2] = ((1, 2), (3, 4), (5, 6), (7, 8)), input bias [1, 4] of 0:
// W = ((2, 6), (6, 12), (10, 18), (14, 24)); B += t W0^T = (1 - 2, 3 - 4,
// 5 - 6, 7 - 8) = (-1, -1, -1, -1).
fold_desc lstm_before() {
    return pair(LSTM, true, {1, 1, 2}, {1, 1, 1, 1}, {{1, 4, 2}, {1, 2, 3, 4, 5, 6, 7, 8}}, {{1, 4}, {0, 0, 0, 0}},
                {2, 3}, {1, -1});
}

struct merge_row {
    const char* name;
    graph_builder before;
    graph_builder after;  // null: unchanged
    int status;
};
void PrintTo(const merge_row& row, std::ostream* os) { *os << row.name; }

class MergeBatchnormTest : public ::testing::TestWithParam<merge_row> {};

TEST_P(MergeBatchnormTest, FoldsIntoTheNeighbour) {
    const merge_row& row = GetParam();
    merger transform(*zun_nn_factory::get());
    expect_transformed(transform, row.before, row.after, row.status, row.after != nullptr);
}

// The graph with one more output node "out2" (id 10) reading the named node.
graph_builder with_reader(const fold_desc& d, const char* node) {
    return [d, node] { return with_second_output(fold_graph(d), node, 10); };
}

fold_desc with(fold_desc d, zun_nn_fused_activation activation) {
    d.activation = activation;
    return d;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, MergeBatchnormTest,
    ::testing::Values(
        merge_row{"conv_then_bn", [] { return fold_graph(conv_after()); },
                  [] {
                      return fold_graph(folded(conv_after(), {1, 6}, {1.5f, -2}));
                  },
                  ZUN_NN_SUCCESS},
        merge_row{"deconv_then_bn", [] { return fold_graph(conv_after(DECONV)); },
                  [] {
                      return fold_graph(folded(conv_after(DECONV), {1, 6}, {1.5f, -2}));
                  },
                  ZUN_NN_SUCCESS},
        merge_row{"bn_then_conv", [] { return fold_graph(conv_before()); },
                  [] {
                      return fold_graph(folded(conv_before(), {2, 1, 6, 2}, {7, 15}));
                  },
                  ZUN_NN_SUCCESS},
        merge_row{"bn_then_gemm_trans_b", [] { return fold_graph(gemm_before()); },
                  [] {
                      return fold_graph(folded(gemm_before(), {2, 6, 6, 12, 10, 18}, {-4, -3, -2}, {1, 3}));
                  },
                  ZUN_NN_SUCCESS},
        merge_row{"gemm_then_bn", [] { return fold_graph(gemm_after()); },
                  [] {
                      return fold_graph(folded(gemm_after(), {1, 4, 9, 4, 10, 18}, {2, 4, 6}));
                  },
                  ZUN_NN_SUCCESS},
        merge_row{"matmul_then_bn", [] { return fold_graph(matmul_after()); },
                  [] {
                      return fold_graph(folded(matmul_after(), {2, 6, 6, 12}, {3, 7}));
                  },
                  ZUN_NN_SUCCESS},
        merge_row{"bn_then_matmul", [] { return fold_graph(matmul_before()); },
                  [] {
                      return fold_graph(folded(matmul_before(), {2, 4, 6, 4, 5, 6}, {9, 12, 16}, {1, 3}));
                  },
                  ZUN_NN_SUCCESS},
        merge_row{"bn_then_lstm", [] { return fold_graph(lstm_before()); },
                  [] {
                      return fold_graph(folded(lstm_before(), {2, 6, 6, 12, 10, 18, 14, 24}, {-1, -1, -1, -1}));
                  },
                  ZUN_NN_SUCCESS},
        // conv_after's second channel gives 3 x 5 - 1 = 14 for x = 5, which an
        // INT8 tensor on 0.1 saturates to 12.7 before the batch norm (scale 2)
        // reads it: 25.4, where the float fold gives 28. Likewise a batch
        // norm's INT8 output in front of a convolution.
        merge_row{"conv_then_bn_behind_a_saturating_tensor_stays",
                  [] {
                      fold_desc d = conv_after();
                      d.saturating_between = true;
                      return fold_graph(d);
                  },
                  nullptr, ZUN_NN_SUCCESS},
        merge_row{"bn_behind_a_saturating_tensor_then_conv_stays",
                  [] {
                      fold_desc d = conv_before();
                      d.saturating_between = true;
                      return fold_graph(d);
                  },
                  nullptr, ZUN_NN_SUCCESS},
        merge_row{"conv_with_fused_relu_then_bn_stays", [] { return fold_graph(with(conv_after(), ZUN_NN_ACT_RELU)); },
                  nullptr, ZUN_NN_SUCCESS},
        merge_row{"bn_feeding_two_nodes_stays", with_reader(conv_before(), "bn"), nullptr, ZUN_NN_SUCCESS},
        merge_row{"conv_feeding_two_nodes_stays", with_reader(conv_after(), "op"), nullptr, ZUN_NN_SUCCESS},
        // beta 0 would divide by zero.
        merge_row{"gemm_of_beta_0_stays", [] { return fold_graph(gemm_after(0)); }, nullptr, ZUN_NN_SUCCESS},
        merge_row{"lstm_then_bn_stays",
                  [] {
                      fold_desc d = lstm_before();
                      d.bn_first = false;
                      d.scale = {1};
                      d.shift = {0};
                      return fold_graph(d);
                  },
                  nullptr, ZUN_NN_SUCCESS},
        // One weight input channel per group: s cannot run along dimension 1.
        merge_row{"bn_then_grouped_conv_stays",
                  [] {
                      fold_desc d = conv_before();
                      d.w = {2, 1, 1, 1};
                      d.weights = {1, 2};
                      return fold_graph(d);
                  },
                  nullptr, ZUN_NN_SUCCESS},
        // A weight that is not a constant holds nothing to rewrite.
        merge_row{"matmul_of_two_inputs_stays",
                  [] {
                      zun_test_graph g = fold_graph(matmul_after());
                      if (g && (zun_test_add_input(g, "w2", 7, shaped({2, 2})) == nullptr ||
                                g.graph->remove_edge(*g["w"], 0, *g["op"], 1) != ZUN_NN_SUCCESS ||
                                zun_test_connect(g, "w2", 0, "op", 1) != ZUN_NN_SUCCESS)) {
                          g.graph.reset();
                      }
                      return g;
                  },
                  nullptr, ZUN_NN_SUCCESS},
        // Two directions: the fold would read one and leave the other's
        // bias without the shift.
        merge_row{"bn_then_bidirectional_lstm_stays",
                  [] {
                      fold_desc d = lstm_before();
                      d.w = {2, 4, 2};
                      d.weights = {1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 3, 4, 5, 6, 7, 8};
                      d.b = {2, 4};
                      d.bias = std::vector<float>(8, 0.0f);
                      return fold_graph(d);
                  },
                  nullptr, ZUN_NN_SUCCESS},
        merge_row{"scale_of_rank_2_is_refused",
                  [] {
                      fold_desc d = conv_after();
                      d.scale_shape = {1, 2};
                      return fold_graph(d);
                  },
                  nullptr, ZUN_NN_ERR_INVALID}),
    zun_test_row_name());

// x = 1 .. 9 on one 3x3 channel, s = 1, t = 1, then a 3x3 convolution of
// ones with pads (1, 1), (1, 1) and bias 0. The window reads x + 1 inside the
// plane and 0 in the padding: x + 1 = (2 3 4 / 5 6 7 / 8 9 10), so the corner
// is 2 + 3 + 5 + 6 = 16. Folding t into the bias would add 9 x 1 to every
// output: 1 + 2 + 4 + 5 + 9 = 21 there.
fold_desc padded_conv_before(std::vector<float> shift) {
    fold_desc d = pair(CONV2D, true, {1, 1, 3, 3}, {1, 1, 3, 3}, {{1, 1, 3, 3}, std::vector<float>(9, 1.0f)},
                       {{1}, {0}}, {1}, std::move(shift));
    d.kernel = {3, 3};
    d.pads = {{1, 1}, {1, 1}};
    return d;
}

// The convolution's output for x = 1 .. 9: the batch norm, where it is still
// there, computed by hand (s x + t), the convolution by its own forward().
std::vector<float> padded_conv_output(zun_test_graph& g, float scale, float shift) {
    const bool with_bn = g.graph->get_node_by_name("bn") != nullptr;
    std::vector<float> x;
    for (int i = 1; i <= 9; ++i) {
        x.push_back(with_bn ? scale * static_cast<float>(i) + shift : static_cast<float>(i));
    }
    zun_nn_tensor* input = g["op"]->get_tensor(ZUN_NN_PORT_INPUT, 0);
    bool done = false;
    if (input == nullptr || input->alloc_storage() != ZUN_NN_SUCCESS || !zun_test::write_raw(*input, x) ||
        g["op"]->forward(done) != ZUN_NN_SUCCESS) {
        return {};
    }
    return floats_of(g["op"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0));
}

TEST(MergeBatchnormNumbersTest, AShiftInFrontOfAPaddedConvolutionStays) {
    const std::vector<float> expected = {16, 27, 20, 33, 54, 39, 28, 45, 32};
    zun_test_graph reference = fold_graph(padded_conv_before({1}));
    ASSERT_TRUE(reference);
    ASSERT_EQ(padded_conv_output(reference, 1, 1), expected);

    zun_test_graph g = fold_graph(padded_conv_before({1}));
    ASSERT_TRUE(g);
    merger transform(*zun_nn_factory::get());
    bool changed = false;
    ASSERT_EQ(run_keeping_changed(transform, *g.graph, changed), ZUN_NN_SUCCESS);
    EXPECT_FALSE(changed);
    EXPECT_EQ(padded_conv_output(g, 1, 1), expected);
}

// A zero shift adds nothing anywhere: the padded convolution still takes the
// scale (x 2 on the weights), and gives 2 x the sums of x.
TEST(MergeBatchnormNumbersTest, AZeroShiftFoldsIntoAPaddedConvolution) {
    zun_test_graph g = fold_graph(padded_conv_before({0}));
    ASSERT_TRUE(g);
    ASSERT_EQ(zun_test::write_raw(*g["s"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0), std::vector<float>{2}), true);
    merger transform(*zun_nn_factory::get());
    bool changed = false;
    ASSERT_EQ(run_keeping_changed(transform, *g.graph, changed), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);
    EXPECT_EQ(g.graph->get_node_by_name("bn"), nullptr);
    // Sums of x over the windows: 12 21 16 / 27 45 33 / 24 39 28.
    EXPECT_EQ(padded_conv_output(g, 2, 0), (std::vector<float>{24, 42, 32, 54, 90, 66, 48, 78, 56}));
}

// x scaled and shifted along its dimension 1 (row-major), as the batch norm
// does by hand.
std::vector<float> normalised(std::vector<float> x, const zun_nn_tensor_shape& shape, const fold_desc& d) {
    size_t inner = 1;
    for (size_t k = 2; k < shape.size(); ++k) {
        inner *= static_cast<size_t>(shape[k]);
    }
    const size_t channels = static_cast<size_t>(shape[1]);
    for (size_t i = 0; i < x.size(); ++i) {
        const size_t c = (i / inner) % channels;
        x[i] = x[i] * d.scale[c] + d.shift[c];
    }
    return x;
}

// One 2 x 2 product by hand: alpha op(A) op(W) + beta C, C one row or the
// whole; a GEMM's record gives alpha, beta and the transposes, a MATMUL has
// none of them.
std::vector<float> product_by_hand(const zun_test_graph& g, const std::vector<float>& a) {
    const auto* record = zun_test_record<zun_nn_gemm_properties>(g, "op");
    const zun_nn_gemm_properties plain;
    const zun_nn_gemm_properties& r = record != nullptr ? *record : plain;
    const std::vector<float> w = floats_of(g["op"]->get_tensor(ZUN_NN_PORT_INPUT, 1));
    const std::vector<float> c = floats_of(g["op"]->get_tensor(ZUN_NN_PORT_INPUT, 2));
    if (a.size() != 4 || w.size() != 4 || (c.size() != 2 && c.size() != 4)) {
        return {};
    }
    const float alpha = record != nullptr ? r.alpha() : 1.0f;
    const float beta = record != nullptr ? r.beta() : 1.0f;
    std::vector<float> y(4, 0.0f);
    for (size_t m = 0; m < 2; ++m) {
        for (size_t n = 0; n < 2; ++n) {
            float sum = 0.0f;
            for (size_t k = 0; k < 2; ++k) {
                sum += (r.transA() ? a[k * 2 + m] : a[m * 2 + k]) * (r.transB() ? w[n * 2 + k] : w[k * 2 + n]);
            }
            y[m * 2 + n] = alpha * sum + beta * c[c.size() == 2 ? n : m * 2 + n];
        }
    }
    return y;
}

// What the pair computes for x, by hand: the batch norm while it is there,
// then the product (a batch of one for a MATMUL of rank 3).
std::vector<float> product_output(const zun_test_graph& g, const fold_desc& d, const std::vector<float>& x) {
    const bool with_bn = g.graph->get_node_by_name("bn") != nullptr;
    const std::vector<float> y = product_by_hand(g, with_bn && d.bn_first ? normalised(x, d.x, d) : x);
    return with_bn && !d.bn_first && !y.empty() ? normalised(y, d.y, d) : y;
}

// s = (2, 1), t = (1, 0) over dimension 1 of x [1, 2, 2] = ((1, 2), (3, 4)):
// the rows of the product, not its contracted dimension. Then MATMUL W =
// ((1, 2), (3, 4)), C (0, 0): the rows (3, 5), (3, 4) give (18, 26), (15,
// 22). Scaling W's rows instead (W ((2, 4), (3, 4)), C (1, 2)) would give
// (9, 14), (19, 30).
fold_desc matmul_rows_before() {
    fold_desc d = pair(MATMUL, true, {1, 2, 2}, {1, 2, 2}, {{2, 2}, {1, 2, 3, 4}}, {{2}, {0, 0}}, {2, 1}, {1, 0});
    d.annotation_rank = 3;
    return d;
}

// MATMUL x [1, 2, 2] = ((1, 2), (3, 4)), W = ((1, 2), (3, 4)), C (0, 0):
// ((7, 10), (15, 22)); then s = (2, 1), t = (1, 0) over dimension 1, the
// rows: ((15, 21), (15, 22)). Scaling W's columns instead (W ((2, 2), (6,
// 4)), C (1, 0)) would give ((15, 10), (31, 22)).
fold_desc matmul_rows_after() {
    fold_desc d = pair(MATMUL, false, {1, 2, 2}, {1, 2, 2}, {{2, 2}, {1, 2, 3, 4}}, {{2}, {0, 0}}, {2, 1}, {1, 0});
    d.annotation_rank = 3;
    return d;
}

// GEMM with transA: x [2, 2] = ((1, 2), (3, 4)) holds A as [K, M], so the
// batch norm over its dimension 1 scales M: s = (2, 1), t = (1, 0) give
// ((3, 2), (7, 4)), A = ((3, 7), (2, 4)); W = ((1, 2), (3, 4)), C (0, 0):
// ((24, 34), (14, 20)). Scaling W's rows instead (W ((2, 4), (3, 4)), C (1,
// 2)) would give ((12, 18), (17, 26)).
fold_desc gemm_trans_a_before() {
    fold_desc d = pair(GEMM, true, {2, 2}, {2, 2}, {{2, 2}, {1, 2, 3, 4}}, {{2}, {0, 0}}, {2, 1}, {1, 0});
    d.trans_a = true;
    return d;
}

struct product_row {
    const char* name;
    fold_desc desc;
    std::vector<float> expected;
    bool folds;
};
void PrintTo(const product_row& row, std::ostream* os) { *os << row.name; }

class MergeBatchnormProductTest : public ::testing::TestWithParam<product_row> {};

TEST_P(MergeBatchnormProductTest, KeepsTheNumbers) {
    const product_row& row = GetParam();
    const std::vector<float> x = {1, 2, 3, 4};
    zun_test_graph g = fold_graph(row.desc);
    ASSERT_TRUE(g);
    ASSERT_EQ(product_output(g, row.desc, x), row.expected) << "before";
    zun_test_graph h = fold_graph(row.desc);
    ASSERT_TRUE(h);
    merger transform(*zun_nn_factory::get());
    bool changed = false;
    ASSERT_EQ(run_keeping_changed(transform, *h.graph, changed), ZUN_NN_SUCCESS);
    EXPECT_EQ(changed, row.folds);
    EXPECT_EQ(h.graph->get_node_by_name("bn") == nullptr, row.folds);
    EXPECT_EQ(product_output(h, row.desc, x), row.expected) << "after";
}

// Controls: the rank-2 pairs fold and keep their numbers. MATMUL x ((1, 2),
// (3, 4)) as two rows of K = 2 under s = (2, 3), t = (1, 1) before W = ((1,
// 2), (3, 4)), C (0, 0): rows (3, 7), (7, 13) give (24, 34), (46, 66).
// GEMM without transposes, same batch norm: the same numbers.
fold_desc rank_2_before(zun_nn_op_type op) {
    return pair(op, true, {2, 2}, {2, 2}, {{2, 2}, {1, 2, 3, 4}}, {{2}, {0, 0}}, {2, 3}, {1, 1});
}

INSTANTIATE_TEST_SUITE_P(Rows, MergeBatchnormProductTest,
                         ::testing::Values(product_row{"matmul_rows_before_stays", matmul_rows_before(),
                                                       {18, 26, 15, 22}, false},
                                           product_row{"matmul_rows_after_stays", matmul_rows_after(),
                                                       {15, 21, 15, 22}, false},
                                           product_row{"gemm_trans_a_before_stays", gemm_trans_a_before(),
                                                       {24, 34, 14, 20}, false},
                                           product_row{"matmul_rank_2_before_folds", rank_2_before(MATMUL),
                                                       {24, 34, 46, 66}, true},
                                           product_row{"gemm_rank_2_before_folds", rank_2_before(GEMM),
                                                       {24, 34, 46, 66}, true}),
                         zun_test_row_name());

TEST(MergeBatchnormCallTest, EveryClassNamesItselfAlike) {
    zun_nn_factory& factory = *zun_nn_factory::get();
    merger base(factory);
    zun_nn_graph_transform_merge_conv_batchnorm conv(factory);
    zun_nn_graph_transform_merge_gemm_batchnorm gemm(factory);
    zun_nn_graph_transform_merge_matmul_batchnorm matmul(factory);
    zun_nn_graph_transform_merge_lstm_batchnorm lstm(factory);
    for (const merger* transform : std::vector<const merger*>{&base, &conv, &gemm, &matmul, &lstm}) {
        EXPECT_EQ(transform->name(), "batchnorm_folded");
        EXPECT_EQ(transform->info(), "folding batchnorm with conv/gemm/matmul/lstm/deconv");
    }
}

// The base class folds nothing.
TEST(MergeBatchnormCallTest, BaseFoldDoesNothing) {
    zun_test_graph g = fold_graph(conv_after());
    ASSERT_TRUE(g);
    const std::string before = zun_test_snapshot(*g.graph);
    merger transform(*zun_nn_factory::get());
    EXPECT_EQ(transform.fold(*g["op"], *g["bn"], false), ZUN_NN_SUCCESS);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

// A weight shared by two convolutions keeps its values for the one not
// folded; the folded one reads a constant of its own.
TEST(MergeBatchnormCallTest, SharedWeightStaysForTheOtherConvolution) {
    // conv2 (id 7) reads in and w and writes into out2 (id 10).
    auto add_second_conv = [](zun_test_graph g) {
        if (g && (zun_test_add_op(g, "conv2", 7, CONV2D, shaped({1, 2, 2, 2})) == nullptr ||
                  zun_test_connect(g, "in", 0, "conv2", 0) != ZUN_NN_SUCCESS ||
                  zun_test_connect(g, "w", 0, "conv2", 1) != ZUN_NN_SUCCESS)) {
            g.graph.reset();
        }
        return with_second_output(std::move(g), "conv2", 10);
    };
    zun_test_graph g = add_second_conv(fold_graph(conv_after()));
    ASSERT_TRUE(g);
    merger transform(*zun_nn_factory::get());
    bool changed = false;
    ASSERT_EQ(zun_test_run_transform(transform, *g.graph, changed), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);

    // The folded result with "w" read by conv2 only and "op_1const" (id 3)
    // holding the folded weight under w's tensor name.
    zun_test_graph expected = add_second_conv(fold_graph(folded(conv_after(), {2, 3}, {1.5f, -2})));
    add_floats(expected, "op_1const", 3, {2, 1, 1, 1}, {1, 6});
    ASSERT_TRUE(expected);
    ASSERT_EQ(expected.graph->remove_edge(*expected["w"], 0, *expected["op"], 1), ZUN_NN_SUCCESS);
    ASSERT_EQ(zun_test_connect(expected, "op_1const", 0, "op", 1), ZUN_NN_SUCCESS);
    expected["op_1const"]->compiler_generated() = true;
    expected = renamed(std::move(expected), "op_1const", "w:0");
    ASSERT_TRUE(expected);
    EXPECT_EQ(zun_test_transform_difference(*g.graph, *expected.graph), "");
    EXPECT_EQ(floats_of(g["conv2"]->get_tensor(ZUN_NN_PORT_INPUT, 1)), (std::vector<float>{2, 3}));
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// The one refusal line of a failed fold: it names the batch norm and holds
// the rule.
void expect_refusal(const std::string& log, const std::string& rule) {
    const std::vector<std::string> lines = zun_test_lines_with(log, " refused: ");
    ASSERT_EQ(lines.size(), 1u) << log;
    EXPECT_EQ(lines[0].rfind("ERROR: node bn (BATCHNORM) refused: ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(rule), std::string::npos) << lines[0];
}

// A documented failure: the fold fails on an INT8 weight, so the batch norm
// stays (the rewrite is not undone); the refusal names the weight's type.
TEST(MergeBatchnormCallTest, BnBeforeConvWithInt8WeightFails) {
    zun_test_graph g = fold_graph(conv_before());
    ASSERT_TRUE(g);
    zun_nn_tensor* int8 = zun_nn_factory::get()->create_tensor("w:0", ZUN_NN_INT8, {2, 2, 1, 1}, zun_nn_quant());
    int8->storage().layout.order = {0, 1, 2, 3};
    ASSERT_EQ(int8->alloc_storage(), ZUN_NN_SUCCESS);
    ASSERT_EQ(zun_nn_transform_helper::replace_output_tensor(*g["w"], 0, int8), ZUN_NN_SUCCESS);
    merger transform(*zun_nn_factory::get());
    bool changed = false;
    zun_test_log_capture capture(zun_nn_logging::LEVEL_ERROR);
    EXPECT_EQ(zun_test_run_transform(transform, *g.graph, changed), ZUN_NN_ERR_UNSUPPORTED);
    expect_refusal(capture.take(), "the weight w:0 of its fold into op (CONV2D) is INT8");
    EXPECT_FALSE(changed);
    EXPECT_NE(g.graph->get_node_by_name("bn"), nullptr);
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// Also documented: an operation without a bias cannot be folded; the
// operation already writes the batch norm's tensor when the fold refuses.
TEST(MergeBatchnormCallTest, ConvWithoutBiasFails) {
    fold_desc d = conv_after();
    d.bias.clear();
    zun_test_graph g = fold_graph(d);
    ASSERT_TRUE(g);
    const zun_nn_tensor* normalised = out0(g, "bn");
    merger transform(*zun_nn_factory::get());
    bool changed = false;
    zun_test_log_capture capture(zun_nn_logging::LEVEL_ERROR);
    EXPECT_EQ(zun_test_run_transform(transform, *g.graph, changed), ZUN_NN_ERR_INVALID);
    expect_refusal(capture.take(), "its fold into op (CONV2D) rewrites a bias, and there is none");
    EXPECT_FALSE(changed);
    EXPECT_NE(g.graph->get_node_by_name("bn"), nullptr);
    EXPECT_EQ(out0(g, "op"), normalised);
    EXPECT_EQ(floats_of(out0(g, "w")), (std::vector<float>{2, 3}));
}

// ---------------------------------------------------------------------------
// add_per_channel_bias

class PerChannelBiasTest : public ::testing::Test {
protected:
    void SetUp() override {
        g = fold_graph(conv_before());
        ASSERT_TRUE(g);
    }
    // A FLOAT32 (or `type`) tensor of that shape holding `values`.
    zun_nn_tensor* tensor(const zun_nn_tensor_shape& shape, const std::vector<float>& values,
                          zun_nn_data_type type = ZUN_NN_FLOAT32) {
        zun_nn_tensor* t = zun_nn_factory::get()->create_tensor("t", type, shape, zun_nn_quant());
        kept.emplace_back(t);
        zun_nn_data_layout identity;
        identity.set_default(static_cast<int>(shape.size()));
        t->storage().layout.order = identity.order;
        t->alloc_storage();
        if (type == ZUN_NN_FLOAT32) {
            std::memcpy(t->storage().data, values.data(), values.size() * sizeof(float));
        }
        return t;
    }

    zun_test_graph g;
    std::vector<std::unique_ptr<zun_nn_tensor>> kept;
    zun_nn_graph_transform_merge_conv_batchnorm conv{*zun_nn_factory::get()};
};

// Product ((1, -4), (3, -8)) as [2, 2, 1, 1]: per output channel -3 and -5.
TEST_F(PerChannelBiasTest, SumsEachOutputChannel) {
    zun_nn_tensor* bias = tensor({2}, {10, 20});
    EXPECT_EQ(conv.add_per_channel_bias(*g["op"], *bias, *tensor({2, 2, 1, 1}, {1, -4, 3, -8})), ZUN_NN_SUCCESS);
    EXPECT_EQ(floats_of(bias), (std::vector<float>{7, 15}));
}

// Three bias values for two output channels: refused, nothing written.
TEST_F(PerChannelBiasTest, BiasNeedsOneValuePerOutputChannel) {
    zun_nn_tensor* bias = tensor({3}, {10, 20, 30});
    EXPECT_EQ(conv.add_per_channel_bias(*g["op"], *bias, *tensor({2, 2, 1, 1}, {1, -4, 3, -8})), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(floats_of(bias), (std::vector<float>{10, 20, 30}));
    zun_nn_tensor* one = tensor({1}, {10});
    EXPECT_EQ(conv.add_per_channel_bias(*g["op"], *one, *tensor({2, 2, 1, 1}, {1, -4, 3, -8})), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(floats_of(one), (std::vector<float>{10}));
}

TEST_F(PerChannelBiasTest, BothMustBeFloat32) {
    zun_nn_tensor* bias = tensor({2}, {10, 20});
    EXPECT_EQ(conv.add_per_channel_bias(*g["op"], *bias, *tensor({2, 2, 1, 1}, {}, ZUN_NN_INT8)),
              ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_EQ(floats_of(bias), (std::vector<float>{10, 20}));
}

}  // namespace
