#include "ir/zun_nn_factory_ops.h"

#include <type_traits>

#include "ir/zun_nn_clamp_properties.h"
#include "ir/zun_nn_clip_properties.h"
#include "ir/zun_nn_constfill_properties.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_op_rows.h"
#include "ir/zun_nn_node_flow_control.h"
#include "ir/zun_nn_node_generic.h"
#include "ir/zun_nn_softmax_properties.h"
#include "ir/nodes/properties/zun_nn_hard_tanh_properties.h"
#include "ir/nodes/properties/zun_nn_leakyrelu_properties.h"
#include "ir/nodes/zun_nn_node_activation.h"
#include "ir/nodes/zun_nn_node_pool.h"
#include "ir/nodes/zun_nn_node_super_conv.h"
#include "ir/nodes/zun_nn_node_super_deconv.h"
#include "ir/nodes/zun_nn_node_super_elem.h"
#include "ir/nodes/zun_nn_node_super_gemm.h"
#include "ir/nodes/zun_nn_node_super_pool.h"
#include "ir/nodes/zun_nn_node_conv2d.h"
#include "ir/nodes/zun_nn_node_deconv.h"
#include "ir/nodes/zun_nn_node_elementwise_op.h"
#include "ir/nodes/zun_nn_node_exp.h"
#include "ir/nodes/zun_nn_node_gemm.h"
#include "ir/nodes/zun_nn_node_matmul.h"
#include "ir/nodes/zun_nn_node_min_max.h"
#include "ir/nodes/zun_nn_node_quantize.h"
#include "ir/nodes/zun_nn_node_slice.h"
#include "ir/nodes/zun_nn_node_slice_dynamic.h"
#include "ir/nodes/zun_nn_node_split.h"
#include "ir/nodes/zun_nn_node_squeeze.h"
#include "ir/nodes/zun_nn_node_squeeze_dynamic.h"
#include "ir/nodes/zun_nn_node_transpose.h"
#include "ir/nodes/zun_nn_node_unsqueeze.h"
#include "ir/nodes/zun_nn_node_unsqueeze_dynamic.h"
#include "ir/nodes/zun_nn_node_arg_min_max.h"
#include "ir/nodes/zun_nn_node_batchnorm.h"
#include "ir/nodes/zun_nn_node_cast.h"
#include "ir/nodes/zun_nn_node_concat.h"
#include "ir/nodes/zun_nn_node_constant_of_shape.h"
#include "ir/nodes/zun_nn_node_expand.h"
#include "ir/nodes/zun_nn_node_flatten.h"
#include "ir/nodes/zun_nn_node_gather.h"
#include "ir/nodes/zun_nn_node_layernorm.h"
#include "ir/nodes/zun_nn_node_pad.h"
#include "ir/nodes/zun_nn_node_pad_dynamic.h"
#include "ir/nodes/zun_nn_node_framer.h"
#include "ir/nodes/zun_nn_node_pow.h"
#include "ir/nodes/zun_nn_node_range.h"
#include "ir/nodes/zun_nn_node_reduce.h"
#include "ir/nodes/zun_nn_node_reshape.h"
#include "ir/nodes/zun_nn_node_resize.h"
#include "ir/nodes/zun_nn_node_rnn.h"
#include "ir/nodes/zun_nn_node_gru.h"
#include "ir/nodes/zun_nn_node_lstm.h"
#include "ir/nodes/zun_nn_node_lstm_ixo.h"
#include "ir/nodes/zun_nn_node_gru_ixo.h"
#include "ir/nodes/zun_nn_node_shape.h"
#include "ir/nodes/zun_nn_node_softmax.h"

