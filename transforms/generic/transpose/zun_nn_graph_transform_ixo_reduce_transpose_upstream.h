#ifndef ZUN_NN_GRAPH_TRANSFORM_IXO_REDUCE_TRANSPOSE_UPSTREAM_H
#define ZUN_NN_GRAPH_TRANSFORM_IXO_REDUCE_TRANSPOSE_UPSTREAM_H

#include <cstdint>
#include <string>
#include <vector>

#include "ir/zun_nn_data_layout.h"
#include "ir/zun_nn_tensor_shape.h"
#include "transforms/generic/transpose/zun_nn_transpose_reduction_util.h"
#include "transforms/generic/zun_nn_graph_transform_base.h"

// Pulls the single transpose behind a concatenation or element-wise node
// (plain or fused) up to the node's inputs.
//
//   P1 -> N -> T -> consumers             P1 -> <P1>_transposed -> N -> consumers
//   P2 -> N                      becomes  P2 -> <P2>_transposed -> N
//
// Each copy has T's permutation p and writes "<copy>_tensor" (P's type and
// quantization, P's shape permuted by p, T's output layout); N's output
// takes T's output tensor and T leaves the graph. A CONCAT on axis a
// concatenates on the index i with p[i] = a afterwards.
//
// Levels select the eligibility test; both first ask for one TRANSPOSE child
// T, a multi-input kind, every parent read on one port only (a node reading
// one tensor twice keeps its transposes where they are), and for an element-wise node the element-wise
// layout rule on its two inputs and T's output:
//  1: every parent is a constant, or a single-consumer TRANSPOSE equal to the
//     first parent;
//  2 (the default): every parent has at most one consumer, and the parent
//    transposes whose composition with T cancels (removable or moving no
//    data, asked of a dummy transpose) weigh at least as much as the other
//    parents less one (1 + c >= n - c), or every parent is a transpose.
//  3: refused with the warning "advanced transpose reduce not supported
//     yet!\n"; any other level accepts nothing.
//
// Failures keep what was done before them: a producer that feeds N through
// no or several ports ends the insertion with 2, a concatenation axis
// missing from p with 5 (after the copies went in); T stays in place then.
// A permutation that is not one of 0 .. n-1 gives 5 before anything changes.
class zun_nn_graph_transform_ixo_reduce_transpose_upstream : public zun_nn_graph_transform_base {
public:
    // Name "split_transpose_upstream", info "split transpose to parents of
    // input concat/elemwise"; level 2.
    explicit zun_nn_graph_transform_ixo_reduce_transpose_upstream(zun_nn_factory& factory);

    // Stores the level; 0.
    int set_opt_level(unsigned level);

    // Every multi-input node in get_multi_io_ops order: the listing's
    // failure; 5 for a null entry; the first failing rewrite. The matcher is
    // not used.
    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

    bool is_optimizable(const zun_nn_node& node) const;
    bool is_optimizable_lvl1(const zun_nn_node& node) const;
    bool is_optimizable_lvl2(const zun_nn_node& node) const;

    // insert_input_transposes, then rm_output_transpose when it succeeded;
    // the OR.
    int upstream_transposes(zun_nn_node& node, bool& changed);
    // The copies of T behind every producer (see above); `changed` set once
    // one went in. 5 without T, its record or output tensor, for a null
    // parent, or a permutation that is not one of 0 .. n-1; 2 for a producer
    // not connected through exactly one port; the OR of the insertions;
    // then, for a CONCAT, 5 without axis record or when p lacks the axis.
    int insert_input_transposes(zun_nn_node& node, bool& changed);
    // N's output takes T's output tensor and T is cut out and removed; 5
    // without T, its output tensor or N's output port; `changed` set when T
    // is gone.
    int rm_output_transpose(zun_nn_node& node, bool& changed);
    // A compiler-generated TRANSPOSE `name` (the factory's id) with `perm`
    // behind output `output` of `producer`, for all its consumers there, or
    // only for `only_for` when given (a constant producer may feed other
    // nodes, which must keep reading it untransposed). 5 without that output
    // tensor or for a permutation that does not fit its rank (nothing
    // added); add_transpose's failures; else the injection's.
    int insert_transpose_after(zun_nn_node& producer, const zun_nn_tensor_shape& perm, int output,
                               const std::string& name, const zun_nn_data_layout& layout,
                               zun_nn_node* only_for = nullptr);
    // A dummy transpose standing for P followed by T: named "<P>_dummy", P's
    // permutation composed with T's, P's output tensor itself on its input,
    // and on its output a new tensor "<P>_transposed" (P's output type and
    // quantization, shape x[i] = P's output shape[P's perm[i]], T's output
    // layout). Null when a record or tensor is missing, the permutations do
    // not compose, or P's output rank is not their length.
    zun_nn_transpose_reduction_util::detached_node create_dummy_transpose(const zun_nn_node& parent,
                                                                          const zun_nn_node& transpose) const;
    // zun_nn_transpose_reduction_util::compose.
    int compute_perm(const std::vector<int32_t>& first, const std::vector<int32_t>& second,
                     std::vector<int32_t>& out) const;
    // Index of the first entry equal to `value`; -1 when there is none.
    int calculate_axis(zun_nn_tensor_shape& list, int value);

private:
    // Level 1's steps 1 to 3: the multi-input kind, the single TRANSPOSE
    // child, the element-wise layout rule; besides, every input tensor has
    // the rank of the child's permutation (a broadcast operand of fewer
    // dimensions could not take a copy of the transpose).
    bool has_single_transpose_child(const zun_nn_node& node) const;

    zun_nn_graph_base* mGraph = nullptr;
    unsigned mOptLevel = 2;
};

#endif
