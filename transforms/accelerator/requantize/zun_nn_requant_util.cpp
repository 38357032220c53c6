/*
 * Helpers for passes that drop, add or move requantizations: a check on two records alone, a read
 * of one compiler option, and an in-place change of a node's output tensor. They share no state.
 */
#include "transforms/accelerator/requantize/zun_nn_requant_util.h"

#include <cmath>
#include <cstdint>

#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "transforms/accelerator/zun_nn_accel_transform_util.h"
#include "transforms/generic/zun_nn_transform_helper.h"

bool zun_nn_requant_util::first_covers_second(const zun_nn_quant& first, const zun_nn_quant& second) {
    double first_low = 0.0;
    double first_high = 0.0;
    double second_low = 0.0;
    double second_high = 0.0;
    // An unreadable range on either side ends the chain as false. With int8 records at offset 0,
    // scale 0.1 spans -12.8 to 12.7 and holds the -6.4 to 6.35 of scale 0.05, yet fails because
    // 0.1 is coarser.
    return zun_nn_accel_transform_util::record_range(first, first_low, first_high) &&
           zun_nn_accel_transform_util::record_range(second, second_low, second_high) &&
           first_low <= second_low && first_high >= second_high && first.encoding.scale <= second.encoding.scale;
}

int zun_nn_requant_util::read_version(const zun_nn_compiler_internal* compiler, vorn_version& version) {
    uint32_t value = 0;
    ZUN_RETURN_IF_ERROR(zun_nn_accel_transform_util::read_option(compiler, IXO_CONFIG_VORN_VERSION, value));
    version = static_cast<vorn_version>(value);
    return ZUN_NN_SUCCESS;
}

int zun_nn_requant_util::retype_output(zun_nn_graph& graph, zun_nn_node& node, int output,
                                       const zun_nn_quant& quant, zun_nn_data_type data_type,
                                       bool keep_consumers) {
    zun_nn_tensor* tensor = node.get_tensor(ZUN_NN_PORT_OUTPUT, output);
    if (tensor == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // Copied by value before the overwrite below; a reference would show the new record, and the
    // inserted requantization would then no longer restore the old one.
    const zun_nn_quant former = tensor->quantization();
    tensor->quantization() = quant;
    tensor->set_data_type(data_type);
    return keep_consumers ? zun_nn_transform_helper::insert_requant_after(graph, node, output, former)
                          : ZUN_NN_SUCCESS;
}
