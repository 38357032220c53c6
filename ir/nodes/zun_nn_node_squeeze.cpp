/*
 * Drops dimensions of extent 1 from a shape and folds by copying the data bytes as they are.
 * infer_shape fills an empty axis list in the record with default_squeeze_axes, then
 * infer_shape_common normalises that same list in place and shapes the output. forward goes
 * through forward_copy to copy_data_to_output, which needs no axes, as removing such dimensions
 * leaves the element order alone.
 */
#include "ir/nodes/zun_nn_node_squeeze.h"

#include <algorithm>
#include <cstring>

#include "ir/nodes/zun_nn_node_op_util.h"
#include "ir/nodes/properties/zun_nn_squeeze_properties.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor_accessor.h"
#include "tensor_math/zun_nn_tensor_util.h"

using op_util = zun_nn_node_op_util;

namespace {

// Whether a list of non-negative axes names one twice.
bool has_duplicates(std::vector<int> axes) {
    // The list arrives by value, so sorting it to bring equal axes together leaves the caller's
    // order alone.
    std::sort(axes.begin(), axes.end());
    return std::adjacent_find(axes.begin(), axes.end()) != axes.end();
}

}  // namespace

zun_nn_node_squeeze::zun_nn_node_squeeze()
    : zun_nn_node_base(OP_NODE, SQUEEZE), mInput(ZUN_NN_PORT_INPUT, this), mOutput(ZUN_NN_PORT_OUTPUT, this) {}

zun_nn_node_squeeze::~zun_nn_node_squeeze() = default;

int zun_nn_node_squeeze::init() {
    ZUN_RETURN_IF_ERROR(zun_nn_node_base::init());
    mInputPorts.push_back(&mInput);
    mOutputPorts.push_back(&mOutput);
    return attach_default_record<zun_nn_squeeze_properties>();
}

std::vector<int> zun_nn_node_squeeze::default_squeeze_axes(const zun_nn_tensor_shape& shape) {
    std::vector<int> axes;
    for (size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == 1) {
            axes.push_back(static_cast<int>(i));
        }
    }
    // Shape 1x1x1 yields axes 0 and 1, keeping the last dimension; 1x3x1 yields 0 and 2. The empty
    // test keeps pop_back off an empty list, as for a shape of rank 0.
    if (!axes.empty() && axes.size() == shape.size()) {
        axes.pop_back();  // one dimension remains
    }
    return axes;
}

int zun_nn_node_squeeze::read_axes_input(const zun_nn_tensor& axes_tensor, std::vector<int>& axes) {
    zun_nn_tensor_accessor<int64_t> acc;
    ZUN_RETURN_IF_ERROR(acc.set_tensor(&axes_tensor));
    if (acc.ptr() == nullptr) {
        return ZUN_NN_ERR_NOT_READY;
    }
    axes.clear();
    for (uint32_t i = 0; i < acc.count(); ++i) {
        axes.push_back(static_cast<int>(static_cast<uint32_t>(static_cast<uint64_t>(acc.ptr()[i]))));
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_node_squeeze::infer_shape_common(std::vector<int>& axes, const zun_nn_tensor* input,
                                            zun_nn_tensor* output, bool& changed) {
    if (input == nullptr || output == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    if (!input->valid_shape()) {
        // Without an input shape the axes cannot be checked, so an already known output shape is
        // accepted as it stands.
        return output->valid_shape() ? ZUN_NN_SUCCESS : ZUN_NN_ERR_NOT_READY;
    }
    const int rank = input->rank();
    // Axes are rewritten in the caller's list before the duplicate test, so that at rank 4 the
    // list 3, -1 is caught as naming one axis twice.
    for (int& axis : axes) {
        ZUN_RETURN_IF_ERROR(zun_nn_tensor_util::rectify_axis(axis, rank));
    }
    if (has_duplicates(axes)) {
        return ZUN_NN_ERR_INVALID;
    }
    if (output->valid_shape()) {
        return ZUN_NN_SUCCESS;
    }
    const zun_nn_tensor_shape& in_shape = input->shape();
    zun_nn_tensor_shape out_shape = in_shape;
    std::sort(axes.begin(), axes.end());
    // Erasing from the highest axis down keeps the lower indices valid: 1x3x1 with axes 0 and 2
    // becomes 1x3, then 3. In ascending order, axis 2 would be out of range after the first erase.
    for (auto it = axes.rbegin(); it != axes.rend(); ++it) {
        const size_t axis = static_cast<size_t>(*it);
        if (in_shape[axis] != 1) {
            return ZUN_NN_ERR_INVALID;
        }
        out_shape.erase(out_shape.begin() + static_cast<std::ptrdiff_t>(axis));
    }
    output->shape() = std::move(out_shape);
    output->valid_shape() = true;
    changed = true;
    return ZUN_NN_SUCCESS;
}

int zun_nn_node_squeeze::copy_data_to_output(const zun_nn_tensor* input, zun_nn_tensor* output) {
    if (input == nullptr || output == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    ZUN_RETURN_IF_ERROR(op_util::alloc_output(*output, input->get_data_type()));
    op_util::set_default_layout(*output);
    op_util::copy_memory_kind(*input, *output);
    const zun_nn_tensor_storage& from = input->storage();
    zun_nn_tensor_storage& to = output->storage();
    // An output of zero bytes needs no buffers, so the null tests apply only when there is
    // something to copy.
    if (to.byte_size != 0) {
        // Never read past the input's bytes, whatever shapes the tensors claim.
        if (from.data == nullptr || from.byte_size < to.byte_size || to.data == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        std::memcpy(to.data + to.byte_offset, from.data + from.byte_offset, to.byte_size);
    }
    op_util::mark_constant(*output);
    return ZUN_NN_SUCCESS;
}

int zun_nn_node_squeeze::infer_shape(bool& changed) {
    changed = false;
    const zun_nn_tensor* input = nullptr;
    zun_nn_tensor* output = nullptr;
    zun_nn_squeeze_properties* record = nullptr;
    ZUN_RETURN_IF_ERROR(op_util::require_input_output(*this, input, output, record));
    if (input->valid_shape() && record->multi_axis().empty()) {
        record->multi_axis() = default_squeeze_axes(input->shape());
    }
    return infer_shape_common(record->multi_axis(), input, output, changed);
}

int zun_nn_node_squeeze::forward_copy(const zun_nn_node& node, bool& done) {
    done = false;
    ZUN_RETURN_IF_ERROR(
        copy_data_to_output(node.get_tensor(ZUN_NN_PORT_INPUT, 0), node.get_tensor(ZUN_NN_PORT_OUTPUT, 0)));
    // Reached only after a successful copy; a failure leaves done false.
    done = true;
    return ZUN_NN_SUCCESS;
}

int zun_nn_node_squeeze::forward(bool& done) { return forward_copy(*this, done); }
