/*
 * Builds graphs, nodes and tensors and hands them out as raw pointers the caller owns. A node
 * passes through fixed stages: its class is chosen by node type or, for operator nodes, by
 * operator; target information is attached; then init() runs. A unique_ptr holds graphs and nodes
 * until the last stage succeeds, so an early return destroys the half-built object. Tensors draw
 * their ids from an allocator that also records the reserved ids.
 */
#include "ir/zun_nn_factory_base.h"

#include <exception>
#include <memory>

#include "ir/zun_nn_factory_ops.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_node_const.h"
#include "ir/zun_nn_node_input.h"
#include "ir/zun_nn_node_output.h"
#include "ir/zun_nn_node_variable.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor_base.h"
#include "lowering/zun_nn_target_info_ixo.h"

namespace {

// Gives every node class a creator of the same signature, so the creators fit in one constant
// table of function pointers.
template <class Node>
std::unique_ptr<zun_nn_node_base> make_node_kind() {
    return std::make_unique<Node>();
}

using zun_nn_node_kind_creator = std::unique_ptr<zun_nn_node_base> (*)();

// Node kinds by node type; operator nodes (type 2) go through the operator
// routing table instead.
constexpr zun_nn_node_kind_creator kNodeKinds[] = {
    make_node_kind<zun_nn_node_input>,     // INPUT_NODE
    make_node_kind<zun_nn_node_output>,    // OUTPUT_NODE
    nullptr,                               // OP_NODE
    make_node_kind<zun_nn_node_const>,     // CONSTANT_NODE
    make_node_kind<zun_nn_node_variable>,  // VARIABLE_NODE
};
constexpr int kNodeKindCount = static_cast<int>(sizeof(kNodeKinds) / sizeof(kNodeKinds[0]));

}  // namespace

zun_nn_factory_base::zun_nn_factory_base() = default;

zun_nn_factory_base::~zun_nn_factory_base() = default;

zun_nn_graph* zun_nn_factory_base::create_graph(const std::string& name) {
    std::unique_ptr<zun_nn_graph_base> graph = std::make_unique<zun_nn_graph_base>();
    // The name is set before init(), so init() already sees it; a node, by contrast, gets its name
    // only after its init().
    graph->name() = name;
    if (graph->init() != ZUN_NN_SUCCESS) {
        return nullptr;
    }
    return graph.release();
}

zun_nn_node* zun_nn_factory_base::create_node(zun_nn_node_type type, zun_nn_op_type op, int inputs, int outputs) {
    // Must come before the table lookup, because type is used as an index: -1 and 5 both end here.
    if (type < 0 || type >= kNodeKindCount) {
        return nullptr;
    }
    // Only the chosen branch runs, so the null OP_NODE entry is never called. release() gives both
    // branches the same raw pointer type, and the unique_ptr takes ownership again at once.
    std::unique_ptr<zun_nn_node_base> node(type == OP_NODE ? create_op_node(op, inputs, outputs)
                                                           : kNodeKinds[type]().release());
    if (node == nullptr) {
        return nullptr;
    }
    // No node kind attaches target information itself, so an existing one
    // means something is wrong with the kind.
    if (create_target_info(*node) != ZUN_NN_SUCCESS) {
        return nullptr;
    }
    if (node->init() != ZUN_NN_SUCCESS) {
        return nullptr;
    }
    return node.release();
}

zun_nn_node* zun_nn_factory_base::create_node(const std::string& name, zun_nn_node_type type, zun_nn_op_type op,
                                              int inputs, int outputs) {
    zun_nn_node* node = create_node(type, op, inputs, outputs);
    // A failed creation is passed on as null, with nothing to name.
    if (node != nullptr) {
        node->name() = name;
    }
    return node;
}

zun_nn_node_base* zun_nn_factory_base::create_op_node(zun_nn_op_type op, int inputs, int outputs) {
    // Only -1 is replaced: inputs -1 and outputs 3 become 1 and 3, while 0 or -2 goes to the
    // creator unchanged.
    const int in = inputs == -1 ? 1 : inputs;
    const int out = outputs == -1 ? 1 : outputs;
    zun_nn_op_node_creator create = zun_nn_find_op_node_creator(op);
    if (create == nullptr) {
        zun_nn_logging::error("not supported op code");
        return nullptr;
    }
    try {
        // A creator may also return an empty pointer; release() then yields null and nothing is
        // logged here.
        return create(op, in, out).release();
    } catch (const std::exception&) {
        // Port counts read from a file can ask for more ports than memory holds.
        zun_nn_logging::error("could not allocate a node of op code %d with %d inputs and %d outputs",
                              static_cast<int>(op), in, out);
        return nullptr;
    }
}

int zun_nn_factory_base::create_target_info(zun_nn_node_base& node) {
    if (node.target_info() != nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    return node.set_target_info(new zun_nn_target_info_ixo());
}

zun_nn_tensor* zun_nn_factory_base::create_tensor(const std::string& name, zun_nn_data_type data_type,
                                                  const zun_nn_tensor_shape& shape, const zun_nn_quant& quant) {
    zun_nn_tensor* tensor = new zun_nn_tensor_base(name, data_type, shape, quant);
    // The id is drawn after construction, so a constructor that throws uses up no id.
    tensor->id() = mTensorIds.get_next_valid_id();
    return tensor;
}

zun_nn_tensor* zun_nn_factory_base::create_tensor() {
    zun_nn_tensor* tensor = new zun_nn_tensor_base();
    tensor->id() = mTensorIds.get_next_valid_id();
    return tensor;
}

int zun_nn_factory_base::add_reserve_id(unsigned id) {
    mTensorIds.add_reserve_id(id);
    mNodeIds.add_reserve_id(id);
    return ZUN_NN_SUCCESS;
}

int zun_nn_factory_base::reset_reserved_id() {
    // Both allocators are cleared together because both receive each reserved id.
    mTensorIds.reset_reserve_ids();
    mNodeIds.reset_reserve_ids();
    return ZUN_NN_SUCCESS;
}
