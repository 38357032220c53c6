/*
 * Lowers a fused convolution to one layer plus an ordered list of tensor records. do_process
 * checks the node, maps the operands, adds the work buffers its implementation number calls for,
 * builds the layer and finally fills the tensor list. Errors in mapping end the run at once, while
 * the layer's status and the collected registration statuses are ORed into the result after the
 * list is complete. The order matters, because the list is filled from members and records that
 * the mapping steps set.
 */
#include "lowering/targets/zun_nn_target_ixo_superconv.h"

#include <string>

#include "ir/nodes/properties/zun_nn_super_conv_properties.h"
#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_refusal.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/targets/ixo_conv_window.h"
#include "lowering/ixo_nn_helper.h"
#include "lowering/zun_nn_ixo_translation.h"
#include "lowering/zun_nn_target_info_ixo.h"

namespace {

// Operator ports of the fused convolution node.
constexpr int kOutputOpPort = 3;
constexpr int kIm2colOpPort = 6;
constexpr int kUpdateOpPort = 7;

// Implementation numbers.
constexpr uint32_t kIm2colImplementation = 4;
constexpr uint32_t kIncrementalImplementations[] = {4, 6, 7};

constexpr int kLayerVariant = 1;
constexpr uint32_t kLowByte = 0xFF;

bool supports_incremental(uint32_t implementation) {
    for (uint32_t allowed : kIncrementalImplementations) {
        if (allowed == implementation) {
            return true;
        }
    }
    return false;
}

// Null when the node has no properties or has those of another operator; both callers test for it.
const zun_nn_super_conv_properties* conv_record(const zun_nn_node& node) {
    return dynamic_cast<const zun_nn_super_conv_properties*>(node.properties());
}

}  // namespace

zun_nn_target_ixo_superconv::zun_nn_target_ixo_superconv(zun_nn_node& node, zun_nn_compiler_internal& compiler)
    : zun_nn_target_ixo_supernode_layer(node, compiler) {}

zun_nn_target_ixo_superconv::~zun_nn_target_ixo_superconv() = default;

