/*
 * Reads padding and slice records off nodes, changes tensor extents, and adjusts the graph around
 * a PAD or a shared constant. A node's kind is recognised by casting its property record, so one
 * without the wanted record yields null rather than an error. Growing through a node ends in the
 * same checked tensor routine as growing a tensor directly. Graph edits are left to
 * zun_nn_transform_helper, whose status is passed on.
 */
#include "transforms/accelerator/padding/zun_nn_pad_slice_util.h"

#include <limits>

#include "compiler_interface/zun_nn_compiler_property.h"

#include "ir/nodes/properties/zun_nn_padding_interface.h"
#include "ir/nodes/properties/zun_nn_slice_properties.h"
#include "ir/nodes/properties/zun_nn_slice_vectors.h"
#include "ir/zun_nn_graph.h"
#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_padding.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_properties.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "transforms/accelerator/zun_nn_accel_transform_util.h"
#include "transforms/generic/zun_nn_transform_helper.h"

namespace {

constexpr int kConvOutputOpPort = 3;
constexpr int kPoolOutputOpPort = 1;
constexpr int kPadValueInput = 1;
constexpr uint32_t kFloatModel = 0;
constexpr uint32_t kFirstOffloadVersion = 2;

}  // namespace

zun_nn_padding_interface* zun_nn_pad_slice_util::padding_of(const zun_nn_node& node) {
    return dynamic_cast<zun_nn_padding_interface*>(node.properties());
}

zun_nn_slice_properties* zun_nn_pad_slice_util::slice_record_of(const zun_nn_node& node) {
    return dynamic_cast<zun_nn_slice_properties*>(node.properties());
}

bool zun_nn_pad_slice_util::has_padding(const zun_nn_node& node) {
    const zun_nn_padding_interface* padding = padding_of(node);
    return padding != nullptr && !zun_nn_helper::has_no_padding(padding->padding());
}

int zun_nn_pad_slice_util::check_slice_vectors(const zun_nn_slice_vectors& vectors, int rank) {
    const size_t count = vectors.axes.size();
    // Equal lengths let a caller use one index for all four lists; four empty lists pass as well.
    if (vectors.begins.size() != count || vectors.ends.size() != count || vectors.strides.size() != count) {
        return ZUN_NN_ERR_INVALID;
    }
    // For rank 4, axes 0 to 3 pass while -1 and 4 fail, so a negative axis is not counted from the
    // end.
    for (int32_t axis : vectors.axes) {
        if (axis < 0 || axis >= rank) {
            return ZUN_NN_ERR_INVALID;
        }
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_pad_slice_util::remove_pad_node(zun_nn_graph& graph, zun_nn_node& pad) {
    // The constant is detached while the PAD is still in the graph, because the node is needed to
    // name its input.
    ZUN_RETURN_IF_ERROR(zun_nn_transform_helper::remove_constant_input_node(graph, pad, kPadValueInput));
    return zun_nn_transform_helper::bypass_and_remove(graph, pad);
}

int zun_nn_pad_slice_util::grow_dim(zun_nn_node& node, int op_port, int logical_dim, int by) {
    // The sign is tested before the cast, since -1 as unsigned would become a huge port number.
    zun_nn_tensor* tensor = op_port >= 0 ? node.get_op_tensor(static_cast<unsigned>(op_port)) : nullptr;
    if (tensor == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    return grow_tensor_dim(*tensor, node.get_dim_index(op_port, logical_dim), by);
}

int zun_nn_pad_slice_util::grow_tensor_dim(zun_nn_tensor& tensor, int index, int by) {
    if (!zun_nn_accel_transform_util::has_dimension(tensor, index)) {
        return ZUN_NN_ERR_INVALID;
    }
    int32_t& extent = tensor.shape()[static_cast<size_t>(index)];
    // The sum is taken in 64 bits so the range test sees the true value: 2147483647 + 1 is refused
    // instead of overflowing. A negative `by` shrinks: 8 with -3 gives 5, 2 with -3 is refused.
    const int64_t grown = static_cast<int64_t>(extent) + by;
    if (grown < 0 || grown > std::numeric_limits<int32_t>::max()) {
        return ZUN_NN_ERR_INVALID;
    }
    extent = static_cast<int32_t>(grown);
    return ZUN_NN_SUCCESS;
}

int zun_nn_pad_slice_util::output_op_port(const zun_nn_node& node, int& op_port) {
    if (zun_nn_helper::is_conv_op(node)) {
        op_port = kConvOutputOpPort;
        return ZUN_NN_SUCCESS;
    }
    if (zun_nn_helper::is_pool_op(node)) {
        op_port = kPoolOutputOpPort;
        return ZUN_NN_SUCCESS;
    }
    return ZUN_NN_ERR_UNSUPPORTED;
}

int zun_nn_pad_slice_util::read_offload_target(const zun_nn_compiler_internal* compiler, bool& fits,
                                               uint32_t& version) {
    uint32_t model_type = 0;
    ZUN_RETURN_IF_ERROR(zun_nn_accel_transform_util::read_option(compiler, IXO_TARGET_MODEL_TYPE, model_type));
    ZUN_RETURN_IF_ERROR(zun_nn_accel_transform_util::read_option(compiler, IXO_CONFIG_VORN_VERSION, version));
    // Set only once both reads succeed, so a failed read leaves `fits` as the caller had it.
    // `version` is filled even when the target does not fit.
    fits = model_type != kFloatModel && version >= kFirstOffloadVersion;
    return ZUN_NN_SUCCESS;
}

int zun_nn_pad_slice_util::own_grown_constants(zun_nn_graph& graph, zun_nn_node& node) {
    for (zun_nn_port* port : {zun_nn_helper::get_bias_port(node), zun_nn_helper::get_pp_port(node)}) {
        zun_nn_tensor* tensor = port != nullptr ? port->tensor() : nullptr;
        if (tensor != nullptr) {
            // The helper takes a position among the node's inputs, so the port is turned back into
            // its index.
            const int input = node.port_index(ZUN_NN_PORT_INPUT, port);
            ZUN_RETURN_IF_ERROR(zun_nn_transform_helper::make_constant_input_private(graph, node, input, tensor));
        }
    }
    return ZUN_NN_SUCCESS;
}
