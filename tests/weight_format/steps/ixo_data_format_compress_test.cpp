// The compress step and its two compressors, and the decompress step with
// its two decompressors.

#include "weight_format/steps/ixo_data_format_compress.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ir/zun_nn_status.h"
#include "tests/common/zun_nn_op_node_test_util.h"
#include "tests/common/zun_test_codec_streams.h"
#include "tests/common/zun_test_format_buffers.h"
#include "tests/common/zun_test_param_names.h"
#include "weight_format/steps/ixo_data_format_compressor.h"
#include "weight_format/steps/ixo_data_format_decompress.h"

namespace {

using zun_test::bytes_t;
using zun_test::concat;
using zun_test::hex_bytes;
using shape_t = std::vector<int32_t>;

// The parentheses pick the vector constructor that takes a count and a value. Braces would ask for
// a list of two elements instead.
bytes_t repeat(uint8_t value, size_t n) { return bytes_t(n, value); }

// Fixed-seed random bytes (the engine's output is the same everywhere).
bytes_t random_bytes(size_t n) {
    // The C++ standard fixes the output sequence of mt19937 for a given seed, so the row built
    // from it sees the same bytes with any standard library.
    std::mt19937 engine(20240611u);
    bytes_t bytes(n);
    for (uint8_t& b : bytes) {
        // The low byte is taken directly. The results of std::uniform_int_distribution are left to
        // the library, so going through it would lose the repeatability.
        b = static_cast<uint8_t>(engine() & 0xFF);
    }
    return bytes;
}

// Two groups of 16 bytes: eleven 1s and five 0s, then sixteen 0s. DBNC takes
// offsets 0 and 1 (the mean of the positive values); the first group's
// differences from 1 are 0 and -1, stored as sixteen 2-bit fields, and the
// second group is a zero block on offset 0:
//   20 00 00 00 | 23 | 00 00 | 01 00 | E0 00 00 C0 FF | 70     (15 bytes)
// BFMC: one record, bitmap FF 07 00 00 and eleven 01 bytes    (15 bytes)
bytes_t tie_input() { return concat(concat(repeat(1, 11), repeat(0, 5)), repeat(0, 16)); }
// The first four bytes hold the decoded size in little-endian order: 20 00 00 00 is 32. With the
// header taking nine bytes, the first block's five and the zero block's one make 15, exactly the
// length of the BFMC stream below.
const char kTieDbnc[] = "20 00 00 00 23 00 00 01 00 E0 00 00 C0 FF 70";
// Bit k of the bitmap, lowest bit first, says whether byte k of the 32-byte block is nonzero. FF
// 07 sets bits 0 to 10, so eleven value bytes follow and the other 21 positions decode to 0: 4 +
// 11 = 15 bytes.
const char kTieBfmc[] = "FF 07 00 00 01 01 01 01 01 01 01 01 01 01 01";

constexpr ixo_data_compression_mode kNone = IXO_DATA_COMPRESSION_NONE;
constexpr ixo_data_compression_mode kDbnc = IXO_DATA_COMPRESSION_DBNC;
constexpr ixo_data_compression_mode kBfmc = IXO_DATA_COMPRESSION_BFMC;
constexpr ixo_data_compression_mode kBoth = IXO_DATA_COMPRESSION_BOTH;

// ---- Compress step

struct compress_row {
    const char* name;
    // Order matters because of ties: between streams of equal length the compressor added first is
    // kept, as the two tie rows show from both sides.
    std::vector<ixo_data_compression_mode> modes;  // set in this order
    bytes_t in;
    // Bytes per element. It also divides the input's byte count to give the shape, so 128 bytes of
    // 2-byte elements become {1, 64}.
    int32_t elem_size;
    int32_t bit_width;
    // The status expected from process(). Setting the modes and adding the compressors must
    // succeed in the refused rows too.
    int status;
    bytes_t out;  // on success; empty: the input bytes
    // The mark expected on the output header. 0 goes with an output that is a plain copy of the
    // input.
    uint32_t compression;
    std::string log = "";                          // at info level
    std::vector<ixo_data_format_type> added = {};  // add_compressor calls after the modes
};
// googletest finds this overload through the argument's type and prints the row's name in failure
// messages, not a dump of the struct's bytes.
void PrintTo(const compress_row& row, std::ostream* os) { *os << row.name; }

// The fixture holds no state. The test body makes a new step for its row, so compressors added for
// one row can't reach the next.
class IxoDataFormatCompress : public ::testing::TestWithParam<compress_row> {};

TEST_P(IxoDataFormatCompress, KeepsTheShortest) {
    const compress_row& row = GetParam();
    auto step = zun_test::make_step<ixo_data_format_compress>(IXO_DATA_FORMAT_COMPRESS);
    ASSERT_NE(step, nullptr);
    // The row is const and shared with the suite, so the test works on its own copy. The input
    // buffer borrows these bytes, and the copy has to live until the last check below.
    bytes_t bytes = row.in;
    ixo_data_format_buffer in = zun_test::borrow_buffer(bytes, {1, static_cast<int32_t>(bytes.size()) / row.elem_size},
                                                        row.elem_size, row.bit_width);
    // Neither flag matters to the expected bytes. They are set so that the last check can tell a
    // header carried over from the input from one left at its defaults.
    in.is_signed = true;
    in.interleaved = true;
    // An ASSERT inside the lambda leaves only the lambda, not the test. If a setting is refused
    // there, process() doesn't run, status stays -1, and a row that expects 0 fails at the status
    // check.
    int status = -1;
    const std::string log = zun_test::captured_log(
        [&] {
            for (const ixo_data_compression_mode mode : row.modes) {
                ASSERT_EQ(step->set_compression_mode(mode), ZUN_NN_SUCCESS);
            }
            // Compressors added by hand come after those the modes brought in, so a row that wants
            // BFMC ahead of DBNC leaves its mode list empty.
            for (const ixo_data_format_type type : row.added) {
                ASSERT_EQ(step->add_compressor(type), ZUN_NN_SUCCESS);
            }
            status = step->process(in);
        },
        zun_nn_logging::LEVEL_INFO);
    // The whole captured text is compared. A row without a log text demands silence at info level,
    // and that includes the rows refused as unsupported.
    EXPECT_EQ(log, row.log);
    ASSERT_EQ(status, row.status);
    // A refused row states no output, so nothing about the step's buffer is checked for it.
    if (status != ZUN_NN_SUCCESS) {
        return;
    }
    const ixo_data_format_buffer out = zun_test::output_of(*step);
    // An empty `out` in the row means that no compressor gave a shorter stream, or that none was
    // set, and the input bytes come through as they are.
    const bytes_t expected = row.out.empty() ? row.in : row.out;
    EXPECT_EQ(zun_test::bytes_of(out), expected);
    EXPECT_EQ(out.len, expected.size());
    // Even an unchanged result must be a copy in the step's own memory, not the caller's buffer
    // passed on.
    EXPECT_NE(out.data, bytes.data());
    EXPECT_EQ(out.compression, row.compression);
    // The shape keeps counting the elements of the uncompressed data while len shrinks. For the
    // 256 zeros the output has shape {1, 256} and a len of 10. The decompressor needs that shape
    // to work out the size it has to reach.
    EXPECT_EQ(out.shape, in.shape);
    EXPECT_EQ(out.elem_size, row.elem_size);
    EXPECT_TRUE(out.is_signed && out.interleaved);
}

const char kNoneInfo[] = "INFO: Compression mode is set as None. No compressor used.\n\n";

// The rows cover a stream that wins, a tie, a stream that doesn't pay, and data that is refused.
// In mode 3 a refusal by DBNC is the result of the whole step: 4-bit data isn't passed on with the
// BFMC stream alone. For the 1024 random bytes, BFMC would add 32 bitmaps of 4 bytes and save one
// byte per zero, of which about four are to be expected, so the input is kept.
INSTANTIATE_TEST_SUITE_P(
    Cases, IxoDataFormatCompress,
    ::testing::Values(
        compress_row{"mode_0_copies", {kNone}, tie_input(), 1, 8, 0, {}, 0, kNoneInfo},
        compress_row{"no_mode_copies", {}, tie_input(), 1, 8, 0, {}, 0},
        // DBNC: header and one zero block of 16 units (10 bytes); BFMC's
        // eight empty bitmaps (32 bytes) lose.
        compress_row{"mode_3_on_256_signed_zeros",
                     {kBoth},
                     repeat(0, 256),
                     1,
                     8,
                     0,
                     hex_bytes("00 01 00 00 23 00 00 00 00 7F"),
                     FORMAT_COMPRESSION_DBNC},
        compress_row{"mode_2_on_256_zeros", {kBfmc}, repeat(0, 256), 1, 8, 0, repeat(0, 32), FORMAT_COMPRESSION_BFMC},
        // 64 16-bit zeros: one zero block of 8 units, header byte 7F.
        compress_row{"mode_1_on_16_bit_zeros",
                     {kDbnc},
                     repeat(0, 128),
                     2,
                     16,
                     0,
                     hex_bytes("80 00 00 00 24 00 00 00 00 7F"),
                     FORMAT_COMPRESSION_DBNC},
        compress_row{
            "mode_3_tie_keeps_dbnc", {kBoth}, tie_input(), 1, 8, 0, hex_bytes(kTieDbnc), FORMAT_COMPRESSION_DBNC},
        compress_row{"bfmc_added_first_keeps_bfmc_on_a_tie",
                     {},
                     tie_input(),
                     1,
                     8,
                     0,
                     hex_bytes(kTieBfmc),
                     FORMAT_COMPRESSION_BFMC,
                     "",
                     {IXO_DATA_FORMAT_BFMC_COMPRESSOR, IXO_DATA_FORMAT_DBNC_COMPRESSOR}},
        // Set twice, every compressor runs twice: the same result.
        compress_row{"mode_3_set_twice",
                     {kBoth, kBoth},
                     repeat(0, 256),
                     1,
                     8,
                     0,
                     hex_bytes("00 01 00 00 23 00 00 00 00 7F"),
                     FORMAT_COMPRESSION_DBNC},
        compress_row{"mode_1_on_4_bit_data", {kDbnc}, repeat(0, 256), 1, 4, ZUN_NN_ERR_UNSUPPORTED, {}, 0},
        compress_row{"mode_3_on_4_bit_data", {kBoth}, repeat(0, 256), 1, 4, ZUN_NN_ERR_UNSUPPORTED, {}, 0},
        compress_row{"mode_3_random_bytes_unchanged", {kBoth}, random_bytes(1024), 1, 8, 0, {}, 0},
        // The BFMC stream of bytes without zeros (36 a block) is longer than
        // its 33-byte room: never written past it, never kept.
        compress_row{"mode_2_no_zeros_unchanged", {kBfmc}, repeat(0x11, 64), 1, 8, 0, {}, 0},
        // DBNC streams cover whole 16-byte units.
        compress_row{"mode_1_len_17_copied", {kDbnc}, repeat(0, 17), 1, 8, 0, {}, 0},
        compress_row{"mode_1_32_bit_elements", {kDbnc}, repeat(0, 32), 4, 32, ZUN_NN_ERR_UNSUPPORTED, {}, 0},
        // BFMC takes any element size.
        compress_row{
            "mode_2_32_bit_elements", {kBfmc}, repeat(0, 64), 4, 32, 0, repeat(0, 8), FORMAT_COMPRESSION_BFMC}),
    zun_test_row_name());

// Both setters refuse a value they don't know with an error line and a status, and a refused call
// leaves the step's list of compressors as it was.
TEST(IxoDataFormatCompressSettings, UnknownModeAndCompressorAreRefused) {
    auto step = zun_test::make_step<ixo_data_format_compress>(IXO_DATA_FORMAT_COMPRESS);
    ASSERT_NE(step, nullptr);
    int status = -1;
    EXPECT_EQ(
        zun_test::captured_log([&] { status = step->set_compression_mode(static_cast<ixo_data_compression_mode>(4)); }),
        "ERROR: Compression mode not supported. \n\n");
    EXPECT_EQ(status, ZUN_NN_ERR_UNSUPPORTED);
    // The factory can create a step for both of these types, but neither is a compressor, so
    // add_compressor has to turn them down and not merely accept what can be created.
    for (const ixo_data_format_type type : {IXO_DATA_FORMAT_COMPRESS, IXO_DATA_FORMAT_DECOMPRESS_DBNC}) {
        EXPECT_EQ(zun_test::captured_log([&] { status = step->add_compressor(type); }),
                  "ERROR: Format compression type not supported.\n\n");
        EXPECT_EQ(status, ZUN_NN_ERR_UNSUPPORTED);
    }
    // Nothing was added: the step copies.
    bytes_t zeros = repeat(0, 256);
    // 256 zeros shrink under either compressor, to 10 bytes with DBNC or 32 with BFMC. An output
    // without a mark therefore shows that the refused calls added nothing.
    ASSERT_EQ(step->process(zun_test::borrow_buffer(zeros, {1, 256})), ZUN_NN_SUCCESS);
    EXPECT_EQ(zun_test::output_of(*step).compression, 0u);
}

// reset() has two effects to keep: it clears the output buffer, and it forgets the compressors, so
// a step that is used again needs its mode set again.
TEST(IxoDataFormatCompressSettings, ResetRemovesTheCompressors) {
    auto step = zun_test::make_step<ixo_data_format_compress>(IXO_DATA_FORMAT_COMPRESS);
    ASSERT_NE(step, nullptr);
    bytes_t zeros = repeat(0, 256);
    const ixo_data_format_buffer in = zun_test::borrow_buffer(zeros, {1, 256});
    ASSERT_EQ(step->set_compression_mode(kBfmc), ZUN_NN_SUCCESS);
    ASSERT_EQ(step->process(in), ZUN_NN_SUCCESS);
    // 256 bytes are eight blocks of 32, and a block of zeros leaves only its 4-byte bitmap: 8 * 4
    // = 32.
    EXPECT_EQ(zun_test::output_of(*step).len, 32u);
    EXPECT_EQ(step->reset(), ZUN_NN_SUCCESS);
    EXPECT_TRUE(zun_test::is_cleared(zun_test::output_of(*step)));
    // The same input goes in a second time. Only the reset lies between the two calls, so getting
    // the 256 zeros back uncompressed shows that the BFMC compressor is gone.
    ASSERT_EQ(step->process(in), ZUN_NN_SUCCESS);
    EXPECT_EQ(zun_test::bytes_of(zun_test::output_of(*step)), zeros);
}

// The header describes 32 plausible bytes and only the data pointer is left unset, so the refusal
// can't come from the length, the element size or the shape.
TEST(IxoDataFormatCompressSettings, NoDataIsRefusedByEveryCompressionStep) {
    for (const ixo_data_format_type type :
         {IXO_DATA_FORMAT_COMPRESS, IXO_DATA_FORMAT_DBNC_COMPRESSOR, IXO_DATA_FORMAT_BFMC_COMPRESSOR,
          IXO_DATA_FORMAT_DECOMPRESS, IXO_DATA_FORMAT_DECOMPRESS_DBNC, IXO_DATA_FORMAT_DECOMPRESS_BFMC}) {
        std::unique_ptr<ixo_data_format> step(ixo_data_format::create(type));
        ASSERT_NE(step, nullptr);
        ixo_data_format_buffer in;
        in.len = 32;
        in.elem_size = 1;
        in.bit_width = 8;
        // The decompress step copies data that has no known mark. This mark gives it a decoder to
        // choose, while the compressors get the same header.
        in.compression = FORMAT_COMPRESSION_BFMC;
        in.shape = {1, 32};
        // The type is streamed into the message because a failure in this loop would otherwise not
        // tell which of the six steps it came from.
        EXPECT_EQ(step->process(in), ZUN_NN_ERR_INVALID) << type;
    }
}

// A compressor whose codec fails, to show what the two compressors share.
class failing_codec_step : public ixo_data_format_compressor {
public:
    // The base class takes a step type. BFMC's stands in here, matching the mark that process()
    // passes on below.
    failing_codec_step() : ixo_data_format_compressor(IXO_DATA_FORMAT_BFMC_COMPRESSOR) {}
    int process(const ixo_data_format_buffer& in) override {
        // The old output goes before begin_stream sets up the new one. If begin_stream refuses the
        // input, the macro returns its status and finish_stream isn't reached.
        release_output();
        ZUN_RETURN_IF_ERROR(begin_stream(in, 16, 16));
        // Handing over an error in place of a codec's result makes finish_stream take its failure
        // path: it logs, leaves no output data and returns the same error to the caller.
        return finish_stream(in, ZUN_NN_ERR_FAILED, 0, FORMAT_COMPRESSION_BFMC);
    }
};

// The input itself is valid, 16 zeros with a matching shape, so the error can only be the one the
// test class hands to finish_stream.
TEST(IxoDataFormatCompressor, CodecFailureIsLoggedAndLeavesNoData) {
    failing_codec_step step;
    bytes_t zeros = repeat(0, 16);
    int status = -1;
    EXPECT_EQ(zun_test::captured_log([&] {
                  status = step.process(zun_test::borrow_buffer(zeros, {1, 16}));
              }),
              "ERROR: Failed to compress tensor!\n");
    EXPECT_EQ(status, ZUN_NN_ERR_FAILED);
    // Memory set up for the stream must not stay visible after the failure, or a caller could take
    // a half-written stream for a result.
    EXPECT_EQ(zun_test::output_of(step).data, nullptr);
}

// ---- Decompress steps

struct decompress_row {
    const char* name;
    ixo_data_format_type type;
    // The bytes as they would stand in a file. Their count becomes the len of the input buffer.
    bytes_t stream;
    // The mark on the input header, from which the general decompress step picks its decoder.
    // Values other than the two known marks, such as 0 or 7, make it copy.
    uint32_t compression;
    // The shape of the data before compression, in elements. The BFMC rows depend on it, since
    // their streams carry no size of their own, while a DBNC stream states its size in the header.
    shape_t shape;
    int32_t elem_size;
    int32_t bit_width;
    int status;
    bytes_t out;           // on success
    std::string log = "";  // at warning level
    // For csl-sliced data the rows are padded, so the expected size is larger than the product of
    // the shape. The decoder needs this flag to count the padding.
    uint32_t sliced = 0;
};
void PrintTo(const decompress_row& row, std::ostream* os) { *os << row.name; }

class IxoDataFormatDecompress : public ::testing::TestWithParam<decompress_row> {};

// Each row runs one step on one stream and checks the log, the status, the decoded bytes and the
// header that comes out.
TEST_P(IxoDataFormatDecompress, Decodes) {
    const decompress_row& row = GetParam();
    std::unique_ptr<ixo_data_format> step(ixo_data_format::create(row.type));
    ASSERT_NE(step, nullptr);
    bytes_t stream = row.stream;
    ixo_data_format_buffer in = zun_test::borrow_buffer(stream, row.shape, row.elem_size, row.bit_width);
    // These fields are set on the buffer after it is built. The sliced flag and the sign also have
    // to reach the output unchanged.
    in.compression = row.compression;
    in.sliced = row.sliced;
    in.is_signed = true;
    // The level is warning, not error, because the copy path reports itself only with a warning,
    // and the rows that copy expect that text.
    const zun_test::step_result result = zun_test::run_step(*step, in, zun_nn_logging::LEVEL_WARNING);
    // The log is checked first and without stopping the test, so a wrong status still shows the
    // message that came with it.
    EXPECT_EQ(result.log, row.log);
    ASSERT_EQ(result.status, row.status);
    if (result.status != ZUN_NN_SUCCESS) {
        return;
    }
    const ixo_data_format_buffer out = zun_test::output_of(*step);
    EXPECT_EQ(zun_test::bytes_of(out), row.out);
    // len must be the real size of the data, not the size of the whole blocks decoded: 40 bytes in
    // the row whose two records cover 64.
    EXPECT_EQ(out.len, row.out.size());
    EXPECT_EQ(out.shape, row.shape);
    EXPECT_EQ(out.elem_size, row.elem_size);
    EXPECT_EQ(out.sliced, row.sliced);
    EXPECT_TRUE(out.is_signed);
    // Only the decompress step clears the mark, and only on what it decoded:
    // a copy keeps the input's header.
    const bool decoded = row.type == IXO_DATA_FORMAT_DECOMPRESS && row.log.empty();
    // An empty log stands for "decoded" because the copy path warns. So the row with mark 7 keeps
    // the 7, the decompress step's DBNC row ends at 0, and the rows that call a decoder directly
    // keep their mark.
    EXPECT_EQ(out.compression, decoded ? 0u : row.compression);
}

// This step looks at the mark and hands the stream to one of the two decoders below, which can
// also be created and run on their own.
constexpr ixo_data_format_type kDecompress = IXO_DATA_FORMAT_DECOMPRESS;
constexpr ixo_data_format_type kDecompressDbnc = IXO_DATA_FORMAT_DECOMPRESS_DBNC;
constexpr ixo_data_format_type kDecompressBfmc = IXO_DATA_FORMAT_DECOMPRESS_BFMC;
constexpr uint32_t kMarkDbnc = FORMAT_COMPRESSION_DBNC;
constexpr uint32_t kMarkBfmc = FORMAT_COMPRESSION_BFMC;
constexpr int kInvalid = ZUN_NN_ERR_INVALID;
const char kNotCompressed[] = "WARNING: Data not compressed. Using the original buffer.\n";
const char kSizeMismatch[] =
    "ERROR: The uncompressed size calculated based on compressed buffer and the theoretical size does not match.\n";

// In the one-byte row the bitmap 02 has only bit 1 set, so the 05 lands at offset 1 and the other
// 31 bytes are 0. A BFMC stream decodes in whole blocks of 32, and the size from the shape,
// rounded up to such blocks, must agree with it: 40 bytes round to 64 and match two records, of
// which the last 24 bytes are dropped, while 100 round to 128 and don't match three. The sizes
// that make no sense are refused without a log line.
INSTANTIATE_TEST_SUITE_P(
    Cases, IxoDataFormatDecompress,
    ::testing::Values(
        decompress_row{"uncompressed_copied",
                       kDecompress,
                       hex_bytes("01 02 03"),
                       0,
                       {1, 3},
                       1,
                       8,
                       0,
                       hex_bytes("01 02 03"),
                       kNotCompressed},
        decompress_row{"unknown_mark_copied",
                       kDecompress,
                       hex_bytes("01 02 03"),
                       7,
                       {1, 3},
                       1,
                       8,
                       0,
                       hex_bytes("01 02 03"),
                       kNotCompressed},
        decompress_row{"dbnc_zero_block",
                       kDecompress,
                       hex_bytes("10 00 00 00 23 00 00 00 00 70"),
                       kMarkDbnc,
                       {1, 16},
                       1,
                       8,
                       0,
                       repeat(0, 16)},
        decompress_row{
            "dbnc_step_keeps_the_mark", kDecompressDbnc, hex_bytes(kTieDbnc), kMarkDbnc, {1, 32}, 1, 8, 0, tie_input()},
        decompress_row{"bfmc_one_byte",
                       kDecompress,
                       hex_bytes("02 00 00 00 05"),
                       kMarkBfmc,
                       {1, 32},
                       1,
                       8,
                       0,
                       concat(hex_bytes("00 05"), repeat(0, 30))},
        decompress_row{
            "bfmc_step_keeps_the_mark", kDecompressBfmc, hex_bytes(kTieBfmc), kMarkBfmc, {1, 32}, 1, 8, 0, tie_input()},
        // 40 bytes from two records (64 bytes of blocks).
        decompress_row{"bfmc_40_of_64_bytes",
                       kDecompress,
                       concat(concat(hex_bytes("FF FF FF FF"), repeat(0x11, 32)),
                              hex_bytes("FF 00 00 00 22 22 22 22 22 22 22 22")),
                       kMarkBfmc,
                       {5, 8},
                       1,
                       8,
                       0,
                       concat(repeat(0x11, 32), repeat(0x22, 8))},
        // An empty shape counts as one element of two bytes.
        decompress_row{"bfmc_empty_shape",
                       kDecompress,
                       hex_bytes("03 00 00 00 AA BB"),
                       kMarkBfmc,
                       {},
                       2,
                       16,
                       0,
                       hex_bytes("AA BB")},
        // 100 elements round to 128 bytes, the stream has 3 blocks (96).
        decompress_row{"bfmc_100_elements_against_3_blocks",
                       kDecompress,
                       repeat(0, 12),
                       kMarkBfmc,
                       {1, 100},
                       1,
                       8,
                       kInvalid,
                       {},
                       kSizeMismatch},
        decompress_row{"dbnc_bit_width_4",
                       kDecompress,
                       hex_bytes("10 00 00 00 23 00 00 00 00 70"),
                       kMarkDbnc,
                       {1, 16},
                       1,
                       4,
                       ZUN_NN_ERR_UNSUPPORTED,
                       {}},
        // Fault rows: sizes and streams from a file that do not add up.
        decompress_row{"dbnc_truncated_stream",
                       kDecompress,
                       hex_bytes("10 00 00 00 23 00 00 00 00 40 10 32"),
                       kMarkDbnc,
                       {1, 16},
                       1,
                       8,
                       ZUN_NN_ERR_FAILED,
                       {},
                       "ERROR: DBNC block at stream byte 9 is cut, cannot be "
                       "decoded or runs past the size\n"},
        // A header promising 2 GiB from one block byte: refused before
        // anything is allocated.
        decompress_row{"dbnc_size_beyond_the_stream",
                       kDecompress,
                       hex_bytes("00 00 00 80 23 00 00 00 00 70"),
                       kMarkDbnc,
                       {1, 16},
                       1,
                       8,
                       ZUN_NN_ERR_FAILED,
                       {},
                       "ERROR: DBNC stream of 10 bytes cannot decode to the 2147483648 bytes its header states\n"},
        decompress_row{"bfmc_record_cut",
                       kDecompress,
                       hex_bytes("01 00 00 00"),
                       kMarkBfmc,
                       {1, 32},
                       1,
                       8,
                       ZUN_NN_ERR_FAILED,
                       {},
                       "ERROR: BFMC record at stream byte 0 runs past the 4-byte stream\n"},
        decompress_row{"bfmc_sliced_two_dimensions",
                       kDecompress,
                       repeat(0, 4),
                       kMarkBfmc,
                       {2, 16},
                       1,
                       8,
                       kInvalid,
                       {},
                       "",
                       IXO_BUFFER_SLICED_CSL},
        decompress_row{"bfmc_bit_width_0", kDecompress, repeat(0, 4), kMarkBfmc, {1, 32}, 1, 0, kInvalid, {}},
        decompress_row{"bfmc_sliced_bit_width_0",
                       kDecompress,
                       repeat(0, 4),
                       kMarkBfmc,
                       {2, 3, 1, 1},
                       1,
                       0,
                       kInvalid,
                       {},
                       "",
                       IXO_BUFFER_SLICED_CSL},
        decompress_row{"bfmc_element_size_0", kDecompress, repeat(0, 4), kMarkBfmc, {1, 32}, 0, 8, kInvalid, {}},
        decompress_row{"bfmc_bit_width_3", kDecompress, repeat(0, 4), kMarkBfmc, {1, 32}, 1, 3, kInvalid, {}},
        decompress_row{"bfmc_negative_dimension", kDecompress, repeat(0, 4), kMarkBfmc, {-1, 32}, 1, 8, kInvalid, {}}),
    zun_test_row_name());

// One step is used for both formats in turn, so neither the decoder nor the output of the previous
// call may leak into the next.
TEST(IxoDataFormatDecompressState, EachCallMakesTheDecompressorItNeeds) {
    auto step = zun_test::make_step<ixo_data_format_decompress>(IXO_DATA_FORMAT_DECOMPRESS);
    ASSERT_NE(step, nullptr);
    bytes_t dbnc = hex_bytes("10 00 00 00 23 00 00 00 00 70");
    bytes_t bfmc = hex_bytes("02 00 00 00 05");
    ixo_data_format_buffer dbnc_in = zun_test::borrow_buffer(dbnc, {1, 16});
    // Each buffer carries its own mark, and that is the only thing that tells the step which
    // decoder this call needs.
    dbnc_in.compression = kMarkDbnc;
    ixo_data_format_buffer bfmc_in = zun_test::borrow_buffer(bfmc, {1, 32});
    bfmc_in.compression = kMarkBfmc;
    // The first round switches from DBNC to BFMC. The second is needed for the way back, from BFMC
    // to DBNC.
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(step->process(dbnc_in), ZUN_NN_SUCCESS);
        EXPECT_EQ(zun_test::bytes_of(zun_test::output_of(*step)), repeat(0, 16));
        ASSERT_EQ(step->process(bfmc_in), ZUN_NN_SUCCESS);
        EXPECT_EQ(zun_test::bytes_of(zun_test::output_of(*step)), concat(hex_bytes("00 05"), repeat(0, 30)));
    }
}

