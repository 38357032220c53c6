/*
 * Prepares a consumer-based walk from the graph outputs: init() builds the readiness in the
 * reverse direction, waiting for consumers of every type, and returns the status of the shared
 * depth_first_order() on the output seeds.
 */
#include "ir/zun_nn_graph_traverser_reverse_dftop.h"

zun_nn_graph_traverser_reverse_dftop::zun_nn_graph_traverser_reverse_dftop(const zun_nn_graph& graph, unsigned mask)
    : zun_nn_graph_traverser_base(graph, mask) {}

zun_nn_graph_traverser_reverse_dftop::~zun_nn_graph_traverser_reverse_dftop() = default;

int zun_nn_graph_traverser_reverse_dftop::init() {
    mOrder.clear();
    mTable = table_of(mGraph);
    mState.build(*mTable, true, [](zun_nn_node_type) { return true; });

    zun_nn_node_list outputs;
    mGraph.get_output_nodes(outputs);
    std::vector<uint32_t> seeds;
    append_numbers(*mTable, outputs, seeds);
    return depth_first_order(*mTable, mState, seeds, false);
}
