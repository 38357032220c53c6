#include "transforms/accelerator/softmax/zun_nn_graph_transform_ixo_fold_quant_softmax.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ir/zun_nn_axis_properties.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tests/common/zun_test_graph_kit.h"
#include "tests/transforms/accelerator/softmax/zun_test_softmax.h"
#include "tests/transforms/accelerator/zun_test_accel_kit.h"

namespace {

using namespace zun_test_softmax;
using zun_test_accel::out0;

const float k7 = std::ldexp(1.0f, -7);
const float k8 = std::ldexp(1.0f, -8);

// in {2^-7, offset 1} -> q1 (in's record) -> sm -> q2 {out_scale, offset
// -128} -> out
zun_test_graph quant_sandwich(float out_scale) {
    return zun_test_kit_build({{"in", 0, INPUT_NODE, NOP, int8_desc(k7, 1)},
                               {"q1", 1, OP_NODE, QUANTIZE, int8_desc(k7, 1)},
                               {"sm", 2, OP_NODE, SOFTMAX, int8_desc(k8, -128)},
                               {"q2", 3, OP_NODE, QUANTIZE, int8_desc(out_scale, -128)},
                               {"out", 4, OUTPUT_NODE}},
                              {{"in", "q1", "sm", "q2", "out"}});
}

class FoldQuantSoftmaxTest : public ::testing::Test {
protected:
    int run(zun_test_graph& g) { return zun_test_accel::run(transform_, g, changed_); }
    zun_nn_graph_transform_ixo_fold_quant_softmax transform_{*zun_nn_factory::get()};
    bool changed_ = false;
};

// Input: 2^-7 x 1 x 2^20 = 8192 at shift 0, offset term 8192 x 1; output:
// 2^-25 / 2^-8 = 1 / 2^17, offset term 128. The softmax then writes q2's
// tensor itself.
TEST_F(FoldQuantSoftmaxTest, QuantizeOnBothSidesFold) {
    zun_test_graph g = quant_sandwich(k8);
    ASSERT_TRUE(g);
    const zun_nn_tensor* written = out0(g, "q2");
    ASSERT_EQ(run(g), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed_);
    EXPECT_EQ(zun_test_edges(*g.graph), (std::vector<std::string>{"in:0->sm:0", "sm:0->out:0"}));
    EXPECT_EQ(out0(g, "sm"), written);
    EXPECT_EQ(g["out"]->get_tensor(ZUN_NN_PORT_INPUT, 0), written);
    EXPECT_EQ(record(g)->input_requant(), requant(8192, 0, 8192));
    EXPECT_EQ(record(g)->output_requant(), requant(1, 17, 128));
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// A scalar folded before scales the input factor: 2^-7 x 0.5 x 2^20 = 4096.
TEST_F(FoldQuantSoftmaxTest, InputFactorIncludesTheFusedScalar) {
    zun_test_graph g = quant_sandwich(k8);
    ASSERT_TRUE(g);
    record(g)->fused_mul_scalar() = 0.5f;
    ASSERT_EQ(run(g), ZUN_NN_SUCCESS);
    EXPECT_EQ(record(g)->input_requant(), requant(4096, 0, 4096));
}

// 2^-25 / 2^-45 = 2^20 is out of reach: q2 stays, q1 still folds.
TEST_F(FoldQuantSoftmaxTest, UnreachableOutputLeavesItsQuantize) {
    zun_test_graph g = quant_sandwich(std::ldexp(1.0f, -45));
    ASSERT_TRUE(g);
    ASSERT_EQ(run(g), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed_);
    EXPECT_EQ(zun_test_edges(*g.graph), (std::vector<std::string>{"in:0->sm:0", "sm:0->q2:0", "q2:0->out:0"}));
    EXPECT_EQ(record(g)->output_requant(), requant(1, 0, 0));
}

// sm1 -> q -> sm2: q matches after sm1 and before sm2. Folding it into sm2
// removes it, and the output side, matched afterwards, no longer sees it.
// q is on sm1's own grid, so it neither clamps nor rounds.
TEST_F(FoldQuantSoftmaxTest, QuantizeBetweenTwoSoftmaxesFoldsOnce) {
    const float k6 = std::ldexp(1.0f, -6);
    zun_test_graph g = zun_test_kit_build({{"in", 0, INPUT_NODE, NOP, int8_desc(k7, 0)},
                                           {"sm1", 1, OP_NODE, SOFTMAX, int8_desc(k7, 0)},
                                           {"q", 2, OP_NODE, QUANTIZE, int8_desc(k7, 0)},
                                           {"sm2", 3, OP_NODE, SOFTMAX, int8_desc(k6, 0)},
                                           {"out", 4, OUTPUT_NODE}},
                                          {{"in", "sm1", "q", "sm2", "out"}});
    ASSERT_TRUE(g);
    ASSERT_EQ(run(g), ZUN_NN_SUCCESS);
    EXPECT_EQ(zun_test_edges(*g.graph), (std::vector<std::string>{"in:0->sm1:0", "sm1:0->sm2:0", "sm2:0->out:0"}));
    // sm2 reads q's input, sm1's 2^-7 output.
    EXPECT_EQ(record(g, "sm2")->input_requant(), requant(8192, 0, 0));
    EXPECT_EQ(record(g, "sm1")->output_requant(), requant(1, 0, 0));
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// The value one element of a row of 8 stores when it reads `x` and the
// other seven read 0, worked from the records: each tensor on the way to
// the softmax quantizes the real value the one before it holds (the input,
// then q where it is still there), the softmax works on the real values and
// the output tensor quantizes its result.
int softmax_of_row(const zun_test_graph& g, float x) {
    float value = x;
    float zero = 0.0f;
    int q = 0;
    for (const char* name : {"in", "q"}) {
        if (g.graph->get_node_by_name(name) == nullptr) {
            continue;
        }
        const zun_nn_quant& quant = out0(g, name)->quantization();
        auto real = [&quant](int k) {
            return (static_cast<float>(k) + static_cast<float>(quant.encoding.offset)) * quant.encoding.scale;
        };
        quant.quantize(value, q);
        value = real(q);
        quant.quantize(zero, q);
        zero = real(q);
    }
    const double e = std::exp(static_cast<double>(value));
    const double p = e / (e + 7.0 * std::exp(static_cast<double>(zero)));
    out0(g, "sm")->quantization().quantize(static_cast<float>(p), q);
    return q;
}

// INT16 x at 0.01 -> q INT8 at 0.05 (-6.4 .. 6.35) -> sm, output 1/256 with
// offset 128 (0 .. 0.996). x = 10 reaches the softmax as 6.35:
// e^6.35 / (e^6.35 + 7) = 0.98792 -> 124.9 -> 125; read unclamped it would
// be 0.99968 -> 127.9 -> 127.
struct range_row {
    std::string name;
    zun_test_tensor_desc q;
    int stored;
    bool folds;
};
void PrintTo(const range_row& row, std::ostream* os) { *os << row.name; }

class FoldQuantSoftmaxRangeTest : public FoldQuantSoftmaxTest, public ::testing::WithParamInterface<range_row> {};

// in -> q -> sm, output 1/256 with offset 128 -> out, `x` against seven
// zeros: the fold leaves q where `folds` says, and the softmax stores
// `stored` for x before the transform and after it.
void expect_input_fold(const zun_test_tensor_desc& in, const zun_test_tensor_desc& q, float x, int stored,
                       bool folds) {
    zun_test_graph g = zun_test_accel::fixed_point(zun_test_kit_build({{"in", 0, INPUT_NODE, NOP, in},
                                                                       {"q", 1, OP_NODE, QUANTIZE, q},
                                                                       {"sm", 2, OP_NODE, SOFTMAX, int8_desc(k8, 128)},
                                                                       {"out", 3, OUTPUT_NODE}},
                                                                      {{"in", "q", "sm", "out"}}));
    ASSERT_TRUE(g);
    EXPECT_EQ(softmax_of_row(g, x), stored);
    zun_nn_graph_transform_ixo_fold_quant_softmax transform(*zun_nn_factory::get());
    bool changed = false;
    ASSERT_EQ(zun_test_accel::run(transform, g, changed), ZUN_NN_SUCCESS);
    EXPECT_EQ(g.graph->get_node_by_name("q") == nullptr, folds);
    EXPECT_EQ(softmax_of_row(g, x), stored);
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

TEST_P(FoldQuantSoftmaxRangeTest, TheInputQuantizeFoldsOnlyWhereItNeverClamps) {
    const range_row& row = GetParam();
    expect_input_fold(int16_desc(0.01f, 0), row.q, 10.0f, row.stored, row.folds);
}

// At 3.0 q holds +-384, all of x's +-327.68: no value clamps, but q rounds
// x's 0.01 grid onto its own (10 -> 9, e^9 / (e^9 + 7) = 0.99911 -> 255.8,
// clamped to 127 all the same) and stays. INT16 at x's own 0.01 neither
// clamps nor rounds.
INSTANTIATE_TEST_SUITE_P(
    Ranges, FoldQuantSoftmaxRangeTest,
    ::testing::Values(range_row{"int8_at_0_05_clamps", int8_desc(0.05f, 0), 125, false},
                      range_row{"int8_at_3_rounds", int8_desc(3.0f, 0), 127, false},
                      range_row{"int16_at_0_01_holds_everything", int16_desc(0.01f, 0), 127, true}),
    [](const ::testing::TestParamInfo<range_row>& info) { return info.param.name; });

struct grid_row {
    std::string name;
    zun_test_tensor_desc in;
    zun_test_tensor_desc q;
    int stored;
    bool folds;
};
void PrintTo(const grid_row& row, std::ostream* os) { *os << row.name; }

class FoldQuantSoftmaxGridTest : public FoldQuantSoftmaxTest, public ::testing::WithParamInterface<grid_row> {};

// x = 0.4: folded, the softmax reads in's values unrounded, so the QUANTIZE
// goes only where its grid holds every value of in's.
TEST_P(FoldQuantSoftmaxGridTest, TheInputQuantizeFoldsOnlyWhereItsGridHoldsTheInputs) {
    const grid_row& row = GetParam();
    expect_input_fold(row.in, row.q, 0.4f, row.stored, row.folds);
}

INSTANTIATE_TEST_SUITE_P(
    Grids, FoldQuantSoftmaxGridTest,
    ::testing::Values(
        // in INT16 at 2^-10 holds 0.4 as 410 steps, 0.400390625; q at 0.25
        // (range +-8192) rounds it to 0.5: e^0.5 / (e^0.5 + 7) = 1.648721 /
        // 8.648721 = 0.190632 -> 48.80 -> 49 - 128. Folded it would read
        // 0.400390625: 1.492408 / 8.492408 = 0.175734 -> 44.99 -> 45 - 128.
        grid_row{"coarser_grid_rounds", int16_desc(std::ldexp(1.0f, -10), 0), int16_desc(0.25f, 0), -79, false},
        // in INT8 at 2^-5 holds 0.4 as 13 steps, 0.40625, which q at 2^-10
        // (32 of its steps to one of in's, range +-32) holds exactly:
        // e^0.40625 / (e^0.40625 + 7) = 1.501178 / 8.501178 = 0.176585 ->
        // 45.21 -> 45 - 128, folded or not.
        grid_row{"finer_grid_holds", int8_desc(std::ldexp(1.0f, -5), 0), int16_desc(std::ldexp(1.0f, -10), 0), -83,
                 true}),
    [](const ::testing::TestParamInfo<grid_row>& info) { return info.param.name; });

// The value one element of a row of 8 stores when it reads x = 5 (on the
// input's 1/16 grid) and the other seven read 0, worked from the records:
// p = e^5 / (e^5 + 7) = 0.954959, quantized by the softmax's output, then
// by q2's where q2 is still there.
int softmax_out_of_row(const zun_test_graph& g) {
    const double e = std::exp(5.0);
    return zun_test_accel::stored_through(g, static_cast<float>(e / (e + 7.0)), {"sm", "q2"});
}

struct out_row {
    std::string name;
    zun_test_tensor_desc own;   // the softmax's output
    int stored;
    bool folds;
};
void PrintTo(const out_row& row, std::ostream* os) { *os << row.name; }

class FoldQuantSoftmaxOutputTest : public FoldQuantSoftmaxTest, public ::testing::WithParamInterface<out_row> {};

// in (1/16) -> sm (own output) -> q2 INT8 at 1/128, offset 128 (0 .. 1.99) -> out.
TEST_P(FoldQuantSoftmaxOutputTest, TheOutputQuantizeFoldsOnlyWhereTheSoftmaxOutputNeitherClampsNorRounds) {
    const out_row& row = GetParam();
    zun_test_graph g = zun_test_accel::fixed_point(zun_test_kit_build({{"in", 0, INPUT_NODE, NOP, int8_desc(0.0625f, 0)},
                                                                       {"sm", 1, OP_NODE, SOFTMAX, row.own},
                                                                       {"q2", 2, OP_NODE, QUANTIZE, int8_desc(k7, 128)},
                                                                       {"out", 3, OUTPUT_NODE}},
                                                                      {{"in", "sm", "q2", "out"}}));
    ASSERT_TRUE(g);
    EXPECT_EQ(softmax_out_of_row(g), row.stored);
    ASSERT_EQ(run(g), ZUN_NN_SUCCESS);
    EXPECT_EQ(g.graph->get_node_by_name("q2") == nullptr, row.folds);
    EXPECT_EQ(softmax_out_of_row(g), row.stored);
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// Folded, every row would store 0.954959 x 128 = 122.2 -> 122 - 128 = -6.
INSTANTIATE_TEST_SUITE_P(
    Outputs, FoldQuantSoftmaxOutputTest,
    ::testing::Values(
        // 0.003 x 127 = 0.381 is the most the softmax writes: 48.8 -> 49 - 128.
        out_row{"own_range_clamps", int8_desc(0.003f, 0), -79, false},
        // 1/16 rounds p to 0.9375 first: 120 - 128.
        out_row{"own_step_coarser", int8_desc(0.0625f, 128), -8, false},
        // 0 .. 255/256 at 1/256: 244.47 -> 244 -> 0.953125 -> 122.
        out_row{"own_grid_finer", int8_desc(k8, 128), -6, true}),
    [](const ::testing::TestParamInfo<out_row>& info) { return info.param.name; });

TEST_F(FoldQuantSoftmaxTest, ForeignSoftmaxRecordGivesFiveWithoutEdits) {
    zun_test_graph g = quant_sandwich(k8);
    ASSERT_TRUE(g);
    g["sm"]->set_properties(new zun_nn_axis_properties());
    const std::string before = zun_test_snapshot(*g.graph);
    EXPECT_EQ(run(g), ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

TEST_F(FoldQuantSoftmaxTest, QuantizeWithoutInputGivesFive) {
    zun_test_graph g = quant_sandwich(k8);
    ASSERT_TRUE(g);
    ASSERT_EQ(g.graph->remove_edge(*g["in"], 0, *g["q1"], 0), ZUN_NN_SUCCESS);
    bool changed = false;
    EXPECT_EQ(transform_.fold_in_quant_2_softmax(*g["q1"], *g["sm"], *g.graph, changed), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(changed);
}

TEST_F(FoldQuantSoftmaxTest, NameAndInfo) {
    EXPECT_EQ(transform_.name(), "fold_quant_softmax");
    EXPECT_EQ(transform_.info(), "Fold in/out quant nodes into softmax node");
}

}  // namespace
