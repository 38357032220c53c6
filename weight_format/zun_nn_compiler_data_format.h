#ifndef ZUN_NN_COMPILER_DATA_FORMAT_H
#define ZUN_NN_COMPILER_DATA_FORMAT_H

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "compiler_interface/zun_nn_compiler_stage.h"
#include "ir/zun_nn_enums.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/offload/vorn_offload.h"
#include "weight_format/ixo_data_format_buffer.h"
#include "weight_format/pipelines/ixo_data_pipeline_conv_v1.h"
#include "weight_format/pipelines/ixo_data_pipeline_conv_v4_co_smart.h"
#include "weight_format/pipelines/ixo_data_pipeline_conv_v4_smart.h"
#include "weight_format/pipelines/ixo_data_pipeline_convtranspose_v4_co_smart.h"
#include "weight_format/pipelines/ixo_data_pipeline_convtranspose_v4_smart.h"
#include "weight_format/pipelines/ixo_data_pipeline_gemm_smart.h"
#include "weight_format/steps/ixo_data_format_interleave_2D_to_1D.h"

class zun_nn_node;

// The stage "data_format": rewrites the constant weights of the convolution,
// matrix-product and recurrent operators (and the post-processing tensors of
// fused operators) into the bytes the vorn accelerator reads, in place:
//
//   weight tensor -> format buffer (borrowing its bytes) -> pipeline ->
//   blob owned by the tensor, byte size = blob length, marks 0x40 / 0x80 /
//   0x100 for an interleaved / tiled / sliced result
//
// Operators are visited op type by op type in `op_list` order, nodes in
// graph order; each node's pipeline follows from its op type, the
// implementation number on its accelerator annotation and, for fused
// convolutions and deconvolutions, a fresh offload check. A float model, or
// accelerator version 0, is left alone. Shape, data type and quantization of
// a weight stay; a post-processing tensor [1, C, 1, 1] of two halves becomes
// their element-wise interleave.
//
// A tensor that already carries one of the three marks (a weight or
// post-processing tensor shared with a node formatted earlier) is skipped
// silently: its bytes are a blob now, not weights.
//
// Ownership: init creates the pipelines, the post-processing step and the
// offload checker, which live until the destructor (a second init replaces
// them); the three "current" pointers only point into them. After a node
// every pipeline it used is reset, so formatted bytes belong to their tensor
// alone.
//
// Statuses: init 1 when a pipeline or the checker cannot be had, 2 for an
// accelerator version other than 0 and 4, else the OR of the pipelines'
// setting statuses. compile 5 without checker, else the first failing node's
// status after "format stage error: node %d op_type: %d\n". Node statuses: 5
// for a missing annotation, port tensor, fused record or formatted data, an
// unfit post-processing tensor or channel byte count, an activation of rank
// below 2; 2 for the split or slice configuration with a version other than
// 4; a pipeline's, step's or check's status as it comes.
class zun_nn_compiler_data_format : public zun_nn_compiler_stage {
public:
    // The op types the stage visits, in visiting order.
    static constexpr std::array<zun_nn_op_type, 14> op_list = {
        GEMM,   MATMUL,           CONV2D,     DEPTHWISE_CONV2D, LSTM,          GRU,           DECONV,
        FUSED_CONVOLUTION, FUSED_GEMM, FUSED_DECONV, FUSED_MAXPOOL, FUSED_AVGPOOL, LSTM_IXO, GRU_IXO,
    };

    explicit zun_nn_compiler_data_format(zun_nn_compiler_internal& compiler);
    ~zun_nn_compiler_data_format() override;

    // The pipelines of the model kind and accelerator version.
    int init() override;
    // Resets the six pipelines (not the post-processing step); 0.
    int cleanup() override;
    // Formats the weights of the whole graph.
    int compile(zun_nn_graph_base& graph) override;

private:
    struct dispatch_row;

    // Per op type: the pipeline choice, the handler, the resets and the
    // post-processing that follows.
    int format_zun_tensor_data(zun_nn_node& node);
    int format_conv2d(zun_nn_node& node, uint32_t implementation);
    int format_smart_conv(zun_nn_node& node, uint32_t implementation);
    int format_smart_convtrans(zun_nn_node& node, uint32_t implementation);
    int format_gru(zun_nn_node& node, uint32_t implementation);
    int format_lstm(zun_nn_node& node, uint32_t implementation);
    int format_matrix(zun_nn_node& node, uint32_t implementation);
    int format_fused_conv(zun_nn_node& node, uint32_t implementation);
    int format_fused_deconv(zun_nn_node& node, uint32_t implementation);
    int format_pool(zun_nn_node& node, uint32_t implementation);
    // handle_conv with `pipeline` as the current convolution pipeline, which
    // is reset after success.
    int run_conv(zun_nn_node& node, ixo_data_pipeline_conv* pipeline);
    int run_convtrans(zun_nn_node& node, ixo_data_pipeline_conv* pipeline);
    int run_conv_kind(zun_nn_node& node, ixo_data_pipeline_conv* pipeline, bool transposed);
    // handle_postprocessing when the step exists and the node's
    // post-processing tensor exists and does not hold exactly 2 elements;
    // the step is reset afterwards. 0 otherwise.
    int run_postprocessing(zun_nn_node& node);

