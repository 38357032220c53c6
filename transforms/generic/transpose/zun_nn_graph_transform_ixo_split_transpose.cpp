/*
 * Replaces a transpose that has several consumers with one copy per consumer, so that each copy
 * faces a single reader. transform collects the candidates, is_optimizable weighs each one by
 * composing it with its transpose consumers on a detached dummy node, and split_transpose inserts
 * the copies and then removes the original. These steps share the graph through mGraph, which is
 * set only while transform runs its loop, so the splitting methods rely on being called from
 * there. Permutation arithmetic and node creation come from zun_nn_transpose_reduction_util.
 */
#include "transforms/generic/transpose/zun_nn_graph_transform_ixo_split_transpose.h"

#include <string>

#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_refusal.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "transforms/generic/movement/zun_nn_movement_util.h"
#include "transforms/generic/zun_nn_generated_node_guard.h"
#include "transforms/generic/zun_nn_reduction_util.h"
#include "transforms/generic/zun_nn_transform_helper.h"

namespace {

using tutil = zun_nn_transpose_reduction_util;
using helper = zun_nn_transform_helper;

// A shallow copy of the tensor set on the port; false when there is none or
// the port refuses it (the copy is then deleted).
bool hold_copy(zun_nn_port& port, const zun_nn_tensor& tensor) {
    zun_nn_tensor* copy = tensor.clone(true);
    if (copy == nullptr) {
        return false;
    }
    // Ownership passes to the port only on success, so a refused copy has to be deleted here or it
    // would leak.
    if (port.set_tensor(copy) != ZUN_NN_SUCCESS) {
        copy->destroy_and_delete();
        return false;
    }
    return true;
}

// The input port through which `child` reads `transpose`: 2 unless there is
// exactly one.
int single_connection(const zun_nn_graph& graph, const zun_nn_node& transpose, const zun_nn_node& child,
                      int& input) {
    // Each pair ends in an input port of the child, so two pairs mean two reads, which a single
    // index could not describe.
    zun_nn_port_index_pairs pairs;
    const int status = graph.connected_ports(transpose, child, pairs);
    if (status != ZUN_NN_SUCCESS || pairs.size() != 1) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    input = static_cast<int>(pairs.front().second);
    return ZUN_NN_SUCCESS;
}

}  // namespace

zun_nn_graph_transform_ixo_split_transpose::zun_nn_graph_transform_ixo_split_transpose(zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "split_transpose") {
    mInfo = "split transpose to child branches";
}

