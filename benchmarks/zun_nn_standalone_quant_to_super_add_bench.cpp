// The requantization-to-super-addition pass over a chain of QUANTIZE nodes
// (100 and 1,000 of them):
//   zun_nn_standalone_quant_to_super_add_bench --benchmark_repetitions=10
// Every node is INT8 {1, 16, 8, 8} and becomes a FUSED_ELEM_ADD with a zero
// constant. Graph building and the check of the result are outside the
// timed region. Each node is rewritten once with a constant amount of edge
// surgery, so the time per node (the "per_node" counter) should stay flat
// between the two sizes.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>

#include "benchmarks/zun_bench_chains.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "transforms/accelerator/super_nodes/zun_nn_graph_transform_standalone_quant_to_super_add.h"

namespace {

// Every QUANTIZE node replaced, none left.
bool converted(const zun_nn_graph_base& graph, int count) {
    zun_nn_node_list quantizes;
    zun_nn_node_list adds;
    graph.get_op_nodes(quantizes, QUANTIZE);
    graph.get_op_nodes(adds, FUSED_ELEM_ADD);
    return quantizes.empty() && adds.size() == static_cast<size_t>(count);
}

void BM_QuantToSuperAdd(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    zun_nn_logging::set_level(0);
    zun_bench_tensors tensors;
    tensors.type = ZUN_NN_INT8;
    tensors.quant = zun_nn_quant(ZUN_NN_QUANT_TF8, 0.5f, 0, true, false);
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<zun_nn_graph_base> graph =
            zun_bench_chain({QUANTIZE, {}, {}}, static_cast<uint32_t>(count), {1, 16, 8, 8}, tensors);
        if (graph == nullptr) {
            state.SkipWithError("graph not built");
            break;
        }
        zun_nn_graph_transform_standalone_quant_to_super_add pass(*zun_nn_factory::get());
        state.ResumeTiming();
        const int status = zun_bench_run(pass, *graph);
        state.PauseTiming();
        if (status != ZUN_NN_SUCCESS || !converted(*graph, count)) {
            state.SkipWithError("conversion failed");
            break;
        }
        graph.reset();
        state.ResumeTiming();
    }
    state.counters["per_node"] =
        benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate |
                                                           benchmark::Counter::kInvert);
}

BENCHMARK(BM_QuantToSuperAdd)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