    // The weight (input 1) of a convolution or transposed convolution
    // through the current pipeline.
    int handle_conv(zun_nn_node& node);
    int handle_convtrans(zun_nn_node& node);
    // The constant operand (input 1 when constant, else input 0) through the
    // current GEMM pipeline, then its tile lines.
    int handle_gemm_matmul(zun_nn_node& node);
    // W (input 1) against X (input 0) and R (input 2) against the recurrent
    // operand (output 0, else output 1).
    int handle_gru(zun_nn_node& node);
    int handle_lstm(zun_nn_node& node);
    // Pairs 0 and 1 of the three lists, each weight formatted by the GEMM
    // pipeline against its input and output; 5 for a missing node, a list of
    // other than two entries or a missing tensor of a pair.
    int format_rnn_tensors(zun_nn_node* node, const zun_nn_tensor_list& inputs, const zun_nn_tensor_list& weights,
                           const zun_nn_tensor_list& outputs);
    // The node's post-processing tensor [1, C, 1, 1] (C even) as its two
    // halves interleaved.
    int handle_postprocessing(zun_nn_node& node);
    // The slice count of the activation's channel bytes on the current
    // (transposed-)convolution pipeline, when that is a version-4 one.
    int config_conv_pipeline(const zun_nn_tensor& activation);
    int config_convtrans_pipeline(const zun_nn_tensor& activation);
    // The shapes [n, K], [M, K] and bit widths of the current GEMM pipeline.
    int config_gemm_pipeline(const zun_nn_tensor& input, const zun_nn_tensor& weight, const zun_nn_tensor& output);
    // The tensor as a buffer borrowing its bytes; 5 for null.
    int zun_tensor_to_buffer(const zun_nn_tensor* tensor, ixo_data_format_buffer& buffer) const;
    // The tensor takes the buffer's bytes (owned from now on; its earlier
    // owned bytes freed) and its marks; 5 for null.
    int update_zun_tensor(const ixo_data_format_buffer& buffer, zun_nn_tensor* tensor) const;
    // Appends the tensor's name, id, type, shape and byte size to `line`.
    void display_zun_tensor_info(const zun_nn_tensor& tensor, std::string& line) const;
    // One line per tile of a tiled result; "Not Offloaded" for another.
    int display_tile_tensor_info(const ixo_data_format_buffer& buffer) const;

    // Shared by handle_conv and handle_convtrans: `current` is the pipeline
    // in hand, `split` the output-channel-split one of that kind; `depthwise`
    // selects the convolution's depthwise test and slice configuration.
    int format_conv_weight(zun_nn_node& node, ixo_data_pipeline_conv* current, ixo_data_pipeline_conv_v4_co* split,
                           bool depthwise);
    int handle_recurrent(zun_nn_node& node);
    // Slice count k on `pipeline`, the one of the kind in hand when it is a
    // version-4 pipeline (null otherwise: nothing to set).
    int configure_slices(ixo_data_pipeline_conv_v4* pipeline, const zun_nn_tensor& activation);
    // Starts the report line of `weight` and describes it as `buffer`.
    int start_weight(const zun_nn_tensor& weight, std::string& line, ixo_data_format_buffer& buffer) const;
    // Runs `pipeline` on `buffer`, then `tensor` takes the result, which
    // `buffer` describes afterwards (freed if the tensor cannot take it).
    int format_into(ixo_data_pipeline& pipeline, ixo_data_format_buffer& buffer, zun_nn_tensor* tensor) const;
    // The formatted sizes and ratio appended to a report line, then logged.
    void finish_report(const zun_nn_tensor& tensor, std::string& line) const;
    uint32_t option(uint32_t index) const;

    ixo_data_pipeline_gemm* mCurrentGemm = nullptr;
    std::unique_ptr<ixo_data_pipeline_gemm_smart> mGemm;
    ixo_data_pipeline_conv* mCurrentConv = nullptr;
    std::unique_ptr<ixo_data_pipeline_conv_v4_smart> mConv;
    std::unique_ptr<ixo_data_pipeline_conv_v4_co_smart> mConvSplit;
    std::unique_ptr<ixo_data_pipeline_conv_v1> mConvPlain;
    ixo_data_pipeline_conv* mCurrentConvtrans = nullptr;
    std::unique_ptr<ixo_data_pipeline_convtranspose_v4_smart> mConvtrans;
    std::unique_ptr<ixo_data_pipeline_convtranspose_v4_co_smart> mConvtransSplit;
    std::unique_ptr<ixo_data_format_interleave_2D_to_1D> mPostprocStep;

protected:
    std::unique_ptr<vorn_offload> mOffloadChecker;
};

#endif
