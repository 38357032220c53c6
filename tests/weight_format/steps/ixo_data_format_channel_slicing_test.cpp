// The four channel slicing steps and their row primitives.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ir/zun_nn_status.h"
#include "tests/common/zun_nn_op_node_test_util.h"
#include "tests/common/zun_test_format_buffers.h"
#include "tests/common/zun_test_param_names.h"
#include "weight_format/steps/ixo_data_format_deslice_csf.h"
#include "weight_format/steps/ixo_data_format_deslice_csl.h"
#include "weight_format/steps/ixo_data_format_slice_csf.h"
#include "weight_format/steps/ixo_data_format_slice_csl.h"

namespace {

using zun_test::bytes_t;

// A weight whose element (o, s, ch) holds o * 0x40 + s * 0x10 + ch, stored
// channels innermost.
bytes_t labelled_weight(int rows, int positions, int channels) {
    bytes_t bytes;
    for (int o = 0; o < rows; ++o) {
        for (int s = 0; s < positions; ++s) {
            for (int ch = 0; ch < channels; ++ch) {
                // The three parts of a label stay apart only while o and s are below 4 and ch is
                // below 16. Row 1, position 1, channel 2 gives 0x40 + 0x10 + 2 = 0x52. A larger
                // weight would give two elements the same label or wrap past one byte, and a
                // misplaced element could go unseen.
                bytes.push_back(static_cast<uint8_t>(o * 0x40 + s * 0x10 + ch));
            }
        }
    }
    return bytes;
}

// Makes the step and sets its slice count. A null from make_step is handed on rather than reported
// here, so each caller has to assert on the result before using it.
template <class Step>
std::unique_ptr<Step> slicer(ixo_data_format_type type, unsigned short slices) {
    auto step = zun_test::make_step<Step>(type);
    if (step != nullptr) {
        step->set_num_slices(slices);
    }
    return step;
}

TEST(IxoDataFormatSliceCsl, OneSlicePadsEachRowToWholeWords) {
    // The padding is counted in bits at the element's real width, although a 4-bit element still
    // takes a whole byte here. 27 x 8 = 216 bits go up to 256, which is 32 elements; 27 x 4 = 108
    // bits go up to 128, again 32 elements. So both widths give 64 rows of 32 bytes, 2048 in all.
    for (const int bit_width : {8, 4}) {  // 27 x 8 and 27 x 4 bits both round up to 32 elements
        auto step = slicer<ixo_data_format_slice_csl>(IXO_DATA_FORMAT_SLICE_CSL, 1);
        ASSERT_NE(step, nullptr);
        bytes_t bytes = zun_test::varied_bytes(64 * 27);
        ASSERT_EQ(step->process(zun_test::borrow_buffer(bytes, {64, 3, 3, 3}, 1, bit_width)), ZUN_NN_SUCCESS);
        const ixo_data_format_buffer out = zun_test::output_of(*step);
        ASSERT_EQ(out.len, 2048u) << "bit width " << bit_width;
        EXPECT_EQ(out.sliced, IXO_BUFFER_SLICED_CSL);
        EXPECT_EQ(out.shape, (std::vector<int32_t>{64, 3, 3, 3}));
        const bytes_t got = zun_test::bytes_of(out);
        for (int o = 0; o < 64; ++o) {
            // Each output row must be its 27 source bytes followed by five zeros. Checking row by
            // row also shows that the padding follows every row and is not gathered at the end of
            // the buffer.
            bytes_t expected(bytes.begin() + o * 27, bytes.begin() + (o + 1) * 27);
            expected.resize(32, 0);
            ASSERT_EQ(bytes_t(got.begin() + o * 32, got.begin() + (o + 1) * 32), expected)
                << "row " << o << ", bit width " << bit_width;
        }
    }
}

TEST(IxoDataFormatSliceCsl, TwoSlicesOfSixteenBitChannelsAtOnePosition) {
    auto step = slicer<ixo_data_format_slice_csl>(IXO_DATA_FORMAT_SLICE_CSL, 2);
    ASSERT_NE(step, nullptr);
    // A row is 16 channels of two bytes, 32 bytes or exactly two 16-byte words, so no padding is
    // added and the length stays 8 x 32 = 256.
    bytes_t bytes = zun_test::varied_bytes(8 * 16 * 2);
    ASSERT_EQ(step->process(zun_test::borrow_buffer(bytes, {8, 16, 1, 1}, 2, 16)), ZUN_NN_SUCCESS);
    const ixo_data_format_buffer out = zun_test::output_of(*step);
    // L = P = 16: channels 0-7 then 8-15, the order they already had.
    EXPECT_EQ(zun_test::bytes_of(out), bytes);
    EXPECT_EQ(out.len, 256u);
    EXPECT_EQ(out.sliced, IXO_BUFFER_SLICED_CSL);
}

// [2, 4, d2, d3] in two slices of two channels; labels o s ch as in
// labelled_weight, so 0x12 is row 0, position 1, channel 2.
struct order_row {
    const char* name;
    ixo_data_format_type type;
    int d2, d3;
    bytes_t row0;  // the first output row, padding included
};
void PrintTo(const order_row& row, std::ostream* os) { *os << row.name; }

class IxoDataFormatSliceOrder : public ::testing::TestWithParam<order_row> {};

TEST_P(IxoDataFormatSliceOrder, RowsFollowTheLayout) {
    const order_row& row = GetParam();
    std::unique_ptr<ixo_data_format> step(ixo_data_format::create(row.type));
    ASSERT_NE(step, nullptr);
    // The slice count is set through the concrete class. The static_cast in the other branch
    // relies on the table holding only the two slicing types, so a row of another type needs its
    // own branch here.
    if (auto* csl = dynamic_cast<ixo_data_format_slice_csl*>(step.get())) {
        csl->set_num_slices(2);
    } else {
        static_cast<ixo_data_format_slice_csf*>(step.get())->set_num_slices(2);
    }
    bytes_t bytes = labelled_weight(2, 2, 4);
    ASSERT_EQ(step->process(zun_test::borrow_buffer(bytes, {2, 4, row.d2, row.d3})), ZUN_NN_SUCCESS);
    const bytes_t got = zun_test::bytes_of(zun_test::output_of(*step));
    // The expected row also gives the pitch: 16 bytes for CSL with its padding, 8 for CSF. The
    // size check that follows has to stop the test on failure, because the ranges below are cut at
    // this pitch.
    const size_t pitch = row.row0.size();
    ASSERT_EQ(got.size(), 2 * pitch);
    EXPECT_EQ(bytes_t(got.begin(), got.begin() + pitch), row.row0);
    bytes_t row1 = row.row0;  // the second row: the same order, labels + 0x40
    // Only the first 8 bytes are elements (2 positions x 4 channels). The CSL padding behind them
    // must remain zero in the second row too, so the loop stops before it.
    for (size_t i = 0; i < 8; ++i) {
        row1[i] += 0x40;
    }
    EXPECT_EQ(bytes_t(got.begin() + pitch, got.end()), row1);
}

// With a 2x1 kernel both layouts give slice 0 of positions 0 and 1, then slice 1 of both, and
// differ only in the padding. With a 1x2 kernel each position is a column of its own, and CSF
// finishes all slices of one column before the next, so the row keeps its input order.
INSTANTIATE_TEST_SUITE_P(
    Layouts, IxoDataFormatSliceOrder,
    ::testing::Values(
        // 8 elements of 8 bits pad to one 16-byte word.
        order_row{"csl_2x1",
                  IXO_DATA_FORMAT_SLICE_CSL,
                  2,
                  1,
                  {0x00, 0x01, 0x10, 0x11, 0x02, 0x03, 0x12, 0x13, 0, 0, 0, 0, 0, 0, 0, 0}},
        order_row{"csf_2x1", IXO_DATA_FORMAT_SLICE_CSF, 2, 1, {0x00, 0x01, 0x10, 0x11, 0x02, 0x03, 0x12, 0x13}},
        order_row{"csf_1x2", IXO_DATA_FORMAT_SLICE_CSF, 1, 2, {0x00, 0x01, 0x02, 0x03, 0x10, 0x11, 0x12, 0x13}}),
    zun_test_row_name());

TEST(IxoDataFormatSliceCsf, TwoColumnsOfTwoPositionsInThreeSlices) {
    // [1, 6, 2, 2]: for each column i, slice k, row p: channels 2k, 2k+1 of s = i * 2 + p.
    auto step = slicer<ixo_data_format_slice_csf>(IXO_DATA_FORMAT_SLICE_CSF, 3);
    ASSERT_NE(step, nullptr);
    bytes_t bytes = labelled_weight(1, 4, 6);
    // One pair traced: column 1, slice 2, row 0 is position 1 * 2 + 0 = 2 with channels 4 and 5,
    // so 0x24, 0x25. They land at offset 12 (one column of 4 channel pairs less... see the count:
    // 3 slices x 2 rows x 2 channels) + 2 slices x 4 bytes = 20.
    ASSERT_EQ(step->process(zun_test::borrow_buffer(bytes, {1, 6, 2, 2})), ZUN_NN_SUCCESS);
    const ixo_data_format_buffer out = zun_test::output_of(*step);
    EXPECT_EQ(zun_test::bytes_of(out),
              (bytes_t{0x00, 0x01, 0x10, 0x11, 0x02, 0x03, 0x12, 0x13, 0x04, 0x05, 0x14, 0x15,  //
                       0x20, 0x21, 0x30, 0x31, 0x22, 0x23, 0x32, 0x33, 0x24, 0x25, 0x34, 0x35}));
    EXPECT_EQ(out.sliced, IXO_BUFFER_SLICED_CSF);
    // 6 channels x 4 positions with nothing added: CSF rows are not padded to whole words.
    EXPECT_EQ(out.len, 24u);
}

TEST(IxoDataFormatSlice, CinNotDivisibleBySlicesIsPrintedAndRefused) {
    for (const ixo_data_format_type type : {IXO_DATA_FORMAT_SLICE_CSL, IXO_DATA_FORMAT_DESLICE_CSL,
                                            IXO_DATA_FORMAT_SLICE_CSF, IXO_DATA_FORMAT_DESLICE_CSF}) {
        std::unique_ptr<ixo_data_format> step(ixo_data_format::create(type));
        ASSERT_NE(step, nullptr);
        // The cast to the shared base class holds for all four types in the list. Six channels
        // over four slices leave a remainder of 2, which is what triggers the refusal.
        static_cast<ixo_data_format_channel_slicing*>(step.get())->set_num_slices(4);
        bytes_t bytes(64, 1);
        ixo_data_format_buffer in = zun_test::borrow_buffer(bytes, {2, 6, 1, 1});
        // Without a slicing mark the deslice steps would simply copy the input and succeed, never
        // reaching the divisibility check.
        in.sliced = IXO_BUFFER_SLICED_CSL;
        int status = -1;
        // Printed whatever the log level.
        const std::string log = zun_test::captured_log([&] { status = step->process(in); }, zun_nn_logging::LEVEL_USER);
        EXPECT_EQ(status, ZUN_NN_ERR_UNSUPPORTED) << type;
        EXPECT_EQ(log, "ixo_data_format_slice: Cin not divisible by number of slices\n") << type;
    }
}

// slice then deslice gives the weight back.
struct round_trip_row {
    const char* name;
    // Chooses the CSL pair of steps when true, the CSF pair when false.
    bool csl;
    std::vector<int32_t> shape;
    unsigned short slices;
    int elem_size;
    int bit_width;
    // Word size in bytes to which CSL rows are padded; the CSF branch does not read it.
    unsigned char align;
};
void PrintTo(const round_trip_row& row, std::ostream* os) { *os << row.name; }

class IxoDataFormatSliceRoundTrip : public ::testing::TestWithParam<round_trip_row> {};

TEST_P(IxoDataFormatSliceRoundTrip, DesliceGivesTheWeightBack) {
    const round_trip_row& row = GetParam();
    std::unique_ptr<ixo_data_format_channel_slicing> slice;
    std::unique_ptr<ixo_data_format_channel_slicing> deslice;
    if (row.csl) {
        auto s = slicer<ixo_data_format_slice_csl>(IXO_DATA_FORMAT_SLICE_CSL, row.slices);
        auto d = slicer<ixo_data_format_deslice_csl>(IXO_DATA_FORMAT_DESLICE_CSL, row.slices);
        ASSERT_TRUE(s && d);
        // Both steps need the same word size: the sliced record keeps the unpadded shape, so the
        // padding cannot be read from it. These calls come before the moves below, while the
        // pointers still have the concrete CSL type.
        s->set_tcm_byte_align(row.align);
        d->set_tcm_byte_align(row.align);
        slice = std::move(s);
        deslice = std::move(d);
    } else {
        slice = slicer<ixo_data_format_slice_csf>(IXO_DATA_FORMAT_SLICE_CSF, row.slices);
        deslice = slicer<ixo_data_format_deslice_csf>(IXO_DATA_FORMAT_DESLICE_CSF, row.slices);
        ASSERT_TRUE(slice && deslice);
    }
    const int32_t row_length = row.shape[1] * row.shape[2] * row.shape[3];
    bytes_t bytes = zun_test::varied_bytes(static_cast<size_t>(row.shape[0] * row_length * row.elem_size));
    const ixo_data_format_buffer in = zun_test::borrow_buffer(bytes, row.shape, row.elem_size, row.bit_width);
    ASSERT_EQ(slice->process(in), ZUN_NN_SUCCESS);
    const ixo_data_format_buffer sliced = zun_test::output_of(*slice);
    // With one slice or one kernel position there is nothing to regroup, so a difference is
    // expected only otherwise. A CSF case with several slices also needs shape[2] above 1, since a
    // kernel of one row keeps its order (see csf_1x2 above).
    if (row.slices > 1 && row.shape[2] * row.shape[3] > 1) {
        // Only the first bytes.size() bytes are compared, so that a buffer grown by padding does
        // not count as different merely for its length.
        EXPECT_NE(bytes_t(sliced.data, sliced.data + bytes.size()), bytes);  // something moved
    }
    ASSERT_EQ(deslice->process(sliced), ZUN_NN_SUCCESS);
    const ixo_data_format_buffer out = zun_test::output_of(*deslice);
    EXPECT_EQ(zun_test::bytes_of(out), bytes);
    EXPECT_EQ(out.sliced, IXO_BUFFER_NOT_SLICED);
    EXPECT_EQ(out.len, bytes.size());
    EXPECT_EQ(out.shape, row.shape);
}

// The CSL cases cover rows with and without padding. csl_align_64 has 12 x 3 = 36 bytes padded to
// 64, while csl_16bit_two_slices has 16 x 9 x 2 = 288 bytes, exactly 18 words of 16, and
// csl_eight_slices_of_one has 48 bytes, exactly 3 words.
INSTANTIATE_TEST_SUITE_P(Cases, IxoDataFormatSliceRoundTrip,
                         ::testing::Values(round_trip_row{"csl_64x3x3x3_one_slice", true, {64, 3, 3, 3}, 1, 1, 8, 16},
                                           round_trip_row{"csl_4bit_27", true, {16, 3, 3, 3}, 3, 1, 4, 16},
                                           round_trip_row{"csl_16bit_two_slices", true, {8, 16, 3, 3}, 2, 2, 16, 16},
                                           round_trip_row{"csl_align_64", true, {5, 12, 3, 1}, 4, 1, 8, 64},
                                           round_trip_row{"csl_eight_slices_of_one", true, {3, 8, 2, 3}, 8, 1, 8, 16},
                                           round_trip_row{"csf_2x2_kernel", false, {4, 6, 2, 2}, 3, 1, 8, 16},
                                           round_trip_row{"csf_3x5_kernel", false, {7, 8, 3, 5}, 4, 2, 16, 16},
                                           round_trip_row{"csf_one_slice", false, {4, 6, 3, 3}, 1, 1, 8, 16}),
                         zun_test_row_name());

TEST(IxoDataFormatDeslice, UnslicedInputIsCopiedWhateverItsShape) {
    for (const ixo_data_format_type type : {IXO_DATA_FORMAT_DESLICE_CSL, IXO_DATA_FORMAT_DESLICE_CSF}) {
        std::unique_ptr<ixo_data_format> step(ixo_data_format::create(type));
        ASSERT_NE(step, nullptr);
        bytes_t bytes = zun_test::varied_bytes(6);
        // Two entries are too few for a convolution weight [d0, d1, d2, d3], so success shows that
        // the copy is chosen before the shape is taken apart. The interleaved mark is set to check
        // that it is carried over.
        ixo_data_format_buffer in = zun_test::borrow_buffer(bytes, {2, 3});
        in.interleaved = true;
        ASSERT_EQ(step->process(in), ZUN_NN_SUCCESS) << type;
        const ixo_data_format_buffer out = zun_test::output_of(*step);
        EXPECT_EQ(zun_test::bytes_of(out), bytes);
        EXPECT_EQ(out.shape, (std::vector<int32_t>{2, 3}));
        EXPECT_TRUE(out.interleaved);
    }
}

TEST(IxoDataFormatSlice, ResetBringsOneSliceBackButKeepsTheWordSize) {
    auto step = slicer<ixo_data_format_slice_csl>(IXO_DATA_FORMAT_SLICE_CSL, 4);
    ASSERT_NE(step, nullptr);
    step->set_tcm_byte_align(32);
    ASSERT_EQ(step->reset(), ZUN_NN_SUCCESS);
    // [1, 4, 2, 1]: with S = 4 the channels would be regrouped; with one
    // slice the row stays, padded to a 32-byte word (a 16-byte word would
    // give 16).
    bytes_t bytes = labelled_weight(1, 2, 4);
    // Four slices of one channel would have given 00 10 01 11 02 12 03 13 (hex) instead of the
    // input order, so the result tells a reset slice count from a kept one.
    ASSERT_EQ(step->process(zun_test::borrow_buffer(bytes, {1, 4, 2, 1})), ZUN_NN_SUCCESS);
    bytes_t expected = bytes;
    expected.resize(32, 0);
    EXPECT_EQ(zun_test::bytes_of(zun_test::output_of(*step)), expected);
}

TEST(IxoDataFormatSlice, ProcessKeepsTheSettings) {
    auto step = slicer<ixo_data_format_slice_csf>(IXO_DATA_FORMAT_SLICE_CSF, 2);
    ASSERT_NE(step, nullptr);
    bytes_t bytes = labelled_weight(1, 2, 4);
    const ixo_data_format_buffer in = zun_test::borrow_buffer(bytes, {1, 4, 2, 1});
    ASSERT_EQ(step->process(in), ZUN_NN_SUCCESS);
    // Had the first run put the count back to one slice, this run would return the input order 00
    // 01 02 03 10 11 12 13 (hex).
    ASSERT_EQ(step->process(in), ZUN_NN_SUCCESS);  // still two slices
    EXPECT_EQ(zun_test::bytes_of(zun_test::output_of(*step)),
              (bytes_t{0x00, 0x01, 0x10, 0x11, 0x02, 0x03, 0x12, 0x13}));
}

TEST(IxoDataFormatSliceCsl, EmptyElementsWriteNothingHoweverManyRows) {
    auto step = slicer<ixo_data_format_slice_csl>(IXO_DATA_FORMAT_SLICE_CSL, 1);
    ASSERT_NE(step, nullptr);
    bytes_t bytes(4, 1);
    // 2^31 - 1 rows of 4-element rows of no bytes.
    ASSERT_EQ(step->process(zun_test::borrow_buffer(bytes, {0x7FFFFFFF, 4, 1, 1}, 0, 8)), ZUN_NN_SUCCESS);
    // The element count, 4 x (2^31 - 1), does not fit in 32 bits, but with an element size of 0
    // the output is still 0 bytes long.
    EXPECT_EQ(zun_test::output_of(*step).len, 0u);
}

// ---- Row primitives

TEST(IxoDataFormatSliceRows, CslSliceWritesThePaddingAndDesliceSkipsIt) {
    auto slice = slicer<ixo_data_format_slice_csl>(IXO_DATA_FORMAT_SLICE_CSL, 2);
    auto deslice = slicer<ixo_data_format_deslice_csl>(IXO_DATA_FORMAT_DESLICE_CSL, 2);
    ASSERT_TRUE(slice && deslice);
    const bytes_t plain = labelled_weight(2, 2, 4);  // [2, 4, 2, 1]
    // Each row takes 8 element bytes and 3 of padding. The 0xFF fill makes padding that was left
    // unwritten differ from the expected zeros.
    bytes_t sliced(2 * 11, 0xFF);
    ASSERT_EQ(slice->channel_slice(sliced.data(), plain.data(), 2, 4, 2, 1, 1, 3), ZUN_NN_SUCCESS);
    EXPECT_EQ(sliced, (bytes_t{0x00, 0x01, 0x10, 0x11, 0x02, 0x03, 0x12, 0x13, 0, 0, 0,  //
                               0x40, 0x41, 0x50, 0x51, 0x42, 0x43, 0x52, 0x53, 0, 0, 0}));
    bytes_t back(plain.size(), 0xFF);
    // The last argument must be the padding the slice call was given. With 0 here the second row
    // would be read from offset 8, inside the padding, and not from offset 11.
    ASSERT_EQ(deslice->channel_deslice(back.data(), sliced.data(), 2, 4, 2, 1, 1, 3), ZUN_NN_SUCCESS);
    EXPECT_EQ(back, plain);
}

TEST(IxoDataFormatSliceRows, CsfPairRoundTripsAtTwoBytesAnElement) {
    auto slice = slicer<ixo_data_format_slice_csf>(IXO_DATA_FORMAT_SLICE_CSF, 2);
    auto deslice = slicer<ixo_data_format_deslice_csf>(IXO_DATA_FORMAT_DESLICE_CSF, 2);
    ASSERT_TRUE(slice && deslice);
    const bytes_t plain = zun_test::varied_bytes(3 * 4 * 2 * 3 * 2);  // [3, 4, 2, 3], 16-bit
    bytes_t sliced(plain.size());
    ASSERT_EQ(slice->channel_slice(sliced.data(), plain.data(), 3, 4, 2, 3, 2), ZUN_NN_SUCCESS);
    // Guards the round trip: two steps that merely copied would also give the weight back.
    EXPECT_NE(sliced, plain);
    bytes_t back(plain.size());
    ASSERT_EQ(deslice->channel_deslice(back.data(), sliced.data(), 3, 4, 2, 3, 2), ZUN_NN_SUCCESS);
    EXPECT_EQ(back, plain);
}

TEST(IxoDataFormatSliceRows, NullPointersAndNoSlicesAreRefused) {
    auto csl = slicer<ixo_data_format_slice_csl>(IXO_DATA_FORMAT_SLICE_CSL, 1);
    auto csf = slicer<ixo_data_format_deslice_csf>(IXO_DATA_FORMAT_DESLICE_CSF, 1);
    ASSERT_TRUE(csl && csf);
    uint8_t byte = 0;
    // In each of these calls the sizes describe a single element and the slice count is 1, leaving
    // the null pointer as the only ground for refusal.
    EXPECT_EQ(csl->channel_slice(nullptr, &byte, 1, 1, 1, 1, 1, 0), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(csl->channel_slice(&byte, nullptr, 1, 1, 1, 1, 1, 0), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(csf->channel_deslice(nullptr, &byte, 1, 1, 1, 1, 1), ZUN_NN_ERR_INVALID);
    // Both pointers are valid in the next call, so its refusal can come only from the zero slice
    // count, by which the channels could not be divided.
    csf->set_num_slices(0);
    EXPECT_EQ(csf->channel_deslice(&byte, &byte, 1, 1, 1, 1, 1), ZUN_NN_ERR_INVALID);
}

}  // namespace
