/*
 * Folds an element-wise exponential: forward picks the element type from the input's data type,
 * and setup_output checks both blocks, fills the output and marks it constant. The overload of
 * exp_of is chosen by T, so one loop serves both types. done turns true only after setup_output
 * has succeeded.
 */
#include "ir/nodes/zun_nn_node_exp.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "ir/nodes/zun_nn_node_op_util.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tensor_math/zun_nn_tensor_util.h"

using op_util = zun_nn_node_op_util;

namespace {

// The exponential of one element: floats through the double exponential,
// 64-bit integers truncated toward zero and held to the INT64 range (a result
// beyond it has no integer value to convert to).
float exp_of(float x) { return static_cast<float>(std::exp(static_cast<double>(x))); }
int64_t exp_of(int64_t x) { return zun_nn_tensor_util::exp_impl<long>(static_cast<long>(x)); }

}  // namespace

zun_nn_node_exp::zun_nn_node_exp()
    : zun_nn_node_base(OP_NODE, EXP), mInput(ZUN_NN_PORT_INPUT, this), mOutput(ZUN_NN_PORT_OUTPUT, this) {}

zun_nn_node_exp::~zun_nn_node_exp() = default;

int zun_nn_node_exp::init() {
    ZUN_RETURN_IF_ERROR(zun_nn_node_base::init());
    mInputPorts.push_back(&mInput);
    mOutputPorts.push_back(&mOutput);
    return ZUN_NN_SUCCESS;
}

int zun_nn_node_exp::forward(bool& done) {
    done = false;
    zun_nn_tensor* in = nullptr;
    zun_nn_tensor* out = nullptr;
    ZUN_RETURN_IF_ERROR(op_util::require_input_output(*this, in, out));
    // Set ahead of the switch, so the output carries this type by the time setup_output allocates
    // it; an unsupported input leaves the type changed too.
    out->set_data_type(in->get_data_type());
    switch (in->get_data_type()) {
        case ZUN_NN_FLOAT32:
            ZUN_RETURN_IF_ERROR(setup_output<float>(*in, *out));
            break;
        case ZUN_NN_INT64:
            ZUN_RETURN_IF_ERROR(setup_output<int64_t>(*in, *out));
            break;
        default:
            return ZUN_NN_ERR_UNSUPPORTED;
    }
    done = true;
    return ZUN_NN_SUCCESS;
}

template <typename T>
int zun_nn_node_exp::setup_output(zun_nn_tensor& input, zun_nn_tensor& output) {
    // Element i of the output is computed from element i of the input.
    const uint32_t count = output.num_elements();
    if (input.storage().data == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // The output may have fewer elements than the input but not more. With 6 output and 4 input
    // elements the loop would read two past the end, so this returns before the output's storage
    // is touched.
    if (count > input.num_elements() || !op_util::holds_elements(input, sizeof(T))) {
        return ZUN_NN_ERR_SIZE;
    }
    ZUN_RETURN_IF_ERROR(output.alloc_storage());
    op_util::set_default_layout(output);
    op_util::copy_memory_kind(input, output);
    if (!op_util::holds_elements(output, sizeof(T))) {
        return ZUN_NN_ERR_SIZE;
    }
    const uint8_t* src = input.storage().data + input.storage().byte_offset;
    uint8_t* dst = output.storage().data + output.storage().byte_offset;
    for (uint32_t i = 0; i < count; ++i) {
        T x;
        // Copied bytewise, because byte_offset need not leave the element aligned for T.
        std::memcpy(&x, src + static_cast<size_t>(i) * sizeof(T), sizeof(T));
        const T y = exp_of(x);
        std::memcpy(dst + static_cast<size_t>(i) * sizeof(T), &y, sizeof(T));
    }
    op_util::mark_constant(output);
    return ZUN_NN_SUCCESS;
}

// The template body lives in this .cpp, so other source files can link only against these two
// instances.
template int zun_nn_node_exp::setup_output<float>(zun_nn_tensor&, zun_nn_tensor&);
template int zun_nn_node_exp::setup_output<int64_t>(zun_nn_tensor&, zun_nn_tensor&);
