/*
 * Checks a binary stream format from both ends: exact bytes of what the writers produce, then
 * values, statuses and stream positions after reading. Numbers are stored low byte first; strings,
 * lists and arrays begin with a 32-bit count, and a string's count includes its terminating zero.
 * No type marks are stored, so reads must follow the order and types of the writes. Tables of
 * named rows cover encodings and edge cases, while single tests follow sequences of calls on one
 * stream. Failures come from short input, a sink with a byte limit, or streams put in a failed
 * state beforehand, and the tests pin down what the caller's variables hold afterwards.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <sstream>
#include <streambuf>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "ir/zun_nn_serializer_util.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_bytes.h"
#include "tests/common/zun_test_param_names.h"

namespace {

using util = zun_nn_serializer_util;

// Takes ints so that a row can mix values such as 0xFF with character literals such as 'a' without
// narrowing errors; the cast keeps the low 8 bits of each.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) {
        out.push_back(static_cast<char>(v));
    }
    return out;
}

// Runs one writer on a fresh stream and hands back what it wrote. The status check does not end
// the test, so the caller still compares the bytes. Refusal tests pass the error they expect and
// compare with "", which shows that not even a count was written before the refusal.
std::string written(const std::function<int(std::ostream&)>& write, int expected_status = 0) {
    std::ostringstream os;
    EXPECT_EQ(write(os), expected_status);
    return os.str();
}

using one_way_buf = zun_test_one_way_buf;

// An output sink that accepts only `limit` bytes, like a full disk.
class limited_sink : public std::streambuf {
public:
    explicit limited_sink(std::size_t limit) : limit_(limit) {}
    const std::string& data() const { return data_; }

protected:
    // No put area is set up, so a single character put into the stream comes here instead of going
    // to a buffer, and the limit takes effect at once.
    int_type overflow(int_type c) override {
        // An eof argument carries no character to store; not_eof turns it into a value that means
        // success.
        if (traits_type::eq_int_type(c, traits_type::eof())) {
            return traits_type::not_eof(c);
        }
        // Returning eof is how a stream buffer reports failure, and the ostream above it then goes
        // into a failed state.
        if (data_.size() >= limit_) {
            return traits_type::eof();
        }
        data_.push_back(traits_type::to_char_type(c));
        return c;
    }
    // Stores what still fits and returns that count. With a limit of 6, a 4-byte write followed by
    // another 4-byte write stores 4 and then 2; the short count makes ostream::write set badbit.
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        // Cannot wrap below zero: both write paths stop at limit_, so data_ is at most that long.
        const std::size_t room = limit_ - data_.size();
        const std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(n), room);
        data_.append(s, take);
        return static_cast<std::streamsize>(take);
    }

private:
    std::size_t limit_;
    std::string data_;
};

// The overload set must not quietly accept what it cannot store faithfully.
template <typename T, typename = void>
struct can_serialize : std::false_type {};
// Chosen only when a serialize call with a T compiles; otherwise the false primary template above
// stands. This turns "does not compile" into a value that static_assert can test.
template <typename T>
struct can_serialize<T, std::void_t<decltype(util::serialize(std::declval<std::ostream&>(),
                                                             std::declval<T>()))>>
    : std::true_type {};
// Guards the other side of the pointer rule: a C string must stay accepted, since its own overload
// has to win over the built-in conversion of a pointer to bool.
static_assert(can_serialize<const char*>::value, "C strings are strings");
static_assert(can_serialize<std::string>::value, "strings");
// A pointer converts to bool implicitly, so a plain bool overload would take this call and store
// one byte that says nothing of the data. If a change to the overloads lets that happen, the build
// stops here.
static_assert(!can_serialize<const int32_t*>::value, "a pointer must not become a bool");
static_assert(!can_serialize<const float*>::value, "a pointer must not become a bool");

// Read as a count this is 4294967295, the largest a 32-bit count can announce; the tests put only
// a few bytes or none behind it.
const std::string kHugeCount = bytes({0xFF, 0xFF, 0xFF, 0xFF});

// ---- exact bytes ---------------------------------------------------------------

struct encoding_case {
    const char* name;
    // Holds the whole serialize call, so that one table can cover overloads with different
    // argument types and counts.
    std::function<int(std::ostream&)> write;
    std::string expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in place of a raw
// dump of the struct.
void PrintTo(const encoding_case& c, std::ostream* os) { *os << c.name; }

class SerializerEncodingTest : public ::testing::TestWithParam<encoding_case> {};

TEST_P(SerializerEncodingTest, WritesExactBytes) {
    const encoding_case& c = GetParam();
    EXPECT_EQ(written(c.write), c.expected) << c.name;
}

// Expected bytes are written out by hand instead of being read back, so a mistake made alike in
// writer and reader still shows. Examples: 0x01020304 gives 04 03 02 01; 1.0f has the bits
// 0x3F800000 and gives 00 00 80 3F; "ab" gives the count 3, two letters and a zero.
INSTANTIATE_TEST_SUITE_P(
    Primitives, SerializerEncodingTest,
    ::testing::Values(
        encoding_case{"uint32", [](std::ostream& s) { return util::serialize(s, uint32_t(0x01020304)); },
                      bytes({0x04, 0x03, 0x02, 0x01})},
        encoding_case{"int32", [](std::ostream& s) { return util::serialize(s, int32_t(-2)); },
                      bytes({0xFE, 0xFF, 0xFF, 0xFF})},
        encoding_case{"float", [](std::ostream& s) { return util::serialize(s, 1.0f); },
                      bytes({0x00, 0x00, 0x80, 0x3F})},
        encoding_case{"float_neg", [](std::ostream& s) { return util::serialize(s, -2.5f); },
                      bytes({0x00, 0x00, 0x20, 0xC0})},
        encoding_case{"uint64",
                      [](std::ostream& s) { return util::serialize(s, uint64_t(0x0102030405060708ull)); },
                      bytes({0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01})},
        encoding_case{"int64", [](std::ostream& s) { return util::serialize(s, int64_t(-1)); },
                      bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
        encoding_case{"double", [](std::ostream& s) { return util::serialize(s, 1.0); },
                      bytes({0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x3F})},
        encoding_case{"bool_true", [](std::ostream& s) { return util::serialize(s, true); },
                      bytes({0x01})},
        encoding_case{"bool_false", [](std::ostream& s) { return util::serialize(s, false); },
                      bytes({0x00})},
        encoding_case{"uint8", [](std::ostream& s) { return util::serialize(s, uint8_t(0xAB)); },
                      bytes({0xAB})},
        encoding_case{"int8", [](std::ostream& s) { return util::serialize(s, int8_t(-128)); },
                      bytes({0x80})},
        encoding_case{"string_ab", [](std::ostream& s) { return util::serialize(s, std::string("ab")); },
                      bytes({0x03, 0x00, 0x00, 0x00, 0x61, 0x62, 0x00})},
        encoding_case{"string_abc", [](std::ostream& s) { return util::serialize(s, std::string("abc")); },
                      bytes({0x04, 0x00, 0x00, 0x00, 0x61, 0x62, 0x63, 0x00})},
        encoding_case{"string_empty", [](std::ostream& s) { return util::serialize(s, std::string()); },
                      bytes({0x01, 0x00, 0x00, 0x00, 0x00})},
        encoding_case{"c_string_literal", [](std::ostream& s) { return util::serialize(s, "ab"); },
                      bytes({0x03, 0x00, 0x00, 0x00, 0x61, 0x62, 0x00})},
        encoding_case{"string_embedded_nul",
                      [](std::ostream& s) { return util::serialize(s, std::string("a\0b", 3)); },
                      bytes({0x04, 0x00, 0x00, 0x00, 0x61, 0x00, 0x62, 0x00})},
        encoding_case{"list_int32",
                      [](std::ostream& s) { return util::serialize(s, std::vector<int32_t>{1, -1}); },
                      bytes({0x02, 0, 0, 0, 0x01, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF})},
        encoding_case{"list_uint32",
                      [](std::ostream& s) { return util::serialize(s, std::vector<uint32_t>{0x0A0B0C0Du}); },
                      bytes({0x01, 0, 0, 0, 0x0D, 0x0C, 0x0B, 0x0A})},
        encoding_case{"list_float",
                      [](std::ostream& s) { return util::serialize(s, std::vector<float>{1.0f, -2.5f}); },
                      bytes({0x02, 0, 0, 0, 0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x20, 0xC0})},
        encoding_case{"list_double",
                      [](std::ostream& s) { return util::serialize(s, std::vector<double>{0.5}); },
                      bytes({0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xE0, 0x3F})},
        encoding_case{"list_empty",
                      [](std::ostream& s) { return util::serialize(s, std::vector<int32_t>{}); },
                      bytes({0, 0, 0, 0})},
        encoding_case{"list_strings",
                      [](std::ostream& s) {
                          // Strings in a list keep their own count and zero: 4 bytes for the
                          // list's count, 4 + 2 for "a" and 4 + 1 for the empty string, 15 in all.
                          return util::serialize(s, std::vector<std::string>{"a", ""});
                      },
                      bytes({0x02, 0, 0, 0, 0x02, 0, 0, 0, 0x61, 0x00, 0x01, 0, 0, 0, 0x00})},
        encoding_case{"array_uint8",
                      [](std::ostream& s) {
                          // The pointer and count overload gives the same layout as a vector: the
                          // count in 4 bytes, then the elements without padding.
                          const uint8_t d[] = {1, 2, 3};
                          return util::serialize(s, d, 3u);
                      },
                      bytes({0x03, 0, 0, 0, 0x01, 0x02, 0x03})},
        encoding_case{"array_uint32",
                      [](std::ostream& s) {
                          const uint32_t d[] = {0xDEADBEEFu};
                          return util::serialize(s, d, 1u);
                      },
                      bytes({0x01, 0, 0, 0, 0xEF, 0xBE, 0xAD, 0xDE})},
        encoding_case{"array_int32",
                      [](std::ostream& s) {
                          // 256 becomes 00 01 00 00, which a writer with the wrong byte order
                          // would not produce; -1 alone looks the same in either order.
                          const int32_t d[] = {-1, 256};
                          return util::serialize(s, d, 2u);
                      },
                      bytes({0x02, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x01, 0x00, 0x00})},
        encoding_case{"array_null_empty",
                      [](std::ostream& s) {
                          // Null is accepted here because the count is 0, and a plain zero count
                          // is written. The cast gives the null a type so that the uint8_t
                          // overload is picked.
                          return util::serialize(s, static_cast<const uint8_t*>(nullptr), 0u);
                      },
                      bytes({0, 0, 0, 0})}),
    zun_test_row_name());

// ---- scalars -------------------------------------------------------------------

TEST(SerializerUtilTest, ScalarsReadBackExactly) {
    // A stringstream keeps separate positions for reading and writing, so the values can all be
    // written first and then read from the start.
    std::stringstream ss;
    // Builds a NaN with a chosen payload from its bits; the round trip must keep those bits, not
    // merely give back some NaN.
    const float nan_bits_f = [] {
        uint32_t b = 0x7FC01234u;
        float f;
        std::memcpy(&f, &b, 4);
        return f;
    }();
    ASSERT_EQ(util::serialize(ss, std::numeric_limits<uint32_t>::max()), 0);
    ASSERT_EQ(util::serialize(ss, std::numeric_limits<int32_t>::min()), 0);
    ASSERT_EQ(util::serialize(ss, -0.0f), 0);
    ASSERT_EQ(util::serialize(ss, nan_bits_f), 0);
    ASSERT_EQ(util::serialize(ss, std::numeric_limits<uint64_t>::max()), 0);
    ASSERT_EQ(util::serialize(ss, std::numeric_limits<int64_t>::min()), 0);
    ASSERT_EQ(util::serialize(ss, 3.141592653589793), 0);
    ASSERT_EQ(util::serialize(ss, true), 0);
    ASSERT_EQ(util::serialize(ss, uint8_t(200)), 0);
    ASSERT_EQ(util::serialize(ss, int8_t(-5)), 0);

    // Each variable starts with a value other than the one stored for it, so a read that returned
    // 0 without storing anything would be caught below.
    uint32_t u32 = 0;
    int32_t i32 = 0;
    float f0 = 1.0f, fnan = 0.0f;
    uint64_t u64 = 0;
    int64_t i64 = 0;
    double d = 0.0;
    bool b = false;
    uint8_t u8 = 0;
    int8_t i8 = 0;
    EXPECT_EQ(util::deserialize(ss, u32), 0);
    EXPECT_EQ(util::deserialize(ss, i32), 0);
    EXPECT_EQ(util::deserialize(ss, f0), 0);
    EXPECT_EQ(util::deserialize(ss, fnan), 0);
    EXPECT_EQ(util::deserialize(ss, u64), 0);
    EXPECT_EQ(util::deserialize(ss, i64), 0);
    EXPECT_EQ(util::deserialize(ss, d), 0);
    EXPECT_EQ(util::deserialize(ss, b), 0);
    EXPECT_EQ(util::deserialize(ss, u8), 0);
    EXPECT_EQ(util::deserialize(ss, i8), 0);

    EXPECT_EQ(u32, std::numeric_limits<uint32_t>::max());
    EXPECT_EQ(i32, std::numeric_limits<int32_t>::min());
    // -0.0f compares equal to 0.0f, so the sign bit has to be checked on its own.
    EXPECT_TRUE(f0 == 0.0f && std::signbit(f0));
    uint32_t nan_read = 0;
    // A NaN is unequal even to itself; comparing the copied bits is the way to see that it came
    // back unchanged.
    std::memcpy(&nan_read, &fnan, 4);
    EXPECT_EQ(nan_read, 0x7FC01234u);
    EXPECT_EQ(u64, std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(i64, std::numeric_limits<int64_t>::min());
    EXPECT_EQ(d, 3.141592653589793);
    EXPECT_TRUE(b);
    EXPECT_EQ(u8, 200);
    EXPECT_EQ(i8, -5);

    // Everything consumed: one more read fails.
    uint8_t extra = 7;
    // The failed read must leave its target alone, hence the 7 that is still there afterwards.
    EXPECT_EQ(util::deserialize(ss, extra), ZUN_NN_ERR_IO);
    EXPECT_EQ(extra, 7);
}

// A nonzero byte reads as true, here 2. The start values are the opposite of the results, so both
// reads must have stored something.
TEST(SerializerUtilTest, BoolByteOtherThanOneReadsTrue) {
    std::istringstream in(bytes({0x02, 0x00}));
    bool a = false, b = true;
    EXPECT_EQ(util::deserialize(in, a), 0);
    EXPECT_EQ(util::deserialize(in, b), 0);
    EXPECT_TRUE(a);
    EXPECT_FALSE(b);
}

// Three of 4 bytes, then 7 of 8: a scalar is stored only once it is complete, so the caller's old
// value survives a short read.
TEST(SerializerUtilTest, TruncatedScalarFailsAndKeepsValue) {
    std::istringstream in(bytes({0x01, 0x02, 0x03}));
    uint32_t v = 42;
    EXPECT_EQ(util::deserialize(in, v), ZUN_NN_ERR_IO);
    EXPECT_EQ(v, 42u);
    EXPECT_TRUE(in.fail());
    double dv = 1.5;
    // A new stream is needed because the first one stays failed after the short read.
    std::istringstream in8(bytes({1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(util::deserialize(in8, dv), ZUN_NN_ERR_IO);
    EXPECT_EQ(dv, 1.5);
}

TEST(SerializerUtilTest, WriteToFailedStreamGivesIoAndWritesNothing) {
    std::ostringstream os;
    os.setstate(std::ios::badbit);
    EXPECT_EQ(util::serialize(os, uint32_t(1)), ZUN_NN_ERR_IO);
    EXPECT_EQ(util::serialize(os, std::string("x")), ZUN_NN_ERR_IO);
    // Even an empty list has its 4-byte count to write, so it too must report the failure instead
    // of 0.
    EXPECT_EQ(util::serialize(os, std::vector<int32_t>{}), ZUN_NN_ERR_IO);
    os.clear();
    EXPECT_EQ(os.str(), "");
}

// With an exception mask set, a stream throws as soon as one of the masked state bits is raised.
// These functions report by status, so the exception must not reach the caller, whichever way the
// stream is set up.
TEST(SerializerUtilTest, StreamWithExceptionMaskDoesNotThrow) {
    std::istringstream in(bytes({0x01}));
    in.exceptions(std::ios::failbit | std::ios::badbit | std::ios::eofbit);
    uint32_t v = 0;
    int status = -1;
    EXPECT_NO_THROW(status = util::deserialize(in, v));
    EXPECT_EQ(status, ZUN_NN_ERR_IO);

    // Announces 16 bytes and holds 2. The allocating reader must give back null on this path as
    // well, which leaves the caller nothing to delete.
    std::istringstream in2(bytes({0x10, 0, 0, 0, 1, 2}));
    in2.exceptions(std::ios::failbit | std::ios::badbit | std::ios::eofbit);
    uint8_t* data = nullptr;
    uint32_t n = 0;
    EXPECT_NO_THROW(status = util::deserialize(in2, data, &n));
    EXPECT_EQ(status, ZUN_NN_ERR_IO);
    EXPECT_EQ(data, nullptr);

    // Room for 2 of the 4 bytes, so the write fails partway and the same rule is checked for
    // output.
    limited_sink sink(2);
    std::ostream os(&sink);
    os.exceptions(std::ios::failbit | std::ios::badbit);
    EXPECT_NO_THROW(status = util::serialize(os, uint32_t(5)));
    EXPECT_EQ(status, ZUN_NN_ERR_IO);
}

// ---- strings -------------------------------------------------------------------

TEST(SerializerUtilTest, StringsRoundTrip) {
    std::stringstream ss;
    // The last string needs a count of 70001, more than 16 bits can hold.
    const std::vector<std::string> values = {"", "a", "graph_name_42", std::string(70000, 'z')};
    for (const auto& v : values) {
        ASSERT_EQ(util::serialize(ss, v), 0);
    }
    for (const auto& v : values) {
        // Starts non-empty so that the first value, the empty string, shows that old contents are
        // replaced, not added to.
        std::string read = "previous";
        EXPECT_EQ(util::deserialize(ss, read), 0);
        EXPECT_EQ(read, v);
    }
}

struct string_read_case {
    const char* name;
    std::string stored;
    int status;
    std::string value;  // expected afterwards; the reader starts from "keep"
    std::streamoff consumed;  // bytes taken from the stream (-1: stream failed)
};

void PrintTo(const string_read_case& c, std::ostream* os) { *os << c.name; }

class SerializerStringReadTest : public ::testing::TestWithParam<string_read_case> {};

TEST_P(SerializerStringReadTest, Reads) {
    const string_read_case& c = GetParam();
    // The extra bytes let a reader that takes too much succeed, so the mistake shows in the value
    // or the position instead of as a plain end of input.
    std::istringstream in(c.stored + "TAIL");
    std::string value = "keep";
    EXPECT_EQ(util::deserialize(in, value), c.status);
    EXPECT_EQ(value, c.value);
    // tellg gives -1 on a failed stream, so a position can be compared only for rows that expect
    // success.
    if (c.consumed >= 0) {
        EXPECT_EQ(std::streamoff(in.tellg()), c.consumed);
    } else {
        EXPECT_TRUE(in.fail());
    }
}

// The bytes consumed are 4 plus the stored count, whatever the value turns out to be: in
// stops_at_first_nul the count 5 takes the position to 9 although the value is only "a". A count
// of 0 is read as an empty string too, though the writer stores 1 for it.
INSTANTIATE_TEST_SUITE_P(
    Cases, SerializerStringReadTest,
    ::testing::Values(
        string_read_case{"count_zero_is_empty", bytes({0, 0, 0, 0}), 0, "", 4},
        string_read_case{"just_nul", bytes({1, 0, 0, 0, 0}), 0, "", 5},
        string_read_case{"abc", bytes({4, 0, 0, 0, 'a', 'b', 'c', 0}), 0, "abc", 8},
        string_read_case{"stops_at_first_nul", bytes({5, 0, 0, 0, 'a', 0, 'b', 'c', 0}), 0, "a", 9},
        string_read_case{"missing_nul_keeps_every_byte", bytes({2, 0, 0, 0, 'a', 'b'}), 0, "ab", 6}),
    zun_test_row_name());

TEST(SerializerUtilTest, TruncatedStringFails) {
    // Announces 10 bytes with 3 present; the three that arrived must not end up in the caller's
    // string.
    std::istringstream in(bytes({10, 0, 0, 0, 'a', 'b', 'c'}));
    std::string value = "keep";
    EXPECT_EQ(util::deserialize(in, value), ZUN_NN_ERR_IO);
    EXPECT_EQ(value, "keep");
    std::istringstream short_count(bytes({10, 0}));
    EXPECT_EQ(util::deserialize(short_count, value), ZUN_NN_ERR_IO);
}

TEST(SerializerUtilTest, HugeStringCountFailsWithoutHugeAllocation) {
    // 4 GiB announced, three bytes present: must fail, not allocate 4 GiB.
    std::istringstream in(kHugeCount + "abc");
    std::string value = "keep";
    EXPECT_EQ(util::deserialize(in, value), ZUN_NN_ERR_IO);
    EXPECT_EQ(value, "keep");

    // The same bytes through the stream that the tables below use as the non-seekable case: the
    // reader must cope with a false count there too.
    one_way_buf pipe(kHugeCount + "abc");
    std::istream pin(&pipe);
    EXPECT_EQ(util::deserialize(pin, value), ZUN_NN_ERR_IO);
}

// The cast selects the C string overload. Null is an invalid argument and not an empty string, so
// nothing may be written for it.
TEST(SerializerUtilTest, NullCStringIsRefused) {
    EXPECT_EQ(written([](std::ostream& s) { return util::serialize(s, static_cast<const char*>(nullptr)); },
                      ZUN_NN_ERR_INVALID),
              "");
}

// The writer stores all three characters under a count of 4, but the reader cuts the value at the
// first zero. The 9 behind it shows that the reader still moves past the full 8-byte record;
// otherwise later reads would start in the middle of it.
TEST(SerializerUtilTest, EmbeddedNulKeepsOnlyTheLeadingPart) {
    std::stringstream ss;
    ASSERT_EQ(util::serialize(ss, std::string("a\0b", 3)), 0);
    ASSERT_EQ(util::serialize(ss, uint8_t(9)), 0);
    std::string value;
    uint8_t after = 0;
    EXPECT_EQ(util::deserialize(ss, value), 0);
    EXPECT_EQ(value, "a");
    EXPECT_EQ(util::deserialize(ss, after), 0);  // the whole record was consumed
    EXPECT_EQ(after, 9);
}

// ---- lists ---------------------------------------------------------------------

TEST(SerializerUtilTest, ListsRoundTripAndReplaceContents) {
    std::stringstream ss;
    const std::vector<int32_t> i32 = {0, -1, std::numeric_limits<int32_t>::max(), 7};
    const std::vector<uint32_t> u32 = {0xFFFFFFFFu, 1};
    const std::vector<float> f32 = {0.25f, -1e30f};
    const std::vector<double> f64 = {1e-300, -2.0};
    const std::vector<std::string> strs = {"x", "", "yz"};
    ASSERT_EQ(util::serialize(ss, i32), 0);
    ASSERT_EQ(util::serialize(ss, u32), 0);
    ASSERT_EQ(util::serialize(ss, f32), 0);
    ASSERT_EQ(util::serialize(ss, f64), 0);
    ASSERT_EQ(util::serialize(ss, strs), 0);
    ASSERT_EQ(util::serialize(ss, std::vector<double>{}), 0);

    // The targets start longer than, shorter than or as long as the stored lists, so leftovers
    // from an append or a missing resize would show in the comparisons.
    std::vector<int32_t> ri = {9, 9, 9, 9, 9, 9};
    std::vector<uint32_t> ru = {5};
    std::vector<float> rf = {1, 2, 3};
    std::vector<double> rd;
    std::vector<std::string> rs = {"old"};
    std::vector<double> rempty = {4.0};
    EXPECT_EQ(util::deserialize(ss, ri), 0);
    EXPECT_EQ(util::deserialize(ss, ru), 0);
    EXPECT_EQ(util::deserialize(ss, rf), 0);
    // Calls the element reader by its own name for doubles; the empty double list below goes
    // through deserialize, and both accept what serialize wrote.
    EXPECT_EQ(util::deserialize_pod_vec(ss, rd), 0);
    EXPECT_EQ(util::deserialize(ss, rs), 0);
    EXPECT_EQ(util::deserialize(ss, rempty), 0);
    EXPECT_EQ(ri, i32);
    EXPECT_EQ(ru, u32);
    EXPECT_EQ(rf, f32);
    EXPECT_EQ(rd, f64);
    EXPECT_EQ(rs, strs);
    EXPECT_TRUE(rempty.empty());
}

// 300001 elements make 1200004 bytes of data after the count. The odd element count leaves a
// remainder for a chunk of any even number of elements, so the last, partly filled chunk is
// exercised too.
TEST(SerializerUtilTest, LargeListsCrossChunkBoundaries) {
    std::vector<uint32_t> big(300001);
    for (std::size_t i = 0; i < big.size(); ++i) {
        // Multiplying by an odd number modulo 2^32 gives a different value for each index, so a
        // chunk that is lost, repeated or swapped cannot compare equal.
        big[i] = static_cast<uint32_t>(i * 2654435761u);
    }
    std::stringstream ss;
    ASSERT_EQ(util::serialize(ss, big), 0);
    EXPECT_EQ(ss.str().size(), 4 + big.size() * 4);
    const std::string image = ss.str();

    std::vector<uint32_t> read;
    EXPECT_EQ(util::deserialize(ss, read), 0);
    EXPECT_EQ(read, big);

    one_way_buf pipe(image);
    std::istream pin(&pipe);
    read.clear();
    EXPECT_EQ(util::deserialize(pin, read), 0);
    EXPECT_EQ(read, big);
}

TEST(SerializerUtilTest, TruncatedListKeepsWholeElementsRead) {
    // Count 3, one whole element, half of the second.
    std::istringstream in(bytes({3, 0, 0, 0, 0x2A, 0, 0, 0, 0x01, 0x00}));
    // Four old elements go in and only the 42 (0x2A) comes out: the list is replaced even on
    // failure, with the elements that arrived complete.
    std::vector<int32_t> values = {1, 2, 3, 4};
    EXPECT_EQ(util::deserialize(in, values), ZUN_NN_ERR_IO);
    EXPECT_EQ(values, std::vector<int32_t>{42});

    // Without a whole count the list ends up empty, whereas a string whose characters run short
    // keeps its old value.
    std::istringstream no_count(bytes({3, 0}));
    values = {1};
    EXPECT_EQ(util::deserialize(no_count, values), ZUN_NN_ERR_IO);
    EXPECT_TRUE(values.empty());
}

// The count announces far more than the stream holds. Each block expects the elements that are
// really there to be kept and the status to report the failure: 8 bytes are one double, or two
// uint32_t.
TEST(SerializerUtilTest, HugeListCountsFailWithoutHugeAllocation) {
    const std::string two = bytes({1, 0, 0, 0, 2, 0, 0, 0});
    {
        std::istringstream in(kHugeCount + two);
        std::vector<double> values;
        EXPECT_EQ(util::deserialize(in, values), ZUN_NN_ERR_IO);
        EXPECT_EQ(values.size(), 1u);
    }
    {
        one_way_buf pipe(kHugeCount + two);
        std::istream in(&pipe);
        std::vector<uint32_t> values;
        EXPECT_EQ(util::deserialize(in, values), ZUN_NN_ERR_IO);
        EXPECT_EQ(values, (std::vector<uint32_t>{1, 2}));
    }
    {
        // The announced number is of strings here; one complete string follows, and the read ends
        // where the next string's count should be.
        std::istringstream in(kHugeCount + bytes({2, 0, 0, 0, 'a', 0}));
        std::vector<std::string> values;
        EXPECT_EQ(util::deserialize(in, values), ZUN_NN_ERR_IO);
        EXPECT_EQ(values, std::vector<std::string>{"a"});
    }
}

TEST(SerializerUtilTest, StringListStopsAtFailingString) {
    // The second string lacks its NUL and is kept whole; the third runs past
    // the end and ends the read.
    std::istringstream in(bytes({3, 0, 0, 0, 2, 0, 0, 0, 'a', 0, 1, 0, 0, 0, 'b', 5, 0, 0, 0, 'c'}));
    // In order: list count 3; count 2 with 'a' and a zero; count 1 with 'b'; count 5 with only 'c'
    // behind it.
    std::vector<std::string> values;
    EXPECT_EQ(util::deserialize(in, values), ZUN_NN_ERR_IO);
    EXPECT_EQ(values, (std::vector<std::string>{"a", "b"}));
}

TEST(SerializerUtilTest, ListWriteStopsOnStreamFailure) {
    // Room for the 4-byte count and half of the first element.
    limited_sink sink(6);
    std::ostream os(&sink);
    EXPECT_EQ(util::serialize(os, std::vector<int32_t>{1, 2, 3}), ZUN_NN_ERR_IO);
    EXPECT_LE(sink.data().size(), 6u);

    // Three bytes end inside the list's own count, before any string is reached.
    limited_sink sink2(3);
    std::ostream os2(&sink2);
    EXPECT_EQ(util::serialize(os2, std::vector<std::string>{"a", "b"}), ZUN_NN_ERR_IO);

    // Nine bytes are the list's count (4), the first string's count (4) and the 'a' of "ab", so
    // the failure arises inside a string and has to be passed up by the list writer.
    limited_sink sink3(9);
    std::ostream os3(&sink3);
    EXPECT_EQ(util::serialize(os3, std::vector<std::string>{"ab", "cd"}), ZUN_NN_ERR_IO);
}

// ---- arrays --------------------------------------------------------------------

TEST(SerializerUtilTest, ArrayWritersRefuseNullWithCount) {
    EXPECT_EQ(written([](std::ostream& s) { return util::serialize(s, static_cast<const uint8_t*>(nullptr), 3u); },
                      ZUN_NN_ERR_INVALID),
              "");
    EXPECT_EQ(written([](std::ostream& s) { return util::serialize(s, static_cast<const uint32_t*>(nullptr), 1u); },
                      ZUN_NN_ERR_INVALID),
              "");
    EXPECT_EQ(written([](std::ostream& s) { return util::serialize(s, static_cast<const int32_t*>(nullptr), 2u); },
                      ZUN_NN_ERR_INVALID),
              "");
}

// The readers allocate with new[] and the caller owns the result, so each array is released with
// delete[]. The three records are read in the order written, the last one for the call without a
// count.
TEST(SerializerUtilTest, AllocatingReadersRoundTrip) {
    std::stringstream ss;
    const uint8_t b[] = {9, 8, 7, 6, 5};
    const uint32_t w[] = {1, 0xFFFFFFFFu, 3};
    ASSERT_EQ(util::serialize(ss, b, 5u), 0);
    ASSERT_EQ(util::serialize(ss, w, 3u), 0);
    ASSERT_EQ(util::serialize(ss, w, 3u), 0);

    uint8_t* rb = nullptr;
    uint32_t nb = 0;
    EXPECT_EQ(util::deserialize(ss, rb, &nb), 0);
    ASSERT_NE(rb, nullptr);
    ASSERT_EQ(nb, 5u);
    EXPECT_EQ(std::memcmp(rb, b, 5), 0);
    delete[] rb;

    uint32_t* rw = nullptr;
    uint32_t nw = 0;
    EXPECT_EQ(util::deserialize_pod_array<unsigned int>(ss, rw, &nw), 0);
    ASSERT_NE(rw, nullptr);
    ASSERT_EQ(nw, 3u);
    EXPECT_EQ(std::memcmp(rw, w, sizeof(w)), 0);
    delete[] rw;

    // The count pointer is optional.
    uint32_t* rw2 = nullptr;
    EXPECT_EQ(util::deserialize_pod_array<uint32_t>(ss, rw2, nullptr), 0);
    ASSERT_NE(rw2, nullptr);
    EXPECT_EQ(rw2[2], 3u);
    delete[] rw2;
}

TEST(SerializerUtilTest, AllocatingReaderCountZeroGivesNull) {
    std::istringstream in(bytes({0, 0, 0, 0}));
    uint8_t dummy = 0;
    // Starts at a local variable so that the null must come from the reader. It also means that
    // the reader may not free the pointer it is given: an array the caller still owned would have
    // to be released beforehand.
    uint8_t* data = &dummy;
    uint32_t n = 77;
    EXPECT_EQ(util::deserialize(in, data, &n), 0);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(n, 0u);
}

struct allocating_failure_case {
    const char* name;
    std::string stored;
    bool seekable;
};

void PrintTo(const allocating_failure_case& c, std::ostream* os) { *os << c.name; }

class SerializerAllocatingFailureTest : public ::testing::TestWithParam<allocating_failure_case> {};

// On failure the allocating reader gives null and 0, so a caller has nothing to release and no
// stale count to loop over. The non-null pointer and the 77 make sure that both are really reset.
TEST_P(SerializerAllocatingFailureTest, FailsWithNullAndZero) {
    const allocating_failure_case& c = GetParam();
    std::istringstream seekable(c.stored);
    one_way_buf pipe(c.stored);
    std::istream piped(&pipe);
    // Both streams are built from the same bytes, and the row decides which one is read.
    std::istream& in = c.seekable ? static_cast<std::istream&>(seekable) : piped;

    uint32_t dummy = 0;
    uint32_t* data = &dummy;
    uint32_t n = 77;
    EXPECT_EQ(util::deserialize_pod_array<uint32_t>(in, data, &n), ZUN_NN_ERR_IO);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(in.fail());
}

// The truncated rows announce 2 elements, 8 bytes, and hold 5; the huge rows announce 4294967295
// elements, whose size in bytes does not fit 32 bits. One whole element is present in each of
// these four, yet it is not handed out, unlike with the vector reader, which keeps what arrived.
INSTANTIATE_TEST_SUITE_P(
    Cases, SerializerAllocatingFailureTest,
    ::testing::Values(
        allocating_failure_case{"no_count", bytes({2, 0}), true},
        allocating_failure_case{"truncated_seekable", bytes({2, 0, 0, 0, 1, 0, 0, 0, 2}), true},
        allocating_failure_case{"truncated_pipe", bytes({2, 0, 0, 0, 1, 0, 0, 0, 2}), false},
        allocating_failure_case{"huge_seekable", kHugeCount + bytes({1, 2, 3, 4}), true},
        allocating_failure_case{"huge_pipe", kHugeCount + bytes({1, 2, 3, 4}), false}),
    zun_test_row_name());

TEST(SerializerUtilTest, AllocatingReaderOnPipeReadsLargeArray) {
    // 3145745 bytes; the odd 17 keep the length from being a multiple of any power of two above 1,
    // so reading in blocks of such a size has to handle a rest.
    std::vector<uint8_t> big(3 * 1024 * 1024 + 17);
    for (std::size_t i = 0; i < big.size(); ++i) {
        // Neighbouring bytes differ by 31 modulo 256, so data shifted by a few bytes does not
        // match.
        big[i] = static_cast<uint8_t>(i * 31u);
    }
    std::ostringstream os;
    ASSERT_EQ(util::serialize(os, big.data(), static_cast<uint32_t>(big.size())), 0);
    for (bool seekable : {true, false}) {
        std::istringstream sin(os.str());
        one_way_buf pipe(os.str());
        std::istream pin(&pipe);
        std::istream& in = seekable ? static_cast<std::istream&>(sin) : pin;
        uint8_t* data = nullptr;
        uint32_t n = 0;
        EXPECT_EQ(util::deserialize(in, data, &n), 0) << seekable;
        ASSERT_EQ(n, big.size());
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(std::memcmp(data, big.data(), big.size()), 0);
        delete[] data;
    }
}

// The record begins at offset 2, not 0. A reader that looks ahead for the remaining length must
// return to where it was: the count is at 2 to 5, the elements at 6 to 13 and the last byte at 14.
TEST(SerializerUtilTest, SeekableCheckLeavesPositionForFollowingReads) {
    std::stringstream ss;
    ss << "XY";  // unrelated prefix the caller already consumed
    const uint32_t w[] = {5, 6};
    ASSERT_EQ(util::serialize(ss, w, 2u), 0);
    ASSERT_EQ(util::serialize(ss, uint8_t(0x5A)), 0);
    char prefix[2];
    ss.read(prefix, 2);
    uint32_t* data = nullptr;
    uint32_t n = 0;
    EXPECT_EQ(util::deserialize_pod_array<uint32_t>(ss, data, &n), 0);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(data[1], 6u);
    delete[] data;
    uint8_t tail = 0;
    EXPECT_EQ(util::deserialize(ss, tail), 0);
    EXPECT_EQ(tail, 0x5A);
}

// ---- readers into the caller's array ---------------------------------------------

struct capacity_case {
    const char* name;
    std::string stored;
    bool null_data;
    // Passed by pointer and used both ways: the slots available go in, and the stored count comes
    // out once it has been read.
    uint32_t capacity;
    int status;
    uint32_t capacity_after;
    std::vector<uint32_t> data_after;  // the caller's 4-slot array, initially all 0xEE
};

void PrintTo(const capacity_case& c, std::ostream* os) { *os << c.name; }

class SerializerCapacityTest : public ::testing::TestWithParam<capacity_case> {};

// Differs from the elements the rows store, so a slot that was written to can be told from one
// that was not.
constexpr uint32_t kUntouched = 0xEEu;

TEST_P(SerializerCapacityTest, ChecksCapacity) {
    const capacity_case& c = GetParam();
    std::istringstream in(c.stored);
    uint32_t array[4] = {kUntouched, kUntouched, kUntouched, kUntouched};
    uint32_t capacity = c.capacity;
    EXPECT_EQ(util::deserialize(in, c.null_data ? nullptr : array, &capacity), c.status);
    EXPECT_EQ(capacity, c.capacity_after);
    // Compares all four slots, also those past the capacity or the count, so a write beyond the
    // elements asked for is noticed.
    EXPECT_EQ(std::vector<uint32_t>(array, array + 4), c.data_after);
}

// Once the count is read it replaces the capacity, also on failure: over_capacity gives back 5,
// the size the caller would need, with the array untouched. no_count leaves the 4, as there was no
// count to report. A count of 0 is an error here, while the list and allocating readers accept it.
// In truncated the first element is stored and the half of the second is not.
INSTANTIATE_TEST_SUITE_P(
    Cases, SerializerCapacityTest,
    ::testing::Values(
        capacity_case{"fits", bytes({3, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0}), false, 4, 0, 3,
                      {1, 2, 3, kUntouched}},
        capacity_case{"exactly_full", bytes({2, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0}), false, 2, 0, 2,
                      {1, 2, kUntouched, kUntouched}},
        capacity_case{"over_capacity", bytes({5, 0, 0, 0, 1, 0, 0, 0}), false, 4, ZUN_NN_ERR_INVALID, 5,
                      {kUntouched, kUntouched, kUntouched, kUntouched}},
        capacity_case{"huge_count", kHugeCount, false, 4, ZUN_NN_ERR_INVALID, 0xFFFFFFFFu,
                      {kUntouched, kUntouched, kUntouched, kUntouched}},
        capacity_case{"count_zero", bytes({0, 0, 0, 0}), false, 4, ZUN_NN_ERR_INVALID, 0,
                      {kUntouched, kUntouched, kUntouched, kUntouched}},
        capacity_case{"null_data", bytes({2, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0}), true, 4,
                      ZUN_NN_ERR_INVALID, 2, {kUntouched, kUntouched, kUntouched, kUntouched}},
        capacity_case{"truncated", bytes({3, 0, 0, 0, 1, 0, 0, 0, 2, 0}), false, 4, ZUN_NN_ERR_IO, 3,
                      {1, kUntouched, kUntouched, kUntouched}},
        capacity_case{"no_count", bytes({3, 0}), false, 4, ZUN_NN_ERR_IO, 4,
                      {kUntouched, kUntouched, kUntouched, kUntouched}}),
    zun_test_row_name());

TEST(SerializerUtilTest, Int32CapacityReaderAndNullCapacity) {
    std::istringstream in(bytes({2, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0x05, 0, 0, 0}));
    int32_t array[2] = {0, 0};
    // Without a capacity the reader cannot know how much fits, so it refuses before touching the
    // stream; that is why the next call can read the same record from its start.
    EXPECT_EQ(util::deserialize(in, static_cast<int32_t*>(array), nullptr), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(in.tellg(), 0);  // nothing read
    uint32_t capacity = 2;
    EXPECT_EQ(util::deserialize(in, array, &capacity), 0);
    EXPECT_EQ(capacity, 2u);
    EXPECT_EQ(array[0], -1);
    EXPECT_EQ(array[1], 5);
}

}  // namespace
