/*
 * Reuses the fused convolution's ports but attaches a transposed-convolution record and computes
 * the output shape with its own rule. Shape inference fills empty parameter lists, stores the
 * kernel size, then passes a per-dimension rule to write_output_shape. The input shape must be
 * known first, since the list lengths come from its rank.
 */
#include "ir/nodes/zun_nn_node_super_deconv.h"

#include <vector>

#include "ir/nodes/zun_nn_node_op_util.h"
#include "ir/nodes/properties/zun_nn_super_deconv_properties.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"

using op_util = zun_nn_node_op_util;

namespace {

enum deconv_op_port : int { OP_PORT_WEIGHT = 1 };
enum logical_dim : int { DIM_H = 2, DIM_W = 3 };

}  // namespace

zun_nn_node_super_deconv::zun_nn_node_super_deconv(zun_nn_op_type op) : zun_nn_node_super_conv(op) {}

zun_nn_node_super_deconv::~zun_nn_node_super_deconv() = default;

int zun_nn_node_super_deconv::init() {
    ZUN_RETURN_IF_ERROR(register_ports());
    return attach_default_record<zun_nn_super_deconv_properties>();
}

int zun_nn_node_super_deconv::infer_shape(bool& changed) {
    changed = false;
    zun_nn_tensor* input = nullptr;
    zun_nn_tensor* weight = nullptr;
    zun_nn_tensor* output = nullptr;
    zun_nn_super_deconv_properties* record = nullptr;
    ZUN_RETURN_IF_ERROR(op_util::require_record(*this, record));
    ZUN_RETURN_IF_ERROR(op_util::require_output_inputs(*this, output, input, weight));
    // An output that already has a shape ends the call here, before the record's lists and kernel
    // are touched.
    if (output->valid_shape()) {
        return ZUN_NN_SUCCESS;
    }
    ZUN_RETURN_IF_ERROR(op_util::require_valid_shape(input));

    const int spatial = input->rank() - 2;
    fill_if_empty(record->stride(), spatial, 1);
    fill_if_empty(record->dilation(), spatial, 1);
    fill_if_empty(record->output_padding(), spatial, 0);
    record->kernel() = {get_dim(OP_PORT_WEIGHT, DIM_H), get_dim(OP_PORT_WEIGHT, DIM_W)};

    // Here j is the dimension's index in the input tensor and k its position among the spatial
    // dimensions, so lists are indexed by k and shapes by j.
    const auto deconv_rule = [record, input, weight](int j, size_t k, int64_t& extent) -> int {
        // Lists from a graph file may be short, and the weight may lack the
        // input's tensor dimension.
        const std::vector<int>& stride = record->stride();
        const std::vector<int>& dilation = record->dilation();
        const std::vector<int>& output_padding = record->output_padding();
        int64_t before = 0;
        int64_t after = 0;
        if (k >= stride.size() || k >= dilation.size() || k >= output_padding.size() ||
            !pads_of(*record, k, before, after) || j >= weight->rank()) {
            return ZUN_NN_ERR_INVALID;
        }
        // 64-bit arithmetic: no overflow for values read from a file.
        const int64_t in = input->shape()[static_cast<size_t>(j)];
        const int64_t w = weight->shape()[static_cast<size_t>(j)];
        // With stride 2, input 4, dilation 1, weight 3, output padding 1 and pads of 1 and 1: 2 *
        // 3 + 1 * 2 + 1 - 1 - 1 + 1 = 8.
        extent = static_cast<int64_t>(stride[k]) * (in - 1) + static_cast<int64_t>(dilation[k]) * (w - 1) +
                 output_padding[k] - before - after + 1;
        return ZUN_NN_SUCCESS;
    };
    return write_output_shape(*input, *output, deconv_rule, changed);
}
