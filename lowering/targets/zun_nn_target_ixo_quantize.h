#ifndef ZUN_NN_TARGET_IXO_QUANTIZE_H
#define ZUN_NN_TARGET_IXO_QUANTIZE_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "lowering/records/ixo_op_layer_offline.h"
#include "lowering/records/ixo_tensor.h"
#include "lowering/targets/zun_nn_target_ixo_unary.h"

// Requantization layer (op code 15, 40 bytes): out = in x m / 2^shift - offset,
// clamped to [qmin, qmax] of the output's grid.
struct ixo_quantize_layer {
    ixo_op_layer_offline header;
    int32_t zero;      // minus the output's offset
    int32_t mantissa;  // m / 2^shift ~ input scale / output scale
    int32_t shift;
    uint32_t one;  // 1
    int32_t qmin;  // low 32 bits of the output's grid minimum
    int32_t qmax;  // low 32 bits of the output's grid maximum
};
static_assert(sizeof(ixo_quantize_layer) == 40, "quantize layer layout");
static_assert(offsetof(ixo_quantize_layer, zero) == 16, "quantize layer layout");
static_assert(offsetof(ixo_quantize_layer, mantissa) == 20, "quantize layer layout");
static_assert(offsetof(ixo_quantize_layer, shift) == 24, "quantize layer layout");
static_assert(offsetof(ixo_quantize_layer, one) == 28, "quantize layer layout");
static_assert(offsetof(ixo_quantize_layer, qmin) == 32, "quantize layer layout");
static_assert(offsetof(ixo_quantize_layer, qmax) == 36, "quantize layer layout");

// The target of QUANTIZE and DEQUANTIZE: one requantization layer whose scale
// ratio r = input scale / output scale is stored as a mantissa over a power of
// two. The shift is 20; with IXO_CONFIG_LIMIT_Q_SCALE set the target looks,
// from shift 20 down to 8, for the first shift whose mantissa fits 16 bits and
// whose error stays within 20 times the error at shift 20 (each layer's own
// tolerance). Records and code as zun_nn_target_ixo_unary gives them.
class zun_nn_target_ixo_quantize : public zun_nn_target_ixo_unary {
public:
    zun_nn_target_ixo_quantize(zun_nn_node& node, zun_nn_compiler_internal& compiler);
    ~zun_nn_target_ixo_quantize() override;

    // 5 when either record is missing; kind 1: the input record; kind 2: the
    // output record.
    int get_ixo_tensors(std::vector<ixo_tensor*>& list, uint32_t kinds) const override;

    // Builds the layer. 5 without input 0 or output 0; 2 for an output
    // quantization other than TF8 and TF16, and when the mantissa to store
    // (2^20 x r rounded, r not finite included) is not finite or beyond
    // int32; else the header's status. Warns when a smaller shift is taken
    // and when none fits.
    int populate_quantize();

protected:
    // 5 without input 0, output 0 or input record; 1 when the output record
    // cannot be made; else the registration's status ORed with the builder's.
    int do_process() override;
};

#endif
