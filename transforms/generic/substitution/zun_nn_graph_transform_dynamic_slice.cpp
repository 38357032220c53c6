/*
 * Turns slices whose box arrives through input tensors into slices that carry the box in their
 * record. Each listed node goes through checking, reading the box, creating the twin and swapping,
 * in that order, so the early exits come before the graph is edited. Two kinds of failure are kept
 * apart: a returned error ends the pass, while one gathered in the running status lets the
 * remaining nodes be handled.
 */
#include "transforms/generic/substitution/zun_nn_graph_transform_dynamic_slice.h"

#include <cstdint>
#include <utility>
#include <vector>

#include "ir/nodes/zun_nn_node_slice_dynamic.h"
#include "ir/nodes/properties/zun_nn_slice_properties.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "transforms/generic/substitution/zun_nn_substitution_util.h"
#include "transforms/generic/zun_nn_transform_helper.h"

namespace {

using util = zun_nn_substitution_util;

}  // namespace

zun_nn_graph_transform_dynamic_slice::zun_nn_graph_transform_dynamic_slice(zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "slice_v2_to_v1") {
    mInfo = "replaces slice v2 op def with slice v1 op def";
}

int zun_nn_graph_transform_dynamic_slice::transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& /*matcher*/,
                                                    bool& changed) {
    changed = false;
    zun_nn_node_list nodes;
    ZUN_RETURN_IF_ERROR(graph.get_op_nodes(nodes, SLICE_DYNAMIC));
    int running = ZUN_NN_SUCCESS;
    for (zun_nn_node* node : nodes) {
        // An error returned here replaces whatever the running status had gathered so far.
        ZUN_RETURN_IF_ERROR(replace(graph, node, running, changed));
    }
    return running;
}

int zun_nn_graph_transform_dynamic_slice::replace(zun_nn_graph_base& graph, zun_nn_node* node, int& running,
                                                  bool& changed) const {
    auto* dynamic = dynamic_cast<zun_nn_node_slice_dynamic*>(node);
    if (dynamic == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const zun_nn_tensor* data = dynamic->get_tensor(ZUN_NN_PORT_INPUT, 0);
    const zun_nn_tensor* starts = dynamic->get_tensor(ZUN_NN_PORT_INPUT, 1);
    // Only data, starts, ends and the output are required at this point; axes and strides are left
    // to the reader below.
    if (data == nullptr || starts == nullptr || dynamic->get_tensor(ZUN_NN_PORT_INPUT, 2) == nullptr ||
        dynamic->get_tensor(ZUN_NN_PORT_OUTPUT, 0) == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // The box is read before anything is edited: a node whose box cannot be
    // read stays as it is.
    zun_nn_slice_vectors box;
    // The type of the starts tensor alone picks the reader for the whole box.
    const int read = starts->get_data_type() == ZUN_NN_INT64
                         ? dynamic->get_slice_properties<int64_t>(box.begins, box.ends, box.axes, box.strides,
                                                                  data->shape())
                         : dynamic->get_slice_properties<int32_t>(box.begins, box.ends, box.axes, box.strides,
                                                                  data->shape());
    if (read != ZUN_NN_SUCCESS) {
        // Success is returned so that the loop goes on; the failure reaches the caller through the
        // running status. Being an OR, that value shows that something failed but not what: 1 and
        // 4 together read as 5.
        running |= read;
        return ZUN_NN_SUCCESS;
    }
    zun_nn_slice_properties* record = nullptr;
    zun_nn_node* slice = util::create_twin_with_record(graph, *dynamic, SLICE, record);
    if (slice == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    record->slice_vectors() = std::move(box);
    // Set before the swap, since the twin is already in the graph and a failing swap does not undo
    // that.
    changed = true;
    running |= zun_nn_transform_helper::replace_dynamic_op_node(graph, dynamic, slice);
    return ZUN_NN_SUCCESS;
}
