/*
 * Turns a convolution node's weight tensor into a buffer header without copying the weights. The
 * operator, the tensor and the byte count are checked before `buf` is touched; then the storage
 * fields are filled, and the data type is looked up in a constant table for its bit width and
 * sign. The buffer borrows the storage, so the tensor's bytes must outlive it.
 */
#include "weight_format/weight_zun_tensor_to_buffer.h"

#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "weight_format/ixo_format_sizes.h"

namespace {

// A type with `supported` false keeps its row, so that the position in the table still equals the
// type's value.
struct weight_type_row {
    zun_nn_data_type type;
    bool supported;
    int32_t bit_width;
    bool is_signed;
};

// One row per data type, in type order.
constexpr weight_type_row kWeightTypes[] = {
    {ZUN_NN_FLOAT32, true, 32, false}, {ZUN_NN_FLOAT16, true, 16, false}, {ZUN_NN_DOUBLE, false, 0, false},
    {ZUN_NN_UINT8, true, 8, false},    {ZUN_NN_UINT16, true, 16, false},  {ZUN_NN_UINT32, true, 32, false},
    {ZUN_NN_UINT64, true, 64, false},  {ZUN_NN_INT8, true, 8, true},      {ZUN_NN_INT16, true, 16, true},
    {ZUN_NN_INT32, true, 32, true},    {ZUN_NN_INT64, true, 64, false},   {ZUN_NN_UINT4, true, 4, false},
    {ZUN_NN_INT4, true, 4, true},
};

// Holds when the types run 0, 1, 2 and so on without gaps and the row count equals
// ZUN_NN_DATA_TYPE_NOT_SET. A new type without its row then stops the build instead of shifting
// the lookups.
constexpr bool types_in_order() {
    int type = 0;
    for (const weight_type_row& row : kWeightTypes) {
        if (row.type != type++) {
            return false;
        }
    }
    return type == ZUN_NN_DATA_TYPE_NOT_SET;
}
static_assert(types_in_order(), "one weight type row per data type, in type order");

bool has_weights(zun_nn_op_type op) {
    return op == CONV2D || op == DECONV || op == FUSED_CONVOLUTION || op == FUSED_DECONV;
}

}  // namespace

int weight_zun_tensor_to_buffer(const zun_nn_node& node, ixo_data_format_buffer& buf) {
    if (!has_weights(node.op_type())) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    const zun_nn_tensor* weights = node.get_tensor(ZUN_NN_PORT_INPUT, 1);
    if (weights == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const zun_nn_tensor_storage& storage = weights->storage();
    const uint64_t len = ixo_size_product({weights->num_elements(), storage.element_bytes});
    // The buffer must not reach past the bytes the tensor holds.
    if (!ixo_fits_len(len) || (storage.data != nullptr && len > storage.byte_size)) {
        zun_nn_logging::error("zun_nn_tensor_to_buffer: %llu bytes of weights, the tensor holds %u",
                              static_cast<unsigned long long>(len), storage.byte_size);
        return ZUN_NN_ERR_INVALID;
    }
    // A missing data pointer stays null instead of being moved by byte_offset.
    buf.data = storage.data != nullptr ? storage.data + storage.byte_offset : nullptr;
    buf.elem_size = static_cast<int32_t>(storage.element_bytes);
    buf.len = static_cast<uint32_t>(len);
    buf.interleaved = false;
    buf.compression = FORMAT_COMPRESSION_NONE;

    const zun_nn_data_type type = weights->get_data_type();
    // The range tests must come first, as the type indexes the table directly.
    if (type < 0 || type >= ZUN_NN_DATA_TYPE_NOT_SET || !kWeightTypes[type].supported) {
        zun_nn_logging::error("zun_nn_tensor_to_buffer: data type not supported %d \n", static_cast<int>(type));
        return ZUN_NN_ERR_INVALID;
    }
    buf.bit_width = kWeightTypes[type].bit_width;
    buf.is_signed = kWeightTypes[type].is_signed;
    // Reached only with a supported type, so a refused call leaves the shape as it was.
    for (int dim = 0; dim < 4; ++dim) {
        buf.shape.push_back(node.get_dim(1, dim));
    }
    return ZUN_NN_SUCCESS;
}
