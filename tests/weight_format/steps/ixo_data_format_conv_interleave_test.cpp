// The convolution, transposed-convolution and 2-D-to-1-D interleave steps.

#include "weight_format/steps/ixo_data_format_conv_interleave.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "ir/zun_nn_status.h"
#include "tests/common/zun_nn_op_node_test_util.h"
#include "tests/common/zun_test_format_buffers.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/weight_format/steps/ixo_interleave_test_util.h"
#include "weight_format/steps/ixo_data_format_conv_deinterleave.h"
#include "weight_format/steps/ixo_data_format_convtranspose_deinterleave.h"
#include "weight_format/steps/ixo_data_format_convtranspose_interleave.h"
#include "weight_format/steps/ixo_data_format_deslice_csl.h"
#include "weight_format/steps/ixo_data_format_interleave_2D_to_1D.h"
#include "weight_format/steps/ixo_data_format_slice_csl.h"

namespace {

using zun_test::bytes_t;

// ---- Convolution interleave

struct csl_view_row {
    const char* name;
    uint32_t sliced;
    // The length in bytes, which is what tells padded csl rows from unpadded ones: the shape is
    // the same in all four rows of the table.
    uint32_t len;
    int cols;  // the row length the matrix is interleaved with
};
void PrintTo(const csl_view_row& row, std::ostream* os) { *os << row.name; }

class IxoDataFormatConvInterleaveView : public ::testing::TestWithParam<csl_view_row> {};

// The shape gives 3 * 3 * 3 = 27 elements a row. For a csl-sliced weight the real row length
// follows from len: 64 * 32 bytes over 64 rows is 32, while 64 * 27 leaves it at 27. With 27 in
// place of 32, rows after the first would be read from the wrong offset.
TEST_P(IxoDataFormatConvInterleaveView, PaddedRowsOfASlicedWeightAreInterleavedWhole) {
    const csl_view_row& row = GetParam();
    // The two numbers are the group sizes, and the oracle below has to be given the same pair.
    auto step = grouped_step<ixo_data_format_conv_interleave>(IXO_DATA_FORMAT_CONV_INTERLEAVE, 8, 8);
    ASSERT_NE(step, nullptr);
    bytes_t bytes = zun_test::varied_bytes(row.len);
    ixo_data_format_buffer in = zun_test::borrow_buffer(bytes, {64, 3, 3, 3});
    in.sliced = row.sliced;
    ASSERT_EQ(step->process(in), ZUN_NN_SUCCESS);
    const ixo_data_format_buffer out = zun_test::output_of(*step);
    // The expected order comes from a separate helper and covers the whole padded row, so padding
    // bytes are moved along with the weights and not skipped.
    EXPECT_EQ(zun_test::bytes_of(out), interleave_oracle(bytes, 64, row.cols, 8, 8, 1));
    // The padding shows only in len. The shape still describes the weight itself, and a later
    // deslice needs it to find where the real elements of a row end.
    EXPECT_EQ(out.shape, (std::vector<int32_t>{64, 3, 3, 3}));
    EXPECT_EQ(out.len, row.len);
    EXPECT_TRUE(out.interleaved);
    EXPECT_EQ(out.sliced, row.sliced);
}

INSTANTIATE_TEST_SUITE_P(Rows, IxoDataFormatConvInterleaveView,
                         ::testing::Values(csl_view_row{"csl_len_64x32", IXO_BUFFER_SLICED_CSL, 64 * 32, 32},
                                           csl_view_row{"csl_len_64x27", IXO_BUFFER_SLICED_CSL, 64 * 27, 27},
                                           csl_view_row{"not_sliced", IXO_BUFFER_NOT_SLICED, 64 * 27, 27},
                                           csl_view_row{"csf_has_no_padding", IXO_BUFFER_SLICED_CSF, 64 * 27, 27}),
                         zun_test_row_name());

// 4-bit weights held one per byte, sliced into padded csl rows, interleaved
// and deinterleaved with the version-4 groups for 4-bit data, then
// desliced: the weights come back for every row length.
class IxoDataFormatConvFourBitRoundTrip : public ::testing::TestWithParam<std::vector<int32_t>> {};

TEST_P(IxoDataFormatConvFourBitRoundTrip, SliceInterleaveDeinterleaveDeslice) {
    const std::vector<int32_t>& shape = GetParam();
    const int32_t rows = shape[0];
    // Elements in one row, that is, everything behind the first dimension: 9, 27 or 144 for the
    // shapes below.
    const int32_t row = shape[1] * shape[2] * shape[3];
    // Integer rounding up to a multiple of 32: 9 and 27 become 32, and 144 becomes (144 + 31) / 32
    // * 32 = 160.
    const int32_t padded = (row + 31) / 32 * 32;  // whole 128-bit words of 4-bit elements
    bytes_t weights = zun_test::varied_bytes(static_cast<size_t>(rows * row));
    for (uint8_t& w : weights) {
        // An element takes a full byte here but only its low four bits count, so the values are
        // kept to 0 to 15.
        w &= 0x0F;
    }
    // Element size 1 with bit width 4 is the unpacked form. The padding still follows the 4-bit
    // width, 32 elements, and not the 16 that would fill 128 bits with bytes.
    ixo_data_format_buffer buffer = zun_test::borrow_buffer(weights, shape, 1, 4);
    buffer.is_signed = true;

    auto slice = zun_test::make_step<ixo_data_format_slice_csl>(IXO_DATA_FORMAT_SLICE_CSL);
    // Both directions must use the same group sizes. With a different pair, the deinterleave step
    // would put the elements back in another order.
    auto interleave = grouped_step<ixo_data_format_conv_interleave>(IXO_DATA_FORMAT_CONV_INTERLEAVE, 16, 8);
    auto deinterleave = grouped_step<ixo_data_format_conv_deinterleave>(IXO_DATA_FORMAT_CONV_DEINTERLEAVE, 16, 8);
    auto deslice = zun_test::make_step<ixo_data_format_deslice_csl>(IXO_DATA_FORMAT_DESLICE_CSL);
    ASSERT_TRUE(slice && interleave && deinterleave && deslice);

    ASSERT_EQ(slice->process(buffer), ZUN_NN_SUCCESS);
    const ixo_data_format_buffer sliced = zun_test::output_of(*slice);
    // One byte per element makes the length equal to the element count, for example 20 * 32 = 640
    // for the shape with 20 rows.
    ASSERT_EQ(sliced.len, static_cast<uint32_t>(rows * padded));
    ASSERT_EQ(interleave->process(sliced), ZUN_NN_SUCCESS);
    const ixo_data_format_buffer interleaved = zun_test::output_of(*interleave);
    // The middle result is compared with the oracle as well. A round trip alone would also pass if
    // both steps made the same mistake, or if both only copied.
    EXPECT_EQ(zun_test::bytes_of(interleaved), interleave_oracle(zun_test::bytes_of(sliced), rows, padded, 16, 8, 1));
    ASSERT_EQ(deinterleave->process(interleaved), ZUN_NN_SUCCESS);
    const ixo_data_format_buffer back = zun_test::output_of(*deinterleave);
    // The mark has to be cleared, or another deinterleave step would reorder data that is already
    // in row order.
    EXPECT_FALSE(back.interleaved);
    // Deinterleaving gives back the padded rows. Taking the padding off is left to the deslice
    // step, which is why the order of the four steps can't change.
    EXPECT_EQ(zun_test::bytes_of(back), zun_test::bytes_of(sliced));
    ASSERT_EQ(deslice->process(back), ZUN_NN_SUCCESS);
    EXPECT_EQ(zun_test::bytes_of(zun_test::output_of(*deslice)), weights);
}

// The row count is part of the name because two shapes share the row length 27, and googletest
// needs distinct names: L27_rows32 and L27_rows20. The shape with 20 rows is there because 20
// isn't a multiple of the group size 16.
INSTANTIATE_TEST_SUITE_P(RowLengths, IxoDataFormatConvFourBitRoundTrip,
                         ::testing::Values(std::vector<int32_t>{32, 1, 3, 3}, std::vector<int32_t>{32, 3, 3, 3},
                                           std::vector<int32_t>{32, 16, 3, 3}, std::vector<int32_t>{20, 3, 3, 3}),
                         [](const ::testing::TestParamInfo<std::vector<int32_t>>& info) {
                             return "L" + std::to_string(info.param[1] * info.param[2] * info.param[3]) + "_rows" +
                                    std::to_string(info.param[0]);
                         });

TEST(IxoDataFormatConvDeinterleave, EightAndSixteenBitCslRowsKeepTheirPadding) {
    // `e` is the element size in bytes. It sets the bit width to 8 * e and halves the second group
    // size for 16-bit data, so a group spans 8 bytes in both cases.
    for (const int e : {1, 2}) {
        // L = 27: 8-bit rows pad to 32, 16-bit rows to 32 as well (whole 16-byte units).
        const int32_t padded = 32;
        // 16 rows of 32 elements: 512 bytes for e = 1 and 1024 for e = 2. In the second case 27
        // elements are 54 bytes, which round up to 64, again 32 elements.
        bytes_t bytes = zun_test::varied_bytes(static_cast<size_t>(16 * padded * e));
        ixo_data_format_buffer in = zun_test::borrow_buffer(bytes, {16, 3, 3, 3}, e, 8 * e);
        in.sliced = IXO_BUFFER_SLICED_CSL;
        auto interleave = grouped_step<ixo_data_format_conv_interleave>(IXO_DATA_FORMAT_CONV_INTERLEAVE, 8, 8 / e);
        auto deinterleave =
            grouped_step<ixo_data_format_conv_deinterleave>(IXO_DATA_FORMAT_CONV_DEINTERLEAVE, 8, 8 / e);
        ASSERT_TRUE(interleave && deinterleave);
        ASSERT_EQ(interleave->process(in), ZUN_NN_SUCCESS);
        const ixo_data_format_buffer middle = zun_test::output_of(*interleave);
        // The element size goes to the oracle too, because the two bytes of a 16-bit element must
        // move together.
        EXPECT_EQ(zun_test::bytes_of(middle), interleave_oracle(bytes, 16, padded, 8, 8 / e, e)) << "e " << e;
        ASSERT_EQ(deinterleave->process(middle), ZUN_NN_SUCCESS);
        // The padding holds varied bytes here, not zeros, so a step that dropped it or filled it
        // anew would be noticed.
        EXPECT_EQ(zun_test::bytes_of(zun_test::output_of(*deinterleave)), bytes) << "e " << e;
    }
}

// A convolution weight has four dimensions and this buffer has two. Without the interleaved mark
// there is nothing to undo, so the step copies and doesn't refuse the shape.
TEST(IxoDataFormatConvDeinterleave, UnmarkedBufferIsCopiedWhateverItsShape) {
    auto step = grouped_step<ixo_data_format_conv_deinterleave>(IXO_DATA_FORMAT_CONV_DEINTERLEAVE, 2, 2);
    ASSERT_NE(step, nullptr);
    bytes_t bytes = zun_test::varied_bytes(6);
    ixo_data_format_buffer in = zun_test::borrow_buffer(bytes, {2, 3});
    // This flag has no part in the copy. It is set to show that the header is carried over along
    // with the bytes.
    in.inverted = true;
    ASSERT_EQ(step->process(in), ZUN_NN_SUCCESS);
    const ixo_data_format_buffer out = zun_test::output_of(*step);
    EXPECT_EQ(zun_test::bytes_of(out), bytes);
    EXPECT_EQ(out.shape, (std::vector<int32_t>{2, 3}));
    EXPECT_TRUE(out.inverted);
}

// 65535 is the largest value an unsigned 16-bit number holds, so this pins the row count at that
// edge as accepted.
TEST(IxoDataFormatConvDeinterleave, RowsOf65535AreStillTaken) {
    auto step = grouped_step<ixo_data_format_conv_deinterleave>(IXO_DATA_FORMAT_CONV_DEINTERLEAVE, 2, 2);
    ASSERT_NE(step, nullptr);
    bytes_t bytes = zun_test::varied_bytes(65535);
    ixo_data_format_buffer in = zun_test::borrow_buffer(bytes, {65535, 1, 1, 1});
    // The mark is set by hand because no interleave step ran before. Without it the step would
    // copy and not look at the row count at all.
    in.interleaved = true;
    ASSERT_EQ(step->process(in), ZUN_NN_SUCCESS);
    // One column: the interleaved order is the row-major one.
    EXPECT_EQ(zun_test::bytes_of(zun_test::output_of(*step)), bytes);
}

// ---- Transposed-convolution interleave

TEST(IxoDataFormatConvtransposeInterleave, EachKernelPositionIsInterleavedInTurn) {
    // Groups of 2 by 2 don't divide the three columns of the matrices below, so the last column is
    // an incomplete group.
    auto step = grouped_step<ixo_data_format_convtranspose_interleave>(IXO_DATA_FORMAT_CONVTRANSPOSE_INTERLEAVE, 2, 2);
    ASSERT_NE(step, nullptr);
    // [A 4, B 3, H 1, W 2] plus 5 bytes past the two 4 x 3 matrices.
    bytes_t bytes = zun_test::varied_bytes(2 * 12 + 5);
    // A kernel position is one matrix of 4 * 3 = 12 bytes, and H * W = 2 of them lie one after the
    // other in the input.
    ASSERT_EQ(step->process(zun_test::borrow_buffer(bytes, {4, 3, 1, 2})), ZUN_NN_SUCCESS);
    const ixo_data_format_buffer out = zun_test::output_of(*step);
    const bytes_t first(bytes.begin(), bytes.begin() + 12);
    const bytes_t second(bytes.begin() + 12, bytes.begin() + 24);
    // The expected bytes are built from two separate calls, since groups must not reach from one
    // kernel position into the next.
    bytes_t expected = interleave_oracle(first, 4, 3, 2, 2, 1);
    const bytes_t second_out = interleave_oracle(second, 4, 3, 2, 2, 1);
    expected.insert(expected.end(), second_out.begin(), second_out.end());
    EXPECT_EQ(zun_test::bytes_of(out), expected);
    // The output holds the matrices only. The 5 bytes behind them are dropped, so len goes from 29
    // to 24.
    EXPECT_EQ(out.len, 24u);
    EXPECT_TRUE(out.interleaved);
    EXPECT_EQ(out.shape, (std::vector<int32_t>{4, 3, 1, 2}));
}

// With the shape {1, 4, 2, 1} there are two kernel positions, each a single row of 4 bytes. That
// isn't an error for the step: it copies both matrices and succeeds.
TEST(IxoDataFormatConvtransposeInterleave, MatricesThatCannotBeInterleavedAreCopiedWithAWarningEach) {
    auto step = grouped_step<ixo_data_format_convtranspose_interleave>(IXO_DATA_FORMAT_CONVTRANSPOSE_INTERLEAVE, 2, 2);
    ASSERT_NE(step, nullptr);
    bytes_t bytes = zun_test::varied_bytes(8);
    ixo_data_format_buffer in = zun_test::borrow_buffer(bytes, {1, 4, 2, 1});  // one row each
    int status = -1;
    const std::string log = zun_test::captured_log([&] { status = step->process(in); }, zun_nn_logging::LEVEL_WARNING);
    ASSERT_EQ(status, ZUN_NN_SUCCESS);
    const std::string warning =
        "WARNING: ixo_data_format_interleave: buffer cannot be interleaved. proceeding with original buffer.\n\n";
    // The warning comes once for each matrix, so two positions give the text twice.
    EXPECT_EQ(log, warning + warning);
    const ixo_data_format_buffer out = zun_test::output_of(*step);
    EXPECT_EQ(zun_test::bytes_of(out), bytes);
    // No bytes were reordered, so the output must not carry the mark, or a deinterleave step would
    // later scramble it.
    EXPECT_FALSE(out.interleaved);
}

TEST(IxoDataFormatConvtransposeInterleave, NoKernelPositionsGiveNoBytesAndNoMark) {
    auto step = grouped_step<ixo_data_format_convtranspose_interleave>(IXO_DATA_FORMAT_CONVTRANSPOSE_INTERLEAVE, 2, 2);
    ASSERT_NE(step, nullptr);
    bytes_t bytes = zun_test::varied_bytes(16);
    // The 0 in the third dimension makes the number of kernel positions 0, although the buffer
    // does hold 16 bytes.
    ixo_data_format_buffer in = zun_test::borrow_buffer(bytes, {4, 4, 0, 3});
    // The input claims to be interleaved so that the check below can show that the step sets the
    // output's mark itself and doesn't just copy the header.
    in.interleaved = true;
    ASSERT_EQ(step->process(in), ZUN_NN_SUCCESS);
    const ixo_data_format_buffer out = zun_test::output_of(*step);
    EXPECT_EQ(out.len, 0u);
    EXPECT_FALSE(out.interleaved);
    EXPECT_EQ(out.shape, (std::vector<int32_t>{4, 4, 0, 3}));
}

TEST(IxoDataFormatConvtransposeInterleave, EmptyMatricesAreNotWalkedOneByOne) {
    auto step = grouped_step<ixo_data_format_convtranspose_interleave>(IXO_DATA_FORMAT_CONVTRANSPOSE_INTERLEAVE, 2, 2);
    ASSERT_NE(step, nullptr);
    bytes_t bytes = {1, 2, 3};
    // 2^62 kernel positions of empty matrices.
    ixo_data_format_buffer in = zun_test::borrow_buffer(bytes, {0, 4, 0x7FFFFFFF, 0x7FFFFFFF});
    int status = -1;
    const std::string log = zun_test::captured_log([&] { status = step->process(in); }, zun_nn_logging::LEVEL_WARNING);
    ASSERT_EQ(status, ZUN_NN_SUCCESS);
    // The warning text ends in two newlines, so a count of 2 means one warning for the whole
    // buffer, not one per position.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);  // one warning
    EXPECT_EQ(zun_test::output_of(*step).len, 0u);
}

TEST(IxoDataFormatConvtransposeInterleave, ThePairRoundTrips) {
    auto forward =
        grouped_step<ixo_data_format_convtranspose_interleave>(IXO_DATA_FORMAT_CONVTRANSPOSE_INTERLEAVE, 8, 4);
    auto back =
        grouped_step<ixo_data_format_convtranspose_deinterleave>(IXO_DATA_FORMAT_CONVTRANSPOSE_DEINTERLEAVE, 8, 4);
    ASSERT_TRUE(forward && back);
    // 19 * 11 elements of 2 bytes at 9 positions are 3762 bytes. Neither 19 nor 11 is a multiple
    // of 8 or 4, so incomplete groups occur in both directions.
    bytes_t bytes = zun_test::varied_bytes(2 * 19 * 11 * 3 * 3);
    ASSERT_EQ(forward->process(zun_test::borrow_buffer(bytes, {19, 11, 3, 3}, 2, 16)), ZUN_NN_SUCCESS);
    const ixo_data_format_buffer middle = zun_test::output_of(*forward);
    ASSERT_TRUE(middle.interleaved);
    // This makes sure that the forward step really moved bytes. If both steps only copied, the
    // comparison at the end would pass too.
    EXPECT_NE(zun_test::bytes_of(middle), bytes);
    ASSERT_EQ(back->process(middle), ZUN_NN_SUCCESS);
    const ixo_data_format_buffer out = zun_test::output_of(*back);
    EXPECT_EQ(zun_test::bytes_of(out), bytes);
    EXPECT_FALSE(out.interleaved);
    EXPECT_EQ(out.shape, (std::vector<int32_t>{19, 11, 3, 3}));
}

// The input has the right shape and size, 4 * 3 * 1 * 2 = 24 bytes, so the missing mark is the
// only reason to leave it alone.
TEST(IxoDataFormatConvtransposeDeinterleave, UnmarkedBufferIsCopied) {
    auto step =
        grouped_step<ixo_data_format_convtranspose_deinterleave>(IXO_DATA_FORMAT_CONVTRANSPOSE_DEINTERLEAVE, 2, 2);
    ASSERT_NE(step, nullptr);
    bytes_t bytes = zun_test::varied_bytes(24);
    ASSERT_EQ(step->process(zun_test::borrow_buffer(bytes, {4, 3, 1, 2})), ZUN_NN_SUCCESS);
    EXPECT_EQ(zun_test::bytes_of(zun_test::output_of(*step)), bytes);
}

// ---- 2-D to 1-D

TEST(IxoDataFormatInterleave2DTo1D, ColumnMajorOrder) {
    auto step = zun_test::make_step<ixo_data_format_interleave_2D_to_1D>(IXO_DATA_FORMAT_INTERLEAVE_2D_TO_1D);
    ASSERT_NE(step, nullptr);
    bytes_t bytes = {'a', 'b', 'c', 'd', 'e', 'f'};
    // The two rows are abc and def. Reading down the columns gives ad, be, cf: the element at row
    // r and column c goes to index c * 2 + r.
    ASSERT_EQ(step->process(zun_test::borrow_buffer(bytes, {2, 3})), ZUN_NN_SUCCESS);
    const ixo_data_format_buffer out = zun_test::output_of(*step);
    EXPECT_EQ(zun_test::bytes_of(out), (bytes_t{'a', 'd', 'b', 'e', 'c', 'f'}));
    // The step returns a single row of 6 elements, unlike the convolution steps, which leave the
    // shape as it was.
    EXPECT_EQ(out.shape, (std::vector<int32_t>{1, 6}));
    EXPECT_TRUE(out.interleaved);
}

TEST(IxoDataFormatInterleave2DTo1D, SixteenBitElementsWithBytesPastTheMatrixZeroed) {
    auto step = zun_test::make_step<ixo_data_format_interleave_2D_to_1D>(IXO_DATA_FORMAT_INTERLEAVE_2D_TO_1D);
    ASSERT_NE(step, nullptr);
    bytes_t bytes = {0xA0, 0xA1, 0xB0, 0xB1, 0xC0, 0xC1, 0xD0, 0xD1, 0xEE, 0xEE};  // [2, 2] then 2 more bytes
    // As 16-bit elements the matrix has the rows A B and C D, so the order becomes A C B D with
    // the two bytes of an element kept in their order.
    ASSERT_EQ(step->process(zun_test::borrow_buffer(bytes, {2, 2}, 2, 16)), ZUN_NN_SUCCESS);
    const ixo_data_format_buffer out = zun_test::output_of(*step);
    EXPECT_EQ(zun_test::bytes_of(out), (bytes_t{0xA0, 0xA1, 0xC0, 0xC1, 0xB0, 0xB1, 0xD0, 0xD1, 0, 0}));
    // The length stays at 10 although the matrix needs 8. The last two bytes are written as 0 and
    // not copied, so the EE bytes don't reach the output.
    EXPECT_EQ(out.len, 10u);
}

}  // namespace
