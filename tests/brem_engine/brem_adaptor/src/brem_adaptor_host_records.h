/*
 * Builds the C records the adaptor's API takes from C++ objects that own the memory. Tensors and
 * properties are put into a host_op by chained calls, which store copies or moved values.
 * host_op::config() then asks each tensor for its record(), gathers the results into arrays and
 * points one configuration at them. Those records borrow names, dimensions and data from the
 * builder objects, so the builders have to outlive every use of them. The free functions at the
 * end assemble common operations from these parts.
 */
#ifndef BREM_ADAPTOR_HOST_RECORDS_H
#define BREM_ADAPTOR_HOST_RECORDS_H

// The host's side of the C API: host tensors, properties and operations held
// in C++ containers, turned into the C records on demand. Free of GoogleTest,
// so that the fuzz harnesses build their networks with the same records.

#include <cstdint>
#include <cstring>
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "include/BremAdaptor.h"

namespace brem_test {

using dims_t = std::vector<uint32_t>;

// Copies the values as they lie in memory, so T must be trivially copyable and the bytes have the
// machine's own order: two int32_t values give 8 bytes.
template <typename T>
std::vector<uint8_t> bytes_of(const std::vector<T>& values) {
    std::vector<uint8_t> out(values.size() * sizeof(T));
    // data() of an empty vector may be null, which memcpy does not accept even for a length of
    // zero.
    if (!out.empty()) {
        std::memcpy(out.data(), values.data(), out.size());
    }
    return out;
}

// One host tensor. record() points into this object: keep it alive and
// unchanged while the record is in use.
struct host_tensor {
    uint32_t id = 0;
    std::string name;
    int32_t data_type = BREM_ADAPTOR_DATATYPE_FLOAT_32;
    dims_t dims;
    // A set rank goes into the record unchecked and may disagree with dims: {1, 4} with rank 3
    // claims three dimensions over two stored values.
    std::optional<int32_t> rank;  // unset: dims.size()
    int32_t storage = BREM_ADAPTOR_STORAGE_TYPE_NONE;
    int32_t layout = BREM_ADAPTOR_LAYOUT_DEFAULT;
    std::vector<uint8_t> bytes;  // behind the pointer (kind 1) or inline (kind 0)
    BremAdaptor_QuantizeParams_t quant{};
    std::vector<BremAdaptor_ScaleOffset_t> channels;
    // Each flag replaces one pointer by null and leaves the matching rank or dataSize as it was.
    bool null_name = false;
    bool null_dims = false;
    bool null_data = false;

    // Stays -1 until per_tensor() or per_channel() chooses an encoding; the later of the two calls
    // wins.
    host_tensor() { quant.encoding = -1; }
    host_tensor(uint32_t tensor_id, std::string tensor_name, int32_t type, dims_t shape)
        : id(tensor_id), name(std::move(tensor_name)), data_type(type), dims(std::move(shape)) {
        quant.encoding = -1;
    }

    host_tensor& per_tensor(float scale, int32_t offset, int32_t bitwidth) {
        quant.encoding = BREM_ADAPTOR_QUANTIZE_SCALE_OFFSET;
        quant.u.scaleOffsetEncoding = {scale, offset, bitwidth};
        return *this;
    }
    // Sets just the axis in quant. A pointer to the entries stored here would still aim at this
    // object's vector after the tensor is copied, so record() fills it in.
    host_tensor& per_channel(int32_t axis, std::vector<BremAdaptor_ScaleOffset_t> entries) {
        quant.encoding = BREM_ADAPTOR_QUANTIZE_AXIS_SCALE_OFFSET;
        quant.u.axisScaleOffsetEncoding.axis = axis;
        channels = std::move(entries);
        return *this;
    }
    // Leaves data_type alone, so the caller matches T to it: eight floats are stored as 32 bytes
    // whatever type the tensor declares.
    template <typename T>
    host_tensor& constant(const std::vector<T>& values) {
        storage = BREM_ADAPTOR_STORAGE_TYPE_RAW;
        bytes = bytes_of(values);
        return *this;
    }

