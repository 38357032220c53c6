#ifndef ZUN_NN_TARGET_IXO_CONV_TRANSPOSE_H
#define ZUN_NN_TARGET_IXO_CONV_TRANSPOSE_H

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <vector>

#include "lowering/records/ixo_op_layer_offline.h"
#include "lowering/records/ixo_tensor.h"
#include "lowering/zun_nn_target_ixo.h"

// Layer record of a plain transposed convolution (model file, little-endian,
// 104 bytes). Window triples are (depth, height, width), taken from the ends
// of the property lists.
struct ixo_op_layer_conv_transpose {
    ixo_op_layer_offline header;  // op code 57, size 104, variant 0
    uint32_t activation_flags;    // 0x100 for a fused RELU
    uint8_t reserved0[4];         // 0
    uint16_t spatial_dims;        // the number of strides (low 16 bits)
    uint16_t group;               // 1
    int32_t kernel[3];            // 1, kernel height, kernel width
    int32_t stride[3];
    int32_t dilation[3];
    int32_t pad_before[3];
    int32_t pad_after[3];
    int32_t output_padding[3];  // 0, output padding 0, output padding 1 (0, 0, output padding 0 for one axis)
    uint8_t reserved1[4];       // 0
};

static_assert(sizeof(ixo_op_layer_conv_transpose) == 104, "transposed convolution layer layout");
static_assert(offsetof(ixo_op_layer_conv_transpose, activation_flags) == 16, "transposed convolution layer layout");
static_assert(offsetof(ixo_op_layer_conv_transpose, reserved0) == 20, "transposed convolution layer layout");
static_assert(offsetof(ixo_op_layer_conv_transpose, spatial_dims) == 24, "transposed convolution layer layout");
static_assert(offsetof(ixo_op_layer_conv_transpose, group) == 26, "transposed convolution layer layout");
static_assert(offsetof(ixo_op_layer_conv_transpose, kernel) == 28, "transposed convolution layer layout");
static_assert(offsetof(ixo_op_layer_conv_transpose, stride) == 40, "transposed convolution layer layout");
static_assert(offsetof(ixo_op_layer_conv_transpose, dilation) == 52, "transposed convolution layer layout");
static_assert(offsetof(ixo_op_layer_conv_transpose, pad_before) == 64, "transposed convolution layer layout");
static_assert(offsetof(ixo_op_layer_conv_transpose, pad_after) == 76, "transposed convolution layer layout");
static_assert(offsetof(ixo_op_layer_conv_transpose, output_padding) == 88, "transposed convolution layer layout");
static_assert(offsetof(ixo_op_layer_conv_transpose, reserved1) == 100, "transposed convolution layer layout");

// The target of a plain (unfused) DECONV node: one layer record, the records
// of its operands and an accumulator buffer of one value per bias element
// (INT32 in a fixed-point model, FLOAT32 otherwise) that the target makes and
// keeps without registering it. Up to three spatial dimensions.
//
// Tensor listing: input (kind 1); weights, then bias (kind 4, an empty slot
// when the mapper has no record); accumulator (kind 8); output (kind 2).
//
// Status codes: 0 success; 2 an activation other than NONE and RELU (the
// rule recorded with refuse()); 5 missing tensors, records or properties, no
// strides, and, each with a line naming node, rule and fix: dilation or pad
// lists shorter than the strides, a one-entry output padding beside two or
// more strides, a weight of fewer than two dimensions more than the strides,
// an output padding not below its stride; otherwise mapper statuses.
class zun_nn_target_ixo_conv_transpose : public zun_nn_target_ixo {
public:
    zun_nn_target_ixo_conv_transpose(zun_nn_node& node, zun_nn_compiler_internal& compiler);
    ~zun_nn_target_ixo_conv_transpose() override;

    bool can_generate_code() const override;
    // The 104 bytes; 5 without layer record, 3 when the stream fails.
    int generate_code(std::ostream& stream) override;
    int get_ixo_tensors(std::vector<ixo_tensor*>& list, uint32_t kinds) const override;
    ixo_op_layer_offline* get_ixo_layer() const override;
    // Both 0; 0.
    virtual int get_mem_size(uint32_t& first, uint32_t& second) const;

    // Frees the accumulator and the layer record and clears every reference
    // but the input's. 0.
    int cleanup();
    // Builds the layer record: 5 (nothing made) for malformed properties or
    // weight; 2 for an activation other than NONE and RELU (the record keeps
    // its header); else the header's status ORed with the field writes'.
    // The output padding triple is (0, height, width) from a list of two or
    // more, (0, 0, width) from the one entry of a single spatial axis.
    int populate_conv_transpose();
    // The weights' record (the mapper's, or a new registered one): 5 without
    // weights, 5 (logged) without record.
    int handle_weight_tensor();
    // The bias's record likewise: 0 without bias.
    int handle_bias_tensor();

protected:
    int do_process() override;

private:
    // The output paddings each below their stride (a stride past the list
    // counts as 1); 5 (logged) at the first that is not.
    int check_output_padding() const;

    ixo_tensor* mInputTensor = nullptr;
    ixo_tensor* mOutputTensor = nullptr;
    ixo_tensor* mWeightTensor = nullptr;
    ixo_tensor* mBiasTensor = nullptr;
    ixo_tensor* mAccumulatorTensor = nullptr;        // kept by the target
    ixo_op_layer_conv_transpose* mLayer = nullptr;  // owned through zun_nn_target_ixo
    bool mFixedPoint = false;
};

#endif
