#ifndef ZUN_NN_LAYOUT_REQUIREMENT_H
#define ZUN_NN_LAYOUT_REQUIREMENT_H

#include <vector>

#include "ir/zun_nn_data_layout.h"

// The storage layouts a node's operator wants on its tensors, one entry per
// input (output) tensor in port order, as far as the rule that filled it
// covers the ports. An empty layout (no order, block and bits 0) stands for a
// port without a tensor where a rule lists every port. Producers only append;
// callers hand in empty lists and discard the record when the producer fails.
struct zun_nn_layout_requirement {
    std::vector<zun_nn_data_layout> inputs;
    std::vector<zun_nn_data_layout> outputs;
};

#endif
