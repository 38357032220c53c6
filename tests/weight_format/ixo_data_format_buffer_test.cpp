/*
 * Pins who owns a buffer's bytes and how a buffer is written to disk. A buffer is a plain header
 * around a raw pointer: copying or destroying it leaves the bytes alone, and only
 * reset_format_buffer frees them, so most tests here borrow the bytes of a vector and never reset.
 * The saving tests run in a temporary directory of their own and check the status, the file name
 * built from the marks and shape, and the written bytes. Refused saves must also leave no file
 * behind.
 */
#include "weight_format/ixo_data_format_buffer.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_format_buffers.h"
#include "tests/common/zun_test_param_names.h"

namespace {

using zun_test::bytes_t;

TEST(IxoDataFormatBuffer, DefaultIsAllZero) { EXPECT_TRUE(zun_test::is_cleared(ixo_data_format_buffer())); }

// The inner scope destroys the copy while the original is still in use. Were the destructor to
// free data, it would release memory that belongs to the vector.
TEST(IxoDataFormatBuffer, CopyBorrowsAndDestructionFreesNoData) {
    bytes_t bytes = {1, 2, 3, 4};
    ixo_data_format_buffer original = zun_test::borrow_buffer(bytes, {2, 2});
    {
        ixo_data_format_buffer copy = original;
        EXPECT_EQ(copy.data, bytes.data());
        copy.shape[0] = 7;  // the copy has a shape of its own
    }
    // The copy is gone; the bytes (owned by the vector) are untouched.
    EXPECT_EQ(original.shape, (std::vector<int32_t>{2, 2}));
    EXPECT_EQ(zun_test::bytes_of(original), (bytes_t{1, 2, 3, 4}));
}

TEST(IxoDataFormatBuffer, ResetFreesDataAndZeroesEveryField) {
    ixo_data_format_buffer b;
    // Comes from new[] because reset_format_buffer frees it; a vector's pointer must not be used
    // here.
    b.data = new uint8_t[16]();
    b.len = 16;
    b.elem_size = 2;
    b.bit_width = 16;
    b.is_signed = b.interleaved = b.tiled = b.inverted = true;
    b.compression = FORMAT_COMPRESSION_BFMC;
    b.sliced = IXO_BUFFER_SLICED_CSF;
    b.shape = {2, 4};
    // Taken before the reset to show that shape is emptied but keeps its storage for reuse.
    const size_t capacity = b.shape.capacity();

    EXPECT_EQ(b.reset_format_buffer(), ZUN_NN_SUCCESS);  // the leak check sees the array freed
    EXPECT_TRUE(zun_test::is_cleared(b));
    EXPECT_EQ(b.shape.capacity(), capacity);
}

// A fresh directory per test, removed afterwards.
class IxoDataFormatBufferSave : public ::testing::Test {
protected:
    // mkdtemp replaces the six X characters in place, so the pattern must be a writable string.
    // The slash added afterwards lets tests append file names directly. If this fails, gtest does
    // not run the test body.
    void SetUp() override {
        std::string pattern = ::testing::TempDir() + "ixo_format_buffer_XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        mDir = pattern + "/";
    }
    // A symbolic link in the directory is removed itself, without touching its target; the
    // short-write test relies on that.
    void TearDown() override { std::filesystem::remove_all(mDir); }

