// A file written whole or left empty: every byte reaches the file when
// nothing fails; a write refused by a file size limit, at the write or at the
// closing flush, leaves 0 bytes and names the path and the system's reason;
// an open refused (a directory in the file's place, a missing folder)
// changes nothing on disk.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>

#include "ir/zun_nn_file_writer.h"
#include "tests/common/zun_test_file_size_limit.h"
#include "tests/common/zun_test_scoped_dir.h"

namespace {

std::string read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// `size` bytes that are not all alike: a cut or a repeated block shows.
std::string pattern(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>(i * 7 + i / 251);
    }
    return bytes;
}

// Small pieces through a stream (buffered) and one block larger than the
// writer's 64 KiB buffer (written past it), in their order.
TEST(FileWriter, WritesEveryByteInOrder) {
    zun_test_scoped_dir dir;
    ASSERT_TRUE(dir.ok());
    const std::string head = pattern(1000);
    const std::string block = pattern(200 * 1024 + 3);
    {
        zun_nn_file_writer file("m.bin");
        ASSERT_TRUE(file.is_open());
        std::ostream stream(&file);
        stream << 'a';
        stream.write(head.data(), static_cast<std::streamsize>(head.size()));
        EXPECT_EQ(file.sputn(block.data(), static_cast<std::streamsize>(block.size())),
                  static_cast<std::streamsize>(block.size()));
        stream << 'z';
        EXPECT_TRUE(stream.good());
        EXPECT_TRUE(file.close());
        EXPECT_TRUE(file.close());
        EXPECT_EQ(file.failure(), "");
    }
    EXPECT_EQ(read_file("m.bin"), "a" + head + block + "z");
}

struct limited_case {
    const char* name;
    size_t old_size;    // bytes the file held before the write
    size_t size;        // bytes written
    bool one_block;     // through sputn in one block, else through a stream
    bool fits;          // within the limit of 600 bytes
};

void PrintTo(const limited_case& c, std::ostream* os) { *os << c.name; }

class FileWriterUnderALimit : public ::testing::TestWithParam<limited_case> {};

// A limit of 600 bytes: what passes it is refused with EFBIG, and the file
// is left empty rather than holding its first 600 bytes.
TEST_P(FileWriterUnderALimit, LeavesTheWholeFileOrAnEmptyOne) {
    const limited_case& c = GetParam();
    zun_test_scoped_dir dir;
    ASSERT_TRUE(dir.ok());
    ASSERT_NE(dir.write_file("m.bin", pattern(c.old_size)), "");
    const std::string bytes = pattern(c.size);
    bool closed = false;
    std::string failure;
    {
        zun_test_file_size_limit limit(600);
        ASSERT_TRUE(limit.ok());
        zun_nn_file_writer file("m.bin");
        ASSERT_TRUE(file.is_open());
        if (c.one_block) {
            file.sputn(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        } else {
            std::ostream stream(&file);
            stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        }
        closed = file.close();
        failure = file.failure();
        // Nothing more is written after a failure.
        EXPECT_EQ(file.sputn("x", 1), 0);
    }
    if (c.fits) {
        EXPECT_TRUE(closed);
        EXPECT_EQ(failure, "");
        EXPECT_EQ(read_file("m.bin"), bytes);
    } else {
        EXPECT_FALSE(closed);
        EXPECT_EQ(failure, "cannot write m.bin: File too large; the file is left empty");
        EXPECT_EQ(std::filesystem::file_size("m.bin"), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, FileWriterUnderALimit,
    ::testing::Values(
        // 600 bytes reach the limit without passing it.
        limited_case{"exactly_the_limit", 0, 600, false, true},
        // 601 bytes stay in the buffer until the close, whose flush fails.
        limited_case{"one_byte_past_at_the_closing_flush", 0, 601, false, false},
        // 100 KiB pass the buffer and are refused at the write itself.
        limited_case{"a_block_past_the_buffer", 0, 100 * 1024, true, false},
        // The old 2000 bytes were truncated at the open: none of them stay.
        limited_case{"over_a_longer_old_file", 2000, 1000, false, false}),
    [](const ::testing::TestParamInfo<limited_case>& info) { return std::string(info.param.name); });

struct unopened_case {
    const char* name;
    bool directory;  // a directory in the file's place, else a missing folder
    const char* path;
    const char* failure;
};

void PrintTo(const unopened_case& c, std::ostream* os) { *os << c.name; }

class FileWriterUnopened : public ::testing::TestWithParam<unopened_case> {};

TEST_P(FileWriterUnopened, NamesThePathAndTheReasonAndChangesNothing) {
    const unopened_case& c = GetParam();
    zun_test_scoped_dir dir;
    ASSERT_TRUE(dir.ok());
    if (c.directory) {
        ASSERT_TRUE(std::filesystem::create_directory(c.path));
    }
    zun_nn_file_writer file(c.path);
    EXPECT_FALSE(file.is_open());
    EXPECT_EQ(file.failure(), c.failure);
    EXPECT_EQ(file.sputn("x", 1), 0);
    EXPECT_FALSE(file.close());
    EXPECT_EQ(file.failure(), c.failure);
    EXPECT_EQ(std::filesystem::is_directory(c.path), c.directory);
    EXPECT_EQ(dir.files().size(), c.directory ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, FileWriterUnopened,
    ::testing::Values(unopened_case{"directory_in_its_place", true, "m.bin", "cannot open m.bin: Is a directory"},
                      unopened_case{"missing_folder", false, "none/m.bin",
                                    "cannot open none/m.bin: No such file or directory"}),
    [](const ::testing::TestParamInfo<unopened_case>& info) { return std::string(info.param.name); });

} // namespace