    BremAdaptor_Tensor_t record() {
        BremAdaptor_Tensor_t t;
        // Clears what the assignments below may skip, such as dataSize and the data value when
        // storage is neither raw nor inline.
        std::memset(&t, 0, sizeof(t));
        t.id = id;
        t.name = null_name ? nullptr : name.c_str();
        t.dataType = data_type;
        t.shape.rank = rank ? *rank : static_cast<int32_t>(dims.size());
        t.shape.dimensions = null_dims ? nullptr : dims.data();
        t.quantizeParams = quant;
        if (quant.encoding == BREM_ADAPTOR_QUANTIZE_AXIS_SCALE_OFFSET) {
            t.quantizeParams.u.axisScaleOffsetEncoding.numScaleOffsets = static_cast<uint32_t>(channels.size());
            t.quantizeParams.u.axisScaleOffsetEncoding.scaleOffset = channels.empty() ? nullptr : channels.data();
        }
        t.data.storageType = storage;
        t.data.layout = layout;
        if (storage == BREM_ADAPTOR_STORAGE_TYPE_RAW) {
            t.data.value.ptr = null_data ? nullptr : bytes.data();
            t.data.dataSize = static_cast<uint32_t>(bytes.size());
        } else if (storage == BREM_ADAPTOR_STORAGE_TYPE_VALUE) {
            // Inline data is cut at the size of the value field; shorter data leaves the remaining
            // bytes zero. dataSize stays 0 in this branch.
            std::memcpy(&t.data.value, bytes.data(), std::min(bytes.size(), sizeof(t.data.value)));
        }
        return t;
    }
};

// A property: key and a value tensor (only type and data are read).
inline host_tensor property_value(int32_t type, std::vector<uint8_t> bytes,
                                  int32_t storage = BREM_ADAPTOR_STORAGE_TYPE_RAW) {
    // dims stays empty, so the record has rank 0 and the length of raw data shows in dataSize
    // alone: three int32_t values give 12.
    host_tensor t;
    t.name = "value";
    t.data_type = type;
    t.storage = storage;
    t.bytes = std::move(bytes);
    return t;
}

struct host_property {
    uint32_t key = 0;
    host_tensor value;
};

inline host_property int_property(uint32_t key, std::vector<int32_t> values) {
    return {key, property_value(BREM_ADAPTOR_DATATYPE_INT_32, bytes_of(values))};
}
inline host_property float_property(uint32_t key, std::vector<float> values) {
    return {key, property_value(BREM_ADAPTOR_DATATYPE_FLOAT_32, bytes_of(values))};
}

// One host operation. config() builds the C records; the result stays valid
// until the builder is changed or destroyed.
class host_op {
public:
    host_op(BremAdaptor_OpType_t code, std::string name) : mCode(code), mName(std::move(name)) {}

    // Takes the tensor by value: later changes to the caller's object do not reach this operation.
    host_op& input(host_tensor t) {
        inputs.push_back(std::move(t));
        return *this;
    }
    host_op& output(host_tensor t) {
        outputs.push_back(std::move(t));
        return *this;
    }
    host_op& property(host_property p) {
        properties.push_back(std::move(p));
        return *this;
    }

    // Rebuilds everything from the public members, so edits made since the last call take effect.
    // Each call returns the same mConfig and overwrites the earlier result.
    BremAdaptor_OpConfig_t* config() {
        // Without clearing, a second call would append the same records again.
        mIn.clear();
        mOut.clear();
        mProps.clear();
        for (host_tensor& t : inputs) {
            mIn.push_back(t.record());
        }
        for (host_tensor& t : outputs) {
            mOut.push_back(t.record());
        }
        for (host_property& p : properties) {
            BremAdaptor_Property_t rec;
            std::memset(&rec, 0, sizeof(rec));
            rec.key = p.key;
            rec.value = p.value.record();
            mProps.push_back(rec);
        }
        std::memset(&mConfig, 0, sizeof(mConfig));
        mConfig.name = null_name ? nullptr : mName.c_str();
        mConfig.opType = mCode;
        mConfig.numOfInputs = input_count >= 0 ? input_count : static_cast<int32_t>(mIn.size());
        // The array addresses are taken after the last push_back, because a growing vector moves
        // its elements.
        mConfig.inputs = mIn.empty() ? nullptr : mIn.data();
        mConfig.numOfOutputs = output_count >= 0 ? output_count : static_cast<int32_t>(mOut.size());
        mConfig.outputs = mOut.empty() ? nullptr : mOut.data();
        mConfig.numOfProperties = property_count >= 0 ? static_cast<uint32_t>(property_count)
                                                      : static_cast<uint32_t>(mProps.size());
        mConfig.properties = mProps.empty() ? nullptr : mProps.data();
        return &mConfig;
    }

