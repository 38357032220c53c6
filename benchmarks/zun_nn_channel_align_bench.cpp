// Channel alignment and the offload padding search over a chain of CONV2D
// layers that all need alignment (100 and 1,000 of them):
//   zun_nn_channel_align_bench --benchmark_repetitions=10
// Each layer is INT8 with 6 input and 6 output channels ({1, 6, 8, 8}, weight
// [6, 6, 1, 1]): the version-4 limits take both to 8, so every layer gets a
// channel PAD, a weight PAD and a SLICE. The search's checker is a stand-in
// that accepts a node once its input channels are a multiple of 8, so it
// aligns every layer through its copy-and-check path. Graph building is
// outside the timed region. Both passes visit each layer once, so the time
// per layer (the "ns_per_node" counter) should stay flat between the sizes.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>

#include "benchmarks/zun_bench_chains.h"
#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/nodes/properties/zun_nn_conv_properties.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_shape_annotation.h"
#include "tests/common/zun_test_offload_table.h"
#include "tests/common/zun_test_options_compiler.h"
#include "transforms/accelerator/padding/zun_nn_graph_transform_ixo_channel_align.h"
#include "transforms/accelerator/padding/zun_nn_graph_transform_ixo_search_offload_padding.h"

namespace {

class aligned_channels_checker : public zun_test_offload_table {
public:
    static std::unique_ptr<vorn_offload> create(int) { return std::make_unique<aligned_channels_checker>(); }
    int check_offloadable(const zun_nn_node& node, bool& offloadable, bool& needs_split) const override {
        const zun_nn_tensor* input = node.get_tensor(ZUN_NN_PORT_INPUT, 0);
        offloadable = input != nullptr && input->rank() > 1 && input->shape()[1] % 8 == 0;
        needs_split = false;
        return 0;
    }
};

class search_with_stand_in : public zun_nn_graph_transform_ixo_search_offload_padding {
public:
    explicit search_with_stand_in(zun_nn_factory& factory) : zun_nn_graph_transform_ixo_search_offload_padding(factory) {
        mCreateOffload = &aligned_channels_checker::create;
    }
};

std::unique_ptr<zun_nn_graph_base> conv_chain(int count) {
    zun_bench_layer conv{CONV2D, {{1, {6, 6, 1, 1}, {}}}, [](zun_nn_node& node) {
                             auto* record = dynamic_cast<zun_nn_conv_properties*>(node.properties());
                             record->stride() = {1, 1};
                             record->dilation() = {1, 1};
                             record->kernel() = {1, 1};
                             zun_nn_shape_annotation identity;
                             identity.set_default(4);
                             for (int port = 0; port < 4; ++port) {
                                 node.set_shape_annotation(port, identity);
                             }
                         }};
    zun_bench_tensors int8;
    int8.type = ZUN_NN_INT8;
    return zun_bench_chain(conv, static_cast<uint32_t>(count), {1, 6, 8, 8}, int8);
}

// One SLICE behind every aligned convolution.
bool all_aligned(const zun_nn_graph_base& graph, uint32_t layers) {
    zun_nn_node_list slices;
    graph.get_op_nodes(slices, SLICE);
    return slices.size() == layers;
}

template <class T>
void run_pass(benchmark::State& state) {
    zun_nn_logging::set_level(0);
    zun_test_options_compiler compiler;
    compiler.set_internal_value(IXO_CONFIG_VORN_VERSION, 4);
    compiler.set_internal_value(IXO_TARGET_MODEL_TYPE, 1);
    T pass(*zun_nn_factory::get());
    pass.set_compiler_internal(&compiler);
    zun_bench_trace_built(
        state, pass, [](uint32_t n) { return conv_chain(static_cast<int>(n)); }, all_aligned,
        static_cast<uint32_t>(state.range(0)));
}

void BM_ChannelAlignChain(benchmark::State& state) { run_pass<zun_nn_graph_transform_ixo_channel_align>(state); }
void BM_SearchOffloadPaddingChain(benchmark::State& state) { run_pass<search_with_stand_in>(state); }

BENCHMARK(BM_ChannelAlignChain)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchOffloadPaddingChain)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
