#include "lowering/targets/zun_nn_target_ixo_quantize.h"

#include <cmath>

#include "compiler_interface/zun_nn_compiler_internal.h"
#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_refusal.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"

namespace {

constexpr int kDefaultShift = 20;
constexpr int kSmallestShift = 8;
constexpr int32_t kMantissaLimit = 32767;  // a 16-bit mantissa
constexpr float kToleranceFactor = 20.0f;

// The float 2^shift x ratio rounded half away from zero.
float scaled_ratio(float ratio, int shift) { return std::round(std::ldexp(ratio, shift)); }

// false for a value that is not finite or lies beyond int32: it has no
// mantissa.
bool as_int32(float value, int32_t& result) {
    if (!std::isfinite(value) || value < -2147483648.0f || value >= 2147483648.0f) {
        return false;
    }
    result = static_cast<int32_t>(value);
    return true;
}

// |m / 2^shift - ratio| in double, as float.
float error_at(int32_t mantissa, int shift, float ratio) {
    const double quotient = static_cast<double>(mantissa) / std::ldexp(1.0, shift);
    return static_cast<float>(std::fabs(quotient - static_cast<double>(ratio)));
}

// The first shift from 20 down to 8 whose mantissa fits 16 bits within the
// tolerance; false when none does.
bool smaller_shift(float ratio, float tolerance, int32_t& mantissa, int& shift) {
    for (int s = kDefaultShift; s >= kSmallestShift; --s) {
        int32_t m = 0;
        if (as_int32(scaled_ratio(ratio, s), m) && m <= kMantissaLimit && error_at(m, s, ratio) <= tolerance) {
            mantissa = m;
            shift = s;
            return true;
        }
    }
    return false;
}

bool requantizable(zun_nn_quant_type type) { return type == ZUN_NN_QUANT_TF8 || type == ZUN_NN_QUANT_TF16; }

}  // namespace

zun_nn_target_ixo_quantize::zun_nn_target_ixo_quantize(zun_nn_node& node, zun_nn_compiler_internal& compiler)
    : zun_nn_target_ixo_unary(node, compiler) {}

zun_nn_target_ixo_quantize::~zun_nn_target_ixo_quantize() { cleanup(); }

int zun_nn_target_ixo_quantize::get_ixo_tensors(std::vector<ixo_tensor*>& list, uint32_t kinds) const {
    if (!has_records()) {
        return ZUN_NN_ERR_INVALID;
    }
    return zun_nn_target_ixo_unary::get_ixo_tensors(list, kinds);
}

int zun_nn_target_ixo_quantize::populate_quantize() {
    const zun_nn_tensor* input = input_tensor(0);
    const zun_nn_tensor* output = output_tensor(0);
    if (input == nullptr || output == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const zun_nn_quant& out_quant = output->quantization();
    if (!requantizable(out_quant.type)) {
        // Reached by the float pipeline, which computes some ops in INT32
        // only; the fixed-point pipeline keeps such networks in 8 or 16 bits.
        return refuse(std::string("the requantization layer writes INT8 or INT16 data, and its output ") +
                      output->name() + " is " + zun_nn_refusal::data_type_name(output->get_data_type()) +
                      "; compile the network with layer fusion 1 (key 3), or hand its float inputs over quantized");
    }
    const float ratio = input->quantization().encoding.scale / out_quant.encoding.scale;
    const float scaled = scaled_ratio(ratio, kDefaultShift);
    int32_t mantissa = 0;
    int shift = kDefaultShift;
    bool searched = false;
    if (compiler().get_compiling_option(IXO_CONFIG_LIMIT_Q_SCALE) != 0) {
        // The tolerance is this layer's own, so a layer's bytes do not depend
        // on what was compiled before it.
        const double error20 =
            std::fabs(std::fabs(std::ldexp(static_cast<double>(scaled), -kDefaultShift)) - static_cast<double>(ratio));
        searched = smaller_shift(ratio, kToleranceFactor * static_cast<float>(error20), mantissa, shift);
        if (!searched) {
            zun_nn_logging::warn("Quantization Op: inverse scale too big, not offloaded to npu\n");
        } else if (shift < kDefaultShift) {
            zun_nn_logging::warn("Quantization Op: reduce inverse scale/scale_q to be offloaded to npu\n");
        }
    }
    if (!searched && !as_int32(scaled, mantissa)) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    ixo_quantize_layer* layer = create_layer<ixo_quantize_layer>();
    if (layer == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    // Wraps like the hardware's 32-bit field for the one offset it cannot
    // negate.
    layer->zero = static_cast<int32_t>(0u - static_cast<uint32_t>(out_quant.encoding.offset));
    layer->mantissa = mantissa;
    layer->shift = shift;
    layer->one = 1;
    layer->qmin = static_cast<int32_t>(out_quant.encoding.qmin);
    layer->qmax = static_cast<int32_t>(out_quant.encoding.qmax);
    return fill_layer_header(layer->header, IXO_OP_QUANTIZE);
}

int zun_nn_target_ixo_quantize::do_process() {
    if (input_tensor(0) == nullptr || output_tensor(0) == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    cleanup();
    const int added = map_records(false);
    if (input_record() == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    if (output_record() == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    return added | populate_quantize();
}
