#ifndef ZUN_NN_PERLAYER_INFO_H
#define ZUN_NN_PERLAYER_INFO_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// One per-layer entry: maps a tensor of the source model to the accelerator
// layer that produces it. "layer_mapping" fills the source name and shape,
// the per-layer CSV dump the rest.
struct zun_nn_perlayer_info {
    std::string src_data;            // the tensor's name in the source model
    std::vector<int32_t> src_shape;  // its shape when the entry was made
    int32_t layer_id = 0;
    int32_t tensor_id = 0;
    std::vector<int32_t> shape;
    std::vector<int32_t> ixo_layout;
    int32_t num_per_slice = 0;
};

// The compiler's per-layer list; an entry may be absent (null).
using zun_nn_perlayer_list = std::vector<std::unique_ptr<zun_nn_perlayer_info>>;

#endif
