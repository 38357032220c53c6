// The per-channel post-process tensor insertion followed by the scale/shift
// approximation over a chain of per-channel fused convolutions of 256
// channels each (100 and 1,000 of them):
//   ixo_pp_tensor_bench --benchmark_filter=.
// Graph building is outside the timed region. Both passes visit each node
// once, so the time per node (the "per_node" counter) should stay flat
// between the two sizes.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_graph_matcher.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_shape_annotation.h"
#include "ir/zun_nn_tensor.h"
#include "transforms/accelerator/post_process/zun_nn_graph_transform_super_conv_per_channel.h"
#include "transforms/accelerator/post_process/zun_nn_graph_transform_supernode_scale_shift.h"

namespace {

// Sizes the activation's channel dimension, both leading weight dimensions and the list of channel
// encodings, which therefore stay in agreement.
constexpr int kChannels = 256;

zun_nn_quant tf8(float scale) { return zun_nn_quant(ZUN_NN_QUANT_TF8, scale, 0, true, true); }

// Scales repeat every seven channels: channel 0 gets 0.01, channel 1 gets 0.005, channel 6 about
// 0.00143, and channel 7 is back at 0.01. Neighbouring channels thus differ, and axis 0 matches
// the first dimension of the weight shape, which has one encoding per entry.
zun_nn_quant per_channel_weights() {
    zun_nn_quant quant = tf8(0.01f);
    quant.per_channel = true;
    quant.axis = 0;
    for (int i = 0; i < kChannels; ++i) {
        quant.channel_encodings.push_back(tf8(0.01f / static_cast<float>(1 + i % 7)).encoding);
    }
    return quant;
}

// Creates the tensor and attaches it to output port 0. When the port refuses it, the tensor is
// still this function's to destroy; after success it must not be freed here.
bool set_output(zun_nn_factory& factory, zun_nn_node& node, const std::string& name,
                const zun_nn_tensor_shape& shape, const zun_nn_quant& quant) {
    zun_nn_tensor* tensor = factory.create_tensor(name, ZUN_NN_INT8, shape, quant);
    if (tensor == nullptr) {
        return false;
    }
    if (node.get_port(ZUN_NN_PORT_OUTPUT, 0)->set_tensor(tensor) != 0) {
        tensor->destroy_and_delete();
        return false;
    }
    return true;
}

// in -> conv_0 -> ... -> conv_{n-1} -> out, each with its own weight constant.
std::unique_ptr<zun_nn_graph_base> chain(int count) {
    // Returns null as soon as any step fails, and the unique_ptr then releases the graph built so
    // far. A count of 0 links the input straight to the output.
    zun_nn_factory& factory = *zun_nn_factory::get();
    std::unique_ptr<zun_nn_graph_base> graph(dynamic_cast<zun_nn_graph_base*>(factory.create_graph("bench")));
    if (graph == nullptr) {
        return nullptr;
    }
    graph->graph_type() = 0;
    const zun_nn_tensor_shape activation = {1, kChannels, 8, 8};
    zun_nn_shape_annotation identity;
    identity.set_default(4);
    zun_nn_node* previous = factory.create_node("in", INPUT_NODE, NOP, -1, -1);
    // The order of the tests matters: the null check guards the dereferences that follow it, and
    // the tensor is set only on a node the graph has accepted.
    if (previous == nullptr || graph->add_node(previous) != 0 ||
        !set_output(factory, *previous, "in", activation, tf8(0.5f))) {
        return nullptr;
    }
    const zun_nn_quant weights = per_channel_weights();
    for (int i = 0; i < count; ++i) {
        const std::string name = "conv_" + std::to_string(i);
        zun_nn_node* conv = factory.create_node(name, OP_NODE, FUSED_CONVOLUTION, -1, -1);
        zun_nn_node* weight = factory.create_node(name + "_w", CONSTANT_NODE, NOP, -1, -1);
        if (conv == nullptr || weight == nullptr || graph->add_node(conv) != 0 || graph->add_node(weight) != 0 ||
            !set_output(factory, *conv, name, activation, tf8(0.5f)) ||
            !set_output(factory, *weight, name + "_w", {kChannels, kChannels, 1, 1}, weights) ||
            graph->add_edge(*previous, 0, *conv, 0) != 0 || graph->add_edge(*weight, 0, *conv, 1) != 0) {
            return nullptr;
        }
        // All three annotations are built for rank 4, the rank of both the activation and the
        // weight shapes.
        for (int port : {0, 1, 3}) {
            conv->set_shape_annotation(port, identity);
        }
        previous = conv;
    }
    zun_nn_node* out = factory.create_node("out", OUTPUT_NODE, NOP, -1, -1);
    if (out == nullptr || graph->add_node(out) != 0 || graph->add_edge(*previous, 0, *out, 0) != 0) {
        return nullptr;
    }
    return graph;
}

void BM_PpTensorPasses(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    zun_nn_logging::set_level(0);
    zun_nn_factory& factory = *zun_nn_factory::get();
    for (auto _ : state) {
        // The passes rewrite the graph, so each iteration needs a fresh chain; building it, the
        // matcher and the pass objects happens while the clock is stopped.
        state.PauseTiming();
        std::unique_ptr<zun_nn_graph_base> graph = chain(count);
        if (graph == nullptr) {
            state.SkipWithError("graph not built");
            break;
        }
        zun_nn_graph_matcher matcher(*graph);
        zun_nn_graph_transform_super_conv_per_channel insert(factory);
        zun_nn_graph_transform_supernode_scale_shift approximate(factory);
        bool changed = false;
        state.ResumeTiming();
        // Insertion comes first, and the short circuit skips the approximation if it fails. Both
        // passes share one matcher and one changed flag, which is not read here.
        if (insert.transform(*graph, matcher, changed) != 0 ||
            approximate.transform(*graph, matcher, changed) != 0) {
            state.SkipWithError("transform failed");
            break;
        }
        state.PauseTiming();
        // Frees the graph while timing is paused, so that its teardown, which also grows with the
        // chain, stays out of the figure.
        graph.reset();
        state.ResumeTiming();
    }
    // The rate flag gives convolutions per second over all iterations, and the invert flag turns
    // that into seconds per convolution: 1,000 of them in 2 ms would show as 2 microseconds.
    // Weight constants and the two end nodes are not counted.
    state.counters["per_node"] =
        benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate |
                                                           benchmark::Counter::kInvert);
}

BENCHMARK(BM_PpTensorPasses)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
