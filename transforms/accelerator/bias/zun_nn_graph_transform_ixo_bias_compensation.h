#ifndef ZUN_NN_GRAPH_TRANSFORM_IXO_BIAS_COMPENSATION_H
#define ZUN_NN_GRAPH_TRANSFORM_IXO_BIAS_COMPENSATION_H

#include <cstdint>

#include "ir/zun_nn_quant.h"
#include "transforms/generic/zun_nn_graph_transform_base.h"

class zun_nn_graph;
class zun_nn_tensor;

// Folds every run-time-independent term that the input and weight offsets
// add to an accumulator into the operator's 32-bit bias, once, so the
// accelerator layers and the software kernels multiply and add raw integers
// only. A stored q means (q + offset) x scale; sums of weights are sums of the
// raw stored integers; s_acc = s_weight x s_input.
//
//   w -> CONV (bias b)          w -> CONV (bias "<b>_comp": INT32 at s_acc,
//                                          b + o_in x S[c] + n x o_w x o_in)
//
//   a, b -> FUSED_ELEM_ADD      a, b -> FUSED_ELEM_ADD <- "bias_comp_<id>" (o_a + o_b)
//
// Handlers by op type (transform visits them in this order of kinds):
//   FUSED_ELEM_ADD, FUSED_ELEM_SUB      handle_elem      in place, o0 + o1 / o0 - o1
//   CONV2D, FUSED_CONVOLUTION           handle_conv      bias_compensation_conv
//   DECONV, FUSED_DECONV                handle_deconv    the same when offloaded
//   FUSED_MAXPOOL, FUSED_AVGPOOL        handle_pool      bias_compensation_pool
//   LSTM, GRU, LSTM_IXO, GRU_IXO        handle_lstm_gru  bias_compensation_lstm_gru
//   GEMM, FUSED_GEMM                    handle_gemm      bias_comp_gemm
// FUSED_ELEM_MUL and FUSED_ELEM_DIV are never visited.
//
// A compensated bias is a deep copy of the old one (suffix "_comp", except
// for GEMM and a software deconvolution, whose copy keeps the old name). On
// success it replaces the old bias on the bias port and on the constant
// output feeding it (zun_nn_transform_helper::replace_input_tensor, so a
// bias constant shared with another node changes for it too); on failure
// the copy is deleted and the node keeps its bias. Every compensated bias is
// INT32; a new record is TF32 at the scale named, offset 0, signed, not
// symmetric.
//
// 32-bit integer sums and products wrap in two's complement (never signed
// overflow); float results are rounded to nearest (the kernels set that
// rounding mode and leave it set) and saturate to the int32 range; a NaN
// result refuses the bias with 5.
//
// Statuses: 0; 2 unsupported bias or operand type, unequal per-channel weight
// offsets, a GEMM bias of the wrong extent; 5 a missing compiler, port or
// tensor, a bias record off the accumulator scale or with an offset, a size
// mismatch or a NaN result; the statuses of the called routines.
class zun_nn_graph_transform_ixo_bias_compensation : public zun_nn_graph_transform_base {
public:
    // Name "bias_compensated".
    explicit zun_nn_graph_transform_ixo_bias_compensation(zun_nn_factory& factory);

    // Only a fixed-point model (option 24 non-zero) on accelerator version 0
    // or above 3 is compensated; otherwise 0 with `changed` untouched (5
    // without a compiler). Nodes are collected kind by kind in the order of
    // the table (a failed collection: the OR of the statuses, nothing
    // handled), then handled in list order; the first failure logs "Failed
    // node %s id : %d" and is returned (earlier nodes keep their new biases).
    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

    // Each sets `changed` when it replaced or edited a bias; 5 when a tensor
    // it needs is missing.
    int handle_conv(zun_nn_graph_base& graph, zun_nn_node& node, bool& changed);
    // Compensated only when offloaded; a software node gets an unchanged
    // copy under the old name.
    int handle_deconv(zun_nn_graph_base& graph, zun_nn_node& node, bool& changed);
    int handle_pool(zun_nn_graph_base& graph, zun_nn_node& node, bool& changed);
    // Input bias (port 3) with the input weights and the input's record;
    // recurrent bias (the port after it) with the recurrent weights and the
    // record of output 0, else output 1. Both or neither are replaced.
    int handle_lstm_gru(zun_nn_graph_base& graph, zun_nn_node& node, bool& changed);
    // The bias copy is requantized to s_weight x s_input (status 10 warns
    // "node:%s static data quantization saturation" and goes on), then
    // compensated by the operand types' bias_comp_gemm. FUSED_GEMM: N is 1
    // and the bias's logical extents must be (M, 1), else 2. A bias of fewer
    // than M x N values gives 2; an operand the kernel reads that holds fewer
    // than its M x K or N x K values gives 5; both before anything changes.
    // Another operand type pair: "GEMM: input data type not supported." and 2.
    int handle_gemm(zun_nn_graph_base& graph, zun_nn_node& node, bool& changed);
    // Without bias, one is inserted first (insert_super_elem_bias). Both
    // input offsets 0: 0 with `changed` untouched. Else every INT32 bias
    // value gains o0 + o1 (ADD) or o0 - o1 (SUB) in place; 5 for a bias
    // without data, 2 for a bias that is not INT32.
    int handle_elem(zun_nn_graph_base& graph, zun_nn_node& node, bool& changed);

