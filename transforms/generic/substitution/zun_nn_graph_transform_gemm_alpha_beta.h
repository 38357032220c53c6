#ifndef ZUN_NN_GRAPH_TRANSFORM_GEMM_ALPHA_BETA_H
#define ZUN_NN_GRAPH_TRANSFORM_GEMM_ALPHA_BETA_H

#include <string>

#include "transforms/generic/zun_nn_graph_transform_base.h"

// Moves GEMM scale factors other than 1 into multiplications in front of the
// scaled operands, so the GEMM computes A x B + C:
//
//   A, B -> GEMM (alpha 0.5)    becomes    B -> ELEMENTWISE_MUL "gemm alpha multiply" -> GEMM input 1
//                                          "alpha" (INT8 1, scale 0.5) -> MUL input 1
//
// alpha goes on B when B is constant, else on A; beta on C. The factor is an
// INT8 constant holding 1 quantized (TF8, signed, symmetric, offset 0) with
// the factor as its scale, so it stands for the real value of the factor.
// Both new nodes come from zun_builder and take its node ids.
class zun_nn_graph_transform_gemm_alpha_beta : public zun_nn_graph_transform_base {
public:
    // Name "gemm_alpha_beta", info "insert ew-mul to support gemm alpha and
    // beta".
    explicit zun_nn_graph_transform_gemm_alpha_beta(zun_nn_factory& factory);

    // Clears `changed`, then every GEMM in graph order: 5 without its B or C
    // tensor or its gemm record (also when beta is 1); an alpha (beta) that
    // is not exactly 1, NaN included, is multiplied in and becomes 1. The
    // first failure ends the pass; the nodes made before it stay.
    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

    // Puts "gemm <name> multiply" with the constant `name` (the factor) in
    // front of input `port` of the GEMM; the multiplication's output is a
    // copy of the operand's tensor named `name` whose quantization record
    // (each channel's too) has its step scaled by |factor|, its range
    // mirrored for a negative factor (offset -offset - (qmin + qmax)), so
    // every scaled value, both ends included, keeps the operand's grid
    // instead of saturating on its range; a float record, a factor of 0 or
    // not finite, or a mirrored offset beyond int32 (an unsigned 32-bit
    // grid) is copied as it is. 5 when either node cannot be made; else the
    // OR of the edge and the splice.
    virtual int insert_multiply(zun_nn_graph_base& graph, zun_nn_node& node, int port, float factor,
                                const std::string& name);
};

#endif
