#ifndef ZUN_NN_TARGET_IXO_GENERIC_H
#define ZUN_NN_TARGET_IXO_GENERIC_H

#include <cstdint>
#include <ostream>
#include <vector>

#include "ir/zun_nn_enums.h"
#include "lowering/records/ixo_layer_record.h"
#include "lowering/records/ixo_tensor.h"
#include "lowering/zun_nn_target_ixo.h"

// The target of the simple operators with one fixed set of parameters (NOP,
// pooling, activations, arg min/max, reduce, squeeze, clip, pad, ...). Its
// layer record is built once, by zun_nn_ixo_translation::convert, when the
// target stage creates the target and before the mapper is set; processing
// then only gathers the records of the node's ports, and in training-aware
// compilation a work buffer for the activations that need one. An operator
// without layer (HARDTANH) keeps a target without layer: generate_code then
// refuses with 5.
//
// Ownership: the layer and the work buffer belong to the target; the records
// in the port lists belong to the target stage (through the mapper).
class zun_nn_target_ixo_generic : public zun_nn_target_ixo {
public:
    zun_nn_target_ixo_generic(zun_nn_node& node, zun_nn_compiler_internal& compiler);
    ~zun_nn_target_ixo_generic() override;

    // The layer's `size` bytes; 5 without layer, 3 when the stream fails.
    int generate_code(std::ostream& stream) override;
    // Kind 1: the input records in port order; kind 2: the output records;
    // each 5 at a null entry. Kind 8: the work buffer, in training-aware
    // compilation when there is one. Nothing for kind 4.
    int get_ixo_tensors(std::vector<ixo_tensor*>& list, uint32_t kinds) const override;
    // No memory of its own: both 0; 0.
    virtual int get_mem_size(uint32_t& first, uint32_t& second) const;

    // Makes `layer` the target's layer, freeing any earlier one.
    void set_ixo_layer(ixo_layer_record layer);
    // A new work buffer shaped like output 0 (its data type, FLOAT32 when it
    // has no accelerator code; flags 0xC, alignment 8, plain dims form), in
    // place of any earlier one. 5 (logged) without output tensor or when the
    // record cannot be made.
    int allocate_temp_buffer();
    // Frees the layer and the work buffer and empties the lists.
    void cleanup();

protected:
    // Gathers the records of every port with a tensor (create_hw_tensor; a
    // null one is kept in its place). 5 for a port without tensor that is
    // not optional. In training-aware compilation TANH, SQRT, EXP and
    // LOGSOFTMAX also get their work buffer (its status).
    int do_process() override;

private:
    // The records of the ports of one direction, in port order.
    int gather_port_records(zun_nn_port_type direction, std::vector<ixo_tensor*>& records);

    std::vector<ixo_tensor*> mInputs;
    std::vector<ixo_tensor*> mOutputs;
    ixo_tensor_ptr mTemporary;
};

#endif
