/*
 * Pads matrix products whose sizes do not fill the accelerator's tiles, then slices the results
 * back to the sizes they had. For each product node the pass first asks the split calculator for
 * three pad counts and may reset them to zero, which skips the node. Otherwise it puts PADs in
 * front of the operands and the bias, infers the node's shape again and subtracts the same counts
 * in a SLICE on the output. That order matters, because the slice bounds are computed from the
 * grown output shape. The methods share no state of their own and pass the pad counts as
 * arguments.
 */
#include "transforms/accelerator/gemm/zun_nn_graph_transform_ixo_gemm_align.h"

#include <cstdint>

#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/nodes/properties/zun_nn_slice_vectors.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_padding.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_shape_annotation.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/offload/zun_nn_graph_transform_ixo_gemm_offload_utils.h"
#include "transforms/accelerator/zun_nn_accel_transform_util.h"
#include "transforms/generic/zun_nn_transform_helper.h"

namespace {

using gemm_utils = zun_nn_graph_transform_ixo_gemm_offload_utils;
using accel_util = zun_nn_accel_transform_util;

// Lowest configured version on which the pass acts; with version 3 it returns success before
// listing a single node.
constexpr uint32_t kFirstAlignedVersion = 4;
// The bias carries M in its first dimension, so with m_pad 2 a [30, 1] bias becomes [32, 1] and
// its other dimensions stay.
constexpr int kBiasPaddedDim = 0;

}  // namespace

zun_nn_graph_transform_ixo_gemm_align::zun_nn_graph_transform_ixo_gemm_align(zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "gemm_align") {
    mInfo = "pad gemm input tensors to offload";
}

