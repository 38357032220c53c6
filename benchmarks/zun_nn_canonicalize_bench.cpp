// Three canonicalisation passes on long chains of the layers each rewrites:
//   zun_nn_canonicalize_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
// Traces: in -> layer0 -> ... -> layer(n-1) -> out for n = 100 and 1,000,
// every activation FLOAT32 1 x 16 x 8 x 8:
//   zero_bias   CONV2D with a 16 x 16 x 3 x 3 weight constant and no bias;
//               "zero_bias_inserted" gives each a [16] zero constant
//   bn_fold     BATCHNORM with FLOAT32 [16] scale 2, bias 1, mean 3,
//               variance 3 and epsilon 1; "batchnorm_fold_mean_var" leaves
//               scale 1 and bias -2 and drops the mean and variance constants
//   rank_align  ELEMENTWISE_ADD of the chain and an 8 x 8 zero constant;
//               "elem_op_rank_align" (target model type and vorn version
//               set) puts one UNSQUEEZE before each constant input
//
// The timed loop is one pass, matcher included, on a freshly built graph
// (building, checking and freeing it are not timed). Counter, per layer:
//   ns_per_node  the figure to compare between 100 and 1,000: a ratio near
//                1 means linear
// Every run must return 0, report a change and leave each layer rewritten.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "benchmarks/zun_bench_chains.h"
#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/nodes/properties/zun_nn_batchnorm_properties.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_graph_matcher.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tests/common/zun_test_annotations.h"
#include "tests/common/zun_test_options_compiler.h"
#include "transforms/accelerator/canonicalize/zun_nn_graph_transform_ixo_bn_mean_var.h"
#include "transforms/accelerator/canonicalize/zun_nn_graph_transform_ixo_elem_op_rank_align.h"
#include "transforms/accelerator/canonicalize/zun_nn_graph_transform_ixo_insert_zero_bias.h"

