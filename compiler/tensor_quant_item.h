#ifndef TENSOR_QUANT_ITEM_H
#define TENSOR_QUANT_ITEM_H

#include <cstdint>
#include <limits>
#include <vector>

// One encoding of a tensor as the quantization-encodings file gives it. Keys
// the file leaves out keep these defaults: no bit width (the marker), range
// ends and scale "not given" (+infinity), offset 0, not symmetric.
struct tensor_quant_item {
    static constexpr int32_t NO_BITWIDTH = 0x7FFFFFFF;
    // An offset of this value counts as not given when scale and offset
    // stand in for a range.
    static constexpr int32_t UNSET_OFFSET = 0x7FFFFFFF;

    int32_t bitwidth = NO_BITWIDTH;
    float min = std::numeric_limits<float>::infinity();
    float max = std::numeric_limits<float>::infinity();
    float scale = std::numeric_limits<float>::infinity();
    int32_t offset = 0;  // the toolkit's offset (the negated zero point of the record)
    bool symmetric = false;
};

// The encodings of one tensor in file order: one element per tensor, or one
// per channel.
using tensor_quant_info = std::vector<tensor_quant_item>;

#endif
