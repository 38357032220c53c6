#ifndef ZUN_NN_TARGET_IXO_SUPERPOOL_H
#define ZUN_NN_TARGET_IXO_SUPERPOOL_H

#include <cstddef>
#include <cstdint>

#include "lowering/records/ixo_op_layer_offline.h"
#include "lowering/records/ixo_superlayer_prop.h"
#include "lowering/targets/zun_nn_target_ixo_supernode_layer.h"

class zun_nn_pool_properties;

// Layer record of a fused pooling (model file, little-endian, 64 bytes).
// Window triples are (depth, height, width) of a one- or two-dimensional
// window, one byte per entry. A pool whose window values a byte cannot hold
// is left a software pool layer (record_holds()), whose record holds 32-bit
// windows; one that reaches this target anyway is refused, never cut.
struct ixo_op_layer_superpool {
    ixo_op_layer_offline header;     // op code 70 (max) or 69 (average), size 64, variant 1
    ixo_superlayer_prop superlayer;  // post-processing
    uint8_t kernel_dims;             // kernel entries: 1 or 2
    uint8_t include_padding;         // the pooling record's flag
    int16_t pad_value;               // max pool: the fill value on the input's grid; else 0
    uint8_t kernel[3];               // 1, height (1 for a 1-D window), width
    uint8_t stride[3];               // 1, height, width
    uint8_t dilation[3];             // 1, height, width
    uint8_t pad_before[3];           // from the last three pad pairs, a missing pair 0
    uint8_t pad_after[3];            // likewise
    uint8_t reserved[5];             // 0
};

static_assert(sizeof(ixo_op_layer_superpool) == 64, "fused pooling layer layout");
static_assert(offsetof(ixo_op_layer_superpool, superlayer) == 16, "fused pooling layer layout");
static_assert(offsetof(ixo_op_layer_superpool, kernel_dims) == 40, "fused pooling layer layout");
static_assert(offsetof(ixo_op_layer_superpool, include_padding) == 41, "fused pooling layer layout");
static_assert(offsetof(ixo_op_layer_superpool, pad_value) == 42, "fused pooling layer layout");
static_assert(offsetof(ixo_op_layer_superpool, kernel) == 44, "fused pooling layer layout");
static_assert(offsetof(ixo_op_layer_superpool, stride) == 47, "fused pooling layer layout");
static_assert(offsetof(ixo_op_layer_superpool, dilation) == 50, "fused pooling layer layout");
static_assert(offsetof(ixo_op_layer_superpool, pad_before) == 53, "fused pooling layer layout");
static_assert(offsetof(ixo_op_layer_superpool, pad_after) == 56, "fused pooling layer layout");
static_assert(offsetof(ixo_op_layer_superpool, reserved) == 59, "fused pooling layer layout");

// The target of a FUSED_MAXPOOL or FUSED_AVGPOOL node: one 64-byte layer and
// the records of its operands.
//
// Tensor list, five slots, trimmed at the end: input (kind 1), a weights slot
// that is always empty (4), bias (4), post-processing (4), output32 (8);
// absent ones keep an empty slot. The output record is reported from the
// base's output member.
//
// Status codes: 0 success; 1 no output record, or no record mapped for the
// input; 2 batch above 1, a window of three or more dimensions, SAME padding,
// a window value outside 0 .. 255 (refused by name); 5 missing tensors, records, properties or annotation, a post-processing
// tensor of the wrong size, an incremental average pool, NONE or VALID
// padding (the pad triples have nothing to write); otherwise the statuses of
// the fill value's quantization and of the mapper ORed.
class zun_nn_target_ixo_superpool : public zun_nn_target_ixo_supernode_layer<ixo_op_layer_superpool> {
public:
    zun_nn_target_ixo_superpool(zun_nn_node& node, zun_nn_compiler_internal& compiler);
    ~zun_nn_target_ixo_superpool() override;

    // Builds the layer record. Before any record is made: 5 without tensors
    // or fused pooling record, for an empty kernel or an op type other than
    // the two fused poolings; 2 (logged) for three or more kernel entries,
    // or a padding type other than NONE, VALID and CUSTOM. A fill value that
    // saturates is stored clamped (warned); any other failure of its
    // quantization is ORed into the status. Then the ORed statuses of the
    // header and the superlayer record (ending it when non-zero), else of
    // the window triples.
    int create_supernode_layer() override;

    // The largest value one window entry of the record holds.
    static constexpr int32_t MAX_WINDOW_VALUE = 255;
    // Whether the record holds every value of `pool`'s window triples
    // (kernel, stride, dilation, pads). A window the triples cannot be read
    // from (three dimensions, an unknown padding type) counts as held: this
    // target refuses it for that.
    static bool record_holds(const zun_nn_pool_properties& pool);

protected:
    int do_process() override;

private:
    // 0, or the refusal (logged) of a batch above 1 or a post-processing
    // tensor of the wrong size.
    int check_operands(const zun_nn_tensor& input) const;
    // Output, input, bias, post-processing and output32 records; the first
    // failure ends it. Registration statuses of bias and output32 go to
    // `registrations`.
    int map_operands(ixo_tensor*& input_record, int& registrations);
};

#endif
