/*
 * Checks the 80-byte tensor record, its file image, the code for its dimension order, and the
 * helpers that create it, give it data and count its elements. A record carries its descriptor
 * inside itself and reaches it through a pointer, so the image is a copy of the record's bytes
 * with both pointers set to zero. The data block belongs to the record: allocating again replaces
 * it, and destroying the record ends both.
 */
#include "lowering/records/ixo_tensor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/zun_test_bytes.h"

namespace {

std::string as_bytes(const ixo_tensor_image& image) { return std::string(image.begin(), image.end()); }

TEST(IxoTensor, RecordSizesAndEmbeddedDescriptor) {
    EXPECT_EQ(sizeof(ixo_tensor), 80u);
    EXPECT_EQ(sizeof(ixo_tensor_desc), 24u);
    ixo_tensor t{};
    // The descriptor takes the last 24 of the 80 bytes: 56 + 24 = 80.
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(&t.descriptor) - reinterpret_cast<const uint8_t*>(&t), 56);
}

// A record with every field set to a value of its own.
struct filled_record {
    // Gives the data field a real address, so that the zero in the file image can't come from a
    // null pointer.
    uint8_t block[16] = {};
    ixo_tensor t{};

    filled_record() {
        // The pointer leads into this same object, so a member-wise copy would still refer to the
        // first object's descriptor.
        t.desc = &t.descriptor;
        t.flags = IXO_TENSOR_FLAG_GRAPH_INPUT | IXO_TENSOR_FLAG_PERSISTENT | IXO_TENSOR_FLAG_BUFFER |
                  IXO_TENSOR_FLAG_CONSTANT;
        t.rank = 4;
        t.roi_offset = 3;
        // Rank, roi_offset and roi_pad share one word: 4 | 3 << 4 | 0xA << 8 = 0xA34.
        t.roi_pad = 0xA;
        t.slice_stride = 0x1234;
        t.row_stride = 0xBEEF;
        t.dims_form = IXO_DIMS_FORM_CHANNEL_BLOCK_8;
        t.dims[0] = 1;
        t.dims[1] = 16;
        t.dims[2] = 7;
        t.dims[3] = 9;
        t.offset = 0x00C0FFEE;
        t.data = block;
        t.desc->size = 0x3F0;
        t.desc->elem_bytes = 1;
        t.desc->data_type = 2;
        // Packed into one word with the two fields before it: 1 | 2 << 4 | 16 << 12 = 0x10021.
        t.desc->alignment = 16;
        t.desc->shift = 17;
        t.desc->mantissa = -12345678;
        t.desc->zero = -5;
        // The limits are kept as raw 16-bit patterns: 0xFF80 is -128 in two's complement, and
        // 0x007F is 127.
        t.desc->qmin = 0xFF80;
        t.desc->qmax = 0x007F;
    }
};

TEST(IxoTensor, FileImageWritesEveryFieldWithThePointersAsZero) {
    filled_record r;
    // Spelled out in storage order, including bytes no field above sets: the fifth dimension, the
    // three bytes after the shift and the last two bytes must be zero.
    const std::string expected = zun_le()
                                     .u64(0)           // desc
                                     .u32(0x40000085)  // flags
                                     .u32(0x00000A34)  // rank 4, roi_offset 3, roi_pad 0xA
                                     .u16(0x1234)      // slice_stride
                                     .u16(0xBEEF)      // row_stride
                                     .u32(0x823410)    // dims_form
                                     .u32(1)
                                     .u32(16)
                                     .u32(7)
                                     .u32(9)
                                     .u32(0)
                                     .u32(0x00C0FFEE)  // offset
                                     .u64(0)           // data
                                     .u32(0x3F0)       // size
                                     .u32(0x00010021)  // elem_bytes 1, data_type 2, alignment 16
                                     .u8(17)
                                     .u8(0)
                                     .u8(0)
                                     .u8(0)
                                     .i32(-12345678)  // mantissa
                                     .i16(-5)         // zero
                                     .u16(0xFF80)     // qmin
                                     .u16(0x007F)     // qmax
                                     .u16(0)
                                     .bytes;
    ASSERT_EQ(expected.size(), 80u);
    EXPECT_EQ(as_bytes(ixo_tensor_file_image(r.t)), expected);
}

TEST(IxoTensor, FileImageLeavesTheRecordAlone) {
    filled_record r;
    uint8_t before[sizeof(ixo_tensor)];
    std::memcpy(before, &r.t, sizeof(before));

    const ixo_tensor_image image = ixo_tensor_file_image(r.t);

    EXPECT_EQ(std::memcmp(before, &r.t, sizeof(before)), 0);
    EXPECT_EQ(r.t.desc, &r.t.descriptor);
    EXPECT_EQ(r.t.data, r.block);
    // Only the two pointer fields differ between record and image.
    for (size_t i = 0; i < image.size(); ++i) {
        // Bytes 0 to 7 hold desc and bytes 48 to 55 hold data; at these places the image has
        // zeros, elsewhere the record's own bytes.
        const bool pointer_byte = i < 8 || (i >= 48 && i < 56);
        EXPECT_EQ(image[i], pointer_byte ? 0 : before[i]) << "byte " << i;
    }
}

