/*
 * Lets a test describe a graph in a few lines, run a transform on it and check the result. The
 * building functions add nodes by name, give each output port a tensor made from a description and
 * connect ports; null or an empty graph reports a failure. The checking functions turn a graph
 * into lists of names and edges, look for broken port and tensor links, and compare it with an
 * expected graph or with a snapshot. A snapshot has to be taken before the step under test, since
 * it is the only record of the earlier state.
 */
#include "tests/common/zun_test_graph_kit.h"

#include <cstring>
#include <set>

#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_graph_matcher.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tests/common/zun_test_graph_files.h"
#include "transforms/generic/zun_nn_graph_transform_base.h"

namespace {

// A factory tensor as `desc` says, named "<node>:<port>"; null on failure.
zun_nn_tensor* desc_tensor(const std::string& node, int port, const zun_test_tensor_desc& desc) {
    zun_nn_factory* factory = zun_nn_factory::get();
    if (factory == nullptr) {
        return nullptr;
    }
    zun_nn_tensor* tensor =
        factory->create_tensor(node + ":" + std::to_string(port), desc.type, desc.shape, desc.quant);
    if (tensor == nullptr) {
        return nullptr;
    }
    zun_nn_data_layout& layout = tensor->storage().layout;
    // An empty order in the description stands for the plain one: a shape with four dimensions
    // gets 0, 1, 2, 3. The clear() is needed because the new tensor may already carry an order,
    // which the loop would otherwise extend.
    if (desc.layout.order.empty()) {
        layout.order.clear();
        for (size_t d = 0; d < desc.shape.size(); ++d) {
            layout.order.push_back(static_cast<int32_t>(d));
        }
    } else {
        layout.order = desc.layout.order;
    }
    layout.channel_block = desc.layout.channel_block;
    return tensor;
}

// Every output port of the node gets a tensor as `desc` says.
zun_nn_node* with_outputs(zun_test_graph& g, zun_nn_node* node, const zun_test_tensor_desc& desc) {
    // Accepts the null result of a failed zun_test_add_node, so the calls can be nested without a
    // check in between.
    if (node == nullptr) {
        return nullptr;
    }
    for (int i = 0; i < node->port_count(ZUN_NN_PORT_OUTPUT); ++i) {
        // The port is found again through the node's name, so names have to be unique within a
        // graph. A node without output ports skips the loop and is returned as it is.
        if (zun_test_set_output(g, node->name(), i, desc) == nullptr) {
            return nullptr;
        }
    }
    return node;
}

}  // namespace

// ---------------------------------------------------------------------------
// Building

zun_test_graph zun_test_kit_graph(const std::string& name, int graph_source) {
    zun_test_graph g = zun_test_empty_graph(name);
    if (g) {
        // Fixed instead of taken from the clock, so that two graphs built at different moments do
        // not differ in it.
        g.graph->creation_time() = 0;
        g.graph->graph_source() = graph_source;
    }
    return g;
}

// Lets a test see how a caller copes when the graph turns a node down. While `refuse` is set,
// ZUN_NN_ANY_NODE_TYPE turns down each node and another value only nodes of that type. The base
// method is not called for a refused node, so the graph stays as it was. A null node goes to the
// base method.
int zun_test_refusing_graph::add_node(zun_nn_node* node) {
    if (refuse && node != nullptr && (refused_type == ZUN_NN_ANY_NODE_TYPE || node->type() == refused_type)) {
        return ZUN_NN_ERR_INVALID;
    }
    return zun_nn_graph_base::add_node(node);
}

// `graph` is a second, non-owning pointer to the object that the returned value owns. It gives the
// test access to the refusal settings and is valid only as long as that owner keeps the graph.
zun_test_graph zun_test_refusing_kit_graph(zun_test_refusing_graph*& graph, const std::string& name) {
    zun_test_graph g;
    graph = new zun_test_refusing_graph();
    g.graph.reset(graph);
    graph->name() = name;
    // This graph is made with new and not by the factory, so the name, init() and the fixed
    // creation time and source are set by hand here.
    graph->init();
    graph->creation_time() = 0;
    graph->graph_source() = 0;
    return g;
}

// Null means that either the node or one of its tensors failed; in the second case the node is
// already in the graph.
zun_nn_node* zun_test_add_input(zun_test_graph& g, const std::string& name, int32_t id,
                                const zun_test_tensor_desc& desc) {
    return with_outputs(g, zun_test_add_node(g, name, id, INPUT_NODE), desc);
}

