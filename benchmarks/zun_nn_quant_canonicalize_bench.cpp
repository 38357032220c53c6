// Two quantization canonicalisation passes on chains of convolutions with
// UINT8 weights:
//   zun_nn_quant_canonicalize_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
// Traces, n = 100 and 1,000 layers, activations 1 x 16 x 8 x 8, every
// weight a 16 x 16 x 3 x 3 UINT8 constant (2,304 bytes):
//   uint_to_int  in -> conv0 -> ... -> conv(n-1) -> out, all UINT8 at TF8
//                unsigned; "uint_to_int" turns every weight to INT8
//                (stored byte - 128) and every record signed, and puts a
//                QUANTIZE behind the input and in front of the output
//   fold_qdq     in {UINT8} -> conv0 -> dq0 -> conv1 -> dq1 -> ... -> out,
//                each DEQUANTIZE with a FLOAT32 scale 0.05 and a UINT8 zero
//                point 10; "fold_quantize_dequantize" folds every
//                DEQUANTIZE into a record and removes it with its two
//                constants
//   memcpy       the bytes of n weights copied once, for the MB/s beside
//                uint_to_int's
//
// The timed loop is one pass, matcher included, on a freshly built graph
// (building, checking and freeing it are not timed). Counters:
//   ns_per_node  per rewritten layer; compare 100 with 1,000 (near 1: linear)
//   const_MBps   weight bytes converted per second of pass (uint_to_int),
//                or copied per second (memcpy)
// Every run must return 0, report a change and leave each layer rewritten.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "benchmarks/zun_bench_chains.h"
#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tests/common/zun_test_options_compiler.h"
#include "transforms/accelerator/canonicalize/zun_nn_graph_transform_ixo_fold_quant_dequant.h"
#include "transforms/accelerator/canonicalize/zun_nn_graph_transform_ixo_signed.h"

