/*
 * Normalises the axis list of a reduction, derives the output shape from it and folds constant
 * sums. infer_shape rewrites the list inside the shared record, and forward passes that list to
 * the kernel as it stands, so inference has to come first. The inferred shape also links the two:
 * forward saves it, lets the kernel and squeeze work on the output, puts it back and checks it
 * against the bytes produced.
 */
#include "ir/nodes/zun_nn_node_reduce.h"

#include <cstdint>
#include <numeric>
#include <utility>
#include <vector>

#include "ir/nodes/zun_nn_node_op_util.h"
#include "ir/nodes/properties/zun_nn_reduce_properties.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tensor_math/zun_nn_tensor_util.h"

using op_util = zun_nn_node_op_util;
using tu = zun_nn_tensor_util;

namespace {

// Number of elements a shape describes (1 for the empty, scalar shape).
uint64_t element_count(const zun_nn_tensor_shape& shape) {
    uint64_t count = 1;
    for (int32_t d : shape) {
        if (d < 0) {
            return 0;
        }
        count *= static_cast<uint64_t>(d);
        // Checked after every factor: the count was at most 32 bits before and an extent has at
        // most 31, so a single product cannot overflow 64 bits.
        if (count > UINT32_MAX) {
            return static_cast<uint64_t>(UINT32_MAX) + 1;  // more than any block holds
        }
    }
    return count;
}

}  // namespace

zun_nn_node_reduce::zun_nn_node_reduce()
    : zun_nn_node_base(OP_NODE, REDUCE), mInput(ZUN_NN_PORT_INPUT, this), mOutput(ZUN_NN_PORT_OUTPUT, this) {}

zun_nn_node_reduce::~zun_nn_node_reduce() = default;

int zun_nn_node_reduce::init() {
    ZUN_RETURN_IF_ERROR(zun_nn_node_base::init());
    mInputPorts.push_back(&mInput);
    mOutputPorts.push_back(&mOutput);
    return attach_default_record<zun_nn_reduce_properties>();
}

int zun_nn_node_reduce::infer_shape(bool& changed) {
    changed = false;
    const zun_nn_tensor* input = nullptr;
    zun_nn_tensor* output = nullptr;
    zun_nn_reduce_properties* record = nullptr;
    ZUN_RETURN_IF_ERROR(op_util::require_input_output(*this, input, output, record));
    std::vector<int32_t>& axes = record->multi_axis();
    const int rank = input->rank();
    // With the no-op flag set an empty list also takes this branch and stays empty, instead of
    // being filled with every axis.
    if (record->noop_with_empty_axis() || !axes.empty()) {
        for (int32_t& axis : axes) {
            ZUN_RETURN_IF_ERROR(tu::rectify_axis(axis, rank));
        }
        // The sum takes each axis once: a list naming one twice has no output
        // shape that the fold would agree with.
        std::vector<bool> named(static_cast<size_t>(rank), false);
        // Runs only once the whole list is rectified, so that 2 and -1 on a rank 3 input meet as
        // the same index 2.
        for (int32_t axis : axes) {
            if (named[static_cast<size_t>(axis)]) {
                return ZUN_NN_ERR_INVALID;
            }
            named[static_cast<size_t>(axis)] = true;
        }
    } else {
        // The filled list stays in the record, so a later call finds it non-empty and only checks
        // it against the rank.
        axes.resize(static_cast<size_t>(rank));
        std::iota(axes.begin(), axes.end(), 0);
    }

    // This exit comes after the axis work on purpose: forward needs the normalised list even when
    // the output shape was known from the start.
    if (output->valid_shape()) {
        return ZUN_NN_SUCCESS;
    }
    if (!input->valid_shape()) {
        return ZUN_NN_ERR_NOT_READY;
    }
    const zun_nn_tensor_shape& in = input->shape();
    if (record->noop_with_empty_axis()) {
        output->shape() = in;
    } else {
        // 2x3x4 with axes [0, 2] gives 1x3x1 with keepdims and 3 without. Reducing every axis
        // without keepdims leaves the empty shape, a scalar.
        std::vector<bool> reduced(in.size(), false);
        for (int32_t axis : axes) {
            reduced[static_cast<size_t>(axis)] = true;
        }
        zun_nn_tensor_shape out;
        out.reserve(in.size());
        for (size_t d = 0; d < in.size(); ++d) {
            if (!reduced[d]) {
                out.push_back(in[d]);
            } else if (record->keepdims()) {
                out.push_back(1);
            }
        }
        output->shape() = std::move(out);
    }
    output->valid_shape() = true;
    changed = true;
    return ZUN_NN_SUCCESS;
}

int zun_nn_node_reduce::forward(bool& done) {
    done = false;
    const zun_nn_tensor* input = nullptr;
    zun_nn_tensor* output = nullptr;
    const zun_nn_reduce_properties* record = nullptr;
    ZUN_RETURN_IF_ERROR(op_util::require_input_output(*this, input, output, record));
    // A copy, not a reference, because the output's shape is overwritten before it is restored
    // below.
    const zun_nn_tensor_shape inferred = output->shape();
    // The unsigned cast turns a negative kind into a large number, so one comparison refuses both
    // ends of the range.
    if (static_cast<uint32_t>(record->reduce_type()) > zun_nn_reduce_properties::MAX_REDUCE_TYPE) {
        return ZUN_NN_ERR_INVALID;
    }
    if (record->reduce_type() != zun_nn_reduce_properties::REDUCE_SUM) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    ZUN_RETURN_IF_ERROR(tu::reduce_sum(*input, *output, record->multi_axis()));
    // The squeeze status is held back rather than returned at once, so that the inferred shape is
    // restored on failure too.
    int status = ZUN_NN_SUCCESS;
    if (!record->keepdims()) {
        status = tu::squeeze(*output, record->multi_axis());
    }
    output->shape() = inferred;
    ZUN_RETURN_IF_ERROR(status);
    // The inferred shape is what later readers trust; it must describe the
    // sums, not more (a no-op flag with axes keeps the input shape).
    const zun_nn_tensor_storage& storage = output->storage();
    // For FLOAT32 2x3x4 summed over the last axis, the inferred 2x3 is 6 elements of 4 bytes and
    // the block must be 24 bytes. The count is 64-bit, so the product does not wrap.
    if (element_count(inferred) * storage.element_bytes != storage.byte_size) {
        return ZUN_NN_ERR_SIZE;
    }
    return op_util::finish_fold(*output, done);
}
