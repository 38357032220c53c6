// Shape rules shared by the kernels: broadcasting, axes, the one-input check,
// value ranges and the GEMM shape test.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tensor_math/zun_nn_tensor_util.h"

namespace {

// Both shapes right-aligned in lists of the larger rank, leading entries 1.
void align_shapes(const zun_nn_tensor_shape& a, const zun_nn_tensor_shape& b, zun_nn_tensor_shape& wa,
                  zun_nn_tensor_shape& wb) {
    // Right alignment pads the shorter shape in front: {3, 4} against {2, 3, 4} gives n = 3 and a
    // copy offset of 1, so wa becomes {1, 3, 4}. An empty shape turns into all ones. wa and wb
    // must not be a or b themselves, since assign overwrites them before the copy.
    const size_t n = std::max(a.size(), b.size());
    wa.assign(n, 1);
    wb.assign(n, 1);
    std::copy(a.begin(), a.end(), wa.begin() + static_cast<std::ptrdiff_t>(n - a.size()));
    std::copy(b.begin(), b.end(), wb.begin() + static_cast<std::ptrdiff_t>(n - b.size()));
}

constexpr float kLargestFloat = 3.40282347e+38f;
constexpr float kSmallestNormalFloat = 1.17549435e-38f;

}  // namespace

bool zun_nn_tensor_util::can_broadcast(const zun_nn_tensor& a, const zun_nn_tensor& b, bool bidirectional) {
    return can_broadcast_shape(a.shape(), b.shape(), bidirectional);
}

// One-way mode asks whether a can stretch to b, so only a's dimensions may be 1: {3, 1} fits {2,
// 3, 4}, but {3, 4} fits {1, 4} only when bidirectional is set.
bool zun_nn_tensor_util::can_broadcast_shape(const zun_nn_tensor_shape& a, const zun_nn_tensor_shape& b,
                                             bool bidirectional) {
    // Alignment would hide the extra rank behind padding ones in b, so a longer a is refused
    // first, even if its leading dimensions are 1.
    if (!bidirectional && a.size() > b.size()) {
        return false;
    }
    zun_nn_tensor_shape wa;
    zun_nn_tensor_shape wb;
    align_shapes(a, b, wa, wb);
    for (size_t i = 0; i < wa.size(); ++i) {
        const bool fits = bidirectional ? (wa[i] == 1 || wb[i] == 1 || wa[i] == wb[i]) : (wa[i] == 1 || wa[i] == wb[i]);
        if (!fits) {
            return false;
        }
    }
    return true;
}

// dest is written even when the result is false; a clash such as 2 against 3 then leaves the
// larger extent there. The work happens in local copies, so dest may be the same object as a or b.
bool zun_nn_tensor_util::broadcast_shape(const zun_nn_tensor_shape& a, const zun_nn_tensor_shape& b,
                                         zun_nn_tensor_shape& dest) {
    zun_nn_tensor_shape wa;
    zun_nn_tensor_shape wb;
    align_shapes(a, b, wa, wb);
    bool fits = true;
    for (size_t i = 0; i < wa.size(); ++i) {
        fits = fits && (wa[i] == 1 || wb[i] == 1 || wa[i] == wb[i]);
        // A dimension of 1 takes the other's extent, 0 included.
        wa[i] = wa[i] == 1 ? wb[i] : (wb[i] == 1 ? wa[i] : std::max(wa[i], wb[i]));
    }
    dest = std::move(wa);
    return fits;
}

int zun_nn_tensor_util::get_broadcast_dest(const zun_nn_tensor_shape& a, const zun_nn_tensor_shape& b,
                                           zun_nn_tensor_shape& dest) {
    // A local result keeps dest unchanged when the shapes clash, which broadcast_shape alone does
    // not.
    zun_nn_tensor_shape result;
    if (!broadcast_shape(a, b, result)) {
        zun_nn_logging::error("Not broadcastable!\n");
        return ZUN_NN_ERR_INVALID;
    }
    dest = std::move(result);
    return ZUN_NN_SUCCESS;
}

// Accepts -rank to rank - 1 and rewrites axis in place: with rank 4, -1 becomes 3 and -4 becomes
// 0, while 4 and -5 fail and stay as they were. Rank 0 accepts no axis.
int zun_nn_tensor_util::rectify_axis(int& axis, int rank) {
    // 64 bits: -rank of the most negative rank must not overflow.
    if (static_cast<int64_t>(axis) >= rank || static_cast<int64_t>(axis) < -static_cast<int64_t>(rank)) {
        zun_nn_logging::error("%s : invalid axis (%d)!", "rectify_axis", axis);
        return ZUN_NN_ERR_INVALID;
    }
    if (axis < 0) {
        axis += rank;
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_tensor_util::unary_op_check(const zun_nn_tensor& in, const zun_nn_tensor& out) {
    if (in.get_data_type() != out.get_data_type()) {
        zun_nn_logging::error("%s : Data type mismatch between tensors %s and %s!", "unary_op_check",
                              in.name().c_str(), out.name().c_str());
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    // Shapes must be identical, with no broadcasting: {1, 3} and {3} are a mismatch.
    if (in.shape() != out.shape()) {
        zun_nn_logging::error("%s : Shape mismatch between tensors %s and %s!", "unary_op_check", in.name().c_str(),
                              out.name().c_str());
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    return ZUN_NN_SUCCESS;
}

// fmin and fmax are assigned only after the whole scan, so an error return leaves both untouched.
int zun_nn_tensor_util::get_fmin_fmax(const zun_nn_tensor& tensor, float& fmin, float& fmax) {
    if (tensor.get_data_type() != ZUN_NN_FLOAT32) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    if (!tensor.is_const()) {
        return ZUN_NN_ERR_INVALID;
    }
    const zun_nn_tensor_storage& storage = tensor.storage();
    // The size test below multiplies in 64 bits: 2^30 elements need 2^32 bytes, which would wrap
    // to 0 in 32 bits.
    const uint32_t count = tensor.num_elements();
    // The block must hold every element the shape promises.
    if (static_cast<uint64_t>(count) * sizeof(float) > storage.byte_size) {
        return ZUN_NN_ERR_INVALID;
    }
    float lo = kLargestFloat;
    float hi = kSmallestNormalFloat;
    const uint8_t* bytes = storage.data + storage.byte_offset;
    for (uint32_t i = 0; i < count; ++i) {
        float v;
        // memcpy reads the float without requiring the byte pointer to be aligned. A NaN fails
        // both comparisons below and so leaves the range alone.
        std::memcpy(&v, bytes + static_cast<size_t>(i) * sizeof(float), sizeof(float));
        if (v > hi) {
            hi = v;
        }
        if (v < lo) {
            lo = v;
        }
    }
    fmin = lo;
    fmax = hi;
    return ZUN_NN_SUCCESS;
}

bool zun_nn_tensor_util::check_valid_tensor_for_gemm(const zun_nn_tensor& tensor) {
    const zun_nn_tensor_shape& shape = tensor.shape();
    // Returning early also protects the iterator arithmetic below, since end() - 2 would lie
    // before begin() for rank 0 or 1.
    if (shape.size() < 3) {
        return true;
    }
    // Only the last two dimensions may differ from 1: {1, 1, 3, 4} passes, {2, 3, 4} does not.
    return std::all_of(shape.begin(), shape.end() - 2, [](int32_t d) { return d == 1; });
}
