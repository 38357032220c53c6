/*
 * Answers questions about a node from constant tables keyed by operator type: which kind it is,
 * which port plays a given role, and where its channel or row dimension lies. Port getters turn a
 * table row into an op port, tensor getters build on the port getters, and the dimension getters
 * combine a table-based index with the size found in the tensor. Matrix operators are the
 * exception, as their operands are told apart by which tensor is constant. Two further
 * calculations derive the softmax class count and a default shape annotation. Nothing is cached,
 * so each answer reflects the node's present state.
 */
#include "ir/zun_nn_helper.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>

#include "ir/nodes/properties/zun_nn_conv_properties.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_softmax_properties.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/zun_nn_target_info_ixo.h"

namespace {

// Linear search over a fixed array whose length is deduced, so a new operator kind is added by
// extending its table alone.
template <typename T, size_t N>
bool listed(const T (&values)[N], T value) {
    for (const T& v : values) {
        if (v == value) {
            return true;
        }
    }
    return false;
}

// ---- operator kinds ----

constexpr zun_nn_op_type kElementwiseOps[] = {ELEMENTWISE_ADD, ELEMENTWISE_SUB, ELEMENTWISE_MUL, ELEMENTWISE_DIV,
                                              FUSED_ELEM_ADD,  FUSED_ELEM_SUB,  FUSED_ELEM_MUL,  FUSED_ELEM_DIV};
constexpr zun_nn_op_type kConvOps[] = {CONV2D, DECONV, DEPTHWISE_CONV2D, FUSED_CONVOLUTION, FUSED_DECONV};
constexpr zun_nn_op_type kPoolOps[] = {AVGPOOL, MAXPOOL, GLOBAL_AVERAGE_POOL, FUSED_MAXPOOL, FUSED_AVGPOOL};
constexpr zun_nn_op_type kRnnOps[] = {RNN, LSTM, LSTM_IXO, GRU, GRU_IXO};
constexpr zun_nn_op_type kLstmOps[] = {LSTM, LSTM_IXO};
constexpr zun_nn_op_type kGruOps[] = {GRU, GRU_IXO};
// LAYERNORM belongs here without being a fused operator. Each operator in this list also has a row
// in kOutput32Ports, and all but LAYERNORM have one in kPpPorts; keep the tables in step when
// adding an operator.
constexpr zun_nn_op_type kSuperOps[] = {FUSED_CONVOLUTION, FUSED_GEMM,     FUSED_DECONV,  FUSED_ELEM_ADD,
                                        FUSED_ELEM_SUB,    FUSED_ELEM_MUL, FUSED_ELEM_DIV, FUSED_MAXPOOL,
                                        FUSED_AVGPOOL,     LAYERNORM};
constexpr zun_nn_fused_activation kLutActivations[] = {ZUN_NN_ACT_TANH,  ZUN_NN_ACT_SIGMOID, ZUN_NN_ACT_SWISH,
                                                       ZUN_NN_ACT_HSWISH, ZUN_NN_ACT_GELU,   ZUN_NN_ACT_EXP};

// ---- ports by role: (operator, op port) rows; an operator without a row
// takes the role's fallback ----

struct op_port_row {
    zun_nn_op_type op;
    int op_port;
};

// Returns the port of the first matching row, or -1 when the operator has none. With kBiasPorts,
// LSTM gives 3 and PAD gives -1.
template <size_t N>
int op_port_of(const op_port_row (&rows)[N], zun_nn_op_type op) {
    for (const op_port_row& row : rows) {
        if (row.op == op) {
            return row.op_port;
        }
    }
    return -1;
}

// Every row names op port 0. The rows still matter, because an operator without one is looked up
// by port direction in get_input_port() instead.
constexpr op_port_row kInputPorts[] = {
    {CONV2D, 0},  {DEPTHWISE_CONV2D, 0}, {DECONV, 0},   {DEPTHWISE_DECONV, 0},  {AVGPOOL, 0},
    {MAXPOOL, 0}, {BATCHNORM, 0},        {RNN, 0},      {GRU, 0},               {LSTM, 0},
    {FUSED_CONVOLUTION, 0}, {FUSED_DECONV, 0}, {FUSED_MAXPOOL, 0}, {FUSED_AVGPOOL, 0}, {LSTM_IXO, 0},
    {GRU_IXO, 0},
};
constexpr op_port_row kWeightPorts[] = {
    {CONV2D, 1}, {DEPTHWISE_CONV2D, 1}, {DECONV, 1}, {DEPTHWISE_DECONV, 1}, {BATCHNORM, 1},    {RNN, 1},
    {GRU, 1},    {LSTM, 1},             {FUSED_CONVOLUTION, 1}, {FUSED_DECONV, 1}, {LSTM_IXO, 1}, {GRU_IXO, 1},
};
// The recurrent operators keep their bias at op port 3, all others listed here at 2. MATMUL, GEMM
// and FUSED_GEMM have fixed rows because only their first two operands depend on which tensor is
// constant.
constexpr op_port_row kBiasPorts[] = {
    {CONV2D, 2},         {DEPTHWISE_CONV2D, 2}, {DECONV, 2},         {DEPTHWISE_DECONV, 2}, {BATCHNORM, 2},
    {MATMUL, 2},         {GEMM, 2},             {FUSED_CONVOLUTION, 2}, {FUSED_GEMM, 2},    {FUSED_ELEM_ADD, 2},
    {FUSED_ELEM_SUB, 2}, {FUSED_ELEM_MUL, 2},   {FUSED_ELEM_DIV, 2}, {FUSED_DECONV, 2},     {FUSED_MAXPOOL, 2},
    {FUSED_AVGPOOL, 2},  {RNN, 3},              {GRU, 3},            {LSTM, 3},             {LSTM_IXO, 3},
    {GRU_IXO, 3},
};
// The position varies with the operator: 4 for fused convolution, deconvolution and GEMM, 3 for
// the fused elementwise and pooling operators.
constexpr op_port_row kPpPorts[] = {
    {FUSED_CONVOLUTION, 4}, {FUSED_GEMM, 4},    {FUSED_DECONV, 4},  {FUSED_ELEM_ADD, 3}, {FUSED_ELEM_SUB, 3},
    {FUSED_ELEM_MUL, 3},    {FUSED_ELEM_DIV, 3}, {FUSED_MAXPOOL, 3}, {FUSED_AVGPOOL, 3},
};
constexpr op_port_row kOutput32Ports[] = {
    {FUSED_CONVOLUTION, 5}, {FUSED_GEMM, 5},    {FUSED_ELEM_ADD, 5}, {FUSED_ELEM_SUB, 5}, {FUSED_ELEM_MUL, 5},
    {FUSED_ELEM_DIV, 5},    {FUSED_DECONV, 5},  {FUSED_MAXPOOL, 4},  {FUSED_AVGPOOL, 4},  {LAYERNORM, 4},
    {LSTM_IXO, 14},         {GRU_IXO, 10},
};
// Operators whose data input and weight are told apart by which of op ports
// 0 and 1 holds a constant.
constexpr zun_nn_op_type kMatrixOps[] = {MATMUL, GEMM, FUSED_GEMM};

zun_nn_port* op_port_or_null(const zun_nn_node& node, int op_port) {
    // The sign test has to come before the cast, since -1 would turn into a huge unsigned port
    // number.
    return op_port < 0 ? nullptr : node.get_op_port(static_cast<unsigned>(op_port));
}

// Op port 0 or 1 of a matrix operator, by whether its tensor is constant;
// null when neither qualifies or either tensor is missing.
zun_nn_port* matrix_operand(const zun_nn_node& node, bool want_constant) {
    const zun_nn_tensor* t0 = node.get_op_tensor(0);
    const zun_nn_tensor* t1 = node.get_op_tensor(1);
    if (t0 == nullptr || t1 == nullptr) {
        return nullptr;
    }
    // Port 0 is tested first, so it wins when both tensors qualify. With two constant tensors the
    // weight is port 0 and the input is null; with two non-constant ones the input is port 0 and
    // the weight is null.
    if (t0->is_const() == want_constant) {
        return node.get_op_port(0);
    }
    if (t1->is_const() == want_constant) {
        return node.get_op_port(1);
    }
    return nullptr;
}

zun_nn_tensor* tensor_of(const zun_nn_port* port) { return port != nullptr ? port->tensor() : nullptr; }

// ---- dimensions: (operator, op port) rows; logical dimension 1 is the
// channel, 2 the first spatial one (the row) ----

constexpr int kChannelDim = 1;
constexpr int kRowDim = 2;

// Names the op port of each operator's output, whose number depends on how many operands come
// before it: 1 for pooling, 3 for convolutions, 5 for BATCHNORM.
constexpr op_port_row kOutputChannelPorts[] = {
    {CONV2D, 3},  {DECONV, 3},        {FUSED_CONVOLUTION, 3}, {FUSED_DECONV, 3}, {AVGPOOL, 1},
    {MAXPOOL, 1}, {FUSED_MAXPOOL, 1}, {FUSED_AVGPOOL, 1},     {PAD, 2},          {BATCHNORM, 5},
};
constexpr op_port_row kInputDimPorts[] = {
    {CONV2D, 0},    {DECONV, 0},            {AVGPOOL, 0},      {MAXPOOL, 0},       {PAD, 0},
    {BATCHNORM, 0}, {FUSED_CONVOLUTION, 0}, {FUSED_DECONV, 0}, {FUSED_MAXPOOL, 0}, {FUSED_AVGPOOL, 0},
};

template <size_t N>
int dim_index(const zun_nn_node& node, const op_port_row (&rows)[N], int logical_dim, int& out) {
    // Reset first, so that a caller sees -1 when the operator has no row. A row that exists yields
    // success even if the looked-up index is negative.
    out = -1;
    const int op_port = op_port_of(rows, node.op_type());
    if (op_port < 0) {
        return ZUN_NN_ERR_INVALID;
    }
    out = node.get_dim_index(op_port, logical_dim);
    return ZUN_NN_SUCCESS;
}

// Size of tensor dimension `index` (already looked up with status `status`).
int dim_size(int status, int index, const zun_nn_tensor* tensor, int& out) {
    out = -1;
    if (status != ZUN_NN_SUCCESS) {
        return status;
    }
    // A negative index means the dimension is not present: the status is success and out stays -1,
    // so callers must look at the value as well as the status.
    if (index < 0) {
        return ZUN_NN_SUCCESS;
    }
    // The index comes from the node's dimension mapping and the size from the tensor, so the index
    // is checked against the actual rank before it is used.
    if (tensor == nullptr || index >= tensor->rank()) {
        return ZUN_NN_ERR_INVALID;
    }
    out = tensor->shape()[static_cast<size_t>(index)];
    return ZUN_NN_SUCCESS;
}

// ---- default annotations by graph source ----

struct annotation_row {
    int source;
    bool channels_last;
};

constexpr annotation_row kAnnotationSources[] = {
    {1, false}, {3, false}, {2, true}, {4, true}, {6, true},
};

// Rank 1 .. 4 maps of the two families; index rank - 1.
constexpr int kMaxTabledRank = 4;
// Shorter rows are filled with zeros up to four entries; only the first rank entries may be read.
constexpr int32_t kIdentityMaps[kMaxTabledRank][kMaxTabledRank] = {
    {0}, {0, 1}, {0, 1, 2}, {0, 1, 2, 3}};
// Entry k is the tensor dimension that holds logical dimension k. At rank 4, a tensor of shape {1,
// 10, 20, 3} has its channel count 3 at position 3 and its row count 10 at position 1.
constexpr int32_t kChannelsLastMaps[kMaxTabledRank][kMaxTabledRank] = {
    {0}, {0, 1}, {0, 2, 1}, {0, 3, 1, 2}};

}  // namespace

