/*
 * Does the LSTM lowering that is independent of the number format: it checks sizes and direction,
 * makes the layer record and fills work slots 0 to 6. A derived target calls setup first, because
 * the state shape needs its sizes and direction count, then makes the layer and output records,
 * and finally calls map_lstm_inputs from its own handle_lstm_vanilla. Control comes back to the
 * derived target through check_model_type and the logging hooks.
 */
#include "lowering/targets/zun_nn_target_ixo_lstm_base.h"

#include <string>
#include <vector>

#include "ir/nodes/properties/zun_nn_rnn_properties.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_status.h"
#include "lowering/zun_nn_ixo_translation.h"

namespace {

constexpr int kLstmVariant = 1;
constexpr int kSingle = 1;
constexpr int kBoth = 2;

const zun_nn_target_ixo_recurrent::port_plan kLstmPorts = {13, {1, 2, 3, 4}, {5, 6}};

constexpr const char* kWeightFailure = "Failed to create ixo lstm weight/rweight tensor: %s";
constexpr const char* kBiasFailure = "Failed to create ixo lstm bias/rbias tensor: %s";
constexpr const char* kInitialFailure = "Failed to create ixo lstm initialh/c tensor: %s";

}  // namespace

zun_nn_target_ixo_lstm_base::zun_nn_target_ixo_lstm_base(zun_nn_node& node, zun_nn_compiler_internal& compiler)
    : zun_nn_target_ixo_recurrent(node, compiler, kLstmPorts) {}

zun_nn_target_ixo_lstm_base::~zun_nn_target_ixo_lstm_base() = default;

int zun_nn_target_ixo_lstm_base::create_lstm_layer() {
    const zun_nn_rnn_properties* properties = rnn_properties();
    // Asking for the layer only when the properties exist keeps a node without them from getting a
    // record; both failures then share one test.
    ixo_op_layer_lstm* layer = properties != nullptr ? create_layer<ixo_op_layer_lstm>() : nullptr;
    if (layer == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const int status = zun_nn_ixo_translation::populate_layer(get_node(), layer->header, IXO_OP_LSTM,
                                                              sizeof(ixo_op_layer_lstm), 0, get_index(), 0);
    layer->header.variant = kLstmVariant;
    // The same word is later handed to store_rescaling by the fixed-point target, so the direction
    // is placed into the existing bits instead of overwriting the word. A populate_layer failure
    // is returned only after this, with the record fully written.
    layer->fields = IXO_LSTM_DIRECTION.place(layer->fields, ixo_rnn_direction_code(properties->direction()));
    return status;
}

ixo_tensor* zun_nn_target_ixo_lstm_base::create_lstm_weight_tensorHw(const zun_nn_tensor* tensor) {
    return create_logged(tensor, kWeightFailure);
}

ixo_tensor* zun_nn_target_ixo_lstm_base::create_lstm_vanilla_biasHWTensor(const zun_nn_tensor* tensor) {
    return create_logged(tensor, kBiasFailure);
}

ixo_tensor* zun_nn_target_ixo_lstm_base::create_lstm_initialHWTensor(const zun_nn_tensor* tensor) {
    return create_logged(tensor, kInitialFailure);
}

int zun_nn_target_ixo_lstm_base::setup() {
    const zun_nn_rnn_properties* properties = rnn_properties();
    if (properties == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // The gate count divides the weight rows: 256 rows with 4 gates mean a hidden size of 64.
    ZUN_RETURN_IF_ERROR(read_sizes(LSTM_GATES));
    // Any direction that is not single is recorded as 2, which is the number log_bidirectional
    // prints.
    mDirections = single_direction(*properties) ? kSingle : kBoth;
    if (mDirections != kSingle) {
        log_bidirectional();
        return ZUN_NN_ERR_INVALID;
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_target_ixo_lstm_base::create_output_tensor() { return create_output_records(); }

int zun_nn_target_ixo_lstm_base::map_lstm_inputs(const input_texts& texts) {
    const std::string& name = get_node().name();
    if (input(RNN_INPUT) == nullptr || input(RNN_WEIGHT) == nullptr || input(RNN_RECURRENT) == nullptr) {
        zun_nn_logging::error(texts.missing_inputs, name.c_str());
        return ZUN_NN_ERR_INVALID;
    }
    ZUN_RETURN_IF_ERROR(check_model_type());
    // Resets every slot, so records from an earlier run cannot survive in a slot that this node
    // leaves unconnected.
    mWork.assign(LSTM_WORK_SLOTS, nullptr);
    // Only looked up, never created here: the input's record has to come from the stage that
    // produces the tensor.
    mWork[0] = map_tensor(input(RNN_INPUT));
    if (mWork[0] == nullptr) {
        zun_nn_logging::error(texts.missing_input_record, name.c_str());
        return ZUN_NN_ERR_INVALID;
    }
    if (state_output() == nullptr) {
        // Only the message depends on output 2; a node without a state output fails either way.
        if (output(2) != nullptr) {
            zun_nn_logging::error("output_c only is not supported! lstm node: %s", name.c_str());
        }
        return ZUN_NN_ERR_INVALID;
    }
    // Work slots 1 to 4 hold input ports 1 to 4; the biases are optional.
    for (int port : {RNN_WEIGHT, RNN_RECURRENT, RNN_BIAS, RNN_RECURRENT_BIAS}) {
        const zun_nn_tensor* tensor = input(port);
        // The weights were checked at the top, so only a missing bias gets here.
        if (tensor == nullptr) {
            continue;
        }
        // A reference, so the new record lands in mWork directly. Ports 1 and 2 take the weight
        // creator, 3 and 4 the bias creator; the two differ only in their failure text.
        ixo_tensor*& slot = mWork[static_cast<size_t>(port)];
        slot = port <= RNN_RECURRENT ? create_lstm_weight_tensorHw(tensor) : create_lstm_vanilla_biasHWTensor(tensor);
        if (slot == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
    }
    const std::vector<int> shape = {mDirections, mBatch, mHidden};
    // Kept apart from the returned statuses: a shape that cannot be set on initial_h does not stop
    // initial_c from being mapped, and is reported at the end.
    int shape_status = ZUN_NN_SUCCESS;
    ZUN_RETURN_IF_ERROR(map_state(RNN_INITIAL_H, RNN_INITIAL_H, shape, "Non-constant initial_h not supported: %s",
                                  kInitialFailure, shape_status));
    ZUN_RETURN_IF_ERROR(map_state(RNN_INITIAL_C, RNN_INITIAL_C, shape, "Non-constant initial_c not supported: %s",
                                  kInitialFailure, shape_status));
    return shape_status;
}
