// The convolution pipelines that split the weight along its output channels
// (types 5 and 6, transposed 15 and 16), with the version-4 limits: 49152
// bytes of weight memory, output channels in multiples of 8 (8-bit) or 16
// (4-bit), bias and batch-norm FIFOs of 1024 and 2048 bytes.

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_format_buffers.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/weight_format/pipelines/zun_test_pipelines.h"
#include "weight_format/pipelines/ixo_data_pipeline_conv_v4.h"
#include "weight_format/pipelines/ixo_data_pipeline_conv_v4_co.h"

namespace {

using zun_test::bytes_t;
using zun_test::make_pipeline;
using zun_test::pipeline_run;
using zun_test::run_pipeline;
using shape_t = std::vector<int32_t>;
using mode_case = zun_test::pipeline_mode_case;

// The tests below read a size word at byte 0, the padding at 4, flag bits at 6 and, for a split
// weight, the piece count at 7.
constexpr size_t kHeader = 8;
// One table entry per piece: rows and columns as 16-bit values, then the piece's size and a word
// of flags, each 32 bits. The table sits between the header and the data.
constexpr size_t kEntry = 12;

// A split pipeline with the bit widths of an 8-bit convolution (weight
// `weight_bits`).
std::unique_ptr<ixo_data_pipeline_conv_v4_co> split_pipeline(ixo_data_pipeline_type type, unsigned mode,
                                                             int weight_bits = 8) {
    // A null result is handed back as it is, without touching the setters, so callers assert on
    // the pointer before using it.
    auto pipeline = make_pipeline<ixo_data_pipeline_conv_v4_co>(type, mode);
    if (pipeline != nullptr) {
        // The splitter sizes its pieces from these widths. A pipeline without them refuses to run,
        // as BitWidthsNotSet shows.
        pipeline->set_input_info(8);
        pipeline->set_weight_info(weight_bits);
        pipeline->set_output_info(8);
    }
    return pipeline;
}

// The data of a one-piece blob.
bytes_t blob_data(const bytes_t& blob) { return bytes_t(blob.begin() + kHeader, blob.end()); }

// ---- Two splits of [16, 512, 3, 3]: 16 rows of 4608 bytes are 73728 bytes,
// more than the weight memory; 8 rows fit.

struct halves_case {
    const char* name;
    ixo_data_pipeline_type split;
    ixo_data_pipeline_type single;  // the pipeline that formats one split the same way
    unsigned mode;
};

// GoogleTest finds this overload by argument type and prints the row's name in a failure instead
// of the struct's raw bytes.
void PrintTo(const halves_case& c, std::ostream* os) { *os << c.name; }

class ConvSplitHalves : public ::testing::TestWithParam<halves_case> {};

// Each piece is what the one-piece pipeline makes of its 8 rows.
TEST_P(ConvSplitHalves, PiecesAreTheFormattedHalves) {
    const halves_case& c = GetParam();
    auto pipeline = split_pipeline(c.split, c.mode);
    auto single = make_pipeline<ixo_data_pipeline_conv>(c.single, c.mode);
    ASSERT_NE(pipeline, nullptr);
    ASSERT_NE(single, nullptr);
    // 8 rows x 4608 bytes = 36864, below the 49152 limit, so the weight is expected to be cut
    // exactly here.
    const size_t half = 8 * 4608;
    bytes_t weight = zun_test::varied_bytes(2 * half);
    bytes_t top(weight.begin(), weight.begin() + half);
    bytes_t bottom(weight.begin() + half, weight.end());

    ASSERT_EQ(pipeline->process(zun_test::borrow_buffer(weight, {16, 512, 3, 3})), ZUN_NN_SUCCESS);
    ASSERT_EQ(single->process(zun_test::borrow_buffer(top, {8, 512, 3, 3})), ZUN_NN_SUCCESS);
    // Copied out before the next process call, because the same pipeline object then formats the
    // bottom half and its result changes.
    const bytes_t first = blob_data(zun_test::result_bytes(*single));
    ASSERT_EQ(single->process(zun_test::borrow_buffer(bottom, {8, 512, 3, 3})), ZUN_NN_SUCCESS);
    const bytes_t second = blob_data(zun_test::result_bytes(*single));

    const bytes_t blob = zun_test::result_bytes(*pipeline);
    // Checked with ASSERT because the offsets below assume a table of two entries.
    ASSERT_EQ(blob[7], 2);
    // 8 + 2 x 12 = 32: the first piece starts straight after the table.
    const size_t data = kHeader + 2 * kEntry;
    // Pieces start at multiples of 16 bytes from the start of the data. A first piece of 100 bytes
    // would take 112, putting the second at 32 + 112 = 144.
    const size_t second_at = data + (first.size() + 15) / 16 * 16;
    // The last piece is rounded up as well, so the blob does not end at the last useful byte.
    ASSERT_EQ(blob.size(), second_at + (second.size() + 15) / 16 * 16);
    // The header's total adds the pieces' own sizes and leaves out the rounding between them.
    EXPECT_EQ(zun_test::le_u32(blob, 0), first.size() + second.size());
    EXPECT_EQ(zun_test::le_u16(blob, 4), 0u);  // 4608 columns need no pad
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const size_t entry = kHeader + kEntry * i;
        EXPECT_EQ(zun_test::le_u16(blob, entry), 8u);
        EXPECT_EQ(zun_test::le_u16(blob, entry + 2), 4608u);
        // The entry holds the size before rounding, so a reader has to round it up itself to find
        // the next piece.
        EXPECT_EQ(zun_test::le_u32(blob, entry + 4), (i == 0 ? first : second).size());
        // Only the low byte is compared here. Higher bits of the same word carry the codec, which
        // EntriesCarryCodec reads.
        EXPECT_EQ(zun_test::le_u32(blob, entry + 8) & 0xFFu, 1u);  // valid
    }
    EXPECT_EQ(zun_test::span_of(blob, data, first.size()), first);
    EXPECT_EQ(zun_test::span_of(blob, second_at, second.size()), second);
    const ixo_data_format_buffer out = zun_test::result_of(*pipeline);
    EXPECT_EQ(out.sliced, static_cast<uint32_t>(IXO_BUFFER_SLICED_CSL));
    EXPECT_TRUE(out.interleaved);
    // The result still describes the whole weight, all 16 channels, although its data lies in two
    // pieces.
    EXPECT_EQ(out.shape, shape_t({16, 512, 3, 3}));
}

