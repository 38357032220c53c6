#ifndef ZUN_NN_TARGET_IXO_RESHAPE_H
#define ZUN_NN_TARGET_IXO_RESHAPE_H

#include <cstdint>
#include <vector>

#include "lowering/records/ixo_tensor.h"
#include "lowering/targets/zun_nn_target_ixo_unary.h"

// The target of RESHAPE: the accelerator reads the same bytes under the output
// shape, so the layer is the bare header (op code 7, 16 bytes). The output
// record carries the input's quantization; the target-shape input gets a
// record of its own although the layer never reads its data.
//
// Ownership: the layer belongs to the target, the three records to the
// target stage (through the mapper).
class zun_nn_target_ixo_reshape : public zun_nn_target_ixo_unary {
public:
    zun_nn_target_ixo_reshape(zun_nn_node& node, zun_nn_compiler_internal& compiler);
    ~zun_nn_target_ixo_reshape() override;

    // Kind 1: the input record; kind 4: the mapper's record of input 1 (the
    // target shape); kind 2: the output record. 5 for a requested record
    // that is missing.
    int get_ixo_tensors(std::vector<ixo_tensor*>& list, uint32_t kinds) const override;
    // No memory of its own: both 0; 0.
    virtual int get_mem_size(uint32_t& first, uint32_t& second) const;

    // Builds the header-only layer; the header's status.
    int populate_reshape();
    // Frees the layer and forgets the records.
    void cleanup();

protected:
    // 5 without input 0 (data), input 1 (target shape), output 0 or node
    // factory. Builds the layer (its status is not used), takes the input's
    // record from the mapper and registers new records for the target shape
    // and the output (the latter with the input's quantization). 1 when one
    // of the three records is missing, else the two registrations' statuses
    // ORed.
    int do_process() override;

private:
    ixo_tensor* mShape = nullptr;
};

#endif
