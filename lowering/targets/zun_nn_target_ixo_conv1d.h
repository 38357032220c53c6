#ifndef ZUN_NN_TARGET_IXO_CONV1D_H
#define ZUN_NN_TARGET_IXO_CONV1D_H

#include <cstddef>
#include <cstdint>
#include <ostream>

#include "lowering/records/ixo_op_layer_offline.h"
#include "lowering/targets/zun_nn_target_ixo_conv.h"

// Layer record of a one-dimensional convolution (model file, little-endian,
// 40 bytes).
struct ixo_op_layer_conv1d {
    ixo_op_layer_offline header;  // op code 35, size 40, variant 0; header flag 0x4 for implementation 5
    int32_t kernel;               // the weight's logical dimension 2
    int32_t stride;
    int32_t dilation;
    int32_t pad_before;           // first pad pair
    int32_t pad_after;
    uint32_t activation_flags;    // 0x100 for a fused RELU
};

static_assert(sizeof(ixo_op_layer_conv1d) == 40, "one-dimensional convolution layer layout");
static_assert(offsetof(ixo_op_layer_conv1d, kernel) == 16, "one-dimensional convolution layer layout");
static_assert(offsetof(ixo_op_layer_conv1d, stride) == 20, "one-dimensional convolution layer layout");
static_assert(offsetof(ixo_op_layer_conv1d, dilation) == 24, "one-dimensional convolution layer layout");
static_assert(offsetof(ixo_op_layer_conv1d, pad_before) == 28, "one-dimensional convolution layer layout");
static_assert(offsetof(ixo_op_layer_conv1d, pad_after) == 32, "one-dimensional convolution layer layout");
static_assert(offsetof(ixo_op_layer_conv1d, activation_flags) == 36, "one-dimensional convolution layer layout");

// The target of a convolution over a rank-3 input: the operand records and
// buffers of zun_nn_target_ixo_conv, with the 40-byte layer in place of the
// 88-byte one (which stays empty).
class zun_nn_target_ixo_conv1d : public zun_nn_target_ixo_conv {
public:
    zun_nn_target_ixo_conv1d(zun_nn_node& node, zun_nn_compiler_internal& compiler);
    ~zun_nn_target_ixo_conv1d() override;

    // The 40 bytes; 5 without layer record, 3 when the stream fails.
    int generate_code(std::ostream& stream) override;
    ixo_op_layer_offline* get_ixo_layer() const override;
    // Builds the 40-byte record: 5 (nothing made) without conv record, for a
    // stride or dilation list of another length than 1 or no pad pair; 2 for
    // an activation other than NONE and RELU (the record is complete); else
    // the header's status.
    int create_conv_layer() override;
    // Frees the 40-byte record, then the base cleanup. 0.
    int cleanup() override;

private:
    ixo_op_layer_conv1d* mLayer1d = nullptr;  // owned through zun_nn_target_ixo
};

#endif
