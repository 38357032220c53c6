/*
 * Finds where a tree-shaped pattern fits a graph and remembers a focus node. match() lists
 * candidate roots for each root alternative; match_node() then walks from a candidate back through
 * its producers, testing each against the matching child pattern. Nodes that pass gather in one
 * sub-graph per candidate, which reaches the caller only if the whole pattern fits. Matching
 * neither sets nor reads the focus.
 */
#include "ir/zun_nn_graph_matcher.h"

#include "ir/zun_nn_port.h"
#include "ir/zun_nn_status.h"

namespace {

// Node list getters by node type; the op node type reads the op lists instead.
using list_getter = int (zun_nn_graph::*)(zun_nn_node_list&) const;
// Indexed by node type value, so entries must follow the enum's order; the null at OP_NODE sends
// candidates() to its operator branch.
constexpr list_getter kListOfType[] = {
    &zun_nn_graph::get_input_nodes,     // INPUT_NODE
    &zun_nn_graph::get_output_nodes,    // OUTPUT_NODE
    nullptr,                            // OP_NODE
    &zun_nn_graph::get_constant_nodes,  // CONSTANT_NODE
    &zun_nn_graph::get_variable_nodes,  // VARIABLE_NODE
};
constexpr uint32_t kNodeTypeCount = sizeof(kListOfType) / sizeof(kListOfType[0]);

bool accepts(int32_t wanted, int32_t actual) { return wanted == zun_nn_graph_pattern::ANY || wanted == actual; }

}  // namespace

zun_nn_graph_matcher::zun_nn_graph_matcher(const zun_nn_graph_base& graph) : mGraph(graph) {}

zun_nn_graph_matcher::~zun_nn_graph_matcher() = default;

void zun_nn_graph_matcher::candidates(int32_t node_type, int32_t op_type, zun_nn_node_list& out) const {
    const auto type = static_cast<uint32_t>(node_type);
    const list_getter getter = type < kNodeTypeCount ? kListOfType[type] : nullptr;
    if (getter != nullptr) {
        (mGraph.*getter)(out);
    } else if (node_type == OP_NODE) {
        mGraph.get_op_nodes(out, static_cast<zun_nn_op_type>(op_type));
    }
}

// Appends to `out` without clearing it; when a later alternative is out of range, matches from
// earlier ones stay there beside the error.
int zun_nn_graph_matcher::match(const zun_nn_graph_pattern& pattern, std::vector<zun_nn_sub_graph>& out) {
    for (const zun_nn_graph_pattern::alternative& alt : pattern.alternatives) {
        // Compared unsigned, so -1 is refused at the root.
        if (static_cast<uint32_t>(alt.second) >= static_cast<uint32_t>(ZUN_NN_OP_COUNT) ||
            static_cast<uint32_t>(alt.first) >= kNodeTypeCount) {
            return ZUN_NN_ERR_INVALID;
        }
        zun_nn_node_list list;
        candidates(alt.first, alt.second, list);
        ZUN_RETURN_IF_ERROR(match_nodes(pattern, out, list));
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_matcher::match_nodes(const zun_nn_graph_pattern& pattern, std::vector<zun_nn_sub_graph>& out,
                                      const zun_nn_node_list& candidates) {
    for (zun_nn_node* node : candidates) {
        // Fresh for each candidate, because a failed match can leave producers behind in it.
        zun_nn_sub_graph sub;
        if (match_node(pattern, node, sub)) {
            out.push_back(std::move(sub));
        }
    }
    return ZUN_NN_SUCCESS;
}

// Inputs are matched before the node is added, so producers precede their consumer and the root
// comes last: a pattern with inputs A and B yields A, B, root.
bool zun_nn_graph_matcher::match_node(const zun_nn_graph_pattern& pattern, zun_nn_node* node,
                                      zun_nn_sub_graph& sub) {
    if (node == nullptr || !match_node_type(pattern, node) || !match_node_inputs(pattern, node, sub)) {
        return false;
    }
    sub.add(node);
    return true;
}

bool zun_nn_graph_matcher::match_node_type(const zun_nn_graph_pattern& pattern, const zun_nn_node* node) const {
    if (node == nullptr) {
        return false;
    }
    for (const zun_nn_graph_pattern::alternative& alt : pattern.alternatives) {
        if (accepts(alt.first, node->type()) && accepts(alt.second, node->op_type())) {
            return true;
        }
    }
    return false;
}

// Null unless the input has exactly one producer port and that port feeds nothing else: an output
// shared by two consumers has pair count 2 and ends the match. The producer's other outputs are
// not checked.
zun_nn_node* zun_nn_graph_matcher::sole_producer(const zun_nn_node& node, int input_index) {
    const zun_nn_port* in = node.get_port(ZUN_NN_PORT_INPUT, input_index);
    if (in == nullptr || in->pair_count() != 1) {
        return nullptr;
    }
    const zun_nn_port* out = in->pair_port(0);
    if (out == nullptr || out->owner() == nullptr || out->pair_count() > 1) {
        return nullptr;
    }
    return out->owner();
}

// Pattern input i is tested against input port i, without trying other orders. Two pattern inputs
// check ports 0 and 1, so a third port on the node goes unnoticed.
bool zun_nn_graph_matcher::match_node_inputs(const zun_nn_graph_pattern& pattern, zun_nn_node* node,
                                             zun_nn_sub_graph& sub) {
    if (node == nullptr) {
        return pattern.inputs.empty();
    }
    for (size_t i = 0; i < pattern.inputs.size(); ++i) {
        zun_nn_node* producer = sole_producer(*node, static_cast<int>(i));
        if (producer == nullptr || !match_node(pattern.inputs[i], producer, sub)) {
            return false;
        }
    }
    return true;
}

void zun_nn_graph_matcher::focus(const zun_nn_node& node) {
    // A match can outlive its nodes (an earlier rewrite of the same pass
    // removed them): only a node the graph still holds is read.
    if (!mGraph.contains(&node)) {
        clear_focus();
        return;
    }
    mHasFocus = true;
    mFocusName = node.name();
    mFocusOp = node.op_type();
}

void zun_nn_graph_matcher::focus(const zun_nn_sub_graph& match) {
    const zun_nn_node* root = match.root();
    if (root != nullptr) {
        focus(*root);
    } else {
        clear_focus();
    }
}

// Resets name and operator along with the flag, so nothing of an earlier focus lingers.
void zun_nn_graph_matcher::clear_focus() {
    mHasFocus = false;
    mFocusName.clear();
    mFocusOp = UNKNOWN;
}
