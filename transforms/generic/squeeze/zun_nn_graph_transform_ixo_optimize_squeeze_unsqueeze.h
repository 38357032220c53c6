#ifndef ZUN_NN_GRAPH_TRANSFORM_IXO_OPTIMIZE_SQUEEZE_UNSQUEEZE_H
#define ZUN_NN_GRAPH_TRANSFORM_IXO_OPTIMIZE_SQUEEZE_UNSQUEEZE_H

#include "transforms/generic/zun_nn_graph_transform_base.h"

// Removes SQUEEZE/UNSQUEEZE pairs that cancel by alternating an upward and a
// downward pass of smaller transforms until a cycle of both changes nothing.
// It edits nothing itself.
//
//   up pass:   combine equal siblings, move up across scalar element-wise
//              ops, remove cancelling pairs, pull the output node to the inputs
//   down pass: split shared nodes, move down, remove cancelling pairs, push
//              equal input nodes to the output
//
// A pass repeats its table while a combine, remove, split, pull or push step
// changed the graph; the movement does not count. Each pass builds its
// transforms afresh; no option is read.
//
// Some graphs never settle: a SQUEEZE feeding two UNSQUEEZE nodes that do
// not cancel it is split down and combined up again, an ADD's squeeze is
// pushed down and pulled up again. After kMaxCycles cycles that each changed
// the graph the transform stops with a warning naming itself and the limit,
// keeps the (sound) graph of the last cycle and returns 0 with `changed`
// set.
//
// A failing step logs its message, then "fail to reduce squeeze/unsqueeze
// up" or "fail to reduce squeeze/unsqueeze down", and its status is
// returned; the edits made before it stay.
class zun_nn_graph_transform_ixo_optimize_squeeze_unsqueeze : public zun_nn_graph_transform_base {
public:
    static constexpr int kMaxCycles = 64;

    // Name "optimize_squeeze_unsqueeze", info "Optimize out any extra
    // squeezes unsqueezes".
    explicit zun_nn_graph_transform_ixo_optimize_squeeze_unsqueeze(zun_nn_factory& factory);

    // The cycle, up pass first; 0 or the first failing step's status. The
    // matcher goes to the passes.
    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

    // One pass each; `changed` tells whether a counted step changed the
    // graph.
    int reduce_squeeze_unsqueeze_up(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed);
    int reduce_squeeze_unsqueeze_down(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed);

private:
    // The up or the down pass.
    int run_pass(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed, bool up);
};

#endif
