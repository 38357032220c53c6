#ifndef ZUN_NN_GRAPH_TRANSFORM_CEIL_MODE_H
#define ZUN_NN_GRAPH_TRANSFORM_CEIL_MODE_H

#include "transforms/generic/zun_nn_graph_transform_base.h"

class zun_nn_node;

// Turns the ceil mode of AVGPOOL and MAXPOOL nodes into trailing padding:
// shape inference already gave such a node the rounded-up output size, and
// enlarging each "after" pad makes the ordinary rounded-down rule give the
// same size.
//
// Pair j of n belongs to shape index rank - n + j of the input and output
// (the spatial dimensions). With stride s, kernel k, input extent in, output
// extent out and before pad b:
//   s == 1:  the pair stays;
//   else:    E = s (out - 1) + k - in - (b + a);
//            a += E + 1   when E + 1 < k - 1 or E + b + a + 1 < k,
//            a += E       otherwise.
// e.g. in 6, k 3, s 2, out 3, no pads: E = 1, after becomes 2; in 7: E = 0,
// after becomes 1; in 7, pads (2, 0), out 4: E = 0, after becomes 1.
//
// The ceil-mode flag stays set and the output shape is not recomputed, so a
// second run starts from the pads the first one left. `changed` is set for
// every ceil-mode node it adjusts, also one whose pairs all stay. A node is
// left as it was unless every pair of it can be adjusted: a pair whose new
// after pad would be negative (an output below what the pads already give)
// leaves the node alone, with status 0 and `changed` untouched.
//
// Statuses: 0; 5 for a null node, a missing input or output tensor, a
// record that is not a pooling record, more pairs than the tensors have
// dimensions, kernel or stride lists shorter than the pair list, or a pad
// outside the int32 range (the nodes adjusted before stay adjusted).
class zun_nn_graph_transform_ceil_mode : public zun_nn_graph_transform_base {
public:
    // Name "ceil_mode", info "adjust padding so that output shape is equal
    // to taking the ceiling".
    explicit zun_nn_graph_transform_ceil_mode(zun_nn_factory& factory);

    // The matcher is not used.
    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

private:
    // One listed node; `changed` is set when it is in ceil mode.
    int adjust(zun_nn_node* node, bool& changed) const;
};

#endif
