#ifndef ZUN_NN_MULTI_SCALARS_H
#define ZUN_NN_MULTI_SCALARS_H

#include <vector>

// The scalar coefficients a builder attaches to an element-wise node; they
// end up in the node's record as its coefficient list. A plain value.
class zun_nn_multi_scalars {
public:
    zun_nn_multi_scalars() = default;
    explicit zun_nn_multi_scalars(std::vector<float> scalars);

    std::vector<float>& scalars() { return mScalars; }
    const std::vector<float>& scalars() const { return mScalars; }

private:
    std::vector<float> mScalars;
};

#endif
