#include "ir/zun_nn_graph_base.h"

#include <algorithm>
#include <memory>
#include <set>

#include "ir/zun_nn_clock.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"

namespace {

constexpr int64_t kNanosecondsPerHour = 3600000000000LL;

bool valid_node_type(zun_nn_node_type type) {
    return type >= INPUT_NODE && static_cast<unsigned>(type) < zun_nn_graph_base::NODE_TYPE_COUNT;
}

bool valid_op_type(zun_nn_op_type op) { return op >= 0 && op < ZUN_NN_OP_COUNT; }

// Node types in the order graph order visits their lists; op nodes follow.
constexpr zun_nn_node_type kListOrder[] = {INPUT_NODE, OUTPUT_NODE, CONSTANT_NODE, VARIABLE_NODE};

}  // namespace

zun_nn_graph_base::zun_nn_graph_base() = default;

zun_nn_graph_base::~zun_nn_graph_base() { deinit(); }

// ---------------------------------------------------------------------------
// Node lists

zun_nn_node_list* zun_nn_graph_base::list_for(zun_nn_node_type type, zun_nn_op_type op) {
    if (!valid_node_type(type)) {
        return nullptr;
    }
    if (type == OP_NODE) {
        return valid_op_type(op) ? &mOpLists[op] : nullptr;
    }
    return &mNodeLists[type];
}

template <typename Fn>
void zun_nn_graph_base::for_each_node(Fn&& fn) const {
    for (zun_nn_node_type type : kListOrder) {
        for (zun_nn_node* node : mNodeLists[type]) {
            fn(node);
        }
    }
    for (const zun_nn_node_list& list : mOpLists) {
        for (zun_nn_node* node : list) {
            fn(node);
        }
    }
}

