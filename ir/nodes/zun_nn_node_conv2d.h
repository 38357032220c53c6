#ifndef ZUN_NN_NODE_CONV2D_H
#define ZUN_NN_NODE_CONV2D_H

#include <cstdint>
#include <functional>
#include <vector>

#include "ir/nodes/zun_nn_node_weighted.h"

class zun_nn_conv_properties;

// The convolution node: CONV2D, DEPTHWISE_CONV2D, FULLY_CONNECTED and
// CONV1D (the op type is the constructor argument).
//
// Ports (zun_nn_node_weighted): input 0 "input" (id 0), input 1 "weight"
// (id 1), input 2 "bias" (id 2, optional), output 0 "output" (id 0).
// Operator ports: 0 input, 1 weight, 2 bias, 3 output; their annotations
// (set by the node's creator)
// place the logical N, C, H, W (weight: O, I, KH, KW) in the tensors.
// Record: zun_nn_conv_properties.
//
// Shape inference reads explicit (before, after) pads: the padding type has
// been turned into pairs before infer_shape runs. Per spatial dimension i:
//   out = (in + before + after - dilation * (kernel - 1) - 1) / stride + 1
// (division truncating toward zero), batch from the input, channels from the
// weight's output-channel dimension. Only CONV2D folds.
class zun_nn_node_conv2d : public zun_nn_node_weighted {
public:
    explicit zun_nn_node_conv2d(zun_nn_op_type op);
    ~zun_nn_node_conv2d() override;

    // Names and registers the ports, sets the operator ports and attaches a
    // default zun_nn_conv_properties; 0.
    int init() override;

    // 5: missing input, weight or output tensor, missing record, input rank
    //    2 or less, values check_operands refuses, unresolvable batch or output channels, a stride or a used
    //    kernel entry of 0 or below, lists (stride, dilation, kernel, pairs)
    //    shorter than the spatial dimensions, or an extent below 0 or beyond
    //    the int range;
    // 7: input shape not known yet.
    // Empty stride and dilation lists become lists of 1s in the record, and
    // the kernel is re-derived from the weight on every call.
    int infer_shape(bool& changed) override;

    // Folds a CONV2D node with rank-4 input, weight and output, a rank-1 (or
    // absent) bias, two kernel and stride entries and four-entry annotations
    // through conv2d(); 2 for anything else (other op types included). An
    // empty dilation becomes [1, 1] in the record first. 5 for a missing
    // tensor or record, and from the kernel for a group below 1 or one that
    // does not divide the channels (the output is then not constant).
    int forward(bool& done) override;

    // Rewrites the record's kernel from the weight: [KH] for a rank-1
    // weight, else [KH, KW] (-1 for an extent that cannot be resolved).
    // 5 without weight tensor or convolution record.
    virtual int update_kernel_prop();

    // Whether the node is a depthwise convolution: DEPTHWISE_CONV2D, or a
    // group above 1 equal to the input channels and to the weight's output
    // channels, with one weight input channel.
    virtual bool get_depthwise() const;

    // For a CONV2D weight of group 1 whose shape [a, b, c, d] holds the
    // input's `channels` in d but not in c, or in both where the weight has
    // `encodings` per-channel encodings (0: one for the tensor) and a of
    // them, d not: it was left in a model file's [O, H, W, I] order, and the
    // text "a model file's [O, H, W, I] order: transpose it by (1, 2, 3, 0)
    // to [b, c, d, a]" says so after "... is in "; "" otherwise. The host
    // adaptor finds the same layout from the host's records, before any node
    // exists.
    static std::string model_file_order(const std::vector<int32_t>& weight, int channels, int group,
                                        int encodings = 0);
    // For a depthwise weight that is not [kh, kw, 1, `outputs`] but holds a
    // 1 and `outputs` among its dimensions: "transpose it by (...) to
    // [kh, kw, 1, outputs]", the kernel's dimensions kept in their order
    // ((0, 1, 3, 2) for the [H, W, C, 1] a convolution's transpose makes of
    // a model file's [1, H, W, C]); "" otherwise.
    static std::string depthwise_order(const std::vector<int32_t>& weight, int outputs);

protected:
    // Spatial extent of the output at input tensor dimension `j`, the
    // `spatial`-th dimension that is neither batch nor channel; a status.
    using spatial_rule = std::function<int(int j, size_t spatial, int64_t& extent)>;

    // The common frame of the convolution and transposed-convolution shape
    // rules (after the readiness test): batch B and output channels Cout must
    // resolve (else 5); the output takes the input's rank, each spatial
    // extent from `rule` (an extent below 0 or beyond the int range gives 5),
    // and B and Cout at its logical dimensions 0 and 1. Nothing is written
    // unless every extent is valid; the shape is marked valid only when the
    // whole shape could be written.
    int write_output_shape(zun_nn_tensor& input, zun_nn_tensor& output, const spatial_rule& rule, bool& changed);

    // The (before, after) pair of spatial dimension i; an empty pair list
    // stands for no padding. False when the list is shorter.
    static bool pads_of(const zun_nn_conv_properties& record, size_t i, int64_t& before, int64_t& after);

    // Fills an empty list with n copies of value (n <= 0: nothing).
    static void fill_if_empty(std::vector<int>& values, int n, int value);

    // Number of entries of operator port k's annotation (0 when unset).
    size_t annotation_rank(int op_port) const;

    // The values no convolution computes with, refused with a line naming
    // node, op, what was given and what was needed (5): a stride or
    // dilation below 1, a group below 1, a pad below 0 or a padded extent
    // past 32 bits (zun_nn_helper::padding_fault), and, for a window that
    // must fit (`window_fits`), a dilated kernel so much wider than the
    // padded input that the extent rule gives less than 0. For CONV2D, DEPTHWISE_CONV2D and DECONV also the
    // channels: input channels = weight input channels x group (a depthwise
    // weight has one input channel and C x multiplier filters), and a bias
    // holds one value per output channel. Lists are read as far as they go.
    int check_operands(const zun_nn_tensor& input, const zun_nn_conv_properties& record, bool window_fits) const;
    // For a CONV2D of group 1 whose weight [a, b, c, d] holds the input's
    // channels in d but not in c: the weight was left in a model file's
    // [O, H, W, I] order, and the text saying so and naming the transpose
    // that gives [kh, kw, C_in, C_out] ("it" where the rule it ends already
    // names the weight, `named`); "" otherwise.
    std::string weight_order_hint(int channels, int group, bool named) const;

};

#endif
