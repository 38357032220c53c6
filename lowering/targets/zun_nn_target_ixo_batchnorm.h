#ifndef ZUN_NN_TARGET_IXO_BATCHNORM_H
#define ZUN_NN_TARGET_IXO_BATCHNORM_H

#include <cstdint>
#include <ostream>
#include <vector>

#include "lowering/records/ixo_generic_layers.h"
#include "lowering/records/ixo_tensor.h"
#include "lowering/targets/zun_nn_target_ixo_layer.h"

// The target of a standalone BATCHNORM node (one no transform folded into a
// neighbour): a header-only layer (op code 14, 16 bytes) and the records of
// the data input, the two per-channel parameters the accelerator applies
// (inputs 1 and 2), in a training-aware compile the two further parameters
// (inputs 3 and 4), and the output. The parameters reach the layer as
// tensors, so the record has no body.
//
// Records: the data input's is its producer's; inputs 1 and 2 get a constant
// record (flag word 1) registered with the mapper when it has none; the
// output always gets a new one (flag word 4, 0x84 when persistent), only the
// buffer and persistent bits. Inputs 3 and 4 get a constant record kept by
// the target, not registered, when the mapper has none.
//
// Ownership: the layer, the records of inputs 3 and 4 made here and any
// record the mapper refused belong to the target; every other record to the
// mapper's owner.
//
// Status codes: 0 success; 1 a record that could not be made or found; 5
// missing ports (no message); otherwise the header's status and the mapper's
// refusals (ORed).
class zun_nn_target_ixo_batchnorm : public zun_nn_target_ixo_layer<ixo_header_layer> {
public:
    zun_nn_target_ixo_batchnorm(zun_nn_node& node, zun_nn_compiler_internal& compiler);
    ~zun_nn_target_ixo_batchnorm() override;

    // Data input (kind 1); inputs 1 and 2 as the mapper holds them and, in a
    // training-aware compile, inputs 3 and 4 (kind 4); output (kind 2).
    // Nothing for kind 8. 5 at the first requested record that is missing
    // (what was appended stays).
    int get_ixo_tensors(std::vector<ixo_tensor*>& list, uint32_t kinds) const override;
    // Both 0; 0.
    virtual int get_mem_size(uint32_t& first, uint32_t& second) const;

    // The records of inputs 3 and 4 (the mapper's, else new ones the target
    // keeps; ones made by an earlier call are freed first). 5 without either
    // input; 0 when both records stand, else 1.
    int process_training_aware();
    // A new header-only layer record in place of any earlier one; the
    // header's status.
    int populate_batchnorm();
    // Frees the layer record and the records of inputs 3 and 4 made here, and
    // clears every reference. 0.
    int cleanup();

protected:
    int do_process() override;

private:
    // Inputs 1 to 4 of the node.
    enum parameter : int {
        SCALE_INPUT = 1,
        BIAS_INPUT = 2,
        FIRST_EXTRA_INPUT = 3,
        SECOND_EXTRA_INPUT = 4,
    };
    static constexpr int kExtraInputs = 2;

    ixo_tensor* mInputTensor = nullptr;
    ixo_tensor* mScaleTensor = nullptr;
    ixo_tensor* mBiasTensor = nullptr;
    ixo_tensor* mExtraTensors[kExtraInputs] = {};
    ixo_tensor* mOutputTensor = nullptr;
    // The records of inputs 3 and 4 this target made (not the mapper's).
    ixo_tensor_ptr mOwnedExtras[kExtraInputs];
};

#endif
