/*
 * Sets two flag bits on op nodes in two passes over the compiler's execution order. The first
 * judges a node by its own consumers. The second compares each op node with the last op node
 * before it that is not an in-place NOP: it collects that earlier node's consumers and walks
 * backwards from the later node through in-place NOPs until it meets one of them. The passes share
 * nothing but the nodes' flag words, which they only OR into.
 */
#include "compiler/stages/zun_nn_compiler_layer_flag_ixo.h"

#include <algorithm>

#include "compiler_interface/zun_nn_compiler_stage_util.h"
#include "ir/zun_nn_graph_traverser_base.h"
#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_producer_walk.h"
#include "ir/zun_nn_status.h"

namespace {

// Ports paired with output port 0; 0 without one.
unsigned output0_pairs(const zun_nn_node& node) {
    const zun_nn_port* port = node.get_port(ZUN_NN_PORT_OUTPUT, 0);
    return port != nullptr ? port->pair_count() : 0;
}

bool contains(const zun_nn_node_list& nodes, const zun_nn_node* node) {
    return std::find(nodes.begin(), nodes.end(), node) != nodes.end();
}

}  // namespace

zun_nn_compiler_layer_flag_ixo::zun_nn_compiler_layer_flag_ixo(zun_nn_compiler_internal& compiler)
    : zun_nn_compiler_stage(compiler, "populate_topological_layer_flags") {}

zun_nn_compiler_layer_flag_ixo::~zun_nn_compiler_layer_flag_ixo() = default;

int zun_nn_compiler_layer_flag_ixo::cleanup() { return ZUN_NN_SUCCESS; }

int zun_nn_compiler_layer_flag_ixo::compile(zun_nn_graph_base& /*graph*/) {
    zun_nn_graph_traverser_base* order = compiler().get_graph_traverser();
    if (order == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const int split = set_model_path_split_flag(*order);
    // The first pass has its own statement because the operands of | have no fixed order of
    // evaluation. Both 5 | 0 and 5 | 5 give 5.
    return split | set_no_connection_flag(*order);
}

int zun_nn_compiler_layer_flag_ixo::set_model_path_split_flag(zun_nn_graph_traverser_base& order) {
    for (int i = 0; i < order.count(); ++i) {
        zun_nn_node* node = order[i];
        if (node == nullptr) {
            zun_nn_logging::error("Cannot find node!\n");
            return ZUN_NN_ERR_INVALID;
        }
        if (node->type() != OP_NODE) {
            continue;
        }
        const zun_nn_node_list consumers = node->children(-1);
        // A null child is refused here because the single consumer is dereferenced below.
        if (consumers.empty() || contains(consumers, nullptr)) {
            zun_nn_logging::error("No connection to next node: %s!\n", node->name().c_str());
            return ZUN_NN_ERR_INVALID;
        }
        bool split = consumers.size() >= 2;
        if (!split) {
            // With a -> NOP -> b, c and the NOP in place, a has one child but two readers, so a is
            // marked as split.
            const zun_nn_node& consumer = *consumers.front();
            split = (zun_nn_helper::is_inplace_nop(consumer) &&
                     (consumer.children(-1).size() >= 2 || output0_pairs(consumer) >= 2)) ||
                    output0_pairs(*node) >= 2;
        }
        if (split) {
            node->flags() |= ZUN_NN_NODE_FLAG_PATH_SPLIT;
        }
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_compiler_layer_flag_ixo::set_no_connection_flag(zun_nn_graph_traverser_base& order) {
    zun_nn_node* previous = nullptr;
    return zun_nn_compiler_stage_util::for_each_node(order, [&](zun_nn_node& node) {
        if (node.type() != OP_NODE) {
            return ZUN_NN_SUCCESS;
        }
        if (previous != nullptr && !set_no_connection_flag_helper(node, *previous)) {
            previous->flags() |= ZUN_NN_NODE_FLAG_NO_CONNECTION;
        }
        // An in-place NOP is compared with `previous` but does not become it: in the order a, NOP,
        // b both the NOP and b are tested against a, and a is marked when either fails.
        if (!zun_nn_helper::is_inplace_nop(node)) {
            previous = &node;
        }
        return ZUN_NN_SUCCESS;
    });
}

bool zun_nn_compiler_layer_flag_ixo::set_no_connection_flag_helper(const zun_nn_node& node,
                                                                   const zun_nn_node& previous) const {
    const zun_nn_node_list consumers = previous.children(-1);
    const std::set<const zun_nn_node*> readers(consumers.begin(), consumers.end());
    std::set<const zun_nn_node*> followed;
    return reads_output_of(node, readers, followed);
}

bool zun_nn_compiler_layer_flag_ixo::reads_output_of(const zun_nn_node& node,
                                                     const std::set<const zun_nn_node*>& readers,
                                                     std::set<const zun_nn_node*>& followed) const {
    // The walk below looks at producers only, so a direct reader must be found here.
    if (readers.count(&node) != 0) {
        return true;
    }
    // Every in-place NOP is followed once (a ring of them ends the look); a
    // NOP of several producers, or one followed before, ends the look for
    // the node that reads it.
    return zun_nn_walk_producers(node, [&](const zun_nn_node* producer) {
        if (producer == nullptr) {
            return zun_nn_walk_step::leave;
        }
        // Such a producer needs no test: if it were the earlier node itself, the node reading it
        // would be in `readers` and already found.
        if (!zun_nn_helper::is_inplace_nop(*producer)) {
            return zun_nn_walk_step::next;
        }
        // This comes before the test against `readers`, so a NOP with two producers does not count
        // as a link even when one of them is the earlier node.
        if (producer->parents(-1).size() >= 2 || !followed.insert(producer).second) {
            return zun_nn_walk_step::leave;
        }
        return readers.count(producer) != 0 ? zun_nn_walk_step::stop : zun_nn_walk_step::enter;
    });
}
