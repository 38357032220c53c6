/*
 * Works out which edges of a graph should carry quantized values, keyed by the pair of producer
 * output port and consumer input port. generate_edge_quant first marks the edges into graph
 * outputs, then visits operators from consumers back to producers. For each operator, node_verdict
 * gives an answer and mark_inputs writes it onto the input edges, where pass-through producers
 * visited later read it back through the shared map. Two further helpers stand apart from this
 * analysis: one looks up a single edge, the other finds the data type that the non-constant inputs
 * of a node share.
 */
#include <algorithm>
#include <iterator>

#include "ir/zun_nn_graph_traverser_base.h"
#include "ir/zun_nn_graph_traverser_reverse_dftop.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/ixo_nn_helper.h"

namespace {

void log_edge_not_found() { zun_nn_logging::error("invalid graph: edge not found\n"); }

bool is_quant_op(zun_nn_op_type op) {
    return std::find(std::begin(ixo_nn_helper::quant_ops), std::end(ixo_nn_helper::quant_ops), op) !=
           std::end(ixo_nn_helper::quant_ops);
}

// Graph outputs always ask for quantized values. A broken output edge stops
// the marking of outputs: 5, and the rest of the analysis still goes on.
int mark_graph_outputs(const zun_nn_node_list& outputs, ixo_nn_helper::edge_quant_map& edges) {
    for (zun_nn_node* output : outputs) {
        zun_nn_port* in = output != nullptr ? output->get_port(ZUN_NN_PORT_INPUT, 0) : nullptr;
        zun_nn_port* out = in != nullptr ? in->pair_port(0) : nullptr;
        if (out == nullptr) {
            log_edge_not_found();
            return ZUN_NN_ERR_INVALID;
        }
        // The producer port comes first in the key. passthru_verdict looks edges up in the same
        // order, so a swapped pair would never be found there.
        edges[{out, in}] = true;
    }
    return ZUN_NN_SUCCESS;
}

// A pass-through operator asks for quantized inputs only when every edge out
// of its output 0 was asked to be quantized; an edge nobody asked about yet
// is recorded as not quantized.
int passthru_verdict(const zun_nn_node& node, ixo_nn_helper::edge_quant_map& edges, bool& verdict) {
    zun_nn_port* out = node.get_port(ZUN_NN_PORT_OUTPUT, 0);
    if (out == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // With no consumers on output 0 the loop does not run and the verdict stays true.
    verdict = true;
    for (unsigned j = 0; j < out->pair_count(); ++j) {
        zun_nn_port* consumer = out->pair_port(j);
        if (consumer == nullptr) {
            log_edge_not_found();
            return ZUN_NN_ERR_INVALID;
        }
        // insert leaves an existing entry as it is and returns it, so one call both reads a
        // recorded demand and files false for an unasked edge. With consumers marked true, true,
        // false, the third one turns the verdict false.
        auto inserted = edges.insert({{out, consumer}, false});
        if (!inserted.first->second) {
            verdict = false;
            break;
        }
    }
    return ZUN_NN_SUCCESS;
}

// The categories are tested in order, so an operator listed in more than one takes the first
// match. One that is in none ends the whole analysis with an error.
int node_verdict(const zun_nn_node& node, ixo_nn_helper::edge_quant_map& edges, bool& verdict) {
    const zun_nn_op_type op = node.op_type();
    if (is_quant_op(op)) {
        verdict = true;
        return ZUN_NN_SUCCESS;
    }
    if (ixo_nn_helper::is_only32(op)) {
        verdict = false;
        return ZUN_NN_SUCCESS;
    }
    if (ixo_nn_helper::is_passable(op)) {
        return passthru_verdict(node, edges, verdict);
    }
    zun_nn_logging::error("op_type not identified in any category\n");
    return ZUN_NN_ERR_INVALID;
}

// Writes the node's verdict onto every edge from a non-constant producer.
int mark_inputs(const zun_nn_node& node, bool verdict, ixo_nn_helper::edge_quant_map& edges) {
    for (int i = 0; i < node.port_count(ZUN_NN_PORT_INPUT); ++i) {
        zun_nn_port* in = node.get_port(ZUN_NN_PORT_INPUT, i);
        if (in == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        zun_nn_port* out = in->pair_port(0);
        const zun_nn_node* producer = out != nullptr ? out->owner() : nullptr;
        // An unconnected input or a constant producer is no error: the edge gets no entry in the
        // map. A missing input port, in contrast, fails above.
        if (producer == nullptr || producer->type() == CONSTANT_NODE) {
            continue;
        }
        // Assignment, not insert: the verdict must replace whatever the map already holds for this
        // edge.
        edges[{out, in}] = verdict;
    }
    return ZUN_NN_SUCCESS;
}

}  // namespace

// The edge comes back as producer port, then consumer port, from whichever end it is looked up. On
// failure it may be half filled: an input port without a partner gives {nullptr, own} and
// ZUN_NN_ERR_INVALID, so check the status before using both ends.
int ixo_nn_helper::get_edge(const zun_nn_node& node, zun_nn_port_pair& edge, bool at_input, int port, int pair_index) {
    edge = {nullptr, nullptr};
    zun_nn_port* own = node.get_port(at_input ? ZUN_NN_PORT_INPUT : ZUN_NN_PORT_OUTPUT, port);
    if (own != nullptr) {
        zun_nn_port* far = pair_index >= 0 ? own->pair_port(static_cast<unsigned>(pair_index)) : nullptr;
        edge = at_input ? zun_nn_port_pair{far, own} : zun_nn_port_pair{own, far};
    }
    return edge.first == nullptr || edge.second == nullptr ? ZUN_NN_ERR_INVALID : ZUN_NN_SUCCESS;
}

int ixo_nn_helper::generate_edge_quant(const zun_nn_graph& graph, edge_quant_map& edges) {
    zun_nn_node_list outputs;
    ZUN_RETURN_IF_ERROR(graph.get_output_nodes(outputs));
    const int outputs_status = mark_graph_outputs(outputs, edges);

    // Consumers come before their producers, so each pass-through operator
    // sees the demand of all its consumers.
    zun_nn_graph_traverser_reverse_dftop traverser(graph, ZUN_NN_TRAVERSE_OP);
    ZUN_RETURN_IF_ERROR(traverser.init());
    for (int n = 0; n < traverser.count(); ++n) {
        const zun_nn_node& node = *traverser[n];
        bool verdict = false;
        ZUN_RETURN_IF_ERROR(node_verdict(node, edges, verdict));
        ZUN_RETURN_IF_ERROR(mark_inputs(node, verdict, edges));
    }
    // An unmarked graph output leaves the map incomplete: not a success.
    return outputs_status;
}

// ZUN_NN_DATA_TYPE_NOT_SET covers several cases: no inputs, only constant inputs, an input without
// exactly one producer or without a tensor, and a mismatch. Only the mismatch is logged here.
zun_nn_data_type ixo_nn_helper::check_same_input_datatype(const zun_nn_node& node) {
    const int inputs = node.port_count(ZUN_NN_PORT_INPUT);
    zun_nn_data_type common = ZUN_NN_DATA_TYPE_NOT_SET;
    if (inputs <= 0) {
        return common;
    }
    for (int i = 0; i < inputs; ++i) {
        const zun_nn_node_list producers = node.parents(i);
        const zun_nn_tensor* tensor = node.get_tensor(ZUN_NN_PORT_INPUT, i);
        if (producers.size() != 1 || producers.front() == nullptr || tensor == nullptr) {
            return ZUN_NN_DATA_TYPE_NOT_SET;
        }
        if (producers.front()->type() == CONSTANT_NODE) {
            continue;
        }
        // The first non-constant input sets the type the later ones are compared with. A constant
        // followed by two int8 inputs gives int8; int8 followed by int16 gives not set.
        if (common == ZUN_NN_DATA_TYPE_NOT_SET) {
            common = tensor->get_data_type();
        } else if (tensor->get_data_type() != common) {
            zun_nn_logging::error("ERROR: op %s input data type mismatch", node.name());
            return ZUN_NN_DATA_TYPE_NOT_SET;
        }
    }
    return common;
}
