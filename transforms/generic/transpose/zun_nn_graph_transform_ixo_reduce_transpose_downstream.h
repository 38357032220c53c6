#ifndef ZUN_NN_GRAPH_TRANSFORM_IXO_REDUCE_TRANSPOSE_DOWNSTREAM_H
#define ZUN_NN_GRAPH_TRANSFORM_IXO_REDUCE_TRANSPOSE_DOWNSTREAM_H

#include <vector>

#include "ir/zun_nn_tensor_shape.h"
#include "transforms/generic/zun_nn_graph_transform_base.h"

// Pushes identical transposes on every input of a concatenation or
// element-wise node (plain or fused) behind its output.
//
//   x -> T -> ADD <- T <- y              x -> ADD <- y
//             ADD -> consumers   becomes      ADD -> <ADD>flip_at_output -> consumers
//
// The new transpose (ADD's id) has the inputs' permutation p and writes the
// tensor the consumers read before; the node's output takes a new tensor of
// the old output's shape read back through p (shape[p[i]] = old[i]: the
// broadcast shape, whichever operand is the smaller) and x's layout. A
// CONCAT on axis a concatenates on p[a] instead.
//
// Levels select the eligibility test:
//  1 (the default): every parent is a TRANSPOSE with no other consumer, they
//    are the same transpose, each required input port is fed, and for an
//    element-wise node the element-wise layout rule holds (inputs read
//    through the transposes when both inputs come from one).
//  2: plain kinds only; the same, except that inputs not fed by a transpose
//    are tolerated by the count (transposes must outnumber them by two). As
//    nothing is inserted on those inputs, combining them with untransposed
//    data would change the result, so level 2 acts only when every parent
//    is a transpose.
//  3: refused with the warning "advanced transpose reduce not supported
//    yet!\n"; any other level accepts nothing.
//
// Records are checked before anything changes: a permutation that is not
// one of 0 .. n-1 for the node's rank, or a concatenation axis outside it,
// gives 5. A failed insertion leaves the input transposes in place.
class zun_nn_graph_transform_ixo_reduce_transpose_downstream : public zun_nn_graph_transform_base {
public:
    // Name "transpose_reduced_input_2_output", info "remove same input
    // transpose ops in elementwise/concat and insert transpose at output";
    // level 1.
    explicit zun_nn_graph_transform_ixo_reduce_transpose_downstream(zun_nn_factory& factory);

    // Stores the level; 0.
    int set_opt_level(unsigned level);
    // Clears the graph and both lists; 0.
    int reset();

    // Every multi-input node in get_multi_io_ops order: the listing's
    // failure; 5 for a null entry; the first failing rewrite (insertion or
    // removal of the input transposes; those removed before a failing
    // removal stay removed). The matcher is not used.
    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

    // The level's test (see above); they fill the transpose list and, at
    // level 2, the input-index list, and leave both empty when they refuse.
    bool is_optimizable(const zun_nn_node& node);
    bool is_optimizable_lvl1(const zun_nn_node& node);
    bool is_optimizable_lvl2(const zun_nn_node& node);

    // insert_output_transpose with the node's first TRANSPOSE parent; 5
    // without one; `changed` set on success.
    int insert_transposes(zun_nn_node& node, bool& changed);
    // The output side of the rewrite: 5 for a missing record or tensor, a
    // permutation that does not fit the rank, or a concatenation axis
    // outside the permutation (nothing changed); else the insertion's
    // status (zun_nn_transform_helper::insert_transpose_after_with_input_tensor).
    // A concatenation's axis is rewritten once the transpose is in.
    int insert_output_transpose(zun_nn_node& node, zun_nn_node& transpose);
    // Cuts out and removes the listed transposes in order, stopping at the
    // first failure; `changed` set for each removed; the list is cleared.
    int rm_input_transposes(bool& changed);
    // insert_transposes, then rm_input_transposes when it succeeded and the
    // list is not empty.
    int reduce_transposes(zun_nn_node& node, bool& changed);
    // Does nothing; 0.
    int insert_input_transposes(zun_nn_node& node, zun_nn_node& transpose);

private:
    // Both lists cleared; false.
    bool refuse();

    zun_nn_graph_base* mGraph = nullptr;
    unsigned mOptLevel = 1;
    std::vector<int> mInputIdx;
    zun_nn_node_list mTransposes;
};

// The entry at `index`; -1 for an empty list or an index outside it.
int calculate_axis(zun_nn_tensor_shape& permutation, int index);
// r with r[permutation[i]] = shape[i]; empty when the lengths differ or the
// permutation is not one of 0 .. n-1.
zun_nn_tensor_shape calculate_in_shape(zun_nn_tensor_shape& permutation, zun_nn_tensor_shape& shape);

#endif
