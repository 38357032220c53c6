#ifndef ZUN_NN_TARGET_IXO_PRELU_H
#define ZUN_NN_TARGET_IXO_PRELU_H

#include <cstdint>
#include <ostream>
#include <vector>

#include "lowering/records/ixo_generic_layers.h"
#include "lowering/records/ixo_tensor.h"
#include "lowering/targets/zun_nn_target_ixo_layer.h"

// The target of a standalone PRELU node (input 0 data, input 1 slope): a
// header-only layer (op code 59, 16 bytes) and the records of the data input
// (its producer's), the slope and the output (the mapper's, or new ones
// registered with it). The accelerator reads the slope on a fixed grid: its
// record always gets mantissa 1 and shift 11 (a scale of 2^-11), whatever the
// IR quantization says; a record shared with another target carries it too.
//
// Ownership: the layer belongs to the target, the records to the mapper's
// owner.
//
// Status codes: 0 success; 1 a record that is neither mapped nor creatable;
// 5 a missing port; otherwise the header's status.
class zun_nn_target_ixo_prelu : public zun_nn_target_ixo_layer<ixo_header_layer> {
public:
    zun_nn_target_ixo_prelu(zun_nn_node& node, zun_nn_compiler_internal& compiler);
    ~zun_nn_target_ixo_prelu() override;

    // Data input (kind 1), the mapper's slope record (kind 4), output (kind
    // 2); 5 at the first requested record that is missing. Nothing for kind
    // 8.
    int get_ixo_tensors(std::vector<ixo_tensor*>& list, uint32_t kinds) const override;

    // A new header-only layer record in place of any earlier one; the
    // header's status.
    int populate_prelu();
    // Frees the layer record and clears the references. 0.
    int cleanup();

protected:
    int do_process() override;

private:
    static constexpr int SLOPE_INPUT = 1;

    ixo_tensor* mInputTensor = nullptr;
    ixo_tensor* mSlopeTensor = nullptr;
    ixo_tensor* mOutputTensor = nullptr;
};

#endif
