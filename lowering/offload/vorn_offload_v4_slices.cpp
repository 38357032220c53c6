// Slice counts of the tiling search and the equivalent convolution of a
// transposed one (vorn_offload_v4).
//
// A slice along a spatial position holds m samples and overlaps the next by
// l = h - c (kernel extent less stride); the stride's phase Q and, around a
// fused pooling, an odd number of pooled outputs per slice decide where the
// next slice starts.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "ir/nodes/properties/zun_nn_common_interface.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_status.h"
#include "lowering/offload/vorn_offload_v4.h"
#include "lowering/offload/vorn_offload_window.h"

namespace {

using W = vorn_offload_window;

// Stride c, kernel k and dilation d of one spatial position, from the
// record's lists (a transposed convolution runs with stride 1 on its
// zero-inserted input). 5 for a list without that entry or a value below 1.
struct position_window {
    int64_t c = 1;
    int64_t k = 1;
    int64_t d = 1;
    int64_t overlap = 0;  // l

    int read(const W& w, size_t i) {
        const std::vector<int>& kernel = w.common->kernel();
        if (i >= w.S.size() || i >= w.D.size() || i >= kernel.size() || w.S[i] < 1 || w.D[i] < 1 || kernel[i] < 1) {
            return ZUN_NN_ERR_INVALID;
        }
        c = w.transposed() ? 1 : w.S[i];
        k = kernel[i];
        d = w.D[i];
        return ZUN_NN_SUCCESS;
    }
    // Sets the overlap for a slice extent h.
    void set_overlap(int64_t h, bool transposed) { overlap = h > c ? h - c : (transposed ? 1 : 0); }
    // d x (k - 1): the dilated kernel less one sample.
    int64_t reach() const { return W::mul(d, k - 1); }
};

// Largest x <= x0 whose truncated quotient x / c (c >= 1) is odd, found
// directly: a stride can be large where the output has one sample.
int64_t odd_quotient_floor(int64_t x0, int64_t c) {
    const int64_t q = x0 / c;
    if (q % 2 != 0) {
        return x0;
    }
    return q > 0 ? q * c - 1 : W::mul(q - 1, c);
}

// Largest value <= from whose (value + offset) / c is odd.
int64_t lower_to_odd(int64_t from, int64_t offset, int64_t c) {
    return W::add(odd_quotient_floor(W::add(from, offset), c), -offset);
}

int64_t output_columns(const W& w, const position_window& p, int64_t m, const W::pad_pair& pad) {
    if (w.op == FUSED_CONVOLUTION || w.op == CONV2D) {
        return W::add(m, std::max(pad.first, pad.second) - p.reach() - 1) / p.c + 1;
    }
    if (w.transposed()) {
        const int64_t before = std::max<int64_t>(p.reach() - pad.first, 0);
        return W::add(W::add(m, -p.reach()), W::add(W::mul(m - 1, p.c - 1), std::max(before, p.reach() - pad.second)));
    }
    return 0;
}

}  // namespace