int zun_nn_graph_transform_ixo_split_transpose::transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& /*matcher*/,
                                                          bool& changed) {
    changed = false;
    zun_nn_node_list transposes;
    ZUN_RETURN_IF_ERROR(graph.get_op_nodes(transposes, TRANSPOSE));
    // A split is meant to let transposes cancel against each other, so a lone transpose has
    // nothing to gain.
    if (transposes.size() < 2) {
        return ZUN_NN_SUCCESS;
    }
    // The candidates are fixed before the first edit, so the copies that a split adds are not
    // visited in the same run.
    zun_nn_node_list shared;
    for (zun_nn_node* transpose : transposes) {
        if (transpose == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        if (transpose->children(-1).size() >= 2) {
            shared.push_back(transpose);
        }
    }
    mGraph = &graph;
    int status = ZUN_NN_SUCCESS;
    for (zun_nn_node* transpose : shared) {
        // Eligibility is asked right before each split and not while collecting, so it sees the
        // graph as the earlier splits left it.
        if (is_optimizable(*transpose)) {
            status = split_transpose(*transpose, changed);
            if (status != ZUN_NN_SUCCESS) {
                zun_nn_refusal::log(*transpose, "it cannot be copied into each of its consumers (status " +
                                                    std::to_string(status) + ")");
            }
        }
    }
    // Clearing the pointer keeps a later direct call from working on an old graph, since
    // insert_transpose refuses a null mGraph.
    mGraph = nullptr;
    return status;
}

bool zun_nn_graph_transform_ixo_split_transpose::is_optimizable(const zun_nn_node& transpose) const {
    int others = 0;
    // Starting at 1 lets a tie favour the split: one cancelling and one other consumer give 2 > 1,
    // while one cancelling and two others give 2 > 2 and are refused. A transpose consumer that
    // does not cancel counts on neither side.
    int cancelling = 1;
    for (const zun_nn_node* child : transpose.children(-1)) {
        // A consumer reading T on two ports cannot be given one copy.
        if (!tutil::reads_once(transpose, *child)) {
            return false;
        }
        if (child->op_type() != TRANSPOSE) {
            ++others;
            continue;
        }
        // A transpose consumer that is itself shared rules out the whole split, not just its own
        // vote.
        if (child->children(-1).size() > 1) {
            return false;
        }
        // The dummy joins no graph and is released at the end of each round, so asking the
        // question leaves the graph untouched.
        const tutil::detached_node dummy = create_dummy_transpose(transpose, *child);
        if (dummy == nullptr) {
            return false;
        }
        if (helper::is_removable_transpose(*dummy) || helper::is_nop_transpose(*dummy)) {
            ++cancelling;
        }
    }
    return cancelling > others;
}

// Models T followed by the child as one node, so the helper's tests can judge the combined effect
// of the pair. With T {0,2,3,1} and child {0,3,1,2} the composed order is {0,1,2,3}, which moves
// nothing.
tutil::detached_node zun_nn_graph_transform_ixo_split_transpose::create_dummy_transpose(
    const zun_nn_node& transpose, const zun_nn_node& child) const {
    const zun_nn_tensor* in = transpose.get_tensor(ZUN_NN_PORT_INPUT, 0);
    const zun_nn_tensor* out = child.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    const std::vector<int32_t>* first = tutil::permutation(transpose);
    const std::vector<int32_t>* second = tutil::permutation(child);
    std::vector<int32_t> composed;
    // compute_perm has to stay last in this condition, because it dereferences both permutation
    // pointers.
    if (in == nullptr || out == nullptr || first == nullptr || second == nullptr ||
        compute_perm(*first, *second, composed) != ZUN_NN_SUCCESS) {
        return nullptr;
    }
    tutil::detached_node dummy = tutil::dummy_transpose(factory(), transpose.name() + "_dummy", composed);
    // dummy_transpose has already made sure that both ports exist, so they are dereferenced
    // without a test. An early return frees the dummy together with any tensor it already holds.
    if (dummy == nullptr || !hold_copy(*dummy->get_port(ZUN_NN_PORT_OUTPUT, 0), *out) ||
        !hold_copy(*dummy->get_port(ZUN_NN_PORT_INPUT, 0), *in)) {
        return nullptr;
    }
    return dummy;
}

int zun_nn_graph_transform_ixo_split_transpose::split_transpose(zun_nn_node& transpose, bool& changed) {
    // The copies must be in place before T is cut out, because T's tensor and record describe them
    // and its edges show where they belong.
    ZUN_RETURN_IF_ERROR(insert_transpose(transpose));
    const int status = zun_nn_transform_helper::bypass_and_remove(*mGraph, transpose);
    // Set even when the removal fails, since the copies are already in the graph by then.
    changed = true;
    return status;
}

int zun_nn_graph_transform_ixo_split_transpose::insert_transpose(zun_nn_node& transpose) {
    const std::vector<int32_t>* perm = tutil::permutation(transpose);
    const zun_nn_port* port = transpose.get_port(ZUN_NN_PORT_OUTPUT, 0);
    const zun_nn_tensor* out = port != nullptr ? port->tensor() : nullptr;
    // out is null whenever port is null, so testing it first protects the port->pair_count() call.
    if (transpose.op_type() != TRANSPOSE || perm == nullptr || out == nullptr || port->pair_count() <= 1 ||
        mGraph == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // Layout and shape are taken by value before any edge changes. perm still points into T's
    // record, which is valid because T is removed only after this method returns.
    const zun_nn_data_layout layout = out->storage().layout;
    const zun_nn_tensor_shape shape = out->shape();
    if (!zun_nn_movement_util::is_permutation(*perm) || perm->size() != shape.size()) {
        return ZUN_NN_ERR_INVALID;
    }
    // Every consumer is checked before the first copy goes in: a consumer
    // reading T twice cannot be given one copy, and T would have to stay
    // behind the copies made so far.
    const zun_nn_node_list children = transpose.children(-1);
    std::vector<int> inputs;
    for (const zun_nn_node* child : children) {
        int input = 0;
        ZUN_RETURN_IF_ERROR(single_connection(*mGraph, transpose, *child, input));
        inputs.push_back(input);
    }
    // children and inputs are parallel lists taken before the edits; walking T's live consumers
    // here would meet the copies just inserted. A transpose "t" read by "c" yields the name
    // "t_split_c".
    for (size_t i = 0; i < children.size(); ++i) {
        zun_nn_node& child = *children[i];
        const std::string name = transpose.name() + "_split_" + child.name();
        if (insert_transpose_before(*mGraph, child, *perm, inputs[i], name, layout, shape) != ZUN_NN_SUCCESS) {
            return ZUN_NN_ERR_INVALID;
        }
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_ixo_split_transpose::insert_transpose_before(zun_nn_graph& graph, zun_nn_node& child,
                                                                        const std::vector<int32_t>& perm, int input,
                                                                        const std::string& name,
                                                                        const zun_nn_data_layout& layout,
                                                                        const zun_nn_tensor_shape& shape) {
    const zun_nn_tensor* read = child.get_tensor(ZUN_NN_PORT_INPUT, input);
    const zun_nn_node_list producers = child.parents(input);
    if (perm.size() != shape.size() || read == nullptr || producers.size() != 1) {
        return ZUN_NN_ERR_INVALID;
    }
    zun_nn_node* made = nullptr;
    ZUN_RETURN_IF_ERROR(tutil::add_transpose(graph, name, producers.front()->id(), perm, *read, shape, layout, made));
    // add_transpose has released its own guard by now, so this one covers the node until it is
    // wired in.
    zun_nn_generated_node_guard guard(graph, made);
    const int status = helper::inject_node_before(graph, child, producers, *made, 0, 0);
    // The node's fate depends on whether it gained a consumer, not on the status: once something
    // reads it, removing it would cut that reader off from its input.
    if (!made->children(-1).empty()) {
        guard.keep();
    }
    return status;
}

int zun_nn_graph_transform_ixo_split_transpose::compute_perm(const std::vector<int32_t>& first,
                                                             const std::vector<int32_t>& second,
                                                             std::vector<int32_t>& out) const {
    // The arguments go in data-flow order, T first and its consumer second, because swapping them
    // generally gives another permutation.
    return tutil::compose(first, second, out);
}
