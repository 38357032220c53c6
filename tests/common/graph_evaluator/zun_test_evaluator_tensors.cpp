#include "tests/common/graph_evaluator/zun_test_evaluator_tensors.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "ir/zun_nn_node.h"
#include "tests/common/zun_test_tensors.h"

namespace zun_test::evaluation {

std::vector<size_t> row_major_strides(const zun_nn_tensor_shape& shape) {
    std::vector<size_t> strides(shape.size(), 1);
    for (size_t d = shape.size(); d-- > 1;) {
        strides[d - 1] = strides[d] * static_cast<size_t>(shape[d]);
    }
    return strides;
}

// Channel of flat position i along the tensor's quantization axis (0 for a
// per-tensor encoding).
size_t quant_channel(const zun_nn_tensor& t, const std::vector<size_t>& strides, size_t i) {
    const zun_nn_quant& q = t.quantization();
    if (!q.per_channel || q.axis < 0 || static_cast<size_t>(q.axis) >= strides.size()) {
        return 0;
    }
    return (i / strides[static_cast<size_t>(q.axis)]) % static_cast<size_t>(t.shape()[static_cast<size_t>(q.axis)]);
}

const zun_nn_quant_tf* encoding(const zun_nn_tensor& t, size_t channel) {
    const zun_nn_quant& q = t.quantization();
    if (q.type == ZUN_NN_QUANT_NONE) {
        return nullptr;
    }
    if (q.per_channel) {
        return channel < q.channel_encodings.size() ? &q.channel_encodings[channel] : nullptr;
    }
    return &q.encoding;
}

bool is_float(const zun_nn_tensor& t) {
    return t.data_type() == ZUN_NN_FLOAT32 || t.quantization().type == ZUN_NN_QUANT_NONE;
}

namespace {

// Rounds a count of grid steps half away from zero, a count within float
// precision of a half taken as that half. The host's scales are float32,
// and so are a bias's step (their product, rounded) and the multipliers the
// accelerator's requantization stands for: an exact tie of the host's
// numbers lands a few float roundings to either side of it, one way in the
// graph as generated and the other after the graph stages, and the step
// between them reaches every tensor downstream, on a finer grid many steps.
// Where `side` is given, a count within kNearTie of a half goes to the side
// of it: a layer that rounds onto a grid at least eight times finer first
// (a Q format, say) and then onto this one decides such counts either way.
// A side further than a step from the half is no rounding of this value
// (one of the two points beside it, or a value between them): it is another
// element's, of a copy the stages hold under this name at other positions
// (a PAD's operand one row before its crop), and the host rounds the value
// as it always does (row TheHostSideRoundsAsTheHostDoes: 137.54 steps of a
// PAD's grid held as 138, not as the 137 of a neighbour's side).
double round_steps(double steps, const double* side) {
    constexpr double kTieWidth = 1e-6;  // relative; a float32 rounding is 6e-8
    constexpr double kNearTie = 1.0 / 16;
    const double half = std::floor(steps) + 0.5;
    const double off = std::fabs(steps - half);
    if (side != nullptr && std::isfinite(*side) && off <= kNearTie && std::fabs(*side - half) <= 1.0) {
        return *side < half ? half - 0.5 : half + 0.5;
    }
    if (off > kTieWidth * std::max(1.0, std::fabs(steps))) {
        return std::round(steps);
    }
    return std::round(half);
}

}  // namespace

double on_grid_toward(const zun_nn_tensor& tensor, size_t channel, double v, const double* side) {
    const zun_nn_quant_tf* e = is_float(tensor) ? nullptr : encoding(tensor, channel);
    if (e == nullptr || !(e->scale > 0.0f)) {
        return v;
    }
    const double scale = static_cast<double>(e->scale);
    const double side_steps = side != nullptr ? *side / scale : 0.0;
    const double q = std::clamp(round_steps(v / scale, side != nullptr ? &side_steps : nullptr) - e->offset,
                                static_cast<double>(e->qmin), static_cast<double>(e->qmax));
    return (q + e->offset) * scale;
}

// Flat index into a tensor of `shape` of the output position `pos`
// (right-aligned broadcasting).
size_t broadcast_index(const zun_nn_tensor_shape& shape, const std::vector<size_t>& pos) {
    size_t flat = 0;
    const size_t offset = pos.size() - std::min(pos.size(), shape.size());
    for (size_t d = 0; d < shape.size(); ++d) {
        const size_t extent = static_cast<size_t>(shape[d]);
        const size_t p = d + offset < pos.size() ? pos[d + offset] : 0;
        flat = flat * extent + (extent == 1 ? 0 : p);
    }
    return flat;
}

size_t normal_axis(int32_t axis, size_t rank) {
    const int64_t a = axis < 0 ? static_cast<int64_t>(axis) + static_cast<int64_t>(rank) : axis;
    return a < 0 ? rank : static_cast<size_t>(a);
}

}  // namespace zun_test::evaluation