// ---- operator kinds ----

bool zun_nn_helper::is_elementwise_op(const zun_nn_node& node) { return listed(kElementwiseOps, node.op_type()); }

bool zun_nn_helper::is_conv_op(const zun_nn_node& node) { return listed(kConvOps, node.op_type()); }

bool zun_nn_helper::is_pool_op(const zun_nn_node& node) { return listed(kPoolOps, node.op_type()); }

bool zun_nn_helper::is_kernel_op(const zun_nn_node& node) { return is_conv_op(node) || is_pool_op(node); }

bool zun_nn_helper::is_rnn_op(const zun_nn_node& node) { return listed(kRnnOps, node.op_type()); }

bool zun_nn_helper::is_lstm_op(const zun_nn_node& node) { return listed(kLstmOps, node.op_type()); }

bool zun_nn_helper::is_gru_op(const zun_nn_node& node) { return listed(kGruOps, node.op_type()); }

bool zun_nn_helper::is_super_op(const zun_nn_node& node) { return listed(kSuperOps, node.op_type()); }

bool zun_nn_helper::is_depthwise_conv(const zun_nn_node& node) {
    if (node.op_type() == DEPTHWISE_CONV2D) {
        return true;
    }
    // The cast gives null when the node has no properties or has those of another operator kind,
    // and the node then does not count as depthwise.
    const auto* record = dynamic_cast<const zun_nn_conv_properties*>(node.properties());
    if (record == nullptr) {
        return false;
    }
    // Op port 0 is the input (N, C, ...), op port 1 the weight (O, I, ...).
    const int group = record->group();
    // Example: group 32 with 32 input channels and a weight of shape (32, 1, 3, 3) qualifies. With
    // 64 weight outputs the second test on group fails, and group 1 is an ordinary convolution.
    return group > 1 && node.get_dim(0, kChannelDim) == group && node.get_dim(1, 0) == group &&
           node.get_dim(1, kChannelDim) == 1;
}

