// The record rewrites of a transpose exchange with a PAD, SQUEEZE, UNSQUEEZE
// or REDUCE neighbour: the free functions and the check that a step runs
// before it swaps anything.

#include <algorithm>
#include <utility>
#include <vector>

#include "ir/nodes/properties/zun_nn_pad_properties.h"
#include "ir/nodes/properties/zun_nn_reduce_properties.h"
#include "ir/nodes/properties/zun_nn_squeeze_properties.h"
#include "ir/nodes/properties/zun_nn_transpose_properties.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "transforms/generic/movement/zun_nn_graph_transform_move_transposes.h"
#include "transforms/generic/movement/zun_nn_movement_util.h"

namespace {

using util = zun_nn_movement_util;
using index_list = std::vector<int32_t>;
using pad_pairs = std::vector<std::pair<int32_t, int32_t>>;

template <class R>
R* record_of(const zun_nn_node& node) {
    return dynamic_cast<R*>(node.properties());
}

// The neighbour's record of type R and the transpose's record handed to
// `use`; 5 when either is missing.
template <class R, class Use>
int with_records(const zun_nn_node& neighbour, const zun_nn_node& transpose, Use use) {
    auto* record = record_of<R>(neighbour);
    auto* order = record_of<zun_nn_transpose_properties>(transpose);
    if (record == nullptr || order == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    return use(*record, *order);
}

zun_nn_tensor* input0(const zun_nn_node& node) { return node.get_tensor(ZUN_NN_PORT_INPUT, 0); }
zun_nn_tensor* output0(const zun_nn_node& node) { return node.get_tensor(ZUN_NN_PORT_OUTPUT, 0); }

// ---- pads -----------------------------------------------------------------

// The pairs after the exchange: pair P[k] (up) or pair inv[k] (down) at k.
int plan_padding(const pad_pairs& pairs, const index_list& permutation, bool up, pad_pairs& out) {
    if (pairs.empty() || !util::is_permutation(permutation) || pairs.size() < permutation.size()) {
        return ZUN_NN_ERR_INVALID;
    }
    index_list source(permutation.size());
    for (size_t k = 0; k < permutation.size(); ++k) {
        const size_t p = static_cast<size_t>(permutation[k]);
        if (up) {
            source[k] = static_cast<int32_t>(p);
        } else {
            source[p] = static_cast<int32_t>(k);
        }
    }
    out.clear();
    for (int32_t s : source) {
        out.push_back(pairs[static_cast<size_t>(s)]);
    }
    return ZUN_NN_SUCCESS;
}

int permute_padding(zun_nn_node& pad, zun_nn_node& transpose, bool up) {
    return with_records<zun_nn_pad_properties>(
        pad, transpose, [up](zun_nn_pad_properties& pads, const zun_nn_transpose_properties& order) -> int {
            pad_pairs rewritten;
            ZUN_RETURN_IF_ERROR(plan_padding(pads.padding().pads, order.permute_order(), up, rewritten));
            pads.padding().pads = std::move(rewritten);
            return ZUN_NN_SUCCESS;
        });
}

// ---- squeezes and unsqueezes ----------------------------------------------

// What a squeeze exchange writes: the neighbour's axes, the transpose's
// permutation and one layout order.
struct squeeze_rewrite {
    index_list axes;
    index_list permutation;
    index_list order;
};

// `list` expanded by `axes`; false for an insertion index past the end.
bool expand(index_list& list, const index_list& axes) {
    for (int32_t& entry : list) {
        for (int32_t axis : axes) {
            entry += entry >= axis ? 1 : 0;
        }
    }
    for (int32_t axis : axes) {
        if (axis < 0 || static_cast<size_t>(axis) > list.size()) {
            return false;
        }
        list.insert(list.begin() + axis, axis);
    }
    return true;
}

// The entries of `list` that are not among `dropped`, each lowered by the
// number of dropped values below it.
index_list without_values(const index_list& list, const index_list& dropped) {
    index_list kept;
    for (int32_t entry : list) {
        if (std::find(dropped.begin(), dropped.end(), entry) != dropped.end()) {
            continue;
        }
        const auto below = std::count_if(dropped.begin(), dropped.end(), [entry](int32_t d) { return d < entry; });
        kept.push_back(entry - static_cast<int32_t>(below));
    }
    return kept;
}

// Squeeze above, or unsqueeze below, the transpose's new place: the axes index
// the wider rank and stay; permutation and order are expanded.
int plan_expand(const index_list& axes, const index_list& permutation, const index_list& order, squeeze_rewrite& out) {
    if (!util::all_below(axes, permutation.size() + axes.size())) {
        return ZUN_NN_ERR_INVALID;
    }
    out = {axes, permutation, order};
    return expand(out.permutation, axes) && expand(out.order, axes) ? ZUN_NN_SUCCESS : ZUN_NN_ERR_INVALID;
}

// The axes index the transpose's rank and move through it: to the positions
// P lists them at (`inverse`, an unsqueeze) or to P's entries (a squeeze).
// The permutation loses the moved dimensions, the order the positions.
int plan_drop(const index_list& axes, const index_list& permutation, const index_list& order, bool inverse,
              squeeze_rewrite& out) {
    if (!util::all_below(axes, permutation.size())) {
        return ZUN_NN_ERR_INVALID;
    }
    index_list moved;
    for (int32_t axis : axes) {
        if (inverse) {
            moved.push_back(
                static_cast<int32_t>(std::find(permutation.begin(), permutation.end(), axis) - permutation.begin()));
        } else {
            moved.push_back(permutation[static_cast<size_t>(axis)]);
        }
    }
    index_list dropped_order;
    for (int32_t position : moved) {
        dropped_order.push_back(order[static_cast<size_t>(position)]);
    }
    out.permutation = without_values(permutation, inverse ? axes : moved);
    out.order = without_values(order, dropped_order);
    out.axes = std::move(moved);
    return ZUN_NN_SUCCESS;
}

int plan_unsqueeze_up(const index_list& axes, const index_list& permutation, const index_list& order,
                      squeeze_rewrite& out) {
    return plan_drop(axes, permutation, order, true, out);
}

int plan_squeeze_down(const index_list& axes, const index_list& permutation, const index_list& order,
                      squeeze_rewrite& out) {
    return plan_drop(axes, permutation, order, false, out);
}

using squeeze_plan = int (*)(const index_list&, const index_list&, const index_list&, squeeze_rewrite&);

struct squeeze_plan_row {
    zun_nn_op_type op;
    bool up;
    squeeze_plan plan;
};

constexpr squeeze_plan_row kSqueezePlans[] = {
    {SQUEEZE, true, plan_expand},
    {UNSQUEEZE, false, plan_expand},
    {UNSQUEEZE, true, plan_unsqueeze_up},
    {SQUEEZE, false, plan_squeeze_down},
};

// The rewrite of a squeeze-kind neighbour `op` crossed in direction `up`,
// reading the layout order `order` (as long as the permutation).
int plan_squeeze(zun_nn_op_type op, bool up, const index_list& axes, const index_list& permutation,
                 const index_list& order, squeeze_rewrite& out) {
    if (!util::is_permutation(permutation) || order.size() != permutation.size() || !util::is_permutation(order)) {
        return ZUN_NN_ERR_INVALID;
    }
    const auto row = std::find_if(std::begin(kSqueezePlans), std::end(kSqueezePlans),
                                  [op, up](const squeeze_plan_row& r) { return r.op == op && r.up == up; });
    if (row == std::end(kSqueezePlans)) {
        return ZUN_NN_ERR_INVALID;
    }
    ZUN_RETURN_IF_ERROR(row->plan(axes, permutation, order, out));
    // Repeated or unordered axes make lists that are no permutations.
    const bool sound = util::is_permutation(out.permutation) && util::is_permutation(out.order);
    return sound ? ZUN_NN_SUCCESS : ZUN_NN_ERR_INVALID;
}

// The rewrite of a squeeze-kind neighbour after the swap: the order is read
// from `source` and written to `target`.
int rewrite_squeeze(zun_nn_node& node, zun_nn_node& transpose, zun_nn_op_type op, bool up, const zun_nn_tensor* source,
                    zun_nn_tensor* target) {
    if (source == nullptr || target == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    return with_records<zun_nn_squeeze_properties>(
        node, transpose,
        [op, up, source, target](zun_nn_squeeze_properties& axes, zun_nn_transpose_properties& order) -> int {
            squeeze_rewrite out;
            ZUN_RETURN_IF_ERROR(
                plan_squeeze(op, up, axes.multi_axis(), order.permute_order(), source->storage().layout.order, out));
            axes.multi_axis() = std::move(out.axes);
            order.permute_order() = std::move(out.permutation);
            target->storage().layout.order = std::move(out.order);
            return ZUN_NN_SUCCESS;
        });
}

// ---- reductions -------------------------------------------------------------

// A reduction a transpose may cross reduces only dimensions of extent 1, so
// its data stays where it is; but its axes name dimensions of the tensor it
// reads, and that tensor's dimensions are the other side's order after the
// exchange. Down, dimension x of the transpose's output is dimension P[x] of
// its input; up, dimension x of its input is the position k with P[k] = x of
// its output. Left alone, the axes would name other dimensions, and shape
// inference would reduce those. A negative axis counts from the end of the
// permutation's rank; the empty list (every axis) stays empty.
int plan_reduce_axes(const index_list& axes, const index_list& permutation, bool up, index_list& out) {
    if (!util::is_permutation(permutation)) {
        return ZUN_NN_ERR_INVALID;
    }
    const auto rank = static_cast<int32_t>(permutation.size());
    index_list moved;
    for (int32_t axis : axes) {
        const int32_t x = axis < 0 ? axis + rank : axis;
        if (x < 0 || x >= rank) {
            return ZUN_NN_ERR_INVALID;
        }
        moved.push_back(up ? static_cast<int32_t>(std::find(permutation.begin(), permutation.end(), x) -
                                                  permutation.begin())
                           : permutation[static_cast<size_t>(x)]);
    }
    out = std::move(moved);
    return ZUN_NN_SUCCESS;
}

int permute_reduce_axes(zun_nn_node& reduce, zun_nn_node& transpose, bool up) {
    return with_records<zun_nn_reduce_properties>(
        reduce, transpose, [up](zun_nn_reduce_properties& axes, const zun_nn_transpose_properties& order) {
            return plan_reduce_axes(axes.multi_axis(), order.permute_order(), up, axes.multi_axis());
        });
}

int permute_reduce_axes_up(zun_nn_node& reduce, zun_nn_node& transpose) {
    return permute_reduce_axes(reduce, transpose, true);
}

int permute_reduce_axes_down(zun_nn_node& reduce, zun_nn_node& transpose) {
    return permute_reduce_axes(reduce, transpose, false);
}

// ---- the neighbours a step rewrites ----------------------------------------

// The near tensor's layout goes to the tensor on the pad's other side. A
// channel block sized to the near tensor's channels (dimension 1) holds the
// other side's channels only when the pad, carried to the near side, leaves
// that dimension alone.
int check_pad(const zun_nn_node& pad, const zun_nn_node& transpose, const zun_nn_tensor& near, bool up) {
    return with_records<zun_nn_pad_properties>(
        pad, transpose, [&near, up](const zun_nn_pad_properties& pads, const zun_nn_transpose_properties& order) {
            pad_pairs carried;
            ZUN_RETURN_IF_ERROR(plan_padding(pads.padding().pads, order.permute_order(), up, carried));
            const bool pads_channels = carried.size() > 1 && carried[1] != std::make_pair(0, 0);
            return near.storage().layout.channel_block != 0 && pads_channels ? int{ZUN_NN_ERR_UNSUPPORTED}
                                                                             : int{ZUN_NN_SUCCESS};
        });
}

int check_squeeze_kind(const zun_nn_node& node, const zun_nn_node& transpose, const zun_nn_tensor& near, bool up) {
    return with_records<zun_nn_squeeze_properties>(
        node, transpose,
        [&node, &near, up](const zun_nn_squeeze_properties& axes, const zun_nn_transpose_properties& order) {
            squeeze_rewrite unused;
            return plan_squeeze(node.op_type(), up, axes.multi_axis(), order.permute_order(),
                                near.storage().layout.order, unused);
        });
}

int check_reduce(const zun_nn_node& reduce, const zun_nn_node& transpose, const zun_nn_tensor& /*near*/, bool up) {
    return with_records<zun_nn_reduce_properties>(
        reduce, transpose, [up](const zun_nn_reduce_properties& axes, const zun_nn_transpose_properties& order) {
            index_list unused;
            return plan_reduce_axes(axes.multi_axis(), order.permute_order(), up, unused);
        });
}

using check_fn = int (*)(const zun_nn_node&, const zun_nn_node&, const zun_nn_tensor&, bool);
using rewrite_fn = int (*)(zun_nn_node&, zun_nn_node&);

struct neighbour_row {
    zun_nn_op_type op;
    check_fn check;
    rewrite_fn up;
    rewrite_fn down;
};

constexpr neighbour_row kNeighbourRewrites[] = {
    {PAD, check_pad, permute_padding_up, permute_padding_down},
    {SQUEEZE, check_squeeze_kind, update_squeeze_transpose_prop_up, update_squeeze_transpose_prop_down},
    {UNSQUEEZE, check_squeeze_kind, update_unsqueeze_transpose_prop_up, update_unsqueeze_transpose_prop_down},
    {REDUCE, check_reduce, permute_reduce_axes_up, permute_reduce_axes_down},
};

// The row of an op type that has a rewrite; null for the others.
const neighbour_row* rewrite_row(zun_nn_op_type op) {
    for (const neighbour_row& row : kNeighbourRewrites) {
        if (row.op == op) {
            return &row;
        }
    }
    return nullptr;
}

}  // namespace

int permute_padding_up(zun_nn_node& pad, zun_nn_node& transpose) { return permute_padding(pad, transpose, true); }

int permute_padding_down(zun_nn_node& pad, zun_nn_node& transpose) { return permute_padding(pad, transpose, false); }

int update_squeeze_transpose_prop_up(zun_nn_node& squeeze, zun_nn_node& transpose) {
    zun_nn_tensor* moved = output0(transpose);
    return rewrite_squeeze(squeeze, transpose, SQUEEZE, true, moved, moved);
}

int update_squeeze_transpose_prop_down(zun_nn_node& squeeze, zun_nn_node& transpose) {
    return rewrite_squeeze(squeeze, transpose, SQUEEZE, false, input0(squeeze), output0(squeeze));
}

int update_unsqueeze_transpose_prop_up(zun_nn_node& unsqueeze, zun_nn_node& transpose) {
    zun_nn_tensor* input = input0(unsqueeze);
    return rewrite_squeeze(unsqueeze, transpose, UNSQUEEZE, true, input, input);
}

int update_unsqueeze_transpose_prop_down(zun_nn_node& unsqueeze, zun_nn_node& transpose) {
    return rewrite_squeeze(unsqueeze, transpose, UNSQUEEZE, false, input0(unsqueeze), output0(unsqueeze));
}

int zun_nn_graph_transform_move_transposes::check_neighbour_rewrite(const zun_nn_node& neighbour,
                                                                    const zun_nn_node& transpose,
                                                                    const zun_nn_tensor& near, bool up) {
    const neighbour_row* row = rewrite_row(neighbour.op_type());
    return row != nullptr ? row->check(neighbour, transpose, near, up) : ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_move_transposes::rewrite_neighbour(zun_nn_node& neighbour, zun_nn_node& transpose, bool up) {
    const neighbour_row* row = rewrite_row(neighbour.op_type());
    if (row == nullptr) {
        return ZUN_NN_SUCCESS;
    }
    return up ? row->up(neighbour, transpose) : row->down(neighbour, transpose);
}
