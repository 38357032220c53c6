#include "transforms/accelerator/canonicalize/zun_nn_graph_transform_ixo_signed.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>

#include "compiler_interface/zun_nn_compiler_internal.h"
#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_graph_traverser_dftop.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_refusal.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "transforms/accelerator/zun_nn_accel_transform_util.h"
#include "transforms/generic/zun_nn_transform_helper.h"

namespace {

// One unsigned type and its signed counterpart. Subtracting the zero of the
// unsigned grid from the most significant stored byte moves every element
// by the same amount: q - 128 for UINT8, q - 8 for UINT4, the top bit
// flipped (q - 32768) for UINT16.
struct signed_row {
    zun_nn_data_type from;
    uint32_t bytes;
    uint8_t top_byte_step;
    int32_t offset_step;
    zun_nn_quant_type quant;
    bool constants_only;
};

constexpr signed_row kSignedRows[] = {
    {ZUN_NN_UINT8, 1, 128, 128, ZUN_NN_QUANT_TF8, false},
    {ZUN_NN_UINT4, 1, 8, 8, ZUN_NN_QUANT_TF4, true},
    {ZUN_NN_UINT16, 2, 128, 32768, ZUN_NN_QUANT_TF16, false},
};

// Types a constant or an activation keeps as they are.
constexpr zun_nn_data_type kSignedOrFloat[] = {ZUN_NN_FLOAT32, ZUN_NN_INT8,  ZUN_NN_INT16,
                                               ZUN_NN_INT32,   ZUN_NN_INT64, ZUN_NN_INT4};
// Types a graph input or output keeps as they are.
constexpr zun_nn_data_type kSignedIntegers[] = {ZUN_NN_INT8, ZUN_NN_INT16, ZUN_NN_INT32, ZUN_NN_INT64};

// Where a tensor sits: which types it keeps, whether its stored values
// convert (constants) and what a type without conversion is reported as.
struct tensor_end {
    const zun_nn_data_type* kept_begin;
    const zun_nn_data_type* kept_end;
    bool constant;
    const char* unsupported;
    const char* kept;  // the types kept there, as the refusal names them
};

constexpr const char* kSignedOrFloatText = "FLOAT32, signed integers, or UINT8 and UINT16 it converts";
constexpr const char* kSignedIntegersText = "signed integers, or UINT8 and UINT16 it converts";

constexpr tensor_end kConstantEnd = {std::begin(kSignedOrFloat), std::end(kSignedOrFloat), true,
                                     "unsupported data type for constant tensor on node: %s",
                                     "FLOAT32, signed integers, or UINT4, UINT8 and UINT16 it converts"};
constexpr tensor_end kActivationEnd = {std::begin(kSignedOrFloat), std::end(kSignedOrFloat), false,
                                       "unsupported data type for activation tensor on node: %s", kSignedOrFloatText};
constexpr tensor_end kInputEnd = {std::begin(kSignedIntegers), std::end(kSignedIntegers), false,
                                  "unsupported data type for output tensor on input node: %s", kSignedIntegersText};
constexpr tensor_end kOutputEnd = {std::begin(kSignedIntegers), std::end(kSignedIntegers), false,
                                   "unsupported data type for input tensor on output node: %s", kSignedIntegersText};

// The row converting `tensor` at `end`: null for a type kept as it is. 5
// without tensor; 2, logged with the node's name, for a type that is
// neither kept nor converted there (UINT4 converts in constants only).
int conversion_of(const zun_nn_node& node, const zun_nn_tensor* tensor, const tensor_end& end, const signed_row*& row) {
    row = nullptr;
    if (tensor == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const zun_nn_data_type type = tensor->get_data_type();
    if (std::find(end.kept_begin, end.kept_end, type) != end.kept_end) {
        return ZUN_NN_SUCCESS;
    }
    for (const signed_row& candidate : kSignedRows) {
        if (candidate.from == type && (end.constant || !candidate.constants_only)) {
            row = &candidate;
            return ZUN_NN_SUCCESS;
        }
    }
    zun_nn_logging::error(end.unsupported, node.name().c_str());
    zun_nn_refusal::log(node, "tensor " + tensor->name() + " is " + zun_nn_refusal::data_type_name(type) +
                                  ", and a fixed-point model takes " + end.kept + " there");
    return ZUN_NN_ERR_UNSUPPORTED;
}

// One encoding moved onto the signed grid: the same step, the offset one
// grid zero further on.
zun_nn_quant signed_encoding(const zun_nn_quant_tf& encoding, const signed_row& row) {
    const int64_t offset = static_cast<int64_t>(encoding.offset) + row.offset_step;
    return zun_nn_quant(row.quant, encoding.scale, zun_nn_accel_transform_util::saturate_int32(offset), true, false);
}

// A per-channel record keeps every channel, each moved like the per-tensor
// encoding (which a host may leave unset beside them).
zun_nn_quant signed_record(const zun_nn_quant& quant, const signed_row& row) {
    zun_nn_quant record = signed_encoding(quant.encoding, row);
    if (!quant.per_channel) {
        return record;
    }
    record.per_channel = true;
    record.axis = quant.axis;
    for (const zun_nn_quant_tf& channel : quant.channel_encodings) {
        record.channel_encodings.push_back(signed_encoding(channel, row).encoding);
    }
    return record;
}

void take_signed_record(zun_nn_tensor& tensor, const signed_row& row) {
    tensor.quantization() = signed_record(tensor.quantization(), row);
    tensor.set_data_type(tensor.quantization().get_data_type());
}

// Moves every stored element of a constant onto the signed grid; 5 without
// data or with a block shorter than the elements need.
int shift_stored_values(zun_nn_tensor& tensor, const signed_row& row) {
    zun_nn_tensor_storage& storage = tensor.storage();
    const uint64_t count = tensor.num_elements();
    if (storage.data == nullptr || count * row.bytes > storage.byte_size) {
        return ZUN_NN_ERR_INVALID;
    }
    uint8_t* element = storage.data + storage.byte_offset;
    for (uint64_t i = 0; i < count; ++i, element += row.bytes) {
        // Little-endian: the most significant byte comes last.
        element[row.bytes - 1] = static_cast<uint8_t>(element[row.bytes - 1] - row.top_byte_step);
    }
    return ZUN_NN_SUCCESS;
}

}  // namespace

zun_nn_graph_transform_ixo_signed::zun_nn_graph_transform_ixo_signed(zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "uint_to_int") {
    mInfo = "converting unsigned quantization to signed quantization";
}

int zun_nn_graph_transform_ixo_signed::transform(zun_nn_graph_base& graph, zun_nn_graph_matcher&, bool& changed) {
    if (compiler() == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    if (compiler()->get_compiling_option(IXO_TARGET_MODEL_TYPE) == 0) {
        return ZUN_NN_SUCCESS;
    }
    zun_nn_node_list outputs;
    int status = graph.get_output_nodes(outputs);
    for (zun_nn_node* output : outputs) {
        status |= output != nullptr ? handle_output(graph, *output, changed) : static_cast<int>(ZUN_NN_ERR_INVALID);
    }
    zun_nn_graph_traverser_dftop order(graph, ZUN_NN_TRAVERSE_OP | ZUN_NN_TRAVERSE_INPUT | ZUN_NN_TRAVERSE_CONSTANT);
    const int initialised = order.init();
    if (initialised != ZUN_NN_SUCCESS) {
        return status | initialised;
    }
    for (zun_nn_node* node : order) {
        if (node == nullptr) {
            return status | ZUN_NN_ERR_INVALID;
        }
        switch (node->type()) {
            case CONSTANT_NODE:
                status |= handle_constant(*node, changed);
                break;
            case OP_NODE:
                status |= handle_activation(*node, changed);
                break;
            case INPUT_NODE:
                status |= handle_input(graph, *node, changed);
                break;
            default:
                zun_nn_logging::error("unsupported op type for node: %s", node->name().c_str());
                status |= ZUN_NN_ERR_UNSUPPORTED;
                break;
        }
    }
    return status;
}

int handle_constant(zun_nn_node& node, bool& changed) {
    zun_nn_tensor* tensor = node.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    const signed_row* row = nullptr;
    ZUN_RETURN_IF_ERROR(conversion_of(node, tensor, kConstantEnd, row));
    if (row == nullptr) {
        return ZUN_NN_SUCCESS;
    }
    ZUN_RETURN_IF_ERROR(shift_stored_values(*tensor, *row));
    take_signed_record(*tensor, *row);
    changed = true;
    return ZUN_NN_SUCCESS;
}

int handle_activation(zun_nn_node& node, bool& changed) {
    const zun_nn_node_list consumers = node.children(-1);
    if (consumers.empty()) {
        return ZUN_NN_ERR_INVALID;
    }
    if (consumers.front()->type() == OUTPUT_NODE) {
        return ZUN_NN_SUCCESS;
    }
    int status = ZUN_NN_SUCCESS;
    bool any_tensor = false;
    for (int i = 0; i < node.port_count(ZUN_NN_PORT_OUTPUT); ++i) {
        const zun_nn_port* port = node.get_port(ZUN_NN_PORT_OUTPUT, i);
        if (port == nullptr) {
            zun_nn_logging::error("output port on index %d not found for node %d", i, node.id());
            return ZUN_NN_ERR_INVALID;
        }
        zun_nn_tensor* tensor = port->tensor();
        if (tensor == nullptr) {
            continue;
        }
        any_tensor = true;
        const signed_row* row = nullptr;
        const int converted = conversion_of(node, tensor, kActivationEnd, row);
        if (converted != ZUN_NN_SUCCESS) {
            status = converted;
        } else if (row != nullptr && tensor->quantization().type != ZUN_NN_QUANT_NONE) {
            // Without quantization there is no offset to move, as for a graph
            // input: the tensor stays as it is, for its readers to refuse.
            take_signed_record(*tensor, *row);
            changed = true;
        }
    }
    if (!any_tensor) {
        zun_nn_logging::error("no output tensors found for node %d", node.id());
        return ZUN_NN_ERR_INVALID;
    }
    return status;
}

int handle_input(zun_nn_graph& graph, zun_nn_node& node, bool& changed) {
    const zun_nn_tensor* tensor = node.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    const signed_row* row = nullptr;
    ZUN_RETURN_IF_ERROR(conversion_of(node, tensor, kInputEnd, row));
    // Without quantization there is no offset to move onto the signed grid:
    // the input stays as handed over, and whatever reads it refuses it as it
    // refuses any integer without a step.
    if (row == nullptr || tensor->quantization().type == ZUN_NN_QUANT_NONE) {
        return ZUN_NN_SUCCESS;
    }
    changed = true;
    return zun_nn_transform_helper::insert_requant_after(graph, node, 0, signed_record(tensor->quantization(), *row));
}

int handle_output(zun_nn_graph& graph, zun_nn_node& node, bool& changed) {
    const zun_nn_tensor* tensor = node.get_tensor(ZUN_NN_PORT_INPUT, 0);
    const signed_row* row = nullptr;
    ZUN_RETURN_IF_ERROR(conversion_of(node, tensor, kOutputEnd, row));
    if (row == nullptr || tensor->quantization().type == ZUN_NN_QUANT_NONE) {
        return ZUN_NN_SUCCESS;
    }
    changed = true;
    // A copy: the insertion hands the port a new tensor.
    const zun_nn_quant unsigned_record = tensor->quantization();
    return zun_nn_transform_helper::insert_requant_before(graph, node, 0, unsigned_record);
}
