#ifndef ZUN_NN_TARGET_IXO_MIN_MAX_H
#define ZUN_NN_TARGET_IXO_MIN_MAX_H

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <vector>

#include "ir/zun_nn_enums.h"
#include "lowering/records/ixo_op_layer_offline.h"
#include "lowering/records/ixo_tensor.h"
#include "lowering/targets/zun_nn_target_ixo_layer.h"

class zun_nn_tensor;

// Layer record of an element-wise minimum or maximum over n inputs (model
// file, little-endian, 24 bytes).
struct ixo_op_layer_min_max {
    ixo_op_layer_offline header;  // op code 60 (MIN) or 29 (MAX), size 24, variant 0
    int32_t input_count;          // the node's number of input ports
    uint8_t reserved[4];
};

static_assert(sizeof(ixo_op_layer_min_max) == 24, "min/max layer layout");
static_assert(offsetof(ixo_op_layer_min_max, input_count) == 16, "min/max layer layout");

// The target of a MIN or MAX node with any number of inputs: one 24-byte
// layer and the records of its inputs, in port order, and its output. Every
// operand must share the data type of the non-constant inputs; a constant of
// another type is converted on the way: a copy of it is quantized onto the
// common integer type at the fine scale 2^-20 (values beyond the type's range
// saturate, with requantize's warning only) and its record, registered under
// the constant's own tensor, carries the copy's data.
//
// Records: non-constant inputs keep their producer's; constants get a new
// record with their own flag word; the output a new record registered with
// the mapper.
//
// Ownership: the layer and any record the mapper refused belong to the
// target; the other records to the mapper's owner. The converted copies live
// only during processing.
//
// Status codes: 0 success; 1 a copy or the output record that cannot be
// made; 2 no common data type, or a constant to convert into a type other
// than INT8, INT16 or INT32; 5 missing ports or records (logged for a node
// without inputs), an op type other than MIN and MAX; otherwise the statuses
// of requantize and of the mapper's refusals.
class zun_nn_target_ixo_min_max : public zun_nn_target_ixo_layer<ixo_op_layer_min_max> {
public:
    zun_nn_target_ixo_min_max(zun_nn_node& node, zun_nn_compiler_internal& compiler);
    ~zun_nn_target_ixo_min_max() override;

    // The inputs in port order, each under kind 1 when its record is a buffer
    // and, as the mapper holds it, under kind 4 when it is a constant; then
    // the output (kind 2). 5 at the first empty entry.
    int get_ixo_tensors(std::vector<ixo_tensor*>& list, uint32_t kinds) const override;

    // Gives `out` a per-tensor, signed, symmetric quantization of the type of
    // `type` (TF8, TF16 or TF32) at scale 2^-20 and offset 0, and `in`'s data
    // requantized onto it. 2 for a type other than INT8, INT16 and INT32;
    // otherwise requantize's status (saturation is only its warning).
    int quantize_input(const zun_nn_tensor& in, zun_nn_tensor& out, zun_nn_data_type type) const;
    // A new layer record in place of any earlier one, with the header filled
    // (its status not used) and the input count set; 5 for an op type other
    // than MIN and MAX.
    int populate_min_max();
    // Frees the layer record, empties the input list and clears the output
    // reference. 0.
    int cleanup();

protected:
    int do_process() override;

private:
    // The record of a constant input, made from a copy converted onto `type`
    // when its own data type differs; `added` gets the mapper's status. 5
    // without record, 1 without copy, else the conversion's status.
    int map_constant(const zun_nn_tensor& input, zun_nn_data_type type, ixo_tensor*& record, int& added);

    std::vector<ixo_tensor*> mInputs;
    ixo_tensor* mOutputTensor = nullptr;
};

#endif
