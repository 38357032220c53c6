/*
 * Checks a pair of inverse steps: one regroups a row-major matrix into blocks taken across groups
 * of rows, the other puts the rows back. A typical case builds a step for a given group shape,
 * wraps a byte vector as a buffer, calls process and compares the step's output with literal bytes
 * or with interleave_oracle. The buffer's interleaved mark links the two steps: the first sets it
 * when it has really reordered the bytes, and the second copies a buffer that comes without it.
 * Refusals run through both steps from one table, and a grid of sizes proves that the second step
 * undoes the first.
 */
#include "weight_format/steps/ixo_data_format_interleave.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ir/zun_nn_status.h"
#include "tests/common/zun_nn_op_node_test_util.h"
#include "tests/common/zun_test_format_buffers.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/weight_format/steps/ixo_interleave_test_util.h"
#include "weight_format/steps/ixo_data_format_deinterleave.h"

namespace {

using zun_test::bytes_t;

// Logs are compared as whole strings, so the two line breaks at the end are part of what is
// expected.
constexpr char kWarning[] =
    "WARNING: ixo_data_format_interleave: buffer cannot be interleaved. proceeding with original buffer.\n\n";

// Every test checks the returned pointer for null before using the step.
std::unique_ptr<ixo_data_format_interleave> interleaver(int r, int c) {
    return grouped_step<ixo_data_format_interleave>(IXO_DATA_FORMAT_INTERLEAVE, r, c);
}

std::unique_ptr<ixo_data_format_deinterleave> deinterleaver(int r, int c) {
    return grouped_step<ixo_data_format_deinterleave>(IXO_DATA_FORMAT_DEINTERLEAVE, r, c);
}

// Runs `step` on `in`, returning the status and what it logged at warning level.
std::string run_logged(ixo_data_format& step, const ixo_data_format_buffer& in, int& status) {
    // The status leaves through the reference because the return value is the log. A test that
    // expects an empty string therefore also proves that no warning was given.
    return zun_test::captured_log([&] { status = step.process(in); }, zun_nn_logging::LEVEL_WARNING);
}

TEST(IxoDataFormatInterleave, ThreeByFiveInGroupsOfTwoRowsAndTwoColumns) {
    auto step = interleaver(2, 2);
    ASSERT_NE(step, nullptr);
    bytes_t bytes = {0x00, 0x01, 0x02, 0x03, 0x04,   // row 0
                     0x10, 0x11, 0x12, 0x13, 0x14,   // row 1
                     0x20, 0x21, 0x22, 0x23, 0x24};  // row 2
    ixo_data_format_buffer in = zun_test::borrow_buffer(bytes, {3, 5});
    // Neither field affects the order of the bytes. They are set here so that the checks at the
    // end can show the header passing through the step.
    in.is_signed = true;
    in.sliced = IXO_BUFFER_SLICED_CSL;
    int status = -1;
    EXPECT_EQ(run_logged(*step, in, status), "");
    ASSERT_EQ(status, ZUN_NN_SUCCESS);
    const ixo_data_format_buffer out = zun_test::output_of(*step);
    // Rows 0 and 1 form the only full group. Its first block gives 00 01 then 10 11, the second 02
    // 03 then 12 13, and the fifth column is left as a block one column wide, 04 then 14. Row 2
    // cannot fill a group, so it follows in its own order.
    EXPECT_EQ(zun_test::bytes_of(out), (bytes_t{0x00, 0x01, 0x10, 0x11, 0x02, 0x03, 0x12, 0x13, 0x04, 0x14,  //
                                                0x20, 0x21, 0x22, 0x23, 0x24}));
    EXPECT_TRUE(out.interleaved);
    EXPECT_EQ(out.len, 15u);
    EXPECT_EQ(out.shape, (std::vector<int32_t>{3, 5}));
    EXPECT_TRUE(out.is_signed);
    EXPECT_EQ(out.sliced, IXO_BUFFER_SLICED_CSL);
}

// Matrices the interleave leaves as they are.
struct unchanged_row {
    const char* name;
    int rows, cols, r, c, elem_size;
    bool marked;  // the input's interleaved mark, kept
    // False for one-by-one groups: there the regrouped order equals the row-major order, so the
    // plain copy is the right result and nothing is logged.
    bool warned;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// struct it prints.
void PrintTo(const unchanged_row& row, std::ostream* os) { *os << row.name; }

class IxoDataFormatInterleaveUnchanged : public ::testing::TestWithParam<unchanged_row> {};

// A matrix that cannot be interleaved is no error: the step succeeds, copies the bytes and neither
// sets nor clears the mark. A mark set here by mistake would make the deinterleave step rearrange
// bytes that were never regrouped.
TEST_P(IxoDataFormatInterleaveUnchanged, CopiesTheBytesAndKeepsTheMark) {
    const unchanged_row& row = GetParam();
    auto step = interleaver(row.r, row.c);
    ASSERT_NE(step, nullptr);
    // Elements of no bytes still come with a byte, so that there is data.
    const int bytes_per_element = row.elem_size > 0 ? row.elem_size : 1;
    bytes_t bytes = zun_test::varied_bytes(static_cast<size_t>(row.rows * row.cols * bytes_per_element));
    // The buffer gets the row's own element size, 0 included; only the size of the backing bytes
    // was raised to one per element.
    ixo_data_format_buffer in = zun_test::borrow_buffer(bytes, {row.rows, row.cols}, row.elem_size);
    in.interleaved = row.marked;
    int status = -1;
    const std::string log = run_logged(*step, in, status);
    ASSERT_EQ(status, ZUN_NN_SUCCESS);
    EXPECT_EQ(log, row.warned ? kWarning : "");
    const ixo_data_format_buffer out = zun_test::output_of(*step);
    EXPECT_EQ(zun_test::bytes_of(out), bytes);
    EXPECT_EQ(out.interleaved, row.marked);
}

// With 8 columns and blocks of 8 there is a single block per group, so regrouping would change
// nothing, yet this case warns while one-by-one groups do not. The two marked rows repeat an
// unmarked situation to show that the mark is kept in both branches.
INSTANTIATE_TEST_SUITE_P(Cases, IxoDataFormatInterleaveUnchanged,
                         ::testing::Values(unchanged_row{"block_as_wide_as_the_matrix_8x8", 8, 8, 8, 8, 1, false, true},
                                           unchanged_row{"block_as_wide_as_the_matrix_marked", 8, 8, 8, 8, 1, true,
                                                         true},
                                           unchanged_row{"fewer_rows_than_a_group", 3, 16, 4, 8, 2, false, true},
                                           unchanged_row{"element_size_4", 16, 16, 2, 2, 4, false, true},
                                           unchanged_row{"element_size_0", 16, 16, 2, 2, 0, false, true},
                                           unchanged_row{"one_by_one_groups", 5, 7, 1, 1, 1, false, false},
                                           unchanged_row{"one_by_one_groups_marked", 5, 7, 1, 1, 2, true, false}),
                         zun_test_row_name());

// Four rows split evenly into two groups, so no leftover row remains to be copied. The matrix
// takes 12 of the 17 bytes, and the last 5 come out as zeros although the input had other data
// there; the output length still counts them.
TEST(IxoDataFormatInterleave, BytesPastTheMatrixStayZeroWhenTheGroupsAreFull) {
    auto step = interleaver(2, 2);
    ASSERT_NE(step, nullptr);
    bytes_t bytes = zun_test::varied_bytes(4 * 3 + 5);
    ASSERT_EQ(step->process(zun_test::borrow_buffer(bytes, {4, 3})), ZUN_NN_SUCCESS);
    const bytes_t out = zun_test::bytes_of(zun_test::output_of(*step));
    ASSERT_EQ(out.size(), bytes.size());
    EXPECT_EQ(out, interleave_oracle(bytes, 4, 3, 2, 2, 1));
    EXPECT_EQ(bytes_t(out.begin() + 12, out.end()), bytes_t(5, 0));
}

// The counterpart of the full-group case: one leftover row makes the step copy everything from
// that row to the end. The group fills 2 * 3 = 6 bytes, so the 3 bytes of the last row and the 4
// bytes past the matrix keep their places from offset 6 on.
TEST(IxoDataFormatInterleave, LeftoverRowsAndBytesPastTheMatrixFollowUnchanged) {
    auto step = interleaver(2, 2);
    ASSERT_NE(step, nullptr);
    bytes_t bytes = zun_test::varied_bytes(3 * 3 + 4);
    ASSERT_EQ(step->process(zun_test::borrow_buffer(bytes, {3, 3})), ZUN_NN_SUCCESS);
    const bytes_t out = zun_test::bytes_of(zun_test::output_of(*step));
    EXPECT_EQ(out, interleave_oracle(bytes, 3, 3, 2, 2, 1));
    EXPECT_EQ(bytes_t(out.begin() + 6, out.end()), bytes_t(bytes.begin() + 6, bytes.end()));
}

// Both dimensions leave a remainder: 37 rows give four groups of 8 and 5 leftover rows, and 29
// columns give three blocks of 8 and one of 5. Two-byte elements also show that the bytes of an
// element stay together.
TEST(IxoDataFormatInterleave, LargeSixteenBitMatrixFollowsTheFormula) {
    auto step = interleaver(8, 8);
    ASSERT_NE(step, nullptr);
    bytes_t bytes = zun_test::varied_bytes(37 * 29 * 2);
    ixo_data_format_buffer in = zun_test::borrow_buffer(bytes, {37, 29}, 2, 16);
    ASSERT_EQ(step->process(in), ZUN_NN_SUCCESS);
    EXPECT_EQ(zun_test::bytes_of(zun_test::output_of(*step)), interleave_oracle(bytes, 37, 29, 8, 8, 2));
}

// The arguments are rows, columns and element size. The first call sits on the edge of what is
// accepted: exactly one group of rows, and one column more than a block.
TEST(IxoDataFormatInterleave, CanInterleave) {
    auto step = interleaver(4, 8);
    ASSERT_NE(step, nullptr);
    EXPECT_TRUE(step->can_interleave(4, 9, 1));
    EXPECT_TRUE(step->can_interleave(100, 100, 2));
    EXPECT_FALSE(step->can_interleave(3, 100, 1));  // fewer rows than a group
    EXPECT_FALSE(step->can_interleave(4, 8, 1));    // a block as wide as the matrix
    EXPECT_FALSE(step->can_interleave(4, 9, 4));
}

// Refusals of both steps, in the order they are checked.
struct refusal_row {
    const char* name;
    zun_test::refused_input input;
    int r, c;
    int status;
    const char* log;
    // It can differ from the steps' status, since the function sees the buffer but not the group
    // shape. Bad group sizes are thus refused by the steps while this reads ZUN_NN_SUCCESS.
    int validation;  // the status of validate_buffer_interleave alone
};
void PrintTo(const refusal_row& row, std::ostream* os) { *os << row.name; }

class IxoDataFormatInterleaveRefusal : public ::testing::TestWithParam<refusal_row> {};

TEST_P(IxoDataFormatInterleaveRefusal, BothStepsRefuse) {
    const refusal_row& row = GetParam();
    zun_test::refused_input input = row.input;
    // Without the mark the deinterleave step has nothing to undo, so the input is marked to put
    // both steps to the same test.
    input.interleaved = true;
    std::unique_ptr<ixo_data_format> steps[] = {interleaver(row.r, row.c), deinterleaver(row.r, row.c)};
    for (auto& step : steps) {
        ASSERT_NE(step, nullptr);
        const zun_test::step_result result = zun_test::run_step(*step, input);
        EXPECT_EQ(result.status, row.status);
        EXPECT_EQ(result.log, row.log);
    }
    // At least one byte, because data() of an empty vector may be null and would then look like a
    // row without data. The length and the missing pointer are set from the row afterwards.
    bytes_t pool(row.input.len > 0 ? row.input.len : 1);
    ixo_data_format_buffer in = zun_test::borrow_buffer(pool, row.input.shape, row.input.elem_size);
    in.len = row.input.len;
    in.data = row.input.with_data ? in.data : nullptr;
    EXPECT_EQ(validate_buffer_interleave(in), row.validation);
}

// The deinterleave step is expected to log these same texts, prefix included, so a change of
// wording affects both steps.
constexpr char kNoData[] = "ERROR: ixo_data_format_interleave: no data to interleave\n\n";
constexpr char kNot2D[] = "ERROR: ixo_data_format_interleave: shape must be 2D\n\n";
constexpr char kSizeError[] = "ERROR: ixo_data_format_interleave: buffer size error\n\n";
constexpr int kInvalid = ZUN_NN_ERR_INVALID;

// Group sizes are checked first: the row with 0 columns per block also lacks data, yet logs
// nothing. Two negative dimensions multiply to +16, which equals the length, so checking the
// product alone would let them pass. In the huge case 0x7FFFFFFF squared wraps to 1 in 32 bits,
// and two-byte elements make that 2 bytes, which would seem to fit in 64; the size needs wider
// arithmetic.
INSTANTIATE_TEST_SUITE_P(
    Cases, IxoDataFormatInterleaveRefusal,
    ::testing::Values(
        refusal_row{"no_data", {{4, 4}, 16, 1, 8, false}, 2, 2, kInvalid, kNoData, kInvalid},
        refusal_row{"shape_of_three", {{2, 2, 4}, 16}, 2, 2, ZUN_NN_ERR_UNSUPPORTED, kNot2D, ZUN_NN_ERR_UNSUPPORTED},
        refusal_row{"one_byte_short", {{4, 4}, 15}, 2, 2, kInvalid, kSizeError, kInvalid},
        refusal_row{"sixteen_bit_short", {{4, 4}, 31, 2}, 2, 2, kInvalid, kSizeError, kInvalid},
        refusal_row{"negative_rows", {{-4, 4}, 16}, 2, 2, kInvalid, kSizeError, kInvalid},
        refusal_row{"negative_rows_and_columns", {{-4, -4}, 16}, 2, 2, kInvalid, kSizeError, kInvalid},
        refusal_row{"negative_element_size", {{4, 4}, 16, -1}, 2, 2, kInvalid, kSizeError, kInvalid},
        refusal_row{"huge_dimensions", {{0x7FFFFFFF, 0x7FFFFFFF}, 64, 2}, 2, 2, kInvalid, kSizeError, kInvalid},
        refusal_row{"rows_per_group_0", {{4, 4}, 16}, 0, 2, kInvalid, "", ZUN_NN_SUCCESS},
        refusal_row{"columns_per_block_0_before_no_data", {{4, 4}, 16, 1, 8, false}, 2, 0, kInvalid, "", kInvalid},
        refusal_row{"negative_rows_per_group", {{4, 4}, 16}, -2, 2, kInvalid, "", ZUN_NN_SUCCESS}),
    zun_test_row_name());

// deinterleave(interleave(m)) = m for every size and group shape.
struct round_trip_row {
    int rows, cols, r, c, elem_size;
};
void PrintTo(const round_trip_row& row, std::ostream* os) {
    *os << "R" << row.rows << "_C" << row.cols << "_r" << row.r << "_c" << row.c << "_e" << row.elem_size;
}

// Gives 7 * 6 * 5 * 4 * 2 = 1680 rows. The sizes lie on and beside multiples of the group sizes,
// such as 7, 8 and 9 around 8, and many combinations are too small to be regrouped, which brings
// in the copying path as well.
std::vector<round_trip_row> round_trip_rows() {
    std::vector<round_trip_row> rows;
    for (const int R : {1, 2, 3, 7, 8, 9, 17}) {
        for (const int C : {1, 2, 3, 8, 9, 33}) {
            for (const int r : {1, 2, 3, 8, 16}) {
                for (const int c : {1, 2, 4, 8}) {
                    for (const int e : {1, 2}) {
                        rows.push_back({R, C, r, c, e});
                    }
                }
            }
        }
    }
    return rows;
}

class IxoDataFormatInterleaveRoundTrip : public ::testing::TestWithParam<round_trip_row> {};

TEST_P(IxoDataFormatInterleaveRoundTrip, DeinterleaveGivesTheInputBack) {
    const round_trip_row& row = GetParam();
    auto forward = interleaver(row.r, row.c);
    auto back = deinterleaver(row.r, row.c);
    ASSERT_NE(forward, nullptr);
    ASSERT_NE(back, nullptr);
    bytes_t bytes = zun_test::varied_bytes(static_cast<size_t>(row.rows * row.cols * row.elem_size));
    const ixo_data_format_buffer in = zun_test::borrow_buffer(bytes, {row.rows, row.cols}, row.elem_size);
    ASSERT_EQ(forward->process(in), ZUN_NN_SUCCESS);
    const ixo_data_format_buffer middle = zun_test::output_of(*forward);
    // The oracle holds just for regrouped output. One row in groups of two, for instance, is
    // copied and stays unmarked, and the second step then has to copy it too.
    if (middle.interleaved) {
        EXPECT_EQ(zun_test::bytes_of(middle),
                  interleave_oracle(bytes, row.rows, row.cols, row.r, row.c, row.elem_size));
    }
    ASSERT_EQ(back->process(middle), ZUN_NN_SUCCESS);
    const ixo_data_format_buffer out = zun_test::output_of(*back);
    EXPECT_EQ(zun_test::bytes_of(out), bytes);
    EXPECT_FALSE(out.interleaved);
}

INSTANTIATE_TEST_SUITE_P(Grid, IxoDataFormatInterleaveRoundTrip, ::testing::ValuesIn(round_trip_rows()),
                         zun_test_printed_name());

// The group shape would allow rearranging a 3 x 4 matrix, so it is the absent mark alone that
// makes this a copy.
TEST(IxoDataFormatDeinterleave, UnmarkedBufferIsCopied) {
    auto step = deinterleaver(2, 2);
    ASSERT_NE(step, nullptr);
    bytes_t bytes = zun_test::varied_bytes(12);
    ASSERT_EQ(step->process(zun_test::borrow_buffer(bytes, {3, 4})), ZUN_NN_SUCCESS);
    const ixo_data_format_buffer out = zun_test::output_of(*step);
    EXPECT_EQ(zun_test::bytes_of(out), bytes);
    EXPECT_FALSE(out.interleaved);
    EXPECT_EQ(out.shape, (std::vector<int32_t>{3, 4}));
}

// The interleave step leaves 4-byte elements alone, but the way back goes by the mark and not by
// that limit.
TEST(IxoDataFormatDeinterleave, MarkedBufferIsRearrangedWhateverItsElementSize) {
    auto step = deinterleaver(2, 2);
    ASSERT_NE(step, nullptr);
    // 2 x 3 of 4-byte elements in interleaved order: a0 a1 b0 b1 a2 b2.
    bytes_t bytes = {0xA0, 0, 0, 1, 0xA1, 0, 0, 1, 0xB0, 0, 0, 1, 0xB1, 0, 0, 1, 0xA2, 0, 0, 1, 0xB2, 0, 0, 1};
    ixo_data_format_buffer in = zun_test::borrow_buffer(bytes, {2, 3}, 4, 32);
    in.interleaved = true;
    ASSERT_EQ(step->process(in), ZUN_NN_SUCCESS);
    const ixo_data_format_buffer out = zun_test::output_of(*step);
    EXPECT_EQ(zun_test::bytes_of(out),
              (bytes_t{0xA0, 0, 0, 1, 0xA1, 0, 0, 1, 0xA2, 0, 0, 1, 0xB0, 0, 0, 1, 0xB1, 0, 0, 1, 0xB2, 0, 0, 1}));
    EXPECT_FALSE(out.interleaved);
}

// Here the bytes past the matrix are kept even though the groups are full, whereas the interleave
// step writes zeros in that place.
TEST(IxoDataFormatDeinterleave, BytesFromTheFirstUngroupedRowOnAreCopied) {
    auto step = deinterleaver(2, 2);
    ASSERT_NE(step, nullptr);
    // R = 2, C = 2 in one group, then 3 bytes past the matrix.
    bytes_t bytes = {1, 2, 3, 4, 7, 8, 9};
    ixo_data_format_buffer in = zun_test::borrow_buffer(bytes, {2, 2});
    in.interleaved = true;
    // c = 2 = C: one block, so the order is already row-major.
    ASSERT_EQ(step->process(in), ZUN_NN_SUCCESS);
    EXPECT_EQ(zun_test::bytes_of(zun_test::output_of(*step)), bytes);
}

// With one row per group and one column per block, a loop over this shape would take about 2^62
// turns. A step that walked it would hang instead of failing an expectation. The matrix covers
// zero bytes, so both bytes lie past it and are copied.
TEST(IxoDataFormatDeinterleave, NoBytesToMoveDoesNotWalkTheGroups) {
    auto step = deinterleaver(1, 1);
    ASSERT_NE(step, nullptr);
    bytes_t bytes = {5, 6};
    // Elements of no bytes: a matrix of 2^62 of them fits in two bytes.
    ixo_data_format_buffer in = zun_test::borrow_buffer(bytes, {0x7FFFFFFF, 0x7FFFFFFF}, 0);
    in.interleaved = true;
    ASSERT_EQ(step->process(in), ZUN_NN_SUCCESS);
    EXPECT_EQ(zun_test::bytes_of(zun_test::output_of(*step)), bytes);
}

}  // namespace
