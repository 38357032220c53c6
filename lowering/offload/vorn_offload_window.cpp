/*
 * Turns one node and the hardware limits into plain shapes, window lists and bit sizes, and
 * supplies the row formulas that the offload checks apply to them. read fills the object and must
 * succeed first; the require_ methods then confirm that the lists are long enough and positive
 * before extent indexes them or a caller divides by a stride. The static helpers hold no state and
 * build the row sizes from saturating arithmetic, so an oversized shape ends as a huge number that
 * fails a fit test instead of wrapping to a small one.
 */
#include "lowering/offload/vorn_offload_window.h"

#include <algorithm>
#include <limits>

#include "ir/nodes/properties/zun_nn_common_interface.h"
#include "ir/nodes/properties/zun_nn_padding_interface.h"
#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_postprocess_properties.h"
#include "ir/zun_nn_properties.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/limits/vorn_limits.h"

namespace {

// Every rule indexes positions 0 to 3 of the shapes it reads.
constexpr size_t kWindowRank = 4;

bool too_short(const zun_nn_tensor* tensor) {
    return tensor != nullptr && tensor->shape().size() < kWindowRank;
}

// A null tensor gives an empty shape, which is how O looks when the output is optional and absent.
std::vector<int> shape_of(const zun_nn_tensor* tensor) {
    return tensor != nullptr ? std::vector<int>(tensor->shape().begin(), tensor->shape().end()) : std::vector<int>();
}

}  // namespace

// Keeps borrowed pointers to the node's tensors and property record, so the window must not
// outlive the node. An error can leave the members partly filled, and callers should then drop the
// object.
int vorn_offload_window::read(const zun_nn_node& node, const vorn_limits& limits, bool need_output) {
    op = node.op_type();
    input = zun_nn_helper::get_input_tensor(node);
    output = zun_nn_helper::get_output_tensor(node);
    weight = zun_nn_helper::get_weight_tensor(node);
    if (input == nullptr || (need_output && output == nullptr) || too_short(input) || too_short(output) ||
        too_short(weight)) {
        return ZUN_NN_ERR_INVALID;
    }
    I = shape_of(input);
    O = shape_of(output);
    in_bits = input->element_bitsize();
    out_bits = output != nullptr ? output->element_bitsize() : 0;
    w_bits = weight != nullptr ? weight->element_bitsize() : 0;

    const zun_nn_properties* record = node.properties();
    // A cast of a null record gives null, so a node without properties passes here and is refused
    // later by require_window.
    common = dynamic_cast<const zun_nn_common_interface*>(record);
    padding = dynamic_cast<const zun_nn_padding_interface*>(record);
    post = dynamic_cast<const zun_nn_postprocess_properties*>(record);
    if (common != nullptr) {
        S = common->stride();
        D = common->dilation();
    }
    if (padding != nullptr) {
        pads.assign(padding->padding().pads.begin(), padding->padding().pads.end());
    }
    if (weight != nullptr) {
        K = shape_of(weight);
    } else if (common != nullptr) {
        if (common->kernel().size() < kWindowRank - 2) {
            return ZUN_NN_ERR_INVALID;
        }
        // A pool has no channel sizes in its kernel list, so ones take their place and K keeps the
        // weight's layout: {3, 3} becomes {1, 1, 3, 3}.
        K = {1, 1};
        K.insert(K.end(), common->kernel().begin(), common->kernel().end());
    }

    slice = limits.get_conv_input_channel_slice();
    ra = limits.get_vorn_mem_row_alignment();
    if (slice < 1 || ra < 1) {
        return ZUN_NN_ERR_INVALID;
    }
    sb = 8 * slice;
    rb = 8 * ra;
    // The cast widens the size before the multiplication by 8, which could overflow in 32 bits.
    ti = 8 * static_cast<int64_t>(limits.get_tcm_size(vorn_limits::TCM_INPUT));
    to = 8 * static_cast<int64_t>(limits.get_tcm_size(vorn_limits::TCM_OUTPUT));
    tw = 8 * static_cast<int64_t>(limits.get_tcm_size(vorn_limits::TCM_WEIGHT));
    return ZUN_NN_SUCCESS;
}

int vorn_offload_window::require_window(size_t min_dilations) const {
    if (common == nullptr || D.size() < min_dilations) {
        return ZUN_NN_ERR_INVALID;
    }
    // Tested before the two-entry minimum, so one dilation with two strides is logged as a
    // mismatch.
    if (S.size() != D.size()) {
        zun_nn_logging::error("stride dimension is not same as dilation dimension. \n");
        return ZUN_NN_ERR_INVALID;
    }
    return D.size() < 2 ? ZUN_NN_ERR_INVALID : ZUN_NN_SUCCESS;
}

