// Splicing a finished cut graph into the graph in place of its segment.
//
//   before:  p -> F -> ... -> L -> consumers        cut graph: in -> slices -> tiles -> "concat h" -> out
//   after:   p -> slices -> tiles -> "concat h" -> consumers
//
// The cut graph's nodes are numbered from F's id, the graph's later nodes
// make room, the cut graph's op and constant nodes move over, and the
// segment's nodes leave.

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <unordered_set>
#include <vector>

#include "ir/zun_nn_graph_traverser_dftop.h"
#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_status.h"
#include "transforms/generic/depth_first/zun_nn_graph_transform_dfcut_utils.h"
#include "transforms/generic/zun_nn_transform_helper.h"

namespace {

// Held in 64 bits so that new ids can be computed and compared as int64_t, and narrowed to the
// 32-bit id only once they are known to fit.
constexpr int64_t kMaxId = std::numeric_limits<int32_t>::max();

// The nodes of the cut graph in numbering order: the children of its input
// node in order, then depth first from them (the child pushed last comes
// next), each node at its first visit only.
std::vector<zun_nn_node*> numbering_order(const zun_nn_node_list& slices) {
    std::vector<zun_nn_node*> order;
    std::unordered_set<const zun_nn_node*> numbered;
    std::vector<zun_nn_node*> stack;
    const auto visit = [&](zun_nn_node* node) {
        if (!numbered.insert(node).second) {
            return;
        }
        order.push_back(node);
        const zun_nn_node_list children = node->children(-1);
        // Children are pushed in order, so the last is popped first: for a node with children b
        // and c, c and what lies below it are numbered before b. A node may sit on the stack more
        // than once, as `visit` drops the repeats.
        stack.insert(stack.end(), children.begin(), children.end());
    };
    // Visited here rather than pushed, so the slices take consecutive numbers ahead of the nodes
    // below them: s0, s1, then a child of s1.
    for (zun_nn_node* slice : slices) {
        visit(slice);
    }
    while (!stack.empty()) {
        zun_nn_node* node = stack.back();
        stack.pop_back();
        visit(node);
    }
    return order;
}

// Removes every edge from `from` to `to`; `pairs` receives their port pairs.
// The failing read or removal.
int take_edges(zun_nn_graph_base& graph, zun_nn_node& from, zun_nn_node& to, zun_nn_port_index_pairs& pairs) {
    ZUN_RETURN_IF_ERROR(graph.connected_ports(from, to, pairs));
    return graph.remove_edge(from, to, pairs);
}

}  // namespace

