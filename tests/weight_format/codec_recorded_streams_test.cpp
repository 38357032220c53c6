// The weight encoders' streams for a fixed set of inputs, as recorded before
// their speed work: any change of a stream byte fails here.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tests/common/zun_test_recorded_bytes.h"
#include "weight_format/BFMCcompressor.h"
#include "weight_format/DBNCcompressor.h"

namespace {

// One row of the DBNC table. The input is drawn from bytes and scale, the settings go straight to
// compress_data, and recorded is what the finished stream must fingerprint to. A changed input
// field needs a new recorded value, since the fingerprint belongs to exactly that input.
struct dbnc_case {
    const char* name;
    size_t bytes;
    double scale;  // of the Laplace draw; 16-bit data pairs two draws
    unsigned short bits;
    unsigned short is_signed;
    int max_block;
    zun_test_fingerprint recorded;
};

// gtest finds this overload by argument-dependent lookup and prints the row's name in failure
// output; without it the struct would appear as a dump of raw bytes.
void PrintTo(const dbnc_case& c, std::ostream* os) { *os << c.name; }

class DbncRecordedStreams : public ::testing::TestWithParam<dbnc_case> {};

// Draws the input again on every run, encodes it and compares fingerprints, so no input or stream
// files are kept. A mismatch says that the stream changed, not where.
TEST_P(DbncRecordedStreams, EncodeAsRecorded) {
    const dbnc_case& c = GetParam();
    // The seed is part of the recording: another value than 59 gives other input bytes and
    // invalidates every row of the table.
    std::vector<unsigned char> in = zun_test_laplace_bytes(c.bytes, 59, c.scale);
    std::vector<unsigned char> out(c.bytes * 2 + 64);
    // Goes in as the capacity of out and comes back as the stream length. For 65536 input bytes
    // the capacity is 131136, which leaves room for streams that grow beyond their input.
    unsigned int size = static_cast<unsigned int>(out.size());
    DBNCcompressor encoder;
    // ASSERT rather than EXPECT, because after a failed encode the size and the bytes in out mean
    // nothing to the comparison below.
    ASSERT_EQ(encoder.compress_data(in.data(), static_cast<unsigned int>(in.size()), out.data(), &size, c.max_block,
                                    c.bits, c.is_signed, 0),
              0);
    // Cuts off the unused rest of the buffer; otherwise its zero bytes would enter the fingerprint
    // too.
    out.resize(size);
    EXPECT_EQ(zun_test_fingerprint().add(out), c.recorded);
}

// The 16-bit rows have 65536 bytes as well, hence 32768 values. The last row has 4144 bytes, which
// is 16 times 256 plus 48, so the input does not end on a multiple of its max_block. Names become
// part of the test names, so they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Laplace, DbncRecordedStreams,
    ::testing::Values(dbnc_case{"int8_scale6_block256", 1 << 16, 6.0, 8, 1, 256, {48899, 0xf605f5cbfee68065ull}},
                      dbnc_case{"int8_scale1_block64", 1 << 16, 1.0, 8, 1, 64, {27567, 0x9125596aa845fb88ull}},
                      dbnc_case{"uint8_scale20_block128", 1 << 16, 20.0, 8, 0, 128, {66057, 0x83c444520c69ad16ull}},
                      dbnc_case{"int16_scale6_block64", 1 << 16, 6.0, 16, 1, 64, {57068, 0x4f12e56eb3a8d144ull}},
                      dbnc_case{"int16_scale40_block256", 1 << 16, 40.0, 16, 1, 256, {67051, 0x9abb91a7a587e457ull}},
                      dbnc_case{"int8_odd_tail", 4096 + 48, 3.0, 8, 1, 256, {2558, 0x5ceec195b45916cull}}),
    [](const ::testing::TestParamInfo<dbnc_case>& info) { return std::string(info.param.name); });