// Takes no tensor description: a connected input port has to hold its producer's tensor, which is
// what port_fault checks.
zun_nn_node* zun_test_add_output(zun_test_graph& g, const std::string& name, int32_t id) {
    return zun_test_add_node(g, name, id, OUTPUT_NODE);
}

// All outputs get a tensor from the same description. Where they should differ,
// zun_test_set_output can be called afterwards for a single port.
zun_nn_node* zun_test_add_op(zun_test_graph& g, const std::string& name, int32_t id, zun_nn_op_type op,
                             const zun_test_tensor_desc& desc, int inputs, int outputs) {
    return with_outputs(g, zun_test_add_node(g, name, id, OP_NODE, op, inputs, outputs), desc);
}

template <typename T>
zun_nn_node* zun_test_add_constant(zun_test_graph& g, const std::string& name, int32_t id,
                                   const zun_test_tensor_desc& desc, const std::vector<T>& values) {
    zun_nn_node* node = with_outputs(g, zun_test_add_node(g, name, id, CONSTANT_NODE), desc);
    zun_nn_tensor* tensor = node != nullptr ? node->get_tensor(ZUN_NN_PORT_OUTPUT, 0) : nullptr;
    // Allocation has to come first, because the size check and the copy below rely on the storage
    // it sets up.
    if (tensor == nullptr || tensor->alloc_storage() != ZUN_NN_SUCCESS) {
        return nullptr;
    }
    const zun_nn_tensor_storage& storage = tensor->storage();
    // The values must fill the tensor exactly. A FLOAT32 tensor of shape {2} takes 8 bytes, so a
    // single float, 4 bytes, is refused instead of leaving the rest unset, and three would run
    // past the end.
    if (storage.element_bytes != sizeof(T) || values.size() * sizeof(T) != storage.byte_size) {
        return nullptr;
    }
    if (!values.empty()) {
        std::memcpy(storage.data + storage.byte_offset, values.data(), storage.byte_size);
    }
    return node;
}

// The template's body is in this source file, so other files can link only the five types listed
// here. Another element type needs its own line.
template zun_nn_node* zun_test_add_constant<float>(zun_test_graph&, const std::string&, int32_t,
                                                   const zun_test_tensor_desc&, const std::vector<float>&);
template zun_nn_node* zun_test_add_constant<int8_t>(zun_test_graph&, const std::string&, int32_t,
                                                    const zun_test_tensor_desc&, const std::vector<int8_t>&);
template zun_nn_node* zun_test_add_constant<uint8_t>(zun_test_graph&, const std::string&, int32_t,
                                                     const zun_test_tensor_desc&, const std::vector<uint8_t>&);
template zun_nn_node* zun_test_add_constant<int32_t>(zun_test_graph&, const std::string&, int32_t,
                                                     const zun_test_tensor_desc&, const std::vector<int32_t>&);
template zun_nn_node* zun_test_add_constant<int64_t>(zun_test_graph&, const std::string&, int32_t,
                                                     const zun_test_tensor_desc&, const std::vector<int64_t>&);

// Puts a new tensor, named after node and port, on one output. An unknown node name and a port
// that does not exist both give null, and both are found before the tensor is made, so nothing has
// to be freed.
zun_nn_tensor* zun_test_set_output(zun_test_graph& g, const std::string& name, int port,
                                   const zun_test_tensor_desc& desc) {
    zun_nn_node* node = g[name];
    zun_nn_port* out = node != nullptr ? node->get_port(ZUN_NN_PORT_OUTPUT, port) : nullptr;
    if (out == nullptr) {
        return nullptr;
    }
    zun_nn_tensor* tensor = desc_tensor(name, port, desc);
    if (tensor == nullptr) {
        return nullptr;
    }
    out->set_tensor(tensor);
    return tensor;
}

// Joins each name to the next through output 0 and input 0: {"in", "a", "out"} gives in to a and a
// to out. Fewer than two names connect nothing and succeed. It stops at the first error and leaves
// the edges made before it in place.
int zun_test_link(zun_test_graph& g, const std::vector<std::string>& names) {
    for (size_t i = 1; i < names.size(); ++i) {
        ZUN_RETURN_IF_ERROR(zun_test_connect(g, names[i - 1], 0, names[i], 0));
    }
    return ZUN_NN_SUCCESS;
}

