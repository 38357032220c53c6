/*
 * Works out a broadcast shape from the values of a tensor, then fills it. infer_shape reads the
 * requested sizes out of the second input's data and merges them with the data's shape; forward
 * takes the output's shape as its target and leaves the copying to the shared broadcast kernel.
 * The output shape therefore has to be set before forward runs.
 */
#include "ir/nodes/zun_nn_node_expand.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "ir/nodes/zun_nn_node_op_util.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tensor_math/zun_nn_tensor_util.h"

using op_util = zun_nn_node_op_util;

namespace {

constexpr int kInputCount = 2;

}  // namespace

zun_nn_node_expand::zun_nn_node_expand()
    : zun_nn_node_base(OP_NODE, EXPAND),
      mData(ZUN_NN_PORT_INPUT, this),
      mShape(ZUN_NN_PORT_INPUT, this),
      mOutput(ZUN_NN_PORT_OUTPUT, this) {}

zun_nn_node_expand::~zun_nn_node_expand() = default;

int zun_nn_node_expand::init() {
    ZUN_RETURN_IF_ERROR(zun_nn_node_base::init());
    mInputPorts.push_back(&mData);
    mInputPorts.push_back(&mShape);
    mOutputPorts.push_back(&mOutput);
    return ZUN_NN_SUCCESS;
}

int zun_nn_node_expand::infer_shape(bool& changed) {
    changed = false;
    if (port_count(ZUN_NN_PORT_INPUT) != kInputCount) {
        return ZUN_NN_ERR_INVALID;
    }
    const zun_nn_tensor* data = nullptr;
    const zun_nn_tensor* shape = nullptr;
    zun_nn_tensor* output = nullptr;
    ZUN_RETURN_IF_ERROR(op_util::require_output_inputs(*this, output, data, shape));
    if (output->valid_shape()) {
        return ZUN_NN_SUCCESS;
    }
    // The result depends on the shape tensor's values, not just its extents, so missing data there
    // means waiting rather than failing.
    if (!data->valid_shape() || !shape->valid_shape() || shape->storage().data == nullptr) {
        return ZUN_NN_ERR_NOT_READY;
    }
    std::vector<int32_t> requested;
    ZUN_RETURN_IF_ERROR(op_util::read_int64_as_int32(*shape, requested));

    const zun_nn_tensor_shape& in = data->shape();
    const size_t rank = std::max(in.size(), requested.size());
    std::vector<int64_t> extents(rank, 1);
    for (size_t k = 0; k < rank; ++k) {  // k counts from the last position
        const int64_t d = k < in.size() ? in[in.size() - 1 - k] : 1;
        const int64_t s = k < requested.size() ? requested[requested.size() - 1 - k] : 1;
        // Data [3, 1] with request [2, 1, 4] gives 4 from (1, 4), 3 from (3, 1) and 2 from (1, 2),
        // so extents becomes [2, 3, 4]. A 3 against a 4 fails, and so does a requested -1.
        if (s < 0 || (d != s && d != 1 && s != 1)) {
            return ZUN_NN_ERR_INVALID;
        }
        // A 1 takes the other side's extent, 0 included.
        extents[rank - 1 - k] = d == 1 ? s : (s == 1 ? d : std::max(d, s));
    }
    ZUN_RETURN_IF_ERROR(op_util::checked_shape(extents, output->shape()));
    output->valid_shape() = true;
    changed = true;
    return ZUN_NN_SUCCESS;
}

int zun_nn_node_expand::forward(bool& done) {
    done = false;
    const zun_nn_tensor* data = nullptr;
    const zun_nn_tensor* shape = nullptr;
    zun_nn_tensor* output = nullptr;
    ZUN_RETURN_IF_ERROR(op_util::require_output_inputs(*this, output, data, shape));
    // Taken as a copy, so the target cannot change while the kernel works on output.
    const zun_nn_tensor_shape target = output->shape();
    ZUN_RETURN_IF_ERROR(zun_nn_tensor_util::broadcast(*data, *output, target));
    return op_util::finish_fold(*output, done);
}
