#ifndef ZUN_NN_GRAPH_TRANSFORM_SWAP_REQUANT_LINEAR_ACT_H
#define ZUN_NN_GRAPH_TRANSFORM_SWAP_REQUANT_LINEAR_ACT_H

#include "transforms/generic/zun_nn_graph_transform_base.h"

// A requantization in front of a piecewise-linear activation moves behind
// it, so the activation can fold into the op before:
//
//   p -> QUANTIZE "q" -> RELU/PRELU/CLIP "a" -> consumers
//   p -> a -> q -> consumers
//
// The consumers keep reading the tensor a wrote before (its record and
// name): after the swap q writes it, and a writes the tensor q wrote, on the
// requantization's record.
//
// Only when q's input is signed, and where the swap keeps the numbers
// within one step of a's record: a RELU or CLIP whose interval shares a
// value with both records, and whose bounds lie on q's grid or q's step is
// at most twice a's; a PRELU where q saturates neither its input nor what
// a's record holds, and half q's step times one plus the largest slope (of
// its FLOAT32 values, else of its record's range) is within a's step. Any
// other match stays and the scan goes on with the next one. A QUANTIZE that
// feeds anything else is not matched.
//
// Statuses: 5 a match without its two nodes or q without input tensor; the
// matcher's and the swap's statuses. The first failure ends the pass.
class zun_nn_graph_transform_swap_requant_linear_act : public zun_nn_graph_transform_base {
public:
    // Name "swap_requant_linear_act".
    explicit zun_nn_graph_transform_swap_requant_linear_act(zun_nn_factory& factory);

    // Each swap sets `changed`.
    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;
};

#endif
