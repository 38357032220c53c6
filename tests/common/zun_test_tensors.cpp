/*
 * Builds the kernel tests' tensors in steps, each maker adding to the one before: the bare tensor,
 * then its storage, then the scalar case with an empty shape.
 */
#include "common/zun_test_tensors.h"

#include "ir/zun_nn_status.h"

namespace zun_test {

tensor_ptr make_empty_tensor(zun_nn_data_type type, const zun_nn_tensor_shape& shape, const zun_nn_quant& quant) {
    tensor_ptr t = std::make_unique<zun_nn_tensor_base>("t", type, shape, quant);
    // set_default may rewrite the element width, so the value from construction is saved here and
    // put back afterwards.
    const int32_t bits = t->storage().layout.element_bits;
    t->storage().layout.set_default(static_cast<int>(shape.size()));
    t->storage().layout.element_bits = bits;
    return t;
}

tensor_ptr make_tensor(zun_nn_data_type type, const zun_nn_tensor_shape& shape, const zun_nn_quant& quant) {
    tensor_ptr t = make_empty_tensor(type, shape, quant);
    if (t->alloc_storage() != ZUN_NN_SUCCESS) {
        return nullptr;
    }
    return t;
}

tensor_ptr make_scalar(zun_nn_data_type type, const zun_nn_quant& quant) {
    return make_tensor(type, zun_nn_tensor_shape{}, quant);
}

void borrow_storage(zun_nn_tensor& t, std::vector<uint8_t>& bytes, uint32_t byte_offset, uint32_t byte_size) {
    // Frees while t still owns its block; once ownership is cleared below, t could no longer
    // release it.
    if (t.data_ownership() && t.storage().data != nullptr) {
        t.free_storage();
        t.set_data_type(t.get_data_type());  // free_storage clears the element size
    }
    t.data_ownership() = false;
    t.storage().data = bytes.data();
    t.storage().byte_offset = byte_offset;
    t.storage().byte_size = byte_size;
}

}  // namespace zun_test
