#include "transforms/accelerator/requantize/zun_nn_graph_transform_qmn_requant.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "ir/nodes/properties/zun_nn_reduce_properties.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/transforms/accelerator/requantize/zun_test_requant_kit.h"

namespace {

using zun_test_requant::consumer;
using zun_test_requant::desc;
using zun_test_requant::is_requant;
using zun_test_requant::producer;
using zun_test_requant::quantize_count;
using zun_test_requant::two_input_graph;

zun_nn_quant grid(zun_nn_quant_type type, float scale, int offset = 0) {
    return zun_nn_quant(type, scale, offset, true, false);
}

const zun_nn_quant kQ20 = grid(ZUN_NN_QUANT_TF32, 9.5367431640625e-07f);
const zun_nn_quant kQ16 = grid(ZUN_NN_QUANT_TF32, 1.52587890625e-05f);
const zun_nn_quant kOut8 = grid(ZUN_NN_QUANT_TF8, 0.01f);

// a -> op -> out, ids 0, 2, 3.
zun_test_graph unary_graph(zun_nn_op_type op, const zun_nn_quant& input, const zun_nn_quant& output) {
    return zun_test_accel::fixed_point(zun_test_kit_build(
        {{"a", 0, INPUT_NODE, NOP, desc(input)}, {"op", 2, OP_NODE, op, desc(output), 1}, {"out", 3, OUTPUT_NODE}},
        {{"a", "op", "out"}}));
}

class QmnRequantTest : public ::testing::Test {
protected:
    // The output of "op" carries `wanted` and hands the former record on
    // through a requantize node.
    void expect_output_retyped(const zun_test_graph& g, const zun_nn_quant& wanted, const zun_nn_quant& former) {
        const zun_nn_tensor* out = zun_test_accel::out0(g, "op");
        EXPECT_EQ(out->quantization(), wanted);
        EXPECT_EQ(out->get_data_type(), wanted.get_data_type());
        EXPECT_TRUE(out->valid_shape());
        EXPECT_TRUE(is_requant(consumer(g, "op", 0), "oprequant_after", 2, former));
    }

    // a -> op, a mean, -> out on the two records, after a run of the
    // transform.
    zun_test_graph transformed_mean(const zun_nn_quant& input, const zun_nn_quant& output) {
        zun_test_graph g = unary_graph(REDUCE, input, output);
        if (g) {
            zun_test_record<zun_nn_reduce_properties>(g, "op")->reduce_type() = 0;
            EXPECT_EQ(f_.run(g), ZUN_NN_SUCCESS);
        }
        return g;
    }

