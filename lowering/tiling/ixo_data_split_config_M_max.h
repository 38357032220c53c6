#ifndef IXO_DATA_SPLIT_CONFIG_M_MAX_H
#define IXO_DATA_SPLIT_CONFIG_M_MAX_H

#include "lowering/tiling/ixo_data_split_config.h"

// Splitter of type 6: cuts M into blocks of at most the GEMM M maximum; the
// GEMM weight pipelines format each block as one tile.
class ixo_data_split_config_M_max : public ixo_data_split_config {
public:
    // Input tiles are not computed here: 2, nothing appended.
    int get_MKN_splits(ixo_split_config_list& mxk, ixo_split_config_list& nxk) override;
    // M up to the maximum: one tile [0, M). Otherwise t = M / n less its
    // remainder by the row step, n = ceil(M / maximum) (single precision):
    // blocks of t rows while t rows remain, then the rest with its row pad
    // up to the step. Columns [0, K) padded to Kp; all valid; 0. A t below 1
    // (or an M maximum below 1 where it divides) would never end: 2.
    int compute_MxK_splits(ixo_split_config_list& list) override;
};

#endif
