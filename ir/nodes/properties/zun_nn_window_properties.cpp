/*
 * Writes and reads the sliding-window fields shared by several records, and flattens the padding
 * pairs for the kernels.
 */
#include "ir/nodes/properties/zun_nn_window_properties.h"

#include "ir/zun_nn_serializer_util.h"

using util = zun_nn_serializer_util;

std::vector<int> zun_nn_window_properties::kernel_pads() const {
    std::vector<int> pads;
    pads.reserve(2 * mPadding.pads.size());
    // Pairs (1, 2) and (3, 4) become {1, 2, 3, 4}: entry 0 is the top and entry 2 the left
    // padding, the two that conv2d_impl reads.
    for (const auto& pair : mPadding.pads) {
        pads.push_back(pair.first);
        pads.push_back(pair.second);
    }
    if (pads.empty()) {
        pads = {0, 0, 0, 0};
    }
    return pads;
}

int zun_nn_window_properties::serialize_window(std::ostream& stream, list_order order) const {
    const bool dilation_first = order == list_order::DILATION_FIRST;
    int status = util::serialize(stream, mStride);
    status |= util::serialize(stream, dilation_first ? mDilation : mKernel);
    status |= util::serialize(stream, dilation_first ? mKernel : mDilation);
    status |= mPadding.serialize(stream);
    return status;
}

int zun_nn_window_properties::deserialize_window(std::istream& stream, list_order order) {
    // Both lists have the same form in the stream, so reading with another order than the written
    // one would swap them without an error status.
    const bool dilation_first = order == list_order::DILATION_FIRST;
    int status = util::deserialize(stream, mStride);
    status |= util::deserialize(stream, dilation_first ? mDilation : mKernel);
    status |= util::deserialize(stream, dilation_first ? mKernel : mDilation);
    status |= mPadding.deserialize(stream);
    return status;
}
