#ifndef IXO_DATA_SPLIT_CONFIG_HAL_LEGACY_H
#define IXO_DATA_SPLIT_CONFIG_HAL_LEGACY_H

#include "lowering/tiling/ixo_data_split_config.h"

// Splitter of type 5, the older tiling: one block of M rows (aligned down to
// the M factor, the rest left as an invalid tile) cut along K into tiles
// that fit the GEMM (or GEMV, for N = 1) K maximum and the input TCM.
class ixo_data_split_config_hal_legacy : public ixo_data_split_config {
public:
    // Input tiles are not computed here: 2, nothing appended.
    int get_MKN_splits(ixo_split_config_list& mxk, ixo_split_config_list& nxk) override;
    // Empties the list, then compute_tile_config.
    int compute_MxK_splits(ixo_split_config_list& list) override;

    // Appends the K tiles of rows [0, Ma), Ma = M less its remainder by the
    // M factor: the K tile kt is min(K, K maximum) aligned down to the K
    // factor, lowered by the K factor until weight bytes x Ma x kt is a
    // multiple of the row alignment, and cut down to what the input TCM
    // holds for the even row count of one N batch (rows = ceil(N /
    // ceil(N / N maximum)), single precision; 0 for N = 0). K / kt valid
    // tiles of kt columns, then the rest: a valid tile of it less its
    // remainder by the K factor when it reaches the K minimum, and the
    // remainder as an invalid tile; then an invalid tile [Ma, M) over all K
    // when M is not aligned. 2 when Ma exceeds the M maximum, or for a
    // factor, N maximum or row alignment below 1 or a kt that ends below 1.
    int compute_tile_config(ixo_split_config_list& list);
};

#endif
