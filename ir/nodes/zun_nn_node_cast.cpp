#include "ir/nodes/zun_nn_node_cast.h"

#include <cstring>

#include "ir/nodes/properties/zun_nn_cast_properties.h"
#include "ir/nodes/zun_nn_node_op_util.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tensor_math/zun_nn_tensor_util.h"

using op_util = zun_nn_node_op_util;

namespace {

bool is_data_type(zun_nn_data_type type) { return type >= ZUN_NN_FLOAT32 && type <= ZUN_NN_INT4; }

// The bytes of `input` into the freshly allocated block of `output`, which
// has the same data type: never more than the input holds.
int copy_same_type(const zun_nn_tensor& input, zun_nn_tensor& output) {
    const zun_nn_tensor_storage& from = input.storage();
    zun_nn_tensor_storage& to = output.storage();
    if (to.byte_size == 0) {
        return ZUN_NN_SUCCESS;
    }
    if (from.data == nullptr || to.data == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    if (from.byte_size < to.byte_size) {
        return ZUN_NN_ERR_SIZE;
    }
    std::memcpy(to.data + to.byte_offset, from.data + from.byte_offset, to.byte_size);
    return ZUN_NN_SUCCESS;
}

}  // namespace

zun_nn_node_cast::zun_nn_node_cast()
    : zun_nn_node_base(OP_NODE, CAST), mInput(ZUN_NN_PORT_INPUT, this), mOutput(ZUN_NN_PORT_OUTPUT, this) {}

zun_nn_node_cast::~zun_nn_node_cast() = default;

int zun_nn_node_cast::init() {
    ZUN_RETURN_IF_ERROR(zun_nn_node_base::init());
    mInputPorts.push_back(&mInput);
    mOutputPorts.push_back(&mOutput);
    return attach_default_record<zun_nn_cast_properties>();
}

int zun_nn_node_cast::forward(bool& done) {
    done = false;
    zun_nn_tensor* input = nullptr;
    zun_nn_tensor* output = nullptr;
    const zun_nn_cast_properties* record = nullptr;
    ZUN_RETURN_IF_ERROR(op_util::require_input_output(*this, input, output, record));
    if (!is_data_type(record->dst_data_type())) {
        return ZUN_NN_ERR_INVALID;
    }
    ZUN_RETURN_IF_ERROR(op_util::alloc_output(*output, record->dst_data_type()));
    op_util::set_default_layout(*output);

    int status = ZUN_NN_SUCCESS;
    if (input->get_data_type() == output->get_data_type()) {
        status = copy_same_type(*input, *output);
    } else {
        status = zun_nn_tensor_util::saturating_cast(*input, *output);
    }
    // A pair without a conversion still leaves a (zero-filled) constant
    // behind; any other failure leaves the output as it is, not constant.
    if (status != ZUN_NN_SUCCESS && status != ZUN_NN_ERR_UNSUPPORTED) {
        return status;
    }
    op_util::copy_memory_kind(*input, *output);
    op_util::finish_fold(*output, done);
    return status;
}
