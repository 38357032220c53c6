#ifndef ZUN_NN_HELPER_H
#define ZUN_NN_HELPER_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ir/zun_nn_data_roi.h"
#include "ir/zun_nn_enums.h"
#include "ir/zun_nn_float_range.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_shape_annotation.h"
#include "ir/zun_nn_tensor_shape.h"

class zun_nn_graph;
class zun_nn_graph_base;
class zun_nn_node;
class zun_nn_port;
class zun_nn_tensor;
struct zun_nn_padding;
struct zun_nn_slice_vectors;

// Questions the compiler stages, transforms and lowering ask of nodes,
// padding and tensor views. Stateless: static functions only.
//
// "Op port k" is position k of a node's operator-port list (get_op_port).
// Status codes: 0 success, 1 a copy could not be made, 2 unsupported op type,
// data type or layout, 4 a region list that does not match the rank, 5
// missing record, port, tensor or data, a malformed region or link, 6 a
// result that is not a finite number, 11 no clip range for the operator or
// activation. Predicates never fail; getters give null.
//
// Implementation: zun_nn_helper.cpp (kinds, ports, dimensions, annotations),
// zun_nn_helper_quant.cpp, zun_nn_helper_padding.cpp (padding and slices),
// zun_nn_helper_roi.cpp (super and sub tensors, regions of interest).
class zun_nn_helper {
public:
    zun_nn_helper() = delete;

    // ---- operator kinds -------------------------------------------------

    // ELEMENTWISE_ADD/SUB/MUL/DIV and their fused forms.
    static bool is_elementwise_op(const zun_nn_node& node);
    // CONV2D, DECONV, DEPTHWISE_CONV2D, FUSED_CONVOLUTION, FUSED_DECONV.
    static bool is_conv_op(const zun_nn_node& node);
    // AVGPOOL, MAXPOOL, GLOBAL_AVERAGE_POOL, FUSED_MAXPOOL, FUSED_AVGPOOL.
    static bool is_pool_op(const zun_nn_node& node);
    // is_conv_op or is_pool_op.
    static bool is_kernel_op(const zun_nn_node& node);
    // RNN, LSTM, LSTM_IXO, GRU, GRU_IXO.
    static bool is_rnn_op(const zun_nn_node& node);
    static bool is_lstm_op(const zun_nn_node& node);
    static bool is_gru_op(const zun_nn_node& node);
    // The fused operators and LAYERNORM.
    static bool is_super_op(const zun_nn_node& node);
    // DEPTHWISE_CONV2D, or a convolution record with group g > 1 where the
    // input has g channels and the weight g outputs of one input channel each.
    // The one place this rule lives (the convolution node asks here).
    static bool is_depthwise_conv(const zun_nn_node& node);
    static bool is_compiler_generated(const zun_nn_node& node);
    // The accelerator annotation exists and carries the flag.
    static bool is_incremental(const zun_nn_node& node);
    // A NOP whose accelerator annotation exists and says in place.
    static bool is_inplace_nop(const zun_nn_node& node);
    // TANH, SIGMOID, SWISH, HSWISH, GELU, EXP: computed through a lookup table.
    static bool is_lut_based_activation(zun_nn_fused_activation activation);

    // ---- ports by role --------------------------------------------------

    // The data input: op port 0 of windowed and recurrent operators; of
    // MATMUL, GEMM and FUSED_GEMM the first of op ports 0 and 1 that is not
    // constant (null when both are, or either has no tensor); input port 0
    // of everything else.
    static zun_nn_port* get_input_port(const zun_nn_node& node);
    // The weight: op port 1 of convolutions, batch norm and recurrent
    // operators; of MATMUL, GEMM and FUSED_GEMM the first of op ports 0 and 1
    // that is constant (null when neither is, or either has no tensor).
    static zun_nn_port* get_weight_port(const zun_nn_node& node);
    // Op port 2 (op port 3 for recurrent operators), by operator.
    static zun_nn_port* get_bias_port(const zun_nn_node& node);
    // Post-processing parameters of fused operators: op port 4 or 3.
    static zun_nn_port* get_pp_port(const zun_nn_node& node);
    // 32-bit accumulator output of fused operators and LAYERNORM.
    static zun_nn_port* get_output32_port(const zun_nn_node& node);
    // Output port 0.
    static zun_nn_port* get_output_port(const zun_nn_node& node);

    // The tensors of those ports; null without port.
    static zun_nn_tensor* get_input_tensor(const zun_nn_node& node);
    static zun_nn_tensor* get_weight_tensor(const zun_nn_node& node);
    static zun_nn_tensor* get_bias_tensor(const zun_nn_node& node);
    static zun_nn_tensor* get_pp_tensor(const zun_nn_node& node);
    static zun_nn_tensor* get_output32_tensor(const zun_nn_node& node);
    static zun_nn_tensor* get_output_tensor(const zun_nn_node& node);

