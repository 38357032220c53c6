#ifndef ZUN_NN_GRAPH_TRANSFORM_IXO_PADDING_OFFLOAD_H
#define ZUN_NN_GRAPH_TRANSFORM_IXO_PADDING_OFFLOAD_H

#include "transforms/generic/zun_nn_graph_transform_base.h"

class zun_nn_graph;

// A convolution or pool the accelerator refuses for its padding may run when
// a separate PAD does the padding first:
//
//   P -> conv(pads (1, 1), (2, 2))
//   P -> PAD "conv_padding" (id of P; pads (0, 0), (0, 0), (1, 1), (2, 2)) -> conv(no padding)
//
// get_simulated_node shows the checker that padless node without touching the
// graph (on a node whose input tensor may be grown: a detached copy, or one
// whose shape and padding the caller restores); split_padding makes the split
// for real. The offload padding search builds one object per node from the
// factory alone and uses only these two; transform, the class's own pass,
// also reads compile option 7 IXO_CONFIG_VORN_VERSION for its checker.
//
// A padding's pairs cover the spatial dimensions (rank - 2 pairs); two
// (0, 0) pairs in front complete them for dimensions 0 and 1. Extents that a
// padding would take below 0 or beyond the int range are refused with 5.
// Holds no state.
class zun_nn_graph_transform_ixo_padding_offload : public zun_nn_graph_transform_base {
public:
    // Name "padding_offload", info "determine the pad split for
    // offloadability.".
    explicit zun_nn_graph_transform_ixo_padding_offload(zun_nn_factory& factory);

    // Grows the node's input 0 tensor by its padding and clears the padding
    // (type NONE, fill 0, mode 0, no pairs), then logs at info level "Pad
    // split simulation for Node id: %d\n" with the node's id; 0. 5, with
    // nothing changed, without input tensor, record or padding, for a rank of
    // 2 or less, or a pair list of other than rank - 2 pairs.
    int get_simulated_node(zun_nn_node& node);

    // Puts a PAD node (compiler-generated, named after the node with
    // "_padding", carrying the id of the producer P of the node's input 0)
    // between P and the node; the PAD takes the node's padding (completed to
    // one pair per dimension), its output a copy of input 0's tensor grown
    // by it, and the node is left without padding. Only the node's edge
    // moves: P's other consumers keep reading P's tensor. The final edge
    // move's status (zun_nn_transform_helper::inject_node_after). 5, with
    // nothing changed, without producer, input tensor, PAD node, padding on
    // either record, output port or tensor copy, for a pair list of other
    // than rank or rank - 2 pairs or extents out of range; the graph's status
    // when it refuses the PAD.
    int split_padding(zun_nn_graph& graph, zun_nn_node& node);

    // Clears changed, lists the padded operators
    // (zun_nn_helper::get_pad_related_nodes; its failure is returned) and
    // runs transform_subgraph on each: 0 sets changed, anything else ends the
    // pass (5 for a null entry). 0 for a graph without such operators.
    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

    // Splits the node's padding when only the split makes it offloadable:
    // 5 without compiler or checker (before anything is asked), the first
    // check's failure, 5 without record, padding or input tensor. 0 for a node
    // offloadable as it is or without pairs. Otherwise the node is simulated
    // and checked, its input shape and padding are put back, and a failure
    // of either step is returned; offloadable: split_padding's status, else 0.
    int transform_subgraph(zun_nn_graph& graph, zun_nn_node& node);
};

#endif
