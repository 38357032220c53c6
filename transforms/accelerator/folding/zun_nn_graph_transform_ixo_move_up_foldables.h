#ifndef ZUN_NN_GRAPH_TRANSFORM_IXO_MOVE_UP_FOLDABLES_H
#define ZUN_NN_GRAPH_TRANSFORM_IXO_MOVE_UP_FOLDABLES_H

#include "ir/zun_nn_graph_pattern.h"
#include "transforms/generic/zun_nn_graph_transform_base.h"

// Moves an op the super ops can absorb (activation, BATCHNORM, QUANTIZE)
// in front of the memory op that precedes it, so that it ends up right
// behind its absorber:
//
//   P -(t0)-> mem -(t1)-> op -(t2)-> consumers
//   P -(t0)-> op -(t2: shape and layout of t0)-> mem -(t1: t2's quantization
//            and type)-> consumers
//
// mem takes op's id; a compiler-generated QUANTIZE takes P's. Names: t1
// takes t2's name (the consumers keep reading the name they read before),
// except behind a QUANTIZE, where t2 takes t0's name instead. The pattern is
// matched again after every pass until no movable match is left, so an op
// climbs over a chain of memory ops one op per pass. Not moved: a QUANTIZE
// to UINT8 or UINT16, a BATCHNORM behind a memory op the user wrote, and
// any op behind a memory op that requantizes (t1's record changes values
// t0's holds) unless the op is a RELU, CLIP or QUANTIZE that gives, from
// t0's values, what it gave from t1's within one step of t2
// (zun_nn_super_fold_util::drop_keeps_numbers): the move drops t1's
// saturation and rounding.
//
// Statuses: 5 a missing node or tensor, a BATCHNORM without exactly one
// producer, a generated QUANTIZE without exactly one producer after the
// move; the matcher's and the swap's failures. Each move sets `changed`;
// the first failure ends the transform, earlier moves stay.
class zun_nn_graph_transform_ixo_move_up_foldables : public zun_nn_graph_transform_base {
public:
    // Root QUANTIZE, RELU, CLIP, TANH, SIGMOID, PRELU, BATCHNORM, GELU, EXP,
    // SWISH, HSWISH; input 0 SQUEEZE, UNSQUEEZE, RESHAPE, FRAMER, TRANSPOSE.
    // 0 the memory op, 1 the foldable op.
    static const zun_nn_graph_pattern pattern;

    // Name "move_up_foldables", info "moves up foldable ops, if preceded by a
    // memory op ".
    explicit zun_nn_graph_transform_ixo_move_up_foldables(zun_nn_factory& factory);

    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

    // Clears `supported` for a match without op, a QUANTIZE to UINT8 or
    // UINT16, a BATCHNORM behind a memory op that is not compiler-
    // generated and an op whose move would drop a requantization that
    // changes its numbers; leaves it otherwise. 5 for a BATCHNORM without exactly one
    // producer on input 0.
    int is_supported_pattern(const zun_nn_sub_graph& match, bool& supported);

    // Swaps the two nodes of one match.
    int transform_subgraph(const zun_nn_sub_graph& match, zun_nn_graph_base& graph);
};

#endif
