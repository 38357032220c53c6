#ifndef ZUN_NN_REDUCE_PROPERTIES_H
#define ZUN_NN_REDUCE_PROPERTIES_H

#include <cstdint>
#include <vector>

#include "ir/zun_nn_properties.h"

// Attributes of a REDUCE node: the axes to reduce (negative ones count from
// the end until shape inference rewrites them; an empty list means every
// axis), the kind of reduction (0 to 7, 3 the summation; the host adaptor
// writes 8 for a kind it does not know), whether reduced axes stay as size 1,
// and whether an empty list keeps the input shape.
//
// A new record has no axes, kind 0 and both flags clear.
//
// Record in graph files, every version alike:
//   uint32 count + count x int32 multi_axis, int32 reduce_type,
//   uint8 keepdims, uint8 noop_with_empty_axis
class zun_nn_reduce_properties : public zun_nn_properties {
public:
    // The one kind of reduction that constant folding evaluates.
    static constexpr int32_t REDUCE_SUM = 3;
    // The largest kind a record may carry.
    static constexpr uint32_t MAX_REDUCE_TYPE = 7;

    zun_nn_reduce_properties() = default;
    zun_nn_reduce_properties(const zun_nn_reduce_properties&) = default;
    zun_nn_reduce_properties& operator=(const zun_nn_reduce_properties&) = default;
    ~zun_nn_reduce_properties() override;

    // Both directions give the OR of the primitive statuses (0, or 3).
    int serialize(std::ostream& stream) override;
    int deserialize(std::istream& stream, unsigned version) override;
    zun_nn_reduce_properties* clone() const override;

    std::vector<int32_t>& multi_axis() { return mMultiAxis; }
    const std::vector<int32_t>& multi_axis() const { return mMultiAxis; }
    int32_t& reduce_type() { return mReduceType; }
    const int32_t& reduce_type() const { return mReduceType; }
    bool& keepdims() { return mKeepdims; }
    const bool& keepdims() const { return mKeepdims; }
    bool& noop_with_empty_axis() { return mNoopWithEmptyAxis; }
    const bool& noop_with_empty_axis() const { return mNoopWithEmptyAxis; }

private:
    std::vector<int32_t> mMultiAxis;
    int32_t mReduceType = 0;
    bool mKeepdims = false;
    bool mNoopWithEmptyAxis = false;
};

#endif