int zun_nn_target_ixo_superconv::do_process() {
    cleanup();
    const zun_nn_node& node = get_node();
    const zun_nn_tensor* input = zun_nn_helper::get_input_tensor(node);
    if (input == nullptr || zun_nn_helper::get_weight_tensor(node) == nullptr ||
        zun_nn_helper::get_output_tensor(node) == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // A rank-0 input has no batch of 1 either.
    if (input->shape().empty() || input->shape()[0] != 1) {
        zun_nn_logging::error("Batch size >1 is not supported for node %s,", node.name().c_str());
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    if (!pp_tensor_fits(zun_nn_helper::get_pp_tensor(node), kOutputOpPort)) {
        zun_nn_logging::error("Postprocess tensor has incorrect number of elements on node %s", node.name().c_str());
        return ZUN_NN_ERR_INVALID;
    }
    const zun_nn_super_conv_properties* conv = conv_record(node);
    if (conv == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    if (ixo_nn_helper::refuses_grouped_conv(node)) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    // Without this reset, a buffer record from an earlier run would be appended below even when
    // the present implementation needs no such buffer.
    clear_operand_references();
    mIm2colTensor = nullptr;
    mUpdateTensor = nullptr;

    int registrations = ZUN_NN_SUCCESS;
    ixo_tensor* input_record = nullptr;
    ixo_tensor* weight_record = nullptr;
    // Both record pointers start as null because map_operands can return before it assigns them.
    ZUN_RETURN_IF_ERROR(map_operands(input_record, weight_record, registrations));
    ZUN_RETURN_IF_ERROR(map_buffers());
    // The status is held back rather than returned, so the tensor list is filled even when the
    // layer could not be built.
    const int layer = create_supernode_layer();

    // The order of these calls sets the order of the list: operands first, then the im2col buffer,
    // then the update buffer. Trimming has to follow the last append.
    append_operand_slots(input_record, IXO_TENSOR_KIND_INPUT, weight_record, IXO_TENSOR_KIND_WEIGHT);
    append_tensor(mIm2colTensor, IXO_TENSOR_KIND_TEMP);
    append_tensor(mUpdateTensor, IXO_TENSOR_KIND_TEMP);
    trim_tensor_list();
    return layer | registrations;
}

// Reports through two channels: the return value stops do_process, whereas registrations gathers
// statuses that let the work continue and surface in the final result. The output record is made
// first, and a failure there leaves both record pointers untouched.
int zun_nn_target_ixo_superconv::map_operands(ixo_tensor*& input_record, ixo_tensor*& weight_record,
                                              int& registrations) {
    const zun_nn_node& node = get_node();
    ZUN_RETURN_IF_ERROR(create_fresh_output(ZUN_NN_ERR_INVALID));

    input_record = map_tensor(zun_nn_helper::get_input_tensor(node));
    int weight_added = ZUN_NN_SUCCESS;
    // Unlike the bias and postprocess registrations, a failed weight registration is not collected
    // but ends the mapping, even if a record came back.
    weight_record = reuse_or_create(zun_nn_helper::get_weight_tensor(node), weight_added);
    if (input_record == nullptr || weight_record == nullptr || weight_added != ZUN_NN_SUCCESS) {
        zun_nn_logging::error("Failed to create ixo input tensor on node : %s", node.name().c_str());
        return ZUN_NN_ERR_INVALID;
    }

    ZUN_RETURN_IF_ERROR(map_bias_and_pp(zun_nn_helper::get_bias_tensor(node), zun_nn_helper::get_pp_tensor(node),
                                        registrations));

    int output32_added = ZUN_NN_SUCCESS;
    const int rule = apply_output32_rule(output32_added);
    // Merged before the rule's own status is returned, so the registration result is not lost when
    // the rule fails.
    registrations |= output32_added;
    return rule;
}

// Chooses the buffers from the implementation number and the incremental flag. Number 4 gets the
// im2col buffer, and in incremental mode the update buffer too. Numbers 6 and 7 pass in either
// mode without a buffer. Any other number, such as 5, passes only when the node is not
// incremental.
int zun_nn_target_ixo_superconv::map_buffers() {
    const zun_nn_node& node = get_node();
    const auto* info = dynamic_cast<const zun_nn_target_info_ixo*>(node.target_info());
    if (info == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const uint32_t implementation = info->get_implementation();
    if (implementation == kIm2colImplementation && create_col_tensor() != ZUN_NN_SUCCESS) {
        return ZUN_NN_ERR_INVALID;
    }
    if (!info->incremental()) {
        return ZUN_NN_SUCCESS;
    }
    if (!supports_incremental(implementation)) {
        zun_nn_logging::error("only im2col convolution (SW) or vorn v4 supports incremental mode!");
        return ZUN_NN_ERR_INVALID;
    }
    if (implementation == kIm2colImplementation && create_update_tensor() != ZUN_NN_SUCCESS) {
        return ZUN_NN_ERR_INVALID;
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_target_ixo_superconv::create_col_tensor() { return create_buffer_tensor(kIm2colOpPort, mIm2colTensor); }

int zun_nn_target_ixo_superconv::create_update_tensor() { return create_buffer_tensor(kUpdateOpPort, mUpdateTensor); }

// Looks the tensor up by operator port and stores its new record in the given member, so both
// buffers share one path. A port without a tensor is an error, because this is called only for
// buffers the implementation requires.
int zun_nn_target_ixo_superconv::create_buffer_tensor(int op_port, ixo_tensor*& member) {
    const zun_nn_tensor* tensor = get_node().get_op_tensor(static_cast<unsigned>(op_port));
    if (tensor == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    int added = ZUN_NN_SUCCESS;
    member = create_and_register(tensor, added);
    // The member keeps its record even when registration reports an error; the callers then see a
    // nonzero status.
    return member != nullptr ? added : ZUN_NN_ERR_INVALID;
}

int zun_nn_target_ixo_superconv::create_supernode_layer() {
    const zun_nn_node& node = get_node();
    const zun_nn_super_conv_properties* conv = conv_record(node);
    const zun_nn_tensor* weight = zun_nn_helper::get_weight_tensor(node);
    if (conv == nullptr || zun_nn_helper::get_input_tensor(node) == nullptr || weight == nullptr ||
        zun_nn_helper::get_output_tensor(node) == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // The checks from here to the group limit come before create_layer, so a node they reject gets
    // no new layer. ixo_write_conv_window receives this shape at the end.
    if (weight->shape().size() != 4) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    // Both height and width need their stride, dilation and pad pair.
    if (conv->stride().size() != 2 || conv->dilation().size() != 2 || conv->padding().pads.size() < 2) {
        return ZUN_NN_ERR_INVALID;
    }
    // A group equal to the limit is accepted; only a larger one is refused.
    if (conv->group() > IXO_CONV_MAX_GROUP) {
        return refuse_unheld_group(node, conv->group());
    }
    mLayer = create_layer<ixo_op_layer_superconv>();
    if (mLayer == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    int code = 0;
    ZUN_RETURN_IF_ERROR(ixo_nn_helper::get_ixo_op_type(node.get_original_op(), code));
    // Only the low byte of the code fits the field: 0x123 would be stored as 0x23.
    mLayer->original_op = static_cast<uint8_t>(static_cast<uint32_t>(code) & kLowByte);
    const int header = zun_nn_ixo_translation::populate_layer(
        node, mLayer->header, IXO_OP_FUSED_CONVOLUTION, sizeof(ixo_op_layer_superconv), 0, get_index(), kLayerVariant);
    // Runs even if the header failed, so the returned status combines both results.
    const int prop = create_superlayer_prop();
    if ((header | prop) != ZUN_NN_SUCCESS) {
        return header | prop;
    }
    // mSuperlayerProp is dereferenced only after the check above has confirmed that building it
    // succeeded. The layer gets a copy, so later changes to the member do not reach it.
    mLayer->superlayer = *mSuperlayerProp;
    return ixo_write_conv_window(*mLayer, weight->shape(), *conv);
}