namespace {

using namespace zun_test::evaluation;

template <typename T>
values dequantize(const zun_nn_tensor& t) {
    const std::vector<T> raw = zun_test::read_values<T>(t);
    const std::vector<size_t> strides = row_major_strides(t.shape());
    values out(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        const zun_nn_quant_tf* e = is_float(t) ? nullptr : encoding(t, quant_channel(t, strides, i));
        const double stored = static_cast<double>(raw[i]);
        out[i] = e == nullptr ? stored : (stored + e->offset) * static_cast<double>(e->scale);
    }
    return out;
}

// Conversions: their output holds what their input held, on its own grid.
// A RESHAPE onto another record is one too: the host's onto a grid 4.6
// times finer than the PAD before it was read in that grid's steps, and a
// step of the PAD's operand was 5 of them (row
// OracleCheckReadingsFileTest/pad_mix_151545).
constexpr zun_nn_op_type kConversions[] = {QUANTIZE, DEQUANTIZE, REQUANTIZE, RESHAPE};

}  // namespace

double zun_test_graph_evaluator::on_grid(const zun_nn_tensor& tensor, size_t channel, double v) {
    return on_grid_toward(tensor, channel, v, nullptr);
}

double zun_test_graph_evaluator::carried_step(const zun_nn_node& output) {
    const zun_nn_node* reader = &output;
    double coarsest = 0.0;
    while (const zun_nn_tensor* t = reader->get_tensor(ZUN_NN_PORT_INPUT, 0)) {
        coarsest = std::max(coarsest, step(*t));
        const zun_nn_node_list producers = reader->parents(0);
        const zun_nn_node* producer = producers.empty() ? nullptr : producers.front();
        if (producer == nullptr || producer->type() != OP_NODE ||
            std::find(std::begin(kConversions), std::end(kConversions), producer->op_type()) ==
                std::end(kConversions)) {
            break;
        }
        reader = producer;
    }
    return coarsest;
}

double zun_test_graph_evaluator::step(const zun_nn_tensor& tensor) {
    if (is_float(tensor)) {
        return 0.0;
    }
    const zun_nn_quant& q = tensor.quantization();
    double largest = q.per_channel ? 0.0 : static_cast<double>(q.encoding.scale);
    if (q.per_channel) {
        for (const zun_nn_quant_tf& e : q.channel_encodings) {
            largest = std::max(largest, static_cast<double>(e.scale));
        }
    }
    return largest;
}

zun_test_graph_evaluator::values zun_test_graph_evaluator::read(const zun_nn_tensor& tensor) {
    if (tensor.storage().data == nullptr) {
        return {};
    }
    switch (tensor.data_type()) {
    case ZUN_NN_FLOAT32:
        return dequantize<float>(tensor);
    // Four-bit data is held one element a byte, as its eight-bit type.
    case ZUN_NN_INT8:
    case ZUN_NN_INT4:
        return dequantize<int8_t>(tensor);
    case ZUN_NN_UINT8:
    case ZUN_NN_UINT4:
        return dequantize<uint8_t>(tensor);
    case ZUN_NN_INT16:
        return dequantize<int16_t>(tensor);
    case ZUN_NN_UINT16:
        return dequantize<uint16_t>(tensor);
    case ZUN_NN_INT32:
        return dequantize<int32_t>(tensor);
    case ZUN_NN_INT64:
        return dequantize<int64_t>(tensor);
    default:
        return {};
    }
}
