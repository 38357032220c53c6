#ifndef ZUN_NN_TARGET_IXO_SUPERDECONV_H
#define ZUN_NN_TARGET_IXO_SUPERDECONV_H

#include <cstddef>
#include <cstdint>

#include "lowering/records/ixo_op_layer_offline.h"
#include "lowering/records/ixo_superlayer_prop.h"
#include "lowering/targets/zun_nn_target_ixo_supernode_layer.h"

// Layer record of a fused transposed convolution (model file, little-endian,
// 128 bytes). Window triples are (depth, height, width) as in the fused
// convolution's record.
struct ixo_op_layer_superdeconv {
    ixo_op_layer_offline header;     // op code 67, size 128, variant 1
    uint16_t spatial_dims;           // 2
    uint16_t group;                  // the record's group (low 16 bits; 1 once checked)
    int32_t kernel[3];               // weight dims 1..3
    int32_t stride[3];               // 1, stride h, stride w
    int32_t dilation[3];             // 1, dilation h, dilation w
    int32_t pad_before[3];           // 0, top, left
    int32_t pad_after[3];            // 0, bottom, right
    int32_t output_padding[3];       // 0, h, w (0, 0 when the record has none)
    uint8_t reserved0[4];            // 0
    ixo_superlayer_prop superlayer;  // post-processing
    uint8_t original_op;             // 57, the transposed convolution's layer op code
    uint8_t reserved1[7];            // 0
};

static_assert(sizeof(ixo_op_layer_superdeconv) == 128, "fused transposed convolution layer layout");
static_assert(offsetof(ixo_op_layer_superdeconv, spatial_dims) == 16, "fused transposed convolution layer layout");
static_assert(offsetof(ixo_op_layer_superdeconv, group) == 18, "fused transposed convolution layer layout");
static_assert(offsetof(ixo_op_layer_superdeconv, kernel) == 20, "fused transposed convolution layer layout");
static_assert(offsetof(ixo_op_layer_superdeconv, stride) == 32, "fused transposed convolution layer layout");
static_assert(offsetof(ixo_op_layer_superdeconv, dilation) == 44, "fused transposed convolution layer layout");
static_assert(offsetof(ixo_op_layer_superdeconv, pad_before) == 56, "fused transposed convolution layer layout");
static_assert(offsetof(ixo_op_layer_superdeconv, pad_after) == 68, "fused transposed convolution layer layout");
static_assert(offsetof(ixo_op_layer_superdeconv, output_padding) == 80, "fused transposed convolution layer layout");
static_assert(offsetof(ixo_op_layer_superdeconv, reserved0) == 92, "fused transposed convolution layer layout");
static_assert(offsetof(ixo_op_layer_superdeconv, superlayer) == 96, "fused transposed convolution layer layout");
static_assert(offsetof(ixo_op_layer_superdeconv, original_op) == 120, "fused transposed convolution layer layout");
static_assert(offsetof(ixo_op_layer_superdeconv, reserved1) == 121, "fused transposed convolution layer layout");

// The target of a FUSED_DECONV node: one 128-byte layer and the records of
// its operands. The layer is built first; then one handler per operand maps
// it, every handler running even after an earlier one failed, and their
// statuses are ORed. A failed run can so leave a complete layer with an
// incomplete tensor list; the caller acts on the status.
//
// Tensor list, trimmed at the end; a handler that fails appends nothing:
// input (kind 1), weights (4), bias (4, empty slot when absent),
// post-processing (4, likewise), output32 (8, empty slot when none is made),
// update buffer (8, empty slot when op port 7 has none). The output record is
// reported from the base's output member.
//
// Status codes: 0 success; 2 a stride list of another length than 2, a group
// above 1; 5 missing tensors, records or properties, an output padding not
// below its stride, malformed dilation or pads, an update buffer on an
// offloaded node; otherwise mapper statuses ORed.
class zun_nn_target_ixo_superdeconv : public zun_nn_target_ixo_supernode_layer<ixo_op_layer_superdeconv> {
public:
    zun_nn_target_ixo_superdeconv(zun_nn_node& node, zun_nn_compiler_internal& compiler);
    ~zun_nn_target_ixo_superdeconv() override;

    // Builds the layer record: 5 (before any record is made) without
    // properties or weights, for a weight of fewer than four dimensions, or
    // without two strides, two dilations and two pad pairs; else the ORed
    // statuses of the header and the superlayer record, then of the window
    // fields.
    int create_supernode_layer() override;

    // 5 without a transposed-convolution record; 2 for a stride list of
    // another length than 2; 5 (logged) for an output padding not below its
    // stride (a missing entry counts as 0); 2 (logged) for a group above 1.
    int check_param();

    // The operand handlers; each clears its reference first and appends its
    // slot when it succeeds.
    int handle_input_tensor();
    int handle_weight_tensor();
    int handle_bias_tensor();
    int handle_pp_tensor();
    // The fresh output: 5 without output tensor or record, else the mapper's
    // status. (do_process takes the same step.)
    int handle_output_tensor();
    int handle_output32_tensor();
    int handle_update_tensor();

protected:
    int do_process() override;

private:
    // The bias or post-processing handler: clears the reference; an absent
    // tensor keeps an empty slot (0); otherwise reuse-or-create, `failure`
    // logged with the node name and 5 when no record results, else the
    // registration status.
    int handle_parameter(const zun_nn_tensor* tensor, ixo_tensor*& reference, const char* failure);
    // Appends the record's slot when `status` (of its making and
    // registration) is 0; `status`.
    int append_registered(ixo_tensor* record, int status, uint32_t kinds);

    ixo_tensor* mUpdateTensor = nullptr;
};

#endif
