#ifndef ZUN_BENCH_CHAINS_H
#define ZUN_BENCH_CHAINS_H

// Graphs the transform benchmarks time passes on, built from the factory
// alone (the test kit links GoogleTest): in -> layer0 -> ... -> out, each
// layer with its constant inputs, and a pass run as a stage runs it.

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_graph_matcher.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "transforms/generic/zun_nn_graph_transform_base.h"

// Data type and quantization of every tensor of a chain.
struct zun_bench_tensors {
    zun_nn_data_type type = ZUN_NN_FLOAT32;
    zun_nn_quant quant;
};

// A factory node of `type` added to the graph, a tensor of `shape` on its
// output port when `shape` is not empty, holding the FLOAT32 `values` when
// there are any; null on failure.
inline zun_nn_node* zun_bench_add(zun_nn_graph_base& graph, const std::string& name, zun_nn_node_type type,
                                  zun_nn_op_type op, const zun_nn_tensor_shape& shape,
                                  const zun_bench_tensors& tensors = {}, const std::vector<float>& values = {}) {
    zun_nn_factory* factory = zun_nn_factory::get();
    zun_nn_node* node = factory != nullptr ? factory->create_node(name, type, op, -1, -1) : nullptr;
    if (node == nullptr) {
        return nullptr;
    }
    if (graph.add_node(node) != ZUN_NN_SUCCESS) {
        delete node;
        return nullptr;
    }
    if (shape.empty()) {
        return node;
    }
    zun_nn_tensor* tensor = factory->create_tensor(name + ":0", tensors.type, shape, tensors.quant);
    zun_nn_port* port = node->get_port(ZUN_NN_PORT_OUTPUT, 0);
    if (tensor == nullptr || port == nullptr) {
        delete tensor;
        return nullptr;
    }
    tensor->storage().layout.set_default(static_cast<int>(shape.size()));
    port->set_tensor(tensor);
    if (values.empty()) {
        return node;
    }
    const zun_nn_tensor_storage& storage = tensor->storage();
    if (tensor->alloc_storage() != ZUN_NN_SUCCESS || storage.byte_size != values.size() * sizeof(float)) {
        return nullptr;
    }
    std::memcpy(storage.data + storage.byte_offset, values.data(), storage.byte_size);
    return node;
}

// One constant input of a layer: its port, shape and values (none: no
// storage).
struct zun_bench_constant {
    int port;
    zun_nn_tensor_shape shape;
    std::vector<float> values;
};

// What every layer of a chain is.
struct zun_bench_layer {
    zun_nn_op_type op;
    std::vector<zun_bench_constant> constants;
    // Applied to each layer once its edges exist.
    std::function<void(zun_nn_node&)> finish;
};

// The chain of `layers` layers of `kind`, every activation of `activation`;
// null on failure.
inline std::unique_ptr<zun_nn_graph_base> zun_bench_chain(const zun_bench_layer& kind, uint32_t layers,
                                                          const zun_nn_tensor_shape& activation,
                                                          const zun_bench_tensors& tensors = {}) {
    zun_nn_factory* factory = zun_nn_factory::get();
    zun_nn_graph* made = factory != nullptr ? factory->create_graph("chain") : nullptr;
    std::unique_ptr<zun_nn_graph_base> graph(dynamic_cast<zun_nn_graph_base*>(made));
    if (graph == nullptr) {
        delete made;
        return nullptr;
    }
    zun_nn_node* previous = zun_bench_add(*graph, "in", INPUT_NODE, NOP, activation, tensors);
    for (uint32_t i = 0; previous != nullptr && i < layers; ++i) {
        const std::string name = "layer" + std::to_string(i);
        zun_nn_node* layer = zun_bench_add(*graph, name, OP_NODE, kind.op, activation, tensors);
        if (layer == nullptr || graph->add_edge(*previous, 0, *layer, 0) != ZUN_NN_SUCCESS) {
            return nullptr;
        }
        for (const zun_bench_constant& c : kind.constants) {
            zun_nn_node* constant = zun_bench_add(*graph, name + "_c" + std::to_string(c.port), CONSTANT_NODE, NOP,
                                                  c.shape, tensors, c.values);
            if (constant == nullptr || graph->add_edge(*constant, 0, *layer, c.port) != ZUN_NN_SUCCESS) {
                return nullptr;
            }
        }
        if (kind.finish) {
            kind.finish(*layer);
        }
        previous = layer;
    }
    zun_nn_node* out = previous != nullptr ? zun_bench_add(*graph, "out", OUTPUT_NODE, NOP, {}) : nullptr;
    if (out == nullptr || graph->add_edge(*previous, 0, *out, 0) != ZUN_NN_SUCCESS) {
        return nullptr;
    }
    return graph;
}

// Runs the pass as a stage does; a pass that succeeds without a change
// counts as failed, since every timed pass must rewrite the chain.
inline int zun_bench_run(zun_nn_graph_transform_base& transform, zun_nn_graph_base& graph) {
    bool changed = false;
    zun_nn_graph_matcher matcher(graph);
    const int status = transform.transform(graph, matcher, changed);
    return status == ZUN_NN_SUCCESS && !changed ? ZUN_NN_ERR_FAILED : status;
}

// ---- timing a pass on fresh chains ------------------------------------------

#include <benchmark/benchmark.h>

#include <chrono>

// Whether a pass left a chain of `layers` layers as it must.
using zun_bench_check = bool (*)(const zun_nn_graph_base& graph, uint32_t layers);

// Per iteration: a fresh graph from `build` (built, checked and freed
// outside the timing), then one pass of `transform`, matcher included. A
// failed build, pass or check ends the run with an error. Counters: layers,
// and ns_per_node (pass time per layer: the figure to compare between sizes;
// a ratio near 1 means linear). Returns the summed pass time in seconds.
inline double zun_bench_trace_built(benchmark::State& state, zun_nn_graph_transform_base& transform,
                                    const std::function<std::unique_ptr<zun_nn_graph_base>(uint32_t)>& build,
                                    zun_bench_check holds, uint32_t layers) {
    using seconds = std::chrono::duration<double>;
    using wall = std::chrono::steady_clock;
    std::unique_ptr<zun_nn_graph_base> graph;
    double pass_seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // The previous graph is freed here, outside the timing.
        graph = build(layers);
        if (graph == nullptr) {
            state.SkipWithError("the graph cannot be built");
            break;
        }
        state.ResumeTiming();
        const wall::time_point start = wall::now();
        const int status = zun_bench_run(transform, *graph);
        const wall::time_point end = wall::now();
        state.PauseTiming();
        pass_seconds += seconds(end - start).count();
        if (status != ZUN_NN_SUCCESS || !holds(*graph, layers)) {
            state.SkipWithError("the pass failed or left the graph wrong");
            break;
        }
        state.ResumeTiming();
    }
    const double nodes = static_cast<double>(state.iterations()) * layers;
    state.counters["layers"] = layers;
    state.counters["ns_per_node"] = nodes > 0 ? pass_seconds * 1e9 / nodes : 0;
    return pass_seconds;
}

// The same on chains of `layers` layers of `kind` over `activation`.
inline void zun_bench_trace(benchmark::State& state, zun_nn_graph_transform_base& transform,
                            const zun_bench_layer& kind, zun_bench_check holds, uint32_t layers,
                            const zun_nn_tensor_shape& activation) {
    zun_bench_trace_built(
        state, transform, [&](uint32_t n) { return zun_bench_chain(kind, n, activation); }, holds, layers);
}

#endif
