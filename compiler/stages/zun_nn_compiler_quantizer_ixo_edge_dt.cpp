#include <algorithm>
#include <iterator>
#include <string>

#include "compiler/stages/zun_nn_compiler_quantizer_ixo.h"
#include "ir/nodes/properties/zun_nn_rnn_properties.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_graph_traverser_reverse_dftop.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_refusal.h"
#include "ir/zun_nn_tensor.h"

namespace {

using dt_list = zun_nn_compiler_quantizer_ixo::dt_list;

// The accelerator's integer types, narrowest first: the order of every list
// intersect() builds.
constexpr zun_nn_data_type kIntegerTypes[] = {ZUN_NN_INT8, ZUN_NN_INT16, ZUN_NN_INT32};

// Graphs of this source concatenate recurrent halves, whose results may stay
// 8 or 32 bits wide.
constexpr int kRecurrentConcatSource = 4;
// The cell-state output of an LSTM, which is produced at 32 bits only.
constexpr int kLstmCellOutput = 2;

bool contains(const dt_list& list, zun_nn_data_type type) {
    return std::find(list.begin(), list.end(), type) != list.end();
}

bool quantized(const zun_nn_tensor& tensor) { return tensor.quantization().type != ZUN_NN_QUANT_NONE; }

const zun_nn_rnn_properties* recurrent_record(const zun_nn_node* node) {
    if (node == nullptr || (node->op_type() != LSTM && node->op_type() != GRU)) {
        return nullptr;
    }
    return dynamic_cast<const zun_nn_rnn_properties*>(node->properties());
}

// The node's two producers are the forward and the backward half of one
// bidirectional LSTM or GRU.
bool joins_bidirectional_halves(const zun_nn_node& node) {
    const zun_nn_node_list producers = node.parents(-1);
    if (producers.size() != 2) {
        return false;
    }
    const zun_nn_rnn_properties* forward = recurrent_record(producers[0]);
    const zun_nn_rnn_properties* backward = recurrent_record(producers[1]);
    return forward != nullptr && backward != nullptr && producers[0]->op_type() == producers[1]->op_type() &&
           forward->direction() == ZUN_NN_RNN_FORWARD && backward->direction() == ZUN_NN_RNN_REVERSE;
}

// The narrow types a concatenation keeps when its inputs and output all hold
// quantized data of that type.
constexpr zun_nn_data_type kNarrowConcatTypes[] = {ZUN_NN_INT8, ZUN_NN_INT16};

// Every input and the output of the node hold quantized data of one type of
// 8 or 16 bits, `type`: the concatenation copies their integers, each input
// brought onto the output's record first where the records differ (a
// requantization writes 8 or 16 bits). Retyped to 32 bits, an input that is
// a graph input would no longer hold the bytes the host hands over, and no
// layer of this pipeline requantizes onto 32 bits.
bool joins_one_narrow_type(const zun_nn_node& node, zun_nn_data_type& type) {
    const zun_nn_tensor* output = node.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    if (output == nullptr || !quantized(*output) ||
        std::find(std::begin(kNarrowConcatTypes), std::end(kNarrowConcatTypes), output->get_data_type()) ==
            std::end(kNarrowConcatTypes)) {
        return false;
    }
    for (int i = 0; i < node.port_count(ZUN_NN_PORT_INPUT); ++i) {
        const zun_nn_tensor* input = node.get_tensor(ZUN_NN_PORT_INPUT, i);
        if (input == nullptr || input->get_data_type() != output->get_data_type() || !quantized(*input)) {
            return false;
        }
    }
    type = output->get_data_type();
    return true;
}

void log_populating_error(const zun_nn_node& node) {
    zun_nn_logging::error("Error populating edge quant info: %s", node.name());
}

// "INT8, INT16 or INT32".
std::string type_names(const dt_list& types) {
    std::string text;
    for (size_t i = 0; i < types.size(); ++i) {
        text += i == 0 ? "" : i + 1 == types.size() ? " or " : ", ";
        text += zun_nn_refusal::data_type_name(types[i]);
    }
    return text;
}

// The readers of output `port` take none of the types the node writes. This
// pipeline runs for networks handed over with float data; the same network
// with its float inputs quantized compiles as fixed point, where unsigned
// graph data and narrow results are converted instead.
void refuse_output_types(const zun_nn_node& node, int port, const dt_list& produced, const dt_list& wanted) {
    const zun_nn_tensor* tensor = node.get_tensor(ZUN_NN_PORT_OUTPUT, port);
    const std::string output = tensor != nullptr ? tensor->name() : "at port " + std::to_string(port);
    zun_nn_refusal::log(node, "it writes " + type_names(produced) + " and output " + output + " is read as " +
                                  (wanted.empty() ? std::string("no type its readers share") : type_names(wanted)) +
                                  "; the float pipeline computes in INT8, INT16 and INT32 only: hand float inputs "
                                  "over quantized or make graph inputs and outputs signed");
}

// R_i := L_i ∩ A, plus INT32 when the op can produce it. 2 (logged) for a
// port left without any type.
int choose_output_types(const zun_nn_node& node, dt_list produced, const std::vector<dt_list>& wanted,
                        std::vector<dt_list>& chosen) {
    const zun_nn_op_type op = node.op_type();
    const bool wide = ixo_nn_helper::is_supported_output_dt(op, ZUN_NN_INT32);
    chosen.assign(wanted.size(), {});
    for (size_t i = 0; i < wanted.size(); ++i) {
        if (i == kLstmCellOutput && op == LSTM) {
            produced = {ZUN_NN_INT32};
        }
        zun_nn_compiler_quantizer_ixo::intersect(wanted[i], produced, chosen[i]);
        if (wide) {
            if (!contains(chosen[i], ZUN_NN_INT32)) {
                chosen[i].push_back(ZUN_NN_INT32);
            }
        } else if (chosen[i].empty()) {
            zun_nn_logging::error("Not supported due to op data type constraint!");
            refuse_output_types(node, static_cast<int>(i), produced, wanted[i]);
            return ZUN_NN_ERR_UNSUPPORTED;
        }
    }
    return ZUN_NN_SUCCESS;
}

}  // namespace

