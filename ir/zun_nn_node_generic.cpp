/*
 * Gives operators without a node class of their own numbered ports and, for a few of them,
 * constant folding. forward() looks up the node's operator in a table of member functions and runs
 * the matching fold. Each fold fetches input 0 and output 0, checks them and any extra operand or
 * record, computes into the output and ends in finish_fold(). The checks come before the first
 * write to the output, so a node refused by them keeps its output as it was. The ports must have
 * been registered by init() before a fold can find its tensors.
 */
#include "ir/zun_nn_node_generic.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "ir/nodes/zun_nn_node_op_util.h"
#include "ir/zun_nn_clip_properties.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_softmax_properties.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tensor_math/zun_nn_tensor_util.h"

using op_util = zun_nn_node_op_util;
using tu = zun_nn_tensor_util;

zun_nn_node_generic::zun_nn_node_generic(zun_nn_op_type op) : zun_nn_node_generic(op, 1, 1) {}

// Each vector is filled with copies of one prototype port constructed with this node and the right
// direction.
zun_nn_node_generic::zun_nn_node_generic(zun_nn_op_type op, unsigned inputs, unsigned outputs)
    : zun_nn_node_base(OP_NODE, op),
      mInputs(inputs, zun_nn_port_base(ZUN_NN_PORT_INPUT, this)),
      mOutputs(outputs, zun_nn_port_base(ZUN_NN_PORT_OUTPUT, this)) {}

namespace {

// Numbering restarts for each list: a node with two inputs and one output gets Input0 and Input1
// with ids 0 and 1, then Output0 with id 0.
void register_numbered(std::vector<zun_nn_port_base>& ports, const char* prefix, std::vector<zun_nn_port*>& list) {
    for (size_t i = 0; i < ports.size(); ++i) {
        ports[i].name() = prefix + std::to_string(i);
        ports[i].port_id() = static_cast<int32_t>(i);
        list.push_back(&ports[i]);
    }
}

}  // namespace

int zun_nn_node_generic::init() {
    ZUN_RETURN_IF_ERROR(zun_nn_node_base::init());
    register_numbered(mInputs, "Input", mInputPorts);
    register_numbered(mOutputs, "Output", mOutputPorts);
    return ZUN_NN_SUCCESS;
}

namespace {

using fold = int (zun_nn_node_generic::*)(bool&);

struct fold_row {
    zun_nn_op_type op;
    fold run;
};

// An operator becomes foldable by getting a row here. SOFTMAX and LOGSOFTMAX share one function,
// which asks op_type() again to decide whether the logarithm follows.
constexpr fold_row kFolds[] = {
    {NOP, &zun_nn_node_generic::forward_nop},
    {PRELU, &zun_nn_node_generic::forward_prelu},
    {SOFTMAX, &zun_nn_node_generic::forward_softmax},
    {LOGSOFTMAX, &zun_nn_node_generic::forward_softmax},
    {CLIP, &zun_nn_node_generic::forward_clip},
};

// The checks after the tensors and the record: a FLOAT32 input (when the
// fold computes in float), then equal shapes.
int check_operands(const zun_nn_tensor& input, const zun_nn_tensor& output, const char* name, bool float_only) {
    if (float_only && input.get_data_type() != ZUN_NN_FLOAT32) {
        return op_util::unsupported_data_type(input.get_data_type(), name);
    }
    return op_util::check_same_shape(input, output, name);
}

}  // namespace

int zun_nn_node_generic::forward(bool& changed) {
    changed = false;
    // The first matching row decides the result, and its status is returned unchanged. An operator
    // without a row falls out of the loop with changed still false.
    for (const fold_row& row : kFolds) {
        if (row.op == op_type()) {
            return (this->*row.run)(changed);
        }
    }
    return ZUN_NN_ERR_UNSUPPORTED;
}

