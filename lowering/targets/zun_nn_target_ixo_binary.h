#ifndef ZUN_NN_TARGET_IXO_BINARY_H
#define ZUN_NN_TARGET_IXO_BINARY_H

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <vector>

#include "lowering/records/ixo_op_layer_offline.h"
#include "lowering/records/ixo_tensor.h"
#include "lowering/targets/zun_nn_target_ixo_layer.h"

// Layer record of a plain two-input element-wise operation (model file,
// little-endian). ADD, SUB and MUL are the 16-byte header alone; DIV and POW
// add a body of Q factors (q with scale 2^-q, 0 for an unquantized tensor).
struct ixo_op_layer_binary {
    ixo_op_layer_offline header;  // op code 16, 36, 28 (size 16, variant 0), 18 or 37 (size 24, variant 1)
    // DIV: [0] the output's Q factor. POW: [0] the base's, [1] the output's
    // (both 0 for an unquantized base).
    uint8_t q_factors[2];
    uint8_t reserved[6];
};

static_assert(sizeof(ixo_op_layer_binary) == 24, "binary layer layout");
static_assert(offsetof(ixo_op_layer_binary, q_factors) == 16, "binary layer layout");

// The target of the unfused two-input element-wise operators
// ELEMENTWISE_ADD, _SUB, _MUL, _DIV and POW (inputs 0 and 1, output 0): one
// layer record and the records of the operands and the output. When exactly
// one operand is constant, its data are first rearranged into the other
// operand's storage layout, so the accelerator walks both alike. In a
// training-aware compile MUL, POW and DIV keep a private work buffer shaped
// like the output.
//
// Records: each operand's is the mapper's, or a new one registered with it;
// the output always gets a new one registered with the mapper; the work
// buffer is the target's own.
//
// Ownership: the layer, the work buffer and any record the mapper refused
// belong to the target; the other records to the mapper's owner.
//
// Status codes: 0 success; 1 a record missing after creation, or a clone
// that cannot be made; 2 no common data type of the inputs, or both
// constant; 5 missing ports, tensors or records and any failure of the
// layer (unequal division quantizations among them, logged); otherwise the
// statuses of the relayout and of the mapper's refusal of the output.
class zun_nn_target_ixo_binary : public zun_nn_target_ixo_layer<ixo_op_layer_binary> {
public:
    zun_nn_target_ixo_binary(zun_nn_node& node, zun_nn_compiler_internal& compiler);
    ~zun_nn_target_ixo_binary() override;

    // Input 0 then input 1, each as the mapper holds it, under kind 1 when
    // its record is a buffer and kind 4 when a constant (5 for a missing
    // tensor or record); the output (kind 2; missing: 5); the work buffer
    // (kind 8) when there is one.
    int get_ixo_tensors(std::vector<ixo_tensor*>& list, uint32_t kinds) const override;
    // Both 0; 0.
    virtual int get_mem_size(uint32_t& first, uint32_t& second) const;

    // When exactly one operand is constant and its storage order (of two or
    // more entries) or channel block differs from the other's, its data and
    // layout become the other's whole layout. 5 without both inputs, 2 when
    // both are constant, 1 without clone, else the relayout's status.
    int align_const_data_layout();
    // Builds the layer record. 5 for another op type, a layer that already
    // exists or a missing port; 6 (logged) for a division whose inputs are
    // quantized differently; the Q-factor conversions' statuses; else the
    // header's status.
    int populate_binary();
    // The work buffer, in place of any earlier one: 5 without output tensor
    // or when it cannot be made; 0.
    int allocate_temp_buffer();
    // Frees the layer record and the work buffer and clears the references.
    // 0.
    int cleanup();

protected:
    int do_process() override;

private:
    // The Q-factor bodies of DIV and POW (populate_binary's rules).
    int populate_div();
    int populate_pow();

    std::vector<ixo_tensor*> mInputs;
    ixo_tensor* mOutputTensor = nullptr;
    ixo_tensor_ptr mTemporary;
};

#endif
