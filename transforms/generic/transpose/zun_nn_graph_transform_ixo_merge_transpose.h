#ifndef ZUN_NN_GRAPH_TRANSFORM_IXO_MERGE_TRANSPOSE_H
#define ZUN_NN_GRAPH_TRANSFORM_IXO_MERGE_TRANSPOSE_H

#include "transforms/generic/zun_nn_graph_transform_base.h"

// Removes superfluous TRANSPOSE nodes by alternating a downward and an upward
// pass of smaller transforms until a cycle of both passes changes nothing.
// It edits nothing itself.
//
//   down pass: move up, merge chains, split shared, move down, merge chains,
//              push input transposes to the output, move down, split shared
//   up pass:   move down, merge chains, pull the output transpose to the
//              inputs, move up, merge chains, merge equal siblings
//
// A pass repeats its table while a merge, split, push or pull step changed
// the graph; the movement steps only shift transposes and do not count. Each
// pass builds its transforms afresh and hands them this transform's compiler.
//
// The movement reads IXO_CONFIG_ENABLE_ROI (option 36) for slices only: a
// graph holding a SLICE needs a compiler, and without one the first step
// fails with 5 before anything changed. A failing step logs its message,
// then "fail to reduce transpose down" or "fail to reduce transpose up", and
// its status is returned; the edits made before it stay.
class zun_nn_graph_transform_ixo_merge_transpose : public zun_nn_graph_transform_base {
public:
    // Name "transpose_merged", info "Optimize out any extra transposes".
    explicit zun_nn_graph_transform_ixo_merge_transpose(zun_nn_factory& factory);

    // The cycle of both passes; 0 or the first failing step's status. The
    // matcher goes to the passes.
    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

    // One pass each on the graph of the running transform (5 outside it);
    // `changed` tells whether a counted step changed the graph.
    int reduce_transpose_down(zun_nn_graph_matcher& matcher, bool& changed);
    int reduce_transpose_up(zun_nn_graph_matcher& matcher, bool& changed);

private:
    // The down or the up pass.
    int run_pass(zun_nn_graph_matcher& matcher, bool& changed, bool down);

    zun_nn_graph_base* mGraph = nullptr;
};

#endif