    // A file that cannot be opened also reads as empty, so a test that expects no bytes has to
    // check separately that the file exists.
    static bytes_t read_file(const std::string& path) {
        std::ifstream file(path, std::ios::binary);
        return bytes_t(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    // Counts the direct entries of the directory by walking from its first entry to the
    // default-constructed end iterator.
    size_t files_written() const {
        return static_cast<size_t>(
            std::distance(std::filesystem::directory_iterator(mDir), std::filesystem::directory_iterator()));
    }

    std::string mDir;
};

// The marks and shape set on the buffer, and the file name they must lead to for the prefix "w".
struct save_name_row {
    const char* name;
    uint32_t sliced;
    bool interleaved;
    uint32_t compression;
    std::vector<int32_t> shape;
    const char* file;
};
void PrintTo(const save_name_row& row, std::ostream* os) { *os << row.name; }

class IxoDataFormatBufferSaveName : public IxoDataFormatBufferSave,
                                    public ::testing::WithParamInterface<save_name_row> {};

// Reading back the expected name and counting one file together show that the bytes went there and
// nowhere else.
TEST_P(IxoDataFormatBufferSaveName, WritesTheBytesUnderTheMarkedName) {
    const save_name_row& row = GetParam();
    bytes_t bytes = zun_test::varied_bytes(64 * 144);
    ixo_data_format_buffer b = zun_test::borrow_buffer(bytes, row.shape);
    b.sliced = row.sliced;
    b.interleaved = row.interleaved;
    b.compression = row.compression;

    ASSERT_EQ(b.save_format_buffer(mDir + "w"), ZUN_NN_SUCCESS);
    EXPECT_EQ(read_file(mDir + row.file), bytes);
    EXPECT_EQ(files_written(), 1u);
}

// The marks come in the fixed order sliced, intlv, comp, then the first two shape entries. Both
// sliced values and both compression kinds share one mark each, so the name does not tell them
// apart. The shape of four entries also has 9216 elements (16 x 8 x 9 x 8), matching the bytes the
// test supplies.
INSTANTIATE_TEST_SUITE_P(
    Marks, IxoDataFormatBufferSaveName,
    ::testing::Values(
        save_name_row{"all_marks", 1, true, FORMAT_COMPRESSION_DBNC, {64, 144}, "w_sliced_intlv_comp_64x144.raw"},
        save_name_row{"plain", 0, false, 0, {64, 144}, "w_64x144.raw"},
        save_name_row{"csf_sliced_bfmc", 2, false, FORMAT_COMPRESSION_BFMC, {64, 144}, "w_sliced_comp_64x144.raw"},
        save_name_row{"interleaved_only", 0, true, 0, {64, 144}, "w_intlv_64x144.raw"},
        save_name_row{"first_two_of_four", 0, false, 0, {16, 8, 9, 8}, "w_16x8.raw"}),
    zun_test_row_name());

// Both saves use the shape 4x8 and so the same name. The second is shorter on purpose: without
// truncation, 28 bytes of 0xAA would remain after its 4.
TEST_F(IxoDataFormatBufferSave, ReplacesAnExistingFile) {
    bytes_t first(32, 0xAA);
    bytes_t second = {1, 2, 3, 4};
    ixo_data_format_buffer b = zun_test::borrow_buffer(first, {4, 8});
    ASSERT_EQ(b.save_format_buffer(mDir + "w"), ZUN_NN_SUCCESS);
    b = zun_test::borrow_buffer(second, {4, 8});
    ASSERT_EQ(b.save_format_buffer(mDir + "w"), ZUN_NN_SUCCESS);
    EXPECT_EQ(read_file(mDir + "w_4x8.raw"), second);
}

// The file name needs two shape entries, so one is refused before a file is created.
TEST_F(IxoDataFormatBufferSave, RefusesAShapeOfOneEntry) {
    bytes_t bytes(8, 1);
    const ixo_data_format_buffer b = zun_test::borrow_buffer(bytes, {8});
    EXPECT_EQ(b.save_format_buffer(mDir + "w"), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(files_written(), 0u);
}

TEST_F(IxoDataFormatBufferSave, RefusesALengthWithoutData) {
    // What a buffer looks like after its bytes were taken and it is borrowed
    // again: the length stays, the pointer is gone.
    ixo_data_format_buffer b;
    b.len = 64;
    b.shape = {8, 8};
    EXPECT_EQ(b.save_format_buffer(mDir + "w"), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(files_written(), 0u);
}

// Null data is fine when the length is zero, unlike in the test above. The existence check matters
// because read_file gives no bytes for a missing file as well.
TEST_F(IxoDataFormatBufferSave, EmptyBufferWritesAnEmptyFile) {
    ixo_data_format_buffer b;
    b.shape = {0, 0};
    ASSERT_EQ(b.save_format_buffer(mDir + "w"), ZUN_NN_SUCCESS);
    EXPECT_TRUE(std::filesystem::exists(mDir + "w_0x0.raw"));
    EXPECT_TRUE(read_file(mDir + "w_0x0.raw").empty());
}

// Saving does not create missing parent directories.
TEST_F(IxoDataFormatBufferSave, ReportsAFileThatCannotBeCreated) {
    bytes_t bytes(8, 1);
    const ixo_data_format_buffer b = zun_test::borrow_buffer(bytes, {2, 4});
    EXPECT_EQ(b.save_format_buffer(mDir + "missing_dir/w"), ZUN_NN_ERR_IO);
}

TEST_F(IxoDataFormatBufferSave, ReportsAShortWrite) {
    // The device is a Linux feature, so the test is skipped where it does not exist.
    if (!std::filesystem::exists("/dev/full")) {
        GTEST_SKIP() << "no /dev/full";
    }
    // The name rule appends to the prefix, so point the prefix at a link to
    // a device that refuses every byte.
    std::filesystem::create_symlink("/dev/full", mDir + "w_2x4.raw");
    bytes_t bytes(8, 1);
    const ixo_data_format_buffer b = zun_test::borrow_buffer(bytes, {2, 4});
    // Opening the device works and only writing fails. With buffered output, 8 bytes may not reach
    // the device until the flush or close, so an error at that point has to be reported too.
    EXPECT_EQ(b.save_format_buffer(mDir + "w"), ZUN_NN_ERR_IO);
}

}  // namespace
