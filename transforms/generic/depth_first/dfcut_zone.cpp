/*
 * Does the rectangle arithmetic of the cutting: it divides a zone into tiles, joins zones and
 * compares them. divide_zones splits the H and W extents independently and then pairs each row
 * part with each column part. Extents are computed in 64 bits and narrowed back to int32 only for
 * the finished tiles.
 */
#include "transforms/generic/depth_first/dfcut_zone.h"

#include <algorithm>
#include <limits>

#include "ir/zun_nn_status.h"

namespace {

// Start and length of each of `count` parts of [start, start + extent): the
// first count - extent % count parts extent / count long, the rest one more.
// Widened to 64 bits: an extent may span the whole int32 range.
struct part {
    int64_t start;
    int64_t length;
};

// The count must be positive, as it is a divisor; divide_zones checks this first. Start 0, extent
// 10 and count 4 give base 2 and longer 2, so lengths 2, 2, 3, 3 starting at 0, 2, 4, 7. An extent
// below the count gives leading parts of length 0.
std::vector<part> split_extent(int64_t start, int64_t extent, int count) {
    const int64_t base = extent / count;
    const int64_t longer = extent % count;
    std::vector<part> parts;
    parts.reserve(static_cast<size_t>(count));
    int64_t at = start;
    for (int i = 0; i < count; ++i) {
        const int64_t length = base + (i >= count - longer ? 1 : 0);
        parts.push_back({at, length});
        at += length;
    }
    return parts;
}

}  // namespace

dfcut_zone dfcut_zone::empty_zone() {
    dfcut_zone zone;
    // Such a zone is inverted, so divide_zones returns no tiles for it.
    zone.init(std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::max(),
              std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::min());
    return zone;
}

int dfcut_zone::init(int h_start_value, int w_start_value, int h_end_value, int w_end_value) {
    h_start = h_start_value;
    w_start = w_start_value;
    h_end = h_end_value;
    w_end = w_end_value;
    return ZUN_NN_SUCCESS;
}

std::vector<dfcut_zone> dfcut_zone::divide_zones(int h_count, int w_count) const {
    // The cast comes before the subtraction, because the difference of two int32 values can
    // overflow int.
    const int64_t h_extent = static_cast<int64_t>(h_end) - h_start;
    const int64_t w_extent = static_cast<int64_t>(w_end) - w_start;
    if (h_count <= 0 || w_count <= 0 || h_extent < 0 || w_extent < 0) {
        return {};
    }
    const std::vector<part> rows = split_extent(h_start, h_extent, h_count);
    const std::vector<part> columns = split_extent(w_start, w_extent, w_count);
    std::vector<dfcut_zone> tiles;
    tiles.reserve(rows.size() * columns.size());
    // Rows form the outer loop because callers rely on the position: with 2 x 3 tiles, tile (1, 0)
    // is at index 3.
    for (const part& row : rows) {
        for (const part& column : columns) {
            // Every part lies inside this zone, so the values fit int32.
            dfcut_zone tile;
            tile.init(static_cast<int>(row.start), static_cast<int>(column.start),
                      static_cast<int>(row.start + row.length), static_cast<int>(column.start + column.length));
            tiles.push_back(tile);
        }
    }
    return tiles;
}

// Gaps are swallowed: H ranges [0, 4) and [6, 8) join to [0, 8).
dfcut_zone dfcut_zone::union_zone(const dfcut_zone& other) const {
    dfcut_zone zone;
    zone.init(std::min(h_start, other.h_start), std::min(w_start, other.w_start), std::max(h_end, other.h_end),
              std::max(w_end, other.w_end));
    return zone;
}

bool dfcut_zone::operator==(const dfcut_zone& other) const {
    return w_start == other.w_start && w_end == other.w_end && h_start == other.h_start && h_end == other.h_end;
}
