/*
 * Builds the layer record of a convolution with one spatial axis and leaves operand records and
 * buffers to the base target. create_conv_layer fills the record, get_ixo_layer hands out its
 * header, and cleanup forgets it before the base cleans up.
 */
#include "lowering/targets/zun_nn_target_ixo_conv1d.h"

#include "ir/nodes/properties/zun_nn_conv_properties.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_status.h"
#include "lowering/targets/ixo_conv_window.h"
#include "lowering/zun_nn_target_info_ixo.h"

namespace {

constexpr int kWeightOpPort = 1;
constexpr int kKernelDim = 2;
// Implementation 5 runs the layer in its own mode, told by a header flag.
constexpr uint32_t kFlaggedImplementation = 5;
constexpr uint32_t kImplementationFlag = 0x4;

}  // namespace

zun_nn_target_ixo_conv1d::zun_nn_target_ixo_conv1d(zun_nn_node& node, zun_nn_compiler_internal& compiler)
    : zun_nn_target_ixo_conv(node, compiler) {}

zun_nn_target_ixo_conv1d::~zun_nn_target_ixo_conv1d() = default;

int zun_nn_target_ixo_conv1d::generate_code(std::ostream& stream) { return write_layer(stream); }

ixo_op_layer_offline* zun_nn_target_ixo_conv1d::get_ixo_layer() const {
    return mLayer1d != nullptr ? &mLayer1d->header : nullptr;
}

// The pointer is cleared before the base cleanup releases the record behind it, so get_ixo_layer
// answers null from then on.
int zun_nn_target_ixo_conv1d::cleanup() {
    mLayer1d = nullptr;
    return zun_nn_target_ixo_conv::cleanup();
}

int zun_nn_target_ixo_conv1d::create_conv_layer() {
    const zun_nn_node& node = get_node();
    const auto* conv = dynamic_cast<const zun_nn_conv_properties*>(node.properties());
    // The size tests come before create_layer, so a refused node makes no record, and they cover
    // the reads of entry 0 below. Only the first pad pair is used.
    if (conv == nullptr || conv->stride().size() != 1 || conv->dilation().size() != 1 ||
        conv->padding().pads.empty()) {
        return ZUN_NN_ERR_INVALID;
    }
    mLayer1d = create_layer<ixo_op_layer_conv1d>();
    if (mLayer1d == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    mLayer1d->kernel = node.get_dim(kWeightOpPort, kKernelDim);
    mLayer1d->stride = conv->stride()[0];
    mLayer1d->dilation = conv->dilation()[0];
    mLayer1d->pad_before = conv->padding().pads[0].first;
    mLayer1d->pad_after = conv->padding().pads[0].second;
    const auto* info = dynamic_cast<const zun_nn_target_info_ixo*>(node.target_info());
    // A node whose target info is absent or of another type counts as not flagged and gets header
    // flags 0.
    const bool flagged = info != nullptr && info->get_implementation() == kFlaggedImplementation;
    const int header = fill_layer_header(mLayer1d->header, IXO_OP_CONV1D, 0, flagged ? kImplementationFlag : 0);
    // An unsupported activation outranks the header's status, which is returned only when this
    // test passes.
    if (ixo_conv_activation_flags(conv->fused_activation(), mLayer1d->activation_flags) != ZUN_NN_SUCCESS) {
        return refuse(IXO_CONV_ACTIVATION_RULE);
    }
    return header;
}