// An uncompressed half is 36864 bytes, already a multiple of 16, so only the rows with both codecs
// can need rounding between the pieces.
INSTANTIATE_TEST_SUITE_P(Types, ConvSplitHalves,
                         ::testing::Values(halves_case{"t5_as_t3", IXO_DATA_PIPELINE_CONV_V4_CO,
                                                       IXO_DATA_PIPELINE_CONV_V4, IXO_DATA_COMPRESSION_NONE},
                                           halves_case{"t5_as_t3_both_codecs", IXO_DATA_PIPELINE_CONV_V4_CO,
                                                       IXO_DATA_PIPELINE_CONV_V4, IXO_DATA_COMPRESSION_BOTH},
                                           halves_case{"t6_as_t4", IXO_DATA_PIPELINE_CONV_V4_CO_SMART,
                                                       IXO_DATA_PIPELINE_CONV_V4_SMART, IXO_DATA_COMPRESSION_NONE},
                                           halves_case{"t6_as_t4_both_codecs", IXO_DATA_PIPELINE_CONV_V4_CO_SMART,
                                                       IXO_DATA_PIPELINE_CONV_V4_SMART, IXO_DATA_COMPRESSION_BOTH}),
                         zun_test_row_name());

// Pairs a transposed split pipeline with the convolution pipeline that must give the same blob
// once the kernel has been turned beforehand.
struct inverted_case {
    const char* name;
    ixo_data_pipeline_type transposed;
    ixo_data_pipeline_type plain;
};

void PrintTo(const inverted_case& c, std::ostream* os) { *os << c.name; }

class ConvSplitTransposeInvertsFirst : public ::testing::TestWithParam<inverted_case> {};