    // ---- dimensions -----------------------------------------------------

    // Tensor dimension of the output channel, input channel and input row
    // (out = -1 first). 5 with -1 for an operator the queries do not know.
    static int get_output_channel_dim_index(const zun_nn_node& node, int& out);
    static int get_input_channel_dim_index(const zun_nn_node& node, int& out);
    static int get_input_row_dim_index(const zun_nn_node& node, int& out);
    // Size of that dimension, from output port 0's tensor (output channel) or
    // the data input's tensor. An unresolved (negative) index gives 0 with
    // -1; a missing tensor or an index at or beyond the rank gives 5.
    static int get_output_channel_dim(const zun_nn_node& node, int& out);
    static int get_input_channel_dim(const zun_nn_node& node, int& out);
    static int get_input_row_dim(const zun_nn_node& node, int& out);

    // Product of input 0's extents from the softmax axis to the last one (1
    // for an axis at or beyond the rank). 5 without softmax record or input
    // tensor, for an axis below -rank, or a product beyond the int range
    // (K unchanged then).
    static int get_softmax_K(const zun_nn_node& node, int& K);

    // Default logical-to-tensor dimension map of a port of `rank` by the
    // graph's source (1, 3: identity up to rank 4; 2, 4, 6: channels-last up
    // to rank 4; both leave other ranks unchanged; any other source: identity
    // of any rank). force_nhwc then swaps entries 2 and 3 of a four-entry
    // annotation (other sizes: info message, unchanged). Always 0.
    static int default_annotation(const zun_nn_graph_base& graph, int rank, zun_nn_shape_annotation& annotation,
                                  bool force_nhwc);

    // ---- quantization ---------------------------------------------------

    // Accumulator scale of a fused operator from the per-tensor scales of
    // inputs 0 and 1 (per-channel weights: the largest channel scale). 5 for
    // missing tensors, mismatched element-wise add/sub scales (logged) or a
    // non-fused operator (logged); 6, with the value stored, when the result
    // is not finite.
    static int compute_accum_scale(const zun_nn_node& node, float& scale);
    // Power-of-two scale 2^-q for INT8, INT16 or INT32 (else 5) that fits
    // max(|a|, |b|): q = floor(log2(M / r)) with M 127, 32767 or 2^31, at most
    // 20 (warning "Limiting q factor to Q20"); no lower limit beyond the one a
    // float scale can hold (2^127, reached only by an infinite bound). Bounds
    // of 0 give q 20 like every range too small for the quotient; a NaN bound
    // gives 5, scale unchanged.
    static int get_optimal_q_factor(zun_nn_data_type type, float a, float b, float& scale);
    // Requantizes every tensor of the map in place to its record, in tensor-id
    // order (ties by name), skipping unquantized tensors that are not FLOAT32.
    // Stops at the first failure (later tensors untouched): its status, 1 when
    // a copy cannot be made, 5 for a null tensor (before anything changes).
    static int requantize_constants(std::map<zun_nn_tensor*, zun_nn_quant>& table);
    // Whether every element is zero (an empty tensor is). UINT8, INT8, INT16,
    // INT32 and FLOAT32 (where -0.0 is zero and NaN is not); 2 for other data
    // types; 5 without data, or when the block does not hold exactly the
    // elements at their width.
    static int is_zero_tensor(const zun_nn_tensor& tensor, bool& is_zero);
    // The check for one element type (instances: unsigned char, signed char,
    // short, int, float).
    template <typename T>
    static int zero_tensor(const zun_nn_tensor& tensor, bool& is_zero);
    // The range an operator or activation clips to: RELU_N1_TO_1 (-1, 1);
    // RELUX / RELU6 (0, 6); anything else 11 with a logged error.
    static int get_clip_range(zun_nn_op_type op, zun_nn_float_range& range);
    static int get_clip_range(zun_nn_fused_activation activation, zun_nn_float_range& range);

    // ---- padding --------------------------------------------------------

