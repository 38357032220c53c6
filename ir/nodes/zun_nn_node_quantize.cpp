#include "ir/nodes/zun_nn_node_quantize.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "ir/nodes/zun_nn_node_op_util.h"
#include "ir/zun_nn_axis_properties.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tensor_math/zun_nn_tensor_util.h"

using op_util = zun_nn_node_op_util;

namespace {

// The first element of `t` as raw bytes of type T; 5 when the block does not
// hold one.
template <typename T>
int first_element(const zun_nn_tensor& t, T& value) {
    const zun_nn_tensor_storage& s = t.storage();
    if (s.data == nullptr || s.byte_size < sizeof(T)) {
        return ZUN_NN_ERR_INVALID;
    }
    std::memcpy(&value, s.data + s.byte_offset, sizeof(T));
    return ZUN_NN_SUCCESS;
}

template <typename T>
int first_as_int32(const zun_nn_tensor& t, int32_t& value) {
    T v{};
    ZUN_RETURN_IF_ERROR(first_element(t, v));
    // Wider values keep their low 32 bits, as integer data is read elsewhere.
    value = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v) & 0xFFFFFFFFu));
    return ZUN_NN_SUCCESS;
}

// The zero point as a 32-bit integer, read at its own element width. 2 for a
// type that holds no integers.
int read_zero_point(const zun_nn_tensor& t, int32_t& value) {
    switch (t.get_data_type()) {
        case ZUN_NN_INT8:
            return first_as_int32<int8_t>(t, value);
        case ZUN_NN_UINT8:
            return first_as_int32<uint8_t>(t, value);
        case ZUN_NN_INT16:
            return first_as_int32<int16_t>(t, value);
        case ZUN_NN_UINT16:
            return first_as_int32<uint16_t>(t, value);
        case ZUN_NN_INT32:
            return first_as_int32<int32_t>(t, value);
        case ZUN_NN_UINT32:
            return first_as_int32<uint32_t>(t, value);
        case ZUN_NN_INT64:
            return first_as_int32<int64_t>(t, value);
        case ZUN_NN_UINT64:
            return first_as_int32<uint64_t>(t, value);
        default:
            return op_util::unsupported_data_type(t.get_data_type());
    }
}

// The scale as a float32. It divides every value on its way to the integer
// grid, so only a finite value above 0 makes an encoding (else 6).
int read_scale(const zun_nn_tensor& t, float& value) {
    if (t.get_data_type() != ZUN_NN_FLOAT32) {
        return op_util::unsupported_data_type(t.get_data_type());
    }
    ZUN_RETURN_IF_ERROR(first_element(t, value));
    if (!std::isfinite(value) || value <= 0.0f) {
        return ZUN_NN_ERR_NAN;
    }
    return ZUN_NN_SUCCESS;
}

}  // namespace

zun_nn_node_quantize::zun_nn_node_quantize(zun_nn_op_type op)
    : zun_nn_node_base(OP_NODE, op),
      mInput(ZUN_NN_PORT_INPUT, this),
      mScale(ZUN_NN_PORT_INPUT, this),
      mZeroPoint(ZUN_NN_PORT_INPUT, this),
      mOutput(ZUN_NN_PORT_OUTPUT, this) {}

zun_nn_node_quantize::~zun_nn_node_quantize() = default;

int zun_nn_node_quantize::init() {
    ZUN_RETURN_IF_ERROR(zun_nn_node_base::init());
    add_ports({{&mInput, "input", 0, false},
               {&mScale, "scale", 1, true},
               {&mZeroPoint, "zero_point", 2, true},
               {&mOutput, "output", 0, false}});
    set_properties(new zun_nn_axis_properties());
    return ZUN_NN_SUCCESS;
}

int zun_nn_node_quantize::apply_scale_and_zero_point(zun_nn_tensor*& input, zun_nn_tensor& output,
                                                     const zun_nn_tensor& scale, const zun_nn_tensor* zero_point) {
    const bool on_input = op_type() != QUANTIZE;
    const zun_nn_data_type type = (on_input ? *input : output).get_data_type();
    int32_t offset = 0;
    if (zero_point != nullptr) {
        ZUN_RETURN_IF_ERROR(read_zero_point(*zero_point, offset));
    }
    float step = 0.0f;
    ZUN_RETURN_IF_ERROR(read_scale(scale, step));
    // A constant input that another node also reads keeps its encoding there:
    // the new one goes on this node's own copy.
    if (on_input) {
        ZUN_RETURN_IF_ERROR(op_util::private_input_tensor(*this, 0, input));
    }
    zun_nn_tensor& quantized = on_input ? *input : output;
    quantized.quantization() =
        zun_nn_quant(zun_nn_quant::get_quant_type(type), step, offset, type != ZUN_NN_UINT8, false);
    return ZUN_NN_SUCCESS;
}

int zun_nn_node_quantize::forward(bool& done) {
    done = false;
    zun_nn_tensor* input = nullptr;
    zun_nn_tensor* output = nullptr;
    ZUN_RETURN_IF_ERROR(op_util::require_input_output(*this, input, output));
    const zun_nn_tensor* scale = get_tensor(ZUN_NN_PORT_INPUT, 1);
    if (scale != nullptr) {
        ZUN_RETURN_IF_ERROR(
            apply_scale_and_zero_point(input, *output, *scale, get_tensor(ZUN_NN_PORT_INPUT, 2)));
    }
    const zun_nn_quant target = output->quantization();
    const int status = zun_nn_tensor_util::requantize(*input, *output, target);
    op_util::mark_constant(*output);
    done = true;
    return status;
}
