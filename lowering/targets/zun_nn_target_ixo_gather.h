#ifndef ZUN_NN_TARGET_IXO_GATHER_H
#define ZUN_NN_TARGET_IXO_GATHER_H

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <vector>

#include "lowering/records/ixo_op_layer_offline.h"
#include "lowering/records/ixo_tensor.h"
#include "lowering/zun_nn_target_ixo.h"

// Gather layer (op code 41, 24 bytes).
struct ixo_gather_layer {
    ixo_op_layer_offline header;
    int32_t axis;       // of the node's axis record
    uint8_t same_rank;  // 1 when the data input's rank equals the output's
    uint8_t reserved0;
    uint16_t reserved1;
};
static_assert(sizeof(ixo_gather_layer) == 24, "gather layer layout");
static_assert(offsetof(ixo_gather_layer, axis) == 16, "gather layer layout");
static_assert(offsetof(ixo_gather_layer, same_rank) == 20, "gather layer layout");

// The target of GATHER: picks the entries the integer indices name along the
// axis. Data and indices may each be an activation or a constant; they are
// listed by what they are.
//
// Ownership: the layer belongs to the target, the records to the target stage
// (through the mapper).
class zun_nn_target_ixo_gather : public zun_nn_target_ixo {
public:
    zun_nn_target_ixo_gather(zun_nn_node& node, zun_nn_compiler_internal& compiler);
    ~zun_nn_target_ixo_gather() override;

    // The layer's 24 bytes; 5 without layer, 3 when the stream fails.
    int generate_code(std::ostream& stream) override;
    // Data, then indices: a buffer under kind 1, a constant under kind 4;
    // then the output record under kind 2. 5 for a missing input entry or a
    // requested output record that is missing.
    int get_ixo_tensors(std::vector<ixo_tensor*>& list, uint32_t kinds) const override;

    // Frees the layer and forgets the records.
    void cleanup();

protected:
    // 5 unless the node has exactly two input ports with tensors (data,
    // indices) and an output tensor; 2 (logged) for indices neither INT64 nor
    // INT32; 5 when data or indices get no record or without axis record; a
    // failing header's status. Then registers a new output record: 1 when it
    // cannot be made, else the registration's status.
    int do_process() override;

private:
    int build_layer();

    std::vector<ixo_tensor*> mInputs;
    ixo_tensor* mOutput = nullptr;
};

#endif
