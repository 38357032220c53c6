// Bias compensation of convolutions beside a plain sum of their weight bytes:
//   zun_nn_graph_transform_ixo_bias_compensation_bench --benchmark_repetitions=5
//       --benchmark_report_aggregates_only=true
// The chain: 100 CONV2D layers, each with INT8 weights [64, 64, 5, 5]
// (102,400 bytes, 10,240,000 in all) and an INT32 bias [64] on the
// accumulator grid; input offset -128, weight offset 3, so every term of
// the compensation is live.
//
// BM_handle_conv_100_layers calls handle_conv on every layer once per
// iteration (each call copies the bias, sums the weights per output channel
// and puts the copy in place); compensating a bias again is the same work,
// so the chain is built once. BM_int32_sum_of_weight_bytes adds the same
// weight bytes into one int32. bytes_per_second counts the weight bytes in
// both; the ratio of the two rates is what compensation costs over reading
// the weights once.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "benchmarks/zun_bench_chains.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "transforms/accelerator/bias/zun_nn_graph_transform_ixo_bias_compensation.h"

namespace {

constexpr uint32_t kLayers = 100;
constexpr int kChannels = 64;
constexpr int kKernel = 5;
constexpr int64_t kWeightBytesPerLayer = int64_t{kChannels} * kChannels * kKernel * kKernel;
constexpr int64_t kWeightBytes = kWeightBytesPerLayer * kLayers;
constexpr float kInputScale = 0.5f;
constexpr float kWeightScale = 0.25f;

// Input 1 holds the weights (bytes 1, 2, ... 100, 1, ...), input 2 the bias.
void finish_layer(zun_nn_node& layer) {
    zun_nn_tensor* weight = layer.get_tensor(ZUN_NN_PORT_INPUT, 1);
    zun_nn_tensor* bias = layer.get_tensor(ZUN_NN_PORT_INPUT, 2);
    if (weight == nullptr || bias == nullptr) {
        return;
    }
    weight->quantization() = zun_nn_quant(ZUN_NN_QUANT_TF8, kWeightScale, 3, true, false);
    if (weight->alloc_storage() == ZUN_NN_SUCCESS) {
        for (uint32_t b = 0; b < weight->storage().byte_size; ++b) {
            weight->storage().data[b] = static_cast<uint8_t>(b % 100 + 1);
        }
    }
    bias->set_data_type(ZUN_NN_INT32);
    bias->quantization() = zun_nn_quant(ZUN_NN_QUANT_TF32, kWeightScale * kInputScale, 0, true, false);
    bias->alloc_storage();
}

std::unique_ptr<zun_nn_graph_base> conv_chain() {
    const zun_bench_layer conv{CONV2D,
                               {{1, {kChannels, kChannels, kKernel, kKernel}, {}}, {2, {kChannels}, {}}},
                               finish_layer};
    const zun_bench_tensors int8{ZUN_NN_INT8, zun_nn_quant(ZUN_NN_QUANT_TF8, kInputScale, -128, true, false)};
    return zun_bench_chain(conv, kLayers, {1, kChannels, 8, 8}, int8);
}

zun_nn_node_list conv_layers(const zun_nn_graph_base& graph) {
    zun_nn_node_list layers;
    graph.get_op_nodes(layers, CONV2D);
    return layers;
}

void BM_handle_conv_100_layers(benchmark::State& state) {
    std::unique_ptr<zun_nn_graph_base> graph = conv_chain();
    if (graph == nullptr) {
        state.SkipWithError("chain");
        return;
    }
    const zun_nn_node_list layers = conv_layers(*graph);
    zun_nn_graph_transform_ixo_bias_compensation transform(*zun_nn_factory::get());
    for (auto _ : state) {
        bool changed = false;
        for (zun_nn_node* layer : layers) {
            if (transform.handle_conv(*graph, *layer, changed) != ZUN_NN_SUCCESS) {
                state.SkipWithError("handle_conv");
                return;
            }
        }
        benchmark::DoNotOptimize(changed);
    }
    state.SetBytesProcessed(state.iterations() * kWeightBytes);
}
BENCHMARK(BM_handle_conv_100_layers)->Unit(benchmark::kMillisecond);

void BM_int32_sum_of_weight_bytes(benchmark::State& state) {
    std::unique_ptr<zun_nn_graph_base> graph = conv_chain();
    if (graph == nullptr) {
        state.SkipWithError("chain");
        return;
    }
    std::vector<const zun_nn_tensor*> weights;
    for (zun_nn_node* layer : conv_layers(*graph)) {
        weights.push_back(layer->get_tensor(ZUN_NN_PORT_INPUT, 1));
    }
    for (auto _ : state) {
        uint32_t sum = 0;
        for (const zun_nn_tensor* weight : weights) {
            const zun_nn_tensor_storage& storage = weight->storage();
            const auto* bytes = reinterpret_cast<const int8_t*>(storage.data + storage.byte_offset);
            for (uint32_t b = 0; b < storage.byte_size; ++b) {
                sum += static_cast<uint32_t>(static_cast<int32_t>(bytes[b]));
            }
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(state.iterations() * kWeightBytes);
}
BENCHMARK(BM_int32_sum_of_weight_bytes)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
