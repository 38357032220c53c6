#ifndef ZUN_TEST_GRAPH_KIT_H
#define ZUN_TEST_GRAPH_KIT_H

// The graph kit of the transform tests: small graphs of real factory nodes
// with output tensors of chosen shape, type, quantization and layout,
// constants holding values, and the checks a test of a graph edit makes
// afterwards (edge lists, structural soundness, "left unchanged", running a
// transform). Built on zun_test_add_node / zun_test_connect
// (tests/common/zun_test_graphs.h); property records are filled through the
// node's record (zun_test_record) or zun_builder's setters.
//
//   zun_test_graph g = zun_test_kit_graph();
//   zun_test_add_input(g, "in", 0, {{1, 8, 4, 4}});
//   zun_test_add_op(g, "t", 1, TRANSPOSE, {{1, 4, 4, 8}});
//   zun_test_add_output(g, "out", 2);
//   zun_test_link(g, {"in", "t", "out"});
//   zun_test_record<zun_nn_transpose_properties>(g, "t")->permute_order() = {0, 2, 3, 1};
//   ... edit ...
//   EXPECT_EQ(zun_test_edges(*g.graph), (std::vector<std::string>{"in:0->t:0", "t:0->out:0"}));
//   EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
//
// Graph metadata: kit graphs carry creation time 0 (so two kit graphs built at
// different times compare equal) and the graph source they are given. Graphs
// from zun_builder::create_graph carry source 5; a test of a transform that
// reads the source sets graph_source() itself.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ir/zun_nn_data_layout.h"
#include "ir/zun_nn_enums.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_tensor_shape.h"
#include "tests/common/zun_test_graphs.h"

class zun_nn_graph_transform_base;

// The tensor a kit node carries on an output port: name "<node>:<port>",
// valid shape, and the layout given (an empty order: identity of the rank,
// channel block as given). A constant's tensor also owns its values.
struct zun_test_tensor_desc {
    zun_nn_tensor_shape shape = {1, 4};
    zun_nn_data_type type = ZUN_NN_FLOAT32;
    zun_nn_quant quant = zun_nn_quant();
    zun_nn_data_layout layout = zun_nn_data_layout();
};

// ---- building -------------------------------------------------------------

// An empty factory graph, creation time 0, graph source `graph_source`.
zun_test_graph zun_test_kit_graph(const std::string& name = "kit", int graph_source = 0);

// A kit graph that can be told to refuse new nodes: while `refuse` is set,
// add_node answers 5 for every node of node type `refused_type`
// (ZUN_NN_ANY_NODE_TYPE: of any type) and takes nothing. Build the graph
// first, then set `refuse` to see an edit's node creation fail.
class zun_test_refusing_graph : public zun_nn_graph_base {
public:
    bool refuse = false;
    zun_nn_node_type refused_type = ZUN_NN_ANY_NODE_TYPE;

    int add_node(zun_nn_node* node) override;
};
// An empty zun_test_refusing_graph set up as zun_test_kit_graph sets up its
// graphs; `graph` points to it (owned by the returned kit graph).
zun_test_graph zun_test_refusing_kit_graph(zun_test_refusing_graph*& graph, const std::string& name = "kit");

// Nodes added under `name` with `id`, output tensors as `desc` says; null on
// failure. Op nodes are the factory's class for `op` (its record included);
// counts of -1 take the class's default ports.
zun_nn_node* zun_test_add_input(zun_test_graph& g, const std::string& name, int32_t id,
                                const zun_test_tensor_desc& desc = zun_test_tensor_desc());
zun_nn_node* zun_test_add_output(zun_test_graph& g, const std::string& name, int32_t id);
zun_nn_node* zun_test_add_op(zun_test_graph& g, const std::string& name, int32_t id, zun_nn_op_type op,
                             const zun_test_tensor_desc& desc = zun_test_tensor_desc(), int inputs = -1,
                             int outputs = -1);
