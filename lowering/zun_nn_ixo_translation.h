#ifndef ZUN_NN_IXO_TRANSLATION_H
#define ZUN_NN_IXO_TRANSLATION_H

#include <cstdint>
#include <vector>

#include "ir/zun_nn_enums.h"
#include "ir/zun_nn_tensor_shape.h"

class zun_nn_node;
class zun_nn_pool_properties;
class zun_nn_quant;
class zun_nn_target_ixo_generic;
class zun_nn_tensor;
struct ixo_op_layer_offline;

// Turns IR notions into the accelerator's: data types into data type codes,
// quantization into (zero point, mantissa, shift), shapes into dimension
// lists, storage layouts into dims-form codes, and a node with its target
// annotation into the common header of a layer record. The lowering targets
// build their records from these. Stateless: static functions only.
//
// Status codes: 0 success; 2 what the accelerator cannot express (data type,
// more than five dimensions, channel block, 3-D pooling, SAME padding, a
// non-finite or negative scale); 5 missing or invalid input (annotation,
// short shape, rank 0, empty kernel, missing tensor).
class zun_nn_ixo_translation {
public:
    zun_nn_ixo_translation() = delete;

    // The fused operator kinds, in a fixed order. Nothing in the library
    // reads the list.
    static const zun_nn_op_type super_ops[8];

    // ---- data types ------------------------------------------------------------

    // The accelerator code of an IR data type (ixo_data_type); 5 (logged),
    // code untouched, for DOUBLE, UINT32, UINT64 and anything without a code.
    static int convert_to_ixo_dt(zun_nn_data_type type, uint32_t& code);
    // Element bytes of a code as a record made from an IR tensor stores them;
    // 0 for codes outside 1 .. 15.
    static uint32_t get_ixo_elem_size(uint32_t code);
    // Element bytes of a code as an explicitly made record stores them: as
    // get_ixo_elem_size, except that the four-bit codes 14 and 15 give 0.
    static uint32_t get_ixo_creation_elem_size(uint32_t code);

    // ---- quantization ------------------------------------------------------------

    // (zero, mantissa, shift) with scale ~ mantissa / 2^shift and mantissa
    // near 2^30:
    //  - type NONE: (0, 1, 0), whatever the encoding holds;
    //  - per channel: zero from the first channel's offset, (1, 0);
    //  - TF32 with scale exactly 1 and offset 0: (0, 1, 0);
    //  - otherwise zero from the offset; shift = floor(log2(2^30 / scale))
    //    (division in float, logarithm in double), mantissa = 2^shift x scale
    //    (in double) rounded in float, half away from zero.
    // A scale of 0, or one so small that 2^30 / scale is infinite in float,
    // gives mantissa 0 and shift 0 (status 0). A NaN, infinite or negative
    // scale gives 2, and a per-channel record without channel encodings 5;
    // the outputs are then untouched.
    static int convert_to_ixo_quant(const zun_nn_quant& quant, int& zero, int& mantissa, int& shift);
    // -offset saturated to int16: above 32767 gives -32768, below -32767
    // gives 32767.
    static int16_t get_zero_from_offset(int offset);

    // ---- shapes and layouts ------------------------------------------------------

