/*
 * Builds network graphs step by step and prepares them for use. Node creation runs through
 * create_node_custom_tensors, which makes the node, numbers it and adds it to the graph; the
 * operator creators go through create_op, which also attaches empty output tensors and fills the
 * property record with the matching setter. A new node or tensor is held by a unique_ptr until the
 * graph or a port has accepted it. With nodes and edges in place, finalize_graph infers the shapes
 * and then resets the layouts, which depend on the inferred ranks.
 */
#include "ir/zun_builder.h"

#include <climits>
#include <memory>

#include "ir/nodes/properties/zun_nn_conv_properties.h"
#include "ir/nodes/properties/zun_nn_deconv_properties.h"
#include "ir/nodes/properties/zun_nn_elementwise_properties.h"
#include "ir/nodes/properties/zun_nn_gemm_properties.h"
#include "ir/nodes/properties/zun_nn_pad_properties.h"
#include "ir/nodes/properties/zun_nn_pool_properties.h"
#include "ir/nodes/properties/zun_nn_transpose_properties.h"
#include "ir/zun_nn_axis_properties.h"
#include "ir/zun_nn_clip_properties.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_graph.h"
#include "ir/zun_nn_graph_traverser_bftop.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tensor_math/zun_nn_tensor_util.h"

namespace {

// Process-wide; the first node built after load gets id 0. Kept unsigned so
// that running past INT_MAX wraps instead of overflowing.
unsigned gNodeIdCounter = 0;

// The node's property record as the kind a setter writes, or null (logged)
// when the node has none or one of another kind.
template <typename Record>
Record* record_as(zun_nn_node& node, const char* op, const char* what) {
    // The cast gives null for a missing record as well as for one of another kind, so one test
    // covers both.
    auto* record = dynamic_cast<Record*>(node.properties());
    if (record == nullptr) {
        zun_nn_logging::error("%s : Failed to get %s properties!", op, what);
    }
    return record;
}

// Node kinds that infer_output_shape passes over with success instead of running infer_shape on
// them.
bool is_io_or_constant(const zun_nn_node& node) {
    return node.type() == INPUT_NODE || node.type() == OUTPUT_NODE || node.type() == CONSTANT_NODE;
}

// Op types that have their own creation operation.
constexpr zun_nn_op_type kOwnCreators[] = {CONV2D,          DECONV,          CLIP,    ELEMENTWISE_ADD,
                                           ELEMENTWISE_SUB, ELEMENTWISE_MUL, ELEMENTWISE_DIV,
                                           AVGPOOL,         GLOBAL_AVERAGE_POOL, MAXPOOL, CONCAT};
// What create_conv_node accepts. DECONV is left out because create_deconv_node builds it, with an
// output padding in place of group and channel multiplier.
constexpr zun_nn_op_type kConvOps[] = {CONV2D, DEPTHWISE_CONV2D, CONV1D};
constexpr zun_nn_op_type kElemwiseOps[] = {ELEMENTWISE_ADD, ELEMENTWISE_SUB, ELEMENTWISE_MUL, ELEMENTWISE_DIV};
constexpr zun_nn_op_type kPoolOps[] = {AVGPOOL, MAXPOOL, GLOBAL_AVERAGE_POOL};

// The array length is deduced, so a list can grow without a count to keep in step.
template <size_t N>
bool one_of(zun_nn_op_type op, const zun_nn_op_type (&ops)[N]) {
    for (zun_nn_op_type candidate : ops) {
        if (candidate == op) {
            return true;
        }
    }
    return false;
}

// Returns the caller's verdict unchanged and only adds the log line. The creators ask before they
// build anything, so a rejected op leaves the graph untouched.
bool accepts_op(zun_nn_op_type op, bool allowed, const char* name) {
    if (!allowed) {
        zun_nn_logging::error("%s : Invalid op type %d!", name, static_cast<int>(op));
    }
    return allowed;
}

// Creates an op node with an empty tensor on every output, then runs `fill`
// (setter and annotations). A failing fill takes the node out again.
template <typename Fill>
zun_nn_node* create_op(zun_nn_graph& graph, std::string const& name, zun_nn_op_type op, int inputs, Fill&& fill) {
    // The list {-1} selects every output port, and the empty shape makes create_tensor mark the
    // tensors' shapes as not yet valid, to be settled by shape inference.
    zun_nn_node* node = zun_builder::create_node(graph, name, OP_NODE, op, zun_builder::EMPTY, zun_nn_tensor_shape{},
                                                 inputs, -1, {-1});
    if (node == nullptr) {
        return nullptr;
    }
    // By now the node belongs to the graph, so it is taken out through the graph and not deleted
    // here. Callers get a fully configured node or null.
    if (fill(*node) != ZUN_NN_SUCCESS) {
        graph.remove_node(node);
        return nullptr;
    }
    return node;
}

// Annotations on the listed op ports; the OR of their statuses, logged once.
int annotate(zun_nn_node& node, zun_nn_shape_annotation const& annotation, std::initializer_list<int> op_ports,
             const char* op, const char* what) {
    // The loop goes on after a failure, so the remaining ports are still annotated. With several
    // failures the OR mixes their codes; only zero or non-zero is meaningful.
    int status = ZUN_NN_SUCCESS;
    for (int port : op_ports) {
        status |= node.set_shape_annotation(port, annotation);
    }
    if (status != ZUN_NN_SUCCESS) {
        zun_nn_logging::error("%s : Failed to set %s shape annotation!", op, what);
    }
    return status;
}

// Rewrites the layout inside the tensor's storage in place. An empty order asks for the identity:
// a rank 4 tensor gets {0, 1, 2, 3} and channel block 0. A tensor without dimensions ends up with
// an empty order, so its shape should be known first.
void apply_layout(zun_nn_tensor& tensor, zun_nn_data_layout const& layout) {
    zun_nn_data_layout& target = tensor.storage().layout;
    if (layout.order.empty()) {
        const int rank = static_cast<int>(tensor.shape().size());
        target.order.resize(tensor.shape().size());
        for (int i = 0; i < rank; ++i) {
            target.order[i] = i;
        }
        target.channel_block = 0;
    } else {
        target.order = layout.order;
        target.channel_block = layout.channel_block;
    }
}

// Declared without a body, so a constant node of an element type that has no specialization below
// fails to compile instead of getting a wrong data type.
template <typename T>
struct data_type_of;
// Holds on platforms where long is 64 bits wide.
template <>
struct data_type_of<long> {
    static constexpr zun_nn_data_type value = ZUN_NN_INT64;
};
template <>
struct data_type_of<float> {
    static constexpr zun_nn_data_type value = ZUN_NN_FLOAT32;
};
// Plain char is a distinct type in C++ and has no mapping here; callers must say signed or
// unsigned.
template <>
struct data_type_of<signed char> {
    static constexpr zun_nn_data_type value = ZUN_NN_INT8;
};
template <>
struct data_type_of<unsigned char> {
    static constexpr zun_nn_data_type value = ZUN_NN_UINT8;
};
template <>
struct data_type_of<short> {
    static constexpr zun_nn_data_type value = ZUN_NN_INT16;
};
template <>
struct data_type_of<unsigned short> {
    static constexpr zun_nn_data_type value = ZUN_NN_UINT16;
};
template <>
struct data_type_of<int> {
    static constexpr zun_nn_data_type value = ZUN_NN_INT32;
};

}  // namespace

