#ifndef ZUN_NN_POSTPROCESS_PROPERTIES_H
#define ZUN_NN_POSTPROCESS_PROPERTIES_H

#include <cstdint>
#include <istream>
#include <ostream>

#include "ir/zun_nn_enums.h"
#include "ir/zun_nn_float_range.h"
#include "ir/zun_nn_tensor_shape.h"

// What follows the main computation of a fused operator: a fused batch norm,
// a fused activation, a fused pooling, clipping, and the fixed-point scales
// and shifts between them. Not a property record by itself: the fused
// super-operator records and the layer-norm record derive from it next to
// zun_nn_properties, and their own serialize/deserialize call this class's
// to write and read this block.
//
// Record written (always the newest layout):
//   bool fused_bn, uint32 fused_pooling_type, list of int32 fused_pooling_shape,
//   float32 clip min, float32 clip max, uint8 batch_norm_shift,
//   uint32 fused_activation, float32 post_cu_accum_scale,
//   float32 post_bn_accum_scale, float32 post_act_accum_scale,
//   uint8 cu_out_r_shift.
//
// Record read, by the node record's version (fused_bn always first):
//   204 and above  the full layout
//   202, 203       the full layout without cu_out_r_shift
//   201            pooling type, pooling shape, clip min, clip max,
//                  batch-norm shift, one float32 into post_bn_accum_scale
//   below 201      pooling shape, clip min, clip max
// Fields a layout does not hold keep their values, except the fused pooling
// type and fused activation, which become NOP and NONE.
class zun_nn_postprocess_properties {
public:
    zun_nn_postprocess_properties() = default;
    zun_nn_postprocess_properties(const zun_nn_postprocess_properties&) = default;
    zun_nn_postprocess_properties& operator=(const zun_nn_postprocess_properties&) = default;
    virtual ~zun_nn_postprocess_properties();

    // Every setter stores its argument and returns ZUN_NN_SUCCESS.
    virtual int set_fused_bn(bool fused_bn);
    virtual bool get_fused_bn() const;
    virtual int set_batch_norm_shift(uint8_t shift);
    virtual uint8_t get_batch_norm_shift() const;
    virtual int set_fused_activation(zun_nn_fused_activation activation);
    virtual zun_nn_fused_activation get_fused_activation() const;
    virtual int set_post_cu_accum_scale(float scale);
    virtual float get_post_cu_accum_scale() const;
    virtual int set_post_bn_accum_scale(float scale);
    virtual float get_post_bn_accum_scale() const;
    virtual int set_post_act_accum_scale(float scale);
    virtual float get_post_act_accum_scale() const;
    virtual int set_fused_pooling_shape(const zun_nn_tensor_shape& shape);
    virtual const zun_nn_tensor_shape& get_fused_pooling_shape() const;
    virtual int set_fused_pooling_type(zun_nn_op_type type);
    virtual zun_nn_op_type get_fused_pooling_type() const;
    virtual int set_clip_range(zun_nn_float_range range);
    virtual const zun_nn_float_range& get_clip_range() const;
    virtual int set_cu_out_r_shift(uint8_t shift);
    virtual uint8_t get_cu_out_r_shift() const;

    // The OR of the primitive statuses (0, 3, 5).
    virtual int serialize(std::ostream& stream);
    virtual int deserialize(std::istream& stream, unsigned version);

private:
    bool mFusedBn = false;
    uint8_t mBatchNormShift = 0;
    float mPostCuAccumScale = 1.0f;
    float mPostBnAccumScale = 1.0f;
    float mPostActAccumScale = 1.0f;
    zun_nn_tensor_shape mFusedPoolingShape{0, 0};
    zun_nn_op_type mFusedPoolingType = NOP;
    zun_nn_float_range mClipRange;
    zun_nn_fused_activation mFusedActivation = ZUN_NN_ACT_NONE;
    uint8_t mCuOutRShift = 0;
};

#endif
