#ifndef ZUN_NN_TARGET_IXO_MATMUL_H
#define ZUN_NN_TARGET_IXO_MATMUL_H

#include <cstdint>
#include <ostream>
#include <vector>

#include "lowering/records/ixo_generic_layers.h"
#include "lowering/records/ixo_op_layer_offline.h"
#include "lowering/records/ixo_tensor.h"
#include "lowering/records/ixo_tensor_list.h"
#include "lowering/zun_nn_target_ixo.h"

// The target of a MATMUL node with three input ports (first and second
// operand, optional bias): the bare 16-byte layer header (op code 17, variant
// 0) and the records of the operands. A constant operand is allowed in float
// models only and is listed as weights.
//
// Tensor list: first operand, second operand (kind 4 when constant, else 1),
// bias (kind 4), trimmed of empty slots at the end; the output under kind 2.
//
// Status codes: 0 success; 2 a constant operand outside a float model
// (logged); 5 missing ports, tensors or records; otherwise the mapper's
// refusal of the output.
class zun_nn_target_ixo_matmul : public zun_nn_target_ixo {
public:
    zun_nn_target_ixo_matmul(zun_nn_node& node, zun_nn_compiler_internal& compiler);
    ~zun_nn_target_ixo_matmul() override;

    bool can_generate_code() const override;
    // The 16 bytes; 5 without layer record, 3 when the stream fails.
    int generate_code(std::ostream& stream) override;
    // The list's entries sharing a kind with `kinds`, then the output when
    // asked for. Never fails.
    int get_ixo_tensors(std::vector<ixo_tensor*>& list, uint32_t kinds) const override;
    ixo_op_layer_offline* get_ixo_layer() const override;

    // Empties the list, clears the output and frees the layer record. 0.
    int cleanup();
    // Makes the 16-byte record and fills its header; the header's status.
    int populate_matmul();

protected:
    int do_process() override;

private:
    // The mapper's record for the tensor, or a new one registered (the
    // registration's status in `status`; a refused record is kept by the
    // target); null when none results.
    ixo_tensor* reuse_or_register(const zun_nn_tensor* tensor, int& status);

    ixo_tensor_list mTensorList;
    ixo_tensor* mOutputTensor = nullptr;
    ixo_header_layer* mLayer = nullptr;  // owned through zun_nn_target_ixo
    bool mFloatModel = false;
};

#endif
