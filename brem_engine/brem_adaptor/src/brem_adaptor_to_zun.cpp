#include "brem_engine/brem_adaptor/src/brem_adaptor_to_zun.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "brem_engine/brem_adaptor/src/brem_adaptor_axis_check.h"
#include "brem_engine/brem_adaptor/src/brem_adaptor_helper.h"
#include "brem_engine/brem_adaptor/src/brem_adaptor_tensor_record.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_graph.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_meta_entry.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_log_text.h"
#include "ir/zun_nn_refusal.h"
#include "ir/zun_nn_tensor.h"

namespace {

// The rule of raw data whose byte count is not what the tensor's shape and
// type take; "" when it is, or when the type has no element width.
std::string byte_count_rule(const std::string& name, const BremAdaptor_Tensor_t& tensor) {
    const zun_nn_data_type type = brem_adaptor_helper::to_zun_dt(tensor.dataType);
    const uint64_t width = brem_adaptor_helper::get_byte_width(type);
    if (width == 0 || tensor.data.storageType != BREM_ADAPTOR_STORAGE_TYPE_RAW || tensor.data.dataSize == 0 ||
        (tensor.shape.rank > 0 && tensor.shape.dimensions == nullptr)) {
        return "";
    }
    // The shape was checked before: its element count fits 64 bits.
    uint64_t elements = 1;
    std::vector<int32_t> dims;
    for (int32_t i = 0; i < tensor.shape.rank; ++i) {
        elements *= tensor.shape.dimensions[i];
        dims.push_back(static_cast<int32_t>(tensor.shape.dimensions[i]));
    }
    const uint64_t needed = elements * width;
    if (needed == tensor.data.dataSize) {
        return "";
    }
    return "tensor " + zun_nn_refusal::named(name) + " " + zun_nn_refusal::shape_text(dims) + " " + zun_nn_refusal::data_type_name(type) +
           " takes " + std::to_string(needed) + " bytes (" + std::to_string(elements) + " elements of " +
           std::to_string(width) + "), and " + std::to_string(tensor.data.dataSize) +
           " were given: give the data in " + std::to_string(needed) + " bytes, or declare the shape and type "
           "the bytes hold";
}

// The refusal line of an operation whose tensor the library cannot take.
void refuse_tensor(const BremAdaptor_OpConfig_t& op, const BremAdaptor_Tensor_t& tensor) {
    const std::string name = tensor.name != nullptr ? tensor.name : "";
    const BremAdaptor_QuantizeParams_t& quant = tensor.quantizeParams;
    const bool per_channel = quant.encoding == BREM_ADAPTOR_QUANTIZE_AXIS_SCALE_OFFSET;
    const bool one_channel = per_channel && quant.u.axisScaleOffsetEncoding.numScaleOffsets < 2;
    const int32_t unusable =
        per_channel ? brem_adaptor_helper::unusable_channel_scale(quant.u.axisScaleOffsetEncoding) : -1;
    std::string rule = "tensor " + zun_nn_refusal::named(name) + " cannot be taken (see the message above)";
    const std::string byte_count = byte_count_rule(name, tensor);
    if (!byte_count.empty()) {
        rule = byte_count;
    } else if (one_channel) {
        rule = "tensor " + zun_nn_refusal::named(name) +
               " has a per-channel encoding of fewer than two channels; give it one per-tensor encoding instead";
    } else if (unusable >= 0) {
        char scale[32];
        std::snprintf(scale, sizeof(scale), "%g",
                      static_cast<double>(quant.u.axisScaleOffsetEncoding.scaleOffset[unusable].scale));
        rule = "tensor " + zun_nn_refusal::named(name) + " channel " + std::to_string(unusable) + " has scale " + scale +
               "; a channel scale is a positive normal number";
    }
    brem_adaptor_op_handler::refuse(op, rule);
}

// Host inputs that hold an operation's weights, one bit per input index: the
// only tensors whose bitwidth may be narrower than their data type (the route
// to four-bit weights). Either operand of a matrix multiply may be the
// constant one.
struct weight_inputs_row {
    BremAdaptor_OpType_t code;
    uint32_t inputs;
};

constexpr weight_inputs_row kWeightInputs[] = {
    {BREM_ADAPTOR_OP_CONV2D, 1u << 1},
    {BREM_ADAPTOR_OP_DEPTHWISE_CONV2D, 1u << 1},
    {BREM_ADAPTOR_OP_TRANSPOSE_CONV2D, 1u << 1},
    {BREM_ADAPTOR_OP_FULLY_CONNECTED, 1u << 1},
    {BREM_ADAPTOR_OP_MATMUL, (1u << 0) | (1u << 1)},
};

// An operation that reads a weight: a layer with weights, whose third input
// is its bias.
bool has_weight_input(const BremAdaptor_OpConfig_t& op) {
    for (const weight_inputs_row& row : kWeightInputs) {
        if (row.code == op.opType) {
            return true;
        }
    }
    return false;
}

// A constant at one of the operation's weight inputs.
bool is_weight(const BremAdaptor_OpConfig_t& op, int32_t i) {
    if (op.inputs == nullptr || i < 0 || i >= op.numOfInputs || i >= 32 ||
        !brem_adaptor_helper::is_constant(op.inputs[i])) {
        return false;
    }
    for (const weight_inputs_row& row : kWeightInputs) {
        if (row.code == op.opType) {
            return (row.inputs >> i & 1u) != 0;
        }
    }
    return false;
}

// The input a layer with weights reads its bias from.
constexpr int32_t kBiasInput = 2;

// An INT32 bias on one scale means scale x integer. Without a record, or on
// scale 0, its integers are accumulator sums; on a negative scale the real
// bias has the integers' opposite sign, and on a denormal one it is as good
// as 0. Neither is what a layer adding the integers would compute, and the
// per-channel record refuses such a scale as well. Empty when the bias at
// input `i` of `op` may be read as given.
std::string bias_scale_fault(const BremAdaptor_OpConfig_t& op, int32_t i) {
    const BremAdaptor_Tensor_t& bias = op.inputs[i];
    const BremAdaptor_QuantizeParams_t& quant = bias.quantizeParams;
    if (i != kBiasInput || bias.dataType != BREM_ADAPTOR_DATATYPE_INT_32 ||
        quant.encoding != BREM_ADAPTOR_QUANTIZE_SCALE_OFFSET || !has_weight_input(op)) {
        return "";
    }
    const float scale = quant.u.scaleOffsetEncoding.scale;
    if (scale >= 0.0f && std::fpclassify(scale) != FP_SUBNORMAL) {
        return "";
    }
    return "its bias " + zun_nn_refusal::named(bias.name != nullptr ? bias.name : "") + " has scale " +
           zun_nn_refusal::value_text(scale) +
           "; an INT32 bias's scale is a positive normal number (input scale x weight scale), or 0 for integers "
           "added to the accumulator as they are";
}

// What keeps the library from taking one of the operation's tensors as the
// host gave it: a storage kind that is no graph tensor's, a quantization
// record its data type cannot hold, or four-bit values that four bits cannot.
// Empty when the tensor can be taken.
std::string tensor_fault(const BremAdaptor_Tensor_t& tensor, bool weight) {
    const std::string name = tensor.name != nullptr ? tensor.name : "";
    if (tensor.data.storageType == BREM_ADAPTOR_STORAGE_TYPE_MEMHANDLE) {
        BREM_ADAPTOR_REPORT("%s", brem_adaptor_helper::MEMHANDLE_MESSAGE);
        return "tensor " + zun_nn_refusal::named(name) +
               " is held by a memory handle, which the library cannot read; give its data by pointer (RAW storage)";
    }
    // Only RAW storage with bytes makes a constant: a graph tensor stored
    // inline would reach the graph as neither a constant nor a computed one.
    if (tensor.data.storageType == BREM_ADAPTOR_STORAGE_TYPE_VALUE) {
        BREM_ADAPTOR_REPORT("Storage type is BREM_ADAPTOR_STORAGE_TYPE_VALUE, which only a property value may have");
        return "tensor " + zun_nn_refusal::named(name) +
               " is stored inline (VALUE), which only a property value may be; give a constant as RAW storage with "
               "its bytes";
    }
    // A constant's type is checked where its bytes are copied, against
    // their count; a computed tensor of no known type would only fail when
    // its buffer is sized at finalize.
    if (brem_adaptor_helper::to_zun_dt(tensor.dataType) == ZUN_NN_DATA_TYPE_NOT_SET &&
        !brem_adaptor_helper::is_constant(tensor)) {
        char code[16];
        std::snprintf(code, sizeof(code), "0x%x", static_cast<unsigned>(tensor.dataType));
        BREM_ADAPTOR_REPORT("unknown data type %s of tensor %s: give one of the BREM_ADAPTOR_DATATYPE_* codes", code,
                            name.c_str());
        return "tensor " + zun_nn_refusal::named(name) + " data type " + code + " is none of the BREM_ADAPTOR_DATATYPE_* codes";
    }
    const std::string fault = brem_adaptor_helper::quant_fault(brem_adaptor_helper::to_zun_dt(tensor.dataType),
                                                               tensor.quantizeParams, weight);
    if (!fault.empty()) {
        if (const char* message = brem_adaptor_helper::bitwidth_message(tensor.quantizeParams)) {
            BREM_ADAPTOR_REPORT("%s", message);
        }
        // A ready string: the logger writes it whole.
        BREM_ADAPTOR_REPORT(std::string("The quantization record cannot be held: ") + fault);
        return "tensor " + zun_nn_refusal::named(name) + " " + fault;
    }
    const std::string values = brem_adaptor_helper::four_bit_value_fault(tensor);
    if (!values.empty()) {
        BREM_ADAPTOR_REPORT("The four-bit values cannot be held: tensor %s %s", name.c_str(), values.c_str());
        return "tensor " + zun_nn_refusal::named(name) + " " + values;
    }
    return "";
}

// The operation computes its outputs: data given with one would never be
// read (only a graph input's tensor with data is a constant). Empty when the
// output carries none.
std::string computed_output_fault(const BremAdaptor_Tensor_t& tensor) {
    if (!brem_adaptor_helper::is_constant(tensor)) {
        return "";
    }
    const std::string name = tensor.name != nullptr ? tensor.name : "";
    return "tensor " + zun_nn_refusal::named(name) + " is an output of the operation but carries data (" +
           std::to_string(tensor.data.dataSize) +
           " bytes), which the compile would drop: the operation computes it; give it no data (NONE storage, or "
           "RAW with 0 bytes)";
}

// Refuses the operation, before anything reaches the graph, when one of its
// tensors cannot be taken as given (see tensor_fault). `op_inputs` tells
// that the tensors are the operation's inputs, where its weights are. True
// when refused.
bool refuse_tensors(const BremAdaptor_OpConfig_t& op, const BremAdaptor_Tensor_t* tensors, int32_t count,
                    bool op_inputs) {
    for (int32_t i = 0; tensors != nullptr && i < count; ++i) {
        std::string fault = tensor_fault(tensors[i], op_inputs && is_weight(op, i));
        if (fault.empty() && op_inputs) {
            fault = bias_scale_fault(op, i);
        }
        if (!fault.empty()) {
            brem_adaptor_op_handler::refuse(op, fault);
            return true;
        }
    }
    return false;
}

// An operation's tensors: those refuse_tensors() refuses, and outputs that
// carry data. True when refused.
bool refuse_tensors(const BremAdaptor_OpConfig_t& op) {
    if (refuse_tensors(op, op.inputs, op.numOfInputs, true) ||
        refuse_tensors(op, op.outputs, op.numOfOutputs, false)) {
        return true;
    }
    for (int32_t j = 0; op.outputs != nullptr && j < op.numOfOutputs; ++j) {
        const std::string fault = computed_output_fault(op.outputs[j]);
        if (!fault.empty()) {
            brem_adaptor_op_handler::refuse(op, fault);
            return true;
        }
    }
    return false;
}

constexpr int32_t kNodeError = BREM_ADAPTOR_ERROR_NODE;
constexpr int32_t kEdgeError = BREM_ADAPTOR_ERROR_EDGE;

// The pending connections of one host tensor id, with the host records
// behind the ports, which generate compares. A record is null where none was
// given, and for a consumer whose record equalled the producer's when it was
// recorded: most consumers agree, and per-channel records are long.
struct per_tensor_edges {
    zun_nn_port* producer = nullptr;
    std::vector<zun_nn_port*> consumers;
    std::unique_ptr<const brem_adaptor_tensor_record> producer_record;
    std::vector<std::unique_ptr<const brem_adaptor_tensor_record>> consumer_records;  // one per consumer
    // The host operation that gave a constant or graph input producing the
    // id (an INPUT operation, or the reader a constant came with); empty for
    // an operation's output, whose node carries the operation's name.
    std::string given_at;
};

using tensor_edge_map = std::map<uint32_t, per_tensor_edges>;

// A graph output as an OUTPUT operation named it.
struct graph_output {
    uint32_t id = 0;
    std::string name;       // the tensor's
    std::string operation;  // the OUTPUT operation's
};

struct graph_outputs {
    std::map<uint32_t, graph_output> by_id;
    std::map<std::string, graph_output> by_name;
};

// Process-wide state, created on first use and destroyed at unload. The
// registry owns every graph handed to the host until deinit, so a handle can
// be checked before it is dereferenced, and graphs the host never released are
// still freed at unload.
struct adaptor_state {
    std::map<const void*, std::unique_ptr<zun_nn_graph>> mGraphs;
    std::map<zun_nn_graph*, tensor_edge_map> mGraphToEdges;
    // Graphs handed to the compiler: it edits them in place and deletes
    // nodes, so their recorded ports may point at freed memory.
    std::set<const zun_nn_graph*> mCompiled;
    // Operations add_node refused after they had put nodes in the graph:
    // what they left is a fragment no compile should start from.
    std::map<const zun_nn_graph*, std::vector<std::string>> mRefused;
    // Graphs a generate connected whole. Nothing can be added afterwards, so
    // a repeated generate that fails (on the edges it connected before)
    // does not undo it.
    std::set<const zun_nn_graph*> mGenerated;
    // The graph outputs OUTPUT operations named, by id and by tensor name.
    std::map<const zun_nn_graph*, graph_outputs> mOutputs;
};

adaptor_state& state() {
    static adaptor_state instance;
    return instance;
}

zun_nn_factory* factory() {
    static zun_nn_factory* const instance = zun_nn_factory::get();
    return instance;
}

struct adaptor_node_row {
    BremAdaptor_OpType_t code;
    adaptor_node_handles handles;
};

using core = brem_adaptor_to_zun;

// Host op-type code -> (validate, handle); ascending by code.
constexpr adaptor_node_row kAdaptorNodeRows[] = {
    {BREM_ADAPTOR_OP_INPUT, {core::validate_input, core::handle_input}},
    {BREM_ADAPTOR_OP_OUTPUT, {core::validate_output, core::handle_output}},
    {BREM_ADAPTOR_OP_ARGMAX, {core::validate_arg_max_min, core::handle_arg_max_min}},
    {BREM_ADAPTOR_OP_ARGMIN, {core::validate_arg_max_min, core::handle_arg_max_min}},
    {BREM_ADAPTOR_OP_BATCHNORM, {core::validate_batchnorm, core::handle_batchnorm}},
    {BREM_ADAPTOR_OP_CAST, {core::validate_cast, core::handle_cast}},
    {BREM_ADAPTOR_OP_CONCAT, {core::validate_concat, core::handle_concat}},
    {BREM_ADAPTOR_OP_CONV2D, {core::validate_conv, core::handle_conv}},
    {BREM_ADAPTOR_OP_CONVERT, {core::validate_convert, core::handle_convert}},
    {BREM_ADAPTOR_OP_DEPTHWISE_CONV2D, {core::validate_conv, core::handle_conv}},
    {BREM_ADAPTOR_OP_ADD, {core::validate_elementwise, core::handle_elementwise}},
    {BREM_ADAPTOR_OP_DIVIDE, {core::validate_elementwise, core::handle_elementwise}},
    {BREM_ADAPTOR_OP_EXP, {core::validate_elementwise, core::handle_elementwise}},
    {BREM_ADAPTOR_OP_LOG, {core::validate_elementwise, core::handle_elementwise}},
    {BREM_ADAPTOR_OP_MAXIMUM, {core::validate_elementwise, core::handle_elementwise}},
    {BREM_ADAPTOR_OP_MINIMUM, {core::validate_elementwise, core::handle_elementwise}},
    {BREM_ADAPTOR_OP_MULTIPLY, {core::validate_elementwise, core::handle_elementwise}},
    {BREM_ADAPTOR_OP_SQRT, {core::validate_elementwise, core::handle_elementwise}},
    {BREM_ADAPTOR_OP_SUBTRACT, {core::validate_elementwise, core::handle_elementwise}},
    {BREM_ADAPTOR_OP_FULLY_CONNECTED, {core::validate_fully_connected, core::handle_fully_connected}},
    {BREM_ADAPTOR_OP_GATHER, {core::validate_gather, core::handle_gather}},
    {BREM_ADAPTOR_OP_GELU, {core::validate_gelu, core::handle_gelu}},
    {BREM_ADAPTOR_OP_HARD_SWISH, {core::validate_activation, core::handle_activation}},
    {BREM_ADAPTOR_OP_LOG_SOFTMAX, {core::validate_softmax, core::handle_softmax}},
    {BREM_ADAPTOR_OP_MATMUL, {core::validate_matmul, core::handle_matmul}},
    {BREM_ADAPTOR_OP_PAD, {core::validate_pad, core::handle_pad}},
    {BREM_ADAPTOR_OP_AVG_POOL, {core::validate_pool, core::handle_pool}},
    {BREM_ADAPTOR_OP_MAX_POOL, {core::validate_pool, core::handle_pool}},
    {BREM_ADAPTOR_OP_PRELU, {core::validate_activation, core::handle_activation}},
    {BREM_ADAPTOR_OP_REDUCE_2, {core::validate_reduce, core::handle_reduce}},
    {BREM_ADAPTOR_OP_REDUCE_0, {core::validate_reduce, core::handle_reduce}},
    {BREM_ADAPTOR_OP_REDUCE_4, {core::validate_reduce, core::handle_reduce}},
    {BREM_ADAPTOR_OP_REDUCE_1, {core::validate_reduce, core::handle_reduce}},
    {BREM_ADAPTOR_OP_REDUCE_SUM, {core::validate_reduce, core::handle_reduce}},
    {BREM_ADAPTOR_OP_RELU, {core::validate_activation, core::handle_activation}},
    {BREM_ADAPTOR_OP_CLIP, {core::validate_activation, core::handle_activation}},
    {BREM_ADAPTOR_OP_RESHAPE, {core::validate_reshape, core::handle_reshape}},
    {BREM_ADAPTOR_OP_RESIZE, {core::validate_resize, core::handle_resize}},
    {BREM_ADAPTOR_OP_RESIZE_BILINEAR, {core::validate_resize, core::handle_resize}},
    {BREM_ADAPTOR_OP_RESIZE_3, {core::validate_resize, core::handle_resize}},
    {BREM_ADAPTOR_OP_SIGMOID, {core::validate_activation, core::handle_activation}},
    {BREM_ADAPTOR_OP_SOFTMAX, {core::validate_softmax, core::handle_softmax}},
    {BREM_ADAPTOR_OP_STRIDED_SLICE, {core::validate_strided_slice, core::handle_strided_slice}},
    {BREM_ADAPTOR_OP_TANH, {core::validate_activation, core::handle_activation}},
    {BREM_ADAPTOR_OP_TRANSPOSE, {core::validate_transpose, core::handle_transpose}},
    {BREM_ADAPTOR_OP_TRANSPOSE_CONV2D, {core::validate_convtranspose, core::handle_convtranspose}},
};
static_assert(sizeof(kAdaptorNodeRows) / sizeof(kAdaptorNodeRows[0]) == BREM_ADAPTOR_SUPPORTED_OP_COUNT,
              "one row per supported host op type");

// The dispatch table, built once from the rows above and never changed.
const std::map<BremAdaptor_OpType_t, adaptor_node_handles>& adaptor_node_lookup() {
    static const std::map<BremAdaptor_OpType_t, adaptor_node_handles> table = [] {
        std::map<BremAdaptor_OpType_t, adaptor_node_handles> rows;
        for (const adaptor_node_row& row : kAdaptorNodeRows) {
            rows.emplace(row.code, row.handles);
        }
        return rows;
    }();
    return table;
}

const adaptor_node_handles* find_handles(BremAdaptor_OpType_t op_type) {
    const auto& table = adaptor_node_lookup();
    auto found = table.find(op_type);
    if (found == table.end()) {
        BREM_ADAPTOR_REPORT("op type %u is not in the adaptor node table", op_type);
        return nullptr;
    }
    return &found->second;
}

// The name of the node that owns a recorded port.
std::string owner_name(const zun_nn_port* port) {
    const zun_nn_node* owner = port != nullptr ? port->owner() : nullptr;
    return owner != nullptr ? owner->name() : "";
}

std::string as_given(const std::string& name) { return name; }

// The owner of a port as a message names it: a graph input or output node
// is named after its tensor, so the host operation that made it is named
// instead. Each name passes through `shown` (zun_nn_refusal::named in a
// rule).
std::string host_name(const zun_nn_port* port, std::string (*shown)(const std::string&) = as_given) {
    const std::string name = owner_name(port);
    const zun_nn_node* owner = port != nullptr ? port->owner() : nullptr;
    if (owner == nullptr || owner->host_name().empty()) {
        return shown(name);
    }
    const char* end = owner->type() == INPUT_NODE ? " (the graph input " : " (the graph output ";
    return shown(owner->host_name()) + end + shown(name) + ")";
}

// The refusal line on the node at one end of an unconnected tensor.
void refuse_port_owner(const zun_nn_port* port, const std::string& rule) {
    const zun_nn_node* owner = port != nullptr ? port->owner() : nullptr;
    if (owner != nullptr) {
        zun_nn_refusal::log(*owner, rule);
    }
}

// Records which host operation gave the constant or graph input that
// produces the id.
void note_given_at(zun_nn_graph* graph, uint32_t id, const char* operation) {
    auto edges = state().mGraphToEdges.find(graph);
    if (edges == state().mGraphToEdges.end() || operation == nullptr) {
        return;
    }
    auto pending = edges->second.find(id);
    if (pending != edges->second.end()) {
        pending->second.given_at = operation;
    }
}

// Refuses the operation when the id of `tensor`, which it was to produce (an
// output, or a constant it carries the data of), already has a producer: an
// id has one producer, so a constant read by several operations is given
// once. True when refused. The tensor's and the first producer's names may
// be shortened in the line; the refused node's name and the remedy are not.
bool refuse_second_producer(zun_nn_graph* graph, const BremAdaptor_OpConfig_t& op, const BremAdaptor_Tensor_t& tensor) {
    auto edges = state().mGraphToEdges.find(graph);
    if (edges == state().mGraphToEdges.end()) {
        return false;
    }
    auto pending = edges->second.find(tensor.id);
    if (pending == edges->second.end() || pending->second.producer == nullptr) {
        return false;
    }
    const per_tensor_edges& first = pending->second;
    const std::string producer = first.given_at.empty() ? owner_name(first.producer) : first.given_at;
    const std::string rule = "tensor " + zun_nn_refusal::named(tensor.name != nullptr ? tensor.name : "") + " (id " +
                             std::to_string(tensor.id) + ") is already produced by node " +
                             zun_nn_refusal::named(producer) +
                             "; give a constant's data once (through an INPUT operation, or at its first reader) "
                             "and name the id without data at every other reader";
    zun_nn_refusal::log(op.name != nullptr ? op.name : "", brem_adaptor_op_handler::op_name(op), rule);
    return true;
}

// Names the tensor id that has a reader but no producer, or a producer but
// no reader, and the operations on its other end. A reader that gave the
// tensor as RAW storage without bytes may have meant a constant: RAW with 0
// bytes is no data, so the message says so.
void report_unconnected(uint32_t id, const per_tensor_edges& pending) {
    if (pending.producer == nullptr) {
        std::string readers;
        bool raw_without_bytes = false;
        for (size_t c = 0; c < pending.consumers.size(); ++c) {
            readers += (readers.empty() ? "" : ", ") + host_name(pending.consumers[c]);
            const brem_adaptor_tensor_record* record =
                c < pending.consumer_records.size() ? pending.consumer_records[c].get() : nullptr;
            raw_without_bytes = raw_without_bytes || (record != nullptr && record->raw_without_bytes());
        }
        if (raw_without_bytes) {
            BREM_ADAPTOR_REPORT("tensor id %u is read by %s but no operation produces it; it was given as RAW with 0 "
                                "bytes, which is no data: a constant needs its bytes and their size",
                                id, readers.c_str());
        } else {
            BREM_ADAPTOR_REPORT("tensor id %u is read by %s but no operation produces it", id, readers.c_str());
        }
        refuse_port_owner(pending.consumers.empty() ? nullptr : pending.consumers.front(),
                          "its input (tensor id " + std::to_string(id) + ") is produced by no operation");
        return;
    }
    BREM_ADAPTOR_REPORT("tensor id %u is produced by %s but no operation reads it; give it to an output operation",
                        id, host_name(pending.producer).c_str());
    refuse_port_owner(pending.producer, "its output (tensor id " + std::to_string(id) +
                                            ") is read by no operation; give it to an output operation");
}

// Nodes on a cycle, in order along it (each feeds the next, the last feeds
// the first); empty when the graph has none. Kahn's walk from the nodes
// without producers removes every node a cycle does not hold up; the same
// walk backwards from the nodes without consumers then removes those that
// merely hang below a cycle. Each node left feeds another one left, so
// following the first of them from any of them must come back round.
std::vector<const zun_nn_node*> find_cycle(const zun_nn_graph& graph) {
    zun_nn_node_list nodes;
    graph.get_all_nodes(nodes);
    std::map<const zun_nn_node*, size_t> index;
    for (size_t i = 0; i < nodes.size(); ++i) {
        index.emplace(nodes[i], i);
    }
    std::vector<std::vector<size_t>> children(nodes.size());
    std::vector<std::vector<size_t>> parents(nodes.size());
    for (size_t i = 0; i < nodes.size(); ++i) {
        zun_nn_node_list found;
        nodes[i]->get_children(found);
        for (const zun_nn_node* child : found) {
            auto at = index.find(child);
            if (at != index.end()) {
                children[i].push_back(at->second);
                parents[at->second].push_back(i);
            }
        }
    }
    std::vector<bool> removed(nodes.size(), false);
    auto peel = [&](const std::vector<std::vector<size_t>>& into, const std::vector<std::vector<size_t>>& out_of) {
        std::vector<size_t> waiting(nodes.size(), 0);
        std::vector<size_t> ready;
        for (size_t i = 0; i < nodes.size(); ++i) {
            for (size_t from : into[i]) {
                waiting[i] += removed[from] ? 0 : 1;
            }
            if (!removed[i] && waiting[i] == 0) {
                ready.push_back(i);
            }
        }
        while (!ready.empty()) {
            const size_t i = ready.back();
            ready.pop_back();
            removed[i] = true;
            for (size_t next : out_of[i]) {
                if (!removed[next] && --waiting[next] == 0) {
                    ready.push_back(next);
                }
            }
        }
    };
    peel(parents, children);
    peel(children, parents);
    auto first_left = std::find(removed.begin(), removed.end(), false);
    if (first_left == removed.end()) {
        return {};
    }
    std::vector<size_t> walk;
    std::vector<size_t> position(nodes.size(), nodes.size());
    size_t at = static_cast<size_t>(first_left - removed.begin());
    while (position[at] == nodes.size()) {
        position[at] = walk.size();
        walk.push_back(at);
        at = *std::find_if(children[at].begin(), children[at].end(), [&](size_t c) { return !removed[c]; });
    }
    std::vector<const zun_nn_node*> cycle;
    for (size_t k = position[at]; k < walk.size(); ++k) {
        cycle.push_back(nodes[walk[k]]);
    }
    return cycle;
}

// Refuses a graph whose nodes feed themselves, through others or directly:
// such a node can never run, and shape inference would stop on it without
// a name. True when refused.
bool refuse_cycle(const zun_nn_graph& graph) {
    const std::vector<const zun_nn_node*> cycle = find_cycle(graph);
    if (cycle.empty()) {
        return false;
    }
    // A few names are enough to find the loop; the count says how long it
    // is. The line names the refused node already: the path calls it "it",
    // and the others are shortened as the line would shorten one name, so
    // that the rule's end stands beside names of any length (host names hold
    // blanks, which the line's own shortening keeps).
    constexpr size_t kNamed = 4;
    std::string path = "it -> ";
    for (size_t k = 1; k < cycle.size() && k < kNamed; ++k) {
        path += zun_nn_refusal::shorten(zun_nn_log_text::printable(cycle[k]->name()), zun_nn_refusal::kShortestName) +
                " -> ";
    }
    path += cycle.size() > kNamed ? "... -> it" : "it";
    const size_t n = cycle.size();
    zun_nn_refusal::log(*cycle.front(), "its output comes back to its input through a cycle of " + std::to_string(n) +
                                            (n == 1 ? " node: " : " nodes: ") + path +
                                            "; every node must be computable from the inputs and constants");
    return true;
}

// The refusal line of every operation built without a tensor on an output
// port: no later step could write its result anywhere.
void refuse_missing_outputs(const zun_nn_graph& graph) {
    zun_nn_node_list nodes;
    graph.get_all_nodes(nodes);
    for (const zun_nn_node* node : nodes) {
        for (int i = 0; node != nullptr && i < node->port_count(ZUN_NN_PORT_OUTPUT); ++i) {
            const zun_nn_port* port = node->get_port(ZUN_NN_PORT_OUTPUT, i);
            if (port != nullptr && port->tensor() == nullptr && !port->optional()) {
                zun_nn_refusal::log(*node, "no tensor given for output " + std::to_string(i) +
                                               "; an operation names every tensor it writes");
            }
        }
    }
}

// Refuses consumer c of the id when its host record describes another tensor
// than the producer's: only the producer's record reaches the graph, so the
// consumer's would be dropped without a word. True when refused.
bool refuse_disagreeing_record(uint32_t id, const per_tensor_edges& pending, size_t c) {
    const brem_adaptor_tensor_record* consumer =
        c < pending.consumer_records.size() ? pending.consumer_records[c].get() : nullptr;
    if (consumer == nullptr || pending.producer_record == nullptr) {
        return false;
    }
    const brem_adaptor_tensor_record::difference found = pending.producer_record->compare(*consumer);
    if (found.field.empty()) {
        return false;
    }
    const std::string producer = host_name(pending.producer);
    const std::string reader = owner_name(pending.consumers[c]);
    BREM_ADAPTOR_REPORT("tensor id %u: node %s writes %s %s but node %s reads %s %s", id, producer.c_str(),
                        found.field.c_str(), found.mine.c_str(), reader.c_str(), found.field.c_str(),
                        found.theirs.c_str());
    const std::string rule = "tensor id " + std::to_string(id) + " is written by node " +
                             host_name(pending.producer, zun_nn_refusal::named) + " with " + found.field + " " +
                             found.mine + " but read here with " + found.theirs +
                             "; every record of a tensor must agree";
    const zun_nn_node* owner = pending.consumers[c]->owner();
    if (owner != nullptr) {
        zun_nn_refusal::log(*owner, rule);
    } else {
        zun_nn_refusal::log(reader, NOP, rule);
    }
    return true;
}

// Refuses the producer of a computed tensor (a graph input or an
// operation's output) whose record holds one encoding per channel: every
// layer reads and writes its data on one scale, so all channels would be
// read on one of them. Only constants take per-channel encodings. True when
// refused.
bool refuse_per_channel_data(const per_tensor_edges& pending) {
    const zun_nn_tensor* tensor = pending.producer != nullptr ? pending.producer->tensor() : nullptr;
    const zun_nn_node* owner = pending.producer != nullptr ? pending.producer->owner() : nullptr;
    if (tensor == nullptr || owner == nullptr || tensor->is_const() || !tensor->quantization().per_channel) {
        return false;
    }
    const zun_nn_quant& record = tensor->quantization();
    zun_nn_refusal::log(*owner, "tensor " + zun_nn_refusal::named(tensor->name()) + " is data with " +
                                    std::to_string(record.channel_encodings.size()) +
                                    " encodings along dimension " + std::to_string(record.axis) +
                                    ", but a layer reads and writes data on one encoding; only a constant takes one "
                                    "per channel: give it one per-tensor encoding");
    return true;
}

// A tensor no port holds yet belongs to whoever made it.
void discard_tensor(zun_nn_tensor* tensor) {
    if (tensor != nullptr && tensor->ref_count() == 0) {
        tensor->destroy_and_delete();
    }
}

// Copies the host's constant bytes into the tensor's own storage. The byte
// count is compared before anything is allocated, so a tiny record cannot ask
// for a huge block.
int32_t fill_tensor_data(zun_nn_tensor* tensor, const BremAdaptor_Tensor_t& host, const void* source,
                         uint32_t byte_count) {
    const uint64_t expected =
        static_cast<uint64_t>(tensor->num_elements()) * brem_adaptor_helper::get_byte_width(tensor->get_data_type());
    if (expected != byte_count) {
        BREM_ADAPTOR_REPORT("zun tensor data size mismatch, tensor name: %s!", host.name);
        // An unknown type has no element width, so no byte count matches it.
        if (brem_adaptor_helper::get_byte_width(tensor->get_data_type()) == 0) {
            BREM_ADAPTOR_REPORT("unknown data type 0x%x of tensor %s: give one of the BREM_ADAPTOR_DATATYPE_* codes",
                                static_cast<unsigned>(host.dataType), host.name);
        }
        return BREM_ADAPTOR_ERROR_INVALID_ARGUMENT;
    }
    if (tensor->alloc_storage() != ZUN_NN_SUCCESS || tensor->storage().data == nullptr) {
        BREM_ADAPTOR_REPORT("zun tensor allocate storage fail, tensor name: %s!", host.name);
        return BREM_ADAPTOR_ERROR_INVALID_ARGUMENT;
    }
    zun_nn_tensor_storage& storage = tensor->storage();
    if (storage.byte_size != byte_count) {
        BREM_ADAPTOR_REPORT("zun tensor data size mismatch, tensor name: %s!", host.name);
        return BREM_ADAPTOR_ERROR_INVALID_ARGUMENT;
    }
    std::memcpy(storage.data + storage.byte_offset, source, byte_count);
    return BREM_ADAPTOR_SUCCESS;
}

} // namespace

