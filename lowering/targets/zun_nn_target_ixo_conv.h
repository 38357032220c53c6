#ifndef ZUN_NN_TARGET_IXO_CONV_H
#define ZUN_NN_TARGET_IXO_CONV_H

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <vector>

#include "ir/zun_nn_tensor_shape.h"
#include "lowering/records/ixo_op_layer_offline.h"
#include "lowering/records/ixo_tensor.h"
#include "lowering/zun_nn_target_ixo.h"

// Layer record of a plain convolution (model file, little-endian, 88 bytes).
// Window triples are (depth, height, width): 1 or 0 (pads) for the depth.
struct ixo_op_layer_conv {
    ixo_op_layer_offline header;  // op code 0, size 88, variant 0
    uint32_t activation_flags;    // 0x100 for a fused RELU
    uint8_t reserved[4];          // 0
    uint16_t spatial_dims;        // 2
    uint16_t group;               // 1 (fully connected), the input channels (depthwise) or the group; wider: refused
    int32_t kernel[3];            // weight dims 1..3
    int32_t stride[3];            // 1, stride h, stride w
    int32_t dilation[3];          // 1, dilation h, dilation w
    int32_t pad_before[3];        // 0, top, left
    int32_t pad_after[3];         // 0, bottom, right
};

static_assert(sizeof(ixo_op_layer_conv) == 88, "convolution layer layout");
static_assert(offsetof(ixo_op_layer_conv, activation_flags) == 16, "convolution layer layout");
static_assert(offsetof(ixo_op_layer_conv, reserved) == 20, "convolution layer layout");
static_assert(offsetof(ixo_op_layer_conv, spatial_dims) == 24, "convolution layer layout");
static_assert(offsetof(ixo_op_layer_conv, group) == 26, "convolution layer layout");
static_assert(offsetof(ixo_op_layer_conv, kernel) == 28, "convolution layer layout");
static_assert(offsetof(ixo_op_layer_conv, stride) == 40, "convolution layer layout");
static_assert(offsetof(ixo_op_layer_conv, dilation) == 52, "convolution layer layout");
static_assert(offsetof(ixo_op_layer_conv, pad_before) == 64, "convolution layer layout");
static_assert(offsetof(ixo_op_layer_conv, pad_after) == 76, "convolution layer layout");

// The target of a plain (unfused) CONV2D, DEPTHWISE_CONV2D or
// FULLY_CONNECTED node: one layer record and the records of its operands.
// The im2col implementations (3 and 5, and 2 when incremental) get a column
// buffer, incremental execution an update buffer; the target makes and owns
// both without registering them.
//
// Tensor listing: input (kind 1); weights, bias (kind 4, the bias as an empty
// slot when absent); column and update buffers (kind 8, each only when
// present); output (kind 2).
//
// Status codes: 0 success; 2 a weight of another rank than 4, a fused
// activation other than RELU, a group past 16 bits (refused by name); 5 missing tensors, records, properties or
// annotation, malformed stride, dilation or pads, incremental mode with an
// implementation that has no im2col form; otherwise mapper statuses ORed.
// A missing bias record or buffer does not stop processing: the layer is
// still built and the statuses are ORed.
class zun_nn_target_ixo_conv : public zun_nn_target_ixo {
public:
    zun_nn_target_ixo_conv(zun_nn_node& node, zun_nn_compiler_internal& compiler);
    ~zun_nn_target_ixo_conv() override;

    bool can_generate_code() const override;
    // The layer's bytes; 5 without layer record, 3 when the stream fails.
    int generate_code(std::ostream& stream) override;
    int get_ixo_tensors(std::vector<ixo_tensor*>& list, uint32_t kinds) const override;
    ixo_op_layer_offline* get_ixo_layer() const override;
    void replace_record(const ixo_tensor* old, ixo_tensor* record) override;

    // Builds the 88-byte layer record. 5 without conv record or weights, for
    // a stride or dilation list of another length than 2 or fewer than two
    // pad pairs (nothing made); 2 for a weight rank other than 4 (nothing
    // made) or an activation other than NONE and RELU (the record keeps its
    // header); else the header's status ORed with the field writes'.
    virtual int create_conv_layer();
    // The weights' record (the mapper's, or a new registered one): 5 without
    // weights or record.
    virtual int create_weight_tensor();
    // The update buffer (output channels, output height, 1) of INT32: 5
    // without record.
    virtual int create_update_tensor();
    // Frees the buffers and the layer record, clears every reference. 0.
    virtual int cleanup();

    // The bias's record as create_weight_tensor makes it; 0 without bias.
    int create_bias_tensor();
    // The column buffer (K, M) of the input's data type: the dims' status, 5
    // for an input type without code or no record.
    int create_col_tensor(const zun_nn_tensor_shape& output_shape, const zun_nn_tensor_shape& weight_shape);

protected:
    int do_process() override;

    // A buffer record (flags BUFFER | CONV_BUFFER) of the dims and code,
    // aligned for the compile's accelerator version, stored with
    // `dims_form`; kept by the target. Null when it cannot be made.
    ixo_tensor* create_buffer(uint32_t data_type, const std::vector<int>& dims, uint32_t dims_form);

private:
    ixo_op_layer_conv* mLayer = nullptr;  // owned through zun_nn_target_ixo
    ixo_tensor* mInputTensor = nullptr;
    ixo_tensor* mWeightTensor = nullptr;
    ixo_tensor* mBiasTensor = nullptr;
    ixo_tensor* mColTensor = nullptr;     // kept by the target
    ixo_tensor* mUpdateTensor = nullptr;  // kept by the target
    ixo_tensor* mOutputTensor = nullptr;
};

#endif
