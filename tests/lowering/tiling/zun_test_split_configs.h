#ifndef ZUN_TEST_SPLIT_CONFIGS_H
#define ZUN_TEST_SPLIT_CONFIGS_H

// Helpers for the split-calculator tests: tiles spelled out field by field,
// printed readably, and calculators that hold limits a test chose.

#include <gtest/gtest.h>

#include <memory>
#include <ostream>

#include "lowering/limits/vorn_limits.h"
#include "lowering/tiling/ixo_data_split_config.h"
#include "lowering/tiling/ixo_split_config.h"
#include "tests/common/zun_test_limits.h"

// A calculator of `Variant` holding `limits` instead of the version-4 ones.
template <class Variant>
class zun_test_limited : public Variant {
public:
    explicit zun_test_limited(const vorn_limits* limits) { this->mLimits = limits; }
};

inline ixo_split_config zun_test_tile(int row_start, int row_end, int row_pad, int col_start, int col_end,
                                      int col_pad, bool valid) {
    return ixo_split_config{row_start, row_end, row_pad, col_start, col_end, col_pad, valid};
}

inline bool operator==(const ixo_split_config& a, const ixo_split_config& b) {
    return a.row_start == b.row_start && a.row_end == b.row_end && a.row_pad == b.row_pad &&
           a.col_start == b.col_start && a.col_end == b.col_end && a.col_pad == b.col_pad && a.valid == b.valid &&
           a.spare[0] == b.spare[0] && a.spare[1] == b.spare[1] && a.spare[2] == b.spare[2];
}

// {rows [start, end) +pad, cols [start, end) +pad, valid}
inline void PrintTo(const ixo_split_config& t, std::ostream* os) {
    *os << "{rows [" << t.row_start << ", " << t.row_end << ") +" << t.row_pad << ", cols [" << t.col_start << ", "
        << t.col_end << ") +" << t.col_pad << (t.valid ? ", valid}" : ", invalid}");
}

// A tile that no calculator makes, for lists that must be kept, appended to
// or replaced.
inline ixo_split_config zun_test_junk_tile() { return zun_test_tile(-7, -7, -7, -7, -7, -7, true); }

#endif