namespace {

constexpr int32_t kChannels = 16;
const zun_nn_tensor_shape kActivation = {1, kChannels, 8, 8};
const zun_nn_tensor_shape kWeight = {kChannels, kChannels, 3, 3};
constexpr uint64_t kWeightBytes = kChannels * kChannels * 3 * 3;
// Stored weight byte i is kFirstByte + i (mod 256).
constexpr uint8_t kFirstByte = 7;

using seconds = std::chrono::duration<double>;
using wall = std::chrono::steady_clock;

const zun_bench_tensors kUnsigned = {ZUN_NN_UINT8, zun_nn_quant(ZUN_NN_QUANT_TF8, 0.05f, -10, false, false)};

// ---- graphs -------------------------------------------------------------------

// Fills a UINT8 tensor with the weight byte pattern; false without a block
// of the expected size.
bool fill_weight(zun_nn_tensor* tensor) {
    if (tensor == nullptr || tensor->alloc_storage() != ZUN_NN_SUCCESS ||
        tensor->storage().byte_size != kWeightBytes) {
        return false;
    }
    uint8_t* bytes = tensor->storage().data + tensor->storage().byte_offset;
    for (uint64_t i = 0; i < kWeightBytes; ++i) {
        bytes[i] = static_cast<uint8_t>(kFirstByte + i);
    }
    return true;
}

// A failed fill leaves the weight without data, which the checks catch.
const zun_bench_layer kConvs = {CONV2D, {{1, kWeight, {}}},
                                [](zun_nn_node& conv) { fill_weight(conv.get_tensor(ZUN_NN_PORT_INPUT, 1)); }};

// The convolution chain of the fold trace, a DEQUANTIZE behind every
// convolution; null on failure.
std::unique_ptr<zun_nn_graph_base> dequantized_chain(uint32_t layers) {
    std::unique_ptr<zun_nn_graph_base> graph = zun_bench_chain(kConvs, layers, kActivation, kUnsigned);
    if (graph == nullptr) {
        return nullptr;
    }
    const zun_bench_tensors floats;
    const zun_bench_tensors zero_point = {ZUN_NN_UINT8, {}};
    zun_nn_node_list nodes;
    graph->get_all_nodes(nodes);
    for (zun_nn_node* conv : nodes) {
        if (conv->type() != OP_NODE || conv->op_type() != CONV2D) {
            continue;
        }
        const std::string name = conv->name() + "_dq";
        const zun_nn_node_list consumers = conv->children(0);
        zun_nn_node* dq = zun_bench_add(*graph, name, OP_NODE, DEQUANTIZE, kActivation, floats);
        zun_nn_node* scale = zun_bench_add(*graph, name + "_scale", CONSTANT_NODE, NOP, {1}, floats, {0.05f});
        zun_nn_node* zp = zun_bench_add(*graph, name + "_zp", CONSTANT_NODE, NOP, {1}, zero_point);
        zun_nn_tensor* zp_tensor = zp != nullptr ? zp->get_tensor(ZUN_NN_PORT_OUTPUT, 0) : nullptr;
        if (dq == nullptr || scale == nullptr || zp_tensor == nullptr || consumers.size() != 1 ||
            zp_tensor->alloc_storage() != ZUN_NN_SUCCESS) {
            return nullptr;
        }
        zp_tensor->storage().data[zp_tensor->storage().byte_offset] = 10;
        // Every layer and the output read the chain on their input 0.
        zun_nn_node* next = consumers.front();
        if (graph->remove_edge(*conv, 0, *next, 0) != ZUN_NN_SUCCESS ||
            graph->add_edge(*conv, 0, *dq, 0) != ZUN_NN_SUCCESS ||
            graph->add_edge(*dq, 0, *next, 0) != ZUN_NN_SUCCESS ||
            graph->add_edge(*scale, 0, *dq, 1) != ZUN_NN_SUCCESS ||
            graph->add_edge(*zp, 0, *dq, 2) != ZUN_NN_SUCCESS) {
            return nullptr;
        }
    }
    return graph;
}

// ---- checks -------------------------------------------------------------------

// Every weight INT8 holding its byte - 128, the activations signed, one
// QUANTIZE at each end of the chain.
bool uint_to_int_holds(const zun_nn_graph_base& graph, uint32_t layers) {
    zun_nn_node_list nodes;
    graph.get_all_nodes(nodes);
    uint32_t converted = 0;
    uint32_t quantizes = 0;
    for (const zun_nn_node* node : nodes) {
        quantizes += node->type() == OP_NODE && node->op_type() == QUANTIZE ? 1 : 0;
        if (node->type() != OP_NODE || node->op_type() != CONV2D) {
            continue;
        }
        const zun_nn_tensor* weight = node->get_tensor(ZUN_NN_PORT_INPUT, 1);
        if (weight == nullptr || weight->get_data_type() != ZUN_NN_INT8 || weight->storage().data == nullptr) {
            continue;
        }
        const uint8_t* bytes = weight->storage().data + weight->storage().byte_offset;
        bool shifted = true;
        for (uint64_t i = 0; i < kWeightBytes && shifted; ++i) {
            shifted = bytes[i] == static_cast<uint8_t>(kFirstByte + i - 128);
        }
        converted += shifted ? 1 : 0;
    }
    return converted == layers && quantizes == 2;
}

// No DEQUANTIZE and none of its constants left; each convolution feeds the
// next directly.
bool fold_holds(const zun_nn_graph_base& graph, uint32_t layers) {
    return graph.get_node_count(OP_NODE, DEQUANTIZE) == 0 && graph.get_node_count(OP_NODE, CONV2D) == layers &&
           graph.get_node_count(CONSTANT_NODE, NOP) == layers;
}

// ---- one trace ------------------------------------------------------------------

void trace(benchmark::State& state, zun_nn_graph_transform_base& transform,
           std::unique_ptr<zun_nn_graph_base> (*build)(uint32_t),
           bool (*holds)(const zun_nn_graph_base&, uint32_t), uint32_t layers, bool converts_weights) {
    zun_test_options_compiler compiler;
    compiler.set_internal_value(IXO_TARGET_MODEL_TYPE, 1);
    transform.set_compiler_internal(&compiler);
    const double pass_seconds = zun_bench_trace_built(state, transform, build, holds, layers);
    const double nodes = static_cast<double>(state.iterations()) * layers;
    if (converts_weights) {
        state.counters["const_MBps"] = pass_seconds > 0 ? nodes * kWeightBytes / pass_seconds / 1e6 : 0;
    }
}

std::unique_ptr<zun_nn_graph_base> unsigned_chain(uint32_t layers) {
    return zun_bench_chain(kConvs, layers, kActivation, kUnsigned);
}

void BM_uint_to_int(benchmark::State& state, uint32_t layers) {
    zun_nn_graph_transform_ixo_signed transform(*zun_nn_factory::get());
    trace(state, transform, unsigned_chain, uint_to_int_holds, layers, true);
}

void BM_fold_qdq(benchmark::State& state, uint32_t layers) {
    zun_nn_graph_transform_ixo_fold_quant_dequant transform(*zun_nn_factory::get());
    trace(state, transform, dequantized_chain, fold_holds, layers, false);
}

void BM_memcpy(benchmark::State& state, uint32_t layers) {
    const std::vector<uint8_t> from(layers * kWeightBytes, kFirstByte);
    std::vector<uint8_t> to(from.size());
    double copy_seconds = 0;
    for (auto _ : state) {
        const wall::time_point start = wall::now();
        std::memcpy(to.data(), from.data(), from.size());
        benchmark::ClobberMemory();
        copy_seconds += seconds(wall::now() - start).count();
    }
    const double bytes = static_cast<double>(state.iterations()) * from.size();
    state.counters["layers"] = layers;
    state.counters["const_MBps"] = copy_seconds > 0 ? bytes / copy_seconds / 1e6 : 0;
}

}  // namespace

BENCHMARK_CAPTURE(BM_uint_to_int, convs_100, 100)->UseRealTime();
BENCHMARK_CAPTURE(BM_uint_to_int, convs_1000, 1000)->UseRealTime();
BENCHMARK_CAPTURE(BM_fold_qdq, convs_100, 100)->UseRealTime();
BENCHMARK_CAPTURE(BM_fold_qdq, convs_1000, 1000)->UseRealTime();
BENCHMARK_CAPTURE(BM_memcpy, weights_100, 100)->UseRealTime();
BENCHMARK_CAPTURE(BM_memcpy, weights_1000, 1000)->UseRealTime();
BENCHMARK_MAIN();
