#ifndef ZUN_NN_COMPILER_LAYER_FLAG_IXO_H
#define ZUN_NN_COMPILER_LAYER_FLAG_IXO_H

#include <set>

#include "compiler_interface/zun_nn_compiler_stage.h"

class zun_nn_graph_traverser_base;
class zun_nn_node;

// The stage "populate_topological_layer_flags": marks op nodes with two facts
// about their place in the execution order, which the model file records per
// layer:
//   - ZUN_NN_NODE_FLAG_PATH_SPLIT: the node's output goes to more than one
//     consumer (also through an in-place NOP that forks, or an output port
//     paired with several ports);
//   - ZUN_NN_NODE_FLAG_NO_CONNECTION: the next op node in the order does not
//     read this node's output.
// In-place NOPs are transparent: they are looked through on both rules and
// never count as the node executed next. The bits are set, never cleared.
//
//   in -> a -> b -> out              nothing marked
//   in -> a -> out1, in -> b -> out2 a gets NO_CONNECTION (b reads `in`)
//
// Statuses: 5 without execution order; 5 with "Cannot find node!\n" for a
// null entry in it; 5 with "No connection to next node: %s!\n" for an op node
// that feeds nothing (the first pass stops there, the second still runs).
// init() is the base's, cleanup() returns 0.
class zun_nn_compiler_layer_flag_ixo : public zun_nn_compiler_stage {
public:
    explicit zun_nn_compiler_layer_flag_ixo(zun_nn_compiler_internal& compiler);
    ~zun_nn_compiler_layer_flag_ixo() override;

    int cleanup() override;
    // The OR of both passes, in this order, over the compiler's order.
    int compile(zun_nn_graph_base& graph) override;

    int set_model_path_split_flag(zun_nn_graph_traverser_base& order);
    int set_no_connection_flag(zun_nn_graph_traverser_base& order);
    // Whether `node` reads the output of `previous`, directly or through
    // in-place NOPs that have at most one producer each.
    bool set_no_connection_flag_helper(const zun_nn_node& node, const zun_nn_node& previous) const;

private:
    // The walk of the helper against the consumers of `previous`; every NOP
    // is followed once, so a ring of NOPs ends it.
    bool reads_output_of(const zun_nn_node& node, const std::set<const zun_nn_node*>& readers,
                         std::set<const zun_nn_node*>& followed) const;
};

#endif