int vorn_offload_window::require_positive_window() const {
    const auto below_one = [](int v) { return v < 1; };
    const bool bad = std::any_of(S.begin(), S.end(), below_one) || std::any_of(D.begin(), D.end(), below_one) ||
                     K.size() < kWindowRank || K[2] < 1 || K[3] < 1;
    return bad ? ZUN_NN_ERR_INVALID : ZUN_NN_SUCCESS;
}

int vorn_offload_window::require_pad_pairs() const {
    return pads.size() == 1 ? ZUN_NN_ERR_INVALID : ZUN_NN_SUCCESS;
}

// Needs j >= 2 and entries at K[j] and D[j - 2]; nothing is checked here. K = 3 with dilation 2
// gives 3 + 2 x 1 = 5.
int64_t vorn_offload_window::extent(size_t j) const {
    const int64_t k = K[j];
    return add(k, mul(k - 1, static_cast<int64_t>(D[j - 2]) - 1));
}

bool vorn_offload_window::sub_slice() const { return mul(I[1], in_bits) < sb; }

int64_t vorn_offload_window::extra() const { return !pads.empty() && pads[0].first % 2 != 0 ? 64 : 0; }

vorn_offload_window::pad_pair vorn_offload_window::pad_or_zero(size_t i) const {
    return i < pads.size() ? pads[i] : pad_pair(0, 0);
}

bool vorn_offload_window::fused_pooling() const { return post != nullptr && post->get_fused_pooling_type() != NOP; }

bool vorn_offload_window::transposed() const { return op == DECONV || op == FUSED_DECONV; }

// For 64 channels of 8 bits, width 10, slice_bits 256, extra 64 and align 256, there are 2 slices
// of 2624 bits, each aligned to 2816, so 5632 bits.
int64_t vorn_offload_window::input_row(int64_t channels, int64_t bits, int64_t width, int64_t slice_bits,
                                       int64_t extra, int64_t align) {
    const int64_t channel_bits = mul(channels, bits);
    if (channel_bits < slice_bits) {
        return align_up(mul(channel_bits, width), align);
    }
    return mul(channel_bits / slice_bits, align_up(add(extra, mul(slice_bits, width)), align));
}

int64_t vorn_offload_window::output_row(int64_t channels, int64_t bits, int64_t width, int64_t slice_bits,
                                        int64_t align, bool sub_slice) {
    const int64_t channel_bits = mul(channels, bits);
    if (sub_slice) {
        return align_up(mul(channel_bits, width), align);
    }
    // At most 8 slices count, so past that point more channels do not enlarge the row.
    return mul(std::min<int64_t>(channel_bits / slice_bits, 8), align_up(mul(slice_bits, width), align));
}

int64_t vorn_offload_window::mul(int64_t a, int64_t b) {
    int64_t product = 0;
    if (!__builtin_mul_overflow(a, b, &product)) {
        return product;
    }
    // A zero factor cannot overflow, so the two signs alone tell which end to saturate to.
    return (a < 0) != (b < 0) ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

int64_t vorn_offload_window::add(int64_t a, int64_t b) {
    int64_t sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) {
        return sum;
    }
    // A sum overflows only when both terms have the same sign, so the sign of a is enough.
    return a < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

int64_t vorn_offload_window::align_up(int64_t x, int64_t a) {
    const int64_t rest = x % a;
    if (rest == 0) {
        return x;
    }
    // The remainder takes the sign of x, so a negative x moves up by dropping it: -5 aligned to 4
    // gives -4, while 10 aligned to 8 gives 16.
    return rest > 0 ? add(x, a - rest) : x - rest;
}

int64_t vorn_offload_window::evenup(int64_t x) { return mul(2, add(x, 1) / 2); }

// Division truncates towards zero, which is already the ceiling for a negative a; 7 / 2 gives 3 +
// 1 = 4 and -7 / 2 gives -3.
int64_t vorn_offload_window::ceil_div(int64_t a, int64_t b) { return a / b + (a % b > 0 ? 1 : 0); }

int vorn_offload_window::to_int(int64_t value) {
    return static_cast<int>(std::clamp<int64_t>(value, std::numeric_limits<int>::min(),
                                                std::numeric_limits<int>::max()));
}
