#ifndef ZUN_NN_ARG_MIN_MAX_PROPERTIES_H
#define ZUN_NN_ARG_MIN_MAX_PROPERTIES_H

#include <cstdint>

#include "ir/zun_nn_properties.h"

// Attributes of an ARGMAX / ARGMIN node: the axis searched (negative counts
// from the end until shape inference normalises it), whether the searched
// dimension stays as extent 1, and whether ties pick the last position.
//
// Record in graph files (no version gate):
//   int32 axis, uint8 keepdims (0 or 1), uint8 select_last_index (0 or 1).
class zun_nn_arg_min_max_properties : public zun_nn_properties {
public:
    zun_nn_arg_min_max_properties() = default;
    zun_nn_arg_min_max_properties(const zun_nn_arg_min_max_properties&) = default;
    zun_nn_arg_min_max_properties& operator=(const zun_nn_arg_min_max_properties&) = default;
    ~zun_nn_arg_min_max_properties() override;

    int serialize(std::ostream& stream) override;
    int deserialize(std::istream& stream, unsigned version) override;
    zun_nn_arg_min_max_properties* clone() const override;

    int32_t& axis() { return mAxis; }
    const int32_t& axis() const { return mAxis; }
    bool& keepdims() { return mKeepdims; }
    const bool& keepdims() const { return mKeepdims; }
    bool& select_last_index() { return mSelectLastIndex; }
    const bool& select_last_index() const { return mSelectLastIndex; }

private:
    int32_t mAxis = 0;
    bool mKeepdims = true;
    bool mSelectLastIndex = false;
};

#endif
