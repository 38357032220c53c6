#include "transforms/generic/folding/zun_nn_graph_transform_merge_matmul_add.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <vector>

#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tensor_math/zun_nn_tensor_util.h"
#include "transforms/generic/zun_nn_fold_tensor_math.h"
#include "transforms/generic/zun_nn_tensor_reader.h"
#include "transforms/generic/zun_nn_transform_helper.h"

namespace {

using helper = zun_nn_transform_helper;
using reader = zun_nn_tensor_reader;
using tensor_ptr = zun_nn_fold_tensor_math::tensor_ptr;

// Steps that differ only by float rounding of the same grid count as equal.
constexpr double kRelative = 1e-6;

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

// The least and greatest real value of a constant; false where its values
// cannot be read.
bool value_range(const zun_nn_tensor& constant, double& low, double& high) {
    tensor_ptr real = zun_nn_fold_tensor_math::copy(constant);
    const uint32_t count = constant.num_elements();
    if (!real || count == 0 || zun_nn_tensor_util::requantize(constant, *real, zun_nn_quant()) != ZUN_NN_SUCCESS) {
        return false;
    }
    low = std::numeric_limits<double>::infinity();
    high = -low;
    for (uint32_t i = 0; i < count; ++i) {
        float v = 0.0f;
        if (reader::read_float_at(*real, i, v) != ZUN_NN_SUCCESS || !std::isfinite(v)) {
            return false;
        }
        low = std::min<double>(low, v);
        high = std::max<double>(high, v);
    }
    return true;
}

// The real values the MATMUL's accumulator (A x B plus its addend) can
// reach: K products of a value of A's record and one of B's, K the inner
// extent. Unbounded where a record bounds nothing (float, per-channel) or
// the addend cannot be read.
void reachable(const zun_nn_node& matmul, const zun_nn_tensor& a, const zun_nn_tensor& b, double& low, double& high) {
    low = -std::numeric_limits<double>::infinity();
    high = std::numeric_limits<double>::infinity();
    double al = 0.0, ah = 0.0, bl = 0.0, bh = 0.0;
    if (!reader::tensor_range(a, al, ah) || !reader::tensor_range(b, bl, bh) || !std::isfinite(al) ||
        !std::isfinite(ah) || !std::isfinite(bl) || !std::isfinite(bh)) {
        return;
    }
    const double corners[] = {al * bl, al * bh, ah * bl, ah * bh};
    const double k = a.shape().back();
    double lo = k * *std::min_element(std::begin(corners), std::end(corners));
    double hi = k * *std::max_element(std::begin(corners), std::end(corners));
    const zun_nn_tensor* addend = matmul.get_tensor(ZUN_NN_PORT_INPUT, 2);
    if (addend != nullptr) {
        double cl = 0.0, ch = 0.0;
        if (!addend->is_const() || !value_range(*addend, cl, ch)) {
            return;
        }
        lo += cl;
        hi += ch;
    }
    low = lo;
    high = hi;
}

// Whether the folded MATMUL, which writes A x B + addend + C straight onto
// the sum's record, stays within one step of the sum the host makes: the
// host first rounds the product onto its own grid and saturates it to its
// own range, and only then adds C. The rounding moves a value by half the
// product's step: no more than half a step of the sum where the product's
// grid is no coarser. The saturation acts only beyond the product's range;
// there it is harmless where the sum saturates (to within a step) anyway,
// for every value of C: the product's top plus C's least value reaches the
// sum's top, its bottom plus C's greatest the sum's bottom. A float product
// is neither rounded nor saturated.
bool product_record_unread(const zun_nn_node& matmul, const zun_nn_tensor& a, const zun_nn_tensor& b,
                           const zun_nn_tensor& c, const zun_nn_tensor& sum) {
    const zun_nn_tensor* product = matmul.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    if (product == nullptr) {
        return false;
    }
    const zun_nn_quant& own = product->quantization();
    if (own.type == ZUN_NN_QUANT_NONE) {
        return true;
    }
    double pl = 0.0, ph = 0.0, sl = 0.0, sh = 0.0, cl = 0.0, ch = 0.0;
    if (!reader::record_range(own, pl, ph) || !reader::record_range(sum.quantization(), sl, sh) ||
        !value_range(c, cl, ch)) {
        return false;
    }
    const double step = own.encoding.scale;
    const double slack = sum.quantization().encoding.scale * (1.0 + kRelative);
    if (step > slack) {
        return false;
    }
    double vl = 0.0, vh = 0.0;
    reachable(matmul, a, b, vl, vh);
    const bool top = vh <= ph + step / 2.0 || ph + cl >= sh - slack;
    const bool bottom = vl >= pl - step / 2.0 || pl + ch <= sl + slack;
    return top && bottom;
}

// The stored integers of `addend` plus those of `c` stretched onto it: for
// two tensors of one integer type on one per-tensor grid through 0, the
// stored form of the real sum on that grid. False where c does not stretch,
// the two are stored in other orders, the grid is of another kind, or a sum
// leaves the grid's integers.
bool stored_sum(const zun_nn_tensor& addend, const zun_nn_tensor& c, std::vector<int>& sum) {
    const zun_nn_quant& grid = addend.quantization();
    zun_nn_factory* factory = zun_nn_factory::get();
    if (grid.type == ZUN_NN_QUANT_NONE || grid.per_channel || grid.encoding.offset != 0 || factory == nullptr) {
        return false;
    }
    tensor_ptr stretched(factory->create_tensor("stretched", c.get_data_type(), {}, c.quantization()));
    if (!stretched || zun_nn_tensor_util::broadcast(c, *stretched, addend.shape()) != ZUN_NN_SUCCESS ||
        stretched->num_elements() != addend.num_elements() ||
        stretched->storage().layout.order != addend.storage().layout.order) {
        return false;
    }
    sum.resize(addend.num_elements());
    for (size_t i = 0; i < sum.size(); ++i) {
        int64_t own = 0;
        int64_t added = 0;
        if (reader::read_integer_at(addend, i, own) != ZUN_NN_SUCCESS ||
            reader::read_integer_at(*stretched, i, added) != ZUN_NN_SUCCESS || own + added < grid.encoding.qmin ||
            own + added > grid.encoding.qmax) {
            return false;
        }
        sum[i] = static_cast<int>(own + added);
    }
    return true;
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
        // The host rounds and saturates the product onto its own record
        // before the ADD reads it; the folded MATMUL does neither.
        const zun_nn_tensor* sum = add->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
        bool fits = sum != nullptr && product_record_unread(matmul, *a, *b, *c, *sum);
        if (fits && !zero) {
            const zun_nn_tensor* existing = nonzero_addend(matmul);
            // Stored values of another type or grid than the addend's sum to
            // no value of either: the ADD stays to add them.
            fits = zun_nn_tensor_util::check_valid_tensor_for_gemm(*c) &&
                   zun_nn_tensor_util::can_broadcast_shape(addend_shape(*c, b->rank()), product_shape(*a, *b), false) &&
                   (existing == nullptr ||
                    (zun_nn_tensor_util::can_broadcast_shape(c->shape(), existing->shape(), false) &&
                     existing->get_data_type() == c->get_data_type() && existing->quantization() == c->quantization()));
            std::vector<int> stored;
            if (fits && existing != nullptr && existing->get_data_type() != ZUN_NN_FLOAT32) {
                fits = stored_sum(*existing, *c, stored);
            }
        }
        if (!fits) {
            zun_nn_logging::info("Cannot offload matmul if add is folded. Skipping fold.\n");
            continue;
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
            // Integer addends are summed as stored values on their one grid
            // (checked to fit before the fold was chosen).
            std::vector<int> stored;
            const bool integer = c->get_data_type() != ZUN_NN_FLOAT32;
            if (integer && !stored_sum(*matmul.get_tensor(ZUN_NN_PORT_INPUT, 2), *c, stored)) {
                return ZUN_NN_ERR_INVALID;
            }
            zun_nn_tensor* sum = nullptr;
            status = helper::make_constant_input_private(graph, matmul, 2, sum);
            if (status == ZUN_NN_SUCCESS) {
                status = integer ? zun_nn_tensor_util::set_tensor_from_vector(*sum, stored)
                                 : zun_nn_fold_tensor_math::add_in_place(*sum, *c);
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
    // The MATMUL now writes the sum: its type as well as its record (an
    // INT16 product kept for an INT8 sum would write two bytes an element
    // where the sum's readers, a graph output's host among them, read one).
    ZUN_RETURN_IF_ERROR(product->set_data_type(result->get_data_type()));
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
