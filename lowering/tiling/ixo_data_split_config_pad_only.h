#ifndef IXO_DATA_SPLIT_CONFIG_PAD_ONLY_H
#define IXO_DATA_SPLIT_CONFIG_PAD_ONLY_H

#include "lowering/tiling/ixo_data_split_config.h"

// Splitter of types 1 and 7: no split, only the padding that makes M and K
// acceptable.
class ixo_data_split_config_pad_only : public ixo_data_split_config {
public:
    // One tile [0, M) with columns [0, K) padded to Kp. M is padded to Mp:
    // M aligned up to the M factor, then raised one factor at a time while
    // below the M minimum or while Mp x output bits / 8 is not a multiple of
    // the memory row alignment. Valid when (output bits / 8) x Mp x widest N
    // tile fits the output TCM. 0.
    int compute_MxK_splits(ixo_split_config_list& list) override;
};

#endif
