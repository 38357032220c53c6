// Super-node formation on long chains of convolutions:
//   zun_nn_graph_transform_ixo_supernode_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
// Trace: in -> conv0 -> ... -> conv(n-1) -> out for n = 100 and 1,000, every
// activation FLOAT32 1 x 16 x 8 x 8, each CONV2D with a 16 x 16 x 3 x 3
// weight constant; "to_supernodes" turns each into a FUSED_CONVOLUTION.
//
// The timed loop is one pass, matcher included, on a freshly built graph
// (building, checking and freeing it are not timed). Counter, per layer:
//   ns_per_node  the figure to compare between 100 and 1,000: a ratio near
//                1 means linear
// Every run must return 0, report a change and leave no CONV2D behind.

#include <benchmark/benchmark.h>

#include <cstdint>

#include "benchmarks/zun_bench_chains.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_annotations.h"
#include "transforms/accelerator/super_nodes/zun_nn_graph_transform_ixo_supernode.h"

namespace {

constexpr int32_t kChannels = 16;
const zun_nn_tensor_shape kActivation = {1, kChannels, 8, 8};
const zun_bench_layer kConvs = {CONV2D, {{1, {kChannels, kChannels, 3, 3}, {}}}, zun_test_annotate_ports};

bool formed(const zun_nn_graph_base& graph, uint32_t layers) {
    return graph.get_node_count(OP_NODE, CONV2D) == 0 && graph.get_node_count(OP_NODE, FUSED_CONVOLUTION) == layers;
}

void BM_supernodes(benchmark::State& state, uint32_t layers) {
    zun_nn_graph_transform_ixo_supernode transform(*zun_nn_factory::get());
    zun_bench_trace(state, transform, kConvs, formed, layers, kActivation);
}

}  // namespace

BENCHMARK_CAPTURE(BM_supernodes, convs_100, 100)->UseRealTime();
BENCHMARK_CAPTURE(BM_supernodes, convs_1000, 1000)->UseRealTime();
BENCHMARK_MAIN();
