#ifndef ZUN_NN_GRAPH_TRANSFORM_INSERT_FLOW_CONTROL_H
#define ZUN_NN_GRAPH_TRANSFORM_INSERT_FLOW_CONTROL_H

#include "transforms/generic/zun_nn_graph_transform_base.h"

// In incremental (streaming) graphs, puts a FLOW_CONTROL node in front of
// every convolution or max pool whose kernel or stride spans several frames,
// and switches framers to block mode 1:
//
//   X -> CONV2D (kernel 3, stride 1 on frames)   X -> FLOW_CONTROL (delay 3, stride 1) -> CONV2D
//
// Only nodes whose accelerator annotation carries the incremental flag are
// looked at. The frame dimension of CONV2D, FUSED_CONVOLUTION, MAXPOOL and
// FUSED_MAXPOOL is the tensor dimension of logical dimension 3 of op port 0;
// the kernel and stride lists cover the input's trailing dimensions, so the
// entries used sit at frame dimension + (kernel list length - input rank).
// The flow-control node (factory name and id, compiler generated) holds the
// kernel extent as its delay and the stride as its stride; a node whose
// output is a single frame only needs the delay (stride 1), and nothing when
// the delay is 1. Its output tensor, "flow_control", is a copy of the
// served input tensor sharing its storage, which the served node reads from
// then on.
class zun_nn_graph_transform_insert_flow_control : public zun_nn_graph_transform_base {
public:
    // Name "insert_flow_control", info "inserting flow control node before
    // incremental conv/pooling to accumulate enough input vectors".
    explicit zun_nn_graph_transform_insert_flow_control(zun_nn_factory& factory);

    // FRAMER, CONV2D, FUSED_CONVOLUTION, MAXPOOL and FUSED_MAXPOOL nodes, in
    // that order of kinds; an empty list returns the OR of the listings.
    // Null entries and nodes without the incremental flag are skipped. A
    // framer without zun_nn_framer_properties ends the pass with 5 (framers
    // before it keep block mode 1); framers never set `changed`. Every
    // incremental convolution or pool sets `changed`, whether or not it got
    // a flow-control node; a failed insertion ends the pass with its status
    // (nodes inserted before it stay). The matcher is not used.
    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

    // Stores the frames the window spans along the frame dimension,
    // (kernel - 1) x dilation + 1 (delay), and the stride there, and says
    // whether either exceeds 1. The lists are read at the entry of the
    // logical frame dimension (a missing dilation counts as 1). false with
    // both unchanged for other op types, and for a node without its
    // convolution or pooling record or input tensor, whose list position for
    // the frame dimension lies outside the kernel or the stride list, or
    // whose dilation there is below 1.
    bool require_flow_control(zun_nn_node& node, int& delay, int& stride);

    // One FLOW_CONTROL node in front of input 0 of `node`. 5 without that
    // input port or tensor, or for a delay or stride below 1 (all checked
    // before anything changes); 1 when the factory makes no node; the
    // graph's status when it refuses it; 5 when the new node lacks its
    // record or ports or the tensor copy fails (the node is then taken out
    // again). Else the OR of setting the output tensor and of moving each
    // producer's edge behind the new node.
    int insert_flow_control(zun_nn_node& node, zun_nn_graph_base& graph, int delay, int stride);

    // Queries no stage uses.
    // The accelerator annotation's incremental flag; false without one.
    bool is_incremental(const zun_nn_node& node) const;
    // Block mode 1 on a framer; 5 without framer properties.
    int adjust_framer_mode(zun_nn_node& node);
    // The output's extent along the frame dimension is 1; false without
    // output tensor or frame dimension inside its rank.
    bool end_of_incremental(const zun_nn_node& node) const;
    // The frame dimension (see above); -1 for other op types or without one.
    int get_frame_dimension(const zun_nn_node& node) const;

private:
    // The output's extent along the frame dimension; -1 when there is no
    // output tensor or frame dimension inside its rank.
    int output_frames(const zun_nn_node& node) const;
};

#endif
