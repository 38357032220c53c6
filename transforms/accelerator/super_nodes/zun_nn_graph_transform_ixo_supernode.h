#ifndef ZUN_NN_GRAPH_TRANSFORM_IXO_SUPERNODE_H
#define ZUN_NN_GRAPH_TRANSFORM_IXO_SUPERNODE_H

#include "transforms/generic/zun_nn_graph_transform_base.h"

class zun_nn_graph;

// Replaces every operator the accelerator pipeline runs fused by its super
// node, the node every later accelerator transform works on:
//
//   CONV2D, DEPTHWISE_CONV2D -> FUSED_CONVOLUTION   ELEMENTWISE_ADD -> FUSED_ELEM_ADD
//   DECONV                   -> FUSED_DECONV        ELEMENTWISE_SUB -> FUSED_ELEM_SUB
//   MAXPOOL                  -> FUSED_MAXPOOL       ELEMENTWISE_MUL -> FUSED_ELEM_MUL
//   AVGPOOL                  -> FUSED_AVGPOOL       GEMM, MATMUL    -> FUSED_GEMM
//   GLOBAL_AVERAGE_POOL      -> FUSED_AVGPOOL       GRU -> GRU_IXO, LSTM -> LSTM_IXO
//
// (a GLOBAL_AVERAGE_POOL only when the version-4 offload checker accepts it,
// a MATMUL only when its tensors are plain matrices or can be made ones).
// A super node keeps its source's port indices, so every producer and
// consumer lands on the same role; it takes over the output tensor object,
// the id, the name plus "_supernode", the source op type as `original_op`
// and the compiler-generated mark, and the source leaves the graph. The
// fused activation of a convolution, deconvolution or element-wise record
// moves into the super record's post-processing part.
//
// Statuses: 1 a node could not be made (or a property record of the wrong
// kind for conv, deconv, element-wise and pool sources), 2 what the
// accelerator cannot take (a MUL of INT32 and INT16 operands, a 1-D MATMUL
// that stays a MATMUL), 5 a missing tensor, port, record or annotation, or
// a convolution set up for incremental execution. A failure ends the pass;
// nothing is undone, and a super node made before a record check failed
// stays in the graph without edges.
class zun_nn_graph_transform_ixo_supernode : public zun_nn_graph_transform_base {
public:
    // Name "to_supernodes", info "Use supernodes to offload op nodes to VORN
    // pipeline".
    explicit zun_nn_graph_transform_ixo_supernode(zun_nn_factory& factory);

    // Handles every match of the super-node pattern in the matcher's order;
    // each match handled with 0 sets changed, also one whose node stays as
    // it was. The matcher's failure, else the first failing match's status.
    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

    // Hands node 0 of the match to its operator's handler: 5 without node;
    // CONV2D, DEPTHWISE_CONV2D and DECONV only with an accelerator annotation
    // whose incremental flag is clear (else info "Incremental set on target
    // before superop transformations", 5); 2 for an operator without
    // handler.
    int transform_subgraph(const zun_nn_sub_graph& sub_graph, zun_nn_graph& graph);

    // The handlers: one super node each. Statuses in the .cpp per handler.
    int handle_conv(zun_nn_graph& graph, zun_nn_node& node);
    int handle_deconv(zun_nn_graph& graph, zun_nn_node& node);
    int handle_elem(zun_nn_graph& graph, zun_nn_node& node);
    int handle_pool(zun_nn_graph& graph, zun_nn_node& node);
    int handle_matmul(zun_nn_graph& graph, zun_nn_node& node);
    int handle_gemm(zun_nn_graph& graph, zun_nn_node& node);
    int handle_gru(zun_nn_graph& graph, zun_nn_node& node);
    int handle_lstm(zun_nn_graph& graph, zun_nn_node& node);

    // Moves every edge of `node` to `super_node` on the same port pairs,
    // producers first (input ports in order), then consumers; stops at the
    // first failing listing, removal or addition with its status.
    int replace_node_with_supernode(zun_nn_graph& graph, zun_nn_node& node, zun_nn_node& super_node);

    // The super node's identity: name + "_supernode", the node's id, its op
    // type as `original_op`, compiler-generated; 0.
    int set_final_flags(zun_nn_node& node, zun_nn_node& super_node);

    // Whether a version-4 offload checker (made and deleted per call) takes
    // the node as it is: the checker's status, 5 without checker.
    int offloadable_global_pool(const zun_nn_node& node, bool& offloadable) const;

    // 0 when a MATMUL that stays one is acceptable (both operands of rank 2
    // or more); else info "1D matmul tensors not supported\n" and 2; 5
    // without both operands.
    int check_valid_matmul_for_sw(const zun_nn_node& node) const;

    // Bring a MATMUL's output, bias and operand `index` to two dimensions
    // with a SQUEEZE or UNSQUEEZE node next to that port; 0 where nothing is
    // to be done, 5 for a missing tensor, else the insertion's status.
    int handle_non2d_matmul_to_supergemm_output(zun_nn_node& node, zun_nn_graph& graph);
    int handle_non2d_matmul_to_supergemm_bias(zun_nn_node& node, zun_nn_graph& graph);
    int handle_non2d_matmul_to_supergemm_input(int index, zun_nn_node& node, zun_nn_graph& graph);
};

#endif
