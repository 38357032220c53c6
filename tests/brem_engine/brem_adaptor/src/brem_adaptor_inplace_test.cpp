// In-place layers in a compiled model: a layer that writes over its input's
// memory may do so only when nothing else reads that memory afterwards,
// also when the memory reaches it through a layer that passes it on in place.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "include/BremAdaptor.h"
#include "ir/zun_nn_logging.h"
#include "lowering/records/ixo_op_layer_offline.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_host.h"
#include "tests/common/zun_test_ixo_reader.h"
#include "tests/compiler/zun_test_compiler_fakes.h"

namespace {

using namespace brem_test;

constexpr int32_t kOk = BREM_ADAPTOR_SUCCESS;
constexpr int32_t kInt8 = BREM_ADAPTOR_DATATYPE_INT_8;

// The common header of one layer record of the graph section.
struct layer_header {
    uint32_t op_code = 0;
    uint32_t flags = 0;
};

uint32_t u32_at(const std::vector<uint8_t>& bytes, uint64_t at) {
    uint32_t value = 0;
    if (at + sizeof(value) <= bytes.size()) {
        std::memcpy(&value, bytes.data() + at, sizeof(value));
    }
    return value;
}

// The layer records of the graph section: a count word, a reserved word,
// then the records, each starting with op code, size and flag word.
std::vector<layer_header> layers_of(const std::vector<uint8_t>& bytes, const zun_test_ixo_model& model) {
    std::vector<layer_header> layers;
    for (const zun_test_ixo_section& section : model.sections) {
        if (section.type != ZUN_TEST_IXO_GRAPH) {
            continue;
        }
        uint64_t at = uint64_t{section.offset} + 8;
        const uint64_t end = uint64_t{section.offset} + section.size;
        for (uint32_t k = 0; k < model.graph_layers && at + sizeof(ixo_op_layer_offline) <= end; ++k) {
            const uint32_t size = u32_at(bytes, at + 4);
            layers.push_back({u32_at(bytes, at), u32_at(bytes, at + 8)});
            if (size < sizeof(ixo_op_layer_offline)) {
                ADD_FAILURE() << "layer " << k << " has size " << size;
                break;
            }
            at += size;
        }
    }
    return layers;
}

host_tensor quantized(uint32_t id, const std::string& name, float scale, dims_t dims = {1, 4, 4, 2}) {
    host_tensor t = act(id, name, std::move(dims), kInt8);
    t.per_tensor(scale, 0, 8);
    return t;
}

host_tensor conv_weight(uint32_t id) {
    std::vector<int8_t> values(3 * 3 * 2 * 2);
    for (size_t i = 0; i < values.size(); ++i) {
        values[i] = static_cast<int8_t>(static_cast<int>(i % 5) - 2);
    }
    host_tensor t = quantized(id, "conv_weight", 0.01f, {3, 3, 2, 2});
    t.constant(values);
    return t;
}

host_tensor conv_bias(uint32_t id) {
    host_tensor t(id, "conv_bias", BREM_ADAPTOR_DATATYPE_INT_32, {2});
    t.per_tensor(0.0005f, 0, 32);
    t.constant(std::vector<int32_t>{10, -10});
    return t;
}

// Stride 1 x 1, padding 1 on every side, dilation 1 x 1.
std::vector<host_property> conv_properties() {
    return {int_property(0, {1, 1}), int_property(1, {1, 1, 1, 1}), int_property(3, {1, 1})};
}

class BremAdaptorInplace : public graph_test {
protected:
    // Adds the operations, generates, configures and finalizes: the status
    // of the first step that fails.
    int32_t compile(std::vector<host_op>& ops) {
        for (host_op& op : ops) {
            const int32_t status = add(op);
            if (status != kOk) {
                return status;
            }
        }
        int32_t status = BremAdaptor_graph_generate(mGraph);
        if (status != kOk) {
            return status;
        }
        BremAdaptor_Config_t none{0, 0};
        status = BremAdaptor_set_config(mGraph, 0, &none);
        if (status != kOk) {
            return status;
        }
        zun_test_log_capture capture(zun_nn_logging::LEVEL_ERROR);
        status = BremAdaptor_finalize(mGraph);
        mLog = capture.take();
        return status;
    }


    std::string mLog;
};

// input -> conv -> reshape to [1, 32] (a NOP that passes the convolution's
// memory on in place) -> relu -> twice (relu + relu) -> output, and conv ->
// add (conv + conv) -> output2: the memory the NOP passes on is still read
// by the addition, so no layer behind the NOP may write over it.
TEST_F(BremAdaptorInplace, NoLayerBehindAnInPlaceNopWritesOverTheSharedBuffer) {
    std::vector<host_op> ops;
    ops.push_back(graph_input(quantized(1, "input", 0.05f)));
    host_op conv(BREM_ADAPTOR_OP_CONV2D, "conv");
    conv.input(quantized(1, "input", 0.05f)).input(conv_weight(2)).input(conv_bias(3)).output(
        quantized(4, "conv_out", 0.1f));
    for (host_property& p : conv_properties()) {
        conv.property(p);
    }
    ops.push_back(conv);
    host_op reshape = unary(BREM_ADAPTOR_OP_RESHAPE, "reshape", quantized(4, "conv_out", 0.1f),
                            quantized(5, "flat", 0.1f, {1, 32}));
    ops.push_back(reshape);
    ops.push_back(unary(BREM_ADAPTOR_OP_RELU, "relu", quantized(5, "flat", 0.1f, {1, 32}),
                        quantized(6, "relu_out", 0.1f, {1, 32})));
    ops.push_back(host_op(BREM_ADAPTOR_OP_ADD, "twice")
                      .input(quantized(6, "relu_out", 0.1f, {1, 32}))
                      .input(quantized(6, "relu_out", 0.1f, {1, 32}))
                      .output(quantized(7, "twice_out", 0.2f, {1, 32})));
    ops.push_back(graph_output(quantized(7, "twice_out", 0.2f, {1, 32})));
    ops.push_back(host_op(BREM_ADAPTOR_OP_ADD, "add")
                      .input(quantized(4, "conv_out", 0.1f))
                      .input(quantized(4, "conv_out", 0.1f))
                      .output(quantized(8, "add_out", 0.2f)));
    ops.push_back(graph_output(quantized(8, "add_out", 0.2f)));
    ASSERT_EQ(compile(ops), kOk) << mLog;

    const std::vector<uint8_t> bytes = serialized();
    const zun_test_ixo_model model = zun_test_read_ixo(bytes);
    EXPECT_TRUE(model.faults.empty()) << model.faults_text();
    const std::vector<layer_header> layers = layers_of(bytes, model);
    ASSERT_EQ(layers.size(), model.graph_layers);
    bool nop_in_place = false;
    for (const layer_header& layer : layers) {
        if ((layer.flags & IXO_LAYER_FLAG_INPLACE) == 0) {
            continue;
        }
        // Only a layer that passes its input on unchanged may share the
        // convolution's memory.
        EXPECT_EQ(layer.op_code, IXO_OP_NOP) << "layer op " << layer.op_code << " writes over a live buffer";
        nop_in_place = nop_in_place || layer.op_code == IXO_OP_NOP;
    }
    EXPECT_TRUE(nop_in_place) << "the network no longer shares the convolution's memory through a NOP";
    EXPECT_GE(layers.size(), 3u);
}

}  // namespace