// ---------------------------------------------------------------------------
// Graphs

zun_nn_graph* brem_adaptor_to_zun::init(const std::string& name) {
    zun_nn_factory* f = factory();
    zun_nn_graph* graph = f != nullptr ? f->create_graph(name) : nullptr;
    if (graph == nullptr) {
        BREM_ADAPTOR_REPORT("Failed to create graph! model name: %s!", name);
        return nullptr;
    }
    state().mGraphs.emplace(graph, std::unique_ptr<zun_nn_graph>(graph));
    return graph;
}

int32_t brem_adaptor_to_zun::deinit(zun_nn_graph* graph) {
    adaptor_state& s = state();
    auto found = s.mGraphs.find(graph);
    // Only graphs made by init are deleted here; anything else is not ours.
    if (graph == nullptr || found == s.mGraphs.end()) {
        BREM_ADAPTOR_REPORT("the graph is null!");
        return BREM_ADAPTOR_ERROR_NO_COMPILER_DELETE;
    }
    s.mGraphToEdges.erase(graph);
    s.mCompiled.erase(graph);
    s.mRefused.erase(graph);
    s.mGenerated.erase(graph);
    s.mOutputs.erase(graph);
    s.mGraphs.erase(found);
    return BREM_ADAPTOR_SUCCESS;
}

