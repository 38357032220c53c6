#ifndef ZUN_NN_RESIZE_PROPERTIES_H
#define ZUN_NN_RESIZE_PROPERTIES_H

#include <cstdint>
#include <utility>

#include "ir/zun_nn_properties.h"
#include "ir/zun_nn_tensor_shape.h"

// How output coordinates map back onto the input. 0 and 1 are the two
// half-pixel rules, the only ones the system lowers; the host adaptor writes
// 3 for align corners. Other values are carried as they are.
enum zun_nn_resize_transformation_mode : uint32_t {
    ZUN_NN_RESIZE_HALF_PIXEL = 0,
    ZUN_NN_RESIZE_PYTORCH_HALF_PIXEL = 1,
    ZUN_NN_RESIZE_ALIGN_CORNERS = 3,
};

// 0 stretches the input onto the requested size; other values are carried.
enum zun_nn_resize_keep_aspect_ratio_policy : uint32_t {
    ZUN_NN_RESIZE_STRETCH = 0,
};

// Interpolation; 1 is bilinear, the only one the system lowers.
enum zun_nn_resize_mode : uint32_t {
    ZUN_NN_RESIZE_MODE_NEAREST = 0,
    ZUN_NN_RESIZE_MODE_BILINEAR = 1,
};

// Rounding of nearest-neighbour positions; carried for the host, not read.
enum zun_nn_resize_nearest_mode : uint32_t {
    ZUN_NN_RESIZE_NEAREST_MODE_DEFAULT = 0,
};

// Attributes of a RESIZE_BILINEAR / RESIZE_NEAREST_NEIGHBOR node. Only the
// transformation mode, the mode, the aspect-ratio policy and antialias are
// interpreted (by the support test of zun_nn_node_resize); the rest is
// carried for the host and the graph file.
//
// Record in graph files, every version alike:
//   uint32 antialias (0 or 1; any non-zero value reads as true),
//   uint32 count + count x int32 axes, float32 cubic_coeff_a,
//   int32 exclude_outside, float32 extrapolation_value,
//   uint32 coordinate_transformation_mode, uint32 keep_aspect_ratio_policy,
//   uint32 mode, uint32 nearest_mode
class zun_nn_resize_properties : public zun_nn_properties {
public:
    zun_nn_resize_properties() = default;
    zun_nn_resize_properties(const zun_nn_resize_properties&) = default;
    zun_nn_resize_properties& operator=(const zun_nn_resize_properties&) = default;
    ~zun_nn_resize_properties() override;

    // Both directions give the OR of the primitive statuses (0, or 3).
    int serialize(std::ostream& stream) override;
    int deserialize(std::istream& stream, unsigned version) override;
    zun_nn_resize_properties* clone() const override;

    void set_antialias(bool antialias) { mAntialias = antialias; }
    bool get_antialias() const { return mAntialias; }
    void set_axes(zun_nn_tensor_shape axes) { mAxes = std::move(axes); }
    zun_nn_tensor_shape get_axes() const { return mAxes; }
    // The two float fields are set from whole numbers.
    void set_cubic_coeff_a(int value) { mCubicCoeffA = static_cast<float>(value); }
    float get_cubic_coeff_a() const { return mCubicCoeffA; }
    void set_exclude_outside(int value) { mExcludeOutside = value; }
    int get_exclude_outside() const { return mExcludeOutside; }
    void set_extrapolation_value(int value) { mExtrapolationValue = static_cast<float>(value); }
    float get_extrapolation_value() const { return mExtrapolationValue; }
    void set_coordinate_transformation_mode(zun_nn_resize_transformation_mode mode) {
        mCoordinateTransformationMode = mode;
    }
    zun_nn_resize_transformation_mode get_coordinate_transformation_mode() const {
        return mCoordinateTransformationMode;
    }
    void set_keep_aspect_ratio_policy(zun_nn_resize_keep_aspect_ratio_policy policy) {
        mKeepAspectRatioPolicy = policy;
    }
    zun_nn_resize_keep_aspect_ratio_policy get_keep_aspect_ratio_policy() const { return mKeepAspectRatioPolicy; }
    void set_mode(zun_nn_resize_mode mode) { mMode = mode; }
    zun_nn_resize_mode get_mode() const { return mMode; }
    void set_nearest_mode(zun_nn_resize_nearest_mode mode) { mNearestMode = mode; }
    zun_nn_resize_nearest_mode get_nearest_mode() const { return mNearestMode; }

private:
    bool mAntialias = false;
    zun_nn_tensor_shape mAxes{0, 1, 2, 3};
    float mCubicCoeffA = -0.75f;
    int32_t mExcludeOutside = 0;
    float mExtrapolationValue = 0.0f;
    zun_nn_resize_transformation_mode mCoordinateTransformationMode = ZUN_NN_RESIZE_HALF_PIXEL;
    zun_nn_resize_keep_aspect_ratio_policy mKeepAspectRatioPolicy = ZUN_NN_RESIZE_STRETCH;
    zun_nn_resize_mode mMode = ZUN_NN_RESIZE_MODE_NEAREST;
    zun_nn_resize_nearest_mode mNearestMode = ZUN_NN_RESIZE_NEAREST_MODE_DEFAULT;
};

#endif
