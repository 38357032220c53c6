/*
 * Writes a padding record field by field and reads it back in the same order. Nothing written here
 * names a field, so both methods must change together. Statuses are OR-ed, so an early failure
 * still shows in the result.
 */
#include "ir/zun_nn_padding.h"

#include <limits>

#include "ir/zun_nn_serializer_util.h"
#include "ir/zun_nn_status.h"

using util = zun_nn_serializer_util;

int zun_nn_padding::serialize(std::ostream& stream) const {
    // The count is stored in 32 bits; refusing a longer list before the first write leaves the
    // stream untouched.
    if (pads.size() > std::numeric_limits<uint32_t>::max()) {
        return ZUN_NN_ERR_INVALID;
    }
    int status = util::serialize(stream, static_cast<uint32_t>(type));
    status |= util::serialize(stream, value);
    status |= util::serialize(stream, static_cast<uint32_t>(mode));
    status |= util::serialize(stream, static_cast<uint32_t>(pads.size()));
    for (const auto& pad : pads) {
        status |= util::serialize(stream, pad.first);
        status |= util::serialize(stream, pad.second);
        if (status != ZUN_NN_SUCCESS) {
            break;
        }
    }
    return status;
}

int zun_nn_padding::deserialize(std::istream& stream) {
    uint32_t stored_type = static_cast<uint32_t>(type);
    uint32_t stored_mode = static_cast<uint32_t>(mode);
    uint32_t count = 0;
    int status = util::deserialize(stream, stored_type);
    type = static_cast<zun_nn_padding_type>(stored_type);
    status |= util::deserialize(stream, value);
    status |= util::deserialize(stream, stored_mode);
    mode = static_cast<int32_t>(stored_mode);
    status |= util::deserialize(stream, count);
    // Cleared before the status check, so a failed header leaves no pairs from an earlier value.
    pads.clear();
    if (status != ZUN_NN_SUCCESS) {
        return status;
    }
    // The count comes from the file: pairs are appended as they arrive, so a
    // count that runs past the end costs no more memory than the bytes read.
    for (uint32_t i = 0; i < count; ++i) {
        std::pair<int32_t, int32_t> pad{0, 0};
        status |= util::deserialize(stream, pad.first);
        status |= util::deserialize(stream, pad.second);
        if (status != ZUN_NN_SUCCESS) {
            // Leaving before the append drops a half-read pair: with a count of 3 and bytes for
            // one and a half pairs, the list ends with one.
            break;
        }
        pads.push_back(pad);
    }
    return status;
}

bool zun_nn_padding::operator==(const zun_nn_padding& other) const {
    return type == other.type && value == other.value && mode == other.mode && pads == other.pads;
}
