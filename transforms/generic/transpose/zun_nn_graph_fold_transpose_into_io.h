#ifndef ZUN_NN_GRAPH_FOLD_TRANSPOSE_INTO_IO_H
#define ZUN_NN_GRAPH_FOLD_TRANSPOSE_INTO_IO_H

#include "ir/zun_nn_graph_pattern.h"
#include "transforms/generic/zun_nn_graph_transform_base.h"

// Removes TRANSPOSE nodes directly behind a graph input or directly in front
// of a graph output: the graph's input or output tensor takes the transposed
// shape instead, so the permutation becomes part of the model's interface.
// Only on graphs whose graph_hw_swap value is non-zero.
//
//   in [1, 8, 4, 4] -> T (0, 2, 3, 1) -> conv    becomes   in [1, 4, 4, 8] -> conv
//   conv -> T -> out                             becomes   conv -> out (T's input tensor)
//
// Steps: transposes are moved up as far as they go (a private transpose
// mover), those now behind a graph input are folded, transposes in front of
// graph outputs that leave the accelerator's channel-blocked layout are split
// (split_last_transpose), transposes are moved down, and those now in front
// of a graph output are folded.
//
// A transpose whose far side is stored in channel blocks (unless it is rank 4
// with fewer than 5 entries in dimension 1) stays as a pure layout
// conversion: identity permutation, the graph tensor taking the far tensor's
// shape and order without blocks. Behind a graph input whose transpose feeds a node that
// shares memory with its input (a region of interest), the transpose gives
// way to a NOP "<input name>nop_after" (not in place) that writes the
// transpose's output tensor.
//
// Compiler state: the mover reads IXO_CONFIG_ENABLE_ROI only for SLICE nodes,
// so without a compiler a graph holding a SLICE gives 5 from the first move
// ("fail to move up transposes"), before anything changes; other graphs need
// none.
//
// Holds no state; the mover lives for one call of transform. Statuses: 0;
// 5 for a match of the wrong shape or a missing tensor or record; the
// statuses of the mover, the matcher and the graph-editing helpers
// otherwise, logged where transform says so. A failure while folding an
// input transpose only ends the input loop. Nothing is rolled back; a node
// leaves the graph with all its edges.
class zun_nn_graph_fold_transpose_into_io : public zun_nn_graph_transform_base {
public:
    // Root TRANSPOSE, input 0 a graph input (INPUT_NODE, NOP). Positions: 0
    // the input node, 1 the transpose.
    static const zun_nn_graph_pattern input_pattern;
    // Root graph output (OUTPUT_NODE, NOP), input 0 a TRANSPOSE. Positions: 0
    // the transpose, 1 the output node.
    static const zun_nn_graph_pattern output_pattern;

    // Name "io_transpose_fold", info "fold adjacent transposes to io nodes".
    explicit zun_nn_graph_fold_transpose_into_io(zun_nn_factory& factory);

    // The steps above; every edit sets `changed`. Errors logged: "fail to move
    // up transposes", "fail to convert transpose to layout transpose and
    // shape tranpose", "fail to move down transposes".
    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

    // Folds one transpose into the graph input or output node next to it.
    // The io tensor is the node's own tensor (input: its output 0; output:
    // its input 0), the far tensor the transpose's other side (its output 0;
    // its input 0). When the transpose can vanish (far channel block 0, or
    // far rank 4 with dimension 1 below 5) the io port takes the far tensor
    // (on both ends of its edge) and the transpose is bypassed and removed:
    // the OR of those statuses. Otherwise the permutation becomes the
    // identity of the far rank and the io tensor takes the far tensor's
    // shape, order and element width with channel block 0; 0. 5 for a node
    // that is neither a graph input nor output, or a missing port, tensor or
    // record.
    int transform_subgraph(zun_nn_graph_base& graph, zun_nn_node& io_node, zun_nn_node& transpose);

    // For each transpose found in front of the graph outputs
    // (get_last_transpose_nodes) that can_split_transpose accepts, in order:
    // T keeps its place with the identity permutation of its input's rank,
    // and a new TRANSPOSE "<T>_inserted" with T's former permutation follows
    // it; the tensor between them has T's input shape and layout without
    // channel block. `changed` set for each. 5 for a null output node or a
    // transpose without input tensor or record; the listing's and the
    // inserter's failures otherwise.
    int split_last_transpose(zun_nn_graph_base& graph, bool& changed);

    // Appends the transposes that feed `node`, looking upstream through its
    // producers in port order: a TRANSPOSE is appended (not looked past); a
    // producer a transpose may pass (zun_nn_transform_helper::
    // is_transpose_passable) or a SLICE is searched the same way; any other
    // producer ends the search at this node (its remaining producers are not
    // looked at). Each node is searched once per call, so a transpose is
    // listed once and a cycle ends. 5 for a null producer.
    int get_last_transpose_nodes(const zun_nn_node& node, zun_nn_node_list& list) const;

    // True when T's input and output tensors exist, the input is natively
    // channel-blocked, the output is not, and the two differ in shape or in
    // dimension order.
    bool can_split_transpose(const zun_nn_node& transpose) const;
};

#endif
