#ifndef ZUN_NN_SQUEEZE_REDUCTION_UTIL_H
#define ZUN_NN_SQUEEZE_REDUCTION_UTIL_H

#include <cstddef>
#include <cstdint>
#include <vector>

class zun_nn_node;
class zun_nn_squeeze_properties;

// What the squeeze reduction transforms share: the axis list of a SQUEEZE or
// UNSQUEEZE and the re-indexing of a concatenation axis when squeeze-kind
// nodes move across the concatenation. Static operations only; never
// instantiated.
//
// Axis lists come from records: a SQUEEZE lists the size-1 dimensions it
// removes from its input, an UNSQUEEZE the positions of the size-1
// dimensions it inserts into its output. Both name positions in the higher
// rank.
class zun_nn_squeeze_reduction_util {
public:
    zun_nn_squeeze_reduction_util() = delete;

    // The record of a SQUEEZE or UNSQUEEZE; null without one.
    static zun_nn_squeeze_properties* record(const zun_nn_node& node);

    // Every axis non-negative, below `rank` and named once.
    static bool axes_valid(const std::vector<int32_t>& axes, size_t rank);

    // The concatenation axis once size-1 dimensions appear at `axes`
    // (positions in the higher rank): the position of lower-rank dimension
    // `axis` among the others. Taken in ascending order, each axis not
    // above the running value moves it up by one, whatever order the list
    // is stored in. 5 for a negative or repeated axis.
    static int raise_axis(int32_t axis, const std::vector<int32_t>& axes, int32_t& out);
    // The concatenation axis once the dimensions at `axes` go: the old axis
    // less the number of listed axes below it. 5 for a negative or repeated
    // axis or one equal to `axis` (the concatenated dimension cannot go).
    static int lower_axis(int32_t axis, const std::vector<int32_t>& axes, int32_t& out);
};

#endif
