/*
 * Streams the attributes of a recurrent layer and copies the record. Numbers and flags go through
 * the stream helpers directly, while the activation list passes through a temporary int32 list in
 * both directions. The read order must follow the write order, lists included, because each list's
 * count decides where the next field starts.
 */
#include "ir/nodes/properties/zun_nn_rnn_properties.h"

#include <new>

#include "ir/zun_nn_serializer_util.h"

using util = zun_nn_serializer_util;

zun_nn_rnn_properties::~zun_nn_rnn_properties() = default;

int zun_nn_rnn_properties::serialize(std::ostream& stream) {
    // The activations are stored as their enumeration values.
    const std::vector<int32_t> activations(mActivations.begin(), mActivations.end());
    // With all three lists empty the record takes 30 bytes: four 4-byte values, three 4-byte
    // counts and two 1-byte flags. Two activations add 8 more.
    int status = util::serialize(stream, mDirection);
    status |= util::serialize(stream, mCellClip);
    status |= util::serialize(stream, mProjClip);
    status |= util::serialize(stream, mHiddenSize);
    status |= util::serialize(stream, activations);
    status |= util::serialize(stream, mActivationAlpha);
    status |= util::serialize(stream, mActivationBeta);
    status |= util::serialize(stream, mInputForget);
    status |= util::serialize(stream, mLinearBeforeReset);
    return status;
}

int zun_nn_rnn_properties::deserialize(std::istream& stream, unsigned /*version*/) {
    std::vector<int32_t> activations;
    int status = util::deserialize(stream, mDirection);
    status |= util::deserialize(stream, mCellClip);
    status |= util::deserialize(stream, mProjClip);
    status |= util::deserialize(stream, mHiddenSize);
    status |= util::deserialize(stream, activations);
    // Any int32 is a value of the enumeration's fixed underlying type; the
    // lowering targets judge which ones they support.
    mActivations.assign(activations.size(), ZUN_NN_ACT_NONE);
    // Element i of the file stays element i of the record; the assign above has already dropped
    // the old entries and set the length.
    for (size_t i = 0; i < activations.size(); ++i) {
        mActivations[i] = static_cast<zun_nn_fused_activation>(activations[i]);
    }
    // Alpha comes before beta; both lists have the same layout, so a swap would go unnoticed by
    // the status.
    status |= util::deserialize(stream, mActivationAlpha);
    status |= util::deserialize(stream, mActivationBeta);
    status |= util::deserialize(stream, mInputForget);
    status |= util::deserialize(stream, mLinearBeforeReset);
    return status;
}

zun_nn_rnn_properties* zun_nn_rnn_properties::clone() const {
    return new (std::nothrow) zun_nn_rnn_properties(*this);
}
