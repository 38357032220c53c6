// GEMM alignment over a chain of FUSED_GEMM layers that all need padding
// (100 and 1,000 of them):
//   zun_nn_graph_transform_ixo_gemm_align_bench --benchmark_repetitions=10
//   (with --benchmark_report_aggregates_only=true for the medians alone)
// Each layer is INT8, M 100, K 100, N 8 with an INT32 bias [100, 1]: the
// version-4 limits pad K and M to 112, so every layer gets three PADs (input,
// weight, bias) and a SLICE. Its 80,000 multiply-accumulates are above the
// MAC threshold, so no neighbour is checked. Graph building and the check of
// the result are outside the timed region. The pass visits each layer once,
// so the time per layer (the "ns_per_node" counter) should stay flat between
// the two sizes.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "benchmarks/zun_bench_chains.h"
#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_graph_matcher.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_shape_annotation.h"
#include "ir/zun_nn_tensor.h"
#include "tests/common/zun_test_options_compiler.h"
#include "transforms/accelerator/gemm/zun_nn_graph_transform_ixo_gemm_align.h"

namespace {

constexpr int kM = 100;
constexpr int kN = 8;

zun_nn_quant tf8(float scale) { return zun_nn_quant(ZUN_NN_QUANT_TF8, scale, 0, true, true); }
zun_nn_quant tf32(float scale) { return zun_nn_quant(ZUN_NN_QUANT_TF32, scale, 0, true, false); }

// A tensor of that kind on output 0 of the node; constants get zero-filled
// storage.
bool set_output(zun_nn_factory& factory, zun_nn_node& node, zun_nn_data_type type, const zun_nn_tensor_shape& shape,
                const zun_nn_quant& quant) {
    zun_nn_tensor* tensor = factory.create_tensor(node.name() + ":0", type, shape, quant);
    if (tensor == nullptr) {
        return false;
    }
    if ((node.type() == CONSTANT_NODE && tensor->alloc_storage() != 0) ||
        node.get_port(ZUN_NN_PORT_OUTPUT, 0)->set_tensor(tensor) != 0) {
        tensor->destroy_and_delete();
        return false;
    }
    return true;
}

zun_nn_node* add(zun_nn_graph_base& graph, zun_nn_factory& factory, const std::string& name, zun_nn_node_type type,
                 zun_nn_op_type op = NOP) {
    zun_nn_node* node = factory.create_node(name, type, op, -1, -1);
    if (node != nullptr && graph.add_node(node) != 0) {
        delete node;
        return nullptr;
    }
    return node;
}

// in [8, 100] -> gemm_0 -> ... -> gemm_{n-1} -> out; gemm_i reads its weight
// w_i [100, 100] and its bias b_i [100, 1].
std::unique_ptr<zun_nn_graph_base> chain(int count) {
    zun_nn_factory& factory = *zun_nn_factory::get();
    std::unique_ptr<zun_nn_graph_base> graph(dynamic_cast<zun_nn_graph_base*>(factory.create_graph("bench")));
    if (graph == nullptr) {
        return nullptr;
    }
    graph->graph_type() = 0;
    zun_nn_shape_annotation matrix;
    matrix.set_default(2);
    zun_nn_node* previous = add(*graph, factory, "in", INPUT_NODE);
    if (previous == nullptr || !set_output(factory, *previous, ZUN_NN_INT8, {kN, kM}, tf8(0.5f))) {
        return nullptr;
    }
    for (int i = 0; i < count; ++i) {
        const std::string index = std::to_string(i);
        zun_nn_node* gemm = add(*graph, factory, "gemm_" + index, OP_NODE, FUSED_GEMM);
        zun_nn_node* weight = add(*graph, factory, "w_" + index, CONSTANT_NODE);
        zun_nn_node* bias = add(*graph, factory, "b_" + index, CONSTANT_NODE);
        if (gemm == nullptr || weight == nullptr || bias == nullptr ||
            !set_output(factory, *gemm, ZUN_NN_INT8, {kN, kM}, tf8(0.5f)) ||
            !set_output(factory, *weight, ZUN_NN_INT8, {kM, kM}, tf8(0.25f)) ||
            !set_output(factory, *bias, ZUN_NN_INT32, {kM, 1}, tf32(0.125f)) ||
            graph->add_edge(*previous, 0, *gemm, 0) != 0 || graph->add_edge(*weight, 0, *gemm, 1) != 0 ||
            graph->add_edge(*bias, 0, *gemm, 2) != 0) {
            return nullptr;
        }
        for (int port = 0; port < 4; ++port) {
            gemm->set_shape_annotation(port, matrix);
        }
        previous = gemm;
    }
    zun_nn_node* out = add(*graph, factory, "out", OUTPUT_NODE);
    if (out == nullptr || graph->add_edge(*previous, 0, *out, 0) != 0) {
        return nullptr;
    }
    return graph;
}

// Three PADs and a SLICE per layer, every GEMM yielding [8, 112].
bool aligned(const zun_nn_graph_base& graph, int count) {
    zun_nn_node_list pads;
    zun_nn_node_list slices;
    zun_nn_node_list gemms;
    graph.get_op_nodes(pads, PAD);
    graph.get_op_nodes(slices, SLICE);
    graph.get_op_nodes(gemms, FUSED_GEMM);
    if (pads.size() != static_cast<size_t>(3 * count) || slices.size() != static_cast<size_t>(count)) {
        return false;
    }
    for (const zun_nn_node* gemm : gemms) {
        if (gemm->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->shape() != zun_nn_tensor_shape{kN, 112}) {
            return false;
        }
    }
    return true;
}

void BM_GemmAlignChain(benchmark::State& state) {
    zun_nn_logging::set_level(0);
    zun_test_options_compiler compiler;
    compiler.set_internal_value(IXO_CONFIG_VORN_VERSION, 4);
    compiler.set_internal_value(IXO_TARGET_MODEL_TYPE, 1);
    zun_nn_graph_transform_ixo_gemm_align align(*zun_nn_factory::get());
    align.set_compiler_internal(&compiler);
    zun_bench_trace_built(
        state, align, [](uint32_t n) { return chain(static_cast<int>(n)); },
        [](const zun_nn_graph_base& graph, uint32_t layers) { return aligned(graph, static_cast<int>(layers)); },
        static_cast<uint32_t>(state.range(0)));
}

BENCHMARK(BM_GemmAlignChain)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
