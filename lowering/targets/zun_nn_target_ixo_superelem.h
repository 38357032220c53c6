#ifndef ZUN_NN_TARGET_IXO_SUPERELEM_H
#define ZUN_NN_TARGET_IXO_SUPERELEM_H

#include <cstddef>
#include <cstdint>

#include "lowering/records/ixo_op_layer_offline.h"
#include "lowering/records/ixo_superlayer_prop.h"
#include "lowering/targets/zun_nn_target_ixo_supernode_layer.h"

// Layer record of a fused element-wise operation (model file, little-endian,
// 48 bytes).
struct ixo_op_layer_superelem {
    ixo_op_layer_offline header;     // op code 63 to 66, size 48, variant 2
    ixo_superlayer_prop superlayer;  // post-processing
    uint8_t original_op;             // low byte of the original operator's layer op code
    uint8_t reserved[7];             // 0
};

static_assert(sizeof(ixo_op_layer_superelem) == 48, "fused element-wise layer layout");
static_assert(offsetof(ixo_op_layer_superelem, superlayer) == 16, "fused element-wise layer layout");
static_assert(offsetof(ixo_op_layer_superelem, original_op) == 40, "fused element-wise layer layout");
static_assert(offsetof(ixo_op_layer_superelem, reserved) == 41, "fused element-wise layer layout");

// The target of a FUSED_ELEM_ADD, _SUB or _MUL node (and of a FUSED_ELEM_DIV
// node where a caller builds it; the registry gives that op no target): one
// 48-byte layer and the records of its operands. Unlike the other fused
// targets it takes every record, the output's included, from the mapper
// when the mapper has one.
//
// Tensor list, five slots, trimmed at the end: first and second operand
// (each kind 4 when constant, else 1), bias (4), post-processing (4),
// output32 (8); absent ones keep an empty slot. The output record is
// reported from the base's output member.
//
// Status codes: 0 success; 2 (logged) input shapes the node cannot run; 5
// missing tensors, records or properties, an output without record, an
// input condition of the op code that fails (logged), an output32 rule that
// fails; otherwise the ORed statuses of the layer's steps and the output32
// registration.
class zun_nn_target_ixo_superelem : public zun_nn_target_ixo_supernode_layer<ixo_op_layer_superelem> {
public:
    zun_nn_target_ixo_superelem(zun_nn_node& node, zun_nn_compiler_internal& compiler);
    ~zun_nn_target_ixo_superelem() override;

    // Builds the layer record: 5 without a fused element-wise record or
    // either input, for an op type without layer op code, or (logged) when
    // the inputs do not meet its condition, before any record is made. Then
    // the ORed statuses of the header, the superlayer record and
    // set_ixo_orig_op_type; the property bytes are copied only when all
    // three are 0.
    int create_supernode_layer() override;

    // Writes the original_op byte of the layer record: 5 without a layer
    // record or a fused element-wise record; else the status of the op-code
    // lookup, the byte written only on success.
    int set_ixo_orig_op_type();

protected:
    int do_process() override;

private:
    // 0, or 2 (logged) for input shapes that differ where the node cannot
    // take them: an offloaded node needs a constant one-element second
    // input, a software one shapes that broadcast both ways.
    int check_shapes(const zun_nn_tensor& first, const zun_nn_tensor& second) const;
    // Output, both operands, bias and post-processing through the mapper;
    // the first failure ends it.
    int map_operands(ixo_tensor*& first_record, ixo_tensor*& second_record);
};

#endif
