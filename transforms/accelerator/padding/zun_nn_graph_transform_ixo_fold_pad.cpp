#include "transforms/accelerator/padding/zun_nn_graph_transform_ixo_fold_pad.h"

#include <cstdint>
#include <limits>
#include <vector>

#include "ir/nodes/properties/zun_nn_padding_interface.h"
#include "ir/nodes/properties/zun_nn_pool_properties.h"
#include "ir/zun_nn_graph.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_padding.h"
#include "ir/zun_nn_status.h"
#include "lowering/targets/zun_nn_target_ixo_superpool.h"
#include "transforms/accelerator/padding/zun_nn_pad_slice_util.h"

namespace {

using pads_util = zun_nn_pad_slice_util;

// PAD pairs 0 and 1 (batch, channels) have no counterpart in a window's
// padding.
constexpr size_t kUnpaddedPairs = 2;

bool is_average_pool(const zun_nn_node& node) { return node.op_type() == AVGPOOL || node.op_type() == FUSED_AVGPOOL; }

bool is_max_pool(const zun_nn_node& node) { return node.op_type() == MAXPOOL || node.op_type() == FUSED_MAXPOOL; }

// A transposed convolution's padding crops its output instead of padding its
// input: a PAD's pairs added there would shrink the result, not keep it.
constexpr zun_nn_op_type kCroppingWindows[] = {DECONV, FUSED_DECONV};

bool crops_by_padding(const zun_nn_node& node) {
    for (zun_nn_op_type op : kCroppingWindows) {
        if (node.op_type() == op) {
            return true;
        }
    }
    return false;
}

// The sums of the node's pairs and the PAD's spatial pairs; false when a sum
// leaves the int range.
bool add_pairs(zun_nn_padding& node, const zun_nn_padding& pad) {
    for (size_t i = 0; i < node.pads.size(); ++i) {
        const auto& add = pad.pads[i + kUnpaddedPairs];
        const int64_t before = static_cast<int64_t>(node.pads[i].first) + add.first;
        const int64_t after = static_cast<int64_t>(node.pads[i].second) + add.second;
        if (before > std::numeric_limits<int32_t>::max() || after > std::numeric_limits<int32_t>::max()) {
            return false;
        }
    }
    for (size_t i = 0; i < node.pads.size(); ++i) {
        node.pads[i].first += pad.pads[i + kUnpaddedPairs].first;
        node.pads[i].second += pad.pads[i + kUnpaddedPairs].second;
    }
    return true;
}

// Whether a ceil-mode pool of no padding has a last window hanging past the
// end of its input on some spatial axis. The float pipeline keeps that
// overhang implicit (no ceil-mode padding is made explicit there), so the
// pool reads cells outside its input although its pairs are all zero.
// Extents not known yet count as hanging past.
bool hangs_past_input(const zun_nn_node& node, const zun_nn_pool_properties& pool) {
    constexpr int kInputOpPort = 0;
    constexpr int kOutputOpPort = 1;
    constexpr int kFirstSpatialDim = 2;
    const std::vector<int>& kernel = pool.kernel();
    const std::vector<int>& stride = pool.stride();
    const std::vector<int>& dilation = pool.dilation();
    if (stride.size() < kernel.size()) {
        return true;
    }
    for (size_t i = 0; i < kernel.size(); ++i) {
        const int dim = kFirstSpatialDim + static_cast<int>(i);
        const int64_t in = node.get_dim(kInputOpPort, dim);
        const int64_t out = node.get_dim(kOutputOpPort, dim);
        const int64_t dil = i < dilation.size() ? dilation[i] : 1;
        if (in < 0 || out < 1 || (out - 1) * stride[i] + (kernel[i] - 1) * dil + 1 > in) {
            return true;
        }
    }
    return false;
}

// Whether some window of the node reads cells outside its input: through its
// own padding, or past the end in ceil mode. Those cells are the node's
// own: an average pool counts them or not as its include_padding says, a max
// pool fills them with its own fill value. A PAD's zeros may join them only
// where they are counted, or filled, alike.
bool reads_outside_input(const zun_nn_node& node, const zun_nn_padding& padding) {
    if (!zun_nn_helper::has_no_padding(padding)) {
        return true;
    }
    const auto* pool = dynamic_cast<const zun_nn_pool_properties*>(node.properties());
    return pool != nullptr && pool->ceil_mode() && hangs_past_input(node, *pool);
}

// The producer's output that feeds the PAD's input 0; -1 when none does.
int data_output(const zun_nn_graph& graph, const zun_nn_node& producer, const zun_nn_node& pad) {
    zun_nn_port_index_pairs pairs;
    if (graph.connected_ports(producer, pad, pairs) != ZUN_NN_SUCCESS) {
        return -1;
    }
    for (const zun_nn_port_index_pair& pair : pairs) {
        if (pair.second == 0) {
            return static_cast<int>(pair.first);
        }
    }
    return -1;
}

}  // namespace

