#ifndef ZUN_NN_SOFTMAX_PROPERTIES_H
#define ZUN_NN_SOFTMAX_PROPERTIES_H

#include <cstdint>

#include "ir/zun_nn_properties.h"
#include "ir/zun_nn_softmax_io_requant.h"

// The parameters of SOFTMAX and LOGSOFTMAX: the input scaling beta, the axis
// (negative counts from the last dimension), the fixed-point requantization of
// input and output on the accelerator, and a scalar multiplier fused into the
// node. Record in graph files (36 bytes): float32 beta, int32 axis, input
// requant (uint32 scale, int32 shift, int32 offset), output requant likewise,
// float32 fused_mul_scalar.
//
// A new record has beta 1, axis -1, identity requantizations and multiplier 1.
class zun_nn_softmax_properties : public zun_nn_properties {
public:
    zun_nn_softmax_properties() = default;
    zun_nn_softmax_properties(const zun_nn_softmax_properties&) = default;
    zun_nn_softmax_properties& operator=(const zun_nn_softmax_properties&) = default;
    ~zun_nn_softmax_properties() override;

    int serialize(std::ostream& stream) override;
    int deserialize(std::istream& stream, unsigned version) override;
    zun_nn_softmax_properties* clone() const override;

    float& beta() { return mBeta; }
    const float& beta() const { return mBeta; }
    int32_t& axis() { return mAxis; }
    const int32_t& axis() const { return mAxis; }
    zun_nn_softmax_io_requant& input_requant() { return mInputRequant; }
    const zun_nn_softmax_io_requant& input_requant() const { return mInputRequant; }
    zun_nn_softmax_io_requant& output_requant() { return mOutputRequant; }
    const zun_nn_softmax_io_requant& output_requant() const { return mOutputRequant; }
    float& fused_mul_scalar() { return mFusedMulScalar; }
    const float& fused_mul_scalar() const { return mFusedMulScalar; }

private:
    float mBeta = 1.0f;
    int32_t mAxis = -1;
    zun_nn_softmax_io_requant mInputRequant;
    zun_nn_softmax_io_requant mOutputRequant;
    float mFusedMulScalar = 1.0f;
};

#endif
