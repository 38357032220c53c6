/*
 * Moves a transpose that follows a multi-input node to that node's inputs, so that it can meet and
 * cancel transposes already there. transform offers the multi-input nodes to is_optimizable, which
 * applies the test for the current level, and hands the accepted ones to upstream_transposes. That
 * step first puts a copy of the transpose behind every producer and only then drops the original,
 * because the copies are built from the original's permutation and output layout. The level 2 test
 * weighs the gain beforehand on detached dummy nodes. The graph pointer is shared through mGraph,
 * which is set only while transform runs; the editing methods return ZUN_NN_ERR_INVALID without
 * it.
 */
#include "transforms/generic/transpose/zun_nn_graph_transform_ixo_reduce_transpose_upstream.h"

#include <algorithm>
#include <string>

#include "ir/zun_nn_axis_properties.h"
#include "ir/zun_nn_factory.h"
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

// Accepts null, so callers can pass a list entry straight in without a check of their own.
bool is_transpose(const zun_nn_node* node) { return node != nullptr && node->op_type() == TRANSPOSE; }

// The node's first child, or null.
zun_nn_node* first_child(const zun_nn_node& node) {
    const zun_nn_node_list children = node.children(-1);
    return children.empty() ? nullptr : children.front();
}

// The shape of a transpose's output: out[k] = shape[perm[k]]; false when
// perm is not a permutation of the shape's rank.
bool permuted(const zun_nn_tensor_shape& shape, const std::vector<int32_t>& perm, zun_nn_tensor_shape& out) {
    // The length and permutation tests run before permute_shape, so a bad perm never reaches it.
    // Example: shape {2, 3, 4, 5} with perm {0, 2, 3, 1} gives {2, 4, 5, 3}.
    return perm.size() == shape.size() && zun_nn_movement_util::is_permutation(perm) &&
           helper::permute_shape(shape, perm, out) == ZUN_NN_SUCCESS;
}

}  // namespace

zun_nn_graph_transform_ixo_reduce_transpose_upstream::zun_nn_graph_transform_ixo_reduce_transpose_upstream(
    zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "split_transpose_upstream") {
    mInfo = "split transpose to parents of input concat/elemwise";
}

