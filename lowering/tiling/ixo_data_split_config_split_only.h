#ifndef IXO_DATA_SPLIT_CONFIG_SPLIT_ONLY_H
#define IXO_DATA_SPLIT_CONFIG_SPLIT_ONLY_H

#include "lowering/tiling/ixo_data_split_config.h"

// Splitter of type 0: cuts M into blocks of rows whose output rows (for the
// widest N tile) fit the output TCM, without padding M.
class ixo_data_split_config_split_only : public ixo_data_split_config {
public:
    // rows = output TCM x 8 / (output bits x widest N tile), less its
    // remainder by the row step (max(row alignment x 8 / output bits, M
    // factor)). Fewer rows than the M minimum: one invalid tile [0, M) with
    // no pads. Otherwise M / rows valid blocks of `rows`, then the rest less
    // its remainder by the step as one valid block when that reaches the M
    // minimum, then what is left as one invalid block; every block has
    // columns [0, K) padded to Kp. 5 when the last tile does not end where
    // the blocks end or its columns do not reach Kp. A widest N tile of 0
    // (N = 0) divides by zero: 2.
    int compute_MxK_splits(ixo_split_config_list& list) override;
};

#endif
