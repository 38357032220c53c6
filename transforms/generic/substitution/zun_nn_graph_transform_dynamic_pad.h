#ifndef ZUN_NN_GRAPH_TRANSFORM_DYNAMIC_PAD_H
#define ZUN_NN_GRAPH_TRANSFORM_DYNAMIC_PAD_H

#include "transforms/generic/zun_nn_graph_transform_base.h"

// Replaces every PAD_DYNAMIC by a PAD whose record holds what the dynamic
// node's inputs say, once those inputs are constants.
//
//   x -> PAD_DYNAMIC "p" (pads, fill value, axes as inputs) -> y
//   becomes
//   x -> PAD "p" (same id; pairs from the pads and axes, fill value from the
//        fill input's first element or 0.0, the dynamic node's own fill
//        mode) -> y
//
// The PAD takes the dynamic node's annotations of op ports 0 and 4 as its op
// ports 0 and 2 (an empty one: the identity of the data rank). The parameter
// constants leave the graph with the dynamic node. `changed` stays false.
//
// Statuses: a null entry, a node without data tensor or a PAD that cannot be
// made gives 5 before anything is edited. The statuses of reading the pairs
// and of the swaps are ORed and returned at the end; once that running status
// is non-zero, the next node with a fill input ends the pass with 5, as does
// a fill value that cannot be read. A PAD that cannot be put in place is
// taken out of the graph again; nodes replaced before stay replaced.
class zun_nn_graph_transform_dynamic_pad : public zun_nn_graph_transform_base {
public:
    // Name "dynamic pad", info "transform padding with dynamic axis to normal
    // zun padding".
    explicit zun_nn_graph_transform_dynamic_pad(zun_nn_factory& factory);

    // The matcher is not used.
    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

private:
    // One PAD_DYNAMIC; `running` carries the ORed statuses.
    int replace(zun_nn_graph_base& graph, zun_nn_node* node, int& running) const;
};

#endif
