#include "ir/zun_nn_tensor_idx.h"

#include <cstddef>

#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_status.h"

namespace {

// Coordinates are stored unsigned but compared signed where a step decides
// whether to carry; the conversion is the two's-complement reading.
inline int64_t signed_coord(uint32_t p) { return static_cast<int32_t>(p); }

inline int64_t last_of(int32_t dim) { return static_cast<int64_t>(dim) - 1; }

}  // namespace

zun_nn_tensor_idx::zun_nn_tensor_idx(const zun_nn_tensor_shape& shape)
    : mShape(shape), mPosition(shape.size(), 0u) {}

bool zun_nn_tensor_idx::validate() const {
    if (mPosition.size() != mShape.size()) {
        return false;
    }
    for (size_t i = 0; i < mShape.size(); ++i) {
        if (mPosition[i] >= static_cast<uint32_t>(mShape[i])) {
            return false;
        }
    }
    return true;
}

// Row-major step with carry. Dimensions whose coordinate already lies beyond
// the dimension are passed over; a carry out of dimension 0 means the walk is
// past the end, and then nothing changes. The carry is found first so that no
// copy of the position is needed to undo it.
zun_nn_tensor_idx& zun_nn_tensor_idx::operator++() {
    const size_t rank = mShape.size() < mPosition.size() ? mShape.size() : mPosition.size();
    if (rank == 0) {
        return *this;
    }
    size_t pivot = rank;
    for (size_t i = rank; i-- > 0;) {
        if (signed_coord(mPosition[i]) < last_of(mShape[i])) {
            pivot = i;
            break;
        }
    }
    if (pivot == rank && signed_coord(mPosition[0]) == last_of(mShape[0])) {
        return *this;  // on the last position: stay
    }
    // Either a dimension takes the step, or dimension 0 is beyond its size and
    // the carry runs off without undoing the dimensions it reset.
    const size_t first_reset = pivot == rank ? 1 : pivot + 1;
    for (size_t j = first_reset; j < rank; ++j) {
        if (signed_coord(mPosition[j]) == last_of(mShape[j])) {
            mPosition[j] = 0;
        }
    }
    if (pivot != rank) {
        mPosition[pivot] += 1;
    }
    return *this;
}

zun_nn_tensor_idx zun_nn_tensor_idx::operator++(int) {
    zun_nn_tensor_idx before(*this);
    ++(*this);
    return before;
}

// Mirror of operator++: a borrow from a coordinate 0 wraps it to its last
// value; negative coordinates are passed over; a borrow out of dimension 0
// leaves everything as it was.
zun_nn_tensor_idx& zun_nn_tensor_idx::operator--() {
    const size_t rank = mShape.size() < mPosition.size() ? mShape.size() : mPosition.size();
    if (rank == 0) {
        return *this;
    }
    size_t pivot = rank;
    for (size_t i = rank; i-- > 0;) {
        if (signed_coord(mPosition[i]) > 0) {
            pivot = i;
            break;
        }
    }
    if (pivot == rank && mPosition[0] == 0) {
        return *this;  // on the first position: stay
    }
    const size_t first_reset = pivot == rank ? 1 : pivot + 1;
    for (size_t j = first_reset; j < rank; ++j) {
        if (mPosition[j] == 0) {
            mPosition[j] = static_cast<uint32_t>(mShape[j]) - 1u;
        }
    }
    if (pivot != rank) {
        mPosition[pivot] -= 1;
    }
    return *this;
}

zun_nn_tensor_idx zun_nn_tensor_idx::operator--(int) {
    zun_nn_tensor_idx before(*this);
    --(*this);
    return before;
}

int zun_nn_tensor_idx::increment(int dim, int step) {
    if (dim < 0 || static_cast<size_t>(dim) >= mShape.size() || static_cast<size_t>(dim) >= mPosition.size()) {
        zun_nn_logging::error("Dimension out of bound!\n");
        return ZUN_NN_ERR_INVALID;
    }
    const int64_t value = signed_coord(mPosition[dim]) + static_cast<int64_t>(step);
    if (value >= mShape[dim]) {
        zun_nn_logging::error("Stride too large, index out of bound!\n");
        return ZUN_NN_ERR_INVALID;
    }
    // A value below 0 wraps to a coordinate no dimension holds.
    mPosition[dim] = static_cast<uint32_t>(value);
    return ZUN_NN_SUCCESS;
}

int zun_nn_tensor_idx::map_to_src_idx(const zun_nn_tensor_idx& dst) {
    const int64_t offset = static_cast<int64_t>(dst.mShape.size()) - static_cast<int64_t>(mShape.size());
    if (offset < 0 || dst.mPosition.size() != dst.mShape.size() || mPosition.size() != mShape.size()) {
        return ZUN_NN_ERR_INVALID;
    }
    for (size_t i = 0; i < mShape.size(); ++i) {
        mPosition[i] = mShape[i] == 1 ? 0u : dst.mPosition[static_cast<size_t>(offset) + i];
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_tensor_idx::map_to_src_idx_with_padding(const zun_nn_tensor_idx& dst, const pad_list& pads) {
    const size_t rank = dst.mPosition.size();
    if (rank > pads.size() || rank > mShape.size() || rank > mPosition.size()) {
        return ZUN_NN_ERR_INVALID;
    }
    bool padded = false;
    for (size_t i = 0; i < rank; ++i) {
        if (!padded) {
            const uint32_t before = static_cast<uint32_t>(pads[i].first);
            const uint32_t at = dst.mPosition[i];
            if (at < before) {
                padded = true;
            } else {
                mPosition[i] = at - before;
                padded = mPosition[i] >= static_cast<uint32_t>(mShape[i]);
            }
        }
        if (padded) {
            mPosition[i] = static_cast<uint32_t>(mShape[i]);
        }
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_tensor_idx::map_to_dst_idx_with_padding(const zun_nn_tensor_idx& src, const pad_list& pads) {
    const size_t rank = src.mPosition.size();
    if (rank > pads.size() || rank > mShape.size() || rank > mPosition.size()) {
        return ZUN_NN_ERR_INVALID;
    }
    for (size_t i = 0; i < rank; ++i) {
        // Unsigned on purpose: a negative before-amount lands far outside.
        mPosition[i] = static_cast<uint32_t>(pads[i].first) + src.mPosition[i];
        if (mPosition[i] >= static_cast<uint32_t>(mShape[i])) {
            return ZUN_NN_ERR_INVALID;
        }
    }
    return ZUN_NN_SUCCESS;
}
