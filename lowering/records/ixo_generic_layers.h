#ifndef IXO_GENERIC_LAYERS_H
#define IXO_GENERIC_LAYERS_H

#include <cstddef>
#include <cstdint>

#include "lowering/records/ixo_op_layer_offline.h"

// The layer records of the simple operators that zun_nn_target_ixo_generic
// lowers (built by zun_nn_ixo_translation::convert). Each is the common header
// followed by a fixed body, copied byte for byte into the model file
// (little-endian). Operators without a body (NOP, RELU, SIGMOID, TANH,
// GLOBAL_AVERAGE_POOL) are the bare header.
//
// Window triples are (depth, height, width), depth standing for a dimension a
// two-dimensional layer does not have (1, or 0 for paddings).

// Average pooling (op code 53, 80 bytes).
struct ixo_avgpool_layer {
    ixo_op_layer_offline header;
    uint32_t kernel_dims;      // 1 or 2
    uint32_t include_padding;  // 0 or 1
    uint32_t reserved[2];
    uint32_t kernel[3];
    uint32_t stride[3];
    uint32_t pad_before[3];  // 0 for NONE and VALID padding
    uint32_t pad_after[3];
};
static_assert(sizeof(ixo_avgpool_layer) == 80, "average-pool layer layout");
static_assert(offsetof(ixo_avgpool_layer, kernel_dims) == 16, "average-pool layer layout");
static_assert(offsetof(ixo_avgpool_layer, include_padding) == 20, "average-pool layer layout");
static_assert(offsetof(ixo_avgpool_layer, kernel) == 32, "average-pool layer layout");
static_assert(offsetof(ixo_avgpool_layer, stride) == 44, "average-pool layer layout");
static_assert(offsetof(ixo_avgpool_layer, pad_before) == 56, "average-pool layer layout");
static_assert(offsetof(ixo_avgpool_layer, pad_after) == 68, "average-pool layer layout");

// One (before, after) pad pair of the max-pool layer.
struct ixo_pad_pair16 {
    int16_t before;
    int16_t after;
};

// Max pooling (op code 5, 72 bytes).
struct ixo_maxpool_layer {
    ixo_op_layer_offline header;
    uint32_t kernel_dims;  // 1 or 2
    uint32_t kernel[3];
    uint32_t stride[3];
    uint32_t dilation[3];
    ixo_pad_pair16 pads[3];
    // A quantized input's fill value as int16 in the first two bytes; an
    // unquantized input's float fill value.
    uint8_t pad_value[4];
};
static_assert(sizeof(ixo_maxpool_layer) == 72, "max-pool layer layout");
static_assert(offsetof(ixo_maxpool_layer, kernel_dims) == 16, "max-pool layer layout");
static_assert(offsetof(ixo_maxpool_layer, kernel) == 20, "max-pool layer layout");
static_assert(offsetof(ixo_maxpool_layer, stride) == 32, "max-pool layer layout");
static_assert(offsetof(ixo_maxpool_layer, dilation) == 44, "max-pool layer layout");
static_assert(offsetof(ixo_maxpool_layer, pads) == 56, "max-pool layer layout");
static_assert(offsetof(ixo_maxpool_layer, pad_value) == 68, "max-pool layer layout");

// Log-softmax (op code 3, 24 bytes).
struct ixo_softmax_layer {
    ixo_op_layer_offline header;
    uint8_t axis;      // non-negative
    uint8_t input_q;   // input scale 2^-input_q; 0 for an unquantized input
    uint8_t output_q;  // output scale 2^-output_q; 0 for an unquantized input
    uint8_t reserved[5];
};
static_assert(sizeof(ixo_softmax_layer) == 24, "softmax layer layout");
static_assert(offsetof(ixo_softmax_layer, axis) == 16, "softmax layer layout");
static_assert(offsetof(ixo_softmax_layer, input_q) == 17, "softmax layer layout");
static_assert(offsetof(ixo_softmax_layer, output_q) == 18, "softmax layer layout");

// LOG, SQRT and EXP (op codes 42, 43, 47; 24 bytes).
struct ixo_qfactor_layer {
    ixo_op_layer_offline header;
    uint8_t input_q;
    uint8_t output_q;
    uint8_t reserved[6];
};
static_assert(sizeof(ixo_qfactor_layer) == 24, "Q-factor layer layout");
static_assert(offsetof(ixo_qfactor_layer, input_q) == 16, "Q-factor layer layout");
static_assert(offsetof(ixo_qfactor_layer, output_q) == 17, "Q-factor layer layout");

