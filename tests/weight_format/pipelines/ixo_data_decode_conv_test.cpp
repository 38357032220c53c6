// The convolution weight decoders (types 10, 11, 12): every formatted form
// the convolution pipelines make, and the version-3 forms built from steps
// and the sliced builder, decode back to the weight; blobs from files that
// claim more than they hold are refused.

#include "weight_format/pipelines/ixo_data_decode_conv.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_bytes.h"
#include "tests/common/zun_test_format_buffers.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/weight_format/pipelines/zun_test_decoders.h"
#include "tests/weight_format/pipelines/zun_test_pipelines.h"
#include "weight_format/ixo_sliced_data_builder.h"
#include "weight_format/pipelines/ixo_data_decode_conv_v1.h"
#include "weight_format/pipelines/ixo_data_decode_conv_v3.h"
#include "weight_format/pipelines/ixo_data_decode_conv_v4.h"
#include "weight_format/pipelines/ixo_data_pipeline_conv_v4.h"
#include "weight_format/pipelines/ixo_data_pipeline_conv_v4_co.h"
#include "weight_format/steps/ixo_data_format_compress.h"
#include "weight_format/steps/ixo_data_format_conv_interleave.h"
#include "weight_format/steps/ixo_data_format_slice_csl.h"

namespace {

using zun_test::bytes_t;
using zun_test::decode;
using zun_test::decode_run;
using shape_t = std::vector<int32_t>;

// Decodes formatted convolution weights and compares them with the input. The forward half is a
// real pipeline, the version-3 steps joined by hand, or a blob written field by field; a decoder
// then gets the blob with a record that carries shape and marks. In split blobs the entries give
// each piece's codec, length and rows, while channels, bit width and signedness come from the
// record. Size checks are tried by cutting blobs and enlarging lengths. The helper here multiplies
// a shape into the element count that sizes the test weights.
size_t elements(const shape_t& shape) {
    size_t n = 1;
    for (const int32_t d : shape) {
        n *= static_cast<size_t>(d);
    }
    return n;
}

// ---- Validation, shared by the three decoders

struct validate_case {
    const char* name;
    ixo_data_pipeline_type type;
    bool with_data;
    shape_t shape;
    const char* log;
};

void PrintTo(const validate_case& c, std::ostream* os) { *os << c.name; }

class ConvDecodeValidate : public ::testing::TestWithParam<validate_case> {};

TEST_P(ConvDecodeValidate, RefusesBeforeAnyStep) {
    const validate_case& c = GetParam();
    bytes_t bytes(64, 1);
    ixo_data_format_buffer in = zun_test::borrow_buffer(bytes, c.shape);
    // Marked sliced so that the missing data or the wrong rank is all there is to refuse; version
    // 4 turns down an unsliced buffer with another status.
    in.sliced = IXO_BUFFER_SLICED_CSL;
    if (!c.with_data) {
        // The length stays at 64: the null pointer itself is refused, not an empty buffer.
        in.data = nullptr;
    }
    const decode_run run = decode(c.type, in);
    EXPECT_EQ(run.status, ZUN_NN_ERR_INVALID);
    EXPECT_EQ(run.log, c.log);
}

constexpr char kNoData[] = "ixo_data_decode_conv: buffer for conv pipeline has no data\n";
constexpr char kNot4D[] = "ixo_data_decode_conv: buffer for conv pipeline should be 4D\n";
// Both lines together mean that the rank is still checked after missing data was found; the
// refusal comes once both checks have run.
constexpr char kBoth[] =
    "ixo_data_decode_conv: buffer for conv pipeline has no data\n"
    "ixo_data_decode_conv: buffer for conv pipeline should be 4D\n";

INSTANTIATE_TEST_SUITE_P(
    Decoders, ConvDecodeValidate,
    ::testing::Values(validate_case{"v1_no_data", IXO_DATA_DECODE_CONV_V1, false, {2, 4, 2, 2}, kNoData},
                      validate_case{"v1_3d", IXO_DATA_DECODE_CONV_V1, true, {2, 4, 8}, kNot4D},
                      validate_case{"v3_no_data", IXO_DATA_DECODE_CONV_V3, false, {2, 4, 2, 2}, kNoData},
                      validate_case{"v3_5d", IXO_DATA_DECODE_CONV_V3, true, {2, 4, 2, 2, 1}, kNot4D},
                      validate_case{"v4_both", IXO_DATA_DECODE_CONV_V4, false, {64}, kBoth},
                      validate_case{"v4_3d", IXO_DATA_DECODE_CONV_V4, true, {2, 4, 8}, kNot4D}),
    zun_test_row_name());

// ---- Version 1: pipeline type 2 back

struct v1_case {
    const char* name;
    shape_t shape;
};

void PrintTo(const v1_case& c, std::ostream* os) { *os << c.name; }

class ConvDecodeV1 : public ::testing::TestWithParam<v1_case> {};

TEST_P(ConvDecodeV1, UndoesPipelineTypeTwo) {
    const v1_case& c = GetParam();
    auto pipeline = zun_test::make_pipeline<ixo_data_pipeline>(IXO_DATA_PIPELINE_CONV_V1);
    ASSERT_NE(pipeline, nullptr);
    bytes_t weight = zun_test::varied_bytes(elements(c.shape));
    ASSERT_EQ(pipeline->process(zun_test::borrow_buffer(weight, c.shape)), ZUN_NN_SUCCESS);
    bytes_t blob;
    const ixo_data_format_buffer formatted = zun_test::formatted_copy(*pipeline, blob);
    ASSERT_TRUE(formatted.interleaved);
    // Guards the round trip: if interleaving had moved nothing, a decoder that merely copies would
    // pass.
    ASSERT_NE(blob, weight);

    const decode_run run = decode(IXO_DATA_DECODE_CONV_V1, formatted);
    ASSERT_EQ(run.status, ZUN_NN_SUCCESS);
    EXPECT_EQ(run.bytes, weight);
    EXPECT_FALSE(run.out.interleaved);
    EXPECT_EQ(run.out.shape, c.shape);
}

// Full groups of 2 rows by 4 columns, and rows and columns left over.
INSTANTIATE_TEST_SUITE_P(Shapes, ConvDecodeV1,
                         ::testing::Values(v1_case{"groups_only", {4, 8, 1, 1}}, v1_case{"rest_rows", {5, 4, 2, 1}},
                                           v1_case{"rest_cols", {6, 3, 3, 1}}),
                         zun_test_row_name());

// ---- Version 3: built from the slice, conv interleave (2 x 4) and compress
// steps and the sliced builder, as no pipeline makes it

// The version-3 blob of an 8-bit weight cut into `slices`, compressed with
// `mode` (0 or 1); its record in `record`.
bytes_t v3_blob(bytes_t& weight, const shape_t& shape, int slices, ixo_data_compression_mode mode,
                ixo_data_format_buffer& record) {
    auto slice = zun_test::make_step<ixo_data_format_slice_csl>(IXO_DATA_FORMAT_SLICE_CSL);
    auto interleave = zun_test::make_step<ixo_data_format_conv_interleave>(IXO_DATA_FORMAT_CONV_INTERLEAVE);
    auto compress = zun_test::make_step<ixo_data_format_compress>(IXO_DATA_FORMAT_COMPRESS);
    // ASSERT_ macros need a function returning void, so a missing step is reported here and an
    // empty blob returned, which the caller's check for 8 bytes then stops.
    if (slice == nullptr || interleave == nullptr || compress == nullptr) {
        ADD_FAILURE() << "steps";
        return {};
    }
    slice->set_tcm_byte_align(16);
    slice->set_num_slices(static_cast<unsigned short>(slices));
    interleave->set_interleave_rows(2);
    interleave->set_interleave_cols(4);
    compress->set_compression_mode(mode);
    // work is the running record: each step takes it in and get_output replaces it with that
    // step's result, so the order of the loop decides the format. Interleave works on bytes
    // already sliced, and compression on bytes already interleaved.
    ixo_data_format_buffer work = zun_test::borrow_buffer(weight, shape);
    for (ixo_data_format* step : {static_cast<ixo_data_format*>(slice.get()),
                                  static_cast<ixo_data_format*>(interleave.get()),
                                  static_cast<ixo_data_format*>(compress.get())}) {
        EXPECT_EQ(step->process(work), ZUN_NN_SUCCESS);
        step->get_output(work, false);
    }
    ixo_sliced_data_builder builder;
    EXPECT_EQ(builder.process(work), ZUN_NN_SUCCESS);
    record = work;
    // Only the description leaves the function. The steps end here, so the pointer to their bytes
    // is cleared and the caller joins the record to the returned blob.
    record.data = nullptr;
    return zun_test::blob_of(builder);
}

struct v3_case {
    const char* name;
    shape_t shape;
    int slices;
    ixo_data_compression_mode mode;
    uint32_t codec;  // byte 6 bits 1-2 of the blob
};

void PrintTo(const v3_case& c, std::ostream* os) { *os << c.name; }

class ConvDecodeV3 : public ::testing::TestWithParam<v3_case> {};

// Two decodes with one decoder agree: the slice count stays set.
TEST_P(ConvDecodeV3, UndoesSlicingInterleaveAndDbnc) {
    const v3_case& c = GetParam();
    bytes_t weight = zun_test::small_weights(elements(c.shape), 8);
    ixo_data_format_buffer record;
    bytes_t blob = v3_blob(weight, c.shape, c.slices, c.mode, record);
    ASSERT_GE(blob.size(), 8u);
    // Bits 1-2 of byte 6: 0x03, sliced with DBNC, gives (3 >> 1) & 3 = 1. Without this check a
    // compress step that left the data as it was would go unnoticed.
    ASSERT_EQ((blob[6] >> 1) & 3u, c.codec);
    auto decoder = zun_test::make_pipeline<ixo_data_decode_conv_v3>(IXO_DATA_DECODE_CONV_V3);
    ASSERT_NE(decoder, nullptr);
    // The one-piece header has no field for the slice count, so a version-3 decoder has to be told
    // before it decodes; version 4 derives it from the shape.
    ASSERT_EQ(decoder->set_num_slices(c.slices), ZUN_NN_SUCCESS);
    // The caller's mark is not the header's: the header decides the codec.
    record.compression = FORMAT_COMPRESSION_NONE;

    for (int round = 0; round < 2; ++round) {
        const decode_run run = zun_test::decode_with(*decoder, zun_test::with_bytes(record, blob));
        ASSERT_EQ(run.status, ZUN_NN_SUCCESS) << "round " << round;
        EXPECT_EQ(run.bytes, weight) << "round " << round;
        EXPECT_EQ(run.out.sliced, IXO_BUFFER_NOT_SLICED);
        EXPECT_FALSE(run.out.interleaved);
        EXPECT_EQ(run.out.compression, FORMAT_COMPRESSION_NONE);
    }
}

// In each row a slice is 8 channels deep, two groups of the 4 interleave columns: 8 / 1, 16 / 2
// and 32 / 4.
INSTANTIATE_TEST_SUITE_P(
    Blobs, ConvDecodeV3,
    ::testing::Values(v3_case{"plain_one_slice", {4, 8, 3, 3}, 1, IXO_DATA_COMPRESSION_NONE, 0},
                      v3_case{"plain_two_slices", {6, 16, 3, 3}, 2, IXO_DATA_COMPRESSION_NONE, 0},
                      v3_case{"dbnc_one_slice", {4, 8, 3, 3}, 1, IXO_DATA_COMPRESSION_DBNC, 1},
                      v3_case{"dbnc_four_slices", {8, 32, 1, 1}, 4, IXO_DATA_COMPRESSION_DBNC, 1}),
    zun_test_row_name());

// Byte 6 naming BFMC: 2, and no step has run (no result).
TEST(ConvDecodeV3Refusal, BfmcHeaderIsUnsupported) {
    // Byte 6 is 0x05: sliced in bit 0 and 2 in bits 1-2. Length 8 agrees with the data and the
    // shape, so the codec is the one reason to refuse.
    bytes_t blob = zun_test::hex_bytes("08 00 00 00 00 00 05 00  01 02 03 04 05 06 07 08");
    ixo_data_format_buffer in = zun_test::borrow_buffer(blob, {1, 8, 1, 1});
    in.sliced = IXO_BUFFER_SLICED_CSL;
    auto decoder = zun_test::make_pipeline<ixo_data_decode_conv_v3>(IXO_DATA_DECODE_CONV_V3);
    ASSERT_NE(decoder, nullptr);
    EXPECT_EQ(decoder->process(in), ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_EQ(zun_test::result_of(*decoder).data, nullptr);
}

TEST(ConvDecodeV3Refusal, SlicedBufferSkipsTheHeader) {
    bytes_t blob = zun_test::hex_bytes("04 00 00 00 00 00 03 00  0a 0b 0c 0d");
    ixo_data_format_buffer in = zun_test::borrow_buffer(blob, {1, 4, 1, 1});
    auto decoder = zun_test::make_pipeline<ixo_data_decode_conv_v3>(IXO_DATA_DECODE_CONV_V3);
    ASSERT_NE(decoder, nullptr);
    ixo_data_format_buffer out;
    // 9 cannot come from a 2-bit field, so the 1 below shows that the call wrote it.
    uint32_t compression = 9;
    ASSERT_EQ(decoder->get_sliced_buffer(in, out, compression), ZUN_NN_SUCCESS);
    // The output points into the blob and nothing is copied, so the blob has to outlive it.
    EXPECT_EQ(out.data, blob.data() + 8);
    EXPECT_EQ(out.len, 4u);
    EXPECT_EQ(compression, 1u);
    EXPECT_EQ(out.shape, in.shape);
    // One byte short of the 8-byte header, so its fields cannot all be read.
    in.len = 7;
    EXPECT_EQ(decoder->get_sliced_buffer(in, out, compression), ZUN_NN_ERR_INVALID);
    in.data = nullptr;
    EXPECT_EQ(decoder->get_sliced_buffer(in, out, compression), ZUN_NN_ERR_INVALID);
    // In 16 bits 65536 would become 0 and -1 would become 65535, so both are refused instead of
    // wrapping.
    EXPECT_EQ(decoder->set_num_slices(65536), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(decoder->set_num_slices(-1), ZUN_NN_ERR_INVALID);
}

// ---- Version 4: the slice count

struct slices_case {
    const char* name;
    int channels;
    int elem_size;
    int status;
    int count;
};

void PrintTo(const slices_case& c, std::ostream* os) { *os << c.name; }

class ConvDecodeSlices : public ::testing::TestWithParam<slices_case> {};

// The input channel slice of version 4 is 8 bytes.
TEST_P(ConvDecodeSlices, ChannelBytesAgainstTheSlice) {
    const slices_case& c = GetParam();
    auto decoder = zun_test::make_pipeline<ixo_data_decode_conv_v4>(IXO_DATA_DECODE_CONV_V4);
    ASSERT_NE(decoder, nullptr);
    int count = -1;
    EXPECT_EQ(decoder->compute_num_slices(c.channels, c.elem_size, count), c.status);
    if (c.status == ZUN_NN_SUCCESS) {
        EXPECT_EQ(count, c.count);
    }
}

// Below 8 bytes the count is 1, even though 3 is no multiple of 8. From 8 on the bytes have to
// divide evenly: 16 x 1 / 8 = 2 and 8 x 2 / 8 = 2, while 12 leaves 4 over. -8 divides evenly and
// is refused for its sign.
INSTANTIATE_TEST_SUITE_P(Counts, ConvDecodeSlices,
                         ::testing::Values(slices_case{"below_slice", 3, 1, ZUN_NN_SUCCESS, 1},
                                           slices_case{"one_slice", 8, 1, ZUN_NN_SUCCESS, 1},
                                           slices_case{"sixteen_8bit", 16, 1, ZUN_NN_SUCCESS, 2},
                                           slices_case{"eight_16bit", 8, 2, ZUN_NN_SUCCESS, 2},
                                           slices_case{"twelve", 12, 1, ZUN_NN_ERR_INVALID, 0},
                                           slices_case{"negative", -8, 1, ZUN_NN_ERR_INVALID, 0}),
                         zun_test_row_name());

// ---- Version 4: every pipeline output decodes to its input

struct trip_case {
    // A string, unlike the pointers in the other tables, because these names are put together at
    // run time.
    std::string name;
    ixo_data_pipeline_type type;
    int bits;
    shape_t shape;
    unsigned mode;
    int pieces;  // byte 7 of the blob
};

void PrintTo(const trip_case& c, std::ostream* os) { *os << c.name; }

// The one-piece pipelines (3, 4) on 8- and 16-bit weights and 4-bit ones of
// rows of 9, 27 and 144 elements; the split pipelines (5, 6) on weights too
// large for the weight memory, cut in two; every compression mode.
std::vector<trip_case> trip_cases() {
    struct weight {
        const char* name;
        int bits;
        shape_t shape;
    };
    // The 4-bit rows end inside a 128-bit unit: 9 x 4 = 36, 27 x 4 = 108 and 144 x 4 = 576 bits.
    // The 8- and 16-bit rows make 1152 bits, nine full units, and need no padding.
    const weight single[] = {{"8bit", 8, {16, 16, 3, 3}},
                             {"16bit", 16, {8, 8, 3, 3}},
                             {"4bit_L9", 4, {16, 1, 3, 3}},
                             {"4bit_L27", 4, {16, 3, 3, 3}},
                             {"4bit_L144", 4, {16, 16, 3, 3}}};
    // Both weights are 73728 bytes: 16 x 512 x 9 x 1 and 16 x 256 x 9 x 2.
    const weight split[] = {{"8bit", 8, {16, 512, 3, 3}}, {"16bit", 16, {16, 256, 3, 3}}};
    std::vector<trip_case> cases;
    for (unsigned mode = 0; mode < 4; ++mode) {
        // The mode is part of the name because GoogleTest requires distinct names within a suite.
        const std::string m = "_mode" + std::to_string(mode);
        for (const weight& w : single) {
            cases.push_back({std::string("type3_") + w.name + m, IXO_DATA_PIPELINE_CONV_V4, w.bits, w.shape, mode, 0});
            cases.push_back(
                {std::string("type4_") + w.name + m, IXO_DATA_PIPELINE_CONV_V4_SMART, w.bits, w.shape, mode, 0});
        }
        for (const weight& w : split) {
            cases.push_back({std::string("type5_") + w.name + m, IXO_DATA_PIPELINE_CONV_V4_CO, w.bits, w.shape, mode, 2});
            cases.push_back(
                {std::string("type6_") + w.name + m, IXO_DATA_PIPELINE_CONV_V4_CO_SMART, w.bits, w.shape, mode, 2});
        }
    }
    return cases;
}

class ConvDecodeV4RoundTrip : public ::testing::TestWithParam<trip_case> {};

TEST_P(ConvDecodeV4RoundTrip, BlobDecodesToTheWeight) {
    const trip_case& c = GetParam();
    auto pipeline = zun_test::make_pipeline<ixo_data_pipeline_conv_v4>(c.type, c.mode);
    ASSERT_NE(pipeline, nullptr);
    const int elem = zun_test::elem_size_of(c.bits);
    // The decoder works the count out from the shape, so the pipeline has to be set to the same
    // value: 3 channels of 1 byte stay below 8 and give 1, 256 channels of 2 bytes give 512 / 8 =
    // 64.
    const int slices = c.shape[1] * elem < 8 ? 1 : c.shape[1] * elem / 8;
    ASSERT_EQ(pipeline->set_num_slices(slices), ZUN_NN_SUCCESS);
    // Null for a pipeline that does not cut, which is then given no bit widths. The split ones get
    // them before process, like the slice count above.
    if (auto* split = dynamic_cast<ixo_data_pipeline_conv_v4_co*>(pipeline.get())) {
        split->set_input_info(8);
        split->set_weight_info(c.bits);
        split->set_output_info(8);
    }
    bytes_t weight = zun_test::small_weights(elements(c.shape) * static_cast<size_t>(elem), c.bits);
    ASSERT_EQ(pipeline->process(zun_test::weight_buffer(weight, c.shape, c.bits)), ZUN_NN_SUCCESS);
    bytes_t blob;
    const ixo_data_format_buffer formatted = zun_test::formatted_copy(*pipeline, blob);
    ASSERT_GE(blob.size(), 8u);
    // Makes sure the intended path is tested: a weight that was not cut could also decode to
    // itself and would say nothing about split blobs.
    ASSERT_EQ(blob[7], c.pieces);

    const decode_run run = decode(IXO_DATA_DECODE_CONV_V4, formatted);
    ASSERT_EQ(run.status, ZUN_NN_SUCCESS) << run.log;
    EXPECT_EQ(run.bytes, weight);
    EXPECT_EQ(run.out.shape, c.shape);
    EXPECT_FALSE(run.out.interleaved);
    EXPECT_EQ(run.out.sliced, IXO_BUFFER_NOT_SLICED);
    EXPECT_EQ(run.out.compression, FORMAT_COMPRESSION_NONE);
}

INSTANTIATE_TEST_SUITE_P(Pipelines, ConvDecodeV4RoundTrip, ::testing::ValuesIn(trip_cases()), zun_test_row_name());

// ---- Version 4: the edge cases

struct v4_edge_case {
    const char* name;
    shape_t shape;
    bool sliced;
    int status;
};

void PrintTo(const v4_edge_case& c, std::ostream* os) { *os << c.name; }

class ConvDecodeV4Edges : public ::testing::TestWithParam<v4_edge_case> {};

// A single-piece blob of [16, 16, 3, 3] 8-bit, sliced in 16 / 8 = 2,
// interleaved, not compressed: the 2304 plain bytes. Read as 12 input
// channels (not a multiple of 8) it is refused; unsliced it is not a
// version-4 blob.
TEST_P(ConvDecodeV4Edges, SingleSlicedInterleavedPiece) {
    const v4_edge_case& c = GetParam();
    const shape_t shape{16, 16, 3, 3};
    auto pipeline = zun_test::make_pipeline<ixo_data_pipeline_conv_v4>(IXO_DATA_PIPELINE_CONV_V4);
    ASSERT_NE(pipeline, nullptr);
    ASSERT_EQ(pipeline->set_num_slices(2), ZUN_NN_SUCCESS);
    bytes_t weight = zun_test::varied_bytes(2304);
    ASSERT_EQ(pipeline->process(zun_test::borrow_buffer(weight, shape)), ZUN_NN_SUCCESS);
    bytes_t blob;
    ixo_data_format_buffer formatted = zun_test::formatted_copy(*pipeline, blob);
    // Fixes the form under test: interleaved but not compressed, which the default mode has to
    // give.
    ASSERT_TRUE(formatted.interleaved);
    ASSERT_EQ(formatted.compression, FORMAT_COMPRESSION_NONE);
    // Only the record is changed; the blob remains the good one the pipeline made, so a refusal
    // comes from the description. Twelve channel bytes leave 4 beyond one slice of 8, and a
    // cleared sliced mark gives another status than a bad shape.
    formatted.shape = c.shape;
    formatted.sliced = c.sliced ? IXO_BUFFER_SLICED_CSL : IXO_BUFFER_NOT_SLICED;

    const decode_run run = decode(IXO_DATA_DECODE_CONV_V4, formatted);
    EXPECT_EQ(run.status, c.status);
    if (c.status == ZUN_NN_SUCCESS) {
        EXPECT_EQ(run.bytes, weight);
    }
}

INSTANTIATE_TEST_SUITE_P(Blobs, ConvDecodeV4Edges,
                         ::testing::Values(v4_edge_case{"plain_2304_bytes", {16, 16, 3, 3}, true, ZUN_NN_SUCCESS},
                                           v4_edge_case{"twelve_channels", {16, 12, 3, 3}, true, ZUN_NN_ERR_INVALID},
                                           v4_edge_case{"not_sliced", {16, 16, 3, 3}, false, ZUN_NN_ERR_UNSUPPORTED}),
                         zun_test_row_name());

// ---- Version 4: split blobs read where the builder puts the pieces

// Pieces of 20 and 7 bytes: entries at 8 and 20, piece 0 at 32 (the end of
// the entries), piece 1 at 32 + 32 = 64 (20 rounded up to 16).
TEST(ConvDecodeV4Split, PiecesAtTheirAlignedPlaces) {
    zun_le le;
    // 27 is 20 + 7, the lengths without padding. 0x03 marks the blob as sliced and at least one
    // piece as compressed.
    le.u32(27).u16(0).u8(0x03).u8(2);
    le.u16(3).u16(8).u32(20).u32(0x0001);                       // interleaved, not compressed
    le.u16(5).u16(8).u32(7).u32((1u << 9) | (2u << 11) | 1u);  // not interleaved, BFMC
    bytes_t blob(le.bytes.begin(), le.bytes.end());
    // Up to 80, so that piece 1 has its full 16 bytes from 64 on. The data may stay zero, as only
    // places and fields are checked.
    blob.resize(80, 0);
    ixo_data_format_buffer in = zun_test::borrow_buffer(blob, {8, 4, 1, 1}, 1, 8);
    in.sliced = IXO_BUFFER_SLICED_CSL;
    in.is_signed = true;
    auto decoder = zun_test::make_pipeline<ixo_data_decode_conv_v4>(IXO_DATA_DECODE_CONV_V4);
    ASSERT_NE(decoder, nullptr);
    std::vector<ixo_data_format_buffer> pieces;

    ASSERT_EQ(decoder->get_split_buffers(in, pieces), ZUN_NN_SUCCESS);
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0].data, blob.data() + 32);
    EXPECT_EQ(pieces[0].len, 20u);
    // The rows come from the entry, the rest from the caller's shape: the 8 columns written in the
    // entry do not replace the 4 channels.
    EXPECT_EQ(pieces[0].shape, (shape_t{3, 4, 1, 1}));
    EXPECT_TRUE(pieces[0].interleaved);
    EXPECT_EQ(pieces[0].compression, 0u);
    EXPECT_EQ(pieces[1].data, blob.data() + 64);
    EXPECT_EQ(pieces[1].len, 7u);
    EXPECT_EQ(pieces[1].shape, (shape_t{5, 4, 1, 1}));
    EXPECT_FALSE(pieces[1].interleaved);
    EXPECT_EQ(pieces[1].compression, 2u);
    // Neither entry nor header holds signedness or bit width, so each piece inherits them from the
    // input.
    for (const ixo_data_format_buffer& p : pieces) {
        EXPECT_EQ(p.sliced, IXO_BUFFER_SLICED_CSL);
        EXPECT_TRUE(p.is_signed);
        EXPECT_EQ(p.bit_width, 8);
    }
    // Piece 1 ends at 71: one byte less holds it no more.
    in.len = 70;
    EXPECT_EQ(decoder->get_split_buffers(in, pieces), ZUN_NN_ERR_INVALID);
    // The list was filled by the first call; a refusal empties it, so no stale piece is left to
    // read.
    EXPECT_TRUE(pieces.empty());
    // A blob without entries.
    blob[7] = 1;
    // Full length again, so that the piece count of 1 is the only reason left: such a blob has no
    // entries to read pieces from.
    in.len = 80;
    EXPECT_EQ(decoder->get_split_buffers(in, pieces), ZUN_NN_ERR_INVALID);
}

// A split blob of two pieces of [rows, 16, 1, 1] 8-bit, not interleaved, not
// compressed: rows x 16 bytes each. Sliced in two (16 channel bytes) at one
// kernel position, with rows of exactly 128 bits, a piece reads as it is.
bytes_t two_piece_blob(uint16_t rows0, uint32_t len0, uint16_t rows1, uint32_t len1) {
    zun_le le;
    // 0x08 is the not-interleaved flag; the sliced bit is clear, and the callers mark the record
    // sliced instead.
    le.u32(len0 + len1).u16(0).u8(0x08).u8(2);
    le.u16(rows0).u16(16).u32(len0).u32(1u << 9 | 1u);
    le.u16(rows1).u16(16).u32(len1).u32(1u << 9 | 1u);
    bytes_t blob(le.bytes.begin(), le.bytes.end());
    // Rounds up to 16: 32 stays, 40 becomes 48. The blob then does hold 48 bytes for a 40-byte
    // piece, so it is the length in the entry that falls short of 3 rows, not the blob.
    const size_t aligned0 = (len0 + 15) / 16 * 16;
    const size_t aligned1 = (len1 + 15) / 16 * 16;
    const bytes_t data = zun_test::varied_bytes(aligned0 + aligned1);
    blob.insert(blob.end(), data.begin(), data.end());
    return blob;
}

struct split_case {
    const char* name;
    uint16_t rows0;
    uint32_t len0;
    uint16_t rows1;
    uint32_t len1;
    shape_t shape;
    int status;
};

void PrintTo(const split_case& c, std::ostream* os) { *os << c.name; }

class ConvDecodeV4SplitChecks : public ::testing::TestWithParam<split_case> {};

// The entries are checked before the output is allocated, each piece's
// decoded length before its rows are copied.
TEST_P(ConvDecodeV4SplitChecks, EntriesAgainstTheShape) {
    const split_case& c = GetParam();
    bytes_t blob = two_piece_blob(c.rows0, c.len0, c.rows1, c.len1);
    ixo_data_format_buffer in = zun_test::borrow_buffer(blob, c.shape);
    in.sliced = IXO_BUFFER_SLICED_CSL;
    const decode_run run = decode(IXO_DATA_DECODE_CONV_V4, in);
    EXPECT_EQ(run.status, c.status);
    if (c.status == ZUN_NN_SUCCESS) {
        // Piece 0 at 32, piece 1 at 32 + len0 rounded up to 16.
        bytes_t expected(blob.begin() + 32, blob.begin() + 32 + c.rows0 * 16);
        const size_t at1 = 32 + (c.len0 + 15) / 16 * 16;
        expected.insert(expected.end(), blob.begin() + static_cast<long>(at1),
                        blob.begin() + static_cast<long>(at1 + c.rows1 * 16u));
        // The rows of piece 1 follow those of piece 0: 2 x 16 + 3 x 16 = 80 bytes for 5 rows.
        EXPECT_EQ(run.bytes, expected);
        EXPECT_EQ(run.out.sliced, IXO_BUFFER_NOT_SLICED);
    }
}

// The rows of the entries must add up to the first dimension, 5: 2 + 3 does, 2 + 2 and 2 + 4 do
// not. 5 x 16 x 4096 x 4096 = 1342177280 still fits in 32 bits, so it is the limit of 256 output
// bytes per blob byte, 112 x 256 = 28672, that refuses it.
INSTANTIATE_TEST_SUITE_P(
    Entries, ConvDecodeV4SplitChecks,
    ::testing::Values(split_case{"rows_fill_d0", 2, 32, 3, 48, {5, 16, 1, 1}, ZUN_NN_SUCCESS},
                      split_case{"rows_short_of_d0", 2, 32, 2, 32, {5, 16, 1, 1}, ZUN_NN_ERR_INVALID},
                      split_case{"rows_past_d0", 2, 32, 4, 64, {5, 16, 1, 1}, ZUN_NN_ERR_INVALID},
                      split_case{"piece_short_of_its_rows", 2, 32, 3, 40, {5, 16, 1, 1}, ZUN_NN_ERR_INVALID},
                      // 5 x 16 x 4096 x 4096 bytes from a blob of 112: past 256 per byte.
                      split_case{"output_past_expansion", 2, 32, 3, 48, {5, 16, 4096, 4096}, ZUN_NN_ERR_INVALID},
                      // 5 x 16 x 65536 x 65536 bytes: past 32 bits.
                      split_case{"output_past_32_bits", 2, 32, 3, 48, {5, 16, 65536, 65536}, ZUN_NN_ERR_INVALID}),
    zun_test_row_name());

// ---- Blobs cut short

struct cut_case {
    const char* name;
    ixo_data_pipeline_type pipeline;
    shape_t shape;
    unsigned mode;
};

void PrintTo(const cut_case& c, std::ostream* os) { *os << c.name; }

class ConvDecodeV4Cut : public ::testing::TestWithParam<cut_case> {};

// Every blob shorter than the pipeline made it gives a status, whatever the
// cut: header, entries, padding or piece data.
TEST_P(ConvDecodeV4Cut, EveryTruncationIsRefused) {
    const cut_case& c = GetParam();
    auto pipeline = zun_test::make_pipeline<ixo_data_pipeline_conv_v4>(c.pipeline, c.mode);
    ASSERT_NE(pipeline, nullptr);
    bytes_t weight = zun_test::small_weights(elements(c.shape), 8);
    ASSERT_EQ(pipeline->process(zun_test::borrow_buffer(weight, c.shape)), ZUN_NN_SUCCESS);
    bytes_t blob;
    const ixo_data_format_buffer formatted = zun_test::formatted_copy(*pipeline, blob);
    // Each shorter length is decoded in turn, so the work would grow with the square of a large
    // blob's size.
    ASSERT_LE(blob.size(), 400u);
    auto decoder = zun_test::make_pipeline<ixo_data_decode_conv_v4>(IXO_DATA_DECODE_CONV_V4);
    ASSERT_NE(decoder, nullptr);
    // The list holds the lengths that were accepted; empty means that none was.
    EXPECT_EQ(zun_test::accepted_cuts(*decoder, formatted, blob), std::vector<size_t>());
    // The full blob still decodes with the same decoder, so the cuts were refused for their length
    // and the refusals did not spoil the decoder for later use.
    EXPECT_EQ(zun_test::decode_with(*decoder, formatted).bytes, weight);
}

INSTANTIATE_TEST_SUITE_P(
    Blobs, ConvDecodeV4Cut,
    ::testing::Values(cut_case{"plain", IXO_DATA_PIPELINE_CONV_V4, {8, 8, 1, 3}, IXO_DATA_COMPRESSION_NONE},
                      cut_case{"dbnc", IXO_DATA_PIPELINE_CONV_V4, {8, 8, 1, 3}, IXO_DATA_COMPRESSION_DBNC},
                      cut_case{"bfmc", IXO_DATA_PIPELINE_CONV_V4, {8, 8, 1, 3}, IXO_DATA_COMPRESSION_BFMC}),
    zun_test_row_name());

// The hand-built split blob cut at every byte, and with lengths too large.
TEST(ConvDecodeV4SplitCut, EveryTruncationAndLargeLength) {
    bytes_t blob = two_piece_blob(2, 32, 3, 48);
    auto decoder = zun_test::make_pipeline<ixo_data_decode_conv_v4>(IXO_DATA_DECODE_CONV_V4);
    ASSERT_NE(decoder, nullptr);
    ixo_data_format_buffer record;
    record.elem_size = 1;
    record.bit_width = 8;
    record.sliced = IXO_BUFFER_SLICED_CSL;
    record.shape = {5, 16, 1, 1};
    // The uncut blob has to pass first, or the refusals below would prove nothing.
    ASSERT_EQ(zun_test::decode_with(*decoder, zun_test::with_bytes(record, blob)).status, ZUN_NN_SUCCESS);
    EXPECT_EQ(zun_test::accepted_cuts(*decoder, record, blob), std::vector<size_t>());
    // The entries start at 8 and 20, and the length lies 4 bytes into each.
    for (const size_t field : {12u, 24u}) {  // the two length fields
        bytes_t large = blob;
        large.reserve(1);
        // The high byte of the length: 32 becomes 0xFF000020, far past the end of the 112-byte
        // blob.
        large[field + 3] = 0xFF;
        EXPECT_EQ(zun_test::decode_with(*decoder, zun_test::with_bytes(record, large)).status, ZUN_NN_ERR_INVALID);
    }
}

}  // namespace
