#ifndef ZUN_NN_CLAMP_PROPERTIES_H
#define ZUN_NN_CLAMP_PROPERTIES_H

#include "ir/zun_nn_properties.h"
#include "ir/zun_nn_quant.h"

// The quantization a CLAMP node clamps its values to. Record in graph files:
// the quantization record (type, sign, per-channel flag, encoding, channel
// encodings, and the axis when per-channel).
class zun_nn_clamp_properties : public zun_nn_properties {
public:
    zun_nn_clamp_properties() = default;
    zun_nn_clamp_properties(const zun_nn_clamp_properties&) = default;
    zun_nn_clamp_properties& operator=(const zun_nn_clamp_properties&) = default;
    ~zun_nn_clamp_properties() override;

    int serialize(std::ostream& stream) override;
    // Reads into a fresh default record, then copies it whole into the field.
    int deserialize(std::istream& stream, unsigned version) override;
    // The copy has its own channel encodings.
    zun_nn_clamp_properties* clone() const override;

    zun_nn_quant& quantization() { return mQuantization; }
    const zun_nn_quant& quantization() const { return mQuantization; }

private:
    zun_nn_quant mQuantization;
};

#endif
