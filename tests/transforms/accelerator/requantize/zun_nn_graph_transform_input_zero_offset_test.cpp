/*
 * Runs the input_zero_offset transform on small two-operand multiply and divide graphs and checks
 * which operands gain a requantizing node in front of them. A table of rows gives the two operand
 * records, the expected status and the record expected on each operand; one parameterized test
 * builds the graph, runs the transform and compares producers. The remaining tests cover the
 * transform's strings, a float graph, an operand without a tensor and the text of refusals. Where
 * the transform fails, the tests also expect that no node was inserted.
 */
#include "transforms/accelerator/requantize/zun_nn_graph_transform_input_zero_offset.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/transforms/accelerator/requantize/zun_test_requant_kit.h"

namespace {

using zun_test_requant::is_requant;
using zun_test_requant::producer;
using zun_test_requant::quantize_count;
using zun_test_requant::two_input_graph;

zun_nn_quant grid(zun_nn_quant_type type, float scale, int offset, bool is_signed = true) {
    return zun_nn_quant(type, scale, offset, is_signed, false);
}

// Both channels carry the same encoding with offset 0, so a refusal of this operand can only come
// from its being per-channel, not from its offset.
zun_nn_quant per_channel_record() {
    zun_nn_quant quant = grid(ZUN_NN_QUANT_TF8, 0.02f, 0);
    quant.per_channel = true;
    quant.axis = 1;
    quant.channel_encodings = {quant.encoding, quant.encoding};
    return quant;
}

struct zero_offset_row {
    std::string name;
    zun_nn_op_type op;
    zun_nn_quant a;
    zun_nn_quant b;
    // What run() must return; the rows that expect an error hold kNone for both operands, as a
    // refusal must not insert anything.
    int status;
    // The record requantized to on each operand; NONE: no node there.
    zun_nn_quant want_a;
    zun_nn_quant want_b;
};
void PrintTo(const zero_offset_row& row, std::ostream* os) { *os << row.name; }

// The test reads "no node" from the type ZUN_NN_QUANT_NONE, so a default record must have that
// type. It must stay defined above kRows, which copies it during initialization.
const zun_nn_quant kNone;

// The target type is one step wider than the widest operand with a nonzero offset, and both
// operands must end up in it. With TF8 at offset -3 and TF16 at offset 5, the second asks for
// TF32, so both go to TF32 in either operand order. A requantized operand keeps its scale and
// signedness and takes offset 0; one already at the target type with offset 0 gets no node.
const zero_offset_row kRows[] = {
    {"EightBitOffsetWidensEveryOperand", FUSED_ELEM_MUL, grid(ZUN_NN_QUANT_TF8, 0.02f, -3),
     grid(ZUN_NN_QUANT_TF8, 0.05f, 0), 0, grid(ZUN_NN_QUANT_TF16, 0.02f, 0), grid(ZUN_NN_QUANT_TF16, 0.05f, 0)},
    {"SixteenBitOffsetAsksForThirtyTwo", FUSED_ELEM_MUL, grid(ZUN_NN_QUANT_TF8, 0.02f, -3),
     grid(ZUN_NN_QUANT_TF16, 0.001f, 5), 0, grid(ZUN_NN_QUANT_TF32, 0.02f, 0), grid(ZUN_NN_QUANT_TF32, 0.001f, 0)},
    {"NarrowOffsetAfterAWideOneKeepsTheTarget", FUSED_ELEM_MUL, grid(ZUN_NN_QUANT_TF16, 0.001f, 5),
     grid(ZUN_NN_QUANT_TF8, 0.02f, -3), 0, grid(ZUN_NN_QUANT_TF32, 0.001f, 0), grid(ZUN_NN_QUANT_TF32, 0.02f, 0)},
    {"OperandOfTheTargetTypeStays", FUSED_ELEM_DIV, grid(ZUN_NN_QUANT_TF16, 0.001f, 0),
     grid(ZUN_NN_QUANT_TF8, 0.02f, 4), 0, kNone, grid(ZUN_NN_QUANT_TF16, 0.02f, 0)},
    {"UnsignedOperandStaysUnsigned", FUSED_ELEM_DIV, grid(ZUN_NN_QUANT_TF8, 0.02f, -128, false),
     grid(ZUN_NN_QUANT_TF16, 0.001f, 0), 0, grid(ZUN_NN_QUANT_TF16, 0.02f, 0, false), kNone},
    {"ZeroOffsetsLeaveTheNodeAlone", FUSED_ELEM_MUL, grid(ZUN_NN_QUANT_TF8, 0.02f, 0),
     grid(ZUN_NN_QUANT_TF16, 0.001f, 0), 0, kNone, kNone},
    {"ThirtyTwoBitOffsetRefused", FUSED_ELEM_MUL, grid(ZUN_NN_QUANT_TF8, 0.02f, -3),
     grid(ZUN_NN_QUANT_TF32, 0.001f, 7), ZUN_NN_ERR_UNSUPPORTED, kNone, kNone},
    {"PerChannelOperandRefused", FUSED_ELEM_DIV, grid(ZUN_NN_QUANT_TF8, 0.02f, -3), per_channel_record(),
     ZUN_NN_ERR_UNSUPPORTED, kNone, kNone},
};

class InputZeroOffsetTest : public ::testing::TestWithParam<zero_offset_row> {
protected:
    zun_test_requant::transform_fixture<zun_nn_graph_transform_input_zero_offset> f_;
};

TEST_P(InputZeroOffsetTest, OperandsEndWithZeroOffsets) {
    const zero_offset_row& row = GetParam();
    zun_test_graph g = two_input_graph(row.op, row.a, row.b, grid(ZUN_NN_QUANT_TF8, 0.1f, 0));
    ASSERT_TRUE(g);
    ASSERT_EQ(f_.run(g), row.status);
    // Refused rows want nothing on either side, so they also require that changed stays false.
    const bool inserts = row.want_a.type != ZUN_NN_QUANT_NONE || row.want_b.type != ZUN_NN_QUANT_NONE;
    EXPECT_EQ(f_.changed, inserts);
    const char* operands[] = {"a", "b"};
    const zun_nn_quant* wanted[] = {&row.want_a, &row.want_b};
    for (int i = 0; i < 2; ++i) {
        if (wanted[i]->type == ZUN_NN_QUANT_NONE) {
            // Without a node in between, the op must still read directly from the original input.
            EXPECT_EQ(producer(g, "op", i), g[operands[i]]) << operands[i];
        } else {
            EXPECT_TRUE(is_requant(producer(g, "op", i), "oprequant_before", i, *wanted[i])) << operands[i];
        }
    }
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

INSTANTIATE_TEST_SUITE_P(Rows, InputZeroOffsetTest, ::testing::ValuesIn(kRows), zun_test_row_name());

TEST(InputZeroOffset, NameAndInfo) {
    zun_test_requant::transform_fixture<zun_nn_graph_transform_input_zero_offset> f;
    EXPECT_EQ(f.transform.name(), "input_zero_offset");
    EXPECT_EQ(f.transform.info(), "enforce zero offset for super elementwise nodes");
}

// The operands match the first table row, which is rewritten there, so only the float graph type
// can keep this one unchanged.
TEST(InputZeroOffset, FloatGraphIsLeftAlone) {
    zun_test_requant::transform_fixture<zun_nn_graph_transform_input_zero_offset> f;
    zun_test_graph g = two_input_graph(FUSED_ELEM_MUL, grid(ZUN_NN_QUANT_TF8, 0.02f, -3),
                                       grid(ZUN_NN_QUANT_TF8, 0.05f, 0), grid(ZUN_NN_QUANT_TF8, 0.1f, 0),
                                       ZUN_NN_GRAPH_FLOAT);
    ASSERT_TRUE(g);
    EXPECT_TRUE(zun_test_accel::leaves_alone(f.transform, g));
}

TEST(InputZeroOffset, OperandWithoutTensorGivesFive) {
    zun_test_requant::transform_fixture<zun_nn_graph_transform_input_zero_offset> f;
    zun_test_graph g = two_input_graph(FUSED_ELEM_MUL, grid(ZUN_NN_QUANT_TF8, 0.02f, -3),
                                       grid(ZUN_NN_QUANT_TF8, 0.05f, 0), grid(ZUN_NN_QUANT_TF8, 0.1f, 0));
    ASSERT_TRUE(g);
    ASSERT_EQ(g.graph->remove_edge(*g["b"], 0, *g["op"], 1), ZUN_NN_SUCCESS);
    EXPECT_EQ(f.run(g), ZUN_NN_ERR_INVALID);
    // Operand a, with offset -3, could be widened on its own; the count of zero shows that the bad
    // second operand is found before a is touched.
    EXPECT_EQ(quantize_count(*g.graph), 0u);
}

// A refused operand is named in the refusal line, with the node and its op.
TEST(InputZeroOffset, RefusalNamesNodeOpAndOperand) {
    struct row {
        zun_nn_op_type op;
        zun_nn_quant b;
        std::string line;
    };
    // Operand a is the same acceptable TF8 record in both rows, so the line must name b:0, the
    // operand that causes the refusal.
    const row rows[] = {
        {FUSED_ELEM_MUL, per_channel_record(),
         "node op (FUSED_ELEM_MUL) refused: operand b:0 has one encoding per channel, and a multiplication or "
         "division reads one scale per operand; give b:0 one per-tensor encoding"},
        {FUSED_ELEM_DIV, grid(ZUN_NN_QUANT_TF32, 0.001f, 7),
         "node op (FUSED_ELEM_DIV) refused: operand b:0 has offset 7, which a multiplication or division reads as "
         "0, and only 8- and 16-bit operands can be widened to offset 0"},
    };
    for (const row& r : rows) {
        // A new fixture for each row keeps the log of one refusal from satisfying the text check
        // of the next.
        zun_test_requant::transform_fixture<zun_nn_graph_transform_input_zero_offset> f;
        zun_test_graph g = two_input_graph(r.op, grid(ZUN_NN_QUANT_TF8, 0.02f, -3), r.b, grid(ZUN_NN_QUANT_TF8, 0.1f, 0));
        ASSERT_TRUE(g);
        EXPECT_EQ(f.run(g), ZUN_NN_ERR_UNSUPPORTED);
        EXPECT_TRUE(zun_test::has_text(f.log, r.line)) << f.log;
        EXPECT_EQ(quantize_count(*g.graph), 0u);
    }
}

}  // namespace