// --- graph, tensors, edges ---------------------------------------------------

zun_nn_graph* zun_builder::create_graph(std::string const& name) {
    zun_nn_factory* factory = zun_nn_factory::get();
    if (factory == nullptr) {
        zun_nn_logging::error("%s : Failed to get factory!", "create_graph");
        return nullptr;
    }
    zun_nn_graph* graph = factory->create_graph(name);
    if (graph == nullptr) {
        zun_nn_logging::error("%s : Failed to create graph!", "create_graph");
        return nullptr;
    }
    graph->graph_source() = 5;
    return graph;
}

// The result is not attached to anything yet: the callers here wrap it in a unique_ptr until a
// port takes it. An unknown kind or a failed creation is logged and gives null. EMPTY describes a
// tensor without filling it, while the other kinds come with their values.
zun_nn_tensor* zun_builder::create_tensor(std::string const& name, tensor_t kind, zun_nn_tensor_shape const& shape,
                                          zun_nn_data_type type) {
    static const char* const kOp = "create_tensor";
    zun_nn_tensor* tensor = nullptr;
    switch (static_cast<unsigned>(kind)) {
        case EMPTY: {
            zun_nn_factory* factory = zun_nn_factory::get();
            if (factory == nullptr) {
                zun_nn_logging::error("%s : Failed to get factory!", kOp);
                return nullptr;
            }
            tensor = factory->create_tensor(name, type, shape, zun_nn_quant{});
            break;
        }
        case ZEROS:
            tensor = zun_nn_tensor_util::zeros(shape, type);
            break;
        case ONES:
            tensor = zun_nn_tensor_util::ones(shape, type);
            break;
        case RANDOM:
            tensor = zun_nn_tensor_util::rand(shape, type);
            break;
        default:
            zun_nn_logging::error("%s : Unknown tensor type!", kOp);
            return nullptr;
    }
    if (tensor == nullptr) {
        zun_nn_logging::error("%s : Failed to create tensor!", kOp);
        return nullptr;
    }
    // The utility functions take no name, so it is set here; the factory already received it for
    // EMPTY.
    if (kind != EMPTY) {
        tensor->name() = name;
    } else if (shape.empty()) {
        // No dimensions means "not known yet" for an EMPTY tensor. Without this mark it could pass
        // for a tensor whose shape is settled.
        tensor->valid_shape() = false;
    }
    return tensor;
}

