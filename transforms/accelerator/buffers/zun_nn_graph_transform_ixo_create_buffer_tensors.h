#ifndef ZUN_NN_GRAPH_TRANSFORM_IXO_CREATE_BUFFER_TENSORS_H
#define ZUN_NN_GRAPH_TRANSFORM_IXO_CREATE_BUFFER_TENSORS_H

#include <cstdint>
#include <vector>

#include "ir/zun_nn_tensor_shape.h"
#include "transforms/generic/zun_nn_graph_transform_base.h"

class zun_nn_tensor;

// Makes the working memory of software fused ops, recurrent ops and software
// softmax explicit ("create_buffer_tensors"): each buffer is a compiler-
// generated variable node (type 4, NOP) named after the node it serves and
// carrying its id, whose new output tensor feeds one of the node's optional
// buffer ports, so memory planning places it and lowering finds it there.
//
//   in -> conv(FUSED_CONVOLUTION, software, INT8 out) -> out
//   in -> conv -> out,  conv_output32 -> conv:output32,
//                       conv_update_buffer -> conv:update, conv_im2col_buffer -> conv:im2col
//
// Buffers (name suffixes of node / tensor, type, shape, storage order):
//   accumulator output  "_output32" / output name + "_output32", INT32 TF32
//                       scale 1; the output shape (before a fused pool);
//                       the output's layout
//   softmax input       port 1: "_input32" / input name + "_input32", INT32
//                       TF32 2^-20; input shape and layout
//   softmax output      port 2: "_output32" / output name + "_output32",
//                       INT32 TF32 2^-25; output shape and layout
//   incremental update  op port 7: "_update_buffer" / "_update_tensor",
//                       accumulator; (C_out, H_out, 1), order (2, 1, 0)
//   im2col columns      op port 6: "_im2col_buffer" / "_col_tensor", the
//                       input's type and quantization; (rows, columns), (1, 0)
//   deconv update       op port 7: "_update_buffer" / "_update_tensor",
//                       quantized-or-float; (C_out), (0)
//   GRU intermediates   op ports 8, 9: "_g_x" / "_g_h" + "_node" / "_tensor";
//                       (input extent, gate rows cut to a multiple of 3), (0, 1)
//   LSTM intermediates  op ports 11, 12: "_w" / "_r" + "_node" / "_tensor";
//                       as GRU with 4, (0, 1)
//   LSTM cell state     op port 13: "_cell_node" / "_cell_tensor";
//                       (input extent, 1, gate rows / 4), (0, 1, 2), persistent
// The TF32 records are offset 0, symmetric, signed as the tensor they follow.
// Quantized-or-float: INT32 with the accumulator record when the served
// node's output is quantized, else FLOAT32 unquantized. The accumulator
// output of a GRU_IXO is persistent (flag 0x10) too.
//
// A buffer that fails takes its variable node out of the graph again; other
// buffers and nodes are still handled. Statuses: 0; 1 the factory or graph
// refused a node or tensor; 5 a missing port, tensor, record or dimension, a
// bidirectional LSTM_IXO, a column matrix of a negative extent or one beyond
// the int range, and no compiler at the first LSTM_IXO, GRU_IXO or SOFTMAX
// (the pass stops there, earlier buffers stay); the graph's edge status.
// The pass returns the OR of all.
class zun_nn_graph_transform_ixo_create_buffer_tensors : public zun_nn_graph_transform_base {
public:
    explicit zun_nn_graph_transform_ixo_create_buffer_tensors(zun_nn_factory& factory);

    // Collects the nodes transform_callback selects, then those
    // transform_callback2 selects (graph order: op type by op type), and
    // handles each by op type: SOFTMAX, FUSED_CONVOLUTION, FUSED_DECONV,
    // LSTM_IXO and GRU_IXO by their handlers (each sets `changed`); every
    // other selected node gets an accumulator output when requires_32b_buffer
    // holds (which sets `changed`). Nothing selected: `changed` false, 0.
    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

