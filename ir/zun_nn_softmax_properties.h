#ifndef ZUN_NN_SOFTMAX_PROPERTIES_H
#define ZUN_NN_SOFTMAX_PROPERTIES_H

#include <cstdint>
#include <string>

#include "ir/zun_nn_properties.h"
#include "ir/zun_nn_softmax_io_requant.h"

// The parameters of SOFTMAX and LOGSOFTMAX: the input scaling beta, the axis
// (negative counts from the last dimension), the fixed-point requantization of
// input and output on the accelerator, and a scalar multiplier fused into the
// node. Record in graph files (36 bytes): float32 beta, int32 axis, input
// requant (uint32 scale, int32 shift, int32 offset), output requant likewise,
// float32 fused_mul_scalar.
//
// The op computes softmax(scaling() x x): beta and the fused scalar both
// multiply the input. The accelerator set-up moves beta into the fused scalar
// (beta 1 afterwards), where its input conversion carries it.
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

    // beta x fused_mul_scalar: what the op multiplies its input by.
    float scaling() const { return mBeta * mFusedMulScalar; }
    // "beta (key 1) <value>": how a refusal names the host's beta.
    static std::string beta_text(float beta);
    // The rule a layer without a field for beta breaks: "beta (key 1)
    // <value> given; the <layer> layer has no field for it, so it computes
    // only beta 1".
    static std::string beta_without_field(float beta, const std::string& layer);

private:
    float mBeta = 1.0f;
    int32_t mAxis = -1;
    zun_nn_softmax_io_requant mInputRequant;
    zun_nn_softmax_io_requant mOutputRequant;
    float mFusedMulScalar = 1.0f;
};

#endif
