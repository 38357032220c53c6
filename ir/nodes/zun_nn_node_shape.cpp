/*
 * Turns a range of the input's dimensions into a constant tensor without reading the input's data.
 * infer_shape resolves start and end against the rank, writes them back into the node's record and
 * gives the output its single extent. forward then passes the input's shape to setup_output, which
 * takes the range from that same record. Inference therefore belongs before folding: setup_output
 * does not count negative values from the rank, it rejects a negative start or an end below start.
 */
#include "ir/nodes/zun_nn_node_shape.h"

#include <cstdint>
#include <cstring>

#include "ir/nodes/zun_nn_node_op_util.h"
#include "ir/nodes/properties/zun_nn_shape_properties.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"

using op_util = zun_nn_node_op_util;

zun_nn_node_shape::zun_nn_node_shape()
    : zun_nn_node_base(OP_NODE, SHAPE), mInput(ZUN_NN_PORT_INPUT, this), mOutput(ZUN_NN_PORT_OUTPUT, this) {}

zun_nn_node_shape::~zun_nn_node_shape() = default;

int zun_nn_node_shape::init() {
    ZUN_RETURN_IF_ERROR(zun_nn_node_base::init());
    // The lists hold the addresses of member ports, so the ports live exactly as long as the node.
    mInputPorts.push_back(&mInput);
    mOutputPorts.push_back(&mOutput);
    set_properties(new zun_nn_shape_properties());
    return ZUN_NN_SUCCESS;
}

int zun_nn_node_shape::infer_shape(bool& changed) {
    changed = false;
    zun_nn_tensor* input = nullptr;
    zun_nn_tensor* output = nullptr;
    zun_nn_shape_properties* record = nullptr;
    ZUN_RETURN_IF_ERROR(op_util::require_input_output(*this, input, output, record));
    // The range is resolved against the input's rank, which is only
    // meaningful once the input shape is known; resolving it against a
    // shape list still to be inferred would store a different range.
    if (!input->valid_shape()) {
        // A known output shape needs nothing from the input, so waiting would gain nothing; the
        // record stays unresolved in that case.
        return op_util::output_shape_known(output) ? ZUN_NN_SUCCESS : ZUN_NN_ERR_NOT_READY;
    }
    const int64_t rank = input->rank();
    // With rank 4, start -2 and end 0 resolve to 2 and 4, giving an output of shape [2]; end -1
    // resolves to 3. Running again on 2 and 4 changes nothing. The 64-bit type keeps end - start
    // from overflowing when the stored values lie at opposite ends of the int32 range.
    int64_t end = record->get_end();
    if (end <= 0) {
        end += rank;
    }
    if (end > rank) {
        end = rank;
    }
    int64_t start = record->get_start();
    if (start < 0) {
        start += rank;
    }
    if (start < 0) {
        start = 0;
    }
    // Both now lie in [min(stored, 0) + rank, rank] and [0, max(stored, 0)],
    // so they fit int32.
    record->set_end(static_cast<int>(end));
    if (end - start <= 0) {
        zun_nn_logging::error("Shape start must be less than end");
        return ZUN_NN_ERR_INVALID;
    }
    record->set_start(static_cast<int>(start));
    // Tested only after the range is stored, because setup_output reads the record and needs
    // resolved values even when the output shape was known beforehand.
    if (output->valid_shape()) {
        return ZUN_NN_SUCCESS;
    }
    if (end - start > rank) {
        zun_nn_logging::error("Shape end - start must be less than input rank");
        return ZUN_NN_ERR_INVALID;
    }
    output->shape().push_back(static_cast<int32_t>(end - start));
    output->valid_shape() = true;
    changed = true;
    return ZUN_NN_SUCCESS;
}

int zun_nn_node_shape::forward(bool& done) {
    done = false;
    zun_nn_tensor* input = nullptr;
    zun_nn_tensor* output = nullptr;
    ZUN_RETURN_IF_ERROR(op_util::require_input_output(*this, input, output));
    output->set_data_type(ZUN_NN_INT64);
    ZUN_RETURN_IF_ERROR(setup_output(*output, input->shape()));
    // Set last, so a failed allocation or a rejected range leaves the node reported as not folded.
    done = true;
    return ZUN_NN_SUCCESS;
}

int zun_nn_node_shape::ready_for_inference(bool& ready) { return ready_when_inputs_attached(ready); }

int zun_nn_node_shape::setup_output(zun_nn_tensor& output, const zun_nn_tensor_shape& shape) {
    ZUN_RETURN_IF_ERROR(op_util::alloc_output(output, ZUN_NN_INT64));
    op_util::set_default_layout(output);
    const auto* record = op_util::record_of<zun_nn_shape_properties>(*this);
    if (record == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // Kept signed so that the sign and order tests run before end is cast to size_t; by then end
    // cannot be negative.
    const int32_t start = record->get_start();
    const int32_t end = record->get_end();
    // A record set after shape inference (or never normalised) may name
    // dimensions the shape does not have.
    if (start < 0 || end < start || static_cast<size_t>(end) > shape.size()) {
        return ZUN_NN_ERR_INVALID;
    }
    const uint32_t count = static_cast<uint32_t>(end - start);
    // Both the element count and the storage are checked before the first write, since the loop
    // below has no bounds test of its own.
    if (count > output.num_elements() || !op_util::holds_elements(output, sizeof(int64_t))) {
        return ZUN_NN_ERR_SIZE;
    }
    uint8_t* dst = output.storage().data + output.storage().byte_offset;
    // Each int32 dimension is widened to int64 before the copy. For shape [1, 3, 224, 160] with
    // range 2 to 4, 224 goes to byte 0 and 160 to byte 8 of the data. memcpy is used because
    // byte_offset need not leave dst aligned for int64.
    for (uint32_t i = 0; i < count; ++i) {
        const int64_t value = shape[static_cast<size_t>(start) + i];
        std::memcpy(dst + static_cast<size_t>(i) * sizeof(int64_t), &value, sizeof(int64_t));
    }
    op_util::mark_constant(output);
    return ZUN_NN_SUCCESS;
}
