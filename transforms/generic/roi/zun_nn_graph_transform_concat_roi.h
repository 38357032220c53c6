#ifndef ZUN_NN_GRAPH_TRANSFORM_CONCAT_ROI_H
#define ZUN_NN_GRAPH_TRANSFORM_CONCAT_ROI_H

#include <cstdint>

#include "transforms/generic/zun_nn_graph_transform_base.h"

class zun_nn_tensor;

// Lets the producers of a CONCAT write straight into the concatenated tensor:
// each producer's output becomes a sub tensor of the CONCAT's output, with a
// region per dimension that places it at its offset along the axis.
//
//   conv_a [1, 16, 8, 8] -> concat:0
//   conv_b [1, 8, 8, 8]  -> concat:1    concat (axis 1) [1, 24, 8, 8]
//   after: conv_a's output regions (0, 1) (0, 16) (0, 8) (0, 8),
//          conv_b's output regions (0, 1) (16, 24) (0, 8) (0, 8),
//          both sub tensors of the concat's output.
//
// A CONCAT qualifies when every producer does (can_enable_concat_roi).
// CONCATs are visited in breadth-first topological order (op and input
// nodes), so a CONCAT feeding another is set up before the outer one. The
// regions and links stay on the tensors for the rest of the compile.
//
// Compiler option read: 36 IXO_CONFIG_ENABLE_ROI. Without a compiler the
// transform returns 5 before it looks at the graph.
//
// Holds no state. Statuses: 0 whether or not anything changed; 5 for a
// missing compiler, a null node in the order, or any failure of
// handle_concat_roi; the traverser's status otherwise. Regions set up before
// a failure stay.
class zun_nn_graph_transform_concat_roi : public zun_nn_graph_transform_base {
public:
    // Name "concat_roi", info "turn offloadable op - concat sequences into
    // offloadable op with roi - concat sequences".
    explicit zun_nn_graph_transform_concat_roi(zun_nn_factory& factory);

    // Option 36 = 0: info "ROI is disabled, skipping concat ROI population"
    // and 0. Otherwise handle_concat_roi for each qualifying CONCAT, setting
    // `changed`. The matcher is not used.
    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

    // Whether the node's output may be written into a concatenation in place:
    // not with two or more consumer nodes; a convolution or pooling node when
    // it is offloaded; an in-place NOP or a CONCAT when all its producers
    // qualify (none: it qualifies); nothing else. A node met again below
    // itself (a cycle) does not qualify.
    static bool can_enable_concat_roi(const zun_nn_node& node);

    // Sets up the regions and links for one CONCAT, producers (over all input
    // ports, each once) in port order, offsets accumulating along the axis:
    // populate_roi, then the concat's output lists the producer's output as a
    // sub tensor and that names it as its super tensor. 5 without output
    // tensor or axis record, or for a producer without output tensor; a
    // failing populate_roi or link pair ends the call with its status (the
    // producers before it keep their regions and links).
    int handle_concat_roi(zun_nn_graph_base& graph, zun_nn_node& concat);

    // Gives `part` one region per dimension of `whole`, (0, dimension d),
    // except entry `axis`: (offset, offset + part's extent on the axis), and
    // advances `offset` by that extent. A negative axis counts from whole's
    // rank. 5, nothing changed, for an axis outside whole's rank, a part of
    // another rank, or an end beyond the int range; else 0.
    static int populate_roi(int32_t axis, const zun_nn_tensor& whole, int32_t& offset, zun_nn_tensor& part);
};

#endif
