/*
 * Checks the zone rectangle used for cutting: its memory layout, its empty value, its division
 * into a grid of tiles and the union of zones. Tables give exact results for chosen rectangles,
 * and a loop over many grid sizes checks that tiles neither overlap nor leave gaps. Zones are
 * written as H start, W start, H end, W end with the ends exclusive, while the record stores the W
 * pair first. The empty zone links the parts: it divides into nothing and is the starting value
 * when a list of zones is united.
 */
#include "transforms/generic/depth_first/dfcut_zone.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/transforms/generic/depth_first/zun_test_dfcut.h"
#include "transforms/generic/depth_first/zun_nn_graph_transform_dfcut_utils.h"

namespace {

using zun_test_dfcut::zone;
using zones = std::vector<dfcut_zone>;

constexpr int kMax = std::numeric_limits<int32_t>::max();
constexpr int kMin = std::numeric_limits<int32_t>::min();

// The record is four int32 in the order W start, W end, H start, H end.
static_assert(sizeof(dfcut_zone) == 16, "four int32");
// This storage order differs from the argument order of init: init(1, 2, 3, 4) lies in memory as
// 2, 4, 1, 3.
static_assert(offsetof(dfcut_zone, w_start) == 0 && offsetof(dfcut_zone, w_end) == 4 &&
                  offsetof(dfcut_zone, h_start) == 8 && offsetof(dfcut_zone, h_end) == 12,
              "field order");

TEST(DfcutZoneTest, InitTakesHStartFirst) {
    dfcut_zone z;
    EXPECT_EQ(z.init(1, 2, 3, 4), ZUN_NN_SUCCESS);
    EXPECT_EQ(z.h_start, 1);
    EXPECT_EQ(z.w_start, 2);
    EXPECT_EQ(z.h_end, 3);
    EXPECT_EQ(z.w_end, 4);
}

// With starts at the maximum and ends at the minimum, taking the smaller start and the larger end
// always yields the other zone, so the empty zone changes nothing in a union.
TEST(DfcutZoneTest, EmptyZoneHasExtremeStartsAndEnds) {
    const dfcut_zone empty = dfcut_zone::empty_zone();
    EXPECT_EQ(empty.w_start, kMax);
    EXPECT_EQ(empty.h_start, kMax);
    EXPECT_EQ(empty.w_end, kMin);
    EXPECT_EQ(empty.h_end, kMin);
}

// ---------------------------------------------------------------- divide_zones

struct divide_row {
    const char* name;
    dfcut_zone whole;
    int rows;
    int columns;
    // An empty list stands for a division that is refused.
    zones tiles;
};

void PrintTo(const divide_row& row, std::ostream* os) { *os << row.name; }

class DfcutDivideZonesTest : public ::testing::TestWithParam<divide_row> {};

TEST_P(DfcutDivideZonesTest, GivesTheTilesRowByRow) {
    const divide_row& row = GetParam();
    EXPECT_EQ(row.whole.divide_zones(row.rows, row.columns), row.tiles);
}

// The expected borders are the start plus i * extent / count, rounded down. For 10 rows in 3 parts
// that gives 0, 3, 6, 10; for 2 rows in 3 parts it gives 0, 0, 1, 2, so the first tile is empty
// but still listed. The full int32 range needs wider arithmetic, as its extent does not fit in 32
// bits. Counts below 1 and inverted zones give no tiles.
INSTANTIATE_TEST_SUITE_P(
    Rows, DfcutDivideZonesTest,
    ::testing::Values(
        // Heights 3, 3, 4 by widths 3, 4.
        divide_row{"ten_by_seven_into_three_by_two",
                   zone(0, 0, 10, 7),
                   3,
                   2,
                   {zone(0, 0, 3, 3), zone(0, 3, 3, 7), zone(3, 0, 6, 3), zone(3, 3, 6, 7), zone(6, 0, 10, 3),
                    zone(6, 3, 10, 7)}},
        divide_row{
            "nine_into_three_rows", zone(0, 0, 9, 1), 3, 1, {zone(0, 0, 3, 1), zone(3, 0, 6, 1), zone(6, 0, 9, 1)}},
        divide_row{
            "two_into_three_rows", zone(0, 0, 2, 1), 3, 1, {zone(0, 0, 0, 1), zone(0, 0, 1, 1), zone(1, 0, 2, 1)}},
        // Widths 2, 3, 3: the two longer columns come last.
        divide_row{
            "eight_into_three_columns", zone(0, 0, 1, 8), 1, 3, {zone(0, 0, 1, 2), zone(0, 2, 1, 5), zone(0, 5, 1, 8)}},
        divide_row{"one_by_one_is_the_zone", zone(5, 2, 9, 3), 1, 1, {zone(5, 2, 9, 3)}},
        divide_row{"away_from_the_origin",
                   zone(4, 10, 8, 13),
                   2,
                   3,
                   {zone(4, 10, 6, 11), zone(4, 11, 6, 12), zone(4, 12, 6, 13), zone(6, 10, 8, 11), zone(6, 11, 8, 12),
                    zone(6, 12, 8, 13)}},
        // Extent 2^32 - 1: 2^31 - 1 rows, then 2^31.
        divide_row{"whole_int32_range", zone(kMin, 0, kMax, 1), 2, 1, {zone(kMin, 0, -1, 1), zone(-1, 0, kMax, 1)}},
        divide_row{"zero_rows", zone(0, 0, 8, 8), 0, 4, {}},
        divide_row{"negative_columns", zone(0, 0, 8, 8), 2, -1, {}},
        divide_row{"inverted_height", zone(5, 0, 3, 4), 1, 1, {}},
        divide_row{"inverted_width", zone(0, 4, 3, 0), 1, 1, {}},
        divide_row{"empty_zone", dfcut_zone::empty_zone(), 1, 1, {}}),
    zun_test_row_name());

// Every cell of the zone lies in exactly one tile, and tile (i, j) at
// i * columns + j lies in row i and column j of the grid.
TEST(DfcutZoneTest, TilesCoverTheZoneOnceInRowMajorOrder) {
    const dfcut_zone whole = zone(2, 3, 9, 8);  // 7 high, 5 wide
    // The grids go up to one tile per cell, so no tile in this test is empty.
    for (int rows = 1; rows <= 7; ++rows) {
        for (int columns = 1; columns <= 5; ++columns) {
            const zones tiles = whole.divide_zones(rows, columns);
            ASSERT_EQ(tiles.size(), static_cast<size_t>(rows * columns));
            std::vector<int> hits(7 * 5, 0);
            for (size_t t = 0; t < tiles.size(); ++t) {
                const dfcut_zone& tile = tiles[t];
                // With two columns, t = 3 gives row 1 and column 1.
                const size_t i = t / static_cast<size_t>(columns);
                const size_t j = t % static_cast<size_t>(columns);
                EXPECT_EQ(tile.h_start, tiles[i * static_cast<size_t>(columns)].h_start);
                EXPECT_EQ(tile.w_start, tiles[j].w_start);
                for (int h = tile.h_start; h < tile.h_end; ++h) {
                    for (int w = tile.w_start; w < tile.w_end; ++w) {
                        // The zone starts at (2, 3), so cell (2, 3) counts at index 0 and the last
                        // cell (8, 7) at 6 * 5 + 4 = 34.
                        ++hits[static_cast<size_t>((h - 2) * 5 + (w - 3))];
                    }
                }
            }
            // A 0 would mean a gap and a 2 an overlap.
            EXPECT_EQ(hits, std::vector<int>(7 * 5, 1)) << rows << " x " << columns;
        }
    }
}

// ---------------------------------------------------------------- unions

struct union_row {
    const char* name;
    dfcut_zone a;
    dfcut_zone b;
    dfcut_zone both;
};

void PrintTo(const union_row& row, std::ostream* os) { *os << row.name; }

class DfcutUnionZoneTest : public ::testing::TestWithParam<union_row> {};

TEST_P(DfcutUnionZoneTest, GivesTheSmallestZoneHoldingBoth) {
    const union_row& row = GetParam();
    const dfcut_zone a = row.a;
    const dfcut_zone b = row.b;
    // Both orders must agree, and the two checks after them make sure that neither operand was
    // changed.
    EXPECT_EQ(a.union_zone(b), row.both);
    EXPECT_EQ(b.union_zone(a), row.both);
    EXPECT_EQ(a, row.a);
    EXPECT_EQ(b, row.b);
}

// The union is a bounding rectangle: for the zones lying apart it also covers cells that belong to
// neither.
INSTANTIATE_TEST_SUITE_P(
    Rows, DfcutUnionZoneTest,
    ::testing::Values(union_row{"with_the_empty_zone", zone(1, 2, 3, 4), dfcut_zone::empty_zone(), zone(1, 2, 3, 4)},
                      union_row{"empty_with_empty", dfcut_zone::empty_zone(), dfcut_zone::empty_zone(),
                                dfcut_zone::empty_zone()},
                      union_row{"overlapping", zone(0, 2, 4, 6), zone(3, 0, 8, 5), zone(0, 0, 8, 6)},
                      union_row{"apart", zone(0, 0, 2, 2), zone(5, 7, 6, 9), zone(0, 0, 6, 9)},
                      union_row{"nested", zone(0, 0, 8, 8), zone(3, 3, 5, 5), zone(0, 0, 8, 8)}),
    zun_test_row_name());

TEST(DfcutFindUnionZoneTest, FoldsTheListFromTheEmptyZone) {
    using utils = zun_nn_graph_transform_dfcut_utils;
    EXPECT_EQ(utils::find_union_zone({}), dfcut_zone::empty_zone());
    // Starting the fold from a zone of zeros would wrongly give (0, 0, 4, 6) here.
    EXPECT_EQ(utils::find_union_zone({zone(3, 5, 4, 6)}), zone(3, 5, 4, 6));
    // Smallest starts: H of 0, 3, -1 is -1 and W of 2, 0, 3 is 0. Largest ends: H of 4, 8, 1 is 8
    // and W of 6, 5, 4 is 6.
    EXPECT_EQ(utils::find_union_zone({zone(0, 2, 4, 6), zone(3, 0, 8, 5), zone(-1, 3, 1, 4)}), zone(-1, 0, 8, 6));
}

}  // namespace
