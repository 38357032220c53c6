#ifndef ZUN_NN_TRANSPOSE_PROPERTIES_H
#define ZUN_NN_TRANSPOSE_PROPERTIES_H

#include <cstdint>
#include <vector>

#include "ir/zun_nn_properties.h"

// Attributes of a TRANSPOSE node: the permutation. Output dimension i is the
// input dimension named by entry i. An empty list means the reversed order,
// which shape inference then stores.
//
// A new record has an empty list.
//
// Record in graph files, every version alike:
//   uint32 count + count x int32 permute_order
class zun_nn_transpose_properties : public zun_nn_properties {
public:
    zun_nn_transpose_properties() = default;
    zun_nn_transpose_properties(const zun_nn_transpose_properties&) = default;
    zun_nn_transpose_properties& operator=(const zun_nn_transpose_properties&) = default;
    ~zun_nn_transpose_properties() override;

    // Both directions give the primitive's status (0, or 3).
    int serialize(std::ostream& stream) override;
    int deserialize(std::istream& stream, unsigned version) override;
    zun_nn_transpose_properties* clone() const override;

    std::vector<int32_t>& permute_order() { return mPermuteOrder; }
    const std::vector<int32_t>& permute_order() const { return mPermuteOrder; }

private:
    std::vector<int32_t> mPermuteOrder;
};

#endif
