#include "ir/nodes/zun_nn_node_activation.h"

#include "ir/nodes/properties/zun_nn_hard_tanh_properties.h"
#include "ir/nodes/properties/zun_nn_leakyrelu_properties.h"
#include "ir/nodes/zun_nn_node_op_util.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_status.h"
#include "tensor_math/zun_nn_tensor_util.h"

using op_util = zun_nn_node_op_util;
using tu = zun_nn_tensor_util;

namespace {

using activation_kernel = int (*)(const zun_nn_node& node, const zun_nn_tensor& in, zun_nn_tensor& out);

struct activation_row {
    zun_nn_op_type op;
    activation_kernel run;
};

int run_leakyrelu(const zun_nn_node& node, const zun_nn_tensor& in, zun_nn_tensor& out) {
    const auto* record = op_util::record_of<zun_nn_leakyrelu_properties>(node);
    if (record == nullptr) {
        zun_nn_logging::error("Missing leakyrelu properties!");
        return ZUN_NN_ERR_INVALID;
    }
    return tu::leakyrelu(in, out, record->leakyrelu_alpha());
}

int run_hardtanh(const zun_nn_node& node, const zun_nn_tensor& in, zun_nn_tensor& out) {
    const auto* record = op_util::record_of<zun_nn_hard_tanh_properties>(node);
    if (record == nullptr) {
        zun_nn_logging::error("Missing hardtanh properties!");
        return ZUN_NN_ERR_INVALID;
    }
    return tu::hardtanh(in, out, record->hardtanh_range());
}

// The foldable activations; GELU, ERF and HARDSIGMOID have no kernel.
constexpr activation_row kActivationRows[] = {
    {RELU, [](const zun_nn_node&, const zun_nn_tensor& in, zun_nn_tensor& out) { return tu::relu(in, out); }},
    {RELUX,
     [](const zun_nn_node&, const zun_nn_tensor& in, zun_nn_tensor& out) { return tu::relu_min_max(in, out, 0, 6); }},
    {SIGMOID, [](const zun_nn_node&, const zun_nn_tensor& in, zun_nn_tensor& out) { return tu::sigmoid(in, out); }},
    {TANH, [](const zun_nn_node&, const zun_nn_tensor& in, zun_nn_tensor& out) { return tu::tanh(in, out); }},
    {SWISH, [](const zun_nn_node&, const zun_nn_tensor& in, zun_nn_tensor& out) { return tu::swish(in, out); }},
    {HSWISH, [](const zun_nn_node&, const zun_nn_tensor& in, zun_nn_tensor& out) { return tu::hswish(in, out); }},
    {LEAKYRELU, run_leakyrelu},
    {HARDTANH, run_hardtanh},
    {RELU_N1_TO_1,
     [](const zun_nn_node&, const zun_nn_tensor& in, zun_nn_tensor& out) { return tu::relu_min_max(in, out, -1, 1); }},
};

activation_kernel find_kernel(zun_nn_op_type op) {
    for (const activation_row& row : kActivationRows) {
        if (row.op == op) {
            return row.run;
        }
    }
    return nullptr;
}

}  // namespace

zun_nn_node_activation::zun_nn_node_activation(zun_nn_op_type op)
    : zun_nn_node_base(OP_NODE, op), mInput(ZUN_NN_PORT_INPUT, this), mOutput(ZUN_NN_PORT_OUTPUT, this) {}

zun_nn_node_activation::~zun_nn_node_activation() = default;

int zun_nn_node_activation::init() {
    ZUN_RETURN_IF_ERROR(zun_nn_node_base::init());
    mInputPorts.push_back(&mInput);
    mOutputPorts.push_back(&mOutput);
    return ZUN_NN_SUCCESS;
}

int zun_nn_node_activation::forward(bool& done) {
    done = false;
    zun_nn_tensor* input = nullptr;
    zun_nn_tensor* output = nullptr;
    ZUN_RETURN_IF_ERROR(op_util::get_input_output(*this, input, output));
    if (input->get_data_type() != ZUN_NN_FLOAT32) {
        return op_util::unsupported_data_type(input->get_data_type());
    }
    ZUN_RETURN_IF_ERROR(op_util::check_same_shape(*input, *output));
    ZUN_RETURN_IF_ERROR(op_util::alloc_output(*output, input->get_data_type()));
    op_util::copy_layout_order(*input, *output);

    const activation_kernel run = find_kernel(op_type());
    if (run == nullptr) {
        zun_nn_logging::error("Unsupported op (%d)", static_cast<int>(op_type()));
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    ZUN_RETURN_IF_ERROR(run(*this, *input, *output));
    return op_util::finish_fold(*output, done);
}
