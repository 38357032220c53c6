#ifndef IXO_DATA_SPLIT_CONFIG_DYNAMIC_H
#define IXO_DATA_SPLIT_CONFIG_DYNAMIC_H

#include "lowering/tiling/ixo_data_split_config.h"

// A splitter that asks both the pad-only and the split-only calculators and
// keeps the split-only tiles when both succeed. No create type builds it; it
// takes the version-4 limits when constructed.
class ixo_data_split_config_dynamic : public ixo_data_split_config {
public:
    ixo_data_split_config_dynamic();

    // Runs get_MKN_splits of a pad-only and a split-only calculator with this
    // one's limits, bit widths and sizes, each into lists of its own, and
    // returns the OR of the two statuses. On 0 the caller's lists are
    // replaced by the split-only tiles; otherwise they stay as they were.
    int get_MKN_splits(ixo_split_config_list& mxk, ixo_split_config_list& nxk) override;
    // Not offered: logs "compute_MxK_splits api not supported for split
    // dynamic. Use get_MKN_splits." and returns 2.
    int compute_MxK_splits(ixo_split_config_list& list) override;
    // Not offered: logs the same for compute_NxK_splits and returns 2.
    int compute_NxK_splits(ixo_split_config_list& list) override;
};

#endif
