// The TCM tiling search of vorn_offload_v4: whether a convolution's
// activations and weights can be streamed or split through the input,
// output and weight TCMs, and whether its weights must be split by output
// channels.

#include <algorithm>
#include <memory>
#include <vector>

#include "ir/nodes/properties/zun_nn_conv_properties.h"
#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_postprocess_properties.h"
#include "ir/zun_nn_properties.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/limits/vorn_limits.h"
#include "lowering/offload/vorn_offload_v4.h"
#include "lowering/offload/vorn_offload_window.h"
#include "lowering/tiling/ixo_data_split_config.h"
#include "lowering/tiling/ixo_data_split_config_split_even.h"
#include "lowering/tiling/ixo_split_config.h"

namespace {

using W = vorn_offload_window;

// Both kinds are tested against the batch-norm FIFO and set the PReLU flag of the split
// calculator.
bool is_prelu(zun_nn_fused_activation activation) {
    return activation == ZUN_NN_ACT_PRELU || activation == ZUN_NN_ACT_CUSTOM_PRELU;
}

// All five sizes are in bits, like the TCM limits they are compared with. The casts are needed
// because %lld takes long long, which int64_t is not on every platform.
void log_no_viable_split(int64_t min_ysplit_size, int64_t y_out, int64_t min_xsplit_size,
                         int64_t min_xsplit_size_stream, int64_t x_out) {
    zun_nn_logging::info("conv_offload: cannot offload. no viable split & stream combination");
    zun_nn_logging::info("INPUT TCM: min_ysplit_size: %lld", static_cast<long long>(min_ysplit_size));
    zun_nn_logging::info("OUTPUT TCM: y_split_output_size: %lld", static_cast<long long>(y_out));
    zun_nn_logging::info("INPUT TCM: min_xsplit_size: %lld", static_cast<long long>(min_xsplit_size));
    zun_nn_logging::info("INPUT TCM: min_xsplit_size_stream: %lld", static_cast<long long>(min_xsplit_size_stream));
    zun_nn_logging::info("OUTPUT TCM: x_split_output_size: %lld", static_cast<long long>(x_out));
}

}  // namespace

