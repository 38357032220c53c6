// The 28-byte tile record.

#include "lowering/tiling/ixo_split_config.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "lowering/tiling/ixo_data_split_config_pad_only.h"
#include "tests/common/zun_test_bytes.h"
#include "tests/common/zun_test_limits.h"
#include "tests/lowering/tiling/zun_test_split_configs.h"

namespace {

// Copies the object's bytes, spares included, so the tests see the order and width of the fields,
// which a comparison field by field would miss.
std::string image_of(const ixo_split_config& tile) {
    std::string bytes(sizeof(tile), '\0');
    std::memcpy(&bytes[0], &tile, sizeof(tile));
    return bytes;
}

TEST(SplitConfigRecord, DefaultTileIsTwentyEightZeroBytes) {
    EXPECT_EQ(image_of(ixo_split_config()),
              zun_hex("00000000 00000000 00000000 00000000 00000000 00000000 00 000000"));
}

TEST(SplitConfigRecord, SixSizesThenTheFlagByteThenZeroedSpares) {
    // Distinct values expose swapped fields, and 0x01020304 exposes the byte order: it must appear
    // as 04 03 02 01. The helper does not set the spares, yet they must be zero.
    const ixo_split_config tile = zun_test_tile(1, 0x01020304, 3, -1, 0x7FFFFFFF, 6, true);
    EXPECT_EQ(image_of(tile),
              zun_le().i32(1).i32(0x01020304).i32(3).i32(-1).i32(0x7FFFFFFF).i32(6).u8(1).u8(0).u8(0).u8(0).bytes);
}

// A calculator's tile, as the weight pipelines store it.
TEST(SplitConfigRecord, CalculatorTileImage) {
    vorn_limits::values v = vorn_limits::common_values();
    v.mem_row_alignment = 32;
    v.gemm_m_factor[ZUN_TEST_SLOT_8_BIT] = 8;
    v.gemm_m_min[ZUN_TEST_SLOT_8_BIT] = 16;
    v.tcm_output_size = 512;
    zun_test_limits limits(v);
    zun_test_limited<ixo_data_split_config_pad_only> pad_only(&limits);
    ASSERT_EQ(pad_only.set_MKN(100, 20, 4, 8, 8, 8), 0);
    ixo_split_config_list list;
    ASSERT_EQ(pad_only.compute_MxK_splits(list), 0);
    ASSERT_EQ(list.size(), 1u);
    // 100 rows are 0x64, their pad to 128 is 28 or 0x1c, 20 columns are 0x14 and their pad to 32
    // is 12 or 0x0c.
    EXPECT_EQ(image_of(list[0]), zun_hex("00000000 64000000 1c000000 00000000 14000000 0c000000 01 000000"));
}

}  // namespace
