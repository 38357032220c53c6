/*
 * Turns a tensor record into a byte image: the record is copied, then the bytes of both pointers
 * are zeroed in the copy, leaving the record itself as it was.
 */
#include "lowering/ixo_tensor.h"

#include <algorithm>
#include <cstring>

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
