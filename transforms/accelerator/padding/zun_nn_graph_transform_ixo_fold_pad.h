#ifndef ZUN_NN_GRAPH_TRANSFORM_IXO_FOLD_PAD_H
#define ZUN_NN_GRAPH_TRANSFORM_IXO_FOLD_PAD_H

#include "transforms/generic/zun_nn_graph_transform_base.h"

class zun_nn_graph;
struct zun_nn_padding;

// A standalone PAD of spatial zero padding in front of a convolution or
// pool joins the node's own padding:
//
//   A -> PAD((0,0), (0,0), (1,1), (2,2)) -> conv((0,0), (0,0))
//   A -> conv((1,1), (2,2))
//
// The PAD goes once it feeds nothing else (with the constant on its input
// 1). Holds no state.
class zun_nn_graph_transform_ixo_fold_pad : public zun_nn_graph_transform_base {
public:
    // Name "pad_fold", info "fold standalone pad op to conv/pool".
    explicit zun_nn_graph_transform_ixo_fold_pad(zun_nn_factory& factory);

    // Every padded windowed operator (zun_nn_helper::get_pad_related_nodes)
    // but GLOBAL_AVERAGE_POOL: an average pool that reads nothing outside
    // its input (no padding, and in ceil mode no last window hanging past
    // its end) first gets include_padding set (5 without pool record); a
    // node whose input 0 has one producer, a PAD, goes through
    // transform_subgraph: its failure ends the pass, its 0 sets changed
    // (also for a PAD left alone). 5 for a null entry.
    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

    // Folds the PAD into the node. 5 without either padding record or the
    // PAD's producer (nothing changed). 0 with nothing changed for a PAD
    // can_be_folded refuses, a transposed convolution (DECONV, FUSED_DECONV:
    // its padding crops the output), an average pool reading outside its
    // input (padded, or hanging past it in ceil mode) that does not include
    // padding, a max pool reading outside its input that fills with another
    // value than the PAD, or a node whose padding is not CUSTOM with one
    // pair per spatial dimension of the PAD (its pair count - 2). Otherwise
    // the node's pairs add the PAD's pairs 2 onwards, the node reads the
    // PAD's producer, and a PAD feeding nothing else leaves the graph: the
    // OR of the edits.
    int transform_subgraph(zun_nn_graph& graph, zun_nn_node& node, zun_nn_node& pad);

    // CUSTOM, mode 0, fill 0, at least 3 pairs, non-negative pairs from 2 on,
    // pair 0 with before + after = 0 and pair 1 with before = -after.
    bool can_be_folded(const zun_nn_padding& padding) const;
};

#endif
