/*
 * Implements a graph that owns its nodes, keeps edges in the nodes' ports, and can be saved,
 * restored, cloned or cut into a sub graph. Nodes sit in slot lists and mRegistry remembers each
 * node's slot, so a removal blanks a slot and walks skip it. Walks over all nodes go through
 * for_each_node, which fixes the order that file indices and first-by-name lookups rest on.
 * Writing collects and checks a plan before it streams; reading fills the graph section by section
 * in the same order. The id and name maps are filled by restoring or by the setup calls, not by
 * add_node.
 */
#include "ir/zun_nn_graph_base.h"

#include <algorithm>
#include <fstream>
#include <limits>
#include <memory>
#include <set>
#include <unordered_map>

#include "ir/zun_nn_clock.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_file_writer.h"
#include "ir/zun_nn_graph_edits.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_serializer_util.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"

namespace {

// Even the largest int64 nanosecond count divided by this gives about 2.56 million hours, so the
// cast to int32 in init keeps the value.
constexpr int64_t kNanosecondsPerHour = 3600000000000LL;

// Guards the subscript of mNodeLists. ZUN_NN_ANY_NODE_TYPE (-1) is refused like a type past the
// last one, so get_node_count handles the wildcard before it asks here.
bool valid_node_type(zun_nn_node_type type) {
    return type >= INPUT_NODE && static_cast<unsigned>(type) < zun_nn_graph_base::NODE_TYPE_COUNT;
}

// Guards the subscript of mOpLists. ZUN_NN_ANY_OP (-1) fails it, which is why get_op_nodes and
// get_node_count compare with the wildcard first.
bool valid_op_type(zun_nn_op_type op) { return op >= 0 && op < ZUN_NN_OP_COUNT; }

// Node types in the order graph order visits their lists; op nodes follow.
constexpr zun_nn_node_type kListOrder[] = {INPUT_NODE, OUTPUT_NODE, CONSTANT_NODE, VARIABLE_NODE};

// Appends the nodes of `slots` in order, past the blanks.
void append_held(zun_nn_node_list& list, const zun_nn_node_list& slots, size_t blanks) {
    // Without blanks the whole list is copied in one insert; the null test per slot is needed only
    // while removed nodes still leave holes.
    if (blanks == 0) {
        list.insert(list.end(), slots.begin(), slots.end());
        return;
    }
    for (zun_nn_node* node : slots) {
        if (node != nullptr) {
            list.push_back(node);
        }
    }
}

}  // namespace

zun_nn_graph_base::zun_nn_graph_base() = default;

// Destroying the graph deletes the nodes it holds, so node pointers obtained from the getters end
// with it.
zun_nn_graph_base::~zun_nn_graph_base() { deinit(); }

// ---------------------------------------------------------------------------
// Node lists

zun_nn_graph_base::node_slots* zun_nn_graph_base::list_for(zun_nn_node_type type, zun_nn_op_type op) {
    // Null means that no list takes such a node, which add_node reports as invalid and
    // release_node as not found. Op nodes are sorted by operator alone, so the OP_NODE entry of
    // mNodeLists stays empty.
    if (!valid_node_type(type)) {
        return nullptr;
    }
    if (type == OP_NODE) {
        return valid_op_type(op) ? &mOpLists[op] : nullptr;
    }
    return &mNodeLists[type];
}

// Calls fn for each held node in graph order. fn must not add or remove nodes, since that changes
// the slot vectors being walked. It has no way to stop the walk either: a caller that is finished
// early has to ignore the remaining calls, as the setup functions do.
template <typename Fn>
void zun_nn_graph_base::for_each_node(Fn&& fn) const {
    auto visit = [&fn](const node_slots& list) {
        for (zun_nn_node* node : list.slots) {
            if (node != nullptr) {
                fn(node);
            }
        }
    };
    for (zun_nn_node_type type : kListOrder) {
        visit(mNodeLists[type]);
    }
    for (const node_slots& list : mOpLists) {
        visit(list);
    }
}

// Closes the holes in place, keeping the order, and rewrites the slots in mRegistry. For example
// {null, a, null, b, null} becomes {a, b}, and the entries change from 1 and 3 to 0 and 1. Writing
// into the list being read works because kept never runs ahead of the slot under the loop.
void zun_nn_graph_base::squeeze(node_slots& list) {
    size_t kept = 0;
    for (zun_nn_node* node : list.slots) {
        if (node != nullptr) {
            mRegistry[node] = kept;
            list.slots[kept++] = node;
        }
    }
    list.slots.resize(kept);
    list.blanks = 0;
}

