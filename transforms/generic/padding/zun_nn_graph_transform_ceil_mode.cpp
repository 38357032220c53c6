#include "transforms/generic/padding/zun_nn_graph_transform_ceil_mode.h"

#include <cstdint>
#include <limits>
#include <vector>

#include "ir/nodes/properties/zun_nn_pool_properties.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"

namespace {

// The after pad that lets the rounded-down rule reach `out`, computed wide so
// that no stored value can overflow it. The excess counts both pads as they
// stand: a one-sided pair (before > after) would otherwise come out short, or
// negative. Negative when `out` is below what the pads already give.
int64_t adjusted_after(int64_t stride, int64_t kernel, int64_t in, int64_t out, int64_t before, int64_t after) {
    if (stride == 1) {
        return after;
    }
    const int64_t excess = stride * (out - 1) + kernel - in - (before + after);
    if (excess + 1 < kernel - 1 || excess + before + after + 1 < kernel) {
        return after + excess + 1;
    }
    return after + excess;
}

// The tensor positions of the spatial dimensions, in tensor order: those
// other than N and C where the input's annotation places both (host graphs
// are channel-last), else the last `count`.
std::vector<size_t> spatial_positions(const zun_nn_node& node, size_t rank, size_t count) {
    constexpr int kInputOpPort = 0;
    const int b = node.get_dim_index(kInputOpPort, 0);
    const int c = node.get_dim_index(kInputOpPort, 1);
    std::vector<size_t> positions;
    if (b < 0 || c < 0) {
        for (size_t j = 0; j < count; ++j) {
            positions.push_back(rank - count + j);
        }
        return positions;
    }
    for (size_t d = 0; d < rank; ++d) {
        if (d != static_cast<size_t>(b) && d != static_cast<size_t>(c)) {
            positions.push_back(d);
        }
    }
    return positions;
}

bool fits_int32(int64_t value) {
    return value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max();
}

}  // namespace

zun_nn_graph_transform_ceil_mode::zun_nn_graph_transform_ceil_mode(zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "ceil_mode") {
    mInfo = "adjust padding so that output shape is equal to taking the ceiling";
}

int zun_nn_graph_transform_ceil_mode::transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& /*matcher*/,
                                                bool& changed) {
    zun_nn_node_list nodes;
    int listed = graph.get_op_nodes(nodes, AVGPOOL);
    listed |= graph.get_op_nodes(nodes, MAXPOOL);
    for (zun_nn_node* node : nodes) {
        ZUN_RETURN_IF_ERROR(adjust(node, changed));
    }
    return listed;
}

int zun_nn_graph_transform_ceil_mode::adjust(zun_nn_node* node, bool& changed) const {
    const zun_nn_tensor* input = node != nullptr ? node->get_tensor(ZUN_NN_PORT_INPUT, 0) : nullptr;
    const zun_nn_tensor* output = node != nullptr ? node->get_tensor(ZUN_NN_PORT_OUTPUT, 0) : nullptr;
    auto* record = node != nullptr ? dynamic_cast<zun_nn_pool_properties*>(node->properties()) : nullptr;
    if (input == nullptr || output == nullptr || record == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    if (!record->ceil_mode()) {
        return ZUN_NN_SUCCESS;
    }
    auto& pads = record->padding().pads;
    const size_t n = pads.size();
    if (n == 0) {
        changed = true;
        return ZUN_NN_SUCCESS;
    }
    const std::vector<int> kernel = record->kernel();
    const std::vector<int> stride = record->stride();
    const size_t rank = input->shape().size();
    // Pair indices, list lengths and shapes come from graph files: each one
    // is checked before it indexes anything.
    if (n > rank || output->shape().size() != rank || kernel.size() < n || stride.size() < n) {
        return ZUN_NN_ERR_INVALID;
    }
    const std::vector<size_t> spatial = spatial_positions(*node, rank, n);
    if (spatial.size() < n) {
        return ZUN_NN_ERR_INVALID;
    }
    std::vector<int32_t> afters(n);
    for (size_t j = 0; j < n; ++j) {
        const size_t i = spatial[j];
        const int64_t after =
            adjusted_after(stride[j], kernel[j], input->shape()[i], output->shape()[i], pads[j].first, pads[j].second);
        if (!fits_int32(after)) {
            return ZUN_NN_ERR_INVALID;
        }
        if (after < 0) {
            // No trailing pad reaches this output: the node keeps its pads.
            return ZUN_NN_SUCCESS;
        }
        afters[j] = static_cast<int32_t>(after);
    }
    for (size_t j = 0; j < n; ++j) {
        pads[j].second = afters[j];
    }
    changed = true;
    return ZUN_NN_SUCCESS;
}
