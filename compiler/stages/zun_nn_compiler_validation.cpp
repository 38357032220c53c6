/*
 * Checks that a planned graph is consistent and gives its nodes restricted names in the same walk.
 * compile() first compares the compiler's existing execution order with the graph, then walks the
 * graph in an order of its own that also includes constants. For each node it checks output tensor
 * ids and, in fixed-point builds, quantization, before validate_node() renames the node and
 * descends through its ports to the single connections. Faults found inside a node are collected
 * so the walk can continue, whereas faults that make the walk itself unreliable end it. The set of
 * tensor ids lives for one run, the counter for generated names for as long as the stage.
 */
#include "compiler/stages/zun_nn_compiler_validation.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <utility>

#include "compiler_interface/zun_nn_compiler_property.h"
#include "compiler_interface/zun_nn_compiler_stage_util.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_graph_traverser_dftop.h"
#include "ir/zun_nn_log_text.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_refusal.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"

namespace {

// The nodes the execution order must cover, and those validated.
constexpr unsigned kExecutedNodes = ZUN_NN_TRAVERSE_OP | ZUN_NN_TRAVERSE_INPUT | ZUN_NN_TRAVERSE_OUTPUT;
// Constants have no place in the execution order, but they still need a valid name, one consumer
// and data.
constexpr unsigned kValidatedNodes = kExecutedNodes | ZUN_NN_TRAVERSE_CONSTANT;

// validate_node() indexes this array and its neighbour sets together: 0 is input ports with
// producers, 1 output ports with consumers. Reordering one alone would make valid edges fail.
constexpr zun_nn_port_type kDirections[] = {ZUN_NN_PORT_INPUT, ZUN_NN_PORT_OUTPUT};

// ASCII only, whatever locale the host set.
bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Lower case without prefix or padding: 255 gives "ff". A 32-bit value needs at most 8 digits and
// the terminator, so 16 bytes suffice.
std::string hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof(text), "%x", value);
    return text;
}

// Every port of that direction holds a tensor unless it is optional.
int ports_hold_tensors(const zun_nn_node& node, zun_nn_port_type direction) {
    for (int i = 0; i < node.port_count(direction); ++i) {
        zun_nn_tensor* tensor = nullptr;
        // Only the status matters here; the tensor is fetched and dropped.
        ZUN_RETURN_IF_ERROR(zun_nn_compiler_stage_util::port_tensor(node, direction, i, tensor));
    }
    return ZUN_NN_SUCCESS;
}

// A constant's tensor carries its values (or is a scalar).
bool has_data(const zun_nn_tensor& tensor) {
    const zun_nn_tensor_storage& storage = tensor.storage();
    // A data pointer counts only together with a layout order; being const or scalar is enough
    // without either.
    return (storage.data != nullptr && !storage.layout.order.empty()) || tensor.is_const() || tensor.is_scalar();
}

}  // namespace

zun_nn_compiler_validation::zun_nn_compiler_validation(zun_nn_compiler_internal& compiler)
    : zun_nn_compiler_stage(compiler, "graph_validation") {}

zun_nn_compiler_validation::~zun_nn_compiler_validation() = default;

