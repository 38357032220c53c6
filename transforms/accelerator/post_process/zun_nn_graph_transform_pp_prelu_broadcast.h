#ifndef ZUN_NN_GRAPH_TRANSFORM_PP_PRELU_BROADCAST_H
#define ZUN_NN_GRAPH_TRANSFORM_PP_PRELU_BROADCAST_H

#include "ir/zun_nn_quant.h"
#include "transforms/generic/zun_nn_graph_transform_base.h"

// The accelerator reads PReLU slopes paired: the C slopes, then C values of
// 1.0. Fixed-point graphs store them INT16 on TF16 at 2^-11 (1.0 is 2048,
// rounded half to even, clamped with the warning "Saturation occured on
// tensor : %s"), float graphs FLOAT32 unquantized at scale 1.0.
//
//   fused conv/deconv/pool (fused PRELU), pp "s" [C] or [1]
//     -> pp "s_pp" {1, 2C, 1, 1} = s..., 1...          (s's id)
//   PRELU / CUSTOM_PRELU, slope "s" [n] (n = 1 or C channels)
//     -> slope "s_custom" {2C} / {1, 2C} / {1, 2C, 1, ...} by the data rank,
//        s..., 1... (a single slope repeated for every channel), 2C on the
//        data's channel dimension: the node's annotation, else the last
//        dimension of a host graph (channels last), else dimension 1
//
// In a mixed graph (float layers beside an integer output) each node's
// slopes take the format of its own data input.
//
// A slope constant that other ports also read is first given a private copy
// on the rewritten port, so every other reader keeps its values.
//
// Statuses: 2 a node to rewrite in a graph that is neither fixed-point,
// float nor mixed (nothing to rewrite: 0 whatever the type), slopes that do
// not broadcast to the channels, a slope count other than 1 or the channel
// count, a standalone PReLU on rank-0 data; 5 missing tensors, ports or
// records, an output-channel index outside the slope's shape; 1 no tensor
// could be made; statuses of the channel queries, the requantization and
// the tensor replacement. The first failing node ends the pass. A
// standalone PReLU refused with 2 for its data or slopes is named with the
// rule in the log line "node <name> (<OP>) refused: <rule>".
class zun_nn_graph_transform_pp_prelu_broadcast : public zun_nn_graph_transform_base {
public:
    // Name "pp_prelu_slope_broadcast".
    explicit zun_nn_graph_transform_pp_prelu_broadcast(zun_nn_factory& factory);

    // FUSED_CONVOLUTION, FUSED_DECONV, FUSED_AVGPOOL, FUSED_MAXPOOL holding
    // a pp tensor, then PRELU and CUSTOM_PRELU; every node handled sets
    // `changed`, whether or not it needed a rewrite. The matcher is not used.
    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

    // Pairs the pp tensor of a fused node whose fused activation is PRELU or
    // CUSTOM PRELU; 0 without change for another activation or a pp tensor
    // already of rank 4 with 2C elements, 2C along the channel dimension.
    int convert_slope_to_pp_tensor(zun_nn_node& node, bool fixed_point, zun_nn_graph_base& graph);

    // Pairs the slope on input 1 of a standalone PRELU or CUSTOM_PRELU.
    int convert_slope_to_custom_slope(zun_nn_node& node, bool fixed_point, zun_nn_graph_base& graph);

    // The record a fixed-point layer holds its slopes on, whichever form
    // carries the PReLU: INT16 on 2^-11 (a slope s is held as
    // rint(s x 2048) / 2048, half to even).
    static zun_nn_quant fixed_point_slopes();
};

#endif
