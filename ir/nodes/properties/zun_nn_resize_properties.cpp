/*
 * Streams the resize attributes field by field, with two small templates carrying the enumerations
 * through uint32 values. The reader mirrors the writer exactly, because a field is known only by
 * its position. Nothing is validated here.
 */
#include "ir/nodes/properties/zun_nn_resize_properties.h"

#include <new>

#include "ir/zun_nn_serializer_util.h"

using util = zun_nn_serializer_util;

namespace {

// The four enumerations travel as uint32 values.
template <typename E>
int write_enum(std::ostream& stream, E value) {
    // The cast fixes the stored width at four bytes, whichever of the enumerations is passed.
    return util::serialize(stream, static_cast<uint32_t>(value));
}

// Reads into a plain uint32 first and casts afterwards, so a number without an enumerator is kept
// and written back unchanged.
template <typename E>
int read_enum(std::istream& stream, E& value) {
    uint32_t stored = static_cast<uint32_t>(value);
    const int status = util::deserialize(stream, stored);
    value = static_cast<E>(stored);
    return status;
}

}  // namespace

zun_nn_resize_properties::~zun_nn_resize_properties() = default;

int zun_nn_resize_properties::serialize(std::ostream& stream) {
    // Widened by hand: a bool passed directly, as other records do, would take one byte instead of
    // four.
    int status = util::serialize(stream, static_cast<uint32_t>(mAntialias ? 1 : 0));
    status |= util::serialize(stream, mAxes);
    status |= util::serialize(stream, mCubicCoeffA);
    status |= util::serialize(stream, mExcludeOutside);
    status |= util::serialize(stream, mExtrapolationValue);
    status |= write_enum(stream, mCoordinateTransformationMode);
    status |= write_enum(stream, mKeepAspectRatioPolicy);
    status |= write_enum(stream, mMode);
    status |= write_enum(stream, mNearestMode);
    return status;
}

int zun_nn_resize_properties::deserialize(std::istream& stream, unsigned /*version*/) {
    uint32_t antialias = mAntialias ? 1 : 0;
    int status = util::deserialize(stream, antialias);
    // A stored 2 becomes true here and is written back as 1.
    mAntialias = antialias != 0;
    status |= util::deserialize(stream, mAxes);
    status |= util::deserialize(stream, mCubicCoeffA);
    status |= util::deserialize(stream, mExcludeOutside);
    status |= util::deserialize(stream, mExtrapolationValue);
    // These four values have the same width, so exchanging two of the reads would give no error,
    // only swapped settings.
    status |= read_enum(stream, mCoordinateTransformationMode);
    status |= read_enum(stream, mKeepAspectRatioPolicy);
    status |= read_enum(stream, mMode);
    status |= read_enum(stream, mNearestMode);
    return status;
}

zun_nn_resize_properties* zun_nn_resize_properties::clone() const {
    return new (std::nothrow) zun_nn_resize_properties(*this);
}
