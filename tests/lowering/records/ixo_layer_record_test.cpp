/*
 * Checks a movable owner of one zero-filled memory block in which a layer record is built and then
 * written to a stream. A caller creates a struct in the block, fills it through the returned
 * pointer, may put further values at byte offsets, and calls write(). The size field in the header
 * decides how many bytes go out, so it has to be set before writing and may not exceed the
 * capacity.
 */
#include "lowering/records/ixo_layer_record.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>

#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_bytes.h"

namespace {

// Sixteen header bytes and two 32-bit values make 24 bytes, the capacity the size checks below
// count on.
struct body_layer {
    ixo_op_layer_offline header;
    uint32_t value;
    uint32_t other;
};

std::string written(const ixo_layer_record& record, int& status) {
    std::ostringstream stream;
    status = record.write(stream);
    return stream.str();
}

TEST(LayerRecord, StartsZeroFilledWithItsHeaderFirst) {
    ixo_layer_record record;
    EXPECT_FALSE(record);
    body_layer* layer = record.create<body_layer>();
    ASSERT_NE(layer, nullptr);
    EXPECT_TRUE(record);
    EXPECT_EQ(record.header(), &layer->header);
    EXPECT_EQ(record.capacity(), sizeof(body_layer));
    layer->header.op_code = 7;
    layer->header.size = 24;
    layer->value = 0x01020304;
    int status = -1;
    EXPECT_EQ(written(record, status), zun_le().u32(7).u32(24).u32(0).u32(0).u32(0x01020304).u32(0).bytes);
    EXPECT_EQ(status, ZUN_NN_SUCCESS);
}

TEST(LayerRecord, WritesOnlyTheHeaderSize) {
    ixo_layer_record record;
    body_layer* layer = record.create<body_layer>();
    ASSERT_NE(layer, nullptr);
    layer->header.size = 16;
    // This value sits at bytes 16 to 19, just past the size of 16, so it stays out of the output.
    layer->value = 9;
    int status = -1;
    EXPECT_EQ(written(record, status).size(), 16u);
    EXPECT_EQ(status, ZUN_NN_SUCCESS);
}

TEST(LayerRecord, RefusesASizeBeyondTheBlockAndAnEmptyRecord) {
    ixo_layer_record record;
    int status = -1;
    EXPECT_TRUE(written(record, status).empty());
    EXPECT_EQ(status, ZUN_NN_ERR_INVALID);
    body_layer* layer = record.create<body_layer>();
    ASSERT_NE(layer, nullptr);
    // Writing 32 bytes from a 24-byte block would read past its end.
    layer->header.size = 32;
    EXPECT_TRUE(written(record, status).empty());
    EXPECT_EQ(status, ZUN_NN_ERR_INVALID);
}

TEST(LayerRecord, AFailingStreamGives3) {
    ixo_layer_record record;
    body_layer* layer = record.create<body_layer>();
    ASSERT_NE(layer, nullptr);
    layer->header.size = 24;
    std::ostringstream stream;
    stream.setstate(std::ios::badbit);
    EXPECT_EQ(record.write(stream), ZUN_NN_ERR_IO);
}

TEST(LayerRecord, GrowsPastItsStructAndPutsValuesInside) {
    ixo_layer_record record;
    ASSERT_NE(record.create<body_layer>(40), nullptr);
    EXPECT_EQ(record.capacity(), 40u);
    EXPECT_TRUE(record.put(36, uint32_t{0xAABBCCDD}));
    // Offset 39 is the last byte: it replaces the AA of the value stored as DD CC BB AA at 36 to
    // 39.
    EXPECT_TRUE(record.put(39, uint8_t{0x11}));
    // Nothing is written past the block, not even partly.
    EXPECT_FALSE(record.put(37, uint32_t{1}));
    EXPECT_FALSE(record.put(40, uint8_t{1}));
    // Adding the value's size to this offset wraps round to 0, so a bound check on the plain sum
    // would let it through.
    EXPECT_FALSE(record.put(static_cast<size_t>(-1), uint8_t{1}));
    record.header()->size = 40;
    int status = -1;
    const std::string bytes = written(record, status);
    ASSERT_EQ(bytes.size(), 40u);
    EXPECT_EQ(bytes.substr(24), zun_hex("00000000 00000000 00000000 DDCCBB11"));
}

TEST(LayerRecord, MovingKeepsTheBlockInPlace) {
    ixo_layer_record first;
    body_layer* layer = first.create<body_layer>();
    ASSERT_NE(layer, nullptr);
    ixo_layer_record second(std::move(first));
    EXPECT_FALSE(first);
    // The struct pointer taken before the move stays valid because the block changes owner and is
    // not copied.
    EXPECT_EQ(second.header(), &layer->header);
    ixo_layer_record third;
    third = std::move(second);
    EXPECT_EQ(third.header(), &layer->header);
    EXPECT_FALSE(second.put(0, uint8_t{1}));
    third.reset();
    EXPECT_FALSE(third);
    EXPECT_EQ(third.capacity(), 0u);
}

}  // namespace
