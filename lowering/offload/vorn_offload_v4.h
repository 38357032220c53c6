#ifndef VORN_OFFLOAD_V4_H
#define VORN_OFFLOAD_V4_H

#include <cstdint>
#include <utility>
#include <vector>

#include "ir/zun_nn_enums.h"
#include "lowering/offload/vorn_offload.h"

class vorn_offload_window;
class zun_nn_tensor;

// The per-kind offload checks of accelerator version 4 (see vorn_offload for
// statuses and the meaning of the flags). Every check first clears its flag
// and sets it only when every rule holds; a failed rule logs one info line
// naming it unless noted. The checks read the node's tensors, property
// records and shape annotations (logical dimensions through get_dim) and
// the limits of the checker; they store nothing.
//
// Shapes of windowed operators are read by position as [N, C, H, W] and
// must have four entries (else 5); see vorn_offload_window for the names
// I, O, K, S, D, E, pads and the TCM geometry used below. Sizes are computed
// in 64 bits, saturating, so a rule gives the tools' 32-bit answer wherever
// that does not overflow.
//
// Implementation by topic: vorn_offload_v4_conv.cpp (convolution
// parameters), vorn_offload_v4_deconv_pool.cpp (transposed convolutions and
// pools), vorn_offload_v4_split.cpp (the TCM tiling search),
// vorn_offload_v4_slices.cpp (slice counts and the equivalent-convolution
// helpers), vorn_offload_v4_gemm.cpp (matrix products),
// vorn_offload_v4_rnn.cpp (recurrent layers), vorn_offload_v4_elem.cpp
// (fused element-wise and softmax).
class vorn_offload_v4 : public vorn_offload {
public:
    using pad_list = std::vector<std::pair<int32_t, int32_t>>;

    vorn_offload_v4() = default;
    ~vorn_offload_v4() override;

    // ---- convolution ----------------------------------------------------------

    // CONV2D, DEPTHWISE_CONV2D, FUSED_CONVOLUTION: data types (the pairs of
    // FUSED_CONVOLUTION), fused activation range and batch-norm scales, the
    // window parameters, channel counts, depthwise and grouped rules, then
    // the tiling search, which also decides needs_split.
    int check_conv(const zun_nn_node& node, bool& offloadable, bool& needs_split) const override;
    // Stride, dilation, kernel extent, kernel count, input size, padding (of
    // the equivalent convolution for transposed ones), row strides (rejected
    // without a line) and the weight row sum. Sets ok false or true where a
    // rule decides and leaves it otherwise; a padding list of one pair: 5.
    int check_conv_common_param(const zun_nn_node& node, bool& ok) const;
    // Input and output channel counts against the limits, the slice rule and
    // the narrow-input list. Sets ok only to true. An output channel factor
    // of 0 (a weight width without one) fails the output-channel rule.
    int check_channel_req(const zun_nn_node& node, bool& ok) const;
    // For a fused operator with a fused batch norm: a negative scale (the
    // int32 values from the middle of the post-processing tensor, one per
    // output channel) is refused with a warning when that channel's weights
    // or bias hold the integer minimum. Other nodes leave ok untouched. 5 for
    // a fused operator without post-processing record, for missing weight or
    // post-processing tensor, and for scales that run past its data.
    int check_fused_bn(const zun_nn_node& node, bool& ok) const;

    // ---- transposed convolution and pooling ---------------------------------

    // DECONV, FUSED_DECONV: the convolution rules on the equivalent
    // convolution (zero-inserted input, converted padding), no sub-slice
    // input, no groups, no output padding (a missing entry counts as 0),
    // then the tiling search.
    int check_deconv(const zun_nn_node& node, bool& offloadable, bool& needs_split) const override;
    // AVGPOOL, MAXPOOL, GLOBAL_AVERAGE_POOL, FUSED_MAXPOOL, FUSED_AVGPOOL.
    // A TF32 input and a global window beyond the limit are refused without
    // a line; the tiling search's split answer is discarded.
    int check_pool(const zun_nn_node& node, bool& offloadable) const override;
    // Bias length, element width and the average-pool window. Callers set ok
    // false first.
    int check_pool_special_param(const zun_nn_node& node, bool& ok) const;
    // No negative batch-norm scale (the second half of the post-processing
    // tensor's count values; NaN is not negative) in a fused pool with a
    // fused batch norm. 5 for a tensor of fewer than four dimensions, an odd
    // count, another type than FLOAT32 or INT32, or data of fewer than count
    // values.
    int check_pool_pp_tensor(const zun_nn_node& node, bool& ok) const;
    // Whether a global average pool can be split along its width into
    // windows that fit the average-pool unit and the input TCM with aligned
    // offsets. Not called by check_pool.
    int check_global_avgpool_split(const zun_nn_node& node, bool& ok) const;

