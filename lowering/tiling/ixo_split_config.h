#ifndef IXO_SPLIT_CONFIG_H
#define IXO_SPLIT_CONFIG_H

#include <cstddef>
#include <cstdint>
#include <vector>

// One tile of a matrix split: a block of rows and a range of K columns of
// either the weight (M x K: rows along M) or the input (N x K: rows along N).
// Ends are exclusive. The pads say how many rows or K columns must be added
// after the block to reach sizes the accelerator takes. 28 bytes: six i32
// fields, the flag byte and three spare bytes that stay zero.
struct ixo_split_config {
    int32_t row_start = 0;
    int32_t row_end = 0;
    int32_t row_pad = 0;
    int32_t col_start = 0;
    int32_t col_end = 0;
    int32_t col_pad = 0;
    // Set when the tile meets the hardware limits.
    bool valid = false;
    uint8_t spare[3] = {0, 0, 0};
};

static_assert(sizeof(ixo_split_config) == 28, "a tile record is 28 bytes");
static_assert(offsetof(ixo_split_config, valid) == 24, "the flag byte follows the six sizes");

using ixo_split_config_list = std::vector<ixo_split_config>;

#endif
