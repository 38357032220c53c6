/*
 * Replaces equal transposes on the inputs of a concatenation or element-wise node by one transpose
 * on its output. transform gives zun_nn_reduction_util::rewrite_multi_input_nodes two callbacks:
 * is_optimizable, which tests a node and collects its input transposes in mTransposes, and
 * reduce_transposes, which consumes that list. The two share state, so a rewrite must follow the
 * successful test of the same node, before another node is tested. The rewrite inserts the output
 * transpose first and removes the input transposes afterwards, since the insertion reads its
 * permutation and layout from one of them.
 */
#include "transforms/generic/transpose/zun_nn_graph_transform_ixo_reduce_transpose_downstream.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "ir/zun_nn_axis_properties.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "transforms/generic/movement/zun_nn_movement_util.h"
#include "transforms/generic/transpose/zun_nn_transpose_reduction_util.h"
#include "transforms/generic/zun_nn_reduction_util.h"
#include "transforms/generic/zun_nn_transform_helper.h"

namespace {

using tutil = zun_nn_transpose_reduction_util;
using helper = zun_nn_transform_helper;

// The kinds level 2 accepts. Level 1 does not use this table but asks tutil::is_multi_input_kind.
constexpr std::array<zun_nn_op_type, 5> kLevel2Ops = {
    ELEMENTWISE_ADD, ELEMENTWISE_SUB, ELEMENTWISE_MUL, ELEMENTWISE_DIV, CONCAT,
};

template <size_t N>
bool one_of(const std::array<zun_nn_op_type, N>& ops, zun_nn_op_type op) {
    return std::find(ops.begin(), ops.end(), op) != ops.end();
}

bool is_transpose(const zun_nn_node* node) { return node != nullptr && node->op_type() == TRANSPOSE; }

zun_nn_tensor* input_tensor(const zun_nn_node& node, int i) { return node.get_tensor(ZUN_NN_PORT_INPUT, i); }

// The single parent on input `i`, when it is a TRANSPOSE.
const zun_nn_node* transpose_on(const zun_nn_node& node, int i) {
    // An input without a parent, or with several, gives null just like one whose parent is another
    // kind of node.
    const zun_nn_node_list parents = node.parents(i);
    return parents.size() == 1 && is_transpose(parents.front()) ? parents.front() : nullptr;
}

// Level 1, step 2: an element-wise node keeps its layout rule once its
// inputs lose their transposes.
bool elementwise_inputs_fit(const zun_nn_node& node) {
    const zun_nn_tensor* a = input_tensor(node, 0);
    const zun_nn_tensor* b = input_tensor(node, 1);
    const zun_nn_tensor* out = node.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    if (a == nullptr || b == nullptr || out == nullptr) {
        return false;
    }
    const zun_nn_node* ta = transpose_on(node, 0);
    const zun_nn_node* tb = transpose_on(node, 1);
    // When both inputs are transposed, the node will later read the tensors in front of the
    // transposes, so the rule is tested on those and their layouts must agree. With one transposed
    // input or none, the node's present inputs are tested.
    if (ta != nullptr && tb != nullptr) {
        a = input_tensor(*ta, 0);
        b = input_tensor(*tb, 0);
        if (a == nullptr || b == nullptr || a->storage().layout != b->storage().layout) {
            return false;
        }
    }
    return tutil::elementwise_layout_holds(*a, *b, *out);
}

// out[perm[i]] = shape[i]; false when the lengths differ or perm is not a
// permutation.
bool read_back(const std::vector<int32_t>& perm, const zun_nn_tensor_shape& shape, zun_nn_tensor_shape& out) {
    // The entries of perm are used as indices into `out` below, so a repeated or out-of-range
    // entry must be refused first. `out` is untouched on refusal.
    if (perm.size() != shape.size() || !zun_nn_movement_util::is_permutation(perm)) {
        return false;
    }
    // With perm {0, 2, 3, 1} and shape {1, 8, 8, 3}, the loop sets out[0] = 1, out[2] = 8, out[3]
    // = 8 and out[1] = 3, giving {1, 3, 8, 8}, the shape before the transpose.
    out.assign(shape.size(), 0);
    for (size_t i = 0; i < perm.size(); ++i) {
        out[static_cast<size_t>(perm[i])] = shape[i];
    }
    return true;
}

}  // namespace

zun_nn_graph_transform_ixo_reduce_transpose_downstream::zun_nn_graph_transform_ixo_reduce_transpose_downstream(
    zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "transpose_reduced_input_2_output") {
    mInfo = "remove same input transpose ops in elementwise/concat and insert transpose at output";
}

int zun_nn_graph_transform_ixo_reduce_transpose_downstream::set_opt_level(unsigned level) {
    mOptLevel = level;
    return ZUN_NN_SUCCESS;
}

