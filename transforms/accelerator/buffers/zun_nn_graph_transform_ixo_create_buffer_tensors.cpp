/*
 * Gives super ops and softmax nodes that are not offloaded, and recurrent nodes, the working
 * buffers they need, each as a variable node whose tensor feeds an operand port of the served
 * node. transform() collects the nodes first, then sends each to the handler of its operator; a
 * selected operator without a handler gets at most a 32-bit output buffer. A handler decides which
 * buffers apply, and the add functions fill a tensor_desc with name, type, quantization, shape and
 * layout. They all build through pending_buffer: its constructor makes the node, finish() adds
 * tensor and edge, and an unfinished node leaves the graph again. Statuses are ORed together, so
 * one failed buffer usually does not stop the others.
 */
#include "transforms/accelerator/buffers/zun_nn_graph_transform_ixo_create_buffer_tensors.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "compiler_interface/zun_nn_compiler_internal.h"
#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/nodes/properties/zun_nn_rnn_properties.h"
#include "ir/zun_nn_data_layout.h"
#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_op_rows.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_postprocess_properties.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/ixo_nn_helper.h"
#include "lowering/zun_nn_target_info_ixo.h"
#include "transforms/accelerator/zun_nn_accel_transform_util.h"
#include "transforms/generic/zun_nn_generated_node_guard.h"
#include "transforms/generic/zun_nn_transform_helper.h"

namespace {

using self = zun_nn_graph_transform_ixo_create_buffer_tensors;

// Operator ports of the buffers.
constexpr unsigned kIm2colPort = 6;          // FUSED_CONVOLUTION
constexpr unsigned kUpdatePort = 7;          // FUSED_CONVOLUTION, FUSED_DECONV
constexpr int kGruGateInputPort = 8;         // GRU_IXO output_gx
constexpr unsigned kGruOutput32Port = 10;    // GRU_IXO
constexpr int kLstmInputPort = 11;           // LSTM_IXO output_w
constexpr int kLstmRecurrentPort = 12;       // LSTM_IXO output_r
constexpr unsigned kLstmCellPort = 13;       // LSTM_IXO
// Operator ports and logical dimensions of the fused convolution family.
constexpr int kInputOpPort = 0;
constexpr int kWeightOpPort = 1;
constexpr int kOutputOpPort = 3;
constexpr int kBatchDim = 0;
constexpr int kChannelDim = 1;
constexpr int kHeightDim = 2;
constexpr int kWidthDim = 3;
// The implementation number of a software im2col fused convolution.
constexpr uint32_t kIm2colImplementation = 4;
// IXO_TARGET_MODEL_TYPE of a fixed-point model; 0 is a float model.
constexpr uint32_t kFixedPointModel = 1;
// Exponents of the softmax buffers' scales.
constexpr int kSoftmaxInputExponent = -20;
constexpr int kSoftmaxOutputExponent = -25;
// Gates per hidden unit.
constexpr int kGruGates = 3;
constexpr int kLstmGates = 4;
// The largest extent a shape holds.
constexpr int64_t kMaxExtent = std::numeric_limits<int32_t>::max();

// Symmetric TF32, offset 0, at `scale`.
zun_nn_quant tf32(float scale, bool is_signed) { return zun_nn_quant(ZUN_NN_QUANT_TF32, scale, 0, is_signed, true); }

// What the new tensor of a buffer is.
struct tensor_desc {
    std::string name;
    zun_nn_data_type type = ZUN_NN_INT32;
    zun_nn_quant quant;
    zun_nn_tensor_shape shape;
    // The layout comes whole from this tensor; without one only `order` is set.
    const zun_nn_tensor* layout_of = nullptr;
    std::vector<int32_t> order;
    // ORed into the flags the new tensor already has, so 0 leaves those as they are.
    uint32_t flags = 0;
};

// The accumulator record: TF32, scale 1, signed as the node's output.
zun_nn_quant accumulator_quant(const zun_nn_tensor& output) { return tf32(1.0f, output.quantization().is_signed); }

// INT32 under the accumulator record for a quantized output, else FLOAT32
// unquantized.
void quantized_or_float(const zun_nn_tensor& output, tensor_desc& desc) {
    // The quantization type decides here, not the data type: an output with an integer type but no
    // quantization record still gives a FLOAT32 buffer.
    if (output.quantization().type != ZUN_NN_QUANT_NONE) {
        desc.type = ZUN_NN_INT32;
        desc.quant = accumulator_quant(output);
    } else {
        desc.type = ZUN_NN_FLOAT32;
        desc.quant = zun_nn_quant();
    }
}

// A buffer under construction for the port `target` of `served`: its
// variable node is in the graph, and leaves it again unless finish()
// succeeds.
class pending_buffer {
public:
    // 5 without target port or without the served node's output tensor;
    // else the variable node `name` with the served node's id, or 1 (with
    // `failure`, a format of name and id, logged at info level) when it
    // cannot be made.
    pending_buffer(zun_nn_graph_base& graph, const zun_nn_node& served, zun_nn_port* target,
                   const std::string& name, const char* failure)
        : mGraph(graph), mServed(served), mTarget(target), mOutput(zun_nn_helper::get_output_tensor(served)) {
        // Checked before the graph is touched, so a refusal here leaves nothing to undo. mNode and
        // mGuard stay null in that case.
        if (mTarget == nullptr || mOutput == nullptr) {
            mStatus = ZUN_NN_ERR_INVALID;
            return;
        }
        mNode = zun_nn_transform_helper::create_node(graph, name, static_cast<unsigned>(served.id()), VARIABLE_NODE,
                                                     NOP, -1, -1);
        if (mNode == nullptr) {
            log(failure);
            mStatus = ZUN_NN_ERR_FAILED;
            return;
        }
        mGuard = std::make_unique<zun_nn_generated_node_guard>(graph, mNode);
    }