    // Public so that an operation can still be altered once built, for example by replacing one
    // input's type and data before config().
    std::vector<host_tensor> inputs;
    std::vector<host_tensor> outputs;
    std::vector<host_property> properties;
    // Counts that differ from the arrays (-1: the array's size).
    int32_t input_count = -1;
    int32_t output_count = -1;
    // 64 bits wide so that every uint32_t count fits beside the -1 marker; 4294967295 reaches the
    // record unchanged.
    int64_t property_count = -1;
    bool null_name = false;

private:
    BremAdaptor_OpType_t mCode;
    std::string mName;
    // Copying a host_op also copies these records, whose pointers still aim into the source
    // object. Call config() on the copy before using it.
    std::vector<BremAdaptor_Tensor_t> mIn;
    std::vector<BremAdaptor_Tensor_t> mOut;
    std::vector<BremAdaptor_Property_t> mProps;
    BremAdaptor_OpConfig_t mConfig{};
};

// Float tensors of shape [1, 4, 4, 2] are the default for chains.
inline host_tensor act(uint32_t id, const std::string& name, dims_t dims = {1, 4, 4, 2},
                       int32_t type = BREM_ADAPTOR_DATATYPE_FLOAT_32) {
    return host_tensor(id, name, type, std::move(dims));
}

// A graph input is an operation that produces its tensor, hence output(). That call returns a
// reference to the temporary, which returning by value copies before the temporary dies.
inline host_op graph_input(host_tensor t) { return host_op(BREM_ADAPTOR_OP_INPUT, "in_op").output(std::move(t)); }
inline host_op graph_output(host_tensor t) { return host_op(BREM_ADAPTOR_OP_OUTPUT, "out_op").input(std::move(t)); }
inline host_op unary(BremAdaptor_OpType_t code, const std::string& name, host_tensor in, host_tensor out) {
    return host_op(code, name).input(std::move(in)).output(std::move(out));
}

// A PAD of `mode` (0 constant, 3 edges) by the (before, after) `amounts`
// of each dimension, filling with `fill` where it is not 0.
inline host_op pad(const std::string& name, host_tensor in, host_tensor out, int32_t mode,
                   std::vector<int32_t> amounts, float fill = 0.0f) {
    host_op op = unary(BREM_ADAPTOR_OP_PAD, name, std::move(in), std::move(out));
    // The amounts form one flat list: {0, 0, 1, 1, 1, 1, 0, 0} pads the two middle dimensions of a
    // rank-4 tensor by one on each side.
    op.property(int_property(0, {mode})).property(int_property(1, std::move(amounts)));
    // A fill of 0 leaves key 2 out altogether; -0.0f compares equal to 0 and is left out too.
    if (fill != 0.0f) {
        op.property(float_property(2, {fill}));
    }
    return op;
}

// A 1x1 CONV2D of stride 1 without padding or bias.
inline host_op pointwise_conv(const std::string& name, host_tensor in, host_tensor weight, host_tensor out) {
    host_op op(BREM_ADAPTOR_OP_CONV2D, name);
    op.input(std::move(in)).input(std::move(weight)).output(std::move(out));
    // Key 0 is the stride and key 1 the padding. The kernel size comes from the weight's dims,
    // which the caller must make 1 x 1; an extent of 4 then stays (4 + 0 - 1) / 1 + 1 = 4.
    op.property(int_property(0, {1, 1})).property(int_property(1, {0, 0, 0, 0}));
    return op;
}

} // namespace brem_test

#endif
