#ifndef ZUN_NN_TARGET_IXO_CONCAT_H
#define ZUN_NN_TARGET_IXO_CONCAT_H

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <vector>

#include "lowering/records/ixo_op_layer_offline.h"
#include "lowering/records/ixo_tensor.h"
#include "lowering/zun_nn_target_ixo.h"

// Concat layer (op code 30, 24 bytes).
struct ixo_concat_layer {
    ixo_op_layer_offline header;
    int32_t axis;    // of the node's axis record
    int32_t inputs;  // number of input ports
};
static_assert(sizeof(ixo_concat_layer) == 24, "concat layer layout");
static_assert(offsetof(ixo_concat_layer, axis) == 16, "concat layer layout");
static_assert(offsetof(ixo_concat_layer, inputs) == 20, "concat layer layout");

// The target of CONCAT: one layer that joins every input port along the axis.
// Inputs may be activations or constants; they are listed by what they are.
//
// Ownership: the layer belongs to the target, the records to the target stage
// (through the mapper).
class zun_nn_target_ixo_concat : public zun_nn_target_ixo {
public:
    zun_nn_target_ixo_concat(zun_nn_node& node, zun_nn_compiler_internal& compiler);
    ~zun_nn_target_ixo_concat() override;

    // The layer's 24 bytes; 5 without layer, 3 when the stream fails.
    int generate_code(std::ostream& stream) override;
    // The input records in port order, the buffers under kind 1 and the
    // constants under kind 4; then the output record under kind 2. 5 for a
    // missing input entry or a requested output record that is missing.
    int get_ixo_tensors(std::vector<ixo_tensor*>& list, uint32_t kinds) const override;
    // No memory of its own: both 0; 0.
    virtual int get_mem_size(uint32_t& first, uint32_t& second) const;

    // Builds the layer from the axis record and the input port count. 5
    // without axis record; else the header's status.
    int populate_concat();
    // Frees the layer and forgets the records.
    void cleanup();

protected:
    // 5 (logged) for fewer than two input ports; 5 for an input port without
    // exactly one producer or without tensor, or a rank other than the first
    // input's; 2 when the inputs have no common data type; 5 for an input
    // without record, no axis record or no output tensor. Builds the layer (its
    // header's status is not used) and registers a new output record: 1 when
    // it cannot be made, else the registration's status.
    int do_process() override;

private:
    // Every input port has one producer and a tensor of the first one's rank.
    int check_inputs() const;
    int gather_inputs();

    std::vector<ixo_tensor*> mInputs;
    ixo_tensor* mOutput = nullptr;
};

#endif
