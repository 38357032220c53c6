#ifndef ZUN_NN_GRAPH_TRANSFORM_OUTPUT_REQUANT_H
#define ZUN_NN_GRAPH_TRANSFORM_OUTPUT_REQUANT_H

#include "lowering/limits/vorn_limits.h"
#include "transforms/generic/zun_nn_graph_transform_base.h"

// Standalone operators cannot requantize their own result. Each gets the
// output record it really produces, and a QUANTIZE "requant_after" carrying
// the former record converts back for its consumers:
//
//   x -> RESHAPE(out: q_out) -> C     x -> RESHAPE(out: x's record) -> Q(q_out) -> C
//
// The record produced, by operator (listed, and handled, in this order):
//   DECONV, GEMM, MATMUL                 TF32, input-0 scale x input-1 scale;
//                                        per-channel weights give one such
//                                        scale per output channel (the
//                                        annotated channel of a DECONV's
//                                        output, the last dimension of a
//                                        product's; 5, logged, when the
//                                        channel counts disagree)
//   ELEMENTWISE_MUL, ELEMENTWISE_DIV     TF32, 2^-q over the former range
//                                        (q at most 20), sign kept, symmetric
//                                        when the former qmin + qmax is 0
//   MIN, MAX                             TF32 at the former scale
//   MAXPOOL, AVGPOOL, GLOBAL_AVERAGE_POOL, NOP, PAD, GATHER, FRAMER, FLATTEN,
//   EXPAND, REDUCE, RESHAPE, SQUEEZE, UNSQUEEZE, SLICE, TRANSPOSE,
//   SPACE2DEPTH, DEPTH2SPACE             input 0's record, copied whole;
//                                        but a REDUCE that sums (kind 3):
//                                        TF32 at input 0's scale, and one
//                                        that multiplies (kind 4): TF32 at
//                                        the former scale (both leave the
//                                        input's range)
// (TF32 records offset 0; signed and not symmetric unless stated.) An output
// already on that record is left alone. A constant PAD of a quantized input
// whose fill, placed on the input's record and requantized, lands on another
// level of the output's record than the fill placed there once keeps its
// output record and gets the QUANTIZE "requant_before" on input 0 instead:
// the fill then lies on the output's own grid. A quantized output on input
// 0's record or step whose integer input 0 has no quantization is refused
// (2), the refusal line naming the host's node and that input. A changed
// record sets `changed`
// even when requires_requant(new, former) finds the two alike and no node
// is inserted.
//
// GRU_IXO and LSTM_IXO cells (in that order): output 1 takes output 0's
// record and data type, output 2 the state record TF32 2^-20; an unquantized
// secondary output just takes the record, anything else that differs gets a
// requantize node after it when requires_requant(former, new) holds.
//
// Fixed-point graphs only; reads IXO_CONFIG_VORN_VERSION once there is a
// node to handle (5 without compiler). Statuses: 5 "Missing tensor on node
// %s (id: %d)" without input 0, output 0 or (accumulator rule) input 1; 5
// for a cell without a quantized output 0; a failing insertion or q factor
// ends the pass after the info "Failed to add output requant to node %s
// (id: %d)". Earlier nodes keep their changes.
class zun_nn_graph_transform_output_requant : public zun_nn_graph_transform_base {
public:
    explicit zun_nn_graph_transform_output_requant(zun_nn_factory& factory);

    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

private:
    // 5 (logged) for a missing tensor; the q factor's and the insertion's
    // statuses go into `running`.
    int requant_standalone(zun_nn_graph_base& graph, zun_nn_node& node, vorn_version version, int& running,
                           bool& changed);
    // Aligns outputs 1 and 2 of one cell; the insertions' statuses.
    int requant_recurrent(zun_nn_graph_base& graph, zun_nn_node& node, vorn_version version, bool& changed);
};

#endif
