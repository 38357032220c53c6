/*
 * Validates axis lists and shifts an axis between the lower and the higher rank. Both shifts
 * refuse a bad list before writing the result, so the caller's output keeps its old value on
 * failure.
 */
#include "transforms/generic/squeeze/zun_nn_squeeze_reduction_util.h"

#include <algorithm>
#include <limits>

#include "ir/nodes/properties/zun_nn_squeeze_properties.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_status.h"

namespace {

// Non-negative and each named once.
bool distinct_non_negative(const std::vector<int32_t>& axes) {
    // No rank is known here, so the largest int32_t serves as the bound.
    return zun_nn_squeeze_reduction_util::axes_valid(axes, static_cast<size_t>(std::numeric_limits<int32_t>::max()));
}

}  // namespace

zun_nn_squeeze_properties* zun_nn_squeeze_reduction_util::record(const zun_nn_node& node) {
    return dynamic_cast<zun_nn_squeeze_properties*>(node.properties());
}

bool zun_nn_squeeze_reduction_util::axes_valid(const std::vector<int32_t>& axes, size_t rank) {
    std::vector<int32_t> sorted = axes;
    // Sorting a copy brings repeated axes next to each other for adjacent_find and leaves the
    // caller's order alone. An empty list passes.
    std::sort(sorted.begin(), sorted.end());
    return std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end() &&
           std::all_of(sorted.begin(), sorted.end(),
                       [rank](int32_t axis) { return axis >= 0 && static_cast<size_t>(axis) < rank; });
}

int zun_nn_squeeze_reduction_util::raise_axis(int32_t axis, const std::vector<int32_t>& axes, int32_t& out) {
    if (!distinct_non_negative(axes)) {
        return ZUN_NN_ERR_INVALID;
    }
    std::vector<int32_t> sorted = axes;
    // Ascending order matters: axis 1 with {2, 0} goes 1 to 2 at 0, then 2 to 3 at 2. Taken as
    // stored, it would stop at 2.
    std::sort(sorted.begin(), sorted.end());
    int32_t running = axis;
    for (int32_t a : sorted) {
        if (running >= a) {
            ++running;
        }
    }
    out = running;
    return ZUN_NN_SUCCESS;
}

int zun_nn_squeeze_reduction_util::lower_axis(int32_t axis, const std::vector<int32_t>& axes, int32_t& out) {
    if (!distinct_non_negative(axes) || std::find(axes.begin(), axes.end(), axis) != axes.end()) {
        return ZUN_NN_ERR_INVALID;
    }
    // Axis 3 with {0, 2} has two listed axes below it and becomes 1, which raise_axis turns back
    // into 3.
    const auto below = std::count_if(axes.begin(), axes.end(), [axis](int32_t a) { return a < axis; });
    out = axis - static_cast<int32_t>(below);
    return ZUN_NN_SUCCESS;
}
