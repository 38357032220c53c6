#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/zun_test_bytes.h"
#include "common/zun_test_codec_streams.h"
#include "ir/zun_nn_status.h"
#include "weight_format/DBNCdecompressor.h"

namespace {

using bytes = std::vector<unsigned char>;

constexpr unsigned char kGuard = 0xA5;
constexpr size_t kGuardBytes = 16;

// Decodes the first `len` bytes of `stream`, copied into a buffer of exactly
// that length, with room for `capacity` bytes in an output that has guard
// bytes after it.
struct decoded {
    int status;
    bytes out;  // capacity + guard bytes
};

decoded decode(const std::string& stream, size_t len, unsigned int capacity) {
    bytes in = zun_test_to_bytes(stream.substr(0, len));
    decoded d{0, bytes(capacity + kGuardBytes, kGuard)};
    DBNCdecompressor dec;
    d.status = dec.decompress(in.data(), static_cast<unsigned int>(len), d.out.data(), capacity, 0);
    return d;
}

bytes untouched(unsigned int capacity) { return bytes(capacity + kGuardBytes, kGuard); }

class DBNCdecompressor_golden : public ::testing::TestWithParam<zun_test_codec_stream> {};

TEST_P(DBNCdecompressor_golden, decodes_the_bytes_worked_out_by_hand) {
    const zun_test_codec_stream& g = GetParam();
    const auto size = static_cast<unsigned int>(g.decoded.size());
    const decoded d = decode(g.stream, g.stream.size(), size);
    ASSERT_EQ(d.status, ZUN_NN_SUCCESS);
    bytes expected = zun_test_to_bytes(g.decoded);
    expected.resize(size + kGuardBytes, kGuard);
    EXPECT_EQ(d.out, expected);
}

TEST_P(DBNCdecompressor_golden, get_mem_reads_the_size) {
    const zun_test_codec_stream& g = GetParam();
    bytes in = zun_test_to_bytes(g.stream);
    DBNCdecompressor dec;
    unsigned int size = 7;
    ASSERT_EQ(dec.decompress_get_mem(in.data(), static_cast<unsigned int>(in.size()), &size), ZUN_NN_SUCCESS);
    EXPECT_EQ(size, g.decoded.size());
}

// Each golden stream is one block: every cut is refused and writes nothing.
TEST_P(DBNCdecompressor_golden, every_truncation_is_refused_and_writes_nothing) {
    const zun_test_codec_stream& g = GetParam();
    const auto size = static_cast<unsigned int>(g.decoded.size());
    for (size_t len = 0; len < g.stream.size(); ++len) {
        SCOPED_TRACE(len);
        const decoded d = decode(g.stream, len, size);
        EXPECT_EQ(d.status, ZUN_NN_ERR_FAILED);
        EXPECT_EQ(d.out, untouched(size));
    }
}

INSTANTIATE_TEST_SUITE_P(streams, DBNCdecompressor_golden,
                         ::testing::ValuesIn(zun_test_codec_streams(zun_test_codec::dbnc)),
                         zun_test_codec_stream_name());

// ---- refused streams ----

struct refused_case {
    const char* name;
    std::string stream;
    unsigned int capacity;
};

void PrintTo(const refused_case& c, std::ostream* os) { *os << c.name; }

class DBNCdecompressor_refuses : public ::testing::TestWithParam<refused_case> {};

TEST_P(DBNCdecompressor_refuses, with_1_and_a_logged_error_and_writes_nothing) {
    const refused_case& c = GetParam();
    ::testing::internal::CaptureStdout();
    const decoded d = decode(c.stream, c.stream.size(), c.capacity);
    const std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(d.status, ZUN_NN_ERR_FAILED);
    EXPECT_EQ(d.out, untouched(c.capacity));
    EXPECT_EQ(log.rfind("ERROR: DBNC ", 0), 0u) << log;
}

INSTANTIATE_TEST_SUITE_P(
    rows, DBNCdecompressor_refuses,
    ::testing::Values(
        refused_case{"element_code_2", zun_hex("10 00 00 00 22 00 00 00 00 70"), 16},
        refused_case{"header_length_code_2", zun_hex("10 00 00 00 33 00 00 00 00 70 00 00"), 16},
        refused_case{"size_above_the_capacity", zun_hex("10 00 00 00 23 00 00 00 00 70"), 15},
        // 0xFFFFFFFF bytes claimed by a 10-byte stream: above 256 per byte.
        refused_case{"size_past_what_the_stream_can_hold", zun_hex("FF FF FF FF 23 00 00 00 00 7F"), 64},
        // A header alone cannot decode to anything.
        refused_case{"header_alone_with_a_size", zun_hex("01 00 00 00 23 00 00 00 00"), 64},
        // Two-byte block header on 8-bit data with g 15.
        refused_case{"g_15_on_8_bit_data", zun_hex("10 00 00 00 2B 00 00 00 00 3C 00") + zun_test_repeat("00", 16),
                     16},
        // Two-byte block header naming offset 2.
        refused_case{"offset_index_2", zun_hex("10 00 00 00 2B 00 00 00 00 9C 00"), 16},
        // Size 8, but the block holds 16 elements.
        refused_case{"block_past_the_size", zun_hex("08 00 00 00 23 00 00 00 00 70"), 8},
        // 16-bit size not a multiple of the element: the block of 8 elements
        // ends past 3 bytes.
        refused_case{"size_inside_an_element", zun_hex("03 00 00 00 24 00 00 00 00 78"), 3}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- streams of several blocks ----

struct partial_case {
    const char* name;
    std::string stream;
    unsigned int capacity;
    int status;
    std::string written;  // the output bytes written; the rest keep the guard
};

void PrintTo(const partial_case& c, std::ostream* os) { *os << c.name; }

class DBNCdecompressor_blocks : public ::testing::TestWithParam<partial_case> {};

TEST_P(DBNCdecompressor_blocks, write_only_what_was_checked) {
    const partial_case& c = GetParam();
    const decoded d = decode(c.stream, c.stream.size(), c.capacity);
    EXPECT_EQ(d.status, c.status);
    bytes expected = zun_test_to_bytes(c.written);
    expected.resize(c.capacity + kGuardBytes, kGuard);
    EXPECT_EQ(d.out, expected);
}

INSTANTIATE_TEST_SUITE_P(
    rows, DBNCdecompressor_blocks,
    ::testing::Values(
        // A zero block with offset 1 = -3, then a block whose payload is cut.
        partial_case{"a_bad_second_block_keeps_the_first", zun_hex("20 00 00 00 23 00 00 FD FF F0 40 10"), 32,
                     ZUN_NN_ERR_FAILED, zun_test_repeat("FD", 16)},
        // Two zero blocks cover the size; the bytes after them are not read.
        partial_case{"stops_at_the_size", zun_hex("20 00 00 00 23 00 00 00 00 70 70 FF FF"), 32, ZUN_NN_SUCCESS,
                     zun_test_repeat("00", 32)},
        partial_case{"size_0_with_a_block", zun_hex("00 00 00 00 23 00 00 00 00 70"), 0, ZUN_NN_SUCCESS, ""},
        partial_case{"size_0_header_alone", zun_hex("00 00 00 00 23 00 00 00 00"), 0, ZUN_NN_SUCCESS, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DBNCdecompressor, a_refused_block_logs_where_it_starts) {
    const std::string stream = zun_hex("20 00 00 00 23 00 00 FD FF F0 40 10");
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(decode(stream, stream.size(), 32).status, ZUN_NN_ERR_FAILED);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "ERROR: DBNC block at stream byte 10 is cut, cannot be decoded or runs past the size\n");
}

TEST(DBNCdecompressor, get_mem_refuses_a_short_stream_or_an_impossible_size) {
    DBNCdecompressor dec;
    bytes in = zun_test_to_bytes(zun_hex("00 0A 00 00 23 00 00 00 00 70"));
    unsigned int size = 7;
    // 2560 bytes from one block byte: at most 256.
    EXPECT_EQ(dec.decompress_get_mem(in.data(), 10, &size), ZUN_NN_ERR_FAILED);
    EXPECT_EQ(size, 0u);
    in[1] = 0x01;  // 256: the most one byte decodes to
    EXPECT_EQ(dec.decompress_get_mem(in.data(), 10, &size), ZUN_NN_SUCCESS);
    EXPECT_EQ(size, 256u);
    EXPECT_EQ(dec.decompress_get_mem(in.data(), 8, &size), ZUN_NN_ERR_FAILED);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(dec.decompress_get_mem(nullptr, 10, &size), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(dec.decompress_get_mem(in.data(), 10, nullptr), ZUN_NN_ERR_INVALID);
}

TEST(DBNCdecompressor, null_pointers_give_5) {
    DBNCdecompressor dec;
    bytes in = zun_test_to_bytes(zun_hex("10 00 00 00 23 00 00 00 00 70"));
    unsigned char out[16];
    EXPECT_EQ(dec.decompress(nullptr, 10, out, 16, 0), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(dec.decompress(in.data(), 10, nullptr, 16, 0), ZUN_NN_ERR_INVALID);
    // No room, nothing to write: a size-0 stream decodes.
    bytes empty = zun_test_to_bytes(zun_hex("00 00 00 00 23 00 00 00 00"));
    EXPECT_EQ(dec.decompress(empty.data(), 9, nullptr, 0, 0), ZUN_NN_SUCCESS);
}

TEST(DBNCdecompressor, decode_header_unpacks_every_field) {
    DBNCdecompressor dec;
    bytes in = zun_test_to_bytes(zun_hex("04 03 02 01 2C FD FF 00 80"));
    unsigned short elem_bytes = 0;
    unsigned short header_len = 0;
    short offsets[2] = {0, 0};
    unsigned short sign_flag = 0;
    unsigned int size = 0;
    ASSERT_EQ(dec.DBNC_decode_header(in.data(), &elem_bytes, &header_len, offsets, &sign_flag, &size), 0);
    EXPECT_EQ(size, 0x01020304u);
    EXPECT_EQ(elem_bytes, 2);
    EXPECT_EQ(header_len, 2);
    EXPECT_EQ(sign_flag, 1);
    EXPECT_EQ(offsets[0], -3);
    EXPECT_EQ(offsets[1], -32768);
    // Element code 2 leaves the element size alone; flag clear, one-byte headers.
    in[4] = 0x02;
    elem_bytes = 9;
    ASSERT_EQ(dec.DBNC_decode_header(in.data(), &elem_bytes, &header_len, offsets, &sign_flag, &size), 0);
    EXPECT_EQ(elem_bytes, 9);
    EXPECT_EQ(header_len, 1);
    EXPECT_EQ(sign_flag, 0);
}

TEST(DBNCdecompressor, decode_block_header_gives_the_payload_length) {
    DBNCdecompressor dec;
    unsigned short g = 0;
    unsigned short n = 0;
    unsigned short x = 0;
    unsigned char one[1] = {0x3F};  // 16-bit: x 0, g 7, k 8
    EXPECT_EQ(dec.DBNC_decode_block_header(one, 16, 8, &g, &n, &x), 72);
    EXPECT_EQ(g, 7);
    EXPECT_EQ(n, 64);
    EXPECT_EQ(x, 0);
    unsigned char zero[1] = {0xFF};  // 8-bit: x 1, g 7 (zero block), k 16
    EXPECT_EQ(dec.DBNC_decode_block_header(zero, 8, 8, &g, &n, &x), 0);
    EXPECT_EQ(g, 7);
    EXPECT_EQ(n, 256);
    EXPECT_EQ(x, 1);
    unsigned char two[2] = {0x4C, 0x01};  // two bytes, 8-bit: x 1, g 3, k 2
    EXPECT_EQ(dec.DBNC_decode_block_header(two, 8, 16, &g, &n, &x), 20);
    EXPECT_EQ(g, 3);
    EXPECT_EQ(n, 32);
    EXPECT_EQ(x, 1);
    EXPECT_EQ(dec.DBNC_decode_block_header(one, 16, 12, &g, &n, &x), -1);
    EXPECT_EQ(n, 0);
}

TEST(DBNCdecompressor, decompress_payload_writes_n_elements) {
    DBNCdecompressor dec;
    unsigned char payload[2] = {0x10, 0xFE};  // fields 0, 1, -2, -1 at 4 bits
    bytes out(8, kGuard);
    // n need not fill a unit: four fields from two bytes, plus offset 5.
    EXPECT_EQ(dec.DBNC_decompress_payload(payload, out.data(), 8, 5, 1, 0, 4, 4), 4);
    EXPECT_EQ(out, zun_test_to_bytes(zun_hex("05 06 03 04 A5 A5 A5 A5")));
    EXPECT_EQ(dec.DBNC_decompress_payload(payload, out.data(), 8, 5, 1, 0, 4, 0), 0);
    // Zero block: n copies of the offset, no payload read.
    bytes zeros(4, kGuard);
    EXPECT_EQ(dec.DBNC_decompress_payload(nullptr, zeros.data(), 16, -3, 1, 0, 15, 2), 2);
    EXPECT_EQ(zeros, zun_test_to_bytes(zun_hex("FD FF FD FF")));
}

}  // namespace