// Attaches to output ports only. On failure the tensor stays the caller's to dispose of, which
// create_node and create_const_node do through their unique_ptr.
int zun_builder::add_tensor(zun_nn_node& node, zun_nn_tensor& tensor, int index) {
    zun_nn_port* port = node.get_port(ZUN_NN_PORT_OUTPUT, index);
    if (port == nullptr) {
        zun_nn_logging::error("%s : Failed to get port at index %d!", "add_tensor", index);
        return ZUN_NN_ERR_NOT_FOUND;
    }
    const int status = port->set_tensor(&tensor);
    if (status != ZUN_NN_SUCCESS) {
        zun_nn_logging::error("%s : Failed to set tensor!", "add_tensor");
    }
    return status;
}

// Connects output out_index of one node to input in_index of another. The graph decides whether
// that is possible; its status is logged on failure and returned unchanged.
int zun_builder::add_edge(zun_nn_graph& graph, zun_nn_node& from, int out_index, zun_nn_node& to, int in_index) {
    const int status = graph.add_edge(from, out_index, to, in_index);
    if (status != ZUN_NN_SUCCESS) {
        zun_nn_logging::error("%s : Failed to add edge!", "add_edge");
    }
    return status;
}

// The same for callers that already hold the two ports.
int zun_builder::add_edge(zun_nn_graph& graph, zun_nn_port& out, zun_nn_port& in) {
    const int status = graph.add_edge(out, in);
    if (status != ZUN_NN_SUCCESS) {
        zun_nn_logging::error("%s : Failed to add edge!", "add_edge");
    }
    return status;
}

// Takes the same four arguments as the add_edge that made the connection.
int zun_builder::remove_edge(zun_nn_graph& graph, zun_nn_node& from, int out_index, zun_nn_node& to, int in_index) {
    const int status = graph.remove_edge(from, out_index, to, in_index);
    if (status != ZUN_NN_SUCCESS) {
        zun_nn_logging::error("%s : Failed to remove edge!", "remove_edge");
    }
    return status;
}

// The graph's status is passed on as it is, so a caller can tell why a removal failed.
int zun_builder::delete_node(zun_nn_graph& graph, zun_nn_node& node) {
    const int status = graph.remove_node(&node);
    if (status != ZUN_NN_SUCCESS) {
        zun_nn_logging::error("%s : Failed to remove node!", "delete_node");
    }
    return status;
}

// Ids run upwards across all graphs, not per graph. The counter is a plain global, so nodes must
// not be created on several threads at once without a lock.
int zun_builder::getNodeId() {
    const unsigned id = gNodeIdCounter++;
    // Clearing the top bit keeps ids non-negative: after 2147483647 the counter reaches
    // 2147483648, which becomes 0, and ids start to repeat.
    return static_cast<int>(id & static_cast<unsigned>(INT_MAX));
}

// --- nodes -------------------------------------------------------------------

zun_nn_node* zun_builder::create_node_custom_tensors(zun_nn_graph& graph, std::string const& name,
                                                     zun_nn_node_type node_type, zun_nn_op_type op_type, int inputs,
                                                     int outputs, std::vector<zun_nn_tensor*> const& tensors) {
    static const char* const kOp = "create_node_custom_tensors";
    zun_nn_factory* factory = zun_nn_factory::get();
    if (factory == nullptr) {
        zun_nn_logging::error("%s : Failed to get factory!", kOp);
        return nullptr;
    }
    // The unique_ptr frees the node if the graph refuses it. After release() the graph holds the
    // node, and later failures must go through remove_node.
    std::unique_ptr<zun_nn_node> owned(factory->create_node(node_type, op_type, inputs, outputs));
    if (!owned) {
        zun_nn_logging::error("%s : Failed to create node!", kOp);
        return nullptr;
    }
    owned->name() = name;
    // Name and id are set before add_node, so the graph receives a complete node. A refused node
    // has used up its id, which leaves a gap in the numbering.
    owned->id() = getNodeId();
    if (graph.add_node(owned.get()) != ZUN_NN_SUCCESS) {
        zun_nn_logging::error("%s : Failed to add node to graph!", kOp);
        return nullptr;
    }
    zun_nn_node* node = owned.release();
    // Asked from the node and not taken from the outputs argument, which most creators pass as -1.
    const int ports = node->port_count(ZUN_NN_PORT_OUTPUT);
    // A negative count is treated as 0 here, because as a size_t it would become a huge number and
    // the warning would never appear.
    if (tensors.size() > static_cast<size_t>(ports < 0 ? 0 : ports)) {
        zun_nn_logging::warn("%s : num tensors > num ports, only the first %d tensors will be added.", kOp, ports);
    }
    // Tensor i goes to output port i. With three tensors and two ports the third is not attached
    // and remains the caller's.
    for (int i = 0; i < ports && static_cast<size_t>(i) < tensors.size(); ++i) {
        // A null entry leaves its port alone, so a caller can fill port 1 without filling port 0.
        if (tensors[i] == nullptr) {
            continue;
        }
        // One refused tensor undoes the whole node, so a caller never receives one with only some
        // of its tensors.
        if (add_tensor(*node, *tensors[i], i) != ZUN_NN_SUCCESS) {
            graph.remove_node(node);
            return nullptr;
        }
    }
    return node;
}

