#ifndef ZUN_NN_GRAPH_TRANSFORM_QMN_REQUANT_H
#define ZUN_NN_GRAPH_TRANSFORM_QMN_REQUANT_H

#include <vector>

#include "ir/zun_nn_quant.h"
#include "transforms/generic/zun_nn_graph_transform_base.h"

// Operators computed only in 32-bit fixed point with a power-of-two scale get
// the records they require on every input and output: a QUANTIZE
// "requant_before" where an input differs, and where an output differs the
// output takes the required record and a QUANTIZE "requant_after" carrying the
// former one follows it, so the consumers read what they read before:
//
//   x -> SQRT(out: q) -> C      x -> Q(Q20) -> SQRT(out: Q20) -> Q(q) -> C
//
// Requirements (Q20 / Q16: TF32, 2^-20 / 2^-16, offset 0, signed, not
// symmetric; "Q from ranges": Q20 where it holds the ranges of the ports
// named, else the finest power of two on 32 bits that does), handled in this
// order:
//   REDUCE             kinds 6, 7: Q from the ranges of input and output, in
//                      and out; kind 0 (mean): TF32 at 2^-q, q the exponent
//                      of the input scale rounded up plus 8 guard bits, fewer
//                      where the sum of the reduced values at the widest
//                      range of input and output would leave 32 bits, in and
//                      out; other kinds: TF32 at the input's scale in, at the
//                      output's scale out (offset 0, signed, not symmetric)
//   POW                base and output Q from their ranges, exponent Q16
//   ELEMENTWISE_MUL    inputs and output widened to one type T: the wider
//                      input's type when it has more bits than the output,
//                      else the output's; each record of another type is
//                      rebuilt as T with its own scale, offset and sign
//   LOGSOFTMAX, SQRT,  inputs: Q from the ranges of the inputs; output: Q
//   LOG                from the output's range (the layer carries both)
//   ELEMENTWISE_SUB, ELEMENTWISE_DIV,
//   ELEMENTWISE_ADD    Q from the ranges of every input and the output
// "Differs" is ixo_nn_helper::requires_requant: (present, required) for
// inputs, (required, present) for outputs.
//
// Fixed-point graphs only. The first failing node ends the pass; earlier
// rewrites stay. Reads IXO_CONFIG_VORN_VERSION (5 without compiler).
class zun_nn_graph_transform_qmn_requant : public zun_nn_graph_transform_base {
public:
    explicit zun_nn_graph_transform_qmn_requant(zun_nn_factory& factory);

    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

    // The requirement of a REDUCE node, applied; 0 at once for another
    // operator. 5 without reduce record or without the tensors the kind
    // reads; 6 for kind 0 when the input scale has no finite positive
    // single-precision reciprocal (0, negative, NaN or tiny); the q factor's
    // status for kinds 6 and 7.
    int handle_op_reduce(zun_nn_graph_base& graph, zun_nn_node& node, bool& changed);

    // Applies one requirement: one record per input port and per output
    // port. 5 for a node without input or output port, a requirement of
    // another length or a missing tensor (ports before it are already
    // handled); else the insertions' statuses ORed, after every port.
    int handle_op_quant_limitation(zun_nn_graph_base& graph, zun_nn_node& node,
                                   const std::vector<zun_nn_quant>& inputs, const std::vector<zun_nn_quant>& outputs,
                                   bool& changed);

    // Rewrites `quant` as (its own type, 2^-q, offset 0, signed, not
    // symmetric), 2^-q the power-of-two scale for its data type over the
    // widest range of the node's input and output encodings. 5 for a node
    // without input or output port or with a missing tensor; the q
    // factor's status (`quant` unchanged then).
    int get_optimal_quant(const zun_nn_node& node, zun_nn_quant& quant);

private:
    // The common-width requirement of an ELEMENTWISE_MUL, applied; 6 with an
    // error logged when an input is unquantized.
    int handle_op_mul(zun_nn_graph_base& graph, zun_nn_node& node, bool& changed);
};

#endif