int zun_nn_graph_base::add_node(zun_nn_node* node) {
    if (node == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    if (contains(node)) {
        return ZUN_NN_SUCCESS;
    }
    zun_nn_node_list* list = list_for(node->type(), node->op_type());
    if (list == nullptr) {
        zun_nn_logging::error("Node %s has node type %d and operator %d, which no graph list holds",
                              node->name().c_str(), static_cast<int>(node->type()),
                              static_cast<int>(node->op_type()));
        return ZUN_NN_ERR_INVALID;
    }
    mRegistry.emplace(node, static_cast<uint32_t>(list->size()));
    list->push_back(node);
    return ZUN_NN_SUCCESS;
}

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

int zun_nn_graph_base::remove_node(zun_nn_node* node) {
    if (node == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    zun_nn_node_list* list = list_for(node->type(), node->op_type());
    if (list == nullptr || !contains(node)) {
        return ZUN_NN_ERR_NOT_FOUND;
    }
    auto it = std::find(list->begin(), list->end(), node);
    if (it == list->end()) {
        return ZUN_NN_ERR_NOT_FOUND;
    }
    list->erase(it);
    mRegistry.erase(node);
    // The maps must not hand out the node once it is gone.
    auto drop = [node](auto& map) {
        for (auto entry = map.begin(); entry != map.end();) {
            entry = entry->second == node ? map.erase(entry) : std::next(entry);
        }
    };
    drop(mIdToNode);
    drop(mNameToNode);
    delete node;
    return ZUN_NN_SUCCESS;
}

bool zun_nn_graph_base::contains(const zun_nn_node* node) const { return mRegistry.count(node) != 0; }

int zun_nn_graph_base::deinit() {
    // Take everything out first: deleting a node unpairs its ports from the
    // ports of nodes that are deleted after it.
    zun_nn_node_list doomed;
    get_all_nodes(doomed);
    for (zun_nn_node_list& list : mNodeLists) {
        list.clear();
    }
    for (zun_nn_node_list& list : mOpLists) {
        list.clear();
    }
    mRegistry.clear();
    // The maps would otherwise point at deleted nodes.
    mIdToNode.clear();
    mNameToNode.clear();
    for (zun_nn_node* node : doomed) {
        delete node;
    }
    return ZUN_NN_SUCCESS;
}

// ---------------------------------------------------------------------------
// Edges

int zun_nn_graph_base::add_edge(zun_nn_node& from, zun_nn_node& to, const zun_nn_port_index_pairs& ports) {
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
    return out.type() == ZUN_NN_PORT_OUTPUT && in.type() == ZUN_NN_PORT_INPUT && out.owner() != nullptr &&
           in.owner() != nullptr;
}

bool feeds_output_node(const zun_nn_port& in) { return in.owner()->type() == OUTPUT_NODE; }

}  // namespace

int zun_nn_graph_base::add_edge(zun_nn_port& out, zun_nn_port& in) {
    if (!edge_ends_valid(out, in)) {
        return ZUN_NN_ERR_INVALID;
    }
    in.set_tensor(out.tensor());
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
    if (feeds_output_node(in) && in.tensor() != nullptr) {
        in.tensor()->flag() &= ~ZUN_NN_TENSOR_FLAG_GRAPH_OUTPUT;
    }
    int status = out.remove_pair_port(&in);
    status |= in.remove_pair_port(&out);
    if (in.pair_count() == 0) {
        in.set_tensor(nullptr);
    }
    return status;
}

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
    list.insert(list.end(), mNodeLists[INPUT_NODE].begin(), mNodeLists[INPUT_NODE].end());
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_base::get_output_nodes(zun_nn_node_list& list) const {
    list.insert(list.end(), mNodeLists[OUTPUT_NODE].begin(), mNodeLists[OUTPUT_NODE].end());
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_base::get_constant_nodes(zun_nn_node_list& list) const {
    list.insert(list.end(), mNodeLists[CONSTANT_NODE].begin(), mNodeLists[CONSTANT_NODE].end());
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_base::get_variable_nodes(zun_nn_node_list& list) const {
    list.insert(list.end(), mNodeLists[VARIABLE_NODE].begin(), mNodeLists[VARIABLE_NODE].end());
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_base::get_op_nodes(zun_nn_node_list& list, zun_nn_op_type op) const {
    if (op == ZUN_NN_ANY_OP) {
        for (const zun_nn_node_list& ops : mOpLists) {
            list.insert(list.end(), ops.begin(), ops.end());
        }
    } else if (valid_op_type(op)) {
        list.insert(list.end(), mOpLists[op].begin(), mOpLists[op].end());
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_base::get_all_nodes(zun_nn_node_list& list) const {
    list.reserve(list.size() + mRegistry.size());
    for_each_node([&list](zun_nn_node* node) { list.push_back(node); });
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_base::get_nodes_that_fulfill_req(zun_nn_node_list& list, zun_nn_node_predicate pred) const {
    if (pred == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    for_each_node([&list, pred](zun_nn_node* node) {
        if (pred(*node)) {
            list.push_back(node);
        }
    });
    return ZUN_NN_SUCCESS;
}

unsigned zun_nn_graph_base::get_node_count(zun_nn_node_type type, zun_nn_op_type op) const {
    auto op_count = [this]() {
        size_t count = 0;
        for (const zun_nn_node_list& ops : mOpLists) {
            count += ops.size();
        }
        return count;
    };
    if (type == ZUN_NN_ANY_NODE_TYPE) {
        size_t count = op_count();
        for (const zun_nn_node_list& list : mNodeLists) {
            count += list.size();
        }
        return static_cast<unsigned>(count);
    }
    if (type == OP_NODE) {
        if (op == ZUN_NN_ANY_OP) {
            return static_cast<unsigned>(op_count());
        }
        return valid_op_type(op) ? static_cast<unsigned>(mOpLists[op].size()) : 0;
    }
    return valid_node_type(type) ? static_cast<unsigned>(mNodeLists[type].size()) : 0;
}

void zun_nn_graph_base::get_node_by_id(zun_nn_node_list& list, unsigned id) const {
    for_each_node([&list, id](zun_nn_node* node) {
        if (static_cast<uint32_t>(node->id()) == id) {
            list.push_back(node);
        }
    });
}

zun_nn_node* zun_nn_graph_base::get_node_by_name(const std::string& name) const {
    zun_nn_node* found = nullptr;
    for_each_node([&found, &name](zun_nn_node* node) {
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
                return;
            }
        }
    });
}

int zun_nn_graph_base::get_node_groups(zun_nn_node* node, std::vector<zun_nn_node_group*>& out) const {
    if (node == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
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
    mIdToNode.clear();
    int status = ZUN_NN_SUCCESS;
    for_each_node([this, &status](zun_nn_node* node) {
        if (status != ZUN_NN_SUCCESS) {
            return;
        }
        uint32_t id = static_cast<uint32_t>(node->id());
        auto it = mIdToNode.find(id);
        if (it == mIdToNode.end()) {
            mIdToNode.emplace(id, node);
        } else if (node->compiler_generated()) {
            it->second = node;
        } else {
            zun_nn_logging::error("Duplicated node id: %d\n", static_cast<int>(node->id()));
            status = ZUN_NN_ERR_INVALID;
        }
    });
    if (status != ZUN_NN_SUCCESS) {
        mIdToNode.clear();
    }
    return status;
}

int zun_nn_graph_base::setup_name_to_node() {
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

zun_nn_node* zun_nn_graph_base::find_node_by_id(uint32_t id) const {
    auto it = mIdToNode.find(id);
    return it != mIdToNode.end() ? it->second : nullptr;
}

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
    size_t first = mMetadata.size() - ZUN_NN_META_ENTRY_COUNT;
    mMetadata[first + ZUN_NN_META_CREATION_TIME].value.i32 =
        static_cast<int32_t>(zun_nn_clock::now_ns() / kNanosecondsPerHour);
    mMetadata[first + ZUN_NN_META_GRAPH_TYPE].value.i32 = ZUN_NN_GRAPH_TYPE_UNDETERMINED;
    return ZUN_NN_SUCCESS;
}

zun_nn_data_entry* zun_nn_graph_base::get_graph_meta(zun_nn_meta_entry entry) {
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
        mMissingMeta = zun_nn_data_store();
    }
    return found;
}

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
        if (d >= ZUN_NN_UINT8 && d <= ZUN_NN_INT64) {
            fixed_point = true;
        } else if (d >= ZUN_NN_FLOAT32 && d <= ZUN_NN_DOUBLE) {
            floating = true;
        } else {
            return ZUN_NN_ERR_UNSUPPORTED;
        }
        if (fixed_point && floating) {
            break;
        }
    }
    if (meta_or_missing(ZUN_NN_META_GRAPH_TYPE) == nullptr) {
        return ZUN_NN_ERR_NOT_FOUND;
    }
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

int zun_nn_graph_base::serialize(std::ostream& /*stream*/) {
    // The graph record of the binary graph format is written by the
    // graph-format code, which plugs in here.
    return ZUN_NN_ERR_UNSUPPORTED;
}

int zun_nn_graph_base::deserialize(std::istream& /*stream*/, unsigned /*version*/) {
    // Read by the graph-format code, which plugs in here (it files nodes with
    // file_restored_node and replaces metadata()).
    return ZUN_NN_ERR_UNSUPPORTED;
}

int zun_nn_graph_base::save(const std::string& /*path*/) {
    // Opens the file and runs serialize(); the file-format writer plugs in here.
    return ZUN_NN_ERR_UNSUPPORTED;
}

int zun_nn_graph_base::restore(const std::string& /*path*/) {
    // Opens the file and runs deserialize(); the file-format reader plugs in here.
    return ZUN_NN_ERR_UNSUPPORTED;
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
        map.emplace(node->name(), node);
    }
    return map;
}

zun_nn_node* lookup(const std::map<std::string, zun_nn_node*>& map, const std::string& name) {
    auto it = map.find(name);
    return it != map.end() ? it->second : nullptr;
}

}  // namespace

zun_nn_graph* zun_nn_graph_base::clone() const {
    zun_nn_node_list nodes;
    if (get_all_nodes(nodes) != ZUN_NN_SUCCESS) {
        return nullptr;
    }
    zun_nn_factory* factory = zun_nn_factory::get();
    if (factory == nullptr) {
        return nullptr;
    }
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
                return ZUN_NN_ERR_INVALID;
            }
            if (names.count(pair->owner()->name()) == 0) {
                append_once(frontier.consumers, consumers, pair->owner());
            }
        }
    }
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
            return nullptr;
        }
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
    sub->graph_source() = get_graph_source();
    holder.release();
    return sub;
}