    // Appends the tensor's dimensions (outermost first) to `dims` and sets
    // `rank`; a scalar appends 1 with rank 1. 5, nothing appended, for rank 0
    // otherwise.
    static int convert_to_ixo_tensor_dims(const zun_nn_tensor& tensor, std::vector<uint32_t>& dims,
                                          uint32_t& rank);
    // Copies the first n entries of the shape into `array` (as int, or as
    // bytes); 5 when the shape is shorter than n, 2 when n is not 1 to 5 or
    // an entry lies outside what the element holds (nothing written).
    static int convert_to_ixo_shape(int* array, int n, const zun_nn_tensor_shape& shape);
    static int convert_to_ixo_shape(uint8_t* array, int n, const zun_nn_tensor_shape& shape);
    // The dims-form code of the tensor's storage layout (ixo_tensor.h):
    //  - no channel block: the code of the dimension order;
    //  - channel block B, by the layout's element bits (C = shape entry 1):
    //    32: B 8 -> 0x823410, C a multiple of 8;
    //    16: B 1..3 -> 0x23410 with C = B; B 4 -> 0x423410 for C a multiple of
    //        8, 0x23410 for C = 4;
    //     8: B 1..4 -> 0x23410 with C = B; B 8 -> 0x823410, C a multiple of 8;
    //    other widths: code untouched, 0.
    // 2 (six or more dimensions logged) for what the accelerator cannot
    // express, including a blocked tensor with fewer than 2 shape entries; 5
    // for an order entry outside 0 .. n-1. A blocked layout refused is logged
    // with the tensor, its layout and the blocks its width takes. A code may
    // be stored before a refusal: callers discard it.
    static int get_ixo_dims_form(const zun_nn_tensor& tensor, uint32_t& code);
    // Whether a tensor record holds a channel block of `block` elements of
    // `bits` bits over `channels` channels, by the rules above (widths other
    // than 8, 16 and 32 hold any block). Nothing is logged.
    static bool holds_channel_block(int32_t bits, int32_t block, int64_t channels);
    // The code whose nibble i is form[i], for exactly five entries; 5, code
    // untouched, otherwise.
    static int znchw_form_2_dims_form(const std::vector<int>& form, uint32_t& code);

    // ---- layer records -------------------------------------------------------------

    // Fills the 16-byte common header of a layer record; the body after it is
    // not touched. Flags: `extra_flags` plus the annotation's incremental
    // (0x1) and in-place (0x100) flags, node flags output transposed (0x8),
    // path split (0x800), no connection (0x1000) and block mode 2 (0x8000),
    // offloaded (0x80) and join (0x2000: at least two producers, more than
    // one of them not a constant node). `index` keeps its low 16 bits and
    // `variant` its low 8. 5, header untouched, without accelerator
    // annotation.
    static int populate_layer(const zun_nn_node& node, ixo_op_layer_offline& layer, uint32_t op_code, int size,
                              uint32_t extra_flags, int index, int variant);
    // populate_layer with the record size (for n, the input rank or the
    // number of sliced axes where the kind's size depends on it) and the
    // variant of the layer kind of `op_code` (ixo_layer_kinds). 2, header
    // untouched, for a code without layer kind.
    static int populate_layer_kind(const zun_nn_node& node, ixo_op_layer_offline& layer, uint32_t op_code,
                                   uint32_t n, uint32_t extra_flags, int index);
    // A one- or two-dimensional pooling window as (depth, height, width)
    // triples: kernel, stride and dilation with 1 where the lists have no
    // entry; for CUSTOM padding the pads before and after, pairs taken from
    // the end of the pad list (width last), a missing pair 0. NONE and VALID
    // padding leave both pad outputs untouched. 5 for an empty kernel; 2 for
    // three or more kernel entries (logged), SAME or any other padding type.
    static int get_pool_properties(const zun_nn_pool_properties& pool, zun_nn_tensor_shape& kernel,
                                   zun_nn_tensor_shape& stride, zun_nn_tensor_shape& dilation,
                                   zun_nn_tensor_shape& pads_before, zun_nn_tensor_shape& pads_after);
    // The (K, rows) of a convolution's column tensor, from the output shape
    // `out_shape` and the weight shape `weight_shape`: rows = the input batch
    // (logical dimension 0 of op port 0) times every output dimension except
    // the output's batch and channel dimensions; K = the product of the
    // weight dimensions except its logical dimension 0. 5 without weight
    // (input 1) or output 0 tensor, for a shape shorter than its tensor's
    // rank, or a product beyond the int range.
    static int get_col_tensor_dims(const zun_nn_tensor_shape& out_shape, const zun_nn_tensor_shape& weight_shape,
                                   zun_nn_node& node, std::vector<int>& dims);
    // 0x3FFFFFFF, whatever the operator.
    static uint32_t get_ixo_layer(zun_nn_op_type op);

