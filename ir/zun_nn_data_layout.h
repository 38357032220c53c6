#ifndef ZUN_NN_DATA_LAYOUT_H
#define ZUN_NN_DATA_LAYOUT_H

#include <cstdint>
#include <vector>

// How a tensor's elements lie in its storage.
//  - order: entry k is the logical dimension held at storage position k,
//    outermost first (empty until someone sets it).
//  - channel_block: 0 for none, else the number of channels stored together
//    innermost (4 or 8).
//  - element_bits: bits per element; the tensor keeps it in step with its data
//    type.
// Copied whole by assignment. Two layouts are equal when their order and
// channel block are equal; the bit width is not compared.
class zun_nn_data_layout {
public:
    std::vector<int32_t> order;
    int32_t channel_block = 0;
    int32_t element_bits = 0;

    // Identity order 0 .. n-1 (empty for n <= 0); channel block and element
    // bits become 0.
    void set_default(int n);

    bool operator==(const zun_nn_data_layout& other) const;
    bool operator!=(const zun_nn_data_layout& other) const;
};

#endif