namespace {

constexpr int32_t kChannels = 16;
constexpr int32_t kSide = 8;
const zun_nn_tensor_shape kActivation = {1, kChannels, kSide, kSide};

// ---- graphs -------------------------------------------------------------------

// The op nodes of kind `op`, in one sweep over the nodes.
zun_nn_node_list layers_of(const zun_nn_graph_base& graph, zun_nn_op_type op) {
    zun_nn_node_list nodes;
    graph.get_all_nodes(nodes);
    zun_nn_node_list picked;
    for (zun_nn_node* node : nodes) {
        if (node->type() == OP_NODE && node->op_type() == op) {
            picked.push_back(node);
        }
    }
    return picked;
}

// The FLOAT32 values of input `port` of the node; empty without data.
std::vector<float> input_values(const zun_nn_node& node, int port) {
    const zun_nn_tensor* tensor = node.get_tensor(ZUN_NN_PORT_INPUT, port);
    if (tensor == nullptr || tensor->storage().data == nullptr) {
        return {};
    }
    const zun_nn_tensor_storage& storage = tensor->storage();
    std::vector<float> values(storage.byte_size / sizeof(float));
    std::memcpy(values.data(), storage.data + storage.byte_offset, values.size() * sizeof(float));
    return values;
}

// ---- the three traces ---------------------------------------------------------

const zun_bench_layer kConvs = {CONV2D, {{1, {kChannels, kChannels, 3, 3}, {}}}, zun_test_annotate_ports};

// Every convolution fed a [16] zero constant on its bias input, one more
// constant per layer.
bool zero_bias_holds(const zun_nn_graph_base& graph, uint32_t layers) {
    const zun_nn_node_list convs = layers_of(graph, CONV2D);
    uint32_t biased = 0;
    for (const zun_nn_node* conv : convs) {
        const zun_nn_tensor* bias = conv->get_tensor(ZUN_NN_PORT_INPUT, 2);
        biased += bias != nullptr && bias->shape() == zun_nn_tensor_shape{kChannels} &&
                          input_values(*conv, 2) == std::vector<float>(kChannels, 0.0f)
                      ? 1
                      : 0;
    }
    return convs.size() == layers && biased == layers && graph.get_node_count(CONSTANT_NODE, NOP) == 2 * layers;
}

const std::vector<float> kTwos(kChannels, 2.0f);
const std::vector<float> kOnes(kChannels, 1.0f);
const std::vector<float> kThrees(kChannels, 3.0f);
const zun_bench_layer kBatchNorms = {BATCHNORM,
                                {{1, {kChannels}, kTwos},
                                 {2, {kChannels}, kOnes},
                                 {3, {kChannels}, kThrees},
                                 {4, {kChannels}, kThrees}},
                                [](zun_nn_node& bn) {
                                    if (auto* record = dynamic_cast<zun_nn_batchnorm_properties*>(bn.properties())) {
                                        record->epsilon() = 1.0f;
                                    }
                                }};

// k = 2 / sqrt(3 + 1) = 1, bias 1 - 3 x 1 = -2; mean and variance gone.
bool bn_fold_holds(const zun_nn_graph_base& graph, uint32_t layers) {
    const zun_nn_node_list bns = layers_of(graph, BATCHNORM);
    uint32_t folded = 0;
    for (const zun_nn_node* bn : bns) {
        folded += input_values(*bn, 1) == std::vector<float>(kChannels, 1.0f) &&
                          input_values(*bn, 2) == std::vector<float>(kChannels, -2.0f) && bn->parents(3).empty() &&
                          bn->parents(4).empty()
                      ? 1
                      : 0;
    }
    return bns.size() == layers && folded == layers && graph.get_node_count(CONSTANT_NODE, NOP) == 2 * layers;
}

const zun_bench_layer kAdds = {ELEMENTWISE_ADD, {{1, {kSide, kSide}, std::vector<float>(kSide * kSide, 0.0f)}}, nullptr};

// Every constant input of an add now comes through an UNSQUEEZE of
// [1, 1, 8, 8].
bool rank_align_holds(const zun_nn_graph_base& graph, uint32_t layers) {
    const zun_nn_node_list adds = layers_of(graph, ELEMENTWISE_ADD);
    uint32_t aligned = 0;
    for (const zun_nn_node* add_node : adds) {
        const zun_nn_node_list parents = add_node->parents(1);
        const zun_nn_tensor* expanded = add_node->get_tensor(ZUN_NN_PORT_INPUT, 1);
        aligned += parents.size() == 1 && parents.front()->op_type() == UNSQUEEZE && expanded != nullptr &&
                           expanded->shape() == zun_nn_tensor_shape{1, 1, kSide, kSide}
                       ? 1
                       : 0;
    }
    return adds.size() == layers && aligned == layers && layers_of(graph, UNSQUEEZE).size() == layers;
}

// ---- one trace ------------------------------------------------------------------

void trace(benchmark::State& state, zun_nn_graph_transform_base& transform, const zun_bench_layer& kind,
           zun_bench_check holds, uint32_t layers) {
    zun_bench_trace(state, transform, kind, holds, layers, kActivation);
}

void BM_zero_bias(benchmark::State& state, uint32_t layers) {
    zun_nn_graph_transform_ixo_insert_zero_bias transform(*zun_nn_factory::get());
    trace(state, transform, kConvs, zero_bias_holds, layers);
}

void BM_bn_fold(benchmark::State& state, uint32_t layers) {
    zun_nn_graph_transform_ixo_bn_mean_var transform(*zun_nn_factory::get());
    trace(state, transform, kBatchNorms, bn_fold_holds, layers);
}

void BM_rank_align(benchmark::State& state, uint32_t layers) {
    // Both options on: a fixed-point model, vorn version 4.
    zun_test_options_compiler compiler;
    compiler.set_internal_value(IXO_TARGET_MODEL_TYPE, 1);
    compiler.set_internal_value(IXO_CONFIG_VORN_VERSION, 4);
    zun_nn_graph_transform_ixo_elem_op_rank_align transform(*zun_nn_factory::get());
    transform.set_compiler_internal(&compiler);
    trace(state, transform, kAdds, rank_align_holds, layers);
}

}  // namespace

BENCHMARK_CAPTURE(BM_zero_bias, convs_100, 100)->UseRealTime();
BENCHMARK_CAPTURE(BM_zero_bias, convs_1000, 1000)->UseRealTime();
BENCHMARK_CAPTURE(BM_bn_fold, batchnorms_100, 100)->UseRealTime();
BENCHMARK_CAPTURE(BM_bn_fold, batchnorms_1000, 1000)->UseRealTime();
BENCHMARK_CAPTURE(BM_rank_align, adds_100, 100)->UseRealTime();
BENCHMARK_CAPTURE(BM_rank_align, adds_1000, 1000)->UseRealTime();
BENCHMARK_MAIN();
