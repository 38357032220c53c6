#ifndef ZUN_NN_GRAPH_TRANSFORM_DYNAMIC_SQUEEZE_H
#define ZUN_NN_GRAPH_TRANSFORM_DYNAMIC_SQUEEZE_H

#include "ir/zun_nn_enums.h"
#include "transforms/generic/zun_nn_graph_transform_base.h"

// Replaces every SQUEEZE_DYNAMIC by a SQUEEZE and every UNSQUEEZE_DYNAMIC by
// an UNSQUEEZE whose record holds the axes.
//
//   x -> SQUEEZE_DYNAMIC "q" (axes as constant input 1, or none) -> y
//   becomes
//   x -> SQUEEZE "q" (same id; the axes input's elements as int32, or without
//        it the indices of x's dimensions of size 1, in ascending order) -> y
//
// An UNSQUEEZE_DYNAMIC needs its axes input. The axes constant leaves the
// graph with the dynamic node.
//
// `changed` is set whenever both kinds were replaced without error, also when
// the graph holds none.
//
// Statuses (checked before a node is touched): 5 for a null entry, a node
// without data tensor, an UNSQUEEZE_DYNAMIC without axes, or a node that
// cannot be made; 2 for axes that are not constant (logged "Dynamic attribute
// inputs for slice is unsupported"); the axes reading's status, ORed with
// the running status, once either is non-zero. The swap statuses are ORed
// and returned at the end without stopping the pass. SQUEEZE_DYNAMIC nodes
// are replaced before UNSQUEEZE_DYNAMIC nodes are looked at.
class zun_nn_graph_transform_dynamic_squeeze : public zun_nn_graph_transform_base {
public:
    // Name "dynamic_to_static_squeeze_unsqueeze", info "replaces dynamic
    // squeeze/unsqueeze op defs with static squeeze/unsqueeze op defs".
    explicit zun_nn_graph_transform_dynamic_squeeze(zun_nn_factory& factory);

    // The matcher is not used.
    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

    // Replaces every node of `op` (SQUEEZE_DYNAMIC or UNSQUEEZE_DYNAMIC; 5 for
    // any other); 0 for none.
    virtual int replace_node(zun_nn_graph_base& graph, zun_nn_op_type op);

private:
    // One dynamic node; `running` carries the ORed statuses.
    int replace_one(zun_nn_graph_base& graph, zun_nn_node* node, zun_nn_op_type static_op, bool needs_axes,
                    int& running) const;
};

#endif
