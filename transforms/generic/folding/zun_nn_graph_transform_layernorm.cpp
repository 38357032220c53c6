/*
 * Finds layer normalisations spelled out as separate nodes and folds each into one LAYERNORM.
 * Starting from a REDUCE, the matcher walks child by child to the last ADD and records the nodes
 * by role in one struct, which the later checks and edits all read. Shapes, epsilon and the new
 * node's record are settled before the first graph edit, so a subgraph that does not match stays
 * untouched. The edits then run in a fixed order: insert the LAYERNORM behind the last ADD, rewire
 * its inputs, annotate it, and remove the old nodes. A set of folded reductions, cleared at the
 * start of each listing, keeps the pass from visiting a REDUCE that an earlier fold took out.
 */
#include "transforms/generic/folding/zun_nn_graph_transform_layernorm.h"

#include <cstring>
#include <memory>

#include "compiler_interface/zun_nn_compiler_internal.h"
#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/nodes/properties/zun_nn_layernorm_properties.h"
#include "ir/nodes/properties/zun_nn_reduce_properties.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_shape_annotation.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "transforms/generic/zun_nn_transform_helper.h"

using namespace zun_nn_layernorm_match;

namespace {

using helper = zun_nn_transform_helper;

// The nodes of one recognised layer norm, by role.
struct layernorm_roles {
    // Held as a port because rewire() connects the LAYERNORM to it after the mean's own input
    // edge, through which it was found, is gone.
    zun_nn_port* x = nullptr;  // the output port feeding the mean
    zun_nn_node* mean = nullptr;
    zun_nn_node* centred = nullptr;
    zun_nn_node* exponent = nullptr;
    zun_nn_node* square = nullptr;
    zun_nn_node* variance = nullptr;
    zun_nn_node* epsilon = nullptr;
    zun_nn_node* shifted_variance = nullptr;
    zun_nn_node* root = nullptr;
    zun_nn_node* divide = nullptr;
    zun_nn_node* gamma = nullptr;
    zun_nn_node* multiply = nullptr;
    zun_nn_node* beta = nullptr;
    zun_nn_node* last_add = nullptr;
};

// Null both for another op type and for a REDUCE whose record is missing or of another class, so
// callers need only one test.
const zun_nn_reduce_properties* reduce_record(const zun_nn_node& node) {
    return node.op_type() == REDUCE ? dynamic_cast<const zun_nn_reduce_properties*>(node.properties()) : nullptr;
}

// The status for "this is not a layer norm".
int not_matched() { return ZUN_NN_ERR_SIZE; }

// The reduction kind that averages.
constexpr int32_t kMeanKind = 0;

// A mean over exactly the last axis of its input that keeps that axis as 1,
// so that it broadcasts back over x the way LAYERNORM normalises.
bool is_last_axis_mean(const zun_nn_node& reduce) {
    const zun_nn_reduce_properties* record = reduce_record(reduce);
    const zun_nn_tensor* in = reduce.get_tensor(ZUN_NN_PORT_INPUT, 0);
    // The record must name a single axis: a mean over {1, 2} of a rank-3 tensor is refused here
    // even though it includes the last axis.
    if (record == nullptr || in == nullptr || record->reduce_type() != kMeanKind || !record->keepdims() ||
        record->multi_axis().size() != 1) {
        return false;
    }
    const int32_t axis = record->multi_axis().front();
    // The last axis may be written either way: for a rank-3 input both -1 and 2 pass, while 1 does
    // not.
    return axis == -1 || axis == in->rank() - 1;
}

const zun_nn_tensor* out_tensor(const zun_nn_node* node) {
    return node != nullptr ? node->get_tensor(ZUN_NN_PORT_OUTPUT, 0) : nullptr;
}

// Whether input `index` of `node` reads the tensor `t` (never true for null).
bool reads(const zun_nn_node* node, int index, const zun_nn_tensor* t) {
    // Compares tensor pointers, not contents: two tensors with equal values still count as
    // different operands.
    return node != nullptr && t != nullptr && node->get_tensor(ZUN_NN_PORT_INPUT, index) == t;
}

// What the node checks of the table leave open and what still changes the
// result: every role's own op type (the checks let a mean-kind REDUCE stand
// for any op), both reductions as means over the last axis, and the operand
// order of the subtraction, the power and the division.
bool computes_layernorm(const layernorm_roles& r) {
    const struct {
        const zun_nn_node* node;
        zun_nn_op_type op;
    } kinds[] = {{r.centred, ELEMENTWISE_SUB}, {r.square, POW},           {r.shifted_variance, ELEMENTWISE_ADD},
                 {r.root, SQRT},               {r.divide, ELEMENTWISE_DIV}, {r.multiply, ELEMENTWISE_MUL},
                 {r.last_add, ELEMENTWISE_ADD}};
    for (const auto& kind : kinds) {
        if (kind.node == nullptr || kind.node->op_type() != kind.op) {
            return false;
        }
    }
    if (!is_last_axis_mean(*r.mean) || !is_last_axis_mean(*r.variance)) {
        return false;
    }
    const zun_nn_tensor* x = r.x != nullptr ? r.x->tensor() : nullptr;
    const zun_nn_tensor* centred = out_tensor(r.centred);
    // The constant operands need no test here, because get_constant() already fixed them to input
    // 1 of the power, both additions and the multiplication. The subtraction and division have two
    // computed operands, so only this check tells x - mean from mean - x.
    return reads(r.mean, 0, x) && reads(r.centred, 0, x) && reads(r.centred, 1, out_tensor(r.mean)) &&
           reads(r.square, 0, centred) && reads(r.divide, 0, centred) && reads(r.divide, 1, out_tensor(r.root));
}

// Finds the square and the divide among the centred node's two children, in
// either order.
bool find_square_and_divide(layernorm_roles& r) {
    // Exactly two consumers are required because the centred node is removed by the fold; a third
    // reader would lose its input.
    const zun_nn_node_list kids = r.centred->children(-1);
    if (kids.size() != 2) {
        return false;
    }
    // With first = 0 the pair is tried as square = kids[0], divide = kids[1]; with first = 1 the
    // roles swap.
    for (int first : {0, 1}) {
        zun_nn_node* square = kids[static_cast<size_t>(first)];
        zun_nn_node* divide = kids[static_cast<size_t>(1 - first)];
        if (check_node(square, POW, true, nullptr) == 0 && check_type(divide, ELEMENTWISE_DIV) == 0) {
            r.square = square;
            r.divide = divide;
            return true;
        }
    }
    return false;
}

// The variance branch: square -> variance -> + epsilon -> root -> divide.
bool match_variance(layernorm_roles& r) {
    // An exponent other than 2 would make the next mean something other than a variance, so its
    // value is tested and not just its presence.
    r.exponent = get_constant(r.square);
    if (r.exponent == nullptr ||
        helper::check_tensor_scalar(r.exponent->get_tensor(ZUN_NN_PORT_OUTPUT, 0), 2.0f) != ZUN_NN_SUCCESS) {
        return false;
    }
    r.variance = get_child(r.square);
    if (check_node(r.variance, REDUCE, false, nullptr) != 0) {
        return false;
    }
    r.shifted_variance = get_child(r.variance);
    if (check_node(r.shifted_variance, ELEMENTWISE_ADD, true, nullptr) != 0) {
        return false;
    }
    r.epsilon = get_constant(r.shifted_variance);
    r.root = get_child(r.shifted_variance);
    // This closes the diamond: the single consumer of the root must be the same divide that was
    // found among the centred node's children.
    if (check_type(r.root, SQRT) != 0 || get_child(r.root) != r.divide) {
        return false;
    }
    // The parent order matters: the centred value comes first as the dividend and the root second
    // as the divisor.
    const zun_nn_node_list divisors = r.divide->parents(-1);
    return divisors.size() == 2 && divisors[0] == r.centred && divisors[1] == r.root;
}

// The whole table, from the mean on; 0 or 4.
int match_layernorm(zun_nn_node& reduce, layernorm_roles& r) {
    // Roles are filled in as the walk proceeds, so after a failure the struct is only partly set
    // and must not be used.
    r.mean = &reduce;
    const zun_nn_port* in = reduce.get_port(ZUN_NN_PORT_INPUT, 0);
    zun_nn_node* producer = get_parent(&reduce, 0);
    // A REDUCE with any second parent is refused, since the LAYERNORM takes over only x from it.
    if (reduce.op_type() != REDUCE || in == nullptr || producer == nullptr || reduce.parents(-1).size() != 1) {
        return not_matched();
    }
    r.x = in->pair_port(0);
    r.centred = get_child(&reduce);
    // The order of these calls matters: find_square_and_divide() dereferences the centred node
    // that check_node() has just shown to exist, and match_variance() needs the square and divide
    // found before it.
    if (check_node(r.centred, ELEMENTWISE_SUB, false, producer) != 0 || !find_square_and_divide(r) ||
        !match_variance(r)) {
        return not_matched();
    }
    r.multiply = get_child(r.divide);
    if (check_node(r.multiply, ELEMENTWISE_MUL, true, nullptr) != 0) {
        return not_matched();
    }
    // Unlike the earlier nodes, the last ADD may have several consumers, because
    // insert_layernorm() puts the LAYERNORM in front of all of them.
    r.last_add = get_child(r.multiply);
    if (check_node(r.last_add, ELEMENTWISE_ADD, true, nullptr) != 0) {
        return not_matched();
    }
    // Neither can be null: check_node() with constant_input set has already required both
    // constants. check_tensors() relies on this and dereferences them directly.
    r.gamma = get_constant(r.multiply);
    r.beta = get_constant(r.last_add);
    return computes_layernorm(r) ? ZUN_NN_SUCCESS : not_matched();
}

// x and the result of rank 2 or 3 and one shape, gamma and beta vectors of
// x's last extent. 5 for a missing tensor, 4 for shapes that do not fit.
int check_tensors(const layernorm_roles& r) {
    const zun_nn_tensor* x = r.mean->get_tensor(ZUN_NN_PORT_INPUT, 0);
    const zun_nn_tensor* out = r.last_add->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    const zun_nn_tensor* gamma = r.gamma->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    const zun_nn_tensor* beta = r.beta->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    if (x == nullptr || out == nullptr || gamma == nullptr || beta == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // The rank tests come first so that shape()[0] and back() are read only on non-empty shapes.
    // For example, x of {2, 8, 16} needs gamma and beta of {16}.
    const bool fits = (x->rank() == 2 || x->rank() == 3) && x->shape() == out->shape() && gamma->rank() == 1 &&
                      beta->rank() == 1 && gamma->shape() == beta->shape() && gamma->shape()[0] == x->shape().back();
    return fits ? ZUN_NN_SUCCESS : not_matched();
}

// The epsilon as one FLOAT32 element of a rank-0 tensor; 4 otherwise.
int read_epsilon(const zun_nn_node& constant, float& epsilon) {
    const zun_nn_tensor* tensor = constant.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    if (tensor == nullptr || !tensor->is_scalar() || tensor->get_data_type() != ZUN_NN_FLOAT32) {
        return not_matched();
    }
    const zun_nn_tensor_storage& storage = tensor->storage();
    // The element size is compared with sizeof(float) as well as the data type, because the next
    // step copies raw bytes straight into a float.
    if (storage.data == nullptr || storage.element_bytes != sizeof(float) || storage.byte_size < sizeof(float)) {
        return not_matched();
    }
    std::memcpy(&epsilon, storage.data + storage.byte_offset, sizeof(float));
    return ZUN_NN_SUCCESS;
}

// Logs the failed step and gives its status back.
int failed(const char* message, int status) {
    zun_nn_logging::error("%s", message);
    return status;
}

// Takes the ten nodes out of the data path and feeds the LAYERNORM from x,
// gamma and beta.
int rewire(zun_nn_graph& graph, const layernorm_roles& r, zun_nn_node& layernorm) {
    // Cutting the inputs of both nodes detaches the subgraph from x, which they read separately.
    // Other consumers of x keep their edges.
    if (helper::remove_input_edges(graph, *r.mean) != ZUN_NN_SUCCESS ||
        helper::remove_input_edges(graph, *r.centred) != ZUN_NN_SUCCESS) {
        return failed("Failed to remove input edges of REDUCE or SUB when transforming layernorm", ZUN_NN_ERR_INVALID);
    }
    // Gamma and beta are released from the old multiplication and addition so they can feed the
    // LAYERNORM. Cutting the last ADD's outputs also removes the edge that insert_layernorm() made
    // into the LAYERNORM, leaving input 0 free for x.
    int status = helper::remove_output_edges(graph, *r.gamma);
    status |= helper::remove_output_edges(graph, *r.beta);
    status |= helper::remove_output_edges(graph, *r.last_add);
    if (status != ZUN_NN_SUCCESS) {
        return failed("Failed to remove output edges of MUL or ADD when transforming layernorm", status);
    }
    zun_nn_port* data = layernorm.get_port(ZUN_NN_PORT_INPUT, 0);
    status = data != nullptr ? graph.add_edge(*r.x, *data) : static_cast<int>(ZUN_NN_ERR_INVALID);
    status |= graph.add_edge(*r.gamma, 0, layernorm, 1);
    status |= graph.add_edge(*r.beta, 0, layernorm, 2);
    if (status != ZUN_NN_SUCCESS) {
        return failed("Failed to add input edges to layernorm when transforming layernorm", status);
    }
    return ZUN_NN_SUCCESS;
}

// Gamma and beta are left out because they now feed the LAYERNORM. A failed removal does not stop
// the loop; the statuses are ORed, so the remaining nodes are still attempted.
int remove_folded_nodes(zun_nn_graph& graph, const layernorm_roles& r) {
    int status = ZUN_NN_SUCCESS;
    for (zun_nn_node* node : {r.mean, r.centred, r.exponent, r.square, r.variance, r.epsilon, r.shifted_variance,
                              r.root, r.divide, r.multiply, r.last_add}) {
        status |= helper::remove_node_with_edges(graph, *node);
    }
    return status != ZUN_NN_SUCCESS ? failed("Failed to remove nodes when transforming layernorm", status)
                                    : ZUN_NN_SUCCESS;
}

}  // namespace

zun_nn_graph_transform_layernorm::zun_nn_graph_transform_layernorm(zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "fold_layernorm") {
    mInfo = "fold layernorm subgraph to single layernorm op node";
}

int zun_nn_graph_transform_layernorm::transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& /*matcher*/,
                                                bool& changed) {
    if (compiler() == nullptr) {
        zun_nn_logging::error("%s : no compiler to read IXO_TARGET_MODEL_TYPE from", mName);
        return ZUN_NN_ERR_INVALID;
    }
    if (compiler()->get_compiling_option(IXO_TARGET_MODEL_TYPE) == 0) {
        return ZUN_NN_SUCCESS;
    }
    zun_nn_node_list reduces;
    ZUN_RETURN_IF_ERROR(graph.get_op_nodes(reduces, REDUCE));
    // Entries are bare pointers, so one left from an earlier run could equal the address of a
    // newer node and make the pass skip it.
    mFolded.clear();
    for (zun_nn_node* reduce : reduces) {
        if (reduce == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        // The list was taken before any fold, so it can still name a variance REDUCE that its
        // mean's fold removed. The lookup compares the pointer without dereferencing it. If the
        // variance is listed first, it simply fails to match, since its child is an ADD and not a
        // SUB, and the mean folds later.
        if (mFolded.count(reduce) != 0) {
            continue;
        }
        const int status = transform_subgraph(graph, *reduce);
        if (status == ZUN_NN_SUCCESS) {
            changed = true;
        } else if (status == ZUN_NN_ERR_INVALID) {
            return status;
        }
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_layernorm::transform_subgraph(zun_nn_graph_base& graph, zun_nn_node& reduce) {
    layernorm_roles r;
    // Everything up to the insertion only reads the graph, so returning early from these checks
    // leaves it as it was.
    ZUN_RETURN_IF_ERROR(match_layernorm(reduce, r));
    ZUN_RETURN_IF_ERROR(check_tensors(r));
    float epsilon = 0.0f;
    ZUN_RETURN_IF_ERROR(read_epsilon(*r.epsilon, epsilon));
    const zun_nn_tensor* x = r.mean->get_tensor(ZUN_NN_PORT_INPUT, 0);

    std::unique_ptr<zun_nn_node> made(mFactory.create_node(OP_NODE, LAYERNORM, -1, -1));
    auto* record = made ? dynamic_cast<zun_nn_layernorm_properties*>(made->properties()) : nullptr;
    // On this path the unique_ptr still owns the node and deletes it.
    if (record == nullptr) {
        return failed("Failed to create layernorm op when transforming layernorm", ZUN_NN_ERR_INVALID);
    }
    record->set_epsilon(epsilon);
    record->set_axis(x->rank() - 1);
    // The reference is taken before release() empties the pointer. insert_layernorm() then takes
    // ownership and deletes a refused node, so the reference may be used only after that call
    // succeeds.
    zun_nn_node& layernorm = *made;
    int status = insert_layernorm(made.release(), *r.last_add, graph);
    if (status != ZUN_NN_SUCCESS) {
        return failed("Failed to insert layernorm when transforming layernorm", status);
    }
    // Must follow the insertion: rewire() cuts the last ADD's output edges, and the insertion
    // finds the consumers to move through those same edges.
    ZUN_RETURN_IF_ERROR(rewire(graph, r, layernorm));
    // Runs after the rewiring because the annotation takes its rank from the tensor on input 0,
    // which must be x by then.
    status = set_shape_annotation(layernorm);
    if (status != ZUN_NN_SUCCESS) {
        return failed("Failed to set shape annotation when transforming layernorm", status);
    }
    // Recorded before the removal, while both nodes are certainly still there; transform() needs
    // only their addresses afterwards.
    mFolded.insert(r.mean);
    mFolded.insert(r.variance);
    return remove_folded_nodes(graph, r);
}

//   ... -> last ADD -> consumers    becomes    ... -> last ADD -> LAYERNORM -> consumers
int zun_nn_graph_transform_layernorm::insert_layernorm(zun_nn_node* layernorm, zun_nn_node& last_add,
                                                       zun_nn_graph_base& graph) {
    if (layernorm == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // Until the graph accepts the node, this method is responsible for it, hence the delete on
    // refusal. After that the graph holds it, and later failures must not delete it.
    const int added = graph.add_node(layernorm);
    if (added != ZUN_NN_SUCCESS) {
        delete layernorm;
        return added;
    }
    layernorm->compiler_generated() = true;
    ZUN_RETURN_IF_ERROR(helper::replace_output_tensor(*layernorm, 0, last_add.get_tensor(ZUN_NN_PORT_OUTPUT, 0)));
    return helper::inject_node_after(graph, last_add, last_add.children(-1), *layernorm, 0, 0);
}

// One annotation serves both op ports because the result has the same shape as x, so a reordering
// kept on port 0 has to hold for port 3 too.
int zun_nn_graph_transform_layernorm::set_shape_annotation(zun_nn_node& layernorm) {
    const zun_nn_tensor* input = layernorm.get_tensor(ZUN_NN_PORT_INPUT, 0);
    if (input == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    zun_nn_shape_annotation identity;
    identity.set_default(input->rank());
    zun_nn_shape_annotation annotation = layernorm.get_shape_annotation(0);
    if (annotation.order.empty() || annotation == identity) {
        annotation = identity;
    }
    layernorm.set_shape_annotation(0, annotation);
    layernorm.set_shape_annotation(3, annotation);
    return ZUN_NN_SUCCESS;
}

// ---------------------------------------------------------------------------
// Node tests

namespace zun_nn_layernorm_match {

// A REDUCE of kind 0 passes whatever op is asked for, so a match here does not prove the op type;
// computes_layernorm() settles that once all roles are filled.
int check_node(const zun_nn_node* node, zun_nn_op_type op, bool constant_input, const zun_nn_node* parent) {
    if (node == nullptr) {
        return ZUN_NN_ERR_SIZE;
    }
    const zun_nn_reduce_properties* reduction = reduce_record(*node);
    const bool kind =
        node->op_type() == op || (reduction != nullptr && (op == REDUCE || reduction->reduce_type() == 0));
    if (!kind || (constant_input && get_constant(node) == nullptr)) {
        return ZUN_NN_ERR_SIZE;
    }
    if (parent != nullptr) {
        const zun_nn_node_list parents = node->parents(-1);
        if (parents.size() != 2 || (parents[0] != parent && parents[1] != parent)) {
            return ZUN_NN_ERR_SIZE;
        }
    }
    return ZUN_NN_SUCCESS;
}

int check_type(const zun_nn_node* node, zun_nn_op_type op) {
    if (node == nullptr) {
        return ZUN_NN_ERR_SIZE;
    }
    const zun_nn_reduce_properties* reduction = reduce_record(*node);
    return node->op_type() == op || (reduction != nullptr && reduction->reduce_type() == 0) ? ZUN_NN_SUCCESS
                                                                                            : ZUN_NN_ERR_SIZE;
}

// Negative inputs are refused because -1 asks parents() for the producers of all inputs, which
// would answer a different question.
zun_nn_node* get_parent(const zun_nn_node* node, int input) {
    if (node == nullptr || input < 0) {
        return nullptr;
    }
    const zun_nn_node_list parents = node->parents(input);
    return parents.size() == 1 ? parents.front() : nullptr;
}

// Several consumers give null as well as none. The matcher depends on this: a value that is also
// read outside the subgraph must not be folded away.
zun_nn_node* get_child(const zun_nn_node* node) {
    if (node == nullptr) {
        return nullptr;
    }
    const zun_nn_node_list children = node->children(-1);
    return children.size() == 1 ? children.front() : nullptr;
}

// The single-consumer rule protects shared constants: the fold removes the exponent and epsilon
// and detaches gamma and beta from their old readers, which would break any other node using them.
zun_nn_node* get_constant(const zun_nn_node* node) {
    zun_nn_node* constant = get_parent(node, 1);
    if (constant == nullptr || constant->type() != CONSTANT_NODE || constant->children(-1).size() != 1) {
        return nullptr;
    }
    return constant;
}

}  // namespace zun_nn_layernorm_match
