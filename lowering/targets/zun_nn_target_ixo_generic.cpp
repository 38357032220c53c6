/*
 * Serves operators whose layer is handed in ready-made through set_ixo_layer, so processing deals
 * with tensor records alone. do_process collects the records of the input and output ports and,
 * for a few activations in training-aware compilation, creates a work buffer. get_ixo_tensors then
 * lists these by kind, and generate_code writes the stored layer.
 */
#include "lowering/targets/zun_nn_target_ixo_generic.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"

namespace {

// The activations whose training-aware layer keeps its own work buffer.
constexpr zun_nn_op_type kOpsWithWorkBuffer[] = {TANH, SQRT, EXP, LOGSOFTMAX};


}  // namespace

zun_nn_target_ixo_generic::zun_nn_target_ixo_generic(zun_nn_node& node, zun_nn_compiler_internal& compiler)
    : zun_nn_target_ixo(node, compiler) {}

zun_nn_target_ixo_generic::~zun_nn_target_ixo_generic() { cleanup(); }

int zun_nn_target_ixo_generic::generate_code(std::ostream& stream) { return write_layer(stream); }

int zun_nn_target_ixo_generic::get_ixo_tensors(std::vector<ixo_tensor*>& list, uint32_t kinds) const {
    ZUN_RETURN_IF_ERROR(append_records(list, kinds, IXO_TENSOR_KIND_INPUT, mInputs));
    ZUN_RETURN_IF_ERROR(append_records(list, kinds, IXO_TENSOR_KIND_OUTPUT, mOutputs));
    if ((kinds & IXO_TENSOR_KIND_TEMP) != 0 && training_aware() && mTemporary != nullptr) {
        list.push_back(mTemporary.get());
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_target_ixo_generic::get_mem_size(uint32_t& first, uint32_t& second) const {
    first = 0;
    second = 0;
    return ZUN_NN_SUCCESS;
}

void zun_nn_target_ixo_generic::set_ixo_layer(ixo_layer_record layer) { set_layer(std::move(layer)); }

int zun_nn_target_ixo_generic::allocate_temp_buffer() {
    const zun_nn_tensor* output = output_tensor(0);
    if (output == nullptr) {
        zun_nn_logging::error("output tensor is null");
        return ZUN_NN_ERR_INVALID;
    }
    // The smart pointer takes ownership of the new buffer and frees an earlier one. If creation
    // fails, the earlier buffer is gone too.
    mTemporary.reset(create_training_buffer(*output, output->shape()));
    if (mTemporary == nullptr) {
        zun_nn_logging::error("Failed to create temp buffer");
        return ZUN_NN_ERR_INVALID;
    }
    return ZUN_NN_SUCCESS;
}

void zun_nn_target_ixo_generic::cleanup() {
    zun_nn_target_ixo::cleanup();
    mInputs.clear();
    mOutputs.clear();
    mTemporary.reset();
}

int zun_nn_target_ixo_generic::do_process() {
    // Clears just the lists. Calling cleanup() here would also free the layer that was set before
    // processing, and nothing in this method could rebuild it.
    mInputs.clear();
    mOutputs.clear();
    ZUN_RETURN_IF_ERROR(gather_port_records(ZUN_NN_PORT_INPUT, mInputs));
    ZUN_RETURN_IF_ERROR(gather_port_records(ZUN_NN_PORT_OUTPUT, mOutputs));
    const zun_nn_op_type op = get_node().op_type();
    const bool needs_buffer =
        std::find(std::begin(kOpsWithWorkBuffer), std::end(kOpsWithWorkBuffer), op) != std::end(kOpsWithWorkBuffer);
    // The condition groups as (training_aware() && needs_buffer), so an ordinary compilation of
    // TANH succeeds without a buffer.
    return training_aware() && needs_buffer ? allocate_temp_buffer() : ZUN_NN_SUCCESS;
}

int zun_nn_target_ixo_generic::gather_port_records(zun_nn_port_type direction, std::vector<ixo_tensor*>& records) {
    const zun_nn_node& node = get_node();
    for (int i = 0; i < node.port_count(direction); ++i) {
        const zun_nn_port* port = node.get_port(direction, i);
        const zun_nn_tensor* tensor = port != nullptr ? port->tensor() : nullptr;
        if (tensor != nullptr) {
            // A null record is stored rather than reported here; get_ixo_tensors fails on it
            // later. An empty optional port adds no entry, so with ports 0 and 2 connected and
            // port 1 empty, the record of port 2 sits at index 1.
            records.push_back(create_hw_tensor(tensor));
        } else if (port == nullptr || !port->optional()) {
            return ZUN_NN_ERR_INVALID;
        }
    }
    return ZUN_NN_SUCCESS;
}