// Inputs of other shapes than the Laplace draw, from integer arithmetic only:
// long runs of one value (zero groups and ties between the offsets), values
// next to the offset (headroom bits - 1 without a zero group), sparse spikes,
// the whole byte range, a wide 16-bit walk and two clusters.
enum class shape { runs, near_offset, sparse, uniform, walk16, clusters };

// Builds count bytes of the given shape. The generator is drawn from only where a branch asks for
// it, so adding, dropping or reordering a draw shifts all later bytes of that shape and breaks its
// recorded streams.
std::vector<unsigned char> shaped_bytes(shape s, size_t count, uint32_t seed) {
    // The C++ standard fixes the output sequence of mt19937 but not the algorithms of the library
    // distributions. Plain remainders of raw draws therefore give the same bytes with any standard
    // library.
    std::mt19937 rng(seed);
    std::vector<unsigned char> out(count);
    constexpr int kRunValues[] = {0, 5, -3, 100};
    // Lives across iterations: runs keeps its current level here, walk16 its current 16-bit
    // sample.
    int value = 0;
    for (size_t i = 0; i < count; ++i) {
        switch (s) {
        case shape::runs:
            // Only at every 16th byte is there a one in three chance to pick a level, which may be
            // the same one again, so runs last at least 16 bytes and often longer.
            if (i % 16 == 0 && rng() % 3 == 0) {
                value = kRunValues[rng() % 4];
            }
            // About one byte in eight lies one above the level, so a run of 5 holds some 6s and a
            // run of 0 some 1s.
            out[i] = static_cast<unsigned char>(value + (rng() % 8 == 0 ? 1 : 0));
            break;
        case shape::near_offset:
            // Mostly 6 or 7; about one byte in 64 is instead anything from -128 to 127.
            out[i] = static_cast<unsigned char>(rng() % 64 == 0 ? static_cast<int>(rng() % 256) - 128
                                                                : 7 - static_cast<int>(rng() % 2));
            break;
        case shape::sparse:
            // About one byte in 32 is a spike from -127 to 127, where the draw may also give 0;
            // the rest are zero.
            out[i] = static_cast<unsigned char>(rng() % 32 == 0 ? static_cast<int>(rng() % 255) - 127 : 0);
            break;
        case shape::uniform:
            out[i] = static_cast<unsigned char>(rng() & 0xFF);
            break;
        case shape::walk16:
            // An even index draws the next sample and writes its low byte, the odd index after it
            // writes the high byte, so samples are little-endian. A sample of 300 (0x012C) becomes
            // 0x2C, 0x01. The step is -1000 to 1000, and the clamp keeps the walk within 16 signed
            // bits.
            if (i % 2 == 0) {
                value = std::max(-32768, std::min(32767, value + static_cast<int>(rng() % 2001) - 1000));
                out[i] = static_cast<unsigned char>(value & 0xFF);
            } else {
                out[i] = static_cast<unsigned char>((value >> 8) & 0xFF);
            }
            break;
        case shape::clusters:
            // Stretches of 128 bytes alternate between -102..-98 and 98..102. An aligned span of
            // 256 bytes thus holds both clusters, while one of 32 bytes stays within a single
            // cluster.
            out[i] = static_cast<unsigned char>(((i / 128) % 2 != 0 ? 100 : -100) + static_cast<int>(rng() % 5) - 2);
            break;
        }
    }
    return out;
}

// Like dbnc_case, but the input comes from a shape instead of a Laplace scale.
struct shaped_case {
    const char* name;
    shape s;
    size_t bytes;
    unsigned short bits;
    unsigned short is_signed;
    int max_block;
    zun_test_fingerprint recorded;
};

void PrintTo(const shaped_case& c, std::ostream* os) { *os << c.name; }

class DbncRecordedShapes : public ::testing::TestWithParam<shaped_case> {};

