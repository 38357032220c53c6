#include "ir/nodes/zun_nn_node_concat.h"

#include <cstdint>

#include "ir/nodes/zun_nn_node_op_util.h"
#include "ir/zun_nn_axis_properties.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor_accessor.h"
#include "ir/zun_nn_tensor_idx.h"

using op_util = zun_nn_node_op_util;

namespace {

constexpr int kMinInputs = 2;

// Whether every input has the output's rank, data for its elements, extents
// no larger than the output's off the axis, and whether the inputs laid end
// to end along the axis stay inside the output.
bool inputs_fit(const std::vector<zun_nn_tensor*>& inputs, const zun_nn_tensor& output, size_t axis) {
    const zun_nn_tensor_shape& out_shape = output.shape();
    int64_t offset = 0;
    for (const zun_nn_tensor* input : inputs) {
        if (input == nullptr || input->shape().size() != out_shape.size()) {
            return false;
        }
        if (input->num_elements() != 0 && input->storage().data == nullptr) {
            return false;
        }
        for (size_t d = 0; d < out_shape.size(); ++d) {
            const int32_t extent = input->shape()[d];
            if (extent < 0 || (d != axis && extent > out_shape[d])) {
                return false;
            }
        }
        offset += input->shape()[axis];
    }
    return offset <= out_shape[axis];
}

}  // namespace

zun_nn_node_concat::zun_nn_node_concat(int count)
    : zun_nn_node_base(OP_NODE, CONCAT),
      mInputs(count > 0 ? static_cast<size_t>(count) : 0, zun_nn_port_base(ZUN_NN_PORT_INPUT, this)),
      mOutput(ZUN_NN_PORT_OUTPUT, this) {}

zun_nn_node_concat::~zun_nn_node_concat() = default;

int zun_nn_node_concat::init() {
    ZUN_RETURN_IF_ERROR(zun_nn_node_base::init());
    for (zun_nn_port_base& port : mInputs) {
        mInputPorts.push_back(&port);
    }
    mOutputPorts.push_back(&mOutput);
    return attach_default_record<zun_nn_axis_properties>();
}

int zun_nn_node_concat::infer_shape(bool& changed) {
    changed = false;
    const int count = port_count(ZUN_NN_PORT_INPUT);
    if (count < kMinInputs) {
        return ZUN_NN_ERR_INVALID;
    }
    const zun_nn_tensor* first = nullptr;
    zun_nn_tensor* output = nullptr;
    ZUN_RETURN_IF_ERROR(op_util::require_input_output(*this, first, output));
    std::vector<const zun_nn_tensor*> inputs;
    inputs.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        const zun_nn_tensor* input = get_tensor(ZUN_NN_PORT_INPUT, i);
        if (input == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        if (!input->valid_shape()) {
            return ZUN_NN_ERR_NOT_READY;
        }
        inputs.push_back(input);
    }
    auto* record = op_util::record_of<zun_nn_axis_properties>(*this);
    if (record == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }

    const zun_nn_tensor_shape& last = inputs.back()->shape();
    const int rank = static_cast<int>(last.size());
    int axis = record->axis();
    if (axis < 0 && axis >= -rank) {
        axis += rank;
    }
    if (axis < 0 || axis >= rank) {
        return ZUN_NN_ERR_INVALID;
    }
    record->axis() = axis;
    if (output->valid_shape()) {
        return ZUN_NN_SUCCESS;
    }

    // Each input's own extent along the axis; one without that dimension
    // has nothing to contribute there.
    int64_t sum = 0;
    for (const zun_nn_tensor* input : inputs) {
        if (static_cast<size_t>(axis) >= input->shape().size()) {
            return ZUN_NN_ERR_INVALID;
        }
        sum += input->shape()[static_cast<size_t>(axis)];
    }
    std::vector<int64_t> extents(last.begin(), last.end());
    extents[static_cast<size_t>(axis)] = sum;
    ZUN_RETURN_IF_ERROR(op_util::checked_shape(extents, output->shape()));
    output->valid_shape() = true;
    changed = true;
    return ZUN_NN_SUCCESS;
}