    // ---- matrix products ------------------------------------------------------

    // GEMM, FUSED_GEMM: operands (their status first), the data-type pairs of
    // FUSED_GEMM, the fused activation range, then gemm_offloadable.
    int check_gemm(const zun_nn_node& node, bool& offloadable) const override;
    // MATMUL: plain matrices go to check_gemm; batched operands must both be
    // dynamic, of one rank and equal in every dimension but the last two.
    int check_matmul(const zun_nn_node& node, bool& offloadable) const override;
    // M, K and N against the hardware bounds and factors, the output row
    // alignment, then whether activations and weights fit their TCMs whole
    // or split. A factor or width of 0 fails the rule it divides in, with
    // that rule's line.
    bool gemm_offloadable(int M, int K, int N, int in_bits, int w_bits, int out_bits, bool transposed) const;
    // The weight split alone (N and in_bits are not read); logs only its
    // first line on failure.
    bool gemm_wgt_split(int M, int K, int N, int in_bits, int w_bits, int out_bits, bool transposed) const;
    // The activation split alone (M and w_bits are not read); logs only its
    // first line on failure.
    bool gemm_actv_split(int M, int K, int N, int in_bits, int w_bits, int out_bits, bool transposed) const;

    // ---- recurrent layers -------------------------------------------------------

    // LSTM, LSTM_IXO and GRU, GRU_IXO: sequence, direction, output, size and
    // batch rules, then both matrix products (the AND of their answers, the
    // OR of their statuses).
    int check_lstm(const zun_nn_node& node, bool& offloadable) const override;
    int check_gru(const zun_nn_node& node, bool& offloadable) const override;
    // The input product (32-bit data or weight refused with a line).
    int check_rnn_forward(const zun_nn_node& node, bool& ok) const;
    // The recurrent product (32-bit output or recurrent weight refused).
    int check_rnn_recurrent(const zun_nn_node& node, bool& ok) const;
    // Bytes of the two products' inputs, saturated to the int range.
    int compute_rnn_gemm_input_sizes(const zun_nn_node& node, int& input_bytes, int& recurrent_bytes) const;
    // Whether the batches or the inputs exceed what one pass takes; logs
    // the reason. A failed size computation is returned after its line.
    int rnn_require_split(const zun_nn_node& node, bool& split) const;

    // ---- element-wise and softmax ----------------------------------------------

    // ELEMENTWISE_ADD/SUB and FUSED_ELEM_ADD/SUB/MUL.
    int check_superelem(const zun_nn_node& node, bool& offloadable) const override;
    // count >= the element-wise K factor of the three widths.
    bool elementwise_offloadable(int count, int a_bits, int b_bits, int out_bits) const;
    // Row length K within the limits, 16-byte rows of a multiple of 8
    // elements, and few enough rows. Logs nothing.
    int check_softmax(const zun_nn_node& node, bool& offloadable) const override;

    // ---- tiling search ----------------------------------------------------------