// Creates the node without tensors, then gives every selected output port a new tensor of its own.
// The tensors all carry the node's name, the same shape and type float32; for other types,
// create_const_node or create_node_custom_tensors is the way.
zun_nn_node* zun_builder::create_node(zun_nn_graph& graph, std::string const& name, zun_nn_node_type node_type,
                                      zun_nn_op_type op_type, tensor_t kind, zun_nn_tensor_shape const& shape,
                                      int inputs, int outputs, std::vector<int> const& ports) {
    static const char* const kOp = "create_node";
    zun_nn_node* node = create_node_custom_tensors(graph, name, node_type, op_type, inputs, outputs, {});
    if (node == nullptr) {
        return nullptr;
    }
    const int count = node->port_count(ZUN_NN_PORT_OUTPUT);
    std::vector<int> targets;
    // Only a list of exactly one -1 means all ports. In {0, -1} the -1 counts as out of bounds and
    // is skipped, and an empty list attaches nothing.
    if (ports.size() == 1 && ports[0] == -1) {
        for (int i = 0; i < count; ++i) {
            targets.push_back(i);
        }
    } else {
        for (int port : ports) {
            if (port < 0 || port >= count) {
                zun_nn_logging::error("%s : Port index %d out of bounds! Skipping this tensor", kOp, port);
                // A bad index costs only its own tensor: with two outputs, {0, 5} logs port 5,
                // fills port 0 and still returns the node.
                continue;
            }
            targets.push_back(port);
        }
    }
    for (int port : targets) {
        std::unique_ptr<zun_nn_tensor> tensor(create_tensor(name, kind, shape, ZUN_NN_FLOAT32));
        // The null test comes first, so add_tensor never sees a missing tensor. On either failure
        // the unique_ptr frees the tensor, if there is one, and the node leaves the graph.
        if (!tensor || add_tensor(*node, *tensor, port) != ZUN_NN_SUCCESS) {
            graph.remove_node(node);
            return nullptr;
        }
        tensor.release();  // the port holds it now
    }
    return node;
}

// For operators without a creator of their own. An op from kOwnCreators only draws a warning and
// is built all the same, but no setter or annotation runs on it, so the caller has to fill the
// record.
zun_nn_node* zun_builder::create_generic_node(zun_nn_graph& graph, std::string const& name, zun_nn_op_type op_type,
                                              int inputs, int outputs, std::vector<int> const& ports) {
    if (one_of(op_type, kOwnCreators)) {
        zun_nn_logging::warn(
            "Warning: %s used to create non-generic node (%d)! Recommended to use create_<op>_node instead",
            "create_generic_node", static_cast<int>(op_type));
    }
    return create_node(graph, name, OP_NODE, op_type, EMPTY, zun_nn_tensor_shape{}, inputs, outputs, ports);
}

// The one creator here that gives an EMPTY tensor its shape at once; inference over the rest of
// the graph starts from it.
zun_nn_node* zun_builder::create_input_node(zun_nn_graph& graph, zun_nn_tensor_shape const& shape,
                                            std::string const& name) {
    return create_node(graph, name, INPUT_NODE, NOP, EMPTY, shape, -1, -1, {-1});
}

// Created without a shape, so a tensor on one of its outputs starts with its shape marked as not
// valid.
zun_nn_node* zun_builder::create_output_node(zun_nn_graph& graph, std::string const& name) {
    return create_node(graph, name, OUTPUT_NODE, NOP, EMPTY, zun_nn_tensor_shape{}, -1, -1, {-1});
}

zun_nn_node* zun_builder::create_const_node(zun_nn_graph& graph, std::string const& name,
                                            zun_nn_tensor_shape const& shape, tensor_t kind, zun_nn_data_type type,
                                            zun_nn_quant const& quant) {
    // An EMPTY tensor has no values, and a constant without values would give its consumers
    // nothing to read.
    if (kind == EMPTY) {
        zun_nn_logging::error("%s : cannot use variable data to create constant node!", "create_const_node");
        return nullptr;
    }
    std::unique_ptr<zun_nn_tensor> tensor(create_tensor(name, kind, shape, type));
    if (!tensor) {
        return nullptr;
    }
    tensor->quantization() = quant;
    // The tensor is lent to the call and released only after a node comes back. Releasing it
    // earlier would leak it when the creation fails.
    zun_nn_node* node =
        create_node_custom_tensors(graph, name, CONSTANT_NODE, NOP, -1, -1, std::vector<zun_nn_tensor*>{tensor.get()});
    if (node != nullptr) {
        tensor.release();  // the node's port holds it
    }
    return node;
}