bool zun_nn_helper::is_compiler_generated(const zun_nn_node& node) { return node.compiler_generated(); }

bool zun_nn_helper::is_incremental(const zun_nn_node& node) {
    // Only nodes carrying this target's info can be incremental; a null or different info object
    // makes the cast null and the answer false.
    const auto* info = dynamic_cast<const zun_nn_target_info_ixo*>(node.target_info());
    return info != nullptr && info->incremental();
}

bool zun_nn_helper::is_inplace_nop(const zun_nn_node& node) {
    if (node.op_type() != NOP) {
        return false;
    }
    const auto* info = dynamic_cast<const zun_nn_target_info_ixo*>(node.target_info());
    return info != nullptr && info->inplace();
}

bool zun_nn_helper::is_lut_based_activation(zun_nn_fused_activation activation) {
    return listed(kLutActivations, activation);
}

// ---- ports by role ----

zun_nn_port* zun_nn_helper::get_input_port(const zun_nn_node& node) {
    // Matrix operators have no row in kInputPorts and must be caught here, otherwise they would
    // take the fallback and ignore which operand is constant.
    if (listed(kMatrixOps, node.op_type())) {
        return matrix_operand(node, false);
    }
    const int op_port = op_port_of(kInputPorts, node.op_type());
    return op_port >= 0 ? op_port_or_null(node, op_port) : node.get_port(ZUN_NN_PORT_INPUT, 0);
}

