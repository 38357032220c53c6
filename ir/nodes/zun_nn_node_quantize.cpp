#include "ir/nodes/zun_nn_node_quantize.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "ir/nodes/zun_nn_node_op_util.h"
#include "ir/zun_nn_axis_properties.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tensor_math/zun_nn_tensor_util.h"

using op_util = zun_nn_node_op_util;

namespace {

// Element `index` of `t` as raw bytes of type T; 5 when the block does not
// hold it.
template <typename T>
int element_at(const zun_nn_tensor& t, size_t index, T& value) {
    const zun_nn_tensor_storage& s = t.storage();
    if (s.data == nullptr || s.byte_size / sizeof(T) <= index) {
        return ZUN_NN_ERR_INVALID;
    }
    std::memcpy(&value, s.data + s.byte_offset + index * sizeof(T), sizeof(T));
    return ZUN_NN_SUCCESS;
}

template <typename T>
int as_int32(const zun_nn_tensor& t, size_t index, int32_t& value) {
    T v{};
    ZUN_RETURN_IF_ERROR(element_at(t, index, v));
    // Wider values keep their low 32 bits, as integer data is read elsewhere.
    value = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v) & 0xFFFFFFFFu));
    return ZUN_NN_SUCCESS;
}

// A zero point as a 32-bit integer, read at its own element width. 2 for a
// type that holds no integers.
int read_zero_point(const zun_nn_tensor& t, size_t index, int32_t& value) {
    switch (t.get_data_type()) {
        case ZUN_NN_INT8:
            return as_int32<int8_t>(t, index, value);
        case ZUN_NN_UINT8:
            return as_int32<uint8_t>(t, index, value);
        case ZUN_NN_INT16:
            return as_int32<int16_t>(t, index, value);
        case ZUN_NN_UINT16:
            return as_int32<uint16_t>(t, index, value);
        case ZUN_NN_INT32:
            return as_int32<int32_t>(t, index, value);
        case ZUN_NN_UINT32:
            return as_int32<uint32_t>(t, index, value);
        case ZUN_NN_INT64:
            return as_int32<int64_t>(t, index, value);
        case ZUN_NN_UINT64:
            return as_int32<uint64_t>(t, index, value);
        default:
            return op_util::unsupported_data_type(t.get_data_type());
    }
}

// A scale as a float32. It divides every value on its way to the integer
// grid, so only a finite value above 0 makes an encoding (else 6).
int read_scale(const zun_nn_tensor& t, size_t index, float& value) {
    if (t.get_data_type() != ZUN_NN_FLOAT32) {
        return op_util::unsupported_data_type(t.get_data_type());
    }
    ZUN_RETURN_IF_ERROR(element_at(t, index, value));
    if (!std::isfinite(value) || value <= 0.0f) {
        return ZUN_NN_ERR_NAN;
    }
    return ZUN_NN_SUCCESS;
}

// How many zero points go with `steps` scale elements: the first alone for
// one step (or no zero point at all), else one or one per step; 0 when the
// counts do not fit together.
size_t zero_point_count(size_t steps, const zun_nn_tensor* zero_point) {
    const size_t points = zero_point != nullptr ? static_cast<size_t>(zero_point->num_elements()) : 1;
    if (steps == 1 || points == 1) {
        return 1;
    }
    return points == steps ? points : 0;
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

int zun_nn_node_quantize::scale_record(zun_nn_data_type type, const std::vector<float>& steps,
                                       const std::vector<int32_t>& offsets, const zun_nn_tensor_shape& shape,
                                       int32_t axis, zun_nn_quant& record) {
    if (steps.empty() || (offsets.size() != 1 && offsets.size() != steps.size())) {
        return ZUN_NN_ERR_INVALID;
    }
    const zun_nn_quant_type quant = zun_nn_quant::get_quant_type(type);
    const bool is_signed = type != ZUN_NN_UINT8;
    zun_nn_quant built(quant, steps[0], offsets[0], is_signed, false);
    if (steps.size() > 1) {
        const int64_t rank = static_cast<int64_t>(shape.size());
        const int64_t at = axis < 0 ? axis + rank : axis;
        if (at < 0 || at >= rank || static_cast<size_t>(shape[static_cast<size_t>(at)]) != steps.size()) {
            return ZUN_NN_ERR_INVALID;
        }
        built.per_channel = true;
        built.axis = static_cast<int32_t>(at);
        for (size_t c = 0; c < steps.size(); ++c) {
            const int32_t offset = offsets.size() == 1 ? offsets[0] : offsets[c];
            built.channel_encodings.push_back(zun_nn_quant(quant, steps[c], offset, is_signed, false).encoding);
        }
    }
    record = std::move(built);
    return ZUN_NN_SUCCESS;
}

int zun_nn_node_quantize::apply_scale_and_zero_point(zun_nn_tensor*& input, zun_nn_tensor& output,
                                                     const zun_nn_tensor& scale, const zun_nn_tensor* zero_point) {
    const bool on_input = op_type() != QUANTIZE;
    const zun_nn_tensor& side = on_input ? *input : output;
    const size_t count = static_cast<size_t>(scale.num_elements());
    const size_t points = zero_point_count(count, zero_point);
    if (count == 0 || points == 0) {
        return ZUN_NN_ERR_INVALID;
    }
    std::vector<int32_t> offsets(points, 0);
    for (size_t i = 0; zero_point != nullptr && i < points; ++i) {
        ZUN_RETURN_IF_ERROR(read_zero_point(*zero_point, i, offsets[i]));
    }
    std::vector<float> steps(count);
    for (size_t i = 0; i < count; ++i) {
        ZUN_RETURN_IF_ERROR(read_scale(scale, i, steps[i]));
    }
    // Several steps lie along the record's axis, one per slice.
    const auto* axis = dynamic_cast<const zun_nn_axis_properties*>(properties());
    zun_nn_quant record;
    ZUN_RETURN_IF_ERROR(scale_record(side.get_data_type(), steps, offsets, side.shape(),
                                     axis != nullptr ? axis->axis() : 0, record));
    // A constant input that another node also reads keeps its encoding there:
    // the new one goes on this node's own copy.
    if (on_input) {
        ZUN_RETURN_IF_ERROR(op_util::private_input_tensor(*this, 0, input));
    }
    (on_input ? *input : output).quantization() = std::move(record);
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