int zun_nn_graph_transform_ixo_gemm_align::transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& /*matcher*/,
                                                     bool& changed) {
    uint32_t model_type = 0;
    uint32_t version = 0;
    ZUN_RETURN_IF_ERROR(accel_util::read_option(compiler(), IXO_TARGET_MODEL_TYPE, model_type));
    ZUN_RETURN_IF_ERROR(accel_util::read_option(compiler(), IXO_CONFIG_VORN_VERSION, version));
    if (model_type == 0 || version < kFirstAlignedVersion) {
        return ZUN_NN_SUCCESS;
    }
    // The products are listed before the first edit, so the PADs and SLICEs added in the loop are
    // not themselves visited.
    zun_nn_node_list products;
    ZUN_RETURN_IF_ERROR(accel_util::get_op_nodes(graph, {GEMM, FUSED_GEMM, MATMUL}, products));
    for (zun_nn_node* node : products) {
        if (node == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        int m_pad = 0;
        int k_pad = 0;
        int n_pad = 0;
        ZUN_RETURN_IF_ERROR(calculate_offload_padding(*node, static_cast<vorn_version>(version), m_pad, k_pad, n_pad));
        // This filter is required: handle_gemm_padding refuses three zero pads as invalid, which
        // would end the pass at the first product that needs none.
        if (m_pad == 0 && k_pad == 0 && n_pad == 0) {
            continue;
        }
        ZUN_RETURN_IF_ERROR(handle_gemm_padding(graph, *node, m_pad, k_pad, n_pad, changed));
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_ixo_gemm_align::calculate_offload_padding(zun_nn_node& node, vorn_version version,
                                                                     int& m_pad, int& k_pad, int& n_pad) {
    ixo_split_config_list mxk;
    ixo_split_config_list nxk;
    // The emptiness tests must stand before back(), which is undefined on an empty list. Both
    // operands share K, so column pads of 2 on one side and 3 on the other would leave them with
    // different K sizes and are refused.
    if (gemm_utils::get_splits(node, SPLIT_CONFIG_PAD_ONLY, mxk, nxk) != ZUN_NN_SUCCESS || mxk.empty() || nxk.empty() ||
        mxk.back().col_pad != nxk.back().col_pad) {
        return ZUN_NN_ERR_INVALID;
    }
    m_pad = mxk.back().row_pad;
    k_pad = mxk.back().col_pad;
    n_pad = nxk.back().row_pad;
    if (m_pad == 0 && k_pad == 0 && n_pad == 0) {
        return ZUN_NN_SUCCESS;  // nothing to weigh
    }
    // One tensor read as both operands cannot take A's pads and B's apart:
    // each would reach the other operand too, growing the product past what
    // the slice cuts back, or K apart. Such a product stays as it is, as one
    // not worth offloading does.
    if (node.get_tensor(ZUN_NN_PORT_INPUT, gemm_utils::OP_PORT_A) ==
        node.get_tensor(ZUN_NN_PORT_INPUT, gemm_utils::OP_PORT_B)) {
        m_pad = 0;
        k_pad = 0;
        n_pad = 0;
        return ZUN_NN_SUCCESS;
    }
    // Read only once there are pads to weigh on two distinct operands, so a product that needs no
    // padding does not depend on this option being readable.
    uint32_t forced = 0;
    ZUN_RETURN_IF_ERROR(accel_util::read_option(compiler(), IXO_CONFIG_FORCE_OFFLOAD_ALL, forced));
    // A non-zero option skips the cost test. Zeroing the pads and returning success makes
    // transform pass over the node.
    if (forced == 0 && !gemm_utils::surpasses_offloading_overhead(node, version)) {
        m_pad = 0;
        k_pad = 0;
        n_pad = 0;
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_ixo_gemm_align::handle_gemm_padding(zun_nn_graph_base& graph, zun_nn_node& node, int m_pad,
                                                               int k_pad, int n_pad, bool& changed) {
    if (m_pad == 0 && k_pad == 0 && n_pad == 0) {
        return ZUN_NN_ERR_INVALID;
    }
    int weight_m = -1;
    int weight_k = -1;
    int input_n = -1;
    int input_k = -1;
    int output_m = -1;
    int output_n = -1;
    int input_port = -1;
    int weight_port = -1;
    // Both lookups run before either status is tested, and a failure returns their bitwise OR, so
    // 2 and 5 together come back as 7.
    const int indices =
        gemm_utils::get_gemm_dimension_indices(node, weight_m, weight_k, input_n, input_k, output_m, output_n);
    const int ports = gemm_utils::get_gemm_port_indices(node, input_port, weight_port);
    if (indices != ZUN_NN_SUCCESS || ports != ZUN_NN_SUCCESS) {
        return indices | ports;
    }
    // A padded M must reach the bias too: refuse before editing anything. A
    // product without bias (no producer, no tensor) has nothing to pad.
    const zun_nn_port* bias_port = node.get_port(ZUN_NN_PORT_INPUT, gemm_utils::OP_PORT_BIAS);
    const bool has_bias = bias_port != nullptr && (bias_port->pair_count() > 0 || bias_port->tensor() != nullptr);
    const bool pad_bias = m_pad != 0 && has_bias;
    if (pad_bias && bias_port->pair_count() == 0) {
        return ZUN_NN_ERR_INVALID;
    }
    // Insertion statuses are collected, not returned at once: the later steps still run, and the
    // sum is tested only after shape inference.
    int inserted = ZUN_NN_SUCCESS;
    // K is padded on both operands, N only on the input and M only on the weight. With N 5, K 30,
    // M 30 and pads n 3, k 2, m 2, the input grows to N 8 by K 32 and the weight to K 32 by M 32.
    // The 0.0 fill keeps the added K terms from changing the sums.
    if (n_pad != 0 || k_pad != 0) {
        inserted |= insert_pad_before(graph, node, input_port, {input_n, input_k}, {{0, n_pad}, {0, k_pad}}, 0.0f);
    }
    if (m_pad != 0 || k_pad != 0) {
        inserted |= insert_pad_before(graph, node, weight_port, {weight_m, weight_k}, {{0, m_pad}, {0, k_pad}}, 0.0f);
    }
    if (pad_bias) {
        inserted |= insert_pad_before(graph, node, gemm_utils::OP_PORT_BIAS, {kBiasPaddedDim}, {{0, m_pad}}, 0.0f);
    }
    zun_nn_tensor* output = node.get_op_tensor(gemm_utils::OP_PORT_OUTPUT);
    if (output == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // The output still has its unpadded shape here. It is marked invalid so that inference
    // computes the grown one, from which insert_slice_after subtracts the pads.
    output->valid_shape() = false;
    bool inferred = false;
    const int inference = node.infer_shape(inferred);
    changed = changed || inferred;
    if (inserted != ZUN_NN_SUCCESS || inference != ZUN_NN_SUCCESS) {
        return ZUN_NN_ERR_INVALID;
    }
    if (m_pad == 0 && n_pad == 0) {
        return ZUN_NN_SUCCESS;  // a K pad leaves the output shape as it was
    }
    changed = true;
    return insert_slice_after(graph, node, output_m, output_n, m_pad, n_pad);
}

int zun_nn_graph_transform_ixo_gemm_align::insert_pad_before(zun_nn_graph_base& graph, zun_nn_node& node, int input,
                                                             const std::vector<int>& dimensions,
                                                             const std::vector<pad_pair>& pads, float value) {
    const zun_nn_tensor* tensor = node.get_tensor(ZUN_NN_PORT_INPUT, input);
    if (tensor == nullptr || dimensions.size() != pads.size()) {
        return ZUN_NN_ERR_INVALID;
    }
    zun_nn_padding padding;
    padding.type = ZUN_NN_PADDING_CUSTOM;
    padding.value = value;
    padding.mode = 0;
    padding.pads.assign(static_cast<size_t>(tensor->rank()), pad_pair{0, 0});
    // Dimensions not listed keep the (0, 0) set above. The range check must come before the cast,
    // since an index of -1 would turn into a huge size_t.
    for (size_t i = 0; i < dimensions.size(); ++i) {
        if (!accel_util::has_dimension(*tensor, dimensions[i])) {
            return ZUN_NN_ERR_INVALID;
        }
        padding.pads[static_cast<size_t>(dimensions[i])] = pads[i];
    }
    return zun_nn_transform_helper::insert_pad_before(graph, node, input, padding, zun_nn_shape_annotation());
}

int zun_nn_graph_transform_ixo_gemm_align::insert_slice_after(zun_nn_graph_base& graph, zun_nn_node& node, int output_m,
                                                              int output_n, int m_pad, int n_pad) {
    const zun_nn_tensor* output = node.get_op_tensor(gemm_utils::OP_PORT_OUTPUT);
    if (output == nullptr || !accel_util::has_dimension(*output, output_m) ||
        !accel_util::has_dimension(*output, output_n)) {
        return ZUN_NN_ERR_INVALID;
    }
    const zun_nn_tensor_shape& shape = output->shape();
    zun_nn_slice_vectors slice;
    slice.axes = {output_m, output_n};
    slice.begins = {0, 0};
    // The pads sit behind the data, so cutting the end is enough: an output grown to M 32 and N 8
    // with pads 2 and 3 keeps [0, 30) and [0, 5). The entries follow the order of slice.axes.
    slice.ends = {shape[static_cast<size_t>(output_m)] - m_pad, shape[static_cast<size_t>(output_n)] - n_pad};
    slice.strides = {1, 1};
    return zun_nn_transform_helper::insert_slice_after(graph, node, 0, slice, true);
}