// The graph becomes owner only when this returns success; after an error the caller still has to
// delete the node, as adopt does. The id and name maps are not updated here.
int zun_nn_graph_base::add_node(zun_nn_node* node) {
    if (node == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // A node already held keeps its one slot. A second slot would make deinit delete the same node
    // twice.
    if (contains(node)) {
        return ZUN_NN_SUCCESS;
    }
    node_slots* list = list_for(node->type(), node->op_type());
    if (list == nullptr) {
        zun_nn_logging::error("Node %s has node type %d and operator %d, which no graph list holds",
                              node->name().c_str(), static_cast<int>(node->type()),
                              static_cast<int>(node->op_type()));
        return ZUN_NN_ERR_INVALID;
    }
    // The paths that change which nodes the graph holds make this call before the change, as
    // release_node and deinit do too.
    zun_nn_graph_edits::note();
    // The slot is the list size before the push, so this line has to stay ahead of push_back: the
    // first node of a list gets slot 0.
    mRegistry.emplace(node, list->slots.size());
    list->slots.push_back(node);
    return ZUN_NN_SUCCESS;
}

// The file reader's way in: files the node like add_node and enters it in both maps. The node's id
// and name must be final by then, because they become the keys. Assignment lets a later node with
// the same id or name take over the entry, where the setup functions may report a duplicate.
int zun_nn_graph_base::file_restored_node(zun_nn_node* node) {
    if (node == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    if (contains(node)) {
        return ZUN_NN_SUCCESS;
    }
    ZUN_RETURN_IF_ERROR(add_node(node));
    mIdToNode[static_cast<uint32_t>(node->id())] = node;
    mNameToNode[node->name()] = node;
    return ZUN_NN_SUCCESS;
}

// release_node makes all the checks, so a null or unknown node returns its error here and nothing
// is deleted.
int zun_nn_graph_base::remove_node(zun_nn_node* node) {
    ZUN_RETURN_IF_ERROR(release_node(node));
    delete node;
    return ZUN_NN_SUCCESS;
}

// Takes the node out of the graph without deleting it, so that on success the caller owns it. Its
// edges stay in the ports. An error return leaves the graph as it was.
int zun_nn_graph_base::release_node(zun_nn_node* node) {
    if (node == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    node_slots* list = list_for(node->type(), node->op_type());
    auto filed = mRegistry.find(node);
    if (list == nullptr || filed == mRegistry.end()) {
        return ZUN_NN_ERR_NOT_FOUND;
    }
    // A node whose type or operator changed since it was added is not in the
    // list it would belong in now.
    const size_t slot = filed->second;
    // For instance a node filed at slot 4 as RELU and then turned into SIGMOID is looked for in
    // the SIGMOID list. Slot 4 there is past the end or holds another node, so nothing is blanked
    // by mistake.
    if (slot >= list->slots.size() || list->slots[slot] != node) {
        return ZUN_NN_ERR_NOT_FOUND;
    }
    zun_nn_graph_edits::note();
    // Blanking moves no other node, so the slots mRegistry holds for the rest of the list stay
    // right and the insertion order is kept.
    list->slots[slot] = nullptr;
    ++list->blanks;
    mRegistry.erase(filed);
    // Squeezing walks the whole list, so it waits until more than half of it is blank and its cost
    // is spread over many removals. In a list of 4 the second removal does nothing more (4 > 4 is
    // false), while the third (6 > 4) shrinks the list to the one node left.
    if (2 * list->blanks > list->slots.size()) {
        squeeze(*list);
    }
    // The maps must not hand out the node once it is gone. A node sits in
    // each map under one key at most: usually its current id and name, so
    // that entry is tried first; only a node renamed or renumbered since it
    // was filed needs the scan.
    auto drop = [node](auto& map, const auto& key) {
        auto filed = map.find(key);
        // Finding the key is not enough: when ids or names repeat, the entry may belong to another
        // node and has to stay.
        if (filed != map.end() && filed->second == node) {
            map.erase(filed);
            return;
        }
        for (auto entry = map.begin(); entry != map.end();) {
            entry = entry->second == node ? map.erase(entry) : std::next(entry);
        }
    };
    drop(mIdToNode, static_cast<uint32_t>(node->id()));
    drop(mNameToNode, node->name());
    return ZUN_NN_SUCCESS;
}

bool zun_nn_graph_base::contains(const zun_nn_node* node) const { return mRegistry.count(node) != 0; }

// Deletes the nodes and leaves the graph empty; its name, version and metadata are not touched
// here.
int zun_nn_graph_base::deinit() {
    // Take everything out first: deleting a node unpairs its ports from the
    // ports of nodes that are deleted after it.
    zun_nn_graph_edits::note();
    zun_nn_node_list doomed;
    get_all_nodes(doomed);
    for (node_slots& list : mNodeLists) {
        list = node_slots();
    }
    for (node_slots& list : mOpLists) {
        list = node_slots();
    }
    mRegistry.clear();
    // The maps would otherwise point at deleted nodes.
    mIdToNode.clear();
    mNameToNode.clear();
    // By now the lists, the registry and the maps are empty, so nothing a node's destructor does
    // can meet a half-deleted node through them.
    for (zun_nn_node* node : doomed) {
        delete node;
    }
    return ZUN_NN_SUCCESS;
}

// ---------------------------------------------------------------------------
// Edges

int zun_nn_graph_base::add_edge(zun_nn_node& from, zun_nn_node& to, const zun_nn_port_index_pairs& ports) {
    // A failed pair does not stop the others. The codes are joined bit by bit, so 2 and 5 come
    // back as 7: compare the result with success instead of looking for one particular code.
    int status = ZUN_NN_SUCCESS;
    for (const zun_nn_port_index_pair& pair : ports) {
        status |= add_edge(from, static_cast<int>(pair.first), to, static_cast<int>(pair.second));
    }
    return status;
}

int zun_nn_graph_base::add_edge(zun_nn_node& from, int output_index, zun_nn_node& to, int input_index) {
    zun_nn_port* out = from.get_port(ZUN_NN_PORT_OUTPUT, output_index);
    zun_nn_port* in = to.get_port(ZUN_NN_PORT_INPUT, input_index);
    if (out == nullptr || in == nullptr) {
        zun_nn_logging::error(
            "Port missing on either node %s (id:%d) or node %s (id:%d), preventing an edge from being added",
            from.name().c_str(), static_cast<int>(from.id()), to.name().c_str(), static_cast<int>(to.id()));
        return ZUN_NN_ERR_INVALID;
    }
    return add_edge(*out, *in);
}

namespace {

// Both ports have the right direction and an owner.
bool edge_ends_valid(const zun_nn_port& out, const zun_nn_port& in) {
    // The owners are part of the test because feeds_output_node reads in.owner() without a check
    // of its own.
    return out.type() == ZUN_NN_PORT_OUTPUT && in.type() == ZUN_NN_PORT_INPUT && out.owner() != nullptr &&
           in.owner() != nullptr;
}

bool feeds_output_node(const zun_nn_port& in) { return in.owner()->type() == OUTPUT_NODE; }

}  // namespace

int zun_nn_graph_base::add_edge(zun_nn_port& out, zun_nn_port& in) {
    if (!edge_ends_valid(out, in)) {
        return ZUN_NN_ERR_INVALID;
    }
    // The tensor goes to the input before anything else, because the graph-output flag further
    // down is set through in.tensor().
    in.set_tensor(out.tensor());
    // Both ends record the edge: connected_ports walks from the output side, and remove_edge
    // counts the pairs on the input side. The second call runs even when the first one fails.
    int status = out.add_pair_port(&in);
    status |= in.add_pair_port(&out);
    if (feeds_output_node(in) && in.tensor() != nullptr) {
        in.tensor()->flag() |= ZUN_NN_TENSOR_FLAG_GRAPH_OUTPUT;
    }
    return status;
}

int zun_nn_graph_base::remove_edge(zun_nn_node& from, zun_nn_node& to, const zun_nn_port_index_pairs& ports) {
    int status = ZUN_NN_SUCCESS;
    for (const zun_nn_port_index_pair& pair : ports) {
        status |= remove_edge(from, static_cast<int>(pair.first), to, static_cast<int>(pair.second));
    }
    return status;
}

int zun_nn_graph_base::remove_edge(zun_nn_node& from, int output_index, zun_nn_node& to, int input_index) {
    zun_nn_port* out = from.get_port(ZUN_NN_PORT_OUTPUT, output_index);
    zun_nn_port* in = to.get_port(ZUN_NN_PORT_INPUT, input_index);
    if (out == nullptr || in == nullptr) {
        zun_nn_logging::error(
            "Port missing on either node %s (id:%d) or node %s (id:%d), preventing an edge from being removed",
            from.name().c_str(), static_cast<int>(from.id()), to.name().c_str(), static_cast<int>(to.id()));
        return ZUN_NN_ERR_INVALID;
    }
    return remove_edge(*out, *in);
}

int zun_nn_graph_base::remove_edge(zun_nn_port& out, zun_nn_port& in) {
    if (!edge_ends_valid(out, in)) {
        return ZUN_NN_ERR_INVALID;
    }
    // The flag has to be cleared while the input still holds the tensor; the pointer may be reset
    // to null a few lines below.
    if (feeds_output_node(in) && in.tensor() != nullptr) {
        in.tensor()->flag() &= ~ZUN_NN_TENSOR_FLAG_GRAPH_OUTPUT;
    }
    int status = out.remove_pair_port(&in);
    status |= in.remove_pair_port(&out);
    // An input that still has another pair keeps its tensor; the last edge to go takes the tensor
    // with it.
    if (in.pair_count() == 0) {
        in.set_tensor(nullptr);
    }
    return status;
}

// Gives one entry per edge, ordered by output index and then by position in that port's pair list,
// so two nodes joined by several edges appear several times. When a missing port ends the search
// with an error, the entries found before it are already in the list.
int zun_nn_graph_base::connected_ports(const zun_nn_node& from, const zun_nn_node& to, zun_nn_port_pairs& out) const {
    int outputs = from.port_count(ZUN_NN_PORT_OUTPUT);
    if (outputs <= 0) {
        return ZUN_NN_ERR_NOT_FOUND;
    }
    bool found = false;
    for (int i = 0; i < outputs; ++i) {
        zun_nn_port* port = from.get_port(ZUN_NN_PORT_OUTPUT, i);
        if (port == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        for (unsigned k = 0; k < port->pair_count(); ++k) {
            zun_nn_port* pair = port->pair_port(k);
            if (pair == nullptr) {
                return ZUN_NN_ERR_INVALID;
            }
            if (pair->owner() == &to) {
                out.emplace_back(port, pair);
                found = true;
            }
        }
    }
    return found ? ZUN_NN_SUCCESS : ZUN_NN_ERR_NOT_FOUND;
}

int zun_nn_graph_base::connected_ports(const zun_nn_node& from, const zun_nn_node& to,
                                       zun_nn_port_index_pairs& out) const {
    // The pairs are gathered in a local list first, so an error from the search leaves the
    // caller's list as it was. Each port is then turned into its index on its own node, the form
    // that files and clones use.
    zun_nn_port_pairs ports;
    ZUN_RETURN_IF_ERROR(connected_ports(from, to, ports));
    for (const zun_nn_port_pair& pair : ports) {
        out.emplace_back(static_cast<uint32_t>(from.port_index(ZUN_NN_PORT_OUTPUT, pair.first)),
                         static_cast<uint32_t>(to.port_index(ZUN_NN_PORT_INPUT, pair.second)));
    }
    return ZUN_NN_SUCCESS;
}

// ---------------------------------------------------------------------------
// Lookups and counts

int zun_nn_graph_base::get_input_nodes(zun_nn_node_list& list) const {
    append_held(list, mNodeLists[INPUT_NODE].slots, mNodeLists[INPUT_NODE].blanks);
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_base::get_output_nodes(zun_nn_node_list& list) const {
    append_held(list, mNodeLists[OUTPUT_NODE].slots, mNodeLists[OUTPUT_NODE].blanks);
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_base::get_constant_nodes(zun_nn_node_list& list) const {
    append_held(list, mNodeLists[CONSTANT_NODE].slots, mNodeLists[CONSTANT_NODE].blanks);
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_base::get_variable_nodes(zun_nn_node_list& list) const {
    append_held(list, mNodeLists[VARIABLE_NODE].slots, mNodeLists[VARIABLE_NODE].blanks);
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_base::get_op_nodes(zun_nn_node_list& list, zun_nn_op_type op) const {
    if (op == ZUN_NN_ANY_OP) {
        for (const node_slots& ops : mOpLists) {
            append_held(list, ops.slots, ops.blanks);
        }
    } else if (valid_op_type(op)) {
        append_held(list, mOpLists[op].slots, mOpLists[op].blanks);
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_base::get_all_nodes(zun_nn_node_list& list) const {
    // mRegistry has exactly one entry per held node, so this reserves the final size and blanks
    // are not counted.
    list.reserve(list.size() + mRegistry.size());
    for_each_node([&list](zun_nn_node* node) { list.push_back(node); });
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_base::get_nodes_that_fulfill_req(zun_nn_node_list& list, zun_nn_node_predicate pred) const {
    if (pred == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // pred runs while the slot lists are being walked, so it must not add nodes to this graph or
    // remove them from it.
    for_each_node([&list, pred](zun_nn_node* node) {
        if (pred(*node)) {
            list.push_back(node);
        }
    });
    return ZUN_NN_SUCCESS;
}

unsigned zun_nn_graph_base::get_node_count(zun_nn_node_type type, zun_nn_op_type op) const {
    // Counts through live() instead of slots.size(), which would include the slots of removed
    // nodes.
    auto op_count = [this]() {
        size_t count = 0;
        for (const node_slots& ops : mOpLists) {
            count += ops.live();
        }
        return count;
    };
    if (type == ZUN_NN_ANY_NODE_TYPE) {
        size_t count = op_count();
        // Op nodes are not counted twice here: they are filed in mOpLists alone, so the OP_NODE
        // entry of mNodeLists adds nothing.
        for (const node_slots& list : mNodeLists) {
            count += list.live();
        }
        return static_cast<unsigned>(count);
    }
    if (type == OP_NODE) {
        if (op == ZUN_NN_ANY_OP) {
            return static_cast<unsigned>(op_count());
        }
        return valid_op_type(op) ? static_cast<unsigned>(mOpLists[op].live()) : 0;
    }
    return valid_node_type(type) ? static_cast<unsigned>(mNodeLists[type].live()) : 0;
}

void zun_nn_graph_base::get_node_by_id(zun_nn_node_list& list, unsigned id) const {
    // Walks the nodes instead of asking mIdToNode, which holds one node per id and may not have
    // been filled. The walk sees the current ids and finds repeated ones.
    for_each_node([&list, id](zun_nn_node* node) {
        if (static_cast<uint32_t>(node->id()) == id) {
            list.push_back(node);
        }
    });
}

zun_nn_node* zun_nn_graph_base::get_node_by_name(const std::string& name) const {
    zun_nn_node* found = nullptr;
    for_each_node([&found, &name](zun_nn_node* node) {
        // The walk cannot be stopped, so the null test is what keeps the first match in graph
        // order; without it the last one would win.
        if (found == nullptr && node->name() == name) {
            found = node;
        }
    });
    return found;
}

void zun_nn_graph_base::get_nodes_by_output_tensor_name(zun_nn_node_list& list, const std::string& name) const {
    for_each_node([&list, &name](zun_nn_node* node) {
        int outputs = node->port_count(ZUN_NN_PORT_OUTPUT);
        for (int i = 0; i < outputs; ++i) {
            const zun_nn_tensor* tensor = node->get_tensor(ZUN_NN_PORT_OUTPUT, i);
            if (tensor != nullptr && tensor->name() == name) {
                list.push_back(node);
                // Leaves the visit of this node alone, not the walk: a node with two output
                // tensors of that name is listed once, and the following nodes are still looked
                // at.
                return;
            }
        }
    });
}

int zun_nn_graph_base::get_node_groups(zun_nn_node* node, std::vector<zun_nn_node_group*>& out) const {
    if (node == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // A node may belong to several groups, so the search goes on after a hit, and the groups are
    // appended in the order the graph keeps them.
    for (zun_nn_node_group* group : mNodeGroups) {
        if (group != nullptr && group->contains(node)) {
            out.push_back(group);
        }
    }
    return ZUN_NN_SUCCESS;
}

// ---------------------------------------------------------------------------
// Id and name maps

int zun_nn_graph_base::setup_id_to_node() {
    // Builds the map anew from the present ids. It does not follow changes made afterwards: call
    // it again after adding or renumbering nodes, before relying on find_node_by_id.
    mIdToNode.clear();
    int status = ZUN_NN_SUCCESS;
    for_each_node([this, &status](zun_nn_node* node) {
        // for_each_node has no early exit, so after the first duplicate the remaining visits
        // return here, and one error is logged.
        if (status != ZUN_NN_SUCCESS) {
            return;
        }
        uint32_t id = static_cast<uint32_t>(node->id());
        auto it = mIdToNode.find(id);
        if (it == mIdToNode.end()) {
            mIdToNode.emplace(id, node);
        } else if (node->compiler_generated()) {
            // The later node decides. With a plain node of id 7 followed in graph order by a
            // compiler-generated one of id 7, the map ends up with the generated node; in the
            // reverse order the plain node is reported as a duplicate.
            it->second = node;
        } else {
            zun_nn_logging::error("Duplicated node id: %d\n", static_cast<int>(node->id()));
            status = ZUN_NN_ERR_INVALID;
        }
    });
    if (status != ZUN_NN_SUCCESS) {
        // A failed setup leaves an empty map, so lookups answer null instead of working from part
        // of the graph.
        mIdToNode.clear();
    }
    return status;
}

int zun_nn_graph_base::setup_name_to_node() {
    // Works like setup_id_to_node, but only empty names may repeat; the compiler-generated mark
    // makes no difference here.
    mNameToNode.clear();
    int status = ZUN_NN_SUCCESS;
    for_each_node([this, &status](zun_nn_node* node) {
        if (status != ZUN_NN_SUCCESS) {
            return;
        }
        const std::string& name = node->name();
        auto it = mNameToNode.find(name);
        if (it == mNameToNode.end()) {
            mNameToNode.emplace(name, node);
        } else if (name.empty()) {
            // Unnamed nodes share one key, so the map keeps the last of them in graph order.
            it->second = node;
        } else {
            zun_nn_logging::error("Duplicated node name: %s\n", name.c_str());
            status = ZUN_NN_ERR_INVALID;
        }
    });
    if (status != ZUN_NN_SUCCESS) {
        mNameToNode.clear();
    }
    return status;
}

// Answers from the map alone. Null may simply mean that the map has not been built since the node
// was added; get_node_by_id walks the lists instead and needs no setup.
zun_nn_node* zun_nn_graph_base::find_node_by_id(uint32_t id) const {
    auto it = mIdToNode.find(id);
    return it != mIdToNode.end() ? it->second : nullptr;
}

// Needs a restored graph or an earlier setup_name_to_node. get_node_by_name gives the current
// answer at the price of a walk over all nodes.
zun_nn_node* zun_nn_graph_base::find_node_by_name(const std::string& name) const {
    auto it = mNameToNode.find(name);
    return it != mNameToNode.end() ? it->second : nullptr;
}

// ---------------------------------------------------------------------------
// Metadata

int zun_nn_graph_base::init() {
    for (const zun_nn_meta_entry_info& info : zun_nn_meta_entry_table) {
        mMetadata.emplace_back(info.name, info.value_type);
    }
    // The offset is taken from the end, so the two values below go into the entries just appended
    // even when the list was not empty. With 7 entries present and 7 added, first is 7. This
    // relies on the table having exactly ZUN_NN_META_ENTRY_COUNT rows.
    size_t first = mMetadata.size() - ZUN_NN_META_ENTRY_COUNT;
    mMetadata[first + ZUN_NN_META_CREATION_TIME].value.i32 =
        static_cast<int32_t>(zun_nn_clock::now_ns() / kNanosecondsPerHour);
    mMetadata[first + ZUN_NN_META_GRAPH_TYPE].value.i32 = ZUN_NN_GRAPH_TYPE_UNDETERMINED;
    return ZUN_NN_SUCCESS;
}

zun_nn_data_entry* zun_nn_graph_base::get_graph_meta(zun_nn_meta_entry entry) {
    // An entry is found by its position and its name is not compared, so the list has to keep the
    // order of zun_nn_meta_entry_table. A list that is too short, such as that of a graph without
    // init(), yields null.
    return entry < mMetadata.size() ? &mMetadata[entry] : nullptr;
}

const zun_nn_data_entry* zun_nn_graph_base::get_graph_meta(zun_nn_meta_entry entry) const {
    return entry < mMetadata.size() ? &mMetadata[entry] : nullptr;
}

zun_nn_data_entry* zun_nn_graph_base::meta_or_missing(zun_nn_meta_entry entry) {
    zun_nn_data_entry* found = get_graph_meta(entry);
    if (found == nullptr) {
        const char* name = entry < ZUN_NN_META_ENTRY_COUNT ? zun_nn_meta_entry_table[entry].name : "?";
        zun_nn_logging::error("Graph %s has no metadata entry %s", mName.c_str(), name);
        // The accessors return references and need something to refer to when the entry is
        // missing. Starting from a new store each time keeps a value written through an earlier
        // such reference from being read back as metadata.
        mMissingMeta = zun_nn_data_store();
    }
    return found;
}

// The reference points into mMetadata, so it should not be kept across anything that appends to or
// replaces that list. For a missing entry the caller reads and writes mMissingMeta, and nothing of
// that is saved.
int& zun_nn_graph_base::meta_int(zun_nn_meta_entry entry) {
    zun_nn_data_entry* found = meta_or_missing(entry);
    return found != nullptr ? found->value.i32 : mMissingMeta.i32;
}

int& zun_nn_graph_base::graph_source() { return meta_int(ZUN_NN_META_GRAPH_SOURCE); }

int& zun_nn_graph_base::graph_type() { return meta_int(ZUN_NN_META_GRAPH_TYPE); }

int& zun_nn_graph_base::creation_time() { return meta_int(ZUN_NN_META_CREATION_TIME); }

int& zun_nn_graph_base::tool_version() { return meta_int(ZUN_NN_META_TOOL_VERSION); }

int& zun_nn_graph_base::graph_hw_swap() { return meta_int(ZUN_NN_META_GRAPH_HW_SWAP); }

int zun_nn_graph_base::get_graph_source() const {
    const zun_nn_data_entry* found = get_graph_meta(ZUN_NN_META_GRAPH_SOURCE);
    return found != nullptr ? found->value.i32 : ZUN_NN_GRAPH_SOURCE_UNKNOWN;
}

std::string& zun_nn_graph_base::graph_description() {
    zun_nn_data_entry* found = meta_or_missing(ZUN_NN_META_GRAPH_DESCRIPTION);
    return found != nullptr ? found->value.str : mMissingMeta.str;
}

std::vector<uint32_t>& zun_nn_graph_base::transform_passes_run() {
    zun_nn_data_entry* found = meta_or_missing(ZUN_NN_META_TRANSFORM_PASSES);
    return found != nullptr ? found->value.u32_list : mMissingMeta.u32_list;
}

int zun_nn_graph_base::update_graph_type() {
    zun_nn_node_list nodes;
    ZUN_RETURN_IF_ERROR(get_all_nodes(nodes));
    bool fixed_point = false;
    bool floating = false;
    for (const zun_nn_node* node : nodes) {
        if (node->type() == CONSTANT_NODE || node->type() == OUTPUT_NODE) {
            continue;
        }
        const zun_nn_tensor* tensor = node->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
        if (tensor == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        zun_nn_data_type d = tensor->get_data_type();
        // Both range tests lean on the order of zun_nn_data_type: the integer types have to stay
        // together from ZUN_NN_UINT8 to ZUN_NN_INT64, and the floating types from ZUN_NN_FLOAT32
        // to ZUN_NN_DOUBLE.
        if (d >= ZUN_NN_UINT8 && d <= ZUN_NN_INT64) {
            fixed_point = true;
        } else if (d >= ZUN_NN_FLOAT32 && d <= ZUN_NN_DOUBLE) {
            floating = true;
        } else {
            return ZUN_NN_ERR_UNSUPPORTED;
        }
        // Once both kinds have been seen the answer is settled as mixed, and the nodes after this
        // one are not examined.
        if (fixed_point && floating) {
            break;
        }
    }
    if (meta_or_missing(ZUN_NN_META_GRAPH_TYPE) == nullptr) {
        return ZUN_NN_ERR_NOT_FOUND;
    }
    // This value stands when neither kind was met, for example in a graph that holds only constant
    // and output nodes.
    int type = ZUN_NN_GRAPH_TYPE_UNDETERMINED;
    if (fixed_point && floating) {
        type = ZUN_NN_GRAPH_MIXED;
    } else if (fixed_point) {
        type = ZUN_NN_GRAPH_FIXED_POINT;
    } else if (floating) {
        type = ZUN_NN_GRAPH_FLOAT;
    }
    graph_type() = type;
    return ZUN_NN_SUCCESS;
}

// ---------------------------------------------------------------------------
// Graph files

// File layout (all values little-endian; a separator is two uint32 0xFFFFFFFF):
//   uint32 graph version, string name, list of metadata entries, separator;
//   uint32 node count N, then per node: uint32 node type, uint32 operator,
//     int32 input port count, int32 output port count, node record;
//   separator; per node and output port: uint8 255 + tensor record, or uint8 0
//     for an optional port left empty;
//   separator; per tensor: uint32 sub tensor count, the sub tensors' indices;
//   separator; per node: uint32 node index, uint32 consumer count, then per
//     consumer: uint32 consumer index, uint32 pair count m, m pairs of uint32
//     (output port on the node, input port on the consumer);
//   separator.
// Positions in the node list and in the tensor section are the indices used
// in the later sections.
//
// Port counts: ports take no bytes of their own in the file, so their number
// cannot be checked against the bytes a stream holds. The reader bounds them
// by fixed maxima instead, far above any real model and the same for every
// kind of stream (file, memory, pipe): at most 65,536 input ports and 65,536
// output ports per node, and at most 2^20 ports in the whole graph (which
// bounds what a small file can make the reader allocate). A node that
// announces more is refused with 5 before it is made.
//
// Older files: below 205 the tensor section has no markers (every output port
// carries a record), the sub-tensor section and its separator are absent and
// tensor records have no regions; below 203 an edge entry is (consumer index,
// output port, input port).

namespace {

using util = zun_nn_serializer_util;

constexpr uint32_t kSeparatorWord = 0xFFFFFFFFu;
// The reader compares with this value alone: any other marker byte is taken as an empty port,
// which is then accepted only if the port is optional.
constexpr uint8_t kTensorPresent = 255;
constexpr uint8_t kTensorAbsent = 0;
// deserialize refuses anything lower before it reads past the version word.
constexpr uint32_t kOldestGraphVersion = 200;
constexpr uint32_t kFirstPairListVersion = 203;
constexpr uint32_t kFirstMarkedTensorsVersion = 205;
// Port maxima of the reader (see the layout above).
constexpr uint64_t kMaxPortsPerNodeSide = 65536;
// 2^20 is 1,048,576 ports. Eight nodes with the full 65,536 ports on both sides reach it exactly,
// so a ninth node with any port is refused.
constexpr uint64_t kMaxPortsPerGraph = uint64_t(1) << 20;

int write_separator(std::ostream& stream) {
    ZUN_RETURN_IF_ERROR(util::serialize(stream, kSeparatorWord));
    return util::serialize(stream, kSeparatorWord);
}

// A separator that does not match shows that the section before it was read with the wrong length.
// Without the check the reader would take the following bytes for counts and indices. `where`
// names the section just finished, for the message.
int read_separator(std::istream& stream, const char* where) {
    uint32_t first = 0;
    uint32_t second = 0;
    ZUN_RETURN_IF_ERROR(util::deserialize(stream, first));
    ZUN_RETURN_IF_ERROR(util::deserialize(stream, second));
    if (first != kSeparatorWord || second != kSeparatorWord) {
        zun_nn_logging::error("Graph file: separator missing after the %s", where);
        return ZUN_NN_ERR_INVALID;
    }
    return ZUN_NN_SUCCESS;
}

// Counts and indices are stored as uint32, so a larger list cannot be described in the file.
bool fits_u32(size_t n) { return n <= std::numeric_limits<uint32_t>::max(); }

// What the writer puts into the file, collected and checked before the first
// byte is written, so that a graph the format cannot describe leaves no
// partial file behind.
struct graph_file_plan {
    // One consumer of a node with all the edges that lead to it, which is the grouping the edge
    // section uses.
    struct consumer_entry {
        uint32_t consumer;
        zun_nn_port_index_pairs pairs;
    };

    zun_nn_node_list nodes;
    // A node's position in `nodes` is the number by which the edge section refers to it.
    std::unordered_map<const zun_nn_node*, uint32_t> node_index;
    // One entry per output port in file order; null for an optional empty port.
    std::vector<zun_nn_tensor*> port_tensors;
    std::vector<zun_nn_tensor*> tensors;  // the non-null entries, in order
    // Positions in `tensors`, not in port_tensors: an empty port uses up no index. With ports
    // holding a, nothing and b, a has index 0 and b has index 1.
    std::unordered_map<const zun_nn_tensor*, uint32_t> tensor_index;
    std::vector<std::vector<uint32_t>> sub_tensors;    // by tensor index
    std::vector<std::vector<consumer_entry>> edges;    // by node index

    // Fill `nodes` first and then call these in the order declared: sub tensors are looked up in
    // the index collect_tensors builds, and consumers in the one index_nodes builds.
    int index_nodes();
    int collect_tensors();
    int collect_sub_tensors();
    int collect_edges(const zun_nn_graph_base& graph);
};

int graph_file_plan::index_nodes() {
    if (!fits_u32(nodes.size())) {
        return ZUN_NN_ERR_INVALID;
    }
    for (size_t i = 0; i < nodes.size(); ++i) {
        if (nodes[i] == nullptr) {
            zun_nn_logging::error("Graph file: node %zu of the node list is null", i);
            return ZUN_NN_ERR_INVALID;
        }
        // emplace inserts nothing when the node is already there, and that is how a repeat is
        // noticed. A node listed twice would have two indices, and its edges would be written
        // twice.
        if (!node_index.emplace(nodes[i], static_cast<uint32_t>(i)).second) {
            zun_nn_logging::error("Graph file: node %s is listed twice", nodes[i]->name().c_str());
            return ZUN_NN_ERR_INVALID;
        }
    }
    return ZUN_NN_SUCCESS;
}

int graph_file_plan::collect_tensors() {
    for (zun_nn_node* node : nodes) {
        const int outputs = node->port_count(ZUN_NN_PORT_OUTPUT);
        for (int i = 0; i < outputs; ++i) {
            const zun_nn_port* port = node->get_port(ZUN_NN_PORT_OUTPUT, i);
            if (port == nullptr) {
                zun_nn_logging::error("Graph file: node %s has no output port %d", node->name().c_str(), i);
                return ZUN_NN_ERR_INVALID;
            }
            zun_nn_tensor* tensor = port->tensor();
            // The same rule as in read_tensors, which rejects an empty port that is not optional.
            // Checking here keeps the writer from making a file the reader would refuse.
            if (tensor == nullptr && !port->optional()) {
                zun_nn_logging::error("Graph file: output port %d of node %s holds no tensor", i,
                                      node->name().c_str());
                return ZUN_NN_ERR_INVALID;
            }
            if (tensor != nullptr) {
                // Each port writes its own record, so a tensor on two output ports would come back
                // as two separate tensors. The index given is the number of tensors found so far.
                if (!tensor_index.emplace(tensor, static_cast<uint32_t>(tensors.size())).second) {
                    zun_nn_logging::error("Graph file: tensor %s is held by more than one output port",
                                          tensor->name().c_str());
                    return ZUN_NN_ERR_INVALID;
                }
                tensors.push_back(tensor);
            }
            port_tensors.push_back(tensor);
        }
    }
    // The casts to uint32 above came before this check, but nothing is written until it has
    // passed.
    return fits_u32(tensors.size()) ? ZUN_NN_SUCCESS : ZUN_NN_ERR_INVALID;
}

int graph_file_plan::collect_sub_tensors() {
    sub_tensors.resize(tensors.size());
    zun_nn_tensor_list subs;
    zun_nn_tensor_list supers;
    for (size_t t = 0; t < tensors.size(); ++t) {
        tensors[t]->get_sub_tensors(subs);
        for (zun_nn_tensor* sub : subs) {
            auto found = tensor_index.find(sub);
            bool consistent = sub != nullptr && found != tensor_index.end();
            if (consistent) {
                // The file stores the link from the super tensor's side alone, and the reader
                // rebuilds both directions from it. A sub tensor must therefore name this tensor
                // as its one super tensor, or the restored links would differ from these.
                sub->get_super_tensors(supers);
                consistent = supers.size() == 1 && supers.front() == tensors[t];
            }
            if (!consistent) {
                zun_nn_logging::error(
                    "Graph file: a sub tensor of tensor %s is not on an output port or has another super tensor",
                    tensors[t]->name().c_str());
                return ZUN_NN_ERR_INVALID;
            }
            sub_tensors[t].push_back(found->second);
        }
    }
    return ZUN_NN_SUCCESS;
}

int graph_file_plan::collect_edges(const zun_nn_graph_base& graph) {
    edges.resize(nodes.size());
    for (size_t n = 0; n < nodes.size(); ++n) {
        for (zun_nn_node* consumer : nodes[n]->children(-1)) {
            // A null consumer is treated like one that is not in the index, so a single test
            // catches both.
            auto found = consumer != nullptr ? node_index.find(consumer) : node_index.end();
            if (found == node_index.end()) {
                zun_nn_logging::error("Graph file: node %s feeds a node that is not in the graph",
                                      nodes[n]->name().c_str());
                return ZUN_NN_ERR_INVALID;
            }
            consumer_entry entry{found->second, {}};
            // Fails with not found when the two nodes are listed as connected but no pair of ports
            // joins them, and the write then ends before its first byte.
            ZUN_RETURN_IF_ERROR(graph.connected_ports(*nodes[n], *consumer, entry.pairs));
            edges[n].push_back(std::move(entry));
        }
    }
    return ZUN_NN_SUCCESS;
}

int write_nodes(std::ostream& stream, const graph_file_plan& plan) {
    ZUN_RETURN_IF_ERROR(util::serialize(stream, static_cast<uint32_t>(plan.nodes.size())));
    for (zun_nn_node* node : plan.nodes) {
        ZUN_RETURN_IF_ERROR(util::serialize(stream, static_cast<uint32_t>(node->type())));
        ZUN_RETURN_IF_ERROR(util::serialize(stream, static_cast<uint32_t>(node->op_type())));
        // The port counts stand ahead of the node's own record because the reader has to create
        // the node with them before it can read that record.
        ZUN_RETURN_IF_ERROR(util::serialize(stream, static_cast<int32_t>(node->port_count(ZUN_NN_PORT_INPUT))));
        ZUN_RETURN_IF_ERROR(util::serialize(stream, static_cast<int32_t>(node->port_count(ZUN_NN_PORT_OUTPUT))));
        ZUN_RETURN_IF_ERROR(node->serialize(stream));
    }
    return ZUN_NN_SUCCESS;
}

int write_tensors(std::ostream& stream, const graph_file_plan& plan) {
    // Walks every output port, the empty ones included, in the order read_tensors visits them.
    // Nothing in the file says which port a record belongs to; the position alone decides.
    for (zun_nn_tensor* tensor : plan.port_tensors) {
        if (tensor == nullptr) {
            ZUN_RETURN_IF_ERROR(util::serialize(stream, kTensorAbsent));
            continue;
        }
        ZUN_RETURN_IF_ERROR(util::serialize(stream, kTensorPresent));
        ZUN_RETURN_IF_ERROR(tensor->serialize(stream));
    }
    return ZUN_NN_SUCCESS;
}

int write_sub_tensors(std::ostream& stream, const graph_file_plan& plan) {
    // A tensor without sub tensors still writes a count of 0. The tensor's own index is not
    // stored, as the reader counts along in the same order.
    for (const std::vector<uint32_t>& subs : plan.sub_tensors) {
        ZUN_RETURN_IF_ERROR(util::serialize(stream, static_cast<uint32_t>(subs.size())));
        for (uint32_t index : subs) {
            ZUN_RETURN_IF_ERROR(util::serialize(stream, index));
        }
    }
    return ZUN_NN_SUCCESS;
}

int write_edges(std::ostream& stream, const graph_file_plan& plan) {
    // A node without consumers writes an entry too, since the reader expects as many entries as
    // there are nodes.
    for (size_t n = 0; n < plan.edges.size(); ++n) {
        ZUN_RETURN_IF_ERROR(util::serialize(stream, static_cast<uint32_t>(n)));
        ZUN_RETURN_IF_ERROR(util::serialize(stream, static_cast<uint32_t>(plan.edges[n].size())));
        for (const graph_file_plan::consumer_entry& entry : plan.edges[n]) {
            ZUN_RETURN_IF_ERROR(util::serialize(stream, entry.consumer));
            ZUN_RETURN_IF_ERROR(util::serialize(stream, static_cast<uint32_t>(entry.pairs.size())));
            for (const zun_nn_port_index_pair& pair : entry.pairs) {
                ZUN_RETURN_IF_ERROR(util::serialize(stream, pair.first));
                ZUN_RETURN_IF_ERROR(util::serialize(stream, pair.second));
            }
        }
    }
    return ZUN_NN_SUCCESS;
}

// Reads one graph file into a graph. Nodes are filed into the graph as soon as
// their record is read and tensors attached to their ports as soon as theirs
// is, so whatever was read before a failure stays with the graph (which owns
// it and frees it); a node or tensor whose own record failed is freed here.
class graph_file_reader {
public:
    // Holds references to the stream, the graph and the factory, so all three must outlive the
    // reader.
    graph_file_reader(std::istream& stream, zun_nn_graph_base& graph, zun_nn_factory& factory, uint32_t version)
        : mStream(stream), mGraph(graph), mFactory(factory), mVersion(version) {}

    int read_after_version();

private:
    int read_nodes();
    int read_node();
    // Refuses counts above the maxima and otherwise adds them to mPorts.
    int check_port_counts(int32_t inputs, int32_t outputs);
    int read_tensors();
    int read_tensor(zun_nn_port& port);
    int read_sub_tensors();
    int link_sub_tensor(uint32_t super_index, uint32_t sub_index);
    int read_edges();
    int read_consumer(zun_nn_node& node);
    int node_at(uint32_t index, zun_nn_node*& node) const;
    int add_edge(zun_nn_node& from, uint32_t output, zun_nn_node& to, uint32_t input);

    std::istream& mStream;
    zun_nn_graph_base& mGraph;
    zun_nn_factory& mFactory;
    const uint32_t mVersion;
    uint64_t mPorts = 0;  // announced by the nodes read so far
    zun_nn_node_list mNodes;     // by node index; owned by the graph
    zun_nn_tensor_list mTensors; // by tensor index; owned by the ports
};

// Starts right behind the version word and follows the order in which serialize writes. The order
// is also needed for building: tensors are hung on the ports of nodes already read, sub-tensor
// links join tensors by index, and edges come last because add_edge passes the producer's tensor
// on to the consumer.
int graph_file_reader::read_after_version() {
    ZUN_RETURN_IF_ERROR(util::deserialize(mStream, mGraph.name()));
    ZUN_RETURN_IF_ERROR(util::deserialize(mStream, mGraph.metadata()));
    ZUN_RETURN_IF_ERROR(read_separator(mStream, "graph metadata"));
    ZUN_RETURN_IF_ERROR(read_nodes());
    ZUN_RETURN_IF_ERROR(read_separator(mStream, "node list"));
    ZUN_RETURN_IF_ERROR(read_tensors());
    ZUN_RETURN_IF_ERROR(read_separator(mStream, "tensor section"));
    // Older files have neither this section nor its separator, so both reads have to be skipped
    // together.
    if (mVersion >= kFirstMarkedTensorsVersion) {
        ZUN_RETURN_IF_ERROR(read_sub_tensors());
        ZUN_RETURN_IF_ERROR(read_separator(mStream, "sub-tensor section"));
    }
    ZUN_RETURN_IF_ERROR(read_edges());
    return read_separator(mStream, "edge section");
}

int graph_file_reader::read_nodes() {
    uint32_t count = 0;
    ZUN_RETURN_IF_ERROR(util::deserialize(mStream, count));
    // Nothing is sized by the count: every node takes bytes of its own, so a
    // count running past the end of the stream ends at the first short read.
    for (uint32_t i = 0; i < count; ++i) {
        ZUN_RETURN_IF_ERROR(read_node());
    }
    return ZUN_NN_SUCCESS;
}

// Runs before the factory makes the node, so refused counts cost no allocation.
int graph_file_reader::check_port_counts(int32_t inputs, int32_t outputs) {
    // -1 stands for one port; other negative counts make no ports (the
    // factory refuses them where they would matter).
    auto ports = [](int32_t count) -> uint64_t { return count == -1 ? 1 : count < 0 ? 0 : uint64_t(count); };
    const uint64_t in = ports(inputs);
    const uint64_t out = ports(outputs);
    if (in > kMaxPortsPerNodeSide || out > kMaxPortsPerNodeSide) {
        zun_nn_logging::error("Graph file: a node announces %d input and %d output ports, more than the %d a node "
                              "may have on each side",
                              static_cast<int>(inputs), static_cast<int>(outputs),
                              static_cast<int>(kMaxPortsPerNodeSide));
        return ZUN_NN_ERR_INVALID;
    }
    // Written as a subtraction from the maximum: mPorts never exceeds it, because each accepted
    // node passed this test, so the unsigned difference cannot wrap. With 1,000,000 ports already
    // announced, a node may bring at most 48,576 more.
    if (in + out > kMaxPortsPerGraph - mPorts) {
        zun_nn_logging::error("Graph file: a node announces %d input and %d output ports, more than the %d a graph "
                              "may have in all",
                              static_cast<int>(inputs), static_cast<int>(outputs),
                              static_cast<int>(kMaxPortsPerGraph));
        return ZUN_NN_ERR_INVALID;
    }
    // Counts what was announced, with -1 taken as 1: inputs -1 and outputs 3 add 4.
    mPorts += in + out;
    return ZUN_NN_SUCCESS;
}

int graph_file_reader::read_node() {
    uint32_t type = 0;
    uint32_t op = 0;
    int32_t inputs = 0;
    int32_t outputs = 0;
    ZUN_RETURN_IF_ERROR(util::deserialize(mStream, type));
    ZUN_RETURN_IF_ERROR(util::deserialize(mStream, op));
    ZUN_RETURN_IF_ERROR(util::deserialize(mStream, inputs));
    ZUN_RETURN_IF_ERROR(util::deserialize(mStream, outputs));
    ZUN_RETURN_IF_ERROR(check_port_counts(inputs, outputs));
    std::unique_ptr<zun_nn_node> node(mFactory.create_node(static_cast<zun_nn_node_type>(static_cast<int32_t>(type)),
                                                           static_cast<zun_nn_op_type>(static_cast<int32_t>(op)),
                                                           inputs, outputs));
    if (node == nullptr) {
        zun_nn_logging::error("Graph file: no node of node type %u and operator %u can be made", type, op);
        return ZUN_NN_ERR_FAILED;
    }
    // The record has to be read before the node is filed, because file_restored_node uses its id
    // and name as map keys.
    ZUN_RETURN_IF_ERROR(node->deserialize(mStream, mVersion));
    ZUN_RETURN_IF_ERROR(mGraph.file_restored_node(node.get()));
    // The graph already owns the node at this point, so the unique_ptr must let go of it or the
    // node would be deleted a second time.
    mNodes.push_back(node.release());
    return ZUN_NN_SUCCESS;
}

int graph_file_reader::read_tensors() {
    for (zun_nn_node* node : mNodes) {
        const int outputs = node->port_count(ZUN_NN_PORT_OUTPUT);
        for (int i = 0; i < outputs; ++i) {
            zun_nn_port* port = node->get_port(ZUN_NN_PORT_OUTPUT, i);
            if (port == nullptr) {
                zun_nn_logging::error("Graph file: node %s has no output port %d", node->name().c_str(), i);
                return ZUN_NN_ERR_INVALID;
            }
            if (mVersion >= kFirstMarkedTensorsVersion) {
                uint8_t marker = 0;
                ZUN_RETURN_IF_ERROR(util::deserialize(mStream, marker));
                if (marker != kTensorPresent) {
                    if (port->optional()) {
                        // Skipped without an entry in mTensors, so the later tensors get the same
                        // indices that collect_tensors gave them.
                        continue;
                    }
                    zun_nn_logging::error("Graph file: output port %d of node %s requires a tensor", i,
                                          node->name().c_str());
                    return ZUN_NN_ERR_INVALID;
                }
            }
            ZUN_RETURN_IF_ERROR(read_tensor(*port));
        }
    }
    return ZUN_NN_SUCCESS;
}

int graph_file_reader::read_tensor(zun_nn_port& port) {
    std::unique_ptr<zun_nn_tensor> tensor(mFactory.create_tensor());
    if (tensor == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    ZUN_RETURN_IF_ERROR(tensor->deserialize(mStream, mVersion));
    port.set_tensor(tensor.get());
    // Appending in read order is what gives each tensor the index the sub-tensor section refers
    // to.
    mTensors.push_back(tensor.release());
    return ZUN_NN_SUCCESS;
}

int graph_file_reader::read_sub_tensors() {
    // One count per tensor is expected, in index order. Every record of the tensor section has
    // been read by now, so an index may point to a later tensor as well as to an earlier one.
    for (size_t t = 0; t < mTensors.size(); ++t) {
        uint32_t count = 0;
        ZUN_RETURN_IF_ERROR(util::deserialize(mStream, count));
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t index = 0;
            ZUN_RETURN_IF_ERROR(util::deserialize(mStream, index));
            ZUN_RETURN_IF_ERROR(link_sub_tensor(static_cast<uint32_t>(t), index));
        }
    }
    return ZUN_NN_SUCCESS;
}

int graph_file_reader::link_sub_tensor(uint32_t super_index, uint32_t sub_index) {
    if (sub_index >= mTensors.size()) {
        zun_nn_logging::error("Graph file: sub tensor index %u of tensor %u is out of range", sub_index, super_index);
        return ZUN_NN_ERR_INVALID;
    }
    // super_index comes from the loop over mTensors and is in range by construction; only
    // sub_index is taken from the file and needs the test above.
    zun_nn_tensor* super = mTensors[super_index];
    zun_nn_tensor* sub = mTensors[sub_index];
    // The tensor links refuse a second super tensor, a view of itself and any
    // cycle, which would make every walk along the links endless.
    if (sub->add_super_tensor(super) != ZUN_NN_SUCCESS) {
        zun_nn_logging::error("Graph file: tensor %u cannot be a sub tensor of tensor %u", sub_index, super_index);
        return ZUN_NN_ERR_INVALID;
    }
    if (super->add_sub_tensor(sub) != ZUN_NN_SUCCESS) {
        // The first half of the link was already made. Taking it back keeps the two directions in
        // agreement before the error is returned.
        sub->remove_super_tensor(super);
        zun_nn_logging::error("Graph file: tensor %u is listed twice as a sub tensor of tensor %u", sub_index,
                              super_index);
        return ZUN_NN_ERR_INVALID;
    }
    return ZUN_NN_SUCCESS;
}

int graph_file_reader::node_at(uint32_t index, zun_nn_node*& node) const {
    // Consumer and producer indices come straight from the file, so both go through this check
    // before mNodes is read.
    if (index >= mNodes.size()) {
        zun_nn_logging::error("Graph file: node index %u is out of range", index);
        return ZUN_NN_ERR_INVALID;
    }
    node = mNodes[index];
    return ZUN_NN_SUCCESS;
}

int graph_file_reader::add_edge(zun_nn_node& from, uint32_t output, zun_nn_node& to, uint32_t input) {
    // Ports are addressed by int. An index of 3,000,000,000 lies above 2,147,483,647 and is passed
    // on as -1 instead of being converted to some other negative number.
    const uint32_t max_index = static_cast<uint32_t>(std::numeric_limits<int>::max());
    // An index no port can have reaches the graph as -1, which it refuses.
    const int out = output <= max_index ? static_cast<int>(output) : -1;
    const int in = input <= max_index ? static_cast<int>(input) : -1;
    return mGraph.add_edge(from, out, to, in);
}

int graph_file_reader::read_edges() {
    // One entry per node, as write_edges produces. The index stored in the entry, not the loop
    // counter, says which node it describes.
    for (size_t e = 0; e < mNodes.size(); ++e) {
        uint32_t index = 0;
        uint32_t consumers = 0;
        zun_nn_node* node = nullptr;
        ZUN_RETURN_IF_ERROR(util::deserialize(mStream, index));
        ZUN_RETURN_IF_ERROR(node_at(index, node));
        ZUN_RETURN_IF_ERROR(util::deserialize(mStream, consumers));
        for (uint32_t c = 0; c < consumers; ++c) {
            ZUN_RETURN_IF_ERROR(read_consumer(*node));
        }
    }
    return ZUN_NN_SUCCESS;
}

int graph_file_reader::read_consumer(zun_nn_node& node) {
    uint32_t index = 0;
    zun_nn_node* consumer = nullptr;
    ZUN_RETURN_IF_ERROR(util::deserialize(mStream, index));
    ZUN_RETURN_IF_ERROR(node_at(index, consumer));
    uint32_t output = 0;
    uint32_t input = 0;
    // In this layout an entry is one single edge with no pair count, so exactly two more words
    // belong to it.
    if (mVersion < kFirstPairListVersion) {
        ZUN_RETURN_IF_ERROR(util::deserialize(mStream, output));
        ZUN_RETURN_IF_ERROR(util::deserialize(mStream, input));
        return add_edge(node, output, *consumer, input);
    }
    uint32_t pairs = 0;
    ZUN_RETURN_IF_ERROR(util::deserialize(mStream, pairs));
    // A short read ends at once, but an edge the graph refuses is only noted: the other pairs of
    // this consumer are still read and joined before the error goes back, and read_edges stops
    // there.
    int status = ZUN_NN_SUCCESS;
    for (uint32_t p = 0; p < pairs; ++p) {
        ZUN_RETURN_IF_ERROR(util::deserialize(mStream, output));
        ZUN_RETURN_IF_ERROR(util::deserialize(mStream, input));
        status |= add_edge(node, output, *consumer, input);
    }
    return status;
}

}  // namespace

int zun_nn_graph_base::serialize(std::ostream& stream) {
    graph_file_plan plan;
    // Graph order decides the index of every node in the file. The reader appends nodes in file
    // order, so a restored graph keeps the order within each list.
    ZUN_RETURN_IF_ERROR(get_all_nodes(plan.nodes));
    ZUN_RETURN_IF_ERROR(plan.index_nodes());
    ZUN_RETURN_IF_ERROR(plan.collect_tensors());
    ZUN_RETURN_IF_ERROR(plan.collect_sub_tensors());
    ZUN_RETURN_IF_ERROR(plan.collect_edges(*this));

    // The current format version is written, not the one in mVersion: a graph restored from a
    // version 203 file is saved as version 206. The sections that follow must stay in the order
    // read_after_version expects.
    ZUN_RETURN_IF_ERROR(util::serialize(stream, static_cast<uint32_t>(ZUN_NN_GRAPH_VERSION)));
    ZUN_RETURN_IF_ERROR(util::serialize(stream, mName));
    ZUN_RETURN_IF_ERROR(util::serialize(stream, mMetadata));
    ZUN_RETURN_IF_ERROR(write_separator(stream));
    ZUN_RETURN_IF_ERROR(write_nodes(stream, plan));
    ZUN_RETURN_IF_ERROR(write_separator(stream));
    ZUN_RETURN_IF_ERROR(write_tensors(stream, plan));
    ZUN_RETURN_IF_ERROR(write_separator(stream));
    ZUN_RETURN_IF_ERROR(write_sub_tensors(stream, plan));
    ZUN_RETURN_IF_ERROR(write_separator(stream));
    ZUN_RETURN_IF_ERROR(write_edges(stream, plan));
    return write_separator(stream);
}

// `version` is not used: the version stored in the stream governs.
int zun_nn_graph_base::deserialize(std::istream& stream, unsigned /*version*/) {
    zun_nn_factory* factory = zun_nn_factory::get();
    if (factory == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    uint32_t version = 0;
    ZUN_RETURN_IF_ERROR(util::deserialize(stream, version));
    // Stored before the check, so after a refusal mVersion still shows which version the file had.
    mVersion = static_cast<int32_t>(version);
    if (version < kOldestGraphVersion) {
        zun_nn_logging::error("ERROR: Toolchain does not support graph version less than [%d]",
                              static_cast<int>(kOldestGraphVersion));
        return ZUN_NN_ERR_IO;
    }
    // The reader works on this graph directly, so after an error the graph keeps the nodes and
    // tensors read up to then.
    graph_file_reader reader(stream, *this, *factory, version);
    const int status = reader.read_after_version();
    // A file that ends early is a stream failure, whatever step noticed it.
    if (status != ZUN_NN_SUCCESS && stream.eof()) {
        return ZUN_NN_ERR_IO;
    }
    return status;
}

int zun_nn_graph_base::save(const std::string& path) {
    zun_nn_file_writer file(path);
    // Opening the writer already truncates an existing file, so its former content is gone even
    // when serialize later finds that the graph cannot be described.
    if (!file.is_open()) {
        zun_nn_logging::error("Cannot open %s for writing", path.c_str());
        zun_nn_logging::error(file.failure());
        return ZUN_NN_ERR_IO;
    }
    std::ostream stream(&file);
    // The status is held back until the file is closed: bytes may still sit in the writer's
    // buffer, and an error in writing them shows up only in close().
    int status = serialize(stream);
    // A write the file system refused leaves an empty file, never a cut graph.
    if (!file.close()) {
        zun_nn_logging::error("Writing %s failed", path.c_str());
        zun_nn_logging::error(file.failure());
        status = ZUN_NN_ERR_IO;
    }
    return status;
}

int zun_nn_graph_base::restore(const std::string& path) {
    // Binary mode keeps the bytes unchanged on platforms that would otherwise translate line ends.
    std::ifstream file(path, std::ios::binary);
    if (!file.is_open()) {
        zun_nn_logging::error("Cannot open %s for reading", path.c_str());
        return ZUN_NN_ERR_IO;
    }
    return deserialize(file, static_cast<unsigned>(ZUN_NN_GRAPH_VERSION));
}

// ---------------------------------------------------------------------------
// Copies

namespace {

// Deletes a graph under construction unless it is released.
using graph_holder = std::unique_ptr<zun_nn_graph>;

// Gives every output port of `copy` a deep copy (fresh id) of the tensor on
// the same port of `source`; 5 when a port or the tensor is missing, 1 when a
// tensor cannot be copied.
int copy_output_tensors(const zun_nn_node& source, zun_nn_node& copy) {
    int outputs = source.port_count(ZUN_NN_PORT_OUTPUT);
    for (int i = 0; i < outputs; ++i) {
        zun_nn_port* port = source.get_port(ZUN_NN_PORT_OUTPUT, i);
        zun_nn_port* copy_port = copy.get_port(ZUN_NN_PORT_OUTPUT, i);
        if (port == nullptr || port->tensor() == nullptr || copy_port == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        zun_nn_tensor* tensor = port->tensor()->clone(false);
        if (tensor == nullptr) {
            return ZUN_NN_ERR_FAILED;
        }
        ZUN_RETURN_IF_ERROR(copy_port->set_tensor(tensor));
    }
    return ZUN_NN_SUCCESS;
}

// Hands a freshly made node to `graph`, deleting it when the graph refuses it.
int adopt(zun_nn_graph& graph, zun_nn_node* node) {
    // Accepting null lets callers pass the result of clone() straight in. After any error return
    // the caller must not use the node again, as it has been deleted or never existed.
    if (node == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    int status = graph.add_node(node);
    if (status != ZUN_NN_SUCCESS) {
        delete node;
    }
    return status;
}

// First node of each name in the order given (graph order for a graph's
// list), so that name look-ups inside one operation stay logarithmic.
std::map<std::string, zun_nn_node*> first_by_name(const zun_nn_node_list& nodes) {
    std::map<std::string, zun_nn_node*> map;
    for (zun_nn_node* node : nodes) {
        // emplace leaves an existing entry alone, and that is what makes the first node of a name
        // win.
        map.emplace(node->name(), node);
    }
    return map;
}

zun_nn_node* lookup(const std::map<std::string, zun_nn_node*>& map, const std::string& name) {
    auto it = map.find(name);
    return it != map.end() ? it->second : nullptr;
}

}  // namespace

// Works in two passes, because an edge can only be made once the copies of both its nodes exist.
// Nodes are copied in graph order, so each list of the copy has the order of its source.
zun_nn_graph* zun_nn_graph_base::clone() const {
    zun_nn_node_list nodes;
    if (get_all_nodes(nodes) != ZUN_NN_SUCCESS) {
        return nullptr;
    }
    zun_nn_factory* factory = zun_nn_factory::get();
    if (factory == nullptr) {
        return nullptr;
    }
    // The holder deletes the unfinished graph, with the nodes it has adopted, on each early return
    // below.
    graph_holder copy(factory->create_graph(mName));
    if (copy == nullptr) {
        return nullptr;
    }
    // Copies by source node; only looked up, never walked.
    std::unordered_map<const zun_nn_node*, zun_nn_node*> copies;
    copies.reserve(nodes.size());
    for (const zun_nn_node* node : nodes) {
        zun_nn_node* node_copy = node->clone();
        if (adopt(*copy, node_copy) != ZUN_NN_SUCCESS) {
            return nullptr;
        }
        copies.emplace(node, node_copy);
        // The tensors are copied after the new graph has adopted the node, so a failure here
        // leaves nothing for this function to delete.
        if (copy_output_tensors(*node, *node_copy) != ZUN_NN_SUCCESS) {
            return nullptr;
        }
    }
    for (const zun_nn_node* node : nodes) {
        for (const zun_nn_node* child : node->children(-1)) {
            auto child_copy = copies.find(child);
            if (child_copy == copies.end()) {
                return nullptr;  // an edge leaves the graph
            }
            zun_nn_port_index_pairs pairs;
            // connected_ports yields plain port indices, which is why pairs found on the source
            // nodes can be applied to their copies unchanged.
            if (connected_ports(*node, *child, pairs) != ZUN_NN_SUCCESS ||
                copy->add_edge(*copies[node], *child_copy->second, pairs) != ZUN_NN_SUCCESS) {
                return nullptr;
            }
        }
    }
    return copy.release();
}

namespace {

// The three lists of outside nodes generate_subgraph stands in for, each
// without repeats, in the order of first occurrence.
struct subgraph_frontier {
    std::vector<const zun_nn_node*> constants;  // constant producers, copied
    std::vector<const zun_nn_node*> producers;  // become input nodes
    std::vector<const zun_nn_node*> consumers;  // become output nodes
};

void append_once(std::vector<const zun_nn_node*>& list, std::set<std::string>& seen, const zun_nn_node* node) {
    if (seen.insert(node->name()).second) {
        list.push_back(node);
    }
}

int collect_frontier(const std::vector<const zun_nn_node*>& members, const std::set<std::string>& names,
                     subgraph_frontier& frontier) {
    // Each list has its own set of names seen, so the same outside node can be a producer for one
    // member and a consumer of another and then appears in both lists.
    std::set<std::string> constants, producers, consumers;
    for (const zun_nn_node* node : members) {
        for (const zun_nn_node* parent : node->parents(-1)) {
            if (names.count(parent->name()) == 0) {
                if (parent->type() == CONSTANT_NODE) {
                    append_once(frontier.constants, constants, parent);
                } else {
                    append_once(frontier.producers, producers, parent);
                }
            }
        }
    }
    for (const zun_nn_node* node : members) {
        int outputs = node->port_count(ZUN_NN_PORT_OUTPUT);
        for (int i = 0; i < outputs; ++i) {
            zun_nn_port* port = node->get_port(ZUN_NN_PORT_OUTPUT, i);
            zun_nn_port* pair = port != nullptr ? port->pair_port(0) : nullptr;
            if (pair == nullptr || pair->owner() == nullptr) {
                // A member output that is not joined to a node makes the whole request invalid.
                return ZUN_NN_ERR_INVALID;
            }
            if (names.count(pair->owner()->name()) == 0) {
                append_once(frontier.consumers, consumers, pair->owner());
            }
        }
    }
    // At least one outside producer and one outside consumer are required. Constants do not count
    // as producers, so a selection fed by constants alone gives not found.
    return frontier.consumers.empty() || frontier.producers.empty() ? ZUN_NN_ERR_NOT_FOUND : ZUN_NN_SUCCESS;
}

// A compiler-generated stand-in: a copy of `source`, or a new input or output
// node with its name and id. Every node but an output node carries copies of
// the source's output tensors.
enum class stand_in { copy, input, output };

int add_stand_in(zun_nn_factory& factory, zun_nn_graph& graph, const zun_nn_node& source, stand_in kind) {
    zun_nn_node* node = nullptr;
    if (kind == stand_in::copy) {
        node = source.clone();
    } else {
        // A port count of -1 stands for one port, so these nodes have their port at index 0, where
        // copy_subgraph_edges connects them.
        node = factory.create_node(kind == stand_in::input ? INPUT_NODE : OUTPUT_NODE, NOP, -1, -1);
        if (node != nullptr) {
            node->name() = source.name();
            node->id() = source.id();
        }
    }
    if (node == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    node->compiler_generated() = true;
    ZUN_RETURN_IF_ERROR(adopt(graph, node));
    // An output node gets no tensor of its own here; its input port receives one when add_edge
    // joins it to its producer.
    return kind == stand_in::output ? ZUN_NN_SUCCESS : copy_output_tensors(source, *node);
}

// Joins the nodes of `sub` the way their namesakes in `source` are joined.
// Edges to nodes that `sub` lacks are left out, except that a copied node
// missing one of its named children is an error.
int copy_subgraph_edges(const zun_nn_graph_base& source, zun_nn_graph_base& sub,
                        const std::set<std::string>& names) {
    zun_nn_node_list source_nodes, sub_nodes;
    source.get_all_nodes(source_nodes);
    sub.get_all_nodes(sub_nodes);
    const std::map<std::string, zun_nn_node*> source_by_name = first_by_name(source_nodes);
    const std::map<std::string, zun_nn_node*> sub_by_name = first_by_name(sub_nodes);
    for (zun_nn_node* node : sub_nodes) {
        // Output nodes are the ends of the sub graph. The edges into them are made while their
        // producers are visited.
        if (node->type() == OUTPUT_NODE) {
            continue;
        }
        const zun_nn_node* original = lookup(source_by_name, node->name());
        if (original == nullptr) {
            zun_nn_logging::warn("Node in original graph missing node: %s (id: %d)", node->name().c_str(),
                                 static_cast<int>(node->id()));
            return ZUN_NN_ERR_NOT_FOUND;
        }
        for (const zun_nn_node* child : original->children(-1)) {
            if (child == nullptr) {
                zun_nn_logging::error("Couldn't find node in subgraph when copying edges");
                return ZUN_NN_ERR_INVALID;
            }
            zun_nn_node* child_copy = lookup(sub_by_name, child->name());
            if (child_copy == nullptr) {
                if (node->type() != INPUT_NODE && names.count(child->name()) != 0) {
                    zun_nn_logging::error("Couldn't find child node in subgraph when copying edges");
                    return ZUN_NN_ERR_NOT_FOUND;
                }
                continue;  // the edge leaves the sub graph
            }
            zun_nn_port_index_pairs pairs;
            ZUN_RETURN_IF_ERROR(source.connected_ports(*original, *child, pairs));
            for (const zun_nn_port_index_pair& pair : pairs) {
                int out = node->type() == INPUT_NODE ? 0 : static_cast<int>(pair.first);
                int in = child_copy->type() == OUTPUT_NODE ? 0 : static_cast<int>(pair.second);
                ZUN_RETURN_IF_ERROR(sub.add_edge(*node, out, *child_copy, in));
            }
        }
    }
    return ZUN_NN_SUCCESS;
}

}  // namespace

zun_nn_graph_base* zun_nn_graph_base::generate_subgraph(const std::vector<std::string>& names) const {
    zun_nn_factory* factory = zun_nn_factory::get();
    if (names.empty() || factory == nullptr) {
        return nullptr;
    }
    graph_holder holder(factory->create_graph(mName + "_subgraph"));
    // The factory hands out the interface type, while the edge copying and the return value need
    // the base class. `sub` is only a view; the holder stays the owner until the end.
    zun_nn_graph_base* sub = dynamic_cast<zun_nn_graph_base*>(holder.get());
    if (sub == nullptr) {
        return nullptr;
    }
    zun_nn_node_list all;
    get_all_nodes(all);
    const std::map<std::string, zun_nn_node*> by_name = first_by_name(all);
    // The named nodes, each once, in the order first named.
    std::set<std::string> name_set;
    std::vector<const zun_nn_node*> members;
    for (const std::string& name : names) {
        const zun_nn_node* node = lookup(by_name, name);
        if (node == nullptr) {
            // One unknown name fails the whole request, and the holder frees the new graph.
            return nullptr;
        }
        // insert reports whether the name is new, so a name given twice adds its node once.
        if (name_set.insert(name).second) {
            members.push_back(node);
        }
    }
    subgraph_frontier frontier;
    if (collect_frontier(members, name_set, frontier) != ZUN_NN_SUCCESS) {
        return nullptr;
    }
    const std::pair<const std::vector<const zun_nn_node*>*, stand_in> groups[] = {
        {&members, stand_in::copy},
        {&frontier.constants, stand_in::copy},
        {&frontier.producers, stand_in::input},
        {&frontier.consumers, stand_in::output},
    };
    // All four groups are added before any edge is copied, because copy_subgraph_edges builds its
    // name map from the nodes present when it starts.
    for (const auto& group : groups) {
        for (const zun_nn_node* node : *group.first) {
            if (add_stand_in(*factory, *sub, *node, group.second) != ZUN_NN_SUCCESS) {
                return nullptr;
            }
        }
    }
    if (copy_subgraph_edges(*this, *sub, name_set) != ZUN_NN_SUCCESS) {
        return nullptr;
    }
    // Of this graph's metadata only the source is carried over; the other entries stay as
    // create_graph left them.
    sub->graph_source() = get_graph_source();
    // From here on the caller owns the sub graph and has to delete it.
    holder.release();
    return sub;
}
