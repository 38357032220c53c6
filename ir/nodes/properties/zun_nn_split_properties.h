#ifndef ZUN_NN_SPLIT_PROPERTIES_H
#define ZUN_NN_SPLIT_PROPERTIES_H

#include "ir/nodes/properties/zun_nn_split_vectors.h"
#include "ir/zun_nn_axis_properties.h"

// Attributes of a SPLIT node: the axis (from the axis record, default 0) and
// the output sizes along it.
//
// A new record has axis 0 and an empty size list.
//
// Record in graph files, every version alike:
//   uint32 count + count x int32 split_sizes
// and nothing else: the axis is not part of the file, so a SPLIT read back has
// axis 0 whatever axis it was written with.
class zun_nn_split_properties : public zun_nn_axis_properties {
public:
    zun_nn_split_properties() = default;
    zun_nn_split_properties(const zun_nn_split_properties&) = default;
    zun_nn_split_properties& operator=(const zun_nn_split_properties&) = default;
    ~zun_nn_split_properties() override;

    // Both directions give the primitive's status (0, or 3).
    int serialize(std::ostream& stream) override;
    int deserialize(std::istream& stream, unsigned version) override;
    // Copies the axis and the size list.
    zun_nn_split_properties* clone() const override;

    const zun_nn_split_vectors& get_split_vectors() const { return mSplitVectors; }
    // Replaces the size list; 0.
    int set_split_vectors(zun_nn_split_vectors& vectors);

private:
    zun_nn_split_vectors mSplitVectors;
};

#endif
