// Networks whose last operation turns one step of an earlier tensor into
// many of its own: a product over the width of a bilinear resize, a 16-bit
// conversion of an 8-bit mean, an arg min of a CONVERT to a coarser grid,
// and a 16-bit softmax of a log softmax. Through the C API each compiles to a model binary that reads back
// cleanly, the graph stages keep the outputs, and the staged graph gives the
// values worked by hand.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_networks.h"
#include "tests/common/zun_test_graph_evaluator.h"
#include "tests/common/zun_test_ixo_dimensions.h"

namespace {

using brem_test::dims_t;
using brem_test::host_op;
using brem_test::host_tensor;
using brem_test::networks::kOk;
using brem_test::networks::refusal_test;
using evaluator = zun_test_graph_evaluator;

constexpr int32_t kInt8 = BREM_ADAPTOR_DATATYPE_INT_8;

host_tensor int8_tensor(uint32_t id, const std::string& name, dims_t dims) {
    host_tensor t(id, name, kInt8, std::move(dims));
    t.per_tensor(0.05f, 0, 8);
    return t;
}

// x [1, 10, 5, 6] -> bilinear RESIZE (half pixel) -> r [1, 20, 10, 6]
// (output) -> REDUCE product over axis -2 -> p [1, 20, 6] (output), every
// tensor INT8 on 0.05. Or, with `dims` given, that input shape and twice its
// height and width.
std::vector<host_op> resize_product(dims_t dims = {1, 10, 5, 6}) {
    const host_tensor x = int8_tensor(1, "x", dims);
    const host_tensor r = int8_tensor(2, "r", {1, 2 * dims[1], 2 * dims[2], dims[3]});
    const host_tensor p = int8_tensor(3, "p", {1, 2 * dims[1], dims[3]});
    host_op resize(BREM_ADAPTOR_OP_RESIZE, "resize");
    resize.input(x)
        .output(r)
        .property(brem_test::int_property(1, {0}))   // half pixel
        .property(brem_test::int_property(2, {1}))   // linear
        .property(brem_test::int_property(3, {0}));
    host_op reduce = brem_test::unary(BREM_ADAPTOR_OP_REDUCE_4, "product", r, p);
    reduce.property(brem_test::int_property(0, {-2})).property(brem_test::int_property(1, {0}));
    return {brem_test::graph_input(x), resize, reduce, brem_test::graph_output(r), brem_test::graph_output(p)};
}

// x [1, 6, 6, 6] -> mean over the channels, kept -> m [1, 6, 6, 1] -> CONVERT
// -> c INT16 on 0.0005 (output); x and m INT8 on 0.05. Or, with `dims`
// given, that input shape.
std::vector<host_op> mean_convert(dims_t dims = {1, 6, 6, 6}) {
    const host_tensor x = int8_tensor(1, "x", dims);
    const host_tensor m = int8_tensor(2, "m", {dims[0], dims[1], dims[2], 1});
    host_tensor c(3, "c", BREM_ADAPTOR_DATATYPE_INT_16, {dims[0], dims[1], dims[2], 1});
    c.per_tensor(0.0005f, 0, 16);
    host_op mean = brem_test::unary(BREM_ADAPTOR_OP_REDUCE_0, "mean", x, m);
    mean.property(brem_test::int_property(0, {3})).property(brem_test::int_property(1, {1}));
    return {brem_test::graph_input(x), mean, brem_test::unary(BREM_ADAPTOR_OP_CONVERT, "convert", m, c),
            brem_test::graph_output(c)};
}

// x UINT8 [1, 1, 10, 1] on 0.05 (offset -128) -> CONVERT -> c INT8 on 0.1
// -> CLIP (no bounds) -> k INT8 on 0.05 (output) -> ARGMIN over the width,
// kept -> a INT32 (output). Or, with `dims` given, that input shape.
std::vector<host_op> coarse_convert_argmin(dims_t dims = {1, 1, 10, 1}) {
    host_tensor x(1, "x", BREM_ADAPTOR_DATATYPE_UINT_8, dims);
    x.per_tensor(0.05f, -128, 8);
    host_tensor c(2, "c", kInt8, dims);
    c.per_tensor(0.1f, 0, 8);
    const host_tensor k = int8_tensor(3, "k", dims);
    const host_tensor a(4, "a", BREM_ADAPTOR_DATATYPE_INT_32, {dims[0], dims[1], 1, dims[3]});
    host_op argmin(BREM_ADAPTOR_OP_ARGMIN, "argmin");
    argmin.input(k).output(a).property(brem_test::int_property(0, {2})).property(brem_test::int_property(1, {1}));
    return {brem_test::graph_input(x), brem_test::unary(BREM_ADAPTOR_OP_CONVERT, "convert", x, c),
            brem_test::unary(BREM_ADAPTOR_OP_CLIP, "clip", c, k), argmin, brem_test::graph_output(k),
            brem_test::graph_output(a)};
}

// x INT16 [1, 3, 3, 3] on 0.0005 -> LOG_SOFTMAX over axis 1 -> l INT16 on
// 1/2048 -> SOFTMAX over axis -2 -> s INT16 on 1/32768 (output). A step of
// l moves s by up to 3.5 of its steps.
std::vector<host_op> log_softmax_softmax() {
    host_tensor x(1, "x", BREM_ADAPTOR_DATATYPE_INT_16, {1, 3, 3, 3});
    x.per_tensor(0.0005f, 0, 16);
    host_tensor l(2, "l", BREM_ADAPTOR_DATATYPE_INT_16, {1, 3, 3, 3});
    l.per_tensor(1.0f / 2048, 0, 16);
    host_tensor s(3, "s", BREM_ADAPTOR_DATATYPE_INT_16, {1, 3, 3, 3});
    s.per_tensor(1.0f / 32768, 0, 16);
    host_op log_softmax = brem_test::unary(BREM_ADAPTOR_OP_LOG_SOFTMAX, "log_softmax", x, l);
    log_softmax.property(brem_test::int_property(0, {1})).property(brem_test::float_property(1, {1.0f}));
    host_op softmax = brem_test::unary(BREM_ADAPTOR_OP_SOFTMAX, "softmax", l, s);
    softmax.property(brem_test::int_property(0, {-2})).property(brem_test::float_property(1, {1.0f}));
    return {brem_test::graph_input(x), log_softmax, softmax, brem_test::graph_output(s)};
}

std::vector<BremAdaptor_Config_t> fused_at(uint32_t version) {
    return {{BREM_ADAPTOR_CONFIG_VORN_VERSION, version}, {BREM_ADAPTOR_CONFIG_LAYER_FUSION, 1}};
}

class RoundingSensitiveTest : public refusal_test, public ::testing::WithParamInterface<uint32_t> {
protected:
    // Compiles `ops` at the row's version with layer fusion; the reader finds
    // no fault in the model binary and every layer's dimensions agree.
    void expect_compiles_fused(std::vector<host_op> ops) {
        ASSERT_EQ(compile(std::move(ops), fused_at(GetParam())), kOk) << mLog;
        const zun_test_ixo_model read = model();
        EXPECT_EQ(read.faults_text(), "");
        EXPECT_EQ(zun_test_ixo_dimension_faults(read), std::vector<std::string>{});
    }
    // A new graph for the next network of a test.
    void fresh_graph() {
        release(mGraph);
        mGraph = nullptr;
        ASSERT_EQ(BremAdaptor_init(graph_name().c_str(), &mGraph), kOk);
    }
};

TEST_P(RoundingSensitiveTest, ResizeProductCompiles) { expect_compiles_fused(resize_product()); }

TEST_P(RoundingSensitiveTest, CoarseConvertArgminCompiles) { expect_compiles_fused(coarse_convert_argmin()); }

TEST_P(RoundingSensitiveTest, MeanConvertCompiles) { expect_compiles_fused(mean_convert()); }

// Random inputs over the whole grid: products of ten values (five, each
// twice) near 1 move by many steps when one resized value moves by one.
TEST_P(RoundingSensitiveTest, ResizeProductKeepsItsNumbers) {
    for (uint32_t seed : {1u, 2u, 3u, 4u}) {
        EXPECT_EQ(oracle(resize_product(), seed, fused_at(GetParam())), "") << "seed " << seed;
        fresh_graph();
    }
}

// Means of six values land on a tie (57 steps over 6) now and then.
TEST_P(RoundingSensitiveTest, MeanConvertKeepsItsNumbers) {
    for (uint32_t seed : {1u, 2u, 3u, 4u}) {
        EXPECT_EQ(oracle(mean_convert(), seed, fused_at(GetParam())), "") << "seed " << seed;
        fresh_graph();
    }
}

// x [1, 1, 2, 1] = 6.35, 6.3 (127 and 126 steps). Along the width the
// resize gives x0, 0.75 x0 + 0.25 x1, 0.25 x0 + 0.75 x1, x1 = 6.35, 6.3375
// (126.75 steps -> 6.35), 6.3125 (126.25 steps -> 6.3), 6.3, on both rows
// (the one input row, repeated at the edge). Weights of 127, 42 and 14
// steps of 0.5625 / 127 would give 0.7485 x0 + 0.2480 x1 = 6.3157 (126.31
// steps -> 6.3) for the second. The products clamp at 127 steps.
TEST_P(RoundingSensitiveTest, StagedResizeInterpolatesExactly) {
    ASSERT_EQ(oracle(resize_product({1, 1, 2, 1}), 7, fused_at(GetParam())), "");
    evaluator::result after;
    ASSERT_EQ(evaluate_staged({6.35, 6.3}, after), "");
    ASSERT_EQ(after.outputs.count("r"), 1u);
    ASSERT_EQ(after.outputs.count("p"), 1u);
    const std::vector<double> row = {6.35, 6.35, 6.3, 6.3};
    const evaluator::values& r = after.outputs["r"];
    ASSERT_EQ(r.size(), 8u);
    for (size_t i = 0; i < r.size(); ++i) {
        EXPECT_NEAR(r[i], row[i % 4], 1e-6) << "element " << i;
    }
    for (double p : after.outputs["p"]) {
        EXPECT_NEAR(p, 6.35, 1e-6);
    }
}

// x [1, 1, 2, 6]: 10, 10, 10, 9, 9, 9 steps and 10, 10, 10, 10, 10, 9.
// The first mean is 57 / 6 = 9.5 steps, a tie: 0.475 on the mean's grid of
// 2^-13 is 3891.2 -> 3891 units, 9.4995 steps -> 9, so c = 0.45 (900
// steps of 0.0005); the host's half away from zero would give 0.5, and
// either is as near. The second is 59 / 6 = 9.833 steps -> 10, c = 0.5.
TEST_P(RoundingSensitiveTest, StagedMeanRoundsATieOnItsOwnGrid) {
    ASSERT_EQ(oracle(mean_convert({1, 1, 2, 6}), 7, fused_at(GetParam())), "");
    evaluator::result after;
    ASSERT_EQ(evaluate_staged({0.5, 0.5, 0.5, 0.45, 0.45, 0.45, 0.5, 0.5, 0.5, 0.5, 0.5, 0.45}, after), "");
    ASSERT_EQ(after.outputs.count("c"), 1u);
    const evaluator::values& c = after.outputs["c"];
    ASSERT_EQ(c.size(), 2u);
    EXPECT_NEAR(c[0], 0.45, 1e-6);
    EXPECT_NEAR(c[1], 0.5, 1e-6);
}

// Twenty lines of ten: ties at the minimum are common on the coarse grid,
// and the clip's layer takes the CONVERT's requantization over and rounds
// once, onto 0.05.
TEST_P(RoundingSensitiveTest, CoarseConvertArgminKeepsItsNumbers) {
    for (uint32_t seed : {1u, 2u, 3u, 4u, 81u}) {
        EXPECT_EQ(oracle(coarse_convert_argmin({1, 10, 10, 2}), seed, fused_at(GetParam())), "") << "seed " << seed;
        fresh_graph();
    }
}

// x = 0.5 everywhere but x2 = -5.35 and x7 = -5.4. The host rounds x2 onto
// c's grid of 0.1: -53.5 steps, half away from zero -> -5.4, a tie with x7,
// so k2 = -5.4 and a = 2, the first of the two. The clip's layer takes
// the CONVERT's requantization over and rounds once, onto k's grid (a
// dropped rounding moves a value by at most one step of k, within what a
// fold may move): k2 = -5.35 and a = 7, the index the oracle accepts for
// values one step apart.
TEST_P(RoundingSensitiveTest, StagedArgminOfACoarseConvert) {
    ASSERT_EQ(oracle(coarse_convert_argmin(), 7, fused_at(GetParam())), "");
    evaluator::result after;
    ASSERT_EQ(evaluate_staged({0.5, 0.5, -5.35, 0.5, 0.5, 0.5, 0.5, -5.4, 0.5, 0.5}, after), "");
    ASSERT_EQ(after.outputs.count("k"), 1u);
    ASSERT_EQ(after.outputs.count("a"), 1u);
    EXPECT_NEAR(after.outputs["k"][2], -5.35, 1e-6);
    EXPECT_NEAR(after.outputs["k"][7], -5.4, 1e-6);
    EXPECT_EQ(after.outputs["a"], evaluator::values{7.0});
}

TEST_P(RoundingSensitiveTest, LogSoftmaxSoftmaxCompiles) { expect_compiles_fused(log_softmax_softmax()); }

// Seed 81: one log softmax is -1.06665 = -2184.4966 steps of 1/2048, 0.0034
// step from a tie. The host rounds it to -2184; the layer, which rounds onto
// a finer grid first, to -2185, and the softmax after it moves by 4 of its
// steps. The oracle lets such a near tie go the layer's way.
TEST_P(RoundingSensitiveTest, LogSoftmaxSoftmaxKeepsItsNumbers) {
    for (uint32_t seed : {1u, 2u, 81u}) {
        EXPECT_EQ(oracle(log_softmax_softmax(), seed, fused_at(GetParam())), "") << "seed " << seed;
        fresh_graph();
    }
}

INSTANTIATE_TEST_SUITE_P(Versions, RoundingSensitiveTest, ::testing::Values(0u, 4u, 5u),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                             return "version_" + std::to_string(info.param);
                         });

}  // namespace