// ---- Compress, then decompress

struct round_trip_row {
    const char* name;
    ixo_data_compression_mode mode;
    // The bytes as the compress step receives them, with csl padding and 4-bit packing already
    // applied.
    bytes_t bytes;
    // Counts elements without padding, so for sliced rows its product is smaller than what the
    // bytes hold: {2, 3, 1, 1} stands for 6 elements in 32 bytes.
    shape_t shape;
    int32_t elem_size;
    int32_t bit_width;
    uint32_t sliced;
    uint32_t compression;  // what the compress step must reach
};
void PrintTo(const round_trip_row& row, std::ostream* os) { *os << row.name; }

// Small signed values (-3 .. 3), which DBNC shrinks and BFMC does not.
bytes_t small_values(size_t n, int32_t elem_size) {
    bytes_t bytes = zun_test::varied_bytes(n);
    // The step is one element, and the inner loop writes elem_size bytes from i on, so n has to be
    // a multiple of elem_size.
    for (size_t i = 0; i < n; i += static_cast<size_t>(elem_size)) {
        // The remainder is 0 to 6, and taking 3 away gives -3 to 3.
        const int value = bytes[i] % 7 - 3;
        for (int32_t b = 0; b < elem_size; ++b) {
            // This fills the element with its sign first. The low byte is written over it after
            // the loop, which gives a little-endian two's-complement value: -2 in two bytes
            // becomes FE FF, and 3 becomes 03 00.
            bytes[i + static_cast<size_t>(b)] = static_cast<uint8_t>(value < 0 ? 0xFF : 0x00);
        }
        bytes[i] = static_cast<uint8_t>(value);
    }
    return bytes;
}

