#ifndef ZUN_TEST_HOST_NETWORKS_H
#define ZUN_TEST_HOST_NETWORKS_H

// Small networks handed to the library the way a host does, through the C
// API: input -> `convs` convolutions (3 x 3 or 1 x 1, stride 1, the output
// as large as the input) -> an optional ReLU -> output, and input -> a chain
// of ReLUs -> output, in INT8 with per-tensor quantization (INT32 biases) or
// in FLOAT32 without quantization. Header only and free of GoogleTest, so
// that benchmarks build the same networks.
//
// Tensor names: "input", "conv<k>_weight", "conv<k>_bias", "conv<k>_out"
// (k from 0), "relu_out"; operation names "input", "conv<k>", "relu",
// "output". The ReLU chain: tensors "t<k>", operations "input", "relu<k>"
// (k from 1), "output".

#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "include/BremAdaptor.h"

struct zun_test_conv_net {
    int32_t data_type = BREM_ADAPTOR_DATATYPE_INT_8;  // INT_8 or FLOAT_32
    uint32_t convs = 1;
    bool relu = true;
    uint32_t height = 4;
    uint32_t width = 4;
    uint32_t channels = 3;  // of the input
    uint32_t filters = 2;   // of every convolution
    uint32_t kernel = 3;    // 3 (padding 1 on every side) or 1 (no padding)
};

struct zun_test_relu_chain_net {
    int32_t data_type = BREM_ADAPTOR_DATATYPE_INT_8;  // INT_8 or FLOAT_32
    uint32_t relus = 1;
    uint32_t height = 8;  // every activation is [1, height, width, channels]
    uint32_t width = 8;
    uint32_t channels = 8;
};

// The host records of a network, kept for the life of the object: names,
// shapes, data and properties that the operation records point into.
class zun_test_host_records {
public:
    zun_test_host_records(const zun_test_host_records&) = delete;
    zun_test_host_records& operator=(const zun_test_host_records&) = delete;

    // Adds every operation and generates the graph: the first non-zero status.
    int32_t build(BremAdaptor_GraphHandle_t graph) {
        for (BremAdaptor_OpConfig_t& config : mOps) {
            const int32_t status = BremAdaptor_add_node(graph, &config);
            if (status != BREM_ADAPTOR_SUCCESS) {
                return status;
            }
        }
        return BremAdaptor_graph_generate(graph);
    }

    size_t op_count() const { return mOps.size(); }
    // The record of operation `k` (k < op_count()), in the order build() adds them.
    const BremAdaptor_OpConfig_t& op_config(size_t k) const { return mOps[k]; }

protected:
    explicit zun_test_host_records(int32_t data_type) : mDataType(data_type) {}
    ~zun_test_host_records() = default;

    bool fixed_point() const { return mDataType != BREM_ADAPTOR_DATATYPE_FLOAT_32; }
    int32_t data_type() const { return mDataType; }

    const char* keep(const std::string& text) {
        mNames.push_back(text);
        return mNames.back().c_str();
    }
    uint32_t* keep_dims(std::vector<uint32_t> dims) {
        mDims.push_back(std::move(dims));
        return mDims.back().data();
    }
    template <typename T>
    void* keep_bytes(const std::vector<T>& values) {
        mBytes.emplace_back(values.size() * sizeof(T));
        std::memcpy(mBytes.back().data(), values.data(), mBytes.back().size());
        return mBytes.back().data();
    }

    // Per-tensor scale with offset 0 when fixed point, no quantization in
    // float.
    BremAdaptor_Tensor_t tensor(const std::string& name, int32_t type, std::vector<uint32_t> dims, float scale,
                                int32_t bitwidth) {
        BremAdaptor_Tensor_t t;
        std::memset(&t, 0, sizeof(t));
        t.id = ++mLastId;
        t.name = keep(name);
        t.dataType = type;
        t.shape.rank = static_cast<int32_t>(dims.size());
        t.shape.dimensions = keep_dims(std::move(dims));
        t.quantizeParams.encoding = -1;
        if (fixed_point()) {
            t.quantizeParams.encoding = BREM_ADAPTOR_QUANTIZE_SCALE_OFFSET;
            t.quantizeParams.u.scaleOffsetEncoding.scale = scale;
            t.quantizeParams.u.scaleOffsetEncoding.offset = 0;
            t.quantizeParams.u.scaleOffsetEncoding.bitwidth = bitwidth;
        }
        t.data.storageType = BREM_ADAPTOR_STORAGE_TYPE_NONE;
        t.data.layout = BREM_ADAPTOR_LAYOUT_DEFAULT;
        return t;
    }
    template <typename T>
    static void attach(BremAdaptor_Tensor_t& t, void* data, size_t count) {
        t.data.storageType = BREM_ADAPTOR_STORAGE_TYPE_RAW;
        t.data.value.ptr = data;
        t.data.dataSize = static_cast<uint32_t>(count * sizeof(T));
    }
    template <typename T>
    BremAdaptor_Property_t list_property(uint32_t key, int32_t type, const std::vector<T>& values) {
        BremAdaptor_Property_t p;
        std::memset(&p, 0, sizeof(p));
        p.key = key;
        p.value.name = keep("value");
        p.value.dataType = type;
        p.value.data.layout = BREM_ADAPTOR_LAYOUT_DEFAULT;
        attach<T>(p.value, keep_bytes(values), values.size());
        return p;
    }
    BremAdaptor_Property_t int_list(uint32_t key, const std::vector<int32_t>& values) {
        return list_property(key, BREM_ADAPTOR_DATATYPE_INT_32, values);
    }
    BremAdaptor_Property_t float_list(uint32_t key, const std::vector<float>& values) {
        return list_property(key, BREM_ADAPTOR_DATATYPE_FLOAT_32, values);
    }