TEST_P(DbncRecordedShapes, EncodeAsRecorded) {
    const shaped_case& c = GetParam();
    // One seed serves all rows, so rows of equal shape and size encode identical input and differ
    // only in the encoder settings.
    std::vector<unsigned char> in = shaped_bytes(c.s, c.bytes, 83);
    std::vector<unsigned char> out(c.bytes * 2 + 64);
    unsigned int size = static_cast<unsigned int>(out.size());
    DBNCcompressor encoder;
    ASSERT_EQ(encoder.compress_data(in.data(), static_cast<unsigned int>(in.size()), out.data(), &size, c.max_block,
                                    c.bits, c.is_signed, 0),
              0);
    out.resize(size);
    EXPECT_EQ(zun_test_fingerprint().add(out), c.recorded);
}

// The two clusters rows, for example, get the same 65536 bytes, once signed with blocks of 256 and
// once unsigned with blocks of 32.
INSTANTIATE_TEST_SUITE_P(
    Shapes, DbncRecordedShapes,
    ::testing::Values(shaped_case{"runs_int8_block256", shape::runs, 1 << 16, 8, 1, 256, {22840, 0x354710d522949515ull}},
                      shaped_case{"runs_uint8_block16", shape::runs, 1 << 16, 8, 0, 16, {35365, 0x7829ba934ff6ca2full}},
                      shaped_case{"runs_int8_block8", shape::runs, 4096, 8, 1, 8, {1579, 0x6936a25c693e9513ull}},
                      shaped_case{"near_offset_int8_block64", shape::near_offset, 1 << 16, 8, 1, 64, {27195, 0xd95dd5d6b14900f4ull}},
                      shaped_case{"sparse_int8_block256", shape::sparse, 1 << 16, 8, 1, 256, {24964, 0xb4cc679b3316b30ull}},
                      shaped_case{"uniform_int8_block128", shape::uniform, 1 << 16, 8, 1, 128, {66057, 0x4a516dc0010df8f6ull}},
                      shaped_case{"uniform_int8_small", shape::uniform, 4096 + 48, 8, 1, 256, {4170, 0xacf34813f7a753e2ull}},
                      shaped_case{"uniform_uint16_block256", shape::uniform, 1 << 16, 16, 0, 256, {65801, 0x6d75f5421ffcbea1ull}},
                      shaped_case{"walk16_int16_block64", shape::walk16, 1 << 16, 16, 1, 64, {58994, 0xce16930e1924b454ull}},
                      shaped_case{"clusters_int8_block256", shape::clusters, 1 << 16, 8, 1, 256, {25060, 0x9871867a0f41ce12ull}},
                      shaped_case{"clusters_uint8_block32", shape::clusters, 1 << 16, 8, 0, 32, {26507, 0xb2e26cf0d3d8ffe6ull}}),
    [](const ::testing::TestParamInfo<shaped_case>& info) { return std::string(info.param.name); });

// The BFMC encoder takes no block size, bit width or sign, so a row needs only the input and its
// fingerprint. The 4103-byte case has an odd length.
TEST(BfmcRecordedStreams, EncodeAsRecorded) {
    const struct {
        size_t bytes;
        double scale;
        zun_test_fingerprint recorded;
    } cases[] = {{1 << 16, 6.0, {68602, 0x3ceb9e06a811495eull}},
                 {1 << 16, 0.5, {32419, 0xc139403d9e9c0390ull}},
                 {4096 + 7, 30.0, {4551, 0x1fe4ce3dbb55d4bbull}}};
    for (const auto& c : cases) {
        std::vector<unsigned char> in = zun_test_laplace_bytes(c.bytes, 61, c.scale);
        std::vector<unsigned char> out(c.bytes * 2 + 64);
        unsigned int size = static_cast<unsigned int>(out.size());
        // A new encoder per case, so nothing can carry over from the stream before.
        BFMCcompressor encoder;
        ASSERT_EQ(encoder.compress_data(in.data(), static_cast<unsigned int>(in.size()), out.data(), size), 0);
        out.resize(size);
        // The cases share one test and have no names, so the message tells which one differed. A
        // mismatch lets the loop go on, while a failed encode above ends the test.
        EXPECT_EQ(zun_test_fingerprint().add(out), c.recorded) << c.bytes << " bytes, scale " << c.scale;
    }
}

}  // namespace
