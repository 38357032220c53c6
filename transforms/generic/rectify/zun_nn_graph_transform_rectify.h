#ifndef ZUN_NN_GRAPH_TRANSFORM_RECTIFY_H
#define ZUN_NN_GRAPH_TRANSFORM_RECTIFY_H

#include "ir/zun_nn_enums.h"
#include "transforms/generic/zun_nn_graph_transform_base.h"

// Brings a graph back to a consistent state after it was built or edited:
// explicit padding, output shapes and default storage layouts for every op
// node, host evaluation of nodes whose inputs are all constant, then the
// simplification (folded nodes become constant nodes, dead branches and
// shape-preserving NOPs go). It is the whole shape-inference stage and a step
// of most graph stages after rewrites that change shapes.
//
//   before:  in -> a -> nop -> out     in -> x     k(const) -> c -> a:1
//            (the nop keeps a's shape and layout, x feeds nothing, c reads
//            only constants)
//   after:   in -> a -> out              c(constant node: c's name, id and
//                                          output tensor, values computed) -> a:1
//
// Inference walks the op nodes in the depth-first topological order fixed
// once at its start and repeats whole passes until one changes no shape and
// no value. Nodes that keep answering "input shape not known yet" stay
// unresolved without failing. A pass count beyond what a settling graph can
// need (two per op-node output plus two) means some node reports progress it
// never makes: inference then fails with 1 instead of looping.
//
// Reads no compiler option. Holds no state between calls. Statuses: 0; 5 for
// a padded operator without a padding record and for missing ports or
// tensors; 1 when inference does not settle; otherwise the status of the
// node operation, traverser or transform that failed (logged with the node's
// name). Nothing is rolled back.
class zun_nn_graph_transform_rectify : public zun_nn_graph_transform_base {
public:
    explicit zun_nn_graph_transform_rectify(zun_nn_factory& factory);

    // inference, then simplify; the matcher is not used. `changed` as the
    // two phases leave it.
    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

    // Clears `changed`, then runs passes over the op nodes: padding, shape
    // inference, default layouts (which set `changed` without asking for
    // another pass) and constant evaluation. `changed` also takes every
    // pass's shape and value changes.
    int inference(zun_nn_graph_base& graph, bool& changed);
    // Constant folding (a failure ends it), redundant-node removal (a failure
    // is logged and ignored), removal of shape- and layout-preserving NOPs;
    // ORs each one's flag into `changed` and returns the last one's status.
    int simplify(zun_nn_graph_base& graph, bool& changed);

    // Gives every output tensor without a dimension order the default layout
    // of its rank (identity order, no channel block, bit width 0) and sets
    // `changed` for each. 5 for a negative port count, a missing port, a
    // missing tensor on a port that is not optional, or an unknown scalar
    // shape; else 0.
    int setup_default_layout(zun_nn_node& node, bool& changed);

    // Whether the operator's record carries a padding to make explicit.
    static bool has_pad_property(zun_nn_op_type op);
    // Makes the node's padding explicit (zun_nn_helper::compute_padding on
    // the record's padding). 5 without a record implementing the padding
    // interface; else the computation's status.
    int rectify_padding(zun_nn_node& node);
};

#endif
