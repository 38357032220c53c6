#ifndef ZUN_NN_HARD_TANH_PROPERTIES_H
#define ZUN_NN_HARD_TANH_PROPERTIES_H

#include "ir/zun_nn_float_range.h"
#include "ir/zun_nn_properties.h"

// The clamping range of a HARDTANH node. The factory attaches a record
// before the node's init(); its creator sets the range ([0, 0] until then).
//
// Record in graph files (no version gate): float32 min, float32 max.
class zun_nn_hard_tanh_properties : public zun_nn_properties {
public:
    zun_nn_hard_tanh_properties() = default;
    zun_nn_hard_tanh_properties(const zun_nn_hard_tanh_properties&) = default;
    zun_nn_hard_tanh_properties& operator=(const zun_nn_hard_tanh_properties&) = default;
    ~zun_nn_hard_tanh_properties() override;

    int serialize(std::ostream& stream) override;
    int deserialize(std::istream& stream, unsigned version) override;
    zun_nn_hard_tanh_properties* clone() const override;

    zun_nn_float_range& hardtanh_range() { return mRange; }
    const zun_nn_float_range& hardtanh_range() const { return mRange; }

private:
    zun_nn_float_range mRange;
};

#endif