zun_nn_port* zun_nn_helper::get_weight_port(const zun_nn_node& node) {
    if (listed(kMatrixOps, node.op_type())) {
        return matrix_operand(node, true);
    }
    // Unlike the input lookup there is no fallback by direction: an operator without a row has no
    // weight port and gets null.
    return op_port_or_null(node, op_port_of(kWeightPorts, node.op_type()));
}

zun_nn_port* zun_nn_helper::get_bias_port(const zun_nn_node& node) {
    return op_port_or_null(node, op_port_of(kBiasPorts, node.op_type()));
}

zun_nn_port* zun_nn_helper::get_pp_port(const zun_nn_node& node) {
    return op_port_or_null(node, op_port_of(kPpPorts, node.op_type()));
}

zun_nn_port* zun_nn_helper::get_output32_port(const zun_nn_node& node) {
    return op_port_or_null(node, op_port_of(kOutput32Ports, node.op_type()));
}

// Found by port direction rather than by a table, so it works for any operator type.
zun_nn_port* zun_nn_helper::get_output_port(const zun_nn_node& node) { return node.get_port(ZUN_NN_PORT_OUTPUT, 0); }

// The tensor getters pass a null port through as a null tensor, so one null check by the caller
// covers both a missing role and a missing tensor.
zun_nn_tensor* zun_nn_helper::get_input_tensor(const zun_nn_node& node) { return tensor_of(get_input_port(node)); }

zun_nn_tensor* zun_nn_helper::get_weight_tensor(const zun_nn_node& node) { return tensor_of(get_weight_port(node)); }

zun_nn_tensor* zun_nn_helper::get_bias_tensor(const zun_nn_node& node) { return tensor_of(get_bias_port(node)); }

zun_nn_tensor* zun_nn_helper::get_pp_tensor(const zun_nn_node& node) { return tensor_of(get_pp_port(node)); }

zun_nn_tensor* zun_nn_helper::get_output32_tensor(const zun_nn_node& node) {
    return tensor_of(get_output32_port(node));
}

zun_nn_tensor* zun_nn_helper::get_output_tensor(const zun_nn_node& node) { return tensor_of(get_output_port(node)); }

