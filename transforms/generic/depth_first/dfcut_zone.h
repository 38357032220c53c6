#ifndef DFCUT_ZONE_H
#define DFCUT_ZONE_H

#include <cstdint>
#include <vector>

// A rectangle of a tensor's spatial plane, in element coordinates of that
// plane (never scaled): W range [w_start, w_end) and H range
// [h_start, h_end), both half open. Depth-first cutting records, per tensor
// and per edge, which rectangle of the uncut tensor one tile needs.
//
// Copied by value everywhere. A default zone is all zero; the zones the
// cutting reads are set by init, copying, union_zone or divide_zones.
class dfcut_zone {
public:
    // Field order is part of the record: W range first, then H range.
    int32_t w_start = 0;
    int32_t w_end = 0;
    int32_t h_start = 0;
    int32_t h_end = 0;

    // The neutral start of every union: both starts at the largest int32, both
    // ends at the smallest, so any union with it gives the other zone.
    static dfcut_zone empty_zone();

    // Sets the four fields; the parameters come H start first, unlike the
    // field order. Always 0.
    int init(int h_start, int w_start, int h_end, int w_end);

    // The tiles of this zone: h_count rows by w_count columns, row by row and
    // within a row column by column, so tile (i, j) sits at i * w_count + j.
    // An extent E cut into n parts gives parts of E / n, the last E % n of
    // them one larger (the remainder goes to the last rows and columns).
    // Tiles never overlap and cover the zone exactly. An empty list for a
    // count of 0 or less and for an inverted zone (an end before its start).
    std::vector<dfcut_zone> divide_zones(int h_count, int w_count) const;

    // The smallest zone holding both: the smaller starts, the larger ends.
    dfcut_zone union_zone(const dfcut_zone& other) const;

    // Field by field.
    bool operator==(const dfcut_zone& other) const;
    bool operator!=(const dfcut_zone& other) const { return !(*this == other); }
};

#endif
