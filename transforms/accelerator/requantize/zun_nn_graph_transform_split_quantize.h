#ifndef ZUN_NN_GRAPH_TRANSFORM_SPLIT_QUANTIZE_H
#define ZUN_NN_GRAPH_TRANSFORM_SPLIT_QUANTIZE_H

#include "transforms/generic/zun_nn_graph_transform_base.h"

// Splits a requantization the accelerator cannot do in one step (no
// version-4 mantissa and shift represent in / out) into two steps of equal
// ratio through mid = sqrt(in x out):
//
//   node(out: q, scale out) -> consumers
//   node(out: TF32 INT32, scale mid, q's offset) -> QUANTIZE "requant_after"(out: q) -> consumers
//
// Only the second ratio, mid / out, is checked; consumers keep seeing q. The
// fused super nodes requantize from their post-act accumulator scale (only
// when the vorn version option is 0 or 4), standalone QUANTIZE nodes from
// their input's scale (whatever the version). Graphs that are not
// fixed-point are left alone.
//
// Statuses: 2 "Requantization on node %s is not possible, please update
// quantization." when even mid / out is unreachable; 5 a missing output or
// input tensor, record, limits or compiler; statuses of set_accum_scale and
// of the insertion pass through. The first failure ends the pass; nodes split
// before stay split.
class zun_nn_graph_transform_split_quantize : public zun_nn_graph_transform_base {
public:
    explicit zun_nn_graph_transform_split_quantize(zun_nn_factory& factory);

    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

    // Checks the requantization from `in` to the scale of the node's output
    // 0 and splits it when it is out of reach.
    int split_quantize(float in, zun_nn_node& node, zun_nn_graph_base& graph, bool& changed);
    // split_quantize from the post-act accumulator scale that set_accum_scale
    // gives at the limits of the configured version (4 for 0).
    int transform_supernode(zun_nn_node& node, zun_nn_graph_base& graph, bool& changed);
    // split_quantize from the scale of the node's input 0.
    int transform_quantize(zun_nn_node& node, zun_nn_graph_base& graph, bool& changed);
};

#endif
