/*
 * Resets a layout to identity order and compares layouts.
 */
#include "ir/zun_nn_data_layout.h"

#include <cstddef>
#include <numeric>

void zun_nn_data_layout::set_default(int n) {
    // Clamping before the cast keeps a negative n from becoming a huge size; n = 4 gives 0, 1, 2,
    // 3.
    order.assign(n > 0 ? static_cast<size_t>(n) : 0u, 0);
    std::iota(order.begin(), order.end(), 0);
    channel_block = 0;
    element_bits = 0;
}

bool zun_nn_data_layout::operator==(const zun_nn_data_layout& other) const {
    return channel_block == other.channel_block && order == other.order;
}

bool zun_nn_data_layout::operator!=(const zun_nn_data_layout& other) const { return !(*this == other); }
