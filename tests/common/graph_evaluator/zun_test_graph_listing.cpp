/*
 * Builds a plain-text dump of a graph, one line per node in the traverser's order: name, numeric
 * op type, input tensors, an arrow, output tensors, then whatever the node's records say about
 * layout and activation. The entry point owns the string and passes it by reference to two helpers
 * that only append, so the order of the calls is the order of the text. Each optional piece starts
 * with its own space and is left out when it has nothing to tell.
 */
#include "tests/common/zun_test_graph_evaluator.h"

#include <string>
#include <vector>

#include "ir/zun_nn_properties.h"
#include "ir/nodes/properties/zun_nn_transpose_properties.h"
#include "ir/zun_nn_axis_properties.h"
#include "ir/zun_nn_graph.h"
#include "ir/zun_nn_graph_traverser_bftop.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_node_base.h"
#include "ir/zun_nn_postprocess_properties.h"
#include "tests/common/graph_evaluator/zun_test_copy_readings.h"

// The listing of a graph in the numeric check's failure reports.

namespace {

void list_tensors(std::string& text, const zun_nn_node& node, zun_nn_port_type type) {
    for (int i = 0; i < node.port_count(type); ++i) {
        const zun_nn_tensor* t = node.get_tensor(type, i);
        // A port without a tensor still prints, as "-[]", so the entries after it keep their port
        // positions; a tensor x of shape {1,8,8,3} prints as "x[1,8,8,3]".
        text += " " + (t != nullptr ? t->name() : std::string("-")) + "[";
        if (t != nullptr) {
            for (size_t d = 0; d < t->shape().size(); ++d) {
                text += (d > 0 ? "," : "") + std::to_string(t->shape()[d]);
            }
        }
        text += "]";
        // A storage order other than the shape's own is part of what the
        // tensor means.
        const std::vector<int32_t>& stored = t != nullptr ? t->storage().layout.order : std::vector<int32_t>();
        if (!stored.empty() && stored != zun_test_copy_readings::identity_dims(stored.size())) {
            text += "@";
            // The dimensions are run together without commas: a stored order of {0,3,1,2} gives
            // "@0312".
            for (int32_t d : stored) text += std::to_string(d);
        }
    }
}

// What decides how a node reads and writes its tensors' dimensions: its
// ports' annotations (logical dimension -> tensor dimension), a transpose's
// permutation and an axis record; and its fused activation.
void list_layout_records(std::string& text, const zun_nn_node& node) {
    const auto digits = [](const std::vector<int32_t>& order) {
        std::string d;
        for (int32_t v : order) d += (d.empty() ? "" : ",") + std::to_string(v);
        return d;
    };
    // The three record casts are independent tests, not alternatives, so a record that is of
    // several of these types prints each part. A null properties pointer fails every cast and
    // prints nothing.
    if (const auto* record = dynamic_cast<const zun_nn_transpose_properties*>(node.properties())) {
        text += " perm(" + digits(record->permute_order()) + ")";
    }
    if (const auto* record = dynamic_cast<const zun_nn_axis_properties*>(node.properties())) {
        text += " axis " + std::to_string(record->axis());
    }
    if (const auto* record = dynamic_cast<const zun_nn_postprocess_properties*>(node.properties())) {
        if (record->get_fused_activation() != ZUN_NN_ACT_NONE) {
            text += " act " + std::to_string(static_cast<int>(record->get_fused_activation()));
        }
    }
    const auto* base = dynamic_cast<const zun_nn_node_base*>(&node);
    if (base == nullptr) {
        return;
    }
    const std::vector<zun_nn_op_port>& ports = base->op_ports();
    const std::vector<zun_nn_shape_annotation>& annotations = base->shape_annotations();
    // Ports and annotations are matched by index, and the loop ends with the shorter list. An
    // order of {0,3,1,2} on input port 0 prints " in0(0,3,1,2)"; an empty order is skipped.
    for (size_t p = 0; p < ports.size() && p < annotations.size(); ++p) {
        if (!annotations[p].order.empty()) {
            text += std::string(ports[p].first == ZUN_NN_PORT_INPUT ? " in" : " out") +
                    std::to_string(ports[p].second) + "(" + digits(annotations[p].order) + ")";
        }
    }
}

} // namespace

std::string zun_test_graph_evaluator::listing(const zun_nn_graph& graph) {
    zun_nn_graph_traverser_bftop order(graph, ZUN_NN_TRAVERSE_OP | ZUN_NN_TRAVERSE_INPUT | ZUN_NN_TRAVERSE_OUTPUT);
    // The traversal is set up before the loop walks it; a failure comes back as text in place of
    // the listing, so the caller always gets something to print.
    if (order.init() != 0) {
        return "graph has no topological order\n";
    }
    std::string text;
    for (zun_nn_node* node : order) {
        text += node->name() + " op " + std::to_string(node->op_type()) + ":";
        list_tensors(text, *node, ZUN_NN_PORT_INPUT);
        text += " ->";
        list_tensors(text, *node, ZUN_NN_PORT_OUTPUT);
        list_layout_records(text, *node);
        text += "\n";
    }
    return text;
}