// Every fourth byte set.
bytes_t sparse(size_t n) {
    bytes_t bytes = zun_test::varied_bytes(n);
    for (size_t i = 0; i < n; ++i) {
        // Setting the lowest bit keeps the fourth bytes from being 0 whatever varied_bytes gave,
        // so the compressed size is known: a 32-byte block holds 8 values and takes 4 + 8 = 12
        // bytes, and 4000 bytes make 125 blocks, or 1500 bytes.
        bytes[i] = i % 4 == 0 ? static_cast<uint8_t>(bytes[i] | 1) : 0;
    }
    return bytes;
}

// A csl-sliced weight: `rows` rows of `row` bytes, the last `pad` of each 0.
bytes_t padded_rows(size_t rows, size_t row, size_t pad) {
    bytes_t bytes = zun_test::varied_bytes(rows * row);
    for (size_t r = 0; r < rows; ++r) {
        // The subtraction is unsigned, so pad must not be larger than row.
        for (size_t k = row - pad; k < row; ++k) {
            bytes[r * row + k] = 0;
        }
    }
    return bytes;
}

class IxoDataFormatRoundTrip : public ::testing::TestWithParam<round_trip_row> {};

// The two steps run back to back and the result has to equal the input byte for byte, padding
// included.
TEST_P(IxoDataFormatRoundTrip, DecompressGivesTheInputBack) {
    const round_trip_row& row = GetParam();
    auto compress = zun_test::make_step<ixo_data_format_compress>(IXO_DATA_FORMAT_COMPRESS);
    auto decompress = zun_test::make_step<ixo_data_format_decompress>(IXO_DATA_FORMAT_DECOMPRESS);
    ASSERT_TRUE(compress && decompress);
    ASSERT_EQ(compress->set_compression_mode(row.mode), ZUN_NN_SUCCESS);
    bytes_t bytes = row.bytes;
    ixo_data_format_buffer in = zun_test::borrow_buffer(bytes, row.shape, row.elem_size, row.bit_width);
    in.is_signed = true;
    // The flag has to travel through the compressed buffer, because the decompressor can't work
    // out the padded size of a sliced weight without it.
    in.sliced = row.sliced;
    ASSERT_EQ(compress->process(in), ZUN_NN_SUCCESS);
    const ixo_data_format_buffer compressed = zun_test::output_of(*compress);
    // This stops the test if the compress step only copied. The decompress step would then copy as
    // well, and the comparison below would pass without a codec having run.
    ASSERT_EQ(compressed.compression, row.compression);
    ASSERT_LT(compressed.len, in.len);
    // The compressed buffer is passed on as it came out. Its mark, shape, element size, bit width
    // and sliced flag are what the second step has to go by.
    ASSERT_EQ(decompress->process(compressed), ZUN_NN_SUCCESS);
    const ixo_data_format_buffer out = zun_test::output_of(*decompress);
    // `bytes` still holds the original input, so for the sliced rows this also shows that the zero
    // padding comes back and isn't cut off.
    EXPECT_EQ(zun_test::bytes_of(out), bytes);
    EXPECT_EQ(out.compression, 0u);
    EXPECT_EQ(out.sliced, row.sliced);
    EXPECT_EQ(out.shape, row.shape);
}

