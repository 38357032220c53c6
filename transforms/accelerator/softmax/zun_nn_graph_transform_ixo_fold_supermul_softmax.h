#ifndef ZUN_NN_GRAPH_TRANSFORM_IXO_FOLD_SUPERMUL_SOFTMAX_H
#define ZUN_NN_GRAPH_TRANSFORM_IXO_FOLD_SUPERMUL_SOFTMAX_H

#include "ir/zun_nn_graph_pattern.h"
#include "transforms/generic/zun_nn_graph_transform_base.h"

class zun_nn_tensor;

// Folds a multiplication by a non-negative constant scalar s into the
// softmax it feeds:
//
//   P -> FUSED_ELEM_MUL(x, c = s) -> SOFTMAX   becomes   P -> SOFTMAX
//
// The softmax keeps s as its fused multiplication scalar and reads its input
// with (m, shift, (m x data offset) >> shift), m / 2^shift ~ data scale x s x
// 2^20 on the version-4 requantizer (zun_nn_softmax_requant_util). The
// constant leaves the graph once nothing else reads it.
//
// Left as it is (status 0): no constant among the first two producers, a
// constant of more than one element, a scalar that is negative or cannot be
// read (get_float_scalar), a softmax that already carries a scalar, a
// multiplication with a fused activation or whose output would saturate or
// round a product (its range misses one, or its grid does not hold the
// data's grid times s), a factor out of the requantizer's reach.
//
// Statuses: 5 for a malformed match, a multiplication without producers or
// operand tensors, a softmax without record, no limits; the bypass's and
// removal's statuses. The first failure ends the pass.
class zun_nn_graph_transform_ixo_fold_supermul_softmax : public zun_nn_graph_transform_base {
public:
    // Root SOFTMAX, input 0 a FUSED_ELEM_MUL. Positions: 0 the
    // multiplication, 1 the softmax.
    static const zun_nn_graph_pattern pattern;

    explicit zun_nn_graph_transform_ixo_fold_supermul_softmax(zun_nn_factory& factory);

    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

    // One fold as above; `changed` set when the multiplication left the
    // graph cleanly.
    int fold_supermul_2_softmax(zun_nn_node& mul, zun_nn_node& softmax, zun_nn_graph_base& graph, bool& changed);

    // The first stored element (at the storage's byte offset) read as INT8
    // (INT4 too), INT16 or INT32, as the real value it stands for:
    // (q + offset) x scale; -1 for any other type and when no whole element
    // can be read.
    static float get_float_scalar(const zun_nn_tensor& tensor);
};

#endif
