/*
 * Checks that an output stream over the buffer writes straight into the caller's vector, first
 * over existing bytes and then past the end, with no flush needed.
 */
#include "codegen/zun_nn_ixo_buf.h"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

namespace {

std::vector<uint8_t> bytes_of(const char* text) {
    return std::vector<uint8_t>(text, text + std::char_traits<char>::length(text));
}

TEST(IxoBuf, OverwritesTheBytesItFoundThenAppends) {
    std::vector<uint8_t> bytes = bytes_of("xyz");
    zun_nn_ixo_buf buffer(bytes);
    std::ostream stream(&buffer);
    stream.write("ab", 2);
    EXPECT_EQ(bytes, bytes_of("abz"));
    // Writing resumes at the third byte: c replaces z, then d and e extend the vector.
    stream.write("cde", 3);
    stream.put('f');
    EXPECT_TRUE(stream.good());
    EXPECT_EQ(bytes, bytes_of("abcdef"));
}

TEST(IxoBuf, AnEmptyVectorOnlyGrows) {
    std::vector<uint8_t> bytes;
    zun_nn_ixo_buf buffer(bytes);
    std::ostream stream(&buffer);
    const char zeros[3] = {0, 0, 0};
    stream.write(zeros, sizeof(zeros));
    stream << 'q';
    EXPECT_EQ(bytes, (std::vector<uint8_t>{0, 0, 0, 'q'}));
}

}  // namespace
