/*
 * Checks the BFMC decoder against known streams, against streams cut short, and against the
 * encoder's own output. The stream does not hold the original length: get_uncompress_size can only
 * count 32 bytes for a record, and decompress needs the exact output size from its caller and
 * stops once that much is written. Output buffers are preset to a guard value, which shows how far
 * decoding got before it ended or was refused.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/zun_test_bytes.h"
#include "common/zun_test_codec_streams.h"
#include "ir/zun_nn_status.h"
#include "weight_format/BFMCcompressor.h"
#include "weight_format/BFMCdecompressor.h"

namespace {

using bytes = std::vector<unsigned char>;

constexpr unsigned char kGuard = 0xA5;

// Decodes the first `len` bytes of `stream`, copied into a buffer of exactly
// that length, into `size` bytes of output preset to the guard value.
struct decoded {
    int status;
    bytes out;
};

decoded decode(const std::string& stream, size_t len, unsigned int size) {
    // The copy has no bytes after `len`, so a read beyond the cut leaves the allocation instead of
    // quietly finding the rest of the stream.
    bytes in = zun_test_to_bytes(stream.substr(0, len));
    decoded d{0, bytes(size, kGuard)};
    BFMCdecompressor dec;
    d.status = dec.decompress(in.data(), static_cast<unsigned int>(len), d.out.data(), size);
    return d;
}

class BFMCdecompressor_golden : public ::testing::TestWithParam<zun_test_codec_stream> {};

TEST_P(BFMCdecompressor_golden, gives_back_the_input) {
    const zun_test_codec_stream& g = GetParam();
    const decoded d = decode(g.stream, g.stream.size(), static_cast<unsigned int>(g.decoded.size()));
    ASSERT_EQ(d.status, ZUN_NN_SUCCESS);
    EXPECT_EQ(d.out, zun_test_to_bytes(g.decoded));
}

// The count is rounded up to whole blocks, so it can exceed the length of the decoded data when
// the last block is short.
TEST_P(BFMCdecompressor_golden, counts_32_bytes_per_record) {
    const zun_test_codec_stream& g = GetParam();
    bytes in = zun_test_to_bytes(g.stream);
    BFMCdecompressor dec;
    unsigned int size = 0;
    ASSERT_EQ(dec.get_uncompress_size(in.data(), static_cast<unsigned int>(in.size()), size), ZUN_NN_SUCCESS);
    EXPECT_EQ(size, 32u * g.records.size());
}

// Every cut of the stream: one that ends on a record boundary gives 0 with
// the records before it decoded (and the rest untouched); any other gives 1.
TEST_P(BFMCdecompressor_golden, every_truncation_is_refused_or_ends_on_a_record) {
    const zun_test_codec_stream& g = GetParam();
    const auto size = static_cast<unsigned int>(g.decoded.size());
    // `boundary` is the end of the last whole record within the cut, `records` how many records
    // that makes.
    size_t boundary = 0;
    size_t records = 0;
    // The full length is left out, as the test above covers it. With records of 36 and 12 bytes, a
    // cut at 36 is accepted, while 1 to 35 and 37 to 47 are refused.
    for (size_t len = 1; len < g.stream.size(); ++len) {
        if (records < g.records.size() && len == boundary + g.records[records]) {
            boundary = len;
            ++records;
        }
        SCOPED_TRACE(len);
        const decoded d = decode(g.stream, len, size);
        if (len == boundary) {
            ASSERT_EQ(d.status, ZUN_NN_SUCCESS);
            bytes expected = zun_test_to_bytes(g.decoded.substr(0, 32 * records));
            // Padding with the guard checks that nothing was written behind the last whole record.
            // For 40 decoded bytes cut after one record, that is 32 data bytes and 8 guard bytes.
            expected.resize(size, kGuard);
            EXPECT_EQ(d.out, expected);
        } else {
            // Only the status is checked here; how much was written before the refusal is the
            // subject of a later test.
            EXPECT_EQ(d.status, ZUN_NN_ERR_FAILED);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(streams, BFMCdecompressor_golden,
                         ::testing::ValuesIn(zun_test_codec_streams(zun_test_codec::bfmc)),
                         zun_test_codec_stream_name());

TEST(BFMCdecompressor, a_40_byte_stream_counts_64_and_decodes_to_40) {
    // Relies on this stream being last in the list; the name check below stops the test if another
    // one is added after it.
    const zun_test_codec_stream g = zun_test_codec_streams(zun_test_codec::bfmc).back();
    ASSERT_EQ(std::string(g.name), "bfmc_40_bytes");
    bytes in = zun_test_to_bytes(g.stream);
    BFMCdecompressor dec;
    unsigned int size = 0;
    ASSERT_EQ(dec.get_uncompress_size(in.data(), static_cast<unsigned int>(in.size()), size), ZUN_NN_SUCCESS);
    // Two records count 2 * 32 = 64, though the second yields only 8 of the wanted bytes.
    EXPECT_EQ(size, 64u);
    bytes out(40);
    ASSERT_EQ(dec.decompress(in.data(), static_cast<unsigned int>(in.size()), out.data(), 40), ZUN_NN_SUCCESS);
    EXPECT_EQ(out, zun_test_to_bytes(g.decoded));
}

// Whether a cut record matters depends on the size asked for: the decoder does not look at records
// it does not need.
TEST(BFMCdecompressor, stops_once_the_size_is_written) {
    // Two records of 0x11; the second is cut, but only 32 bytes are wanted.
    const std::string stream = zun_hex("FF FF FF FF") + zun_test_repeat("11", 32) + zun_hex("01 00 00");
    const decoded d = decode(stream, stream.size(), 32);
    ASSERT_EQ(d.status, ZUN_NN_SUCCESS);
    EXPECT_EQ(d.out, bytes(32, 0x11));
    // One byte more is wanted: the cut record is needed.
    EXPECT_EQ(decode(stream, stream.size(), 33).status, ZUN_NN_ERR_FAILED);
}

TEST(BFMCdecompressor, a_cut_payload_is_refused_after_the_records_before_it) {
    // A full zero record, then a record announcing 8 bytes with 3 present.
    const std::string stream = zun_hex("00 00 00 00 FF 00 00 00 01 02 03");
    ::testing::internal::CaptureStdout();
    // The second record starts at byte 4 and needs 4 + 8 bytes, up to byte 16, but the stream ends
    // at 11. The message goes to stdout, and its exact text is checked.
    const decoded d = decode(stream, stream.size(), 64);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "ERROR: BFMC record at stream byte 4 runs past the 11-byte stream\n");
    EXPECT_EQ(d.status, ZUN_NN_ERR_FAILED);
    // The first record's 32 zeros stay in the output, and none of the three payload bytes present
    // is written.
    bytes expected(32, 0);
    expected.resize(64, kGuard);
    EXPECT_EQ(d.out, expected);
}

TEST(BFMCdecompressor, an_empty_stream_or_size_writes_nothing) {
    EXPECT_EQ(decode("", 0, 16).out, bytes(16, kGuard));
    EXPECT_EQ(decode("", 0, 16).status, ZUN_NN_SUCCESS);
    // One byte is no whole bitmap, but with nothing wanted it is not an error.
    EXPECT_EQ(decode(zun_hex("FF"), 1, 0).status, ZUN_NN_SUCCESS);
}

TEST(BFMCdecompressor, null_pointers_give_5) {
    BFMCdecompressor dec;
    unsigned char stream[4] = {0, 0, 0, 0};
    unsigned char out[32];
    unsigned int size = 0;
    EXPECT_EQ(dec.decompress(nullptr, 4, out, 32), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(dec.decompress(stream, 4, nullptr, 32), ZUN_NN_ERR_INVALID);
    // A null output is accepted when no byte is to be written to it.
    EXPECT_EQ(dec.decompress(stream, 4, nullptr, 0), ZUN_NN_SUCCESS);
    EXPECT_EQ(dec.get_uncompress_size(nullptr, 4, size), ZUN_NN_ERR_INVALID);
}

TEST(BFMCdecompressor, get_uncompress_size_refuses_a_bitmap_past_the_end) {
    BFMCdecompressor dec;
    // A zero record, then three bytes of a bitmap.
    bytes in = zun_test_to_bytes(zun_hex("00 00 00 00 00 00 00"));
    // A value other than 0, so that the check below can tell an untouched size from a cleared one.
    // The first record is whole, yet its 32 bytes are not added either.
    unsigned int size = 7;
    EXPECT_EQ(dec.get_uncompress_size(in.data(), static_cast<unsigned int>(in.size()), size), ZUN_NN_ERR_FAILED);
    EXPECT_EQ(size, 7u);
    // A whole bitmap is counted even when its payload is cut.
    bytes cut = zun_test_to_bytes(zun_hex("FF 00 00 00 01"));
    // Set back to 0 because the count is added to the value passed in; a caller must start from 0
    // to get the stream's own size.
    size = 0;
    EXPECT_EQ(dec.get_uncompress_size(cut.data(), static_cast<unsigned int>(cut.size()), size), ZUN_NN_SUCCESS);
    EXPECT_EQ(size, 32u);
    // Nothing to count.
    EXPECT_EQ(dec.get_uncompress_size(cut.data(), 0, size), ZUN_NN_SUCCESS);
    EXPECT_EQ(size, 32u);
}

// The record's 32 bytes on top of 0xFFFFFFF0 would need 33 bits. The call fails and leaves the
// size alone instead of wrapping to 0x10.
TEST(BFMCdecompressor, get_uncompress_size_refuses_a_sum_past_32_bits) {
    BFMCdecompressor dec;
    bytes in = zun_test_to_bytes(zun_hex("00 00 00 00"));
    unsigned int size = 0xFFFFFFF0u;
    EXPECT_EQ(dec.get_uncompress_size(in.data(), 4, size), ZUN_NN_ERR_FAILED);
    EXPECT_EQ(size, 0xFFFFFFF0u);
}

TEST(BFMCdecompressor, count_set_bits) {
    BFMCdecompressor dec;
    EXPECT_EQ(dec.count_set_bits(0x00), 0);
    EXPECT_EQ(dec.count_set_bits(0x01), 1);
    EXPECT_EQ(dec.count_set_bits(0x80), 1);
    // 0xA5 is 1010 0101, so four bits are set.
    EXPECT_EQ(dec.count_set_bits(0xA5), 4);
    EXPECT_EQ(dec.count_set_bits(0xFF), 8);
}

// ---- round trips ----

struct bfmc_length {
    // Wrapped in a struct so that PrintTo below can give the length a readable form in test
    // output.
    unsigned int length;
};

void PrintTo(const bfmc_length& l, std::ostream* os) { *os << l.length << " bytes"; }

class BFMC_round_trip : public ::testing::TestWithParam<bfmc_length> {};

TEST_P(BFMC_round_trip, gives_the_bytes_back) {
    const unsigned int n = GetParam().length;
    // Runs of zeros between non-zero bytes, so records carry both.
    bytes input(n);
    input.reserve(1);
    for (unsigned int i = 0; i < n; ++i) {
        // Bytes 0 and 1 are zero, 2 to 4 are 75, 112 and 149, then 5 and 6 are zero again. The
        // cast keeps the low 8 bits, so a few of the other values may be zero as well (i = 83
        // gives 3072, that is 0).
        input[i] = (i % 5 < 2) ? 0 : static_cast<unsigned char>(i * 37 + 1);
    }
    // Rounded up: 33 bytes make 2 blocks, 0 bytes make none.
    const unsigned int blocks = (n + 31) / 32;
    // 36 bytes is the most a block can take. The extra byte keeps data() usable when there are no
    // blocks.
    bytes stream(36 * blocks + 1);
    unsigned int size = static_cast<unsigned int>(stream.size());
    BFMCcompressor enc;
    ASSERT_EQ(enc.compress_data(input.data(), n, stream.data(), size), ZUN_NN_SUCCESS);
    stream.resize(size);

    BFMCdecompressor dec;
    unsigned int counted = 0;
    ASSERT_EQ(dec.get_uncompress_size(stream.data(), size, counted), ZUN_NN_SUCCESS);
    EXPECT_EQ(counted, 32 * blocks);
    bytes out(n);
    // Gives the empty vector storage, so that length 0 does not pass a null pointer.
    out.reserve(1);
    ASSERT_EQ(dec.decompress(stream.data(), size, out.data(), n), ZUN_NN_SUCCESS);
    EXPECT_EQ(out, input);
}

// The lengths lie on and around the 32-byte block edge, where a short last block begins or
// disappears.
INSTANTIATE_TEST_SUITE_P(lengths, BFMC_round_trip,
                         ::testing::Values(bfmc_length{0}, bfmc_length{1}, bfmc_length{31}, bfmc_length{32},
                                           bfmc_length{33}, bfmc_length{64}, bfmc_length{100}),
                         [](const auto& info) { return "length_" + std::to_string(info.param.length); });

}  // namespace