zun_nn_graph* brem_adaptor_to_zun::find_graph(const void* handle) {
    const auto& graphs = state().mGraphs;
    auto found = graphs.find(handle);
    if (handle == nullptr || found == graphs.end()) {
        BREM_ADAPTOR_REPORT("Graph handle is empty");
        return nullptr;
    }
    return found->second.get();
}

// ---------------------------------------------------------------------------
// Dispatch

bool brem_adaptor_to_zun::produced_by_constant(const zun_nn_graph* graph, uint32_t id) {
    auto edges = state().mGraphToEdges.find(const_cast<zun_nn_graph*>(graph));
    if (edges == state().mGraphToEdges.end()) {
        return false;
    }
    auto pending = edges->second.find(id);
    if (pending == edges->second.end() || pending->second.producer == nullptr) {
        return false;
    }
    const zun_nn_node* owner = pending->second.producer->owner();
    return owner != nullptr && owner->type() == CONSTANT_NODE;
}

int32_t brem_adaptor_to_zun::valid_node(const BremAdaptor_OpConfig_t* op) {
    const adaptor_node_handles* handles = find_handles(op->opType);
    if (handles == nullptr) {
        BREM_ADAPTOR_REPORT("validate node failed, unknown op type: %u", op->opType);
        return kNodeError;
    }
    return handles->validate(op);
}

