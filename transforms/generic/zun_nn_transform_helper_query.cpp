// Queries of zun_nn_transform_helper: permutations, transposes, squeezes,
// scalars and neighbours.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ir/nodes/properties/zun_nn_reduce_properties.h"
#include "ir/nodes/properties/zun_nn_squeeze_properties.h"
#include "ir/nodes/properties/zun_nn_transpose_properties.h"
#include "ir/zun_nn_axis_properties.h"
#include "ir/zun_nn_graph.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "transforms/generic/zun_nn_transform_helper.h"

namespace {

// Op types a transpose may move across, before the per-kind conditions of
// is_transpose_passable.
constexpr std::array<zun_nn_op_type, 13> kTransposePassable = {
    QUANTIZE, SIGMOID, LOG, POW, TANH, PAD, SQRT, CLIP, RELU, NOP, REDUCE, SQUEEZE, UNSQUEEZE,
};

// Reduction kinds a transpose may not cross.
constexpr std::array<int32_t, 3> kOrderSensitiveReductions = {5, 6, 7};

// The op kinds get_multi_io_ops lists, in its order.
constexpr std::array<zun_nn_op_type, 9> kMultiInputOps = {
    FUSED_ELEM_ADD,  FUSED_ELEM_SUB,  FUSED_ELEM_MUL,  FUSED_ELEM_DIV, ELEMENTWISE_ADD,
    ELEMENTWISE_SUB, ELEMENTWISE_MUL, ELEMENTWISE_DIV, CONCAT,
};

template <class List, class Value>
bool listed(const List& list, Value value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

template <class R>
const R* record_of(const zun_nn_node& node) {
    return dynamic_cast<const R*>(node.properties());
}

// Whether a node has that node type, as a predicate on node pointers.
auto has_type(zun_nn_node_type type) {
    return [type](const zun_nn_node* n) { return n->type() == type; };
}

const zun_nn_tensor* in0(const zun_nn_node& node) { return node.get_tensor(ZUN_NN_PORT_INPUT, 0); }
const zun_nn_tensor* out0(const zun_nn_node& node) { return node.get_tensor(ZUN_NN_PORT_OUTPUT, 0); }

// Every entry names a dimension of a rank-`rank` tensor.
bool indexes_within(const std::vector<int32_t>& list, size_t rank) {
    return std::all_of(list.begin(), list.end(),
                       [rank](int32_t d) { return d >= 0 && static_cast<size_t>(d) < rank; });
}

bool dim_is(const zun_nn_tensor_shape& shape, size_t d, int32_t value) {
    return d < shape.size() && shape[d] == value;
}

// The channel block that counts for a no-op test: none where the block
// covers every channel or the tensor is one row high.
int32_t effective_block(const zun_nn_tensor& tensor) {
    const int32_t block = tensor.storage().layout.channel_block;
    const zun_nn_tensor_shape& shape = tensor.shape();
    return dim_is(shape, 2, 1) || dim_is(shape, 1, block) ? 0 : block;
}

// `order` without the dimensions of size 1 in `shape`.
std::vector<int32_t> without_unit_dims(const std::vector<int32_t>& order, const zun_nn_tensor_shape& shape) {
    std::vector<int32_t> kept;
    for (int32_t d : order) {
        if (shape[static_cast<size_t>(d)] != 1) {
            kept.push_back(d);
        }
    }
    return kept;
}

// Equal storage layouts (order and channel block) on input 0 and on output 0
// of both nodes; false where a tensor is missing.
bool same_io_layouts(const zun_nn_node& a, const zun_nn_node& b, bool compare_shapes) {
    const zun_nn_tensor* ia = in0(a);
    const zun_nn_tensor* ib = in0(b);
    const zun_nn_tensor* oa = out0(a);
    const zun_nn_tensor* ob = out0(b);
    if (ia == nullptr || ib == nullptr || oa == nullptr || ob == nullptr) {
        return false;
    }
    if (ia->storage().layout != ib->storage().layout || oa->storage().layout != ob->storage().layout) {
        return false;
    }
    return !compare_shapes || (ia->shape() == ib->shape() && oa->shape() == ob->shape());
}

// The list form shared by both same-node queries: each node from the
// second up to the end or the first null one matches the first.
template <class Same>
bool all_like_first(const zun_nn_node_list& nodes, Same same) {
    if (nodes[0] == nullptr || nodes[1] == nullptr) {
        return false;
    }
    for (size_t i = 1; i < nodes.size() && nodes[i] != nullptr; ++i) {
        if (!same(nodes[0], nodes[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace

int zun_nn_transform_helper::permute_shape(const zun_nn_tensor_shape& shape, const std::vector<int32_t>& permutation,
                                           zun_nn_tensor_shape& out) {
    if (shape.size() != permutation.size() || !indexes_within(permutation, shape.size())) {
        return ZUN_NN_ERR_INVALID;
    }
    zun_nn_tensor_shape permuted;
    permuted.reserve(permutation.size());
    for (int32_t d : permutation) {
        permuted.push_back(shape[static_cast<size_t>(d)]);
    }
    out = std::move(permuted);
    return ZUN_NN_SUCCESS;
}

bool zun_nn_transform_helper::is_transpose_passable(const zun_nn_node& node) {
    const zun_nn_tensor* in = in0(node);
    const zun_nn_tensor* out = out0(node);
    switch (node.op_type()) {
        case NOP:
            return in != nullptr && out != nullptr && in->num_elements() == out->num_elements();
        case REDUCE:
            return is_shape_preserving_reduce(node);
        case POW: {
            // Exponents that differ by position would meet other elements
            // once the transpose is on the other side.
            const zun_nn_tensor* exponent = node.get_tensor(ZUN_NN_PORT_INPUT, 1);
            return exponent == nullptr || exponent->has_one_element();
        }
        case SQUEEZE:
        case UNSQUEEZE: {
            const zun_nn_node_list children = node.children(-1);
            const zun_nn_node_list parents = node.parents(-1);
            return std::none_of(children.begin(), children.end(), has_type(OUTPUT_NODE)) &&
                   std::none_of(parents.begin(), parents.end(), has_type(INPUT_NODE));
        }
        case QUANTIZE:
            // A per-channel record names its channel dimension by position,
            // which a transpose moved across it would leave pointing at
            // another dimension.
            return (in == nullptr || !in->quantization().per_channel) &&
                   (out == nullptr || !out->quantization().per_channel);
        case FUSED_ELEM_ADD: {
            // As for POW: an addend that differs by position would meet other
            // elements on the other side of the transpose.
            const zun_nn_tensor* addend = node.get_tensor(ZUN_NN_PORT_INPUT, 1);
            return in != nullptr && addend != nullptr && addend->has_one_element() && node.properties() != nullptr &&
                   listed(kTransposePassable, node.get_original_op());
        }
        default:
            return listed(kTransposePassable, node.op_type());
    }
}

bool zun_nn_transform_helper::is_shape_preserving_reduce(const zun_nn_node& node) {
    const zun_nn_tensor* in = in0(node);
    const zun_nn_tensor* out = out0(node);
    const auto* record = record_of<zun_nn_reduce_properties>(node);
    // A kind beyond the known ones (the adaptor's 8 for a host reduction it
    // does not know) need not give its input back, even over unit axes.
    return record != nullptr &&
           static_cast<uint32_t>(record->reduce_type()) <= zun_nn_reduce_properties::MAX_REDUCE_TYPE &&
           !listed(kOrderSensitiveReductions, record->reduce_type()) && in != nullptr && out != nullptr &&
           in->shape() == out->shape();
}

bool zun_nn_transform_helper::is_same_transpose(const zun_nn_node* a, const zun_nn_node* b) {
    if (a == nullptr || b == nullptr) {
        return false;
    }
    const auto* ra = record_of<zun_nn_transpose_properties>(*a);
    const auto* rb = record_of<zun_nn_transpose_properties>(*b);
    return ra != nullptr && rb != nullptr && same_io_layouts(*a, *b, false) &&
           ra->permute_order() == rb->permute_order();
}

bool zun_nn_transform_helper::is_same_transpose(const zun_nn_node_list& nodes) {
    if (nodes.size() < 2) {
        return true;
    }
    return all_like_first(nodes, [](const zun_nn_node* a, const zun_nn_node* b) { return is_same_transpose(a, b); });
}

bool zun_nn_transform_helper::is_same_squeeze_unsqueeze(const zun_nn_node* a, const zun_nn_node* b) {
    if (a == nullptr || b == nullptr) {
        return false;
    }
    const auto* ra = record_of<zun_nn_squeeze_properties>(*a);
    const auto* rb = record_of<zun_nn_squeeze_properties>(*b);
    return ra != nullptr && rb != nullptr && ra->multi_axis() == rb->multi_axis() && same_io_layouts(*a, *b, true);
}

bool zun_nn_transform_helper::is_same_squeeze_unsqueeze(const zun_nn_node_list& nodes) {
    if (nodes.size() < 2) {
        return false;
    }
    return all_like_first(nodes,
                          [](const zun_nn_node* a, const zun_nn_node* b) { return is_same_squeeze_unsqueeze(a, b); });
}

bool zun_nn_transform_helper::is_nop_transpose(const zun_nn_node& node) {
    const zun_nn_tensor* in = in0(node);
    const zun_nn_tensor* out = out0(node);
    const auto* record = record_of<zun_nn_transpose_properties>(node);
    if (node.op_type() != TRANSPOSE || in == nullptr || out == nullptr || record == nullptr ||
        in->rank() != out->rank()) {
        return false;
    }
    if (in->rank() == 1) {
        return true;
    }
    const std::vector<int32_t>& permutation = record->permute_order();
    const std::vector<int32_t>& in_order = in->storage().layout.order;
    const std::vector<int32_t>& out_order = out->storage().layout.order;
    const size_t rank = in->shape().size();
    // Orders and permutations come from records and files: every entry is
    // used as an index.
    if (in_order.empty() || out_order.empty() || permutation.size() != rank || !indexes_within(permutation, rank) ||
        !indexes_within(in_order, rank) || !indexes_within(out_order, rank)) {
        return false;
    }
    std::vector<int32_t> mapped;
    mapped.reserve(out_order.size());
    for (int32_t d : out_order) {
        mapped.push_back(permutation[static_cast<size_t>(d)]);
    }
    return effective_block(*in) == effective_block(*out) &&
           without_unit_dims(mapped, in->shape()) == without_unit_dims(in_order, in->shape());
}

bool zun_nn_transform_helper::is_removable_transpose(const zun_nn_node& node) {
    const zun_nn_tensor* in = in0(node);
    const zun_nn_tensor* out = out0(node);
    const auto* record = record_of<zun_nn_transpose_properties>(node);
    if (node.op_type() != TRANSPOSE || in == nullptr || out == nullptr || record == nullptr) {
        return false;
    }
    const zun_nn_data_layout& in_layout = in->storage().layout;
    const zun_nn_data_layout& out_layout = out->storage().layout;
    return !in_layout.order.empty() && !out_layout.order.empty() && in->shape() == out->shape() &&
           in_layout == out_layout && is_ascending_permute(record->permute_order(), out->shape());
}

bool zun_nn_transform_helper::is_ascending_permute(const std::vector<int32_t>& permutation,
                                                   const zun_nn_tensor_shape& shape) {
    if (permutation.empty() || permutation.size() != shape.size()) {
        return false;
    }
    bool first = true;
    int32_t last = 0;
    for (size_t k = 0; k < permutation.size(); ++k) {
        if (shape[k] == 1) {
            continue;
        }
        if (!first && permutation[k] < last) {
            return false;
        }
        first = false;
        last = permutation[k];
    }
    return true;
}

int zun_nn_transform_helper::check_tensor_scalar(const zun_nn_tensor* tensor, float value) {
    if (tensor == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    if (!tensor->is_scalar()) {
        return ZUN_NN_ERR_SIZE;
    }
    const zun_nn_tensor_storage& storage = tensor->storage();
    if (storage.data == nullptr || storage.element_bytes != sizeof(float) || storage.byte_size < sizeof(float)) {
        return ZUN_NN_ERR_INVALID;
    }
    float held = 0.0f;
    std::memcpy(&held, storage.data + storage.byte_offset, sizeof held);
    // Written so that a NaN on either side is a mismatch.
    constexpr float kTolerance = 1.1920929e-7f;
    if (!(std::fabs(held - value) <= kTolerance)) {
        return ZUN_NN_ERR_SIZE;
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_transform_helper::is_single_layer(const zun_nn_graph_base& graph, bool& out) {
    zun_nn_node_list ops;
    const int status = graph.get_op_nodes(ops, ZUN_NN_ANY_OP);
    out = std::any_of(ops.begin(), ops.end(), [](const zun_nn_node* op) { return is_single_layer_node(*op); });
    return status;
}

bool zun_nn_transform_helper::is_single_layer_node(const zun_nn_node& node) {
    if (node.type() != OP_NODE) {
        return false;
    }
    const zun_nn_node_list children = node.children(-1);
    const zun_nn_node_list parents = node.parents(-1);
    return std::any_of(children.begin(), children.end(), has_type(OUTPUT_NODE)) &&
           std::any_of(parents.begin(), parents.end(), has_type(INPUT_NODE));
}

int zun_nn_transform_helper::count_dynamic_ports(const zun_nn_node& node, zun_nn_port_type type, int& count) {
    count = 0;
    const int ports = node.port_count(type);
    for (int i = 0; i < ports; ++i) {
        const zun_nn_port* port = node.get_port(type, i);
        if (port == nullptr) {
            zun_nn_logging::info("Missing port on node %s (id: %d)", node.name().c_str(), static_cast<int>(node.id()));
            return ZUN_NN_ERR_INVALID;
        }
        const zun_nn_port* pair = port->pair_port(0);
        if (pair != nullptr && pair->owner() != nullptr && pair->owner()->type() != CONSTANT_NODE) {
            ++count;
        }
    }
    return ZUN_NN_SUCCESS;
}

bool zun_nn_transform_helper::check_valid_slope_shape_for_broadcast(zun_nn_tensor_shape shape, int channels) {
    bool channels_seen = false;
    for (int32_t dim : shape) {
        if (dim == channels) {
            if (channels_seen) {
                return false;
            }
            channels_seen = true;
        } else if (dim != 1) {
            return false;
        }
    }
    return true;
}

bool zun_nn_transform_helper::exist_op_in_children(const zun_nn_node& node, zun_nn_op_type op) {
    const zun_nn_node_list children = node.children(-1);
    return std::any_of(children.begin(), children.end(), [op](const zun_nn_node* c) { return c->op_type() == op; });
}

bool zun_nn_transform_helper::all_same_op_in_children(const zun_nn_node& node, zun_nn_op_type op) {
    const zun_nn_node_list children = node.children(-1);
    return children.size() >= 2 &&
           std::all_of(children.begin(), children.end(), [op](const zun_nn_node* c) { return c->op_type() == op; });
}

int zun_nn_transform_helper::get_multi_io_ops(const zun_nn_graph& graph, zun_nn_node_list& list) {
    int status = ZUN_NN_SUCCESS;
    for (zun_nn_op_type op : kMultiInputOps) {
        status |= graph.get_op_nodes(list, op);
    }
    return status;
}

bool zun_nn_transform_helper::is_same_axis_for_concat_squeeze(const zun_nn_node& concat,
                                                              const zun_nn_node& squeeze) {
    const auto* axis = record_of<zun_nn_axis_properties>(concat);
    const auto* axes = record_of<zun_nn_squeeze_properties>(squeeze);
    return axis != nullptr && axes != nullptr && listed(axes->multi_axis(), axis->axis());
}
