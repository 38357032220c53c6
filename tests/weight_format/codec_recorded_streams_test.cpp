// The weight encoders' streams for a fixed set of inputs, as recorded before
// their speed work: any change of a stream byte fails here.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tests/common/zun_test_recorded_bytes.h"
#include "weight_format/BFMCcompressor.h"
#include "weight_format/DBNCcompressor.h"

namespace {

struct dbnc_case {
    const char* name;
    size_t bytes;
    double scale;  // of the Laplace draw; 16-bit data pairs two draws
    unsigned short bits;
    unsigned short is_signed;
    int max_block;
    zun_test_fingerprint recorded;
};

void PrintTo(const dbnc_case& c, std::ostream* os) { *os << c.name; }

class DbncRecordedStreams : public ::testing::TestWithParam<dbnc_case> {};

TEST_P(DbncRecordedStreams, EncodeAsRecorded) {
    const dbnc_case& c = GetParam();
    std::vector<unsigned char> in = zun_test_laplace_bytes(c.bytes, 59, c.scale);
    std::vector<unsigned char> out(c.bytes * 2 + 64);
    unsigned int size = static_cast<unsigned int>(out.size());
    DBNCcompressor encoder;
    ASSERT_EQ(encoder.compress_data(in.data(), static_cast<unsigned int>(in.size()), out.data(), &size, c.max_block,
                                    c.bits, c.is_signed, 0),
              0);
    out.resize(size);
    EXPECT_EQ(zun_test_fingerprint().add(out), c.recorded);
}

INSTANTIATE_TEST_SUITE_P(
    Laplace, DbncRecordedStreams,
    ::testing::Values(dbnc_case{"int8_scale6_block256", 1 << 16, 6.0, 8, 1, 256, {48899, 0xf605f5cbfee68065ull}},
                      dbnc_case{"int8_scale1_block64", 1 << 16, 1.0, 8, 1, 64, {27567, 0x9125596aa845fb88ull}},
                      dbnc_case{"uint8_scale20_block128", 1 << 16, 20.0, 8, 0, 128, {66057, 0x83c444520c69ad16ull}},
                      dbnc_case{"int16_scale6_block64", 1 << 16, 6.0, 16, 1, 64, {57068, 0x4f12e56eb3a8d144ull}},
                      dbnc_case{"int16_scale40_block256", 1 << 16, 40.0, 16, 1, 256, {67051, 0x9abb91a7a587e457ull}},
                      dbnc_case{"int8_odd_tail", 4096 + 48, 3.0, 8, 1, 256, {2558, 0x5ceec195b45916cull}}),
    [](const ::testing::TestParamInfo<dbnc_case>& info) { return std::string(info.param.name); });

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
        BFMCcompressor encoder;
        ASSERT_EQ(encoder.compress_data(in.data(), static_cast<unsigned int>(in.size()), out.data(), size), 0);
        out.resize(size);
        EXPECT_EQ(zun_test_fingerprint().add(out), c.recorded) << c.bytes << " bytes, scale " << c.scale;
    }
}

}  // namespace