// ARGMAX and ARGMIN (op codes 54, 55; 24 bytes).
struct ixo_arg_layer {
    ixo_op_layer_offline header;
    int32_t axis;
    uint32_t keepdims;  // 0 or 1
};
static_assert(sizeof(ixo_arg_layer) == 24, "arg layer layout");
static_assert(offsetof(ixo_arg_layer, axis) == 16, "arg layer layout");
static_assert(offsetof(ixo_arg_layer, keepdims) == 20, "arg layer layout");

// SQUEEZE and UNSQUEEZE (op codes 26, 27; 24 bytes).
struct ixo_axis_mask_layer {
    ixo_op_layer_offline header;
    uint32_t axis_mask;  // bit (axis mod 32) per axis
    uint32_t reserved;
};
static_assert(sizeof(ixo_axis_mask_layer) == 24, "axis-mask layer layout");
static_assert(offsetof(ixo_axis_mask_layer, axis_mask) == 16, "axis-mask layer layout");

// CLIP (op code 38, 24 bytes). Each bound is an int32 on the input's grid for
// a quantized input, else the float value (held as its bit pattern).
struct ixo_clip_layer {
    ixo_op_layer_offline header;
    uint32_t min_bits;
    uint32_t max_bits;
};
static_assert(sizeof(ixo_clip_layer) == 24, "clip layer layout");
static_assert(offsetof(ixo_clip_layer, min_bits) == 16, "clip layer layout");
static_assert(offsetof(ixo_clip_layer, max_bits) == 20, "clip layer layout");

// REDUCE of reduce type 0 (op code 21, 24 bytes).
struct ixo_reduce_a_layer {
    ixo_op_layer_offline header;
    uint32_t axis_mask;
    uint8_t keepdims;
    uint8_t input_q;
    uint8_t output_q;
    uint8_t reserved;
};
static_assert(sizeof(ixo_reduce_a_layer) == 24, "reduce A layer layout");
static_assert(offsetof(ixo_reduce_a_layer, axis_mask) == 16, "reduce A layer layout");
static_assert(offsetof(ixo_reduce_a_layer, keepdims) == 20, "reduce A layer layout");
static_assert(offsetof(ixo_reduce_a_layer, input_q) == 21, "reduce A layer layout");
static_assert(offsetof(ixo_reduce_a_layer, output_q) == 22, "reduce A layer layout");

// REDUCE of reduce types 2 to 7 (op code 34, 32 bytes).
struct ixo_reduce_b_layer {
    ixo_op_layer_offline header;
    uint32_t axis_mask;
    uint8_t sub_kind;
    uint8_t keepdims;
    uint8_t input_q;
    uint8_t output_q;
    uint8_t square_q;  // Q factor of the squared range (reduce type 6), else output_q
    uint8_t reserved[7];
};
static_assert(sizeof(ixo_reduce_b_layer) == 32, "reduce B layer layout");
static_assert(offsetof(ixo_reduce_b_layer, axis_mask) == 16, "reduce B layer layout");
static_assert(offsetof(ixo_reduce_b_layer, sub_kind) == 20, "reduce B layer layout");
static_assert(offsetof(ixo_reduce_b_layer, keepdims) == 21, "reduce B layer layout");
static_assert(offsetof(ixo_reduce_b_layer, input_q) == 22, "reduce B layer layout");
static_assert(offsetof(ixo_reduce_b_layer, output_q) == 23, "reduce B layer layout");
static_assert(offsetof(ixo_reduce_b_layer, square_q) == 24, "reduce B layer layout");

// The most dimensions a pad layer describes.
constexpr int IXO_PAD_LAYER_MAX_RANK = 4;

// PAD (op code 58, 8 x rank + 24 bytes): the record holds room for rank 4;
// a smaller rank uses the front of `pads`.
struct ixo_pad_layer {
    ixo_op_layer_offline header;
    uint32_t mode;                            // 1 for padding mode 2, 0 for mode 0
    uint32_t value_bits;                      // int32 on the input's grid, or the float value
    int32_t pads[IXO_PAD_LAYER_MAX_RANK][2];  // (before, after) per dimension
};
static_assert(sizeof(ixo_pad_layer) == 56, "pad layer layout");
static_assert(offsetof(ixo_pad_layer, mode) == 16, "pad layer layout");
static_assert(offsetof(ixo_pad_layer, value_bits) == 20, "pad layer layout");
static_assert(offsetof(ixo_pad_layer, pads) == 24, "pad layer layout");

// The bare header of the layers without body.
struct ixo_header_layer {
    ixo_op_layer_offline header;
};
static_assert(sizeof(ixo_header_layer) == 16, "header-only layer layout");

#endif