// A constant node whose tensor holds `values`, raw, in storage order (T's
// width must be that of desc.type); null when they do not fit the shape.
// Instances: float, int8_t, int32_t, int64_t.
template <typename T>
zun_nn_node* zun_test_add_constant(zun_test_graph& g, const std::string& name, int32_t id,
                                   const zun_test_tensor_desc& desc, const std::vector<T>& values);

// One node of zun_test_kit_build.
struct zun_test_kit_node {
    std::string name;
    int32_t id;
    zun_nn_node_type type;
    zun_nn_op_type op = NOP;
    zun_test_tensor_desc desc = zun_test_tensor_desc();
    int inputs = -1;
    int outputs = -1;
};
// A kit graph named `name` holding the nodes (added in list order; constants
// get no values), each path joined output 0 -> input 0 along its names, then
// the further edges. A null graph when a node or an edge cannot be made.
//
//   zun_test_kit_build({{"in", 0, INPUT_NODE}, {"s", 1, OP_NODE, NOP, {}, 1, 2}, {"c", 2, OP_NODE}},
//                      {{"in", "s"}}, {{"s", 1, "c", 0}});
zun_test_graph zun_test_kit_build(const std::vector<zun_test_kit_node>& nodes,
                                  const std::vector<std::vector<std::string>>& paths,
                                  const std::vector<zun_test_edge_desc>& edges = {},
                                  const std::string& name = "kit");

// Gives output port `port` of the named node a new tensor as `desc` says (the
// old one is released). Meant for nodes not yet connected: consumers keep the
// tensor they hold. Null when the node or port is missing.
zun_nn_tensor* zun_test_set_output(zun_test_graph& g, const std::string& name, int port,
                                   const zun_test_tensor_desc& desc);
// Joins output 0 of each named node to input 0 of the next; the first
// failing status.
int zun_test_link(zun_test_graph& g, const std::vector<std::string>& names);

// The named node's property record as R; null without node or record of
// that kind.
template <class R>
R* zun_test_record(const zun_test_graph& g, const std::string& name) {
    zun_nn_node* node = g[name];
    return node != nullptr ? dynamic_cast<R*>(node->properties()) : nullptr;
}

// ---- checking -------------------------------------------------------------

// Every edge as "producer:output->consumer:input": producers in graph order,
// their output ports in order, each port's consumers in the order they were
// joined.
std::vector<std::string> zun_test_edges(const zun_nn_graph_base& graph);
// The names of the nodes, in list order (graph order for the graph form).
std::vector<std::string> zun_test_names(const zun_nn_node_list& nodes);
std::vector<std::string> zun_test_node_names(const zun_nn_graph_base& graph);

// Empty when the graph is sound, else the first fault found:
//  - a port whose pair is missing, owner-less, not held by the graph, or does
//    not list the port back;
//  - an input port fed by more than one output, or holding another tensor
//    than the output that feeds it;
//  - an input port without producer that still holds a tensor (an orphan);
//  - a tensor marked as graph output that feeds no output node.
std::string zun_test_graph_faults(const zun_nn_graph_base& graph);

// The graph in the graph format plus every node's flag word: equal before
// and after an operation that left the graph unchanged.
std::string zun_test_snapshot(zun_nn_graph_base& graph);
// Whether the graph's snapshot is still `before`; a mismatch lists the nodes
// and edges the graph holds now.
::testing::AssertionResult zun_test_unchanged(zun_nn_graph_base& graph, const std::string& before);

// zun_test_graph_difference of a transformed graph against one built as the
// result should be: node flags included, tensor ids left out (the two
// graphs draw their own). Empty when they agree.
std::string zun_test_transform_difference(const zun_nn_graph_base& actual, const zun_nn_graph_base& expected);

// Runs one transform the way a stage does: changed cleared, a fresh matcher
// on the graph. The transform's status.
int zun_test_run_transform(zun_nn_graph_transform_base& transform, zun_nn_graph_base& graph, bool& changed);

#endif
