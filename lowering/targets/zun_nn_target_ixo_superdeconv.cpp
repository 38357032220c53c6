/*
 * Turns a fused transposed-convolution node into one layer record and an ordered list of operand
 * records. A run first refuses what the layer cannot express, then fills the layer, then maps the
 * operands one after another; each handler appends its own slot, so the order of the calls is the
 * order of the list. The handlers' statuses are ORed, so a nonzero result tells that something
 * failed but may mix codes: 2 and 5 give 7. The bias, post-processing, output32 and update
 * references are reset by their handlers, so a repeated run does not keep pointers from the one
 * before.
 */
#include "lowering/targets/zun_nn_target_ixo_superdeconv.h"

#include <string>
#include <vector>

#include "ir/nodes/properties/zun_nn_super_deconv_properties.h"
#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_refusal.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/targets/ixo_conv_window.h"
#include "lowering/ixo_nn_helper.h"
#include "lowering/zun_nn_ixo_translation.h"

namespace {

constexpr unsigned kUpdateOpPort = 7;
constexpr int kLayerVariant = 1;
constexpr size_t kSpatialDims = 2;
// The kernel triple is taken from weight dimensions 1 to 3, so a shorter shape would be read past
// its end.
constexpr size_t kMinWeightRank = 4;

const zun_nn_super_deconv_properties* deconv_record(const zun_nn_node& node) {
    return dynamic_cast<const zun_nn_super_deconv_properties*>(node.properties());
}

// Output padding of spatial dimension i; a list that stops before it (an
// empty one included) pads by 0.
int output_padding_at(const zun_nn_deconv_properties& deconv, size_t i) {
    const std::vector<int>& padding = deconv.output_padding();
    return i < padding.size() ? padding[i] : 0;
}

}  // namespace

zun_nn_target_ixo_superdeconv::zun_nn_target_ixo_superdeconv(zun_nn_node& node, zun_nn_compiler_internal& compiler)
    : zun_nn_target_ixo_supernode_layer(node, compiler) {}

zun_nn_target_ixo_superdeconv::~zun_nn_target_ixo_superdeconv() = default;

int zun_nn_target_ixo_superdeconv::do_process() {
    cleanup();
    // A failure in either of these two steps ends the run before an operand is mapped; only the
    // handlers below collect their statuses.
    ZUN_RETURN_IF_ERROR(check_param());
    ZUN_RETURN_IF_ERROR(create_supernode_layer());
    // Every handler runs, whatever the ones before it gave.
    int status = handle_input_tensor();
    status |= handle_weight_tensor();
    status |= handle_bias_tensor();
    status |= handle_pp_tensor();
    // Has to come before the output32 step, whose rule reads the data type of the output record.
    // The output takes no slot in the list.
    status |= create_fresh_output(ZUN_NN_ERR_INVALID);
    status |= handle_output32_tensor();
    status |= handle_update_tensor();
    // Only empty slots at the end go. With neither output32 nor update buffer the list ends at
    // post-processing, but a missing bias in front of a present post-processing tensor keeps its
    // slot, so that positions still tell the operands apart.
    trim_tensor_list();
    return status;
}

