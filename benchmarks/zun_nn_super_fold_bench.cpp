// The eight super-op fold transforms on 100 and 1,000 independent blocks
//   in_i -> FUSED_CONVOLUTION -> BATCHNORM -> RELU -> QUANTIZE -> MAXPOOL 2x2/2 -> out_i
// (16 channels, 4 x 4, INT8, fixed-point graph, vorn version 4; 10 nodes a
// block with the weight and the two batch-norm constants):
//   zun_nn_super_fold_bench --benchmark_repetitions=5 \
//       --benchmark_report_aggregates_only=true
// The blocks do not chain because each pool halves the picture.
//
// BM_SuperFold/<step>/<blocks> times one transform on the graph the steps
// before it left behind, in this order: move_up_foldables,
// supernode_batchnorm_fold, neg_fused_bn_scales_to_positive,
// supernode_activation_fold, supernode_quantize_fold,
// quantize_into_activation_fold, conv_relu_fold, supernode_pool_fold.
// BM_SuperFoldAll times the eight in a row. Building the graph and the
// earlier steps run outside the timing; they cost far more than a step that
// finds nothing to fold, so every run is a fixed number of iterations
// rather than a minimum time.
//
// Counters:
//   per_node  time per node of the graph the step starts from;
//             every step is one pass over its matches, so it should stay flat
//             from 100 to 1,000 blocks
//   removed   net nodes the step took out of the graph per block: 2 for the
//             batch-norm fold (BN and its two constants out, the post-
//             process constant in), 1 for the activation, quantize and pool
//             folds, 0 where the block offers the step nothing (no memory op
//             to move over, float post-process scales, the QUANTIZE already
//             folded, no plain CONV2D)

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/nodes/properties/zun_nn_pool_properties.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_graph_matcher.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_shape_annotation.h"
#include "ir/zun_nn_tensor.h"
#include "tests/common/zun_test_options_compiler.h"
#include "transforms/accelerator/folding/zun_nn_graph_transform_ixo_fold_activation.h"
#include "transforms/accelerator/folding/zun_nn_graph_transform_ixo_fold_batchnorm.h"
#include "transforms/accelerator/folding/zun_nn_graph_transform_ixo_fold_pool.h"
#include "transforms/accelerator/folding/zun_nn_graph_transform_ixo_fold_quant_into_act.h"
#include "transforms/accelerator/folding/zun_nn_graph_transform_ixo_fold_quantize.h"
#include "transforms/accelerator/folding/zun_nn_graph_transform_ixo_fold_relu.h"
#include "transforms/accelerator/folding/zun_nn_graph_transform_ixo_move_up_foldables.h"
#include "transforms/accelerator/folding/zun_nn_graph_transform_ixo_neg_bn_scales_to_pos.h"

namespace {

constexpr int kChannels = 16;
constexpr int kSide = 4;
constexpr int kNodesPerBlock = 10;
constexpr int kSteps = 8;
constexpr int kIterations = 50;

zun_nn_quant tf8(float scale) { return zun_nn_quant(ZUN_NN_QUANT_TF8, scale, 0, true, true); }

class block_builder {
public:
    block_builder(zun_nn_factory& factory, zun_nn_graph_base& graph) : mFactory(factory), mGraph(graph) {
        mIdentity.set_default(4);
    }

    // Null when anything cannot be made.
    zun_nn_node* node(const std::string& name, zun_nn_node_type type, zun_nn_op_type op,
                      const zun_nn_tensor_shape& shape, zun_nn_data_type data_type, const zun_nn_quant& quant) {
        zun_nn_node* n = mFactory.create_node(name, type, op, -1, -1);
        if (n == nullptr) {
            return nullptr;
        }
        n->id() = mNextId++;
        if (mGraph.add_node(n) != 0) {
            return nullptr;
        }
        if (type == OUTPUT_NODE) {
            return n;
        }
        zun_nn_tensor* tensor = mFactory.create_tensor(name, data_type, shape, quant);
        if (tensor == nullptr) {
            return nullptr;
        }
        if (n->get_port(ZUN_NN_PORT_OUTPUT, 0)->set_tensor(tensor) != 0) {
            tensor->destroy_and_delete();
            return nullptr;
        }
        return n;
    }

