/*
 * Exercises helpers that read a tensor's first element as an integer or float, clamp 64-bit values
 * to int32, remove a node by joining its neighbours, and decide whether one quantization grid lies
 * wholly on another. The reader tests lend a local byte vector to a tensor as its storage, so the
 * vector must stay alive during the read, and the size passed along decides where the block ends.
 * Failures are reported through status codes, and the tests also check what must stay untouched
 * after one.
 */
#include "transforms/accelerator/zun_nn_accel_transform_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_graph_kit.h"
#include "tests/common/zun_test_tensors.h"
#include "transforms/generic/zun_nn_transform_helper.h"

namespace {

using util = zun_nn_accel_transform_util;

// The first element of a block, little-endian, by data type.
struct integer_row {
    // One block of bytes and the result of reading it. The length of `bytes` is also the block's
    // size, and `value` counts only when `status` is success.
    std::string name;
    zun_nn_data_type type;
    std::vector<uint8_t> bytes;
    int status;
    int64_t value;
};
void PrintTo(const integer_row& row, std::ostream* os) { *os << row.name; }

class ReadFirstIntegerTest : public ::testing::TestWithParam<integer_row> {};

TEST_P(ReadFirstIntegerTest, ReadsWithinTheBlock) {
    const integer_row& row = GetParam();
    zun_test::tensor_ptr t = zun_test::make_empty_tensor(row.type, {1});
    // Copied because the row is const and the tensor borrows the memory instead of owning it; the
    // copy lives until the test ends.
    std::vector<uint8_t> bytes = row.bytes;
    zun_test::borrow_storage(*t, bytes, 0, static_cast<uint32_t>(bytes.size()));
    // No row expects -77, so finding it after a failed read proves that the output argument was
    // not written.
    int64_t value = -77;
    EXPECT_EQ(util::read_first_integer(*t, value), row.status);
    EXPECT_EQ(value, row.status == ZUN_NN_SUCCESS ? row.value : -77);
}

// The rows cover sign and byte order: 0x80 is -128 as INT8 and 128 as UINT8, and the bytes 00 80
// form 0x8000, which is -32768 as INT16. The low four bits of 0xF8 are 8, or -8 as a signed 4-bit
// number. Three bytes are too few for an INT32 and give INVALID, while INT64 and float are refused
// for their type although their blocks are long enough.
INSTANTIATE_TEST_SUITE_P(
    Rows, ReadFirstIntegerTest,
    ::testing::Values(integer_row{"int8", ZUN_NN_INT8, {0x80, 0x7F}, ZUN_NN_SUCCESS, -128},
                      integer_row{"uint8", ZUN_NN_UINT8, {0x80}, ZUN_NN_SUCCESS, 128},
                      integer_row{"int4", ZUN_NN_INT4, {0xF8}, ZUN_NN_SUCCESS, -8},
                      integer_row{"uint4", ZUN_NN_UINT4, {0x0F}, ZUN_NN_SUCCESS, 15},
                      integer_row{"int16", ZUN_NN_INT16, {0x00, 0x80}, ZUN_NN_SUCCESS, -32768},
                      integer_row{"uint16", ZUN_NN_UINT16, {0xFF, 0xFF}, ZUN_NN_SUCCESS, 65535},
                      integer_row{"int32", ZUN_NN_INT32, {0xFE, 0xFF, 0xFF, 0xFF}, ZUN_NN_SUCCESS, -2},
                      integer_row{"uint32", ZUN_NN_UINT32, {0x00, 0x00, 0x00, 0x80}, ZUN_NN_SUCCESS, 2147483648},
                      integer_row{"int32_short_block", ZUN_NN_INT32, {0x01, 0x00, 0x00}, ZUN_NN_ERR_INVALID, 0},
                      integer_row{"no_data", ZUN_NN_INT8, {}, ZUN_NN_ERR_INVALID, 0},
                      integer_row{"int64", ZUN_NN_INT64, std::vector<uint8_t>(8, 0), ZUN_NN_ERR_UNSUPPORTED, 0},
                      integer_row{"float", ZUN_NN_FLOAT32, std::vector<uint8_t>(4, 0), ZUN_NN_ERR_UNSUPPORTED, 0}),
    [](const ::testing::TestParamInfo<integer_row>& info) { return info.param.name; });

TEST(ReadFirstFloatTest, FloatOnlyAndWithinTheBlock) {
    // Read little-endian this is 0xBF400000: sign bit set, exponent -1 and significand 1.5, hence
    // -1.5 x 0.5.
    std::vector<uint8_t> bytes = {0x00, 0x00, 0x40, 0xBF};  // -0.75
    zun_test::tensor_ptr t = zun_test::make_empty_tensor(ZUN_NN_FLOAT32, {1});
    zun_test::borrow_storage(*t, bytes, 0, 4);
    float value = 0.0f;
    EXPECT_EQ(util::read_first_float(*t, value), ZUN_NN_SUCCESS);
    EXPECT_EQ(value, -0.75f);
    // The same tensor now ends one byte short of a float.
    zun_test::borrow_storage(*t, bytes, 0, 3);
    EXPECT_EQ(util::read_first_float(*t, value), ZUN_NN_ERR_INVALID);
    // All four bytes are present here, so the error comes from the type and not from the size.
    zun_test::tensor_ptr i = zun_test::make_empty_tensor(ZUN_NN_INT32, {1});
    zun_test::borrow_storage(*i, bytes, 0, 4);
    EXPECT_EQ(util::read_first_float(*i, value), ZUN_NN_ERR_UNSUPPORTED);
}

// 2^40 lies far outside the int32 range, where a plain narrowing cast would lose the high bits; -5
// fits and passes through unchanged.
TEST(SaturateInt32Test, ClampsToTheInt32Range) {
    EXPECT_EQ(util::saturate_int32(int64_t{1} << 40), std::numeric_limits<int32_t>::max());
    EXPECT_EQ(util::saturate_int32(-(int64_t{1} << 40)), std::numeric_limits<int32_t>::min());
    EXPECT_EQ(util::saturate_int32(-5), -5);
}

// A refused bypass leaves the node where it is, so its consumers keep their
// producer.
TEST(BypassAndRemoveTest, RefusedBypassRemovesNothing) {
    // The addition has two producers, so no single one can take over its consumer and the bypass
    // is refused.
    zun_test_graph g = zun_test_kit_build(
        {{"a", 0, INPUT_NODE}, {"b", 1, INPUT_NODE}, {"add", 2, OP_NODE, ELEMENTWISE_ADD}, {"out", 3, OUTPUT_NODE}},
        {{"a", "add", "out"}}, {{"b", 0, "add", 1}});
    ASSERT_TRUE(g);
    const std::string before = zun_test_snapshot(*g.graph);
    EXPECT_EQ(zun_nn_transform_helper::bypass_and_remove(*g.graph, *g["add"]), ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));

