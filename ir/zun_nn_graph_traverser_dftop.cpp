/*
 * Prepares the inputs of the shared depth_first_order() walk and returns its status: init()
 * rebuilds the table and the producer-based readiness, then gathers input, constant and variable
 * nodes into one seed list, whose order decides where the walk begins.
 */
#include "ir/zun_nn_graph_traverser_dftop.h"

zun_nn_graph_traverser_dftop::zun_nn_graph_traverser_dftop(const zun_nn_graph& graph, unsigned mask)
    : zun_nn_graph_traverser_base(graph, mask) {}

zun_nn_graph_traverser_dftop::~zun_nn_graph_traverser_dftop() = default;

int zun_nn_graph_traverser_dftop::init() {
    mOrder.clear();
    mTable = table_of(mGraph);
    // Constant producers are never waited for.
    mState.build(*mTable, false, [](zun_nn_node_type producer) { return producer != CONSTANT_NODE; });

    zun_nn_node_list list;
    mGraph.get_input_nodes(list);
    mGraph.get_constant_nodes(list);
    mGraph.get_variable_nodes(list);
    std::vector<uint32_t> seeds;
    append_numbers(*mTable, list, seeds);
    return depth_first_order(*mTable, mState, seeds, true);
}
