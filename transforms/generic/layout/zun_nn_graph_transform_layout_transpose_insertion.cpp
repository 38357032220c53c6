/*
 * Walks the graph once, producers before consumers, and makes the storage layouts on both ends of
 * each edge agree. For a node it records the layouts its tensors hold, asks the capability lookup
 * which ones the kernel needs, splices an identity transpose in front of inputs that differ, and
 * then writes the required layouts onto the outputs. Those written output layouts are what a later
 * consumer finds as its current input layouts, so the visiting order matters. A relayout changes
 * storage only; shape and dimension order of the tensor stay as they were.
 */
#include "transforms/generic/layout/zun_nn_graph_transform_layout_transpose_insertion.h"

#include <string>
#include <vector>

#include "compiler_interface/zun_nn_compiler_internal.h"
#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_graph_traverser_dftop.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/capability/ixo_nn_layout_search.h"
#include "lowering/capability/ixo_nn_op_capability.h"
#include "transforms/generic/layout/zun_nn_layout_util.h"
#include "transforms/generic/zun_nn_transform_helper.h"

namespace {

// The order an input that already holds it needs no relayout for while it
// has at most kFewChannels channels, whatever the channel blocks say.
const std::vector<int32_t> kChannelsInnermost = {0, 3, 2, 1};
constexpr int32_t kFewChannels = 4;

// Equal order alone is not enough: two tensors with order 0,3,2,1 but different channel blocks
// still count as different here, and only few_channels_innermost can excuse them.
bool same_arrangement(const zun_nn_data_layout& a, const zun_nn_data_layout& b) {
    return a.channel_block == b.channel_block && a.order == b.order;
}

// For shape [1,3,8,8] with both orders 0,3,2,1, 3 <= 4 holds and no relayout is made even if the
// channel blocks differ; with 16 channels the same pair gets one. The size test keeps the read of
// dimension 1 in range for tensors of rank 0 or 1.
bool few_channels_innermost(const zun_nn_data_layout& current, const zun_nn_data_layout& required,
                            const zun_nn_tensor& tensor) {
    return current.order == kChannelsInnermost && required.order == kChannelsInnermost && tensor.shape().size() > 1 &&
           tensor.shape()[1] <= kFewChannels;
}

// The format has to take a string and then an int, in that order; the id is cast so that it
// matches %d.
void log_node_failure(const char* format, const zun_nn_node& node) {
    zun_nn_logging::info(format, node.name().c_str(), static_cast<int>(node.id()));
}

}  // namespace

zun_nn_graph_transform_layout_transpose_insertion::zun_nn_graph_transform_layout_transpose_insertion(
    zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "layout_transposed") {
    mInfo = "insert layout transpose to align with runtime op behavior";
}