int zun_nn_target_ixo_superdeconv::check_param() {
    const zun_nn_super_deconv_properties* deconv = deconv_record(get_node());
    if (deconv == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const std::vector<int>& stride = deconv->stride();
    // The length is settled first because the loop below indexes stride[0] and stride[1].
    if (stride.size() != kSpatialDims) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    for (size_t i = 0; i < kSpatialDims; ++i) {
        const int padding = output_padding_at(*deconv, i);
        // With stride 2 an output padding of 1 passes and one of 2 is refused; with stride 1 only
        // 0 or a missing entry gets through.
        if (padding >= stride[i]) {
            return refuse_output_padding(get_node(), padding);
        }
    }
    if (deconv->group() > 1) {
        zun_nn_logging::error("group deconv is not supported.\n");
        zun_nn_refusal::log(get_node(), "a transposed convolution of group " + std::to_string(deconv->group()) +
                                            " has no layer: its layer has no groups");
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_target_ixo_superdeconv::create_supernode_layer() {
    const zun_nn_node& node = get_node();
    const zun_nn_super_deconv_properties* deconv = deconv_record(node);
    const zun_nn_tensor* weight = zun_nn_helper::get_weight_tensor(node);
    if (deconv == nullptr || weight == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // The stride is checked again for callers that skip check_param.
    if (weight->shape().size() < kMinWeightRank || deconv->stride().size() != kSpatialDims ||
        deconv->dilation().size() != kSpatialDims || deconv->padding().pads.size() < kSpatialDims) {
        return ZUN_NN_ERR_INVALID;
    }
    const int layer = make_layer(IXO_OP_FUSED_DECONV, kLayerVariant);
    // The record is tested apart from the status, so original_op is filled in even if make_layer
    // left a record and reported an error.
    if (mLayer != nullptr) {
        mLayer->original_op = IXO_OP_DECONV;
    }
    ZUN_RETURN_IF_ERROR(layer);
    // The status check has to stay ahead of this copy, which dereferences mSuperlayerProp.
    mLayer->superlayer = *mSuperlayerProp;
    // The bitwise OR evaluates both calls, so the output padding is converted even when the window
    // fields report an error. An output padding list of {1} becomes the triple 0, 1, 0.
    return ixo_write_conv_window(*mLayer, weight->shape(), *deconv) |
           zun_nn_ixo_translation::convert_to_ixo_shape(
               mLayer->output_padding, 3, {0, output_padding_at(*deconv, 0), output_padding_at(*deconv, 1)});
}

// ---- operand handlers ----

int zun_nn_target_ixo_superdeconv::append_registered(ixo_tensor* record, int status, uint32_t kinds) {
    // A null record with status 0 is appended too and makes an empty slot; this is how output32
    // keeps its place when its rule makes no record.
    if (status == ZUN_NN_SUCCESS) {
        append_tensor(record, kinds);
    }
    return status;
}

int zun_nn_target_ixo_superdeconv::handle_input_tensor() {
    ixo_tensor* record = map_tensor(zun_nn_helper::get_input_tensor(get_node()));
    if (record == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // map_tensor hands back no registration status, so a non-null record is all that is asked for
    // here.
    append_tensor(record, IXO_TENSOR_KIND_INPUT);
    return ZUN_NN_SUCCESS;
}

int zun_nn_target_ixo_superdeconv::handle_weight_tensor() {
    int added = ZUN_NN_SUCCESS;
    ixo_tensor* record = reuse_or_create(zun_nn_helper::get_weight_tensor(get_node()), added);
    if (record == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    return append_registered(record, added, IXO_TENSOR_KIND_WEIGHT);
}

int zun_nn_target_ixo_superdeconv::handle_bias_tensor() {
    return handle_parameter(zun_nn_helper::get_bias_tensor(get_node()), mBiasTensor,
                            "Failed to create ixo bias tensor on node : %s");
}

int zun_nn_target_ixo_superdeconv::handle_pp_tensor() {
    return handle_parameter(zun_nn_helper::get_pp_tensor(get_node()), mPpTensor,
                            "Failed to create ixo pp tensor on node : %s");
}

int zun_nn_target_ixo_superdeconv::handle_parameter(const zun_nn_tensor* tensor, ixo_tensor*& reference,
                                                    const char* failure) {
    // Resets the member behind the reference, mBiasTensor or mPpTensor, before the early return,
    // so an absent tensor leaves it null.
    reference = nullptr;
    if (tensor == nullptr) {
        append_tensor(nullptr, IXO_TENSOR_KIND_WEIGHT);
        return ZUN_NN_SUCCESS;
    }
    int added = ZUN_NN_SUCCESS;
    reference = reuse_or_create(tensor, added);
    // Two failures are told apart: no record at all is logged and gives 5, while a record whose
    // registration was refused stays in the reference, gets no slot and passes its own status on.
    if (reference == nullptr) {
        zun_nn_logging::error(failure, get_node().name());
        return ZUN_NN_ERR_INVALID;
    }
    return append_registered(reference, added, IXO_TENSOR_KIND_WEIGHT);
}

// do_process calls create_fresh_output itself, so a change made here alone does not reach a normal
// run.
int zun_nn_target_ixo_superdeconv::handle_output_tensor() { return create_fresh_output(ZUN_NN_ERR_INVALID); }

int zun_nn_target_ixo_superdeconv::handle_output32_tensor() {
    mOutput32Tensor = nullptr;
    int added = ZUN_NN_SUCCESS;
    // The rule fills `added` through its reference, so the call needs its own statement: inside
    // `rule | added` the order of the two reads would not be fixed.
    const int rule = apply_output32_rule(added);
    return append_registered(mOutput32Tensor, rule | added, IXO_TENSOR_KIND_TEMP);
}

int zun_nn_target_ixo_superdeconv::handle_update_tensor() {
    mUpdateTensor = nullptr;
    const zun_nn_node& node = get_node();
    const zun_nn_tensor* update = node.get_op_tensor(kUpdateOpPort);
    if (update == nullptr) {
        append_tensor(nullptr, IXO_TENSOR_KIND_TEMP);
        return ZUN_NN_SUCCESS;
    }
    // Reached only when the buffer exists; an offloaded node without one has already taken the
    // empty slot above and succeeds.
    if (ixo_nn_helper::is_offloaded(node)) {
        zun_nn_logging::error("Offloaded deconv node should not have update tensor : %s", node.name().c_str());
        return ZUN_NN_ERR_INVALID;
    }
    int added = ZUN_NN_SUCCESS;
    mUpdateTensor = create_and_register(update, added);
    if (mUpdateTensor == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    return append_registered(mUpdateTensor, added, IXO_TENSOR_KIND_TEMP);
}
