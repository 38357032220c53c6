#ifndef ZUN_NN_GRAPH_TRANSFORM_INPUT_REQUANT_H
#define ZUN_NN_GRAPH_TRANSFORM_INPUT_REQUANT_H

#include "ir/zun_nn_quant.h"
#include "transforms/generic/zun_nn_graph_transform_base.h"

// Operators that combine several quantized inputs get them in one agreed
// quantization, through QUANTIZE "requant_before" nodes in front of inputs:
//
//   a -> CONCAT/MIN/MAX <- b       a -> Q(out record) -> CONCAT <- b   (b already on it)
//   a -> SUPER ADD/SUB <- b        a -> Q(qa) -> ADD <- Q(qb) <- b     (qa, qb from agreed_quant)
//   x, gamma, beta -> LAYERNORM    gamma -> Q(TF16) and beta -> Q(TF32) always
//
// CONCAT, MIN and MAX inputs take the output's record. The two operands of a
// super ADD or SUB take agreed_quant's records (a node only where a record
// differs, scales compared relatively too); no tensor record is rewritten, as
// a producer's tensor is read by its other consumers as well. A LAYERNORM's
// gamma becomes TF16 over its own range and its beta TF32 at 2^(d + g - n)
// times the gamma scale, offset 0, with d, g and n the
// version-4 layer-norm shift of the division, shift of gamma (by input 0's
// width) and reciprocal numerator.
//
// Fixed-point graphs only; every node handled sets `changed`, whether or not
// a node was inserted. The first failing node ends the pass; nodes handled
// before keep their requantize nodes. Reads IXO_CONFIG_OPTIMIZATION where two
// 8-bit operand scales differ (5 without compiler).
class zun_nn_graph_transform_input_requant : public zun_nn_graph_transform_base {
public:
    explicit zun_nn_graph_transform_input_requant(zun_nn_factory& factory);

    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

    // Fits the inputs of one node. 5 without output tensor, without either
    // operand tensor of a super ADD or SUB, without input 0 or gamma tensor
    // of a LAYERNORM, or without tensor on a non-optional CONCAT, MIN or MAX
    // input; agreed_quant's status; the insertions' statuses ORed.
    int input_requant(zun_nn_node& node, zun_nn_graph_base& graph);

    // The common quantization of two operands, both signed and not
    // symmetric, of the larger type:
    //  - equal scales (within 2^-23, absolutely and relative to their size)
    //    that stay equal on the larger type over each operand's own range:
    //    each keeps its range;
    //  - else both take the merged range; the larger type TF8 becomes TF16
    //    when IXO_CONFIG_OPTIMIZATION is 2, or when it is 0 and the merged
    //    scale is more than 5 times off either own scale (relative), or
    //    re-storing the operands on the merged 8-bit grid could move the
    //    result stored on `output` (the node's output record) by more than a
    //    step: each re-stored operand moves by up to half a merged step (or
    //    by the merged range's clamp where that cuts off more), the two
    //    added up exceed the output's step (its finest channel step where
    //    it has several). Option 1 keeps 8 bits.
    // A per-channel operand spans the union of its channels' ranges and
    // steps by its finest channel step (its per-tensor fields are not read).
    // 2 unless both types are TF8, TF16 or TF32; 5 without compiler when the
    // option is needed (a merged TF8 pair). The outputs are written on success only.
    int agreed_quant(const zun_nn_quant& a, const zun_nn_quant& b, const zun_nn_quant& output, zun_nn_quant& out_a,
                     zun_nn_quant& out_b);

private:
    int requant_operands(zun_nn_node& node, zun_nn_graph_base& graph);
    int requant_layernorm(zun_nn_node& node, zun_nn_graph_base& graph);
    int requant_to_output(zun_nn_node& node, zun_nn_graph_base& graph, const zun_nn_quant& target);
};

#endif
