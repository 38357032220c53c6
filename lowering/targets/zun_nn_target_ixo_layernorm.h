#ifndef ZUN_NN_TARGET_IXO_LAYERNORM_H
#define ZUN_NN_TARGET_IXO_LAYERNORM_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "lowering/records/ixo_op_layer_offline.h"
#include "lowering/records/ixo_superlayer_prop.h"
#include "lowering/records/ixo_tensor.h"
#include "lowering/targets/zun_nn_target_ixo_supernode_layer.h"

class zun_nn_tensor;

// Layer record of a layer normalisation (model file, little-endian, 56
// bytes). In a float model everything from outer_size on is 0.
struct ixo_op_layer_layernorm {
    ixo_op_layer_offline header;     // op code 71, size 56, variant 0
    ixo_superlayer_prop superlayer;  // post-processing; in a fixed-point model its
                                     // requantization is beta's scale over the output's
    int32_t outer_size;              // product of the input dimensions before the axis
    int32_t hidden_size;             // product of the input dimensions from the axis on
    int16_t mean_multiplier;         // (1 << shift_m) / hidden_size, low 16 bits
    uint8_t shift_m;
    uint8_t shift_div;
    uint8_t shift_gamma;
    uint8_t axis;  // low byte of the (non-negative) axis
    uint8_t reserved[2];
};

static_assert(sizeof(ixo_op_layer_layernorm) == 56, "layer-norm layer layout");
static_assert(offsetof(ixo_op_layer_layernorm, superlayer) == 16, "layer-norm layer layout");
static_assert(offsetof(ixo_op_layer_layernorm, outer_size) == 40, "layer-norm layer layout");
static_assert(offsetof(ixo_op_layer_layernorm, hidden_size) == 44, "layer-norm layer layout");
static_assert(offsetof(ixo_op_layer_layernorm, mean_multiplier) == 48, "layer-norm layer layout");
static_assert(offsetof(ixo_op_layer_layernorm, shift_m) == 50, "layer-norm layer layout");
static_assert(offsetof(ixo_op_layer_layernorm, shift_div) == 51, "layer-norm layer layout");
static_assert(offsetof(ixo_op_layer_layernorm, shift_gamma) == 52, "layer-norm layer layout");
static_assert(offsetof(ixo_op_layer_layernorm, axis) == 53, "layer-norm layer layout");

// The target of a LAYERNORM node (input 0 data, 1 gamma, 2 beta, input 3 the
// 32-bit accumulator buffer; output 0), lowered as a fused operation: one
// 56-byte layer embedding the post-processing record, the normalisation
// geometry (outer and hidden size around the axis) and the fixed-point
// constants the accelerator needs for the mean and for the gamma and beta
// rescaling. Gamma and beta must be constants already in the accelerator's
// form: gamma 16-bit, beta 32-bit. The layer runs on accelerator version 4
// or later (a version option of 0 counts as 4).
//
// A negative axis counts from the input's rank (the sizes and the stored
// axis byte use that value); one still negative, or one above the rank, is
// refused with 5. An axis equal to the rank gives hidden size 1, which the
// layer cannot run (2).
//
// Records: the data input's is its producer's; gamma and beta reuse the
// mapper's record or get one registered; the accumulator buffer and the
// output always get new ones. The parameter list (data input, gamma, beta,
// an unused fourth slot) stays across cleanup, as do the two sizes.
// Processing does not start with a cleanup: a second run without one
// refuses the accumulator buffer ("Shared tensor: %s", 2).
//
// Ownership: the layer, the superlayer record and any record the mapper
// refused belong to the target; the other records to the mapper's owner.
//
// Status codes: 0 success; 2 (logged) unsupported parameters, hidden size 1,
// a version below 4, a second run without cleanup; 5 missing tensors,
// properties, limits, an invalid axis, a size beyond int32, a failed layer,
// and (fixed-point) a hidden size below 1; otherwise the mapper's statuses
// and the scale approximation's.
class zun_nn_target_ixo_layernorm : public zun_nn_target_ixo_supernode_layer<ixo_op_layer_layernorm> {
public:
    zun_nn_target_ixo_layernorm(zun_nn_node& node, zun_nn_compiler_internal& compiler);
    ~zun_nn_target_ixo_layernorm() override;

    // In order: the data input (kind 1), gamma and beta (kind 4), the
    // accumulator buffer (kind 8), the output (kind 2); gamma, beta and the
    // buffer unchecked. 5, nothing appended, before processing (no parameter
    // list), or when a requested data input or output record is missing.
    int get_ixo_tensors(std::vector<ixo_tensor*>& list, uint32_t kinds) const override;
    // A new layer record with the superlayer record copied in and then the
    // header filled: the superlayer's status (header left empty), 5 when
    // memory runs out, else the header's status.
    int create_supernode_layer() override;

    // A new output record, registered with the mapper; 0 whatever the mapper
    // answers, and 0 without output tensor. 5 (logged) when it cannot be
    // made.
    int create_output_tensor();
    // A new record for the accumulator buffer, registered with the mapper:
    // its status. 5 for a null tensor or no record; 2 (logged) when the
    // target already holds one.
    int add_output32_tensor(const zun_nn_tensor* tensor);
    // Parameter list slot `index` becomes the mapper's record of the tensor,
    // or a new one registered with it (the mapper's status). 5 for a null
    // tensor or a slot outside the list (it is empty before processing).
    int add_gamma_beta_tensor(int index, const zun_nn_tensor* tensor);

protected:
    int do_process() override;

private:
    // Parameter list slots.
    enum parameter_slot : int {
        DATA_SLOT = 0,
        GAMMA_SLOT = 1,
        BETA_SLOT = 2,
        PARAMETER_SLOTS = 4,
    };

    // Gamma and beta are constants of 16 and 32 bits; 2 (logged) otherwise.
    int check_parameters(const zun_nn_tensor& gamma, const zun_nn_tensor& beta) const;
    // The axis (made non-negative) and the outer and hidden sizes around it.
    int compute_sizes(const zun_nn_tensor& input);
    // The fixed-point fields: the beta-to-output requantization over the
    // superlayer's, and the geometry and shifts.
    int write_fixed_point(const zun_nn_tensor& input, const zun_nn_tensor& beta, const zun_nn_tensor& output);

    std::vector<ixo_tensor*> mParameters;
    int32_t mOuterSize = 0;
    int32_t mHiddenSize = 0;
    int32_t mAxis = 0;
};

#endif
