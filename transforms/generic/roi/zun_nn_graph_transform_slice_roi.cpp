#include "transforms/generic/roi/zun_nn_graph_transform_slice_roi.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "ir/nodes/properties/zun_nn_slice_properties.h"
#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/capability/ixo_nn_op_capability.h"
#include "lowering/ixo_nn_helper.h"
#include "transforms/generic/roi/zun_nn_roi_util.h"

using slice_roi = zun_nn_graph_transform_slice_roi;

namespace {

bool axes_inside(const zun_nn_slice_vectors& slice, int rank) {
    return std::all_of(slice.axes.begin(), slice.axes.end(), [rank](int32_t a) { return a >= 0 && a < rank; });
}

// The record, when its four lists have one length and every axis lies
// inside the rank of the slice's input; else null.
const zun_nn_slice_vectors* well_formed_slice(const zun_nn_node& slice) {
    const auto* record = dynamic_cast<const zun_nn_slice_properties*>(slice.properties());
    const zun_nn_tensor* in = slice.get_tensor(ZUN_NN_PORT_INPUT, 0);
    if (record == nullptr || in == nullptr) {
        return nullptr;
    }
    const zun_nn_slice_vectors& v = record->slice_vectors();
    const size_t n = v.axes.size();
    if (v.begins.size() != n || v.ends.size() != n || v.strides.size() != n || !axes_inside(v, in->rank())) {
        return nullptr;
    }
    return &v;
}

// What both consumer tests read first: the consumer's data input, the slice
// record and the consumer's input channel dimension (inside that input's
// rank). False when any is missing.
struct consumer_view {
    const zun_nn_tensor* input = nullptr;
    const zun_nn_slice_vectors* slice = nullptr;
    int channel_dim = -1;

    bool read(const zun_nn_node& slice_node, const zun_nn_node& consumer) {
        input = zun_nn_helper::get_input_tensor(consumer);
        slice = well_formed_slice(slice_node);
        if (input == nullptr || slice == nullptr) {
            return false;
        }
        return zun_nn_helper::get_input_channel_dim_index(consumer, channel_dim) == ZUN_NN_SUCCESS &&
               channel_dim >= 0 && channel_dim < input->rank();
    }
};

bool stride_one(int32_t stride) { return stride == 1; }

// A region has no element step: the consumer reads the elements between
// its ends one after the other, which only a slice of stride 1 gives. A
// slice without a record is left to the checks that read it.
bool unit_strides(const zun_nn_node& slice) {
    const auto* record = dynamic_cast<const zun_nn_slice_properties*>(slice.properties());
    if (record == nullptr) {
        return true;
    }
    const std::vector<int32_t>& strides = record->slice_vectors().strides;
    return std::all_of(strides.begin(), strides.end(), stride_one);
}

// The region of `in` per dimension that the slice reads: all of it, then
// (begin, end) on each sliced axis, entries in order.
zun_nn_data_roi slice_regions(const zun_nn_tensor& in, const zun_nn_slice_vectors& slice) {
    const zun_nn_tensor_shape& dims = in.shape();
    zun_nn_data_roi regions(dims.size());
    for (size_t d = 0; d < dims.size(); ++d) {
        regions[d] = {0, static_cast<uint32_t>(dims[d])};
    }
    for (size_t j = 0; j < slice.axes.size(); ++j) {
        const auto a = static_cast<size_t>(slice.axes[j]);
        regions[a] = {static_cast<uint32_t>(slice.begins[j]),
                      static_cast<uint32_t>(zun_nn_slice_read_end(slice.ends[j], dims[a]))};
    }
    return regions;
}

// Whether the memory plan can lay the slice's output out as byte ranges of
// its input. It lays a region of a channel-blocked input out by whole
// blocks: a channel range that starts or ends inside one (the crop of a
// padded map's first channel), or channels that fill no whole block, has no
// such ranges, and given regions the slice would fail the plan; it stays a
// copy.
bool placeable(const zun_nn_node& slice) {
    const zun_nn_slice_vectors* record = well_formed_slice(slice);
    const zun_nn_tensor* in = zun_nn_helper::get_input_tensor(slice);
    const zun_nn_tensor* out = zun_nn_helper::get_output_tensor(slice);
    if (record == nullptr || in == nullptr || out == nullptr ||
        !ixo_nn_op_capability::is_channel_blocked(in->storage().layout)) {
        return true;
    }
    std::vector<std::pair<unsigned, unsigned>> ranges;
    return zun_nn_helper::region_to_mem_1d_buffers(*in, slice_regions(*in, *record), out->storage().layout.order,
                                                   ranges) == ZUN_NN_SUCCESS;
}

// A node listing `part` as sub tensor and `part` naming it as super tensor.
int link(zun_nn_tensor& whole, zun_nn_tensor& part) {
    return whole.add_sub_tensor(&part) | part.add_super_tensor(&whole);
}

}  // namespace

zun_nn_graph_transform_slice_roi::zun_nn_graph_transform_slice_roi(zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "slice_roi") {
    mInfo = "turn slice + offloadable op sequences into nop + offloadable op with roi info";
}

