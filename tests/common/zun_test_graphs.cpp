/*
 * Builds graphs through the factory for tests, either node by node or from tables of nodes and
 * edges. The table path starts from an empty graph, adds the nodes, then joins them by looking
 * their names up in the map kept beside the graph, so an edge can only name a node that was added
 * before it. The fixed small graphs are tables handed to that path, while the operator graphs also
 * rewrite the tensors after the build. A failed build is reported as a null graph and the name map
 * is not cleared, so callers test the graph before they look up a node.
 */
#include "tests/common/zun_test_graphs.h"

#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_shape_annotation.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"

zun_nn_node* zun_test_graph::operator[](const std::string& name) const {
    auto it = nodes.find(name);
    return it != nodes.end() ? it->second : nullptr;
}

zun_test_graph zun_test_empty_graph(const std::string& name) {
    zun_test_graph g;
    zun_nn_factory* factory = zun_nn_factory::get();
    if (factory == nullptr) {
        return g;
    }
    zun_nn_graph* graph = factory->create_graph(name);
    // The cast yields null both for a null graph and for one of another class. The raw pointer is
    // kept so that the second kind can still be deleted below; for the first, the delete does
    // nothing.
    g.graph.reset(dynamic_cast<zun_nn_graph_base*>(graph));
    if (g.graph == nullptr) {
        delete graph;
    }
    return g;
}

zun_nn_node* zun_test_add_node(zun_test_graph& g, const std::string& name, int32_t id, zun_nn_node_type type,
                               zun_nn_op_type op, int inputs, int outputs) {
    zun_nn_factory* factory = zun_nn_factory::get();
    if (g.graph == nullptr || factory == nullptr) {
        return nullptr;
    }
    // Counts pass through unchanged, so -1 reaches the factory, which picks the ports.
    zun_nn_node* node = factory->create_node(name, type, op, inputs, outputs);
    if (node == nullptr) {
        return nullptr;
    }
    node->id() = id;
    // The node belongs to this function until the graph accepts it, hence the delete on refusal.
    // The id is set beforehand, so the graph sees the final id when the node is added.
    if (g.graph->add_node(node) != ZUN_NN_SUCCESS) {
        delete node;
        return nullptr;
    }
    // Adding a second node under the same name redirects the lookup to the newer one.
    g.nodes[name] = node;
    if (type == OUTPUT_NODE) {
        return node;
    }
    // The count is read back from the node because the requested one may have been -1. A node "s"
    // with two output ports gets tensors "s:0" and "s:1".
    for (int i = 0; i < node->port_count(ZUN_NN_PORT_OUTPUT); ++i) {
        zun_nn_tensor* tensor =
            factory->create_tensor(name + ":" + std::to_string(i), ZUN_NN_FLOAT32, {1, 4}, zun_nn_quant());
        // At this point the node is already in the graph and the map, so a null result does not
        // mean that the graph is unchanged.
        if (tensor == nullptr) {
            return nullptr;
        }
        node->get_port(ZUN_NN_PORT_OUTPUT, i)->set_tensor(tensor);
    }
    return node;
}

