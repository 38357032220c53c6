/*
 * Computes the shape of a bordered tensor and folds the border into constant data. The (before,
 * after) pairs in the node's record link the two stages: infer_shape fills them from the pads
 * tensor if they are empty, and forward, which passes no prepare step, relies on them being there.
 * fold_padding is static and takes the node as an argument, so another node kind can reuse it with
 * its own way of filling the pairs.
 */
#include "ir/nodes/zun_nn_node_pad.h"

#include <cstdint>
#include <vector>

#include "ir/nodes/zun_nn_node_op_util.h"
#include "ir/nodes/properties/zun_nn_pad_properties.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tensor_math/zun_nn_tensor_util.h"

using op_util = zun_nn_node_op_util;

namespace {

// Fills an empty padding from a pads tensor laid out as every "before"
// amount, then every "after" amount.
int read_pads_tensor(const zun_nn_tensor& pads, zun_nn_padding& padding) {
    // Absent data counts as not ready here, so this test has to precede read_int64_as_int32, which
    // would call it invalid.
    if (!pads.valid_shape() || pads.storage().data == nullptr) {
        return ZUN_NN_ERR_NOT_READY;
    }
    std::vector<int32_t> values;
    ZUN_RETURN_IF_ERROR(op_util::read_int64_as_int32(pads, values));
    zun_nn_pad_properties::append_pairs(values, padding);
    return ZUN_NN_SUCCESS;
}

}  // namespace

zun_nn_node_pad::zun_nn_node_pad()
    : zun_nn_node_base(OP_NODE, PAD),
      mInput(ZUN_NN_PORT_INPUT, this),
      mPads(ZUN_NN_PORT_INPUT, this),
      mOutput(ZUN_NN_PORT_OUTPUT, this) {}

zun_nn_node_pad::~zun_nn_node_pad() = default;

int zun_nn_node_pad::init() {
    ZUN_RETURN_IF_ERROR(zun_nn_node_base::init());
    mPads.optional() = true;
    mInputPorts.push_back(&mInput);
    mInputPorts.push_back(&mPads);
    mOutputPorts.push_back(&mOutput);
    mOpPorts = {{ZUN_NN_PORT_INPUT, 0}, {ZUN_NN_PORT_INPUT, 1}, {ZUN_NN_PORT_OUTPUT, 0}};
    return attach_default_record<zun_nn_pad_properties>();
}

int zun_nn_node_pad::infer_shape(bool& changed) {
    changed = false;
    zun_nn_tensor* input = nullptr;
    zun_nn_tensor* output = nullptr;
    ZUN_RETURN_IF_ERROR(op_util::require_input_output(*this, input, output));
    ZUN_RETURN_IF_ERROR(op_util::require_valid_shape(input));
    auto* record = op_util::record_of<zun_nn_pad_properties>(*this);
    if (record == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    zun_nn_padding& padding = record->padding();
    const zun_nn_tensor* pads = get_tensor(ZUN_NN_PORT_INPUT, 1);
    // Later calls find the pairs in place and skip the read, so the amounts are not added twice.
    if (pads != nullptr && padding.pads.empty()) {
        ZUN_RETURN_IF_ERROR(read_pads_tensor(*pads, padding));
    }
    // The pair count is compared as an 8-bit count.
    const uint8_t pairs = static_cast<uint8_t>(padding.pads.size());
    if (pairs != 0 && pairs != input->rank()) {
        return ZUN_NN_ERR_INVALID;
    }
    // Only now may a known output shape end the call, because forward needs the pairs read above
    // in either case.
    if (output->valid_shape()) {
        return ZUN_NN_SUCCESS;
    }
    const zun_nn_tensor_shape& in = input->shape();
    std::vector<int64_t> extents(in.begin(), in.end());
    if (pairs != 0) {
        for (size_t i = 0; i < extents.size(); ++i) {
            // Summed in 64 bits; a negative amount crops, and checked_shape refuses a result below
            // 0. Extents {5, 6} with pairs (1, 3) and (2, 4) give {9, 12}.
            extents[i] += static_cast<int64_t>(padding.pads[i].first) + padding.pads[i].second;
        }
    }
    ZUN_RETURN_IF_ERROR(op_util::checked_shape(extents, output->shape()));
    output->valid_shape() = true;
    changed = true;
    return ZUN_NN_SUCCESS;
}

int zun_nn_node_pad::forward(bool& done) { return fold_padding(*this, done); }

int zun_nn_node_pad::fold_padding(const zun_nn_node& node, bool& done,
                                  const std::function<int(zun_nn_padding&)>& prepare) {
    done = false;
    zun_nn_tensor* input = nullptr;
    zun_nn_tensor* output = nullptr;
    zun_nn_pad_properties* record = nullptr;
    ZUN_RETURN_IF_ERROR(op_util::require_input_output(node, input, output, record));
    if (input->rank() != output->rank()) {
        return ZUN_NN_ERR_INVALID;
    }
    if (prepare) {
        ZUN_RETURN_IF_ERROR(prepare(record->padding()));
    }
    const auto& pairs = record->padding().pads;
    // Stricter than infer_shape, which lets an empty list stand for no padding: here a tensor of
    // rank 1 or more needs its pairs.
    if (pairs.size() != static_cast<size_t>(input->rank())) {
        return ZUN_NN_ERR_INVALID;
    }
    ZUN_RETURN_IF_ERROR(zun_nn_tensor_util::pad(*input, *output, pairs));
    return op_util::finish_fold(*output, done);
}
