#ifndef IXO_INTERLEAVE_GROUPS_H
#define IXO_INTERLEAVE_GROUPS_H

#include "weight_format/ixo_data_format_buffer.h"
#include "weight_format/steps/ixo_interleave_layout.h"

// The two settings of the interleave and deinterleave steps: rows per group
// (r) and columns per block (c), both 0 until set. Callers take them from
// the accelerator's limits for the data's bit width.
class ixo_interleave_groups {
public:
    // Stored as given; 0.
    int set_interleave_rows(int rows);
    int set_interleave_cols(int cols);

protected:
    // Both at least 1, as the rearrangement needs.
    bool groups_set() const { return mRows >= 1 && mCols >= 1; }
    // The layout of the validated 2-D buffer `in` with these groups.
    ixo_interleave_layout layout_of(const ixo_data_format_buffer& in) const;

    int mRows = 0;
    int mCols = 0;
};

#endif
