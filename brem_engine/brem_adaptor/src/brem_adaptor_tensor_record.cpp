/*
 * Keeps a copy of what a tensor declares (data type, dimensions, quantization) and finds the first
 * point on which two such copies disagree. The constructor copies the arrays out of the tensor, so
 * a later comparison does not read the caller's memory. compare() goes from data type to shape to
 * quantization and stops at the first mismatch, which the helpers in the unnamed namespace turn
 * into a field name and two printable values. A difference with an empty field means that nothing
 * differed.
 */
#include "brem_engine/brem_adaptor/src/brem_adaptor_tensor_record.h"

#include <cstdio>

#include "brem_engine/brem_adaptor/src/brem_adaptor_helper.h"
#include "ir/zun_nn_refusal.h"

namespace {

using difference = brem_adaptor_tensor_record::difference;

// A code with no IR type is printed as hex, so 7 gives "code 0x7" and the refusal still shows what
// was passed.
std::string data_type_text(int32_t code) {
    const zun_nn_data_type type = brem_adaptor_helper::to_zun_dt(code);
    if (type == ZUN_NN_DATA_TYPE_NOT_SET) {
        char text[32];
        std::snprintf(text, sizeof(text), "code 0x%x", static_cast<unsigned>(code));
        return text;
    }
    return zun_nn_refusal::data_type_name(type);
}

// Two codes of one IR type (BOOL_8 and UINT_8) are told apart by their codes.
difference data_type_difference(int32_t mine, int32_t theirs) {
    // Two unequal codes that both map to ZUN_NN_DATA_TYPE_NOT_SET pass this test as well and are
    // printed as bare codes below.
    if (brem_adaptor_helper::to_zun_dt(mine) != brem_adaptor_helper::to_zun_dt(theirs)) {
        return {"data type", data_type_text(mine), data_type_text(theirs)};
    }
    char a[16];
    char b[16];
    std::snprintf(a, sizeof(a), "0x%x", static_cast<unsigned>(mine));
    std::snprintf(b, sizeof(b), "0x%x", static_cast<unsigned>(theirs));
    return {"data type", a, b};
}

std::string shape_text(const std::vector<uint32_t>& dims) {
    // Dimensions above the int32 range are refused before a record is kept.
    return zun_nn_refusal::shape_text(std::vector<int32_t>(dims.begin(), dims.end()));
}

const char* encoding_text(int32_t encoding) {
    switch (encoding) {
    case BREM_ADAPTOR_QUANTIZE_SCALE_OFFSET:
        return "per-tensor";
    case BREM_ADAPTOR_QUANTIZE_AXIS_SCALE_OFFSET:
        return "per-channel";
    default:
        return "none";
    }
}

// Scales that differ only beyond six digits are printed in full.
difference scale_difference(const std::string& field, float mine, float theirs) {
    char a[32];
    char b[32];
    std::snprintf(a, sizeof(a), "%g", static_cast<double>(mine));
    std::snprintf(b, sizeof(b), "%g", static_cast<double>(theirs));
    // For example, 0.1f and the next float up both print as "0.1" with %g, but as 0.100000001 and
    // 0.100000009 with %.9g. Nine significant digits are enough to tell any two unequal finite
    // floats apart.
    if (std::string(a) == b) {
        std::snprintf(a, sizeof(a), "%.9g", static_cast<double>(mine));
        std::snprintf(b, sizeof(b), "%.9g", static_cast<double>(theirs));
    }
    return {field, a, b};
}

difference int_difference(const std::string& field, int64_t mine, int64_t theirs) {
    return {field, std::to_string(mine), std::to_string(theirs)};
}

// Scale, offset and bitwidth of one encoding; `prefix` names the channel.
difference encoding_difference(const std::string& prefix, const BremAdaptor_ScaleOffset_t& mine,
                               const BremAdaptor_ScaleOffset_t& theirs) {
    // Compared as values: 0.0 and -0.0 are one scale.
    if (mine.scale != theirs.scale) {
        // The prefix carries its own trailing space, giving for example "quantization channel 3
        // scale".
        return scale_difference(prefix + "scale", mine.scale, theirs.scale);
    }
    if (mine.offset != theirs.offset) {
        return int_difference(prefix + "offset", mine.offset, theirs.offset);
    }
    if (mine.bitwidth != theirs.bitwidth) {
        return int_difference(prefix + "bitwidth", mine.bitwidth, theirs.bitwidth);
    }
    // The empty field tells the channel loop in compare() to go on to the next channel.
    return {};
}

} // namespace

brem_adaptor_tensor_record::brem_adaptor_tensor_record(const BremAdaptor_Tensor_t& tensor)
    : mDataType(tensor.dataType),
      mRawWithoutBytes(tensor.data.storageType == BREM_ADAPTOR_STORAGE_TYPE_RAW && tensor.data.dataSize == 0) {
    // Rank 0 and a null dimension pointer both leave mDims empty, so compare() treats them as the
    // same shape.
    if (tensor.shape.rank > 0 && tensor.shape.dimensions != nullptr) {
        mDims.assign(tensor.shape.dimensions, tensor.shape.dimensions + tensor.shape.rank);
    }
    const BremAdaptor_QuantizeParams_t& quant = tensor.quantizeParams;
    // The encoding decides which member of the union `u` is read, so it has to be tested before
    // either is touched.
    if (quant.encoding == BREM_ADAPTOR_QUANTIZE_SCALE_OFFSET) {
        mEncoding = quant.encoding;
        mScaleOffset = quant.u.scaleOffsetEncoding;
    } else if (quant.encoding == BREM_ADAPTOR_QUANTIZE_AXIS_SCALE_OFFSET) {
        const BremAdaptor_AxisScaleOffset_t& axis = quant.u.axisScaleOffsetEncoding;
        mEncoding = quant.encoding;
        mAxis = axis.axis;
        // With a null array the axis is still kept and the channel count compares as 0.
        if (axis.scaleOffset != nullptr) {
            mChannels.assign(axis.scaleOffset, axis.scaleOffset + axis.numScaleOffsets);
        }
    }
}

brem_adaptor_tensor_record::difference brem_adaptor_tensor_record::compare(
    const brem_adaptor_tensor_record& other) const {
    if (mDataType != other.mDataType) {
        return data_type_difference(mDataType, other.mDataType);
    }
    if (mDims != other.mDims) {
        return {"shape", shape_text(mDims), shape_text(other.mDims)};
    }
    if (mEncoding != other.mEncoding) {
        return {"quantization encoding", encoding_text(mEncoding), encoding_text(other.mEncoding)};
    }
    // Both encodings are equal from here on, so testing this record's own covers the other too.
    if (mEncoding == BREM_ADAPTOR_QUANTIZE_SCALE_OFFSET) {
        return encoding_difference("quantization ", mScaleOffset, other.mScaleOffset);
    }
    if (mEncoding != BREM_ADAPTOR_QUANTIZE_AXIS_SCALE_OFFSET) {
        return {};
    }
    if (mAxis != other.mAxis) {
        return int_difference("quantization axis", mAxis, other.mAxis);
    }
    // This must come before the loop, which indexes both channel lists with one counter.
    if (mChannels.size() != other.mChannels.size()) {
        return int_difference("quantization channel count", static_cast<int64_t>(mChannels.size()),
                              static_cast<int64_t>(other.mChannels.size()));
    }
    for (size_t i = 0; i < mChannels.size(); ++i) {
        difference found =
            encoding_difference("quantization channel " + std::to_string(i) + " ", mChannels[i], other.mChannels[i]);
        if (!found.field.empty()) {
            return found;
        }
    }
    return {};
}
