// Padding one 8-bit LSTM for offload beside a memcpy of the bytes it pads:
//   zun_nn_graph_transform_ixo_padding_lstm_gru_bench --benchmark_repetitions=5
//       --benchmark_report_aggregates_only=true
// The layer: I = H = 1,000, one direction, one step, batch 1; INT8 data,
// weights [1, 4000, 1000] and biases [1, 4000] (symmetric, zero 0); only
// output 0 carries a tensor, so the real version-4 checker accepts the
// padded copy. The K factor of 8-bit weights is 16, so both pads are 8 and
// the layer comes out with I = H = 1,008: weights [1, 4032, 1008], biases
// [1, 4032].
//
// BM_pad_lstm_1000 times one run of the transform (the offload check of a
// padded copy, with its tensor copies, included); the graph is built afresh
// outside the timing. BM_memcpy_lstm_weights_and_biases copies the layer's
// weight and bias bytes once, 2 x 4,000,000 + 2 x 4,000 = 8,008,000 bytes.
// bytes_per_second counts those bytes in both; the ratio of the two times is
// what the padding costs over plain copying.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/nodes/properties/zun_nn_rnn_properties.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_graph_matcher.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_shape_annotation.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tests/common/zun_test_options_compiler.h"
#include "transforms/accelerator/recurrent/zun_nn_graph_transform_ixo_padding_lstm_gru.h"

namespace {

constexpr int kSize = 1000;    // I = H
constexpr int kGates = 4;
constexpr int kPadded = 1008;  // the next multiple of 16
constexpr int64_t kWeightBytes = int64_t{kGates} * kSize * kSize;
constexpr int64_t kBiasBytes = int64_t{kGates} * kSize;
constexpr int64_t kPaddedBytes = 2 * kWeightBytes + 2 * kBiasBytes;

const zun_nn_quant kQuant(ZUN_NN_QUANT_TF8, 0.5f, 0, true, true);

// The node with an INT8 tensor of that shape on every output port;
// constants hold bytes 1, 2, ... 100, 1, ... Null when anything fails.
zun_nn_node* add_node(zun_nn_graph_base& graph, const std::string& name, int32_t id, zun_nn_node_type type,
                      zun_nn_op_type op, const zun_nn_tensor_shape& shape) {
    zun_nn_factory& factory = *zun_nn_factory::get();
    zun_nn_node* node = factory.create_node(name, type, op, -1, -1);
    if (node == nullptr || graph.add_node(node) != ZUN_NN_SUCCESS) {
        delete node;
        return nullptr;
    }
    node->id() = id;
    const int outputs = type == OUTPUT_NODE ? 0 : node->port_count(ZUN_NN_PORT_OUTPUT);
    for (int i = 0; i < outputs; ++i) {
        zun_nn_tensor* tensor = factory.create_tensor(name + ":" + std::to_string(i), ZUN_NN_INT8, shape, kQuant);
        if (tensor == nullptr || node->get_port(ZUN_NN_PORT_OUTPUT, i)->set_tensor(tensor) != ZUN_NN_SUCCESS) {
            return nullptr;
        }
        tensor->storage().layout.set_default(static_cast<int>(shape.size()));
        tensor->set_data_type(ZUN_NN_INT8);
        if (type == CONSTANT_NODE) {
            if (tensor->alloc_storage() != ZUN_NN_SUCCESS) {
                return nullptr;
            }
            for (uint32_t b = 0; b < tensor->storage().byte_size; ++b) {
                tensor->storage().data[b] = static_cast<uint8_t>(b % 100 + 1);
            }
        }
    }
    return node;
}

void annotate(zun_nn_node& node, int op_port, int rank) {
    zun_nn_shape_annotation annotation;
    annotation.set_default(rank);
    node.set_shape_annotation(op_port, annotation);
}

// x -> lstm -> y with w, r, b (input bias) and rb (recurrent bias).
std::unique_ptr<zun_nn_graph_base> make_layer() {
    std::unique_ptr<zun_nn_graph_base> graph(
        dynamic_cast<zun_nn_graph_base*>(zun_nn_factory::get()->create_graph("bench")));
    if (graph == nullptr) {
        return nullptr;
    }
    const int rows = kGates * kSize;
    zun_nn_node* lstm = add_node(*graph, "lstm", 1, OP_NODE, LSTM, {1, 1, 1, kSize});
    const struct {
        const char* name;
        zun_nn_node_type type;
        zun_nn_tensor_shape shape;
        int input;
    } sources[] = {{"x", INPUT_NODE, {1, 1, kSize}, 0},
                   {"w", CONSTANT_NODE, {1, rows, kSize}, 1},
                   {"r", CONSTANT_NODE, {1, rows, kSize}, 2},
                   {"b", CONSTANT_NODE, {1, rows}, 3},
                   {"rb", CONSTANT_NODE, {1, rows}, 4}};
    zun_nn_node* y = add_node(*graph, "y", 20, OUTPUT_NODE, NOP, {});
    if (lstm == nullptr || y == nullptr || graph->add_edge(*lstm, 0, *y, 0) != ZUN_NN_SUCCESS) {
        return nullptr;
    }
    int32_t id = 2;
    for (const auto& source : sources) {
        zun_nn_node* node = add_node(*graph, source.name, id++, source.type, NOP, source.shape);
        if (node == nullptr || graph->add_edge(*node, 0, *lstm, source.input) != ZUN_NN_SUCCESS) {
            return nullptr;
        }
    }
    for (int i = 1; i <= 2; ++i) {
        lstm->get_port(ZUN_NN_PORT_OUTPUT, i)->set_tensor(nullptr);
    }
    for (int port : {0, 1, 2}) {
        annotate(*lstm, port, 3);
    }
    annotate(*lstm, 8, 4);
    auto* record = dynamic_cast<zun_nn_rnn_properties*>(lstm->properties());
    if (record == nullptr) {
        return nullptr;
    }
    record->hidden_size() = kSize;
    return graph;
}

void BM_pad_lstm_1000(benchmark::State& state) {
    zun_test_options_compiler compiler;
    compiler.set_internal_value(IXO_CONFIG_VORN_VERSION, 4);
    zun_nn_graph_transform_ixo_padding_lstm_gru transform(*zun_nn_factory::get());
    transform.set_compiler_internal(&compiler);
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<zun_nn_graph_base> graph = make_layer();
        if (graph == nullptr) {
            state.SkipWithError("the layer could not be built");
            break;
        }
        zun_nn_graph_matcher matcher(*graph);
        bool changed = false;
        state.ResumeTiming();
        const int status = transform.transform(*graph, matcher, changed);
        state.PauseTiming();
        const zun_nn_node* lstm = graph->get_node_by_name("lstm");
        const zun_nn_tensor* w = lstm != nullptr ? lstm->get_tensor(ZUN_NN_PORT_INPUT, 1) : nullptr;
        if (status != ZUN_NN_SUCCESS || !changed || w == nullptr ||
            w->shape() != zun_nn_tensor_shape{1, kGates * kPadded, kPadded}) {
            state.SkipWithError("the layer was not padded");
            break;
        }
        graph.reset();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPaddedBytes);
}

void BM_memcpy_lstm_weights_and_biases(benchmark::State& state) {
    std::vector<uint8_t> source(static_cast<size_t>(kPaddedBytes), 1);
    std::vector<uint8_t> target(static_cast<size_t>(kPaddedBytes), 0);
    for (auto _ : state) {
        std::memcpy(target.data(), source.data(), source.size());
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPaddedBytes);
}

}  // namespace

BENCHMARK(BM_pad_lstm_1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_memcpy_lstm_weights_and_biases)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
