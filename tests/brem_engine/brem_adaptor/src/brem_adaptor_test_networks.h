#ifndef BREM_ADAPTOR_TEST_NETWORKS_H
#define BREM_ADAPTOR_TEST_NETWORKS_H

// Whole networks compiled through the C API as a host would: INT8 and float
// activations, 3 x 3 convolution weights and biases with per-tensor or
// per-channel encodings, and a fixture that adds, generates, configures and
// finalizes a list of operations and keeps the error lines of all of it.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "include/BremAdaptor.h"
#include "ir/zun_nn_logging.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_host.h"
#include "tests/common/zun_test_ixo_reader.h"
#include "tests/compiler/zun_test_compiler_fakes.h"

namespace brem_test {
namespace networks {

constexpr int32_t kOk = BREM_ADAPTOR_SUCCESS;
constexpr int32_t kInt8 = BREM_ADAPTOR_DATATYPE_INT_8;
constexpr int32_t kInt32 = BREM_ADAPTOR_DATATYPE_INT_32;
constexpr int32_t kFloat = BREM_ADAPTOR_DATATYPE_FLOAT_32;

// Property keys of the convolution records: stride, padding, group, dilation.
constexpr uint32_t kStrideKey = 0;
constexpr uint32_t kPaddingKey = 1;
constexpr uint32_t kDilationKey = 3;

inline std::vector<BremAdaptor_ScaleOffset_t> scales(std::vector<float> values, int32_t bitwidth) {
    std::vector<BremAdaptor_ScaleOffset_t> out;
    for (float s : values) {
        out.push_back({s, 0, bitwidth});
    }
    return out;
}

// An INT8 activation with a per-tensor encoding, or a float one.
inline host_tensor activation(uint32_t id, const std::string& name, dims_t dims, int32_t type = kInt8,
                       float scale = 0.05f) {
    host_tensor t(id, name, type, std::move(dims));
    if (type == kInt8) {
        t.per_tensor(scale, 0, 8);
    }
    return t;
}

// A [3, 3, in, out] INT8 weight (values cycling -3 .. 3) with one scale per
// output channel, or one scale for all of them.
inline host_tensor conv_weight(uint32_t id, const std::string& name, uint32_t in, uint32_t out, bool per_channel) {
    std::vector<int8_t> values(size_t{9} * in * out);
    for (size_t i = 0; i < values.size(); ++i) {
        values[i] = static_cast<int8_t>(static_cast<int>(i % 7) - 3);
    }
    host_tensor t(id, name, kInt8, {3, 3, in, out});
    t.constant(values);
    if (per_channel) {
        std::vector<float> s;
        for (uint32_t c = 0; c < out; ++c) {
            s.push_back(0.01f * static_cast<float>(c + 1));
        }
        t.per_channel(3, scales(s, 8));
    } else {
        t.per_tensor(0.01f, 0, 8);
    }
    return t;
}

// The INT32 bias matching conv_weight: scale input x weight per channel.
inline host_tensor conv_bias(uint32_t id, const std::string& name, uint32_t out, bool per_channel) {
    std::vector<int32_t> values(out);
    for (uint32_t c = 0; c < out; ++c) {
        values[c] = c % 2 == 0 ? 10 : -10;
    }
    host_tensor t(id, name, kInt32, {out});
    t.constant(values);
    if (per_channel) {
        std::vector<float> s;
        for (uint32_t c = 0; c < out; ++c) {
            s.push_back(0.05f * 0.01f * static_cast<float>(c + 1));
        }
        t.per_channel(0, scales(s, 32));
    } else {
        t.per_tensor(0.0005f, 0, 32);
    }
    return t;
}

// Stride 1, padding 1 on every side, dilation 1.
inline host_op& same_conv(host_op& op) {
    return op.property(int_property(kStrideKey, {1, 1}))
        .property(int_property(kPaddingKey, {1, 1, 1, 1}))
        .property(int_property(kDilationKey, {1, 1}));
}

// A graph of the fixture compiled from a list of operations.
class refusal_test : public graph_test {
protected:
    // Adds the operations, generates, configures and finalizes; the first
    // failing step's status. mLog holds the error lines of all of it.
    int32_t compile(std::vector<host_op> ops, std::vector<BremAdaptor_Config_t> config) {
        mOps = std::move(ops);
        zun_test_log_capture capture(zun_nn_logging::LEVEL_ERROR);
        const int32_t status = build_and_finalize(config);
        mLog = capture.take();
        return status;
    }

    int32_t build_and_finalize(const std::vector<BremAdaptor_Config_t>& config) {
        for (host_op& op : mOps) {
            const int32_t added = add(op);
            if (added != kOk) {
                return added;
            }
        }
        const int32_t generated = BremAdaptor_graph_generate(mGraph);
        if (generated != kOk) {
            return generated;
        }
        BremAdaptor_Config_t none{0, 0};
        const int32_t configured = BremAdaptor_set_config(mGraph, static_cast<uint32_t>(config.size()),
                                                          config.empty() ? &none : config.data());
        return configured != kOk ? configured : BremAdaptor_finalize(mGraph);
    }

    // The model binary serialize hands out, read back.
    zun_test_ixo_model model() {
        uint32_t size = 0;
        EXPECT_EQ(BremAdaptor_serialize_size(mGraph, &size), kOk);
        std::vector<uint8_t> bytes(size);
        EXPECT_EQ(BremAdaptor_serialize(mGraph, bytes.data(), size), kOk);
        return zun_test_read_ixo(bytes);
    }

    void expect_compiles(std::vector<host_op> ops) {
        ASSERT_EQ(compile(std::move(ops), {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4}}), kOk) << mLog;
        const zun_test_ixo_model read = model();
        EXPECT_TRUE(read.faults.empty()) << read.faults_text();
        EXPECT_GE(read.graph_layers, 1u);
    }

    std::vector<host_op> mOps;
    std::string mLog;
};

// The error lines of a log that name the node; each refusal adds one.
inline std::vector<std::string> naming(const std::string& log, const std::string& node) {
    return zun_test_lines_with(log, "node " + node + " (");
}

}  // namespace networks
}  // namespace brem_test

#endif