// ---- dims-form rule ----

struct dims_form_case {
    const char* name;
    std::vector<int32_t> order;
    bool valid;
    uint32_t code;
};

void PrintTo(const dims_form_case& c, std::ostream* os) { *os << c.name; }

// Preset in the output argument, so a refused order can be seen to leave it unwritten.
constexpr uint32_t kUntouched = 0xDEAD;

// The code has five hex digits, lowest first, with the order right-aligned to rank 5. For {0, 3,
// 2, 1} one leading axis is added and the entries move up by one, giving 0, 1, 4, 3, 2 and so
// 0x23410. For {0, 2, 1} two are added, giving 0, 1, 2, 4, 3 and so 0x34210. Rank 5 is used as it
// stands.
const dims_form_case kDimsForms[] = {
    {"rank2_identity", {0, 1}, true, 0x43210},
    {"rank4_identity", {0, 1, 2, 3}, true, 0x43210},
    {"rank4_channel_innermost", {0, 3, 2, 1}, true, 0x23410},
    {"rank4_last_two_swapped", {0, 1, 3, 2}, true, 0x34210},
    {"rank3_last_two_swapped", {0, 2, 1}, true, 0x34210},
    {"rank1", {0}, true, 0x43210},
    {"rank0", {}, true, 0x43210},
    {"rank5_reversed", {4, 3, 2, 1, 0}, true, 0x01234},
    {"rank6_refused", {0, 1, 2, 3, 4, 5}, false, kUntouched},
    {"entry_beyond_rank_refused", {0, 4, 2, 1}, false, kUntouched},
    {"negative_entry_refused", {0, -1, 2, 1}, false, kUntouched},
};

class IxoDimsForm : public ::testing::TestWithParam<dims_form_case> {};

TEST_P(IxoDimsForm, FollowsTheStorageOrder) {
    const dims_form_case& c = GetParam();
    uint32_t code = kUntouched;
    EXPECT_EQ(ixo_dims_form_of_order(c.order.data(), static_cast<int>(c.order.size()), code), c.valid);
    EXPECT_EQ(code, c.code);
}

INSTANTIATE_TEST_SUITE_P(IxoTensor, IxoDimsForm, ::testing::ValuesIn(kDimsForms),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- allocation ----

TEST(IxoTensor, CreatedRecordIsZeroWithItsOwnDescriptor) {
    ixo_tensor_ptr record(ixo_tensor_create());
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->desc, &record->descriptor);
    EXPECT_EQ(record->data, nullptr);
    // The record's desc is not null here, yet the image is zero throughout because pointers are
    // left out of it.
    const ixo_tensor_image image = ixo_tensor_file_image(*record);
    EXPECT_EQ(std::string(image.begin(), image.end()), std::string(80, '\0'));
}

TEST(IxoTensor, DataBlockIsZeroFilledAndReplacedWhole) {
    ixo_tensor_ptr record(ixo_tensor_create());
    ASSERT_NE(record, nullptr);
    ASSERT_TRUE(ixo_tensor_alloc_data(*record, 4));
    // Marks the first block, so that six zeros after the next call show that its contents were not
    // carried over.
    record->data[3] = 9;
    // The old block is freed (the leak checker watches), the new one is zero.
    ASSERT_TRUE(ixo_tensor_alloc_data(*record, 6));
    EXPECT_EQ(std::vector<uint8_t>(record->data, record->data + 6), std::vector<uint8_t>(6, 0));
    ASSERT_TRUE(ixo_tensor_alloc_data(*record, 0));
    // A size of 0 still leaves a non-null pointer, which tells an empty data block from a record
    // without one.
    EXPECT_NE(record->data, nullptr);
    ixo_tensor_destroy(nullptr);
}

TEST(IxoTensor, ElementCountOverTheRank) {
    ixo_tensor t{};
    // A start value other than 1 shows that the call really writes the empty product for rank 0.
    uint64_t count = 7;
    EXPECT_TRUE(ixo_tensor_element_count(t, count));
    EXPECT_EQ(count, 1u);  // rank 0
    t.rank = 3;
    t.dims[0] = 2;
    t.dims[1] = 3;
    t.dims[2] = 4;
    t.dims[3] = 99;  // beyond the rank
    EXPECT_TRUE(ixo_tensor_element_count(t, count));
    EXPECT_EQ(count, 24u);
    t.rank = 5;
    t.dims[0] = t.dims[1] = t.dims[2] = t.dims[3] = 0xFFFFFFFFu;
    // Three factors of 0xFFFFFFFF already exceed 64 bits, so the count has to report failure
    // instead of a wrapped product.
    t.dims[4] = 2;
    EXPECT_FALSE(ixo_tensor_element_count(t, count));
    // A zero dimension makes the count 0 even though the first four factors alone would overflow,
    // so an overflow on the way can't decide the result.
    t.dims[4] = 0;
    EXPECT_TRUE(ixo_tensor_element_count(t, count));
    EXPECT_EQ(count, 0u);
    // The record has room for five dimensions, so rank 6 would read past them.
    t.rank = 6;
    EXPECT_FALSE(ixo_tensor_element_count(t, count));
}

}  // namespace