int32_t brem_adaptor_to_zun::add_node(zun_nn_graph* graph, const BremAdaptor_OpConfig_t* op) {
    const adaptor_node_handles* handles = find_handles(op->opType);
    if (handles == nullptr) {
        BREM_ADAPTOR_REPORT("add node failed, unknown op type: %u", op->opType);
        return kNodeError;
    }
    const unsigned before = graph->get_node_count(ZUN_NN_ANY_NODE_TYPE, ZUN_NN_ANY_OP);
    zun_nn_node* node = handles->handle(graph, op);
    if (node == nullptr) {
        BREM_ADAPTOR_REPORT("create zun node failed for op %s, node name: %s!", op_name(*op).c_str(), op->name);
        if (graph->get_node_count(ZUN_NN_ANY_NODE_TYPE, ZUN_NN_ANY_OP) != before) {
            state().mRefused[graph].push_back(op->name);
        }
        return kNodeError;
    }
    // A refusal after the node was built leaves it in the graph: generate
    // must not compile a graph that holds it.
    const int32_t checked = brem_adaptor_axis_check::check(*op, *node);
    if (checked != BREM_ADAPTOR_SUCCESS) {
        state().mRefused[graph].push_back(op->name);
    }
    return checked;
}

brem_adaptor_to_zun::any_func brem_adaptor_to_zun::get_func_handle(BremAdaptor_OpType_t op_type, int32_t kind) {
    if (kind != VALID && kind != PARSE) {
        BREM_ADAPTOR_REPORT("Error functoon type. the function type can only be VALID or PARSE.");
        return nullptr;
    }
    const adaptor_node_handles* handles = find_handles(op_type);
    if (handles == nullptr) {
        return nullptr;
    }
    return kind == VALID ? reinterpret_cast<any_func>(handles->validate)
                         : reinterpret_cast<any_func>(handles->handle);
}

