#ifndef ZUN_NN_GEMM_PROPERTIES_H
#define ZUN_NN_GEMM_PROPERTIES_H

#include "ir/zun_nn_properties.h"

// Attributes of GEMM, Y = alpha * op(A) * op(B) + beta * C: whether A
// (input 0) and B (input 1) are given transposed, and the two scales. The
// fused GEMM record extends this one.
//
// Record in graph files, every version alike:
//   uint8 transA, uint8 transB, float32 alpha, float32 beta
class zun_nn_gemm_properties : public zun_nn_properties {
public:
    zun_nn_gemm_properties() = default;
    zun_nn_gemm_properties(const zun_nn_gemm_properties&) = default;
    zun_nn_gemm_properties& operator=(const zun_nn_gemm_properties&) = default;
    ~zun_nn_gemm_properties() override;

    int serialize(std::ostream& stream) override;
    int deserialize(std::istream& stream, unsigned version) override;
    zun_nn_gemm_properties* clone() const override;

    bool& transA() { return mTransA; }
    const bool& transA() const { return mTransA; }
    bool& transB() { return mTransB; }
    const bool& transB() const { return mTransB; }
    float& alpha() { return mAlpha; }
    const float& alpha() const { return mAlpha; }
    float& beta() { return mBeta; }
    const float& beta() const { return mBeta; }

private:
    bool mTransA = false;
    bool mTransB = false;
    float mAlpha = 1.0f;
    float mBeta = 1.0f;
};

#endif
