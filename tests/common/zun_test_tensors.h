#ifndef ZUN_TEST_TENSORS_H
#define ZUN_TEST_TENSORS_H

// Tensors with given contents for kernel tests. They are made directly (not
// through the factory, so they draw no tensor id), carry the default layout for
// their rank and own zero-filled storage of exactly num_elements() elements at
// offset 0 unless said otherwise. Values are given and read back in logical
// row-major order (last dimension fastest).

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_tensor_accessor.h"
#include "ir/zun_nn_tensor_base.h"
#include "ir/zun_nn_tensor_idx.h"

namespace zun_test {

using tensor_ptr = std::unique_ptr<zun_nn_tensor_base>;

// Type, shape, quantization and default layout; no data block.
tensor_ptr make_empty_tensor(zun_nn_data_type type, const zun_nn_tensor_shape& shape,
                             const zun_nn_quant& quant = zun_nn_quant());

// As make_empty_tensor, plus owned zero-filled storage. Null when the storage
// cannot be allocated.
tensor_ptr make_tensor(zun_nn_data_type type, const zun_nn_tensor_shape& shape,
                       const zun_nn_quant& quant = zun_nn_quant());

// A scalar (rank 0, valid shape) holding one element.
tensor_ptr make_scalar(zun_nn_data_type type, const zun_nn_quant& quant = zun_nn_quant());

// Writes `values` into t's storage from data + byte_offset, as raw elements in
// storage order. False when T's width differs from the element size or the
// values do not fit the block.
template <typename T>
bool write_raw(zun_nn_tensor& t, const std::vector<T>& values) {
    const zun_nn_tensor_storage& s = t.storage();
    if (s.data == nullptr || s.element_bytes != sizeof(T) || values.size() * sizeof(T) > s.byte_size) {
        return false;
    }
    if (!values.empty()) {
        std::memcpy(s.data + s.byte_offset, values.data(), values.size() * sizeof(T));
    }
    return true;
}

// A tensor of `type` and `shape` holding `values` (logical row-major order,
// one per element). Null when the count or the element width does not fit.
template <typename T>
tensor_ptr make_tensor(zun_nn_data_type type, const zun_nn_tensor_shape& shape, const std::vector<T>& values,
                       const zun_nn_quant& quant = zun_nn_quant()) {
    tensor_ptr t = make_tensor(type, shape, quant);
    if (!t || values.size() != t->num_elements() || !write_raw(*t, values)) {
        return nullptr;
    }
    return t;
}

// The elements of t in logical row-major order, read through an accessor of
// T (so any storage layout reads back by position). Empty when t cannot be
// bound or a position cannot be looked up.
template <typename T>
std::vector<T> read_values(const zun_nn_tensor& t) {
    zun_nn_tensor_accessor<T> acc;
    if (acc.set_tensor(&t) != 0 || acc.ptr() == nullptr) {
        return {};
    }
    zun_nn_tensor_idx idx(t.shape());
    const uint32_t count = t.num_elements();
    std::vector<T> out;
    out.reserve(count);
    for (uint32_t i = 0; i < count; ++i, ++idx) {
        T* p = acc.ptr(idx);
        if (p == nullptr) {
            return {};
        }
        out.push_back(*p);
    }
    return out;
}

// The raw elements of t's storage from data + byte_offset, byte_size / sizeof(T)
// of them, in storage order.
template <typename T>
std::vector<T> read_raw(const zun_nn_tensor& t) {
    const zun_nn_tensor_storage& s = t.storage();
    if (s.data == nullptr) {
        return {};
    }
    std::vector<T> out(s.byte_size / sizeof(T));
    if (!out.empty()) {
        std::memcpy(out.data(), s.data + s.byte_offset, out.size() * sizeof(T));
    }
    return out;
}

// Gives t a block it does not own: `bytes` (kept alive by the caller) with the
// given offset and size. Any block t owned is freed first.
void borrow_storage(zun_nn_tensor& t, std::vector<uint8_t>& bytes, uint32_t byte_offset, uint32_t byte_size);

}  // namespace zun_test

#endif
