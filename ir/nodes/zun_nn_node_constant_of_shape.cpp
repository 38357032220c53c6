#include "ir/nodes/zun_nn_node_constant_of_shape.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "ir/nodes/properties/zun_nn_const_of_shape_properties.h"
#include "ir/nodes/zun_nn_node_op_util.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor_accessor.h"
#include "ir/zun_nn_tensor_idx.h"

using op_util = zun_nn_node_op_util;

zun_nn_node_constant_of_shape::zun_nn_node_constant_of_shape()
    : zun_nn_node_base(OP_NODE, CONSTANT_OF_SHAPE), mInput(ZUN_NN_PORT_INPUT, this), mOutput(ZUN_NN_PORT_OUTPUT, this) {}

zun_nn_node_constant_of_shape::~zun_nn_node_constant_of_shape() = default;

int zun_nn_node_constant_of_shape::init() {
    ZUN_RETURN_IF_ERROR(zun_nn_node_base::init());
    mInputPorts.push_back(&mInput);
    mOutputPorts.push_back(&mOutput);
    return attach_default_record<zun_nn_const_of_shape_properties>();
}

int zun_nn_node_constant_of_shape::infer_shape(bool& changed) {
    changed = false;
    zun_nn_tensor* input = nullptr;
    zun_nn_tensor* output = nullptr;
    ZUN_RETURN_IF_ERROR(op_util::require_input_output(*this, input, output));
    if (output->valid_shape()) {
        return ZUN_NN_SUCCESS;
    }
    if (!input->valid_shape() || !input->is_const()) {
        return ZUN_NN_ERR_NOT_READY;
    }
    // The shape is held as 64-bit integers; a constant that says otherwise is
    // relabelled, on a copy of its own when other consumers read it too.
    zun_nn_tensor* shape = input;
    if (input->get_data_type() != ZUN_NN_INT64) {
        ZUN_RETURN_IF_ERROR(op_util::private_input_tensor(*this, 0, shape));
        shape->set_data_type(ZUN_NN_INT64);
    }
    if (!op_util::holds_elements(*shape, sizeof(int64_t))) {
        return ZUN_NN_ERR_INVALID;
    }
    zun_nn_tensor_accessor<long> values;
    ZUN_RETURN_IF_ERROR(values.set_tensor(shape));

    const zun_nn_tensor_shape& existing = output->shape();
    std::vector<int64_t> extents(existing.begin(), existing.end());
    zun_nn_tensor_idx idx(shape->shape());
    const uint32_t count = shape->num_elements();
    for (uint32_t i = 0; i < count; ++i, ++idx) {
        const long* value = values.ptr(idx);
        if (value == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        extents.push_back(static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(*value))));
    }
    ZUN_RETURN_IF_ERROR(op_util::checked_shape(extents, output->shape()));
    output->valid_shape() = true;
    changed = true;
    return ZUN_NN_SUCCESS;
}

int zun_nn_node_constant_of_shape::ready_for_inference(bool& ready) { return ready_when_inputs_attached(ready); }

int zun_nn_node_constant_of_shape::forward(bool& done) {
    done = false;
    zun_nn_tensor* input = nullptr;
    zun_nn_tensor* output = nullptr;
    const zun_nn_const_of_shape_properties* record = nullptr;
    ZUN_RETURN_IF_ERROR(op_util::require_input_output(*this, input, output, record));
    ZUN_RETURN_IF_ERROR(setup_output(output, record->value()));
    done = true;
    return ZUN_NN_SUCCESS;
}

int zun_nn_node_constant_of_shape::setup_output(zun_nn_tensor* output, float value) {
    if (output == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // A shape set by a creator is sized from here: refuse one that is not.
    const zun_nn_tensor_shape& shape = output->shape();
    zun_nn_tensor_shape checked;
    ZUN_RETURN_IF_ERROR(op_util::checked_shape(std::vector<int64_t>(shape.begin(), shape.end()), checked));
    ZUN_RETURN_IF_ERROR(op_util::alloc_output(*output, ZUN_NN_FLOAT32));
    op_util::set_default_layout(*output);

    zun_nn_tensor_storage& storage = output->storage();
    const uint32_t count = storage.byte_size / sizeof(float);
    for (uint32_t i = 0; i < count; ++i) {
        std::memcpy(storage.data + storage.byte_offset + static_cast<size_t>(i) * sizeof(float), &value,
                    sizeof(float));
    }
    op_util::mark_constant(*output);
    return ZUN_NN_SUCCESS;
}