int zun_test_connect(zun_test_graph& g, const std::string& from, int output_index, const std::string& to,
                     int input_index) {
    zun_nn_node* producer = g[from];
    zun_nn_node* consumer = g[to];
    // Unknown names end here, since the lookup gives null for them; port indices are passed on to
    // add_edge unchecked.
    if (g.graph == nullptr || producer == nullptr || consumer == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    return g.graph->add_edge(*producer, output_index, *consumer, input_index);
}

zun_test_graph zun_test_build(const std::string& name, const std::vector<zun_test_node_desc>& nodes,
                              const std::vector<zun_test_edge_desc>& edges) {
    zun_test_graph g = zun_test_empty_graph(name);
    for (const zun_test_node_desc& row : nodes) {
        // Each row asks for one output port. If the empty graph could not be made, the first row
        // fails here, so the null graph needs no test of its own.
        if (zun_test_add_node(g, row.name, row.id, row.type, row.op, row.inputs, 1) == nullptr) {
            g.graph.reset();
            return g;
        }
    }
    for (const zun_test_edge_desc& edge : edges) {
        if (zun_test_connect(g, edge.from, edge.output_index, edge.to, edge.input_index) != ZUN_NN_SUCCESS) {
            g.graph.reset();
            return g;
        }
    }
    return g;
}

zun_test_graph zun_test_chain() {
    const std::vector<zun_test_node_desc> nodes = {
        {"in", 0, INPUT_NODE, 0}, {"a", 1, OP_NODE, 1}, {"b", 2, OP_NODE, 1}, {"out", 3, OUTPUT_NODE, 1}};
    const std::vector<zun_test_edge_desc> edges = {{"in", 0, "a", 0}, {"a", 0, "b", 0}, {"b", 0, "out", 0}};
    return zun_test_build("chain", nodes, edges);
}

zun_test_graph zun_test_diamond() {
    const std::vector<zun_test_node_desc> nodes = {{"in", 0, INPUT_NODE, 0}, {"a", 1, OP_NODE, 1},
                                                   {"b", 2, OP_NODE, 1},     {"c", 3, OP_NODE, 1},
                                                   {"d", 4, OP_NODE, 2},     {"out", 5, OUTPUT_NODE, 1}};
    // Edges are added in list order, so a's output 0 is joined to b before c.
    const std::vector<zun_test_edge_desc> edges = {{"in", 0, "a", 0}, {"a", 0, "b", 0}, {"a", 0, "c", 0},
                                                   {"b", 0, "d", 0},  {"c", 0, "d", 1}, {"d", 0, "out", 0}};
    return zun_test_build("diamond", nodes, edges);
}

zun_test_graph zun_test_cycle() {
    const std::vector<zun_test_node_desc> nodes = {
        {"in", 0, INPUT_NODE, 0}, {"a", 1, OP_NODE, 2}, {"b", 2, OP_NODE, 1}, {"out", 3, OUTPUT_NODE, 1}};
    const std::vector<zun_test_edge_desc> edges = {
        {"in", 0, "a", 0}, {"a", 0, "b", 0}, {"b", 0, "a", 1}, {"b", 0, "out", 0}};
    return zun_test_build("cycle", nodes, edges);
}

zun_test_graph zun_test_optional_port() {
    const std::vector<zun_test_node_desc> nodes = {
        {"in", 0, INPUT_NODE, 0}, {"a", 1, OP_NODE, 2}, {"out", 2, OUTPUT_NODE, 1}};
    const std::vector<zun_test_edge_desc> edges = {{"in", 0, "a", 0}, {"a", 0, "out", 0}};
    zun_test_graph g = zun_test_build("optional_port", nodes, edges);
    // A node row has no field for optional ports, so the flag is set after the build, once the
    // port is known to exist.
    if (g && g["a"]->get_port(ZUN_NN_PORT_INPUT, 1) != nullptr) {
        g["a"]->get_port(ZUN_NN_PORT_INPUT, 1)->optional() = true;
    }
    return g;
}

zun_test_graph zun_test_xyz() {
    // The list order is not a dependency order: x stands before y and z, which feed it, and its id
    // 9 is higher than their 5 and 3.
    const std::vector<zun_test_node_desc> nodes = {{"in", 0, INPUT_NODE, 0},
                                                   {"x", 9, OP_NODE, 2},
                                                   {"y", 5, OP_NODE, 1},
                                                   {"z", 3, OP_NODE, 1},
                                                   {"out", 10, OUTPUT_NODE, 1}};
    const std::vector<zun_test_edge_desc> edges = {
        {"in", 0, "y", 0}, {"in", 0, "z", 0}, {"y", 0, "x", 0}, {"z", 0, "x", 1}, {"x", 0, "out", 0}};
    return zun_test_build("xyz", nodes, edges);
}

zun_test_graph zun_test_with_constant() {
    const std::vector<zun_test_node_desc> nodes = {
        {"in", 0, INPUT_NODE, 0}, {"k", 1, CONSTANT_NODE, 0}, {"a", 2, OP_NODE, 2}, {"out", 3, OUTPUT_NODE, 1}};
    const std::vector<zun_test_edge_desc> edges = {{"in", 0, "a", 0}, {"k", 0, "a", 1}, {"a", 0, "out", 0}};
    return zun_test_build("with_constant", nodes, edges);
}

namespace {

// Gives the tensor on the node's output port 0 the operand's type and shape,
// and storage when the operand is constant.
bool shape_operand(zun_nn_node* node, const zun_test_operand& operand) {
    // Null nodes and missing tensors give false, so callers can pass a lookup result directly.
    // Storage is allocated last, after the type and shape are in place.
    zun_nn_tensor* tensor = node != nullptr ? node->get_tensor(ZUN_NN_PORT_OUTPUT, 0) : nullptr;
    if (tensor == nullptr) {
        return false;
    }
    tensor->set_data_type(operand.type);
    tensor->shape() = operand.shape;
    return !operand.constant || tensor->alloc_storage() == ZUN_NN_SUCCESS;
}

zun_nn_node_type producer_type(const zun_test_operand& operand) {
    return operand.constant ? CONSTANT_NODE : INPUT_NODE;
}

}  // namespace

zun_test_graph zun_test_matrix_product(zun_nn_op_type op, const zun_test_operand& a, const zun_test_operand& b,
                                       const zun_test_operand& output, const zun_test_operand* bias) {
    std::vector<zun_test_node_desc> nodes = {{"a", 1, producer_type(a), 0},
                                             {"b", 2, producer_type(b), 0},
                                             {"mm", 3, OP_NODE, -1, op},
                                             {"out", 5, OUTPUT_NODE, 1}};
    std::vector<zun_test_edge_desc> edges = {{"a", 0, "mm", 0}, {"b", 0, "mm", 1}, {"mm", 0, "out", 0}};
    if (bias != nullptr) {
        // The bias node is a constant whatever the operand says, but shape_operand allocates
        // storage only if the operand's own constant flag is set. The row goes after "out", so
        // bias is last in list order despite its id 4.
        nodes.push_back({"bias", 4, CONSTANT_NODE, 0});
        edges.push_back({"bias", 0, "mm", 2});
    }
    zun_test_graph g = zun_test_build("matrix_product", nodes, edges);
    // The graph is tested first, and the chain stops at the first failure, so no node is looked up
    // after a failed build.
    const bool shaped = g && shape_operand(g["a"], a) && shape_operand(g["b"], b) &&
                        shape_operand(g["mm"], output) && (bias == nullptr || shape_operand(g["bias"], *bias));
    if (!shaped) {
        g.graph.reset();
        return g;
    }
    zun_nn_shape_annotation matrix;
    matrix.set_default(2);
    // All four ports are annotated, port 2 included when there is no bias.
    for (int port = 0; port < 4; ++port) {
        g["mm"]->set_shape_annotation(port, matrix);
    }
    return g;
}

namespace {

// shape_operand, plus the identity layout of the operand's rank and its
// quantization.
bool describe_operand(zun_nn_node* node, const zun_test_operand& operand) {
    // The shape must be set first, because the layout below takes its rank from the operand: a
    // shape of {2, 3, 4} gives a default layout of rank 3.
    if (!shape_operand(node, operand)) {
        return false;
    }
    zun_nn_tensor* tensor = node->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    tensor->storage().layout.set_default(static_cast<int>(operand.shape.size()));
    tensor->set_data_type(operand.type);
    tensor->quantization() = operand.quant;
    return true;
}

}  // namespace

zun_test_graph zun_test_single_op(zun_nn_op_type op, const std::vector<zun_test_operand>& inputs,
                                  const zun_test_operand& output, int input_ports) {
    // Asking for more ports than there are operands leaves the rest unconnected: two operands with
    // input_ports 3 leave port 2 without a producer.
    const int ports = input_ports != -1 ? input_ports : static_cast<int>(inputs.size());
    std::vector<std::string> names;
    // All names are stored before any row takes a c_str() pointer. Growing the vector later could
    // move the strings and leave those pointers dangling, so this loop must stay separate from the
    // next.
    for (size_t i = 0; i < inputs.size(); ++i) {
        names.push_back("p" + std::to_string(i));
    }
    std::vector<zun_test_node_desc> nodes;
    std::vector<zun_test_edge_desc> edges;
    for (size_t i = 0; i < inputs.size(); ++i) {
        // Input ids run from 1, so they stay clear of the operator's id 10 for up to nine
        // operands.
        nodes.push_back({names[i].c_str(), static_cast<int32_t>(i + 1), producer_type(inputs[i]), 0});
        edges.push_back({names[i].c_str(), 0, "op", static_cast<int>(i)});
    }
    nodes.push_back({"op", 10, OP_NODE, ports, op});
    nodes.push_back({"out", 20, OUTPUT_NODE, 1});
    edges.push_back({"op", 0, "out", 0});
    zun_test_graph g = zun_test_build("single_op", nodes, edges);
    bool described = g && describe_operand(g["op"], output);
    // The loop condition carries the result, so a null graph or a failed operand ends the work
    // before another lookup.
    for (size_t i = 0; described && i < inputs.size(); ++i) {
        described = describe_operand(g[names[i]], inputs[i]);
    }
    if (!described) {
        g.graph.reset();
    }
    return g;
}
