#ifndef ZUN_NN_COMPILER_TRANSFORM_PREQUANT_H
#define ZUN_NN_COMPILER_TRANSFORM_PREQUANT_H

#include "compiler/stages/zun_nn_compiler_graph_table.h"

// The stage "prequant_gt": before quantization, puts the operands of an
// element-wise operation that commutes in the order the later stages take
// (id 12, first), fuses activation and normalisation subgraphs into single
// operators and folds biases, batch norms and quantize/dequantize pairs
// (ids 0 to 12, fixed sequence).
//
// Switches: the matmul-add fold runs only when
// IXO_CONFIG_ENABLE_MATMUL_ADD_FOLD is 1, the batch-norm fold only when
// IXO_CONFIG_ENABLE_BN_FOLD is 1 (other non-zero values leave them off here).
class zun_nn_compiler_transform_prequant : public zun_nn_compiler_graph_table<zun_nn_compiler_transform_prequant> {
public:
    static constexpr int ID_COUNT = 13;

    explicit zun_nn_compiler_transform_prequant(zun_nn_compiler_internal& compiler);

    // Adds the whole sequence whatever the results; their OR.
    int init() override;

private:
    friend class zun_nn_compiler_graph_table<zun_nn_compiler_transform_prequant>;
    static const maker TABLE[ID_COUNT];
};

#endif
