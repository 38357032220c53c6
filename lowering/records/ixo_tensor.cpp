/*
 * Makes, fills and releases tensor records on the heap, counts their elements and copies them into
 * pointer-free file bytes.
 */
#include "lowering/records/ixo_tensor.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

constexpr size_t kPointerBytes = 8;
static_assert(sizeof(ixo_tensor_desc*) == kPointerBytes && sizeof(uint8_t*) == kPointerBytes,
              "the record holds 8-byte pointers");

}  // namespace

ixo_tensor_image ixo_tensor_file_image(const ixo_tensor& tensor) {
    ixo_tensor_image image;
    std::memcpy(image.data(), &tensor, IXO_TENSOR_BYTES);
    // The pointers mean nothing outside this process.
    std::fill_n(image.begin() + offsetof(ixo_tensor, desc), kPointerBytes, 0);
    std::fill_n(image.begin() + offsetof(ixo_tensor, data), kPointerBytes, 0);
    return image;
}

ixo_tensor* ixo_tensor_create() {
    // The parentheses zero the record, so data starts null and can be passed to delete[] before
    // any block exists.
    ixo_tensor* tensor = new (std::nothrow) ixo_tensor();
    if (tensor != nullptr) {
        tensor->desc = &tensor->descriptor;
    }
    return tensor;
}

bool ixo_tensor_alloc_data(ixo_tensor& tensor, uint32_t bytes) {
    uint8_t* block = new (std::nothrow) uint8_t[bytes]();
    if (block == nullptr) {
        return false;
    }
    // The old block goes only once the new one exists; descriptor.size is left unchanged.
    delete[] tensor.data;
    tensor.data = block;
    return true;
}

void ixo_tensor_destroy(ixo_tensor* tensor) {
    if (tensor == nullptr) {
        return;
    }
    delete[] tensor->data;
    delete tensor;
}

bool ixo_tensor_element_count(const ixo_tensor& tensor, uint64_t& count) {
    // The 4-bit rank can reach 15, past the five dims.
    if (tensor.rank > IXO_TENSOR_MAX_RANK) {
        return false;
    }
    const uint32_t* end = tensor.dims + tensor.rank;
    // Zeros are sought first because the other dims could overflow: 65536, 65536, 65536, 65536, 0
    // counts 0 instead of failing.
    if (std::find(tensor.dims, end, 0u) != end) {
        count = 0;
        return true;
    }
    uint64_t product = 1;
    for (const uint32_t* dim = tensor.dims; dim != end; ++dim) {
        if (__builtin_mul_overflow(product, static_cast<uint64_t>(*dim), &product)) {
            return false;
        }
    }
    count = product;
    return true;
}
