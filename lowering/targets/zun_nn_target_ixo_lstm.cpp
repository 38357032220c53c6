/*
 * Lowers a fixed-point LSTM node into one accelerator layer whose arithmetic passes through an
 * internal Q20 format. The layer and output records are made first, because handle_lstm_vanilla
 * then maps the operands and work buffers into mWork, reads the output's encoding and puts Q20
 * encodings on the states. It ends in write_rescaling, which fits three factors and stores them in
 * the layer record.
 */
#include "lowering/targets/zun_nn_target_ixo_lstm.h"

#include <cmath>

#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/limits/vorn_limits.h"

namespace {

constexpr uint32_t kFixedPointModel = 1;

// Op ports of the work buffers, and their work slots.
constexpr unsigned kOutputWPort = 11;
constexpr unsigned kOutputRPort = 12;
constexpr unsigned kCellPort = 13;
constexpr unsigned kOutput32Port = 14;
// Slots do not follow port order: the cell is port 13 but slot 8, while output_w is port 11 and
// slot 9. A slot therefore cannot be computed from its port by a fixed offset.
constexpr size_t kCellSlot = 8;
constexpr size_t kOutputWSlot = 9;
constexpr size_t kOutputRSlot = 10;
constexpr size_t kOutput32Slot = 11;
// These must name the slots that map_lstm_inputs fills for the two initial states. Both states are
// optional, so a null slot here means the state is not connected.
constexpr size_t kInitialHSlot = 5;
constexpr size_t kInitialCSlot = 6;

const zun_nn_target_ixo_lstm_base::input_texts kTexts = {
    "Failed to get lstm inputs: %s",
    "Failed to get lstm input ixo tensor: %s",
};

}  // namespace

zun_nn_target_ixo_lstm::zun_nn_target_ixo_lstm(zun_nn_node& node, zun_nn_compiler_internal& compiler)
    : zun_nn_target_ixo_lstm_base(node, compiler) {}

zun_nn_target_ixo_lstm::~zun_nn_target_ixo_lstm() = default;

int zun_nn_target_ixo_lstm::do_process() {
    ZUN_RETURN_IF_ERROR(setup());
    ZUN_RETURN_IF_ERROR(create_lstm_layer());
    ZUN_RETURN_IF_ERROR(create_output_tensor());
    return handle_lstm_vanilla();
}

// Reached from map_lstm_inputs, so the layer and output records already exist when a model of
// another type is turned away.
int zun_nn_target_ixo_lstm::check_model_type() const {
    if (model_type() != kFixedPointModel) {
        zun_nn_logging::info("Float model using fixed path LSTM");
        return ZUN_NN_ERR_INVALID;
    }
    return ZUN_NN_SUCCESS;
}

void zun_nn_target_ixo_lstm::log_bidirectional() const {
    zun_nn_logging::error(
        "num_direction: %d, bidirectional lstm should be split before sw tensor insertion (node %s id: %d)!\n",
        mDirections, get_node().name().c_str(), get_node().id());
}

void zun_nn_target_ixo_lstm::log_output_failure(int port) const {
    zun_nn_logging::error("failed to create lstm outputTensorHw: %s, output index: %d", get_node().name().c_str(),
                          port);
}

