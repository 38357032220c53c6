#ifndef ZUN_NN_TENSOR_IDX_H
#define ZUN_NN_TENSOR_IDX_H

#include <cstdint>
#include <utility>
#include <vector>

#include "ir/zun_nn_tensor_shape.h"

// A position counter over a shape: one coordinate per dimension, outermost
// first. It walks positions in row-major order (last dimension fastest), steps
// one dimension at a time, and maps positions between tensors of different
// shapes for broadcasting and padding.
//
// There is no end state: stepping past the last position leaves the index on
// it, so loops over a tensor are counted (num_elements() steps), never ended by
// the index. Positions are unsigned; a coordinate outside its dimension makes
// the index invalid, and accessor lookups through an invalid index give null.
//
// Every operation here is allocation-free except the copying post-increment
// and post-decrement forms.
class zun_nn_tensor_idx {
public:
    // (before, after) amount per dimension; only `first` is read here.
    using pad_list = std::vector<std::pair<int, int>>;

    zun_nn_tensor_idx() = default;
    explicit zun_nn_tensor_idx(const zun_nn_tensor_shape& shape);
    zun_nn_tensor_idx(const zun_nn_tensor_idx&) = default;
    zun_nn_tensor_idx& operator=(const zun_nn_tensor_idx&) = default;
    virtual ~zun_nn_tensor_idx() = default;

    // Same length as the shape, and every coordinate below its dimension
    // (unsigned comparison). A rank-0 index is valid.
    bool validate() const;

    // One row-major step forward; from the last position the index stays.
    zun_nn_tensor_idx& operator++();
    zun_nn_tensor_idx operator++(int);
    // One step back; from the first position the index stays.
    zun_nn_tensor_idx& operator--();
    zun_nn_tensor_idx operator--(int);

    // Adds `step` to the coordinate of `dim`. 5 with "Dimension out of bound!\n"
    // for a dimension outside the rank, 5 with "Stride too large, index out of
    // bound!\n" (position unchanged) when the result is not below the
    // dimension. A result below 0 is not checked; it leaves the index invalid.
    int increment(int dim, int step);

    // The coordinate list itself; callers may write coordinates into it.
    std::vector<uint32_t>& index() { return mPosition; }
    const std::vector<uint32_t>& index() const { return mPosition; }
    zun_nn_tensor_shape& shape() { return mShape; }
    const zun_nn_tensor_shape& shape() const { return mShape; }

    // This index is the source of a broadcast onto `dst`'s shape: shapes are
    // aligned at their last dimensions, a source dimension of size 1 takes
    // coordinate 0, every other takes dst's coordinate. 5 (nothing written)
    // when this index has more dimensions than dst.
    int map_to_src_idx(const zun_nn_tensor_idx& dst);
    // This index is the source of a padding whose result `dst` walks. Where dst
    // lies in the padding, the first padded coordinate and every later one are
    // set to their dimension's size, so the index is invalid. 0; 5 only when
    // the ranks or the padding list cannot cover dst.
    int map_to_src_idx_with_padding(const zun_nn_tensor_idx& dst, const pad_list& pads);
    // This index is the destination of a padding of `src`: each coordinate is
    // src's plus the dimension's before-amount. 5 at the first coordinate that
    // is not below its dimension (earlier ones stay written), and when the
    // ranks or the padding list cannot cover src.
    int map_to_dst_idx_with_padding(const zun_nn_tensor_idx& src, const pad_list& pads);

private:
    zun_nn_tensor_shape mShape;
    std::vector<uint32_t> mPosition;
};

#endif