// Establishes what the row formulas rely on: S and D of equal length with at least two entries, at
// least four entries in K, and no stride, dilation or spatial kernel size below 1. After it,
// extent(2) and extent(3) index within their lists. read must come first, since the later steps
// inspect what it fills.
int vorn_offload_v4::read_window(const zun_nn_node& node, vorn_offload_window& w, bool need_output) const {
    ZUN_RETURN_IF_ERROR(require_limits());
    ZUN_RETURN_IF_ERROR(w.read(node, *mLimits, need_output));
    ZUN_RETURN_IF_ERROR(w.require_window(1));
    if (w.padding == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    return w.require_positive_window();
}

// Offloadable when either plan fits: static weights with a streamed input, or streamed weights
// with input and output cut along one axis. needs_split is cleared first, so it is false for pools
// and after an early error, while offloadable is written only once the checks before it have run.
int vorn_offload_v4::check_conv_split(const zun_nn_node& node, bool& offloadable, bool& needs_split) const {
    needs_split = false;
    W w;
    ZUN_RETURN_IF_ERROR(read_window(node, w, true));

    // Whether the weights fit statically (split by output channels) or
    // streamed (one output-channel factor of kernels at a time); a pool
    // only has its bias and batch-norm FIFOs to fit.
    bool static_ok = true;
    // Stays true for a pool, so a failed FIFO check closes only the static plan.
    bool stream_ok = true;
    int status = ZUN_NN_SUCCESS;
    if (w.weight != nullptr) {
        status = check_conv_weight_fits_tcm(node, true, static_ok);
        status |= check_conv_weight_fits_tcm(node, false, stream_ok);
    } else {
        status = check_actv_streaming_FIFO(node, static_ok);
    }
    ZUN_RETURN_IF_ERROR(status);

    const int64_t e2 = w.extent(2);
    const int64_t e3 = w.extent(3);
    // Input rows of the whole height (A) and of one kernel extent (B).
    const int64_t A = W::input_row(w.I[1], w.in_bits, w.I[2], w.sb, w.extra(), w.rb);
    const int64_t B = W::input_row(w.I[1], w.in_bits, e2, w.sb, w.extra(), w.rb);
    std::vector<int> oreq;
    ZUN_RETURN_IF_ERROR(output_window(w, oreq));
    const bool sub_slice = w.sub_slice();
    const int64_t y_out = W::output_row(w.O[1], w.out_bits, w.O[2], w.sb, w.rb, sub_slice);
    // Uses the few output rows that one kernel extent of input yields, where y_out takes the full
    // output height.
    const int64_t x_out = W::output_row(w.O[1], w.out_bits, oreq[2], w.sb, w.rb, sub_slice);

    // A Y split needs at least a strip of full height and e3 columns, rounded up to even: e3 = 3
    // gives 4 x A.
    const int64_t min_ysplit_size = W::mul(W::evenup(e3), A);
    // Streaming takes the next even count above e3: e3 = 3 gives 2 x (5 / 2) = 4, and e3 = 4 gives
    // 2 x (6 / 2) = 6, where evenup would stay at 4.
    const int64_t min_xsplit_size_stream = W::mul(W::mul(2, W::add(e3, 2) / 2), B);
    const int64_t min_xsplit_size = W::mul(W::evenup(w.I[3]), B);
    if (static_ok && min_xsplit_size_stream <= w.ti) {
        zun_nn_logging::info("conv offload: offloadable. static weights | stream input | stream output \n");
        offloadable = true;
    } else if (stream_ok && ((y_out <= w.to && min_ysplit_size <= w.ti) || (x_out <= w.to && min_xsplit_size <= w.ti))) {
        // Input and output must fit on the same axis; a fitting Y input does not combine with a
        // fitting X output.
        zun_nn_logging::info("conv_offload: offloadable. stream weights | split input | split output \n ");
        offloadable = true;
    } else {
        log_no_viable_split(min_ysplit_size, y_out, min_xsplit_size, min_xsplit_size_stream, x_out);
        offloadable = false;
    }
    if (w.weight == nullptr) {
        return ZUN_NN_SUCCESS;
    }
    return decide_weight_split(node, w, min_ysplit_size, min_xsplit_size_stream, needs_split);
}

// Shrinks O to what one kernel extent of input produces, keeping N and C. Since extent is D x (K -
// 1) + 1, the span before padding is 1, and without padding each spatial entry becomes ceil(1 / S)
// = 1.
int vorn_offload_v4::output_window(const vorn_offload_window& w, std::vector<int>& oreq) const {
    oreq.assign(w.O.begin(), w.O.end());
    if (!w.pads.empty()) {
        ZUN_RETURN_IF_ERROR(w.require_pad_pairs());
    }
    for (size_t j = 2; j < oreq.size(); ++j) {
        // The loop length comes from O, but the other lists come from the weight, the input and
        // the property record, so each index is checked before use.
        if (j >= w.K.size() || j >= w.I.size() || j - 2 >= w.D.size() || j - 2 >= w.S.size() ||
            (!w.pads.empty() && j - 2 >= w.pads.size())) {
            return ZUN_NN_ERR_INVALID;
        }
        const int64_t e = w.extent(j);
        int64_t span = W::add(e, -W::mul(w.D[j - 2], w.K[j] - 1));
        if (!w.pads.empty()) {
            const vorn_offload_window::pad_pair pad = w.pads[j - 2];
            // Both pads count when the kernel extent equals the whole input size, otherwise only
            // the larger. For K = 3, D = 1, S = 1, pads (1, 1) and height 224, p is 1, span is 2
            // and oreq becomes 2.
            const int64_t p = e == w.I[j] ? W::add(pad.first, pad.second) : std::max(pad.first, pad.second);
            span = W::add(p, span);
        }
        oreq[j] = W::to_int(W::ceil_div(span, w.S[j - 2]));
    }
    if (w.transposed()) {
        ZUN_RETURN_IF_ERROR(get_internal_deconv_param(w.K, w.D, false, w.I, oreq, w.S, w.pads));
    }
    return ZUN_NN_SUCCESS;
}

// Expects needs_split to come in false, because the early returns leave it untouched. Sizes
// compared with a TCM are in bits, the two traffic figures in bytes.
int vorn_offload_v4::decide_weight_split(const zun_nn_node& node, const vorn_offload_window& w,
                                         int64_t min_ysplit_size, int64_t min_xsplit_size_stream,
                                         bool& needs_split) const {
    // Each output channel's kernel rounded up to whole memory rows.
    const int64_t kernel_bits = W::mul(W::mul(w.K[1], w.K[2]), W::mul(w.K[3], w.w_bits));
    // In bytes, as ra is. With ra = 32, an 8-bit 64 x 3 x 3 kernel has 4608 bits, which is 18 rows
    // of 256 bits or 576 bytes per output channel.
    const int64_t wsize = W::mul(w.ra, W::ceil_div(kernel_bits, w.rb), w.K[0]);
    const int64_t in_row = W::input_row(w.I[1], w.in_bits, w.I[2], w.sb, w.extra(), w.rb);
    const int64_t out_row =
        W::output_row(w.O[1], w.out_bits, w.O[2], w.sb, w.rb, W::mul(w.O[1], w.out_bits) < w.sb);
    bool fifo_ok = true;
    ZUN_RETURN_IF_ERROR(check_actv_streaming_FIFO(node, fifo_ok));
    // No split when the whole input and output fit, or when all weights fit and the FIFOs hold
    // every channel. The comparisons are strict, so an exact fit does not count here.
    if ((out_row < w.to && W::mul(W::evenup(w.I[3]), in_row) < w.ti) || (W::mul(8, wsize) < w.tw && fifo_ok)) {
        return ZUN_NN_SUCCESS;
    }
    int co_splits = 0;
    ZUN_RETURN_IF_ERROR(get_num_Co_splits(node, co_splits));
    if (co_splits < 2) {
        return ZUN_NN_SUCCESS;
    }
    needs_split = true;
    // When not even the smallest Y split fits the input TCM, traffic is not compared: the split
    // stays exactly when streaming fits.
    if (min_ysplit_size > w.ti) {
        if (min_xsplit_size_stream > w.ti) {
            needs_split = false;
        }
        return ZUN_NN_SUCCESS;
    }
    // Splitting the weights reloads the input once per extra weight slice;
    // not splitting reloads the weights once per extra input slice.
    int x_splits = 0;
    int y_splits = 0;
    int status = get_x_split_num_conv(node, x_splits);
    status |= get_y_split_num_conv(node, y_splits);
    ZUN_RETURN_IF_ERROR(status);
    const int64_t weight_traffic = W::mul(std::min(x_splits, y_splits) - 1, wsize);
    // Counts units of 8 bytes: 3 channels x 10 rows of 1-byte elements give 37 / 8 = 4, which the
    // factor 8 in input_traffic turns into 32 bytes.
    const int64_t column_bytes = W::add(W::mul(w.I[1], w.I[2], w.input->storage().element_bytes), 7) / 8;
    const int64_t input_traffic = W::mul(W::mul(8, co_splits - 1), W::mul(w.I[3], column_bytes));
    if (weight_traffic < input_traffic) {
        needs_split = false;
    }
    return ZUN_NN_SUCCESS;
}

int vorn_offload_v4::check_conv_weight_fits_tcm(const zun_nn_node& node, bool by_splits, bool& fits) const {
    fits = false;
    ZUN_RETURN_IF_ERROR(require_limits());
    W w;
    ZUN_RETURN_IF_ERROR(w.read(node, *mLimits));
    if (w.weight == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    if (by_splits) {
        int count = 0;
        const int status = get_num_Co_splits(node, count);
        // count is written only on success, so a failed search reads as not fitting and its status
        // still reaches the caller.
        fits = count > 0;
        return status;
    }
    const int64_t row_align = 8 * static_cast<int64_t>(mLimits->get_conv_weight_tcm_row_alignment());
    if (row_align < 1) {
        return ZUN_NN_ERR_INVALID;
    }
    const int64_t factor = mLimits->get_conv_output_channel_factor(w.w_bits);
    const int64_t kernel_bits = W::mul(W::mul(w.K[1], w.K[2]), W::mul(w.K[3], w.w_bits));
    // Room is needed for factor kernels at once, each padded to the row alignment. An 8-bit 3 x 3
    // x 3 kernel has 216 bits, or 256 when aligned to 32 bytes; a factor of 32 then needs 8192
    // bits.
    fits = W::mul(factor, W::align_up(kernel_bits, row_align)) <= w.tw;
    return ZUN_NN_SUCCESS;
}

int vorn_offload_v4::get_num_Co_splits(const zun_nn_node& node, int& count) const {
    ZUN_RETURN_IF_ERROR(require_limits());
    W w;
    ZUN_RETURN_IF_ERROR(w.read(node, *mLimits));
    if (w.weight == nullptr || node.properties() == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    bool bias_used = false;
    const zun_nn_tensor* bias = zun_nn_helper::get_bias_tensor(node);
    if (bias != nullptr) {
        ZUN_RETURN_IF_ERROR(is_valid_bias(*w.input, *w.weight, *bias, bias_used));
    }
    const bool bn = w.post != nullptr && w.post->get_fused_bn();
    const bool prelu = w.post != nullptr && is_prelu(w.post->get_fused_activation());

    std::unique_ptr<ixo_data_split_config> created(ixo_data_split_config::create(SPLIT_CONFIG_SPLIT_EVEN));
    // created keeps ownership and splitter only borrows, so it must not be deleted or outlive this
    // call.
    auto* splitter = dynamic_cast<ixo_data_split_config_split_even*>(created.get());
    if (splitter == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // A grouped convolution keeps all its output channels in one pass.
    const auto* conv = dynamic_cast<const zun_nn_conv_properties*>(node.properties());
    if (conv != nullptr && conv->group() >= 2) {
        splitter->set_max_splits(1);
    }
    const int64_t row_bytes = W::mul(W::mul(w.K[1], w.K[2]), W::mul(w.K[3], w.weight->storage().element_bytes));
    ixo_split_config_list slices;
    // M is the output channel count and K the bytes of one kernel; N is 0 because only the M x K
    // side is computed. The calls run in this order and stop at the first failure.
    if (splitter->set_pp_features(bias_used, bn, prelu) != ZUN_NN_SUCCESS ||
        splitter->set_MKN(w.K[0], W::to_int(row_bytes), 0, w.w_bits, w.in_bits, w.out_bits) != ZUN_NN_SUCCESS ||
        splitter->compute_MxK_splits(slices) != ZUN_NN_SUCCESS) {
        return ZUN_NN_ERR_INVALID;
    }
    count = W::to_int(static_cast<int64_t>(slices.size()));
    return ZUN_NN_SUCCESS;
}

// Only ever lowers ok, so the caller must pass it in as true.
int vorn_offload_v4::check_actv_streaming_FIFO(const zun_nn_node& node, bool& ok) const {
    ZUN_RETURN_IF_ERROR(require_limits());
    W w;
    ZUN_RETURN_IF_ERROR(w.read(node, *mLimits));
    const int64_t channels = w.O[1];
    const zun_nn_tensor* bias = zun_nn_helper::get_bias_tensor(node);
    if (bias != nullptr) {
        bool bias_used = w.input->quantization().encoding.offset != 0;
        if (w.weight != nullptr) {
            ZUN_RETURN_IF_ERROR(is_valid_bias(*w.input, *w.weight, *bias, bias_used));
        }
        if (bias_used && channels > mLimits->get_bias_fifo_size() / 4) {
            ok = false;
        }
    }
    if (zun_nn_helper::is_super_op(node)) {
        if (w.post == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        const int64_t bn_fifo = mLimits->get_bn_fifo_size();
        // Batch norm has the tighter limit, an eighth of the FIFO against a quarter, so the PReLU
        // test can fail only where no batch norm is fused.
        if (w.post->get_fused_bn() && channels > bn_fifo / 8) {
            ok = false;
        } else if (is_prelu(w.post->get_fused_activation()) && channels > bn_fifo / 4) {
            ok = false;
        }
    }
    return ZUN_NN_SUCCESS;
}

// A bias counts as unused only if its values are all zero and both offsets are zero. valid is set
// before the zero test, so a failed test leaves it true.
int vorn_offload_v4::is_valid_bias(const zun_nn_tensor& input, const zun_nn_tensor& weight, const zun_nn_tensor& bias,
                                   bool& valid) const {
    valid = true;
    bool zero = false;
    ZUN_RETURN_IF_ERROR(zun_nn_helper::is_zero_tensor(bias, zero));
    if (input.quantization().encoding.offset == 0 && weight.quantization().encoding.offset == 0 && zero) {
        valid = false;
    }
    return ZUN_NN_SUCCESS;
}
