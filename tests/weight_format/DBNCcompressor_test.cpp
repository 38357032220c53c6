/*
 * Tests the encoder from whole streams down to its single search steps. Complete streams are
 * compared with hand-worked bytes and decoded back, and refusals and short buffers are checked for
 * what they leave untouched. The later tests drive the stages directly: read_input loads the
 * elements, the offset methods propose pairs, find_blocks_int32_quick cuts blocks for one pair,
 * and the validation step checks that list against its offsets. These stages share state inside
 * the encoder, so the input must be loaded before blocks are cut, and blocks cut before they are
 * validated.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/zun_test_bytes.h"
#include "common/zun_test_codec_streams.h"
#include "ir/zun_nn_status.h"
#include "weight_format/DBNCcompressor.h"
#include "weight_format/DBNCdecompressor.h"

namespace {

using bytes = std::vector<unsigned char>;
using midpoint_list = std::vector<std::pair<int, int>>;

// Fills output before each encode, so bytes that the encoder did not write can be recognised.
constexpr unsigned char kGuard = 0xA5;
constexpr size_t kGuardBytes = 16;

struct encoded {
    int status;
    // Goes in as the capacity and comes back as the stream length on success; a failed call leaves
    // the capacity here.
    unsigned int size;
    bytes buffer;  // capacity + guard bytes
};

// Runs one encode on an encoder supplied by the caller, which lets a test reuse the same object
// and see whether earlier input affects later streams.
encoded encode(DBNCcompressor& c, bytes input, unsigned short bits, unsigned short is_signed, int max_block,
               unsigned int capacity) {
    // The encoder is told only the capacity, so an overrun lands in the extra guard bytes instead
    // of in foreign memory.
    encoded e{0, capacity, bytes(capacity + kGuardBytes, kGuard)};
    input.reserve(1);  // a valid pointer for empty input
    e.status = c.compress_data(input.data(), static_cast<unsigned int>(input.size()), e.buffer.data(), &e.size,
                               max_block, bits, is_signed, 0);
    return e;
}

// Uses a fresh encoder for each call, so no state carries over between cases.
encoded encode(bytes input, unsigned short bits, unsigned short is_signed, int max_block, unsigned int capacity) {
    DBNCcompressor c;
    return encode(c, std::move(input), bits, is_signed, max_block, capacity);
}

// ---- streams worked out by hand ----

struct golden_case {
    const char* name;
    // Held as a std::string because the data contains zero bytes, at which a C string would end.
    std::string input;
    unsigned short bits;
    unsigned short is_signed;
    // Upper limit on elements in one block. For 16-bit data it also selects the block header
    // width: 64 gives one byte, 128 gives two.
    int max_block;
    std::string stream;
};

void PrintTo(const golden_case& c, std::ostream* os) { *os << c.name; }

class DBNCcompressor_golden : public ::testing::TestWithParam<golden_case> {};

// Equality with the expected stream proves the format, and decoding proves that the format carries
// the input. The hand-written stream is what gets decoded, so the two checks do not depend on each
// other.
TEST_P(DBNCcompressor_golden, writes_the_stream_and_it_decodes_back) {
    const golden_case& c = GetParam();
    const encoded e = encode(zun_test_to_bytes(c.input), c.bits, c.is_signed, c.max_block, 64);
    ASSERT_EQ(e.status, ZUN_NN_SUCCESS);
    ASSERT_EQ(e.size, c.stream.size());
    EXPECT_EQ(bytes(e.buffer.begin(), e.buffer.begin() + e.size), zun_test_to_bytes(c.stream));
    EXPECT_EQ(bytes(e.buffer.begin() + 64, e.buffer.end()), bytes(kGuardBytes, kGuard));

    bytes stream = zun_test_to_bytes(c.stream);
    // The spare byte keeps the output pointer valid when the decoded size is 0; it is dropped
    // before the comparison.
    bytes out(c.input.size() + 1, kGuard);
    DBNCdecompressor dec;
    ASSERT_EQ(dec.decompress(stream.data(), static_cast<unsigned int>(stream.size()), out.data(),
                             static_cast<unsigned int>(c.input.size()), 0),
              ZUN_NN_SUCCESS);
    out.pop_back();
    EXPECT_EQ(out, zun_test_to_bytes(c.input));
}

// 8 groups of 100, then 8 groups of -100 (signed bytes 64 and 9C).
std::string two_clusters() { return zun_test_repeat("64", 128) + zun_test_repeat("9C", 128); }

// In ranked_midpoints the header holds offsets 9C FF (-100) and 64 00 (100). The first 128 bytes
// equal offset 1, giving F7: x 1, g 7, 8 units. The rest equal offset 0, giving 77. Byte 4 is 23
// for signed and unsigned 8-bit input alike; what differs for unsigned input is offset 0, which is
// 127 instead of 0.
INSTANTIATE_TEST_SUITE_P(
    rows, DBNCcompressor_golden,
    ::testing::Values(
        // Offsets (0, 0); one zero block of 16 units.
        golden_case{"signed_zeros", zun_test_repeat("00", 256), 8, 1, 256, zun_hex("00 01 00 00 23 00 00 00 00 7F")},
        // Offsets (127, 0); the zero block uses offset 1.
        golden_case{"unsigned_zeros", zun_test_repeat("00", 256), 8, 0, 256,
                    zun_hex("00 01 00 00 23 7F 00 00 00 FF")},
        // A block holds at most M = 128 elements: two zero blocks of 8 units.
        golden_case{"zeros_in_blocks_of_128", zun_test_repeat("00", 256), 8, 1, 128,
                    zun_hex("00 01 00 00 23 00 00 00 00 77 77")},
        // Mean 0, so offset 1 is the positive mean 4; headroom 4 against
        // offset 0 beats 3 against offset 1.
        golden_case{"ramp", zun_hex("00 01 02 03 04 05 06 07 F8 F9 FA FB FC FD FE FF"), 8, 1, 256,
                    zun_hex("10 00 00 00 23 00 00 04 00 40 10 32 54 76 98 BA DC FE")},
        // -128 and 127 against offset 0: headroom 0, 8-bit fields.
        golden_case{"extremes", zun_hex("80 7F") + zun_test_repeat("00", 14), 8, 1, 256,
                    zun_hex("10 00 00 00 23 00 00 7F 00 00 80 7F") + zun_test_repeat("00", 14)},
        // 16-bit data with M 64: one-byte block headers (byte 4 = 24).
        golden_case{"bits16_m64", zun_test_repeat("00", 16), 16, 1, 64, zun_hex("10 00 00 00 24 00 00 00 00 78")},
        // M 128: two-byte block headers (byte 4 = 2C).
        golden_case{"bits16_m128", zun_test_repeat("00", 16), 16, 1, 128,
                    zun_hex("10 00 00 00 2C 00 00 00 00 3C 00")},
        // +3 x 8 and -3 x 8: candidates (0, 3) and (0, -3) both cost 7; the
        // first stays. Fields of 3 bits: 011 x 8, 101 x 8.
        golden_case{"equal_cost_keeps_the_first_candidate", zun_test_repeat("03", 8) + zun_test_repeat("FD", 8), 8, 1,
                    256, zun_hex("10 00 00 00 23 00 00 03 00 50 DB B6 6D 6D DB B6")},
        // Both mean candidates cost 130; the ranked midpoints -100 and 100
        // (equal counts, so ascending) make two zero blocks.
        golden_case{"ranked_midpoints", two_clusters(), 8, 1, 256, zun_hex("00 01 00 00 23 9C FF 64 00 F7 77")},
        // A zero group, then a group of 0 x 15 and -1: headroom 7 but not
        // zero, so written with g 6 (two-bit fields).
        golden_case{"headroom_7_without_zero", zun_test_repeat("00", 31) + zun_hex("FF"), 8, 1, 256,
                    zun_hex("20 00 00 00 23 00 00 00 00 70 60 00 00 00 C0")},
        golden_case{"empty_signed", "", 8, 1, 256, zun_hex("00 00 00 00 23 00 00 00 00")},
        golden_case{"empty_unsigned", "", 8, 0, 256, zun_hex("00 00 00 00 23 7F 00 00 00")},
        golden_case{"empty_unsigned_16", "", 16, 0, 64, zun_hex("00 00 00 00 24 FF 7F 00 00")}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- refusals ----

struct refusal_case {
    const char* name;
    unsigned int len;
    unsigned short bits;
    int max_block;
    int status;
};

void PrintTo(const refusal_case& c, std::ostream* os) { *os << c.name; }

class DBNCcompressor_refuses : public ::testing::TestWithParam<refusal_case> {};

// Both the size and the output must come back unchanged, so a caller can retry with the same
// variables after a refusal.
TEST_P(DBNCcompressor_refuses, before_reading_or_writing) {
    const refusal_case& c = GetParam();
    bytes input(32, 1);  // shorter than some lengths: must not be read
    bytes out(64, kGuard);
    unsigned int size = 64;
    DBNCcompressor comp;
    EXPECT_EQ(comp.compress_data(input.data(), c.len, out.data(), &size, c.max_block, c.bits, 1, 0), c.status);
    EXPECT_EQ(size, 64u);
    EXPECT_EQ(out, bytes(64, kGuard));
}

// Each row breaks one rule. 24 bytes are one and a half units of 16, while 0x70000010 is a
// multiple of 16 and so can fail only on the limit. 8-bit data stops at 256 elements a block even
// though a two-byte header could count 512.
INSTANTIATE_TEST_SUITE_P(rows, DBNCcompressor_refuses,
                         ::testing::Values(refusal_case{"length_not_whole_units", 24, 8, 256, 2},
                                           refusal_case{"length_past_the_limit", 0x70000010u, 8, 256, 2},
                                           refusal_case{"bits_12", 32, 12, 256, 2},
                                           refusal_case{"bits_0", 32, 0, 256, 2},
                                           refusal_case{"bits8_m257", 32, 8, 257, 2},
                                           refusal_case{"bits8_m512", 32, 8, 512, 2},
                                           refusal_case{"bits16_m257", 32, 16, 257, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// These are the accepted edges of the limits refused above. The input is only 32 bytes, so the
// limit itself is tested and no block is filled to it.
TEST(DBNCcompressor, the_largest_blocks_the_headers_count_are_taken) {
    EXPECT_EQ(encode(bytes(32, 0), 8, 1, 256, 64).status, ZUN_NN_SUCCESS);
    EXPECT_EQ(encode(bytes(32, 0), 16, 1, 64, 64).status, ZUN_NN_SUCCESS);
    EXPECT_EQ(encode(bytes(32, 0), 16, 1, 256, 64).status, ZUN_NN_SUCCESS);
}

// Each call nulls one pointer and keeps the others valid, so a missing check cannot hide behind
// another.
TEST(DBNCcompressor, null_pointers_give_5) {
    DBNCcompressor c;
    bytes in(16, 0);
    bytes out(16);
    unsigned int size = 16;
    EXPECT_EQ(c.compress_data(nullptr, 16, out.data(), &size, 256, 8, 1, 0), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(c.compress_data(in.data(), 16, nullptr, &size, 256, 8, 1, 0), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(c.compress_data(in.data(), 16, out.data(), nullptr, 256, 8, 1, 0), ZUN_NN_ERR_INVALID);
}

TEST(DBNCcompressor, a_stream_past_the_capacity_gives_1_and_only_the_header_up_to_it) {
    // The stream of 256 signed zeros is 10 bytes.
    for (unsigned int capacity : {0u, 5u, 9u}) {
        SCOPED_TRACE(capacity);
        // At capacity 9 the header fits but the single block byte does not, which separates a full
        // header from a complete stream.
        const encoded e = encode(bytes(256, 0), 8, 1, 256, capacity);
        EXPECT_EQ(e.status, ZUN_NN_ERR_FAILED);
        EXPECT_EQ(e.size, capacity);
        bytes expected = zun_test_to_bytes(zun_hex("00 01 00 00 23 00 00 00 00").substr(0, capacity));
        expected.resize(capacity + kGuardBytes, kGuard);
        EXPECT_EQ(e.buffer, expected);
    }
    // Exactly 10 bytes is enough; the encoder needs no spare room.
    EXPECT_EQ(encode(bytes(256, 0), 8, 1, 256, 10).status, ZUN_NN_SUCCESS);
}

// The middle encode changes both the length and the signedness, so elements, blocks or offsets
// left over from it would alter the third stream. Whole buffers are compared, including the bytes
// past each stream.
TEST(DBNCcompressor, one_encoder_used_twice_gives_the_same_streams) {
    DBNCcompressor c;
    const bytes ramp = zun_test_to_bytes(zun_hex("00 01 02 03 04 05 06 07 F8 F9 FA FB FC FD FE FF"));
    const encoded first = encode(c, ramp, 8, 1, 256, 32);
    const encoded other = encode(c, bytes(256, 0), 8, 0, 256, 32);
    const encoded again = encode(c, ramp, 8, 1, 256, 32);
    ASSERT_EQ(first.status, ZUN_NN_SUCCESS);
    ASSERT_EQ(other.status, ZUN_NN_SUCCESS);
    ASSERT_EQ(again.status, ZUN_NN_SUCCESS);
    EXPECT_EQ(again.buffer, first.buffer);
    // A fresh encoder gives the reference, which shows that the second use was not shaped by the
    // first.
    EXPECT_EQ(other.buffer, encode(bytes(256, 0), 8, 0, 256, 32).buffer);
}

// ---- block cutting ----

struct block_cut_case {
    const char* name;
    std::vector<std::string> groups;  // 16 signed bytes each
    int offset0;
    int offset1;
    int max_block;
    // Expected blocks in order, each as bytes, cost, headroom, offset index and zero flag.
    std::vector<DBNCcompressor::block> blocks;
    // Sum of the block costs, without the nine-byte stream header.
    int cost;
};

void PrintTo(const block_cut_case& c, std::ostream* os) { *os << c.name; }

// Group kinds against offsets 0 and 16 (headroom h0 / h1):
std::string zeros() { return zun_test_repeat("00", 16); }              // 7 / 3, zero
// A group's headroom is the smallest of its elements. Against offset 0 the value 16 needs 6 signed
// bits, and against 16 the value -1 becomes -17, which also needs 6, so both offsets leave 2.
std::string tie_at_2() { return zun_hex("FF") + zun_test_repeat("10", 15); }  // -1, 16 x 15: 2 / 2
// 32 needs 7 signed bits against offset 0 but only 6 as the difference 16, so offset 1 wins by one
// bit.
std::string prefers_1() { return zun_test_repeat("20", 16); }           // 32: 1 / 2
std::string minus_one_last() { return zun_test_repeat("00", 15) + zun_hex("FF"); }  // 7 / 7 against (0, 0)

class DBNCcompressor_block_cut : public ::testing::TestWithParam<block_cut_case> {};

// Neighbouring groups join when headroom, offset and zero flag agree and the length limit allows
// it. A block costs one header byte plus its payload: 32 elements at headroom 2 take 32 x 6 / 8 =
// 24 bytes, so 25.
TEST_P(DBNCcompressor_block_cut, follows_the_tie_and_joining_rules) {
    const block_cut_case& c = GetParam();
    std::string input;
    for (const std::string& g : c.groups) {
        input += g;
    }
    const bytes in = zun_test_to_bytes(input);
    DBNCcompressor comp;  // 8-bit signed
    ASSERT_EQ(comp.read_input(in.data(), static_cast<int>(in.size())), ZUN_NN_SUCCESS);
    EXPECT_EQ(comp.find_blocks_int32_quick(16, c.max_block, 8, c.offset0, c.offset1), c.cost);
    const std::vector<DBNCcompressor::block>& got = comp.blocks();
    // Stops here on a wrong count, because the loop indexes both lists.
    ASSERT_EQ(got.size(), c.blocks.size());
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].bytes, c.blocks[i].bytes);
        EXPECT_EQ(got[i].cost, c.blocks[i].cost);
        EXPECT_EQ(got[i].headroom, c.blocks[i].headroom);
        EXPECT_EQ(got[i].offset_index, c.blocks[i].offset_index);
        EXPECT_EQ(got[i].zero, c.blocks[i].zero);
    }
}

INSTANTIATE_TEST_SUITE_P(
    rows, DBNCcompressor_block_cut,
    ::testing::Values(
        // The tie group follows the next group's preference for offset 1.
        block_cut_case{"tie_takes_the_next_preference",
                       {zeros(), tie_at_2(), prefers_1()},
                       0,
                       16,
                       256,
                       {{16, 1, 7, 0, true}, {32, 25, 2, 1, false}},
                       26},
        // The tie group joins the block before it.
        block_cut_case{"tie_continues_the_last_block",
                       {prefers_1(), tie_at_2()},
                       0,
                       16,
                       256,
                       {{32, 25, 2, 1, false}},
                       25},
        // The first group has no block before it: offset 0.
        block_cut_case{"first_tie_takes_offset_0",
                       {tie_at_2(), prefers_1()},
                       0,
                       16,
                       256,
                       {{16, 13, 2, 0, false}, {16, 13, 2, 1, false}},
                       26},
        // Same headroom, other zero flag: a new block.
        block_cut_case{"zero_flag_splits", {zeros(), minus_one_last()}, 0, 0, 256,
                       {{16, 1, 7, 0, true}, {16, 3, 7, 0, false}}, 4},
        // At most 32 elements a block.
        block_cut_case{"block_length_limit", {zeros(), zeros(), zeros()}, 0, 0, 32,
                       {{32, 1, 7, 0, true}, {16, 1, 7, 0, true}}, 2},
        block_cut_case{"no_groups", {}, 0, 0, 256, {}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A group size of 0 and a width of 12 both give -1, and the first refusal leaves no blocks behind.
TEST(DBNCcompressor, find_blocks_refuses_groups_it_cannot_cut) {
    DBNCcompressor c;
    const bytes in(32, 0);
    ASSERT_EQ(c.read_input(in.data(), 32), ZUN_NN_SUCCESS);
    EXPECT_EQ(c.find_blocks_int32_quick(0, 256, 8, 0, 0), -1);
    EXPECT_TRUE(c.blocks().empty());
    EXPECT_EQ(c.find_blocks_int32_quick(16, 256, 12, 0, 0), -1);
}

// ---- offsets ----

TEST(DBNCcompressor, midpoints_are_distinct_ascending_and_counted) {
    // Groups with (min, max): (-3, 0), (5, 10), (-3, 0), (100, 101).
    const std::string input = zun_hex("FD") + zun_test_repeat("00", 15) + zun_hex("05") + zun_test_repeat("0A", 15) +
                              zun_test_repeat("00", 15) + zun_hex("FD") + zun_hex("65") + zun_test_repeat("64", 15);
    const bytes in = zun_test_to_bytes(input);
    DBNCcompressor c;
    ASSERT_EQ(c.read_input(in.data(), static_cast<int>(in.size())), ZUN_NN_SUCCESS);
    // The starting entry must vanish, which shows that the list is replaced and not extended.
    midpoint_list mids = {{42, 42}};
    ASSERT_EQ(c.find_per_block_offsets(mids), ZUN_NN_SUCCESS);
    // (-3 + 0) / 2 truncates toward zero.
    EXPECT_EQ(mids, (midpoint_list{{-1, 2}, {7, 1}, {100, 1}}));
}

// Ranking sorts the list by falling count, then takes the top midpoint as offset 0. Offset 1 is
// the next ranked midpoint whose distance from it is greater than the limit.
TEST(DBNCcompressor, ranking_breaks_equal_counts_by_ascending_midpoint) {
    DBNCcompressor c;
    const midpoint_list ascending = {{-5, 2}, {3, 2}, {7, 1}, {10, 3}};
    midpoint_list mids = ascending;
    // Values that match no midpoint, so an offset left unset can be told from one that was chosen.
    short candidate[2] = {11, 22};
    ASSERT_EQ(c.local_offset_ranking(candidate, mids, 2), ZUN_NN_SUCCESS);
    EXPECT_EQ(mids, (midpoint_list{{10, 3}, {-5, 2}, {3, 2}, {7, 1}}));
    EXPECT_EQ(candidate[0], 10);
    EXPECT_EQ(candidate[1], -5);
    // -5 lies exactly 15 from 10, not farther: unchanged.
    candidate[1] = 22;
    ASSERT_EQ(c.local_offset_ranking(candidate, mids, 15), ZUN_NN_SUCCESS);
    EXPECT_EQ(candidate[1], 22);
    // One less than the distance of 15 is enough for -5 to qualify again.
    ASSERT_EQ(c.local_offset_ranking(candidate, mids, 14), ZUN_NN_SUCCESS);
    EXPECT_EQ(candidate[1], -5);
    // A negative distance takes the top midpoint itself.
    ASSERT_EQ(c.local_offset_ranking(candidate, mids, -1), ZUN_NN_SUCCESS);
    EXPECT_EQ(candidate[1], 10);
    midpoint_list none;
    // An empty list succeeds and leaves the earlier candidate in place.
    ASSERT_EQ(c.local_offset_ranking(candidate, none, 2), ZUN_NN_SUCCESS);
    EXPECT_EQ(candidate[0], 10);
    EXPECT_EQ(c.local_offset_ranking(nullptr, mids, 2), ZUN_NN_ERR_INVALID);
}

TEST(DBNCcompressor, find_offsets_returns_the_cost_of_the_offsets_it_keeps) {
    const bytes in = zun_test_to_bytes(zun_test_repeat("03", 8) + zun_test_repeat("FD", 8));
    DBNCcompressor c;
    ASSERT_EQ(c.read_input(in.data(), 16), ZUN_NN_SUCCESS);
    // All values fit 3 signed bits against offset 0, so the cost is one header byte plus 16 x 3 /
    // 8 = 6.
    EXPECT_EQ(c.find_offsets(), 7);
    EXPECT_EQ(c.offsets()[0], 0);
    EXPECT_EQ(c.offsets()[1], 3);
}

// Both methods give offset 0 as 0 for signed data. They replace a mean of small magnitude with the
// mean of only the positive or only the negative values, so zeros do not dilute it.
TEST(DBNCcompressor, mean_candidates) {
    DBNCcompressor c;
    short out[2] = {9, 9};
    // Mean -20 / 16 = -1: below 32, so the positive mean 10 / 2 = 5.
    bytes in = zun_test_to_bytes(zun_hex("06 04 E2") + zun_test_repeat("00", 13));
    ASSERT_EQ(c.read_input(in.data(), 16), ZUN_NN_SUCCESS);
    ASSERT_EQ(c.zero_and_pos_mean(out), ZUN_NN_SUCCESS);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 5);
    ASSERT_EQ(c.zero_and_neg_mean(out), ZUN_NN_SUCCESS);
    EXPECT_EQ(out[0], 0);
    // -30 is the only negative value, so it is the negative mean by itself.
    EXPECT_EQ(out[1], -30);
    // Mean 40 x 16 / 16 = 40: at least 32, kept.
    in.assign(16, 40);
    ASSERT_EQ(c.read_input(in.data(), 16), ZUN_NN_SUCCESS);
    ASSERT_EQ(c.zero_and_pos_mean(out), ZUN_NN_SUCCESS);
    EXPECT_EQ(out[1], 40);
    ASSERT_EQ(c.zero_and_neg_mean(out), ZUN_NN_SUCCESS);
    // With no negative value there is nothing to average, and offset 1 becomes 0.
    EXPECT_EQ(out[1], 0);
    EXPECT_EQ(c.zero_and_pos_mean(nullptr), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(c.zero_and_neg_mean(nullptr), ZUN_NN_ERR_INVALID);
}

TEST(DBNCcompressor, unsigned_16_bit_means_wrap_into_the_offsets) {
    // Eight values 40000 (0x9C40): offset 0 is 32767, offset 1 the mean,
    // stored as the 16-bit pattern 9C40 (-25536). Against the wrapped offset
    // the difference is 65536, so offset 0 (difference 7233, headroom 2) is
    // used; the stream still decodes to the input.
    DBNCcompressor c;
    const bytes input = zun_test_to_bytes(zun_test_repeat("40 9C", 8));
    const encoded e = encode(c, input, 16, 0, 64, 32);
    ASSERT_EQ(e.status, ZUN_NN_SUCCESS);
    // Nine header bytes, one block header, then eight fields of 16 - 2 = 14 bits, which make 112
    // bits or 14 bytes.
    ASSERT_EQ(e.size, 9u + 1u + 14u);
    EXPECT_EQ(bytes(e.buffer.begin(), e.buffer.begin() + 10),
              zun_test_to_bytes(zun_hex("10 00 00 00 24 FF 7F 40 9C 10")));
    short out[2];
    // The encoder still holds the elements from the encode above, so no new read_input is needed.
    ASSERT_EQ(c.zero_and_pos_mean(out), ZUN_NN_SUCCESS);
    EXPECT_EQ(out[0], 32767);
    // 40000 does not fit a short; the same 16 bits read as signed are 40000 - 65536.
    EXPECT_EQ(out[1], -25536);

    bytes stream(e.buffer.begin(), e.buffer.begin() + e.size);
    bytes back(16);
    DBNCdecompressor dec;
    ASSERT_EQ(dec.decompress(stream.data(), e.size, back.data(), 16, 0), ZUN_NN_SUCCESS);
    EXPECT_EQ(back, input);
}

// The pair (0, 4) costs 1 + 16 x 4 / 8 = 9. The pair (0, -4) also costs 9, because the block uses
// offset 0 in both, and a tie must not displace the pair found first.
TEST(DBNCcompressor, test_offsets_keeps_only_a_strictly_cheaper_pair) {
    const bytes in = zun_test_to_bytes(zun_hex("00 01 02 03 04 05 06 07 F8 F9 FA FB FC FD FE FF"));
    DBNCcompressor c;
    ASSERT_EQ(c.read_input(in.data(), 16), ZUN_NN_SUCCESS);
    // Set above any cost this input can reach, so the first pair is accepted.
    int best_cost = 100;
    short best[2] = {1, 1};
    short first[2] = {0, 4};
    ASSERT_EQ(c.test_offsets(&best_cost, first, best), ZUN_NN_SUCCESS);
    EXPECT_EQ(best_cost, 9);
    EXPECT_EQ(best[1], 4);
    short same_cost[2] = {0, -4};
    ASSERT_EQ(c.test_offsets(&best_cost, same_cost, best), ZUN_NN_SUCCESS);
    EXPECT_EQ(best_cost, 9);
    EXPECT_EQ(best[1], 4);
    EXPECT_EQ(c.test_offsets(nullptr, first, best), ZUN_NN_ERR_INVALID);
}

// ---- self-check ----

TEST(DBNCcompressor, a_block_list_that_does_not_match_its_offsets_fails_the_self_check) {
    const bytes in = zun_test_to_bytes(zun_hex("00 01 02 03 04 05 06 07 F8 F9 FA FB FC FD FE FF"));
    DBNCcompressor c;
    ASSERT_EQ(c.read_input(in.data(), 16), ZUN_NN_SUCCESS);
    ASSERT_EQ(c.find_blocks_int32_quick(16, 256, 8, 0, 4), 9);  // x 0, headroom 4
    const short matching[2] = {0, 4};
    EXPECT_EQ(c.validate_blocks_and_compress_data(matching), 9);
    // With offset 4 the value -8 becomes -12, which needs 5 signed bits and leaves 3.
    const short other[2] = {4, 4};  // headroom 3 against 4
    ::testing::internal::CaptureStdout();
    // The largest int signals failure; no cost is greater, so a strictly cheaper test can never
    // prefer it.
    EXPECT_EQ(c.validate_blocks_and_compress_data(other), 2147483647);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Norm values mismatch!: for arr[0] startIndex: 0, size: 16, actual: 3, computed: 4, offset: 0\n");
    EXPECT_EQ(c.validate_blocks_and_compress_data(nullptr), 2147483647);
}

// ---- members the search does not use ----

TEST(DBNCcompressor, find_hroom_is_the_width_less_the_magnitude_bits) {
    DBNCcompressor c;
    EXPECT_EQ(c.find_hroom(0, 8), 8);
    EXPECT_EQ(c.find_hroom(5, 8), 5);
    EXPECT_EQ(c.find_hroom(-5, 8), 5);
    EXPECT_EQ(c.find_hroom(-8, 8), 4);
    EXPECT_EQ(c.find_hroom(255, 8), 0);
    // Written as a subtraction because 2147483648 does not fit an int. Its magnitude needs 32
    // bits, so the result is 16 - 32 = -16.
    EXPECT_EQ(c.find_hroom(-2147483647 - 1, 16), -16);
}

// A new encoder has no output until compress_data supplies one, so writing the header alone is
// refused.
TEST(DBNCcompressor, write_header_needs_an_output) {
    DBNCcompressor c;
    EXPECT_EQ(c.write_header(1), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(c.read_input(nullptr, 16), ZUN_NN_ERR_INVALID);
    // A valid pointer, so only the negative length can cause the refusal.
    const unsigned char one = 1;
    EXPECT_EQ(c.read_input(&one, -1), ZUN_NN_ERR_INVALID);
}

// Scores (count-weighted headroom sums, 8-bit) of the midpoints 0 (x5),
// 40 (x1) and 44 (x3): 0 -> 35 + 1 + 3 = 39; 40 -> 5 + 7 + 12 = 24;
// 44 -> 5 + 5 + 21 = 31.
midpoint_list scored_midpoints() { return {{44, 3}, {0, 5}, {40, 1}}; }

// Offset 0 stays 0 and offset 1 is the best score among midpoints farther from 0 than the
// threshold. Past 10 both 40 and 44 qualify, and 44 wins with 31 against 24. Past 50 none
// qualifies and offset 1 falls back to 0.
TEST(DBNCcompressor, zero_and_scoring_picks_the_best_midpoint_past_the_threshold) {
    DBNCcompressor c;
    midpoint_list mids = scored_midpoints();
    short out[2] = {9, 9};
    ASSERT_EQ(c.zero_and_scoring(out, mids, 10), ZUN_NN_SUCCESS);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 44);
    // The list comes back sorted by midpoint, so callers must not rely on the order they passed
    // in.
    EXPECT_EQ(mids, (midpoint_list{{0, 5}, {40, 1}, {44, 3}}));
    ASSERT_EQ(c.zero_and_scoring(out, mids, 50), ZUN_NN_SUCCESS);
    EXPECT_EQ(out[1], 0);
    EXPECT_EQ(c.zero_and_scoring(nullptr, mids, 10), ZUN_NN_ERR_INVALID);
}

// Takes the two highest scores with no distance rule: 39 for 0, then 31 for 44.
TEST(DBNCcompressor, local_offset_scoring_picks_the_two_best_midpoints) {
    DBNCcompressor c;
    midpoint_list mids = scored_midpoints();
    short out[2] = {9, 9};
    ASSERT_EQ(c.local_offset_scoring(out, mids), ZUN_NN_SUCCESS);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 44);
    // A single midpoint fills both offsets.
    midpoint_list one = {{7, 2}};
    ASSERT_EQ(c.local_offset_scoring(out, one), ZUN_NN_SUCCESS);
    EXPECT_EQ(out[0], 7);
    EXPECT_EQ(out[1], 7);
    midpoint_list none;
    ASSERT_EQ(c.local_offset_scoring(out, none), ZUN_NN_SUCCESS);
    // An empty list succeeds but leaves the output as the previous call set it.
    EXPECT_EQ(out[0], 7);
    EXPECT_EQ(c.local_offset_scoring(nullptr, mids), ZUN_NN_ERR_INVALID);
}

// cmp_first orders by rising first value and cmp_second by falling second value. Both return false
// on equal keys, as std::sort requires of a comparison.
TEST(DBNCcompressor, pair_comparisons) {
    EXPECT_TRUE(cmp_first({1, 9}, {2, 0}));
    EXPECT_FALSE(cmp_first({2, 0}, {2, 9}));
    EXPECT_TRUE(cmp_second({0, 9}, {5, 1}));
    EXPECT_FALSE(cmp_second({0, 3}, {5, 3}));
}

}  // namespace
