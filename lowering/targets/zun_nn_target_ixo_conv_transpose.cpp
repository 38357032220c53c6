/*
 * Turns a transposed convolution node into a 104-byte layer record, records for its operands and a
 * temporary accumulator buffer. do_process drives the work: it checks the output padding, drops
 * the state of an earlier run, builds the layer, then makes the weight and bias records, and last
 * the accumulator and the output record. The property lists may describe one or more spatial axes,
 * while the layer holds fixed triples, so the lists are aligned at their ends and filled with
 * neutral values in front. generate_code, get_ixo_layer and get_ixo_tensors only read what
 * do_process left in the members and the mapper.
 */
#include "lowering/targets/zun_nn_target_ixo_conv_transpose.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "compiler_interface/zun_nn_compiler_internal.h"
#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/nodes/properties/zun_nn_deconv_properties.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_refusal.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/targets/ixo_conv_window.h"
#include "lowering/capability/ixo_nn_op_capability.h"
#include "lowering/zun_nn_ixo_translation.h"

namespace {

// Input ports of the operands.
constexpr int kInputPort = 0;
constexpr int kWeightPort = 1;
constexpr int kBiasPort = 2;

using translation = zun_nn_ixo_translation;

constexpr uint32_t kFixedPointModel = 1;
constexpr size_t kOutputPaddingEntries = 2;
constexpr int kTriple = 3;
constexpr uint32_t kLow16 = 0xFFFF;

const zun_nn_deconv_properties* deconv_record(const zun_nn_node& node) {
    return dynamic_cast<const zun_nn_deconv_properties*>(node.properties());
}

// The (depth, height, width) triple of a per-dimension list for n spatial
// dimensions: entries n-3, n-2 and n-1, `fallback` for a position before the
// list's start.
template <class Read>
zun_nn_tensor_shape last_three(int64_t n, int fallback, Read read) {
    zun_nn_tensor_shape triple;
    // The index is signed so that a short list gives a negative position instead of wrapping.
    // Strides {2, 3} with fallback 1 have n = 2 and visit -1, 0 and 1, giving {1, 2, 3}; a single
    // stride {2} gives {1, 1, 2}. With n = 4 entry 0 is left out.
    for (int64_t back = kTriple; back >= 1; --back) {
        const int64_t i = n - back;
        triple.push_back(i < 0 ? fallback : read(static_cast<size_t>(i)));
    }
    return triple;
}

// Kernel height and width: the weight's first n + 2 dimensions without the
// positions the input's logical dimensions 0 and 1 take; height 1 when only
// one is left.
zun_nn_tensor_shape kernel_triple(const zun_nn_node& node, const zun_nn_tensor_shape& weight, size_t n) {
    // With n = 2, a weight of {8, 5, 3, 16} and skipped positions 0 and 3, {5, 3} is left and the
    // result is {1, 5, 3}. With n = 1, {8, 3, 16} and positions 0 and 2 skipped, only {3} is left
    // and the result is {1, 1, 3}.
    const int skip_a = node.get_dim_index(0, 0);
    const int skip_b = node.get_dim_index(0, 1);
    zun_nn_tensor_shape left;
    for (size_t i = 0; i < n + 2; ++i) {
        if (static_cast<int64_t>(i) != skip_a && static_cast<int64_t>(i) != skip_b) {
            left.push_back(weight[i]);
        }
    }
    // The caller guarantees n of at least 1 and a weight rank of at least n + 2. At least three
    // positions are therefore visited and at most two skipped, so the list is not empty here.
    const int width = left.back();
    const int height = left.size() > 1 ? left[left.size() - 2] : 1;
    return {1, height, width};
}

}  // namespace

zun_nn_target_ixo_conv_transpose::zun_nn_target_ixo_conv_transpose(zun_nn_node& node,
                                                                   zun_nn_compiler_internal& compiler)
    : zun_nn_target_ixo(node, compiler) {}

