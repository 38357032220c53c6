#ifndef ZUN_NN_GRAPH_TRANSFORM_MERGE_BATCHNORM_H
#define ZUN_NN_GRAPH_TRANSFORM_MERGE_BATCHNORM_H

#include "transforms/generic/zun_nn_fold_tensor_math.h"
#include "transforms/generic/zun_nn_graph_transform_base.h"

class zun_nn_tensor;

// Folds a BATCHNORM, taken in its affine form y = scale * x + shift per
// channel (inputs 1 and 2; mean, variance and epsilon are not read), into the
// constant weight and bias of the neighbouring operation, on float data:
//
//   OP -> BN -> consumers            becomes    OP' -> consumers   (batch norm after)
//   P -> BN -> OP (input 0)          becomes    P -> OP'           (batch norm before)
//
// OP is a CONV2D, DECONV, GEMM, MATMUL (either side) or LSTM (before only).
// After: OP' writes the batch norm's output tensor. The batch norm leaves the
// graph with the constants nothing else reads. The subclasses hold the
// formulas per operation (fold); this class finds the pairs and checks them.
//
// What gets rewritten: the operation's weight (input 1) and bias (input 2;
// input 3 of the LSTM), in place. A weight or bias constant that other nodes
// also read stays as it was for them: the operation gets a private copy
// first. A failed fold can leave the weight scaled and the bias not, and
// (batch norm after) the operation already writing the batch norm's tensor.
class zun_nn_graph_transform_merge_batchnorm : public zun_nn_graph_transform_base {
public:
    // Name "batchnorm_folded", info "folding batchnorm with
    // conv/gemm/matmul/lstm/deconv"; the subclasses carry the same.
    explicit zun_nn_graph_transform_merge_batchnorm(zun_nn_factory& factory);

    // transform_bn_first, then (when it returned 0) transform_bn_second; the
    // first non-zero status.
    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

    // The formulas for one pair; this class folds nothing and returns 0.
    virtual int fold(zun_nn_node& op, zun_nn_node& bn, bool bn_first);

    // Batch norms whose output feeds exactly one port: input 0 of a node of
    // a foldable kind. 5 for a batch norm without a connected output 0 or
    // whose consumer is missing; check_foldable's and transform_subgraph's
    // failures end the pass. Each fold sets `changed`.
    int transform_bn_first(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed);
    // GEMM, MATMUL, CONV2D and DECONV nodes whose output feeds exactly one
    // port: input 0 of a BATCHNORM. 5 for an operation without a connected
    // output 0 or whose consumer is missing; once a pair is foldable the
    // operation takes the batch norm's output tensor and is folded; the OR
    // of both ends the pass when non-zero. Each fold sets `changed`.
    int transform_bn_second(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed);

    // Whether the pair folds. 5 without the batch norm's scale (input 1) or
    // for a scale not of rank 1; 5 without the convolution or GEMM record
    // the decision reads. c, the scale's length, must be the channel count
    // of the side the batch norm sits on (logical dimension 1 of op port 0
    // before, of op port 3 after; LSTM: dimension 2 of op port 0, before
    // only). Also not foldable: a convolution with a fused activation (after);
    // a convolution whose weight input channels (weight logical dimension 1)
    // are not c (before: grouped convolutions); a batch norm with a non-zero
    // shift in front of a convolution whose padding reads zeros, or of a
    // transposed convolution whose outputs do not all read every weight tap
    // (the shift would not reach every output alike); a GEMM with beta 0; a
    // GEMM or MATMUL whose channel dimension on that side is not the tensor's
    // last one, or a GEMM with transA behind the batch norm (the weight's
    // rows and columns stand for the last dimension only); an LSTM of more
    // than one direction (weight dimension 0 above 1); a weight, bias,
    // scale or shift that is not a constant holding data; a tensor between
    // the two (the operation's output, or the batch norm's in front of it)
    // of a fixed-point type beside FLOAT32 weights, which the host saturates
    // and rounds before the second node reads it.
    int check_foldable(zun_nn_node& op, zun_nn_node& bn, bool bn_first, bool& foldable);

    // Makes the operation's weight and bias private, runs the fold of the
    // subclass for its kind (CONV2D and DECONV, GEMM, MATMUL, LSTM; 5 for
    // any other) and, when the fold succeeded, removes the batch norm with
    // its constants; the fold's failure, else the removal's status.
    int transform_subgraph(zun_nn_node& op, zun_nn_node& bn, zun_nn_graph_base& graph, bool bn_first);

protected:
    using math = zun_nn_fold_tensor_math;

    // What every fold reads: the operation's weight (input 1) and bias
    // (input `bias_input`), the batch norm's scale (input 1) and shift
    // (input 2).
    struct operands {
        zun_nn_tensor* weight = nullptr;
        zun_nn_tensor* bias = nullptr;
        zun_nn_tensor* scale = nullptr;
        zun_nn_tensor* shift = nullptr;
    };
    // 5 when any of the four is missing.
    static int get_operands(const zun_nn_node& op, const zun_nn_node& bn, int bias_input, operands& out);
    // The input the operation's bias arrives on: 3 for LSTM, else 2.
    static int bias_input(const zun_nn_node& op);
    // The fold of a batch norm after an operation that adds its bias once per
    // output channel: W <- W * s along `dim`; B <- B * s + t. The OR of the
    // three steps.
    static int scale_and_shift(const operands& t, int dim);
};

#endif