    // ---- layers of the simple operators (zun_nn_ixo_translation_generic.cpp) ----
    //
    // Each builder makes the node's zero-filled layer record (ixo_generic_layers.h),
    // hands it to the target (set_ixo_layer) and fills its header with the
    // layer kind's size and variant and the target's index; a refusal before
    // the record is made leaves the target's layer as it was. The header's
    // status is part of every result.

    // Builds the layer of the node's operator: the header alone for NOP, RELU,
    // SIGMOID, TANH and GLOBAL_AVERAGE_POOL, the builder below for the others;
    // nothing, and 0, for any other operator (HARDTANH among them).
    static int convert(zun_nn_target_ixo_generic& target, const zun_nn_node& node);
    // Window, strides and pads of get_pool_properties (its statuses), the
    // include-padding flag; 5 without input 0, output 0 or pool record.
    static int convert_to_avgpool(zun_nn_target_ixo_generic& target, const zun_nn_node& node);
    // Window, strides and dilations (1 where a list has no entry) and the last
    // three pad pairs of the list whatever the padding type (a missing pair
    // 0, 0); the fill value on the input's grid (a clamped value warns "pad
    // value saturation!" and counts as success) or as float. 5 without input
    // 0, output 0, pool record or kernel; 2 for three or more kernel entries
    // (logged); otherwise the fill value's quantization status.
    static int convert_to_maxpool(zun_nn_target_ixo_generic& target, const zun_nn_node& node);
    // LOGSOFTMAX: the axis (a negative one counts from the output's rank) and
    // the Q factors of a quantized input and of the output. 5 without input
    // 0, output 0 or softmax record and for an axis outside 0 .. 255; 2 (with
    // a refusal rule naming beta) for a record that scales the input by other
    // than 1, which the layer has no field for; Q-factor failures are
    // returned.
    static int convert_to_softmax(zun_nn_target_ixo_generic& target, const zun_nn_node& node);
    // LOG, SQRT, EXP (the op code follows the operator): the Q factors of a
    // quantized input and of the output. 5 without input 0 or output 0; 2 for
    // another operator; Q-factor failures are returned.
    static int convert_to_qmn(zun_nn_target_ixo_generic& target, const zun_nn_node& node);
    // Axis and keepdims; 5 without arg record.
    static int convert_to_argmax(zun_nn_target_ixo_generic& target, const zun_nn_node& node);
    static int convert_to_argmin(zun_nn_target_ixo_generic& target, const zun_nn_node& node);
    // The axis list as a bit mask (bit axis mod 32, so -1 sets bit 31); 5
    // without squeeze record or for an axis above 31.
    static int convert_to_squeeze(zun_nn_target_ixo_generic& target, const zun_nn_node& node);
    static int convert_to_unsqueeze(zun_nn_target_ixo_generic& target, const zun_nn_node& node);
    // The clip range: on the input's grid (rounded half away from zero,
    // saturated to int32) for a quantized input, else as float. 5 without
    // clip record or input 0, or when a bound's grid value is NaN.
    static int convert_to_clip(zun_nn_target_ixo_generic& target, const zun_nn_node& node);
    // Reduce type 0 (layer A) or 2 to 7 (layer B): axis mask, keepdims, Q
    // factors and, for type 6, the Q factor of the squared output range. 5
    // without input 0, output 0 or reduce record and for an axis above 31; 2
    // for any other reduce type; Q-factor failures are returned.
    static int convert_to_reduce(zun_nn_target_ixo_generic& target, const zun_nn_node& node);
    // Mode, fill value and one pad pair per input dimension. 5 without input
    // 0, output 0 or padding record; 2 for an input rank outside 1 .. 4, a pad
    // list of another length, a mode other than 0 and 2, or mode 2 other than
    // on rank 4 with the first two pairs zero. The fill value's quantization
    // status (a clamp warns "pad value saturation!" and counts as success)
    // ORed with the header's.
    static int convert_to_pad(zun_nn_target_ixo_generic& target, const zun_nn_node& node);
};

#endif