    // Appends one operation.
    void add_op(const std::string& name, BremAdaptor_OpType_t type, std::vector<BremAdaptor_Tensor_t> in,
                std::vector<BremAdaptor_Tensor_t> out, std::vector<BremAdaptor_Property_t> props) {
        BremAdaptor_OpConfig_t config;
        std::memset(&config, 0, sizeof(config));
        config.name = keep(name);
        config.opType = type;
        config.numOfInputs = static_cast<int32_t>(in.size());
        config.numOfOutputs = static_cast<int32_t>(out.size());
        config.numOfProperties = static_cast<uint32_t>(props.size());
        mTensors.push_back(std::move(in));
        config.inputs = mTensors.back().empty() ? nullptr : mTensors.back().data();
        mTensors.push_back(std::move(out));
        config.outputs = mTensors.back().empty() ? nullptr : mTensors.back().data();
        mProperties.push_back(std::move(props));
        config.properties = mProperties.back().empty() ? nullptr : mProperties.back().data();
        mOps.push_back(config);
    }

private:
    int32_t mDataType;
    uint32_t mLastId = 0;
    // Deques: what the records point into never moves.
    std::deque<std::string> mNames;
    std::deque<std::vector<uint32_t>> mDims;
    std::deque<std::vector<uint8_t>> mBytes;
    std::deque<std::vector<BremAdaptor_Tensor_t>> mTensors;
    std::deque<std::vector<BremAdaptor_Property_t>> mProperties;
    std::vector<BremAdaptor_OpConfig_t> mOps;
};

// The convolution chain described by a zun_test_conv_net.
class zun_test_host_network : public zun_test_host_records {
public:
    using description = zun_test_conv_net;

    explicit zun_test_host_network(const zun_test_conv_net& desc)
        : zun_test_host_records(desc.data_type), mDesc(desc) {
        BremAdaptor_Tensor_t current = activation("input", desc.channels, 0.05f);
        add_op("input", BREM_ADAPTOR_OP_INPUT, {}, {current}, {});
        uint32_t in_channels = desc.channels;
        for (uint32_t k = 0; k < desc.convs; ++k) {
            const std::string prefix = "conv" + std::to_string(k);
            BremAdaptor_Tensor_t out = activation(prefix + "_out", desc.filters, 0.1f);
            add_op(prefix, BREM_ADAPTOR_OP_CONV2D,
                   {current, weight(prefix + "_weight", in_channels), bias(prefix + "_bias")}, {out},
                   conv_properties());
            current = out;
            in_channels = desc.filters;
        }
        if (desc.relu) {
            BremAdaptor_Tensor_t out = activation("relu_out", desc.filters, 0.1f);
            add_op("relu", BREM_ADAPTOR_OP_RELU, {current}, {out}, {});
            current = out;
        }
        add_op("output", BREM_ADAPTOR_OP_OUTPUT, {current}, {}, {});
    }

private:
    BremAdaptor_Tensor_t activation(const std::string& name, uint32_t channels, float scale) {
        return tensor(name, data_type(), {1, mDesc.height, mDesc.width, channels}, scale, 8);
    }
    // H, W, input channels, output channels; values cycle through -3 .. 3
    // (tenths in float).
    BremAdaptor_Tensor_t weight(const std::string& name, uint32_t in_channels) {
        const uint32_t k = mDesc.kernel;
        BremAdaptor_Tensor_t t = tensor(name, data_type(), {k, k, in_channels, mDesc.filters}, 0.01f, 8);
        const size_t count = size_t{k} * k * in_channels * mDesc.filters;
        if (fixed_point()) {
            std::vector<int8_t> values(count);
            for (size_t i = 0; i < count; ++i) values[i] = static_cast<int8_t>(static_cast<int>(i % 7) - 3);
            attach<int8_t>(t, keep_bytes(values), count);
        } else {
            std::vector<float> values(count);
            for (size_t i = 0; i < count; ++i) values[i] = 0.1f * static_cast<float>(static_cast<int>(i % 7) - 3);
            attach<float>(t, keep_bytes(values), count);
        }
        return t;
    }
    // 10, -10, 10, ... (scale input x weight = 0.0005 in INT32).
    BremAdaptor_Tensor_t bias(const std::string& name) {
        const int32_t type = fixed_point() ? BREM_ADAPTOR_DATATYPE_INT_32 : BREM_ADAPTOR_DATATYPE_FLOAT_32;
        BremAdaptor_Tensor_t t = tensor(name, type, {mDesc.filters}, 0.0005f, 32);
        std::vector<int32_t> values(mDesc.filters);
        std::vector<float> floats(mDesc.filters);
        for (uint32_t i = 0; i < mDesc.filters; ++i) {
            values[i] = i % 2 == 0 ? 10 : -10;
            floats[i] = i % 2 == 0 ? 0.5f : -0.5f;
        }
        if (fixed_point()) {
            attach<int32_t>(t, keep_bytes(values), values.size());
        } else {
            attach<float>(t, keep_bytes(floats), floats.size());
        }
        return t;
    }
    // Stride 1 x 1, padding kernel / 2 on every side, dilation 1 x 1.
    std::vector<BremAdaptor_Property_t> conv_properties() {
        const int32_t pad = static_cast<int32_t>(mDesc.kernel / 2);
        return {int_list(0, {1, 1}), int_list(1, {pad, pad, pad, pad}), int_list(3, {1, 1})};
    }

