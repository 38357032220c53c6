#ifndef ZUN_NN_SLICE_PROPERTIES_H
#define ZUN_NN_SLICE_PROPERTIES_H

#include "ir/nodes/properties/zun_nn_slice_vectors.h"
#include "ir/zun_nn_properties.h"

// Attributes of a SLICE node: the box it cuts (see zun_nn_slice_vectors).
// A new record has four empty lists; shape inference fills default axes and
// strides and resolves negative indices and sentinels in place.
//
// Record in graph files, every version alike:
//   begins, ends, axes, strides, each uint32 count + count x int32
class zun_nn_slice_properties : public zun_nn_properties {
public:
    zun_nn_slice_properties() = default;
    zun_nn_slice_properties(const zun_nn_slice_properties&) = default;
    zun_nn_slice_properties& operator=(const zun_nn_slice_properties&) = default;
    ~zun_nn_slice_properties() override;

    // Both directions give the OR of the primitive statuses (0, or 3).
    int serialize(std::ostream& stream) override;
    int deserialize(std::istream& stream, unsigned version) override;
    zun_nn_slice_properties* clone() const override;

    zun_nn_slice_vectors& slice_vectors() { return mSliceVectors; }
    const zun_nn_slice_vectors& slice_vectors() const { return mSliceVectors; }

private:
    zun_nn_slice_vectors mSliceVectors;
};

#endif