    // A compiler-generated constant "bias_comp_<tensor id>" on the node's
    // empty bias port holding INT32 zeros, 16 when the node is offloaded and
    // 1 otherwise, as TF32 at t0's scale, offset 0. 5 for a missing or
    // occupied bias port, a refused node, or inputs of different scales
    // (both logged); 1 when no zeros could be made. A failure leaves no node
    // behind.
    int insert_super_elem_bias(zun_nn_graph_base& graph, zun_nn_node& node, const zun_nn_tensor& t0,
                               const zun_nn_tensor& t1);

    // b' (a deep copy of b) becomes INT32 with b's shape and dimension order,
    // fresh storage and b[c] compensated with the sums S[c] of W over every
    // axis after the first (W of rank up to 4): FLOAT32 b at the new record
    // of s_acc, x = float(S[c] x o_in) + (b[c] x (1 / s_acc) + float(C)),
    // rint, saturated (per-channel W: a per-channel record along axis 0 and
    // each b[c] at its own s_W[c] x s_in, one value per channel encoding); INT32 b (at s_acc, offset 0, per channel when W is)
    // keeps its record, b[c] + o_in x S[c] + C; C = n x o_w x o_in, n the
    // product of W's extents after the first. 2 for other bias types or
    // per-channel weight offsets that differ; 5 for mismatching records or
    // element counts (b, b', S) or a NaN x.
    static int bias_compensation_conv(const zun_nn_tensor& weight, const zun_nn_tensor& bias, zun_nn_tensor& new_bias,
                                      const zun_nn_quant& input_quant);
    // Whether an INT32 convolution bias holds accumulator values: its record
    // is offset 0 at input scale x weight scale, channel by channel when the
    // weight is per channel, or gives its integers no real value of their own
    // (no quantization, a scale of 0), when they are read as the sums on that
    // grid and b' takes its record (the condition above for INT32 b).
    static bool conv_bias_holds_accumulator_values(const zun_nn_quant& weight, const zun_nn_quant& bias,
                                                   float input_scale);
    // No weights: FLOAT32 b at the new record of s_in, rint(b x (1 / s_in) +
    // float(o_in)) saturated; INT32 b keeps its record (scale unchecked),
    // b + o_in. Counts of b and b' only.
    static int bias_compensation_pool(const zun_nn_tensor& bias, zun_nn_tensor& new_bias,
                                      const zun_nn_quant& input_quant);
    // As the convolution with S over axis 2 only, n W's extent 2, per-tensor
    // weights; an INT32 b must be at s_acc with offset 0, and b' always gets
    // the new record of s_acc.
    static int bias_compensation_lstm_gru(const zun_nn_tensor& weight, const zun_nn_tensor& bias,
                                          zun_nn_tensor& new_bias, const zun_nn_quant& input_quant);

    // Weight M rows of K values, input N rows of K values, bias M rows of N
    // values: every entry gains K x o_w x o_in, row i o_in x (weight row i
    // sum) when there is weight data, column j o_w x (input row j sum) when
    // there is input data; all in wrapping 32-bit arithmetic. Nothing at all
    // when both offsets are 0. Always 0. Instances: (signed char, signed
    // char), (short, short), (signed char, short), (short, signed char), each
    // with an int bias; four-bit values are held one per byte.
    template <typename TWeight, typename TInput, typename TBias>
    static int bias_comp_gemm(int m, int n, int k, const TWeight* weight, const TInput* input, TBias* bias,
                              int weight_offset, int input_offset);

private:
    // Copies `bias` (deep) for `node`, "_comp" appended when `suffix`.
    // Null when no copy could be made.
    static zun_nn_tensor* copy_bias(const zun_nn_tensor& bias, bool suffix);
    // Puts `copy` on input `input` and the output feeding it; the copy is
    // deleted when nothing holds it afterwards. 5 for a missing port.
    static int install(zun_nn_node& node, int input, zun_nn_tensor* copy);
    // The weighted handlers' shared body: copy, kernel (when `compensate`),
    // replace, changed.
    int handle_weighted(zun_nn_node& node, bool compensate, bool& changed);
};

#endif
