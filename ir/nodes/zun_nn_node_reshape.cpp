/*
 * Resolves a target shape from constant shape values and copies the input's bytes under it.
 * infer_shape reads the values, target_extents turns them into 64-bit extents, and checked_shape
 * moves those into the output. forward does not read the shape input again: it allocates for the
 * output as inferred and copies the whole block. Whether both sides have the same size is
 * therefore found out only there.
 */
#include "ir/nodes/zun_nn_node_reshape.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "ir/nodes/zun_nn_node_op_util.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"

using op_util = zun_nn_node_op_util;

namespace {

constexpr int32_t kKeepDim = 0;
constexpr int32_t kInferDim = -1;
// Held in 64 bits so that the running products are compared before they are narrowed.
constexpr int64_t kMaxInt32 = std::numeric_limits<int32_t>::max();

// The target shape from the shape values (see the class comment). 5 for the
// values that describe no shape.
int target_extents(const zun_nn_tensor_shape& in, const std::vector<int32_t>& values, std::vector<int64_t>& extents) {
    // Sized by the value list and not by the input's rank, as the target may have more or fewer
    // dimensions. The slot of a -1 stays 0 until the end.
    extents.assign(values.size(), 0);
    int64_t known = 1;  // product of the extents other than the -1
    int inferred = -1;
    for (size_t k = 0; k < values.size(); ++k) {
        const int32_t v = values[k];
        if (v == kInferDim) {
            if (inferred >= 0) {
                return ZUN_NN_ERR_INVALID;
            }
            inferred = static_cast<int>(k);
            continue;
        }
        if (v == kKeepDim) {
            if (k >= in.size()) {
                return ZUN_NN_ERR_INVALID;
            }
            extents[k] = in[k];
        } else if (v < 0) {
            return ZUN_NN_ERR_INVALID;
        } else {
            extents[k] = v;
        }
        known *= extents[k];
        // Tested after every factor: both operands are within 32 bits, so the 64-bit product is
        // exact when compared. A negative extent copied from the input shows up here as a negative
        // product.
        if (known < 0 || known > kMaxInt32) {
            return ZUN_NN_ERR_INVALID;
        }
    }
    // Without a -1 the input's element count is not looked at, so [5] for a 2x3x4 input passes
    // here and is refused by the size check in forward.
    if (inferred < 0) {
        return ZUN_NN_SUCCESS;
    }
    int64_t total = 1;
    for (int32_t d : in) {
        total *= d;
        if (total < 0 || total > kMaxInt32) {
            return ZUN_NN_ERR_INVALID;
        }
    }
    // A zero value means keep, so a zero product can only come from an input extent of zero, as
    // with 0x4 and [0, -1]. The division below would then have a zero divisor.
    if (known == 0) {
        return ZUN_NN_ERR_INVALID;
    }
    // 2x3x4 with [4, -1] gives 24 / 4 = 6. The division truncates: [5, -1] gives 4, which makes 20
    // elements against 24, a mismatch left for forward to refuse.
    extents[static_cast<size_t>(inferred)] = total / known;
    return ZUN_NN_SUCCESS;
}

}  // namespace

zun_nn_node_reshape::zun_nn_node_reshape()
    : zun_nn_node_base(OP_NODE, RESHAPE),
      mInput(ZUN_NN_PORT_INPUT, this),
      mShape(ZUN_NN_PORT_INPUT, this),
      mOutput(ZUN_NN_PORT_OUTPUT, this) {}

zun_nn_node_reshape::~zun_nn_node_reshape() = default;

int zun_nn_node_reshape::init() {
    ZUN_RETURN_IF_ERROR(zun_nn_node_base::init());
    add_ports({{&mInput, "input", 0, false}, {&mShape, "shape", 1, true}, {&mOutput, "output", 0, false}});
    return ZUN_NN_SUCCESS;
}

int zun_nn_node_reshape::read_shape_values(const zun_nn_tensor& shape, std::vector<int32_t>& values) {
    if (shape.get_data_type() == ZUN_NN_INT32) {
        return op_util::read_elements(shape, values);
    }
    return op_util::read_int64_as_int32(shape, values);
}

int zun_nn_node_reshape::infer_shape(bool& changed) {
    changed = false;
    const zun_nn_tensor* input = nullptr;
    zun_nn_tensor* output = nullptr;
    ZUN_RETURN_IF_ERROR(op_util::require_input_output(*this, input, output));
    const zun_nn_tensor* shape = get_tensor(ZUN_NN_PORT_INPUT, 1);
    if (output->valid_shape()) {
        return ZUN_NN_SUCCESS;
    }
    if (shape == nullptr) {
        if (!input->valid_shape()) {
            return ZUN_NN_ERR_INVALID;
        }
        output->shape() = input->shape();
        output->valid_shape() = true;
        changed = true;
        return ZUN_NN_SUCCESS;
    }
    if (!input->valid_shape() || !shape->valid_shape()) {
        return ZUN_NN_ERR_NOT_READY;
    }
    const bool has_values = shape->num_elements() > 0;
    // An empty shape tensor has no values to wait for, so it does not have to be constant.
    if (has_values && !shape->is_const()) {
        return ZUN_NN_ERR_NOT_READY;
    }
    if (has_values) {
        std::vector<int32_t> values;
        ZUN_RETURN_IF_ERROR(read_shape_values(*shape, values));
        std::vector<int64_t> extents;
        ZUN_RETURN_IF_ERROR(target_extents(input->shape(), values, extents));
        ZUN_RETURN_IF_ERROR(op_util::checked_shape(extents, output->shape()));
    }
    // Reached only after every step above succeeded, so refused shape values never mark the
    // output's shape as valid.
    output->valid_shape() = true;
    changed = true;
    return ZUN_NN_SUCCESS;
}

int zun_nn_node_reshape::forward(bool& done) {
    done = false;
    const zun_nn_tensor* input = nullptr;
    zun_nn_tensor* output = nullptr;
    ZUN_RETURN_IF_ERROR(op_util::require_input_output(*this, input, output));
    // Returns with done still false, which tells the caller that this call folded nothing.
    if ((output->flag() & ZUN_NN_TENSOR_FLAG_CONSTANT) != 0) {
        return ZUN_NN_SUCCESS;
    }
    const zun_nn_tensor_storage& src = input->storage();
    // Missing data is acceptable for an empty block, since no byte of it is read.
    if (src.data == nullptr && src.byte_size != 0) {
        return ZUN_NN_ERR_INVALID;
    }
    ZUN_RETURN_IF_ERROR(output->alloc_storage());
    zun_nn_tensor_storage& dst = output->storage();
    // Shape inference does not compare element counts; the copy must.
    if (dst.byte_size != src.byte_size) {
        zun_nn_logging::error("%s : Input and output sizes differ (%u and %u bytes)!", "forward", src.byte_size,
                              dst.byte_size);
        return ZUN_NN_ERR_SIZE;
    }
    // An empty input may have a null pointer here, and memcpy must not be given one even for a
    // length of zero.
    if (src.byte_size != 0) {
        std::memcpy(dst.data + dst.byte_offset, src.data + src.byte_offset, src.byte_size);
    }
    output->data_ownership() = true;
    return op_util::finish_fold(*output, done);
}
