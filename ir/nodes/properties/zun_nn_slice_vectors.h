#ifndef ZUN_NN_SLICE_VECTORS_H
#define ZUN_NN_SLICE_VECTORS_H

#include <cstdint>
#include <vector>

// A strided box cut out of a tensor: entry i of the four lists describes one
// sliced axis, `axes[i]`, walked from `begins[i]` in steps of `strides[i]` and
// stopping at `ends[i]` (not taken). An axis no entry names is taken whole.
// The four lists have equal lengths in a well-formed record.
//
// Before shape inference begins and ends may hold negative indices (counted
// from the end of the axis) and the sentinels INT32_MIN ("the start") and
// INT32_MAX ("the end"); afterwards they hold plain indices 0 .. dim, except
// one form: an end of -(dim + 1) on a backward walk means "one before index
// 0", so that the walk takes index 0 too. Reading it the usual way (a negative
// end plus dim) gives -1, which is why it survives normalising the record
// again.
struct zun_nn_slice_vectors {
    std::vector<int32_t> begins;
    std::vector<int32_t> ends;
    std::vector<int32_t> axes;
    std::vector<int32_t> strides;

    bool operator==(const zun_nn_slice_vectors& other) const {
        return begins == other.begins && ends == other.ends && axes == other.axes && strides == other.strides;
    }
    bool operator!=(const zun_nn_slice_vectors& other) const { return !(*this == other); }
};

// The end of a slice entry over a dimension of `dim` elements as the walk
// reads it: the stored -(dim + 1) ("one before index 0") gives -1, every
// other value itself. For readers that work with plain begin and end values.
inline int64_t zun_nn_slice_read_end(int32_t end, int32_t dim) {
    return static_cast<int64_t>(end) == -(static_cast<int64_t>(dim) + 1) ? -1 : end;
}

#endif