std::vector<int32_t> brem_adaptor_to_zun::get_supported_ops() {
    std::vector<int32_t> codes;
    for (const auto& row : adaptor_node_lookup()) {
        codes.push_back(static_cast<int32_t>(row.first));
    }
    return codes;
}

// ---------------------------------------------------------------------------
// Nodes, tensors and pending edges

zun_nn_node* brem_adaptor_to_zun::create_zun_node(zun_nn_graph* graph, zun_nn_node_type node_type,
                                                  zun_nn_op_type op_type, const std::string& name, int inputs,
                                                  int outputs) {
    const unsigned n = graph->get_node_count(ZUN_NN_ANY_NODE_TYPE, ZUN_NN_ANY_OP);
    zun_nn_node* node = factory()->create_node(node_type, op_type, inputs, outputs);
    if (node == nullptr) {
        BREM_ADAPTOR_REPORT("zun node is empty");
        return nullptr;
    }
    if (graph->add_node(node) != ZUN_NN_SUCCESS) {
        BREM_ADAPTOR_REPORT("graph add node fail");
        delete node;
        return nullptr;
    }
    node->name() = name;
    node->id() = static_cast<int32_t>(n);
    factory()->add_reserve_id(n);
    return node;
}

zun_nn_tensor* brem_adaptor_to_zun::create_zun_tensor(const BremAdaptor_Tensor_t& host, bool weight) {
    const zun_nn_data_type type = brem_adaptor_helper::to_zun_dt(host.dataType);
    zun_nn_tensor_shape shape;
    zun_nn_quant quant;
    const int32_t shape_status = brem_adaptor_helper::to_zun_shape(host.shape, shape);
    const int32_t quant_status = brem_adaptor_helper::to_zun_quant(type, host.quantizeParams, quant, weight);
    if (shape_status != BREM_ADAPTOR_SUCCESS || quant_status != BREM_ADAPTOR_SUCCESS) {
        BREM_ADAPTOR_REPORT("adaptor tensor conversion failed, tensor name: %s!", host.name);
        return nullptr;
    }
    zun_nn_tensor* tensor = factory()->create_tensor(host.name, type, shape, quant);
    if (tensor == nullptr) {
        BREM_ADAPTOR_REPORT("zun node is empty, tensor name: %s!", host.name);
        return nullptr;
    }
    tensor->valid_shape() = true;
    tensor->id() = host.id;
    factory()->add_reserve_id(host.id);
    if (brem_adaptor_helper::to_zun_layout(host.data.layout, tensor->rank(), tensor->storage().layout) !=
        BREM_ADAPTOR_SUCCESS) {
        BREM_ADAPTOR_REPORT("adaptor layout to zun layout fail, tensor name: %s!", host.name);
        discard_tensor(tensor);
        return nullptr;
    }
    uint32_t byte_count = 0;
    const void* source =
        brem_adaptor_helper::to_zun_data(brem_adaptor_helper::get_byte_width(type), host.data, byte_count);
    if (byte_count == 0) {
        return tensor;
    }
    if (source == nullptr || fill_tensor_data(tensor, host, source, byte_count) != BREM_ADAPTOR_SUCCESS) {
        discard_tensor(tensor);
        return nullptr;
    }
    return tensor;
}

