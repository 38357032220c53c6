#ifndef ZUN_NN_GRAPH_TRANSFORM_INPUT_ZERO_OFFSET_H
#define ZUN_NN_GRAPH_TRANSFORM_INPUT_ZERO_OFFSET_H

#include "transforms/generic/zun_nn_graph_transform_base.h"

// The operands of super MUL and DIV nodes are read with offset 0. An operand
// with a non-zero offset asks for the next wider type (TF8 -> TF16,
// TF16 -> TF32), which holds every value of the old grid exactly at the same
// scale; the widest request is the target, and every operand not already of
// the target type is requantized to (target, own scale, offset 0, own sign):
//
//   a(TF8, off -3) -> MUL <- b(TF8, off 0)
//   a -> Q(TF16, a's scale, 0) -> MUL <- Q(TF16, b's scale, 0) <- b
//
// Fixed-point graphs only. An operand that already has the target type keeps
// its record. The first failing node ends the pass; nodes inserted before
// stay.
class zun_nn_graph_transform_input_zero_offset : public zun_nn_graph_transform_base {
public:
    explicit zun_nn_graph_transform_input_zero_offset(zun_nn_factory& factory);

    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

    // Fits the operands of one node; each insertion sets `changed`. 5 for a
    // non-optional input without tensor, 2 for a per-channel operand or a
    // non-zero offset on a type other than TF8 and TF16 (nothing inserted
    // then; the refusal line names the node, its op and the operand); an
    // insertion's failure at once.
    int transform_subgraph(zun_nn_node& node, zun_nn_graph_base& graph, bool& changed);
};

#endif