    zun_test_requant::transform_fixture<zun_nn_graph_transform_qmn_requant> f_;
};

TEST_F(QmnRequantTest, NameAndInfo) {
    EXPECT_EQ(f_.transform.name(), "qmn_requant");
    EXPECT_EQ(f_.transform.info(), "adding requantize nodes to ops that require qmn quant");
}

TEST_F(QmnRequantTest, FloatGraphIsLeftAlone) {
    zun_test_graph g = unary_graph(SQRT, kOut8, kOut8);
    ASSERT_TRUE(g);
    g.graph->graph_type() = ZUN_NN_GRAPH_FLOAT;
    EXPECT_TRUE(zun_test_accel::leaves_alone(f_.transform, g));
}

TEST_F(QmnRequantTest, AdditionAlreadyOnQ20IsLeftAlone) {
    zun_test_graph g = two_input_graph(ELEMENTWISE_ADD, kQ20, kQ20, kQ20);
    ASSERT_TRUE(g);
    EXPECT_TRUE(zun_test_accel::leaves_alone(f_.transform, g));
}

TEST_F(QmnRequantTest, SoftwareOperatorsRunOnQ20) {
    for (zun_nn_op_type op : {SQRT, LOG, LOGSOFTMAX}) {
        SCOPED_TRACE(zun_test_op_name(op));
        zun_test_graph g = unary_graph(op, grid(ZUN_NN_QUANT_TF8, 0.02f, -3), kOut8);
        ASSERT_TRUE(g);
        f_.changed = false;
        ASSERT_EQ(f_.run(g), ZUN_NN_SUCCESS);
        EXPECT_TRUE(f_.changed);
        EXPECT_TRUE(is_requant(producer(g, "op", 0), "oprequant_before", 0, kQ20));
        expect_output_retyped(g, kQ20, kOut8);
        EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
    }
}

// The real value `real` read on `quant`'s grid and back.
float through(const zun_nn_quant& quant, float real, int& q) {
    quant.quantize(real, q);
    return (static_cast<float>(q) + static_cast<float>(quant.encoding.offset)) * quant.encoding.scale;
}

// What "out" receives for real inputs x and y of an ELEMENTWISE_ADD, worked
// from the records: each input is read on a's and b's grids and on the grid
// of a QUANTIZE in front of op, the sum on op's output grid and on the grid
// of a QUANTIZE behind it.
int added(const zun_test_graph& g, float x, float y) {
    int q = 0;
    float sum = 0.0f;
    const char* inputs[] = {"a", "b"};
    const float values[] = {x, y};
    for (int i = 0; i < 2; ++i) {
        float v = through(zun_test_accel::out0(g, inputs[i])->quantization(), values[i], q);
        const zun_nn_node* before = producer(g, "op", i);
        if (before != nullptr && before->op_type() == QUANTIZE) {
            v = through(before->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->quantization(), v, q);
        }
        sum += v;
    }
    float v = through(zun_test_accel::out0(g, "op")->quantization(), sum, q);
    const zun_nn_node* after = consumer(g, "op", 0);
    if (after != nullptr && after->op_type() == QUANTIZE) {
        through(after->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->quantization(), v, q);
    }
    return q;
}

// INT16 x and y at 1.0 (+-32768) into an addition whose INT16 output is at
// 2.0 (+-65536): Q20 holds only +-2048, so the operands take the finest
// power of two that holds +-65536, 2^-15; the stored sums are (x + y) / 2.
TEST_F(QmnRequantTest, OperandsBeyondQ20TakeAFormatThatHoldsThem) {
    const zun_nn_quant int16_one = grid(ZUN_NN_QUANT_TF16, 1.0f);
    zun_test_graph g = two_input_graph(ELEMENTWISE_ADD, int16_one, int16_one, grid(ZUN_NN_QUANT_TF16, 2.0f));
    ASSERT_TRUE(g);
    const std::vector<float> x = {-20000, -12000, -9000, -4000};
    const std::vector<float> y = {-17500, -12000, -10500, -5000};
    const std::vector<int> sums = {-18750, -12000, -9750, -4500};
    for (size_t i = 0; i < x.size(); ++i) {
        EXPECT_EQ(added(g, x[i], y[i]), sums[i]) << i;
    }
    ASSERT_EQ(f_.run(g), ZUN_NN_SUCCESS);
    const zun_nn_quant q15 = grid(ZUN_NN_QUANT_TF32, std::ldexp(1.0f, -15));
    EXPECT_TRUE(is_requant(producer(g, "op", 0), "oprequant_before", 0, q15));
    EXPECT_TRUE(is_requant(producer(g, "op", 1), "oprequant_before", 1, q15));
    EXPECT_EQ(zun_test_accel::out0(g, "op")->quantization(), q15);
    for (size_t i = 0; i < x.size(); ++i) {
        EXPECT_EQ(added(g, x[i], y[i]), sums[i]) << i;
    }
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// A log of an INT32 index of step 1 (an arg max's; its record spans 32
// bits, beyond Q20) onto int8 0.0181639 (offset -14): the index keeps 2^0,
// a format that holds its range, and the log writes on Q20, which holds
// its own range (-2.58 .. 2.05). log 3 = 1.098612 is 1151978 steps of Q20
// (1.098612), then 60.48 steps of the output grid, held as 60 (1.089834).
// On the index's 2^0 it was 1, then 55 steps (0.999015): 5 steps off.
TEST_F(QmnRequantTest, LogOfAnIndexWritesOnAFormatOfItsOwnRange) {
    const zun_nn_quant out = grid(ZUN_NN_QUANT_TF8, 0.0181639f, -14);
    zun_test_graph g = unary_graph(LOG, grid(ZUN_NN_QUANT_TF32, 1.0f), out);
    ASSERT_TRUE(g);
    ASSERT_EQ(f_.run(g), ZUN_NN_SUCCESS);
    EXPECT_EQ(producer(g, "op", 0)->name(), "a");
    expect_output_retyped(g, kQ20, out);
    int q = 0;
    const float on_q20 = through(zun_test_accel::out0(g, "op")->quantization(), std::log(3.0f), q);
    EXPECT_EQ(q, 1151978);
    through(out, on_q20, q);
    EXPECT_EQ(q, 60 - out.encoding.offset);
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

TEST_F(QmnRequantTest, PowerTakesItsExponentOnQ16) {
    zun_test_graph g = two_input_graph(POW, kOut8, kOut8, kOut8);
    ASSERT_TRUE(g);
    ASSERT_EQ(f_.run(g), ZUN_NN_SUCCESS);
    EXPECT_TRUE(is_requant(producer(g, "op", 0), "oprequant_before", 0, kQ20));
    EXPECT_TRUE(is_requant(producer(g, "op", 1), "oprequant_before", 1, kQ16));
    expect_output_retyped(g, kQ20, kOut8);
}

// ---- the common width of a product -------------------------------------------

// Eight-bit inputs, 32-bit output: both inputs go to 32 bits with their own
// scales and offsets; the output already is what it must be.
TEST_F(QmnRequantTest, ProductInputsWidenToAThirtyTwoBitOutput) {
    const zun_nn_quant out32 = grid(ZUN_NN_QUANT_TF32, 0.001f);
    zun_test_graph g =
        two_input_graph(ELEMENTWISE_MUL, grid(ZUN_NN_QUANT_TF8, 0.02f, -3), grid(ZUN_NN_QUANT_TF8, 0.05f), out32);
    ASSERT_TRUE(g);
    ASSERT_EQ(f_.run(g), ZUN_NN_SUCCESS);
    EXPECT_TRUE(is_requant(producer(g, "op", 0), "oprequant_before", 0, grid(ZUN_NN_QUANT_TF32, 0.02f, -3)));
    EXPECT_TRUE(is_requant(producer(g, "op", 1), "oprequant_before", 1, grid(ZUN_NN_QUANT_TF32, 0.05f)));
    EXPECT_EQ(zun_test_accel::out0(g, "op")->quantization(), out32);
    EXPECT_EQ(consumer(g, "op", 0), g["out"]);
}

// A 16-bit input wider than the 8-bit output: input 1 and the output are
// rebuilt on 16 bits; input 0 already is.
TEST_F(QmnRequantTest, WiderInputSetsTheProductsWidth) {
    const zun_nn_quant a16 = grid(ZUN_NN_QUANT_TF16, 0.001f);
    zun_test_graph g = two_input_graph(ELEMENTWISE_MUL, a16, grid(ZUN_NN_QUANT_TF8, 0.02f, -3), kOut8);
    ASSERT_TRUE(g);
    ASSERT_EQ(f_.run(g), ZUN_NN_SUCCESS);
    EXPECT_EQ(producer(g, "op", 0), g["a"]);
    EXPECT_TRUE(is_requant(producer(g, "op", 1), "oprequant_before", 1, grid(ZUN_NN_QUANT_TF16, 0.02f, -3)));
    expect_output_retyped(g, grid(ZUN_NN_QUANT_TF16, 0.01f), kOut8);
}

TEST_F(QmnRequantTest, EqualWidthsLeaveTheProductAlone) {
    zun_test_graph g =
        two_input_graph(ELEMENTWISE_MUL, grid(ZUN_NN_QUANT_TF8, 0.02f, -3), grid(ZUN_NN_QUANT_TF8, 0.05f), kOut8);
    ASSERT_TRUE(g);
    EXPECT_TRUE(zun_test_accel::leaves_alone(f_.transform, g));
}

TEST_F(QmnRequantTest, UnquantizedProductInputGivesSix) {
    zun_test_graph g = two_input_graph(ELEMENTWISE_MUL, grid(ZUN_NN_QUANT_TF8, 0.02f), zun_nn_quant(), kOut8);
    ASSERT_TRUE(g);
    EXPECT_EQ(f_.run(g), ZUN_NN_ERR_NAN);
    EXPECT_TRUE(zun_test::has_text(f_.log, "Missing quantization on input to node : op")) << f_.log;
    EXPECT_EQ(quantize_count(*g.graph), 0u);
}

// ---- reductions ------------------------------------------------------------------

struct reduce_row {
    std::string name;
    int32_t kind;
    float input_scale;
    zun_nn_quant input;   // required on the input
    zun_nn_quant output;  // required on the output
};
void PrintTo(const reduce_row& row, std::ostream* os) { *os << row.name; }

const reduce_row kReduceRows[] = {
    {"Kind6OnQ20", 6, 0.003f, kQ20, kQ20},
    {"Kind7OnQ20", 7, 0.003f, kQ20, kQ20},
    // The mean: the input step's exponent rounded up, plus 8 guard bits.
    // log2(1 / 0.003) = 8.38 -> 9, + 8: 2^-17 (the widest range, 1.28 of
    // the output, stays far inside 32 bits).
    {"Kind0GuardBitsBelowOne", 0, 0.003f, grid(ZUN_NN_QUANT_TF32, std::ldexp(1.0f, -17)),
     grid(ZUN_NN_QUANT_TF32, std::ldexp(1.0f, -17))},
    // log2(1 / 3) = -1.58 -> -1, + 8: 2^-7 (384 x 128 fits).
    {"Kind0GuardBitsAboveOne", 0, 3.0f, grid(ZUN_NN_QUANT_TF32, 1.0f / 128.0f),
     grid(ZUN_NN_QUANT_TF32, 1.0f / 128.0f)},
    // log2(400) = 8.64 -> 9; log2(0.4) = -1.32 -> -1 (up, never nearest).
    {"Kind0RoundsUpBelowOne", 0, 0.0025f, grid(ZUN_NN_QUANT_TF32, std::ldexp(1.0f, -17)),
     grid(ZUN_NN_QUANT_TF32, std::ldexp(1.0f, -17))},
    {"Kind0RoundsUpAboveOne", 0, 2.5f, grid(ZUN_NN_QUANT_TF32, 1.0f / 128.0f), grid(ZUN_NN_QUANT_TF32, 1.0f / 128.0f)},
    {"OtherKindsKeepTheirScales", 2, 0.003f, grid(ZUN_NN_QUANT_TF32, 0.003f), grid(ZUN_NN_QUANT_TF32, 0.01f)},
};

class QmnReduceTest : public QmnRequantTest, public ::testing::WithParamInterface<reduce_row> {};

TEST_P(QmnReduceTest, ReductionGetsItsRequirement) {
    const reduce_row& row = GetParam();
    zun_test_graph g = unary_graph(REDUCE, grid(ZUN_NN_QUANT_TF8, row.input_scale), kOut8);
    ASSERT_TRUE(g);
    zun_test_record<zun_nn_reduce_properties>(g, "op")->reduce_type() = row.kind;
    ASSERT_EQ(f_.run(g), ZUN_NN_SUCCESS);
    EXPECT_TRUE(f_.changed);
    EXPECT_TRUE(is_requant(producer(g, "op", 0), "oprequant_before", 0, row.input));
    expect_output_retyped(g, row.output, kOut8);
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

INSTANTIATE_TEST_SUITE_P(Rows, QmnReduceTest, ::testing::ValuesIn(kReduceRows), zun_test_row_name());

// Kinds 6 and 7 and the power take their Q format from their ranges, as
// the other software operators do: an INT16 input and output at 0.5 hold
// -16384 .. 16383.5, beyond Q20's 2048 (5000 would read 2048); the finest
// power of two that holds 16384 on 32 bits is 2^31 / 2^14 = 2^17.
TEST_F(QmnRequantTest, ReductionsBeyondQ20TakeAFormatThatHoldsThem) {
    const zun_nn_quant int16_half = grid(ZUN_NN_QUANT_TF16, 0.5f);
    const zun_nn_quant q17 = grid(ZUN_NN_QUANT_TF32, std::ldexp(1.0f, -17));
    for (int32_t kind : {6, 7}) {
        SCOPED_TRACE(kind);
        zun_test_graph g = unary_graph(REDUCE, int16_half, int16_half);
        ASSERT_TRUE(g);
        zun_test_record<zun_nn_reduce_properties>(g, "op")->reduce_type() = kind;
        ASSERT_EQ(f_.run(g), ZUN_NN_SUCCESS);
        EXPECT_TRUE(is_requant(producer(g, "op", 0), "oprequant_before", 0, q17));
        expect_output_retyped(g, q17, int16_half);
        int q = 0;
        ASSERT_EQ(q17.quantize(5000.0f, q), ZUN_NN_SUCCESS);
        EXPECT_EQ(q, 5000 * 131072);
    }
}

// A power whose INT16 output at 1.0 reaches 32768 (100 squared is 10000):
// base and output share 2^31 / 2^15 = 2^-16; the exponent keeps Q16.
TEST_F(QmnRequantTest, PowerBeyondQ20TakesAFormatFromBaseAndOutput) {
    const zun_nn_quant base = grid(ZUN_NN_QUANT_TF16, 0.01f);
    const zun_nn_quant out16 = grid(ZUN_NN_QUANT_TF16, 1.0f);
    zun_test_graph g = two_input_graph(POW, base, grid(ZUN_NN_QUANT_TF8, 0.05f), out16);
    ASSERT_TRUE(g);
    ASSERT_EQ(f_.run(g), ZUN_NN_SUCCESS);
    const zun_nn_quant q16 = grid(ZUN_NN_QUANT_TF32, std::ldexp(1.0f, -16));
    EXPECT_TRUE(is_requant(producer(g, "op", 0), "oprequant_before", 0, q16));
    EXPECT_TRUE(is_requant(producer(g, "op", 1), "oprequant_before", 1, kQ16));
    expect_output_retyped(g, q16, out16);
}

// A mean of an INT8 input at step 0.1: 2^-(4 + 8) = 2^-12. 0.3 stores
// round(0.3 x 4096) = 1229 and reads 0.30005, where the nearest power
// 0.125 read 0.25, five output steps of 0.01 away.
TEST_F(QmnRequantTest, MeanKeepsTheInputGrid) {
    zun_test_graph g = transformed_mean(grid(ZUN_NN_QUANT_TF8, 0.1f), kOut8);
    ASSERT_TRUE(g);
    const zun_nn_quant q12 = grid(ZUN_NN_QUANT_TF32, 1.0f / 4096.0f);
    EXPECT_TRUE(is_requant(producer(g, "op", 0), "oprequant_before", 0, q12));
    int q = 0;
    ASSERT_EQ(q12.quantize(0.3f, q), ZUN_NN_SUCCESS);
    EXPECT_EQ(q, 1229);
    EXPECT_NEAR(static_cast<double>(q) / 4096.0, 0.3, 0.001);
}

// Guard bits give way where the input's range would leave 32 bits: an
// INT32 input at 1.0 holds up to 2^31, so 2^-(0 + 8) becomes the coarser
// 2^1 (2^31 x 2^-1 stays below 2^31 - 1 only from there).
TEST_F(QmnRequantTest, MeanGuardBitsStayWithin32Bits) {
    zun_test_graph g = transformed_mean(grid(ZUN_NN_QUANT_TF32, 1.0f), kOut8);
    ASSERT_TRUE(g);
    EXPECT_TRUE(is_requant(producer(g, "op", 0), "oprequant_before", 0, grid(ZUN_NN_QUANT_TF32, 2.0f)));
}

// Only the input's range bounds the sum. An output kept in 32 bits on its
// own step of 0.05 spans 2^31 x 0.05 = 1.07e8, which would have left
// floor(log2(2^31 / 1.07e8)) = 4 bits, steps of 0.0625, coarser than the
// output's own; the INT8 input at 0.1 (12.8 at most) keeps 2^-(4 + 8).
TEST_F(QmnRequantTest, MeanGuardBitsFollowTheInputRangeAlone) {
    const zun_nn_quant wide = grid(ZUN_NN_QUANT_TF32, 0.05f);
    zun_test_graph g = transformed_mean(grid(ZUN_NN_QUANT_TF8, 0.1f), wide);
    ASSERT_TRUE(g);
    const zun_nn_quant q12 = grid(ZUN_NN_QUANT_TF32, 1.0f / 4096.0f);
    EXPECT_TRUE(is_requant(producer(g, "op", 0), "oprequant_before", 0, q12));
    expect_output_retyped(g, q12, wide);
}

// Scales without a finite positive reciprocal have no logarithm to round.
TEST_F(QmnRequantTest, NearestPowerOfUnusableScaleGivesSix) {
    for (float scale : {0.0f, -0.5f, std::numeric_limits<float>::quiet_NaN(), 1e-39f}) {
        SCOPED_TRACE(scale);
        zun_test_graph g = unary_graph(REDUCE, grid(ZUN_NN_QUANT_TF8, 0.1f), kOut8);
        ASSERT_TRUE(g);
        g["a"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->quantization().encoding.scale = scale;
        const std::string before = zun_test_snapshot(*g.graph);
        EXPECT_EQ(f_.run(g), ZUN_NN_ERR_NAN);
        EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
    }
}

// ---- single operations -----------------------------------------------------------

TEST_F(QmnRequantTest, RequirementOfAnotherLengthGivesFive) {
    zun_test_graph g = two_input_graph(ELEMENTWISE_ADD, kOut8, kOut8, kOut8);
    ASSERT_TRUE(g);
    bool changed = false;
    EXPECT_EQ(f_.transform.handle_op_quant_limitation(*g.graph, *g["op"], {kQ20}, {kQ20}, changed),
              ZUN_NN_ERR_INVALID);
    EXPECT_EQ(f_.transform.handle_op_quant_limitation(*g.graph, *g["op"], {kQ20, kQ20}, {}, changed),
              ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(changed);
    EXPECT_EQ(quantize_count(*g.graph), 0u);
}

TEST_F(QmnRequantTest, WithoutCompilerGivesFive) {
    f_.transform.set_compiler_internal(nullptr);
    zun_test_graph g = unary_graph(SQRT, kOut8, kOut8);
    ASSERT_TRUE(g);
    EXPECT_EQ(f_.run(g), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(quantize_count(*g.graph), 0u);
}

TEST_F(QmnRequantTest, ReduceHandlerIgnoresOtherOperators) {
    zun_test_graph g = unary_graph(SQRT, kOut8, kOut8);
    ASSERT_TRUE(g);
    bool changed = false;
    EXPECT_EQ(f_.transform.handle_op_reduce(*g.graph, *g["op"], changed), ZUN_NN_SUCCESS);
    EXPECT_FALSE(changed);
}

// Widest range over input [-4, 4] and output [-1, 2]: 4. On 8 bits
// floor(log2(127 / 4)) = floor(4.99) = 4, so 2^-4.
TEST_F(QmnRequantTest, OptimalQuantCoversEveryPort) {
    const zun_nn_quant input = zun_test_accel::record(ZUN_NN_QUANT_TF8, 8.0f / 255.0f, 0, -4.0f, 4.0f);
    const zun_nn_quant output = zun_test_accel::record(ZUN_NN_QUANT_TF8, 3.0f / 255.0f, 0, -1.0f, 2.0f);
    zun_test_graph g = unary_graph(SQRT, input, output);
    ASSERT_TRUE(g);
    zun_nn_quant quant = grid(ZUN_NN_QUANT_TF8, 0.3f, 5);
    ASSERT_EQ(f_.transform.get_optimal_quant(*g["op"], quant), ZUN_NN_SUCCESS);
    EXPECT_EQ(quant, grid(ZUN_NN_QUANT_TF8, 0.0625f));

    ASSERT_EQ(g.graph->remove_edge(*g["a"], 0, *g["op"], 0), ZUN_NN_SUCCESS);
    EXPECT_EQ(f_.transform.get_optimal_quant(*g["op"], quant), ZUN_NN_ERR_INVALID);
}

}  // namespace
