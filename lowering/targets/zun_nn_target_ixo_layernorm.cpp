/*
 * Lowers a layer normalisation node into one layer record with its tensor records. Processing
 * validates gamma and beta, splits the input shape at the axis into outer and hidden size,
 * collects the tensor records, and then builds the layer with a copy of the post-processing
 * record. A float model stops there; a fixed-point model goes on to overwrite the requantization
 * and fill in the geometry and shift constants. The sizes must be computed and the layer must
 * exist before that last step, which reads the first and writes into the second.
 */
#include "lowering/targets/zun_nn_target_ixo_layernorm.h"

#include <cstdint>
#include <limits>
#include <utility>

#include "ir/nodes/properties/zun_nn_layernorm_properties.h"
#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/ixo_nn_helper.h"
#include "lowering/limits/vorn_limits.h"

namespace {

constexpr int kGammaBits = 16;
constexpr int kBetaBits = 32;
constexpr int kFirstSupportedVersion = 4;
constexpr uint32_t kFloatModel = 0;
constexpr int32_t kUnsupportedHiddenSize = 1;

// The product of shape[from, to) as int32; false when it leaves the int32
// range.
bool dims_product(const zun_nn_tensor_shape& shape, size_t from, size_t to, int32_t& product) {
    // An empty range gives 1, which is how axis 0 yields an outer size of 1. The range is checked
    // after each factor, so {65536, 65536} fails at the second one, and a later dimension of 0
    // would not rescue it.
    int64_t value = 1;
    for (size_t i = from; i < to; ++i) {
        if (__builtin_mul_overflow(value, static_cast<int64_t>(shape[i]), &value) ||
            value > std::numeric_limits<int32_t>::max() || value < std::numeric_limits<int32_t>::min()) {
            return false;
        }
    }
    product = static_cast<int32_t>(value);
    return true;
}

}  // namespace

zun_nn_target_ixo_layernorm::zun_nn_target_ixo_layernorm(zun_nn_node& node, zun_nn_compiler_internal& compiler)
    : zun_nn_target_ixo_supernode_layer(node, compiler) {}

zun_nn_target_ixo_layernorm::~zun_nn_target_ixo_layernorm() = default;

