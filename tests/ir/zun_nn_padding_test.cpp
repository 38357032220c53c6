/*
 * Checks the binary form of a padding description and its equality. One sample value and its
 * hand-written bytes serve as a pair: writing must give exactly those bytes, and reading them must
 * give the sample back. Shortened or altered copies of the bytes then drive the error paths, which
 * report a stream error.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <sstream>
#include <string>

#include "ir/zun_nn_padding.h"
#include "ir/zun_nn_status.h"

namespace {

// Collects the bytes one by one, because zero bytes would cut short a string made from a plain
// literal.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) {
        out.push_back(static_cast<char>(v));
    }
    return out;
}

zun_nn_padding sample_padding() {
    zun_nn_padding p;
    p.type = ZUN_NN_PADDING_CUSTOM;
    p.value = 0.5f;
    p.mode = 2;
    p.pads = {{1, 2}, {0, -1}};
    return p;
}

// Fields are four bytes, least significant byte first. The pair count sits at offset 12 and the
// pairs follow at 16, 8 bytes apiece, so the sample takes 16 + 2 * 8 = 32 bytes.
const std::string kSampleBytes = bytes({
    0x04, 0x00, 0x00, 0x00,                          // CUSTOM
    0x00, 0x00, 0x00, 0x3F,                          // fill value 0.5
    0x02, 0x00, 0x00, 0x00,                          // mode 2
    0x02, 0x00, 0x00, 0x00,                          // two pairs
    0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00,  // (1, 2)
    0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF,  // (0, -1)
});

TEST(padding, NewPaddingIsNoneWithoutPairs) {
    const zun_nn_padding p;
    EXPECT_EQ(p.type, ZUN_NN_PADDING_NONE);
    EXPECT_EQ(p.value, 0.0f);
    EXPECT_EQ(p.mode, 0);
    EXPECT_TRUE(p.pads.empty());
    std::ostringstream os;
    EXPECT_EQ(p.serialize(os), ZUN_NN_SUCCESS);
    // Type, value, mode and pair count are all zero, 4 * 4 = 16 bytes, with no pairs after them.
    EXPECT_EQ(os.str(), std::string(16, '\0'));
}

TEST(padding, WritesTheExactLayout) {
    std::ostringstream os;
    EXPECT_EQ(sample_padding().serialize(os), ZUN_NN_SUCCESS);
    EXPECT_EQ(os.str(), kSampleBytes);
}

TEST(padding, ReadsTheHandWrittenBytes) {
    std::istringstream is(kSampleBytes);
    zun_nn_padding p;
    EXPECT_EQ(p.deserialize(is), ZUN_NN_SUCCESS);
    EXPECT_EQ(p, sample_padding());
    // Nothing may be left over, or whatever follows in a stream would be read from the wrong
    // place.
    EXPECT_EQ(is.peek(), std::char_traits<char>::eof());
}

TEST(padding, RoundTripReplacesThePairs) {
    std::stringstream ss;
    ASSERT_EQ(sample_padding().serialize(ss), ZUN_NN_SUCCESS);
    zun_nn_padding p;
    // Three old pairs against two in the stream: appending would leave five and overwriting in
    // place three, so only a true replacement passes.
    p.pads = {{9, 9}, {9, 9}, {9, 9}};
    EXPECT_EQ(p.deserialize(ss), ZUN_NN_SUCCESS);
    EXPECT_EQ(p, sample_padding());
}

TEST(padding, EveryTruncationFailsWithAStreamError) {
    // Covers cuts inside a field as well as between fields; the full length is excluded because it
    // succeeds.
    for (size_t n = 0; n < kSampleBytes.size(); ++n) {
        std::istringstream is(kSampleBytes.substr(0, n));
        zun_nn_padding p;
        EXPECT_EQ(p.deserialize(is), ZUN_NN_ERR_IO) << "prefix of " << n << " bytes";
    }
}

TEST(padding, AHugePairCountIsAStreamErrorWithoutAHugeAllocation) {
    std::string data = kSampleBytes;
    // Overwrites the pair count at offset 12 with all bits set, while the data still holds just
    // two pairs. Reading has to stop where the data ends.
    data.replace(12, 4, bytes({0xFF, 0xFF, 0xFF, 0xFF}));
    std::istringstream is(data);
    zun_nn_padding p;
    EXPECT_EQ(p.deserialize(is), ZUN_NN_ERR_IO);
    EXPECT_EQ(p.pads.size(), 2u);  // the pairs that were there
}

TEST(padding, AFailedStreamGivesAStreamError) {
    std::ostringstream os;
    os.setstate(std::ios::badbit);
    EXPECT_EQ(sample_padding().serialize(os), ZUN_NN_ERR_IO);
}

TEST(padding, EqualityComparesEveryField) {
    const zun_nn_padding base = sample_padding();
    zun_nn_padding other = base;
    EXPECT_EQ(other, base);
    other.mode = 0;
    EXPECT_NE(other, base);
    other = base;
    other.value = 1.0f;
    EXPECT_NE(other, base);
    other = base;
    other.type = ZUN_NN_PADDING_SAME_UPPER;
    EXPECT_NE(other, base);
    other = base;
    // Changes the last number of the last pair, so a comparison of sizes or first pairs alone
    // would miss it.
    other.pads[1].second = 0;
    EXPECT_NE(other, base);
}

}  // namespace