int zun_nn_graph_transform_ixo_reduce_transpose_upstream::set_opt_level(unsigned level) {
    // The value is not checked here. is_optimizable reads it afresh for each node, so it has to be
    // set before transform for the run to follow it.
    mOptLevel = level;
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_ixo_reduce_transpose_upstream::transform(zun_nn_graph_base& graph,
                                                                    zun_nn_graph_matcher& /*matcher*/,
                                                                    bool& changed) {
    changed = false;
    mGraph = &graph;
    const int status = zun_nn_reduction_util::rewrite_multi_input_nodes(
        graph, changed, [this](const zun_nn_node& node) { return is_optimizable(node); },
        [this](zun_nn_node& node, bool& flag) {
            // A failure is logged with its status and still returned, so the refusal message does
            // not turn it into a success. Copies inserted before the failure are reported through
            // flag.
            const int moved = upstream_transposes(node, flag);
            if (moved != ZUN_NN_SUCCESS) {
                zun_nn_refusal::log(node, "the transpose behind it cannot be moved to its inputs (status " +
                                              std::to_string(moved) + ")");
            }
            return moved;
        });
    // Cleared once the rewrite is over, so no pointer to the caller's graph outlives the call.
    mGraph = nullptr;
    return status;
}

bool zun_nn_graph_transform_ixo_reduce_transpose_upstream::is_optimizable(const zun_nn_node& node) const {
    return tutil::test_at_level(
        mOptLevel, [&] { return is_optimizable_lvl1(node); }, [&] { return is_optimizable_lvl2(node); });
}

bool zun_nn_graph_transform_ixo_reduce_transpose_upstream::has_single_transpose_child(const zun_nn_node& node) const {
    if (!tutil::is_multi_input_kind(node.op_type())) {
        return false;
    }
    const zun_nn_node_list children = node.children(-1);
    if (children.size() != 1 || !is_transpose(children.front())) {
        return false;
    }
    const zun_nn_node_list parents = node.parents(-1);
    // insert_input_transposes gives up when a producer reaches the node through more than one
    // connection, possibly after other inputs were already edited. Testing it here turns such
    // nodes away while the graph is still untouched.
    if (!std::all_of(parents.begin(), parents.end(),
                     [&](const zun_nn_node* parent) { return parent != nullptr && tutil::reads_once(*parent, node); })) {
        return false;
    }
    // Every input takes a copy of the transpose: one of another rank (an
    // operand broadcast from fewer dimensions) has no dimensions to permute.
    const std::vector<int32_t>* perm = tutil::permutation(*children.front());
    // Input ports without a tensor are passed over; a transpose without a readable permutation
    // fails at the first input that has one. Example: with a permutation of length 4, an input of
    // rank 1 rejects the node. The loop stands before the CONCAT return so that concatenations are
    // held to it too.
    for (int i = 0; i < node.port_count(ZUN_NN_PORT_INPUT); ++i) {
        const zun_nn_tensor* input = node.get_tensor(ZUN_NN_PORT_INPUT, i);
        if (input != nullptr && (perm == nullptr || static_cast<size_t>(input->rank()) != perm->size())) {
            return false;
        }
    }
    if (node.op_type() == CONCAT) {
        return true;
    }
    const zun_nn_tensor* a = node.get_tensor(ZUN_NN_PORT_INPUT, 0);
    const zun_nn_tensor* b = node.get_tensor(ZUN_NN_PORT_INPUT, 1);
    // The layout rule is asked about the transpose's output, not the node's own, because that
    // tensor becomes the node's output once rm_output_transpose has run.
    const zun_nn_tensor* out = children.front()->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    return a != nullptr && b != nullptr && out != nullptr && tutil::elementwise_layout_holds(*a, *b, *out);
}

bool zun_nn_graph_transform_ixo_reduce_transpose_upstream::is_optimizable_lvl1(const zun_nn_node& node) const {
    if (!has_single_transpose_child(node)) {
        return false;
    }
    const zun_nn_node_list parents = node.parents(-1);
    if (parents.empty() || parents.front() == nullptr) {
        return false;
    }
    // A constant passes however many consumers it has, since the copy is later inserted for this
    // node alone. A transpose parent may feed nothing else.
    return std::all_of(parents.begin(), parents.end(), [&](const zun_nn_node* parent) {
        return parent != nullptr &&
               (parent->type() == CONSTANT_NODE ||
                (parent->children(-1).size() <= 1 && is_transpose(parent) &&
                 helper::is_same_transpose(parents.front(), parent)));
    });
}

bool zun_nn_graph_transform_ixo_reduce_transpose_upstream::is_optimizable_lvl2(const zun_nn_node& node) const {
    if (!has_single_transpose_child(node)) {
        return false;
    }
    const zun_nn_node* transpose = first_child(node);
    const zun_nn_node_list parents = node.parents(-1);
    if (parents.empty()) {
        return false;
    }
    const size_t n = parents.size();
    // The gain test counts the parents whose transpose cancels against the rest. With n = 3 and
    // one cancelling, 1 + 2 >= 3 accepts; with n = 4 and one cancelling, 3 >= 4 fails, and the
    // node passes only if all four parents are transposes. A single parent always passes this
    // test, as 1 >= 1.
    size_t cancelling = 0;
    size_t transposes = 0;
    for (const zun_nn_node* parent : parents) {
        // Stricter than level 1: a constant shared with another consumer rejects the node here as
        // well.
        if (parent == nullptr || parent->children(-1).size() > 1) {
            return false;
        }
        if (!is_transpose(parent)) {
            continue;
        }
        // A parent transpose that cannot be composed with the one below rejects the whole node,
        // rather than just counting as not cancelling.
        const tutil::detached_node dummy = create_dummy_transpose(*parent, *transpose);
        if (dummy == nullptr) {
            return false;
        }
        // Example: a parent with {0, 2, 3, 1} followed by {0, 3, 1, 2} composes to {0, 1, 2, 3},
        // which leaves every dimension in place.
        if (helper::is_removable_transpose(*dummy) || helper::is_nop_transpose(*dummy)) {
            ++cancelling;
        }
        ++transposes;
    }
    // 1 + c >= n - c, in unsigned terms.
    return 1 + 2 * cancelling >= n || transposes == n;
}

int zun_nn_graph_transform_ixo_reduce_transpose_upstream::upstream_transposes(zun_nn_node& node, bool& changed) {
    // Both steps reset their flag on entry, so each result is merged into changed right after its
    // call. A failed insertion still reports the copies it made, and the transpose then stays.
    bool flag = false;
    int status = insert_input_transposes(node, flag);
    changed = changed || flag;
    if (status == ZUN_NN_SUCCESS) {
        status |= rm_output_transpose(node, flag);
        changed = changed || flag;
    }
    return status;
}

//   P -> N -> T   becomes   P -> copy of T -> N -> T   (rm_output_transpose then drops T)
int zun_nn_graph_transform_ixo_reduce_transpose_upstream::insert_input_transposes(zun_nn_node& node, bool& changed) {
    changed = false;
    const zun_nn_node* transpose = first_child(node);
    const std::vector<int32_t>* found = transpose != nullptr ? tutil::permutation(*transpose) : nullptr;
    const zun_nn_tensor* t_out = transpose != nullptr ? transpose->get_tensor(ZUN_NN_PORT_OUTPUT, 0) : nullptr;
    if (found == nullptr || t_out == nullptr || mGraph == nullptr || !zun_nn_movement_util::is_permutation(*found)) {
        return ZUN_NN_ERR_INVALID;
    }
    // A reference into the transpose's own record, not a copy, so that node must stay alive until
    // this method has finished.
    const std::vector<int32_t>& perm = *found;
    int status = ZUN_NN_SUCCESS;
    for (zun_nn_node* parent : node.parents(-1)) {
        if (parent == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        zun_nn_port_index_pairs pairs;
        status |= mGraph->connected_ports(*parent, node, pairs);
        if (pairs.size() != 1) {
            return ZUN_NN_ERR_UNSUPPORTED;
        }
        zun_nn_data_layout layout = t_out->storage().layout;
        if (node.op_type() == CONCAT) {
            const zun_nn_tensor* produced = parent->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
            if (produced == nullptr) {
                return ZUN_NN_ERR_INVALID;
            }
            // For a concatenation, a blocked layout cannot simply be taken over from the joined
            // output: each copy of a rank 4 tensor gets its block from dimension 1 of its own
            // producer. A block of 0 is left at 0.
            if (produced->shape().size() == 4 && layout.channel_block != 0) {
                layout.channel_block = produced->shape()[1];
            }
        }
        const int inserted = insert_transpose_after(*parent, perm, static_cast<int>(pairs.front().first),
                                                    parent->name() + "_transposed", layout, &node);
        // A failed insertion does not end the loop; the remaining inputs are still handled. The
        // combined status then keeps upstream_transposes from removing the transpose.
        status |= inserted;
        changed = changed || inserted == ZUN_NN_SUCCESS;
    }
    if (node.op_type() != CONCAT) {
        return status;
    }
    auto* axis = dynamic_cast<zun_nn_axis_properties*>(node.properties());
    if (axis == nullptr || perm.empty()) {
        return ZUN_NN_ERR_INVALID;
    }
    // The inputs are now permuted, so the axis must follow its dimension to the new position.
    // Example: axis 1 with perm {0, 2, 3, 1} becomes 3, because the output's dimension 3 is the
    // input's dimension 1.
    const auto at = std::find(perm.begin(), perm.end(), axis->axis());
    if (at == perm.end()) {
        return ZUN_NN_ERR_INVALID;
    }
    axis->axis() = static_cast<int32_t>(at - perm.begin());
    return status;
}

int zun_nn_graph_transform_ixo_reduce_transpose_upstream::rm_output_transpose(zun_nn_node& node, bool& changed) {
    changed = false;
    zun_nn_node* transpose = first_child(node);
    zun_nn_tensor* t_out = transpose != nullptr ? transpose->get_tensor(ZUN_NN_PORT_OUTPUT, 0) : nullptr;
    zun_nn_port* out = node.get_port(ZUN_NN_PORT_OUTPUT, 0);
    if (t_out == nullptr || out == nullptr || mGraph == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // The node takes over the tensor with the permuted shape and layout before the transpose is
    // cut out. The removal is attempted whatever this returns, and changed depends on the removal
    // alone.
    int status = out->set_tensor(t_out);
    const int removed = zun_nn_transform_helper::bypass_and_remove(*mGraph, *transpose);
    changed = removed == ZUN_NN_SUCCESS;
    return status | removed;
}

int zun_nn_graph_transform_ixo_reduce_transpose_upstream::insert_transpose_after(zun_nn_node& producer,
                                                                                 const zun_nn_tensor_shape& perm,
                                                                                 int output, const std::string& name,
                                                                                 const zun_nn_data_layout& layout,
                                                                                 zun_nn_node* only_for) {
    const zun_nn_tensor* produced = producer.get_tensor(ZUN_NN_PORT_OUTPUT, output);
    zun_nn_tensor_shape shape;
    if (produced == nullptr || mGraph == nullptr || !permuted(produced->shape(), perm, shape)) {
        return ZUN_NN_ERR_INVALID;
    }
    zun_nn_node* made = nullptr;
    ZUN_RETURN_IF_ERROR(tutil::add_transpose(*mGraph, name, std::nullopt, perm, *produced, shape, layout, made));
    // Created only after add_transpose has succeeded, so there is a node for it to hold.
    zun_nn_generated_node_guard guard(*mGraph, made);
    const zun_nn_node_list consumers = only_for != nullptr ? zun_nn_node_list{only_for} : producer.children(output);
    const int status = helper::inject_node_after(*mGraph, producer, consumers, *made, 0, 0);
    // Decided by the actual wiring rather than by status: a node that gained a consumer is kept
    // even if the injection reported a failure.
    if (!made->children(-1).empty()) {
        guard.keep();
    }
    return status;
}

tutil::detached_node zun_nn_graph_transform_ixo_reduce_transpose_upstream::create_dummy_transpose(
    const zun_nn_node& parent, const zun_nn_node& transpose) const {
    const std::vector<int32_t>* t_perm = tutil::permutation(transpose);
    const std::vector<int32_t>* p_perm = tutil::permutation(parent);
    const zun_nn_tensor* t_out = transpose.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    zun_nn_tensor* p_out = parent.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    std::vector<int32_t> composed;
    if (t_perm == nullptr || p_perm == nullptr || t_out == nullptr || p_out == nullptr ||
        compute_perm(*p_perm, *t_perm, composed) != ZUN_NN_SUCCESS) {
        return nullptr;
    }
    tutil::detached_node dummy = tutil::dummy_transpose(factory(), parent.name() + "_dummy", composed);
    zun_nn_tensor_shape shape;
    if (dummy == nullptr || p_out->shape().size() != composed.size() || !permuted(p_out->shape(), *p_perm, shape)) {
        return nullptr;
    }
    // The dummy borrows the parent's real output tensor, while its output below is a new tensor
    // made just for the comparison.
    if (dummy->get_port(ZUN_NN_PORT_INPUT, 0)->set_tensor(p_out) != ZUN_NN_SUCCESS) {
        return nullptr;
    }
    zun_nn_tensor* made =
        factory().create_tensor(parent.name() + "_transposed", p_out->get_data_type(), shape, p_out->quantization());
    if (made == nullptr) {
        return nullptr;
    }
    made->storage().layout.order = t_out->storage().layout.order;
    made->storage().layout.channel_block = t_out->storage().layout.channel_block;
    if (dummy->get_port(ZUN_NN_PORT_OUTPUT, 0)->set_tensor(made) != ZUN_NN_SUCCESS) {
        // No port has taken the tensor at this point, so it has to be destroyed by hand.
        made->destroy_and_delete();
        return nullptr;
    }
    return dummy;
}

int zun_nn_graph_transform_ixo_reduce_transpose_upstream::compute_perm(const std::vector<int32_t>& first,
                                                                       const std::vector<int32_t>& second,
                                                                       std::vector<int32_t>& out) const {
    // The order of the arguments matters: first belongs to the transpose nearer the inputs, second
    // to the one that reads its result.
    return tutil::compose(first, second, out);
}

int zun_nn_graph_transform_ixo_reduce_transpose_upstream::calculate_axis(zun_nn_tensor_shape& list, int value) {
    const auto at = std::find(list.begin(), list.end(), value);
    return at == list.end() ? -1 : static_cast<int>(at - list.begin());
}
