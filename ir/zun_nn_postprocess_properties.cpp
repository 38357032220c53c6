/*
 * Keeps the settings of the steps fused behind an operator and streams them as one block. The
 * setters and getters just store and return fields. Writing puts out the fields in one fixed
 * order; reading turns the version into flags through layout_of, then takes the fields in that
 * same order, skipping groups whose flag is off. Nothing in the block names a field, so a change
 * of order on one side must be made on the other.
 */
#include "ir/zun_nn_postprocess_properties.h"

#include "ir/zun_nn_serializer_util.h"
#include "ir/zun_nn_status.h"

using util = zun_nn_serializer_util;

zun_nn_postprocess_properties::~zun_nn_postprocess_properties() = default;

int zun_nn_postprocess_properties::set_fused_bn(bool fused_bn) {
    mFusedBn = fused_bn;
    return ZUN_NN_SUCCESS;
}
bool zun_nn_postprocess_properties::get_fused_bn() const { return mFusedBn; }

int zun_nn_postprocess_properties::set_batch_norm_shift(uint8_t shift) {
    mBatchNormShift = shift;
    return ZUN_NN_SUCCESS;
}
uint8_t zun_nn_postprocess_properties::get_batch_norm_shift() const { return mBatchNormShift; }

int zun_nn_postprocess_properties::set_fused_activation(zun_nn_fused_activation activation) {
    mFusedActivation = activation;
    return ZUN_NN_SUCCESS;
}
zun_nn_fused_activation zun_nn_postprocess_properties::get_fused_activation() const {
    return mFusedActivation;
}

int zun_nn_postprocess_properties::set_post_cu_accum_scale(float scale) {
    mPostCuAccumScale = scale;
    return ZUN_NN_SUCCESS;
}
float zun_nn_postprocess_properties::get_post_cu_accum_scale() const { return mPostCuAccumScale; }

int zun_nn_postprocess_properties::set_post_bn_accum_scale(float scale) {
    mPostBnAccumScale = scale;
    return ZUN_NN_SUCCESS;
}
float zun_nn_postprocess_properties::get_post_bn_accum_scale() const { return mPostBnAccumScale; }

int zun_nn_postprocess_properties::set_post_act_accum_scale(float scale) {
    mPostActAccumScale = scale;
    return ZUN_NN_SUCCESS;
}
float zun_nn_postprocess_properties::get_post_act_accum_scale() const { return mPostActAccumScale; }

int zun_nn_postprocess_properties::set_fused_pooling_shape(const zun_nn_tensor_shape& shape) {
    mFusedPoolingShape = shape;
    return ZUN_NN_SUCCESS;
}
// The reference is to the member itself, so a later set_fused_pooling_shape or deserialize shows
// through it.
const zun_nn_tensor_shape& zun_nn_postprocess_properties::get_fused_pooling_shape() const {
    return mFusedPoolingShape;
}

int zun_nn_postprocess_properties::set_fused_pooling_type(zun_nn_op_type type) {
    mFusedPoolingType = type;
    return ZUN_NN_SUCCESS;
}
zun_nn_op_type zun_nn_postprocess_properties::get_fused_pooling_type() const {
    return mFusedPoolingType;
}

int zun_nn_postprocess_properties::set_clip_range(zun_nn_float_range range) {
    mClipRange = range;
    return ZUN_NN_SUCCESS;
}
const zun_nn_float_range& zun_nn_postprocess_properties::get_clip_range() const {
    return mClipRange;
}

int zun_nn_postprocess_properties::set_cu_out_r_shift(uint8_t shift) {
    mCuOutRShift = shift;
    return ZUN_NN_SUCCESS;
}
uint8_t zun_nn_postprocess_properties::get_cu_out_r_shift() const { return mCuOutRShift; }

int zun_nn_postprocess_properties::serialize(std::ostream& stream) {
    // A failed write does not stop the later ones; the OR keeps its status. A field added here
    // needs its own flag in postprocess_layout and a higher threshold in layout_of, or records of
    // existing versions would be misread.
    int status = util::serialize(stream, mFusedBn);
    status |= util::serialize(stream, static_cast<uint32_t>(mFusedPoolingType));
    status |= util::serialize(stream, mFusedPoolingShape);
    status |= util::serialize(stream, mClipRange.min);
    status |= util::serialize(stream, mClipRange.max);
    status |= util::serialize(stream, mBatchNormShift);
    status |= util::serialize(stream, static_cast<uint32_t>(mFusedActivation));
    status |= util::serialize(stream, mPostCuAccumScale);
    status |= util::serialize(stream, mPostBnAccumScale);
    status |= util::serialize(stream, mPostActAccumScale);
    status |= util::serialize(stream, mCuOutRShift);
    return status;
}

namespace {

// Which optional parts of the block a record version holds. Versions from 202
// on hold every field but the last; 204 added cu_out_r_shift.
struct postprocess_layout {
    bool pooling_type;      // fused pooling type and batch-norm shift
    // Not set together with activation_scales, which also covers post_bn_accum_scale: with both
    // on, that scale would be read twice.
    bool bn_scale_only;     // one float32 for post_bn_accum_scale (201)
    bool activation_scales; // fused activation and the three accumulator scales
    bool cu_out_r_shift;
};

// Tested from the newest version down, so the first match wins: 203 fails the 204 test and gets
// the 202 layout, and a version above 204 is read as 204.
postprocess_layout layout_of(unsigned version) {
    if (version >= 204) return {true, false, true, true};
    if (version >= 202) return {true, false, true, false};
    if (version == 201) return {true, true, false, false};
    return {false, false, false, false};
}

}  // namespace

int zun_nn_postprocess_properties::deserialize(std::istream& stream, unsigned version) {
    const postprocess_layout layout = layout_of(version);
    int status = util::deserialize(stream, mFusedBn);
    if (layout.pooling_type) {
        uint32_t type = static_cast<uint32_t>(mFusedPoolingType);
        status |= util::deserialize(stream, type);
        mFusedPoolingType = static_cast<zun_nn_op_type>(type);
    } else {
        // Reset rather than kept, so an object that is read into again does not hold on to a
        // pooling type the record lacks.
        mFusedPoolingType = NOP;
    }
    status |= util::deserialize(stream, mFusedPoolingShape);
    status |= util::deserialize(stream, mClipRange.min);
    status |= util::deserialize(stream, mClipRange.max);
    // The shift shares the pooling type's flag but lies after the clip range in the stream, so the
    // flag is tested a second time here.
    if (layout.pooling_type) {
        status |= util::deserialize(stream, mBatchNormShift);
    }
    if (layout.activation_scales) {
        uint32_t activation = static_cast<uint32_t>(mFusedActivation);
        status |= util::deserialize(stream, activation);
        mFusedActivation = static_cast<zun_nn_fused_activation>(activation);
        status |= util::deserialize(stream, mPostCuAccumScale);
        status |= util::deserialize(stream, mPostBnAccumScale);
        status |= util::deserialize(stream, mPostActAccumScale);
    } else {
        mFusedActivation = ZUN_NN_ACT_NONE;
    }
    if (layout.bn_scale_only) {
        // For version 201 this float follows the batch-norm shift directly; the other two
        // accumulator scales keep what the object held.
        status |= util::deserialize(stream, mPostBnAccumScale);
    }
    if (layout.cu_out_r_shift) {
        status |= util::deserialize(stream, mCuOutRShift);
    }
    // After a failure the later reads were still tried, so with a nonzero status the fields may
    // mix old and new values.
    return status;
}