// ---- dimensions ----

int zun_nn_helper::get_output_channel_dim_index(const zun_nn_node& node, int& out) {
    return dim_index(node, kOutputChannelPorts, kChannelDim, out);
}

int zun_nn_helper::get_input_channel_dim_index(const zun_nn_node& node, int& out) {
    return dim_index(node, kInputDimPorts, kChannelDim, out);
}

int zun_nn_helper::get_input_row_dim_index(const zun_nn_node& node, int& out) {
    return dim_index(node, kInputDimPorts, kRowDim, out);
}

int zun_nn_helper::get_output_channel_dim(const zun_nn_node& node, int& out) {
    int index = -1;
    const int status = get_output_channel_dim_index(node, index);
    // The index is derived from the op port in kOutputChannelPorts but the size is read from the
    // first output port's tensor, so a row must name the op port of that same output.
    return dim_size(status, index, get_output_tensor(node), out);
}

int zun_nn_helper::get_input_channel_dim(const zun_nn_node& node, int& out) {
    int index = -1;
    const int status = get_input_channel_dim_index(node, index);
    // The same rule holds on the input side: a row in kInputDimPorts has to name the port that
    // get_input_port() returns for the operator.
    return dim_size(status, index, get_input_tensor(node), out);
}

int zun_nn_helper::get_input_row_dim(const zun_nn_node& node, int& out) {
    int index = -1;
    const int status = get_input_row_dim_index(node, index);
    return dim_size(status, index, get_input_tensor(node), out);
}

// Multiplies the dimensions from the softmax axis to the last one. For shape {2, 3, 4}, axis -1
// becomes 2 and gives K = 4, while axis 1 gives 3 * 4 = 12. An axis at or beyond the rank leaves
// the product at 1. On failure K is not written, unlike the dimension getters, which set their
// result to -1.
int zun_nn_helper::get_softmax_K(const zun_nn_node& node, int& K) {
    const auto* record = dynamic_cast<const zun_nn_softmax_properties*>(node.properties());
    const zun_nn_tensor* input = node.get_tensor(ZUN_NN_PORT_INPUT, 0);
    if (record == nullptr || input == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const int rank = input->rank();
    int64_t axis = record->axis();
    if (axis < 0) {
        axis += rank;
    }
    // Still negative: the axis lies before the first dimension.
    if (axis < 0) {
        return ZUN_NN_ERR_INVALID;
    }
    int64_t product = 1;
    for (int64_t i = axis; i < rank; ++i) {
        product *= input->shape()[static_cast<size_t>(i)];
        // Tested after every factor rather than once at the end, so the 64-bit product is back
        // within int range before the next multiplication and the narrowing cast below loses
        // nothing.
        if (product > std::numeric_limits<int>::max() || product < std::numeric_limits<int>::min()) {
            return ZUN_NN_ERR_INVALID;
        }
    }
    K = static_cast<int>(product);
    return ZUN_NN_SUCCESS;
}

int zun_nn_helper::default_annotation(const zun_nn_graph_base& graph, int rank, zun_nn_shape_annotation& annotation,
                                      bool force_nhwc) {
    const int source = graph.get_graph_source();
    const annotation_row* family = nullptr;
    for (const annotation_row& row : kAnnotationSources) {
        if (row.source == source) {
            family = &row;
        }
    }
    // A graph source without a row takes the annotation's own default for the rank. A listed
    // source with a rank outside 1 to 4 leaves the order as the caller passed it in.
    if (family == nullptr) {
        annotation.set_default(rank);
    } else if (rank >= 1 && rank <= kMaxTabledRank) {
        const int32_t* map = family->channels_last ? kChannelsLastMaps[rank - 1] : kIdentityMaps[rank - 1];
        // Copies just the leading rank entries, leaving out the zero filling of the table row.
        annotation.order.assign(map, map + rank);
    }

    if (force_nhwc) {
        // Depends on the order set above: {0, 1, 2, 3} becomes {0, 1, 3, 2} and {0, 3, 1, 2}
        // becomes {0, 3, 2, 1}. Any other length is logged and left alone, and the status is still
        // success.
        if (annotation.order.size() == 4) {
            std::swap(annotation.order[2], annotation.order[3]);
        } else {
            zun_nn_logging::info("Don't support non-4D input when force_nhwc_layout is set, skip annotation swap");
        }
    }
    return ZUN_NN_SUCCESS;
}