    int status() const { return mStatus; }
    // The served node's output tensor; set whenever status() is 0.
    const zun_nn_tensor& output() const { return *mOutput; }

    // The tensor on the variable node's output 0 and the edge to the target:
    // 5 without output port; 1 (`failure` logged) without tensor; else the
    // edge's status. The node stays only on 0.
    int finish(const tensor_desc& desc, const char* failure) {
        // After a failed construction mNode is null, so this has to come before the port lookup.
        // It also lets a caller go straight to finish() without asking for status(), as
        // add_softmax_buffer does.
        ZUN_RETURN_IF_ERROR(mStatus);
        zun_nn_port* port = mNode->get_port(ZUN_NN_PORT_OUTPUT, 0);
        if (port == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        zun_nn_tensor* tensor = zun_nn_transform_helper::create_tensor(*port, desc.name, desc.type, desc.shape,
                                                                        desc.quant);
        if (tensor == nullptr) {
            log(failure);
            return ZUN_NN_ERR_FAILED;
        }
        // create_tensor gets no layout, so it is set here, before the edge makes the tensor
        // visible to the served node.
        if (desc.layout_of != nullptr) {
            tensor->storage().layout = desc.layout_of->storage().layout;
        } else {
            tensor->storage().layout.order = desc.order;
        }
        tensor->flag() |= desc.flags;
        const int status = mGraph.add_edge(*port, *mTarget);
        // Only a connected buffer is kept. On a failed edge, or on one of the returns above, the
        // guard still owns the decision and removes the variable node when this object is
        // destroyed.
        if (status == ZUN_NN_SUCCESS) {
            mGuard->keep();
        }
        return status;
    }

private:
    void log(const char* format) const {
        // A null format means the failure is reported by status alone. Any other format must take
        // a string and then an int, since name and id are passed in that order.
        if (format != nullptr) {
            zun_nn_logging::info(format, mServed.name().c_str(), static_cast<int>(mServed.id()));
        }
    }

    zun_nn_graph_base& mGraph;
    const zun_nn_node& mServed;
    zun_nn_port* mTarget;
    const zun_nn_tensor* mOutput;
    int mStatus = ZUN_NN_SUCCESS;
    zun_nn_node* mNode = nullptr;
    // Held by pointer because it can only be built once the node exists, which is after the member
    // initializers have run.
    std::unique_ptr<zun_nn_generated_node_guard> mGuard;
};

// acc x factor, false for a negative factor or a result beyond the int range
// (both operands stay within 2^31, so the product cannot overflow).
bool multiply_extent(int64_t& acc, int64_t factor) {
    // A zero factor is accepted and makes the product 0. For 65536 x 65536 the product is
    // 4294967296, above 2147483647, so the result is false. acc then holds the oversized value,
    // and the caller must stop using it.
    if (factor < 0) {
        return false;
    }
    acc *= factor;
    return acc <= kMaxExtent;
}

// The product of the shape's extents but those at `skip_a` and `skip_b`.
bool product_without(const zun_nn_tensor_shape& shape, int skip_a, int skip_b, int64_t& acc) {
    // Multiplies onto the value acc already has, so the caller sets the start. Passing one index
    // twice leaves out a single dimension: for extents {3, 3, 16, 32} with index 3 skipped, acc
    // grows by 3 x 3 x 16 = 144. An index that no dimension has skips nothing.
    for (size_t i = 0; i < shape.size(); ++i) {
        const int index = static_cast<int>(i);
        if (index != skip_a && index != skip_b && !multiply_extent(acc, shape[i])) {
            return false;
        }
    }
    return true;
}

bool is_narrow_integer(zun_nn_data_type type) {
    return type == ZUN_NN_INT8 || type == ZUN_NN_INT16 || type == ZUN_NN_UINT8 || type == ZUN_NN_UINT16;
}

}  // namespace

zun_nn_graph_transform_ixo_create_buffer_tensors::zun_nn_graph_transform_ixo_create_buffer_tensors(
    zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "create_buffer_tensors") {
    mInfo =
        "add the necessary tensors sw superops, sw softmax ops, and rnn ops, as well as im2col and incremental conv";
}

int zun_nn_graph_transform_ixo_create_buffer_tensors::transform(zun_nn_graph_base& graph, zun_nn_graph_matcher&,
                                                                bool& changed) {
    using handler = int (self::*)(zun_nn_graph_base& graph, zun_nn_node& node);
    struct handler_row {
        zun_nn_op_type op;
        handler handle;
    };
    // Selected operators without a row get an accumulator output when they
    // need one. The handlers of SOFTMAX, LSTM_IXO and GRU_IXO read
    // IXO_TARGET_MODEL_TYPE.
    static constexpr handler_row kHandlers[] = {
        {SOFTMAX, &self::handle_softmax},         {FUSED_CONVOLUTION, &self::handle_superconv},
        {FUSED_DECONV, &self::handle_superdeconv}, {LSTM_IXO, &self::handle_lstm},
        {GRU_IXO, &self::handle_gru},
    };
    static_assert(zun_nn_op_rows_distinct(kHandlers), "one handler per operator");
    static constexpr zun_nn_op_index<handler> kHandlerIndex = zun_nn_op_rows_index(kHandlers, &handler_row::handle);

    zun_nn_node_list nodes;
    // Both searches finish before any buffer is made. The loop below walks this separate list, so
    // the variable nodes it adds to the graph neither disturb the walk nor get visited themselves.
    int status = graph.get_nodes_that_fulfill_req(nodes, transform_callback);
    status |= graph.get_nodes_that_fulfill_req(nodes, transform_callback2);
    if (nodes.empty()) {
        changed = false;
        return ZUN_NN_SUCCESS;
    }
    for (zun_nn_node* node : nodes) {
        // An operator without a row yields null and falls through to the plain 32-bit output check
        // below.
        const handler handle = zun_nn_op_rows_find(kHandlerIndex, node->op_type());
        if (handle != nullptr) {
            // Without options the pass cannot go on; what it added stays.
            if (compiler() == nullptr && (node->op_type() == SOFTMAX || zun_nn_helper::is_rnn_op(*node))) {
                return status | ZUN_NN_ERR_INVALID;
            }
            // ORing keeps a failure from being overwritten by a later success, but mixes the
            // codes: 1 and 5 together read as 5. A nonzero result therefore says that something
            // failed, not what or how often. The change flag below is set once a handler has run,
            // even if it found no buffer to add.
            status |= (this->*handle)(graph, *node);
            changed = true;
        } else if (requires_32b_buffer(*node)) {
            status |= add_output32_tensor(graph, *node);
            changed = true;
        }
    }
    return status;
}

// ---- handlers ----

int zun_nn_graph_transform_ixo_create_buffer_tensors::add_output32_if_needed(zun_nn_graph_base& graph,
                                                                             zun_nn_node& node) {
    // A fused pool asks for the buffer even when the output's own type would not.
    // add_output32_tensor then sizes it for the values before pooling.
    return requires_32b_buffer(node) || has_fused_pool(node) ? add_output32_tensor(graph, node) : ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_ixo_create_buffer_tensors::handle_superconv(zun_nn_graph_base& graph, zun_nn_node& node) {
    int status = add_output32_if_needed(graph, node);
    // The two buffers below are independent of each other: they sit on different operand ports, 7
    // and 6, and a node that meets both conditions gets both.
    if (ixo_nn_helper::is_incremental(node)) {
        status |= add_incremental_update_buffer_tensor(graph, node);
    }
    if (is_im2col(node)) {
        status |= add_im2col_buffer_tensor(graph, node);
    }
    return status;
}

int zun_nn_graph_transform_ixo_create_buffer_tensors::handle_superdeconv(zun_nn_graph_base& graph,
                                                                         zun_nn_node& node) {
    // The single | makes both calls run even if one fails. C++ does not fix which operand runs
    // first, so neither call may come to depend on the other's buffer.
    return add_output32_if_needed(graph, node) | add_deconv_update_tensor(graph, node);
}

int zun_nn_graph_transform_ixo_create_buffer_tensors::handle_softmax(zun_nn_graph_base& graph, zun_nn_node& node) {
    uint32_t model = 0;
    ZUN_RETURN_IF_ERROR(read_option(IXO_TARGET_MODEL_TYPE, model));
    // Any nonzero model type goes on from here, whereas the recurrent handlers ask
    // is_fixed_point_model, which accepts the value 1 alone.
    if (model == 0) {
        return ZUN_NN_SUCCESS;
    }
    const zun_nn_tensor* input = node.get_tensor(ZUN_NN_PORT_INPUT, 0);
    const zun_nn_tensor* output = node.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    // Both buffer ports must exist even if neither buffer turns out to be needed. Checking them
    // together up front keeps a missing port 2 from being noticed only after the buffer on port 1
    // is in the graph.
    if (input == nullptr || output == nullptr || node.get_port(ZUN_NN_PORT_INPUT, 1) == nullptr ||
        node.get_port(ZUN_NN_PORT_INPUT, 2) == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    if (softmax_in_needs_buffer(node, *input)) {
        // A failure here returns at once, so the output buffer is not attempted without the input
        // buffer.
        ZUN_RETURN_IF_ERROR(add_softmax_buffer(graph, node, *input, 1, "_input32", kSoftmaxInputExponent));
    }
    if (is_narrow_integer(output->get_data_type())) {
        return add_softmax_buffer(graph, node, *output, 2, "_output32", kSoftmaxOutputExponent);
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_ixo_create_buffer_tensors::add_softmax_buffer(zun_nn_graph_base& graph,
                                                                         zun_nn_node& node, const zun_nn_tensor& like,
                                                                         int input, const char* suffix, int exponent) {
    // The suffix serves twice: the variable node is named after the softmax node, the tensor after
    // the tensor it mirrors. There is no status() check because nothing below reads output(), and
    // finish() reports a failed construction itself.
    pending_buffer buffer(graph, node, node.get_port(ZUN_NN_PORT_INPUT, input), node.name() + suffix, nullptr);
    tensor_desc desc;
    desc.name = like.name() + suffix;
    // ldexp gives exact powers of two. With a signed 32-bit value, an exponent of -20 covers about
    // -2048 to 2048 (2^31 x 2^-20 = 2^11), and -25 covers about -64 to 64 in finer steps. The
    // exactness also matters to softmax_in_needs_buffer, which compares a scale with == against
    // 2^-20.
    desc.quant = tf32(std::ldexp(1.0f, exponent), like.quantization().is_signed);
    desc.shape = like.shape();
    desc.layout_of = &like;
    return buffer.finish(desc, nullptr);
}

int zun_nn_graph_transform_ixo_create_buffer_tensors::handle_gru(zun_nn_graph_base& graph, zun_nn_node& node) {
    bool fixed_point = false;
    ZUN_RETURN_IF_ERROR(is_fixed_point_model(fixed_point));
    int status = ZUN_NN_SUCCESS;
    if (fixed_point) {
        status |= add_output32_tensor(graph, node);
        // Reads back the tensor just attached, to set its flag, so it must follow
        // add_output32_tensor. If that call failed and the port has no tensor, the handler ends
        // here and the two gate buffers are not added.
        zun_nn_tensor* output32 = node.get_op_tensor(kGruOutput32Port);
        if (output32 == nullptr) {
            zun_nn_logging::info("Output32 tensor missing for GRU");
            return ZUN_NN_ERR_INVALID;
        }
        output32->flag() |= ZUN_NN_TENSOR_FLAG_PERSISTENT;
    }
    // These two are added for float models as well. The first port, 8, takes the infix _g_x and
    // the next one, 9, takes _g_h.
    status |= add_gru_intermediate(graph, node, kGruGateInputPort);
    status |= add_gru_intermediate(graph, node, kGruGateInputPort + 1);
    return status;
}

int zun_nn_graph_transform_ixo_create_buffer_tensors::handle_lstm(zun_nn_graph_base& graph, zun_nn_node& node) {
    bool fixed_point = false;
    ZUN_RETURN_IF_ERROR(is_fixed_point_model(fixed_point));
    // Only the 32-bit output depends on the model type. The two intermediates and the cell tensor
    // are wanted in either case, and each is tried even if an earlier one failed.
    int status = fixed_point ? add_output32_tensor(graph, node) : ZUN_NN_SUCCESS;
    status |= add_lstm_intermediate(graph, node, kLstmInputPort);
    status |= add_lstm_intermediate(graph, node, kLstmRecurrentPort);
    status |= add_cell_tensor(graph, node);
    return status;
}

// ---- buffers ----

int zun_nn_graph_transform_ixo_create_buffer_tensors::add_output32_tensor(zun_nn_graph_base& graph,
                                                                          zun_nn_node& node) {
    pending_buffer buffer(graph, node, zun_nn_helper::get_output32_port(node), node.name() + "_output32", nullptr);
    // Must come before output(), which dereferences a pointer that is null when the served node
    // has no output tensor. The other add functions that read output() keep the same order.
    ZUN_RETURN_IF_ERROR(buffer.status());
    const zun_nn_tensor& output = buffer.output();
    tensor_desc desc;
    desc.name = output.name() + "_output32";
    desc.quant = accumulator_quant(output);
    // With a fused pool the node's output is already reduced, so the buffer takes the larger shape
    // in front of the pool. The layout still comes from the output itself.
    desc.shape = has_fused_pool(node) ? get_preinline_shape(node) : output.shape();
    desc.layout_of = &output;
    return buffer.finish(desc, nullptr);
}

int zun_nn_graph_transform_ixo_create_buffer_tensors::add_incremental_update_buffer_tensor(zun_nn_graph_base& graph,
                                                                                           zun_nn_node& node) {
    pending_buffer buffer(graph, node, node.get_op_port(kUpdatePort), node.name() + "_update_buffer",
                          "Failed to create variable node for update tensor on incremental node %s (id: %d)");
    ZUN_RETURN_IF_ERROR(buffer.status());
    // One row per output channel, taken from dimension 0 of the weights, and one entry per output
    // line: 32 channels and a height of 56 give the shape {32, 56, 1}. A zero or negative extent
    // is refused below, and the variable node goes away with the buffer object.
    const int channels = node.get_dim(kWeightOpPort, 0);
    const int height = node.get_dim(kOutputOpPort, kHeightDim);
    if (channels <= 0 || height <= 0) {
        zun_nn_logging::info("Invalid dimensions on incremental node %s (id: %d)", node.name().c_str(),
                             static_cast<int>(node.id()));
        return ZUN_NN_ERR_INVALID;
    }
    tensor_desc desc;
    desc.name = node.name() + "_update_tensor";
    desc.quant = accumulator_quant(buffer.output());
    desc.shape = {channels, height, 1};
    desc.order = {2, 1, 0};
    return buffer.finish(desc, "Failed to create update tensor on incremental node %s (id: %d)");
}

int zun_nn_graph_transform_ixo_create_buffer_tensors::add_im2col_buffer_tensor(zun_nn_graph_base& graph,
                                                                               zun_nn_node& node) {
    const zun_nn_tensor* input = zun_nn_helper::get_input_tensor(node);
    // Done before the buffer is begun, so a node without input or weights causes no graph change
    // at all.
    if (input == nullptr || zun_nn_helper::get_weight_tensor(node) == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    pending_buffer buffer(graph, node, node.get_op_port(kIm2colPort), node.name() + "_im2col_buffer",
                          "Failed to create variable node for im2col tensor on sw conv %s (id: %d)");
    ZUN_RETURN_IF_ERROR(buffer.status());
    std::vector<int32_t> dims;
    if (get_col_tensor_dims(node, dims) != ZUN_NN_SUCCESS || dims.empty()) {
        return ZUN_NN_ERR_INVALID;
    }
    tensor_desc desc;
    desc.name = node.name() + "_col_tensor";
    // Im2col only rearranges input values into columns, so the buffer keeps the input's type and
    // quantization instead of the 32-bit accumulator record.
    desc.type = input->get_data_type();
    desc.quant = input->quantization();
    desc.shape = dims;
    desc.order = {1, 0};
    return buffer.finish(desc, "Failed to create column tensor on im2col conv node %s (id: %d)");
}

int zun_nn_graph_transform_ixo_create_buffer_tensors::add_deconv_update_tensor(zun_nn_graph_base& graph,
                                                                               zun_nn_node& node) {
    pending_buffer buffer(graph, node, node.get_op_port(kUpdatePort), node.name() + "_update_buffer",
                          "Failed to create variable node for update tensor on deconv node %s (id: %d)");
    ZUN_RETURN_IF_ERROR(buffer.status());
    tensor_desc desc;
    desc.name = node.name() + "_update_tensor";
    quantized_or_float(buffer.output(), desc);
    // A single dimension with one entry per output channel.
    desc.shape = {node.get_dim(kOutputOpPort, kChannelDim)};
    desc.order = {0};
    return buffer.finish(desc, "Failed to create update tensor on deconv node %s (id: %d)");
}

namespace {

// One recurrent intermediate: the infixes by port, the gate count, the two
// failure lines.
struct intermediate_kind {
    // Any port other than this one takes the second infix, so the port number decides the names
    // and nothing else.
    int first_port;
    const char* first_infix;
    const char* second_infix;
    int gates;
    const char* node_failure;
    const char* tensor_failure;
};

constexpr intermediate_kind kGruIntermediate = {
    kGruGateInputPort,
    "_g_x",
    "_g_h",
    kGruGates,
    "Failed to create variable node for intermediate gru tensor on node %s (id: %d)",
    "Failed to create intermediate gru tensor on gru node %s (id: %d)",
};
constexpr intermediate_kind kLstmIntermediate = {
    kLstmInputPort,
    "_w",
    "_r",
    kLstmGates,
    "Failed to create variable node for intermediate lstm tensor on node %s (id: %d)",
    "Failed to create intermediate lstm tensor on output node %s (id: %d)",
};

// Input extent (logical dimension 1 of op port 0) and gate rows (logical
// dimension 1 of op port 1, the input weights) of a recurrent node.
int recurrent_input_extent(const zun_nn_node& node) { return node.get_dim(kInputOpPort, 1); }
int recurrent_gate_rows(const zun_nn_node& node) { return node.get_dim(kWeightOpPort, 1); }

int add_intermediate(zun_nn_graph_base& graph, zun_nn_node& node, int op_port, const intermediate_kind& kind) {
    // The signed port is tested before the cast, since a negative one would become a huge unsigned
    // index. It yields a null target instead, which pending_buffer turns into the invalid status.
    zun_nn_port* target = op_port >= 0 ? node.get_op_port(static_cast<unsigned>(op_port)) : nullptr;
    const std::string infix = op_port == kind.first_port ? kind.first_infix : kind.second_infix;
    pending_buffer buffer(graph, node, target, node.name() + infix + "_node", kind.node_failure);
    ZUN_RETURN_IF_ERROR(buffer.status());
    tensor_desc desc;
    desc.name = node.name() + infix + "_tensor";
    quantized_or_float(buffer.output(), desc);
    // Integer division followed by multiplication rounds the rows down to whole gates: 50 rows
    // with 3 gates give 50 / 3 * 3 = 48, while 48 stay 48.
    desc.shape = {recurrent_input_extent(node), recurrent_gate_rows(node) / kind.gates * kind.gates};
    desc.order = {0, 1};
    return buffer.finish(desc, kind.tensor_failure);
}

}  // namespace

int zun_nn_graph_transform_ixo_create_buffer_tensors::add_gru_intermediate(zun_nn_graph_base& graph,
                                                                           zun_nn_node& node, int op_port) {
    return add_intermediate(graph, node, op_port, kGruIntermediate);
}

int zun_nn_graph_transform_ixo_create_buffer_tensors::add_lstm_intermediate(zun_nn_graph_base& graph,
                                                                            zun_nn_node& node, int op_port) {
    return add_intermediate(graph, node, op_port, kLstmIntermediate);
}

int zun_nn_graph_transform_ixo_create_buffer_tensors::add_cell_tensor(zun_nn_graph_base& graph, zun_nn_node& node) {
    pending_buffer buffer(graph, node, node.get_op_port(kLstmCellPort), node.name() + "_cell_node",
                          "Failed to create variable node for cell tensor on node %s (id: %d)");
    ZUN_RETURN_IF_ERROR(buffer.status());
    // The cast gives null both for a node without properties and for one whose properties are of
    // another kind. This return and the next happen with the variable node already in the graph;
    // the guard in the buffer takes it out.
    const auto* record = dynamic_cast<const zun_nn_rnn_properties*>(node.properties());
    if (record == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    if (record->direction() != ZUN_NN_RNN_FORWARD && record->direction() != ZUN_NN_RNN_REVERSE) {
        zun_nn_logging::error(
            "num_direction: %d, bidirectional lstm should be split before sw tensor insertion (node %s id: %d)!\n",
            static_cast<int>(ZUN_NN_RNN_BIDIRECTIONAL), node.name().c_str(), static_cast<int>(node.id()));
        return ZUN_NN_ERR_INVALID;
    }
    tensor_desc desc;
    desc.name = node.name() + "_cell_tensor";
    quantized_or_float(buffer.output(), desc);
    // The weights hold the rows of all four gates, the cell only one value per hidden unit: 512
    // gate rows give a last extent of 128.
    desc.shape = {recurrent_input_extent(node), 1, recurrent_gate_rows(node) / kLstmGates};
    desc.order = {0, 1, 2};
    desc.flags = ZUN_NN_TENSOR_FLAG_PERSISTENT;
    return buffer.finish(desc, nullptr);
}

int zun_nn_graph_transform_ixo_create_buffer_tensors::get_col_tensor_dims(const zun_nn_node& node,
                                                                          std::vector<int32_t>& out) {
    const zun_nn_tensor* weight = zun_nn_helper::get_weight_tensor(node);
    const zun_nn_tensor* output = zun_nn_helper::get_output_tensor(node);
    if (weight == nullptr || output == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    int64_t rows = 1;
    int64_t columns = 1;
    // product_without walks the shape in its stored order, so logical dimensions are first
    // translated into positions. Rows are the weight extents without the output channels, columns
    // the batch times the output's remaining extents. Weights of 3 x 3 x 16 x 32 with 32 output
    // channels, batch 1 and a 56 x 56 output give 144 rows and 3136 columns.
    const int output_channels = node.get_dim_index(kWeightOpPort, 0);
    if (!product_without(weight->shape(), output_channels, output_channels, rows) ||
        !multiply_extent(columns, node.get_dim(kInputOpPort, kBatchDim)) ||
        !product_without(output->shape(), node.get_dim_index(kOutputOpPort, kBatchDim),
                         node.get_dim_index(kOutputOpPort, kChannelDim), columns)) {
        return ZUN_NN_ERR_INVALID;
    }
    // The casts lose nothing, because multiply_extent has refused products above the int32
    // maximum. out is written only here, so it is unchanged after an error.
    out = {static_cast<int32_t>(rows), static_cast<int32_t>(columns)};
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_ixo_create_buffer_tensors::is_fixed_point_model(bool& fixed_point) const {
    uint32_t model = 0;
    ZUN_RETURN_IF_ERROR(read_option(IXO_TARGET_MODEL_TYPE, model));
    // Left unset when the option cannot be read, so callers must look at the status first.
    fixed_point = model == kFixedPointModel;
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_ixo_create_buffer_tensors::read_option(uint32_t index, uint32_t& value) const {
    if (compiler() == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    value = compiler()->get_compiling_option(index);
    return ZUN_NN_SUCCESS;
}

// ---- free functions ----

zun_nn_tensor_shape get_preinline_shape(const zun_nn_node& node) {
    const zun_nn_tensor* output = node.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    if (output == nullptr) {
        return {};
    }
    zun_nn_tensor_shape shape = output->shape();
    const zun_nn_postprocess_properties* record = zun_nn_accel_transform_util::post_process_record(node);
    if (record == nullptr) {
        return shape;
    }
    const zun_nn_op_type pool = record->get_fused_pooling_type();
    const zun_nn_tensor_shape& factors = record->get_fused_pooling_shape();
    // Only maximum and average pools with exactly one factor for height and one for width enlarge
    // the shape. In other cases the buffer gets the output's own shape.
    if ((pool != MAXPOOL && pool != AVGPOOL) || factors.size() != 2) {
        return shape;
    }
    const int rank = static_cast<int>(shape.size());
    const int height = node.get_dim_index(kOutputOpPort, kHeightDim);
    const int width = node.get_dim_index(kOutputOpPort, kWidthDim);
    // Undoes the pool's reduction: a 28 x 28 output with factors {2, 2} gives 56 x 56. The
    // multiplication is done in 64 bits so that the range check below sees the true product
    // instead of an overflowed int.
    const int64_t tall = static_cast<int64_t>(node.get_dim(kOutputOpPort, kHeightDim)) * factors[0];
    const int64_t wide = static_cast<int64_t>(node.get_dim(kOutputOpPort, kWidthDim)) * factors[1];
    const auto fits = [](int64_t value) { return value >= std::numeric_limits<int32_t>::min() && value <= kMaxExtent; };
    // Height and width are changed together or not at all. One bad position or one product outside
    // int32 returns the output shape as it was.
    if (height < 0 || height >= rank || width < 0 || width >= rank || !fits(tall) || !fits(wide)) {
        return shape;
    }
    shape[static_cast<size_t>(height)] = static_cast<int32_t>(tall);
    shape[static_cast<size_t>(width)] = static_cast<int32_t>(wide);
    return shape;
}

bool softmax_in_needs_buffer(const zun_nn_node& node, const zun_nn_tensor& input) {
    const zun_nn_data_type type = input.get_data_type();
    if (type == ZUN_NN_INT8 || type == ZUN_NN_INT16) {
        return true;
    }
    // An INT32 input already at the buffer's scale of 2^-20 needs no second tensor, and neither do
    // types other than INT8, INT16 and INT32. The comparison is exact, so a scale that is merely
    // close goes on to the checks below.
    if (type != ZUN_NN_INT32 || input.quantization().encoding.scale == std::ldexp(1.0f, kSoftmaxInputExponent)) {
        return false;
    }
    const zun_nn_node_list producers = node.parents(0);
    if (producers.empty() || producers.front() == nullptr) {
        return false;
    }
    // An INT32 input at another scale gets its own buffer only if something besides this softmax
    // may depend on it: the producer has more than one child, or the tensor is flagged persistent.
    return producers.front()->children(-1).size() > 1 || (input.flag() & ZUN_NN_TENSOR_FLAG_PERSISTENT) != 0;
}

bool transform_callback(const zun_nn_node& node) {
    // The offload test applies to super ops alone; recurrent nodes are taken whether offloaded or
    // not.
    return (zun_nn_helper::is_super_op(node) && !ixo_nn_helper::is_offloaded(node)) || zun_nn_helper::is_rnn_op(node);
}

bool transform_callback2(const zun_nn_node& node) {
    return node.op_type() == SOFTMAX && !ixo_nn_helper::is_offloaded(node);
}

bool requires_32b_buffer(const zun_nn_node& node) {
    const zun_nn_tensor* output = node.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    // Every type but FLOAT32 and INT32 counts, which is wider than is_narrow_integer. A node
    // without an output tensor answers false, so no buffer is requested for it on this ground.
    return output != nullptr && output->get_data_type() != ZUN_NN_FLOAT32 && output->get_data_type() != ZUN_NN_INT32;
}

bool is_im2col(const zun_nn_node& node) {
    const auto* info = dynamic_cast<const zun_nn_target_info_ixo*>(node.target_info());
    // A node without target info, or with info of another target, fails the cast and counts as not
    // im2col.
    return info != nullptr && info->get_implementation() == kIm2colImplementation;
}

bool has_fused_pool(const zun_nn_node& node) {
    if (!zun_nn_helper::is_super_op(node)) {
        return false;
    }
    const zun_nn_postprocess_properties* record = zun_nn_accel_transform_util::post_process_record(node);
    // This accepts any fused pooling type but NOP, while get_preinline_shape enlarges only for
    // MAXPOOL and AVGPOOL. A node with another pooling type therefore gets a 32-bit buffer in its
    // plain output shape.
    return record != nullptr && record->get_fused_pooling_type() != NOP;
}
