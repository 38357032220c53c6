/*
 * Passes the record operations on to the padding member and turns a flat list of amounts into
 * pairs.
 */
#include "ir/nodes/properties/zun_nn_pad_properties.h"

#include <new>

zun_nn_pad_properties::~zun_nn_pad_properties() = default;

int zun_nn_pad_properties::serialize(std::ostream& stream) { return mPadding.serialize(stream); }

int zun_nn_pad_properties::deserialize(std::istream& stream, unsigned /*version*/) {
    return mPadding.deserialize(stream);
}

zun_nn_pad_properties* zun_nn_pad_properties::clone() const { return new (std::nothrow) zun_nn_pad_properties(*this); }

void zun_nn_pad_properties::append_pairs(const std::vector<int32_t>& values, zun_nn_padding& padding) {
    padding.type = ZUN_NN_PADDING_NONE;
    // Pairs already in `padding` stay; only the type changes.
    if (values.empty()) {
        return;
    }
    const size_t half = values.size() / 2;
    // {1, 2, 3, 4} gives (1, 3) and (2, 4); a single value gives no pair but still CUSTOM.
    for (size_t j = 0; j < half; ++j) {
        padding.pads.emplace_back(values[j], values[j + half]);
    }
    padding.type = ZUN_NN_PADDING_CUSTOM;
}