zun_test_graph zun_test_kit_build(const std::vector<zun_test_kit_node>& nodes,
                                  const std::vector<std::vector<std::string>>& paths,
                                  const std::vector<zun_test_edge_desc>& edges, const std::string& name) {
    zun_test_graph g = zun_test_kit_graph(name);
    // From here on `built` stands before each call in an && chain, so after the first failure
    // nothing more is added.
    bool built = static_cast<bool>(g);
    for (const zun_test_kit_node& row : nodes) {
        built = built && with_outputs(g, zun_test_add_node(g, row.name, row.id, row.type, row.op, row.inputs,
                                                           row.outputs),
                                      row.desc) != nullptr;
    }
    // Paths and edges refer to nodes by name, so all rows have to be added first. Paths cover port
    // 0 to port 0; other ports need an entry in `edges`.
    for (const std::vector<std::string>& path : paths) {
        built = built && zun_test_link(g, path) == ZUN_NN_SUCCESS;
    }
    for (const zun_test_edge_desc& edge : edges) {
        built = built && zun_test_connect(g, edge.from, edge.output_index, edge.to, edge.input_index) ==
                             ZUN_NN_SUCCESS;
    }
    if (!built) {
        // Drops a partly built graph, so a caller has to test only whether the result holds a
        // graph.
        g.graph.reset();
    }
    return g;
}

// ---------------------------------------------------------------------------
// Checking

std::vector<std::string> zun_test_edges(const zun_nn_graph_base& graph) {
    zun_nn_node_list nodes;
    graph.get_all_nodes(nodes);
    std::vector<std::string> edges;
    // Entries follow the graph order of the producers, then the output port, then the order in
    // which the port lists its consumers.
    for (const zun_nn_node* node : nodes) {
        for (int i = 0; i < node->port_count(ZUN_NN_PORT_OUTPUT); ++i) {
            const zun_nn_port* port = node->get_port(ZUN_NN_PORT_OUTPUT, i);
            for (unsigned k = 0; port != nullptr && k < port->pair_count(); ++k) {
                zun_nn_port* in = port->pair_port(k);
                const zun_nn_node* consumer = in != nullptr ? in->owner() : nullptr;
                const std::string to =
                    consumer != nullptr
                        ? consumer->name() + ":" + std::to_string(consumer->port_index(ZUN_NN_PORT_INPUT, in))
                        : std::string("<none>");
                // An edge from output 0 of in to input 0 of a reads "in:0->a:0".
                edges.push_back(node->name() + ":" + std::to_string(i) + "->" + to);
            }
        }
    }
    return edges;
}

std::vector<std::string> zun_test_names(const zun_nn_node_list& nodes) {
    std::vector<std::string> names;
    for (const zun_nn_node* node : nodes) {
        // A null entry keeps its place, so the result has as many items as the node list.
        names.push_back(node != nullptr ? node->name() : std::string("<null>"));
    }
    return names;
}

std::vector<std::string> zun_test_node_names(const zun_nn_graph_base& graph) {
    zun_nn_node_list nodes;
    graph.get_all_nodes(nodes);
    return zun_test_names(nodes);
}

namespace {

// A connection is recorded at both ports. This tells whether the other end still knows about
// `port`, which fails when only one side was unlinked.
bool lists_back(const zun_nn_port& pair, const zun_nn_port* port) {
    for (unsigned k = 0; k < pair.pair_count(); ++k) {
        if (pair.pair_port(k) == port) {
            return true;
        }
    }
    return false;
}

// The fault of one port, or empty.
std::string port_fault(const zun_nn_graph_base& graph, const zun_nn_node& node, zun_nn_port_type type, int index) {
    const zun_nn_port* port = node.get_port(type, index);
    const std::string where =
        node.name() + (type == ZUN_NN_PORT_INPUT ? " input " : " output ") + std::to_string(index);
    if (port == nullptr) {
        return where + ": no port";
    }
    for (unsigned k = 0; k < port->pair_count(); ++k) {
        const zun_nn_port* pair = port->pair_port(k);
        // The owner is checked for null before contains() is asked about it. A port whose node has
        // left the graph ends up here as well.
        if (pair == nullptr || pair->owner() == nullptr || !graph.contains(pair->owner())) {
            return where + ": paired with a port outside the graph";
        }
        if (!lists_back(*pair, port)) {
            return where + ": pair does not list it back";
        }
    }
    // An output may feed many inputs or none, so the rules below apply to inputs alone.
    if (type == ZUN_NN_PORT_OUTPUT) {
        return std::string();
    }
    if (port->pair_count() > 1) {
        return where + ": fed by more than one output";
    }
    if (port->pair_count() == 0) {
        // An input without a producer is allowed, but it must not keep a tensor, such as one left
        // over from a removed edge.
        return port->tensor() != nullptr ? where + ": orphan tensor " + port->tensor()->name() : std::string();
    }
    // The same tensor object is required, not just an equal one. Index 0 is valid because the two
    // checks above leave exactly one pair.
    if (port->tensor() != port->pair_port(0)->tensor()) {
        return where + ": holds another tensor than its producer";
    }
    return std::string();
}

}  // namespace

