#ifndef ZUN_NN_GRAPH_BASE_H
#define ZUN_NN_GRAPH_BASE_H

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "ir/zun_nn_data_entry.h"
#include "ir/zun_nn_graph.h"
#include "ir/zun_nn_meta_entry.h"
#include "ir/zun_nn_node_group.h"

// The one implementation of zun_nn_graph.
//
// Ownership: the graph owns every node it lists and deletes them in deinit()
// and in its destructor; deleting a node releases its ports' tensor references,
// so shared tensors die with their last port. Node groups are listed, not owned.
//
// Lookups: the appending lookups (get_node_by_id, get_node_by_name, ...) walk
// the lists on every call, because ids and names stay writable through the
// nodes after they were added. For repeated look-ups, build the id map or the
// name map once (setup_id_to_node, setup_name_to_node) and use find_node_by_id
// or find_node_by_name (logarithmic); rebuild them after renaming nodes.
//
// Metadata: the list holds the entries of zun_nn_meta_entry in that order once
// init() has run. A restored file may carry fewer; every accessor checks the
// position first and treats an entry past the end as missing (null, or a
// logged error and a scratch value that is not part of the graph).
class zun_nn_graph_base : public zun_nn_graph {
public:
    zun_nn_graph_base();
    ~zun_nn_graph_base() override;

    zun_nn_graph_base(const zun_nn_graph_base&) = delete;
    zun_nn_graph_base& operator=(const zun_nn_graph_base&) = delete;

    // The binary graph format (layout in the source file). The reader takes
    // every stream as untrusted; ports, which take no bytes of their own, are
    // bounded by fixed maxima whatever the stream: 65,536 input and 65,536
    // output ports per node, 2^20 ports per graph.
    int serialize(std::ostream& stream) override;
    int deserialize(std::istream& stream, unsigned version) override;
    zun_nn_graph* clone() const override;

    int32_t& version() override { return mVersion; }
    int32_t version() const override { return mVersion; }
    std::string& name() override { return mName; }
    const std::string& name() const override { return mName; }

    int add_node(zun_nn_node* node) override;
    int remove_node(zun_nn_node* node) override;
    // Takes the node out of the lists and maps without deleting it: the
    // caller owns it from then on (to hand it to another graph). Edges are
    // left alone. 5 for null, 11 when the graph does not hold it.
    int release_node(zun_nn_node* node);

    int add_edge(zun_nn_node& from, zun_nn_node& to, const zun_nn_port_index_pairs& ports) override;
    int add_edge(zun_nn_node& from, int output_index, zun_nn_node& to, int input_index) override;
    int add_edge(zun_nn_port& out, zun_nn_port& in) override;
    int remove_edge(zun_nn_node& from, zun_nn_node& to, const zun_nn_port_index_pairs& ports) override;
    int remove_edge(zun_nn_node& from, int output_index, zun_nn_node& to, int input_index) override;
    // Takes the input port off the output port: clears the graph-output flag
    // when `in` belongs to an output node, unpairs both sides, and drops the
    // input's tensor once it has no producer left. 5 for wrong port types or
    // a port without owner; else the OR of the two unpairings (11 when they
    // were not paired).
    int remove_edge(zun_nn_port& out, zun_nn_port& in);
    int connected_ports(const zun_nn_node& from, const zun_nn_node& to,
                        zun_nn_port_index_pairs& out) const override;
    // Appends (output port of `from`, input port of `to`) for every edge from
    // `from` to `to`; 11 when `from` has no output port or no edge reaches
    // `to`, 5 for a missing port or pair port.
    int connected_ports(const zun_nn_node& from, const zun_nn_node& to, zun_nn_port_pairs& out) const;

    int get_input_nodes(zun_nn_node_list& list) const override;
    int get_output_nodes(zun_nn_node_list& list) const override;
    int get_constant_nodes(zun_nn_node_list& list) const override;
    int get_variable_nodes(zun_nn_node_list& list) const override;
    int get_op_nodes(zun_nn_node_list& list, zun_nn_op_type op) const override;
    int get_all_nodes(zun_nn_node_list& list) const override;
    int get_nodes_that_fulfill_req(zun_nn_node_list& list, zun_nn_node_predicate pred) const override;
    unsigned get_node_count(zun_nn_node_type type, zun_nn_op_type op) const override;
    void get_node_by_id(zun_nn_node_list& list, unsigned id) const override;
    zun_nn_node* get_node_by_name(const std::string& name) const override;
    // Appends, in graph order, every node one of whose output ports carries a
    // tensor of that name (each node once).
    void get_nodes_by_output_tensor_name(zun_nn_node_list& list, const std::string& name) const;
    // Whether the graph holds this node (constant time).
    bool contains(const zun_nn_node* node) const;

