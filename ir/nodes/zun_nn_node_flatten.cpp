/*
 * Reduces an input shape to two extents by multiplying the dimensions on either side of a split
 * axis. infer_shape first brings the record's axis into 0 .. rank, then either checks an output
 * shape that is already known or computes one; no element data is read.
 */
#include "ir/nodes/zun_nn_node_flatten.h"

#include <cstdint>
#include <limits>
#include <vector>

#include "ir/nodes/zun_nn_node_op_util.h"
#include "ir/zun_nn_axis_properties.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"

using op_util = zun_nn_node_op_util;

namespace {

constexpr size_t kOutputRank = 2;

}  // namespace

zun_nn_node_flatten::zun_nn_node_flatten()
    : zun_nn_node_base(OP_NODE, FLATTEN), mInput(ZUN_NN_PORT_INPUT, this), mOutput(ZUN_NN_PORT_OUTPUT, this) {}

zun_nn_node_flatten::~zun_nn_node_flatten() = default;

int zun_nn_node_flatten::init() {
    ZUN_RETURN_IF_ERROR(zun_nn_node_base::init());
    mInputPorts.push_back(&mInput);
    mOutputPorts.push_back(&mOutput);
    return attach_default_record<zun_nn_axis_properties>();
}

int zun_nn_node_flatten::infer_shape(bool& changed) {
    changed = false;
    const zun_nn_tensor* input = nullptr;
    zun_nn_tensor* output = nullptr;
    zun_nn_axis_properties* record = nullptr;
    ZUN_RETURN_IF_ERROR(op_util::require_input_output(*this, input, output, record));
    const int rank = input->rank();
    int axis = record->axis();
    // For rank 3, -1 becomes 2 and -3 becomes 0. An axis equal to the rank is accepted and puts
    // all dimensions in the first product.
    if (axis < 0) {
        // Below -rank there is no dimension to split at.
        if (axis < -rank) {
            zun_nn_logging::error("invalid flatten axis: %d", axis);
            return ZUN_NN_ERR_INVALID;
        }
        axis += rank;
    } else if (axis > rank) {
        zun_nn_logging::error("invalid flatten axis: %d", axis);
        return ZUN_NN_ERR_INVALID;
    }
    // Written back before the output is looked at, so the record holds the non-negative axis even
    // when the output shape was already known.
    record->axis() = axis;

    if (output->valid_shape()) {
        return output->shape().size() == kOutputRank ? ZUN_NN_SUCCESS : ZUN_NN_ERR_INVALID;
    }
    if (!input->valid_shape()) {
        return ZUN_NN_ERR_NOT_READY;
    }
    const zun_nn_tensor_shape& in = input->shape();
    // Both start at 1, which is what an empty side yields: [2, 3, 4] gives [2, 12] for axis 1, [1,
    // 24] for axis 0 and [24, 1] for axis 3.
    std::vector<int64_t> extents{1, 1};
    for (size_t d = 0; d < in.size(); ++d) {
        int64_t& product = extents[static_cast<int>(d) < axis ? 0 : 1];
        product *= in[d];
        // Checked at every step, so the product never grows past 64 bits.
        if (product < 0 || product > std::numeric_limits<int32_t>::max()) {
            return ZUN_NN_ERR_INVALID;
        }
    }
    ZUN_RETURN_IF_ERROR(op_util::checked_shape(extents, output->shape()));
    output->valid_shape() = true;
    changed = true;
    return ZUN_NN_SUCCESS;
}