namespace {

// ---- Creator shapes. Each row below picks one; a node class that needs a
// new shape adds a template here.

// Counts that reach a node's port arrays must not be negative (-1 has already
// become 1): a negative one would turn into a huge unsigned port count.
bool counts_usable(zun_nn_op_type op, int inputs, int outputs) {
    if (inputs >= 0 && outputs >= 0) {
        return true;
    }
    zun_nn_logging::error("invalid port counts (%d inputs, %d outputs) for op code %d", inputs, outputs,
                          static_cast<int>(op));
    return false;
}

// Attaches a new default record of class Record, when the row names one.
struct no_record {};

template <class Record>
std::unique_ptr<zun_nn_node_base> with_record(std::unique_ptr<zun_nn_node_base> node) {
    if constexpr (!std::is_same_v<Record, no_record>) {
        if (node != nullptr) {
            node->set_properties(new Record());
        }
    }
    return node;
}

// Generic node with the requested port counts.
template <class Record = no_record>
std::unique_ptr<zun_nn_node_base> generic_counted(zun_nn_op_type op, int inputs, int outputs) {
    if (!counts_usable(op, inputs, outputs)) {
        return nullptr;
    }
    return with_record<Record>(std::make_unique<zun_nn_node_generic>(op, static_cast<unsigned>(inputs),
                                                                     static_cast<unsigned>(outputs)));
}

// Generic node with fixed port counts, whatever was requested.
template <unsigned Inputs, unsigned Outputs, class Record = no_record>
std::unique_ptr<zun_nn_node_base> generic_fixed(zun_nn_op_type op, int, int) {
    return with_record<Record>(std::make_unique<zun_nn_node_generic>(op, Inputs, Outputs));
}

// Node class whose constructor takes the op type.
template <class Node, class Record = no_record>
std::unique_ptr<zun_nn_node_base> of_op(zun_nn_op_type op, int, int) {
    return with_record<Record>(std::make_unique<Node>(op));
}

// Node class with a fixed op type and a default constructor.
template <class Node, class Record = no_record>
std::unique_ptr<zun_nn_node_base> fixed(zun_nn_op_type, int, int) {
    return with_record<Record>(std::make_unique<Node>());
}

// Node class constructed from the op type and a fixed number of inputs.
template <class Node, int Inputs>
std::unique_ptr<zun_nn_node_base> of_op_with(zun_nn_op_type op, int, int) {
    return std::make_unique<Node>(op, Inputs);
}

// Node class constructed from the op type and the requested number of inputs.
template <class Node>
std::unique_ptr<zun_nn_node_base> of_op_inputs(zun_nn_op_type op, int inputs, int outputs) {
    if (!counts_usable(op, inputs, outputs)) {
        return nullptr;
    }
    return std::make_unique<Node>(op, inputs);
}

// Node class constructed from the requested number of inputs.
template <class Node>
std::unique_ptr<zun_nn_node_base> of_inputs(zun_nn_op_type op, int inputs, int outputs) {
    if (!counts_usable(op, inputs, outputs)) {
        return nullptr;
    }
    return std::make_unique<Node>(inputs);
}

// Node class constructed from the requested number of outputs.
template <class Node>
std::unique_ptr<zun_nn_node_base> of_outputs(zun_nn_op_type op, int inputs, int outputs) {
    if (!counts_usable(op, inputs, outputs)) {
        return nullptr;
    }
    return std::make_unique<Node>(outputs);
}

// Operators that deliberately have no node, without a message.
std::unique_ptr<zun_nn_node_base> no_node(zun_nn_op_type, int, int) { return nullptr; }

struct zun_nn_op_node_row {
    zun_nn_op_type op;
    zun_nn_op_node_creator create;
};

// ---- The routing table: one row per operator. Operators without a row get
// "not supported op code" (DEPTHWISE_DECONV, REQUANTIZE and LAYOUT_CONVERT
// never get one). Each node class of the operator library brings its rows
// (and its include) when it is added.
constexpr zun_nn_op_node_row kOpNodeRows[] = {
    // Generic nodes with the requested counts.
    {UNKNOWN, generic_counted<>},
    {NOP, generic_counted<>},
    {DEPTH2SPACE, generic_counted<>},
    {LOG, generic_counted<>},
    {SQRT, generic_counted<>},
    {SPACE2DEPTH, generic_counted<>},
    {MAXOUT, generic_counted<>},
    {INNER_PRODUCT, generic_counted<>},
    {INPUT_NORMALIZE, generic_counted<>},
    {FEATURE_NORMALIZE, generic_counted<>},
    {CONSTANT, generic_counted<>},
    {FEATURE, generic_counted<>},
    {ACCUMULATE, generic_counted<>},
    {SVDRNN, generic_counted<>},
    {SMMOP, generic_counted<>},
    {FSTOP, generic_counted<>},
    {HMMOP, generic_counted<>},
    {CLP, generic_counted<>},
    {PCEN, generic_counted<>},
    {NEG, generic_counted<>},
    {CLAMP, generic_counted<zun_nn_clamp_properties>},
    // Generic nodes with fixed counts.
    {PRELU, generic_fixed<2, 1>},
    {BIAS_ADD, generic_fixed<2, 1>},
    {CUSTOM_PRELU, generic_fixed<3, 1>},
    {LOGSOFTMAX, generic_fixed<1, 1, zun_nn_softmax_properties>},
    {CLIP, generic_fixed<1, 1, zun_nn_clip_properties>},
    {CONSTANT_FILL, generic_fixed<1, 1, zun_nn_constfill_properties>},
    // Core node kinds.
    {FLOW_CONTROL, fixed<zun_nn_node_flow_control>},
    // No node and no message.
    {PERMUTE, no_node},
    // Convolutions.
    {CONV2D, of_op<zun_nn_node_conv2d>},
    {DEPTHWISE_CONV2D, of_op<zun_nn_node_conv2d>},
    {FULLY_CONNECTED, of_op<zun_nn_node_conv2d>},
    {CONV1D, of_op<zun_nn_node_conv2d>},
    {DECONV, of_op<zun_nn_node_deconv>},
    // Activations.
    {RELU, of_op<zun_nn_node_activation>},
    {RELUX, of_op<zun_nn_node_activation>},
    {SIGMOID, of_op<zun_nn_node_activation>},
    {TANH, of_op<zun_nn_node_activation>},
    {SWISH, of_op<zun_nn_node_activation>},
    {HSWISH, of_op<zun_nn_node_activation>},
    {LEAKYRELU, of_op<zun_nn_node_activation, zun_nn_leakyrelu_properties>},
    {HARDTANH, of_op<zun_nn_node_activation, zun_nn_hard_tanh_properties>},
    {GELU, of_op<zun_nn_node_activation>},
    {ERF, of_op<zun_nn_node_activation>},
    {HARDSIGMOID, of_op<zun_nn_node_activation>},
    {RELU_N1_TO_1, of_op<zun_nn_node_activation>},
    // Matrix products.
    {MATMUL, fixed<zun_nn_node_matmul>},
    {GEMM, fixed<zun_nn_node_gemm>},
    // Element-wise arithmetic, minimum / maximum, exponential.
    {ELEMENTWISE_ADD, of_op_with<zun_nn_node_elementwise_op, 2>},
    {ELEMENTWISE_SUB, of_op_with<zun_nn_node_elementwise_op, 2>},
    {ELEMENTWISE_MUL, of_op_with<zun_nn_node_elementwise_op, 2>},
    {ELEMENTWISE_DIV, of_op_with<zun_nn_node_elementwise_op, 2>},
    {MIN, of_op_inputs<zun_nn_node_min_max>},
    {MAX, of_op_inputs<zun_nn_node_min_max>},
    {EXP, fixed<zun_nn_node_exp>},
    // Quantize and dequantize.
    {QUANTIZE, of_op<zun_nn_node_quantize>},
    {DEQUANTIZE, of_op<zun_nn_node_quantize>},
    // Pooling.
    {AVGPOOL, of_op<zun_nn_node_pool>},
    {MAXPOOL, of_op<zun_nn_node_pool>},
    {GLOBAL_AVERAGE_POOL, of_op<zun_nn_node_pool>},
    // Fused super operators.
    {FUSED_CONVOLUTION, of_op<zun_nn_node_super_conv>},
    {FUSED_DECONV, of_op<zun_nn_node_super_deconv>},
    {FUSED_GEMM, fixed<zun_nn_node_super_gemm>},
    {FUSED_ELEM_ADD, of_op<zun_nn_node_super_elem>},
    {FUSED_ELEM_SUB, of_op<zun_nn_node_super_elem>},
    {FUSED_ELEM_MUL, of_op<zun_nn_node_super_elem>},
    {FUSED_ELEM_DIV, of_op<zun_nn_node_super_elem>},
    {FUSED_MAXPOOL, of_op<zun_nn_node_super_pool>},
    {FUSED_AVGPOOL, of_op<zun_nn_node_super_pool>},
    // Slice, squeeze and unsqueeze, transpose, split.
    {SLICE, fixed<zun_nn_node_slice>},
    {SLICE_DYNAMIC, fixed<zun_nn_node_slice_dynamic>},
    {SQUEEZE, fixed<zun_nn_node_squeeze>},
    {UNSQUEEZE, fixed<zun_nn_node_unsqueeze>},
    {SQUEEZE_DYNAMIC, fixed<zun_nn_node_squeeze_dynamic>},
    {UNSQUEEZE_DYNAMIC, fixed<zun_nn_node_unsqueeze_dynamic>},
    {TRANSPOSE, fixed<zun_nn_node_transpose>},
    {SPLIT, of_outputs<zun_nn_node_split>},
    // Arg min/max, batch normalisation, cast.
    {ARGMAX, of_op<zun_nn_node_arg_min_max>},
    {ARGMIN, of_op<zun_nn_node_arg_min_max>},
    {BATCHNORM, fixed<zun_nn_node_batchnorm>},
    {CAST, fixed<zun_nn_node_cast>},
    // Concatenation, constant of shape.
    {CONCAT, of_inputs<zun_nn_node_concat>},
    {CONSTANT_OF_SHAPE, fixed<zun_nn_node_constant_of_shape>},
    // Pad, dynamic pad, layer normalisation.
    {PAD, fixed<zun_nn_node_pad>},
    {PAD_DYNAMIC, fixed<zun_nn_node_pad_dynamic>},
    {LAYERNORM, fixed<zun_nn_node_layernorm>},
    // Gather, expand, flatten.
    {GATHER, fixed<zun_nn_node_gather>},
    {EXPAND, fixed<zun_nn_node_expand>},
    {FLATTEN, fixed<zun_nn_node_flatten>},
    // Framer, resize, reduce, reshape, range, power.
    {FRAMER, fixed<zun_nn_node_framer>},
    {RESIZE_BILINEAR, of_op<zun_nn_node_resize>},
    {RESIZE_NEAREST_NEIGHBOR, of_op<zun_nn_node_resize>},
    {REDUCE, fixed<zun_nn_node_reduce>},
    {RESHAPE, fixed<zun_nn_node_reshape>},
    {RANGE, fixed<zun_nn_node_range>},
    {POW, fixed<zun_nn_node_pow>},
    // Recurrent and accelerator recurrent nodes, shape, softmax.
    {RNN, fixed<zun_nn_node_rnn>},
    {GRU, fixed<zun_nn_node_gru>},
    {LSTM, fixed<zun_nn_node_lstm>},
    {LSTM_IXO, fixed<zun_nn_node_lstm_ixo>},
    {GRU_IXO, fixed<zun_nn_node_gru_ixo>},
    {SHAPE, fixed<zun_nn_node_shape>},
    {SOFTMAX, of_op<zun_nn_node_softmax>},
    // Operator library rows, for example:
    //   {RELU, of_op<zun_nn_node_activation>},
    //   {LEAKYRELU, of_op<zun_nn_node_activation, zun_nn_leakyrelu_properties>},
    //   {HARDTANH, of_op<zun_nn_node_activation, zun_nn_hard_tanh_properties>},
    //   {ELEMENTWISE_ADD, of_op_with<zun_nn_node_elementwise_op, 2>},
    //   {CONCAT, of_inputs<zun_nn_node_concat>},
    //   {MIN, of_op_inputs<zun_nn_node_min_max>},
    //   {SPLIT, of_outputs<zun_nn_node_split>},
    //   {RESHAPE, fixed<zun_nn_node_reshape>},
};

static_assert(zun_nn_op_rows_distinct(kOpNodeRows), "every routing row must name a distinct operator");

constexpr zun_nn_op_index<zun_nn_op_node_creator> kOpNodeIndex =
    zun_nn_op_rows_index(kOpNodeRows, &zun_nn_op_node_row::create);

}  // namespace

zun_nn_op_node_creator zun_nn_find_op_node_creator(zun_nn_op_type op) {
    return zun_nn_op_rows_find(kOpNodeIndex, op);
}
