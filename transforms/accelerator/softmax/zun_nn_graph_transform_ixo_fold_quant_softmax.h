#ifndef ZUN_NN_GRAPH_TRANSFORM_IXO_FOLD_QUANT_SOFTMAX_H
#define ZUN_NN_GRAPH_TRANSFORM_IXO_FOLD_QUANT_SOFTMAX_H

#include "ir/zun_nn_graph_pattern.h"
#include "transforms/generic/zun_nn_graph_transform_base.h"

// Folds the QUANTIZE nodes right before and right after a softmax into its
// input and output requantization (zun_nn_softmax_requant_util, version-4
// requantizer):
//
//   P -> QUANTIZE -> SOFTMAX   the softmax reads P's tensor t with
//                              (m, s, (m x t offset) >> s),
//                              m / 2^s ~ t scale x fused scalar x 2^20
//   SOFTMAX -> QUANTIZE -> C   the softmax writes the QUANTIZE's output t
//                              with (m, s, -t offset), m / 2^s ~ 2^-25 / t scale
//
// Every match of pattern A is folded first, then pattern B is matched on the
// graph as A left it, so no match refers to a node an earlier fold removed.
// A factor out of the requantizer's reach leaves that QUANTIZE in place
// (status 0), as does a QUANTIZE in front that would saturate or round a
// value of t (its range misses one, or its grid does not hold t's grid):
// the folded softmax reads t as it is.
//
// Statuses: 5 for a malformed match, a missing tensor, port, softmax record or
// limits (all checked before the edit); the bypass's and removal's statuses.
// The first failure ends the pass.
class zun_nn_graph_transform_ixo_fold_quant_softmax : public zun_nn_graph_transform_base {
public:
    // Pattern A: root SOFTMAX, input 0 a QUANTIZE. 0 the QUANTIZE, 1 the
    // softmax.
    static const zun_nn_graph_pattern quant_before;
    // Pattern B: root QUANTIZE, input 0 a SOFTMAX. 0 the softmax, 1 the
    // QUANTIZE.
    static const zun_nn_graph_pattern quant_after;

    explicit zun_nn_graph_transform_ixo_fold_quant_softmax(zun_nn_factory& factory);

    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

    // The folds; `changed` set when the QUANTIZE left the graph cleanly.
    int fold_in_quant_2_softmax(zun_nn_node& quantize, zun_nn_node& softmax, zun_nn_graph_base& graph, bool& changed);
    int fold_out_quant_2_softmax(zun_nn_node& softmax, zun_nn_node& quantize, zun_nn_graph_base& graph, bool& changed);
};

#endif