int32_t brem_adaptor_to_zun::add_edges(zun_nn_graph* graph, uint32_t tensor_id, zun_nn_port* port,
                                       const BremAdaptor_Tensor_t* host) {
    per_tensor_edges& edges = state().mGraphToEdges[graph][tensor_id];
    std::unique_ptr<const brem_adaptor_tensor_record> record;
    if (host != nullptr) {
        record = std::make_unique<const brem_adaptor_tensor_record>(*host);
    }
    if (port->type() == ZUN_NN_PORT_OUTPUT) {
        if (edges.producer != nullptr) {
            BREM_ADAPTOR_REPORT("the edge from port is empty");
            return kNodeError;
        }
        edges.producer = port;
        edges.producer_record = std::move(record);
    } else {
        if (record != nullptr && edges.producer_record != nullptr && edges.producer_record->same_as(*record)) {
            record.reset();
        }
        edges.consumers.push_back(port);
        edges.consumer_records.push_back(std::move(record));
    }
    return BREM_ADAPTOR_SUCCESS;
}

int32_t brem_adaptor_to_zun::setup_input_edge(zun_nn_graph* graph, zun_nn_node* node, uint32_t tensor_id, int i,
                                              const BremAdaptor_Tensor_t* host) {
    zun_nn_port* port = node->get_port(ZUN_NN_PORT_INPUT, i);
    if (port == nullptr) {
        BREM_ADAPTOR_REPORT("get input port failed, node name: %s!", node->name());
        const int ports = node->port_count(ZUN_NN_PORT_INPUT);
        zun_nn_refusal::log(*node, "input " + std::to_string(i) + " (tensor " +
                                       std::string(host != nullptr && host->name != nullptr ? host->name : "") +
                                       ") has no port: a " + zun_nn_refusal::role_name(*node) + " reads " +
                                       std::to_string(ports) + (ports == 1 ? " input" : " inputs"));
        return kNodeError;
    }
    return add_edges(graph, tensor_id, port, host);
}

