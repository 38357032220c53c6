#ifndef VORN_OFFLOAD_WINDOW_H
#define VORN_OFFLOAD_WINDOW_H

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "ir/zun_nn_enums.h"

class vorn_limits;
class zun_nn_common_interface;
class zun_nn_node;
class zun_nn_padding_interface;
class zun_nn_postprocess_properties;
class zun_nn_tensor;

// What the offload checks of windowed operators (convolutions, transposed
// convolutions, pools) and their tiling search read of one node, under the
// names the checks use:
//   I, O   shapes of the main input and first output, read by position as
//          [N, C, H, W]
//   K      the weight's shape [Cout, Cin, kh, kw]; without weight 1, 1 and
//          then the property record's kernel list
//   S, D   the record's stride and dilation lists; pads its (before, after)
//          pairs (pair 0 height, pair 1 width)
//   E[j]   effective kernel extent K[j] + (K[j] - 1) x (D[j-2] - 1), j >= 2
// and the TCM geometry of the limits: slice (input channel slice, bytes),
// ra (memory row alignment, bytes), sb = 8 x slice and rb = 8 x ra (bits),
// ti, to, tw = 8 x the input, output and weight TCM sizes (bits).
//
// Nothing is stored beyond one check. Sizes are 64-bit and every product of
// node-controlled values saturates (mul, add), so a rule compares the value
// the hardware tools compute wherever that fits 32 bits and never overflows
// where it does not.
class vorn_offload_window {
public:
    using pad_pair = std::pair<int32_t, int32_t>;
    using pad_list = std::vector<pad_pair>;

    zun_nn_op_type op = UNKNOWN;
    const zun_nn_tensor* input = nullptr;
    const zun_nn_tensor* output = nullptr;
    const zun_nn_tensor* weight = nullptr;  // null for pools
    std::vector<int> I, O, K, S, D;
    pad_list pads;
    int in_bits = 0;
    int out_bits = 0;
    int w_bits = 0;
    // Interfaces of the property record; null where it has none.
    const zun_nn_common_interface* common = nullptr;
    const zun_nn_padding_interface* padding = nullptr;
    const zun_nn_postprocess_properties* post = nullptr;

    int64_t slice = 0;
    int64_t ra = 0;
    int64_t sb = 0;
    int64_t rb = 0;
    int64_t ti = 0;
    int64_t to = 0;
    int64_t tw = 0;

    // Reads the node and the limits. 5 without input tensor (or output
    // tensor when `need_output`), for an input, output or weight shape of
    // fewer than four entries, a kernel list of fewer than two entries where
    // K comes from it, or limits whose slice or row alignment is below 1 (a
    // divisor of every row formula).
    int read(const zun_nn_node& node, const vorn_limits& limits, bool need_output = true);

    // The record's window lists: 5 without common interface or with fewer
    // than `min_dilations` dilation entries (checked first); "stride
    // dimension is not same as dilation dimension. \n" (error) and 5 when
    // stride and dilation lists differ in length; then 5 for fewer than two
    // entries.
    int require_window(size_t min_dilations) const;
    // Every stride, dilation and spatial kernel entry (K[2], K[3]) at least
    // 1, else 5: the tiling search divides by strides and steps by extents.
    int require_positive_window() const;
    // The (before, after) pairs of the first two padded dimensions: 5 for a
    // list of one pair (an empty list is allowed).
    int require_pad_pairs() const;

    int64_t extent(size_t j) const;
    // I[1] x in_bits < sb: the input channels fill less than one slice.
    bool sub_slice() const;
    // 64 bits added to every input row when pads[0].before is odd.
    int64_t extra() const;
    // Pair i of the padding, (0, 0) when the list does not hold it.
    pad_pair pad_or_zero(size_t i) const;
    // The post-processing block names a fused pooling (not NOP).
    bool fused_pooling() const;
    // DECONV or FUSED_DECONV.
    bool transposed() const;

    // Bits of one input row of `width` positions: channels x bits below
    // slice_bits gives align_up(channels x bits x width, align); otherwise
    // (channels x bits / slice_bits) x align_up(extra + slice_bits x width,
    // align). slice_bits and align at least 1.
    static int64_t input_row(int64_t channels, int64_t bits, int64_t width, int64_t slice_bits, int64_t extra,
                             int64_t align);
    // Bits of one output row: sub_slice gives align_up(channels x bits x
    // width, align); otherwise min(channels x bits / slice_bits, 8) x
    // align_up(slice_bits x width, align).
    static int64_t output_row(int64_t channels, int64_t bits, int64_t width, int64_t slice_bits, int64_t align,
                              bool sub_slice);

    // ---- saturating 64-bit arithmetic ----
    static int64_t mul(int64_t a, int64_t b);
    static int64_t mul(int64_t a, int64_t b, int64_t c) { return mul(mul(a, b), c); }
    static int64_t add(int64_t a, int64_t b);
    // Least multiple of a (at least 1) not below x.
    static int64_t align_up(int64_t x, int64_t a);
    // Least even number not below x: 2 x ((x + 1) / 2).
    static int64_t evenup(int64_t x);
    // ceil(a / b) for b at least 1.
    static int64_t ceil_div(int64_t a, int64_t b);
    // Clamped to the int range.
    static int to_int(int64_t value);
};

#endif
