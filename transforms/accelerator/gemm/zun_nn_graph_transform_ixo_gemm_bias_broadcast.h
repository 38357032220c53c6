#ifndef ZUN_NN_GRAPH_TRANSFORM_IXO_GEMM_BIAS_BROADCAST_H
#define ZUN_NN_GRAPH_TRANSFORM_IXO_GEMM_BIAS_BROADCAST_H

#include "transforms/generic/zun_nn_graph_transform_base.h"

class zun_nn_tensor;

// Brings the bias of every FUSED_GEMM into the accelerator's form, a column
// of M values, [M, 1] (M, N and the weight rule as in
// zun_nn_graph_transform_ixo_gemm_offload_utils):
//  - no bias: a zero INT32 constant [M, 1] at the accumulator scale;
//  - an all-zero bias: zeros [M, 1] of its type and quantization;
//  - a bias uniform along N (one element, [M] or [1, M] with a weight B):
//    broadcast to [M, 1], or reshaped in place when it already holds M values;
//  - a bias that varies along N ([N], [N, x], [x, N]): moved into an added
//    FUSED_ELEM_ADD behind the GEMM, which takes over the GEMM's
//    post-processing and output record; the GEMM keeps a zero bias and
//    writes its accumulator (INT32 at the accumulator scale), so that, as on
//    the host, only the sum with the bias saturates to the output record:
//
//      x -> gemm(bias [N, M]) -> relu'd y
//      x -> gemm(bias 0 [M, 1]) -> add_bias_gemm(+ INT32 [N, M], relu) -> y
//
// The edits work on the bias tensor where it is; transform_gemm_bias first
// gives the GEMM a private copy of a bias constant that also feeds other
// ports, so no other consumer sees its bias change. No option gate.
//
// Statuses: 2 a bias that does not broadcast to the output or a rank-1 bias
// of a length other than M or N; 5 missing tensors, ports or records; 1 a
// failed creation; 10 from the requantization of a moved bias (the edit is
// still made). The first failure ends the pass; earlier nodes stay edited.
class zun_nn_graph_transform_ixo_gemm_bias_broadcast : public zun_nn_graph_transform_base {
public:
    explicit zun_nn_graph_transform_ixo_gemm_bias_broadcast(zun_nn_factory& factory);

    // transform_gemm_bias on every FUSED_GEMM in graph order; the listing's
    // failure or the first non-zero status.
    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

    // The decision above. `changed` is set by every edit but insert_zero_bias,
    // and for a rank-2 bias that matches no row of the table (left as it is);
    // an [M, 1] bias beside a constant operand A is left alone without it.
    int transform_gemm_bias(zun_nn_node& node, zun_nn_graph_base& graph, bool& changed);

    // A compiler-generated constant without name or id of its own holding
    // zeros [m, 1] INT32, TF32 at scale A x B (offset 0, signed), joined to
    // input 2. 5 without either operand tensor (nothing added) or output port;
    // 1 for a failed creation; the graph's refusal; else the edge's status.
    int insert_zero_bias(zun_nn_graph_base& graph, zun_nn_node& node, int m);
    // zeros [m, 1] of the bias's type and quantization on input 2 and on its
    // producer. 1 when they cannot be made; else the replacement's status.
    int replace_bias_with_zero_tensor(zun_nn_node& node, const zun_nn_tensor& bias, int m);
    // When m is neither of the bias's logical dimensions 0 and 1: a new bias
    // [m, 1] broadcast from it (same name, type and quantization) on input 2
    // and its producer (5 without input port 2). Otherwise the bias itself
    // becomes [m, 1], data and name kept, default 2-D layout. 1 when no
    // tensor can be made; the broadcast's failure.
    int broadcast_bias(zun_nn_node& node, zun_nn_tensor& bias, int m);
    // A rank-2 bias gets the annotation (0, 1) on op port 2. 5 without bias;
    // else 0.
    int update_bias_annotation(zun_nn_node& node);
    // The FUSED_ELEM_ADD "add_bias_<gemm name>" (the GEMM's id) behind the
    // GEMM, its input 1 fed by a constant holding the bias broadcast to the
    // output shape and requantized to INT32 at the accumulator scale; the
    // GEMM gets a zero bias, hands its post-processing to the add and writes
    // INT32 at the accumulator scale. 5 for
    // missing ports, tensors or records (a GEMM without a fused GEMM record
    // is refused before any edit), 1 for failed creations, the statuses of
    // the steps; 10 when the requantization clamped values.
    int insert_bias_add_node(zun_nn_node& node, zun_nn_graph_base& graph, zun_nn_tensor& bias, int m);

private:
    // When the bias constant on input 2 also feeds other ports, input 2 is
    // fed instead by a compiler-generated copy of that constant holding a
    // copy of the tensor, which `bias` then names. 0 when nothing had to be
    // done; 1 for failed creations; the graph's statuses.
    int take_private_bias(zun_nn_graph_base& graph, zun_nn_node& node, zun_nn_tensor*& bias);
};

#endif
