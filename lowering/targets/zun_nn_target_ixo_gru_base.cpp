/*
 * Builds the parts of an accelerator GRU layer that fixed-point and float lowering have in common.
 * A derived target first reads the sizes from the node, then fills a layer record with them, maps
 * the input, weights, biases and initial state into mWork, and finally makes the outputs and, for
 * training-aware compiles, extra buffers. The sizes must come first: the record copies mHidden and
 * mInputSize, and the initial state's shape uses mBatch and mHidden. Failures come back as status
 * codes, and the derived target decides which of them stop the lowering.
 */
#include "lowering/targets/zun_nn_target_ixo_gru_base.h"

#include <string>
#include <vector>

#include "ir/nodes/properties/zun_nn_rnn_properties.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_refusal.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/zun_nn_ixo_translation.h"

namespace {

constexpr int kGruVariant = 1;
constexpr int kWeightOpPort = 1;
constexpr int kInputSizeDim = 2;
constexpr size_t kOutputsWithState = 2;

const zun_nn_target_ixo_recurrent::port_plan kGruPorts = {9, {1, 3, 2, 4}, {5, -1}};

using ports = zun_nn_target_ixo_recurrent;

// Where a weight or bias input port goes, and what is said when it cannot.
struct parameter_slot {
    int port;
    size_t slot;
    const char* failure;
};
// Rows are handled from top to bottom, but the slots are not in row order: the recurrent weight
// goes to slot 3 before the bias goes to slot 2. When a row fails, the slots of the rows after it
// stay null.
constexpr parameter_slot kParameterSlots[] = {
    {ports::RNN_WEIGHT, 1, "Failed to create weight tensor on ixo node : %s"},
    {ports::RNN_RECURRENT, 3, "Failed to create rweight tensor on ixo node : %s"},
    {ports::RNN_BIAS, 2, "Failed to create bias tensor on ixo node : %s"},
    {ports::RNN_RECURRENT_BIAS, 4, "Failed to create rbias tensor on ixo node : %s"},
};

// The training buffers copy these input ports' shapes, in this order.
constexpr int kTrainingShapes[] = {ports::RNN_WEIGHT, ports::RNN_BIAS, ports::RNN_RECURRENT,
                                   ports::RNN_RECURRENT_BIAS};

}  // namespace

zun_nn_target_ixo_gru_base::zun_nn_target_ixo_gru_base(zun_nn_node& node, zun_nn_compiler_internal& compiler)
    : zun_nn_target_ixo_recurrent(node, compiler, kGruPorts) {}

zun_nn_target_ixo_gru_base::~zun_nn_target_ixo_gru_base() = default;

