// Node surgery of zun_nn_transform_helper: moving edges, cutting nodes out,
// splicing caller-made nodes in, replacing nodes and port tensors, creating
// nodes and tensors, removing constants.

#include "transforms/generic/zun_nn_transform_helper.h"

#include "ir/zun_builder.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_graph.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_node_base.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_port_base.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"

namespace {

// The data producer bypass_node joins the consumers to, or null with the
// status that says why there is none.
zun_nn_node* bypass_producer(const zun_nn_node& node, int& status) {
    const zun_nn_node_list parents = node.parents(-1);
    status = ZUN_NN_ERR_INVALID;
    if (parents.empty()) {
        return nullptr;
    }
    if (parents.size() == 1) {
        status = ZUN_NN_SUCCESS;
        return parents.front();
    }
    zun_nn_node* producer = nullptr;
    for (zun_nn_node* parent : parents) {
        if (parent->type() != OP_NODE && parent->type() != INPUT_NODE) {
            continue;
        }
        if (producer != nullptr) {
            zun_nn_logging::info("Couldn't bypass node %s (id: %d) as it has multiple parents", node.name().c_str(),
                                 static_cast<int>(node.id()));
            status = ZUN_NN_ERR_UNSUPPORTED;
            return nullptr;
        }
        producer = parent;
    }
    if (producer != nullptr) {
        status = ZUN_NN_SUCCESS;
    }
    return producer;
}

// Removes the listed edges from -> to through the builder, one by one; the OR.
int remove_pairs(zun_nn_graph& graph, zun_nn_node& from, zun_nn_node& to, const zun_nn_port_index_pairs& pairs) {
    int status = ZUN_NN_SUCCESS;
    for (const zun_nn_port_index_pair& pair : pairs) {
        status |= zun_builder::remove_edge(graph, from, static_cast<int>(pair.first), to,
                                           static_cast<int>(pair.second));
    }
    return status;
}

// Moves every edge from -> to so that it runs new_from -> new_to on the same
// port pair. `status` carries the previous move's result: a failure left by
// it ends the walk before this neighbour is listed.
bool move_edges(zun_nn_graph& graph, zun_nn_node& from, zun_nn_node& to, zun_nn_node& new_from, zun_nn_node& new_to,
                int& status) {
    if (status != ZUN_NN_SUCCESS) {
        return false;
    }
    zun_nn_port_index_pairs pairs;
    status = graph.connected_ports(from, to, pairs);
    if (status != ZUN_NN_SUCCESS) {
        return false;
    }
    status = remove_pairs(graph, from, to, pairs);
    status |= graph.add_edge(new_from, new_to, pairs);
    return true;
}

// The port a tensor setter works on, or null.
zun_nn_port* port_of(const zun_nn_node& node, zun_nn_port_type type, int index) {
    return node.get_port(type, index);
}

// Sets the tensor on one port. The graph-output mark belongs to the tensor
// an output node reads, so on an output node's input it moves from the
// tensor the port held to the new one (cleared before the port lets go of
// the old tensor, which may then be deleted).
int set_keeping_output_mark(zun_nn_port& port, zun_nn_tensor* tensor) {
    const zun_nn_node* owner = port.owner();
    const bool feeds_output = port.type() == ZUN_NN_PORT_INPUT && owner != nullptr && owner->type() == OUTPUT_NODE;
    zun_nn_tensor* old = port.tensor();
    if (feeds_output && old != nullptr && old != tensor) {
        old->flag() &= ~ZUN_NN_TENSOR_FLAG_GRAPH_OUTPUT;
    }
    const int status = port.set_tensor(tensor);
    if (feeds_output && tensor != nullptr && status == ZUN_NN_SUCCESS) {
        tensor->flag() |= ZUN_NN_TENSOR_FLAG_GRAPH_OUTPUT;
    }
    return status;
}

int set_on_port_and_pairs(zun_nn_port& port, zun_nn_tensor* tensor) {
    int status = set_keeping_output_mark(port, tensor);
    for (unsigned k = 0; k < port.pair_count(); ++k) {
        zun_nn_port* pair = port.pair_port(k);
        if (pair != nullptr) {
            status |= set_keeping_output_mark(*pair, tensor);
        }
    }
    return status;
}

// Both ports of the new node the splice uses exist.
bool has_splice_ports(const zun_nn_node& node, int input, int output) {
    return node.get_port(ZUN_NN_PORT_INPUT, input) != nullptr && node.get_port(ZUN_NN_PORT_OUTPUT, output) != nullptr;
}

// Puts a deep copy of `tensor`, renamed, on the new node's output port.
int put_renamed_copy(const zun_nn_tensor& tensor, zun_nn_port& port, const std::string& name) {
    zun_nn_tensor* copy = tensor.clone(false);
    if (copy == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const int status = port.set_tensor(copy);
    if (status != ZUN_NN_SUCCESS) {
        copy->destroy_and_delete();
        return status;
    }
    copy->name() = name;
    return ZUN_NN_SUCCESS;
}

}  // namespace

// ---------------------------------------------------------------------------
// Edges

int zun_nn_transform_helper::remove_edges_between(zun_nn_graph& graph, zun_nn_node& from, zun_nn_node& to) {
    zun_nn_port_index_pairs pairs;
    ZUN_RETURN_IF_ERROR(graph.connected_ports(from, to, pairs));
    return remove_pairs(graph, from, to, pairs);
}

int zun_nn_transform_helper::remove_input_edges(zun_nn_graph& graph, zun_nn_node& node) {
    for (zun_nn_node* parent : node.parents(-1)) {
        ZUN_RETURN_IF_ERROR(remove_edges_between(graph, *parent, node));
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_transform_helper::remove_output_edges(zun_nn_graph& graph, zun_nn_node& node) {
    for (zun_nn_node* child : node.children(-1)) {
        ZUN_RETURN_IF_ERROR(remove_edges_between(graph, node, *child));
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_transform_helper::add_edges(zun_nn_graph& graph, zun_nn_node_list sources, zun_nn_node& node) {
    int status = ZUN_NN_SUCCESS;
    for (size_t i = 0; i < sources.size(); ++i) {
        const int input = static_cast<int>(i);
        if (sources[i] == nullptr || node.get_tensor(ZUN_NN_PORT_INPUT, input) != nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        status |= graph.add_edge(*sources[i], 0, node, input);
    }
    return status;
}

// ---------------------------------------------------------------------------
// Cutting out, injecting, swapping

int zun_nn_transform_helper::bypass_node(zun_nn_graph& graph, zun_nn_node& node) {
    int status = ZUN_NN_SUCCESS;
    zun_nn_node* producer = bypass_producer(node, status);
    if (producer == nullptr) {
        return status;
    }
    zun_nn_port_index_pairs feeding;
    ZUN_RETURN_IF_ERROR(graph.connected_ports(*producer, node, feeding));
    if (feeding.size() != 1) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    const int source = static_cast<int>(feeding.front().first);
    const zun_nn_node_list children = node.children(-1);
    status = zun_builder::remove_edge(graph, *producer, source, node, static_cast<int>(feeding.front().second));
    for (zun_nn_node* child : children) {
        if (status != ZUN_NN_SUCCESS) {
            return status;
        }
        zun_nn_port_index_pairs pairs;
        ZUN_RETURN_IF_ERROR(graph.connected_ports(node, *child, pairs));
        for (const zun_nn_port_index_pair& pair : pairs) {
            const int input = static_cast<int>(pair.second);
            status |= zun_builder::remove_edge(graph, node, static_cast<int>(pair.first), *child, input);
            status |= graph.add_edge(*producer, source, *child, input);
        }
    }
    return status;
}

int zun_nn_transform_helper::inject_node_after(zun_nn_graph& graph, zun_nn_node& node,
                                               const zun_nn_node_list& children, zun_nn_node& new_node, int new_input,
                                               int new_output) {
    // -1 until the first edge says which output of the node feeds the children.
    int source = -1;
    for (zun_nn_node* child : children) {
        zun_nn_port_index_pairs pairs;
        ZUN_RETURN_IF_ERROR(graph.connected_ports(node, *child, pairs));
        for (const zun_nn_port_index_pair& pair : pairs) {
            const int output = static_cast<int>(pair.first);
            if (source != -1 && source != output) {
                return ZUN_NN_ERR_UNSUPPORTED;
            }
            const int input = static_cast<int>(pair.second);
            zun_builder::remove_edge(graph, node, output, *child, input);
            ZUN_RETURN_IF_ERROR(graph.add_edge(new_node, new_output, *child, input));
            source = output;
        }
    }
    return graph.add_edge(node, source, new_node, new_input);
}

int zun_nn_transform_helper::inject_node_before(zun_nn_graph& graph, zun_nn_node& node,
                                                const zun_nn_node_list& parents, zun_nn_node& new_node, int new_input,
                                                int new_output) {
    int status = ZUN_NN_SUCCESS;
    for (zun_nn_node* parent : parents) {
        status = inject_node_after(graph, *parent, {&node}, new_node, new_input, new_output);
    }
    return status;
}

int zun_nn_transform_helper::swap_node(zun_nn_graph& graph, zun_nn_node& a, zun_nn_node& b) {
    // Injecting a node that is still wired in would give its input a second
    // producer and close a loop through b.
    ZUN_RETURN_IF_ERROR(bypass_node(graph, a));
    return inject_node_after(graph, b, b.children(0), a, 0, 0);
}

// ---------------------------------------------------------------------------
// Splicing caller-made nodes

namespace {

// What both splices do before injecting: the node's tensor and port on that
// side must exist, the new node is marked, its two ports must exist, and its
// output takes a renamed deep copy of the node's tensor. 5 when anything is
// missing; else the set's status.
int give_copy(const zun_nn_node& node, zun_nn_port_type type, int index, zun_nn_node_base& new_node,
              const std::string& tensor_name, int new_input, int new_output) {
    const zun_nn_tensor* tensor = node.get_tensor(type, index);
    if (tensor == nullptr || port_of(node, type, index) == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    new_node.compiler_generated() = true;
    if (!has_splice_ports(new_node, new_input, new_output)) {
        return ZUN_NN_ERR_INVALID;
    }
    return put_renamed_copy(*tensor, *new_node.get_port(ZUN_NN_PORT_OUTPUT, new_output), tensor_name);
}

}  // namespace

int zun_nn_transform_helper::insert_node_after(zun_nn_graph& graph, zun_nn_node& node, int output,
                                               zun_nn_node_base& new_node, const std::string& tensor_name,
                                               int new_input, int new_output) {
    ZUN_RETURN_IF_ERROR(give_copy(node, ZUN_NN_PORT_OUTPUT, output, new_node, tensor_name, new_input, new_output));
    return inject_node_after(graph, node, node.children(output), new_node, new_input, new_output);
}

int zun_nn_transform_helper::insert_node_before(zun_nn_graph& graph, zun_nn_node& node, int input,
                                                zun_nn_node_base& new_node, const std::string& tensor_name,
                                                int new_input, int new_output) {
    ZUN_RETURN_IF_ERROR(give_copy(node, ZUN_NN_PORT_INPUT, input, new_node, tensor_name, new_input, new_output));
    return inject_node_before(graph, node, node.parents(input), new_node, new_input, new_output);
}

// ---------------------------------------------------------------------------
// Replacing nodes and tensors

int zun_nn_transform_helper::replace_node(zun_nn_graph& graph, zun_nn_node& old_node, zun_nn_node& new_node) {
    new_node.id() = old_node.id();
    for (zun_nn_port_type type : {ZUN_NN_PORT_INPUT, ZUN_NN_PORT_OUTPUT}) {
        if (old_node.port_count(type) != new_node.port_count(type)) {
            return ZUN_NN_ERR_UNSUPPORTED;
        }
    }
    int status = ZUN_NN_SUCCESS;
    for (int i = 0; i < old_node.port_count(ZUN_NN_PORT_INPUT); ++i) {
        for (zun_nn_node* parent : old_node.parents(i)) {
            if (!move_edges(graph, *parent, old_node, *parent, new_node, status)) {
                return status;
            }
        }
    }
    for (int i = 0; i < old_node.port_count(ZUN_NN_PORT_OUTPUT); ++i) {
        for (zun_nn_node* child : old_node.children(i)) {
            if (!move_edges(graph, old_node, *child, new_node, *child, status)) {
                return status;
            }
        }
    }
    return status;
}

namespace {

// The far ends of every edge of one port; false for a missing pair or a pair
// without owner.
bool paired_ports(const zun_nn_port& port, std::vector<zun_nn_port*>& out) {
    for (unsigned k = 0; k < port.pair_count(); ++k) {
        zun_nn_port* pair = port.pair_port(k);
        if (pair == nullptr || pair->owner() == nullptr) {
            return false;
        }
        out.push_back(pair);
    }
    return true;
}

// Whether one of the ports belongs to `node`.
bool owns_any(const zun_nn_node& node, const std::vector<zun_nn_port*>& ports) {
    for (const zun_nn_port* port : ports) {
        if (port->owner() == &node) {
            return true;
        }
    }
    return false;
}

// Joins `out` to each port of `ins` in order; the first failure.
int connect_to_all(zun_nn_graph& graph, zun_nn_port& out, const std::vector<zun_nn_port*>& ins) {
    for (zun_nn_port* in : ins) {
        ZUN_RETURN_IF_ERROR(graph.add_edge(out, *in));
    }
    return ZUN_NN_SUCCESS;
}

// Joins each port of `outs` to `in` in order; the first failure.
int connect_from_all(zun_nn_graph& graph, const std::vector<zun_nn_port*>& outs, zun_nn_port& in) {
    for (zun_nn_port* out : outs) {
        ZUN_RETURN_IF_ERROR(graph.add_edge(*out, in));
    }
    return ZUN_NN_SUCCESS;
}

}  // namespace

int zun_nn_transform_helper::replace_dynamic_op_node(zun_nn_graph_base& graph, zun_nn_node* old_node,
                                                     zun_nn_node* new_node) {
    // Everything the rewiring needs is checked before the first edit, so a
    // refused call leaves the graph whole.
    if (old_node == nullptr || new_node == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    zun_nn_port* old_in = old_node->get_port(ZUN_NN_PORT_INPUT, 0);
    zun_nn_port* old_out = old_node->get_port(ZUN_NN_PORT_OUTPUT, 0);
    zun_nn_port* new_in = new_node->get_port(ZUN_NN_PORT_INPUT, 0);
    zun_nn_port* new_out = new_node->get_port(ZUN_NN_PORT_OUTPUT, 0);
    std::vector<zun_nn_port*> producers;
    std::vector<zun_nn_port*> consumers;
    if (old_in == nullptr || old_out == nullptr || new_in == nullptr || new_out == nullptr ||
        !paired_ports(*old_in, producers) || !paired_ports(*old_out, consumers)) {
        return ZUN_NN_ERR_INVALID;
    }
    int status = ZUN_NN_SUCCESS;
    for (zun_nn_node* parent : old_node->parents(-1)) {
        status |= remove_edges_between(graph, *parent, *old_node);
        // A constant feeding the data input is joined to the new node below:
        // it must stay.
        if (status == ZUN_NN_SUCCESS && parent->type() == CONSTANT_NODE && !owns_any(*parent, producers)) {
            status |= remove_constant_if_unused(graph, *parent);
        }
        if (status != ZUN_NN_SUCCESS) {
            return status;
        }
    }
    for (zun_nn_node* child : old_node->children(-1)) {
        ZUN_RETURN_IF_ERROR(remove_edges_between(graph, *old_node, *child));
    }
    status |= connect_from_all(graph, producers, *new_in);
    // The old output tensor survives its node: the new output holds it
    // before the old node goes.
    zun_nn_tensor* tensor = old_out->tensor();
    const int set = set_on_port_and_pairs(*new_out, tensor);
    status |= set;
    if (set == ZUN_NN_SUCCESS) {
        status |= connect_to_all(graph, *new_out, consumers);
    }
    status |= remove_node_with_edges(graph, *old_node);
    return status;
}

int zun_nn_transform_helper::replace_tensor(zun_nn_port_base& port, zun_nn_tensor* tensor) {
    return set_on_port_and_pairs(port, tensor);
}

int zun_nn_transform_helper::replace_input_tensor(zun_nn_node& node, int input, zun_nn_tensor* tensor) {
    zun_nn_port* port = port_of(node, ZUN_NN_PORT_INPUT, input);
    return port != nullptr ? set_on_port_and_pairs(*port, tensor) : static_cast<int>(ZUN_NN_ERR_INVALID);
}

int zun_nn_transform_helper::replace_output_tensor(zun_nn_node& node, int output, zun_nn_tensor* tensor) {
    zun_nn_port* port = port_of(node, ZUN_NN_PORT_OUTPUT, output);
    return port != nullptr ? set_on_port_and_pairs(*port, tensor) : static_cast<int>(ZUN_NN_ERR_INVALID);
}

// ---------------------------------------------------------------------------
// Removing nodes

int zun_nn_transform_helper::remove_node_with_edges(zun_nn_graph& graph, zun_nn_node& node) {
    int status = remove_input_edges(graph, node);
    status |= remove_output_edges(graph, node);
    status |= zun_builder::delete_node(graph, node);
    return status;
}

int zun_nn_transform_helper::remove_constant_if_unused(zun_nn_graph& graph, zun_nn_node& constant) {
    if (!constant.children(-1).empty()) {
        return ZUN_NN_SUCCESS;
    }
    return remove_node_with_edges(graph, constant);
}

int zun_nn_transform_helper::remove_constant_input_node(zun_nn_graph& graph, zun_nn_node& node, int input) {
    const zun_nn_node_list parents = node.parents(input);
    if (parents.empty()) {
        return ZUN_NN_SUCCESS;
    }
    if (parents.size() > 1 || parents.front()->type() != CONSTANT_NODE) {
        return ZUN_NN_ERR_INVALID;
    }
    zun_nn_node& constant = *parents.front();
    int status = zun_builder::remove_edge(graph, constant, 0, node, input);
    status |= remove_constant_if_unused(graph, constant);
    return status;
}

int zun_nn_transform_helper::remove_node_and_input_constants(zun_nn_graph& graph, zun_nn_node& node) {
    int status = ZUN_NN_SUCCESS;
    for (zun_nn_node* parent : node.parents(-1)) {
        if (parent->type() != CONSTANT_NODE) {
            continue;
        }
        status = remove_edges_between(graph, *parent, node);
        if (status == ZUN_NN_SUCCESS) {
            status = remove_constant_if_unused(graph, *parent);
        }
        if (status != ZUN_NN_SUCCESS) {
            break;
        }
    }
    status |= bypass_node(graph, node);
    status |= remove_node_with_edges(graph, node);
    return status;
}

// ---------------------------------------------------------------------------
// Creating nodes and tensors

int zun_nn_transform_helper::new_generated_node(zun_nn_graph& graph, zun_nn_node_type type, zun_nn_op_type op,
                                                int inputs, int outputs, zun_nn_node*& node) {
    node = nullptr;
    zun_nn_factory* factory = zun_nn_factory::get();
    if (factory == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    zun_nn_node* made = factory->create_node(type, op, inputs, outputs);
    if (made == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    made->compiler_generated() = true;
    const int status = graph.add_node(made);
    if (status != ZUN_NN_SUCCESS) {
        delete made;
        return status;
    }
    node = made;
    return ZUN_NN_SUCCESS;
}

zun_nn_node* zun_nn_transform_helper::create_node(zun_nn_graph& graph, zun_nn_node_type type, zun_nn_op_type op,
                                                  int inputs, int outputs) {
    zun_nn_node* node = nullptr;
    new_generated_node(graph, type, op, inputs, outputs, node);
    return node;
}

zun_nn_node* zun_nn_transform_helper::create_node(zun_nn_graph& graph, const std::string& name, unsigned id,
                                                  zun_nn_node_type type, zun_nn_op_type op, int inputs, int outputs) {
    zun_nn_node* node = nullptr;
    if (new_generated_node(graph, type, op, inputs, outputs, node) == ZUN_NN_SUCCESS) {
        node->name() = name;
        node->id() = static_cast<int32_t>(id);
    }
    return node;
}

zun_nn_tensor* zun_nn_transform_helper::create_tensor(zun_nn_port& port, const std::string& name,
                                                      zun_nn_data_type data_type, const zun_nn_tensor_shape& shape,
                                                      const zun_nn_quant& quant) {
    zun_nn_factory* factory = zun_nn_factory::get();
    if (factory == nullptr) {
        return nullptr;
    }
    zun_nn_tensor* tensor = factory->create_tensor(name, data_type, shape, quant);
    if (tensor == nullptr) {
        return nullptr;
    }
    if (port.set_tensor(tensor) != ZUN_NN_SUCCESS) {
        tensor->destroy_and_delete();
        return nullptr;
    }
    return tensor;
}

// ---------------------------------------------------------------------------
// More node surgery: generated nodes with a status, detaching producers

int zun_nn_transform_helper::create_generated_node(zun_nn_graph& graph, zun_nn_node_type type, zun_nn_op_type op,
                                                   int inputs, int outputs, zun_nn_node*& node) {
    return new_generated_node(graph, type, op, inputs, outputs, node);
}

int zun_nn_transform_helper::detach_producer(zun_nn_graph& graph, zun_nn_node& producer, zun_nn_node& consumer) {
    zun_nn_port_index_pairs pairs;
    const int listed = graph.connected_ports(producer, consumer, pairs);
    // Not connected (11) leaves nothing to remove.
    if (listed != ZUN_NN_SUCCESS && listed != ZUN_NN_ERR_NOT_FOUND) {
        return listed;
    }
    int status = remove_pairs(graph, producer, consumer, pairs);
    status |= remove_constant_if_unused(graph, producer);
    return status;
}
