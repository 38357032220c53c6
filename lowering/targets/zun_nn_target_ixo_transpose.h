#ifndef ZUN_NN_TARGET_IXO_TRANSPOSE_H
#define ZUN_NN_TARGET_IXO_TRANSPOSE_H

#include <cstddef>
#include <cstdint>

#include "lowering/records/ixo_op_layer_offline.h"
#include "lowering/records/ixo_tensor.h"
#include "lowering/targets/zun_nn_target_ixo_unary.h"

// Transpose layer (op code 12): (4 x rank + 47) rounded down to a multiple of
// 8 bytes, so a rank-r layer uses the front r entries of `order` and ends
// right after them or one word later (40 bytes for rank 0, 64 for rank 5).
struct ixo_transpose_layer {
    ixo_op_layer_offline header;
    uint32_t one;  // 1
    uint32_t reserved0[3];
    uint32_t rank;  // of the input
    uint32_t reserved1;
    int32_t order[IXO_TENSOR_MAX_RANK];  // output dimension i is input dimension order[i]
    uint32_t reserved2;
};
static_assert(sizeof(ixo_transpose_layer) == 64, "transpose layer layout");
static_assert(offsetof(ixo_transpose_layer, one) == 16, "transpose layer layout");
static_assert(offsetof(ixo_transpose_layer, rank) == 32, "transpose layer layout");
static_assert(offsetof(ixo_transpose_layer, order) == 40, "transpose layer layout");

// The target of TRANSPOSE: the permutation in one layer; the output record
// carries the input's quantization. Records and code as
// zun_nn_target_ixo_unary gives them.
class zun_nn_target_ixo_transpose : public zun_nn_target_ixo_unary {
public:
    zun_nn_target_ixo_transpose(zun_nn_node& node, zun_nn_compiler_internal& compiler);
    ~zun_nn_target_ixo_transpose() override;

    // Builds the layer from the node's permutation. 5 without input 0 or
    // transpose record, or for a permutation whose length is not the input's
    // rank; 2 for an input of more than five dimensions (the accelerator's
    // records hold no more); else the header's status.
    int populate_transpose();

protected:
    // 5 without input 0 or output 0. Builds the layer, takes the input's
    // record from the mapper and registers a new output record with the
    // input's quantization. 1 when either record is missing, else the
    // builder's status ORed with the registration's.
    int do_process() override;
};

#endif