// Numbers start at the id of the segment's first named node, so the names must be in id order, as
// reorder_names() leaves them. Every check comes before the first id is written; a failing call
// leaves the ids and `changed` as they were.
int zun_nn_graph_transform_dfcut_utils::subgraph_id_remapping(const zun_nn_graph_base& graph,
                                                              const zun_nn_graph_base& cut,
                                                              const dfcut_segment& segment, bool& changed) {
    const std::vector<std::string>& names = segment.get_node_names();
    if (names.empty()) {
        return ZUN_NN_ERR_INVALID;
    }
    zun_nn_node_list inputs;
    ZUN_RETURN_IF_ERROR(cut.get_input_nodes(inputs));
    if (inputs.size() != 1) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    const zun_nn_node* first = graph.get_node_by_name(names.front());
    if (first == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const zun_nn_node_list slices = inputs.front()->children(-1);
    for (const zun_nn_node* slice : slices) {
        if (slice->op_type() != SLICE) {
            return ZUN_NN_ERR_INVALID;
        }
    }
    const std::vector<zun_nn_node*> order = numbering_order(slices);
    const int64_t start = first->id();
    // The last id handed out is start + size - 1: six nodes from id 10 take 10 to 15. An empty
    // order hands out none, hence the separate test.
    if (!order.empty() && start + static_cast<int64_t>(order.size()) - 1 > kMaxId) {
        return ZUN_NN_ERR_INVALID;
    }
    int64_t id = start;
    for (zun_nn_node* node : order) {
        node->id() = static_cast<int32_t>(id++);
    }
    changed = true;
    return ZUN_NN_SUCCESS;
}

// Raises the ids above that of the segment's first node by the number of cut graph nodes that are
// neither input nor output. With a first id of 5 and nine such nodes, id 6 becomes 15 while 5
// stays. It has to run while the cut graph still holds its nodes: replace_subgraph() moves them
// out, and the counts would shrink.
int zun_nn_graph_transform_dfcut_utils::orig_graph_id_remapping(zun_nn_graph_base& graph,
                                                                const zun_nn_graph_base& cut,
                                                                const dfcut_segment& segment, bool& changed) {
    const std::vector<std::string>& names = segment.get_node_names();
    const zun_nn_node* first = names.empty() ? nullptr : graph.get_node_by_name(names.front());
    if (first == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const int32_t first_id = first->id();
    const int64_t shift = static_cast<int64_t>(cut.get_node_count(ZUN_NN_ANY_NODE_TYPE, ZUN_NN_ANY_OP)) -
                          cut.get_node_count(INPUT_NODE, ZUN_NN_ANY_OP) - cut.get_node_count(OUTPUT_NODE, ZUN_NN_ANY_OP);
    zun_nn_graph_traverser_dftop order(
        graph, ZUN_NN_TRAVERSE_OP | ZUN_NN_TRAVERSE_INPUT | ZUN_NN_TRAVERSE_OUTPUT | ZUN_NN_TRAVERSE_CONSTANT);
    ZUN_RETURN_IF_ERROR(order.init());
    // Every shifted id is checked before the first one changes.
    std::vector<zun_nn_node*> shifted;
    for (int i = 0; i < order.count(); ++i) {
        zun_nn_node* node = order[i];
        if (node == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        // One common shift keeps the shifted nodes in their relative order. Segment nodes after
        // the first move up as well, while compiler-generated nodes keep their ids.
        if (!zun_nn_helper::is_compiler_generated(*node) && node->id() > first_id) {
            if (node->id() + shift > kMaxId) {
                return ZUN_NN_ERR_INVALID;
            }
            shifted.push_back(node);
        }
    }
    for (zun_nn_node* node : shifted) {
        node->id() = static_cast<int32_t>(node->id() + shift);
    }
    changed = true;
    return ZUN_NN_SUCCESS;
}

// Splices first and removes second: replace_subgraph() finds the segment's ends by name and reads
// their outside edges, so the segment must still be in place when it runs.
int zun_nn_graph_transform_dfcut_utils::subgraph_replacement(zun_nn_graph_base& graph, zun_nn_graph_base& cut,
                                                             const dfcut_segment& segment, bool& changed) {
    ZUN_RETURN_IF_ERROR(replace_subgraph(graph, segment, cut));
    zun_nn_node_list members;
    ZUN_RETURN_IF_ERROR(get_nodes_from_segment(graph, segment, members));
    const std::unordered_set<const zun_nn_node*> in_segment(members.begin(), members.end());
    // Each constant parent before the first member it feeds, each node once;
    // a constant that also feeds a node outside the segment stays.
    std::vector<zun_nn_node*> doomed;
    std::unordered_set<const zun_nn_node*> listed;
    for (zun_nn_node* member : members) {
        for (zun_nn_node* parent : member->parents(-1)) {
            if (parent->type() != CONSTANT_NODE || listed.count(parent) != 0) {
                continue;
            }
            // Marked even if the constant turns out to stay, so one shared by several members is
            // examined once.
            listed.insert(parent);
            const zun_nn_node_list consumers = parent->children(-1);
            const bool private_to_segment = std::all_of(consumers.begin(), consumers.end(),
                                                        [&](const zun_nn_node* c) { return in_segment.count(c); });
            if (private_to_segment) {
                doomed.push_back(parent);
            }
        }
        // A segment that names a node twice yields it twice in `members`; the insert keeps it from
        // being removed a second time.
        if (listed.insert(member).second) {
            doomed.push_back(member);
        }
    }
    for (zun_nn_node* node : doomed) {
        ZUN_RETURN_IF_ERROR(zun_nn_transform_helper::remove_node_with_edges(graph, *node));
    }
    changed = true;
    return ZUN_NN_SUCCESS;
}

// Works in three stages: check both shapes, move the cut graph's constants and ops into `graph`,
// then reroute the outside edges. The shape checks precede the first edit, so a refusal there
// leaves both graphs as they were. The segment's nodes stay behind, cut off from the producer and
// the consumers, for subgraph_replacement() to remove.
int zun_nn_graph_transform_dfcut_utils::replace_subgraph(zun_nn_graph_base& graph, const dfcut_segment& segment,
                                                         zun_nn_graph_base& cut) {
    zun_nn_node_list inputs;
    zun_nn_node_list outputs;
    if (cut.get_input_nodes(inputs) != ZUN_NN_SUCCESS || cut.get_output_nodes(outputs) != ZUN_NN_SUCCESS ||
        inputs.size() != 1 || outputs.size() != 1) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    const std::vector<std::string>& names = segment.get_node_names();
    zun_nn_node* entry = names.empty() ? nullptr : graph.get_node_by_name(names.front());
    zun_nn_node* exit = names.empty() ? nullptr : graph.get_node_by_name(names.back());
    if (entry == nullptr || exit == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // The entry node's one data producer; its constants stay with it and
    // leave with the segment.
    const zun_nn_node_list parents = entry->parents(-1);
    zun_nn_node_list producers;
    std::copy_if(parents.begin(), parents.end(), std::back_inserter(producers),
                 [](const zun_nn_node* parent) { return parent->type() != CONSTANT_NODE; });
    // Heads and tails are copied now because disconnect_node() below removes the very edges they
    // are read from.
    const zun_nn_node_list heads = inputs.front()->children(0);
    const zun_nn_node_list tails = outputs.front()->parents(0);
    if (parents.empty() || producers.size() != 1 || producers.front() == nullptr || tails.size() != 1) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    zun_nn_node& producer = *producers.front();
    zun_nn_node& tail = *tails.front();
    const zun_nn_node_list consumers = exit->children(-1);

    zun_nn_node_list moved;
    int status = cut.get_constant_nodes(moved);
    status |= cut.get_op_nodes(moved, ZUN_NN_ANY_OP);
    ZUN_RETURN_IF_ERROR(status);
    // The cut graph's input and output nodes do not move, so their edges must go first; otherwise
    // they would run between nodes of two graphs.
    status = disconnect_node(cut, *inputs.front(), ZUN_NN_PORT_OUTPUT, -1);
    status |= disconnect_node(cut, *outputs.front(), ZUN_NN_PORT_INPUT, -1);
    ZUN_RETURN_IF_ERROR(status);
    for (zun_nn_node* node : moved) {
        // Between release and add neither graph owns the node, so it is deleted here when `graph`
        // refuses it. Edges among the moved nodes are not rebuilt afterwards; the move relies on
        // both calls keeping them.
        ZUN_RETURN_IF_ERROR(cut.release_node(node));
        status = graph.add_node(node);
        if (status != ZUN_NN_SUCCESS) {
            delete node;
            return status;
        }
    }

    zun_nn_port_index_pairs pairs;
    ZUN_RETURN_IF_ERROR(take_edges(graph, producer, *entry, pairs));
    // Each head is connected through the port pairs that joined the producer to the entry node, so
    // all of them read the same producer output on the input port the entry used.
    for (zun_nn_node* head : heads) {
        ZUN_RETURN_IF_ERROR(graph.add_edge(producer, *head, pairs));
    }
    for (zun_nn_node* consumer : consumers) {
        zun_nn_port_index_pairs consumer_pairs;
        ZUN_RETURN_IF_ERROR(take_edges(graph, *exit, *consumer, consumer_pairs));
        ZUN_RETURN_IF_ERROR(graph.add_edge(tail, *consumer, consumer_pairs));
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_dfcut_utils::disconnect_node(zun_nn_graph_base& graph, zun_nn_node& node,
                                                        zun_nn_port_type type, int index) {
    if (type != ZUN_NN_PORT_INPUT && type != ZUN_NN_PORT_OUTPUT) {
        return ZUN_NN_ERR_INVALID;
    }
    // `node` is the source of the edge on the output side and its target on the input side;
    // swapping the arguments lets one loop serve both.
    const bool outgoing = type == ZUN_NN_PORT_OUTPUT;
    for (zun_nn_node* neighbour : outgoing ? node.children(index) : node.parents(index)) {
        zun_nn_port_index_pairs pairs;
        ZUN_RETURN_IF_ERROR(take_edges(graph, outgoing ? node : *neighbour, outgoing ? *neighbour : node, pairs));
    }
    return ZUN_NN_SUCCESS;
}
