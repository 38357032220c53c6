/*
 * Infers the output shape of a transposed convolution, reusing the convolution's operand checks,
 * kernel update and output writing. infer_shape fills the record's empty lists, calls
 * check_operands without the window test, and passes its own extent rule to write_output_shape.
 * The deconvolution record is handed to helpers that take a convolution record, so it has to
 * remain usable as one.
 */
#include "ir/nodes/zun_nn_node_deconv.h"

#include <vector>

#include "ir/nodes/properties/zun_nn_deconv_properties.h"
#include "ir/nodes/zun_nn_node_op_util.h"
#include "ir/zun_nn_status.h"

using op_util = zun_nn_node_op_util;

zun_nn_node_deconv::zun_nn_node_deconv(zun_nn_op_type op) : zun_nn_node_conv2d(op) {}

zun_nn_node_deconv::~zun_nn_node_deconv() = default;

int zun_nn_node_deconv::init() {
    ZUN_RETURN_IF_ERROR(zun_nn_node_conv2d::init());
    // Attached after the base init, which attaches a plain convolution record; infer_shape
    // requires the deconvolution type.
    return attach_default_record<zun_nn_deconv_properties>();
}

int zun_nn_node_deconv::infer_shape(bool& changed) {
    changed = false;
    zun_nn_tensor* input = nullptr;
    zun_nn_tensor* weight = nullptr;
    zun_nn_tensor* output = nullptr;
    zun_nn_deconv_properties* record = nullptr;
    ZUN_RETURN_IF_ERROR(op_util::require_record(*this, record));
    ZUN_RETURN_IF_ERROR(op_util::require_output_inputs(*this, output, input, weight));
    ZUN_RETURN_IF_ERROR(update_kernel_prop());
    if (output->valid_shape()) {
        return ZUN_NN_SUCCESS;
    }
    ZUN_RETURN_IF_ERROR(op_util::require_valid_shape(input));

    const int n = input->rank() - 2;
    fill_if_empty(record->stride(), n, 1);
    fill_if_empty(record->dilation(), n, 1);
    fill_if_empty(record->output_padding(), n, 0);
    // The window test is off because here the kernel widens the output and need not fit inside the
    // input.
    ZUN_RETURN_IF_ERROR(check_operands(*input, *record, false));

    const auto deconv_rule = [record, input, weight](int j, size_t i, int64_t& extent) -> int {
        const std::vector<int>& stride = record->stride();
        const std::vector<int>& dilation = record->dilation();
        const std::vector<int>& output_padding = record->output_padding();
        int64_t before = 0;
        int64_t after = 0;
        if (i >= stride.size() || i >= dilation.size() || i >= output_padding.size() ||
            !pads_of(*record, i, before, after) || j >= weight->rank()) {
            return ZUN_NN_ERR_INVALID;
        }
        // 64-bit arithmetic: the 32-bit results wherever those do not
        // overflow, and no overflow for values read from a file.
        const int64_t in = input->shape()[static_cast<size_t>(j)];
        // The kernel as the weight's annotation places it; a weight without
        // one is read at the input's own position.
        const std::vector<int>& kernel = record->kernel();
        // The fallback reads the weight at tensor position j, not at spatial index i, which is why
        // the test above requires j to be below the weight's rank.
        const int64_t k = i < kernel.size() && kernel[i] > 0 ? kernel[i] : weight->shape()[static_cast<size_t>(j)];
        // With stride 2, in = 4, dilation 1, k = 3, pads 1 and 1 and output padding 1 this is 2 *
        // 3 + 2 - 1 - 1 + 1 + 1 = 8. Large pads can make it negative, which write_output_shape
        // refuses.
        extent = static_cast<int64_t>(stride[i]) * (in - 1) + static_cast<int64_t>(dilation[i]) * (k - 1) - before -
                 after + output_padding[i] + 1;
        return ZUN_NN_SUCCESS;
    };
    return write_output_shape(*input, *output, deconv_rule, changed);
}
