#ifndef ZUN_NN_GRAPH_TRANSFORM_IXO_SPLIT_FUSED_ACTIVATION_H
#define ZUN_NN_GRAPH_TRANSFORM_IXO_SPLIT_FUSED_ACTIVATION_H

#include "transforms/generic/zun_nn_graph_transform_base.h"

class zun_nn_graph;

// Takes the fused activation off every MAXPOOL and AVGPOOL and puts it in a
// node of its own behind the pool, so that super-node formation finds pools
// without activation:
//
//   P -> pool(RELU) "p" -> C          tensor "p:0"
//   P -> pool "p" -> RELU "p_RELU" -> C
//        pool writes "p:0_before_activation", the RELU writes a copy "p:0"
//
// RELU, TANH, SIGMOID and CLIP split (CLIP with the range of the record's
// post-processing part); other activations are refused. Holds no state.
class zun_nn_graph_transform_ixo_split_fused_activation : public zun_nn_graph_transform_base {
public:
    // Name "pool_fused_activation_split", info "split pool + fused_activation".
    explicit zun_nn_graph_transform_ixo_split_fused_activation(zun_nn_factory& factory);

    // Every pool of the pattern in the matcher's order; each split with 0
    // sets changed (also a pool without activation). The matcher's failure;
    // any failing pool ends the pass with 5, whatever its own status.
    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

    // split_fused_activation on node 0 of the match; 5 without it or when
    // the split fails.
    int transform_subgraph(const zun_nn_sub_graph& sub_graph, zun_nn_graph& graph);

    // 0 for a pool without activation; 5 without a pool record; 2 for an
    // activation that does not split; else the activation node (named after
    // the pool with "_RELU", "_TANH", "_SIGMOID" or "_CLIP") is made (1
    // without node, the graph's status when it refuses it), a CLIP takes the
    // clip range of the pool record's post-processing part (5 without one or
    // without clip record), the pool's activation becomes NONE and the node
    // is inserted behind it (insert_activation_node's status). A node made
    // before a failure stays in the graph unconnected.
    int split_fused_activation(zun_nn_graph& graph, zun_nn_node& pool);

    // The activation node between the pool and all its consumers: its output
    // 0 takes a copy of the pool's output tensor under the tensor's name, the
    // pool's tensor gets "_before_activation" appended. 5 without either
    // port or the copy; else the OR of setting the copy and the injection
    // (zun_nn_transform_helper::inject_node_after).
    int insert_activation_node(zun_nn_graph& graph, zun_nn_node& pool, zun_nn_node& activation);
};

#endif
