#ifndef ZUN_NN_WINDOW_PROPERTIES_H
#define ZUN_NN_WINDOW_PROPERTIES_H

#include <istream>
#include <ostream>
#include <vector>

#include "ir/nodes/properties/zun_nn_common_interface.h"
#include "ir/nodes/properties/zun_nn_padding_interface.h"
#include "ir/zun_nn_padding.h"

// The sliding-window part of a property record (convolutions, pooling and
// the fused nodes built on them): one stride, dilation and kernel entry and
// one (before, after) padding pair per spatial dimension. A record derives
// from zun_nn_properties and from this part, which owns the four fields and
// answers both record interfaces for them. It only stores: the node
// validates what it reads.
//
// In graph files the part comes first in the record:
//   stride    uint32 count, count x int32
//   the dilation and kernel lists (each uint32 count, count x int32), in the
//             order the record names
//   padding   uint32 type, float32 fill value, uint32 mode, uint32 pair
//             count, count x (int32 before, int32 after)
class zun_nn_window_properties : public zun_nn_common_interface, public zun_nn_padding_interface {
public:
    // Which of the two lists a record's layout writes first.
    enum class list_order { DILATION_FIRST, KERNEL_FIRST };

    std::vector<int>& stride() override { return mStride; }
    const std::vector<int>& stride() const override { return mStride; }
    std::vector<int>& dilation() override { return mDilation; }
    const std::vector<int>& dilation() const override { return mDilation; }
    std::vector<int>& kernel() override { return mKernel; }
    const std::vector<int>& kernel() const override { return mKernel; }
    zun_nn_padding& padding() override { return mPadding; }
    const zun_nn_padding& padding() const override { return mPadding; }

    // The pairs as one list (before, after, before, after, ...), height
    // first; four zeros when there are none, as the two-dimensional kernels
    // take it.
    std::vector<int> kernel_pads() const;

protected:
    zun_nn_window_properties() = default;
    zun_nn_window_properties(const zun_nn_window_properties&) = default;
    zun_nn_window_properties& operator=(const zun_nn_window_properties&) = default;
    ~zun_nn_window_properties() = default;

    // The part in the layout above; the OR of the field statuses. Fields are
    // read in the written order and taken as stored.
    int serialize_window(std::ostream& stream, list_order order) const;
    int deserialize_window(std::istream& stream, list_order order);

private:
    std::vector<int> mStride;
    std::vector<int> mDilation;
    std::vector<int> mKernel;
    // Fill value 0: the convolution never reads it, but it is written out.
    zun_nn_padding mPadding;
};

#endif