    // NONE and VALID; CUSTOM with every value 0 (or no pairs).
    static bool has_no_padding(const zun_nn_padding& padding);
    // CUSTOM with four non-negative pairs of which only the channel's after
    // value may be non-zero.
    static bool is_pad_channel_end(const zun_nn_padding& padding);
    // CUSTOM with a negative value.
    static bool has_negative_padding(const zun_nn_padding& padding);
    // Turns the node's padding into explicit CUSTOM (before, after) pairs, one
    // per spatial dimension of input 0, for convolution- and pooling-like
    // operators (others: 2, logged). A CUSTOM padding stays as it is. 5 for a
    // record without stride/dilation/kernel lists, missing tensors, a padding
    // type above CUSTOM, and -- where the SAME formula runs -- a list shorter
    // than the spatial dimensions, a zero stride or a total beyond the int
    // range. The padding is only changed on success.
    static int compute_padding(zun_nn_node& node, zun_nn_padding& padding);
    // Why a window's (before, after) pads on axis `axis` of extent `extent`
    // cannot be computed with: a negative pad (a window op does not crop),
    // or a padded extent past 32 bits. "" when they can.
    static std::string padding_fault(size_t axis, int64_t before, int64_t after, int64_t extent);
    // Appends the op nodes of every padded windowed operator, in a fixed
    // operator order; the OR of the lookups' statuses.
    static int get_pad_related_nodes(const zun_nn_graph& graph, std::vector<zun_nn_node*>& list);

    // ---- slices ---------------------------------------------------------

    // No entry cuts anything (an empty axes list cuts nothing). An entry
    // without begin or end counts as a cut.
    static bool has_no_slice(const zun_nn_slice_vectors& slice, const zun_nn_tensor_shape& shape);
    // A 4-D shape whose only cut is the end of the channel axis (1).
    static bool is_slice_channel_end(const zun_nn_slice_vectors& slice, const zun_nn_tensor_shape& shape);

    // ---- super and sub tensors, regions of interest ---------------------
    //
    // A tensor met twice on a walk (a cyclic link, or a tensor listed under
    // two super tensors) stops the walk: 5, or null.

    // The topmost tensor above t (t itself without super tensor); null for a
    // failed lookup, a tensor with several super tensors or a cycle.
    static zun_nn_tensor* get_root_super_tensor(const zun_nn_tensor& t);
    // Appends every tensor below t: t's direct sub tensors as one block, then
    // each of them expanded the same way, in order. 5 for a null entry.
    static int get_all_sub_tensors(const zun_nn_tensor& t, std::vector<zun_nn_tensor*>& list);
    // Appends the tensors below t that have no sub tensors, in depth-first
    // order. 5 for a null entry.
    static int get_all_leaf_sub_tensors(const zun_nn_tensor& t, std::vector<zun_nn_tensor*>& list);
    // sub's region list in the coordinates of `super`, an ancestor along the
    // super links; a region list covering all of its parent (as a NOP's
    // output has, also one of fewer elements than its input) takes the
    // parent's place. 5 for a broken chain, a parent smaller than sub
    // (logged) or a region that does not fit inside its parent.
    static int propagate_roi(const zun_nn_tensor& super, const zun_nn_tensor& sub, zun_nn_data_roi& roi);
    // Appends the byte ranges of super's storage that sub occupies, merging a
    // range that continues the last one. Only a whole view (one range) or a
    // channel-blocked rank-4 layout of order (0, 3, 2, 1). 4 for a region list
    // of another length than super's rank; 5 for a region outside super's
    // extents, a small channel count whose column is not a multiple of 8 bytes,
    // or a tensor of more than 4 GiB; 2 for another layout, an element
    // narrower than a byte, a channel block of 0 or one that does not divide
    // the channels, or a channel region that cuts a block. Nothing is appended
    // on failure.
    static int convert_roi_to_mem_1d_buffers(const zun_nn_tensor& super, const zun_nn_tensor& sub,
                                             std::vector<std::pair<unsigned, unsigned>>& ranges);
    // The same for a view stored in `view_order` whose region list `roi` is
    // given in super's coordinates already: whether a region can be laid out
    // in super's storage at all is asked before it is recorded.
    static int region_to_mem_1d_buffers(const zun_nn_tensor& super, const zun_nn_data_roi& roi,
                                        const std::vector<int32_t>& view_order,
                                        std::vector<std::pair<unsigned, unsigned>>& ranges);
    // Whether b is a view into a with the link recorded on both sides; 5 for
    // a link recorded on one side only.
    static int is_roied(const zun_nn_tensor& a, const zun_nn_tensor& b, bool& flag);
    // Whether every non-constant input of a single-output node shares memory
    // with the output (either way round).
    static int is_roied(const zun_nn_node& node, bool& flag);
};

// Total padding of one dimension for a given output size:
// max(0, (k - 1) x d - in + (out - 1) x s + 1), saturated at the int range.
int calculate_same_padding(int out, int in, int k, int d, int s);

// The (before, after) pair of one dimension for a padding type: NONE and
// VALID (0, 0); SAME_UPPER puts the odd unit after, SAME_LOWER before, with
// out = ceil(in / s). 5 for CUSTOM (logged) and types above it, and for a
// zero stride or a total beyond the int range under SAME (pair unchanged).
int calculate_custom_padding(int in, int k, int s, int d, zun_nn_padding_type type, std::pair<int, int>& pair);

#endif
