#ifndef ZUN_NN_GRAPH_IXO_IMPL_H
#define ZUN_NN_GRAPH_IXO_IMPL_H

#include <cstdint>
#include <memory>

#include "lowering/offload/vorn_offload.h"
#include "transforms/accelerator/zun_nn_ixo_impl_rules.h"
#include "transforms/generic/zun_nn_graph_transform_base.h"

// The implementation choice of the float and training pipelines ("ixo_impl"):
// stores in every op node's accelerator annotation the number of the
// implementation later stages use for it. The fixed-point pipelines choose
// with their own stage (zun_nn_compiler_graph_ixo_impl), whose table differs;
// what both agree on is in zun_nn_ixo_impl_rules. Nothing is added, removed
// or rewired; a later choice for the same node overwrites the number.
//
// Numbers by operator, v being IXO_CONFIG_VORN_VERSION (only 0 and 4 reach
// the table through transform), "accepted" the offload checker's yes (never
// for a node on float data, zun_nn_ixo_impl_rules::computes_in_float):
//   CONV2D          window test failing: 5, nothing stored; rank-3 input 6;
//                   pointwise (1x1 window, unit strides and dilations) 4;
//                   else v = 4: 1; v = 0: 3 with IXO_CONFIG_ENABLE_IM2COL, 1
//   DEPTHWISE_CONV2D  rank-3 input 6, else 1
//   AVGPOOL, MAXPOOL, ELEMENTWISE_ADD, RELU, QUANTIZE, BATCHNORM, SIGMOID,
//   TANH, MATMUL, GEMM, CLIP, GLOBAL_AVERAGE_POOL    v = 4 and accepted: 2, else 1
//   RNN, GRU, LSTM, LSTM_IXO, GRU_IXO     v = 4 and accepted: 1, else 2
//   FUSED_ELEM_ADD, _SUB, _MUL, _DIV      2, never checked (1 on float data)
//   anything else (DECONV, the other fused ops, ...)  1, never checked
// The checker is asked at version 4 only; a checker kept from an earlier run
// is not asked at version 0.
//
// The pointwise test reads a malformed window as "not pointwise": a weight of
// fewer than n + 2 dimensions (n strides), or a dilation list of two or more
// entries shorter than the stride list.
//
// Statuses: 0; 1 when a non-zero version yields no checker (no node visited);
// 5 without compiler (before any node), for a CONV2D without convolution
// record, stride or weight, or an op node without accelerator annotation;
// the traverser's status. The first failing node ends the pass; numbers
// stored before stay.
class zun_nn_graph_ixo_impl : public zun_nn_graph_transform_base {
public:
    explicit zun_nn_graph_ixo_impl(zun_nn_factory& factory);
    ~zun_nn_graph_ixo_impl() override;

    // Reads the version, keeps the checker (made on the first run with a
    // non-zero version), then determine_implementation for every op node in
    // depth-first topological order. `changed` is set whenever 0 is returned,
    // whether or not a number changed.
    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

    // Decides and stores the number of one op node by the table above, at
    // the version of the latest run.
    int determine_implementation(zun_nn_node& node);
    // The pointwise test; 5 without convolution record, stride or weight.
    int is_1x1_conv(const zun_nn_node& node, bool& result);

    // Per-kind answers for tools; no pass calls them. Each writes a number
    // and returns 0, or 2 where noted. The version meant is the stored one;
    // "accepted" is offloadable(node).
    // 6.
    int get_conv1d_impl(uint32_t& out);
    // 4; 2 at versions 2 and 3 when accepted; versions from 4 on return 2.
    int get_conv1x1_impl(const zun_nn_node& node, uint32_t& out);
    // Versions 2 and 3 when accepted: 2; else 3 with IXO_CONFIG_ENABLE_IM2COL
    // set, 1 without; versions from 4 on return 2 with 1 written; 5 without
    // compiler where the option is read.
    int get_conv_impl(const zun_nn_node& node, uint32_t& out);
    // 1; 2 at versions 2 and 3 when accepted; versions from 4 on return 2.
    int get_dwconv_impl(const zun_nn_node& node, uint32_t& out);
    // Versions other than 3 return 2 with 1 written; version 3: 5 when
    // accepted, else 3 for a depthwise convolution, else 1 (the depthwise
    // test's failure is returned).
    int get_superconv_impl(const zun_nn_node& node, uint32_t& out);
    // 1; with IXO_ENABLE_LAYER_FUSION set: 2 at version 3 when accepted, and
    // versions above 3 return 2; 5 without compiler.
    int get_deconv_impl(const zun_nn_node& node, uint32_t& out);
    // 2 when accepted at a version of 2 or more, else 1.
    int get_common_impl(const zun_nn_node& node, uint32_t& out);
    // 1 when accepted, else 2.
    int get_rnn_impl(const zun_nn_node& node, uint32_t& out);
    // A checker is held, its check returns 0 and says offloadable.
    bool offloadable(const zun_nn_node& node);

protected:
    // Where the checker comes from; tests put a stand-in here.
    zun_nn_ixo_impl_rules::offload_factory mCreateOffload = &vorn_offload::create;
    // Made on the first run with a non-zero version; kept.
    std::unique_ptr<vorn_offload> mOffload;
    // IXO_CONFIG_VORN_VERSION at the start of the latest run.
    uint32_t mVersion = 0;

private:
    using rule = int (zun_nn_graph_ixo_impl::*)(const zun_nn_node& node, uint32_t& out);

    // The table's rules.
    int conv2d_rule(const zun_nn_node& node, uint32_t& out);
    int depthwise_rule(const zun_nn_node& node, uint32_t& out);
    int checked_rule(const zun_nn_node& node, uint32_t& out);
    int recurrent_rule(const zun_nn_node& node, uint32_t& out);
    int fused_elementwise_rule(const zun_nn_node& node, uint32_t& out);
    // The convolution answers' common part: `fallback` written; versions
    // from 4 on return 2; at versions 2 and 3 an accepted node gets 2
    // (`accelerated` set).
    int early_accelerator(const zun_nn_node& node, uint32_t fallback, uint32_t& out, bool& accelerated);
    // Accepted, and the version is the one with a checker.
    bool checked_and_offloadable(const zun_nn_node& node);
    // 3 with IXO_CONFIG_ENABLE_IM2COL set, else 1; 5 without compiler.
    int im2col_or_software(uint32_t& out) const;
    // Option `index`; 5 without compiler.
    int read_option(uint32_t index, uint32_t& value) const;
};

#endif