int zun_nn_target_ixo_lstm::handle_lstm_vanilla() {
    // Has to come first: it rejects a node without input, weights or state output, and the lines
    // below dereference those tensors without checking them again.
    ZUN_RETURN_IF_ERROR(map_lstm_inputs(kTexts));
    const float input_product =
        input(RNN_INPUT)->quantization().encoding.scale * input(RNN_WEIGHT)->quantization().encoding.scale;
    const float recurrent_scale = input(RNN_RECURRENT)->quantization().encoding.scale;
    const zun_nn_quant_tf& out = state_output()->quantization().encoding;
    if (limits() == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // Collects mapper and quantization statuses by OR. The macro on the next call returns only for
    // missing ports, so a refused mapping shows up later, at the test of status.
    int status = ZUN_NN_SUCCESS;
    ZUN_RETURN_IF_ERROR(map_work_buffers(status));

    float q = 0.0f;
    ZUN_RETURN_IF_ERROR(q20_output_factor(out.scale, q));
    // The output scale expressed in Q20 steps, rounded to an integer. A scale of 0.00005 gives q
    // of about 52.43 and m0 = 52; 2^-21 gives 0.5, which roundf takes to 1, and anything smaller
    // becomes 0 and is refused below.
    const int m0 = static_cast<int>(std::roundf(q));
    if (m0 == 0) {
        zun_nn_logging::error(
            "LSTM output quantization scale too small, output_scaleshould bigger"
            "                               "  // 31 blanks
            "than 1/power(2,20), check quantization specified in json : %s",
            get_node().name().c_str());
        return ZUN_NN_ERR_INVALID;
    }
    // The initial hidden state is read on the output's grid, in Q20 terms;
    // the cell states are plain Q20.
    if (mWork[kInitialHSlot] != nullptr) {
        // One step of the output grid is about m0 steps of Q20, so m0 goes in as the multiplier,
        // together with the output's offset with its sign turned.
        status |= set_ixo_tensor_quant(mWork[kInitialHSlot], IXO_RNN_Q20_FRACTION_BITS, m0, negated(out.offset));
    }
    if (mWork[kInitialCSlot] != nullptr) {
        status |= set_ixo_tensor_quant(mWork[kInitialCSlot], IXO_RNN_Q20_FRACTION_BITS, 1, 0);
    }
    status |= set_ixo_tensor_quant(mWork[kCellSlot], IXO_RNN_Q20_FRACTION_BITS, 1, 0);
    if (status != ZUN_NN_SUCCESS) {
        return status;
    }
    // The recurrent input is the previous hidden state, on the output's grid.
    return write_rescaling(q, input_product, recurrent_scale * out.scale);
}

// Reports in two ways: the return value says whether the required ports are connected, while the
// mapper's results are only ORed into status. The caller has to look at both.
int zun_nn_target_ixo_lstm::map_work_buffers(int& status) {
    const zun_nn_node& node = get_node();
    const zun_nn_tensor* cell = node.get_op_tensor(kCellPort);
    const zun_nn_tensor* output_w = node.get_op_tensor(kOutputWPort);
    const zun_nn_tensor* output_r = node.get_op_tensor(kOutputRPort);
    if (cell == nullptr || output_w == nullptr || output_r == nullptr) {
        zun_nn_logging::info("Missing cell/output_w/output_r on node %s (id: %d)", node.name().c_str(), node.id());
        return ZUN_NN_ERR_INVALID;
    }
    status |= map_intermediate(cell, kCellSlot);
    status |= map_intermediate(output_w, kOutputWSlot);
    status |= map_intermediate(output_r, kOutputRSlot);
    const zun_nn_tensor* output32 = node.get_op_tensor(kOutput32Port);
    // Without this optional port, slot 11 keeps the null that map_lstm_inputs put there.
    if (output32 != nullptr) {
        status |= map_intermediate(output32, kOutput32Slot);
    }
    return ZUN_NN_SUCCESS;
}

// Takes q unrounded, unlike m0, so the fitted factor does not inherit the rounding error of the
// integer multiplier. The layer must already have been made by create_lstm_layer.
int zun_nn_target_ixo_lstm::write_rescaling(float q, float input_product, float recurrent_product) {
    ixo_op_layer_lstm* layer = layer_as<ixo_op_layer_lstm>();
    const vorn_limits* found = limits();
    if (layer == nullptr || found == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    std::vector<scale_fit> fits;
    ZUN_RETURN_IF_ERROR(fit_q20_to_output(*found, q, fits));
    // Multiplying by Q20_ONE turns a product of real scales into Q20 steps per integer unit: input
    // scale 0.5 and weight scale 0.25 give 0.125, or 131072 steps. These fits follow the
    // Q20-to-output fit already in the list.
    const int status = fit_factors(*found, {{Q20_ONE * input_product, kInputProducts},
                                                 {Q20_ONE * recurrent_product, kRecurrentProducts}}, fits);
    if (status != ZUN_NN_SUCCESS) {
        zun_nn_logging::error(
            "Failed to find proper scale/shift when converting to Q20, node name: %s, bias_scale=%f, rbias_scale=%f",
            get_node().name().c_str(), input_product, recurrent_product);
        return status;
    }
    store_rescaling(fits, layer->mantissas, IXO_LSTM_SHIFTS, IXO_LSTM_Q20, IXO_LSTM_FIELD_15, layer->fields);
    return ZUN_NN_SUCCESS;
}

// The ports are visited in the order of work slots 8 to 11, and the nulls at both ends stand for
// slots 7 and 12. The list thus keeps its six positions.
void zun_nn_target_ixo_lstm::append_temporaries(std::vector<ixo_tensor*>& list) const {
    const zun_nn_node& node = get_node();
    list.push_back(nullptr);
    for (unsigned port : {kCellPort, kOutputWPort, kOutputRPort, kOutput32Port}) {
        list.push_back(map_tensor(node.get_op_tensor(port)));
    }
    list.push_back(nullptr);
}
