#ifndef ZUN_NN_COMPILER_GRAPH_QUANT_H
#define ZUN_NN_COMPILER_GRAPH_QUANT_H

#include "compiler/stages/zun_nn_compiler_graph_table.h"

// The stage "quant_prep_gt": takes the quantization of an imported
// fixed-point model into the tensors (quantize/dequantize folding, unsigned
// to signed, per-channel to per-tensor weights with 8-bit weights forced),
// its 3 transforms ordered by DEPENDENCIES.
class zun_nn_compiler_graph_quant : public zun_nn_compiler_graph_table<zun_nn_compiler_graph_quant> {
public:
    static constexpr int ID_COUNT = 3;
    static const dependency_table DEPENDENCIES;

    explicit zun_nn_compiler_graph_quant(zun_nn_compiler_internal& compiler);

    // Adds the transforms in dependency order, stopping at the first failure.
    int init() override;

private:
    friend class zun_nn_compiler_graph_table<zun_nn_compiler_graph_quant>;
    static const maker TABLE[ID_COUNT];

    static transform_ptr make_per_channel_weights(zun_nn_factory& factory, zun_nn_compiler_graph_quant& stage);
};

#endif
