/*
 * Turns each SPLIT into slices by way of running offsets: the split lengths are summed into
 * boundaries, and neighbouring boundaries give one output's range. transform lists the nodes once
 * and hands them one at a time to replace_split, which validates, inserts the slices behind the
 * split, then bypasses and removes it. The first failure ends the pass, and splits replaced before
 * it stay replaced.
 */
#include "transforms/generic/substitution/zun_nn_graph_transform_split_2_slice.h"

#include <cstdint>
#include <limits>
#include <vector>

#include "ir/nodes/properties/zun_nn_slice_vectors.h"
#include "ir/nodes/properties/zun_nn_split_properties.h"
#include "ir/zun_nn_status.h"
#include "transforms/generic/zun_nn_transform_helper.h"

using helper = zun_nn_transform_helper;

zun_nn_graph_transform_split_2_slice::zun_nn_graph_transform_split_2_slice(zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "split_2_slice") {
    mInfo = "convert split to slice";
}

int zun_nn_graph_transform_split_2_slice::transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& /*matcher*/,
                                                    bool& changed) {
    changed = false;
    zun_nn_node_list splits;
    ZUN_RETURN_IF_ERROR(graph.get_op_nodes(splits, SPLIT));
    for (zun_nn_node* split : splits) {
        if (split == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        ZUN_RETURN_IF_ERROR(replace_split(graph, *split));
        changed = true;
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_split_2_slice::replace_split(zun_nn_graph_base& graph, zun_nn_node& split) {
    const auto* record = dynamic_cast<const zun_nn_split_properties*>(split.properties());
    const int outputs = split.port_count(ZUN_NN_PORT_OUTPUT);
    if (record == nullptr || outputs <= 0) {
        return ZUN_NN_ERR_INVALID;
    }
    // Every output needs its length, and the ranges must stay ints: both
    // are checked before the first slice goes in.
    const std::vector<int32_t>& lengths = record->get_split_vectors().split_sizes;
    // A longer list is accepted; entries beyond the output count are never read.
    if (lengths.size() < static_cast<size_t>(outputs)) {
        return ZUN_NN_ERR_INVALID;
    }
    // Holds one boundary more than there are outputs: lengths 2, 3 give 0, 2, 5, hence the ranges
    // [0, 2) and [2, 5).
    std::vector<int32_t> begins;
    // Summed in 64 bits so that the range check sees the true value before it is narrowed.
    int64_t offset = 0;
    for (int i = 0; i <= outputs; ++i) {
        if (offset < std::numeric_limits<int32_t>::min() || offset > std::numeric_limits<int32_t>::max()) {
            return ZUN_NN_ERR_INVALID;
        }
        begins.push_back(static_cast<int32_t>(offset));
        if (i < outputs) {
            offset += lengths[static_cast<size_t>(i)];
        }
    }
    const int32_t axis = record->axis();
    for (int i = 0; i < outputs; ++i) {
        // Skipping an unread output does not shift later ranges, since its length is already
        // counted in the boundaries.
        if (split.children(i).empty()) {
            continue;
        }
        const zun_nn_slice_vectors slice = {{begins[static_cast<size_t>(i)]},
                                            {begins[static_cast<size_t>(i) + 1]},
                                            {axis},
                                            {1}};
        ZUN_RETURN_IF_ERROR(helper::insert_slice_after(graph, split, i, slice, false));
    }
    // Comes after the loop because the slices are inserted behind the split's own outputs, which
    // must still exist then.
    int status = helper::bypass_node(graph, split);
    status |= helper::remove_node_with_edges(graph, split);
    return status;
}
