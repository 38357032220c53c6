// The five requantization passes over chains of 100 and 1,000 mixed layers:
//   zun_nn_requant_bench --benchmark_repetitions=10
// The layers repeat the cycle
//   super ADD (+ constant on another grid), super MUL (+ constant with an
//   offset), QUANTIZE, QUANTIZE, RESHAPE (output on another grid), SQRT
// on 8-bit activations, so every pass finds work in every cycle: operands to
// agree on, offsets to remove, requantize pairs to merge, an output to
// retype, a 32-bit software operator. Building the graph is outside the
// timed region. Each pass visits each layer a bounded number of times, so
// the time per layer (the "per_layer" counter) should stay flat between the
// two sizes.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "benchmarks/zun_bench_chains.h"
#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/zun_nn_logging.h"
#include "tests/common/zun_test_options_compiler.h"
#include "transforms/accelerator/requantize/zun_nn_graph_transform_input_requant.h"
#include "transforms/accelerator/requantize/zun_nn_graph_transform_input_zero_offset.h"
#include "transforms/accelerator/requantize/zun_nn_graph_transform_merge_requant.h"
#include "transforms/accelerator/requantize/zun_nn_graph_transform_output_requant.h"
#include "transforms/accelerator/requantize/zun_nn_graph_transform_qmn_requant.h"

namespace {

zun_bench_tensors tf8(float scale, int offset = 0) {
    return {ZUN_NN_INT8, zun_nn_quant(ZUN_NN_QUANT_TF8, scale, offset, true, false)};
}

// One layer of the cycle: its operator and output, and its constant
// operand on input 1 when it has one.
struct mixed_layer {
    zun_nn_op_type op;
    zun_bench_tensors output;
    bool constant;
    zun_bench_tensors operand;
};

const std::vector<mixed_layer>& cycle() {
    static const std::vector<mixed_layer> layers = {
        {FUSED_ELEM_ADD, tf8(0.01f), true, tf8(0.1f)},
        {FUSED_ELEM_MUL, tf8(0.01f), true, tf8(0.02f, -3)},
        {QUANTIZE, {ZUN_NN_INT16, zun_nn_quant(ZUN_NN_QUANT_TF16, 0.001f, 0, true, false)}, false, {}},
        {QUANTIZE, tf8(0.01f), false, {}},
        {RESHAPE, tf8(0.02f), false, {}},
        {SQRT, tf8(0.01f), false, {}},
    };
    return layers;
}

// in -> layer0 -> ... -> layer{count-1} -> out, fixed-point.
std::unique_ptr<zun_nn_graph_base> mixed_chain(uint32_t count) {
    zun_nn_factory* factory = zun_nn_factory::get();
    std::unique_ptr<zun_nn_graph_base> graph(dynamic_cast<zun_nn_graph_base*>(factory->create_graph("mixed")));
    if (graph == nullptr) {
        return nullptr;
    }
    graph->graph_type() = 0;
    const zun_nn_tensor_shape shape = {1, 4};
    zun_nn_node* previous = zun_bench_add(*graph, "in", INPUT_NODE, NOP, shape, tf8(0.01f));
    for (uint32_t i = 0; previous != nullptr && i < count; ++i) {
        const mixed_layer& kind = cycle()[i % cycle().size()];
        const std::string name = "layer" + std::to_string(i);
        zun_nn_node* layer = zun_bench_add(*graph, name, OP_NODE, kind.op, shape, kind.output);
        if (layer == nullptr || graph->add_edge(*previous, 0, *layer, 0) != ZUN_NN_SUCCESS) {
            return nullptr;
        }
        zun_nn_node* operand =
            kind.constant ? zun_bench_add(*graph, name + "_c", CONSTANT_NODE, NOP, shape, kind.operand) : nullptr;
        if (kind.constant && (operand == nullptr || graph->add_edge(*operand, 0, *layer, 1) != ZUN_NN_SUCCESS)) {
            return nullptr;
        }
        previous = layer;
    }
    zun_nn_node* out = previous != nullptr ? zun_bench_add(*graph, "out", OUTPUT_NODE, NOP, {}) : nullptr;
    if (out == nullptr || graph->add_edge(*previous, 0, *out, 0) != ZUN_NN_SUCCESS) {
        return nullptr;
    }
    return graph;
}

template <class T>
void BM_RequantPass(benchmark::State& state) {
    const auto count = static_cast<uint32_t>(state.range(0));
    zun_nn_logging::set_level(0);
    zun_test_options_compiler compiler;
    compiler.set_internal_value(IXO_CONFIG_VORN_VERSION, 4);
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<zun_nn_graph_base> graph = mixed_chain(count);
        T pass(*zun_nn_factory::get());
        pass.set_compiler_internal(&compiler);
        if (graph == nullptr) {
            state.SkipWithError("graph not built");
            break;
        }
        state.ResumeTiming();
        const int status = zun_bench_run(pass, *graph);
        state.PauseTiming();
        if (status != ZUN_NN_SUCCESS) {
            state.SkipWithError("pass failed");
            break;
        }
        graph.reset();
        state.ResumeTiming();
    }
    state.counters["per_layer"] = benchmark::Counter(
        static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

BENCHMARK_TEMPLATE(BM_RequantPass, zun_nn_graph_transform_input_requant)->Arg(100)->Arg(1000);
BENCHMARK_TEMPLATE(BM_RequantPass, zun_nn_graph_transform_input_zero_offset)->Arg(100)->Arg(1000);
BENCHMARK_TEMPLATE(BM_RequantPass, zun_nn_graph_transform_merge_requant)->Arg(100)->Arg(1000);
BENCHMARK_TEMPLATE(BM_RequantPass, zun_nn_graph_transform_output_requant)->Arg(100)->Arg(1000);
BENCHMARK_TEMPLATE(BM_RequantPass, zun_nn_graph_transform_qmn_requant)->Arg(100)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