zun_nn_graph_transform_ixo_fold_pad::zun_nn_graph_transform_ixo_fold_pad(zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "pad_fold") {
    mInfo = "fold standalone pad op to conv/pool";
}

int zun_nn_graph_transform_ixo_fold_pad::transform(zun_nn_graph_base& graph, zun_nn_graph_matcher&, bool& changed) {
    return pads_util::for_each_pad_related(graph, [&](zun_nn_node& node) -> int {
        if (node.op_type() == GLOBAL_AVERAGE_POOL) {
            return ZUN_NN_SUCCESS;
        }
        if (is_average_pool(node)) {
            auto* pool = dynamic_cast<zun_nn_pool_properties*>(node.properties());
            if (pool == nullptr) {
                return ZUN_NN_ERR_INVALID;
            }
            // A pool that reads nothing outside its input may count the
            // PAD's zeros.
            if (!reads_outside_input(node, pool->padding())) {
                pool->include_padding() = true;
            }
        }
        const zun_nn_node_list producers = node.parents(0);
        if (producers.size() == 1 && producers.front() != nullptr && producers.front()->op_type() == PAD) {
            ZUN_RETURN_IF_ERROR(transform_subgraph(graph, node, *producers.front()));
            changed = true;
        }
        return ZUN_NN_SUCCESS;
    });
}

int zun_nn_graph_transform_ixo_fold_pad::transform_subgraph(zun_nn_graph& graph, zun_nn_node& node,
                                                            zun_nn_node& pad) {
    zun_nn_padding_interface* node_padding = pads_util::padding_of(node);
    const zun_nn_padding_interface* pad_padding = pads_util::padding_of(pad);
    if (node_padding == nullptr || pad_padding == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const zun_nn_padding& folded = pad_padding->padding();
    if (!can_be_folded(folded) || crops_by_padding(node)) {
        return ZUN_NN_SUCCESS;
    }
    if (is_average_pool(node) && reads_outside_input(node, node_padding->padding())) {
        const auto* pool = dynamic_cast<const zun_nn_pool_properties*>(node.properties());
        if (pool == nullptr || !pool->include_padding()) {
            return ZUN_NN_SUCCESS;
        }
    }
    // Only a window padding of explicit pairs, one per spatial dimension,
    // can take the PAD's pairs without losing or over-reading any.
    zun_nn_padding padding = node_padding->padding();
    if (padding.type != ZUN_NN_PADDING_CUSTOM || padding.pads.size() != folded.pads.size() - kUnpaddedPairs) {
        return ZUN_NN_SUCCESS;
    }
    // A max pool pads with its own fill value (the lowest one, so that no
    // padded tap wins), not with zeros: it takes the PAD's zeros only where
    // it reads nothing outside its input, and then fills with them.
    if (is_max_pool(node)) {
        if (reads_outside_input(node, padding) && padding.value != folded.value) {
            return ZUN_NN_SUCCESS;
        }
        padding.value = folded.value;
    }
    const zun_nn_node_list producers = pad.parents(0);
    int source = -1;
    if (producers.size() != 1 || producers.front() == nullptr ||
        (source = data_output(graph, *producers.front(), pad)) < 0 || !add_pairs(padding, folded)) {
        return ZUN_NN_ERR_INVALID;
    }
    // A fused pool whose record could not hold the sums keeps the PAD.
    const auto* pool = dynamic_cast<const zun_nn_pool_properties*>(node.properties());
    if (pool != nullptr && (node.op_type() == FUSED_MAXPOOL || node.op_type() == FUSED_AVGPOOL)) {
        zun_nn_pool_properties grown = *pool;
        grown.padding() = padding;
        if (!zun_nn_target_ixo_superpool::record_holds(grown)) {
            return ZUN_NN_SUCCESS;
        }
    }
    node_padding->padding() = padding;
    int status = graph.remove_edge(pad, 0, node, 0);
    status |= graph.add_edge(*producers.front(), source, node, 0);
    ZUN_RETURN_IF_ERROR(status);
    if (!pad.children(-1).empty()) {
        return ZUN_NN_SUCCESS;
    }
    return pads_util::remove_pad_node(graph, pad);
}

bool zun_nn_graph_transform_ixo_fold_pad::can_be_folded(const zun_nn_padding& padding) const {
    constexpr size_t kMinPairs = 3;
    // The window pads with zeros: any other fill would change the result.
    if (padding.type != ZUN_NN_PADDING_CUSTOM || padding.mode != 0 || padding.value != 0.0f ||
        padding.pads.size() < kMinPairs) {
        return false;
    }
    for (size_t i = kUnpaddedPairs; i < padding.pads.size(); ++i) {
        if (padding.pads[i].first < 0 || padding.pads[i].second < 0) {
            return false;
        }
    }
    const auto& batch = padding.pads[0];
    const auto& channels = padding.pads[1];
    return static_cast<int64_t>(batch.first) + batch.second == 0 &&
           static_cast<int64_t>(channels.first) == -static_cast<int64_t>(channels.second);
}