constexpr uint32_t kCsl = IXO_BUFFER_SLICED_CSL;

// The bytes in a row must have the size its shape, bit width and slicing lead to, or the
// decompressor refuses the stream. In the last row, 40 elements of 4 bits are 20 bytes, padded by
// 12 to 32; two such rows are two BFMC blocks, at most 2 * 4 + 2 * 20 = 48 bytes against 64. The
// two 8-bit csl rows of 16 bytes share a single block with at most 6 nonzero bytes, so at most 10
// against 32.
INSTANTIATE_TEST_SUITE_P(
    Cases, IxoDataFormatRoundTrip,
    ::testing::Values(
        round_trip_row{"dbnc_8_bit", kDbnc, small_values(4096, 1), {64, 64}, 1, 8, 0, kMarkDbnc},
        round_trip_row{"dbnc_16_bit", kDbnc, small_values(4096, 2), {32, 64}, 2, 16, 0, kMarkDbnc},
        round_trip_row{"bfmc_8_bit", kBfmc, sparse(4000), {40, 100}, 1, 8, 0, kMarkBfmc},
        round_trip_row{"bfmc_16_bit", kBfmc, sparse(4000), {40, 50}, 2, 16, 0, kMarkBfmc},
        round_trip_row{"both_picks_dbnc", kBoth, small_values(4096, 1), {64, 64}, 1, 8, 0, kMarkDbnc},
        round_trip_row{"both_picks_bfmc", kBoth, sparse(4000), {40, 100}, 1, 8, 0, kMarkBfmc},
        // [2, 3, 1, 1]: rows of 3 elements padded to 16 bytes (8-bit) or to
        // 8 elements (16-bit).
        round_trip_row{"bfmc_csl_sliced_8_bit", kBfmc, padded_rows(2, 16, 13), {2, 3, 1, 1}, 1, 8, kCsl, kMarkBfmc},
        round_trip_row{"bfmc_csl_sliced_16_bit", kBfmc, padded_rows(2, 16, 10), {2, 3, 1, 1}, 2, 16, kCsl, kMarkBfmc},
        // 64 4-bit elements packed two to a byte.
        round_trip_row{"bfmc_packed_4_bit", kBfmc, sparse(32), {1, 64}, 1, 4, 0, kMarkBfmc},
        // [2, 40, 1, 1] of 4 bits: rows of 40 padded to 64 elements, packed
        // to 32 bytes.
        round_trip_row{
            "bfmc_csl_sliced_packed_4_bit", kBfmc, padded_rows(2, 32, 12), {2, 40, 1, 1}, 1, 4, kCsl, kMarkBfmc}),
    zun_test_row_name());

}  // namespace
