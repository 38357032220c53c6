/*
 * Divides one input along an axis into as many pieces as the node has outputs. infer_shape checks
 * the axis, fills in the size list with even_split or complete_sizes, stores both in the record
 * and shapes the outputs from them. The record then holds explicit sizes and a non-negative axis,
 * so a repeated call with the same input shape leaves it unchanged.
 */
#include "ir/nodes/zun_nn_node_split.h"

#include <cstdint>
#include <string>

#include "ir/nodes/zun_nn_node_op_util.h"
#include "ir/nodes/properties/zun_nn_split_properties.h"
#include "ir/zun_nn_status.h"

using op_util = zun_nn_node_op_util;

namespace {

// The even split of d over n outputs: the remainder goes to the last ones.
std::vector<int32_t> even_split(int64_t d, size_t n) {
    std::vector<int32_t> sizes(n);
    int64_t taken = 0;
    for (size_t k = 0; k < n; ++k) {
        // Each output takes its share of what is left. For d = 10 and n = 3 this gives 10/3 = 3,
        // 7/2 = 3 and 4/1 = 4; dividing by 1 at the end makes the sum exactly d. With d = 2 the
        // sizes are 0, 1 and 1.
        sizes[k] = static_cast<int32_t>((d - taken) / static_cast<int64_t>(n - k));
        taken += sizes[k];
    }
    return sizes;
}

// Replaces a single -1 by the rest of the axis. 5 for more than one -1, any
// other negative size, a rest not above 0, or explicit sizes not summing to d.
int complete_sizes(std::vector<int32_t>& sizes, int64_t d) {
    int64_t sum = 0;
    // The value sizes.size() stands for no -1 found yet.
    size_t rest_index = sizes.size();
    for (size_t i = 0; i < sizes.size(); ++i) {
        if (sizes[i] == -1) {
            if (rest_index != sizes.size()) {
                return ZUN_NN_ERR_INVALID;
            }
            rest_index = i;
        } else if (sizes[i] < 0) {
            return ZUN_NN_ERR_INVALID;
        } else {
            sum += sizes[i];
        }
    }
    if (rest_index == sizes.size()) {
        return sum == d ? ZUN_NN_SUCCESS : ZUN_NN_ERR_INVALID;
    }
    // With d = 10, the list 3, -1, 2 becomes 3, 5, 2, while 5, -1, 5 is refused because nothing is
    // left.
    if (d - sum <= 0) {
        return ZUN_NN_ERR_INVALID;
    }
    sizes[rest_index] = static_cast<int32_t>(d - sum);
    return ZUN_NN_SUCCESS;
}

}  // namespace

zun_nn_node_split::zun_nn_node_split(int outputs)
    : zun_nn_node_base(OP_NODE, SPLIT),
      mInput(ZUN_NN_PORT_INPUT, this),
      mOutputs(outputs > 0 ? static_cast<size_t>(outputs) : 0, zun_nn_port_base(ZUN_NN_PORT_OUTPUT, this)) {}

zun_nn_node_split::~zun_nn_node_split() = default;

int zun_nn_node_split::init() {
    ZUN_RETURN_IF_ERROR(zun_nn_node_base::init());
    add_ports({{&mInput, "input", 0, false}});
    for (size_t i = 0; i < mOutputs.size(); ++i) {
        mOutputs[i].name() = "Output" + std::to_string(i);
        mOutputs[i].port_id() = static_cast<int32_t>(i);
        // The base keeps pointers into mOutputs, so the vector must not be resized after this.
        mOutputPorts.push_back(&mOutputs[i]);
    }
    return attach_default_record<zun_nn_split_properties>();
}

int zun_nn_node_split::infer_shape(bool& changed) {
    changed = false;
    const zun_nn_tensor* input = get_tensor(ZUN_NN_PORT_INPUT, 0);
    if (input == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    if (!input->valid_shape()) {
        return ZUN_NN_ERR_NOT_READY;
    }
    const size_t n = mOutputPorts.size();
    auto* record = op_util::record_of<zun_nn_split_properties>(*this);
    if (n == 0 || record == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const zun_nn_tensor_shape& in_shape = input->shape();
    const int64_t rank = static_cast<int64_t>(in_shape.size());
    int64_t axis = record->axis();
    if (axis < 0) {
        axis += rank;
    }
    if (axis < 0 || axis >= rank) {
        return ZUN_NN_ERR_INVALID;
    }
    const int64_t d = in_shape[static_cast<size_t>(axis)];

    // This is a local copy: changes reach the record only through set_split_vectors, so an
    // explicit list that fails the checks below stays stored as it was.
    zun_nn_split_vectors vectors = record->get_split_vectors();
    std::vector<int32_t>& sizes = vectors.split_sizes;
    if (sizes.empty()) {
        sizes = even_split(d, n);
        record->set_split_vectors(vectors);
    }
    // One size per output, or outputs would be left without one.
    if (sizes.size() != n) {
        return ZUN_NN_ERR_INVALID;
    }
    ZUN_RETURN_IF_ERROR(complete_sizes(sizes, d));
    record->set_split_vectors(vectors);
    record->axis() = static_cast<int32_t>(axis);

    for (size_t i = 0; i < n; ++i) {
        zun_nn_tensor* output = get_tensor(ZUN_NN_PORT_OUTPUT, static_cast<int>(i));
        if (output == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        // An output shape that is already known is kept and not compared with the sizes.
        if (!output->valid_shape()) {
            zun_nn_tensor_shape out_shape = in_shape;
            out_shape[static_cast<size_t>(axis)] = sizes[i];
            output->shape() = std::move(out_shape);
            output->valid_shape() = true;
            changed = true;
        }
    }
    return ZUN_NN_SUCCESS;
}