TEST_P(ConvSplitTransposeInvertsFirst, SameAsSplitOfTurnedKernel) {
    const inverted_case& c = GetParam();
    auto transposed = split_pipeline(c.transposed, IXO_DATA_COMPRESSION_BOTH);
    auto plain = split_pipeline(c.plain, IXO_DATA_COMPRESSION_BOTH);
    ASSERT_NE(transposed, nullptr);
    ASSERT_NE(plain, nullptr);
    const shape_t shape = {16, 512, 3, 3};
    // 16 x 4608 = 73728 bytes is over the weight memory, so both pipelines have to split as well
    // as format.
    bytes_t weight = zun_test::varied_bytes(16 * 4608);
    bytes_t turned = zun_test::inverted_kernel(weight, shape);

    ASSERT_EQ(transposed->process(zun_test::borrow_buffer(weight, shape)), ZUN_NN_SUCCESS);
    ASSERT_EQ(plain->process(zun_test::borrow_buffer(turned, shape)), ZUN_NN_SUCCESS);

    const bytes_t blob = zun_test::result_bytes(*transposed);
    // Whole blobs are compared, so header, table and rounding must agree along with the data.
    EXPECT_EQ(blob, zun_test::result_bytes(*plain));
    // Confirms that the weight really was split; two equal one-piece blobs would say nothing about
    // the order of turning and cutting.
    EXPECT_EQ(blob.at(7), 2);
    // The result also has to be marked as turned, which the comparison of bytes cannot show.
    EXPECT_TRUE(zun_test::result_of(*transposed).inverted);
}

INSTANTIATE_TEST_SUITE_P(Types, ConvSplitTransposeInvertsFirst,
                         ::testing::Values(inverted_case{"t15_as_t5", IXO_DATA_PIPELINE_CONVTRANSPOSE_V4_CO,
                                                         IXO_DATA_PIPELINE_CONV_V4_CO},
                                           inverted_case{"t16_as_t6", IXO_DATA_PIPELINE_CONVTRANSPOSE_V4_CO_SMART,
                                                         IXO_DATA_PIPELINE_CONV_V4_CO_SMART}),
                         zun_test_row_name());

// ---- Codec per width, read from the piece entries

class ConvSplitModePerWidth : public ::testing::TestWithParam<mode_case> {};

// Zero weights: [16, 512, 3, 3] at 8 bits and [32, 512, 3, 3] at 4 bits
// (16-row splits) both cut in two.
TEST_P(ConvSplitModePerWidth, EntriesCarryCodec) {
    const mode_case& c = GetParam();
    auto pipeline = split_pipeline(c.type, c.mode, c.bits);
    ASSERT_NE(pipeline, nullptr);
    // At 4 bits a channel of 4608 elements takes 2304 bytes: 32 channels need 73728 and do not
    // fit, 16 need 36864 and do. The 8-bit case reaches the same sizes with 16 and 8 channels.
    const int32_t channels = c.bits == 4 ? 32 : 16;
    bytes_t weight(static_cast<size_t>(channels) * 4608, 0);

    ASSERT_EQ(pipeline->process(zun_test::borrow_buffer(weight, {channels, 512, 3, 3}, 1, c.bits)), ZUN_NN_SUCCESS);

    const bytes_t blob = zun_test::result_bytes(*pipeline);
    ASSERT_EQ(blob.at(7), 2);
    // In a split blob this header bit only tells whether the data is compressed: for an expected
    // codec of 2 it is 1, not 2.
    EXPECT_EQ((blob[6] >> 1) & 1u, c.expected != 0 ? 1u : 0u);
    for (size_t i = 0; i < 2; ++i) {
        // The codec's number is in bits 11 and 12 of the entry's flag word, and both pieces must
        // carry the same one.
        EXPECT_EQ((zun_test::le_u32(blob, kHeader + kEntry * i + 8) >> 11) & 3u, c.expected) << i;
    }
}