// The element type of the vector picks the tensor's data type through data_type_of. The values
// must fill the shape exactly: {2, 3} needs 6 of them. The quantization stays as create_tensor
// left it.
template <typename T>
zun_nn_node* zun_builder::create_const_node(zun_nn_graph& graph, std::string const& name,
                                            zun_nn_tensor_shape const& shape, std::vector<T>& values) {
    static const char* const kOp = "create_const_node";
    // EMPTY is enough here, since initialize_data supplies the contents.
    std::unique_ptr<zun_nn_tensor> tensor(create_tensor(name, EMPTY, shape, data_type_of<T>::value));
    if (!tensor) {
        return nullptr;
    }
    // This must precede initialize_data, which gets a bare pointer and cannot see how many values
    // stand behind it.
    if (values.size() != tensor->num_elements()) {
        zun_nn_logging::error("%s : data shape does not match size of buffer!", kOp);
        return nullptr;
    }
    if (zun_nn_tensor_util::initialize_data(*tensor, values.data()) != ZUN_NN_SUCCESS) {
        zun_nn_logging::error("%s : failed to initialize tensor data!", kOp);
        return nullptr;
    }
    zun_nn_node* node =
        create_node_custom_tensors(graph, name, CONSTANT_NODE, NOP, -1, -1, std::vector<zun_nn_tensor*>{tensor.get()});
    if (node != nullptr) {
        tensor.release();
    }
    return node;
}

// The template's body is in this file, so every element type that other files use needs an
// instantiation here and a data_type_of specialization to go with it.
template zun_nn_node* zun_builder::create_const_node<long>(zun_nn_graph&, std::string const&,
                                                           zun_nn_tensor_shape const&, std::vector<long>&);
template zun_nn_node* zun_builder::create_const_node<float>(zun_nn_graph&, std::string const&,
                                                            zun_nn_tensor_shape const&, std::vector<float>&);
template zun_nn_node* zun_builder::create_const_node<signed char>(zun_nn_graph&, std::string const&,
                                                                  zun_nn_tensor_shape const&,
                                                                  std::vector<signed char>&);
template zun_nn_node* zun_builder::create_const_node<unsigned char>(zun_nn_graph&, std::string const&,
                                                                    zun_nn_tensor_shape const&,
                                                                    std::vector<unsigned char>&);
template zun_nn_node* zun_builder::create_const_node<short>(zun_nn_graph&, std::string const&,
                                                            zun_nn_tensor_shape const&, std::vector<short>&);
template zun_nn_node* zun_builder::create_const_node<unsigned short>(zun_nn_graph&, std::string const&,
                                                                     zun_nn_tensor_shape const&,
                                                                     std::vector<unsigned short>&);
template zun_nn_node* zun_builder::create_const_node<int>(zun_nn_graph&, std::string const&,
                                                          zun_nn_tensor_shape const&, std::vector<int>&);

// The setter stores the order as given, so the caller has to pass a valid permutation of the
// input's dimensions.
zun_nn_node* zun_builder::create_transpose_node(zun_nn_graph& graph, std::string const& name,
                                                zun_nn_tensor_shape const& order) {
    return create_op(graph, name, TRANSPOSE, -1,
                     [&](zun_nn_node& node) { return set_transpose_properties(node, order); });
}

zun_nn_node* zun_builder::create_conv_node(zun_nn_graph& graph, std::string const& name, zun_nn_op_type op_type,
                                           zun_nn_shape_annotation const& annotation, zun_nn_padding const& padding,
                                           zun_nn_tensor_shape const& dilation, zun_nn_tensor_shape const& stride,
                                           int group, int channel_multiplier) {
    static const char* const kOp = "create_conv_node";
    if (!accepts_op(op_type, one_of(op_type, kConvOps), kOp)) {
        return nullptr;
    }
    return create_op(graph, name, op_type, -1, [&](zun_nn_node& node) {
        // If the setter fails, its status ends the lambda before the annotations, and create_op
        // removes the node.
        ZUN_RETURN_IF_ERROR(set_conv_properties(node, padding, dilation, stride, group, channel_multiplier));
        // Operator ports 0, 1 and 3 are input, weight and output in the numbering of
        // zun_nn_node_weighted. Port 2, the optional bias, gets no annotation.
        return annotate(node, annotation, {0, 1, 3}, kOp, "conv");
    });
}

// Takes no group or channel multiplier; set_deconv_properties fixes both at 1. The annotated ports
// are the same as for a convolution.
zun_nn_node* zun_builder::create_deconv_node(zun_nn_graph& graph, std::string const& name,
                                             zun_nn_shape_annotation const& annotation, zun_nn_padding const& padding,
                                             zun_nn_tensor_shape const& dilation, zun_nn_tensor_shape const& stride,
                                             zun_nn_tensor_shape const& output_padding) {
    return create_op(graph, name, DECONV, -1, [&](zun_nn_node& node) {
        ZUN_RETURN_IF_ERROR(set_deconv_properties(node, padding, dilation, stride, output_padding));
        return annotate(node, annotation, {0, 1, 3}, "create_deconv_node", "conv");
    });
}

zun_nn_node* zun_builder::create_clip_node(zun_nn_graph& graph, std::string const& name,
                                           zun_nn_float_range const& range) {
    return create_op(graph, name, CLIP, -1, [&](zun_nn_node& node) { return set_clip_properties(node, range); });
}