int zun_nn_graph_transform_slice_roi::transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& /*matcher*/,
                                                bool& changed) {
    bool enabled = false;
    ZUN_RETURN_IF_ERROR(
        zun_nn_roi_util::roi_enabled(compiler(), name(), "ROI is disabled, skipping slice ROI population", enabled));
    if (!enabled) {
        return ZUN_NN_SUCCESS;
    }
    zun_nn_node_list slices;
    int status = graph.get_op_nodes(slices, SLICE);
    for (zun_nn_node* slice : slices) {
        const zun_nn_node_list consumers = slice->children(-1);
        const bool allowed = std::all_of(consumers.begin(), consumers.end(), [slice](const zun_nn_node* c) {
            return c != nullptr && can_enable_slice_roi(*slice, *c);
        });
        if (!allowed || !placeable(*slice)) {
            continue;
        }
        status |= handle_slice_roi(*slice);
        if (status != ZUN_NN_SUCCESS) {
            zun_nn_logging::info("Failed to replace slice node %s (id : %d) with ROI access", slice->name().c_str(),
                                 slice->id());
            return ZUN_NN_ERR_INVALID;
        }
        changed = true;
    }
    return status;
}

bool zun_nn_graph_transform_slice_roi::can_enable_slice_roi(const zun_nn_node& slice, const zun_nn_node& consumer) {
    if (!unit_strides(slice)) {
        return false;
    }
    if (zun_nn_helper::is_inplace_nop(consumer)) {
        return true;
    }
    if (!ixo_nn_helper::is_offloaded(consumer)) {
        return false;
    }
    const zun_nn_node_list producers = slice.parents(-1);
    if (producers.size() == 1 && producers.front() != nullptr && producers.front()->type() == INPUT_NODE) {
        return false;
    }
    switch (consumer.op_type()) {
        case FUSED_MAXPOOL:
        case FUSED_AVGPOOL:
            return can_enable_slice_roi_pool(slice, consumer);
        case FUSED_CONVOLUTION:
            return can_enable_slice_roi_conv(slice, consumer);
        default:
            return false;
    }
}

bool zun_nn_graph_transform_slice_roi::can_enable_slice_roi_conv(const zun_nn_node& slice,
                                                                 const zun_nn_node& consumer) {
    consumer_view view;
    if (!view.read(slice, consumer)) {
        return false;
    }
    const zun_nn_slice_vectors& v = *view.slice;
    if (std::find(v.axes.begin(), v.axes.end(), view.channel_dim) != v.axes.end()) {
        return false;
    }
    return std::all_of(v.strides.begin(), v.strides.end(), stride_one);
}

bool zun_nn_graph_transform_slice_roi::can_enable_slice_roi_pool(const zun_nn_node& slice,
                                                                 const zun_nn_node& consumer) {
    consumer_view view;
    if (!view.read(slice, consumer)) {
        return false;
    }
    const zun_nn_slice_vectors& v = *view.slice;
    return std::all_of(v.strides.begin(), v.strides.end(), stride_one);
}

bool zun_nn_graph_transform_slice_roi::can_enable_slice_roi_gemm(const zun_nn_node& /*slice*/,
                                                                 const zun_nn_node& /*consumer*/) {
    return false;
}

bool zun_nn_graph_transform_slice_roi::can_enable_slice_roi_elemwise(const zun_nn_node& /*slice*/,
                                                                     const zun_nn_node& /*consumer*/) {
    return false;
}

int zun_nn_graph_transform_slice_roi::handle_slice_roi(zun_nn_node& slice) {
    zun_nn_tensor* in = zun_nn_helper::get_input_tensor(slice);
    zun_nn_tensor* out = zun_nn_helper::get_output_tensor(slice);
    const auto* record = dynamic_cast<const zun_nn_slice_properties*>(slice.properties());
    if (in == nullptr || out == nullptr || record == nullptr) {
        zun_nn_logging::info("Missing slice node %s (id : %d) attributes", slice.name().c_str(), slice.id());
        return ZUN_NN_ERR_INVALID;
    }
    const zun_nn_slice_vectors box = record->slice_vectors();
    const int status = populate_roi(*in, box, *out) | link(*in, *out);
    if (status != ZUN_NN_SUCCESS) {
        zun_nn_logging::info("Failed to populate ROI information for slice node %s (id : %d)", slice.name().c_str(),
                             slice.id());
    }
    return status;
}

int zun_nn_graph_transform_slice_roi::populate_roi(const zun_nn_tensor& in, const zun_nn_slice_vectors& slice,
                                                   zun_nn_tensor& out) {
    zun_nn_data_roi& regions = out.storage().regions;
    const size_t n = slice.axes.size();
    if (!regions.empty() || slice.begins.size() != n || slice.ends.size() != n || !axes_inside(slice, in.rank())) {
        return ZUN_NN_ERR_INVALID;
    }
    regions = slice_regions(in, slice);
    return ZUN_NN_SUCCESS;
}
