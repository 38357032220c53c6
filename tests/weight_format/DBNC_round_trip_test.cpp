/*
 * Encodes generated data with DBNCcompressor, decodes it with DBNCdecompressor and expects the
 * same bytes back. The cases cross data patterns and lengths with codec settings (element width,
 * signedness, largest block). The settings go to the encoder only, so the decoder has to manage
 * with the stream itself, from which it also reads the decoded length before the output is
 * allocated.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "ir/zun_nn_status.h"
#include "weight_format/DBNCcompressor.h"
#include "weight_format/DBNCdecompressor.h"

namespace {

using bytes = std::vector<unsigned char>;

// Kinds of input from very regular to random, so that blocks with small and with full-width fields
// both occur.
enum class pattern { zeros, constant, ramp, extremes, random, random_walk };

struct pattern_row {
    pattern kind;
    const char* name;
};

constexpr pattern_row kPatterns[] = {
    {pattern::zeros, "zeros"},         {pattern::constant, "constant"}, {pattern::ramp, "ramp"},
    {pattern::extremes, "extremes"},   {pattern::random, "random"},     {pattern::random_walk, "random_walk"},
};

struct codec_config {
    unsigned short bits;
    unsigned short is_signed;
    // Also decides the header length that the test reckons with when it sizes the stream buffer.
    int max_block;
    const char* name;
};

constexpr codec_config kConfigs[] = {
    {8, 1, 256, "bits8_signed_m256"},   {8, 0, 256, "bits8_unsigned_m256"}, {16, 1, 64, "bits16_signed_m64"},
    {16, 0, 64, "bits16_unsigned_m64"}, {16, 1, 128, "bits16_signed_m128"}, {16, 0, 128, "bits16_unsigned_m128"},
};

struct round_trip_case {
    std::string name;
    pattern kind;
    unsigned int length;  // bytes
    codec_config config;
};

void PrintTo(const round_trip_case& c, std::ostream* os) { *os << c.name; }

// `length` bytes of elements of `bits` bits, element i stored little-endian.
bytes make_input(pattern kind, unsigned int length, unsigned short bits) {
    const unsigned int elem_bytes = bits / 8u;
    const uint32_t mask = bits == 8 ? 0xFFu : 0xFFFFu;
    // For 8 bits these are FF, 80, 7F and 00, so neighbours lie far apart whether read as signed
    // or unsigned.
    const uint32_t extremes[] = {mask, 1u << (bits - 1), mask >> 1, 0};  // -1, min, max, 0
    // A fixed seed gives the same input on each run, so a failing case can be repeated.
    std::mt19937 rng(59);
    uint32_t walk = 1u << (bits - 2);
    bytes out;
    // One byte more than needed, so that length 0 still has storage and data() is not null.
    out.reserve(length + 1);
    for (unsigned int i = 0; i < length / elem_bytes; ++i) {
        uint32_t v = 0;
        switch (kind) {
            case pattern::zeros:
                break;
            case pattern::constant:
                v = 0x1234u & mask;
                break;
            case pattern::ramp:
                v = (i * 3u) & mask;
                break;
            case pattern::extremes:
                v = extremes[i % 4];
                break;
            case pattern::random:
                v = static_cast<uint32_t>(rng()) & mask;
                break;
            case pattern::random_walk:
                // Steps by -3 to 3. The mask wraps at both ends: from 1, a step of -3 gives 0xFE
                // at 8 bits.
                walk = (walk + static_cast<uint32_t>(rng() % 7) - 3u) & mask;
                v = walk;
                break;
        }
        for (unsigned int b = 0; b < elem_bytes; ++b) {
            // Low byte first: 0x1234 becomes 34 12.
            out.push_back(static_cast<unsigned char>(v >> (8 * b)));
        }
    }
    return out;
}

// For each of the 6 settings one empty case and 6 patterns at 2 lengths, which is 13 cases, 78 in
// all. The names are joined from pattern, length and setting to keep them unique, as gtest
// requires.
std::vector<round_trip_case> round_trip_cases() {
    std::vector<round_trip_case> cases;
    for (const codec_config& config : kConfigs) {
        cases.push_back({std::string("empty_") + config.name, pattern::zeros, 0, config});
        for (const pattern_row& p : kPatterns) {
            for (unsigned int length : {16u, 1024u}) {
                cases.push_back({std::string(p.name) + "_" + std::to_string(length) + "_" + config.name, p.kind,
                                 length, config});
            }
        }
    }
    return cases;
}

class DBNC_round_trip : public ::testing::TestWithParam<round_trip_case> {};

TEST_P(DBNC_round_trip, gives_the_bytes_back) {
    const round_trip_case& c = GetParam();
    bytes input = make_input(c.kind, c.length, c.config.bits);
    ASSERT_EQ(input.size(), c.length);

    // The largest stream: every unit a block of full-width fields.
    const unsigned int header_len = c.config.max_block > 64 && c.config.bits == 16 ? 2 : 1;
    // 9 bytes for the stream as a whole, the data at full width, and a header per 16 bytes of
    // data. For 1024 bytes at 16 bits and a largest block of 128 that is 9 + 1024 + 2 * 64 = 1161;
    // at 8 bits the header is 1 byte, giving 1097.
    const unsigned int capacity = 9 + c.length + header_len * (c.length / 16);
    bytes stream(capacity);
    // Passed in as the capacity and returned as the stream's length, to which the buffer is then
    // cut.
    unsigned int size = capacity;
    DBNCcompressor enc;
    ASSERT_EQ(enc.compress_data(input.data(), c.length, stream.data(), &size, c.config.max_block, c.config.bits,
                                c.config.is_signed, 0),
              ZUN_NN_SUCCESS);
    ASSERT_LE(size, capacity);
    stream.resize(size);

    DBNCdecompressor dec;
    // Starts at 1, so the empty case passes only if the call really writes 0.
    unsigned int decoded_size = 1;
    ASSERT_EQ(dec.decompress_get_mem(stream.data(), size, &decoded_size), ZUN_NN_SUCCESS);
    ASSERT_EQ(decoded_size, c.length);
    bytes out(c.length);
    out.reserve(1);
    ASSERT_EQ(dec.decompress(stream.data(), size, out.data(), c.length, 0), ZUN_NN_SUCCESS);
    EXPECT_EQ(out, input);
}

INSTANTIATE_TEST_SUITE_P(table, DBNC_round_trip, ::testing::ValuesIn(round_trip_cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