int32_t brem_adaptor_to_zun::setup_output_tensor(zun_nn_graph* graph, zun_nn_node* node, zun_nn_tensor* tensor,
                                                 int i, const BremAdaptor_Tensor_t* host) {
    zun_nn_port* port = node->get_port(ZUN_NN_PORT_OUTPUT, i);
    if (port == nullptr) {
        BREM_ADAPTOR_REPORT("zun tensor allocate storage fail, node name: %s!", node->name());
        return kNodeError;
    }
    port->set_tensor(tensor);
    return add_edges(graph, tensor->id(), port, host);
}

zun_nn_node* brem_adaptor_to_zun::handle_common_node(zun_nn_graph* graph, const BremAdaptor_OpConfig_t* op,
                                                     zun_nn_node_type node_type, zun_nn_op_type op_type, int inputs,
                                                     int outputs) {
    if (refuse_tensors(*op)) {
        return nullptr;
    }
    zun_nn_node* node = create_zun_node(graph, node_type, op_type, op->name, inputs, outputs);
    if (node == nullptr) {
        BREM_ADAPTOR_REPORT("create zun node failed, adaptor node name: %s!", op->name);
        return nullptr;
    }
    node->host_op() = brem_adaptor_op_handler::op_name(*op);
    for (int32_t i = 0; i < op->numOfInputs; ++i) {
        if (op->inputs == nullptr) {
            BREM_ADAPTOR_REPORT("get input tensors failed, adaptor node name: %s!", op->name);
            return nullptr;
        }
        const BremAdaptor_Tensor_t& input = op->inputs[i];
        if (brem_adaptor_helper::is_constant(input)) {
            if (handle_io(graph, input, true, is_weight(*op, i)) == nullptr) {
                BREM_ADAPTOR_REPORT("zunNode is empty, adaptor node name: %s!", op->name);
                if (!refuse_second_producer(graph, *op, input)) {
                    refuse_tensor(*op, input);
                }
                return nullptr;
            }
            note_given_at(graph, input.id, op->name);
        }
        if (setup_input_edge(graph, node, input.id, i, &input) != BREM_ADAPTOR_SUCCESS) {
            BREM_ADAPTOR_REPORT("set input edge failed, adaptor node name: %s!", op->name);
            return nullptr;
        }
    }
    for (int32_t j = 0; j < op->numOfOutputs; ++j) {
        if (op->outputs == nullptr) {
            BREM_ADAPTOR_REPORT("get output tensors failed, adaptor node name: %s!", op->name);
            return nullptr;
        }
        zun_nn_tensor* tensor = create_zun_tensor(op->outputs[j]);
        if (tensor == nullptr) {
            BREM_ADAPTOR_REPORT("create zun tensor failed, adaptor node name: %s!", op->name);
            refuse_tensor(*op, op->outputs[j]);
            return nullptr;
        }
        if (setup_output_tensor(graph, node, tensor, j, &op->outputs[j]) != BREM_ADAPTOR_SUCCESS) {
            discard_tensor(tensor);
            BREM_ADAPTOR_REPORT("set output tensor failed, adaptor node name: %s!", op->name);
            refuse_second_producer(graph, *op, op->outputs[j]);
            return nullptr;
        }
    }
    return node;
}

zun_nn_node* brem_adaptor_to_zun::handle_io(zun_nn_graph* graph, const BremAdaptor_Tensor_t& tensor, bool as_input,
                                            bool weight) {
    const zun_nn_node_type type =
        as_input ? (brem_adaptor_helper::is_constant(tensor) ? CONSTANT_NODE : INPUT_NODE) : OUTPUT_NODE;
    zun_nn_node* node = create_zun_node(graph, type, NOP, tensor.name, 1, 1);
    if (node == nullptr) {
        BREM_ADAPTOR_REPORT("zun node is null, tensor name: %s!", tensor.name);
        return nullptr;
    }
    if (!as_input) {
        if (setup_input_edge(graph, node, tensor.id, 0, &tensor) != BREM_ADAPTOR_SUCCESS) {
            BREM_ADAPTOR_REPORT("setup input edge failed, tensor name: %s!", tensor.name);
            return nullptr;
        }
        return node;
    }
    zun_nn_tensor* zun_tensor = create_zun_tensor(tensor, weight);
    if (zun_tensor == nullptr) {
        BREM_ADAPTOR_REPORT("zun node is null, tensor name: %s!", tensor.name);
        return nullptr;
    }
    if (setup_output_tensor(graph, node, zun_tensor, 0, &tensor) != BREM_ADAPTOR_SUCCESS) {
        discard_tensor(zun_tensor);
        BREM_ADAPTOR_REPORT("setup input edge failed, tensor name: %s!", tensor.name);
        return nullptr;
    }
    return node;
}

// ---------------------------------------------------------------------------
// Generation

void brem_adaptor_to_zun::release_edges(zun_nn_graph* graph) {
    adaptor_state& s = state();
    s.mGraphToEdges.erase(graph);
    s.mCompiled.insert(graph);
}

int32_t brem_adaptor_to_zun::connect_edges(zun_nn_graph* graph) {
    adaptor_state& s = state();
    if (s.mCompiled.count(graph) != 0) {
        BREM_ADAPTOR_REPORT("the graph was compiled: the recorded edges can no longer be connected");
        return kEdgeError;
    }
    auto found = s.mGraphToEdges.find(graph);
    if (found == s.mGraphToEdges.end()) {
        BREM_ADAPTOR_REPORT("can't find edge in the zun graph map to edge");
        // No operation ever named a tensor: say so, not just that a map
        // lacks an entry.
        const unsigned nodes = graph->get_node_count(ZUN_NN_ANY_NODE_TYPE, ZUN_NN_ANY_OP);
        if (nodes == 0) {
            BREM_ADAPTOR_REPORT("graph %s has no operation, so there is nothing to connect: add its inputs, "
                                "operations and outputs with add_node before graph_generate",
                                graph->name().c_str());
        } else {
            BREM_ADAPTOR_REPORT("graph %s holds %u nodes but no operation named a tensor, so there is nothing to "
                                "connect: give each operation its input and output tensors",
                                graph->name().c_str(), nodes);
        }
        return kEdgeError;
    }
    // Ascending tensor id; the map itself stays as it is (connecting edges
    // never touches it, so it is walked in place rather than copied).
    const tensor_edge_map& edges = found->second;
    for (const auto& entry : edges) {
        const per_tensor_edges& pending = entry.second;
        if (pending.producer == nullptr || pending.consumers.empty()) {
            BREM_ADAPTOR_REPORT("the edge from port is empty or to port is empty");
            report_unconnected(entry.first, pending);
            return kEdgeError;
        }
        for (size_t c = 0; c < pending.consumers.size(); ++c) {
            zun_nn_port* consumer = pending.consumers[c];
            if (consumer == nullptr) {
                BREM_ADAPTOR_REPORT("the edge to port is empty");
                return kEdgeError;
            }
            if (refuse_disagreeing_record(entry.first, pending, c)) {
                return kEdgeError;
            }
            if (graph->add_edge(*pending.producer, *consumer) != ZUN_NN_SUCCESS) {
                BREM_ADAPTOR_REPORT("add edge fail");
                return kEdgeError;
            }
        }
        if (refuse_per_channel_data(pending)) {
            return kEdgeError;
        }
    }
    return BREM_ADAPTOR_SUCCESS;
}

void brem_adaptor_to_zun::set_graph_metadata(zun_nn_graph* graph) {
    graph->graph_source() = ZUN_NN_GRAPH_SOURCE_HOST;
    // A type that cannot be derived leaves the stored one (3: not generated).
    graph->update_graph_type();
}

