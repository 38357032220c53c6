/*
 * Lowers a single-direction, fixed-point GRU to one layer whose intermediate values pass through
 * the Q20 format. do_process validates the node, derives scale products from the tensors'
 * quantization, maps inputs and work buffers into slots, creates the output and finally fits the
 * rescalings. Layer creation and mapping gather their statuses in one variable by OR, which is
 * tested once the work buffers are mapped. The output scale matters twice, as the grid of the
 * result and as that of the previous hidden state.
 */
#include "lowering/targets/zun_nn_target_ixo_gru.h"

#include <cmath>
#include <vector>

#include "ir/nodes/properties/zun_nn_rnn_properties.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/limits/vorn_limits.h"

namespace {

constexpr uint32_t kFloatModel = 0;
constexpr size_t kInitialHSlot = 5;

// Op ports of the work buffers, in work-slot order from slot 6.
constexpr unsigned kWorkBufferPorts[] = {8, 9, 10};  // output_gx, output_gh, output32
constexpr size_t kFirstBufferSlot = 6;

}  // namespace

zun_nn_target_ixo_gru::zun_nn_target_ixo_gru(zun_nn_node& node, zun_nn_compiler_internal& compiler)
    : zun_nn_target_ixo_gru_base(node, compiler) {}

zun_nn_target_ixo_gru::~zun_nn_target_ixo_gru() = default;

int zun_nn_target_ixo_gru::do_process() {
    const zun_nn_node& node = get_node();
    const zun_nn_rnn_properties* properties = rnn_properties();
    // These checks come first because the scale products below read the input tensors directly.
    if (!has_gru_inputs() || model_type() == kFloatModel || properties == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    if (!properties->linear_before_reset()) {
        zun_nn_logging::error("We do not support fixed point models with linear-after-reset GRU nodes : %s",
                              node.name().c_str());
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    const zun_nn_tensor* out_tensor = state_output();
    if (out_tensor == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const zun_nn_quant_tf& out = out_tensor->quantization().encoding;
    if (!single_direction(*properties)) {
        zun_nn_logging::error("num_direction: %d, bi directional gru should be split before target level!", 2);
        return ZUN_NN_ERR_INVALID;
    }
    ZUN_RETURN_IF_ERROR(read_gru_sizes());
    // A product of two quantized integers has the product of their scales as its own scale: with
    // an input scale of 0.5 and a weight scale of 0.25, one step is worth 0.125.
    const float input_product =
        input(RNN_INPUT)->quantization().encoding.scale * input(RNN_WEIGHT)->quantization().encoding.scale;
    // The recurrent input is the previous hidden state, on the output's grid.
    const float recurrent_product = input(RNN_RECURRENT)->quantization().encoding.scale * out.scale;

    // A failure here does not stop the method at once. The mapping calls below OR their own
    // statuses into the same variable, so a nonzero value says that at least one step failed, not
    // which one.
    int status = create_gru_layer(*properties);
    ZUN_RETURN_IF_ERROR(map_gru_inputs(status));
    if (limits() == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    ZUN_RETURN_IF_ERROR(map_work_buffers(status));
    ZUN_RETURN_IF_ERROR(status);
    ZUN_RETURN_IF_ERROR(create_output_tensor());

    float q = 0.0f;
    ZUN_RETURN_IF_ERROR(q20_output_factor(out.scale, q));
    // Without an initial state there is no record to annotate, but its rescaling is still fitted
    // below.
    if (mWork[kInitialHSlot] != nullptr) {
        // The factor q is the output scale times 2^20. A scale of 2^-10 gives the mantissa 1024,
        // 2^-21 gives 0.5, which roundf takes up to 1, and 2^-22 gives 0.25, which becomes 0.
        const int mantissa = static_cast<int>(std::roundf(q));
        ZUN_RETURN_IF_ERROR(
            set_ixo_tensor_quant(mWork[kInitialHSlot], IXO_RNN_Q20_FRACTION_BITS, mantissa, negated(out.offset)));
    }
    ZUN_RETURN_IF_ERROR(write_rescaling(q, out.scale, input_product, recurrent_product));
    return allocate_if_training();
}

void zun_nn_target_ixo_gru::log_output_failure(int /*port*/) const {
    zun_nn_logging::error("Failed to create ixo gru output: %s", get_node().name().c_str());
}

int zun_nn_target_ixo_gru::map_work_buffers(int& status) {
    const zun_nn_node& node = get_node();
    // Tests all three ports before any slot is filled, so a missing buffer leaves none of them
    // mapped by this call.
    for (unsigned port : kWorkBufferPorts) {
        // Without output32 there is nothing to make its record from.
        if (node.get_op_tensor(port) == nullptr) {
            zun_nn_logging::info("Failed to get intermediate g_x/g_h tensors on gru node %s (id: %d)",
                                 node.name().c_str(), node.id());
            return ZUN_NN_ERR_INVALID;
        }
    }
    size_t slot = kFirstBufferSlot;
    for (unsigned port : kWorkBufferPorts) {
        // Slots follow the order of the port list: port 8 goes to slot 6, port 9 to slot 7 and
        // port 10 to slot 8. Reordering the list would put the buffers into the wrong slots.
        status |= map_intermediate(node.get_op_tensor(port), slot++);
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_target_ixo_gru::write_rescaling(float q, float output_scale, float input_product,
                                           float recurrent_product) {
    ixo_op_layer_gru* layer = layer_as<ixo_op_layer_gru>();
    const vorn_limits* found = limits();
    if (layer == nullptr || found == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    std::vector<scale_fit> fits;
    // Both fitting calls share one vector, with the Q20-to-output factor first and then input,
    // recurrent and initial state. store_rescaling receives them in that order, so the calls and
    // the entries of the list must not be swapped.
    ZUN_RETURN_IF_ERROR(fit_q20_to_output(*found, q, fits));
    const int status = fit_factors(*found, {{Q20_ONE * input_product, kInputProducts},
                                                 {Q20_ONE * recurrent_product, kRecurrentProducts},
                                                 {q, kOutputOntoQ20}}, fits);
    if (status != ZUN_NN_SUCCESS) {
        zun_nn_logging::error(
            "Failed to find proper scale/shift when converting to Q20, node name: %s, bias_scale=%f, rbias_scale=%f, "
            "init_h_scale=%f",
            get_node().name().c_str(), input_product, recurrent_product, output_scale);
        return status;
    }
    // Reached once all four factors have a fit, so a failed approximation leaves the mantissas and
    // fields of the layer untouched by this method.
    store_rescaling(fits, layer->mantissas, IXO_GRU_SHIFTS, IXO_GRU_Q20, IXO_GRU_FIELD_15, layer->fields);
    return ZUN_NN_SUCCESS;
}

void zun_nn_target_ixo_gru::append_temporaries(std::vector<ixo_tensor*>& list) const {
    for (unsigned port : kWorkBufferPorts) {
        // Looks each record up in the mapper instead of reading the work slots, so the list
        // follows the mapper's current state.
        list.push_back(map_tensor(get_node().get_op_tensor(port)));
    }
}
