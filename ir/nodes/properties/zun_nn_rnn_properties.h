#ifndef ZUN_NN_RNN_PROPERTIES_H
#define ZUN_NN_RNN_PROPERTIES_H

#include <cstdint>
#include <vector>

#include "ir/zun_nn_enums.h"
#include "ir/zun_nn_properties.h"

// Direction of a recurrent layer, the value of zun_nn_rnn_properties::direction.
enum zun_nn_rnn_direction : int32_t {
    ZUN_NN_RNN_FORWARD = 0,
    ZUN_NN_RNN_REVERSE = 1,
    ZUN_NN_RNN_BIDIRECTIONAL = 2,
};

// Attributes of an RNN, GRU or LSTM node (and of their accelerator forms). The
// node's shape rules do not read them: the hidden size used for shapes comes
// from the weight. The bidirectional split, the lowering targets, the fitting
// transforms and the offload checks read and set the fields directly; the
// record does no validation.
//
// Record in graph files (no version gate):
//   int32 direction, float32 cell_clip, float32 proj_clip, int32 hidden_size,
//   uint32 n + n int32 activations, uint32 n + n float32 activation_alpha,
//   uint32 n + n float32 activation_beta, uint8 input_forget,
//   uint8 linear_before_reset.
//
// A new record is forward, has empty lists, zero clips and hidden size and
// both flags off; creators set every field before use.
class zun_nn_rnn_properties : public zun_nn_properties {
public:
    zun_nn_rnn_properties() = default;
    zun_nn_rnn_properties(const zun_nn_rnn_properties&) = default;
    zun_nn_rnn_properties& operator=(const zun_nn_rnn_properties&) = default;
    ~zun_nn_rnn_properties() override;

    // Both directions give the OR of the primitive statuses (0, or 3 on a
    // stream failure).
    int serialize(std::ostream& stream) override;
    int deserialize(std::istream& stream, unsigned version) override;
    zun_nn_rnn_properties* clone() const override;

    int32_t& direction() { return mDirection; }
    const int32_t& direction() const { return mDirection; }
    float& cell_clip() { return mCellClip; }
    const float& cell_clip() const { return mCellClip; }
    float& proj_clip() { return mProjClip; }
    const float& proj_clip() const { return mProjClip; }
    int32_t& hidden_size() { return mHiddenSize; }
    const int32_t& hidden_size() const { return mHiddenSize; }
    std::vector<zun_nn_fused_activation>& activations() { return mActivations; }
    const std::vector<zun_nn_fused_activation>& activations() const { return mActivations; }
    std::vector<float>& activation_alpha() { return mActivationAlpha; }
    const std::vector<float>& activation_alpha() const { return mActivationAlpha; }
    std::vector<float>& activation_beta() { return mActivationBeta; }
    const std::vector<float>& activation_beta() const { return mActivationBeta; }
    bool& input_forget() { return mInputForget; }
    const bool& input_forget() const { return mInputForget; }
    bool& linear_before_reset() { return mLinearBeforeReset; }
    const bool& linear_before_reset() const { return mLinearBeforeReset; }

private:
    int32_t mDirection = ZUN_NN_RNN_FORWARD;
    float mCellClip = 0.0f;
    float mProjClip = 0.0f;
    int32_t mHiddenSize = 0;
    std::vector<zun_nn_fused_activation> mActivations;
    std::vector<float> mActivationAlpha;
    std::vector<float> mActivationBeta;
    bool mInputForget = false;
    bool mLinearBeforeReset = false;
};

#endif
