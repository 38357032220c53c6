#ifndef ZUN_NN_GRAPH_TRANSFORM_IXO_FOLD_POOL_H
#define ZUN_NN_GRAPH_TRANSFORM_IXO_FOLD_POOL_H

#include "ir/zun_nn_graph_pattern.h"
#include "ir/zun_nn_tensor_shape.h"
#include "transforms/generic/zun_nn_graph_transform_base.h"

class zun_nn_pool_properties;

// Lets a stride-1 fused convolution pool its own output by 2 (max or
// average) along the axes where the following pool's kernel and stride are
// both even (factor 2; 1 elsewhere):
//
//   x -> conv -> POOL(k, s) -> consumers
//   x -> conv(fused pooling [f0, f1]) -> consumers                 when k = s = f
//   x -> conv(fused pooling [f0, f1]) -> POOL(k / f, s / f) -> consumers  otherwise
//
// The convolution's output shape is inferred again (divided by the
// factors). The pool stays, reduced, whenever what is left of its window or
// stride is not 1x1, or it is a super pool with post-processing (a bias or
// post-process tensor, or a fused activation). The fused pooling reads the
// convolution's activated values before they are rounded onto, and clamped
// to, the convolution's output record C, where the host's pool reads them
// after: an average pool makes the convolution's activation a CLIP to C's
// range (with none, a RELU or a CLIP before; the interval they share), as
// does a max pool that goes where C clamps what the pool's record holds.
// Not folded (0, nothing changed): a convolution that already pools, a pool
// with padding, a kernel or stride list without two entries, no axis with
// even kernel and stride, a convolution stride above 1, and a pooling whose
// result C's rounding or clamp would move by more than a step of the pool's
// record (a C coarser than twice the pool's step where the pool goes, than
// its step where an average stays; a C without per-tensor range, or an
// activation that holds no clamp, where the clamp must be carried). Runs for vorn versions 0 and 4
// only (others: 0).
//
// Statuses: 5 a missing node, tensor, record or compiler, or a shape
// inference that fails or leaves the convolution's output invalid; the
// pool's inference and the edits pass theirs on. The pass itself never sets
// `changed`: the convolution's shape inference does. The first failure ends
// the pass; pools folded before stay folded.
class zun_nn_graph_transform_ixo_fold_pool : public zun_nn_graph_transform_base {
public:
    // Root MAXPOOL, AVGPOOL, FUSED_AVGPOOL, FUSED_MAXPOOL; input 0
    // FUSED_CONVOLUTION. 0 the convolution, 1 the pool.
    static const zun_nn_graph_pattern pattern;

    // Name "supernode_pool_fold", info "inline 2:1/1:2/2:2 max/avg pool".
    explicit zun_nn_graph_transform_ixo_fold_pool(zun_nn_factory& factory);

    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

    // One match.
    int transform_subgraph(const zun_nn_sub_graph& match, zun_nn_graph_base& graph, bool& changed);

    // Whether `pool` after `conv` can be inlined; a refusal is logged at
    // info level with its reason.
    bool is_foldable(const zun_nn_node& conv, const zun_nn_pool_properties& pool);

    // The factors: 1 where the kernel or stride is odd, else 2. 5 (logged at
    // info level) unless kernel and stride have two entries each.
    int get_fused_dims(const zun_nn_pool_properties& pool, zun_nn_tensor_shape& factors);
};

#endif
