/*
 * Builds the identity dimension order, discarding whatever the list held before.
 */
#include "ir/zun_nn_shape_annotation.h"

#include <cstddef>
#include <numeric>

void zun_nn_shape_annotation::set_default(int n) {
    order.assign(n > 0 ? static_cast<size_t>(n) : 0u, 0);
    std::iota(order.begin(), order.end(), 0);
}