int zun_nn_compiler_quantizer_ixo::intersect(const dt_list& a, const dt_list& b, dt_list& out) {
    dt_list common;
    for (zun_nn_data_type type : kIntegerTypes) {
        if (contains(a, type) && contains(b, type)) {
            common.push_back(type);
        }
    }
    out = std::move(common);
    return ZUN_NN_SUCCESS;
}

int zun_nn_compiler_quantizer_ixo::generate_edge_quant_info(zun_nn_graph_base& graph) {
    zun_nn_node_list outputs;
    zun_nn_node_list inputs;
    ZUN_RETURN_IF_ERROR(graph.get_output_nodes(outputs) | graph.get_input_nodes(inputs));
    ZUN_RETURN_IF_ERROR(mark_graph_outputs(outputs));
    ZUN_RETURN_IF_ERROR(mark_graph_inputs(inputs));

    // Consumers before producers: each op sees what all its consumers accept.
    zun_nn_graph_traverser_reverse_dftop traverser(graph, ZUN_NN_TRAVERSE_OP);
    ZUN_RETURN_IF_ERROR(traverser.init());
    for (int n = 0; n < traverser.count(); ++n) {
        const zun_nn_node* node = traverser[n];
        if (node == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        ZUN_RETURN_IF_ERROR(populate_node_edges(graph, *node));
    }
    return ZUN_NN_SUCCESS;
}

// An output node accepts the type its tensor was quantized to, or any.
int zun_nn_compiler_quantizer_ixo::mark_graph_outputs(const zun_nn_node_list& outputs) {
    for (const zun_nn_node* output : outputs) {
        zun_nn_port_pair edge;
        ZUN_RETURN_IF_ERROR(ixo_nn_helper::get_edge(*output, edge, true, 0, 0));
        const zun_nn_tensor* tensor = edge.second->tensor();
        if (tensor == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        if (quantized(*tensor)) {
            edge_dt(edge).consumer_types = {tensor->get_data_type()};
        } else {
            zun_nn_logging::warn("Output quantization not defined!");
            edge_dt(edge).consumer_types = {std::begin(kIntegerTypes), std::end(kIntegerTypes)};
        }
    }
    return ZUN_NN_SUCCESS;
}

// An input node writes the type its tensor was quantized to.
int zun_nn_compiler_quantizer_ixo::mark_graph_inputs(const zun_nn_node_list& inputs) {
    for (const zun_nn_node* input : inputs) {
        for (int i = 0; i < input->port_count(ZUN_NN_PORT_OUTPUT); ++i) {
            ZUN_RETURN_IF_ERROR(for_each_consumer_edge(*input, i, [&](const zun_nn_port_pair& edge) {
                const zun_nn_tensor* tensor = edge.first->tensor();
                if (tensor == nullptr) {
                    return static_cast<int>(ZUN_NN_ERR_INVALID);
                }
                if (!quantized(*tensor)) {
                    zun_nn_logging::error("Input quantization not defined!");
                    return static_cast<int>(ZUN_NN_ERR_NOT_FOUND);
                }
                edge_dt(edge).producer_types = {tensor->get_data_type()};
                return static_cast<int>(ZUN_NN_SUCCESS);
            }));
        }
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_compiler_quantizer_ixo::populate_node_edges(const zun_nn_graph_base& graph, const zun_nn_node& node) {
    const zun_nn_op_type op = node.op_type();
    dt_list produced;
    dt_list accepted;
    int status =
        ixo_nn_helper::get_supported_dt(op, produced, false) | ixo_nn_helper::get_supported_dt(op, accepted, true);
    if (status != ZUN_NN_SUCCESS) {
        log_populating_error(node);
        zun_nn_refusal::log(node, "the float pipeline has no integer types for this op; a network holding fixed-point "
                                  "data and float inputs compiles here: hand its float inputs over quantized");
        return status;
    }
    zun_nn_data_type narrow = ZUN_NN_INT8;
    if (op == CONCAT && (graph.get_graph_source() == kRecurrentConcatSource || joins_bidirectional_halves(node) ||
                         joins_one_narrow_type(node, narrow))) {
        produced = accepted = {narrow, ZUN_NN_INT32};
    }
    std::vector<dt_list> wanted(static_cast<size_t>(std::max(node.port_count(ZUN_NN_PORT_OUTPUT), 0)));
    if (status == ZUN_NN_SUCCESS) {
        status = collect_consumer_types(node, wanted);
    }
    if (status != ZUN_NN_SUCCESS) {
        log_populating_error(node);
        return status;
    }
    std::vector<dt_list> chosen;
    ZUN_RETURN_IF_ERROR(choose_output_types(node, produced, wanted, chosen));
    status = write_node_edges(node, chosen, accepted);
    if (status != ZUN_NN_SUCCESS) {
        log_populating_error(node);
    }
    return status;
}

// L_i: what every consumer of output port i accepts.
int zun_nn_compiler_quantizer_ixo::collect_consumer_types(const zun_nn_node& node, std::vector<dt_list>& lists) {
    for (size_t i = 0; i < lists.size(); ++i) {
        bool first = true;
        ZUN_RETURN_IF_ERROR(for_each_consumer_edge(node, static_cast<int>(i), [&](const zun_nn_port_pair& edge) {
            const dt_list& accepted = edge_dt(edge).consumer_types;
            if (first) {
                lists[i] = accepted;
                first = false;
            } else {
                intersect(lists[i], accepted, lists[i]);
            }
            return static_cast<int>(ZUN_NN_SUCCESS);
        }));
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_compiler_quantizer_ixo::write_node_edges(const zun_nn_node& node, const std::vector<dt_list>& produced,
                                                    const dt_list& accepted) {
    for (size_t i = 0; i < produced.size(); ++i) {
        ZUN_RETURN_IF_ERROR(for_each_consumer_edge(node, static_cast<int>(i), [&](const zun_nn_port_pair& edge) {
            dt_list& types = edge_dt(edge).producer_types;
            if (!types.empty()) {
                return static_cast<int>(ZUN_NN_ERR_INVALID);
            }
            types = produced[i];
            return static_cast<int>(ZUN_NN_SUCCESS);
        }));
    }
    // A pass-through op reads on input i what it writes on output i; an input
    // without an output of its index, or one requantized onto another type
    // in front of the op, reads what the op accepts.
    const bool passable = ixo_nn_helper::is_passable(node.op_type()) && !retyped_in_front(node);
    for (int i = 0; i < node.port_count(ZUN_NN_PORT_INPUT); ++i) {
        const zun_nn_port* in = node.get_port(ZUN_NN_PORT_INPUT, i);
        const unsigned producers = in != nullptr ? in->pair_count() : 0;
        for (unsigned k = 0; k < producers; ++k) {
            zun_nn_port_pair edge;
            const int found = ixo_nn_helper::get_edge(node, edge, true, i, static_cast<int>(k));
            const zun_nn_node* producer = found == ZUN_NN_SUCCESS ? edge.first->owner() : nullptr;
            if (producer == nullptr) {
                return ZUN_NN_ERR_INVALID;
            }
            if (producer->type() == CONSTANT_NODE) {
                continue;
            }
            const bool same_index = passable && static_cast<size_t>(i) < produced.size();
            edge_dt(edge).consumer_types = same_index ? produced[static_cast<size_t>(i)] : accepted;
        }
    }
    return ZUN_NN_SUCCESS;
}

zun_nn_compiler_quantizer_ixo::dt_list zun_nn_compiler_quantizer_ixo::derive_producer_dt(const zun_nn_node& node) {
    const zun_nn_tensor* input = node.get_tensor(ZUN_NN_PORT_INPUT, 0);
    if (ixo_nn_helper::is_passable(node.op_type()) && input != nullptr) {
        return {input->get_data_type()};
    }
    const int outputs = std::max(node.port_count(ZUN_NN_PORT_OUTPUT), 0);
    // A port without consumers keeps the list of the port before it.
    std::vector<dt_list> allowed(static_cast<size_t>(outputs));
    dt_list carried;
    for (int i = 0; i < outputs; ++i) {
        bool first = true;
        bool untyped = false;
        const int status = for_each_consumer_edge(node, i, [&](const zun_nn_port_pair& edge) {
            if (!first && carried.empty()) {
                return static_cast<int>(ZUN_NN_SUCCESS);
            }
            const zun_nn_edge_dt& types = edge_dt(edge);
            if (types.producer_types.empty() || types.consumer_types.empty()) {
                untyped = true;
                return static_cast<int>(ZUN_NN_ERR_INVALID);
            }
            if (first) {
                carried = types.producer_types;
                first = false;
            }
            intersect(carried, types.consumer_types, carried);
            return static_cast<int>(ZUN_NN_SUCCESS);
        });
        if (untyped || status != ZUN_NN_SUCCESS) {
            return {};
        }
        allowed[static_cast<size_t>(i)] = carried;
    }

    dt_list types;
    for (int i = 0; i < outputs; ++i) {
        const zun_nn_tensor* tensor = node.get_tensor(ZUN_NN_PORT_OUTPUT, i);
        const dt_list& list = allowed[static_cast<size_t>(i)];
        if (tensor == nullptr) {
            types.push_back(ZUN_NN_DATA_TYPE_NOT_SET);
        } else if (list.empty()) {
            types.push_back(ZUN_NN_INT32);
        } else if (quantized(*tensor) && contains(list, tensor->get_data_type())) {
            types.push_back(tensor->get_data_type());
        } else {
            types.push_back(list.front());
        }
    }
    return types;
}

zun_nn_data_type zun_nn_compiler_quantizer_ixo::derive_consumer_dt(const zun_nn_port_pair& edge, zun_nn_data_type p) {
    const dt_list& accepted = edge_dt(edge).consumer_types;
    const zun_nn_tensor* source = edge.first != nullptr ? edge.first->tensor() : nullptr;
    if (accepted.empty() || source == nullptr) {
        return ZUN_NN_DATA_TYPE_NOT_SET;
    }
    if (contains(accepted, p)) {
        if (p != ZUN_NN_INT32 || !quantized(*source)) {
            return p;
        }
        return contains(accepted, source->get_data_type()) ? source->get_data_type() : ZUN_NN_INT32;
    }
    if (p != ZUN_NN_INT32) {
        return ZUN_NN_DATA_TYPE_NOT_SET;
    }
    // A 32-bit result narrows to the first type the consumer reads, trying
    // first the width the source's record was made for.
    const bool sixteen_first = source->quantization().type == ZUN_NN_QUANT_TF16;
    const zun_nn_data_type order[2] = {sixteen_first ? ZUN_NN_INT16 : ZUN_NN_INT8,
                                       sixteen_first ? ZUN_NN_INT8 : ZUN_NN_INT16};
    for (zun_nn_data_type type : order) {
        if (contains(accepted, type)) {
            return type;
        }
    }
    return ZUN_NN_DATA_TYPE_NOT_SET;
}
