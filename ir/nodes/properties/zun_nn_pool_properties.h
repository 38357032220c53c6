#ifndef ZUN_NN_POOL_PROPERTIES_H
#define ZUN_NN_POOL_PROPERTIES_H

#include "ir/nodes/properties/zun_nn_window_properties.h"
#include "ir/zun_nn_enums.h"
#include "ir/zun_nn_properties.h"

// Attributes of a pooling node (AVGPOOL, MAXPOOL, GLOBAL_AVERAGE_POOL) and,
// extended, of the fused pooling node: one stride, kernel and dilation entry
// and one (before, after) padding pair per spatial dimension, height first.
// The record only stores: the node validates what it reads.
//
// Record in graph files (every version reads the same layout):
//   window part       stride, kernel, dilation, padding
//                     (zun_nn_window_properties)
//   fused activation  uint32
//   include padding   uint8 (0 or 1)
//   ceil mode         uint8 (0 or 1)
class zun_nn_pool_properties : public zun_nn_properties, public zun_nn_window_properties {
public:
    zun_nn_pool_properties() = default;
    zun_nn_pool_properties(const zun_nn_pool_properties&) = default;
    zun_nn_pool_properties& operator=(const zun_nn_pool_properties&) = default;
    ~zun_nn_pool_properties() override;

    int serialize(std::ostream& stream) override;
    // Fields are read in the written order; the statuses are ORed. Values are
    // taken as stored.
    int deserialize(std::istream& stream, unsigned version) override;
    zun_nn_pool_properties* clone() const override;

    zun_nn_fused_activation& fused_activation() { return mFusedActivation; }
    const zun_nn_fused_activation& fused_activation() const { return mFusedActivation; }
    // Handed to the accelerator's average pooling; the reference kernel always
    // divides by the whole window.
    bool& include_padding() { return mIncludePadding; }
    const bool& include_padding() const { return mIncludePadding; }
    // Output extents rounded up instead of down.
    bool& ceil_mode() { return mCeilMode; }
    const bool& ceil_mode() const { return mCeilMode; }

private:
    zun_nn_fused_activation mFusedActivation = ZUN_NN_ACT_NONE;
    bool mIncludePadding = false;
    bool mCeilMode = false;
};

#endif
