#ifndef ZUN_NN_GRAPH_TRANSFORM_ACTIVATION_REQUANT_H
#define ZUN_NN_GRAPH_TRANSFORM_ACTIVATION_REQUANT_H

#include "transforms/generic/zun_nn_graph_transform_base.h"

// A standalone PRELU runs on 32-bit data only. In a fixed-point graph every
// PRELU is wrapped in two requantizations:
//
//   P -> PRELU -> C
//   P -> QUANTIZE "<prelu>requant_before" (q32) -> PRELU (INT32, q32)
//     -> QUANTIZE "<prelu>requant_after" (the PRELU's former output record) -> C
//
// q32 covers both the input and the output range: with d the larger of
// |min(out fmin, in fmin)| and |max(out fmax, in fmax)|, the TF16 record of
// [-d, d] (signed, not symmetric) gives the scale 2d / 65535, and q32 is
// TF32 with that scale and offset 0 (INT32). Where the output's step is
// finer, q32 takes the output's step instead (no finer than d / 2^26), so
// that the PReLU's result is not rounded coarser than the output holds it.
//
// Other graphs are left alone. Statuses: 5 for a PRELU without input or
// output tensor; the insertions' statuses (ORed per node). The first failure
// ends the pass.
class zun_nn_graph_transform_activation_requant : public zun_nn_graph_transform_base {
public:
    explicit zun_nn_graph_transform_activation_requant(zun_nn_factory& factory);

    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

    // Wraps one PRELU; `changed` set once it was examined.
    int handle_prelu(zun_nn_graph_base& graph, zun_nn_node& prelu, bool& changed);
};

#endif
