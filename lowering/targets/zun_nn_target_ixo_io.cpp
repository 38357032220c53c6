/*
 * Connects a model's graph inputs and outputs to tensor records without producing a layer. For an
 * input node it creates a record, flags it and hands it to the mapper; for an output node it looks
 * up the record that the producer left in the mapper and flags that one. The two pointers kept
 * here only refer to records owned elsewhere, and get_ixo_tensors later reports the one that fits
 * the node type.
 */
#include "lowering/targets/zun_nn_target_ixo_io.h"

#include "ir/zun_nn_node.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/records/ixo_tensor.h"
#include "lowering/zun_nn_tensor_mapper.h"

zun_nn_target_ixo_io::zun_nn_target_ixo_io(zun_nn_node& node, zun_nn_compiler_internal& compiler)
    : zun_nn_target_ixo(node, compiler) {}

zun_nn_target_ixo_io::~zun_nn_target_ixo_io() = default;

bool zun_nn_target_ixo_io::can_generate_code() const { return false; }

int zun_nn_target_ixo_io::generate_code(std::ostream& /*stream*/) { return ZUN_NN_SUCCESS; }

ixo_op_layer_offline* zun_nn_target_ixo_io::get_ixo_layer() const { return nullptr; }

int zun_nn_target_ixo_io::get_mem_size(uint32_t& first, uint32_t& second) const {
    first = 0;
    second = 0;
    return ZUN_NN_SUCCESS;
}

int zun_nn_target_ixo_io::cleanup() {
    mInputRecord = nullptr;
    mOutputRecord = nullptr;
    return ZUN_NN_SUCCESS;
}

int zun_nn_target_ixo_io::get_ixo_tensors(std::vector<ixo_tensor*>& list, uint32_t kinds) const {
    const zun_nn_node_type type = get_node().type();
    ixo_tensor* record = nullptr;
    // The kinds are a bit mask, and a node answers only for its own side: an output node asked for
    // inputs and outputs together appends just its input record.
    if (type == OUTPUT_NODE && (kinds & IXO_TENSOR_KIND_INPUT) != 0) {
        record = mInputRecord;
    } else if (type == INPUT_NODE && (kinds & IXO_TENSOR_KIND_OUTPUT) != 0) {
        record = mOutputRecord;
    } else {
        return ZUN_NN_SUCCESS;
    }
    // The record was asked for but processing has not set it, so this is an error and no null
    // entry reaches the list.
    if (record == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    list.push_back(record);
    return ZUN_NN_SUCCESS;
}

int zun_nn_target_ixo_io::do_process() {
    const zun_nn_node& node = get_node();
    const zun_nn_tensor* input = node.get_tensor(ZUN_NN_PORT_INPUT, 0);
    const zun_nn_tensor* output = node.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    // Only the tensor on the node's own side is required. This check is what allows the
    // dereferences of input and output below.
    if ((node.type() == INPUT_NODE && output == nullptr) || (node.type() == OUTPUT_NODE && input == nullptr)) {
        return ZUN_NN_ERR_INVALID;
    }
    // Clears references from an earlier run, so a failure below cannot leave an old record to be
    // reported.
    cleanup();
    if (node.type() == OUTPUT_NODE) {
        return process_output_node(*input);
    }
    if (node.type() == INPUT_NODE) {
        return process_input_node(*output);
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_target_ixo_io::process_output_node(const zun_nn_tensor& input) {
    mInputRecord = map_tensor(&input);
    // A constant without a record gets its own message; any other missing record falls through to
    // the plain failure below.
    if (mInputRecord == nullptr && input.is_const()) {
        // Folding left a value but no layer that writes it, and the model
        // marks as outputs only tensors its layers write.
        return refuse("the graph output " + input.name() +
                      " holds a constant after folding: no layer computes it, so the model has no tensor to "
                      "mark as its output");
    }
    if (mInputRecord == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    // Added with OR, because the record is shared with its producer and must keep the flags
    // already set on it.
    mInputRecord->flags |= IXO_TENSOR_FLAG_GRAPH_OUTPUT;
    return ZUN_NN_SUCCESS;
}

int zun_nn_target_ixo_io::process_input_node(const zun_nn_tensor& output) {
    // The smart pointer owns the record until the mapper accepts it, so a refused record is freed
    // on return.
    ixo_tensor_ptr record(create_ixo_tensor(&output, get_ixo_tensor_flag(output), nullptr));
    const bool created = record != nullptr;
    if (created) {
        record->flags |= IXO_TENSOR_FLAG_GRAPH_INPUT;
    }
    // A failed creation is registered too (as no record), as the consumers
    // then find the tensor mapped but empty and report it.
    const int status = mapper() != nullptr ? mapper()->add(&output, record.get()) : ZUN_NN_ERR_INVALID;
    if (status == ZUN_NN_SUCCESS) {
        // Taken over by the mapper.
        mOutputRecord = record.release();
    }
    // A failed creation wins over the mapper's status: the mapper may accept the empty entry with
    // success, yet the node must still fail.
    return created ? status : ZUN_NN_ERR_FAILED;
}
