#include "ir/zun_nn_clamp_properties.h"

#include <limits>
#include <new>

#include "ir/zun_nn_serializer_util.h"
#include "ir/zun_nn_status.h"

using util = zun_nn_serializer_util;

// The quantization record is the same one a tensor record carries. Until the
// graph-format primitives offer it, it is written and read here.
namespace {

int write_encoding(std::ostream& stream, const zun_nn_quant_tf& encoding) {
    int status = util::serialize(stream, encoding.offset);
    status |= util::serialize(stream, encoding.scale);
    status |= util::serialize(stream, encoding.qmin);
    status |= util::serialize(stream, encoding.qmax);
    status |= util::serialize(stream, encoding.fmin);
    status |= util::serialize(stream, encoding.fmax);
    return status;
}

int read_encoding(std::istream& stream, zun_nn_quant_tf& encoding) {
    int status = util::deserialize(stream, encoding.offset);
    status |= util::deserialize(stream, encoding.scale);
    status |= util::deserialize(stream, encoding.qmin);
    status |= util::deserialize(stream, encoding.qmax);
    status |= util::deserialize(stream, encoding.fmin);
    status |= util::deserialize(stream, encoding.fmax);
    return status;
}

int write_quant(std::ostream& stream, const zun_nn_quant& quant) {
    if (quant.channel_encodings.size() > std::numeric_limits<uint32_t>::max()) {
        return ZUN_NN_ERR_INVALID;
    }
    int status = util::serialize(stream, static_cast<uint32_t>(quant.type));
    status |= util::serialize(stream, static_cast<uint8_t>(quant.is_signed ? 1 : 0));
    status |= util::serialize(stream, static_cast<uint8_t>(quant.per_channel ? 1 : 0));
    status |= write_encoding(stream, quant.encoding);
    status |= util::serialize(stream, static_cast<uint32_t>(quant.channel_encodings.size()));
    for (const zun_nn_quant_tf& encoding : quant.channel_encodings) {
        status |= write_encoding(stream, encoding);
        if (status != ZUN_NN_SUCCESS) {
            return status;
        }
    }
    if (quant.per_channel) {
        status |= util::serialize(stream, quant.axis);
    }
    return status;
}

int read_quant(std::istream& stream, zun_nn_quant& quant) {
    uint32_t type = static_cast<uint32_t>(quant.type);
    uint8_t is_signed = quant.is_signed ? 1 : 0;
    uint8_t per_channel = quant.per_channel ? 1 : 0;
    uint32_t count = 0;
    int status = util::deserialize(stream, type);
    status |= util::deserialize(stream, is_signed);
    status |= util::deserialize(stream, per_channel);
    status |= read_encoding(stream, quant.encoding);
    quant.type = static_cast<zun_nn_quant_type>(type);
    quant.is_signed = is_signed != 0;
    quant.per_channel = per_channel != 0;
    status |= util::deserialize(stream, count);
    quant.channel_encodings.clear();
    if (status != ZUN_NN_SUCCESS) {
        return status;
    }
    // The count comes from the file: encodings are appended as they arrive,
    // so a count that runs past the end allocates no more than was read.
    for (uint32_t i = 0; i < count; ++i) {
        zun_nn_quant_tf encoding;
        ZUN_RETURN_IF_ERROR(read_encoding(stream, encoding));
        quant.channel_encodings.push_back(encoding);
    }
    if (quant.per_channel) {
        return util::deserialize(stream, quant.axis);
    }
    quant.axis = -1;
    return ZUN_NN_SUCCESS;
}

}  // namespace

zun_nn_clamp_properties::~zun_nn_clamp_properties() = default;

int zun_nn_clamp_properties::serialize(std::ostream& stream) {
    return write_quant(stream, mQuantization);
}

int zun_nn_clamp_properties::deserialize(std::istream& stream, unsigned /*version*/) {
    zun_nn_quant quant;
    const int status = read_quant(stream, quant);
    mQuantization = quant;
    return status;
}

zun_nn_clamp_properties* zun_nn_clamp_properties::clone() const {
    return new (std::nothrow) zun_nn_clamp_properties(*this);
}