// With 4-bit weights a request for DBNC or for both codecs ends in BFMC (2), while a request for
// none stays at 0. The 8-bit rows get the codec they ask for.
INSTANTIATE_TEST_SUITE_P(
    Modes, ConvSplitModePerWidth,
    ::testing::Values(
        mode_case{"t5_int8_dbnc", IXO_DATA_PIPELINE_CONV_V4_CO, 8, IXO_DATA_COMPRESSION_DBNC, 1},
        mode_case{"t5_int8_none", IXO_DATA_PIPELINE_CONV_V4_CO, 8, IXO_DATA_COMPRESSION_NONE, 0},
        mode_case{"t5_int4_dbnc_gives_bfmc", IXO_DATA_PIPELINE_CONV_V4_CO, 4, IXO_DATA_COMPRESSION_DBNC, 2},
        mode_case{"t5_int4_both_gives_bfmc", IXO_DATA_PIPELINE_CONV_V4_CO, 4, IXO_DATA_COMPRESSION_BOTH, 2},
        mode_case{"t5_int4_none", IXO_DATA_PIPELINE_CONV_V4_CO, 4, IXO_DATA_COMPRESSION_NONE, 0},
        mode_case{"t15_int8_dbnc", IXO_DATA_PIPELINE_CONVTRANSPOSE_V4_CO, 8, IXO_DATA_COMPRESSION_DBNC, 1},
        mode_case{"t15_int4_both_gives_bfmc", IXO_DATA_PIPELINE_CONVTRANSPOSE_V4_CO, 4, IXO_DATA_COMPRESSION_BOTH, 2},
        mode_case{"t15_int4_none", IXO_DATA_PIPELINE_CONVTRANSPOSE_V4_CO, 4, IXO_DATA_COMPRESSION_NONE, 0}),
    zun_test_row_name());

// ---- Refusals

class ConvSplitRefused : public ::testing::TestWithParam<ixo_data_pipeline_type> {};

// Builds the test's name from the enum's number, since GoogleTest needs a unique name of letters,
// digits and underscores for each parameter.
std::string type_name(const ::testing::TestParamInfo<ixo_data_pipeline_type>& info) {
    return "type_" + zun_test_number(static_cast<int>(info.param));
}

// 20 channels of 2304 bytes fit the weight memory in one split, which the
// splitter pads to 24 rows: a padded split is refused.
TEST_P(ConvSplitRefused, OutputChannelsNotAMultipleOfTheFactor) {
    auto pipeline = split_pipeline(GetParam(), IXO_DATA_COMPRESSION_NONE);
    ASSERT_NE(pipeline, nullptr);
    // 20 x 2304 = 46080 bytes, under 49152, so memory does not force a cut; the refusal comes from
    // 20 not being a multiple of 8.
    bytes_t weight(20 * 2304, 1);

    EXPECT_EQ(run_pipeline(*pipeline, zun_test::borrow_buffer(weight, {20, 256, 3, 3})).status, ZUN_NN_ERR_INVALID);
    // A refused run must leave no partial result behind for a caller to pick up.
    EXPECT_TRUE(zun_test::is_cleared(zun_test::result_of(*pipeline)));
}

// The cut reads d0 x K x element bytes; a shorter input is refused, not
// read past its end.
TEST_P(ConvSplitRefused, InputShorterThanItsShape) {
    auto pipeline = split_pipeline(GetParam(), IXO_DATA_COMPRESSION_NONE);
    ASSERT_NE(pipeline, nullptr);
    // One byte short of the 73728 the shape asks for, the smallest shortfall there can be.
    bytes_t weight(16 * 4608 - 1, 1);

    EXPECT_EQ(run_pipeline(*pipeline, zun_test::borrow_buffer(weight, {16, 512, 3, 3})).status, ZUN_NN_ERR_INVALID);
}

