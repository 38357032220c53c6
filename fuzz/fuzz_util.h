#ifndef FUZZ_UTIL_H
#define FUZZ_UTIL_H

// Pieces shared by the harnesses: the input read byte by byte, the C API
// statuses the header documents, heap copies of host records that live for
// one call only, a working folder inside a folder of its own (so that a file
// written beside it, outside the working folder, is seen), and a quiet
// standard output.

#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "include/BremAdaptor.h"

namespace fuzz_util {

// The input, byte by byte; 0 once it is used up.
class byte_source {
public:
    byte_source(const uint8_t* data, size_t size) : mData(data), mSize(size) {}
    uint8_t next() { return mPos < mSize ? mData[mPos++] : 0; }
    bool empty() const { return mPos >= mSize; }

private:
    const uint8_t* mData;
    size_t mSize;
    size_t mPos = 0;
};

inline bool documented_status(int32_t status) {
    return status == BREM_ADAPTOR_SUCCESS ||
           (status >= BREM_ADAPTOR_ERROR_INVALID_HANDLE && status <= BREM_ADAPTOR_ERROR_RESOURCE);
}

// A deep copy of one host operation on the heap: config() points only into
// this object, so destroying it right after the call frees every byte the
// library was shown.
class owned_op {
public:
    explicit owned_op(const BremAdaptor_OpConfig_t& op) {
        mConfig = op;
        mConfig.name = keep(op.name);
        mInputs = copy_tensors(op.inputs, op.numOfInputs);
        mOutputs = copy_tensors(op.outputs, op.numOfOutputs);
        mConfig.inputs = op.inputs == nullptr ? nullptr : mInputs->data();
        mConfig.outputs = op.outputs == nullptr ? nullptr : mOutputs->data();
        if (op.properties != nullptr && static_cast<int32_t>(op.numOfProperties) > 0) {
            mProperties = std::make_unique<std::vector<BremAdaptor_Property_t>>(op.properties,
                                                                                op.properties + op.numOfProperties);
            for (BremAdaptor_Property_t& p : *mProperties) {
                copy_tensor(p.value);
            }
            mConfig.properties = mProperties->data();
        }
    }
    owned_op(const owned_op&) = delete;
    owned_op& operator=(const owned_op&) = delete;

    const BremAdaptor_OpConfig_t* config() const { return &mConfig; }
    // A count other than the array's (the array is copied as the record gave it).
    void set_property_count(uint32_t count) { mConfig.numOfProperties = count; }

private:
    const char* keep(const char* text) {
        if (text == nullptr) {
            return nullptr;
        }
        mStrings.push_back(std::make_unique<std::string>(text));
        return mStrings.back()->c_str();
    }
    std::unique_ptr<std::vector<BremAdaptor_Tensor_t>> copy_tensors(const BremAdaptor_Tensor_t* tensors,
                                                                    int32_t count) {
        auto out = std::make_unique<std::vector<BremAdaptor_Tensor_t>>();
        if (tensors != nullptr && count > 0) {
            out->assign(tensors, tensors + count);
            for (BremAdaptor_Tensor_t& t : *out) {
                copy_tensor(t);
            }
        }
        return out;
    }
    template <typename T>
    T* keep_array(const T* values, size_t count) {
        auto bytes = std::make_unique<std::vector<uint8_t>>(count * sizeof(T) + 1);
        if (count > 0) {
            std::memcpy(bytes->data(), values, count * sizeof(T));
        }
        T* out = reinterpret_cast<T*>(bytes->data());
        mBytes.push_back(std::move(bytes));
        return out;
    }
    void copy_tensor(BremAdaptor_Tensor_t& t) {
        t.name = keep(t.name);
        if (t.shape.dimensions != nullptr && t.shape.rank > 0) {
            t.shape.dimensions = keep_array(t.shape.dimensions, static_cast<size_t>(t.shape.rank));
        }
        if (t.data.storageType == BREM_ADAPTOR_STORAGE_TYPE_RAW && t.data.value.ptr != nullptr) {
            t.data.value.ptr = keep_array(static_cast<const uint8_t*>(t.data.value.ptr), t.data.dataSize);
        }
        BremAdaptor_AxisScaleOffset_t& axis = t.quantizeParams.u.axisScaleOffsetEncoding;
        if (t.quantizeParams.encoding == BREM_ADAPTOR_QUANTIZE_AXIS_SCALE_OFFSET && axis.scaleOffset != nullptr) {
            axis.scaleOffset = keep_array(axis.scaleOffset, axis.numScaleOffsets);
        }
    }

    BremAdaptor_OpConfig_t mConfig{};
    std::vector<std::unique_ptr<std::string>> mStrings;
    std::vector<std::unique_ptr<std::vector<uint8_t>>> mBytes;
    std::unique_ptr<std::vector<BremAdaptor_Tensor_t>> mInputs;
    std::unique_ptr<std::vector<BremAdaptor_Tensor_t>> mOutputs;
    std::unique_ptr<std::vector<BremAdaptor_Property_t>> mProperties;
};

// The working folder: <temp>/<prefix>_XXXXXX/work, entered once per process.
inline std::filesystem::path& working_folder() {
    static std::filesystem::path folder;
    return folder;
}

inline void enter_fresh_working_folder(const char* prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "_XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) {
        std::abort();
    }
    working_folder() = std::filesystem::path(pattern) / "work";
    std::filesystem::create_directory(working_folder());
    std::filesystem::current_path(working_folder());
}

// Aborts when anything appeared beside the working folder; empties it.
inline void check_and_clear_working_folder() {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(working_folder().parent_path(), ignored)) {
        if (entry.path() != working_folder()) {
            std::fprintf(stderr, "written outside the working folder: %s\n", entry.path().c_str());
            std::abort();
        }
    }
    for (const auto& entry : std::filesystem::directory_iterator(working_folder(), ignored)) {
        std::filesystem::remove_all(entry.path(), ignored);
    }
}

// The formatting steps, builders and pipelines print their complaints on
// standard output whatever the log level; over millions of inputs that is
// gigabytes. libFuzzer reports on standard error, which stays.
inline void silence_standard_output() {
    if (std::freopen("/dev/null", "w", stdout) == nullptr) {
        std::abort();
    }
}

}  // namespace fuzz_util

#endif
