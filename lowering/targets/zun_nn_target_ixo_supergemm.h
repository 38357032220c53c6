#ifndef ZUN_NN_TARGET_IXO_SUPERGEMM_H
#define ZUN_NN_TARGET_IXO_SUPERGEMM_H

#include <cstddef>

#include "lowering/records/ixo_op_layer_offline.h"
#include "lowering/records/ixo_superlayer_prop.h"
#include "lowering/targets/zun_nn_target_ixo_supernode_layer.h"

// Layer record of a fused GEMM (model file, little-endian, 40 bytes): the
// header and the post-processing only; the operand shapes travel in the
// tensor records.
struct ixo_op_layer_supergemm {
    ixo_op_layer_offline header;     // op code 62, size 40, variant 1
    ixo_superlayer_prop superlayer;  // post-processing
};

static_assert(sizeof(ixo_op_layer_supergemm) == 40, "fused GEMM layer layout");
static_assert(offsetof(ixo_op_layer_supergemm, superlayer) == 16, "fused GEMM layer layout");

// The target of a FUSED_GEMM node: one 40-byte layer and the records of its
// operands. Either input may be a constant (not both); a constant one is
// reported as weights.
//
// Tensor list, five slots, trimmed at the end: first input, second input
// (each kind 4 when constant, else 1), bias (4), post-processing (4),
// output32 (8); absent ones keep an empty slot. The output record is
// reported from the base's output member.
//
// Status codes: 0 success; 2 two constant inputs; 5 missing tensors,
// records, properties or annotation, a refused input registration, an
// output32 rule that fails; otherwise the mapper's statuses.
class zun_nn_target_ixo_supergemm : public zun_nn_target_ixo_supernode_layer<ixo_op_layer_supergemm> {
public:
    zun_nn_target_ixo_supergemm(zun_nn_node& node, zun_nn_compiler_internal& compiler);
    ~zun_nn_target_ixo_supergemm() override;

    // Builds the layer record: 5 without a fused GEMM record; else the ORed
    // statuses of the header and the superlayer record.
    int create_supernode_layer() override;

    // The convolution-unit accumulator scale as the product of the two
    // inputs' scales; 5 without either input. Not part of do_process.
    virtual int compute_accum_scale();

protected:
    int do_process() override;

private:
    // Output, both inputs, bias, post-processing and output32 records; the
    // first failure ends it. The bias's registration status goes to
    // `registrations`.
    int map_operands(ixo_tensor*& first_record, ixo_tensor*& second_record, int& registrations);
};

#endif