zun_nn_target_ixo_conv_transpose::~zun_nn_target_ixo_conv_transpose() = default;

bool zun_nn_target_ixo_conv_transpose::can_generate_code() const { return true; }

int zun_nn_target_ixo_conv_transpose::generate_code(std::ostream& stream) { return write_layer(stream); }

// Null until populate_conv_transpose has made the layer, and again after cleanup.
ixo_op_layer_offline* zun_nn_target_ixo_conv_transpose::get_ixo_layer() const {
    return mLayer != nullptr ? &mLayer->header : nullptr;
}

int zun_nn_target_ixo_conv_transpose::get_mem_size(uint32_t& first, uint32_t& second) const {
    first = 0;
    second = 0;
    return ZUN_NN_SUCCESS;
}

int zun_nn_target_ixo_conv_transpose::cleanup() {
    // The base cleanup goes first because it owns the layer and the kept temporary; the members
    // cleared below are plain references that would otherwise dangle.
    zun_nn_target_ixo::cleanup();
    mOutputTensor = nullptr;
    mWeightTensor = nullptr;
    mBiasTensor = nullptr;
    mAccumulatorTensor = nullptr;
    mLayer = nullptr;
    return ZUN_NN_SUCCESS;
}

int zun_nn_target_ixo_conv_transpose::get_ixo_tensors(std::vector<ixo_tensor*>& list, uint32_t kinds) const {
    ZUN_RETURN_IF_ERROR(append_record(list, kinds, IXO_TENSOR_KIND_INPUT, mInputTensor));
    if ((kinds & IXO_TENSOR_KIND_WEIGHT) != 0) {
        const zun_nn_tensor* weight = input_tensor(kWeightPort);
        if (weight == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        // Weight and bias are looked up in the mapper on every call, not taken from mWeightTensor
        // and mBiasTensor. Both slots are pushed without a null test, which keeps the bias second
        // even when a record is absent.
        list.push_back(map_tensor(weight));
        list.push_back(map_tensor(input_tensor(kBiasPort)));
    }
    ZUN_RETURN_IF_ERROR(append_record(list, kinds, IXO_TENSOR_KIND_TEMP, mAccumulatorTensor));
    return append_record(list, kinds, IXO_TENSOR_KIND_OUTPUT, mOutputTensor);
}

int zun_nn_target_ixo_conv_transpose::check_output_padding() const {
    // Dereferenced without a test: do_process calls this only after it has found the deconvolution
    // properties.
    const zun_nn_deconv_properties& deconv = *deconv_record(get_node());
    const std::vector<int>& padding = deconv.output_padding();
    const std::vector<int>& stride = deconv.stride();
    for (size_t i = 0; i < padding.size(); ++i) {
        // A dimension without stride moves by 1.
        const int step = i < stride.size() ? stride[i] : 1;
        // With a stride of 2, output paddings 0 and 1 pass and 2 is refused. An entry beyond the
        // stride list is measured against 1, so there 1 is already too much.
        if (padding[i] >= step) {
            return refuse_output_padding(get_node(), padding[i]);
        }
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_target_ixo_conv_transpose::do_process() {
    const zun_nn_node& node = get_node();
    const zun_nn_tensor* input = input_tensor(kInputPort);
    const zun_nn_tensor* bias = input_tensor(kBiasPort);
    const zun_nn_tensor* output = output_tensor(0);
    // The bias is required here, although handle_bias_tensor accepts its absence, because its
    // element count sizes the accumulator.
    if (input == nullptr || bias == nullptr || output == nullptr || deconv_record(node) == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    ZUN_RETURN_IF_ERROR(check_output_padding());
    // Must come before populate_conv_transpose, since it would discard the layer made there. A
    // node refused by the output padding check returns before this point and keeps its earlier
    // state.
    cleanup();
    ZUN_RETURN_IF_ERROR(populate_conv_transpose());
    // Decides the accumulator's data type further down, so it has to be read before that buffer is
    // made.
    mFixedPoint = compiler().get_compiling_option(IXO_TARGET_MODEL_TYPE) == kFixedPointModel;
    mInputTensor = map_tensor(input);

    // The bitwise OR does not short-circuit: both records are attempted even if one fails, and
    // their statuses are merged. On any failure the cleanup also removes the layer that was
    // already built.
    const int operands = handle_weight_tensor() | handle_bias_tensor();
    if (operands != ZUN_NN_SUCCESS) {
        cleanup();
        return operands;
    }

    const int version = static_cast<int>(compiler().get_compiling_option(IXO_CONFIG_VORN_VERSION));
    const int alignment = static_cast<int>(ixo_nn_op_capability::get_required_alignment(version));
    const uint32_t elements = bias->num_elements();
    // The buffer's dimension is a signed int, so a count above INT32_MAX would turn negative in
    // the cast. In that case the accumulator stays null and the test below returns
    // ZUN_NN_ERR_INVALID.
    if (elements <= static_cast<uint32_t>(INT32_MAX)) {
        mAccumulatorTensor =
            keep_temporary(create_ixo_tensor_empty(IXO_TENSOR_FLAG_BUFFER, mFixedPoint ? IXO_DT_INT32 : IXO_DT_FLOAT32,
                                                   {static_cast<int>(elements)}, alignment, IXO_DIMS_FORM_PLAIN));
    }

    // The status is held back until the records are tested, so a missing record is reported as
    // ZUN_NN_ERR_INVALID whatever the registration returned.
    const int registration = add_new_record(output, nullptr, mOutputTensor);
    if (mInputTensor == nullptr || mAccumulatorTensor == nullptr || mOutputTensor == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    return registration;
}

int zun_nn_target_ixo_conv_transpose::populate_conv_transpose() {
    const zun_nn_node& node = get_node();
    const zun_nn_deconv_properties* deconv = deconv_record(node);
    const zun_nn_tensor* weight = input_tensor(kWeightPort);
    // Refusing an empty stride list ensures n is at least 1, which kernel_triple needs.
    if (deconv == nullptr || deconv->stride().empty() || weight == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const std::vector<int>& stride = deconv->stride();
    const std::vector<int>& dilation = deconv->dilation();
    const auto& pads = deconv->padding().pads;
    const std::vector<int>& output_padding = deconv->output_padding();
    // The stride list sets the number of spatial axes, and every other list is measured against
    // it. Longer dilation and pad lists are accepted, but entries from position n on are not read.
    const size_t n = stride.size();
    // "(<have> against <need>)".
    const auto against = [](size_t have, size_t need) {
        return "(" + std::to_string(have) + " against " + std::to_string(need) + ")";
    };
    if (dilation.size() < n) {
        return zun_nn_refusal::invalid(node, "its dilation has fewer entries than its strides " +
                                                 against(dilation.size(), n) + ": give one per spatial axis");
    }
    if (pads.size() < n) {
        return zun_nn_refusal::invalid(node, "its padding has fewer pairs than its strides " +
                                                 against(pads.size(), n) +
                                                 ": give one pair (before, after) per spatial axis");
    }
    // One spatial axis has one output padding, the width's; more take the
    // height's and the width's.
    const size_t output_padding_entries = std::min(n, kOutputPaddingEntries);
    // An empty list is allowed and means no output padding. Otherwise one axis needs one entry and
    // two or more axes need two, as min(3, 2) = 2 shows for three.
    if (!output_padding.empty() && output_padding.size() < output_padding_entries) {
        return zun_nn_refusal::invalid(node, "its output padding has fewer entries than its strides " +
                                                 against(output_padding.size(), output_padding_entries) +
                                                 ": give one per spatial axis");
    }
    // kernel_triple reads weight positions 0 to n + 1, so two axes need rank 4.
    if (weight->shape().size() < n + 2) {
        return zun_nn_refusal::invalid(node, "its weight has fewer dimensions than its strides need " +
                                                 against(weight->shape().size(), n + 2) +
                                                 ": give it two more than the spatial axes");
    }
    const int64_t count = static_cast<int64_t>(n);
    // The fallbacks are the values that leave an axis unchanged: 1 for stride and dilation, 0 for
    // pads. With two axes the depth position takes them.
    const zun_nn_tensor_shape stride3 = last_three(count, 1, [&](size_t i) { return stride[i]; });
    const zun_nn_tensor_shape dilation3 = last_three(count, 1, [&](size_t i) { return dilation[i]; });
    const zun_nn_tensor_shape before3 = last_three(count, 0, [&](size_t i) { return pads[i].first; });
    const zun_nn_tensor_shape after3 = last_three(count, 0, [&](size_t i) { return pads[i].second; });
    // The entry count picks the form: {1} becomes {0, 0, 1}, a width, while {1, 0} becomes {0, 1,
    // 0}, a height and a width.
    const zun_nn_tensor_shape output_padding3 =
        output_padding.empty()       ? zun_nn_tensor_shape{0, 0, 0}
        : output_padding.size() == 1 ? zun_nn_tensor_shape{0, 0, output_padding[0]}
                                     : zun_nn_tensor_shape{0, output_padding[0], output_padding[1]};

    // Created only after every list has been checked, so malformed properties leave no layer
    // behind.
    mLayer = create_layer<ixo_op_layer_conv_transpose>();
    if (mLayer == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const int header = fill_layer_header(mLayer->header, IXO_OP_DECONV);
    // A refused activation returns before the window fields are written, and mLayer stays set.
    if (ixo_conv_activation_flags(deconv->fused_activation(), mLayer->activation_flags) != ZUN_NN_SUCCESS) {
        return refuse(IXO_CONV_ACTIVATION_RULE);
    }
    mLayer->spatial_dims = static_cast<uint16_t>(n & kLow16);
    mLayer->group = 1;
    // Every triple is written even if an earlier write fails, because the OR evaluates all its
    // operands; any nonzero status shows in the result.
    return header | translation::convert_to_ixo_shape(mLayer->kernel, kTriple, kernel_triple(node, weight->shape(), n)) |
           translation::convert_to_ixo_shape(mLayer->stride, kTriple, stride3) |
           translation::convert_to_ixo_shape(mLayer->dilation, kTriple, dilation3) |
           translation::convert_to_ixo_shape(mLayer->pad_before, kTriple, before3) |
           translation::convert_to_ixo_shape(mLayer->pad_after, kTriple, after3) |
           translation::convert_to_ixo_shape(mLayer->output_padding, kTriple, output_padding3);
}

int zun_nn_target_ixo_conv_transpose::handle_weight_tensor() {
    const zun_nn_node& node = get_node();
    const zun_nn_tensor* weight = input_tensor(kWeightPort);
    if (weight == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // Unlike the bias, a missing weight is an error, and a missing record is logged with the
    // node's name.
    mWeightTensor = create_hw_tensor(weight);
    if (mWeightTensor == nullptr) {
        zun_nn_logging::error("Could not create ixo weight tensor : %s", node.name().c_str());
        return ZUN_NN_ERR_INVALID;
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_target_ixo_conv_transpose::handle_bias_tensor() {
    const zun_nn_node& node = get_node();
    const zun_nn_tensor* bias = input_tensor(kBiasPort);
    if (bias == nullptr) {
        return ZUN_NN_SUCCESS;
    }
    mBiasTensor = create_hw_tensor(bias);
    if (mBiasTensor == nullptr) {
        zun_nn_logging::error("Failed to create ixo bias tensor: %s", node.name().c_str());
        return ZUN_NN_ERR_INVALID;
    }
    return ZUN_NN_SUCCESS;
}
