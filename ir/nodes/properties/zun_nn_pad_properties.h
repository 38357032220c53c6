#ifndef ZUN_NN_PAD_PROPERTIES_H
#define ZUN_NN_PAD_PROPERTIES_H

#include <cstdint>
#include <vector>

#include "ir/nodes/properties/zun_nn_padding_interface.h"
#include "ir/zun_nn_padding.h"
#include "ir/zun_nn_properties.h"

// The padding of a PAD or PAD_DYNAMIC node: type, fill value, mode and one
// (before, after) pair per tensor dimension. A new record has type NONE,
// fill 0, mode 0 and no pairs.
//
// Record in graph files (no version gate): exactly one padding record --
// uint32 type, float32 fill value, uint32 mode, uint32 pair count n, then n
// pairs of int32 (before, after).
class zun_nn_pad_properties : public zun_nn_properties, public zun_nn_padding_interface {
public:
    zun_nn_pad_properties() = default;
    zun_nn_pad_properties(const zun_nn_pad_properties&) = default;
    zun_nn_pad_properties& operator=(const zun_nn_pad_properties&) = default;
    ~zun_nn_pad_properties() override;

    int serialize(std::ostream& stream) override;
    int deserialize(std::istream& stream, unsigned version) override;
    zun_nn_pad_properties* clone() const override;

    zun_nn_padding& padding() override { return mPadding; }
    const zun_nn_padding& padding() const override { return mPadding; }

    // Pads given as every "before" amount, then every "after" amount: appends
    // the pairs (v[j], v[j + n/2]) for j < n/2 (an odd last value is ignored)
    // to `padding` and sets its type, NONE for an empty list, else CUSTOM.
    static void append_pairs(const std::vector<int32_t>& values, zun_nn_padding& padding);

private:
    zun_nn_padding mPadding;
};

#endif
