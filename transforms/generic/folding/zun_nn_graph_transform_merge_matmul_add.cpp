#include "transforms/generic/folding/zun_nn_graph_transform_merge_matmul_add.h"

#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tensor_math/zun_nn_tensor_util.h"
#include "transforms/generic/zun_nn_fold_tensor_math.h"
#include "transforms/generic/zun_nn_transform_helper.h"

namespace {

using helper = zun_nn_transform_helper;

bool is_constant(const zun_nn_node* node) { return node != nullptr && node->type() == CONSTANT_NODE; }
bool is_matmul(const zun_nn_node* node) {
    return node != nullptr && node->type() == OP_NODE && node->op_type() == MATMUL;
}

// (M, N) of the product: the rows of A and the columns of B, 1 for a vector.
zun_nn_tensor_shape product_shape(const zun_nn_tensor& a, const zun_nn_tensor& b) {
    const int m = a.rank() == 1 ? 1 : a.shape()[static_cast<size_t>(a.rank() - 2)];
    const int n = b.rank() == 1 ? 1 : b.shape()[static_cast<size_t>(b.rank() - 1)];
    return {m, n};
}

// (rows, columns) the addend C stands for next to a product whose B has
// `b_rank` dimensions.
zun_nn_tensor_shape addend_shape(const zun_nn_tensor& c, int b_rank) {
    const zun_nn_tensor_shape& s = c.shape();
    if (c.rank() == 0) {
        return {1, 1};
    }
    if (c.rank() == 1) {
        return b_rank == 1 ? zun_nn_tensor_shape{s[0], 1} : zun_nn_tensor_shape{1, s[0]};
    }
    return {s[s.size() - 2], s[s.size() - 1]};
}

// The MATMUL's own addend as a non-zero constant, when it has one; a C that
// is summed into it must stretch onto it.
const zun_nn_tensor* nonzero_addend(const zun_nn_node& matmul) {
    const zun_nn_tensor* existing = matmul.get_tensor(ZUN_NN_PORT_INPUT, 2);
    bool zero = false;
    if (existing == nullptr || !existing->is_const() || zun_nn_helper::is_zero_tensor(*existing, zero) != 0) {
        return nullptr;
    }
    return zero ? nullptr : existing;
}

// The output port feeding `port` of `node`, or null.
zun_nn_port* feeding_port(const zun_nn_node& node, int port) {
    const zun_nn_port* in = node.get_port(ZUN_NN_PORT_INPUT, port);
    return in != nullptr && in->pair_count() > 0 ? in->pair_port(0) : nullptr;
}

}  // namespace

zun_nn_graph_transform_merge_matmul_add::zun_nn_graph_transform_merge_matmul_add(zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "matmul_add_folded") {
    mInfo = "fold matmul + add";
}