    // Whether static or streamed weights with split or streamed input and
    // output fit the three TCMs (logged), and for weighted nodes whether the
    // weights must be split by output channels (needs_split). Sets
    // needs_split false first. A status of the FIFO, split-count or
    // slice-count queries is returned with offloadable already decided.
    int check_conv_split(const zun_nn_node& node, bool& offloadable, bool& needs_split) const;
    // The weights fit the weight TCM split by output channels (by_splits) or
    // one output-channel factor of kernels at a time.
    int check_conv_weight_fits_tcm(const zun_nn_node& node, bool by_splits, bool& fits) const;
    // Output-channel slices the even weight splitter makes (1 at most for a
    // grouped convolution); 5 when the splitter cannot be made or fails.
    int get_num_Co_splits(const zun_nn_node& node, int& count) const;
    // Clears ok when the bias or the per-channel batch-norm / PReLU values
    // exceed their FIFOs; never sets it.
    int check_actv_streaming_FIFO(const zun_nn_node& node, bool& ok) const;
    // The bias path is unused only for an all-zero bias with zero input and
    // weight offsets. Status of the zero test.
    int is_valid_bias(const zun_nn_tensor& input, const zun_nn_tensor& weight, const zun_nn_tensor& bias,
                      bool& valid) const;
    // Slices along position 2 (x) or 3 (y) that fit the TCMs; 0 when none.
    // A padding pair the list lacks counts as (0, 0); a stride, dilation or
    // kernel entry below 1 gives 5, as does a slice step that would not
    // advance (possible only around a fused pooling).
    int get_x_split_num_conv(const zun_nn_node& node, int& count) const;
    int get_y_split_num_conv(const zun_nn_node& node, int& count) const;
    // Row-size formulas (bits, saturated to int): the input's evenup(rows)
    // rows, the output's one row (first argument not read). 5 for a slice or
    // row alignment below 1.
    int compute_input_size_conv(int rows, int width, int channels, int bits, int slice, int extra, int ra,
                                int& size) const;
    int compute_output_size_conv(int rows, int width, int channels, int bits, int slice, int ra, int& size) const;

    // ---- equivalent convolution of a transposed one ----------------------------

    // Pads become (K[j] - 1) x D[j-2] less themselves, for each position
    // j >= 2 of K; an empty list (and any pair it lacks) starts at (0, 0).
    // 5 for a dilation list shorter than the positions.
    int get_deconv_updated_padding(const std::vector<int>& K, const std::vector<int>& D, pad_list& pads) const;
    // Oreq[j], j = 2 .. rank(I) - 1, the output window of the equivalent
    // convolution (the flag is not read). 5 when a list lacks an entry the
    // positions need (an empty padding, stride or Oreq list included).
    int get_internal_deconv_param(const std::vector<int>& K, const std::vector<int>& D, bool unused,
                                  const std::vector<int>& I, std::vector<int>& Oreq, const std::vector<int>& S,
                                  const pad_list& pads) const;

private:
    struct gemm_sizes {
        int M;
        int K;
        int N;
    };

    // What check_conv and check_deconv share before their own rules: data
    // and weight on input ports 0 and 1 (else 5), the data-type pair
    // (weight, input) among those of `combo_op`, the activation range, the
    // fused batch norm, then the window and channel rules; status, and ok
    // for the answer.
    int check_conv_front(const zun_nn_node& node, zun_nn_op_type combo_op, bool& ok) const;
    // One product of a recurrent layer: 32-bit operands are refused with
    // `wide_line` (op type, node name), else gemm_offloadable with 32-bit
    // output.
    int check_rnn_product(const zun_nn_node& node, const zun_nn_tensor* data, const zun_nn_tensor* weight,
                          const char* wide_line, const gemm_sizes& sizes, bool& ok) const;
    // The reading of the window by check_conv_split.
    int read_window(const zun_nn_node& node, vorn_offload_window& w, bool need_output) const;
    // A slice count (x_split_count or y_split_count) on the node's window.
    using slice_counter = int (vorn_offload_v4::*)(const vorn_offload_window&, int&) const;
    int count_slices(const zun_nn_node& node, bool need_output, slice_counter counter, int& count) const;
    // The x-split search and slice count once the window is read.
    int x_split_count(const vorn_offload_window& w, int& count) const;
    int y_split_count(const vorn_offload_window& w, int& count) const;
    // Step 6 of the tiling search: Oreq for the output's positions.
    int output_window(const vorn_offload_window& w, std::vector<int>& oreq) const;
    // The split decision of a weighted node once offloadable is decided.
    int decide_weight_split(const zun_nn_node& node, const vorn_offload_window& w, int64_t min_ysplit_size,
                            int64_t min_xsplit_size_stream, bool& needs_split) const;
};

#endif
