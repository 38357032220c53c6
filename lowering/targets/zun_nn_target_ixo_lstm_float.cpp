/*
 * Lowers an LSTM node of a model that is not fixed-point, following the same steps as the
 * fixed-point target but without any rescaling. Once the shared code has filled slots 0 to 6, it
 * creates its own cell and gate buffers in mWork, and append_temporaries later lists them from
 * there.
 */
#include "lowering/targets/zun_nn_target_ixo_lstm_float.h"

#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_status.h"

namespace {

constexpr uint32_t kFixedPointModel = 1;
constexpr uint32_t kCellFlags = IXO_TENSOR_FLAG_BUFFER | IXO_TENSOR_FLAG_PERSISTENT;  // 0x84
constexpr uint32_t kGateFlags = IXO_TENSOR_FLAG_BUFFER;
constexpr size_t kCellSlot = 8;
constexpr size_t kFirstGateSlot = 9;
constexpr size_t kGateBuffers = 2;
constexpr size_t kFirstTemporarySlot = 7;

const zun_nn_target_ixo_lstm_base::input_texts kTexts = {
    "failed to get lstm inputs: %s",
    "Failed to get lstm input hw tensor: %s",
};

}  // namespace

zun_nn_target_ixo_lstm_float::zun_nn_target_ixo_lstm_float(zun_nn_node& node, zun_nn_compiler_internal& compiler)
    : zun_nn_target_ixo_lstm_base(node, compiler) {}

zun_nn_target_ixo_lstm_float::~zun_nn_target_ixo_lstm_float() = default;

int zun_nn_target_ixo_lstm_float::do_process() {
    ZUN_RETURN_IF_ERROR(setup());
    ZUN_RETURN_IF_ERROR(create_lstm_layer());
    ZUN_RETURN_IF_ERROR(create_output_tensor());
    return handle_lstm_vanilla();
}

int zun_nn_target_ixo_lstm_float::check_model_type() const {
    // Refuses just this one value; every other model type is accepted.
    if (model_type() == kFixedPointModel) {
        zun_nn_logging::error("Legacy LSTM implementation should not be used for fixed point");
        return ZUN_NN_ERR_INVALID;
    }
    return ZUN_NN_SUCCESS;
}

void zun_nn_target_ixo_lstm_float::log_bidirectional() const {
    zun_nn_logging::error("num_direction: %d, bi directional lstm should be splitted before target level!\n",
                          mDirections);
}

void zun_nn_target_ixo_lstm_float::log_output_failure(int /*port*/) const {
    zun_nn_logging::error("Failed to create ixo lstm output tensor on node : %s", get_node().name().c_str());
}

int zun_nn_target_ixo_lstm_float::handle_lstm_vanilla() {
    ZUN_RETURN_IF_ERROR(map_lstm_inputs(kTexts));
    // Tested before the first buffer is made, so a compile without limits creates none.
    if (limits() == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // With batch 2 and hidden size 64 the cell is {1, 2, 64} and each gate buffer is {2, 256},
    // four gates side by side.
    mWork[kCellSlot] = create_work_buffer(kCellFlags, IXO_DT_FLOAT32, {1, mBatch, mHidden});
    bool made = mWork[kCellSlot] != nullptr;
    for (size_t i = 0; i < kGateBuffers; ++i) {
        mWork[kFirstGateSlot + i] = create_work_buffer(kGateFlags, IXO_DT_FLOAT32, {mBatch, LSTM_GATES * mHidden});
        // A failure does not end the loop: the remaining buffer is still tried, and the single
        // status comes after it.
        made = made && mWork[kFirstGateSlot + i] != nullptr;
    }
    return made ? ZUN_NN_SUCCESS : ZUN_NN_ERR_INVALID;
}

void zun_nn_target_ixo_lstm_float::append_temporaries(std::vector<ixo_tensor*>& list) const {
    // After map_lstm_inputs has sized mWork to 13 slots, this adds six entries: null, the cell,
    // the two gate buffers and two nulls.
    list.insert(list.end(), mWork.begin() + kFirstTemporarySlot, mWork.end());
}