int zun_nn_graph_transform_merge_matmul_add::transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& /*matcher*/,
                                                       bool& changed) {
    zun_nn_node_list adds;
    ZUN_RETURN_IF_ERROR(graph.get_op_nodes(adds, ELEMENTWISE_ADD));
    for (zun_nn_node* add : adds) {
        if (add == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        const zun_nn_node_list parents = add->parents(-1);
        if (parents.size() != 2) {
            continue;
        }
        int port = -1;
        if (is_constant(parents[0]) && is_matmul(parents[1])) {
            port = 0;
        } else if (is_constant(parents[1]) && is_matmul(parents[0])) {
            port = 1;
        } else {
            continue;
        }
        zun_nn_node& matmul = *parents[1 - port];
        // Other readers of the product would read the sum after the fold.
        if (matmul.children(-1).size() != 1) {
            continue;
        }
        const zun_nn_tensor* a = matmul.get_op_tensor(0);
        const zun_nn_tensor* b = matmul.get_op_tensor(1);
        const zun_nn_tensor* c = add->get_tensor(ZUN_NN_PORT_INPUT, port);
        if (a == nullptr || b == nullptr || c == nullptr || a->rank() < 1 || b->rank() < 1 || c->num_elements() == 0) {
            return ZUN_NN_ERR_INVALID;
        }
        bool zero = false;
        if (zun_nn_helper::is_zero_tensor(*c, zero) != ZUN_NN_SUCCESS) {
            return ZUN_NN_ERR_INVALID;
        }
        // Even zeros widen the sum where C has more rows or batches than the
        // product: the MATMUL would then claim a shape it does not compute.
        const zun_nn_tensor* product = matmul.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
        if (zero && (product == nullptr || !zun_nn_tensor_util::can_broadcast_shape(c->shape(), product->shape(), false))) {
            continue;
        }
        if (!zero) {
            const zun_nn_tensor* existing = nonzero_addend(matmul);
            // Stored values of another type or grid than the addend's sum to
            // no value of either: the ADD stays to add them.
            const bool fits =
                zun_nn_tensor_util::check_valid_tensor_for_gemm(*c) &&
                zun_nn_tensor_util::can_broadcast_shape(addend_shape(*c, b->rank()), product_shape(*a, *b), false) &&
                (existing == nullptr ||
                 (zun_nn_tensor_util::can_broadcast_shape(c->shape(), existing->shape(), false) &&
                  existing->get_data_type() == c->get_data_type() && existing->quantization() == c->quantization()));
            if (!fits) {
                zun_nn_logging::info("Cannot offload matmul if add is folded. Skipping fold.\n");
                continue;
            }
        }
        ZUN_RETURN_IF_ERROR(transform_subgraph(graph, matmul, *add, port));
        changed = true;
    }
    return ZUN_NN_SUCCESS;
}

//   MATMUL (C0) -> ADD (C) -> consumers    becomes    MATMUL (C0 + C) -> consumers
int zun_nn_graph_transform_merge_matmul_add::transform_subgraph(zun_nn_graph_base& graph, zun_nn_node& matmul,
                                                                zun_nn_node& add, int port) {
    int status = ZUN_NN_SUCCESS;
    if (matmul.get_tensor(ZUN_NN_PORT_INPUT, 2) != nullptr) {
        const zun_nn_tensor* c = add.get_tensor(ZUN_NN_PORT_INPUT, port);
        if (c == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        bool zero_addend = false;
        ZUN_RETURN_IF_ERROR(zun_nn_helper::is_zero_tensor(*matmul.get_tensor(ZUN_NN_PORT_INPUT, 2), zero_addend));
        bool zero_c = false;
        ZUN_RETURN_IF_ERROR(zun_nn_helper::is_zero_tensor(*c, zero_c));
        if (zero_addend) {
            status = helper::remove_constant_input_node(graph, matmul, 2);
            status |= insert_matmul_bias(graph, matmul, add, port);
        } else if (!zero_c) {
            // Adding zeros would change nothing; any other C is summed in.
            zun_nn_tensor* sum = nullptr;
            status = helper::make_constant_input_private(graph, matmul, 2, sum);
            if (status == ZUN_NN_SUCCESS) {
                status = zun_nn_fold_tensor_math::add_in_place(*sum, *c);
            }
        }
    } else {
        status = insert_matmul_bias(graph, matmul, add, port);
    }
    ZUN_RETURN_IF_ERROR(status);
    zun_nn_tensor* product = matmul.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    const zun_nn_tensor* result = add.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    if (product == nullptr || result == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    product->name() = result->name();
    product->quantization() = result->quantization();
    product->shape() = result->shape();
    product->storage().layout = result->storage().layout;
    return remove_add_node(graph, add, port);
}

int zun_nn_graph_transform_merge_matmul_add::insert_matmul_bias(zun_nn_graph_base& graph, zun_nn_node& matmul,
                                                                zun_nn_node& add, int port) {
    zun_nn_port* source = feeding_port(add, port);
    zun_nn_port* target = matmul.get_port(ZUN_NN_PORT_INPUT, 2);
    if (source == nullptr || source->owner() == nullptr || target == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    return graph.add_edge(*source, *target);
}

int zun_nn_graph_transform_merge_matmul_add::remove_add_node(zun_nn_graph_base& graph, zun_nn_node& add, int port) {
    zun_nn_port* source = feeding_port(add, port);
    zun_nn_node* producer = source != nullptr ? source->owner() : nullptr;
    if (producer == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    ZUN_RETURN_IF_ERROR(graph.remove_edge(*producer, producer->port_index(ZUN_NN_PORT_OUTPUT, source), add, port));
    if (producer->children(-1).empty()) {
        ZUN_RETURN_IF_ERROR(helper::remove_node_with_edges(graph, *producer));
    }
    ZUN_RETURN_IF_ERROR(helper::bypass_node(graph, add));
    return helper::remove_node_with_edges(graph, add);
}