// 2048 channels of 3080 bytes: 8 rows fit the weight memory, 16 do not, so
// the even splitter makes 256 splits, one more than the blob's count byte
// holds.
TEST_P(ConvSplitRefused, MorePiecesThanTheCountByteHolds) {
    auto pipeline = split_pipeline(GetParam(), IXO_DATA_COMPRESSION_NONE);
    ASSERT_NE(pipeline, nullptr);
    // 16 x 3080 = 49280 is just 128 bytes over the limit, which leaves 8 rows a piece: 2048 / 8 =
    // 256, and a byte stops at 255.
    bytes_t weight(2048 * 3080, 0);

    EXPECT_EQ(run_pipeline(*pipeline, zun_test::borrow_buffer(weight, {2048, 3080, 1, 1})).status, ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(zun_test::is_cleared(zun_test::result_of(*pipeline)));
}

// Without the activation's width the splitter cannot size the input.
TEST_P(ConvSplitRefused, BitWidthsNotSet) {
    // Made directly rather than through split_pipeline, which would set the widths this test needs
    // to be absent.
    auto pipeline = make_pipeline<ixo_data_pipeline_conv_v4_co>(GetParam());
    ASSERT_NE(pipeline, nullptr);
    bytes_t weight(16 * 4608, 0);

    // The status differs from the other refusals here: missing widths give UNSUPPORTED, a bad
    // weight or split gives INVALID.
    EXPECT_EQ(run_pipeline(*pipeline, zun_test::borrow_buffer(weight, {16, 512, 3, 3})).status, ZUN_NN_ERR_UNSUPPORTED);
}

INSTANTIATE_TEST_SUITE_P(Types, ConvSplitRefused,
                         ::testing::Values(IXO_DATA_PIPELINE_CONV_V4_CO, IXO_DATA_PIPELINE_CONV_V4_CO_SMART),
                         type_name);

// ---- Settings for the splitter

struct features_case {
    const char* name;
    bool bias;
    bool prelu;
    bool batch_norm;
    // The piece count expected in byte 7 of the blob.
    int pieces;
};

void PrintTo(const features_case& c, std::ostream* os) { *os << c.name; }

class ConvSplitFeatures : public ::testing::TestWithParam<features_case> {};

// 512 channels of 16 bytes fit the weight memory at once; bias (1024 / 4)
// and batch norm (2048 / 8) cap a split at 256 channels, PReLU (2048 / 4) at
// 512.
TEST_P(ConvSplitFeatures, PostProcessingCapsTheSplit) {
    const features_case& c = GetParam();
    auto pipeline = split_pipeline(IXO_DATA_PIPELINE_CONV_V4_CO_SMART, IXO_DATA_COMPRESSION_NONE);
    ASSERT_NE(pipeline, nullptr);
    bytes_t weight = zun_test::varied_bytes(512 * 16);

    // Set before process, since the weight is cut during that call and the caps must be known by
    // then.
    ASSERT_EQ(pipeline->set_split_pp_features(c.bias, c.prelu, c.batch_norm), ZUN_NN_SUCCESS);
    ASSERT_EQ(pipeline->process(zun_test::borrow_buffer(weight, {512, 16, 1, 1})), ZUN_NN_SUCCESS);

    // 512 channels under a cap of 256 make 2 pieces. Without a cap the 512 x 16 = 8192 bytes stay
    // in one.
    EXPECT_EQ(zun_test::result_bytes(*pipeline).at(7), c.pieces);
}

// PReLU is the boundary row: its cap equals the channel count, so a split of exactly 512 channels
// must still be allowed.
INSTANTIATE_TEST_SUITE_P(Features, ConvSplitFeatures,
                         ::testing::Values(features_case{"none", false, false, false, 1},
                                           features_case{"bias", true, false, false, 2},
                                           features_case{"prelu", false, true, false, 1},
                                           features_case{"batch_norm", false, false, true, 2}),
                         zun_test_row_name());

// reset forgets the input and weight widths, not the output width.
TEST(ConvSplitReset, KeepsOnlyTheOutputWidth) {
    auto pipeline = split_pipeline(IXO_DATA_PIPELINE_CONV_V4_CO, IXO_DATA_COMPRESSION_NONE);
    ASSERT_NE(pipeline, nullptr);
    bytes_t weight = zun_test::varied_bytes(16 * 4608);
    const ixo_data_format_buffer in = zun_test::borrow_buffer(weight, {16, 512, 3, 3});
    ASSERT_EQ(pipeline->process(in), ZUN_NN_SUCCESS);

    EXPECT_EQ(pipeline->reset(), ZUN_NN_SUCCESS);
    EXPECT_TRUE(zun_test::is_cleared(zun_test::result_of(*pipeline)));
    // The same input that has just succeeded now fails, so the cause is the widths lost in reset.
    EXPECT_EQ(run_pipeline(*pipeline, in).status, ZUN_NN_ERR_UNSUPPORTED);
    // Only the input and weight widths are given again. The success below therefore shows that the
    // output width outlived reset, and that the pipeline can be used again after it.
    pipeline->set_input_info(8);
    pipeline->set_weight_info(8);
    EXPECT_EQ(run_pipeline(*pipeline, in).status, ZUN_NN_SUCCESS);
}

TEST(ConvSplitSettings, NoSplitterRefused) {
    // Constructed directly, so no splitter has been set up to receive the features; the call has
    // to report that instead of reaching through a missing object.
    ixo_data_pipeline_conv_v4_co bare;

    EXPECT_EQ(bare.set_split_pp_features(true, false, false), ZUN_NN_ERR_INVALID);
}

}  // namespace
