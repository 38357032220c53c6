#ifndef IXO_SUPERLAYER_PROP_H
#define IXO_SUPERLAYER_PROP_H

#include <cstddef>
#include <cstdint>

// What a fused layer does after its main computation: how the accumulator is
// dequantized (a folded batch norm or one scale), which activation follows
// (with its quantized clip bounds), how the result is requantized, and which
// 2:1, 1:2 or 2:2 pooling ends the layer. Every fused layer record embeds it
// byte for byte (little-endian), so the layout is part of the model file.
struct ixo_superlayer_prop {
    uint32_t dequant_scale;        // dequantization mantissa; 1 unless dequant_mode is 2
    int32_t clip_min;              // quantized lower clip bound (activation code 6 only, else 0)
    int32_t clip_max;              // quantized upper clip bound (same)
    uint16_t flags_reserved0 : 2;  // 0
    uint16_t dequant_mode : 2;     // IXO_DEQUANT_*
    uint16_t activation_code : 5;  // IXO_ACTIVATION_CODE_* (see the activation table of the super-op base)
    uint16_t requant_mode : 2;     // IXO_REQUANT_*
    uint16_t pool_mode : 3;        // IXO_POOL_MODE_*
    uint16_t flags_reserved1 : 2;  // 0
    uint16_t requant_scale;        // requantization mantissa; 1 unless requant_mode is 1
    uint8_t dequant_shift;         // batch-norm shift (dequant_mode 1) or dequantization shift (2)
    uint8_t requant_shift;         // 0 unless requant_mode is 1
    uint8_t reserved0;             // 0
    uint8_t pre_lut_q_factor;      // lookup-table Q factors of the fused activation
    uint8_t post_lut_q_factor;
    uint8_t cu_out_r_shift;  // convolution-unit output right shift
    uint8_t reserved1[2];    // 0
};

constexpr size_t IXO_SUPERLAYER_PROP_BYTES = 24;

static_assert(sizeof(ixo_superlayer_prop) == IXO_SUPERLAYER_PROP_BYTES, "superlayer record layout");
static_assert(offsetof(ixo_superlayer_prop, dequant_scale) == 0, "superlayer record layout");
static_assert(offsetof(ixo_superlayer_prop, clip_min) == 4, "superlayer record layout");
static_assert(offsetof(ixo_superlayer_prop, clip_max) == 8, "superlayer record layout");
static_assert(offsetof(ixo_superlayer_prop, requant_scale) == 14, "superlayer record layout");
static_assert(offsetof(ixo_superlayer_prop, dequant_shift) == 16, "superlayer record layout");
static_assert(offsetof(ixo_superlayer_prop, requant_shift) == 17, "superlayer record layout");
static_assert(offsetof(ixo_superlayer_prop, reserved0) == 18, "superlayer record layout");
static_assert(offsetof(ixo_superlayer_prop, pre_lut_q_factor) == 19, "superlayer record layout");
static_assert(offsetof(ixo_superlayer_prop, post_lut_q_factor) == 20, "superlayer record layout");
static_assert(offsetof(ixo_superlayer_prop, cu_out_r_shift) == 21, "superlayer record layout");
static_assert(offsetof(ixo_superlayer_prop, reserved1) == 22, "superlayer record layout");

// ---- codes of the flag groups -------------------------------------------------

enum ixo_dequant_mode : uint16_t {
    IXO_DEQUANT_NONE = 0,
    IXO_DEQUANT_BATCH_NORM = 1,  // per-channel parameters in the post-processing tensor
    IXO_DEQUANT_SCALE = 2,       // one scale: dequant_scale / 2^dequant_shift
};

enum ixo_requant_mode : uint16_t {
    IXO_REQUANT_NONE = 0,
    IXO_REQUANT_SCALE = 1,  // requant_scale / 2^requant_shift
};

// Fused pooling: kind and (height, width) window.
enum ixo_pool_mode : uint16_t {
    IXO_POOL_MODE_NONE = 0,
    IXO_POOL_MODE_AVG_2X1 = 1,
    IXO_POOL_MODE_MAX_2X1 = 2,
    IXO_POOL_MODE_AVG_1X2 = 3,
    IXO_POOL_MODE_MAX_1X2 = 4,
    IXO_POOL_MODE_AVG_2X2 = 5,
    IXO_POOL_MODE_MAX_2X2 = 6,
};

// The activation codes; only code 6 carries clip bounds.
enum ixo_activation_code : uint16_t {
    IXO_ACTIVATION_CODE_NONE = 0,
    IXO_ACTIVATION_CODE_RELU = 1,
    IXO_ACTIVATION_CODE_TANH = 4,
    IXO_ACTIVATION_CODE_SIGMOID = 5,
    IXO_ACTIVATION_CODE_CLIP = 6,
    IXO_ACTIVATION_CODE_PRELU = 7,
    IXO_ACTIVATION_CODE_EXP = 8,
    IXO_ACTIVATION_CODE_GELU = 9,
    IXO_ACTIVATION_CODE_SWISH = 10,
    IXO_ACTIVATION_CODE_HSWISH = 11,
};

#endif
