#ifndef ZUN_NN_CLIP_PROPERTIES_H
#define ZUN_NN_CLIP_PROPERTIES_H

#include "ir/zun_nn_float_range.h"
#include "ir/zun_nn_properties.h"

// The range of a CLIP node. Record in graph files: a list of float32 holding
// two values, min then max. A new record has the range [0, 0]; its creator
// sets the real one.
class zun_nn_clip_properties : public zun_nn_properties {
public:
    zun_nn_clip_properties() = default;
    zun_nn_clip_properties(const zun_nn_clip_properties&) = default;
    zun_nn_clip_properties& operator=(const zun_nn_clip_properties&) = default;
    ~zun_nn_clip_properties() override;

    int serialize(std::ostream& stream) override;
    // Takes the first two values of the stored list as min and max. A list of
    // fewer than two values is refused with ZUN_NN_ERR_INVALID; the range is
    // left as it was whenever the read fails.
    int deserialize(std::istream& stream, unsigned version) override;
    zun_nn_clip_properties* clone() const override;

    zun_nn_float_range& clip_range() { return mClipRange; }
    const zun_nn_float_range& clip_range() const { return mClipRange; }

private:
    zun_nn_float_range mClipRange;
};

#endif
