/*
 * Picks slices of a data tensor along one axis by an index tensor. infer_shape makes the record's
 * axis non-negative, rewrites negative constant indices through normalise_indices and builds the
 * output shape; forward selects the element type, setup_output checks ranks and the index type,
 * and gather_copy moves the elements. The copy accepts neither a negative axis nor a negative
 * index, so infer_shape has to run first where either may be present. The output is marked
 * constant only once the copy has succeeded.
 */
#include "ir/nodes/zun_nn_node_gather.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "ir/nodes/zun_nn_node_op_util.h"
#include "ir/zun_nn_axis_properties.h"
#include "ir/zun_nn_refusal.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor_accessor.h"
#include "ir/zun_nn_tensor_idx.h"

using op_util = zun_nn_node_op_util;

namespace {

// Port positions; they follow the order in which init registers the inputs.
enum gather_input : int { INPUT_DATA = 0, INPUT_INDICES = 1 };

// Reads element i through memcpy, so the block need not be aligned for I.
template <typename I>
I load(const uint8_t* bytes, uint32_t i) {
    I value;
    std::memcpy(&value, bytes + static_cast<size_t>(i) * sizeof(I), sizeof(I));
    return value;
}

// Makes the negative indices of a constant index tensor non-negative by
// adding `extent`, in place (on a copy of the node's own when the constant
// is shared). 5 when the block does not hold the elements, and, once the
// extent is known (`extent_known`), for an index outside -extent .. extent - 1
// (refused with a line naming the index): a layer would read past its data.
template <typename I>
int normalise_indices(zun_nn_node& node, zun_nn_tensor& indices, int32_t extent, bool extent_known) {
    if (!op_util::holds_elements(indices, sizeof(I))) {
        return ZUN_NN_ERR_INVALID;
    }
    const uint32_t count = indices.num_elements();
    const uint8_t* bytes = indices.storage().data + indices.storage().byte_offset;
    bool negative = false;
    // The first pass only checks, so a refused tensor keeps its values and no copy is made for it.
    for (uint32_t i = 0; i < count; ++i) {
        const int64_t value = static_cast<int64_t>(load<I>(bytes, i));
        // For an extent of 5 this accepts -5 .. 4. The extent is widened to 64 bits before it is
        // negated and compared.
        if (extent_known && (value < -static_cast<int64_t>(extent) || value >= extent)) {
            return zun_nn_refusal::invalid(node, "index " + std::to_string(value) + " at position " +
                                                     std::to_string(i) + " of " + indices.name() +
                                                     " given; the gathered axis holds " + std::to_string(extent) +
                                                     " (indices " + std::to_string(-static_cast<int64_t>(extent)) +
                                                     " .. " + std::to_string(extent - 1) + ")");
        }
        // A 16-bit index of an axis longer than 32,768 may have no
        // non-negative form of its own type.
        if (value < 0 && value + extent > static_cast<int64_t>(std::numeric_limits<I>::max())) {
            return zun_nn_refusal::invalid(node, "index " + std::to_string(value) + " of " + indices.name() +
                                                     " has no non-negative form in its data type on an axis of " +
                                                     std::to_string(extent));
        }
        negative = negative || value < 0;
    }
    // Without negatives there is nothing to write, so a shared constant is not duplicated.
    if (!negative) {
        return ZUN_NN_SUCCESS;
    }
    zun_nn_tensor* own = nullptr;
    // From here on only own is read and written: the node's input may now be a different tensor
    // from indices, and bytes may still point into the other block.
    ZUN_RETURN_IF_ERROR(op_util::private_input_tensor(node, INPUT_INDICES, own));
    uint8_t* target = own->storage().data + own->storage().byte_offset;
    for (uint32_t i = 0; i < count; ++i) {
        const I value = load<I>(target, i);
        if (value < 0) {
            const I fixed = static_cast<I>(value + extent);  // value < 0 <= extent: no overflow
            std::memcpy(target + static_cast<size_t>(i) * sizeof(I), &fixed, sizeof(I));
        }
    }
    return ZUN_NN_SUCCESS;
}

// The copy of setup_output for element type T and index type I (bindings
// made and checked by the caller's steps here).
template <typename T, typename I>
int gather_copy(const zun_nn_tensor& data, const zun_nn_tensor& indices, zun_nn_tensor& output, size_t axis) {
    zun_nn_tensor_accessor<T> out_acc;
    zun_nn_tensor_accessor<T> data_acc;
    zun_nn_tensor_accessor<I> index_acc;
    // Joined with a bitwise or, so all three bindings are attempted and one failure is enough to
    // leave before an accessor is used.
    ZUN_RETURN_IF_ERROR(out_acc.set_tensor(&output) | data_acc.set_tensor(&data) | index_acc.set_tensor(&indices));
    const uint32_t count = output.num_elements();
    // An empty output passes even when the inputs have no data, since the loop below then does not
    // run.
    if (count != 0 && (data_acc.ptr() == nullptr || index_acc.ptr() == nullptr)) {
        return ZUN_NN_ERR_INVALID;  // an input without data
    }
    const size_t rank = data.shape().size();
    const size_t q = indices.shape().size();
    const int64_t extent = data.shape()[axis];

    // out_idx walks the output; the other two are scratch coordinates rebuilt from it in each
    // round.
    zun_nn_tensor_idx out_idx(output.shape());
    zun_nn_tensor_idx data_idx(data.shape());
    zun_nn_tensor_idx index_idx(indices.shape());
    for (uint32_t i = 0; i < count; ++i, ++out_idx) {
        // An output coordinate is made of three runs: axis entries for the data, q for the
        // indices, and the rest for the data again. With data [4, 5, 6], indices [2, 3] and axis
        // 1, output (3, 1, 2, 5) looks up indices (1, 2); if that holds 4, the element comes from
        // data (3, 4, 5).
        const std::vector<uint32_t>& o = out_idx.index();
        for (size_t k = 0; k < q; ++k) {
            index_idx.index()[k] = o[axis + k];
        }
        const I* index = index_acc.ptr(index_idx);
        // Checked per element, as indices that were not constant during infer_shape have been
        // neither normalised nor range-checked there.
        if (index == nullptr || *index < 0 || static_cast<int64_t>(*index) >= extent) {
            return ZUN_NN_ERR_INVALID;
        }
        std::vector<uint32_t>& d = data_idx.index();
        for (size_t j = 0; j < axis; ++j) {
            d[j] = o[j];
        }
        d[axis] = static_cast<uint32_t>(*index);
        for (size_t j = axis + 1; j < rank; ++j) {
            // The indices take q places where the data has one, hence the shift by q - 1: with q =
            // 2, data dimension 2 is read from output position 3.
            d[j] = o[j - 1 + q];
        }
        const T* from = data_acc.ptr(data_idx);
        T* to = out_acc.ptr(out_idx);
        if (from == nullptr || to == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        *to = *from;
    }
    return ZUN_NN_SUCCESS;
}

}  // namespace

zun_nn_node_gather::zun_nn_node_gather()
    : zun_nn_node_base(OP_NODE, GATHER),
      mData(ZUN_NN_PORT_INPUT, this),
      mIndices(ZUN_NN_PORT_INPUT, this),
      mOutput(ZUN_NN_PORT_OUTPUT, this) {}

zun_nn_node_gather::~zun_nn_node_gather() = default;

int zun_nn_node_gather::init() {
    ZUN_RETURN_IF_ERROR(zun_nn_node_base::init());
    mInputPorts.push_back(&mData);
    mInputPorts.push_back(&mIndices);
    mOutputPorts.push_back(&mOutput);
    return attach_default_record<zun_nn_axis_properties>();
}

int zun_nn_node_gather::infer_shape(bool& changed) {
    changed = false;
    zun_nn_tensor* data = nullptr;
    zun_nn_tensor* indices = nullptr;
    zun_nn_tensor* output = nullptr;
    zun_nn_axis_properties* record = nullptr;
    ZUN_RETURN_IF_ERROR(op_util::require_record(*this, record));
    ZUN_RETURN_IF_ERROR(op_util::require_output_inputs(*this, output, data, indices));
    const int rank = static_cast<int>(data->shape().size());
    int axis = record->axis();
    // The valid range is -rank .. rank - 1, so data of rank 0 has no usable axis.
    if (axis < -rank || axis >= rank) {
        return ZUN_NN_ERR_INVALID;
    }
    if (axis < 0) {
        axis += rank;
        // Stored because setup_output reads the axis from the record and refuses a negative one.
        record->axis() = axis;
    }
    // Runs before the test for a known output shape, so constant indices are normalised in that
    // case too. Other indices are left to the check in gather_copy.
    if (indices->is_const() && indices->num_elements() > 0) {
        const int32_t extent = data->shape()[static_cast<size_t>(axis)];
        switch (indices->get_data_type()) {
            case ZUN_NN_INT32:
                ZUN_RETURN_IF_ERROR(normalise_indices<int32_t>(*this, *indices, extent, data->valid_shape()));
                break;
            case ZUN_NN_INT64:
                ZUN_RETURN_IF_ERROR(normalise_indices<int64_t>(*this, *indices, extent, data->valid_shape()));
                break;
            // The fixed-point quantization widens 16-bit indices to INT32 later;
            // refusing them here would leave that path unreachable.
            case ZUN_NN_INT16:
                ZUN_RETURN_IF_ERROR(normalise_indices<int16_t>(*this, *indices, extent, data->valid_shape()));
                break;
            default:
                zun_nn_refusal::log(*this, "indices " + indices->name() + " are " +
                                               zun_nn_refusal::data_type_name(indices->get_data_type()) +
                                               "; constant indices are INT32, INT64 or INT16");
                return ZUN_NN_ERR_UNSUPPORTED;
        }
        indices = get_tensor(ZUN_NN_PORT_INPUT, INPUT_INDICES);  // may now be the node's own copy
    }
    if (output->valid_shape()) {
        return ZUN_NN_SUCCESS;
    }
    if (!data->valid_shape() || !indices->valid_shape()) {
        return ZUN_NN_ERR_NOT_READY;
    }
    const zun_nn_tensor_shape& d = data->shape();
    const zun_nn_tensor_shape& q = indices->shape();
    // The axis extent is replaced by the whole index shape: data [4, 5, 6] with indices [2, 3] on
    // axis 1 gives [4, 2, 3, 6], and indices of rank 0 drop the axis.
    std::vector<int64_t> extents(d.begin(), d.begin() + axis);
    extents.insert(extents.end(), q.begin(), q.end());
    extents.insert(extents.end(), d.begin() + axis + 1, d.end());
    ZUN_RETURN_IF_ERROR(op_util::checked_shape(extents, output->shape()));
    output->valid_shape() = true;
    changed = true;
    return ZUN_NN_SUCCESS;
}

int zun_nn_node_gather::forward(bool& done) {
    done = false;
    zun_nn_tensor* data = nullptr;
    zun_nn_tensor* indices = nullptr;
    zun_nn_tensor* output = nullptr;
    ZUN_RETURN_IF_ERROR(op_util::require_output_inputs(*this, output, data, indices));
    output->set_data_type(data->get_data_type());
    switch (data->get_data_type()) {
        case ZUN_NN_FLOAT32:
            ZUN_RETURN_IF_ERROR(setup_output<float>(data, indices, output));
            break;
        case ZUN_NN_INT64:
            ZUN_RETURN_IF_ERROR(setup_output<long>(data, indices, output));
            break;
        default:
            return ZUN_NN_ERR_UNSUPPORTED;
    }
    done = true;
    return ZUN_NN_SUCCESS;
}

template <typename T>
int zun_nn_node_gather::setup_output(zun_nn_tensor* data, zun_nn_tensor* indices, zun_nn_tensor* output) {
    const auto* record = op_util::record_of<zun_nn_axis_properties>(*this);
    if (record == nullptr || data == nullptr || indices == nullptr || output == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const int rank = data->rank();
    const int axis = record->axis();
    // The rank equation keeps the coordinate arithmetic in gather_copy within the output's index,
    // where the highest position it reads is rank + q - 2, q being the rank of the indices.
    if (axis < 0 || axis >= rank || output->rank() != rank - 1 + indices->rank()) {
        return ZUN_NN_ERR_INVALID;
    }
    const zun_nn_data_type index_type = indices->get_data_type();
    // INT16 passes infer_shape but not this step; such indices have to be widened before a fold.
    if (index_type != ZUN_NN_INT32 && index_type != ZUN_NN_INT64) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    ZUN_RETURN_IF_ERROR(output->alloc_storage());
    op_util::set_default_layout(*output);
    const size_t a = static_cast<size_t>(axis);
    const int status = index_type == ZUN_NN_INT32 ? gather_copy<T, int>(*data, *indices, *output, a)
                                                  : gather_copy<T, long>(*data, *indices, *output, a);
    // On failure the storage is already allocated and may be partly filled, so the constant mark
    // waits for the status.
    ZUN_RETURN_IF_ERROR(status);
    op_util::mark_constant(*output);
    return ZUN_NN_SUCCESS;
}

template int zun_nn_node_gather::setup_output<float>(zun_nn_tensor*, zun_nn_tensor*, zun_nn_tensor*);
template int zun_nn_node_gather::setup_output<long>(zun_nn_tensor*, zun_nn_tensor*, zun_nn_tensor*);