int32_t brem_adaptor_to_zun::generate_zun(zun_nn_graph* graph) {
    adaptor_state& s = state();
    int32_t status = connect_edges(graph);
    if (status == BREM_ADAPTOR_SUCCESS && refuse_cycle(*graph)) {
        status = kEdgeError;
    }
    // A compiled graph is no longer the host's description: its type, its
    // source and the parsed file stay as the first generate left them.
    if (s.mCompiled.count(graph) != 0) {
        return status;
    }
    // The nodes of a refused operation stay in the graph; connected or not,
    // they are not the network the host described.
    auto refused = s.mRefused.find(graph);
    if (refused != s.mRefused.end()) {
        for (const std::string& name : refused->second) {
            BREM_ADAPTOR_REPORT("add_node refused node %s, and what it made stays in the graph: build the graph "
                                "again without it",
                                name);
        }
        status = kEdgeError;
    }
    set_graph_metadata(graph);
    // The parsed graph is part of what generate promises: a file that could
    // not be written (a name too long for the file system, a read-only
    // directory) is a failure, not a success with a log line.
    const int saved = graph->save(graph->name() + "_parsed.zun");
    if (status == BREM_ADAPTOR_SUCCESS && saved != ZUN_NN_SUCCESS) {
        refuse_missing_outputs(*graph);
        BREM_ADAPTOR_REPORT("cannot write the parsed graph %s_parsed.zun", graph->name().c_str());
        status = BREM_ADAPTOR_ERROR_COMPILE;
    }
    if (status == BREM_ADAPTOR_SUCCESS) {
        s.mGenerated.insert(graph);
    }
    return status;
}

bool brem_adaptor_to_zun::generated(const zun_nn_graph* graph) { return state().mGenerated.count(graph) != 0; }

// ---------------------------------------------------------------------------
// Graph inputs and outputs

namespace {

// Graph inputs and outputs take no property.
int32_t no_properties(const BremAdaptor_OpConfig_t& op) {
    const int32_t count = brem_adaptor_helper::property_count(op);
    if (count == 0) {
        return BREM_ADAPTOR_SUCCESS;
    }
    BREM_ADAPTOR_REPORT("invalid property number, node name: %s!", op.name);
    if (count > 0 && op.properties == nullptr) {
        brem_adaptor_op_handler::refuse_missing_properties(op);
    }
    return BREM_ADAPTOR_ERROR_INVALID_ARGUMENT;
}

}  // namespace

int32_t brem_adaptor_op_handler::validate_input(const BremAdaptor_OpConfig_t* op) {
    if (op->numOfInputs != 0) {
        BREM_ADAPTOR_REPORT("adaptor input node can't have input tensor, node name: %s!", op->name);
        return kNodeError;
    }
    return no_properties(*op);
}

int32_t brem_adaptor_op_handler::validate_output(const BremAdaptor_OpConfig_t* op) {
    if (op->numOfOutputs != 0) {
        BREM_ADAPTOR_REPORT("invalid adaptor inputs or outputs number, node name: %s!", op->name);
        return kNodeError;
    }
    return no_properties(*op);
}

namespace {

// The rule a graph output breaks when `outputs` already holds its id or its
// name; "" otherwise. A host reads each output once, by its name: one
// tensor listed twice, or two tensors of one name, leave it two entries it
// cannot tell apart.
std::string repeated_output_rule(const graph_outputs& outputs, const BremAdaptor_Tensor_t& tensor) {
    const auto named = zun_nn_refusal::named;
    const std::string name = tensor.name != nullptr ? tensor.name : "";
    const std::string given = "tensor " + named(name) + " (id " + std::to_string(tensor.id) + ")";
    auto same_id = outputs.by_id.find(tensor.id);
    if (same_id != outputs.by_id.end()) {
        return given + " is already a graph output, named by OUTPUT operation " + named(same_id->second.operation) +
               "; a graph output is named once: give each output tensor one OUTPUT entry";
    }
    auto same_name = outputs.by_name.find(name);
    if (same_name != outputs.by_name.end()) {
        return given + " has the name of graph output id " + std::to_string(same_name->second.id) +
               " (named by OUTPUT operation " + named(same_name->second.operation) +
               "); a host tells graph outputs apart by name: give each output tensor a name of its own";
    }
    return "";
}

// Refuses an OUTPUT operation that names a graph output again (see
// repeated_output_rule), among its own tensors or the graph's, before any
// node is built; otherwise records its outputs. True when refused.
bool refuse_repeated_outputs(zun_nn_graph* graph, const BremAdaptor_OpConfig_t& op, const BremAdaptor_Tensor_t* tensors,
                             int32_t count) {
    graph_outputs& named = state().mOutputs[graph];
    graph_outputs added;
    for (int32_t i = 0; i < count; ++i) {
        std::string rule = repeated_output_rule(named, tensors[i]);
        rule = rule.empty() ? repeated_output_rule(added, tensors[i]) : rule;
        if (!rule.empty()) {
            brem_adaptor_op_handler::refuse(op, rule);
            return true;
        }
        const graph_output entry{tensors[i].id, tensors[i].name != nullptr ? tensors[i].name : "",
                                 op.name != nullptr ? op.name : ""};
        added.by_id.emplace(entry.id, entry);
        added.by_name.emplace(entry.name, entry);
    }
    named.by_id.merge(added.by_id);
    named.by_name.merge(added.by_name);
    return false;
}

// One input, constant or output node per tensor; the last one made.
zun_nn_node* handle_io_list(zun_nn_graph* graph, const BremAdaptor_OpConfig_t* op, const BremAdaptor_Tensor_t* tensors,
                            int32_t count, bool as_input) {
    if (tensors == nullptr || count < 1) {
        if (tensors == nullptr) {
            BREM_ADAPTOR_REPORT(as_input ? "adaptor node outputs are empty, node name: %s!"
                                         : "adaptor node inputs are empty, node name: %s!",
                                op->name);
        }
        brem_adaptor_op_handler::refuse(*op, as_input ? "no output given; an INPUT operation declares the tensors "
                                                        "the network takes in"
                                                      : "no input given; an OUTPUT operation names the tensors the "
                                                        "network hands out");
        return nullptr;
    }
    if (refuse_tensors(*op, tensors, count, false) || (!as_input && refuse_repeated_outputs(graph, *op, tensors, count))) {
        return nullptr;
    }
    zun_nn_node* last = nullptr;
    for (int32_t i = 0; i < count; ++i) {
        last = brem_adaptor_to_zun::handle_io(graph, tensors[i], as_input);
        if (last == nullptr) {
            BREM_ADAPTOR_REPORT("zun node is null, tensor name: %s!", tensors[i].name);
            if (as_input) {
                refuse_second_producer(graph, *op, tensors[i]);
            }
            return nullptr;
        }
        if (as_input) {
            note_given_at(graph, tensors[i].id, op->name);
        }
        if (last->type() != CONSTANT_NODE && op->name != nullptr) {
            last->host_name() = op->name;
        }
    }
    return last;
}

} // namespace

zun_nn_node* brem_adaptor_op_handler::handle_input(zun_nn_graph* graph, const BremAdaptor_OpConfig_t* op) {
    return handle_io_list(graph, op, op->outputs, op->numOfOutputs, true);
}

zun_nn_node* brem_adaptor_op_handler::handle_output(zun_nn_graph* graph, const BremAdaptor_OpConfig_t* op) {
    return handle_io_list(graph, op, op->inputs, op->numOfInputs, false);
}