int zun_nn_compiler_validation::compile(zun_nn_graph_base& graph) {
    const int order_status = validate_traverser(graph);
    if (order_status != ZUN_NN_SUCCESS) {
        zun_nn_logging::error("Failed to validate traverser");
        return order_status;
    }
    // A separate traverser, because the compiler's own order leaves constants out.
    zun_nn_graph_traverser_dftop order(graph, kValidatedNodes);
    ZUN_RETURN_IF_ERROR(order.init());
    const bool quant_checks = compiler().get_compiling_option(IXO_ENABLE_LAYER_FUSION) != 0 &&
                              compiler().get_compiling_option(IXO_TARGET_MODEL_TYPE) == 1;
    std::set<uint32_t> tensor_ids;
    int status = ZUN_NN_SUCCESS;
    for (zun_nn_node* node : order) {
        if (node == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        if (node->compiler_generated() && (node->type() == INPUT_NODE || node->type() == OUTPUT_NODE)) {
            zun_nn_logging::error("IO node is compiler generated: %s\n", node->name().c_str());
            return ZUN_NN_ERR_INVALID;
        }
        for (int i = 0; i < node->port_count(ZUN_NN_PORT_OUTPUT); ++i) {
            zun_nn_tensor* tensor = nullptr;
            ZUN_RETURN_IF_ERROR(zun_nn_compiler_stage_util::port_tensor(*node, ZUN_NN_PORT_OUTPUT, i, tensor));
            if (tensor == nullptr) {
                continue;
            }
            // Tensors are collected at output ports only, so one read by several nodes is still
            // entered once, and a failed insert means that two output ports carry the same id.
            if (!tensor_ids.insert(tensor->id()).second) {
                zun_nn_logging::error("Duplicate tensor id: %i\n", static_cast<int>(tensor->id()));
                return ZUN_NN_ERR_INVALID;
            }
            if (quant_checks) {
                // This comes before validate_node(), so the message still shows the name the node
                // had before renaming.
                status |= check_quantization(*node, *tensor);
            }
        }
        const int node_status = validate_node(*node);
        if (node_status != ZUN_NN_SUCCESS) {
            zun_nn_logging::error("Validation failed in node:\n%s\n", node->name().c_str());
            status |= node_status;
        }
    }
    return status;
}

// A tensor with quantization passes at once. Without it, a non-constant tensor fails whatever its
// data type, a FLOAT32 constant fails, and a constant of another type, such as an integer one,
// passes.
int zun_nn_compiler_validation::check_quantization(const zun_nn_node& node, const zun_nn_tensor& tensor) const {
    if (tensor.quantization().type != ZUN_NN_QUANT_NONE) {
        return ZUN_NN_SUCCESS;
    }
    const char* kind = nullptr;
    if (!tensor.is_const()) {
        kind = "activation";
    } else if (tensor.data_type() == ZUN_NN_FLOAT32) {
        kind = "constant";
    } else {
        return ZUN_NN_SUCCESS;
    }
    zun_nn_logging::error("Quantization info missing for %s tensor: %s, id: %d, node: %s", kind,
                          tensor.name().c_str(), static_cast<int>(tensor.id()), node.name().c_str());
    // An integer activation gets a second message that names a rule; a FLOAT32 one gets only the
    // message above.
    if (!tensor.is_const() && tensor.get_data_type() != ZUN_NN_FLOAT32) {
        // The operation reading the integer is the one left without a step
        // to compute with; data no operation reads is named where it starts.
        const zun_nn_node_list readers = node.children(-1);
        const auto reader = std::find_if(readers.begin(), readers.end(),
                                         [](const zun_nn_node* r) { return r != nullptr && r->type() == OP_NODE; });
        zun_nn_refusal::log(reader != readers.end() ? **reader : node, zun_nn_refusal::unquantized_rule(tensor));
    }
    return ZUN_NN_ERR_INVALID;
}

int zun_nn_compiler_validation::validate_traverser(const zun_nn_graph_base& graph) {
    zun_nn_graph_traverser_base* order = compiler().get_graph_traverser();
    if (order == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const unsigned executed = graph.get_node_count(OP_NODE, ZUN_NN_ANY_OP) +
                              graph.get_node_count(INPUT_NODE, ZUN_NN_ANY_OP) +
                              graph.get_node_count(OUTPUT_NODE, ZUN_NN_ANY_OP);
    // The sign is tested first because the cast would turn -1 into a huge unsigned number. With 5
    // operations, 1 input and 2 outputs the order must have 8 entries; constants do not count.
    if (order->count() < 0 || static_cast<unsigned>(order->count()) != executed) {
        return ZUN_NN_ERR_SIZE;
    }
    for (int i = 0; i < order->count(); ++i) {
        const zun_nn_node* node = (*order)[i];
        if (node == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        if (node->type() != INPUT_NODE) {
            ZUN_RETURN_IF_ERROR(ports_hold_tensors(*node, ZUN_NN_PORT_INPUT));
        }
        if (node->type() != OUTPUT_NODE) {
            ZUN_RETURN_IF_ERROR(ports_hold_tensors(*node, ZUN_NN_PORT_OUTPUT));
        }
    }
    return ZUN_NN_SUCCESS;
}

// Each byte maps to one character, so the length is kept: "$Add.1" becomes "$add_1", "a$b" becomes
// "a_b", and a two-byte UTF-8 letter becomes "__". A name already in this form comes back
// unchanged. For an unnamed generated node each call uses up a counter value, so call it once per
// node.
std::string zun_nn_compiler_validation::sanitized_name(const zun_nn_node& node) {
    const std::string& name = node.name();
    if (name.empty()) {
        return node.compiler_generated() ? "$" + hex(mGeneratedNames++) : "_" + hex(static_cast<uint32_t>(node.id()));
    }
    std::string sanitized;
    sanitized.reserve(name.size());
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        sanitized += is_ascii_alnum(c) ? ascii_lower(c) : (c == '$' && i == 0 ? '$' : '_');
    }
    return sanitized;
}

int zun_nn_compiler_validation::validate_node(zun_nn_node& node) {
    std::string sanitized = sanitized_name(node);
    // The old name must be saved before the assignment below overwrites it. A host name that is
    // already set is kept, so a second run cannot replace it with a sanitized one.
    if (node.host_name().empty() && sanitized != node.name()) {
        // Lines written after the rename still name the node as the host
        // gave it.
        node.host_name() = node.name();
    }
    node.name() = std::move(sanitized);
    const zun_nn_node_list consumers = node.children(-1);
    if (node.type() == INPUT_NODE && consumers.empty()) {
        return ZUN_NN_SUCCESS;
    }
    const zun_nn_node_list producers = node.parents(-1);
    const std::set<const zun_nn_node*> neighbours[] = {{producers.begin(), producers.end()},
                                                       {consumers.begin(), consumers.end()}};
    for (int d = 0; d < 2; ++d) {
        for (int i = 0; i < node.port_count(kDirections[d]); ++i) {
            // The first faulty port ends the checks of this node; compile() then goes on with the
            // next node.
            ZUN_RETURN_IF_ERROR(validate_port(node, kDirections[d], i, neighbours[d], consumers.size()));
        }
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_compiler_validation::validate_port(const zun_nn_node& node, zun_nn_port_type direction, int index,
                                              const std::set<const zun_nn_node*>& neighbours,
                                              size_t consumers) const {
    const zun_nn_port* port = node.get_port(direction, index);
    if (port == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const zun_nn_tensor* tensor = port->tensor();
    if (tensor == nullptr && !port->optional()) {
        zun_nn_logging::warn("No tensor connected to port %d on node: %s", index, node.name().c_str());
        return ZUN_NN_ERR_INVALID;
    }
    if (tensor != nullptr && direction == ZUN_NN_PORT_OUTPUT && node.type() == CONSTANT_NODE) {
        // A constant without a consumer fails here just like one with two.
        if (consumers != 1) {
            zun_nn_logging::error("Const node is consumed by multiple consumers: " + zun_nn_log_text::printable(tensor->name()) + ", " +
                                  zun_nn_log_text::printable(node.name()));
            return ZUN_NN_ERR_INVALID;
        }
        if (!has_data(*tensor)) {
            zun_nn_logging::warn("Const tensor has no data: " + zun_nn_log_text::printable(tensor->name()) + ", " +
                                 zun_nn_log_text::printable(node.name()));
            return ZUN_NN_ERR_INVALID;
        }
    }
    // An empty optional port gets this far too, and its peers must then be empty as well. Each
    // peer must belong to a node the graph lists as a neighbour on this side, so port links and
    // node links have to agree.
    for (unsigned k = 0; k < port->pair_count(); ++k) {
        const zun_nn_port* peer = port->pair_port(k);
        if (peer == nullptr || neighbours.count(peer->owner()) == 0) {
            return ZUN_NN_ERR_INVALID;
        }
        ZUN_RETURN_IF_ERROR(validate_connection(port, peer, tensor));
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_compiler_validation::validate_connection(const zun_nn_port* port, const zun_nn_port* peer,
                                                    const zun_nn_tensor* tensor) const {
    // Tensors are compared by address: two objects with equal contents do not make a valid edge.
    if (port == nullptr || peer == nullptr || port->tensor() != tensor || peer->tensor() != tensor) {
        return ZUN_NN_ERR_INVALID;
    }
    // Looks for the link back, since an edge recorded only on this side is broken.
    for (unsigned k = 0; k < peer->pair_count(); ++k) {
        if (peer->pair_port(k) == port) {
            return ZUN_NN_SUCCESS;
        }
    }
    return ZUN_NN_ERR_INVALID;
}