// The op must be one of the four arithmetic kinds. They share one record type, so a single setter
// serves them all.
zun_nn_node* zun_builder::create_elemwise_node(zun_nn_graph& graph, std::string const& name, zun_nn_op_type op_type,
                                               zun_nn_fused_activation activation,
                                               zun_nn_multi_scalars const& scalars) {
    if (!accepts_op(op_type, one_of(op_type, kElemwiseOps), "create_elemwise_node")) {
        return nullptr;
    }
    return create_op(graph, name, op_type, -1,
                     [&](zun_nn_node& node) { return set_elemwise_properties(node, activation, scalars); });
}

zun_nn_node* zun_builder::create_pad_node(zun_nn_graph& graph, std::string const& name,
                                          zun_nn_shape_annotation const& annotation, zun_nn_padding const& padding) {
    return create_op(graph, name, PAD, -1, [&](zun_nn_node& node) {
        ZUN_RETURN_IF_ERROR(set_pad_properties(node, padding));
        // Port 1 gets no annotation, unlike in create_pool_node, where ports 0 and 1 are the
        // annotated ones.
        return annotate(node, annotation, {0, 2}, "create_pad_node", "pad");
    });
}

// Average, max and global average pooling use the same record, and all settings are stored
// whichever op is asked for, even one that means little to it, such as include_padding for
// MAXPOOL.
zun_nn_node* zun_builder::create_pool_node(zun_nn_graph& graph, std::string const& name, zun_nn_op_type op_type,
                                           zun_nn_shape_annotation const& annotation, zun_nn_padding const& padding,
                                           zun_nn_tensor_shape const& dilation, zun_nn_tensor_shape const& stride,
                                           zun_nn_tensor_shape const& kernel, zun_nn_fused_activation activation,
                                           bool include_padding, bool ceil_mode) {
    static const char* const kOp = "create_pool_node";
    if (!accepts_op(op_type, one_of(op_type, kPoolOps), kOp)) {
        return nullptr;
    }
    return create_op(graph, name, op_type, -1, [&](zun_nn_node& node) {
        ZUN_RETURN_IF_ERROR(
            set_pool_properties(node, padding, dilation, stride, kernel, activation, include_padding, ceil_mode));
        return annotate(node, annotation, {0, 1}, kOp, "pool");
    });
}

// The one operator creator that passes on a real input count, because the number of tensors to
// join varies from node to node.
zun_nn_node* zun_builder::create_concat_node(zun_nn_graph& graph, std::string const& name, int inputs, int axis) {
    return create_op(graph, name, CONCAT, inputs,
                     [&](zun_nn_node& node) { return set_concat_properties(node, axis); });
}

// Needs no shape annotation, so the setter's status alone decides whether the node stays in the
// graph.
zun_nn_node* zun_builder::create_framer_node(zun_nn_graph& graph, std::string const& name, int width, bool transpose,
                                             int stride, int frame_pad,
                                             zun_nn_framer_properties::zun_nn_framer_block_mode block_mode) {
    return create_op(graph, name, FRAMER, -1, [&](zun_nn_node& node) {
        return set_framer_properties(node, width, transpose, stride, frame_pad, block_mode);
    });
}

// The two input matrices and the optional bias are connected afterwards with add_edge; only the
// settings are given here.
zun_nn_node* zun_builder::create_gemm_node(zun_nn_graph& graph, std::string const& name, bool transA, bool transB,
                                           float alpha, float beta) {
    return create_op(graph, name, GEMM, -1,
                     [&](zun_nn_node& node) { return set_gemm_properties(node, transA, transB, alpha, beta); });
}

// --- property setters --------------------------------------------------------

