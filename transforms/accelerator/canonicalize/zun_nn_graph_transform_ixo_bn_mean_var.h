#ifndef ZUN_NN_GRAPH_TRANSFORM_IXO_BN_MEAN_VAR_H
#define ZUN_NN_GRAPH_TRANSFORM_IXO_BN_MEAN_VAR_H

#include "ir/zun_nn_graph_pattern.h"
#include "transforms/generic/zun_nn_graph_transform_base.h"

// Folds a batch norm's mean and variance into its scale and bias:
//
//   BATCHNORM (x, scale, bias, mean, var)     BATCHNORM (x, scale', bias')
//   k = scale[i] / sqrt(var[i] + eps); scale'[i] = k; bias'[i] = bias[i] - mean[i] x k
//
// in FLOAT32, step by step in that order. Scale and bias are rewritten in
// place (a constant that also feeds another port is copied for this node
// first); the mean and variance edges go, and their producers leave the
// graph unless they still feed another node. A batch norm that has neither
// mean nor variance is left alone (on integer data its scale and bias are
// still checked for NaN).
//
// A fixed-point batch norm (scale not FLOAT32) folds too, since every later
// rewrite reads scale and bias only: its four operands are read as reals
// (one encoding each, or one per value along axis 0; FLOAT32 read as
// stored), and scale' and bias' become FLOAT32 (unquantized): back on a
// grid of their own 8-bit type they would lose up to half of 1/128 of the
// largest value. An integer scale without an encoding for each value is
// left alone.
//
// Statuses: 5 for a match whose node is not a BATCHNORM, a missing record,
// scale, bias, mean, variance or producer, operands that are not rank-1
// tensors of one length holding their data (all FLOAT32 for a float scale;
// FLOAT32 or one fixed-point encoding otherwise, with a fixed-point scale),
// or a variance + eps that is not a positive finite number; on integer data
// (whose parameters become integers), a scale, bias or mean holding NaN, or
// an infinite bias from which mean x k takes the same infinity (a zero mean
// or a zero k times an infinite other shifts nothing; other infinities are
// left to the conversion's clamp) -- all found before anything is written;
// the statuses of the private copies and removals. The first failing match
// ends the pass; matches before stay folded.
class zun_nn_graph_transform_ixo_bn_mean_var : public zun_nn_graph_transform_base {
public:
    // Name "batchnorm_fold_mean_var".
    explicit zun_nn_graph_transform_ixo_bn_mean_var(zun_nn_factory& factory);

    // The static pattern: one BATCHNORM op node.
    static const zun_nn_graph_pattern& pattern();

    // Every match of pattern(), in the matcher's order; `changed` is set per
    // match handled without failure.
    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;
    // Folds the match's node 0.
    int transform_subgraph(const zun_nn_sub_graph& sub_graph, zun_nn_graph_base& graph);
};

#endif
