#ifndef ZUN_NN_BATCHNORM_PROPERTIES_H
#define ZUN_NN_BATCHNORM_PROPERTIES_H

#include "ir/zun_nn_properties.h"

// The epsilon of a BATCHNORM node, added to the variance.
//
// Record in graph files: float32 epsilon. Files of node-record version 200
// and older do not hold it; the default (1e-5) stays for them.
class zun_nn_batchnorm_properties : public zun_nn_properties {
public:
    // The last node-record version whose batch-norm record was empty.
    static constexpr unsigned LAST_VERSION_WITHOUT_EPSILON = 200;

    zun_nn_batchnorm_properties() = default;
    zun_nn_batchnorm_properties(const zun_nn_batchnorm_properties&) = default;
    zun_nn_batchnorm_properties& operator=(const zun_nn_batchnorm_properties&) = default;
    ~zun_nn_batchnorm_properties() override;

    int serialize(std::ostream& stream) override;
    int deserialize(std::istream& stream, unsigned version) override;
    zun_nn_batchnorm_properties* clone() const override;

    float& epsilon() { return mEpsilon; }
    const float& epsilon() const { return mEpsilon; }

private:
    float mEpsilon = 1e-5f;
};

#endif
