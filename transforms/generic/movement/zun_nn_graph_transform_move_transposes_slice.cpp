// Transpose movement across SLICE nodes: the walks, the tests and the
// exchanges. A slice entry keeps its begin, end and stride and only changes
// the axis it names, so an end stored as -(dim + 1) (a backward slice through
// index 0) stays valid: the sliced dimension keeps its size.

#include <utility>
#include <vector>

#include "ir/nodes/properties/zun_nn_slice_properties.h"
#include "ir/nodes/properties/zun_nn_transpose_properties.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/ixo_nn_helper.h"
#include "lowering/zun_nn_ixo_translation.h"
#include "transforms/generic/movement/zun_nn_graph_transform_move_transposes.h"
#include "transforms/generic/movement/zun_nn_movement_util.h"
#include "transforms/generic/zun_nn_transform_helper.h"

namespace {

using util = zun_nn_movement_util;
using helper = zun_nn_transform_helper;
using index_list = std::vector<int32_t>;

zun_nn_tensor* input0(const zun_nn_node& node) { return node.get_tensor(ZUN_NN_PORT_INPUT, 0); }
zun_nn_tensor* output0(const zun_nn_node& node) { return node.get_tensor(ZUN_NN_PORT_OUTPUT, 0); }

zun_nn_slice_properties* slice_record(const zun_nn_node& node) {
    return dynamic_cast<zun_nn_slice_properties*>(node.properties());
}

const index_list* permutation_of(const zun_nn_node& node) {
    const auto* record = dynamic_cast<const zun_nn_transpose_properties*>(node.properties());
    return record != nullptr ? &record->permute_order() : nullptr;
}

// An offloaded convolution or pooling op: the consumer whose region of
// interest cannot take a channel-blocked slice.
bool offloaded_kernel_op(const zun_nn_node* node) {
    return node != nullptr && (zun_nn_helper::is_conv_op(*node) || zun_nn_helper::is_pool_op(*node)) &&
           ixo_nn_helper::is_offloaded(*node);
}

zun_nn_node* first_child(const zun_nn_node& node) {
    const zun_nn_node_list children = node.children(-1);
    return children.empty() ? nullptr : children.front();
}

zun_nn_node* first_parent0(const zun_nn_node& node) {
    const zun_nn_node_list parents = node.parents(0);
    return parents.empty() ? nullptr : parents.front();
}

bool missing_tensors(const zun_nn_tensor* a, const zun_nn_tensor* b, const zun_nn_tensor* c) {
    if (a != nullptr && b != nullptr && c != nullptr) {
        return false;
    }
    zun_nn_logging::info("Missing slice/transpose tensors");
    return true;
}

// The slice entries renamed through the permutation, as the exchange orders
// them: moving the transpose up, for each output position k in turn the
// entries on input axis P[k] go to axis k; moving it down, for each input
// dimension n in turn the entries on the axis k with P[k] = n go to axis n.
// 5 for lists of unequal length, a P that is not a permutation, or an axis
// outside P's rank (such an entry would be lost).
int renamed_slice(const zun_nn_slice_vectors& in, const index_list& permutation, bool up, zun_nn_slice_vectors& out) {
    const size_t n = in.axes.size();
    if (in.begins.size() != n || in.ends.size() != n || in.strides.size() != n || !util::is_permutation(permutation) ||
        !util::all_below(in.axes, permutation.size())) {
        return ZUN_NN_ERR_INVALID;
    }
    index_list inverse(permutation.size());
    for (size_t k = 0; k < permutation.size(); ++k) {
        inverse[static_cast<size_t>(permutation[k])] = static_cast<int32_t>(k);
    }
    out = zun_nn_slice_vectors();
    for (size_t k = 0; k < permutation.size(); ++k) {
        const int32_t from = up ? permutation[k] : inverse[k];
        for (size_t i = 0; i < n; ++i) {
            if (in.axes[i] == from) {
                out.begins.push_back(in.begins[i]);
                out.ends.push_back(in.ends[i]);
                out.strides.push_back(in.strides[i]);
                out.axes.push_back(static_cast<int32_t>(k));
            }
        }
    }
    return ZUN_NN_SUCCESS;
}

// What one exchange of a transpose with a slice reads, found before the
// swap: the slice's record, the output tensors b (of the first node of the
// pair) and c (of the second), and the slice entries renamed through the
// permutation. 5 when a node, record or tensor is missing (the first node's
// input included) or the records do not fit.
struct slice_exchange {
    zun_nn_slice_properties* box = nullptr;
    zun_nn_tensor* b = nullptr;
    zun_nn_tensor* c = nullptr;
    zun_nn_slice_vectors renamed;
};

int prepare_exchange(const zun_nn_node* slice, const zun_nn_node* transpose, bool up, slice_exchange& out) {
    if (slice == nullptr || transpose == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const zun_nn_node& first = up ? *slice : *transpose;
    const zun_nn_node& second = up ? *transpose : *slice;
    out.box = slice_record(*slice);
    out.b = output0(first);
    out.c = output0(second);
    const index_list* permutation = permutation_of(*transpose);
    if (out.box == nullptr || permutation == nullptr || out.b == nullptr || out.c == nullptr ||
        input0(first) == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    return renamed_slice(out.box->slice_vectors(), *permutation, up, out.renamed);
}

// Re-infers the node; 5 when its output was not recomputed.
int reinfer_recomputed(zun_nn_node& node) {
    bool recomputed = false;
    const int status = node.infer_shape(recomputed);
    return status | (recomputed ? ZUN_NN_SUCCESS : ZUN_NN_ERR_INVALID);
}

}  // namespace

// ---------------------------------------------------------------------------
// Walks

int zun_nn_graph_transform_move_transposes::move_transpose_above_slice(zun_nn_graph_base& graph, zun_nn_node* transpose,
                                                                       bool& moved) {
    moved = false;
    zun_nn_node* slice = transpose != nullptr ? first_parent0(*transpose) : nullptr;
    if (slice == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const size_t steps = util::exchange_bound(graph, 1);
    for (size_t step = 0; slice != nullptr && slice->children(-1).size() == 1 && slice->op_type() == SLICE; ++step) {
        if (!can_move_transpose_above_slice(*slice, *transpose)) {
            return ZUN_NN_SUCCESS;
        }
        if (step == steps) {
            return util::report_cycle(name());
        }
        // A failed exchange would be tried again on the same slice.
        ZUN_RETURN_IF_ERROR(handle_move_transpose_above_slice(graph, slice, transpose));
        moved = true;
        slice = first_parent0(*transpose);
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_move_transposes::move_transpose_below_slice(zun_nn_graph_base& graph, zun_nn_node* transpose,
                                                                       bool& moved) {
    moved = false;
    if (transpose == nullptr || first_child(*transpose) == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const zun_nn_node_list children = transpose->children(-1);
    zun_nn_node* slice = children.size() == 1 ? children.front() : nullptr;
    const size_t steps = util::exchange_bound(graph, 1);
    for (size_t step = 0; slice != nullptr && slice->op_type() == SLICE; ++step) {
        if (!can_move_transpose_below_slice(*transpose, *slice)) {
            return ZUN_NN_SUCCESS;
        }
        if (step == steps) {
            return util::report_cycle(name());
        }
        ZUN_RETURN_IF_ERROR(handle_move_transpose_below_slice(graph, slice, transpose));
        moved = true;
        const zun_nn_node_list next = transpose->children(0);
        slice = next.size() == 1 ? next.front() : nullptr;
    }
    return ZUN_NN_SUCCESS;
}

// ---------------------------------------------------------------------------
// Tests

bool zun_nn_graph_transform_move_transposes::can_move_transpose_above_slice(zun_nn_node& slice,
                                                                            zun_nn_node& transpose) {
    if (skips(SLICE)) {
        return false;
    }
    const zun_nn_tensor* t_out = output0(transpose);
    if (missing_tensors(input0(slice), output0(slice), t_out)) {
        return false;
    }
    // A channel block sized to the channels the slice keeps (one spanning
    // them all) does not fit the uncut tensor the moved transpose would read.
    if (t_out->storage().layout.channel_block != 0 && cuts_channels(slice)) {
        return false;
    }
    if (!blocks_uncut_channels(slice, transpose)) {
        return false;
    }
    if (!util::is_channel_blocked(*t_out)) {
        return true;
    }
    return roi_enabled() && offloaded_kernel_op(first_child(transpose));
}

bool zun_nn_graph_transform_move_transposes::cuts_channels(const zun_nn_node& slice) {
    const zun_nn_tensor* in = input0(slice);
    const zun_nn_tensor* out = output0(slice);
    const int annotated = slice.get_dim_index(0, 1);
    const int c = annotated >= 0 ? annotated : 1;
    if (in == nullptr || out == nullptr || c >= in->rank() || c >= out->rank()) {
        return true;
    }
    return in->shape()[static_cast<size_t>(c)] != out->shape()[static_cast<size_t>(c)];
}

bool zun_nn_graph_transform_move_transposes::blocks_uncut_channels(const zun_nn_node& slice,
                                                                  const zun_nn_node& transpose) {
    const zun_nn_tensor* in = input0(slice);
    const zun_nn_tensor* t_out = output0(transpose);
    const index_list* permutation = permutation_of(transpose);
    if (in == nullptr || t_out == nullptr || permutation == nullptr) {
        return false;
    }
    // A record counts the channels of a blocked layout in shape entry 1; the
    // moved transpose's entry 1 is its input's dimension P[1].
    if (t_out->rank() < 2) {
        return true;
    }
    if (permutation->size() < 2 || (*permutation)[1] < 0 || (*permutation)[1] >= in->rank()) {
        return false;
    }
    const zun_nn_data_layout& layout = t_out->storage().layout;
    const auto holds = [&layout](int64_t channels) {
        return zun_nn_ixo_translation::holds_channel_block(layout.element_bits, layout.channel_block, channels);
    };
    return !holds(t_out->shape()[1]) || holds(in->shape()[static_cast<size_t>((*permutation)[1])]);
}

bool zun_nn_graph_transform_move_transposes::can_move_transpose_below_slice(zun_nn_node& transpose,
                                                                            zun_nn_node& slice) {
    if (skips(SLICE)) {
        return false;
    }
    const zun_nn_tensor* t_in = input0(transpose);
    const zun_nn_tensor* t_out = output0(transpose);
    if (missing_tensors(t_in, t_out, output0(slice))) {
        return false;
    }
    if (util::is_channel_blocked(*t_in)) {
        return false;
    }
    if (!util::is_channel_blocked(*t_out)) {
        return true;
    }
    if (!roi_enabled()) {
        zun_nn_logging::info("CSF Input to slice when ROI isn't enabled");
        return false;
    }
    const zun_nn_node* consumer = first_child(slice);
    return consumer != nullptr && !offloaded_kernel_op(consumer);
}

// ---------------------------------------------------------------------------
// Exchanges

//   X -a-> S -b-> T -c-> consumers   becomes   X -a-> T -c-> S -b-> consumers
int zun_nn_graph_transform_move_transposes::handle_move_transpose_above_slice(zun_nn_graph_base& graph,
                                                                              zun_nn_node* slice,
                                                                              zun_nn_node* transpose) {
    slice_exchange x;
    ZUN_RETURN_IF_ERROR(prepare_exchange(slice, transpose, true, x));
    ZUN_RETURN_IF_ERROR(helper::swap_node(graph, *slice, *transpose));
    std::swap(slice->id(), transpose->id());
    const zun_nn_tensor* a = input0(*transpose);
    if (a == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    x.c->valid_shape() = false;
    x.b->valid_shape() = false;
    x.b->name() = x.c->name();
    x.c->name() = a->name();
    int status = reinfer_recomputed(*transpose);
    status |= util::take_layout(*x.c, *x.b);
    ZUN_RETURN_IF_ERROR(status);
    x.box->slice_vectors() = std::move(x.renamed);
    bool recomputed = false;
    return slice->infer_shape(recomputed);
}

//   X -a-> T -b-> S -c-> consumers   becomes   X -a-> S -c-> T -b-> consumers
int zun_nn_graph_transform_move_transposes::handle_move_transpose_below_slice(zun_nn_graph_base& graph,
                                                                              zun_nn_node* slice,
                                                                              zun_nn_node* transpose) {
    slice_exchange x;
    ZUN_RETURN_IF_ERROR(prepare_exchange(slice, transpose, false, x));
    if (util::is_channel_blocked(*x.b)) {
        zun_nn_logging::info("input to slice should not be channel slice");
        return ZUN_NN_ERR_INVALID;
    }
    ZUN_RETURN_IF_ERROR(helper::swap_node(graph, *transpose, *slice));
    const zun_nn_tensor* a = input0(*slice);
    if (a == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    x.c->valid_shape() = false;
    x.b->valid_shape() = false;
    x.b->name() = x.c->name();
    x.box->slice_vectors() = std::move(x.renamed);
    bool recomputed = false;
    int status = slice->infer_shape(recomputed);
    status |= util::take_layout(*a, *x.c);
    status |= transpose->infer_shape(recomputed);
    return status;
}
