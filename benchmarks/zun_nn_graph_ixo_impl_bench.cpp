// The implementation choice ("ixo_impl") followed by the buffer tensors
// ("create_buffer_tensors"), as the float pipeline runs them, on chains of
// software fused convolutions:
//   zun_nn_graph_ixo_impl_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
// Traces: in -> conv0 -> ... -> conv(n-1) -> out for n = 100 and 1,000, each
// conv a FUSED_CONVOLUTION with a 3 x 3 weight constant, INT8 output
// 1 x 16 x 28 x 28, no fused pool, not incremental; version 0 (no offload
// checker) in a fixed-point model, so every conv gets number 1 and one
// "_output32" buffer.
//
// The timed loop is both passes on a freshly built graph (building and
// freeing it are not timed). Counters, per fused-convolution layer:
//   ns_per_node     both passes (the figure to compare between 100 and
//                   1,000: a ratio near 1 means linear)
//   impl_ns_per_node, buffers_ns_per_node  each pass alone
// Every run must return 0, set every number to 1 and add one buffer per
// layer.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "benchmarks/zun_bench_chains.h"
#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_graph_matcher.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/zun_nn_target_info_ixo.h"
#include "tests/common/zun_test_annotations.h"
#include "tests/common/zun_test_options_compiler.h"
#include "transforms/accelerator/buffers/zun_nn_graph_transform_ixo_create_buffer_tensors.h"
#include "transforms/accelerator/implementation/zun_nn_graph_ixo_impl.h"

namespace {

constexpr int32_t kChannels = 16;
constexpr int32_t kSide = 28;
// The number ixo_impl gives a fused convolution.
constexpr uint32_t kSoftware = 1;
// IXO_TARGET_MODEL_TYPE of a fixed-point model.
constexpr uint32_t kFixedPointModel = 1;

using seconds = std::chrono::duration<double>;
using wall = std::chrono::steady_clock;

// ---- graphs -------------------------------------------------------------------

zun_nn_quant tf8(float scale) { return zun_nn_quant(ZUN_NN_QUANT_TF8, scale, 0, true, true); }

// The chain of `layers` fused convolutions, INT8 at scale 0.5, each with a
// 16 x 16 x 3 x 3 weight constant; null on failure.
std::unique_ptr<zun_nn_graph_base> conv_chain(uint32_t layers) {
    const zun_bench_layer convs = {FUSED_CONVOLUTION, {{1, {kChannels, kChannels, 3, 3}, {}}}, zun_test_annotate_ports};
    return zun_bench_chain(convs, layers, {1, kChannels, kSide, kSide}, {ZUN_NN_INT8, tf8(0.5f)});
}

// ---- one trace ------------------------------------------------------------------

struct passes {
    zun_test_options_compiler compiler;
    zun_nn_graph_ixo_impl impl{*zun_nn_factory::get()};
    zun_nn_graph_transform_ixo_create_buffer_tensors buffers{*zun_nn_factory::get()};

    passes() {
        compiler.set_internal_value(IXO_CONFIG_VORN_VERSION, 0);
        compiler.set_internal_value(IXO_TARGET_MODEL_TYPE, kFixedPointModel);
        impl.set_compiler_internal(&compiler);
        buffers.set_compiler_internal(&compiler);
    }
};

// Every layer numbered as software and served by one "_output32" buffer, and
// no other variable node; one sweep over the nodes, so the check stays
// cheap at 1,000 layers.
bool passes_hold(const zun_nn_graph_base& graph, uint32_t layers) {
    zun_nn_node_list nodes;
    graph.get_all_nodes(nodes);
    uint32_t numbered = 0;
    uint32_t buffers = 0;
    uint32_t variables = 0;
    for (const zun_nn_node* node : nodes) {
        if (node->type() == VARIABLE_NODE) {
            ++variables;
            const zun_nn_node_list served = node->children(-1);
            buffers += served.size() == 1 && served.front()->name() + "_output32" == node->name() ? 1 : 0;
        } else if (node->type() == OP_NODE && node->op_type() == FUSED_CONVOLUTION) {
            const auto* info = dynamic_cast<const zun_nn_target_info_ixo*>(node->target_info());
            numbered += info != nullptr && info->get_implementation() == kSoftware ? 1 : 0;
        }
    }
    return numbered == layers && buffers == layers && variables == layers;
}

void BM_impl_and_buffers(benchmark::State& state, uint32_t layers) {
    passes p;
    std::unique_ptr<zun_nn_graph_base> graph;
    double impl_seconds = 0;
    double buffer_seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // The previous graph is freed here, outside the timing.
        graph = conv_chain(layers);
        if (graph == nullptr) {
            state.SkipWithError("the graph cannot be built");
            break;
        }
        state.ResumeTiming();
        const wall::time_point start = wall::now();
        const int impl_status = zun_bench_run(p.impl, *graph);
        const wall::time_point between = wall::now();
        const int buffer_status = zun_bench_run(p.buffers, *graph);
        const wall::time_point end = wall::now();
        state.PauseTiming();
        impl_seconds += seconds(between - start).count();
        buffer_seconds += seconds(end - between).count();
        if (impl_status != ZUN_NN_SUCCESS || buffer_status != ZUN_NN_SUCCESS || !passes_hold(*graph, layers)) {
            state.SkipWithError("a pass failed or left the graph wrong");
            break;
        }
        state.ResumeTiming();
    }
    const double nodes = static_cast<double>(state.iterations()) * layers;
    state.counters["layers"] = layers;
    state.counters["ns_per_node"] = nodes > 0 ? (impl_seconds + buffer_seconds) * 1e9 / nodes : 0;
    state.counters["impl_ns_per_node"] = nodes > 0 ? impl_seconds * 1e9 / nodes : 0;
    state.counters["buffers_ns_per_node"] = nodes > 0 ? buffer_seconds * 1e9 / nodes : 0;
}

}  // namespace

BENCHMARK_CAPTURE(BM_impl_and_buffers, convs_100, 100)->UseRealTime();
BENCHMARK_CAPTURE(BM_impl_and_buffers, convs_1000, 1000)->UseRealTime();
BENCHMARK_MAIN();
