#ifndef ZUN_NN_GRAPH_TRANSFORM_IXO_MEMOP_ROI_H
#define ZUN_NN_GRAPH_TRANSFORM_IXO_MEMOP_ROI_H

#include "transforms/generic/zun_nn_graph_transform_base.h"

class zun_nn_tensor;

// Makes the input and output tensor of every NOP and FLOW_CONTROL node share
// memory before memory planning: the two become a sub/super pair whose
// regions cover the whole super tensor. Where one side already lies inside a
// larger tensor (it has regions), the other side becomes a region of it.
//
//   conv -> in -> NOP -> out -> relu
//   after: out is a sub tensor of in with regions (0, d) for every
//          dimension d of in (in had no regions, nor had out).
//
// Placing rule, for a node whose in (input 0) and out (output 0) are not yet
// linked either way, by which of them already has regions:
//   neither, or only in:  setup_roi(in, out)   (out becomes a region of in)
//   only out:             setup_roi(out, in)   (in becomes a region of out)
//   both:                 5, except where out is an orphaned whole view (its
//                         regions span its own extents and it has no super
//                         tensor: the tensor they were drawn on was replaced
//                         by a rewrite): its regions go and setup_roi(in, out)
//
// A NOP moves no data, so NOPs next to a graph input or output are placed
// like any other; FLOW_CONTROL nodes there are left alone. Where the
// compiler keeps the graph's inputs and outputs in the host's buffers
// (IXO_CONFIG_EXCLUDE_IO), a graph output that a NOP writes from a tensor
// that is no graph input or output is the whole (the host's buffer is the
// memory the producer writes), and a NOP whose input and output still lie
// in two memories (two host buffers, or a host buffer and the pools) is
// refused by name: "node <name> (<op>) refused: its output <t> cannot lie on
// the bytes of its input <t>: IXO_CONFIG_EXCLUDE_IO keeps ...". NOPs with
// several inputs must already have been linked (their inputs inside the
// output) by the pass that made them; they are only checked.
//
// Needs no compiler. Holds no state. Statuses: 0; 5 for malformed nodes,
// missing tensors, links that contradict each other (logged "ROI
// relationship improperly configured : %s" with the node's name where
// setup_nop_roi and setup_flowcontrol_roi say so) and two-sided regions;
// the statuses of the listings and of setup_roi otherwise. A failed set-up
// in the single-input passes is reported when the next node of that pass is
// examined, or as the pass's result when it was the last. Every node whose
// own input and output cannot share memory is also refused by name (its
// host's node where it works for one) at the point it fails: "node <name>
// (<op>) refused: its input and output cannot be made views of one memory
// ...".
class zun_nn_graph_transform_ixo_memop_roi : public zun_nn_graph_transform_base {
public:
    // Name "setup_roi_memop", info "setup roi on memory ops".
    explicit zun_nn_graph_transform_ixo_memop_roi(zun_nn_factory& factory);

    // setup_nop_roi ORed with setup_flowcontrol_roi; both always run, in that
    // order. The matcher is not used.
    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

    // False when a consumer is a graph output node or a producer a graph
    // input node; true otherwise. Asked of FLOW_CONTROL nodes.
    bool at_valid_position(const zun_nn_node& node) const;

    // `part` names `whole` as super tensor and `whole` lists `part` as sub
    // tensor (a non-zero OR returned); then 5 when `part` already has regions
    // (the links stay); else `part` gets (0, n) for every dimension n of
    // `whole`, and 0.
    int setup_roi(zun_nn_tensor& whole, zun_nn_tensor& part);

    // The NOP op nodes, in listing order, sorted into
    // those with several inputs (checked: each input must already lie inside
    // the output, the output not inside the input), several outputs (out
    // becomes a region of in unless linked already; a failure returned at
    // once) and one input and one output (the placing rule unless linked
    // already). 5 for a NOP with no input or no output port, for missing
    // tensors, and for a NOP left apart from its input in the host's
    // buffers (see above).
    int setup_nop_roi(zun_nn_graph_base& graph, bool& changed);
    // The FLOW_CONTROL op nodes at a valid position: the placing rule; one
    // already linked either way gives 5 (no message).
    int setup_flowcontrol_roi(zun_nn_graph_base& graph, bool& changed);
};

#endif
