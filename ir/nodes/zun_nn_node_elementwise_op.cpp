#include "ir/nodes/zun_nn_node_elementwise_op.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>

#include "ir/nodes/properties/zun_nn_elementwise_properties.h"
#include "ir/nodes/zun_nn_node_op_util.h"
#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tensor_math/zun_nn_tensor_util.h"

using op_util = zun_nn_node_op_util;
using tu = zun_nn_tensor_util;

namespace {

using binary_kernel = int (*)(const zun_nn_tensor&, const zun_nn_tensor&, zun_nn_tensor&);

struct elementwise_row {
    zun_nn_op_type op;
    binary_kernel run;
};

constexpr elementwise_row kElementwiseRows[] = {
    {ELEMENTWISE_ADD, &tu::add},
    {ELEMENTWISE_SUB, &tu::subtract},
    {ELEMENTWISE_MUL, &tu::multiply},
    {ELEMENTWISE_DIV, &tu::divide},
};

binary_kernel find_kernel(zun_nn_op_type op) {
    for (const elementwise_row& row : kElementwiseRows) {
        if (row.op == op) {
            return row.run;
        }
    }
    return nullptr;
}

// Rewrites `tensor`'s data in place under `quant` (the tensor takes the
// record and the data type it implies), reading from a deep copy.
int requantize_in_place(zun_nn_tensor& tensor, const zun_nn_quant& quant) {
    std::unique_ptr<zun_nn_tensor> source(tensor.clone(false));
    if (source == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    return tu::requantize(*source, tensor, quant);
}

// Turns every float or quantized tensor of the list into plain FLOAT32 values;
// unquantized tensors of other types are left alone. Each tensor once, in id
// order. Clamping only warns (inside the requantizer).
int convert_to_float(const std::vector<zun_nn_tensor*>& operands) {
    std::map<zun_nn_tensor*, zun_nn_quant> table;
    for (zun_nn_tensor* t : operands) {
        table.emplace(t, zun_nn_quant());
    }
    return zun_nn_helper::requantize_constants(table);
}

// A fixed-point quotient 0 / 0 is 0. The fold divides in float, where it is
// NaN, a value no grid holds; x / 0 is an infinity there, which the
// requantization holds at the grid's end in x's sign.
void zero_undefined_quotients(zun_nn_tensor& quotient) {
    zun_nn_tensor_storage& storage = quotient.storage();
    if (storage.data == nullptr || quotient.get_data_type() != ZUN_NN_FLOAT32) {
        return;
    }
    uint8_t* bytes = storage.data + storage.byte_offset;
    for (size_t at = 0; at + sizeof(float) <= storage.byte_size; at += sizeof(float)) {
        float value = 0.0f;
        std::memcpy(&value, bytes + at, sizeof(float));
        if (std::isnan(value)) {
            value = 0.0f;
            std::memcpy(bytes + at, &value, sizeof(float));
        }
    }
}

// Whether the fold's conversion to plain FLOAT32 rewrites the tensor (the
// rule of requantize_constants).
bool converted_by_fold(const zun_nn_tensor& tensor) {
    return tensor.get_data_type() == ZUN_NN_FLOAT32 || tensor.quantization().type != ZUN_NN_QUANT_NONE;
}

}  // namespace

zun_nn_node_elementwise_op::zun_nn_node_elementwise_op(zun_nn_op_type op, int inputs)
    : zun_nn_node_base(OP_NODE, op),
      mInputs(static_cast<size_t>(std::max(inputs, 0)), zun_nn_port_base(ZUN_NN_PORT_INPUT, this)),
      mOutput(ZUN_NN_PORT_OUTPUT, this) {}

zun_nn_node_elementwise_op::~zun_nn_node_elementwise_op() = default;

int zun_nn_node_elementwise_op::init() {
    ZUN_RETURN_IF_ERROR(zun_nn_node_base::init());
    for (zun_nn_port_base& port : mInputs) {
        mInputPorts.push_back(&port);
    }
    mOutputPorts.push_back(&mOutput);
    set_properties(new zun_nn_elementwise_properties());
    return ZUN_NN_SUCCESS;
}

int zun_nn_node_elementwise_op::infer_shape(bool& changed) {
    changed = false;
    const zun_nn_tensor* in0 = nullptr;
    const zun_nn_tensor* in1 = nullptr;
    zun_nn_tensor* out = nullptr;
    ZUN_RETURN_IF_ERROR(op_util::require_output_inputs(*this, out, in0, in1));
    if (out->valid_shape()) {
        return ZUN_NN_SUCCESS;
    }
    if (!in0->valid_shape() || !in1->valid_shape()) {
        return ZUN_NN_ERR_NOT_READY;
    }
    zun_nn_tensor_shape result;
    if (!tu::broadcast_shape(in0->shape(), in1->shape(), result)) {
        return ZUN_NN_ERR_INVALID;
    }
    out->shape() = result;
    out->valid_shape() = true;
    changed = true;
    return ZUN_NN_SUCCESS;
}

int zun_nn_node_elementwise_op::forward(bool& done) {
    done = false;
    zun_nn_tensor* in0 = nullptr;
    zun_nn_tensor* in1 = nullptr;
    zun_nn_tensor* out = nullptr;
    ZUN_RETURN_IF_ERROR(op_util::require_output_inputs(*this, out, in0, in1));
    // The operands are converted in place: a constant that another node also
    // reads is converted on this node's own copy, the others keep its data
    // and quantization.
    if (converted_by_fold(*in0)) {
        ZUN_RETURN_IF_ERROR(op_util::private_input_tensor(*this, 0, in0));
    }
    if (converted_by_fold(*in1)) {
        ZUN_RETURN_IF_ERROR(op_util::private_input_tensor(*this, 1, in1));
    }
    ZUN_RETURN_IF_ERROR(setup_output(*in0, *in1, *out));
    done = true;
    return ZUN_NN_SUCCESS;
}

int zun_nn_node_elementwise_op::setup_output(zun_nn_tensor& in0, zun_nn_tensor& in1, zun_nn_tensor& output) {
    const zun_nn_quant former = output.quantization();
    if (in0.quantization().type == ZUN_NN_QUANT_NONE && in1.quantization().type == ZUN_NN_QUANT_NONE &&
        former.type == ZUN_NN_QUANT_NONE) {
        if (in0.get_data_type() != in1.get_data_type()) {
            zun_nn_logging::error("Non-quantized inputs for elementwise should have same data type for node %s!",
                                  mName.c_str());
            return ZUN_NN_ERR_INVALID;
        }
        output.set_data_type(in0.get_data_type());
    }
    ZUN_RETURN_IF_ERROR(output.alloc_storage());
    op_util::set_default_layout(output);

    ZUN_RETURN_IF_ERROR(convert_to_float({&in0, &in1, &output}));

    const binary_kernel run = find_kernel(op_type());
    if (run == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    ZUN_RETURN_IF_ERROR(run(in0, in1, output));

    if (former.type != ZUN_NN_QUANT_NONE) {
        if (op_type() == ELEMENTWISE_DIV) {
            zero_undefined_quotients(output);
        }
        ZUN_RETURN_IF_ERROR(requantize_in_place(output, former));
    }
    op_util::mark_constant(output);
    return ZUN_NN_SUCCESS;
}