    // Accumulator output when the output is neither FLOAT32 nor INT32 or a
    // pool is fused; then the incremental update buffer when the node is
    // incremental and the im2col buffer when its number is 4.
    int handle_superconv(zun_nn_graph_base& graph, zun_nn_node& node);
    // Accumulator output as above, then the update buffer, always.
    int handle_superdeconv(zun_nn_graph_base& graph, zun_nn_node& node);
    // Nothing in a float model (IXO_TARGET_MODEL_TYPE 0). Input 0, output 0
    // and inputs 1 and 2 must be there (else 5). The input buffer when
    // softmax_in_needs_buffer (its failure ends the handler); the output
    // buffer for an INT8, INT16, UINT8 or UINT16 output.
    int handle_softmax(zun_nn_graph_base& graph, zun_nn_node& node);
    // With IXO_TARGET_MODEL_TYPE 1 the accumulator output, made persistent
    // ("Output32 tensor missing for GRU" and 5 when none is there); then the
    // two gate intermediates.
    int handle_gru(zun_nn_graph_base& graph, zun_nn_node& node);
    // With IXO_TARGET_MODEL_TYPE 1 the accumulator output; then the two
    // intermediates and the cell state.
    int handle_lstm(zun_nn_graph_base& graph, zun_nn_node& node);

    // One buffer each, as the table above says.
    int add_output32_tensor(zun_nn_graph_base& graph, zun_nn_node& node);
    int add_incremental_update_buffer_tensor(zun_nn_graph_base& graph, zun_nn_node& node);
    int add_im2col_buffer_tensor(zun_nn_graph_base& graph, zun_nn_node& node);
    int add_deconv_update_tensor(zun_nn_graph_base& graph, zun_nn_node& node);
    int add_gru_intermediate(zun_nn_graph_base& graph, zun_nn_node& node, int op_port);
    int add_lstm_intermediate(zun_nn_graph_base& graph, zun_nn_node& node, int op_port);
    int add_cell_tensor(zun_nn_graph_base& graph, zun_nn_node& node);

    // (column rows, column count) of the im2col matrix: the product of the
    // weight's extents but its output-channel one, and the input batch times
    // the output's extents but batch and channels. 5 without weight or
    // output tensor, or for a product below 0 or beyond 2147483647.
    int get_col_tensor_dims(const zun_nn_node& node, std::vector<int32_t>& out);

private:
    // Option `index`; 5 without compiler.
    int read_option(uint32_t index, uint32_t& value) const;
    // IXO_TARGET_MODEL_TYPE is 1; 5 without compiler.
    int is_fixed_point_model(bool& fixed_point) const;
    // The accumulator output when the node's output is neither FLOAT32 nor
    // INT32 or a pool is fused; 0 otherwise.
    int add_output32_if_needed(zun_nn_graph_base& graph, zun_nn_node& node);
    // A softmax 32-bit buffer like `like` (shape, layout, signedness) on
    // input `input`, named with `suffix`, TF32 at scale 2^exponent.
    int add_softmax_buffer(zun_nn_graph_base& graph, zun_nn_node& node, const zun_nn_tensor& like, int input,
                           const char* suffix, int exponent);
};

// The output shape before the fused pool: the tensor on output 0, whose
// entries at the indices of logical H and W of op port 3 are replaced by
// H x pool height and W x pool width when the post-processing fuses a
// MAXPOOL or AVGPOOL of exactly two factors. Any other case, including an
// index outside the shape or a product beyond the int range, gives the
// output shape unchanged (empty without output tensor).
zun_nn_tensor_shape get_preinline_shape(const zun_nn_node& node);

// Whether a softmax input needs a 32-bit copy: INT8 and INT16 do; types
// other than INT32 do not; INT32 does unless its scale is exactly 2^-20,
// and then only when its producer (the first parent of input 0) has more
// than one child or the input is persistent. No producer: false.
bool softmax_in_needs_buffer(const zun_nn_node& node, const zun_nn_tensor& input);

// A fused op running in software, or any recurrent op.
bool transform_callback(const zun_nn_node& node);
// A SOFTMAX running in software.
bool transform_callback2(const zun_nn_node& node);

// An output tensor of a type other than FLOAT32 and INT32.
bool requires_32b_buffer(const zun_nn_node& node);
// Implementation number 4 (software im2col for FUSED_CONVOLUTION).
bool is_im2col(const zun_nn_node& node);
// A fused op whose post-processing fuses a pool (type other than NOP).
bool has_fused_pool(const zun_nn_node& node);

#endif
