#ifndef ZUN_NN_SQUEEZE_PROPERTIES_H
#define ZUN_NN_SQUEEZE_PROPERTIES_H

#include <cstdint>
#include <vector>

#include "ir/zun_nn_properties.h"

// Attributes of SQUEEZE and UNSQUEEZE nodes: one axis list. For SQUEEZE the
// input dimensions to remove (shape inference leaves them non-negative and
// ascending; an empty list means every dimension of size 1); for UNSQUEEZE the
// positions, in the output, of the inserted dimensions (left non-negative, in
// their given order).
//
// A new record has an empty list.
//
// Record in graph files, every version alike:
//   uint32 count + count x int32 multi_axis
class zun_nn_squeeze_properties : public zun_nn_properties {
public:
    zun_nn_squeeze_properties() = default;
    zun_nn_squeeze_properties(const zun_nn_squeeze_properties&) = default;
    zun_nn_squeeze_properties& operator=(const zun_nn_squeeze_properties&) = default;
    ~zun_nn_squeeze_properties() override;

    // Both directions give the primitive's status (0, or 3).
    int serialize(std::ostream& stream) override;
    int deserialize(std::istream& stream, unsigned version) override;
    zun_nn_squeeze_properties* clone() const override;

    std::vector<int32_t>& multi_axis() { return mMultiAxis; }
    const std::vector<int32_t>& multi_axis() const { return mMultiAxis; }

private:
    std::vector<int32_t> mMultiAxis;
};

#endif