int vorn_offload_v4::count_slices(const zun_nn_node& node, bool need_output, slice_counter counter,
                                  int& count) const {
    ZUN_RETURN_IF_ERROR(require_limits());
    W w;
    ZUN_RETURN_IF_ERROR(w.read(node, *mLimits, need_output));
    if (w.padding == nullptr || w.common == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    return (this->*counter)(w, count);
}

int vorn_offload_v4::get_x_split_num_conv(const zun_nn_node& node, int& count) const {
    return count_slices(node, true, &vorn_offload_v4::x_split_count, count);
}

int vorn_offload_v4::x_split_count(const vorn_offload_window& w, int& count) const {
    position_window p;
    ZUN_RETURN_IF_ERROR(p.read(w, 0));
    const int64_t h = W::add(p.k, W::mul(p.k - 1, p.d - 1));
    p.set_overlap(h, w.transposed());
    const int64_t l = p.overlap;
    const W::pad_pair pad = w.pad_or_zero(0);
    count = 1;

    // The largest slice m >= h, stepped on the stride's phase, whose input
    // rows and output columns fit.
    const int64_t height = w.I[2];
    int64_t m = height >= W::mul(2, h) ? height - h : height - 1;
    m -= (m - l) % p.c;
    const int64_t row_count = W::evenup(w.I[3]);
    const int64_t out_channel_bits = W::mul(w.O[1], w.out_bits);
    for (;;) {
        if (m < h) {
            count = 0;
            return ZUN_NN_SUCCESS;
        }
        // Input slices are aligned to the channel slice here, not to rows.
        const int64_t in_slice = W::input_row(w.I[1], w.in_bits, m, w.sb, w.extra(), w.sb);
        const int64_t out_slice =
            W::output_row(w.O[1], w.out_bits, output_columns(w, p, m, pad), w.sb, w.rb, out_channel_bits < w.sb);
        if (W::mul(row_count, in_slice) <= w.ti && out_slice <= w.to) {
            break;
        }
        m = m - 1 - ((m - 1 - l) % p.c);
    }

    // Where each slice after the first starts: Q is the stride phase of the
    // first, step the advance of the others.
    const int64_t t = std::max(pad.first, pad.second) - p.reach();
    int64_t Q = 0;
    int64_t step = 0;
    if (!w.fused_pooling()) {
        Q = W::add(pad.first, m - l) % p.c;
        step = m - l;
    } else {
        const int64_t pooled = lower_to_odd(m, t - 1, p.c);
        step = pooled - l;
        Q = W::add(pad.first, pooled - l) % p.c;
        m = lower_to_odd(pooled - 1, t - Q, p.c) + 1;
    }
    if (height <= m) {
        return ZUN_NN_SUCCESS;
    }
    int64_t rest = height;
    for (int64_t advance = m - Q - l;; advance = step) {
        // A slice that does not advance would never cover the input.
        if (advance < 1) {
            return ZUN_NN_ERR_INVALID;
        }
        rest -= advance;
        if (W::add(rest, pad.second) < h) {
            break;
        }
        ++count;
        if (rest <= m) {
            break;
        }
    }
    return ZUN_NN_SUCCESS;
}

int vorn_offload_v4::get_y_split_num_conv(const zun_nn_node& node, int& count) const {
    return count_slices(node, false, &vorn_offload_v4::y_split_count, count);
}

int vorn_offload_v4::y_split_count(const vorn_offload_window& w, int& count) const {
    position_window p;
    ZUN_RETURN_IF_ERROR(p.read(w, 1));
    // The undilated kernel: the width direction streams its dilation.
    const int64_t h = p.k;
    p.set_overlap(h, w.transposed());
    const int64_t l = p.overlap;
    const W::pad_pair pad = w.pad_or_zero(1);
    count = 1;

    // y counts input columns in 16 bits, as the hardware tools do.
    const int64_t width = w.I[3];
    const int64_t row = W::input_row(w.I[1], w.in_bits, w.I[2], w.sb, w.extra(), w.rb);
    uint16_t y = static_cast<uint16_t>(h);
    if (W::mul(row, W::evenup(y)) > w.ti) {
        count = 0;
        return ZUN_NN_SUCCESS;
    }
    if (width <= y) {
        return ZUN_NN_SUCCESS;
    }
    // Grows while the next column fits; stops at the 16-bit maximum rather
    // than wrapping round for ever.
    while (y < UINT16_MAX && W::mul(row, W::evenup(y + 1)) <= w.ti) {
        ++y;
        if (y == width) {
            return ZUN_NN_SUCCESS;
        }
    }

    const int64_t t = std::max(pad.first, pad.second) - p.reach();
    int64_t J = 0;
    int64_t Q = 0;
    if (!w.fused_pooling()) {
        J = (y - l) - ((y - l) % p.c);
        Q = W::add(pad.first, J) % p.c;
    } else {
        const int64_t pooled = lower_to_odd(y, t - 1, p.c);
        J = (pooled - l) - ((pooled - l) % p.c);
        Q = W::add(pad.first, J) % p.c;
        // Q grows by the least g >= 0 that makes (t - Q + pooled - 1 - g) / c odd.
        const int64_t from = W::add(t - Q, pooled - 1);
        Q = W::add(Q, from - odd_quotient_floor(from, p.c));
    }
    const uint16_t L = static_cast<uint16_t>(J + l);
    // A slice narrower than the kernel, or one that does not advance.
    if (L < h || J < 1) {
        return ZUN_NN_ERR_INVALID;
    }
    int64_t covered = J - Q;
    if (covered >= width - l) {
        return ZUN_NN_SUCCESS;
    }
    int64_t rest = Q + width - J;
    for (;;) {
        if (rest > L || W::add(rest, pad.second) >= h) {
            ++count;
            covered += J;
            rest -= J;
            if (covered >= width - l) {
                return ZUN_NN_SUCCESS;
            }
        } else {
            zun_nn_logging::warn("vorn_offload : last y split less than kernel width. discarding last split.");
            return ZUN_NN_SUCCESS;
        }
    }
}

int vorn_offload_v4::compute_input_size_conv(int rows, int width, int channels, int bits, int slice, int extra,
                                             int ra, int& size) const {
    if (slice < 1 || ra < 1) {
        return ZUN_NN_ERR_INVALID;
    }
    const int64_t row = W::input_row(channels, bits, width, 8 * static_cast<int64_t>(slice), extra,
                                     8 * static_cast<int64_t>(ra));
    size = W::to_int(W::mul(W::evenup(rows), row));
    return ZUN_NN_SUCCESS;
}

int vorn_offload_v4::compute_output_size_conv(int, int width, int channels, int bits, int slice, int ra,
                                              int& size) const {
    if (slice < 1 || ra < 1) {
        return ZUN_NN_ERR_INVALID;
    }
    const int64_t slice_bits = 8 * static_cast<int64_t>(slice);
    const bool sub_slice = W::mul(channels, bits) < slice_bits;
    size = W::to_int(W::output_row(channels, bits, width, slice_bits, 8 * static_cast<int64_t>(ra), sub_slice));
    return ZUN_NN_SUCCESS;
}

int vorn_offload_v4::get_deconv_updated_padding(const std::vector<int>& K, const std::vector<int>& D,
                                                pad_list& pads) const {
    if (K.size() <= 2) {
        return ZUN_NN_SUCCESS;
    }
    const size_t positions = K.size() - 2;
    if (D.size() < positions) {
        return ZUN_NN_ERR_INVALID;
    }
    // Pairs the list lacks start at (0, 0), as an empty list does.
    if (pads.size() < positions) {
        pads.resize(positions, {0, 0});
    }
    for (size_t i = 0; i < positions; ++i) {
        const int64_t reach = W::mul(static_cast<int64_t>(K[i + 2]) - 1, D[i]);
        pads[i].first = W::to_int(reach - pads[i].first);
        pads[i].second = W::to_int(reach - pads[i].second);
    }
    return ZUN_NN_SUCCESS;
}

int vorn_offload_v4::get_internal_deconv_param(const std::vector<int>& K, const std::vector<int>& D, bool,
                                               const std::vector<int>& I, std::vector<int>& Oreq,
                                               const std::vector<int>& S, const pad_list& pads) const {
    for (size_t j = 2; j < I.size(); ++j) {
        const size_t i = j - 2;
        if (j >= K.size() || j >= Oreq.size() || i >= D.size() || i >= S.size() || i >= pads.size()) {
            return ZUN_NN_ERR_INVALID;
        }
        const int64_t k = K[j];
        const int64_t e = W::add(k, W::mul(k - 1, static_cast<int64_t>(D[i]) - 1));
        const int64_t p = e == I[j] ? W::add(pads[i].first, pads[i].second) : std::min(pads[i].first, pads[i].second);
        const int64_t span = W::add(W::mul(e - 1, S[i]), W::mul(k - 1, D[i]));
        Oreq[j] = W::to_int(W::add(span, 1 - p));
    }
    return ZUN_NN_SUCCESS;
}
