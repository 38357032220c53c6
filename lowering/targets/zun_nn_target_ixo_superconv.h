#ifndef ZUN_NN_TARGET_IXO_SUPERCONV_H
#define ZUN_NN_TARGET_IXO_SUPERCONV_H

#include <cstddef>
#include <cstdint>

#include "lowering/records/ixo_op_layer_offline.h"
#include "lowering/records/ixo_superlayer_prop.h"
#include "lowering/targets/zun_nn_target_ixo_supernode_layer.h"

// Layer record of a fused convolution (model file, little-endian, 112
// bytes). Window triples are (depth, height, width): 1 or 0 (pads) for the
// depth of a two-dimensional layer.
struct ixo_op_layer_superconv {
    ixo_op_layer_offline header;     // op code 61, size 112, variant 1
    uint16_t spatial_dims;           // 2
    uint16_t group;                  // the convolution's group; a wider one is refused
    int32_t kernel[3];               // weight dims 1..3: input channels per group, height, width
    int32_t stride[3];               // 1, stride h, stride w
    int32_t dilation[3];             // 1, dilation h, dilation w
    int32_t pad_before[3];           // 0, top, left
    int32_t pad_after[3];            // 0, bottom, right
    ixo_superlayer_prop superlayer;  // post-processing
    uint8_t original_op;             // low byte of the original operator's layer op code
    uint8_t reserved[7];             // 0
};

static_assert(sizeof(ixo_op_layer_superconv) == 112, "fused convolution layer layout");
static_assert(offsetof(ixo_op_layer_superconv, spatial_dims) == 16, "fused convolution layer layout");
static_assert(offsetof(ixo_op_layer_superconv, group) == 18, "fused convolution layer layout");
static_assert(offsetof(ixo_op_layer_superconv, kernel) == 20, "fused convolution layer layout");
static_assert(offsetof(ixo_op_layer_superconv, stride) == 32, "fused convolution layer layout");
static_assert(offsetof(ixo_op_layer_superconv, dilation) == 44, "fused convolution layer layout");
static_assert(offsetof(ixo_op_layer_superconv, pad_before) == 56, "fused convolution layer layout");
static_assert(offsetof(ixo_op_layer_superconv, pad_after) == 68, "fused convolution layer layout");
static_assert(offsetof(ixo_op_layer_superconv, superlayer) == 80, "fused convolution layer layout");
static_assert(offsetof(ixo_op_layer_superconv, original_op) == 104, "fused convolution layer layout");
static_assert(offsetof(ixo_op_layer_superconv, reserved) == 105, "fused convolution layer layout");

// The target of a FUSED_CONVOLUTION node: one 112-byte layer and the records
// of its operands. The same layer serves the accelerator (implementations 5
// to 7) and software (the others; implementation 4 is the im2col variant with
// its column buffer and, when incremental, its update buffer).
//
// Tensor list, seven slots, trimmed at the end: input (kind 1), weights (4),
// bias (4), post-processing (4), output32 (8), im2col buffer (8), update
// buffer (8); absent ones keep an empty slot. The output record is reported
// from the base's output member.
//
// Status codes: 0 success; 2 batch above 1, grouped (not depthwise)
// convolution, a weight of another rank than 4, an original operator without
// layer op code, a group past 16 bits (refused by name); 5 missing tensors, records, properties or annotation,
// malformed stride, dilation or pads, a post-processing tensor of the wrong
// size, incremental mode without support; otherwise mapper statuses ORed.
class zun_nn_target_ixo_superconv : public zun_nn_target_ixo_supernode_layer<ixo_op_layer_superconv> {
public:
    zun_nn_target_ixo_superconv(zun_nn_node& node, zun_nn_compiler_internal& compiler);
    ~zun_nn_target_ixo_superconv() override;

    // Builds the layer record. 5 (before any record is made) without
    // properties, tensors, two strides, two dilations or two pad pairs; 2 for
    // a weight rank other than 4; the op-code lookup's status (record left
    // zeroed); else the ORed statuses of the header, the superlayer record
    // and the window fields.
    int create_supernode_layer() override;

    // The record of op port 6 (im2col) or 7 (update buffer) with the tensor's
    // own flags, kept and registered: 5 without tensor or record, else the
    // mapper's status.
    int create_col_tensor();
    int create_update_tensor();

protected:
    int do_process() override;

private:
    // Output, input, weights, bias, post-processing and output32 records.
    int map_operands(ixo_tensor*& input_record, ixo_tensor*& weight_record, int& registrations);
    // The im2col and update buffers the implementation needs.
    int map_buffers();
    int create_buffer_tensor(int op_port, ixo_tensor*& member);

    ixo_tensor* mIm2colTensor = nullptr;
    ixo_tensor* mUpdateTensor = nullptr;
};

#endif
