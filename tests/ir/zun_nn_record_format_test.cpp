// Byte layouts of the records the graph file is built from: strings, the
// quantization encoding and record, padding, metadata entries, tensor and node
// records. Expected bytes are spelled out by hand.

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ir/zun_nn_clip_properties.h"
#include "ir/zun_nn_data_entry.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_node_base.h"
#include "ir/zun_nn_padding.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_serializer_util.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "ir/zun_nn_tensor_base.h"
#include "tests/common/zun_test_bytes.h"
#include "tests/common/zun_test_param_names.h"

namespace {

using util = zun_nn_serializer_util;

// Uses EXPECT because ASSERT needs a function returning void. After a failed write the caller
// still gets whatever bytes were produced, and its own comparison then reports them.
template <typename T>
std::string written(const T& value) {
    std::ostringstream os;
    EXPECT_EQ(util::serialize(os, value), ZUN_NN_SUCCESS);
    return os.str();
}

// ---------------------------------------------------------------------------
// Strings

struct string_case {
    const char* name;
    std::string value;
    // Serves as the expected output and as the reader's input, so a matching mistake in writer and
    // reader cannot cancel out.
    const char* hex;
};

class StringRecordTest : public ::testing::TestWithParam<string_case> {};
void PrintTo(const string_case& c, std::ostream* os) { *os << c.name; }

TEST_P(StringRecordTest, WritesLengthPlusOneCharactersAndNulAndReadsBack) {
    const string_case& c = GetParam();
    EXPECT_EQ(written(c.value), zun_hex(c.hex));
    std::istringstream is(zun_hex(c.hex));
    // A non-empty start value shows that the reader replaces the target; in the empty row an
    // untouched string would otherwise pass.
    std::string read = "old";
    EXPECT_EQ(util::deserialize(is, read), ZUN_NN_SUCCESS);
    EXPECT_EQ(read, c.value);
}

// The count is a little-endian uint32 that includes the NUL: "abc" stores 3 + 1 = 4, and an empty
// string stores 1 followed by a lone NUL.
INSTANTIATE_TEST_SUITE_P(Edges, StringRecordTest,
                         ::testing::Values(string_case{"abc", "abc", "04 00 00 00 61 62 63 00"},
                                           string_case{"empty", "", "01 00 00 00 00"}),
                         zun_test_row_name());

// The writer stores 1 for an empty string, so it does not produce this form, but the reader has to
// accept it. No NUL follows a zero count, and the old contents must still be cleared.
TEST(StringRecord, StoredCountZeroReadsAsEmptyString) {
    std::istringstream is(zun_hex("00 00 00 00"));
    std::string read = "old";
    EXPECT_EQ(util::deserialize(is, read), ZUN_NN_SUCCESS);
    EXPECT_EQ(read, "");
}

// ---------------------------------------------------------------------------
// Quantization

zun_nn_quant_tf sample_encoding(int32_t offset) {
    // Only the offset varies, which lets tests tell several encodings in one record apart. The
    // float values are exact in binary, so the tests can compare them with EXPECT_EQ after a round
    // trip.
    zun_nn_quant_tf e;
    e.offset = offset;
    e.scale = 0.5f;
    e.qmin = -128;
    e.qmax = 127;
    e.fmin = -62.5f;
    e.fmax = 65.0f;
    return e;
}

// Hand-written counterpart of sample_encoding(); the two must change together. Floats are given as
// bit patterns: 0x3F000000 is 0.5, 0xC27A0000 is -62.5 and 0x42820000 is 65.
std::string sample_encoding_bytes(int32_t offset) {
    return zun_le().i32(offset).f32(0x3F000000).i64(-128).i64(127).f32(0xC27A0000).f32(0x42820000).bytes;
}

// The size is 4+4+8+8+4+4 = 32 with no padding between fields. Reading uses offset -7 rather than
// 3, so the sign of the offset is covered too.
TEST(QuantEncodingRecord, Is32BytesInFieldOrder) {
    EXPECT_EQ(written(sample_encoding(3)),
              zun_hex("03 00 00 00  00 00 00 3f  80 ff ff ff ff ff ff ff  7f 00 00 00 00 00 00 00"
                      "00 00 7a c2  00 00 82 42"));
    std::istringstream is(sample_encoding_bytes(-7));
    zun_nn_quant_tf read;
    ASSERT_EQ(util::deserialize(is, read), ZUN_NN_SUCCESS);
    EXPECT_EQ(read.offset, -7);
    EXPECT_EQ(read.scale, 0.5f);
    EXPECT_EQ(read.qmin, -128);
    EXPECT_EQ(read.qmax, 127);
    EXPECT_EQ(read.fmin, -62.5f);
    EXPECT_EQ(read.fmax, 65.0f);
}

zun_nn_quant per_tensor_quant() {
    zun_nn_quant q;
    q.type = ZUN_NN_QUANT_TF8;
    // Set explicitly because the default is true: per_channel_quant() leaves it alone and its row
    // expects both flag bytes to be 1.
    q.is_signed = false;
    q.encoding = sample_encoding(3);
    return q;
}

zun_nn_quant per_channel_quant() {
    zun_nn_quant q;
    q.type = ZUN_NN_QUANT_TF16;
    q.per_channel = true;
    q.axis = 2;
    q.encoding = sample_encoding(0);
    // Offsets 1, 2 and 3 differ from each other and from the 0 of the overall encoding, so a
    // swapped or repeated encoding changes the bytes.
    q.channel_encodings = {sample_encoding(1), sample_encoding(2), sample_encoding(3)};
    return q;
}

struct quant_case {
    const char* name;
    zun_nn_quant quant;
    std::string bytes;
    // Stated apart from `bytes` so that a slip in the hand-built record does not quietly redefine
    // the expected length.
    size_t size;
};

class QuantRecordTest : public ::testing::TestWithParam<quant_case> {};
void PrintTo(const quant_case& c, std::ostream* os) { *os << c.name; }

TEST_P(QuantRecordTest, WritesTheRecordAndReadsItBack) {
    const quant_case& c = GetParam();
    const std::string bytes = written(c.quant);
    EXPECT_EQ(bytes.size(), c.size);
    EXPECT_EQ(bytes, c.bytes);
    std::istringstream is(bytes);
    zun_nn_quant read;
    // Neither the stored axis 2 nor the expected -1, so the check below fails if the reader leaves
    // the axis untouched.
    read.axis = 17;
    ASSERT_EQ(util::deserialize(is, read), ZUN_NN_SUCCESS);
    EXPECT_EQ(read.type, c.quant.type);
    EXPECT_EQ(read.is_signed, c.quant.is_signed);
    EXPECT_EQ(read.per_channel, c.quant.per_channel);
    EXPECT_EQ(read.encoding, c.quant.encoding);
    EXPECT_EQ(read.channel_encodings, c.quant.channel_encodings);
    // A per-tensor record carries no axis: the reader sets -1.
    EXPECT_EQ(read.axis, c.quant.per_channel ? c.quant.axis : -1);
    // The reader must stop exactly at the end of the record; in a graph file a leftover byte would
    // shift whatever is read next.
    EXPECT_EQ(is.peek(), std::char_traits<char>::eof());
}

// A per-tensor record takes 4 bytes of type, 2 flag bytes, 32 of encoding and 4 of channel count:
// 42. Three channels add 3 * 32 bytes of encodings and a 4-byte axis after them, 42 + 96 + 4 =
// 142. The axis is written only in the per-channel case.
INSTANTIATE_TEST_SUITE_P(
    Records, QuantRecordTest,
    ::testing::Values(
        quant_case{"per_tensor_42_bytes", per_tensor_quant(),
                   zun_le().u32(1).u8(0).u8(0).raw(sample_encoding_bytes(3)).u32(0).bytes, 42},
        quant_case{"per_channel_three_142_bytes", per_channel_quant(),
                   zun_le()
                       .u32(2)
                       .u8(1)
                       .u8(1)
                       .raw(sample_encoding_bytes(0))
                       .u32(3)
                       .raw(sample_encoding_bytes(1))
                       .raw(sample_encoding_bytes(2))
                       .raw(sample_encoding_bytes(3))
                       .i32(2)
                       .bytes,
                   142},
        quant_case{"default_record", zun_nn_quant(), zun_le().default_quant().bytes, 42}),
    zun_test_row_name());

// The stream has 10 bytes: type, two flags and the offset 5, leaving 28 bytes of the encoding
// absent. Since the type stays NONE, a failed read cannot leave a quantization that claims TF8
// with a half-filled encoding.
TEST(QuantRecord, TypeIsStoredOnlyAfterTheEncodingArrives) {
    // Type TF8, then a stream that ends inside the encoding.
    const std::string bytes = zun_le().u32(1).u8(1).u8(0).i32(5).bytes;
    std::istringstream is(bytes);
    zun_nn_quant read;
    EXPECT_EQ(util::deserialize(is, read), ZUN_NN_ERR_IO);
    EXPECT_EQ(read.type, ZUN_NN_QUANT_NONE);
}

// Sizing the list from the count would ask for 0xFFFFFFFF * 32 bytes, about 128 GiB. The list has
// to grow as encodings arrive; here one is present, so the read fails on the second with at most
// one element held.
TEST(QuantRecord, HugeChannelCountFailsWithoutHugeAllocation) {
    const std::string bytes = zun_le().u32(1).u8(1).u8(1).raw(sample_encoding_bytes(0)).u32(0xFFFFFFFFu)
                                  .raw(sample_encoding_bytes(1)).bytes;
    std::istringstream is(bytes);
    zun_nn_quant read;
    EXPECT_EQ(util::deserialize(is, read), ZUN_NN_ERR_IO);
    EXPECT_LE(read.channel_encodings.size(), 1u);
}

// ---------------------------------------------------------------------------
// Padding

TEST(PaddingRecord, UtilityWritesAndReadsThePaddingLayout) {
    zun_nn_padding p;
    p.type = ZUN_NN_PADDING_CUSTOM;
    p.value = -1.0f;
    p.mode = 2;
    p.pads = {{1, 2}, {0, -1}};
    // Type, value and mode come first, then the number of pairs and two int32 per pair. -1.0 has
    // the bit pattern 0xBF800000, and the -1 in the second pair shows that pad amounts are signed.
    const std::string expected = zun_le().u32(4).f32(0xBF800000).u32(2).u32(2).i32(1).i32(2).i32(0).i32(-1).bytes;
    EXPECT_EQ(written(p), expected);
    std::istringstream is(expected);
    zun_nn_padding read;
    ASSERT_EQ(util::deserialize(is, read), ZUN_NN_SUCCESS);
    EXPECT_EQ(read, p);
}

// ---------------------------------------------------------------------------
// Metadata entries

struct entry_case {
    const char* name;
    zun_nn_data_entry entry;
    std::string value_bytes;  // what follows the name and the type
};

// Takes the type apart from the filling function so a row can set slots its type does not name.
// The plain function pointer accepts lambdas as long as they capture nothing.
zun_nn_data_entry entry_of(uint32_t type, void (*fill)(zun_nn_data_store&)) {
    zun_nn_data_entry e("k", type);
    fill(e.value);
    return e;
}

class DataEntryRecordTest : public ::testing::TestWithParam<entry_case> {};
void PrintTo(const entry_case& c, std::ostream* os) { *os << c.name; }

TEST_P(DataEntryRecordTest, WritesOnlyTheSlotTheTypeNames) {
    const entry_case& c = GetParam();
    const std::string expected = zun_le().str("k").u32(c.entry.value_type).raw(c.value_bytes).bytes;
    EXPECT_EQ(written(c.entry), expected);
    std::istringstream is(expected);
    zun_nn_data_entry read;
    ASSERT_EQ(util::deserialize(is, read), ZUN_NN_SUCCESS);
    // Several source entries carry values that are not written, such as i32 = 9 in the uint32 row.
    // The entry read back lacks them, so this holds only because equality looks at the slot the
    // type names.
    EXPECT_EQ(read, c.entry);
    EXPECT_EQ(is.peek(), std::char_traits<char>::eof());
}

// Scalars are little-endian, so 0xA1B2C3D4 begins with d4. Lists store a uint32 count before their
// elements, and an empty list is just a zero count. String lists nest the string layout: "a" takes
// count 2, 61 and 00, and "" takes count 1 and 00. Type 10 has no slot: the name and type are
// written, no value follows, and both directions still succeed.
INSTANTIATE_TEST_SUITE_P(
    Kinds, DataEntryRecordTest,
    ::testing::Values(
        entry_case{"uint32", entry_of(0, [](zun_nn_data_store& s) { s.u32 = 0xA1B2C3D4; s.i32 = 9; }),
                   zun_hex("d4 c3 b2 a1")},
        entry_case{"int32", entry_of(1, [](zun_nn_data_store& s) { s.i32 = -2; s.str = "unused"; }),
                   zun_hex("fe ff ff ff")},
        entry_case{"float32", entry_of(2, [](zun_nn_data_store& s) { s.f32 = 1.5f; }), zun_hex("00 00 c0 3f")},
        entry_case{"eight_bytes", entry_of(3, [](zun_nn_data_store& s) { s.bytes8 = 0x0102030405060708ULL; }),
                   zun_hex("08 07 06 05 04 03 02 01")},
        entry_case{"string", entry_of(4, [](zun_nn_data_store& s) { s.str = "hi"; }),
                   zun_hex("03 00 00 00 68 69 00")},
        entry_case{"int32_list", entry_of(5, [](zun_nn_data_store& s) { s.i32_list = {-1, 2}; }),
                   zun_hex("02 00 00 00 ff ff ff ff 02 00 00 00")},
        entry_case{"uint32_list", entry_of(6, [](zun_nn_data_store& s) { s.u32_list = {7}; }),
                   zun_hex("01 00 00 00 07 00 00 00")},
        entry_case{"float32_list", entry_of(7, [](zun_nn_data_store& s) { s.f32_list = {-1.0f}; }),
                   zun_hex("01 00 00 00 00 00 80 bf")},
        entry_case{"double_list", entry_of(8, [](zun_nn_data_store& s) { s.f64_list = {1.0, -2.25}; }),
                   zun_hex("02 00 00 00 00 00 00 00 00 00 f0 3f 00 00 00 00 00 00 02 c0")},
        entry_case{"string_list", entry_of(9, [](zun_nn_data_store& s) { s.str_list = {"a", ""}; }),
                   zun_hex("02 00 00 00 02 00 00 00 61 00 01 00 00 00 00")},
        entry_case{"unknown_kind", entry_of(10, [](zun_nn_data_store& s) { s.u32 = 5; }), std::string()},
        entry_case{"list_empty", entry_of(6, [](zun_nn_data_store&) {}), zun_hex("00 00 00 00")}),
    zun_test_row_name());

TEST(DataEntryRecord, ListOfEntriesIsCountedAndReplacesTheList) {
    const std::vector<zun_nn_data_entry> entries{zun_nn_data_entry::make_int32("a", 3),
                                                 zun_nn_data_entry::make_string("b", "x")};
    const std::string expected = zun_le().u32(2).str("a").u32(1).i32(3).str("b").u32(4).str("x").bytes;
    EXPECT_EQ(written(entries), expected);
    std::istringstream is(expected);
    // Starts with one entry so that appending instead of replacing would give three entries rather
    // than two.
    std::vector<zun_nn_data_entry> read{zun_nn_data_entry::make_int32("old", 1)};
    ASSERT_EQ(util::deserialize(is, read), ZUN_NN_SUCCESS);
    EXPECT_EQ(read, entries);
}

// The count promises 0x7FFFFFFF entries and the stream holds one. The reader adds entries as they
// arrive, so the complete one stays in the list although the call fails; callers must go by the
// status, not by a non-empty list.
TEST(DataEntryRecord, HugeEntryCountFailsWithoutHugeAllocation) {
    const std::string bytes = zun_le().u32(0x7FFFFFFFu).str("a").u32(1).i32(3).bytes;
    std::istringstream is(bytes);
    std::vector<zun_nn_data_entry> read;
    EXPECT_EQ(util::deserialize(is, read), ZUN_NN_ERR_IO);
    EXPECT_EQ(read.size(), 1u);
}

// ---------------------------------------------------------------------------
// Tensor record

std::unique_ptr<zun_nn_tensor> new_tensor() { return std::unique_ptr<zun_nn_tensor>(zun_nn_factory::get()->create_tensor()); }

// name "t", id 7, INT8, shape [2], default quantization, flag 4, valid shape,
// memory kind 3, offset `offset`, order [1, 0], channel block 0, regions
// `regions`, then the marker and the data.
zun_le tensor_record_head(uint32_t offset = 0) {
    // Stops after the channel block, so callers append the region list, the data marker and the
    // bytes themselves. The two 7s are different fields: the id, then the type code of INT8. The
    // shape and the order are both stored as a count followed by int32 values.
    zun_le b;
    b.str("t").u32(7).u32(7).u32(1).i32(2).default_quant().u32(4).u8(1).u32(3).u32(offset);
    b.u32(2).i32(1).i32(0).u32(0);
    return b;
}

TEST(TensorRecord, WritesTheFieldsInOrderWithTheBytes) {
    std::unique_ptr<zun_nn_tensor> t(zun_nn_factory::get()->create_tensor("t", ZUN_NN_INT8, {2}, zun_nn_quant()));
    uint8_t bytes[2] = {0x05, 0xFB};
    t->id() = 7;
    t->flag() = 4;
    t->storage().memory_kind = 3;
    t->storage().layout.order = {1, 0};
    t->storage().regions = {{1, 3}};
    t->storage().data = bytes;
    t->storage().byte_size = 2;
    std::ostringstream os;
    ASSERT_EQ(t->serialize(os), ZUN_NN_SUCCESS);
    // After the head come one region as the pair (1, 3), marker 1, the byte count 2 and the raw
    // bytes.
    EXPECT_EQ(os.str(), tensor_record_head().u32(1).u32(1).u32(3).u8(1).u32(2).u8(0x05).u8(0xFB).bytes);
    // `bytes` was declared after `t` and so goes out of scope first; clearing the pointer keeps
    // the tensor from outliving the array it refers to.
    t->storage().data = nullptr;
}

// The block holds its own indices, so the view at offset 16 with size 2 must write the bytes 16
// and 17. The record contains just those two bytes, and keeping offset 16 in it would point past
// them; it therefore stores 0.
TEST(TensorRecord, ViewIntoALargerBlockWritesItsOwnBytesWithOffsetZero) {
    std::unique_ptr<zun_nn_tensor> t(zun_nn_factory::get()->create_tensor("t", ZUN_NN_INT8, {2}, zun_nn_quant()));
    uint8_t block[32];
    for (int i = 0; i < 32; ++i) block[i] = static_cast<uint8_t>(i);
    t->id() = 7;
    t->flag() = 4;
    t->storage().memory_kind = 3;
    t->storage().layout.order = {1, 0};
    t->storage().data = block;
    t->storage().byte_offset = 16;
    t->storage().byte_size = 2;
    std::ostringstream os;
    ASSERT_EQ(t->serialize(os), ZUN_NN_SUCCESS);
    EXPECT_EQ(os.str(), tensor_record_head(0).u32(0).u8(1).u32(2).u8(16).u8(17).bytes);
    t->storage().data = nullptr;

    std::istringstream is(os.str());
    std::unique_ptr<zun_nn_tensor> read = new_tensor();
    ASSERT_EQ(read->deserialize(is, 206), ZUN_NN_SUCCESS);
    EXPECT_EQ(read->storage().byte_offset, 0u);
    ASSERT_EQ(read->storage().byte_size, 2u);
    EXPECT_EQ(read->storage().data[0], 16);
    EXPECT_EQ(read->storage().data[1], 17);
    // The source only borrowed a stack array, but the reading tensor allocated its buffer and has
    // to own it.
    EXPECT_TRUE(read->data_ownership());
}

// Two regions are used here so that the count and the order of the pairs are both checked.
TEST(TensorRecord, ReadsEveryFieldBack) {
    const std::string bytes = tensor_record_head().u32(2).u32(1).u32(3).u32(0).u32(2).u8(1).u32(2).u8(9).u8(8).bytes;
    std::istringstream is(bytes);
    std::unique_ptr<zun_nn_tensor> t = new_tensor();
    ASSERT_EQ(t->deserialize(is, 206), ZUN_NN_SUCCESS);
    EXPECT_EQ(t->name(), "t");
    EXPECT_EQ(t->id(), 7u);
    EXPECT_EQ(t->get_data_type(), ZUN_NN_INT8);
    // The record has no field for this; it follows from the INT8 type code.
    EXPECT_EQ(t->storage().element_bytes, 1u);
    EXPECT_EQ(t->shape(), (zun_nn_tensor_shape{2}));
    EXPECT_EQ(t->quantization(), zun_nn_quant());
    EXPECT_EQ(t->flag(), 4u);
    EXPECT_TRUE(t->valid_shape());
    EXPECT_EQ(t->storage().memory_kind, 3u);
    EXPECT_EQ(t->storage().layout.order, (std::vector<int32_t>{1, 0}));
    EXPECT_EQ(t->storage().layout.channel_block, 0);
    ASSERT_EQ(t->storage().regions.size(), 2u);
    EXPECT_EQ(t->storage().regions[0], (zun_nn_data_1d_roi{1, 3}));
    EXPECT_EQ(t->storage().regions[1], (zun_nn_data_1d_roi{0, 2}));
    ASSERT_EQ(t->storage().byte_size, 2u);
    EXPECT_EQ(t->storage().data[0], 9);
    EXPECT_EQ(t->storage().data[1], 8);
    EXPECT_TRUE(t->data_ownership());
}

// Marker 0 ends the record: no byte count follows it, and on reading the pointer stays null and
// the size 0.
TEST(TensorRecord, WithoutDataIsMarkerZeroAndReadsBackEmpty) {
    std::unique_ptr<zun_nn_tensor> t(zun_nn_factory::get()->create_tensor("t", ZUN_NN_INT8, {2}, zun_nn_quant()));
    t->id() = 7;
    t->flag() = 4;
    t->storage().memory_kind = 3;
    t->storage().layout.order = {1, 0};
    std::ostringstream os;
    ASSERT_EQ(t->serialize(os), ZUN_NN_SUCCESS);
    EXPECT_EQ(os.str(), tensor_record_head().u32(0).u8(0).bytes);

    std::istringstream is(os.str());
    std::unique_ptr<zun_nn_tensor> read = new_tensor();
    ASSERT_EQ(read->deserialize(is, 206), ZUN_NN_SUCCESS);
    EXPECT_EQ(read->storage().data, nullptr);
    EXPECT_EQ(read->storage().byte_size, 0u);
}

// The tensor does hold two bytes, but passing false makes its record identical to that of a tensor
// without data, with no byte count either.
TEST(TensorRecord, WriterNotAskedForDataWritesMarkerZero) {
    zun_nn_tensor_base t("t", ZUN_NN_INT8, {2}, zun_nn_quant());
    uint8_t bytes[2] = {1, 2};
    t.id() = 7;
    t.flag() = 4;
    t.storage().memory_kind = 3;
    t.storage().layout.order = {1, 0};
    t.storage().data = bytes;
    t.storage().byte_size = 2;
    std::ostringstream os;
    ASSERT_EQ(t.serialize(os, false), ZUN_NN_SUCCESS);
    EXPECT_EQ(os.str(), tensor_record_head().u32(0).u8(0).bytes);
    t.storage().data = nullptr;
}

// Tensor records carry no version, so the caller passes it in. With 204 the marker follows the
// channel block directly; looking for a region count would need 4 bytes where 1 is left. Regions
// set beforehand must be cleared rather than kept.
TEST(TensorRecord, RecordsBelowVersion205HaveNoRegionList) {
    const std::string bytes = tensor_record_head().u8(0).bytes;
    std::istringstream is(bytes);
    std::unique_ptr<zun_nn_tensor> t = new_tensor();
    t->storage().regions = {{1, 2}};
    ASSERT_EQ(t->deserialize(is, 204), ZUN_NN_SUCCESS);
    EXPECT_TRUE(t->storage().regions.empty());
    EXPECT_EQ(is.peek(), std::char_traits<char>::eof());
}

// Two INT8 elements starting at offset 1 need 1 + 2 = 3 bytes, but 2 are stored. The stream itself
// is complete, so the result is INVALID and not an I/O error.
TEST(TensorRecord, StoredOffsetPuttingTheTensorPastItsBytesIsRefused) {
    const std::string bytes = tensor_record_head(1).u32(0).u8(1).u32(2).u8(9).u8(8).bytes;
    std::istringstream is(bytes);
    std::unique_ptr<zun_nn_tensor> t = new_tensor();
    EXPECT_EQ(t->deserialize(is, 206), ZUN_NN_ERR_INVALID);
}

// With marker 0 there are no stored bytes to check the offset against, so 12 is accepted and kept
// as it is.
TEST(TensorRecord, StoredOffsetWithoutDataIsKept) {
    const std::string bytes = tensor_record_head(12).u32(0).u8(0).bytes;
    std::istringstream is(bytes);
    std::unique_ptr<zun_nn_tensor> t = new_tensor();
    ASSERT_EQ(t->deserialize(is, 206), ZUN_NN_SUCCESS);
    EXPECT_EQ(t->storage().byte_offset, 12u);
    EXPECT_EQ(t->storage().data, nullptr);
}

// The count claims almost 4 GiB while one byte follows. The call reports an I/O error and leaves
// the data pointer null, so no partly filled buffer remains on the tensor.
TEST(TensorRecord, ByteCountBeyondTheStreamFailsWithoutHugeAllocation) {
    const std::string bytes = tensor_record_head().u32(0).u8(1).u32(0xFFFFFFF0u).u8(1).bytes;
    std::istringstream is(bytes);
    std::unique_ptr<zun_nn_tensor> t = new_tensor();
    EXPECT_EQ(t->deserialize(is, 206), ZUN_NN_ERR_IO);
    EXPECT_EQ(t->storage().data, nullptr);
}

// Ids are handed out in sequence. If `first` gets 10, `read` gets 11 and the record stores 12, the
// id due next. Reading it must move the factory on, so `later` gets 13; otherwise two live tensors
// would share 12. Creating another tensor in between would break the arithmetic.
TEST(TensorRecord, ReadIdIsReservedWithTheFactory) {
    zun_nn_factory* factory = zun_nn_factory::get();
    std::unique_ptr<zun_nn_tensor> first(factory->create_tensor());
    std::unique_ptr<zun_nn_tensor> read = new_tensor();  // draws the id after `first`
    const uint32_t stored = first->id() + 2;              // the id the next tensor would get
    zun_le b;
    // Apart from the name, id and quantization all fields are zero, including the counts of
    // dimensions, order and regions and the data marker.
    b.str("r").u32(stored).u32(0).u32(0).default_quant().u32(0).u8(0).u32(0).u32(0).u32(0).u32(0).u32(0).u8(0);
    std::istringstream is(b.bytes);
    ASSERT_EQ(read->deserialize(is, 206), ZUN_NN_SUCCESS);
    EXPECT_EQ(read->id(), stored);
    std::unique_ptr<zun_nn_tensor> later(factory->create_tensor());
    EXPECT_EQ(later->id(), stored + 1);
}

// ---------------------------------------------------------------------------
// Node record

std::unique_ptr<zun_nn_node> make_node(zun_nn_node_type type, zun_nn_op_type op) {
    return std::unique_ptr<zun_nn_node>(zun_nn_factory::get()->create_node(type, op, -1, -1));
}

// Nodes serialize through a member function, so written() does not serve here; a failed write is
// reported the same way, without stopping the test.
std::string node_bytes(zun_nn_node& node) {
    std::ostringstream os;
    EXPECT_EQ(node.serialize(os), ZUN_NN_SUCCESS);
    return os.str();
}

TEST(NodeRecord, PropertyRecordSitsBetweenTheMarkAndTheAnnotations) {
    std::unique_ptr<zun_nn_node> clip = make_node(OP_NODE, CLIP);
    ASSERT_NE(clip, nullptr);
    clip->name() = "c";
    clip->id() = 5;
    clip->compiler_generated() = true;
    clip->set_original_op(RELUX);
    auto* record = dynamic_cast<zun_nn_clip_properties*>(clip->properties());
    // The cast gives null both when the node has no property record and when it has one of another
    // type, and the lines below dereference it.
    ASSERT_NE(record, nullptr);
    record->clip_range().min = -1.0f;
    record->clip_range().max = 6.0f;
    zun_nn_shape_annotation annotation;
    annotation.order = {0, -1};
    clip->set_shape_annotation(0, annotation);
    // The node's own operator, CLIP, appears nowhere in these bytes; the last field is the
    // original operator, set to RELUX. The reader therefore cannot tell from the stream which
    // property record follows the mark.
    const std::string expected = zun_hex(
        "ce 00 00 00"                          // record version 206
        "02 00 00 00 63 00"                    // name "c"
        "05 00 00 00"                          // id
        "01"                                   // compiler generated
        "02 00 00 00 00 00 80 bf 00 00 c0 40"  // clip record [-1, 6]
        "01 00 00 00"                          // one annotation
        "02 00 00 00 00 00 00 00 ff ff ff ff"  // [0, -1]
        "1d 00 00 00");                        // original operator RELUX
    EXPECT_EQ(node_bytes(*clip), expected);

    // Has to be created as CLIP before reading, because the node's operator decides how the bytes
    // after the mark are read.
    std::unique_ptr<zun_nn_node> read = make_node(OP_NODE, CLIP);
    std::istringstream is(expected);
    ASSERT_EQ(read->deserialize(is, 206), ZUN_NN_SUCCESS);
    EXPECT_EQ(read->name(), "c");
    EXPECT_EQ(read->id(), 5);
    EXPECT_TRUE(read->compiler_generated());
    EXPECT_EQ(read->get_original_op(), RELUX);
    EXPECT_EQ(read->version(), 206u);
    EXPECT_EQ(dynamic_cast<zun_nn_clip_properties*>(read->properties())->clip_range().max, 6.0f);
    EXPECT_EQ(read->get_shape_annotation(0), annotation);
}

// The annotation count directly follows the mark when there is no property record. The id -1 is
// written as ff ff ff ff, and the final 1 is NOP, written although the test sets no original
// operator.
TEST(NodeRecord, NodeWithoutRecordHasNoPropertyBytes) {
    std::unique_ptr<zun_nn_node> in = make_node(INPUT_NODE, NOP);
    in->name() = "";
    in->id() = -1;
    in->flags() = 0x30;  // not part of the record
    EXPECT_EQ(node_bytes(*in), zun_hex("ce 00 00 00  01 00 00 00 00  ff ff ff ff  00  00 00 00 00  01 00 00 00"));
}

// The record ends after the annotation count. The version stored in the record, 203, decides this,
// not the 206 passed in, and the node takes it over. RELU is set first to prove that a previous
// original operator is replaced by the node's own NOP.
TEST(NodeRecord, RecordsUpToVersion203TakeTheOriginalOperatorFromTheNode) {
    const std::string bytes = zun_le().u32(203).str("n").u32(1).u8(0).u32(0).bytes;
    std::unique_ptr<zun_nn_node> node = make_node(OP_NODE, NOP);
    node->set_original_op(RELU);
    std::istringstream is(bytes);
    ASSERT_EQ(node->deserialize(is, 206), ZUN_NN_SUCCESS);
    EXPECT_EQ(node->get_original_op(), NOP);
    EXPECT_EQ(node->version(), 203u);
    EXPECT_EQ(is.peek(), std::char_traits<char>::eof());
}

// The record is complete apart from its version, so the refusal can only come from 207 being above
// the tool's 206.
TEST(NodeRecord, NewerRecordVersionIsRefusedWithTheUpdateMessage) {
    const std::string bytes = zun_le().u32(207).str("n").u32(1).u8(0).u32(0).u32(1).bytes;
    std::unique_ptr<zun_nn_node> node = make_node(OP_NODE, NOP);
    std::istringstream is(bytes);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(node->deserialize(is, 206), ZUN_NN_ERR_UNSUPPORTED);
    // Fetching the text also ends the capture, so this must run before anything else should reach
    // the console. The check searches for the message, which leaves room for other output around
    // it.
    const std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("ERROR: Please update toolchain. Tool version [206], graph version [207]."), std::string::npos)
        << log;
}

// The zero after the count reads as one empty annotation, after which the stream is exhausted.
// Reserving room for 0xFFFFFFFF annotations up front would request gigabytes before that shortage
// is noticed.
TEST(NodeRecord, HugeAnnotationCountFailsWithoutHugeAllocation) {
    const std::string bytes = zun_le().u32(206).str("n").u32(1).u8(0).u32(0xFFFFFFFFu).u32(0).bytes;
    std::unique_ptr<zun_nn_node> node = make_node(OP_NODE, NOP);
    std::istringstream is(bytes);
    EXPECT_EQ(node->deserialize(is, 206), ZUN_NN_ERR_IO);
}

}  // namespace
