#include "transforms/accelerator/requantize/zun_nn_graph_transform_input_requant.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/transforms/accelerator/requantize/zun_test_requant_kit.h"

namespace {

using zun_test_requant::desc;
using zun_test_requant::is_requant;
using zun_test_requant::producer;
using zun_test_requant::quantize_count;
using zun_test_requant::two_input_graph;

zun_nn_quant ranged(zun_nn_quant_type type, float fmin, float fmax) {
    return zun_nn_quant(type, fmin, fmax, true, false);
}

// Signed 8-bit grids of step 0.01, 0.05 and 0.1 (offset 0), and one of step
// 0.01 shifted up (offset 28).
const zun_nn_quant kStep001 = ranged(ZUN_NN_QUANT_TF8, -1.28f, 1.27f);
const zun_nn_quant kStep005 = ranged(ZUN_NN_QUANT_TF8, -6.4f, 6.35f);
const zun_nn_quant kStep01 = ranged(ZUN_NN_QUANT_TF8, -12.8f, 12.7f);
const zun_nn_quant kStep001Shifted = ranged(ZUN_NN_QUANT_TF8, -1.0f, 1.55f);

zun_nn_quant typed(zun_nn_quant_type type) {
    zun_nn_quant quant = kStep001;
    quant.type = type;
    return quant;
}

// ---- agreed_quant ----------------------------------------------------------

struct agreed_row {
    std::string name;
    zun_nn_quant a;
    zun_nn_quant b;
    int optimization;  // -1: no compiler
    int status;
    zun_nn_quant out_a;
    zun_nn_quant out_b;
    // The node's output record.
    zun_nn_quant output = kStep01;
};
void PrintTo(const agreed_row& row, std::ostream* os) { *os << row.name; }

class AgreedQuantTest : public ::testing::TestWithParam<agreed_row> {};

// Merged range of the 0.01 and 0.1 grids: [-12.8, 12.7], 8-bit step 0.1.
const zun_nn_quant kMerged8 = kStep01;
const zun_nn_quant kMerged16 = ranged(ZUN_NN_QUANT_TF16, -12.8f, 12.7f);

const agreed_row kAgreedRows[] = {
    // |0.1 - 0.01| / 0.01 = 9 > 5.
    {"FarScalesWidenAtOption0", kStep001, kStep01, 0, 0, kMerged16, kMerged16},
    {"Option1KeepsEightBits", kStep001, kStep01, 1, 0, kMerged8, kMerged8},
    {"Option2WidensFarScales", kStep001, kStep01, 2, 0, kMerged16, kMerged16},
    {"Option2WidensCloseScales", kStep005, kStep01, 2, 0, kMerged16, kMerged16},
    // |0.1 - 0.05| / 0.05 = 1 and |0.1 - 0.1| / 0.1 = 0; the output is on
    // the merged grid 0.1 and only the 0.05 operand a is re-stored on it: b
    // is a whole number of steps, so round(a / 0.1) + b / 0.1 = round((a +
    // b) / 0.1), the sum the output stores from the operands' own grids.
    {"CloseScalesStayEightBitAtOption0", kStep005, kStep01, 0, 0, kMerged8, kMerged8},
    // The output on 0.05: a re-stored on 0.1 moves by up to 0.05 (an odd
    // number of its steps lies half way), b not at all, so the sum moves by
    // at most 0.05, one output step: a = 0.05, b = 0 sum to 1 output step,
    // and a on 0.1 is 0 (0.5 rounds to even) or 0.1, 0 or 2 steps. Within a
    // step of the host, so 8 bits.
    {"OutputOneBoundStepOffTheMergedGridStaysEightBitAtOption0", kStep005, kStep01, 0, 0, kMerged8, kMerged8,
     kStep005},
    // The output on 0.04: a's 0.05 is 1.25 output steps. a = 0.05 and b =
    // 0.1 sum to 0.15 = 3.75 -> 4 steps, but a on 0.1 is 0 and 0.1 is 2.5 ->
    // 2 steps: 2 off, so they meet on 16 bits.
    {"OutputFinerThanTheBoundWidensAtOption0", kStep005, kStep01, 0, 0, kMerged16, kMerged16,
     ranged(ZUN_NN_QUANT_TF8, -5.12f, 5.08f)},
    // Steps 0.05 and 0.04 over [-6.4, 6.35] and [-2, 8.2] merge to [-6.4,
    // 8.2], step 14.6 / 255 = 0.0572549 (1.145 and 1.431 times the own
    // steps), the output's grid too. Both operands are re-stored, each by up
    // to half of 0.0572549 (the nudged range, -112 .. 143 steps = -6.4125 ..
    // 8.1875, cuts 0.0125 off b's top, less than that): one output step
    // together. a = 0.2 (3.493 -> 3 steps) and b = 0.12 (2.096 -> 2) give 5
    // steps where 0.32 is 5.589 -> 6: one off, so 8 bits.
    {"BothOperandsRestoredWithinAStepStayEightBitAtOption0", kStep005, ranged(ZUN_NN_QUANT_TF8, -2.0f, 8.2f), 0,
     0, ranged(ZUN_NN_QUANT_TF8, -6.4f, 8.2f), ranged(ZUN_NN_QUANT_TF8, -6.4f, 8.2f),
     ranged(ZUN_NN_QUANT_TF8, -6.4f, 8.2f)},
    // The same operands onto a finer output, step 0.04 over [-5.12, 5.08]:
    // the two half steps, 0.0572549, are 1.43 output steps, so 16 bits.
    {"BothOperandsRestoredBeyondAStepWidenAtOption0", kStep005, ranged(ZUN_NN_QUANT_TF8, -2.0f, 8.2f), 0, 0,
     ranged(ZUN_NN_QUANT_TF16, -6.4f, 8.2f), ranged(ZUN_NN_QUANT_TF16, -6.4f, 8.2f),
     ranged(ZUN_NN_QUANT_TF8, -5.12f, 5.08f)},
    // Option 1 keeps 8 bits wherever the output moves, and option 2 widens.
    {"Option1KeepsEightBitsWhereTheOutputMoves", kStep005, kStep01, 1, 0, kMerged8, kMerged8, kStep005},
    {"Option2WidensWhereTheOutputKeeps", kStep005, kStep01, 2, 0, kMerged16, kMerged16, kStep01},
    {"SixteenBitOperandSetsTheType", ranged(ZUN_NN_QUANT_TF16, -1.0f, 1.0f), kStep01, 0, 0,
     ranged(ZUN_NN_QUANT_TF16, -12.8f, 12.7f), ranged(ZUN_NN_QUANT_TF16, -12.8f, 12.7f)},
    // Equal scales need no option.
    {"EqualScalesKeepOwnRanges", kStep001, kStep001Shifted, -1, 0, kStep001, kStep001Shifted},
    // Step 0.01 on 8 and on 16 bits: widened over its own range the 8-bit
    // operand would step by 2.55 / 65535, so both take the 16-bit grid of the
    // merged range, step 0.01 (no option needed above 8 bits).
    {"EqualStepsOfTwoWidthsMeetOnTheWiderGrid", kStep001, zun_nn_quant(ZUN_NN_QUANT_TF16, 0.01f, 0, true, false), -1,
     0, ranged(ZUN_NN_QUANT_TF16, -327.68f, 327.67f), ranged(ZUN_NN_QUANT_TF16, -327.68f, 327.67f)},
    // Steps 0.008 / 65535 and 0.004 / 65535 differ by less than 2^-23 but by
    // half relatively: they are different grids.
    {"TinySixteenBitStepsAreCompared", ranged(ZUN_NN_QUANT_TF16, -0.004f, 0.004f),
     ranged(ZUN_NN_QUANT_TF16, -0.002f, 0.002f), -1, 0, ranged(ZUN_NN_QUANT_TF16, -0.004f, 0.004f),
     ranged(ZUN_NN_QUANT_TF16, -0.004f, 0.004f)},
    {"TinyThirtyTwoBitStepsAreCompared", ranged(ZUN_NN_QUANT_TF32, -100.0f, 100.0f),
     ranged(ZUN_NN_QUANT_TF32, -10.0f, 10.0f), -1, 0, ranged(ZUN_NN_QUANT_TF32, -100.0f, 100.0f),
     ranged(ZUN_NN_QUANT_TF32, -100.0f, 100.0f)},
    {"SixtyFourBitRefused", kStep001, typed(ZUN_NN_QUANT_TF64), 0, ZUN_NN_ERR_UNSUPPORTED, {}, {}},
    {"FourBitRefused", typed(ZUN_NN_QUANT_TF4), kStep001, 0, ZUN_NN_ERR_UNSUPPORTED, {}, {}},
    {"UnquantizedOperandRefused", zun_nn_quant(), kStep01, 0, ZUN_NN_ERR_UNSUPPORTED, {}, {}},
    {"DifferentScalesNeedTheCompiler", kStep001, kStep01, -1, ZUN_NN_ERR_INVALID, {}, {}},
};

TEST_P(AgreedQuantTest, AgreesOnOneQuantization) {
    const agreed_row& row = GetParam();
    zun_test_requant::transform_fixture<zun_nn_graph_transform_input_requant> f;
    if (row.optimization < 0) {
        f.transform.set_compiler_internal(nullptr);
    } else {
        f.compiler.set_internal_value(IXO_CONFIG_OPTIMIZATION, static_cast<uint32_t>(row.optimization));
    }
    const zun_nn_quant untouched = ranged(ZUN_NN_QUANT_TF32, -1.0f, 1.0f);
    zun_nn_quant out_a = untouched;
    zun_nn_quant out_b = untouched;
    ASSERT_EQ(f.transform.agreed_quant(row.a, row.b, row.output, out_a, out_b), row.status);
    if (row.status != ZUN_NN_SUCCESS) {
        EXPECT_EQ(out_a, untouched);
        EXPECT_EQ(out_b, untouched);
        return;
    }
    EXPECT_EQ(out_a, row.out_a);
    EXPECT_EQ(out_b, row.out_b);
    EXPECT_TRUE(out_a.is_signed);
    EXPECT_NE(out_a.encoding.qmin, -out_a.encoding.qmax);  // not symmetric
}

INSTANTIATE_TEST_SUITE_P(Rows, AgreedQuantTest, ::testing::ValuesIn(kAgreedRows), zun_test_row_name());

// The 16-bit grid of [-12.8, 12.7]: step 25.5 / 65535, offset
// round(-12.8 / step) + 32768 = -32896 + 32768 = -128.
TEST(AgreedQuantGolden, WidenedGridOfTheMergedRange) {
    EXPECT_FLOAT_EQ(kMerged16.encoding.scale, 25.5f / 65535.0f);
    EXPECT_EQ(kMerged16.encoding.offset, -128);
}

// ---- the pass ----------------------------------------------------------------

class InputRequantTest : public ::testing::Test {
protected:
    zun_test_requant::transform_fixture<zun_nn_graph_transform_input_requant> f_;
};

TEST_F(InputRequantTest, NameAndInfo) {
    EXPECT_EQ(f_.transform.name(), "input_requant");
    EXPECT_EQ(f_.transform.info(), "adding quantize node to concat & elementwise add/sub inputs to match input size");
}

TEST_F(InputRequantTest, FloatGraphIsLeftAlone) {
    zun_test_graph g = two_input_graph(CONCAT, kStep001, kStep01, kStep01, ZUN_NN_GRAPH_FLOAT);
    ASSERT_TRUE(g);
    EXPECT_TRUE(zun_test_accel::leaves_alone(f_.transform, g));
}

TEST_F(InputRequantTest, GraphWithoutListedNodeIsLeftAlone) {
    zun_test_graph g = zun_test_accel::fixed_point(zun_test_accel::relu_line());
    ASSERT_TRUE(g);
    EXPECT_TRUE(zun_test_accel::leaves_alone(f_.transform, g));
}

TEST_F(InputRequantTest, MatchingInputsGetNoNodeButCountAsChanged) {
    zun_test_graph g = two_input_graph(CONCAT, kStep01, kStep01, kStep01);
    ASSERT_TRUE(g);
    const std::string before = zun_test_snapshot(*g.graph);
    ASSERT_EQ(f_.run(g), ZUN_NN_SUCCESS);
    EXPECT_TRUE(f_.changed);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

// Only the input off the output's record is requantized, onto that record.
TEST_F(InputRequantTest, PositionalOperatorsTakeTheOutputRecord) {
    for (zun_nn_op_type op : {CONCAT, MIN, MAX}) {
        SCOPED_TRACE(zun_test_op_name(op));
        zun_test_graph g = two_input_graph(op, kStep01, kStep001, kStep01);
        ASSERT_TRUE(g);
        f_.changed = false;
        ASSERT_EQ(f_.run(g), ZUN_NN_SUCCESS);
        EXPECT_TRUE(f_.changed);
        EXPECT_EQ(quantize_count(*g.graph), 1u);
        EXPECT_EQ(producer(g, "op", 0), g["a"]);
        EXPECT_TRUE(is_requant(producer(g, "op", 1), "oprequant_before", 1, kStep01));
        EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
    }
}

TEST_F(InputRequantTest, PositionalInputWithoutTensorGivesFive) {
    zun_test_graph g = two_input_graph(CONCAT, kStep01, kStep001, kStep01);
    ASSERT_TRUE(g);
    ASSERT_EQ(g.graph->remove_edge(*g["b"], 0, *g["op"], 1), ZUN_NN_SUCCESS);
    EXPECT_EQ(f_.run(g), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(quantize_count(*g.graph), 0u);
}

// 0.01 and 0.1 at option 0: both operands to TF16 over [-12.8, 12.7].
TEST_F(InputRequantTest, SuperAddOperandsMeetOnTheWidenedMergedGrid) {
    zun_test_graph g = two_input_graph(FUSED_ELEM_ADD, kStep001, kStep01, kStep01);
    ASSERT_TRUE(g);
    ASSERT_EQ(f_.run(g), ZUN_NN_SUCCESS);
    EXPECT_TRUE(f_.changed);
    EXPECT_TRUE(is_requant(producer(g, "op", 0), "oprequant_before", 0, kMerged16));
    EXPECT_TRUE(is_requant(producer(g, "op", 1), "oprequant_before", 1, kMerged16));
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// Option 1: 8 bits over the merged range; operand b already has that record,
// so only a is requantized.
TEST_F(InputRequantTest, OperandAlreadyOnTheAgreedRecordKeepsItsProducer) {
    f_.compiler.set_internal_value(IXO_CONFIG_OPTIMIZATION, 1);
    zun_test_graph g = two_input_graph(FUSED_ELEM_SUB, kStep001, kStep01, kStep01);
    ASSERT_TRUE(g);
    ASSERT_EQ(f_.run(g), ZUN_NN_SUCCESS);
    EXPECT_EQ(quantize_count(*g.graph), 1u);
    EXPECT_TRUE(is_requant(producer(g, "op", 0), "oprequant_before", 0, kMerged8));
    EXPECT_EQ(producer(g, "op", 1), g["b"]);
}

// Equal scales: nothing inserted and nothing rewritten; each operand keeps
// its own record (offsets 0 and 28 on step 0.01).
TEST_F(InputRequantTest, EqualScalesKeepEachOperandsRecord) {
    zun_test_graph g = two_input_graph(FUSED_ELEM_SUB, kStep001, kStep001Shifted, kStep01);
    ASSERT_TRUE(g);
    const std::string before = zun_test_snapshot(*g.graph);
    ASSERT_EQ(f_.run(g), ZUN_NN_SUCCESS);
    EXPECT_TRUE(f_.changed);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
    const zun_nn_quant& b = g["b"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->quantization();
    EXPECT_FLOAT_EQ(b.encoding.fmin, -1.0f);
    EXPECT_FLOAT_EQ(b.encoding.fmax, 1.55f);
    EXPECT_EQ(b.encoding.offset, 28);
}

// The real value an integer stands for on a record.
float real_of(const zun_nn_quant& quant, int q) {
    return static_cast<float>(q + quant.encoding.offset) * quant.encoding.scale;
}

struct operand_row {
    std::string name;
    zun_nn_quant x;
    zun_nn_quant y;
    float x_value;  // a value on x's grid
    float y_value;  // a value on y's grid
};
void PrintTo(const operand_row& row, std::ostream* os) { *os << row.name; }

class SuperAddOperandTest : public ::testing::TestWithParam<operand_row> {
protected:
    zun_test_requant::transform_fixture<zun_nn_graph_transform_input_requant> f_;
};

// The producers' records stay as they were (other consumers read them), both
// operands reach the node on one step, and a value of each operand reads the
// same after its requantize node (within half a step of the agreed grid).
TEST_P(SuperAddOperandTest, OperandsMeetOnOneStepWithoutRewritingProducers) {
    const operand_row& row = GetParam();
    zun_test_graph g = two_input_graph(FUSED_ELEM_ADD, row.x, row.y, row.x);
    ASSERT_TRUE(g);
    ASSERT_EQ(f_.run(g), ZUN_NN_SUCCESS);
    const zun_nn_quant* seen[2] = {};
    const zun_nn_quant* own[2] = {&row.x, &row.y};
    const float values[2] = {row.x_value, row.y_value};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const zun_nn_quant& producer_record = g[i == 0 ? "a" : "b"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->quantization();
        EXPECT_EQ(producer_record.encoding.scale, own[i]->encoding.scale);
        EXPECT_EQ(producer_record.encoding.fmin, own[i]->encoding.fmin);
        EXPECT_EQ(producer_record.encoding.fmax, own[i]->encoding.fmax);
        seen[i] = &g["op"]->get_tensor(ZUN_NN_PORT_INPUT, i)->quantization();
        int q = 0;
        ASSERT_EQ(own[i]->quantize(values[i], q), ZUN_NN_SUCCESS);
        int requantized = 0;
        ASSERT_EQ(seen[i]->quantize(real_of(*own[i], q), requantized), ZUN_NN_SUCCESS);
        EXPECT_NEAR(real_of(*seen[i], requantized), values[i], 0.5f * seen[i]->encoding.scale + 1e-6f * std::fabs(values[i]));
    }
    // One step: within 2^-23 relative to its size.
    EXPECT_LE(std::fabs(seen[0]->encoding.scale - seen[1]->encoding.scale), 1.2e-7f * seen[0]->encoding.scale);
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

const operand_row kOperandRows[] = {
    // Steps 1.22e-7 and 6.1e-8: y once read 2x too large.
    {"Sixteen004And002", ranged(ZUN_NN_QUANT_TF16, -0.004f, 0.004f), ranged(ZUN_NN_QUANT_TF16, -0.002f, 0.002f),
     0.003f, -0.0015f},
    // Steps 200 / 2^32 and 20 / 2^32: y once read 10x too large.
    {"ThirtyTwo100And10", ranged(ZUN_NN_QUANT_TF32, -100.0f, 100.0f), ranged(ZUN_NN_QUANT_TF32, -10.0f, 10.0f),
     75.0f, -7.5f},
    // Step 0.01 on 8 and 16 bits: y's range once shrank to +-1.275.
    {"EightAndSixteenStep001", kStep001, zun_nn_quant(ZUN_NN_QUANT_TF16, 0.01f, 0, true, false), 1.0f, 300.0f},
};

INSTANTIATE_TEST_SUITE_P(Rows, SuperAddOperandTest, ::testing::ValuesIn(kOperandRows), zun_test_row_name());

TEST_F(InputRequantTest, UnsupportedOperandTypesGiveTwo) {
    for (const zun_nn_quant& odd : {typed(ZUN_NN_QUANT_TF64), zun_nn_quant()}) {
        zun_test_graph g = two_input_graph(FUSED_ELEM_ADD, kStep001, odd, kStep01);
        ASSERT_TRUE(g);
        EXPECT_EQ(f_.run(g), ZUN_NN_ERR_UNSUPPORTED);
        EXPECT_EQ(quantize_count(*g.graph), 0u);
    }
}

// Layer norm limits of the accelerator: division shift 24, gamma shift 12
// (8 bits) or 16 (16 bits), reciprocal numerator 40. Gamma [-1, 1] on 16 bits
// steps by 2 / 65535; beta steps by 2^(24 + g - 40) times that.
TEST_F(InputRequantTest, LayerNormGetsSixteenBitGammaAndThirtyTwoBitBeta) {
    struct row {
        zun_nn_quant input;
        float beta_factor;
    };
    for (const row& r : {row{kStep001, 1.0f / 16.0f}, row{ranged(ZUN_NN_QUANT_TF16, -1.0f, 1.0f), 1.0f}}) {
        // Range exactly [-1, 1] (an 8-bit grid of it would move the ends).
        const zun_nn_quant gamma = zun_test_accel::record(ZUN_NN_QUANT_TF8, 2.0f / 255.0f, 0, -1.0f, 1.0f);
        const zun_nn_quant beta = ranged(ZUN_NN_QUANT_TF8, -0.5f, 0.5f);
        zun_test_graph g = zun_test_kit_build({{"x", 0, INPUT_NODE, NOP, desc(r.input)},
                                               {"gamma", 1, CONSTANT_NODE, NOP, desc(gamma)},
                                               {"beta", 2, CONSTANT_NODE, NOP, desc(beta)},
                                               {"ln", 3, OP_NODE, LAYERNORM, desc(r.input)},
                                               {"out", 4, OUTPUT_NODE}},
                                              {{"x", "ln", "out"}}, {{"gamma", 0, "ln", 1}, {"beta", 0, "ln", 2}});
        ASSERT_TRUE(g);
        g.graph->graph_type() = 0;
        ASSERT_EQ(f_.run(g), ZUN_NN_SUCCESS);
        EXPECT_TRUE(f_.changed);
        const zun_nn_quant gamma16 = ranged(ZUN_NN_QUANT_TF16, -1.0f, 1.0f);
        EXPECT_FLOAT_EQ(gamma16.encoding.scale, 2.0f / 65535.0f);
        const zun_nn_quant beta32(ZUN_NN_QUANT_TF32, 2.0f / 65535.0f * r.beta_factor, 0, true, false);
        EXPECT_TRUE(is_requant(producer(g, "ln", 1), "lnrequant_before", 1, gamma16));
        EXPECT_TRUE(is_requant(producer(g, "ln", 2), "lnrequant_before", 2, beta32));
        EXPECT_EQ(producer(g, "ln", 0), g["x"]);
        EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
    }
}


// ---- a per-channel operand (a constant as a host hands it over: its
// per-tensor fields unset) --------------------------------------------------

// Four signed 8-bit channels on axis 3 with these steps (offset 0).
zun_nn_quant per_channel(const std::vector<float>& steps) {
    zun_nn_quant record;
    record.type = ZUN_NN_QUANT_TF8;
    record.per_channel = true;
    record.axis = 3;
    for (float step : steps) {
        record.channel_encodings.push_back(zun_nn_quant(ZUN_NN_QUANT_TF8, step, 0, true, false).encoding);
    }
    return record;
}

// The operands meet on the grid of both ranges together, in either order:
// channel 3 (step 0.04) covers [-5.12, 5.08], an activation on 0.02 [-2.56,
// 2.54], so the 8-bit grid of [-5.12, 5.08] steps by 0.04 (the output's grid
// here). The finest channel step decides the widening at option 0: |0.04 -
// 0.005| / 0.005 = 7 takes 16 bits; |0.04 - 0.01| / 0.01 = 3 keeps 8, both
// where the activation is on 0.04 over that range itself (only the constant
// is re-stored) and where the activation on 0.02 is re-stored too: each
// moves by up to 0.02 on 0.04 (channels 0 to 2 by 0.02, channel 3 not at
// all), 0.04 together, one output step. 0.02 plus a channel-0 value 0.03 is
// 0.05, 1.25 -> 1 output step, while on 0.04 they are 0.04 (0.5 -> 1, half
// away from zero) and 0.04 (0.75 -> 1), 2 steps: one off.
TEST(AgreedQuantPerChannel, ChannelsTogetherGiveTheRangeInEitherOrder) {
    const zun_nn_quant fine = ranged(ZUN_NN_QUANT_TF8, -2.56f, 2.54f);
    const zun_nn_quant merged8 = ranged(ZUN_NN_QUANT_TF8, -5.12f, 5.08f);
    const zun_nn_quant merged16 = ranged(ZUN_NN_QUANT_TF16, -5.12f, 5.08f);
    EXPECT_FLOAT_EQ(merged8.encoding.scale, 0.04f);
    struct row {
        std::vector<float> steps;
        zun_nn_quant activation;
        zun_nn_quant agreed;
    };
    for (const row& r : {row{{0.01f, 0.02f, 0.03f, 0.04f}, merged8, merged8},
                         row{{0.01f, 0.02f, 0.03f, 0.04f}, fine, merged8},
                         row{{0.005f, 0.02f, 0.03f, 0.04f}, merged8, merged16},
                         row{{0.005f, 0.02f, 0.03f, 0.04f}, fine, merged16}}) {
        const zun_nn_quant constant = per_channel(r.steps);
        ASSERT_TRUE(std::isnan(constant.encoding.scale));
        for (const bool constant_first : {true, false}) {
            SCOPED_TRACE(constant_first ? "constant first" : "constant second");
            zun_test_requant::transform_fixture<zun_nn_graph_transform_input_requant> f;
            f.compiler.set_internal_value(IXO_CONFIG_OPTIMIZATION, 0);
            zun_nn_quant out_a;
            zun_nn_quant out_b;
            ASSERT_EQ(constant_first ? f.transform.agreed_quant(constant, r.activation, merged8, out_a, out_b)
                                     : f.transform.agreed_quant(r.activation, constant, merged8, out_a, out_b),
                      ZUN_NN_SUCCESS);
            EXPECT_EQ(out_a, r.agreed);
            EXPECT_EQ(out_b, r.agreed);
            EXPECT_FALSE(out_a.per_channel);
        }
    }
}

// One per-channel record on both inputs (t + t): its channels, on 0.01 to
// 0.04, meet on 0.04 (over channel 3's [-5.12, 5.08]), where each value
// moves by up to 0.02 (channel 0: k x 0.01 is 0.25 k steps, 0.5 from a grid
// point at k = 2; channels 1 and 2 likewise), and the sum by twice that,
// 0.04, as both inputs read the same moved copy. An output on 0.04 keeps 8
// bits; one on 0.03 (0.04 = 1.33 of its steps) takes 16, though one input's
// 0.02 alone would fit.
TEST(AgreedQuantPerChannel, AnOperandReadTwiceMovesTheSumTwice) {
    const zun_nn_quant constant = per_channel({0.01f, 0.02f, 0.03f, 0.04f});
    struct row {
        zun_nn_quant output;
        zun_nn_quant agreed;
    };
    for (const row& r : {row{ranged(ZUN_NN_QUANT_TF8, -5.12f, 5.08f), ranged(ZUN_NN_QUANT_TF8, -5.12f, 5.08f)},
                         row{ranged(ZUN_NN_QUANT_TF8, -3.84f, 3.81f), ranged(ZUN_NN_QUANT_TF16, -5.12f, 5.08f)}}) {
        zun_test_requant::transform_fixture<zun_nn_graph_transform_input_requant> f;
        f.compiler.set_internal_value(IXO_CONFIG_OPTIMIZATION, 0);
        zun_nn_quant out_a;
        zun_nn_quant out_b;
        ASSERT_EQ(f.transform.agreed_quant(constant, constant, r.output, out_a, out_b), ZUN_NN_SUCCESS);
        EXPECT_EQ(out_a, r.agreed) << r.output.encoding.scale;
        EXPECT_EQ(out_b, r.agreed) << r.output.encoding.scale;
    }
}

}  // namespace
