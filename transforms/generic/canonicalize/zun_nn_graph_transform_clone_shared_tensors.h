#ifndef ZUN_NN_GRAPH_TRANSFORM_CLONE_SHARED_TENSORS_H
#define ZUN_NN_GRAPH_TRANSFORM_CLONE_SHARED_TENSORS_H

#include "transforms/generic/zun_nn_graph_transform_base.h"

class zun_nn_node;

// Gives every consumer of a shared constant a constant node of its own, so
// that a later rewrite of one consumer's constant cannot change what the
// others read.
//
//   K -> a, K -> b, K -> c        becomes   K -> a, K' -> b, K'' -> c
//
// The first consumer (in the order of K's pair list) stays with K; each
// further one gets a clone of K (same name, id, flags and record, marked
// compiler-generated) holding a deep copy of K's tensor. A node fed twice by
// K gets a clone on its second port.
//
// Statuses: 0; 5 for a constant without output port, a clone or tensor copy
// that cannot be made, or a missing consumer port; the graph's status when
// it refuses a clone or an edge. The first failure ends the pass (moves made
// before stay) and leaves `changed` as it was; a clone that could not be put
// in place is not left in the graph. `changed` is set after a full pass that
// split some constant.
class zun_nn_graph_transform_clone_shared_tensors : public zun_nn_graph_transform_base {
public:
    // Name "clone_shared_tensors", info "clone shared constant tensors".
    explicit zun_nn_graph_transform_clone_shared_tensors(zun_nn_factory& factory);

    // The matcher is not used.
    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

private:
    // Moves the consumer at index 1 of K's output port to a new clone of K.
    int split_second_consumer(zun_nn_graph_base& graph, zun_nn_node& constant) const;
};

#endif