int zun_nn_node_concat::forward(bool& done) {
    done = false;
    zun_nn_tensor* output = get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    const int count = port_count(ZUN_NN_PORT_INPUT);
    if (output == nullptr || count < 1) {
        return ZUN_NN_ERR_INVALID;
    }
    std::vector<zun_nn_tensor*> inputs;
    inputs.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        zun_nn_tensor* input = get_tensor(ZUN_NN_PORT_INPUT, i);
        if (input == nullptr || (!inputs.empty() && input->rank() != inputs.front()->rank())) {
            return ZUN_NN_ERR_INVALID;
        }
        inputs.push_back(input);
    }

    const zun_nn_data_type type = inputs.front()->get_data_type();
    output->set_data_type(type);
    int status = ZUN_NN_ERR_UNSUPPORTED;
    switch (type) {
        case ZUN_NN_FLOAT32:
            status = setup_output<float>(inputs, output);
            break;
        case ZUN_NN_UINT8:
            status = setup_output<unsigned char>(inputs, output);
            break;
        case ZUN_NN_UINT16:
            status = setup_output<unsigned short>(inputs, output);
            break;
        case ZUN_NN_UINT32:
            status = setup_output<unsigned int>(inputs, output);
            break;
        case ZUN_NN_UINT64:
            status = setup_output<unsigned long>(inputs, output);
            break;
        case ZUN_NN_INT8:
            status = setup_output<signed char>(inputs, output);
            break;
        case ZUN_NN_INT16:
            status = setup_output<short>(inputs, output);
            break;
        case ZUN_NN_INT32:
            status = setup_output<int>(inputs, output);
            break;
        case ZUN_NN_INT64:
            status = setup_output<long>(inputs, output);
            break;
        default:
            return ZUN_NN_ERR_UNSUPPORTED;
    }
    if (status == ZUN_NN_SUCCESS) {
        done = true;
    }
    return status;
}

template <typename T>
int zun_nn_node_concat::setup_output(const std::vector<zun_nn_tensor*>& inputs, zun_nn_tensor* output) {
    const auto* record = op_util::record_of<zun_nn_axis_properties>(*this);
    if (record == nullptr || output == nullptr || inputs.empty()) {
        return ZUN_NN_ERR_INVALID;
    }
    const int axis = record->axis();
    if (axis < 0 || axis >= output->rank() || !inputs_fit(inputs, *output, static_cast<size_t>(axis))) {
        return ZUN_NN_ERR_INVALID;
    }
    ZUN_RETURN_IF_ERROR(output->alloc_storage());
    op_util::set_default_layout(*output);

    zun_nn_tensor_accessor<T> out_acc;
    std::vector<zun_nn_tensor_accessor<T>> in_accs(inputs.size());
    int bound = out_acc.set_tensor(output);
    for (size_t k = 0; k < inputs.size(); ++k) {
        bound |= in_accs[k].set_tensor(inputs[k]);
    }
    if (bound != ZUN_NN_SUCCESS) {
        return bound;
    }

    zun_nn_tensor_idx out_idx(output->shape());
    uint32_t offset = 0;
    for (size_t k = 0; k < inputs.size(); ++k) {
        const zun_nn_tensor& input = *inputs[k];
        zun_nn_tensor_idx in_idx(input.shape());
        const uint32_t count = input.num_elements();
        for (uint32_t i = 0; i < count; ++i, ++in_idx) {
            out_idx.index() = in_idx.index();
            out_idx.index()[static_cast<size_t>(axis)] += offset;
            const T* from = in_accs[k].ptr(in_idx);
            T* to = out_acc.ptr(out_idx);
            if (from == nullptr || to == nullptr) {
                return ZUN_NN_ERR_INVALID;
            }
            *to = *from;
        }
        offset += static_cast<uint32_t>(input.shape()[static_cast<size_t>(axis)]);
    }
    op_util::mark_constant(*output);
    return ZUN_NN_SUCCESS;
}

template int zun_nn_node_concat::setup_output<float>(const std::vector<zun_nn_tensor*>&, zun_nn_tensor*);
template int zun_nn_node_concat::setup_output<unsigned char>(const std::vector<zun_nn_tensor*>&, zun_nn_tensor*);
template int zun_nn_node_concat::setup_output<unsigned short>(const std::vector<zun_nn_tensor*>&, zun_nn_tensor*);
template int zun_nn_node_concat::setup_output<unsigned int>(const std::vector<zun_nn_tensor*>&, zun_nn_tensor*);
template int zun_nn_node_concat::setup_output<unsigned long>(const std::vector<zun_nn_tensor*>&, zun_nn_tensor*);
template int zun_nn_node_concat::setup_output<signed char>(const std::vector<zun_nn_tensor*>&, zun_nn_tensor*);
template int zun_nn_node_concat::setup_output<short>(const std::vector<zun_nn_tensor*>&, zun_nn_tensor*);
template int zun_nn_node_concat::setup_output<int>(const std::vector<zun_nn_tensor*>&, zun_nn_tensor*);
template int zun_nn_node_concat::setup_output<long>(const std::vector<zun_nn_tensor*>&, zun_nn_tensor*);
