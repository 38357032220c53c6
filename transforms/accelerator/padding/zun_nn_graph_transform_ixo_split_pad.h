#ifndef ZUN_NN_GRAPH_TRANSFORM_IXO_SPLIT_PAD_H
#define ZUN_NN_GRAPH_TRANSFORM_IXO_SPLIT_PAD_H

#include "transforms/generic/zun_nn_graph_transform_base.h"

class zun_nn_graph;

// Accelerators of versions 1 to 3 cannot pad inside a window: every padded
// convolution, deconvolution and pool of an offload model gets a PAD node of
// its own in front of it and keeps no padding.
//
//   P -> conv(pads (1, 1), (2, 2))
//   P -> PAD "conv_padding" (pads (0, 0), (0, 0), (1, 1), (2, 2)) -> conv(zero pairs)
//
// Only the node's edge moves; P's other consumers keep reading P's tensor.
// Version 3 pads with the fill value in the input's encoding, so a fill that
// quantizes to 0 needs no split there. Reads compile options 7
// IXO_CONFIG_VORN_VERSION and 24 IXO_TARGET_MODEL_TYPE (5 without
// compiler). Holds no state.
class zun_nn_graph_transform_ixo_split_pad : public zun_nn_graph_transform_base {
public:
    // Name "pad_split", info "split conv/pool padding into a standalone pad".
    explicit zun_nn_graph_transform_ixo_split_pad(zun_nn_factory& factory);

    // 0 without change for a version other than 1 to 3 or model type 0.
    // Otherwise each padded operator (zun_nn_helper::get_pad_related_nodes;
    // its failure gives 5) in order: 5 for a null node or a record without
    // padding; version 3: the fill value quantized with input 0's record,
    // whose failure (5 without input tensor, 2 for a record it cannot use, 10
    // for a clamped value) ends the pass, a fill of 0 skips the node;
    // padding without effect skips it; else transform_subgraph, whose 0 sets
    // changed and whose failure ends the pass.
    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

    // The PAD in front of the node (5 when that fails or without record),
    // then the node's padding cleared (type NONE, fill 0, mode 0, no pairs)
    // and made explicit again (zun_nn_helper::compute_padding, whose status
    // is returned): zero pairs of type CUSTOM.
    int transform_subgraph(zun_nn_graph& graph, zun_nn_node& node);

    // Puts a PAD (compiler-generated, named after the node with "_padding")
    // between the producer of input 0 and the node, with the node's padding
    // completed to one pair per dimension and, on its output, a copy of the
    // input tensor grown in dimensions 2 and up. 5, before the PAD is made,
    // without input port, producer or tensor, for a rank of 2 or less, a
    // record without padding, a pair list of other than rank or rank - 2
    // pairs or extents out of range; 1 when no PAD or copy can be made; the
    // graph's status when it refuses the PAD; else the injection's status
    // (zun_nn_transform_helper::inject_node_after).
    int insert_padding_node(zun_nn_graph& graph, zun_nn_node& node);
};

#endif
