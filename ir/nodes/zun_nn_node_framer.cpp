/*
 * Derives the output shape of a framing step from the input shape and the record's dim_index,
 * width and transpose. The input shape is copied to the output first and then one or two extents
 * are replaced; the valid flag is set last, so a refusal on the way leaves the output unknown.
 */
#include "ir/nodes/zun_nn_node_framer.h"

#include "ir/nodes/properties/zun_nn_framer_properties.h"
#include "ir/nodes/zun_nn_node_op_util.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"

using op_util = zun_nn_node_op_util;

zun_nn_node_framer::zun_nn_node_framer()
    : zun_nn_node_base(OP_NODE, FRAMER), mInput(ZUN_NN_PORT_INPUT, this), mOutput(ZUN_NN_PORT_OUTPUT, this) {}

zun_nn_node_framer::~zun_nn_node_framer() = default;

int zun_nn_node_framer::init() {
    ZUN_RETURN_IF_ERROR(zun_nn_node_base::init());
    mInputPorts.push_back(&mInput);
    mOutputPorts.push_back(&mOutput);
    return attach_default_record<zun_nn_framer_properties>();
}

int zun_nn_node_framer::infer_shape(bool& changed) {
    changed = false;
    const zun_nn_tensor* input = nullptr;
    zun_nn_tensor* output = nullptr;
    const zun_nn_framer_properties* record = nullptr;
    ZUN_RETURN_IF_ERROR(op_util::require_input_output(*this, input, output, record));
    if (output->valid_shape()) {
        return ZUN_NN_SUCCESS;
    }
    if (!input->valid_shape()) {
        return ZUN_NN_ERR_NOT_READY;
    }
    const int rank = input->rank();
    if (rank <= 1) {
        return ZUN_NN_ERR_INVALID;
    }
    const int k = record->dim_index();
    // The last dimension is the stream itself, so k stops at rank - 2. The extent at k must be 1
    // because it is overwritten below and a larger size would be lost.
    if (k < 0 || k >= rank - 1 || input->shape()[k] != 1) {
        return ZUN_NN_ERR_INVALID;
    }
    zun_nn_tensor_shape& out = output->shape();
    out = input->shape();
    // The width comes from the record (possibly from a file) and becomes an
    // extent.
    if (record->width() < 0) {
        return ZUN_NN_ERR_INVALID;
    }
    if (!record->transpose()) {
        out[k] = record->width();
    } else {
        if (rank != k + 2) {
            return ZUN_NN_ERR_INVALID;
        }
        // Input [2, 1, 100] with k = 1 and width 25 becomes [2, 100, 25] here, against [2, 25,
        // 100] without transpose.
        out[k] = input->shape()[rank - 1];
        out[rank - 1] = record->width();
    }
    output->valid_shape() = true;
    changed = true;
    return ZUN_NN_SUCCESS;
}
