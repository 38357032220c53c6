/*
 * Replaces each bidirectional recurrent node by two one-direction nodes whose outputs are
 * concatenated. For each such node split_all runs split_rnn, which builds both direction nodes
 * with halved constants, adds them to the graph and reroutes data and consumer edges, and then
 * rm_orig_rnn, which takes the old node out. The rows given to the constructor decide which kinds
 * are visited and which inputs are carried over. The methods share mGraph, set by split_all before
 * anything else, and mRemovalSet, which collects the old producers during a split for rm_orig_rnn
 * to detach.
 */
#include "transforms/generic/recurrent/zun_nn_rnn_direction_split.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "ir/zun_nn_axis_properties.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/zun_nn_target_info_ixo.h"
#include "transforms/generic/zun_nn_reduction_util.h"
#include "transforms/generic/zun_nn_transform_helper.h"

using helper = zun_nn_transform_helper;

namespace {

constexpr int kDataInput = 0;
// CONCAT axes: the direction dimension of output 0 and of the others.
constexpr int32_t kSequenceOutputAxis = 1;
constexpr int32_t kStateOutputAxis = 0;

using unheld_tensor = zun_nn_reduction_util::unheld_tensor;

// Null entries are harmless, as deleting null does nothing. Clearing each entry keeps the caller's
// list from pointing at freed nodes.
void delete_nodes(std::vector<zun_nn_node*>& nodes) {
    for (zun_nn_node*& node : nodes) {
        delete node;
        node = nullptr;
    }
}

// Tensors are freed through destroy_and_delete, a member call, so null entries have to be stepped
// over here.
void delete_tensors(std::vector<zun_nn_tensor*>& tensors) {
    for (zun_nn_tensor*& tensor : tensors) {
        if (tensor != nullptr) {
            tensor->destroy_and_delete();
        }
        tensor = nullptr;
    }
}

// A per-channel record over the direction dimension (axis 0) keeps the
// encodings of one direction's half; records on other axes stay whole. False
// when the encodings do not cover the `directions` rows evenly.
bool halve_direction_encodings(zun_nn_quant& quant, int32_t directions, bool forward) {
    std::vector<zun_nn_quant_tf>& encodings = quant.channel_encodings;
    if (!quant.per_channel || quant.axis != 0) {
        return true;
    }
    // With 2 directions and 2 encodings the forward half keeps entry 0 and the backward half entry
    // 1. A count that differs from the directions, or an odd one, has no such cut.
    if (static_cast<int64_t>(encodings.size()) != directions || directions % 2 != 0) {
        return false;
    }
    const auto middle = encodings.begin() + directions / 2;
    // The half is built as a new vector before the assignment, so the iterators into the old
    // contents stay valid while they are read.
    encodings = forward ? std::vector<zun_nn_quant_tf>(encodings.begin(), middle)
                        : std::vector<zun_nn_quant_tf>(middle, encodings.end());
    return true;
}

// The node feeding input `index`, or null.
zun_nn_node* producer_of(const zun_nn_node& node, int index) {
    // Null covers three cases: no such port, a port without an edge, and a pair that yields no
    // port. Only the first pair is looked at.
    const zun_nn_port* port = node.get_port(ZUN_NN_PORT_INPUT, index);
    const zun_nn_port* pair = port != nullptr && port->pair_count() > 0 ? port->pair_port(0) : nullptr;
    return pair != nullptr ? pair->owner() : nullptr;
}

}  // namespace

zun_nn_rnn_direction_split::zun_nn_rnn_direction_split(zun_nn_factory& factory, const variant& rows)
    : mConcatFactory(factory), mRows(rows) {}

