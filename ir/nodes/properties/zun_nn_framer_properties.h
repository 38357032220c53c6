#ifndef ZUN_NN_FRAMER_PROPERTIES_H
#define ZUN_NN_FRAMER_PROPERTIES_H

#include <cstdint>

#include "ir/zun_nn_properties.h"

// Attributes of a FRAMER node: the frame width that the framed (singleton)
// input dimension takes, whether frames are laid out in the last dimension
// instead, the index of the framed dimension, and the frame step, padding and
// block mode that only the lowering and the flow-control transform read.
//
// A new record holds zeros everywhere; creators set what they need.
//
// Record in graph files (its order differs from the declaration order):
//   int32 width, uint8 transpose, int32 stride, int32 block_mode,
//   int32 frame_pad, int32 dim_index (read only from records above version
//   205; older ones leave the field as it was).
class zun_nn_framer_properties : public zun_nn_properties {
public:
    // Processing mode; the flow-control transform switches a framer to 1.
    enum zun_nn_framer_block_mode : int32_t {
        ZUN_NN_FRAMER_BLOCK_MODE_0 = 0,
        ZUN_NN_FRAMER_BLOCK_MODE_1 = 1,
        ZUN_NN_FRAMER_BLOCK_MODE_2 = 2,
    };

    // The last record version without dim_index.
    static constexpr unsigned LAST_VERSION_WITHOUT_DIM_INDEX = 205;

    zun_nn_framer_properties() = default;
    zun_nn_framer_properties(const zun_nn_framer_properties&) = default;
    zun_nn_framer_properties& operator=(const zun_nn_framer_properties&) = default;
    ~zun_nn_framer_properties() override;

    // Both directions give the OR of the primitive statuses (0, or 3).
    int serialize(std::ostream& stream) override;
    int deserialize(std::istream& stream, unsigned version) override;
    zun_nn_framer_properties* clone() const override;

    int32_t& width() { return mWidth; }
    int32_t width() const { return mWidth; }
    bool& transpose() { return mTranspose; }
    bool transpose() const { return mTranspose; }
    int32_t& stride() { return mStride; }
    int32_t stride() const { return mStride; }
    int32_t& frame_pad() { return mFramePad; }
    int32_t frame_pad() const { return mFramePad; }
    int32_t& dim_index() { return mDimIndex; }
    int32_t dim_index() const { return mDimIndex; }
    zun_nn_framer_block_mode& block_mode() { return mBlockMode; }
    zun_nn_framer_block_mode block_mode() const { return mBlockMode; }

private:
    int32_t mWidth = 0;
    bool mTranspose = false;
    int32_t mStride = 0;
    int32_t mFramePad = 0;
    int32_t mDimIndex = 0;
    zun_nn_framer_block_mode mBlockMode = ZUN_NN_FRAMER_BLOCK_MODE_0;
};

#endif
