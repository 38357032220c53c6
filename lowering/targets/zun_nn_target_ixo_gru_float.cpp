/*
 * Lowers a single-direction GRU node of a float model. It first rejects nodes it cannot handle,
 * then uses the shared GRU steps to read the sizes, fill the layer record and map the inputs, and
 * adds two gate work buffers of its own before making the outputs. The gate buffers need mBatch
 * and mHidden from the size step and the nine work slots that input mapping sets up, so that order
 * must be kept.
 */
#include "lowering/targets/zun_nn_target_ixo_gru_float.h"

#include "ir/nodes/properties/zun_nn_rnn_properties.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_status.h"

namespace {

constexpr uint32_t kFloatModel = 0;
constexpr uint32_t kGateFlags = IXO_TENSOR_FLAG_BUFFER;
constexpr size_t kFirstGateSlot = 6;
constexpr size_t kGateBuffers = 2;

}  // namespace

zun_nn_target_ixo_gru_float::zun_nn_target_ixo_gru_float(zun_nn_node& node, zun_nn_compiler_internal& compiler)
    : zun_nn_target_ixo_gru_base(node, compiler) {}

zun_nn_target_ixo_gru_float::~zun_nn_target_ixo_gru_float() = default;

int zun_nn_target_ixo_gru_float::do_process() {
    if (!has_gru_inputs()) {
        return ZUN_NN_ERR_INVALID;
    }
    if (model_type() != kFloatModel) {
        zun_nn_logging::info("Floating target called for fixed point node");
        return ZUN_NN_ERR_INVALID;
    }
    // Everything up to the direction check only looks at the node, so a refused node leaves the
    // work list unchanged.
    const zun_nn_rnn_properties* properties = rnn_properties();
    if (properties == nullptr || state_output() == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    if (!single_direction(*properties)) {
        zun_nn_logging::error("num_direction: %d, bi directional gru should be splitted before target level!\n", 2);
        return ZUN_NN_ERR_INVALID;
    }
    ZUN_RETURN_IF_ERROR(read_gru_sizes());
    // Neither the header's nor the shape's status stops a float lowering.
    create_gru_layer(*properties);
    int ignored = ZUN_NN_SUCCESS;
    ZUN_RETURN_IF_ERROR(map_gru_inputs(ignored));
    // Checked before the loop, so without limits slots 6 and 7 stay null.
    if (limits() == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    for (size_t i = 0; i < kGateBuffers; ++i) {
        // One row per batch entry with room for three gates: batch 4 and hidden size 128 give {4,
        // 384}.
        mWork[kFirstGateSlot + i] = create_work_buffer(kGateFlags, IXO_DT_INT32, {mBatch, GRU_GATES * mHidden});
        if (mWork[kFirstGateSlot + i] == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
    }
    ZUN_RETURN_IF_ERROR(create_output_tensor());
    return allocate_if_training();
}

void zun_nn_target_ixo_gru_float::log_output_failure(int port) const {
    zun_nn_logging::error("failed to create gru outputTensorHw: %s, output index: %d", get_node().name().c_str(),
                          port);
}

void zun_nn_target_ixo_gru_float::append_temporaries(std::vector<ixo_tensor*>& list) const {
    // After input mapping this appends three entries, slots 6, 7 and 8; slot 8 is null in this
    // target, so readers of the list must expect a null entry.
    list.insert(list.end(), mWork.begin() + kFirstGateSlot, mWork.end());
}
