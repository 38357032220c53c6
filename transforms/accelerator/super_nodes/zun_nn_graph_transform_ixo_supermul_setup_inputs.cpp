/*
 * Decides for each fused multiplication whether its two operands should trade places so that the
 * accelerator, or failing that the software layer, can run it. transform creates the offload
 * checker and passes every listed node to set_up_supermul_inputs, which tries the present order on
 * the node and the other order on a detached copy. Only when the copy's order wins does
 * swap_supermul_inputs touch the graph, moving tensors and edges together. The checker is a member
 * shared by all nodes of a run.
 */
#include "transforms/accelerator/super_nodes/zun_nn_graph_transform_ixo_supermul_setup_inputs.h"

#include <algorithm>
#include <iterator>

#include "compiler_interface/zun_nn_compiler_internal.h"
#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/offload/vorn_offload.h"
#include "transforms/accelerator/zun_nn_accel_transform_util.h"
#include "transforms/generic/zun_nn_reduction_util.h"

namespace {

constexpr int kFixedPointGraph = 0;
// Serves both as the option value the pass runs for and as the version of the checker it creates,
// so the two stay in step.
constexpr int kCheckerVersion = 4;

// The order counts: (INT16, INT8) is listed but (INT8, INT16) is not, which is why a swap can make
// a node supported.
struct type_pair {
    zun_nn_data_type first;
    zun_nn_data_type second;
};

// The operand type pairs the software multiplication takes, (input 0, input 1).
constexpr type_pair kSoftwarePairs[] = {
    {ZUN_NN_INT8, ZUN_NN_INT8},   {ZUN_NN_INT16, ZUN_NN_INT8},  {ZUN_NN_INT16, ZUN_NN_INT16},
    {ZUN_NN_INT16, ZUN_NN_INT32}, {ZUN_NN_INT32, ZUN_NN_INT16}, {ZUN_NN_INT32, ZUN_NN_INT8},
    {ZUN_NN_INT32, ZUN_NN_INT32},
};

// Exchanges the tensors of two ports. Each tensor holds an extra reference
// while it moves, so neither can be deleted half-way.
void exchange_tensors(zun_nn_port& a, zun_nn_port& b) {
    // Both ports must already hold a tensor; the callers establish that through operand_ports.
    zun_nn_tensor* first = a.tensor();
    zun_nn_tensor* second = b.tensor();
    first->add_ref();
    second->add_ref();
    a.set_tensor(second);
    b.set_tensor(first);
    first->remove_ref();
    second->remove_ref();
}

// Both sides of an edge.
int unpair(zun_nn_port& out, zun_nn_port& in) { return out.remove_pair_port(&in) | in.remove_pair_port(&out); }
int pair(zun_nn_port& out, zun_nn_port& in) { return out.add_pair_port(&in) | in.add_pair_port(&out); }

// The two operand ports with their tensors; false when any is missing.
bool operand_ports(const zun_nn_node& node, zun_nn_port*& a, zun_nn_port*& b) {
    a = node.get_port(ZUN_NN_PORT_INPUT, 0);
    b = node.get_port(ZUN_NN_PORT_INPUT, 1);
    return a != nullptr && b != nullptr && a->tensor() != nullptr && b->tensor() != nullptr;
}

// The one producer port feeding an input port, or null.
zun_nn_port* single_producer(const zun_nn_port& in) { return in.pair_count() == 1 ? in.pair_port(0) : nullptr; }

int swap_connected_operands(const zun_nn_node& node) {
    zun_nn_port* a = nullptr;
    zun_nn_port* b = nullptr;
    if (!operand_ports(node, a, b)) {
        return ZUN_NN_ERR_INVALID;
    }
    // The producers are looked up before anything is edited, for two reasons: a refusal leaves the
    // node as it was, and once the edges are cut the operand ports no longer lead back to them.
    zun_nn_port* from_a = single_producer(*a);
    zun_nn_port* from_b = single_producer(*b);
    if (from_a == nullptr || from_b == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    exchange_tensors(*a, *b);
    // Both old edges go before the new ones are added, so neither operand port has two producers
    // at once. If P fed input 0 and Q fed input 1, P now feeds input 1 and Q input 0, matching the
    // tensors just exchanged.
    int status = unpair(*from_a, *a) | unpair(*from_b, *b);
    status |= pair(*from_a, *b) | pair(*from_b, *a);
    return status;
}

// Without producers there are no edges to keep in step, so exchanging the tensors is the whole
// swap.
int swap_detached_operands(const zun_nn_node& node) {
    zun_nn_port* a = nullptr;
    zun_nn_port* b = nullptr;
    if (!operand_ports(node, a, b)) {
        return ZUN_NN_ERR_INVALID;
    }
    exchange_tensors(*a, *b);
    return ZUN_NN_SUCCESS;
}

}  // namespace

zun_nn_graph_transform_ixo_supermul_setup_inputs::zun_nn_graph_transform_ixo_supermul_setup_inputs(
    zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "supermul_setup_inputs") {
    mInfo = "change super-mul inputs to enable either HW or SW support";
}

// Defined here because the header only forward-declares vorn_offload, and deleting the checker
// through unique_ptr needs the complete type.
zun_nn_graph_transform_ixo_supermul_setup_inputs::~zun_nn_graph_transform_ixo_supermul_setup_inputs() = default;

int zun_nn_graph_transform_ixo_supermul_setup_inputs::transform(zun_nn_graph_base& graph, zun_nn_graph_matcher&,
                                                                bool& changed) {
    if (graph.graph_type() != kFixedPointGraph) {
        return ZUN_NN_SUCCESS;
    }
    if (compiler() == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    if (compiler()->get_compiling_option(IXO_CONFIG_VORN_VERSION) != static_cast<uint32_t>(kCheckerVersion)) {
        return ZUN_NN_SUCCESS;
    }
    mChecker = vorn_offload::create(kCheckerVersion);
    if (mChecker == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    zun_nn_node_list multiplications;
    int status = graph.get_op_nodes(multiplications, FUSED_ELEM_MUL);
    for (zun_nn_node* node : multiplications) {
        status |= node != nullptr ? set_up_supermul_inputs(*node, changed) : ZUN_NN_ERR_INVALID;
        ZUN_RETURN_IF_ERROR(status);
    }
    return status;
}

int zun_nn_graph_transform_ixo_supermul_setup_inputs::set_up_supermul_inputs(zun_nn_node& node, bool& changed) {
    // Covers a direct call with no transform run before it; within a run the checker made there is
    // reused.
    if (mChecker == nullptr) {
        mChecker = vorn_offload::create(kCheckerVersion);
        if (mChecker == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
    }
    bool offloadable = false;
    if (zun_nn_accel_transform_util::check_offloadable(*mChecker, node, offloadable) != ZUN_NN_SUCCESS) {
        return ZUN_NN_ERR_INVALID;
    }
    if (offloadable) {
        return ZUN_NN_SUCCESS;
    }
    // One copy answers both later questions, accelerator and software, about the swapped order. It
    // is deleted on every return path.
    const std::unique_ptr<zun_nn_node> copy = clone_and_swap_inputs(node);
    if (copy == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    ZUN_RETURN_IF_ERROR(zun_nn_accel_transform_util::check_offloadable(*mChecker, *copy, offloadable));
    if (offloadable) {
        return swap_supermul_inputs(node, changed);
    }
    bool supported = false;
    if (check_sw_supported(node, supported) != ZUN_NN_SUCCESS) {
        return ZUN_NN_ERR_INVALID;
    }
    if (supported) {
        return ZUN_NN_SUCCESS;
    }
    // For INT8 times INT16 operands of several elements that the accelerator takes in neither
    // order, the node's own pair is not in kSoftwarePairs but the copy's (INT16, INT8) is, so the
    // node is swapped.
    if (check_sw_supported(*copy, supported) != ZUN_NN_SUCCESS) {
        return ZUN_NN_ERR_INVALID;
    }
    if (supported) {
        return swap_supermul_inputs(node, changed);
    }
    // Shapes can lead here as well as types: with a longer INT8 input 0 and a one-element INT16
    // input 1, the present pair is not listed and the swapped order would put the one-element
    // tensor first.
    zun_nn_logging::error("Input datatype to %s not supported.", node.name());
    return ZUN_NN_ERR_UNSUPPORTED;
}

int zun_nn_graph_transform_ixo_supermul_setup_inputs::swap_supermul_inputs(zun_nn_node& node, bool& changed) {
    int status = ZUN_NN_SUCCESS;
    // The number of producers also separates the two kinds of caller: a detached copy has none and
    // takes case 0, while a graph node fed by two others needs its edges moved as well.
    switch (node.parents(-1).size()) {
        case 0:
            status = swap_detached_operands(node);
            break;
        case 1:
            // Both operands come from one node: swapping changes nothing.
            return ZUN_NN_SUCCESS;
        case 2:
            status = swap_connected_operands(node);
            break;
        default:
            return ZUN_NN_ERR_INVALID;
    }
    ZUN_RETURN_IF_ERROR(status);
    changed = true;
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_ixo_supermul_setup_inputs::check_sw_supported(const zun_nn_node& node, bool& supported) {
    const zun_nn_tensor* a = node.get_tensor(ZUN_NN_PORT_INPUT, 0);
    const zun_nn_tensor* b = node.get_tensor(ZUN_NN_PORT_INPUT, 1);
    if (a == nullptr || b == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // Shape is tested before the types, so a one-element INT16 with a longer INT8 is turned down
    // although that pair is listed. Two one-element operands go on to the type test.
    if (a->has_one_element() && !b->has_one_element()) {
        supported = false;
        return ZUN_NN_SUCCESS;
    }
    const zun_nn_data_type first = a->get_data_type();
    const zun_nn_data_type second = b->get_data_type();
    supported = std::any_of(std::begin(kSoftwarePairs), std::end(kSoftwarePairs),
                            [&](const type_pair& p) { return p.first == first && p.second == second; });
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_ixo_supermul_setup_inputs::clone_tensors(const zun_nn_node& node, zun_nn_node& copy) {
    struct slot {
        zun_nn_port_type type;
        int index;
    };
    static constexpr slot kSlots[] = {{ZUN_NN_PORT_INPUT, 0}, {ZUN_NN_PORT_INPUT, 1}, {ZUN_NN_PORT_OUTPUT, 0}};
    constexpr size_t kCount = std::size(kSlots);
    if (node.op_type() != copy.op_type()) {
        return ZUN_NN_ERR_INVALID;
    }
    // The copies stay in this array until all three exist and all ports are known, so an early
    // return leaves the ports of the copy untouched.
    zun_nn_reduction_util::unheld_tensor copies[kCount];
    zun_nn_port* ports[kCount] = {};
    for (size_t i = 0; i < kCount; ++i) {
        const zun_nn_tensor* tensor = node.get_tensor(kSlots[i].type, kSlots[i].index);
        if (tensor == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        ports[i] = copy.get_port(kSlots[i].type, kSlots[i].index);
    }
    for (size_t i = 0; i < kCount; ++i) {
        copies[i] = zun_nn_reduction_util::deep_copy(node.get_tensor(kSlots[i].type, kSlots[i].index));
        if (copies[i] == nullptr) {
            return ZUN_NN_ERR_FAILED;
        }
    }
    // Tested only after the copying, so a failed deep copy is reported as ZUN_NN_ERR_FAILED even
    // if a port is missing too.
    if (std::find(std::begin(ports), std::end(ports), nullptr) != std::end(ports)) {
        return ZUN_NN_ERR_INVALID;
    }
    // The ports own the copies from here.
    for (size_t i = 0; i < kCount; ++i) {
        ports[i]->set_tensor(copies[i].release());
    }
    return ZUN_NN_SUCCESS;
}

std::unique_ptr<zun_nn_node> zun_nn_graph_transform_ixo_supermul_setup_inputs::clone_and_swap_inputs(
    const zun_nn_node& node) {
    std::unique_ptr<zun_nn_node> copy(node.clone());
    // Kept apart from the caller's changed flag, because swapping the copy is no edit of the
    // graph.
    bool swapped = false;
    // The tensors must be cloned before the swap: swap_detached_operands requires a tensor on both
    // ports, and with private ones the exchange cannot disturb those of the original node.
    if (copy == nullptr || clone_tensors(node, *copy) != ZUN_NN_SUCCESS ||
        swap_supermul_inputs(*copy, swapped) != ZUN_NN_SUCCESS) {
        return nullptr;
    }
    return copy;
}
