/*
 * Pins the bytes that the stream-writing helpers produce, using hex worked out by hand. One table
 * drives the nine-byte stream header and another the blocks appended after it; the remaining tests
 * fix the headroom arithmetic and the block length limits that a block must respect. Table buffers
 * start filled with 0xA5 and are compared whole, so a byte written outside the expected range
 * fails a row just as a wrong value does.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/zun_test_bytes.h"
#include "common/zun_test_codec_streams.h"
#include "weight_format/DBNC_stream.h"

namespace {

using bytes = std::vector<unsigned char>;

// ---- header ----

struct header_case {
    const char* name;
    unsigned int size;
    unsigned short bits;
    unsigned short header_len;
    unsigned short sign_flag;
    short offsets[2];
    const char* expected;
};

// GoogleTest calls this when it prints a parameter, so a failing row shows its name instead of a
// raw dump of the struct.
void PrintTo(const header_case& c, std::ostream* os) { *os << c.name; }

class DBNC_prepare_config_header_rows : public ::testing::TestWithParam<header_case> {};

TEST_P(DBNC_prepare_config_header_rows, writes_nine_bytes) {
    const header_case& c = GetParam();
    // Three bytes longer than the header, so a write past the ninth byte is seen.
    bytes out(12, 0xA5);
    short offsets[2] = {c.offsets[0], c.offsets[1]};
    EXPECT_EQ(DBNC_prepare_config_header(out.data(), c.size, c.bits, c.header_len, c.sign_flag, offsets), 9);
    bytes expected = zun_test_to_bytes(zun_hex(c.expected));
    expected.resize(12, 0xA5);
    EXPECT_EQ(out, expected);
}

// Byte 4 packs three settings: 3 or 4 for 8-bit or 16-bit data, plus 08 for two-byte block
// headers, plus 20 for the sign flag. Signed 8-bit data with two-byte headers gives 20 + 08 + 03 =
// 2B. The size and both offsets are little-endian, so -3 is stored as FD FF.
INSTANTIATE_TEST_SUITE_P(
    rows, DBNC_prepare_config_header_rows,
    ::testing::Values(header_case{"bits8_one_byte_signed", 16, 8, 1, 1, {0, 4}, "10 00 00 00 23 00 00 04 00"},
                      header_case{"bits8_one_byte_unsigned", 16, 8, 1, 0, {0, 0}, "10 00 00 00 03 00 00 00 00"},
                      header_case{"bits16_one_byte", 0x01020304, 16, 1, 1, {-3, 0}, "04 03 02 01 24 FD FF 00 00"},
                      header_case{"bits8_two_bytes", 512, 8, 2, 1, {127, -128}, "00 02 00 00 2B 7F 00 80 FF"},
                      header_case{"bits16_two_bytes", 0xFFFFFFFF, 16, 2, 1, {32767, -32768},
                                  "FF FF FF FF 2C FF 7F 00 80"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- blocks ----

struct block_case {
    const char* name;
    // Width of the block header in bits: 8 or 16, anything else is refused.
    unsigned short kind;
    unsigned short bits;
    // Bits dropped from each element: a field is bits - headroom wide.
    unsigned short headroom;
    unsigned short x;
    unsigned short zero;
    std::vector<int> diffs;
    int status;
    const char* expected;  // bytes appended after the two already there
    // Bits used in a partly filled last byte, 0 when the payload ends on a byte boundary.
    int pending;
};

void PrintTo(const block_case& c, std::ostream* os) { *os << c.name; }

// Covers exactly the signed 4-bit range, -8 to 7, so headroom 4 is the most that 8-bit data can
// use here.
std::vector<int> ramp_diffs() { return {0, 1, 2, 3, 4, 5, 6, 7, -8, -7, -6, -5, -4, -3, -2, -1}; }

class DBNC_Compress_block_rows : public ::testing::TestWithParam<block_case> {};

TEST_P(DBNC_Compress_block_rows, appends_the_block) {
    const block_case& c = GetParam();
    bytes out(80, 0xA5);
    // A non-zero start proves that the block is appended at the position and not written at the
    // front.
    int pos = 2;
    // No bit count within a byte can be 99, so a success that fails to set it is noticed.
    signed char pending = 99;
    std::vector<int> diffs = c.diffs;
    const int status = DBNC_Compress_block(out.data(), &pos, &pending, c.kind,
                                           static_cast<unsigned short>(diffs.size()), c.headroom, c.x,
                                           diffs.empty() ? nullptr : diffs.data(), c.zero, c.bits);
    ASSERT_EQ(status, c.status);
    bytes expected(2, 0xA5);
    const std::string written = zun_hex(c.expected);
    expected.insert(expected.end(), written.begin(), written.end());
    expected.resize(80, 0xA5);
    EXPECT_EQ(out, expected);
    EXPECT_EQ(pos, 2 + static_cast<int>(written.size()));
    // A refused block must leave the buffer and position alone, but the pending count is only
    // fixed for success.
    if (status == 0) {
        EXPECT_EQ(pending, c.pending);
    }
}

// A one-byte header for 8-bit data holds x in the top bit, g in the next three and k - 1 in the
// low four: x 1, g 6, k 1 is 1 110 0000 = E0. For 16-bit data g takes four bits and k - 1 three.
// Fields fill each byte from its low end, so 0 then 1 at four bits gives 10.
INSTANTIATE_TEST_SUITE_P(
    rows, DBNC_Compress_block_rows,
    ::testing::Values(
        // x 0, g 4, k 1; sixteen 4-bit fields.
        block_case{"ramp_g4", 8, 8, 4, 0, 0, ramp_diffs(), 0, "40 10 32 54 76 98 BA DC FE", 0},
        // Headroom 7 without the zero flag is written with g 6 (two-bit fields).
        block_case{"headroom_bits_minus_1_lowered", 8, 8, 7, 1, 0,
                   {0, -1, 0, -1, 0, 0, 0, 0, -1, -1, -1, -1, 0, 0, 0, 0}, 0, "E0 CC 00 FF 00", 0},
        // Zero block: the header alone, g 7.
        block_case{"zero_block", 8, 8, 3, 1, 1, std::vector<int>(16, 0), 0, "F0", 0},
        // 16-bit, one-byte header: x 1, g 15, k 8 for 64 elements.
        block_case{"zero_block_16", 8, 16, 0, 1, 1, std::vector<int>(64, 0), 0, "FF", 0},
        // Two-byte header, 8-bit data: x 1, g 3, k 2; fields of 5 bits.
        block_case{"two_byte_header", 16, 8, 3, 1, 0, std::vector<int>(32, 1), 0,
                   "4C 01 21 84 10 42 08 21 84 10 42 08 21 84 10 42 08 21 84 10 42 08", 0},
        // 16-bit data, g 0: the values themselves, little-endian.
        block_case{"full_width_16", 8, 16, 0, 0, 0, {-2, 1, 0x1234, 0, 0, 0, 0, -32768}, 0,
                   "00 FE FF 01 00 34 12 00 00 00 00 00 00 00 00 00 80", 0},
        // 17 elements of 3 bits: a partial last byte with 3 bits in it.
        block_case{"partial_last_byte", 8, 8, 5, 0, 0, std::vector<int>(17, 0), 0, "50 00 00 00 00 00 00 00", 3},
        block_case{"header_kind_12", 12, 8, 4, 0, 0, ramp_diffs(), -1, "", 0},
        block_case{"no_elements", 8, 8, 4, 0, 0, {}, -1, "", 0},
        block_case{"fewer_than_a_unit", 8, 8, 4, 0, 0, std::vector<int>(15, 0), -1, "", 0},
        block_case{"more_units_than_the_header_counts", 8, 16, 0, 0, 1, std::vector<int>(72, 0), -1, "", 0},
        block_case{"headroom_past_the_width", 8, 8, 8, 0, 0, ramp_diffs(), -1, "", 0},
        block_case{"x_past_1", 16, 8, 4, 2, 0, ramp_diffs(), -1, "", 0},
        block_case{"width_12", 8, 12, 4, 0, 0, ramp_diffs(), -1, "", 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DBNC_Compress_block, an_unknown_header_kind_prints_its_line) {
    std::vector<int> diffs = ramp_diffs();
    unsigned char out[32];
    int pos = 0;
    signed char pending = 0;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(DBNC_Compress_block(out, &pos, &pending, 12, 16, 4, 0, diffs.data(), 0, 8), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Compress_block: ERROR header size\n");
    EXPECT_EQ(pos, 0);
}

// The result is the width less the bits of the shortest two's complement form. 7 and -8 both need
// 4 bits, leaving 4 of 8, while -9 needs 5 and leaves 3.
TEST(DBNC_headroom, counts_the_bits_a_difference_leaves_free) {
    EXPECT_EQ(DBNC_headroom(0, 8), 7);
    EXPECT_EQ(DBNC_headroom(-1, 8), 7);
    EXPECT_EQ(DBNC_headroom(1, 8), 6);
    EXPECT_EQ(DBNC_headroom(-2, 8), 6);
    EXPECT_EQ(DBNC_headroom(7, 8), 4);
    EXPECT_EQ(DBNC_headroom(-8, 8), 4);
    EXPECT_EQ(DBNC_headroom(-9, 8), 3);
    EXPECT_EQ(DBNC_headroom(127, 8), 0);
    EXPECT_EQ(DBNC_headroom(-128, 8), 0);
    // 128 needs 9 signed bits, so a negative result marks a difference that does not fit the
    // width.
    EXPECT_EQ(DBNC_headroom(128, 8), -1);
    EXPECT_EQ(DBNC_headroom(-32768, 16), 0);
    EXPECT_EQ(DBNC_headroom(65535, 16), -1);
}

// A unit is 16 elements of 8 bits or 8 elements of 16 bits. The 16-bit one-byte header counts up
// to 8 units, hence 8 x 8 = 64.
TEST(DBNC_max_block_elements, follows_the_header_unit_count) {
    EXPECT_EQ(DBNC_max_block_elements(8, 8), 256u);
    EXPECT_EQ(DBNC_max_block_elements(8, 16), 64u);
    EXPECT_EQ(DBNC_max_block_elements(16, 8), 512u);
    EXPECT_EQ(DBNC_max_block_elements(16, 16), 256u);
    EXPECT_EQ(DBNC_max_block_elements(12, 8), 0u);
}

}  // namespace