int zun_nn_target_ixo_layernorm::get_ixo_tensors(std::vector<ixo_tensor*>& list, uint32_t kinds) const {
    // The size test must stay first, because the slot accesses after it are valid only once
    // processing has sized the list.
    if (mParameters.size() != PARAMETER_SLOTS ||
        ((kinds & IXO_TENSOR_KIND_INPUT) != 0 && mParameters[DATA_SLOT] == nullptr) ||
        ((kinds & IXO_TENSOR_KIND_OUTPUT) != 0 && mOutputTensor == nullptr)) {
        return ZUN_NN_ERR_INVALID;
    }
    const std::pair<uint32_t, ixo_tensor*> slots[] = {
        {IXO_TENSOR_KIND_INPUT, mParameters[DATA_SLOT]}, {IXO_TENSOR_KIND_WEIGHT, mParameters[GAMMA_SLOT]},
        {IXO_TENSOR_KIND_WEIGHT, mParameters[BETA_SLOT]}, {IXO_TENSOR_KIND_TEMP, mOutput32Tensor},
        {IXO_TENSOR_KIND_OUTPUT, mOutputTensor},
    };
    // Asking for weights appends two entries, gamma and then beta. Those two and the accumulator
    // buffer may be null in the list, as only the data input and the output were checked above.
    for (const auto& slot : slots) {
        if ((kinds & slot.first) != 0) {
            list.push_back(slot.second);
        }
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_target_ixo_layernorm::do_process() {
    const zun_nn_node& node = get_node();
    const zun_nn_tensor* input = input_tensor(0);
    const zun_nn_tensor* gamma = input_tensor(GAMMA_SLOT);
    const zun_nn_tensor* beta = input_tensor(BETA_SLOT);
    const zun_nn_tensor* output = output_tensor(0);
    if (input == nullptr || gamma == nullptr || beta == nullptr || output == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // Both checks run before any record is made, so unsupported parameters or a bad axis leave
    // nothing registered.
    ZUN_RETURN_IF_ERROR(check_parameters(*gamma, *beta));
    ZUN_RETURN_IF_ERROR(compute_sizes(*input));

    // The list must have its size before gamma and beta are added, since add_gamma_beta_tensor
    // refuses an index outside it.
    mParameters.resize(PARAMETER_SLOTS, nullptr);
    // A missing producer record is not reported here; it shows up as an error when get_ixo_tensors
    // is asked for inputs.
    mParameters[DATA_SLOT] = map_tensor(input);
    // The single | evaluates both calls, so beta is still attempted when gamma fails. The combined
    // value is nonzero if either failed, but it may match neither status: 2 and 5 give 7.
    const int parameters = add_gamma_beta_tensor(GAMMA_SLOT, gamma) | add_gamma_beta_tensor(BETA_SLOT, beta);
    ZUN_RETURN_IF_ERROR(parameters);
    // A LAYERNORM without accumulator buffer fails here with 5.
    ZUN_RETURN_IF_ERROR(add_output32_tensor(zun_nn_helper::get_output32_tensor(node)));
    ZUN_RETURN_IF_ERROR(create_output_tensor());
    // Whatever status the layer creation gives, the caller sees it as invalid.
    if (create_supernode_layer() != ZUN_NN_SUCCESS) {
        return ZUN_NN_ERR_INVALID;
    }
    // The version check and the geometry fields belong to fixed point only. A float layer keeps
    // the zeros from its creation in those fields.
    if (model_type() == kFloatModel) {
        return ZUN_NN_SUCCESS;
    }
    return write_fixed_point(*input, *beta, *output);
}

int zun_nn_target_ixo_layernorm::check_parameters(const zun_nn_tensor& gamma, const zun_nn_tensor& beta) const {
    if (!gamma.is_const() || !beta.is_const()) {
        // The message names gamma even when it is beta that is not constant.
        zun_nn_logging::error("Non-constant Layernorm gamma is not supported: %s", gamma.name().c_str());
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    // These width checks apply to float models as well, because do_process calls this method
    // before it looks at the model type.
    if (gamma.quantization().num_bits() != kGammaBits) {
        zun_nn_logging::error("only int16 of gamma is supported: %s", gamma.name().c_str());
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    if (beta.quantization().num_bits() != kBetaBits) {
        zun_nn_logging::error("only int32 of beta is supported: %s", beta.name().c_str());
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_target_ixo_layernorm::compute_sizes(const zun_nn_tensor& input) {
    const zun_nn_node& node = get_node();
    const auto* layernorm = dynamic_cast<const zun_nn_layernorm_properties*>(node.properties());
    if (layernorm == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const zun_nn_tensor_shape& shape = input.shape();
    const int32_t rank = static_cast<int32_t>(shape.size());
    int32_t axis = layernorm->get_axis();
    // For an input of shape {2, 3, 4, 5}, axis -1 becomes 3, giving outer size 24 and hidden size
    // 5; axis 1 gives 2 and 60.
    if (axis < 0) {
        axis += rank;
    }
    // Beyond the rank the sizes would read past the shape.
    if (axis < 0 || axis > rank) {
        zun_nn_logging::error("Invalid layernorm axis %d on node %s", layernorm->get_axis(), node.name().c_str());
        return ZUN_NN_ERR_INVALID;
    }
    const size_t split = static_cast<size_t>(axis);
    if (!dims_product(shape, 0, split, mOuterSize) || !dims_product(shape, split, shape.size(), mHiddenSize)) {
        return ZUN_NN_ERR_INVALID;
    }
    mAxis = axis;
    // The test is on the product, so an input of shape {8, 1} with axis 1 is refused just like an
    // axis equal to the rank.
    if (mHiddenSize == kUnsupportedHiddenSize) {
        zun_nn_logging::error("ERROR: Hidden size of 1 in layernorm is not supported.");
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_target_ixo_layernorm::write_fixed_point(const zun_nn_tensor& input, const zun_nn_tensor& beta,
                                                   const zun_nn_tensor& output) {
    const int version = accelerator_version();
    if (version < kFirstSupportedVersion) {
        zun_nn_logging::error("ERROR: Layernorm is only supported by v4 or later");
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    const int bits = static_cast<int>(input.quantization().num_bits());
    const vorn_limits* limits = vorn_limits::get_vorn_limits(version);
    if (limits == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    uint32_t max_mantissa = 0;
    std::vector<int> shifts;
    limits->get_requant_scale_max(max_mantissa);
    limits->get_requant_shift_allowable(shifts);
    std::pair<uint32_t, int> requant;
    // The factor that takes values from beta's scale to the output's: scales of 0.0001 and 0.05
    // give 0.002. It is then approximated by a mantissa and one of the shifts the accelerator
    // allows.
    const float ratio = beta.quantization().encoding.scale / output.quantization().encoding.scale;
    ZUN_RETURN_IF_ERROR(ixo_nn_helper::approximate_scale(requant, ratio, max_mantissa, shifts, get_node(), output));
    // The mean multiplier divides by the hidden size.
    if (mHiddenSize < 1) {
        return ZUN_NN_ERR_INVALID;
    }
    // The layer is written only after all checks have passed, so an error above leaves its
    // fixed-point fields untouched. This replaces the requantization that came with the copied
    // superlayer record.
    ixo_op_layer_layernorm& layer = *mLayer;
    layer.superlayer.requant_scale = static_cast<uint16_t>(requant.first);
    layer.superlayer.requant_shift = static_cast<uint8_t>(requant.second);
    layer.header.variant = 0;
    layer.outer_size = mOuterSize;
    layer.hidden_size = mHiddenSize;
    const int shift_m = limits->get_layernorm_shift_m(mHiddenSize);
    layer.shift_m = static_cast<uint8_t>(shift_m);
    // Turns the division by the hidden size into a multiply and a shift. With a hidden size of 100
    // and a shift of 20, 1048576 / 100 gives 10485, and multiplying by 10485 and shifting right by
    // 20 is close to dividing by 100. The 64-bit 1 keeps large shifts from overflowing.
    layer.mean_multiplier = static_cast<int16_t>((int64_t{1} << shift_m) / mHiddenSize);
    layer.shift_div = static_cast<uint8_t>(limits->get_layernorm_shift_div(bits));
    layer.shift_gamma = static_cast<uint8_t>(limits->get_layernorm_shift_gamma(bits));
    layer.axis = static_cast<uint8_t>(mAxis);
    return ZUN_NN_SUCCESS;
}

int zun_nn_target_ixo_layernorm::create_supernode_layer() {
    mLayer = create_layer<ixo_op_layer_layernorm>();
    if (mLayer == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    ZUN_RETURN_IF_ERROR(create_superlayer_prop());
    // Copied by value, so the requantization written into the layer later does not change
    // mSuperlayerProp.
    mLayer->superlayer = *mSuperlayerProp;
    return fill_layer_header(mLayer->header, IXO_OP_LAYERNORM);
}

int zun_nn_target_ixo_layernorm::create_output_tensor() {
    const zun_nn_tensor* output = output_tensor(0);
    // do_process has already refused a missing output, so this case matters only when the method
    // is called on its own.
    if (output == nullptr) {
        return ZUN_NN_SUCCESS;
    }
    int added = ZUN_NN_SUCCESS;
    mOutputTensor = create_and_register(output, added);
    if (mOutputTensor == nullptr) {
        zun_nn_logging::error("failed to create layernorm outputTensorHw: %s", get_node().name().c_str());
        return ZUN_NN_ERR_INVALID;
    }
    // A refused output stays usable (the target keeps it).
    return ZUN_NN_SUCCESS;
}

int zun_nn_target_ixo_layernorm::add_output32_tensor(const zun_nn_tensor* tensor) {
    if (tensor == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // Tested before anything is created, so a refused call registers no second buffer record and
    // the one held stays in place.
    if (mOutput32Tensor != nullptr) {
        zun_nn_logging::error("Shared tensor: %s", tensor->name().c_str());
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    int added = ZUN_NN_SUCCESS;
    mOutput32Tensor = create_and_register(tensor, added);
    // Without a record the result is an error even if the status variable still says success.
    return mOutput32Tensor != nullptr ? added : ZUN_NN_ERR_INVALID;
}

int zun_nn_target_ixo_layernorm::add_gamma_beta_tensor(int index, const zun_nn_tensor* tensor) {
    // The negative test comes before the cast, which would turn -1 into a huge index.
    if (tensor == nullptr || index < 0 || static_cast<size_t>(index) >= mParameters.size()) {
        return ZUN_NN_ERR_INVALID;
    }
    int added = ZUN_NN_SUCCESS;
    // The slot is set even when the returned status is a failure, so a record can be present
    // although the call did not succeed.
    mParameters[static_cast<size_t>(index)] = reuse_or_create(tensor, added);
    return added;
}
