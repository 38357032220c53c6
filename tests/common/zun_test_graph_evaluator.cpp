/*
 * Computes every tensor of a graph in one pass over its nodes in topological order. The public
 * forms differ only in which optional pointer they hand to evaluate_with(): none, the sides, the
 * reference or the nudge, at most one at a time. One books object is made before the walk and goes
 * to each node's ledger, which is how a node finds what earlier nodes stored. The first node that
 * fails ends the walk, so `out` then holds only what was recorded before it.
 */
#include "tests/common/zun_test_graph_evaluator.h"

#include "ir/zun_nn_graph.h"
#include "ir/zun_nn_graph_traverser_bftop.h"
#include "ir/zun_nn_node.h"
#include "tests/common/graph_evaluator/zun_test_copy_ledger.h"
#include "tests/common/graph_evaluator/zun_test_kernels.h"

// The walk of one evaluation over the graph: inputs, constants and outputs
// here, each operation by its kernel (graph_evaluator/zun_test_kernels*.cpp),
// what each result holds by the ledger (graph_evaluator/zun_test_copy_ledger)
// and the copy readings (graph_evaluator/zun_test_copy_readings).

std::string zun_test_graph_evaluator::evaluate(const zun_nn_graph& graph, const tensor_values& inputs,
                                               result& out) {
    return evaluate_with(graph, inputs, out, nullptr, nullptr);
}

std::string zun_test_graph_evaluator::evaluate_alone(const zun_nn_graph& graph, const tensor_values& inputs,
                                                     result& out, const result& reference) {
    return evaluate_with(graph, inputs, out, nullptr, &reference);
}

std::string zun_test_graph_evaluator::evaluate(const zun_nn_graph& graph, const tensor_values& inputs,
                                               result& out, const tensor_values& sides) {
    return evaluate_with(graph, inputs, out, &sides, nullptr);
}

std::string zun_test_graph_evaluator::evaluate_nudged(const zun_nn_graph& graph, const tensor_values& inputs,
                                                      result& out, const nudge& moved) {
    return evaluate_with(graph, inputs, out, nullptr, nullptr, &moved);
}

std::string zun_test_graph_evaluator::evaluate_with(const zun_nn_graph& graph, const tensor_values& inputs,
                                                    result& out, const tensor_values* sides,
                                                    const result* reference, const nudge* moved) {
    // Emptied before anything is read, so `out` must not be the same object as `reference`.
    out = result();
    zun_test_copy_ledger::books books{out, {}, {}, {}, sides, reference, moved, {}, {}, {}, {}};
    zun_nn_graph_traverser_bftop order(graph, ZUN_NN_TRAVERSE_OP | ZUN_NN_TRAVERSE_INPUT | ZUN_NN_TRAVERSE_OUTPUT |
                                                  ZUN_NN_TRAVERSE_CONSTANT | ZUN_NN_TRAVERSE_VARIABLE);
    if (order.init() != 0) {
        return "graph has no topological order";
    }
    for (zun_nn_node* node : order) {
        const zun_test_copy_ledger e(*node, books);
        if (node->type() == INPUT_NODE) {
            for (int i = 0; i < node->port_count(ZUN_NN_PORT_OUTPUT); ++i) {
                const zun_nn_tensor* t = e.out(i);
                auto given = t != nullptr ? inputs.find(t->name()) : inputs.end();
                // A missing tensor also ends up here: it makes `given` the end iterator, and the
                // first test stops before `t` is dereferenced. A 1x3x2x2 input needs exactly 12
                // values.
                if (given == inputs.end() || given->second.size() != t->num_elements()) {
                    return "input " + node->name() + ": no values of the right count given";
                }
                e.store(i, given->second);
            }
            continue;
        }
        if (node->type() == CONSTANT_NODE || node->type() == VARIABLE_NODE) {
            for (int i = 0; i < node->port_count(ZUN_NN_PORT_OUTPUT); ++i) {
                if (const zun_nn_tensor* t = e.out(i)) {
                    e.keep(*t, read(*t));
                }
            }
            continue;
        }
        if (node->type() == OUTPUT_NODE) {
            const zun_nn_tensor* t = e.in(0);
            const values* v = e.output_values(t);
            if (v == nullptr) {
                return "output " + node->name() + " takes no evaluated tensor";
            }
            // Keyed by the output node's name rather than the tensor's, so two outputs that read
            // one tensor each get their own entry.
            out.outputs[node->name()] = *v;
            out.output_tensor[node->name()] = t->name();
            out.output_step[node->name()] = carried_step(*node);
            continue;
        }
        // Any other kind of node is passed over without an error.
        if (node->type() != OP_NODE) {
            continue;
        }
        const zun_test::evaluation::zun_test_kernel fn = zun_test::evaluation::find_kernel(node->op_type());
        // The marker follows the node's name in the returned text ("node x: no evaluator for op
        // type 7"), so a caller has to search for it, not compare the beginning.
        if (fn == nullptr) {
            return "node " + node->name() + ": " + kNoEvaluator + " op type " + std::to_string(node->op_type());
        }
        const std::string failure = fn(e);
        if (!failure.empty()) {
            return "node " + node->name() + ": " + failure;
        }
    }
    return "";
}

// The result points into `views` and lasts only as long as that vector is unchanged. Unplaced
// copies are not passed over: for an interim view followed by an unplaced one, the second is
// returned.
const zun_test_graph_evaluator::view* zun_test_graph_evaluator::host_copy(const std::vector<view>& views) {
    for (const view& v : views) {
        if (!v.interim) return &v;
    }
    return nullptr;
}
