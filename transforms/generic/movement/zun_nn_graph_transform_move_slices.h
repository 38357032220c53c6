#ifndef ZUN_NN_GRAPH_TRANSFORM_MOVE_SLICES_H
#define ZUN_NN_GRAPH_TRANSFORM_MOVE_SLICES_H

#include <vector>

#include "ir/nodes/properties/zun_nn_slice_vectors.h"
#include "transforms/generic/zun_nn_graph_transform_base.h"

// Turns a CONCAT of equal SLICE nodes into one SLICE after the CONCAT, when
// no slice cuts the concatenation axis: concatenating equally cut pieces
// equals cutting the concatenation.
//
//   X -> S1 -> CONCAT input 0                 X -> CONCAT input 0
//   Y -> S2 -> CONCAT input 1    becomes      Y -> CONCAT input 1
//   CONCAT -> consumers                       CONCAT -> S1 -> consumers
//
// S1 keeps its record and its output tensor (the consumers now read it); the
// further slices leave the graph. Both nodes are re-inferred.
//
// Slices are compared by their records once the entries that cut nothing (an
// axis whose size the slice keeps) are dropped; the first slice keeps that
// simplified record. A slice that feeds anything besides the concatenation is
// never moved: its other consumers still need its cut.
class zun_nn_graph_transform_move_slices : public zun_nn_graph_transform_base {
public:
    // Name "move_slice", info "move slice ops".
    explicit zun_nn_graph_transform_move_slices(zun_nn_factory& factory);

    // Every CONCAT in graph order. 5 for a concat whose first parent is
    // missing or has no output tensor, or whose slices have no producer or
    // which has no consumer (the graph is left as it was); the OR of the
    // edits, returned at once when non-zero; then the OR of the two
    // re-inferences, returned after the last concat.
    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

    // Whether the parents (the concat's, in port order) are equal slices,
    // each with input and output tensors and the concat as single consumer,
    // none cutting the concat's axis (counted from the end when negative);
    // true for a single such slice. Writes
    // the first slice's simplified record back into it once that slice has
    // passed its own checks, whatever the answer.
    bool can_move_slices_after_concat(const std::vector<zun_nn_node*>& parents, zun_nn_node& concat);

    // Drops from `slice` the entries whose axis has the same size in both
    // shapes and that run forward (stride 1) or over a single element: those
    // cut nothing; a backward entry over a whole axis reverses it and stays.
    // The others keep their order; 0. 4, nothing changed, for shapes
    // of different lengths, lists of unequal length, or an axis outside the
    // shapes' rank.
    static int simplify_slice_properties(const std::vector<int>& in_shape, const std::vector<int>& out_shape,
                                         zun_nn_slice_vectors& slice);

    // Marks output 0 as of unknown shape and re-infers the node: 0 when the
    // output was recomputed, else 5 (also without output tensor); the
    // inference's own status is not used.
    static int force_shape_inference(zun_nn_node& node);

private:
    // The slice's record simplified against its own shapes, when the parent
    // is a SLICE with record, tensors and a single consumer.
    static bool simplified_slice(const zun_nn_node* parent, zun_nn_slice_vectors& out);
    // Moves the first slice behind the concat and removes the others.
    static int move_behind(zun_nn_graph& graph, zun_nn_node& concat, const std::vector<zun_nn_node*>& slices);
};

#endif