int zun_nn_rnn_direction_split::split_all(zun_nn_graph_base& graph, bool& changed) {
    // The methods below reach the graph through this pointer and most return a failure while it is
    // null, so it is set first.
    mGraph = &graph;
    mRemovalSet.clear();
    zun_nn_node_list nodes;
    int listed = ZUN_NN_SUCCESS;
    for (size_t i = 0; i < mRows.op_count; ++i) {
        listed |= graph.get_op_nodes(nodes, mRows.ops[i]);
    }
    // A failed listing ends the pass before any node is edited.
    ZUN_RETURN_IF_ERROR(listed);
    for (zun_nn_node* node : nodes) {
        const auto* record = node != nullptr ? dynamic_cast<const zun_nn_rnn_properties*>(node->properties())
                                             : nullptr;
        if (record == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        if (record->direction() != ZUN_NN_RNN_BIDIRECTIONAL) {
            continue;
        }
        const int split = split_rnn(node, changed);
        const int removed = rm_orig_rnn(node);
        // Emptied before the status check, so the producer pointers of this node are dropped even
        // when the pass ends here.
        mRemovalSet.clear();
        ZUN_RETURN_IF_ERROR(split | removed);
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_rnn_direction_split::split_rnn(zun_nn_node* node, bool& changed) {
    if (node == nullptr || mGraph == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // Both directions are attempted before either result is judged. The two calls meet the same
    // producers, which remember_for_removal enters only once.
    zun_nn_node* forward = create_single_dir_rnn(node, ZUN_NN_RNN_FORWARD);
    zun_nn_node* backward = create_single_dir_rnn(node, ZUN_NN_RNN_REVERSE);
    if (forward == nullptr || backward == nullptr) {
        for (zun_nn_node* made : {forward, backward}) {
            if (made != nullptr) {
                // The node itself is not in the graph yet, but its constants are, so a plain
                // delete would leave them behind.
                discard_direction_node(made, false);
            }
        }
        zun_nn_logging::error("Failed to create single directional rnn nodes!\n");
        return ZUN_NN_ERR_INVALID;
    }
    // A node that add_node refuses still belongs to this method and is discarded with false; one
    // already added has to leave through the graph and is discarded with true.
    int status = mGraph->add_node(forward);
    if (status != ZUN_NN_SUCCESS) {
        discard_direction_node(forward, false);
        discard_direction_node(backward, false);
        return status;
    }
    status = mGraph->add_node(backward);
    if (status != ZUN_NN_SUCCESS) {
        discard_direction_node(forward, true);
        discard_direction_node(backward, false);
        return status;
    }
    std::vector<zun_nn_node*> concats = create_concat_nodes(node);
    // A node without output ports also ends here, since its list has no entries.
    if (concats.empty()) {
        discard_direction_node(forward, true);
        discard_direction_node(backward, true);
        return ZUN_NN_ERR_INVALID;
    }
    // Both steps run whatever the first one gives. Entries of CONCAT nodes that were not added are
    // null by then, so replace_orig_rnn cannot touch a deleted one.
    status = connect_concat_with_new_nodes(concats, forward, backward);
    status |= replace_orig_rnn(concats, forward, backward, node);
    if (status == ZUN_NN_SUCCESS) {
        changed = true;
    }
    return status;
}

// Builds the node in a fixed order: clone, record and target info, then constants, halves, input
// edges and outputs. Until connect_inputs runs nothing has entered the graph, so an early return
// only has to free the clone and the lists; after it, discard_direction_node must undo the edges
// as well.
zun_nn_node* zun_nn_rnn_direction_split::create_single_dir_rnn(zun_nn_node* node, zun_nn_rnn_direction direction) {
    // The constants it makes go straight into the graph.
    if (node == nullptr || mGraph == nullptr ||
        (direction != ZUN_NN_RNN_FORWARD && direction != ZUN_NN_RNN_REVERSE)) {
        return nullptr;
    }
    const bool forward = direction == ZUN_NN_RNN_FORWARD;
    std::unique_ptr<zun_nn_node> clone(node->clone());
    auto* record = clone != nullptr ? dynamic_cast<zun_nn_rnn_properties*>(clone->properties()) : nullptr;
    const auto* target = dynamic_cast<const zun_nn_target_info_ixo*>(node->target_info());
    if (record == nullptr || target == nullptr) {
        return nullptr;
    }
    clone->name() = update_name(node->name(), forward);
    record->direction() = direction;
    clone->compiler_generated() = forward;
    zun_nn_target_info* target_copy = target->clone();
    if (target_copy == nullptr) {
        return nullptr;
    }
    clone->set_target_info(target_copy);

    std::vector<zun_nn_node*> constants = create_const_nodes(node, forward);
    // Empty means failure. A successful list has an entry for each listed input, null where
    // nothing is carried over.
    if (constants.empty()) {
        return nullptr;
    }
    std::vector<zun_nn_tensor*> halves = create_const_tensors(node, forward);
    // This also catches a failed create_const_tensors, which returns an empty list while the
    // constants are not empty.
    if (halves.size() != constants.size()) {
        delete_nodes(constants);
        delete_tensors(halves);
        return nullptr;
    }
    int status = connect_inputs(clone.get(), constants, halves);
    if (status == ZUN_NN_SUCCESS) {
        status = setup_output(node, clone.get());
    }
    if (status != ZUN_NN_SUCCESS) {
        // Ownership is released first because discard_direction_node deletes the node itself.
        discard_direction_node(clone.release(), false);
        return nullptr;
    }
    return clone.release();
}

std::vector<zun_nn_node*> zun_nn_rnn_direction_split::create_const_nodes(zun_nn_node* node, bool forward) {
    if (node == nullptr || node->parents(-1).size() < mRows.min_parents) {
        return {};
    }
    std::vector<zun_nn_node*> copies;
    // The loop runs past last_listed_input on purpose: with that row at 5, the list gets 5
    // entries, while the producers of the later inputs are still remembered for removal.
    for (int k = kFirstConstInput; k <= kLastConstInput; ++k) {
        const carry how = carry_of(k);
        const bool listed = k <= mRows.last_listed_input;
        zun_nn_node* producer = producer_of(*node, k);
        if (how == carry::dropped || !listed) {
            // Not carried over: its producer loses its reader with the node.
            if (producer != nullptr) {
                remember_for_removal(producer);
            }
            if (listed) {
                copies.push_back(nullptr);
            }
            continue;
        }
        // Only a missing tensor excuses an optional input. One that has a tensor but no producer
        // fails below like a required one.
        if (how == carry::optional && node->get_tensor(ZUN_NN_PORT_INPUT, k) == nullptr) {
            copies.push_back(nullptr);
            continue;
        }
        zun_nn_node* copy = producer != nullptr ? create_const_node(producer, forward) : nullptr;
        if (copy == nullptr) {
            delete_nodes(copies);
            return {};
        }
        // The producer cannot be null here, since a copy was made from it.
        remember_for_removal(producer);
        copies.push_back(copy);
    }
    return copies;
}

std::vector<zun_nn_tensor*> zun_nn_rnn_direction_split::create_const_tensors(zun_nn_node* node, bool forward) {
    if (node == nullptr) {
        return {};
    }
    // Required inputs are checked in a pass of their own, so a missing weight is found before any
    // tensor is copied.
    for (int k = kFirstConstInput; k <= mRows.last_listed_input; ++k) {
        if (carry_of(k) == carry::required && node->get_tensor(ZUN_NN_PORT_INPUT, k) == nullptr) {
            return {};
        }
    }
    std::vector<zun_nn_tensor*> halves;
    for (int k = kFirstConstInput; k <= mRows.last_listed_input; ++k) {
        zun_nn_tensor* tensor = node->get_tensor(ZUN_NN_PORT_INPUT, k);
        if (tensor == nullptr || carry_of(k) == carry::dropped) {
            // The null keeps position i standing for input i + 1. connect_inputs pairs this list
            // with the node list by position, so leaving the entry out would shift the later
            // tensors to wrong inputs.
            halves.push_back(nullptr);
            continue;
        }
        zun_nn_tensor* half = create_const_tensor(tensor, forward);
        if (half == nullptr) {
            delete_tensors(halves);
            return {};
        }
        halves.push_back(half);
    }
    return halves;
}

zun_nn_node* zun_nn_rnn_direction_split::create_const_node(zun_nn_node* node, bool forward) {
    zun_nn_node* copy = node != nullptr ? node->clone() : nullptr;
    if (copy == nullptr) {
        return nullptr;
    }
    copy->compiler_generated() = true;
    copy->name() = update_name(node->name(), forward);
    return copy;
}

zun_nn_tensor* zun_nn_rnn_direction_split::create_const_tensor(zun_nn_tensor* tensor, bool forward) {
    if (tensor == nullptr || tensor->shape().empty() || tensor->shape()[0] < 2) {
        return nullptr;
    }
    // Shares the source's bytes only until it gets storage of its own below.
    unheld_tensor copy(tensor->clone(true));
    if (copy == nullptr) {
        return nullptr;
    }
    if (mRows.prefix_tensor_names) {
        copy->name() = update_name(tensor->name(), forward);
    }
    // Set before alloc_storage, so that the new storage is sized for one direction. A first
    // dimension of 4 passes the check above, but 1 of 4 rows is not half the bytes, and
    // get_weight_data then refuses it.
    copy->shape()[0] = 1;
    // The direction count comes from the source tensor because the copy's first dimension is
    // already 1. The order matters: the copy needs its own storage before get_weight_data writes,
    // or the write would go into the shared source bytes.
    if (!halve_direction_encodings(copy->quantization(), tensor->shape()[0], forward) ||
        copy->alloc_storage() != ZUN_NN_SUCCESS || get_weight_data(tensor, copy.get(), forward) != ZUN_NN_SUCCESS) {
        return nullptr;
    }
    return copy.release();
}

int zun_nn_rnn_direction_split::get_weight_data(zun_nn_tensor* source, zun_nn_tensor* destination, bool forward) {
    if (source == nullptr || destination == nullptr || source->storage().data == nullptr ||
        destination->storage().data == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const zun_nn_tensor_storage& from = source->storage();
    zun_nn_tensor_storage& to = destination->storage();
    // Doubled in 64 bits so that a large size cannot wrap: 2147483648 * 2 would be 0 in 32 bits
    // and could match an empty source.
    if (static_cast<uint64_t>(to.byte_size) * 2 != from.byte_size) {
        zun_nn_logging::error("split_rnn: INVALID data size!\n");
        return ZUN_NN_ERR_INVALID;
    }
    // For a source of 6144 bytes the destination has 3072: forward copies bytes 0 to 3071,
    // backward bytes 3072 to 6143, each counted from the source's own byte offset.
    const uint32_t skip = forward ? 0 : to.byte_size;
    std::memcpy(to.data + to.byte_offset, from.data + from.byte_offset + skip, to.byte_size);
    return ZUN_NN_SUCCESS;
}

std::vector<zun_nn_node*> zun_nn_rnn_direction_split::create_concat_nodes(zun_nn_node* node) {
    if (node == nullptr) {
        return {};
    }
    std::vector<zun_nn_node*> concats;
    for (int i = 0; i < node->port_count(ZUN_NN_PORT_OUTPUT); ++i) {
        if (node->get_tensor(ZUN_NN_PORT_OUTPUT, i) == nullptr) {
            // The null keeps list position equal to output index, which the two methods that use
            // the list rely on.
            concats.push_back(nullptr);
            continue;
        }
        zun_nn_node* concat = mConcatFactory.create_node(OP_NODE, CONCAT, 2, 1);
        auto* record = concat != nullptr ? dynamic_cast<zun_nn_axis_properties*>(concat->properties()) : nullptr;
        if (record == nullptr) {
            // Reached with no node at all or with one lacking an axis record; the delete fits
            // both.
            delete concat;
            delete_nodes(concats);
            return {};
        }
        concat->compiler_generated() = true;
        // For 2 directions, batch 4 and hidden 32, output 0 joins two [1, 1, 4, 32] parts on axis
        // 1 into [1, 2, 4, 32], and a state output joins two [1, 4, 32] parts on axis 0 into [2,
        // 4, 32].
        record->axis() = i == 0 ? kSequenceOutputAxis : kStateOutputAxis;
        concats.push_back(concat);
    }
    return concats;
}

int zun_nn_rnn_direction_split::connect_concat_with_new_nodes(std::vector<zun_nn_node*>& concats,
                                                              zun_nn_node* forward, zun_nn_node* backward) {
    // A missing direction node does not return at once: the loop still has to run with a failing
    // status to delete the CONCAT nodes.
    int status = forward != nullptr && backward != nullptr && mGraph != nullptr
                     ? static_cast<int>(ZUN_NN_SUCCESS)
                     : static_cast<int>(ZUN_NN_ERR_INVALID);
    for (size_t i = 0; i < concats.size(); ++i) {
        zun_nn_node* concat = concats[i];
        if (concat == nullptr) {
            continue;
        }
        if (status == ZUN_NN_SUCCESS) {
            status = mGraph->add_node(concat);
        }
        // True for a refused addition and for each CONCAT after an earlier failure. Those added
        // before stay in the graph and in the list.
        if (status != ZUN_NN_SUCCESS) {
            delete concat;
            concats[i] = nullptr;
            continue;
        }
        const int output = static_cast<int>(i);
        // Forward goes to input 0 because it got the first half of the weights, so the joined
        // result keeps the direction order of the former node.
        status |= mGraph->add_edge(*forward, output, *concat, 0);
        status |= mGraph->add_edge(*backward, output, *concat, 1);
    }
    return status;
}

int zun_nn_rnn_direction_split::connect_inputs(zun_nn_node* node, std::vector<zun_nn_node*>& nodes,
                                               std::vector<zun_nn_tensor*>& tensors) {
    int status = node == nullptr || mGraph == nullptr || tensors.empty() || nodes.size() != tensors.size()
                     ? static_cast<int>(ZUN_NN_ERR_INVALID)
                     : static_cast<int>(ZUN_NN_SUCCESS);
    for (size_t i = 0; status == ZUN_NN_SUCCESS && i < nodes.size(); ++i) {
        zun_nn_node* constant = nodes[i];
        if (constant == nullptr) {
            continue;
        }
        zun_nn_port* port = constant->get_port(ZUN_NN_PORT_OUTPUT, 0);
        if (port == nullptr) {
            status = ZUN_NN_ERR_INVALID;
            break;
        }
        // On failure the entry is still set and the tensor is freed at the end. On success the
        // port has it, so the entry is cleared to avoid freeing it twice.
        status = port->set_tensor(tensors[i]);
        if (status != ZUN_NN_SUCCESS) {
            break;
        }
        tensors[i] = nullptr;
        status = mGraph->add_node(constant);
        if (status != ZUN_NN_SUCCESS) {
            break;
        }
        // The graph has the constant from here on, whatever the edge below returns, so the cleanup
        // must not delete it.
        nodes[i] = nullptr;
        // Position 0 feeds input 1, as input 0 carries the data and is joined later by
        // replace_orig_rnn.
        status = mGraph->add_edge(*constant, 0, *node, static_cast<int>(i) + kFirstConstInput);
    }
    // What was not handed over goes with the call.
    delete_nodes(nodes);
    delete_tensors(tensors);
    return status;
}

int zun_nn_rnn_direction_split::setup_output(zun_nn_node* node, zun_nn_node* new_node) {
    if (node == nullptr || new_node == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    for (int i = 0; i < node->port_count(ZUN_NN_PORT_OUTPUT); ++i) {
        const zun_nn_tensor* tensor = node->get_tensor(ZUN_NN_PORT_OUTPUT, i);
        if (tensor == nullptr) {
            continue;
        }
        unheld_tensor copy(tensor->clone(false));
        if (copy == nullptr) {
            return ZUN_NN_ERR_FAILED;
        }
        zun_nn_port* port = new_node->get_port(ZUN_NN_PORT_OUTPUT, i);
        // A rank of at least 3 keeps both index 1 and index 0 in range for the write below.
        if (copy->rank() < 3 || port == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        // Output 0 of [1, 2, 4, 32] becomes [1, 1, 4, 32]; a state output of [2, 4, 32] becomes
        // [1, 4, 32].
        copy->shape()[i == 0 ? 1 : 0] = 1;
        // If the port refuses the tensor, the macro returns while the guard still has the copy and
        // frees it. The guard lets go only after the port has taken over.
        ZUN_RETURN_IF_ERROR(port->set_tensor(copy.get()));
        copy.release();
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_rnn_direction_split::replace_orig_rnn(std::vector<zun_nn_node*>& concats, zun_nn_node* forward,
                                                 zun_nn_node* backward, zun_nn_node* node) {
    zun_nn_node* producer = node != nullptr ? producer_of(*node, kDataInput) : nullptr;
    if (producer == nullptr || forward == nullptr || backward == nullptr || mGraph == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    zun_nn_port_index_pairs feeding;
    // The pairs are read before the edge goes, since afterwards there is no connection left to ask
    // about. They fit both direction nodes unchanged because these are clones with the same port
    // numbers.
    ZUN_RETURN_IF_ERROR(mGraph->connected_ports(*producer, *node, feeding));
    if (!mRows.move_every_data_edge && feeding.size() != 1) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    int status = mGraph->remove_edge(*producer, *node, feeding);
    status |= mGraph->add_edge(*producer, *forward, feeding);
    status |= mGraph->add_edge(*producer, *backward, feeding);
    ZUN_RETURN_IF_ERROR(status);

    const int outputs = node->port_count(ZUN_NN_PORT_OUTPUT);
    if (outputs <= 0) {
        return ZUN_NN_ERR_INVALID;
    }
    for (int g = 0; g < outputs && status == ZUN_NN_SUCCESS; ++g) {
        // An output beyond the list or without a CONCAT gives null here. That is accepted as long
        // as nobody reads the output; a consumer on it fails below.
        zun_nn_node* concat = static_cast<size_t>(g) < concats.size() ? concats[static_cast<size_t>(g)] : nullptr;
        zun_nn_port* joined = concat != nullptr ? concat->get_port(ZUN_NN_PORT_OUTPUT, 0) : nullptr;
        // Also an output nobody reads: its CONCAT writes the tensor.
        if (joined != nullptr) {
            status |= joined->set_tensor(node->get_tensor(ZUN_NN_PORT_OUTPUT, g));
        }
        for (zun_nn_node* consumer : node->children(g)) {
            zun_nn_port_index_pairs pairs;
            ZUN_RETURN_IF_ERROR(mGraph->connected_ports(*node, *consumer, pairs));
            // The query covers the two nodes as a whole, so a consumer that reads outputs 0 and 1
            // yields two pairs and is refused, even though each output has only one edge to it.
            if (pairs.size() != 1) {
                return ZUN_NN_ERR_UNSUPPORTED;
            }
            const bool other_output = static_cast<int>(pairs.front().first) != g && !mRows.move_every_data_edge;
            if (other_output || joined == nullptr) {
                return ZUN_NN_ERR_INVALID;
            }
            const int at = static_cast<int>(pairs.front().second);
            // The old edge goes first, so the consumer's input is free when the CONCAT is joined
            // to it. The input index stays the same.
            status |= mGraph->remove_edge(*node, g, *consumer, at);
            status |= mGraph->add_edge(*concat, 0, *consumer, at);
        }
    }
    return status;
}

int zun_nn_rnn_direction_split::rm_orig_rnn(zun_nn_node* node) {
    if (node == nullptr || mGraph == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    int status = ZUN_NN_SUCCESS;
    // Producers are detached while their edges to the node still exist; the node follows with what
    // is left. A failed step does not stop the later ones, and its status stays in the result.
    for (zun_nn_node* producer : mRemovalSet) {
        status |= helper::detach_producer(*mGraph, *producer, *node);
    }
    status |= helper::remove_node_with_edges(*mGraph, *node);
    return status;
}

std::string zun_nn_rnn_direction_split::update_name(const std::string& name, bool forward) {
    return (forward ? "forward_" : "backward_") + name;
}

void zun_nn_rnn_direction_split::remember_for_removal(zun_nn_node* producer) {
    // A producer can feed several inputs and is met once per direction. A second entry would hand
    // rm_orig_rnn a node that its first entry may already have removed.
    if (std::find(mRemovalSet.begin(), mRemovalSet.end(), producer) == mRemovalSet.end()) {
        mRemovalSet.push_back(producer);
    }
}

void zun_nn_rnn_direction_split::discard_direction_node(zun_nn_node* node, bool in_graph) {
    // The constants are detached first, so none of them keeps an edge to a node about to be
    // deleted. Every call comes before replace_orig_rnn adds the data edge.
    for (zun_nn_node* parent : node->parents(-1)) {
        if (parent->type() == CONSTANT_NODE) {
            helper::detach_producer(*mGraph, *parent, *node);
        }
    }
    if (in_graph) {
        helper::remove_node_with_edges(*mGraph, *node);
    } else {
        delete node;
    }
}