    zun_test_conv_net mDesc;
};

// The ReLU chain described by a zun_test_relu_chain_net (INT8 scale 0.05).
class zun_test_host_relu_chain : public zun_test_host_records {
public:
    using description = zun_test_relu_chain_net;

    explicit zun_test_host_relu_chain(const zun_test_relu_chain_net& desc)
        : zun_test_host_records(desc.data_type), mDesc(desc) {
        BremAdaptor_Tensor_t current = activation(1);
        add_op("input", BREM_ADAPTOR_OP_INPUT, {}, {current}, {});
        for (uint32_t k = 1; k <= desc.relus; ++k) {
            BremAdaptor_Tensor_t out = activation(k + 1);
            add_op("relu" + std::to_string(k), BREM_ADAPTOR_OP_RELU, {current}, {out}, {});
            current = out;
        }
        add_op("output", BREM_ADAPTOR_OP_OUTPUT, {current}, {}, {});
    }

private:
    BremAdaptor_Tensor_t activation(uint32_t k) {
        return tensor("t" + std::to_string(k), data_type(), {1, mDesc.height, mDesc.width, mDesc.channels}, 0.05f, 8);
    }

    zun_test_relu_chain_net mDesc;
};

// A graph made through the C API and released at the end of the scope;
// holds the network's records as long as the graph lives.
template <typename Network>
class zun_test_host_graph_of {
public:
    zun_test_host_graph_of(const typename Network::description& desc, const char* name) : mNetwork(desc) {
        mStatus = BremAdaptor_init(name, &mHandle);
        if (mStatus == BREM_ADAPTOR_SUCCESS) {
            mStatus = mNetwork.build(mHandle);
        }
    }
    ~zun_test_host_graph_of() {
        if (mHandle == nullptr) {
            return;
        }
        // Release needs the graph's compiler: a first configuration makes one.
        if (!mConfigured) {
            configure({});
        }
        BremAdaptor_deinit(mHandle);
    }
    zun_test_host_graph_of(const zun_test_host_graph_of&) = delete;
    zun_test_host_graph_of& operator=(const zun_test_host_graph_of&) = delete;

    // BremAdaptor_set_config with these entries.
    int32_t configure(std::vector<BremAdaptor_Config_t> entries) {
        mConfigured = true;
        BremAdaptor_Config_t none{0, 0};
        return BremAdaptor_set_config(mHandle, static_cast<uint32_t>(entries.size()),
                                      entries.empty() ? &none : entries.data());
    }

    // 0 once the graph is built and generated.
    int32_t status() const { return mStatus; }
    BremAdaptor_GraphHandle_t handle() const { return mHandle; }

private:
    Network mNetwork;
    BremAdaptor_GraphHandle_t mHandle = nullptr;
    int32_t mStatus = BREM_ADAPTOR_SUCCESS;
    bool mConfigured = false;
};

using zun_test_host_graph = zun_test_host_graph_of<zun_test_host_network>;

#endif
