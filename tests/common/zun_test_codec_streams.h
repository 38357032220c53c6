#ifndef ZUN_TEST_CODEC_STREAMS_H
#define ZUN_TEST_CODEC_STREAMS_H

// Weight codec streams worked out by hand, byte by byte, with what they
// decode to. Used by the codec tests and as the seeds of the codec fuzz
// harness.

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tests/common/zun_test_bytes.h"

enum class zun_test_codec { dbnc, bfmc };

struct zun_test_codec_stream {
    const char* name;
    zun_test_codec codec;
    std::string stream;
    std::string decoded;
    // BFMC: the length of each record, so truncations know the boundaries.
    std::vector<size_t> records;
};

inline std::string zun_test_repeat(const char* hex, size_t times) {
    std::string out;
    const std::string one = zun_hex(hex);
    for (size_t i = 0; i < times; ++i) {
        out += one;
    }
    return out;
}

inline std::vector<zun_test_codec_stream> zun_test_codec_streams() {
    const std::string ramp = zun_hex("00 01 02 03 04 05 06 07 F8 F9 FA FB FC FD FE FF");
    return {
        // Size 16, 8-bit, one-byte block headers, signed, offsets 0 and 0;
        // one zero block x 0, g 7, k 1.
        {"dbnc_zero_block", zun_test_codec::dbnc, zun_hex("10 00 00 00 23 00 00 00 00 70"),
         zun_test_repeat("00", 16), {}},
        // One block x 0, g 4: sixteen 4-bit fields 0..7, -8..-1.
        {"dbnc_ramp", zun_test_codec::dbnc, zun_hex("10 00 00 00 23 00 00 00 00 40 10 32 54 76 98 BA DC FE"), ramp, {}},
        // The same payload read unsigned.
        {"dbnc_ramp_unsigned", zun_test_codec::dbnc,
         zun_hex("10 00 00 00 03 00 00 00 00 40 10 32 54 76 98 BA DC FE"),
         zun_hex("00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F"), {}},
        // The encoder's stream of 0..7, -8..-1: offsets 0 and 4.
        {"dbnc_ramp_offsets", zun_test_codec::dbnc,
         zun_hex("10 00 00 00 23 00 00 04 00 40 10 32 54 76 98 BA DC FE"), ramp, {}},
        // 16-bit zero block, x 1 with offset 1 = -3.
        {"dbnc_zero_block_16", zun_test_codec::dbnc, zun_hex("10 00 00 00 24 00 00 FD FF F8"),
         zun_test_repeat("FD FF", 8), {}},
        // 16-bit block 3F: x 0, g 7, k 8: 64 nine-bit fields in 72 bytes;
        // fields 0 and 1 are 1 and 2, the rest 0.
        {"dbnc_nine_bit_fields", zun_test_codec::dbnc,
         zun_hex("80 00 00 00 24 00 00 00 00 3F 01 04") + zun_test_repeat("00", 70),
         zun_hex("01 00 02 00") + zun_test_repeat("00", 124), {}},
        // 8-bit, two-byte block headers: one zero block of 32 units.
        {"dbnc_two_byte_header", zun_test_codec::dbnc, zun_hex("00 02 00 00 2B 00 00 00 00 1C 1F"),
         zun_test_repeat("00", 512), {}},
        {"bfmc_zeros", zun_test_codec::bfmc, zun_hex("00 00 00 00"), zun_test_repeat("00", 32), {4}},
        {"bfmc_one_byte", zun_test_codec::bfmc, zun_hex("02 00 00 00 05"),
         zun_hex("00 05") + zun_test_repeat("00", 30), {5}},
        {"bfmc_leading_ff", zun_test_codec::bfmc, zun_hex("FF 00 00 00 FF FF FF FF FF FF FF FF"),
         zun_test_repeat("FF", 8) + zun_test_repeat("00", 24), {12}},
        // 33 bytes of 0x11: a full record, then one with bit 0 alone.
        {"bfmc_33_bytes", zun_test_codec::bfmc,
         zun_hex("FF FF FF FF") + zun_test_repeat("11", 32) + zun_hex("01 00 00 00 11"), zun_test_repeat("11", 33),
         {36, 5}},
        // 40 bytes: 0x01..0x28; the second record holds 0x21..0x28.
        {"bfmc_40_bytes", zun_test_codec::bfmc,
         zun_hex("FF FF FF FF 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14 15 16 17 18 19 1A 1B 1C"
                 "1D 1E 1F 20 FF 00 00 00 21 22 23 24 25 26 27 28"),
         zun_hex("01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14 15 16 17 18 19 1A 1B 1C 1D 1E 1F 20"
                 "21 22 23 24 25 26 27 28"),
         {36, 12}},
    };
}

// The streams of one codec.
inline std::vector<zun_test_codec_stream> zun_test_codec_streams(zun_test_codec codec) {
    std::vector<zun_test_codec_stream> out;
    for (zun_test_codec_stream& s : zun_test_codec_streams()) {
        if (s.codec == codec) {
            out.push_back(std::move(s));
        }
    }
    return out;
}

inline void PrintTo(const zun_test_codec_stream& s, std::ostream* os) { *os << s.name; }

// Test names for parameterised suites over the streams.
struct zun_test_codec_stream_name {
    template <class Info>
    std::string operator()(const Info& info) const {
        return info.param.name;
    }
};

// The bytes of `s`; storage is allocated even for an empty string, so
// data() is a valid pointer to pass with a length of 0.
inline std::vector<unsigned char> zun_test_to_bytes(const std::string& s) {
    std::vector<unsigned char> out;
    out.reserve(s.size() + 1);
    out.assign(s.begin(), s.end());
    return out;
}

#endif
