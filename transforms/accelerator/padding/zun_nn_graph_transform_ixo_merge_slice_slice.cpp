/*
 * Folds chains of SLICE nodes into a single SLICE. transform works in two sweeps: the first gives
 * every SLICE consumer of a shared SLICE its own copy, the second merges a SLICE with its sole
 * consumer when that is a SLICE too. The order matters, because the merge looks only at one-to-one
 * pairs and the distribution is what creates them. transform_subgraph brings copies of both
 * records to one entry per dimension, adds the windows up, writes the result into the upstream
 * node and takes the downstream one out. A pair it cannot compose is left as it is and still
 * counts as success.
 */
#include "transforms/accelerator/padding/zun_nn_graph_transform_ixo_merge_slice_slice.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <set>
#include <vector>

#include "ir/nodes/properties/zun_nn_slice_properties.h"
#include "ir/nodes/properties/zun_nn_slice_vectors.h"
#include "ir/zun_builder.h"
#include "ir/zun_nn_graph.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "transforms/accelerator/padding/zun_nn_pad_slice_util.h"
#include "transforms/accelerator/zun_nn_accel_transform_util.h"
#include "transforms/generic/zun_nn_generated_node_guard.h"
#include "transforms/generic/zun_nn_transform_helper.h"

namespace {

using helper = zun_nn_transform_helper;
using pads_util = zun_nn_pad_slice_util;

// Clears the list first, so the second call in a pass keeps no pointer to a SLICE that the
// distribution has deleted.
int list_slices(const zun_nn_graph& graph, zun_nn_node_list& slices) {
    slices.clear();
    return zun_nn_accel_transform_util::get_op_nodes(graph, {SLICE}, slices);
}

// True when entry c names axis c for the whole rank. For rank 4, {0, 1, 2, 3} passes; {2, 1}
// expands to {0, 2, 1, 3} and fails, because expand_slice_vectors does not reorder axes that are
// already there.
bool lists_each_dimension(const zun_nn_slice_vectors& vectors, int rank) {
    if (vectors.axes.size() != static_cast<size_t>(rank)) {
        return false;
    }
    for (int c = 0; c < rank; ++c) {
        if (vectors.axes[static_cast<size_t>(c)] != c) {
            return false;
        }
    }
    return true;
}

// Inserts at position `at`, or last when the list is shorter (a record with
// axes outside the rank).
void insert_at(std::vector<int32_t>& list, int at, int32_t value) {
    // The clamp keeps the iterator within the list; inserting past end() would be undefined
    // behaviour.
    const size_t position = std::min(static_cast<size_t>(at), list.size());
    list.insert(list.begin() + static_cast<std::ptrdiff_t>(position), value);
}

// Takes 64 bits so that a sum can be tested before it is narrowed to int32_t.
bool fits_int(int64_t value) {
    return value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max();
}

// A copy of the SLICE for one consumer, in the graph and fed like the SLICE.
int distribute_one(zun_nn_graph& graph, zun_nn_node& slice, zun_nn_node& producer, int source,
                   zun_nn_node& consumer) {
    // Without an output tensor no clone is made, so the one null test below covers both cases.
    const zun_nn_tensor* output = slice.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    std::unique_ptr<zun_nn_node> copy(output != nullptr ? slice.clone() : nullptr);
    if (copy == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // The unique_ptr still holds the copy while the graph may refuse it, so a refusal frees it. It
    // is released only after add_node has succeeded.
    if (graph.add_node(copy.get()) != ZUN_NN_SUCCESS) {
        return ZUN_NN_ERR_INVALID;
    }
    zun_nn_node& own = *copy.release();
    // Until the consumer reads it, a failure takes the copy out again.
    zun_nn_generated_node_guard guard(graph, &own);
    zun_nn_accel_transform_util::unheld_tensor tensor(output->clone(false));
    if (tensor == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    // The copy writes a tensor of its own, cloned from the SLICE's output, so a later merge can
    // rewrite that tensor's shape without touching the original's.
    ZUN_RETURN_IF_ERROR(helper::replace_output_tensor(own, 0, tensor.release()));
    own.name() = slice.name() + "_distributed_to_" + consumer.name();
    own.compiler_generated() = slice.compiler_generated();
    ZUN_RETURN_IF_ERROR(graph.add_edge(producer, source, own, 0));
    // Input 0 of the consumer is cut from the old SLICE before the copy is connected to it, so
    // that it does not have two sources at once.
    int status = graph.remove_edge(slice, 0, consumer, 0);
    if (status != ZUN_NN_SUCCESS) {
        zun_nn_logging::info("Failed to remove edge between slice %s (id: %d) and child %s (id: %d)",
                             slice.name().c_str(), slice.id(), consumer.name().c_str(), consumer.id());
        return status;
    }
    status = graph.add_edge(own, 0, consumer, 0);
    if (status != ZUN_NN_SUCCESS) {
        zun_nn_logging::info("Failed to add edge between slice %s (id: %d) and child %s (id: %d)", own.name().c_str(),
                             own.id(), consumer.name().c_str(), consumer.id());
        return status;
    }
    guard.keep();
    return ZUN_NN_SUCCESS;
}

}  // namespace

zun_nn_graph_transform_ixo_merge_slice_slice::zun_nn_graph_transform_ixo_merge_slice_slice(zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "merge_slice_slice") {
    mInfo = "merge two slice ops into one";
}

int zun_nn_graph_transform_ixo_merge_slice_slice::transform(zun_nn_graph_base& graph, zun_nn_graph_matcher&,
                                                            bool& changed) {
    zun_nn_node_list slices;
    ZUN_RETURN_IF_ERROR(list_slices(graph, slices));
    for (zun_nn_node* slice : slices) {
        if (slice == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        // With s feeding t1 (a SLICE) and a convolution, only t1 gets a copy and s stays for the
        // convolution. Afterwards the copy has t1 as its only consumer, which is the shape the
        // second sweep looks for.
        if (slice->children(-1).size() > 1 && helper::exist_op_in_children(*slice, SLICE)) {
            const int status = distribute_to_children(graph, *slice);
            if (status != ZUN_NN_SUCCESS) {
                zun_nn_logging::error("Failed to optimize slices");
                return status;
            }
            changed = true;
        }
    }
    if (changed) {
        // The old list may name SLICEs that are deleted by now and lacks the new copies.
        ZUN_RETURN_IF_ERROR(list_slices(graph, slices));
    }
    // A merge deletes the consumer, which may come later in the list.
    std::set<const zun_nn_node*> removed;
    for (zun_nn_node* slice : slices) {
        if (slice == nullptr || removed.count(slice) != 0) {
            continue;
        }
        // Held by value across the merge: transform_subgraph also returns success for a pair it
        // left alone, so only comparing this list with the consumers afterwards tells whether the
        // second SLICE is gone.
        const zun_nn_node_list consumers = slice->children(0);
        if (consumers.size() == 1 && consumers.front() != nullptr && consumers.front()->op_type() == SLICE) {
            zun_nn_node* second = consumers.front();
            ZUN_RETURN_IF_ERROR(transform_subgraph(graph, *slice, *second));
            // A merge leaves the first SLICE feeding what the second fed.
            if (slice->children(0) != consumers) {
                // Only the address is kept, for comparison; the node must not be read again.
                removed.insert(second);
            }
            changed = true;
        }
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_ixo_merge_slice_slice::distribute_to_children(zun_nn_graph& graph, zun_nn_node& slice) {
    const zun_nn_node_list producers = slice.parents(-1);
    // Each copy is fed from the same producer port as the SLICE, so there must be exactly one
    // producer and, below, exactly one edge from it.
    if (producers.size() != 1 || producers.front() == nullptr) {
        zun_nn_logging::error("Slice node has multiple parents node %s (id: %d)", slice.name().c_str(), slice.id());
        return ZUN_NN_ERR_INVALID;
    }
    zun_nn_node& producer = *producers.front();
    zun_nn_port_index_pairs edges;
    if (graph.connected_ports(producer, slice, edges) != ZUN_NN_SUCCESS || edges.size() != 1) {
        zun_nn_logging::error("Slices have multiple edges. Node %s (id: %d)", slice.name().c_str(), slice.id());
        return ZUN_NN_ERR_INVALID;
    }
    // Asked before the loop, because the loop moves the SLICE consumers away and the answer would
    // then describe what is left.
    const bool all_slices = helper::all_same_op_in_children(slice, SLICE);
    for (zun_nn_node* consumer : slice.children(-1)) {
        if (consumer != nullptr && consumer->op_type() == SLICE) {
            ZUN_RETURN_IF_ERROR(distribute_one(graph, slice, producer, static_cast<int>(edges.front().first),
                                               *consumer));
        }
    }
    // Some other consumer still reads this SLICE, so it has to stay.
    if (!all_slices) {
        return ZUN_NN_SUCCESS;
    }
    int status = zun_builder::remove_edge(graph, producer, static_cast<int>(edges.front().first), slice,
                                          static_cast<int>(edges.front().second));
    if (status != ZUN_NN_SUCCESS) {
        zun_nn_logging::info("Failed to remove edge between slice parent %s (id: %d) and child %s (id: %d)",
                             producer.name().c_str(), producer.id(), slice.name().c_str(), slice.id());
        return status;
    }
    // Name and id are copied out first, since the log line after the removal cannot count on the
    // node still existing.
    const std::string name = slice.name();
    const int32_t id = slice.id();
    status = helper::remove_node_with_edges(graph, slice);
    if (status != ZUN_NN_SUCCESS) {
        zun_nn_logging::info("Failed to remove slice %s (id: %d)", name.c_str(), id);
    }
    return status;
}

// Everything that can refuse the pair or leave it alone comes before the first write to the nodes,
// so such a return changes nothing. Only the final removal can fail after that.
int zun_nn_graph_transform_ixo_merge_slice_slice::transform_subgraph(zun_nn_graph& graph, zun_nn_node& first,
                                                                     zun_nn_node& second) {
    const zun_nn_tensor* input = first.get_tensor(ZUN_NN_PORT_INPUT, 0);
    zun_nn_slice_properties* first_record = pads_util::slice_record_of(first);
    const zun_nn_slice_properties* second_record = pads_util::slice_record_of(second);
    zun_nn_tensor* first_output = first.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    const zun_nn_tensor* second_output = second.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    const zun_nn_tensor* second_input = second.get_tensor(ZUN_NN_PORT_INPUT, 0);
    if (input == nullptr || first_record == nullptr || second_record == nullptr || first_output == nullptr ||
        second_output == nullptr || second_input == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // Both records are copied, so the expansion does not show in the nodes when the pair is left
    // unmerged.
    zun_nn_slice_vectors a = first_record->slice_vectors();
    zun_nn_slice_vectors b = second_record->slice_vectors();
    const int rank = input->rank();
    // The list checks come before the expansion, which inserts at the same position in all four
    // lists, and before the loop, which indexes them with one counter.
    ZUN_RETURN_IF_ERROR(pads_util::check_slice_vectors(a, rank));
    ZUN_RETURN_IF_ERROR(pads_util::check_slice_vectors(b, second_input->rank()));
    ZUN_RETURN_IF_ERROR(expand_slice_vectors(first, a));
    ZUN_RETURN_IF_ERROR(expand_slice_vectors(second, b));
    // The merge reads entry c as dimension c.
    if (!lists_each_dimension(a, rank) || !lists_each_dimension(b, rank)) {
        // Out-of-order axes end here, and so does a second SLICE whose input rank differs from the
        // first's.
        return ZUN_NN_SUCCESS;
    }
    zun_nn_slice_vectors merged;
    for (size_t c = 0; c < static_cast<size_t>(rank); ++c) {
        if (a.strides[c] != 1 || b.strides[c] != 1) {
            zun_nn_logging::info("unsupported stride is not 1 when merge slice. \n");
            return ZUN_NN_SUCCESS;
        }
        // The sum below composes the two windows only where each lies inside
        // what its slice reads; an entry counted from the end or running past
        // the extent would move the window or widen it beyond the first's.
        const int64_t first_extent = static_cast<int64_t>(a.ends[c]) - a.begins[c];
        // The second window counts in the coordinates of the first's output, so it is held against
        // first_extent. With a first window of [2:10] the extent is 8, and a second window of
        // [1:9] is left alone.
        if (a.begins[c] < 0 || a.ends[c] < a.begins[c] || a.ends[c] > input->shape()[c] || b.begins[c] < 0 ||
            b.ends[c] < b.begins[c] || b.ends[c] > first_extent) {
            return ZUN_NN_SUCCESS;
        }
        // Both ends of the second window shift by the first's begin: [4:12] followed by [2:5]
        // reads [6:9] of the original input.
        const int64_t begin = static_cast<int64_t>(a.begins[c]) + b.begins[c];
        const int64_t end = static_cast<int64_t>(a.begins[c]) + b.ends[c];
        if (!fits_int(begin) || !fits_int(end)) {
            return ZUN_NN_ERR_INVALID;
        }
        // A dimension read from 0 to its full extent needs no entry, since expand_slice_vectors
        // would fill in the same window for an axis that is not named. If this holds for every
        // dimension, the merged lists stay empty.
        if (begin == 0 && end == input->shape()[c]) {
            continue;
        }
        merged.axes.push_back(static_cast<int32_t>(c));
        merged.strides.push_back(1);
        merged.begins.push_back(static_cast<int32_t>(begin));
        merged.ends.push_back(static_cast<int32_t>(end));
    }
    // From here on the first node is rewritten: its window is the merged one, and its output must
    // describe what the second used to produce.
    first_record->slice_vectors() = merged;
    first_output->quantization() = second_output->quantization();
    first_output->shape() = second_output->shape();
    first_output->set_data_type(second_output->get_data_type());
    // The description only: first's output keeps whatever bytes it holds.
    zun_nn_tensor_storage description = second_output->storage();
    // These three fields locate the first output's own bytes, so they are put back over the values
    // copied from the second.
    description.data = first_output->storage().data;
    description.byte_offset = first_output->storage().byte_offset;
    description.byte_size = first_output->storage().byte_size;
    first_output->storage() = description;
    // Has to come last, as the assignments above still read the second node's output tensor.
    return helper::bypass_and_remove(graph, second);
}

int zun_nn_graph_transform_ixo_merge_slice_slice::expand_slice_vectors(const zun_nn_node& node,
                                                                       zun_nn_slice_vectors& vectors) {
    const zun_nn_tensor* input = node.get_tensor(ZUN_NN_PORT_INPUT, 0);
    if (input == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // The dimensions must be visited in ascending order, since position i is right only once all
    // lower ones are present. For shape {1, 8, 16, 16} with axes {2}, begins {3} and ends {9}, the
    // result is axes {0, 1, 2, 3}, begins {0, 0, 3, 0} and ends {1, 8, 9, 16}.
    for (int i = 0; i < input->rank(); ++i) {
        if (std::find(vectors.axes.begin(), vectors.axes.end(), i) != vectors.axes.end()) {
            continue;
        }
        // All four lists grow at the same position, so entry k keeps describing one axis
        // throughout.
        insert_at(vectors.axes, i, i);
        insert_at(vectors.strides, i, 1);
        insert_at(vectors.begins, i, 0);
        insert_at(vectors.ends, i, input->shape()[static_cast<size_t>(i)]);
    }
    return ZUN_NN_SUCCESS;
}
