// Inputs the steps refuse, one table for all of them: missing data, shapes
// they do not take, and sizes from a file that do not add up (run under the
// sanitizers, so a byte read or written past the input shows).

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_format_buffers.h"
#include "tests/common/zun_test_param_names.h"
#include "weight_format/steps/ixo_data_format_channel_slicing.h"
#include "weight_format/steps/ixo_data_format_deslice_csl.h"
#include "weight_format/steps/ixo_data_format_slice_csl.h"
#include "weight_format/steps/ixo_interleave_groups.h"

namespace {

// One refused input with the settings of its step. The last three fields have defaults that work,
// so a row spells them out only when the setting is the cause of the refusal or the case needs
// another value.
struct refusal_row {
    const char* name;
    ixo_data_format_type type;
    // The braces give, in order, the shape, the length in bytes, the element size, the bit width,
    // whether there is data, the interleaved mark and the slicing format. Rows stop at the last
    // value that matters to them.
    zun_test::refused_input input;
    int status;
    const char* log;  // what is printed, logging at info level; null: not compared
    // One number serves both r and c. 0 stands for groups that were not set, which the interleave
    // steps must refuse.
    int groups = 2;   // r and c of the interleave steps
    // The slicing steps must refuse 0, even when desliced data is not marked as sliced and would
    // merely be copied.
    unsigned short slices = 1;
    // Word size in bytes that rows of the CSL format are padded to. With 16, a row of 17 bytes
    // would take 32. The rows are positional, so setting this means writing out groups and slices
    // as well.
    unsigned char align = 16;
};
// Has to stay in the namespace of refusal_row, where GoogleTest looks it up; failures then show
// the name of the case instead of raw bytes.
void PrintTo(const refusal_row& row, std::ostream* os) { *os << row.name; }

// Shared by all the suites below, so one test body covers each step and a new refusal needs only a
// new row.
class IxoDataFormatRefusal : public ::testing::TestWithParam<refusal_row> {};

// Creates the step from its type code, applies those settings the step has, runs it once and
// compares status and log. The settings must come before the run, since several rows are refused
// because of them.
TEST_P(IxoDataFormatRefusal, Refuses) {
    const refusal_row& row = GetParam();
    // The factory hands back a plain pointer to the base class; the smart pointer takes it over at
    // once, so it is freed on every way out of the test.
    std::unique_ptr<ixo_data_format> step(ixo_data_format::create(row.type));
    ASSERT_NE(step, nullptr);
    // The cast gives null for a step that has no interleave groups, so the block is skipped and
    // the same body fits every type.
    if (auto* groups = dynamic_cast<ixo_interleave_groups*>(step.get())) {
        // The results of the setters are not looked at: the rows expect the refusal from the run,
        // also for a value such as 0.
        groups->set_interleave_rows(row.groups);
        groups->set_interleave_cols(row.groups);
    }
    // Independent of the cast that follows: a CSL step has a slice count and a word size, and
    // needs both set.
    if (auto* slicing = dynamic_cast<ixo_data_format_channel_slicing*>(step.get())) {
        slicing->set_num_slices(row.slices);
    }
    // Slicing and deslicing to the CSL format each have their own setter for the word size, hence
    // two casts. For other steps both give null and the align field has no effect.
    if (auto* slice = dynamic_cast<ixo_data_format_slice_csl*>(step.get())) {
        slice->set_tcm_byte_align(row.align);
    } else if (auto* deslice = dynamic_cast<ixo_data_format_deslice_csl*>(step.get())) {
        deslice->set_tcm_byte_align(row.align);
    }
    // Info level captures everything from informational lines upward, so an unexpected extra line
    // also fails the rows that compare the log.
    const zun_test::step_result result = zun_test::run_step(*step, row.input, zun_nn_logging::LEVEL_INFO);
    EXPECT_EQ(result.status, row.status);
    // Rows with a null log still check the status; they only leave the wording open.
    if (row.log != nullptr) {
        EXPECT_EQ(result.log, row.log);
    }
}

// In these tables, invalid stands for missing data, negative or inconsistent sizes and unusable
// settings. Unsupported stands for input that is consistent but too large for the step. A wrong
// number of dimensions is invalid for the interleave steps and unsupported for slicing and
// inversion.
constexpr int kInvalid = ZUN_NN_ERR_INVALID;
constexpr int kUnsupported = ZUN_NN_ERR_UNSUPPORTED;
constexpr bool kNoData = false;
// The deinterleave rows set this, since their input is data that has already been interleaved.
constexpr bool kMarked = true;  // marked interleaved

// The sizes are picked so that one check alone can catch each. 4 x 2 x 2 x 2 needs 32 bytes and
// gets 31. With 4, -2, 2 and -2 the signs cancel to 32, which 64 bytes would satisfy, so each
// dimension has to be tested for its sign before the product is used. The row of 2^32 elements
// needs a product wider than 32 bits; otherwise it would appear to need no bytes at all. The last
// row leaves the groups at 0.
INSTANTIATE_TEST_SUITE_P(
    ConvInterleave, IxoDataFormatRefusal,
    ::testing::Values(
        refusal_row{"no_data",
                    IXO_DATA_FORMAT_CONV_INTERLEAVE,
                    {{2, 2, 1, 1}, 4, 1, 8, kNoData},
                    kInvalid,
                    "ERROR: conv_interleave : input buffer has no data\n\n"},
        refusal_row{"two_dimensions",
                    IXO_DATA_FORMAT_CONV_INTERLEAVE,
                    {{2, 2}, 4},
                    kInvalid,
                    "ERROR: conv_interleave : input buffer should be 4D\n\n"},
        refusal_row{"one_byte_short",
                    IXO_DATA_FORMAT_CONV_INTERLEAVE,
                    {{4, 2, 2, 2}, 31},
                    kInvalid,
                    "ERROR: conv_interleave : buffer of 31 bytes, the shape needs 32\n\n"},
        refusal_row{"negative_dimensions",
                    IXO_DATA_FORMAT_CONV_INTERLEAVE,
                    {{4, -2, 2, -2}, 64},
                    kInvalid,
                    "ERROR: conv_interleave : negative dimension or element size\n\n"},
        refusal_row{
            "negative_element_size", IXO_DATA_FORMAT_CONV_INTERLEAVE, {{4, 2, 2, 2}, 64, -1}, kInvalid, nullptr},
        // d1 * d2 * d3 = 2^32 would wrap to 0 in 32 bits.
        refusal_row{"row_of_2_pow_32", IXO_DATA_FORMAT_CONV_INTERLEAVE, {{2, 65536, 65536, 1}, 64}, kInvalid, nullptr},
        refusal_row{"sliced_bit_width_0",
                    IXO_DATA_FORMAT_CONV_INTERLEAVE,
                    {{2, 2, 1, 1}, 4, 1, 0, true, false, IXO_BUFFER_SLICED_CSL},
                    kInvalid,
                    "ERROR: conv_interleave : bit width 0 of a sliced buffer\n\n"},
        refusal_row{"groups_unset", IXO_DATA_FORMAT_CONV_INTERLEAVE, {{2, 2, 1, 1}, 4}, kInvalid, "", 0}),
    zun_test_row_name());

// The three rows about 65536 supply as many bytes as their shape needs, so they are refused for
// size and not for missing bytes. The limit applies to the row count (65536 x 1 x 1 x 1) and to
// the row length (4096 x 4 x 4 = 65536). It also applies after padding: 65535 is still below it,
// but the sliced format rounds the row up to 65536. A buffer that is merely short, 31 bytes for
// 32, counts as invalid instead.
INSTANTIATE_TEST_SUITE_P(ConvDeinterleave, IxoDataFormatRefusal,
                         ::testing::Values(refusal_row{"no_data",
                                                       IXO_DATA_FORMAT_CONV_DEINTERLEAVE,
                                                       {{2, 2, 1, 1}, 4, 1, 8, kNoData, kMarked},
                                                       kInvalid,
                                                       "ERROR: conv_deinterleave : input buffer has no data\n\n"},
                                           refusal_row{"three_dimensions",
                                                       IXO_DATA_FORMAT_CONV_DEINTERLEAVE,
                                                       {{2, 2, 1}, 4, 1, 8, true, kMarked},
                                                       kInvalid,
                                                       "ERROR: conv_deinterleave : input buffer should be 4D\n\n"},
                                           refusal_row{"one_byte_short",
                                                       IXO_DATA_FORMAT_CONV_DEINTERLEAVE,
                                                       {{4, 2, 2, 2}, 31, 1, 8, true, kMarked},
                                                       kInvalid,
                                                       nullptr},
                                           refusal_row{"rows_65536",
                                                       IXO_DATA_FORMAT_CONV_DEINTERLEAVE,
                                                       {{65536, 1, 1, 1}, 65536, 1, 8, true, kMarked},
                                                       kUnsupported,
                                                       nullptr},
                                           refusal_row{"row_of_65536",
                                                       IXO_DATA_FORMAT_CONV_DEINTERLEAVE,
                                                       {{1, 4096, 4, 4}, 65536, 1, 8, true, kMarked},
                                                       kUnsupported,
                                                       nullptr},
                                           refusal_row{
                                               "padded_row_of_65536",
                                               IXO_DATA_FORMAT_CONV_DEINTERLEAVE,
                                               {{1, 65535, 1, 1}, 65536, 1, 8, true, kMarked, IXO_BUFFER_SLICED_CSL},
                                               kUnsupported,
                                               nullptr},
                                           refusal_row{"sliced_bit_width_0",
                                                       IXO_DATA_FORMAT_CONV_DEINTERLEAVE,
                                                       {{2, 2, 1, 1}, 4, 1, 0, true, kMarked, IXO_BUFFER_SLICED_CSL},
                                                       kInvalid,
                                                       nullptr}),
                         zun_test_row_name());

// 2 x 2 x 3 x 3 needs 36 bytes and gets 35. In the row with negative positions, -3 x -3 is 9, so
// the total is again 36 and would fit in the 64 bytes given; only a check of the single dimensions
// can refuse it. The row with unset groups has a shape and length that agree, 2 x 2 x 1 x 1 in 4
// bytes, so the groups are all that is wrong.
INSTANTIATE_TEST_SUITE_P(
    ConvtransposeInterleave, IxoDataFormatRefusal,
    ::testing::Values(
        refusal_row{"no_data",
                    IXO_DATA_FORMAT_CONVTRANSPOSE_INTERLEAVE,
                    {{2, 2, 1, 1}, 4, 1, 8, kNoData},
                    kInvalid,
                    "ERROR: convtranspose_interleave : input buffer has no data\n\n"},
        refusal_row{"two_dimensions",
                    IXO_DATA_FORMAT_CONVTRANSPOSE_INTERLEAVE,
                    {{2, 2}, 4},
                    kInvalid,
                    "ERROR: convtranspose_interleave : input buffer should be 4D\n\n"},
        refusal_row{"one_byte_short",
                    IXO_DATA_FORMAT_CONVTRANSPOSE_INTERLEAVE,
                    {{2, 2, 3, 3}, 35},
                    kInvalid,
                    "ERROR: convtranspose_interleave : buffer of 35 bytes, the shape needs 36\n\n"},
        refusal_row{
            "negative_positions", IXO_DATA_FORMAT_CONVTRANSPOSE_INTERLEAVE, {{2, 2, -3, -3}, 64}, kInvalid, nullptr},
        refusal_row{"groups_unset", IXO_DATA_FORMAT_CONVTRANSPOSE_INTERLEAVE, {{2, 2, 1, 1}, 4}, kInvalid, nullptr, 0}),
    zun_test_row_name());

// Mirrors the interleave rows for the opposite direction, with the interleaved mark set. The short
// buffer again holds 35 of the 36 bytes, but its message is left open here, while the texts for
// missing data and for the wrong number of dimensions are fixed and must carry this step's own
// name.
INSTANTIATE_TEST_SUITE_P(
    ConvtransposeDeinterleave, IxoDataFormatRefusal,
    ::testing::Values(refusal_row{"no_data",
                                  IXO_DATA_FORMAT_CONVTRANSPOSE_DEINTERLEAVE,
                                  {{2, 2, 1, 1}, 4, 1, 8, kNoData, kMarked},
                                  kInvalid,
                                  "ERROR: convtranspose_deinterleave : input buffer has no data\n\n"},
                      refusal_row{"two_dimensions",
                                  IXO_DATA_FORMAT_CONVTRANSPOSE_DEINTERLEAVE,
                                  {{2, 2}, 4, 1, 8, true, kMarked},
                                  kInvalid,
                                  "ERROR: convtranspose_deinterleave : input buffer should be 4D\n\n"},
                      refusal_row{"one_byte_short",
                                  IXO_DATA_FORMAT_CONVTRANSPOSE_DEINTERLEAVE,
                                  {{2, 2, 3, 3}, 35, 1, 8, true, kMarked},
                                  kInvalid,
                                  nullptr}),
    zun_test_row_name());

// -2 x -3 is 6, exactly the length of the buffer, so comparing the product with the length would
// let it pass. An element size of -1 makes the needed size -6, which any length would exceed. In
// the last row an element size of 0 means no bytes are needed, so the size check passes and the
// 65536 x 65536 = 4294967296 elements reach the later check: the step writes the count into a
// single 32-bit shape entry, which cannot hold it.
INSTANTIATE_TEST_SUITE_P(
    Interleave2DTo1D, IxoDataFormatRefusal,
    ::testing::Values(refusal_row{"no_data",
                                  IXO_DATA_FORMAT_INTERLEAVE_2D_TO_1D,
                                  {{2, 3}, 6, 1, 8, kNoData},
                                  kInvalid,
                                  "ERROR: interleave_2D_to_1D : input buffer has no data\n\n"},
                      refusal_row{"one_dimension",
                                  IXO_DATA_FORMAT_INTERLEAVE_2D_TO_1D,
                                  {{6}, 6},
                                  kInvalid,
                                  "ERROR: interleave_2D_to_1D : input buffer should be 2D\n\n"},
                      refusal_row{"one_byte_short",
                                  IXO_DATA_FORMAT_INTERLEAVE_2D_TO_1D,
                                  {{2, 3}, 5},
                                  kInvalid,
                                  "ERROR: interleave_2D_to_1D : buffer size error\n\n"},
                      refusal_row{"negative_dimensions",
                                  IXO_DATA_FORMAT_INTERLEAVE_2D_TO_1D,
                                  {{-2, -3}, 6},
                                  kInvalid,
                                  "ERROR: interleave_2D_to_1D : buffer size error\n\n"},
                      refusal_row{"negative_element_size",
                                  IXO_DATA_FORMAT_INTERLEAVE_2D_TO_1D,
                                  {{2, 3}, 6, -1},
                                  kInvalid,
                                  "ERROR: interleave_2D_to_1D : buffer size error\n\n"},
                      refusal_row{"elements_past_the_shape_entry",
                                  IXO_DATA_FORMAT_INTERLEAVE_2D_TO_1D,
                                  {{65536, 65536}, 64, 0},
                                  kUnsupported,
                                  "ERROR: interleave_2D_to_1D : 4294967296 elements do not fit the shape\n\n"}),
    zun_test_row_name());

// The slicing steps refuse without a word, except for the divisibility line
// (tested with the steps).
INSTANTIATE_TEST_SUITE_P(
    ChannelSlicing, IxoDataFormatRefusal,
    ::testing::Values(
        refusal_row{"no_data", IXO_DATA_FORMAT_SLICE_CSL, {{2, 4, 1, 1}, 8, 1, 8, kNoData}, kInvalid, ""},
        refusal_row{"no_slices", IXO_DATA_FORMAT_SLICE_CSF, {{2, 4, 1, 1}, 8}, kInvalid, "", 2, 0},
        refusal_row{
            "no_slices_before_the_unsliced_copy", IXO_DATA_FORMAT_DESLICE_CSF, {{2, 4, 1, 1}, 8}, kInvalid, "", 2, 0},
        refusal_row{"word_size_0", IXO_DATA_FORMAT_SLICE_CSL, {{2, 4, 1, 1}, 8}, kInvalid, "", 2, 1, 0},
        refusal_row{"deslice_word_size_0",
                    IXO_DATA_FORMAT_DESLICE_CSL,
                    {{2, 4, 1, 1}, 16, 1, 8, true, false, IXO_BUFFER_SLICED_CSL},
                    kInvalid,
                    "",
                    2,
                    1,
                    0},
        refusal_row{"two_dimensions", IXO_DATA_FORMAT_SLICE_CSF, {{2, 4}, 8}, kUnsupported, ""},
        refusal_row{"deslice_three_dimensions",
                    IXO_DATA_FORMAT_DESLICE_CSL,
                    {{2, 4, 1}, 8, 1, 8, true, false, IXO_BUFFER_SLICED_CSL},
                    kUnsupported,
                    ""},
        refusal_row{"negative_dimension", IXO_DATA_FORMAT_SLICE_CSL, {{2, -4, 1, 1}, 8}, kInvalid, ""},
        refusal_row{"negative_element_size", IXO_DATA_FORMAT_SLICE_CSF, {{2, 4, 1, 1}, 8, -1}, kInvalid, ""},
        refusal_row{"bit_width_0", IXO_DATA_FORMAT_SLICE_CSL, {{2, 4, 1, 1}, 8, 1, 0}, kInvalid, ""},
        refusal_row{"csl_one_byte_short", IXO_DATA_FORMAT_SLICE_CSL, {{2, 4, 2, 2}, 31}, kInvalid, "", 2, 2},
        refusal_row{"csf_one_byte_short", IXO_DATA_FORMAT_SLICE_CSF, {{2, 4, 2, 2}, 31}, kInvalid, "", 2, 2},
        refusal_row{"csf_sixteen_bit_short", IXO_DATA_FORMAT_SLICE_CSF, {{2, 4, 2, 2}, 63, 2, 16}, kInvalid, ""},
        // L = 8 pads to P = 16: the 16 bytes of unpadded rows are too few.
        refusal_row{"csl_deslice_short_of_the_padding",
                    IXO_DATA_FORMAT_DESLICE_CSL,
                    {{2, 4, 2, 1}, 16, 1, 8, true, false, IXO_BUFFER_SLICED_CSL},
                    kInvalid,
                    "",
                    2,
                    2},
        refusal_row{"csf_deslice_one_byte_short",
                    IXO_DATA_FORMAT_DESLICE_CSF,
                    {{2, 4, 2, 2}, 31, 1, 8, true, false, IXO_BUFFER_SLICED_CSF},
                    kInvalid,
                    "",
                    2,
                    2},
        // 65536 x 65536 would wrap to 0 in 32 bits.
        refusal_row{"wrapping_shape", IXO_DATA_FORMAT_SLICE_CSF, {{65536, 65536, 1, 1}, 8}, kInvalid, ""},
        refusal_row{"row_past_32_bits", IXO_DATA_FORMAT_SLICE_CSL, {{0, 65536, 65536, 2}, 8}, kUnsupported, ""},
        // L = 2^32 - 1 fits, its padding to 16-byte words does not.
        refusal_row{"padded_row_past_32_bits", IXO_DATA_FORMAT_SLICE_CSL, {{0, 65535, 65537, 1}, 8}, kUnsupported, ""}),
    zun_test_row_name());

// 1 x 2 x 1 x 3 needs 6 bytes and gets 5; as 16-bit data it needs 12 and gets 11, so the element
// size has to enter the check. The last three rows bring all the bytes their shape needs and are
// refused for one extent each: 65536 groups, 256 x 256 = 65536 positions, and a block of 32768
// elements of 2 bytes. That last block stays below the limit when counted in elements and reaches
// it only in bytes.
INSTANTIATE_TEST_SUITE_P(
    Invert, IxoDataFormatRefusal,
    ::testing::Values(
        refusal_row{"no_data", IXO_DATA_FORMAT_INVERT, {{1, 2, 1, 3}, 6, 1, 8, kNoData}, kInvalid, ""},
        refusal_row{"two_dimensions", IXO_DATA_FORMAT_INVERT, {{2, 3}, 6}, kUnsupported, ""},
        refusal_row{"one_byte_short",
                    IXO_DATA_FORMAT_INVERT,
                    {{1, 2, 1, 3}, 5},
                    kInvalid,
                    "ERROR: ixo_data_format_invert: 5 bytes are fewer than the shape needs\n"},
        refusal_row{"sixteen_bit_short", IXO_DATA_FORMAT_INVERT, {{1, 2, 1, 3}, 11, 2, 16}, kInvalid, nullptr},
        refusal_row{"negative_dimension", IXO_DATA_FORMAT_INVERT, {{1, -2, 1, 3}, 6}, kInvalid, nullptr},
        refusal_row{"negative_element_size", IXO_DATA_FORMAT_INVERT, {{1, 2, 1, 3}, 6, -1}, kInvalid, nullptr},
        refusal_row{"groups_65536", IXO_DATA_FORMAT_INVERT, {{65536, 1, 1, 1}, 65536}, kUnsupported, nullptr},
        refusal_row{"positions_65536", IXO_DATA_FORMAT_INVERT, {{1, 1, 256, 256}, 65536}, kUnsupported, nullptr},
        refusal_row{
            "block_of_65536_bytes", IXO_DATA_FORMAT_INVERT, {{1, 32768, 1, 1}, 65536, 2, 16}, kUnsupported, nullptr}),
    zun_test_row_name());

}  // namespace