int zun_nn_graph_transform_layout_transpose_insertion::transform(zun_nn_graph_base& graph,
                                                                 zun_nn_graph_matcher& /*matcher*/, bool& changed) {
    if (compiler() == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const bool roi = compiler()->get_compiling_option(IXO_CONFIG_ENABLE_ROI) != 0;
    zun_nn_graph_traverser_dftop order(graph, ZUN_NN_TRAVERSE_OP | ZUN_NN_TRAVERSE_OUTPUT);
    ZUN_RETURN_IF_ERROR(order.init());
    // The order is a snapshot: the relayout nodes added below are not in it,
    // and no node of it is deleted.
    // Each node's edits (relayouts in front of it, its output layouts) lie
    // above every node asked about afterwards, so the layout searches keep
    // their answers over the whole pass.
    ixo_nn_layout_search search;
    for (int i = 0; i < order.count(); ++i) {
        zun_nn_node* node = order[i];
        if (node == nullptr) {
            zun_nn_logging::info("Missing node");
            return ZUN_NN_ERR_INVALID;
        }
        // Relayout nodes made by this pass are not in the snapshot, so this concerns transposes
        // that were in the graph before. Their output tensor keeps its layout, and a consumer that
        // needs another one gets a relayout of its own.
        if (node->op_type() == TRANSPOSE) {
            continue;
        }
        zun_nn_layout_requirement current;
        zun_nn_layout_requirement required;
        // The held layouts are copied before anything is spliced, so the comparison is against the
        // state left by the producers. Both lookups run and their codes are OR-ed, so a failure of
        // either one stops the pass.
        int status = get_orig_layout(*node, current);
        status |= ixo_nn_op_capability::get_required_layout(*node, required, roi, search);
        if (status != ZUN_NN_SUCCESS) {
            log_node_failure("Failed to get required layout for node %s (id %d)", *node);
            return status;
        }
        bool inserted = false;
        const int relaid = handle_relayout_transpose(graph, *node, current, required, true, inserted);
        if (relaid != ZUN_NN_SUCCESS) {
            log_node_failure("Failed to insert layout transpose for node %s (id %d)", *node);
            return relaid;
        }
        // handle_relayout_transpose resets its flag for every node, hence the local variable:
        // passing `changed` directly would let a node without relayouts erase an earlier node's
        // result.
        changed = changed || inserted;
        if (node->type() == OUTPUT_NODE) {
            continue;
        }
        // This runs after the input relayouts and also when none was needed. Without it the
        // consumers would compare their requirement with a stale layout and gain or miss a
        // relayout.
        const int updated = update_output_layout(*node, required);
        if (updated != ZUN_NN_SUCCESS) {
            log_node_failure("Failed to update output layout for node %s (id %d)", *node);
            return updated;
        }
    }
    return ZUN_NN_SUCCESS;
}

// List position equals port index, which handle_relayout_transpose relies on when it pairs held[i]
// with wanted[i]. That is why an optional port without tensor still adds an empty entry: leaving
// it out would shift the later ports by one.
int zun_nn_graph_transform_layout_transpose_insertion::get_orig_layout(const zun_nn_node& node,
                                                                       zun_nn_layout_requirement& current) {
    for (zun_nn_port_type type : {ZUN_NN_PORT_INPUT, ZUN_NN_PORT_OUTPUT}) {
        std::vector<zun_nn_data_layout>& list = type == ZUN_NN_PORT_INPUT ? current.inputs : current.outputs;
        for (int i = 0; i < node.port_count(type); ++i) {
            const zun_nn_port* port = node.get_port(type, i);
            if (port == nullptr || (port->tensor() == nullptr && !port->optional())) {
                return ZUN_NN_ERR_INVALID;
            }
            list.push_back(port->tensor() != nullptr ? port->tensor()->storage().layout : zun_nn_data_layout());
        }
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_layout_transpose_insertion::handle_relayout_transpose(
    zun_nn_graph_base& graph, zun_nn_node& node, const zun_nn_layout_requirement& current,
    const zun_nn_layout_requirement& required, bool inputs, bool& inserted) {
    inserted = false;
    const zun_nn_port_type type = inputs ? ZUN_NN_PORT_INPUT : ZUN_NN_PORT_OUTPUT;
    const std::vector<zun_nn_data_layout>& wanted = inputs ? required.inputs : required.outputs;
    const std::vector<zun_nn_data_layout>& held = inputs ? current.inputs : current.outputs;
    for (size_t i = 0; i < wanted.size() && i < held.size(); ++i) {
        const int index = static_cast<int>(i);
        const zun_nn_tensor* tensor = node.get_tensor(type, index);
        // The null test comes first because few_channels_innermost dereferences the tensor. An
        // input excused by that test keeps its held layout, channel block included; nothing is
        // written to it.
        if (tensor == nullptr || same_arrangement(held[i], wanted[i]) ||
            few_channels_innermost(held[i], wanted[i], *tensor)) {
            continue;
        }
        // The macro leaves the function at the first failure, so relayouts already spliced for
        // lower indices stay in the graph.
        ZUN_RETURN_IF_ERROR(insert_transpose(graph, node, index, wanted[i], inputs));
        inserted = true;
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_layout_transpose_insertion::insert_transpose(zun_nn_graph_base& graph, zun_nn_node& node,
                                                                        int index, const zun_nn_data_layout& layout,
                                                                        bool input_side) {
    const zun_nn_port_type type = input_side ? ZUN_NN_PORT_INPUT : ZUN_NN_PORT_OUTPUT;
    zun_nn_tensor* former = node.get_tensor(type, index);
    if (former == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    int32_t id = node.id();
    if (input_side) {
        // The transpose borrows the producer's id, which is only well defined with exactly one
        // producer; zero or several end here before any node is made.
        const zun_nn_node_list producers = node.parents(index);
        if (producers.size() != 1) {
            return ZUN_NN_ERR_INVALID;
        }
        id = producers.front()->id();
    }
    const int rank = former->rank();
    // Checked before the transpose is created, so a mismatch leaves the graph as it was. An order
    // 0,3,2,1 for a rank-3 tensor fails here.
    if (layout.order.size() != static_cast<size_t>(rank)) {
        zun_nn_logging::error("Invalid layout of rank %i for tensor %s of rank %d!",
                              static_cast<int>(layout.order.size()), former->name().c_str(), rank);
        return ZUN_NN_ERR_INVALID;
    }
    const std::string name =
        node.name() + (input_side ? "_relayout_before_" : "_relayout_after_") + std::to_string(index);
    // For rank 4 this becomes 0,1,2,3: each dimension stays in its place, and the node's effect
    // lies entirely in the different layouts of its input and output tensors.
    std::vector<int32_t> identity(static_cast<size_t>(rank));
    for (int k = 0; k < rank; ++k) {
        identity[static_cast<size_t>(k)] = k;
    }
    zun_nn_node* transpose = nullptr;
    ZUN_RETURN_IF_ERROR(zun_nn_layout_util::create_transpose(mFactory, graph, name, identity, transpose));
    // create_transpose leaves the default id, so it is overwritten here. The transpose then shares
    // its id with the producer or with the node itself, and ids no longer identify a single node.
    transpose->id() = id;
    zun_nn_tensor* made =
        mFactory.create_tensor(former->name(), former->data_type(), former->shape(), former->quantization());
    // The graph already holds the transpose at this point, so it has to be taken out again. OR-ing
    // with the failure code keeps the result non-zero even when the removal succeeds.
    if (made == nullptr) {
        return ZUN_NN_ERR_FAILED | zun_nn_transform_helper::remove_node_with_edges(graph, *transpose);
    }
    // Set before the splice, which takes over the tensor and deletes it if a port is missing; it
    // must not be touched afterwards.
    made->storage().layout = layout;
    return zun_nn_layout_util::splice_transpose(graph, node, type, index, *transpose, *former, *made);
}

int zun_nn_graph_transform_layout_transpose_insertion::update_output_layout(const zun_nn_node& node,
                                                                            const zun_nn_layout_requirement& required) {
    // The count is compared before the loop, so a mismatch changes no tensor.
    if (node.port_count(ZUN_NN_PORT_OUTPUT) != static_cast<int>(required.outputs.size())) {
        return ZUN_NN_ERR_INVALID;
    }
    for (size_t i = 0; i < required.outputs.size(); ++i) {
        const zun_nn_port* port = node.get_port(ZUN_NN_PORT_OUTPUT, static_cast<int>(i));
        if (port == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        if (port->tensor() == nullptr) {
            if (!port->optional()) {
                return ZUN_NN_ERR_INVALID;
            }
            continue;
        }
        // The complete layout is assigned, so a bit width that same_arrangement ignores still
        // reaches the output tensor.
        port->tensor()->storage().layout = required.outputs[i];
    }
    return ZUN_NN_SUCCESS;
}
