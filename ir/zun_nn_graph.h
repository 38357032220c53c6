#ifndef ZUN_NN_GRAPH_H
#define ZUN_NN_GRAPH_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ir/zun_nn_enums.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_serializer.h"

class zun_nn_port;

// (output port index on the producer, input port index on the consumer) of one
// edge between two nodes.
using zun_nn_port_index_pair = std::pair<uint32_t, uint32_t>;
using zun_nn_port_index_pairs = std::vector<zun_nn_port_index_pair>;
// (output port of the producer, input port of the consumer) of one edge.
using zun_nn_port_pair = std::pair<zun_nn_port*, zun_nn_port*>;
using zun_nn_port_pairs = std::vector<zun_nn_port_pair>;
// Selects nodes for get_nodes_that_fulfill_req.
using zun_nn_node_predicate = bool (*)(const zun_nn_node&);

// Wildcards of get_node_count and get_op_nodes: every node type, every operator.
constexpr zun_nn_node_type ZUN_NN_ANY_NODE_TYPE = static_cast<zun_nn_node_type>(-1);
constexpr zun_nn_op_type ZUN_NN_ANY_OP = static_cast<zun_nn_op_type>(-1);

// Format version of the graphs this library writes.
constexpr int32_t ZUN_NN_GRAPH_VERSION = 206;

// The graph every stage works on: it owns its nodes, keeps them in lists by
// node type (op nodes in lists by operator instead) and carries a small list of
// metadata values. Edges live in the nodes' ports.
//
// Graph order, used by every walk over all nodes: input nodes, output nodes,
// constant nodes, variable nodes, then the op nodes by ascending operator, each
// list in insertion order.
//
// Every operation that appends to a caller's list keeps what the list already
// holds. Status codes: 0 success, 2 unsupported, 3 file failure, 5 missing or
// invalid argument or port, 11 not found. Graphs come from the factory
// (create_graph), which names them and runs init(). Single-threaded.
class zun_nn_graph : public zun_nn_serializer {
public:
    ~zun_nn_graph() override = default;

    // 1, 2: the graph record of the binary graph format. The reader takes the
    // version from the stream, not from `version`.
    int serialize(std::ostream& stream) override = 0;
    int deserialize(std::istream& stream, unsigned version) override = 0;

    // 3: a new graph (owned by the caller) with copies of every node, deep
    // copies of their output tensors with fresh ids, and every edge; the copy's
    // metadata are those of a fresh graph. Null on any failure.
    virtual zun_nn_graph* clone() const = 0;

    // 4-7
    virtual int32_t& version() = 0;
    virtual int32_t version() const = 0;
    virtual std::string& name() = 0;
    virtual const std::string& name() const = 0;

    // 8: takes ownership of the node and files it at the end of its list. Ids
    // and names are not checked. 5 for null (or a node type or operator
    // outside the tables); 0 without effect for a node the graph already holds.
    virtual int add_node(zun_nn_node* node) = 0;
    // 9: takes the node out of its list and deletes it; 5 for null, 11 when the
    // graph does not hold it. Edges are left alone: remove them first.
    virtual int remove_node(zun_nn_node* node) = 0;

    // 10: add_edge(from, i, to, j) for every pair in order; the OR of the
    // results (never stops early); 0 for an empty list.
    virtual int add_edge(zun_nn_node& from, zun_nn_node& to, const zun_nn_port_index_pairs& ports) = 0;
    // 11: joins output port i of `from` to input port j of `to`; 5 (logged)
    // when either port is missing.
    virtual int add_edge(zun_nn_node& from, int output_index, zun_nn_node& to, int input_index) = 0;
    // 12: joins an output port to an input port: the input takes the output's
    // tensor, both list each other as pair ports, and a tensor feeding an
    // output node gains the graph-output flag. 5 for wrong port types or a
    // port without owner.
    virtual int add_edge(zun_nn_port& out, zun_nn_port& in) = 0;
    // 13: remove_edge(from, i, to, j) for every pair; the OR of the results.
    virtual int remove_edge(zun_nn_node& from, zun_nn_node& to, const zun_nn_port_index_pairs& ports) = 0;
    // 14: removes the edge from output port i of `from` to input port j of
    // `to`; 5 (logged) when either port is missing.
    virtual int remove_edge(zun_nn_node& from, int output_index, zun_nn_node& to, int input_index) = 0;
    // 15: appends (output index on `from`, input index on `to`) for every edge
    // from `from` to `to`; 11 when there is none, 5 for a missing port.
    virtual int connected_ports(const zun_nn_node& from, const zun_nn_node& to,
                                zun_nn_port_index_pairs& out) const = 0;

    // 16-19: append the nodes of that type in insertion order; 0.
    virtual int get_input_nodes(zun_nn_node_list& list) const = 0;
    virtual int get_output_nodes(zun_nn_node_list& list) const = 0;
    virtual int get_constant_nodes(zun_nn_node_list& list) const = 0;
    virtual int get_variable_nodes(zun_nn_node_list& list) const = 0;
    // 20: appends the op nodes of operator `op`; ZUN_NN_ANY_OP: of every
    // operator in ascending order; an operator outside the table: nothing. 0.
    virtual int get_op_nodes(zun_nn_node_list& list, zun_nn_op_type op) const = 0;
    // 21: appends every node in graph order; 0.
    virtual int get_all_nodes(zun_nn_node_list& list) const = 0;
    // 22: appends, in graph order, every node `pred` accepts; 0.
    virtual int get_nodes_that_fulfill_req(zun_nn_node_list& list, zun_nn_node_predicate pred) const = 0;
    // 23: number of nodes of that type; for OP_NODE those of operator `op`
    // (ZUN_NN_ANY_OP: all op nodes; an operator outside the table: 0);
    // ZUN_NN_ANY_NODE_TYPE: every node; any other type: 0.
    virtual unsigned get_node_count(zun_nn_node_type type, zun_nn_op_type op) const = 0;
    // 24: appends, in graph order, every node with that id (ids may repeat).
    virtual void get_node_by_id(zun_nn_node_list& list, unsigned id) const = 0;
    // 25: the first node in graph order with exactly that name; null if none.
    virtual zun_nn_node* get_node_by_name(const std::string& name) const = 0;

    // 26, 27: the "graph_source" and "graph_type" metadata values.
    virtual int& graph_source() = 0;
    virtual int& graph_type() = 0;

    // 28, 29: the graph to and from a file of the binary graph format; 3 when
    // the file cannot be opened.
    virtual int save(const std::string& path) = 0;
    virtual int restore(const std::string& path) = 0;

    // 30: derives "graph_type" from the data types of the nodes' first output
    // tensors (constant and output nodes aside): 0 fixed-point, 1 float, 2
    // mixed, 3 when nothing decides. 5 for a node without output tensor, 2 for
    // a data type that is neither an 8- to 64-bit integer nor a float; the
    // stored type is then unchanged.
    virtual int update_graph_type() = 0;
    // 31: appends the seven metadata entries with their initial values; 0.
    virtual int init() = 0;
};

#endif