int zun_nn_node_generic::forward_nop(bool& changed) {
    static const char* const kName = "forward_nop";
    changed = false;
    zun_nn_tensor* input = nullptr;
    zun_nn_tensor* output = nullptr;
    ZUN_RETURN_IF_ERROR(op_util::get_input_output(*this, input, output, kName));
    ZUN_RETURN_IF_ERROR(check_operands(*input, *output, kName, false));
    const zun_nn_tensor_storage& source = input->storage();
    // A null block with byte_size 0 is let through as an empty input: the byte count below then
    // comes out as 0 and nothing is read.
    if (source.data == nullptr && source.byte_size != 0) {
        return ZUN_NN_ERR_INVALID;
    }
    ZUN_RETURN_IF_ERROR(op_util::alloc_output(*output, input->get_data_type()));
    output->storage().layout = source.layout;
    op_util::copy_memory_kind(*input, *output);
    // The output block is sized by the shape, the input's by whatever it
    // holds: copy what both have room for.
    zun_nn_tensor_storage& target = output->storage();
    // With 16 bytes in the input and 24 in the output, 16 are copied; with 24 and 16, again 16.
    const uint32_t bytes = std::min(source.byte_size, target.byte_size);
    // memcpy requires valid pointers even for a length of zero, and an empty input may have a null
    // block.
    if (bytes != 0) {
        std::memcpy(target.data + target.byte_offset, source.data + source.byte_offset, bytes);
    }
    // Reached only when every earlier step succeeded, so an early return leaves changed false.
    return op_util::finish_fold(*output, changed);
}

int zun_nn_node_generic::forward_prelu(bool& changed) {
    static const char* const kName = "forward_prelu";
    changed = false;
    zun_nn_tensor* input = nullptr;
    zun_nn_tensor* output = nullptr;
    ZUN_RETURN_IF_ERROR(op_util::get_input_output(*this, input, output, kName));
    // get_input_output() delivers one input and one output, so the slope is fetched separately.
    // check_operands() does not see it either; it goes to tu::prelu() as it is.
    const zun_nn_tensor* slope = get_tensor(ZUN_NN_PORT_INPUT, 1);
    if (slope == nullptr) {
        zun_nn_logging::error("%s : Missing input or output tensor!", kName);
        return ZUN_NN_ERR_INVALID;
    }
    ZUN_RETURN_IF_ERROR(check_operands(*input, *output, kName, true));
    ZUN_RETURN_IF_ERROR(op_util::alloc_output(*output, input->get_data_type()));
    op_util::copy_layout_order(*input, *output);
    ZUN_RETURN_IF_ERROR(tu::prelu(*input, *slope, *output));
    op_util::copy_memory_kind(*input, *output);
    return op_util::finish_fold(*output, changed);
}

int zun_nn_node_generic::forward_softmax(bool& changed) {
    static const char* const kName = "forward_softmax";
    changed = false;
    zun_nn_tensor* input = nullptr;
    zun_nn_tensor* output = nullptr;
    ZUN_RETURN_IF_ERROR(op_util::get_input_output(*this, input, output, kName));
    const auto* record = op_util::record_of<zun_nn_softmax_properties>(*this);
    if (record == nullptr) {
        zun_nn_logging::error("%s : Missing softmax axis prop!", kName);
        return ZUN_NN_ERR_INVALID;
    }
    ZUN_RETURN_IF_ERROR(check_operands(*input, *output, kName, true));
    // No alloc_output() call comes first, unlike in the other folds, because tu::softmax() sets up
    // the output's storage itself.
    int status = tu::softmax(*input, *output, record->axis(), record->scaling());
    if (op_type() == LOGSOFTMAX) {
        // Input and output are the same tensor, so the logarithm overwrites the softmax result. It
        // runs even after a failed softmax; ORing keeps the status non-zero if either step failed.
        status |= tu::log(*output, *output);
    }
    ZUN_RETURN_IF_ERROR(status);
    return op_util::finish_fold(*output, changed);
}

int zun_nn_node_generic::forward_clip(bool& changed) {
    static const char* const kName = "forward_clip";
    changed = false;
    zun_nn_tensor* input = nullptr;
    zun_nn_tensor* output = nullptr;
    ZUN_RETURN_IF_ERROR(op_util::get_input_output(*this, input, output, kName));
    const auto* record = op_util::record_of<zun_nn_clip_properties>(*this);
    if (record == nullptr) {
        zun_nn_logging::error("Missing clip properties!");
        return ZUN_NN_ERR_INVALID;
    }
    // The record has been checked by now, so a node without one returns before any output storage
    // is allocated.
    ZUN_RETURN_IF_ERROR(check_operands(*input, *output, kName, true));
    ZUN_RETURN_IF_ERROR(op_util::alloc_output(*output, input->get_data_type()));
    output->storage().layout = input->storage().layout;
    // With a range of -1 to 1, an input of 3 becomes 1 and 0.5 stays 0.5.
    ZUN_RETURN_IF_ERROR(tu::hardtanh(*input, *output, record->clip_range()));
    op_util::copy_memory_kind(*input, *output);
    return op_util::finish_fold(*output, changed);
}