std::string zun_test_graph_faults(const zun_nn_graph_base& graph) {
    zun_nn_node_list nodes;
    graph.get_all_nodes(nodes);
    std::set<const zun_nn_tensor*> feeding_outputs;
    std::vector<const zun_nn_tensor*> held;  // in graph order, for a stable message
    for (const zun_nn_node* node : nodes) {
        for (zun_nn_port_type type : {ZUN_NN_PORT_INPUT, ZUN_NN_PORT_OUTPUT}) {
            for (int i = 0; i < node->port_count(type); ++i) {
                const std::string fault = port_fault(graph, *node, type, i);
                if (!fault.empty()) {
                    return fault;
                }
                const zun_nn_port* port = node->get_port(type, i);
                // The port cannot be null here, since port_fault reports a missing port as a
                // fault. A tensor shared by a producer and its consumers is listed more than once,
                // which does no harm.
                held.push_back(port->tensor());
                if (node->type() == OUTPUT_NODE && port->pair_count() > 0) {
                    feeding_outputs.insert(port->tensor());
                }
            }
        }
    }
    // A second pass is needed because an output node can come later in the graph than the tensor's
    // producer. The rule works in one direction: a flagged tensor must feed an output node, while
    // an unflagged one that does so is no fault.
    for (const zun_nn_tensor* tensor : held) {
        if (tensor != nullptr && (tensor->flag() & ZUN_NN_TENSOR_FLAG_GRAPH_OUTPUT) != 0 &&
            feeding_outputs.count(tensor) == 0) {
            return "tensor " + tensor->name() + ": graph-output flag without output node";
        }
    }
    return std::string();
}

std::string zun_test_snapshot(zun_nn_graph_base& graph) {
    std::string snapshot = zun_test_write_graph(graph);
    zun_nn_node_list nodes;
    graph.get_all_nodes(nodes);
    for (const zun_nn_node* node : nodes) {
        // Graph files leave out the node flags, so they are added by hand; otherwise a step that
        // changed only flags would seem to have changed nothing. A node a with flags 0 adds
        // "|a:0".
        snapshot += "|" + node->name() + ":" + std::to_string(node->flags());
    }
    return snapshot;
}

::testing::AssertionResult zun_test_unchanged(zun_nn_graph_base& graph, const std::string& before) {
    if (zun_test_snapshot(graph) == before) {
        return ::testing::AssertionSuccess();
    }
    ::testing::AssertionResult failure = ::testing::AssertionFailure();
    // `before` is a serialized form that would be unreadable in test output, so the message lists
    // the nodes and edges the graph has now.
    failure << "the graph changed; nodes now:";
    for (const std::string& name : zun_test_node_names(graph)) {
        failure << " " << name;
    }
    failure << "; edges now:";
    for (const std::string& edge : zun_test_edges(graph)) {
        failure << " " << edge;
    }
    return failure;
}

std::string zun_test_transform_difference(const zun_nn_graph_base& actual, const zun_nn_graph_base& expected) {
    zun_test_graph_compare compare;
    // Both graphs are in memory and neither has been through a file, so the flags can be compared
    // here.
    compare.node_flags = true;
    compare.tensor_ids = false;
    return zun_test_graph_difference(actual, expected, compare);
}

int zun_test_run_transform(zun_nn_graph_transform_base& transform, zun_nn_graph_base& graph, bool& changed) {
    // Reset first, so a transform that returns early without writing to it does not leave the
    // caller with the result of an earlier run.
    changed = false;
    // Made anew for each run, after the test has finished building the graph, and gone when the
    // run ends.
    zun_nn_graph_matcher matcher(graph);
    return transform.transform(graph, matcher, changed);
}
