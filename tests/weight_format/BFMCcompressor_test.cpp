/*
 * Checks the BFMC encoder byte by byte against streams with known contents. Input is cut into
 * blocks of 32 bytes, and a block becomes a record: a four-byte bitmap of its non-zero bytes, then
 * those bytes in order. Most tests go through encode(), which puts guard bytes behind the stated
 * capacity so that a write past it shows. The size argument carries the capacity in and the stream
 * length out.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/zun_test_bytes.h"
#include "common/zun_test_codec_streams.h"
#include "ir/zun_nn_status.h"
#include "weight_format/BFMCcompressor.h"

namespace {

using bytes = std::vector<unsigned char>;


// Encodes `input` into a buffer of `capacity` bytes followed by guard bytes;
// the status, the reported size and the whole buffer.
struct encoded {
    int status;
    // Holds the capacity before the call and the full stream length after it, which may be larger
    // than the capacity.
    unsigned int size;
    bytes buffer;
};

// Filler set before the call; a byte that no longer holds it was written to.
constexpr unsigned char kGuard = 0xA5;
constexpr size_t kGuardBytes = 16;

encoded encode(bytes input, unsigned int capacity) {
    encoded e{0, capacity, bytes(capacity + kGuardBytes, kGuard)};
    input.reserve(1);  // a valid pointer for empty input
    BFMCcompressor c;
    e.status = c.compress_data(input.data(), static_cast<unsigned int>(input.size()), e.buffer.data(), e.size);
    return e;
}

class BFMCcompressor_golden : public ::testing::TestWithParam<zun_test_codec_stream> {};

// Checks the guard from the end of the stream on, so bytes written after the last record fail the
// test too.
TEST_P(BFMCcompressor_golden, writes_the_stream_worked_out_by_hand) {
    const zun_test_codec_stream& g = GetParam();
    const encoded e = encode(zun_test_to_bytes(g.decoded), static_cast<unsigned int>(g.stream.size()));
    ASSERT_EQ(e.status, ZUN_NN_SUCCESS);
    EXPECT_EQ(e.size, g.stream.size());
    EXPECT_EQ(bytes(e.buffer.begin(), e.buffer.begin() + e.size), zun_test_to_bytes(g.stream));
    EXPECT_EQ(bytes(e.buffer.begin() + e.size, e.buffer.end()), bytes(kGuardBytes, kGuard));
}

INSTANTIATE_TEST_SUITE_P(streams, BFMCcompressor_golden,
                         ::testing::ValuesIn(zun_test_codec_streams(zun_test_codec::bfmc)),
                         zun_test_codec_stream_name());

// Without zeros a record is at its largest: 4 bitmap bytes of FF and all 32 input bytes. 64 bytes
// make two blocks, so 2 * 36 = 72.
TEST(BFMCcompressor, an_input_without_zeros_costs_36_bytes_per_block) {
    bytes input(64);
    for (size_t i = 0; i < input.size(); ++i) {
        // Gives 0x80 to 0xBF: no zero among them and no value twice, so a swapped or lost byte
        // shows.
        input[i] = static_cast<unsigned char>(0x80 + i);
    }
    const encoded e = encode(input, 100);
    ASSERT_EQ(e.status, ZUN_NN_SUCCESS);
    ASSERT_EQ(e.size, 72u);
    bytes expected = zun_test_to_bytes(zun_hex("FF FF FF FF"));
    expected.insert(expected.end(), input.begin(), input.begin() + 32);
    const std::string second = zun_hex("FF FF FF FF");
    expected.insert(expected.end(), second.begin(), second.end());
    expected.insert(expected.end(), input.begin() + 32, input.end());
    EXPECT_EQ(bytes(e.buffer.begin(), e.buffer.begin() + 72), expected);
}

// Success does not mean that the whole stream was stored. A caller has to compare the returned
// size with its capacity: here 72 against 66.
TEST(BFMCcompressor, a_short_capacity_reports_the_full_length_and_writes_nothing_past_it) {
    const bytes input(64, 0x7E);
    const encoded e = encode(input, 66);  // 33 per block
    ASSERT_EQ(e.status, ZUN_NN_SUCCESS);
    EXPECT_EQ(e.size, 72u);
    // The first record (36 bytes) and the first 30 bytes of the second are
    // written; from 66 on the guard stays.
    bytes expected = zun_test_to_bytes(zun_hex("FF FF FF FF"));
    expected.insert(expected.end(), 32, 0x7E);
    expected.insert(expected.end(), {0xFF, 0xFF, 0xFF, 0xFF});
    expected.insert(expected.end(), 26, 0x7E);
    ASSERT_EQ(expected.size(), 66u);
    EXPECT_EQ(bytes(e.buffer.begin(), e.buffer.begin() + 66), expected);
    EXPECT_EQ(bytes(e.buffer.begin() + 66, e.buffer.end()), bytes(kGuardBytes, kGuard));
}

// A call with capacity 0 thus serves to ask for the length needed.
TEST(BFMCcompressor, a_zero_capacity_writes_nothing) {
    const encoded e = encode(bytes(40, 1), 0);
    ASSERT_EQ(e.status, ZUN_NN_SUCCESS);
    EXPECT_EQ(e.size, 48u);  // 36 + 4 + 8
    EXPECT_EQ(e.buffer, bytes(kGuardBytes, kGuard));
}

TEST(BFMCcompressor, empty_input_gives_an_empty_stream) {
    const encoded e = encode(bytes(), 8);
    ASSERT_EQ(e.status, ZUN_NN_SUCCESS);
    EXPECT_EQ(e.size, 0u);
}

TEST(BFMCcompressor, null_buffers_give_5) {
    BFMCcompressor c;
    unsigned char buffer[8] = {1};
    unsigned int size = 8;
    EXPECT_EQ(c.compress_data(nullptr, 1, buffer, size), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(c.compress_data(buffer, 1, nullptr, size), ZUN_NN_ERR_INVALID);
    // A refused call leaves the size as the caller set it.
    EXPECT_EQ(size, 8u);
}

TEST(BFMCcompressor, the_bitmap_is_cleared_between_records_and_calls) {
    BFMCcompressor c;
    c.encode_bm_header(31, true);  // a stale bit must not reach the stream
    c.encode_bm_header(40, true);  // past the bitmap: ignored
    bytes input(33, 0);
    input[0] = 9;
    // Byte 32 opens the second block, so both records have only bit 0 set, the lowest bit of the
    // first bitmap byte: 01 00 00 00 and one value, 5 bytes each. With bit 31 left over from
    // above, the fourth bitmap byte would not be 00.
    input[32] = 7;
    bytes out(16, kGuard);
    unsigned int size = 16;
    ASSERT_EQ(c.compress_data(input.data(), 33, out.data(), size), ZUN_NN_SUCCESS);
    ASSERT_EQ(size, 10u);
    EXPECT_EQ(bytes(out.begin(), out.begin() + 10), zun_test_to_bytes(zun_hex("01 00 00 00 09 01 00 00 00 07")));
}

}  // namespace