    zun_nn_node* op(const std::string& name, zun_nn_op_type op, zun_nn_node* from, const zun_nn_tensor_shape& shape,
                    const zun_nn_quant& quant) {
        zun_nn_node* n = node(name, OP_NODE, op, shape, ZUN_NN_INT8, quant);
        return n != nullptr && mGraph.add_edge(*from, 0, *n, 0) == 0 ? n : nullptr;
    }

    // A FLOAT32 constant {kChannels} of `value` joined to input `input` of `to`.
    bool floats(const std::string& name, zun_nn_node& to, int input, float value) {
        zun_nn_node* n = node(name, CONSTANT_NODE, NOP, {kChannels}, ZUN_NN_FLOAT32, zun_nn_quant());
        zun_nn_tensor* tensor = n != nullptr ? n->get_tensor(ZUN_NN_PORT_OUTPUT, 0) : nullptr;
        if (tensor == nullptr || tensor->alloc_storage() != 0 ||
            tensor->storage().byte_size != kChannels * sizeof(float)) {
            return false;
        }
        auto* data = reinterpret_cast<float*>(tensor->storage().data + tensor->storage().byte_offset);
        for (int i = 0; i < kChannels; ++i) {
            data[i] = value;
        }
        return mGraph.add_edge(*n, 0, to, input) == 0;
    }