// The optimization level survives a reset, so a level set before transform stays in force for the
// whole run.
int zun_nn_graph_transform_ixo_reduce_transpose_downstream::reset() {
    mGraph = nullptr;
    mInputIdx.clear();
    mTransposes.clear();
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_ixo_reduce_transpose_downstream::transform(zun_nn_graph_base& graph,
                                                                      zun_nn_graph_matcher& /*matcher*/,
                                                                      bool& changed) {
    changed = false;
    // Cleared before and after the walk: the eligibility tests append to the lists, and the node
    // pointers in them have no meaning for another graph.
    reset();
    mGraph = &graph;
    const int status = zun_nn_reduction_util::rewrite_multi_input_nodes(
        graph, changed, [this](const zun_nn_node& node) { return is_optimizable(node); },
        [this](zun_nn_node& node, bool& flag) { return reduce_transposes(node, flag); });
    reset();
    return status;
}

// Lets a test refuse and clean up in one return. Transposes left over from a refused node would
// otherwise be appended to by the next test and then removed along with that node's own.
bool zun_nn_graph_transform_ixo_reduce_transpose_downstream::refuse() {
    mInputIdx.clear();
    mTransposes.clear();
    return false;
}

bool zun_nn_graph_transform_ixo_reduce_transpose_downstream::is_optimizable(const zun_nn_node& node) {
    return tutil::test_at_level(
        mOptLevel, [&] { return is_optimizable_lvl1(node); }, [&] { return is_optimizable_lvl2(node); });
}

bool zun_nn_graph_transform_ixo_reduce_transpose_downstream::is_optimizable_lvl1(const zun_nn_node& node) {
    if (!tutil::is_multi_input_kind(node.op_type())) {
        return false;
    }
    // These early refusals can return plain false because no transpose has been collected yet.
    if (node.op_type() != CONCAT && !elementwise_inputs_fit(node)) {
        return false;
    }
    const zun_nn_node_list parents = node.parents(-1);
    // Each required input needs a parent node. An input without one has no transpose to drop, and
    // the node would then mix the two dimension orders.
    if (static_cast<int>(parents.size()) != tutil::required_inputs(node)) {
        return false;
    }
    for (zun_nn_node* parent : parents) {
        // A transpose with another consumer must stay, because that consumer still needs the
        // permuted data.
        if (!is_transpose(parent) || parent->children(-1).size() > 1) {
            return refuse();
        }
        mTransposes.push_back(parent);
    }
    // When the transposes differ, refuse() empties the list and supplies the false result.
    return helper::is_same_transpose(mTransposes) || refuse();
}

bool zun_nn_graph_transform_ixo_reduce_transpose_downstream::is_optimizable_lvl2(const zun_nn_node& node) {
    if (!one_of(kLevel2Ops, node.op_type())) {
        return false;
    }
    if (!mInputIdx.empty()) {
        mInputIdx.clear();
        zun_nn_logging::warn(std::string("clear input_idx since it is not empty"));
    }
    const zun_nn_node_list parents = node.parents(-1);
    if (static_cast<int>(parents.size()) != tutil::required_inputs(node)) {
        return refuse();
    }
    // Starting at 1 matches the single transpose the rewrite adds. Two transposed inputs give 1 <
    // 2 and pass, while one gives 1 < 1 and is refused, as nothing would be saved.
    size_t count = 1;
    for (size_t i = 0; i < parents.size(); ++i) {
        zun_nn_node* parent = parents[i];
        if (parent == nullptr || (is_transpose(parent) && parent->children(-1).size() > 1)) {
            return refuse();
        }
        if (is_transpose(parent)) {
            mTransposes.push_back(parent);
        } else {
            mInputIdx.push_back(static_cast<int>(i));
            ++count;
        }
    }
    // The last condition is the strict one: three transposed inputs and one plain input give count
    // 2 < 3, yet the recorded plain input still causes a refusal.
    const bool accepted = helper::is_same_transpose(mTransposes) && count < mTransposes.size() && mInputIdx.empty();
    return accepted || refuse();
}

int zun_nn_graph_transform_ixo_reduce_transpose_downstream::insert_transposes(zun_nn_node& node, bool& changed) {
    changed = false;
    // One output transpose is enough, so the search stops at the first transposed parent. Which
    // one it is does not matter after a successful test, since that test required the parents to
    // be the same transpose.
    for (zun_nn_node* parent : node.parents(-1)) {
        if (is_transpose(parent)) {
            ZUN_RETURN_IF_ERROR(insert_output_transpose(node, *parent));
            changed = true;
            return ZUN_NN_SUCCESS;
        }
    }
    return ZUN_NN_ERR_INVALID;
}

//   x -> T -> N -> consumers   becomes   x -> N -> T' -> consumers
int zun_nn_graph_transform_ixo_reduce_transpose_downstream::insert_output_transpose(zun_nn_node& node,
                                                                                   zun_nn_node& transpose) {
    const std::vector<int32_t>* perm = tutil::permutation(transpose);
    const zun_nn_tensor* in = transpose.get_tensor(ZUN_NN_PORT_INPUT, 0);
    // Everything that can be refused is checked before the graph is edited, so an error from these
    // checks leaves the node and its inputs as they were.
    if (perm == nullptr || in == nullptr || mGraph == nullptr || perm->size() != in->shape().size() ||
        !zun_nn_movement_util::is_permutation(*perm)) {
        return ZUN_NN_ERR_INVALID;
    }
    // Once the input transposes are gone the node computes in the order of the data in front of
    // them, so its new output tensor takes that layout.
    const zun_nn_data_layout layout = in->storage().layout;
    // The output read back, not the first parent's input: an element-wise
    // operand may be the smaller one, broadcast to the output.
    const zun_nn_tensor* out = node.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    zun_nn_tensor_shape shape;
    if (out == nullptr || !read_back(*perm, out->shape(), shape)) {
        return ZUN_NN_ERR_INVALID;
    }
    auto* axis = dynamic_cast<zun_nn_axis_properties*>(node.properties());
    std::optional<int32_t> new_axis;
    if (node.op_type() == CONCAT) {
        // A missing axis record becomes -1 and is refused by the range check, which also protects
        // the index into the permutation. A negative axis is not counted from the end.
        const int32_t a = axis != nullptr ? axis->axis() : -1;
        if (a < 0 || static_cast<size_t>(a) >= perm->size()) {
            return ZUN_NN_ERR_INVALID;
        }
        // Output dimension a of a transpose is input dimension perm[a]. With perm {0, 2, 3, 1}, a
        // concatenation on axis 3 becomes one on axis 1.
        new_axis = (*perm)[static_cast<size_t>(a)];
    }
    ZUN_RETURN_IF_ERROR(helper::insert_transpose_after_with_input_tensor(
        *mGraph, node, *perm, 0, node.name() + "flip_at_output", layout, shape));
    // Written last, because a failed insertion returns above and must leave the axis in agreement
    // with inputs that are still transposed.
    if (new_axis.has_value()) {
        axis->axis() = *new_axis;
    }
    return ZUN_NN_SUCCESS;
}

// `changed` is set but never reset here, so the true left by a successful insertion survives even
// if the first removal fails.
int zun_nn_graph_transform_ixo_reduce_transpose_downstream::rm_input_transposes(bool& changed) {
    int status = ZUN_NN_SUCCESS;
    for (zun_nn_node* transpose : mTransposes) {
        status = mGraph != nullptr ? zun_nn_transform_helper::bypass_and_remove(*mGraph, *transpose)
                                   : ZUN_NN_ERR_INVALID;
        if (status != ZUN_NN_SUCCESS) {
            break;
        }
        changed = true;
    }
    // The list is dropped after a failure too, because some of its nodes have already been taken
    // out of the graph and the next node's test appends to it.
    mTransposes.clear();
    return status;
}

int zun_nn_graph_transform_ixo_reduce_transpose_downstream::reduce_transposes(zun_nn_node& node, bool& changed) {
    // Inserting before removing keeps the input transposes available as the source of the
    // permutation, and lets a failed insertion end without anything having been removed.
    const int status = insert_transposes(node, changed);
    if (status != ZUN_NN_SUCCESS) {
        // The output transpose is not there: the inputs keep theirs.
        mTransposes.clear();
        return status;
    }
    return mTransposes.empty() ? ZUN_NN_SUCCESS : rm_input_transposes(changed);
}

int zun_nn_graph_transform_ixo_reduce_transpose_downstream::insert_input_transposes(zun_nn_node& /*node*/,
                                                                                   zun_nn_node& /*transpose*/) {
    return ZUN_NN_SUCCESS;
}

// The same mapping that insert_output_transpose applies to a concatenation axis: for {0, 2, 3, 1},
// index 3 gives 1 and index 4 gives -1.
int calculate_axis(zun_nn_tensor_shape& permutation, int index) {
    if (index < 0 || static_cast<size_t>(index) >= permutation.size()) {
        return -1;
    }
    return permutation[static_cast<size_t>(index)];
}

// Applies read_back, so it yields the shape in front of a transpose from the shape behind it; an
// unusable permutation is reported through the empty result instead of a status.
zun_nn_tensor_shape calculate_in_shape(zun_nn_tensor_shape& permutation, zun_nn_tensor_shape& shape) {
    zun_nn_tensor_shape out;
    if (!read_back(permutation, shape, out)) {
        out.clear();
    }
    return out;
}
