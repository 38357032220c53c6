#ifndef ZUN_NN_NODE_SLICE_H
#define ZUN_NN_NODE_SLICE_H

#include <cstdint>

#include "ir/zun_nn_node_base.h"
#include "ir/zun_nn_port_base.h"
#include "ir/zun_nn_tensor_shape.h"

// SLICE: cuts the strided box of its record (zun_nn_slice_properties) out of
// input 0. One input, one output, default names and ids, no operator ports.
//
// Shape inference brings the box into its stored form, in place, on every
// call: default axes (0 .. n-1) and strides (1s), axes made non-negative, and
// begins and ends resolved against the input's extents (negative indices
// counted from the end, INT32_MIN as the start, INT32_MAX as the end, indices
// past the end clamped to it, indices still before the start clamped to 0 on
// a forward walk and to "before index 0" on a backward one, as a host's
// strided slice clamps them). The one end that means "before index 0" (the
// start sentinel on a backward walk from above 0, or an end below -dim on a
// backward walk) is stored as -(dim + 1):
// read as a negative index it is -1 again, so normalising the stored record a
// second time, after a reload or after a SLICE_DYNAMIC was rewritten into a
// SLICE, describes the same box.
class zun_nn_node_slice : public zun_nn_node_base {
public:
    zun_nn_node_slice();
    ~zun_nn_node_slice() override;

    // Registers the ports and attaches an empty record; 0.
    int init() override;

    // Fills defaults, normalises every entry into the record (entries before
    // a failing one stay normalised), then sets the output shape while it is
    // not known: the input shape with each listed axis cut to the entry's
    // output extent. 5 for a missing tensor or record, lists of different
    // lengths, or an entry that normalize_entry refuses; 7 while the input
    // shape is unknown (after the defaults were filled).
    int infer_shape(bool& changed) override;

    // Folds through the reference slice kernel with the record's begins, axes
    // and strides; the output's shape (from infer_shape) fixes the element
    // count. 5 for a missing tensor or record; the kernel's status unchanged
    // (the output then stays non-constant).
    int forward(bool& done) override;

    // The normalisation of one entry, shared with SLICE_DYNAMIC. Values are
    // taken in 64 bits so the int32 record and int64 parameter tensors share
    // it; `start` and `end_sentinel` are the smallest and largest values of
    // the caller's index type. On success the entry holds its stored form
    // (see above), `extent` its output extent, and 0 is returned; a backward
    // walk whose begin lies before index 0 reads nothing and is stored as
    // begin 0, end 0. 5, with the entry untouched, for a zero stride, an axis
    // outside the rank, or a box whose walk would leave the input.
    static int normalize_entry(int64_t& begin, int64_t& end, int32_t& axis, int64_t stride, int64_t start,
                               int64_t end_sentinel, const zun_nn_tensor_shape& shape, int64_t& extent);

    // The output extent of a normalised entry on an axis of extent `dim`:
    // with a negative end read as end + dim, ceil(|end - begin| / |stride|)
    // when the end lies ahead of the begin in the stride's direction (0 to 5
    // by 2 gives 3), otherwise 0 (an empty range). The stride must not be 0.
    static int64_t output_extent(int64_t begin, int64_t end, int64_t stride, int64_t dim);

private:
    zun_nn_port_base mInput;
    zun_nn_port_base mOutput;
};

#endif