    bool block(int index) {
        const std::string p = "b" + std::to_string(index) + "_";
        const zun_nn_tensor_shape full = {1, kChannels, kSide, kSide};
        zun_nn_node* in = node(p + "in", INPUT_NODE, NOP, full, ZUN_NN_INT8, tf8(0.5f));
        zun_nn_node* weight = node(p + "w", CONSTANT_NODE, NOP, {kChannels, kChannels, 1, 1}, ZUN_NN_INT8, tf8(0.25f));
        zun_nn_node* conv = in != nullptr ? op(p + "conv", FUSED_CONVOLUTION, in, full, tf8(1.0f)) : nullptr;
        if (weight == nullptr || conv == nullptr || mGraph.add_edge(*weight, 0, *conv, 1) != 0) {
            return false;
        }
        for (int port : {0, 1, 3}) {
            conv->set_shape_annotation(port, mIdentity);
        }
        zun_nn_node* bn = op(p + "bn", BATCHNORM, conv, full, tf8(0.1f));
        if (bn == nullptr || !floats(p + "alpha", *bn, 1, 2.0f) || !floats(p + "beta", *bn, 2, -0.5f)) {
            return false;
        }
        zun_nn_node* relu = op(p + "relu", RELU, bn, full, tf8(0.1f));
        zun_nn_node* quantize = relu != nullptr ? op(p + "q", QUANTIZE, relu, full, tf8(0.5f)) : nullptr;
        zun_nn_node* pool =
            quantize != nullptr ? op(p + "pool", MAXPOOL, quantize, {1, kChannels, kSide / 2, kSide / 2}, tf8(0.5f))
                                : nullptr;
        auto* record = pool != nullptr ? dynamic_cast<zun_nn_pool_properties*>(pool->properties()) : nullptr;
        if (record == nullptr) {
            return false;
        }
        record->kernel() = {2, 2};
        record->stride() = {2, 2};
        record->dilation() = {1, 1};
        for (int port : {0, 1}) {
            pool->set_shape_annotation(port, mIdentity);
        }
        zun_nn_node* out = node(p + "out", OUTPUT_NODE, NOP, {}, ZUN_NN_INT8, zun_nn_quant());
        return out != nullptr && mGraph.add_edge(*pool, 0, *out, 0) == 0;
    }

private:
    zun_nn_factory& mFactory;
    zun_nn_graph_base& mGraph;
    zun_nn_shape_annotation mIdentity;
    int32_t mNextId = 0;
};

std::unique_ptr<zun_nn_graph_base> blocks(int count) {
    zun_nn_factory& factory = *zun_nn_factory::get();
    std::unique_ptr<zun_nn_graph_base> graph(dynamic_cast<zun_nn_graph_base*>(factory.create_graph("bench")));
    if (graph == nullptr) {
        return nullptr;
    }
    graph->graph_type() = 0;
    block_builder builder(factory, *graph);
    for (int i = 0; i < count; ++i) {
        if (!builder.block(i)) {
            return nullptr;
        }
    }
    const unsigned expected = static_cast<unsigned>(count * kNodesPerBlock);
    return graph->get_node_count(ZUN_NN_ANY_NODE_TYPE, ZUN_NN_ANY_OP) == expected ? std::move(graph) : nullptr;
}

// The eight transforms in pipeline order, answering options of version 4.
class fold_pipeline {
public:
    fold_pipeline() {
        mCompiler.set_internal_value(IXO_CONFIG_VORN_VERSION, 4);
        zun_nn_factory& factory = *zun_nn_factory::get();
        mSteps.emplace_back(new zun_nn_graph_transform_ixo_move_up_foldables(factory));
        mSteps.emplace_back(new zun_nn_graph_transform_ixo_fold_batchnorm(factory));
        mSteps.emplace_back(new zun_nn_graph_transform_ixo_neg_bn_scales_to_pos(factory));
        mSteps.emplace_back(new zun_nn_graph_transform_ixo_fold_activation(factory));
        mSteps.emplace_back(new zun_nn_graph_transform_ixo_fold_quantize(factory));
        mSteps.emplace_back(new zun_nn_graph_transform_ixo_fold_quant_into_act(factory));
        mSteps.emplace_back(new zun_nn_graph_transform_ixo_fold_relu(factory));
        mSteps.emplace_back(new zun_nn_graph_transform_ixo_fold_pool(factory));
        for (auto& step : mSteps) {
            step->set_compiler_internal(&mCompiler);
        }
    }
    const std::string& name(int step) const { return mSteps[static_cast<size_t>(step)]->name(); }
    // Steps [first, last); the first failing status.
    int run(zun_nn_graph_base& graph, int first, int last) {
        zun_nn_graph_matcher matcher(graph);
        for (int step = first; step < last; ++step) {
            bool changed = false;
            const int status = mSteps[static_cast<size_t>(step)]->transform(graph, matcher, changed);
            if (status != 0) {
                return status;
            }
        }
        return 0;
    }

private:
    zun_test_options_compiler mCompiler;
    std::vector<std::unique_ptr<zun_nn_graph_transform_base>> mSteps;
};

unsigned node_count(const zun_nn_graph_base& graph) {
    return graph.get_node_count(ZUN_NN_ANY_NODE_TYPE, ZUN_NN_ANY_OP);
}

// Times steps [first, last) on fresh graphs of `count` blocks.
void time_steps(benchmark::State& state, int count, int first, int last) {
    zun_nn_logging::set_level(0);
    fold_pipeline pipeline;
    unsigned start_nodes = 0;
    unsigned removed = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<zun_nn_graph_base> graph = blocks(count);
        if (graph == nullptr || pipeline.run(*graph, 0, first) != 0) {
            state.SkipWithError("graph not built");
            break;
        }
        start_nodes = node_count(*graph);
        state.ResumeTiming();
        if (pipeline.run(*graph, first, last) != 0) {
            state.SkipWithError("transform failed");
            break;
        }
        state.PauseTiming();
        removed = start_nodes - node_count(*graph);
        graph.reset();
        state.ResumeTiming();
    }
    state.SetLabel(last - first == 1 ? pipeline.name(first) : "all eight");
    state.counters["per_node"] = benchmark::Counter(
        static_cast<double>(start_nodes), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["removed"] = static_cast<double>(removed) / count;
}

void BM_SuperFold(benchmark::State& state) {
    const int step = static_cast<int>(state.range(0));
    time_steps(state, static_cast<int>(state.range(1)), step, step + 1);
}

void BM_SuperFoldAll(benchmark::State& state) { time_steps(state, static_cast<int>(state.range(0)), 0, kSteps); }

BENCHMARK(BM_SuperFold)
    ->ArgsProduct({benchmark::CreateDenseRange(0, kSteps - 1, 1), {100, 1000}})
    ->Iterations(kIterations)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SuperFoldAll)->Arg(100)->Arg(1000)->Iterations(kIterations)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