int zun_builder::set_transpose_properties(zun_nn_node& node, zun_nn_tensor_shape const& order) {
    // Like the other setters, this one also works on a node that exists already. A record of the
    // wrong kind gives ZUN_NN_ERR_INVALID and leaves the node unchanged.
    auto* record = record_as<zun_nn_transpose_properties>(node, "set_transpose_properties", "transpose");
    if (record == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    record->permute_order() = order;
    return ZUN_NN_SUCCESS;
}

// All five settings are overwritten together, so a caller who wants to change just the stride has
// to pass the present values of the others again.
int zun_builder::set_conv_properties(zun_nn_node& node, zun_nn_padding const& padding,
                                     zun_nn_tensor_shape const& dilation, zun_nn_tensor_shape const& stride, int group,
                                     int channel_multiplier) {
    auto* record = record_as<zun_nn_conv_properties>(node, "set_conv_properties", "conv");
    if (record == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    record->padding() = padding;
    record->dilation() = dilation;
    record->stride() = stride;
    record->group() = group;
    record->channel_multiplier() = channel_multiplier;
    return ZUN_NN_SUCCESS;
}

int zun_builder::set_deconv_properties(zun_nn_node& node, zun_nn_padding const& padding,
                                       zun_nn_tensor_shape const& dilation, zun_nn_tensor_shape const& stride,
                                       zun_nn_tensor_shape const& output_padding) {
    auto* record = record_as<zun_nn_deconv_properties>(node, "set_deconv_properties", "deconv");
    if (record == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    record->padding() = padding;
    record->dilation() = dilation;
    record->stride() = stride;
    record->output_padding() = output_padding;
    // Written explicitly so that a call on an existing node also resets values set there before.
    record->group() = 1;
    record->channel_multiplier() = 1;
    return ZUN_NN_SUCCESS;
}

// The range replaces the old one as a whole; its bounds are not compared or reordered here.
int zun_builder::set_clip_properties(zun_nn_node& node, zun_nn_float_range const& range) {
    auto* record = record_as<zun_nn_clip_properties>(node, "set_clip_properties", "clip");
    if (record == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    record->clip_range() = range;
    return ZUN_NN_SUCCESS;
}

int zun_builder::set_elemwise_properties(zun_nn_node& node, zun_nn_fused_activation activation,
                                         zun_nn_multi_scalars const& scalars) {
    auto* record = record_as<zun_nn_elementwise_properties>(node, "set_elemwise_properties", "elementwise");
    if (record == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    record->fused_activation() = activation;
    // The record keeps the bare scalars, so they are taken out of their wrapper.
    record->coefficient() = scalars.scalars();
    return ZUN_NN_SUCCESS;
}

// Takes the padding by value and moves it into the record, so a caller with a temporary pays for
// no extra copy.
int zun_builder::set_pad_properties(zun_nn_node& node, zun_nn_padding padding) {
    auto* record = record_as<zun_nn_pad_properties>(node, "set_pad_properties", "pad");
    if (record == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    record->padding() = std::move(padding);
    return ZUN_NN_SUCCESS;
}

// Stores the values without relating them to each other. Kernel sizes below 1 pass here and are
// turned down later by the pooling kernels.
int zun_builder::set_pool_properties(zun_nn_node& node, zun_nn_padding const& padding,
                                     zun_nn_tensor_shape const& dilation, zun_nn_tensor_shape const& stride,
                                     zun_nn_tensor_shape const& kernel, zun_nn_fused_activation activation,
                                     bool include_padding, bool ceil_mode) {
    auto* record = record_as<zun_nn_pool_properties>(node, "set_pool_properties", "pool");
    if (record == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    record->stride() = stride;
    record->dilation() = dilation;
    record->padding() = padding;
    record->kernel() = kernel;
    record->fused_activation() = activation;
    record->include_padding() = include_padding;
    record->ceil_mode() = ceil_mode;
    return ZUN_NN_SUCCESS;
}

int zun_builder::set_concat_properties(zun_nn_node& node, int axis) {
    // The axis record is not specific to CONCAT, and the op is not checked, so the call also
    // succeeds on another node that carries the same kind of record.
    auto* record = record_as<zun_nn_axis_properties>(node, "set_concat_properties", "concat axis");
    if (record == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    record->axis() = axis;
    return ZUN_NN_SUCCESS;
}

// Overwrites every framer setting it takes, so an update needs the complete set again.
int zun_builder::set_framer_properties(zun_nn_node& node, int width, bool transpose, int stride, int frame_pad,
                                       zun_nn_framer_properties::zun_nn_framer_block_mode block_mode) {
    auto* record = record_as<zun_nn_framer_properties>(node, "set_framer_properties", "framer");
    if (record == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    record->width() = width;
    record->transpose() = transpose;
    record->stride() = stride;
    record->frame_pad() = frame_pad;
    record->block_mode() = block_mode;
    return ZUN_NN_SUCCESS;
}

// In the usual GEMM form, alpha scales the matrix product and beta the added term; transA and
// transB say which operand is transposed first.
int zun_builder::set_gemm_properties(zun_nn_node& node, bool transA, bool transB, float alpha, float beta) {
    auto* record = record_as<zun_nn_gemm_properties>(node, "set_gemm_properties", "gemm");
    if (record == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    record->transA() = transA;
    record->transB() = transB;
    record->alpha() = alpha;
    record->beta() = beta;
    return ZUN_NN_SUCCESS;
}

// --- whole graph -------------------------------------------------------------

int zun_builder::infer_output_shape(zun_nn_node& node) {
    // Returning success here lets infer_all_shapes and direct callers pass any node without
    // sorting them first.
    if (is_io_or_constant(node)) {
        return ZUN_NN_SUCCESS;
    }
    // infer_shape requires this flag, but one pass in order needs no repeat, so the answer is
    // dropped.
    bool changed = false;
    // Whatever the node reported becomes ZUN_NN_ERR_INVALID; a caller that needs the exact status,
    // such as 7 for axes without data, must call infer_shape itself.
    if (node.infer_shape(changed) != ZUN_NN_SUCCESS) {
        zun_nn_logging::error("%s : Failed to infer shape!", "infer_output_shape");
        return ZUN_NN_ERR_INVALID;
    }
    return ZUN_NN_SUCCESS;
}

// Appends to the list without clearing it, so nodes already in it stay in front. The type mask
// limits the result to operator nodes; inputs, outputs and constants are not listed.
int zun_builder::get_nodes_in_order(zun_nn_graph& graph, std::vector<zun_nn_node*>& list) {
    zun_nn_graph_traverser_bftop traverser(graph, zun_nn_graph_traverser_base::type_bit(OP_NODE));
    const int status = traverser.init();
    if (status != ZUN_NN_SUCCESS) {
        zun_nn_logging::error("%s : Failed to initialize traverser!", "get_nodes_in_order");
        return status;
    }
    for (int i = 0; i < traverser.count(); ++i) {
        list.push_back(traverser[i]);
    }
    return ZUN_NN_SUCCESS;
}

// Makes a single pass, so it relies on the traverser listing a node after the nodes that feed it:
// each one then finds its input shapes settled. The first failure stops the pass, and shapes
// inferred before it remain.
int zun_builder::infer_all_shapes(zun_nn_graph& graph) {
    static const char* const kOp = "infer_all_shapes";
    std::vector<zun_nn_node*> nodes;
    if (get_nodes_in_order(graph, nodes) != ZUN_NN_SUCCESS) {
        zun_nn_logging::error("%s : Failed to get nodes!", kOp);
        return ZUN_NN_ERR_INVALID;
    }
    for (zun_nn_node* node : nodes) {
        if (node == nullptr) {
            return ZUN_NN_ERR_NOT_FOUND;
        }
        if (infer_output_shape(*node) != ZUN_NN_SUCCESS) {
            zun_nn_logging::error("%s : Failed to infer shape!", kOp);
            return ZUN_NN_ERR_INVALID;
        }
    }
    return ZUN_NN_SUCCESS;
}

// Port -1 applies the layout to every output tensor. For a node with two outputs, port 2 is an
// error, while port -2 or a port without a tensor only logs a warning and returns success.
int zun_builder::set_custom_layout(zun_nn_node& node, zun_nn_data_layout const& layout, int port) {
    static const char* const kOp = "set_custom_layout";
    const int count = node.port_count(ZUN_NN_PORT_OUTPUT);
    if (port >= count) {
        zun_nn_logging::error("%s : port index for node %s out of bounds! (%d)", kOp, node.name().c_str(), port);
        return ZUN_NN_ERR_INVALID;
    }
    if (port == -1) {
        if (count <= 0) {
            zun_nn_logging::warn("%s: node %s has no output tensors!", kOp, node.name().c_str());
        }
        for (int i = 0; i < count; ++i) {
            zun_nn_tensor* tensor = node.get_tensor(ZUN_NN_PORT_OUTPUT, i);
            // Ports without a tensor are passed over silently here, unlike a single port asked for
            // by number.
            if (tensor != nullptr) {
                apply_layout(*tensor, layout);
            }
        }
        return ZUN_NN_SUCCESS;
    }
    // Values below -1 are never looked up; they take the same path as an empty port.
    zun_nn_tensor* tensor = port < 0 ? nullptr : node.get_tensor(ZUN_NN_PORT_OUTPUT, port);
    if (tensor == nullptr) {
        zun_nn_logging::warn("%s : tried to set custom layout for empty port (%d) on node %s!", kOp, port,
                             node.name().c_str());
        return ZUN_NN_SUCCESS;
    }
    apply_layout(*tensor, layout);
    return ZUN_NN_SUCCESS;
}

// Covers inputs and constants as well as operators. Layouts set earlier with set_custom_layout are
// replaced.
int zun_builder::set_all_layouts_default(zun_nn_graph& graph) {
    static const char* const kOp = "set_all_layouts_default";
    zun_nn_node_list nodes;
    if (graph.get_all_nodes(nodes) != ZUN_NN_SUCCESS) {
        zun_nn_logging::error("%s : Failed to get all nodes!", kOp);
        return ZUN_NN_ERR_INVALID;
    }
    // Relies on a default layout having an empty order, which makes apply_layout build an identity
    // of the right length for each tensor.
    const zun_nn_data_layout identity;
    for (zun_nn_node* node : nodes) {
        if (node == nullptr) {
            return ZUN_NN_ERR_NOT_FOUND;
        }
        // Skipping these also avoids a warning from set_custom_layout for an output node that has
        // no output ports.
        if (node->type() == OUTPUT_NODE) {
            continue;
        }
        if (set_custom_layout(*node, identity, -1) != ZUN_NN_SUCCESS) {
            zun_nn_logging::error("%s : Failed to set layout!", kOp);
            return ZUN_NN_ERR_INVALID;
        }
    }
    return ZUN_NN_SUCCESS;
}

// Call it once all nodes and edges are in place, and set custom layouts afterwards, since they
// would be overwritten here. Shapes come first because the identity order takes its length from
// the rank; the other way round, tensors of unknown shape would keep an empty order. If inference
// fails, the layouts are not touched.
int zun_builder::finalize_graph(zun_nn_graph& graph) {
    ZUN_RETURN_IF_ERROR(infer_all_shapes(graph));
    return set_all_layouts_default(graph);
}