    int& graph_source() override;
    int& graph_type() override;
    int get_graph_source() const;
    int& creation_time();
    int& tool_version();
    int& graph_hw_swap();
    std::string& graph_description();
    std::vector<uint32_t>& transform_passes_run();
    // The entry at that position; null past the end of the list.
    zun_nn_data_entry* get_graph_meta(zun_nn_meta_entry entry);
    const zun_nn_data_entry* get_graph_meta(zun_nn_meta_entry entry) const;
    // The whole metadata list, for the graph-format code (a restore replaces it).
    std::vector<zun_nn_data_entry>& metadata() { return mMetadata; }
    const std::vector<zun_nn_data_entry>& metadata() const { return mMetadata; }

    int save(const std::string& path) override;
    int restore(const std::string& path) override;
    int update_graph_type() override;
    int init() override;

    // Deletes every node in graph order and empties the lists; 0. Metadata,
    // id map and name map stay as they are.
    int deinit();

    // The groups the graph knows about, in list order; not owned.
    std::vector<zun_nn_node_group*>& node_groups() { return mNodeGroups; }
    const std::vector<zun_nn_node_group*>& node_groups() const { return mNodeGroups; }
    // Appends, in list order, every group that contains `node`; 5 for null.
    int get_node_groups(zun_nn_node* node, std::vector<zun_nn_node_group*>& out) const;

    // Rebuild the id map (name map) in graph order. A repeated id is allowed
    // only for a compiler-generated node, which takes over the entry; a
    // repeated non-empty name is never allowed. A conflict logs an error,
    // empties the map and gives 5.
    int setup_id_to_node();
    int setup_name_to_node();
    const std::map<uint32_t, zun_nn_node*>& id_to_node() const { return mIdToNode; }
    const std::map<std::string, zun_nn_node*>& name_to_node() const { return mNameToNode; }
    // Map look-ups; null when the map has no entry.
    zun_nn_node* find_node_by_id(uint32_t id) const;
    zun_nn_node* find_node_by_name(const std::string& name) const;

    // Files a node read from a graph file: into its list, the registry, the id
    // map and the name map, with no uniqueness checks (the file's own entries
    // win). Takes ownership; 5 for null or a node type or operator outside the
    // tables, 0 without effect for a node already held.
    int file_restored_node(zun_nn_node* node);

    // A new graph (owned by the caller), named after this one with "_subgraph"
    // appended, holding copies of the named nodes and of the constants feeding
    // them; producers and consumers outside the set become new input and
    // output nodes. Null on failure.
    zun_nn_graph_base* generate_subgraph(const std::vector<std::string>& names) const;

    static constexpr unsigned NODE_TYPE_COUNT = 5;

private:
    // One list in insertion order. Taking a node out blanks its slot (the
    // registry knows which), and the blanks are squeezed out once they make
    // up half the list: removal costs constant time on average, and the
    // readers, which skip the blanks, see the order unchanged.
    struct node_slots {
        zun_nn_node_list slots;
        size_t blanks = 0;
        size_t live() const { return slots.size() - blanks; }
    };
    using node_type_lists = std::array<node_slots, NODE_TYPE_COUNT>;
    using op_type_lists = std::array<node_slots, ZUN_NN_OP_COUNT>;

    // The list a node of that type and operator belongs in; null for a type or
    // operator outside the tables.
    node_slots* list_for(zun_nn_node_type type, zun_nn_op_type op);
    // Drops the blanks of `list` and files the new slots in the registry.
    void squeeze(node_slots& list);
    // Calls fn(node) for every node in graph order.
    template <typename Fn>
    void for_each_node(Fn&& fn) const;
    // Value slot of an int32 metadata entry, or the scratch value when the
    // list does not reach it.
    int& meta_int(zun_nn_meta_entry entry);
    zun_nn_data_entry* meta_or_missing(zun_nn_meta_entry entry);

    int32_t mVersion = ZUN_NN_GRAPH_VERSION;
    std::string mName;
    node_type_lists mNodeLists;  // by node type; OP_NODE stays empty
    op_type_lists mOpLists;      // op nodes by operator
    // Every node held, with its slot in its list. Only looked up, never
    // walked, so its hash order cannot leak into results.
    std::unordered_map<const zun_nn_node*, size_t> mRegistry;
    std::vector<zun_nn_data_entry> mMetadata;
    std::vector<zun_nn_node_group*> mNodeGroups;
    std::map<uint32_t, zun_nn_node*> mIdToNode;
    std::map<std::string, zun_nn_node*> mNameToNode;
    zun_nn_data_store mMissingMeta;  // handed out for entries a short list lacks
};

#endif