int zun_nn_target_ixo_gru_base::create_gru_layer(const zun_nn_rnn_properties& properties) {
    // The record's sizes are 16-bit: a wider one is refused, never cut.
    constexpr int kMaxSize = 0xFFFF;
    const auto refuse_wider = [this](const char* name, int size) {
        return zun_nn_refusal::unheld(get_node(), "its GRU record holds sizes up to " + std::to_string(kMaxSize), name,
                                      size);
    };
    // Both sizes are checked before a new record is made. Without the check a hidden size of 65536
    // (0x10000) would be stored as 0 by the 16-bit cast below.
    if (mHidden > kMaxSize) {
        return refuse_wider("hidden size", mHidden);
    }
    if (mInputSize > kMaxSize) {
        return refuse_wider("input size", mInputSize);
    }
    ixo_op_layer_gru* layer = create_layer<ixo_op_layer_gru>();
    if (layer == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // The status is kept instead of returned at once, so the sizes, variant and flags are filled
    // in even when the header fails and a caller may choose to carry on.
    const int status = zun_nn_ixo_translation::populate_layer(get_node(), layer->header, IXO_OP_GRU,
                                                              sizeof(ixo_op_layer_gru), 0, get_index(), 0);
    layer->hidden_size = static_cast<uint16_t>(mHidden);
    layer->input_size = static_cast<uint16_t>(mInputSize);
    // Set after populate_layer so that this value is the one that stands in the header.
    layer->header.variant = kGruVariant;
    layer->flags = static_cast<uint8_t>((properties.linear_before_reset() ? IXO_GRU_FLAG_LINEAR_BEFORE_RESET : 0) |
                                        ixo_gru_direction_flag(properties.direction()));
    return status;
}

int zun_nn_target_ixo_gru_base::create_output_tensor() {
    const int status = create_output_records();
    // Runs whatever the status is. A list {out, null} becomes {out}; a list with one entry, or one
    // whose second entry is a real record, stays as it is.
    if (mOutputs.size() == kOutputsWithState && mOutputs[1] == nullptr) {
        mOutputs.resize(1);
    }
    return status;
}

int zun_nn_target_ixo_gru_base::allocate_temp_buffer() {
    const zun_nn_tensor* out = output(0);
    if (out == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // All four ports are checked before the first buffer is made, so an unconnected one leaves no
    // partial set behind. The biases are optional in map_gru_inputs but required here, because
    // each buffer takes its shape from its port.
    for (int port : kTrainingShapes) {
        if (input(port) == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
    }
    for (int port : kTrainingShapes) {
        ixo_tensor* buffer = keep_temporary(create_training_buffer(*out, input(port)->shape()));
        if (buffer == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        // Buffers made before a later one fails stay in this list.
        mExtra.push_back(buffer);
    }
    return ZUN_NN_SUCCESS;
}

bool zun_nn_target_ixo_gru_base::has_gru_inputs() const {
    return input(RNN_INPUT) != nullptr && input(RNN_WEIGHT) != nullptr && input(RNN_RECURRENT) != nullptr;
}

int zun_nn_target_ixo_gru_base::read_gru_sizes() {
    ZUN_RETURN_IF_ERROR(read_sizes(GRU_GATES));
    mInputSize = get_node().get_dim(kWeightOpPort, kInputSizeDim);
    // Only a negative dimension counts as not found; a size of 0 passes.
    if (mInputSize < 0) {
        zun_nn_logging::error("Failed to get recurrent dimensions on node %s (id: %d)", get_node().name().c_str(),
                              get_node().id());
        return ZUN_NN_ERR_INVALID;
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_target_ixo_gru_base::map_gru_inputs(int& shape_status) {
    const char* name = get_node().name().c_str();
    // Resets all slots to null, so a repeated run cannot keep pointers from the one before.
    mWork.assign(GRU_WORK_SLOTS, nullptr);
    // The input's record is looked up, not created, so the layer that produces the input must have
    // been processed already.
    mWork[0] = map_tensor(input(RNN_INPUT));
    if (mWork[0] == nullptr) {
        zun_nn_logging::error("Failed to create input tensor on ixo node : %s", name);
        return ZUN_NN_ERR_INVALID;
    }
    for (const parameter_slot& row : kParameterSlots) {
        const zun_nn_tensor* tensor = input(row.port);
        // An unconnected port is no error here: its slot simply stays null. The two weights are
        // checked beforehand by has_gru_inputs, so in practice this concerns the biases.
        if (tensor == nullptr) {
            continue;
        }
        mWork[row.slot] = create_logged(tensor, row.failure);
        if (mWork[row.slot] == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
    }
    // With batch 4 and hidden size 128 the state gets the shape {1, 4, 128}. A failure to set that
    // shape goes into shape_status and not into the return value, so the caller can treat it
    // separately.
    return map_state(RNN_INITIAL_H, RNN_INITIAL_H, {1, mBatch, mHidden}, "Non-constant initial_h not supported: %s",
                     "Failed to create initial_h tensor on ixo node : %s", shape_status);
}

int zun_nn_target_ixo_gru_base::allocate_if_training() {
    return training_aware() ? allocate_temp_buffer() : ZUN_NN_SUCCESS;
}