    // With one producer and one consumer the bypass works: removing r must leave a feeding out
    // directly, as the only edge.
    zun_test_graph line = zun_test_kit_build({{"a", 0, INPUT_NODE}, {"r", 1, OP_NODE, RELU}, {"out", 2, OUTPUT_NODE}},
                                             {{"a", "r", "out"}});
    ASSERT_TRUE(line);
    EXPECT_EQ(zun_nn_transform_helper::bypass_and_remove(*line.graph, *line["r"]), ZUN_NN_SUCCESS);
    EXPECT_EQ(zun_test_edges(*line.graph), (std::vector<std::string>{"a:0->out:0"}));
    EXPECT_EQ(zun_test_graph_faults(*line.graph), "");
}

// Whether requantizing from `inner`'s grid onto `outer`'s rounds nothing.
struct grid_row {
    // A pair of grids, target first: `holds` is true when every value on `inner` is also a value
    // on `outer`.
    std::string name;
    zun_nn_quant outer;
    zun_nn_quant inner;
    bool holds;
};
void PrintTo(const grid_row& row, std::ostream* os) { *os << row.name; }

zun_nn_quant on(float scale, int offset = 0) { return zun_nn_quant(ZUN_NN_QUANT_TF16, scale, offset, true, false); }

// Both channels repeat the tensor's own encoding, so when such a grid is refused the cause is the
// per-channel flag and not a difference in step.
zun_nn_quant per_channel(float scale) {
    zun_nn_quant q = on(scale);
    q.per_channel = true;
    q.channel_encodings = {q.encoding, q.encoding};
    return q;
}

class GridHoldsTest : public ::testing::TestWithParam<grid_row> {};

TEST_P(GridHoldsTest, OnlyWhereTheInnerStepIsAWholeMultipleOfTheOuter) {
    const grid_row& row = GetParam();
    EXPECT_EQ(util::grid_holds(row.outer, row.inner), row.holds);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, GridHoldsTest,
    ::testing::Values(
        // Offsets move each grid by whole steps of its own: 0.05 x (k + 3)
        // lies on 0.05 x (j - 7).
        grid_row{"same_step_other_offset", on(0.05f, -7), on(0.05f, 3), true},
        // 2^-5 is 32 steps of 2^-10.
        grid_row{"inner_32_outer_steps", on(std::ldexp(1.0f, -10)), on(std::ldexp(1.0f, -5)), true},
        // 0.3f / 0.1f is 2.9999999 in float: three steps all the same.
        grid_row{"three_steps_up_to_float_rounding", on(0.1f), on(0.3f), true},
        // 0.01 on 3.0 rounds: 0.01 -> 0.
        grid_row{"outer_coarser", on(3.0f), on(0.01f), false},
        // 0.15 is 1.5 steps of 0.1.
        grid_row{"one_and_a_half_steps", on(0.1f), on(0.15f), false},
        // A step so much finer that its ratio rounds to 0 steps still rounds.
        grid_row{"inner_far_finer", on(0.05f), on(1e-9f), false},
        grid_row{"outer_unquantized", zun_nn_quant(), on(0.05f), false},
        grid_row{"inner_unquantized", on(0.05f), zun_nn_quant(), false},
        grid_row{"outer_per_channel", per_channel(0.05f), on(0.05f), false},
        grid_row{"inner_per_channel", on(0.05f), per_channel(0.05f), false}),
    [](const ::testing::TestParamInfo<grid_row>& info) { return info.param.name; });

}  // namespace
