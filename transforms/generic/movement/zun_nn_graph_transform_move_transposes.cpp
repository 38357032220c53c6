// Transpose movement: the passes, the pre-checks and the plain steps across
// passable neighbours. Slices: zun_nn_graph_transform_move_transposes_slice.cpp;
// record rewrites: zun_nn_graph_transform_move_transposes_rewrites.cpp.

#include "transforms/generic/movement/zun_nn_graph_transform_move_transposes.h"

#include <algorithm>
#include <iterator>

#include "compiler_interface/zun_nn_compiler_internal.h"
#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/nodes/properties/zun_nn_padding_interface.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_properties.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "transforms/generic/movement/zun_nn_movement_util.h"
#include "transforms/generic/zun_nn_transform_helper.h"

namespace {

using util = zun_nn_movement_util;
using helper = zun_nn_transform_helper;

// Either helper can give null when the port holds no tensor, so callers test the result before
// they dereference it.
zun_nn_tensor* input0(const zun_nn_node& node) { return node.get_tensor(ZUN_NN_PORT_INPUT, 0); }
zun_nn_tensor* output0(const zun_nn_node& node) { return node.get_tensor(ZUN_NN_PORT_OUTPUT, 0); }

// Padding mode that repeats the edge values; a transpose never crosses it.
constexpr int32_t kEdgePadding = 2;

// ---- pre-checks: neighbours refused before any move -------------------------
//
// `near` is the transpose's tensor on the neighbour's side: its output when
// moving up, its input when moving down.

int refuse_pad(const zun_nn_node& pad, const zun_nn_node& /*transpose*/, const zun_nn_tensor* near, bool& refused) {
    // The cast gives null both for a pad without a record and for a record of a type that does not
    // implement the padding interface. Either is reported as an error, not as a refusal.
    const auto* padded = dynamic_cast<const zun_nn_padding_interface*>(pad.properties());
    if (near == nullptr || padded == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    refused = util::is_channel_blocked(*near) || padded->padding().mode == kEdgePadding;
    return ZUN_NN_SUCCESS;
}

// A type-changing add keeps its layout rules only on plain layouts.
int refuse_fused_add(const zun_nn_node& add, const zun_nn_node& transpose, const zun_nn_tensor* /*near*/,
                     bool& refused) {
    const zun_nn_tensor* t_in = input0(transpose);
    const zun_nn_tensor* t_out = output0(transpose);
    const zun_nn_tensor* a_in = input0(add);
    const zun_nn_tensor* a_out = output0(add);
    if (t_in == nullptr || t_out == nullptr || a_in == nullptr || a_out == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // Both conditions must hold. An add from 16-bit to 8-bit data between plain layouts may still
    // be crossed, and so may a channel-blocked one whose input and output types agree.
    refused = (util::is_channel_blocked(*t_in) || util::is_channel_blocked(*t_out)) &&
              a_in->get_data_type() != a_out->get_data_type();
    return ZUN_NN_SUCCESS;
}

// Channel blocks a squeeze cannot carry across: the channel-blocked layouts
// and the partial blocks of 8- and 16-bit elements.
bool squeeze_breaks_blocks(const zun_nn_tensor& tensor) {
    const zun_nn_data_layout& layout = tensor.storage().layout;
    const int32_t block = layout.channel_block;
    const int32_t bits = layout.element_bits;
    // The bounds are inclusive: 8-bit elements in blocks of 4 and 16-bit elements in blocks of 3
    // count as partial blocks, while a block of 0 does not. Elements of other widths are judged by
    // is_channel_blocked alone.
    return util::is_channel_blocked(tensor) || (bits == 8 && block >= 1 && block <= 4) ||
           (bits == 16 && block >= 1 && block <= 3);
}

// Dimension 2 counts as not 1 where the tensor has none.
int refuse_squeeze_kind(const zun_nn_node& /*node*/, const zun_nn_node& /*transpose*/, const zun_nn_tensor* near,
                        bool& refused) {
    if (near == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const zun_nn_tensor_shape& shape = near->shape();
    // The size is tested first so that a tensor of rank 2 or less is never indexed at 2.
    const bool unit_dim2 = shape.size() > 2 && shape[2] == 1;
    // An extent of 1 in dimension 2 lifts the refusal whatever the blocks are. With 8-bit elements
    // in blocks of 4, [1, 8, 1, 6] passes, while [1, 8, 5, 6] and the rank-2 [8, 6] are refused.
    refused = !unit_dim2 && squeeze_breaks_blocks(*near);
    return ZUN_NN_SUCCESS;
}

using precheck_fn = int (*)(const zun_nn_node&, const zun_nn_node&, const zun_nn_tensor*, bool&);

// Pairs an operator type with the test that may refuse it. A test writes its flag only when it
// returns success, so the flag means nothing after an error.
struct precheck_row {
    zun_nn_op_type op;
    precheck_fn refuse;
};

// The lookup takes the first row that matches, so an operator type needs a single row holding its
// whole test. A type without a row is accepted here and is left to the stop conditions of the
// walks.
constexpr precheck_row kPrechecks[] = {
    {PAD, refuse_pad},
    {FUSED_ELEM_ADD, refuse_fused_add},
    {SQUEEZE, refuse_squeeze_kind},
    {UNSQUEEZE, refuse_squeeze_kind},
};

// The first parent (up) or child (down) over all ports; null when none.
zun_nn_node* first_neighbour(const zun_nn_node& node, bool up) {
    // Port -1 asks for the neighbours on all ports. Only the front one is used, so a transpose
    // with several children is judged by the first; move_down itself then declines to move it.
    const zun_nn_node_list neighbours = up ? node.parents(-1) : node.children(-1);
    return neighbours.empty() ? nullptr : neighbours.front();
}

// The single node of the list, else null.
zun_nn_node* only(const zun_nn_node_list& nodes) { return nodes.size() == 1 ? nodes.front() : nullptr; }

}  // namespace

zun_nn_graph_transform_move_transposes::zun_nn_graph_transform_move_transposes(zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "move_transpose") {
    mInfo = "move transpose ops";
}

// The enum has a fixed int32_t underlying type, so an out-of-range direction such as 7 is stored
// unchanged and is only noticed when transform runs.
int zun_nn_graph_transform_move_transposes::set_direction(int32_t direction) {
    mDirection = static_cast<move_direction>(direction);
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_move_transposes::set_skip_ops(const std::set<zun_nn_op_type>& ops) {
    mSkipOps = ops;
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_move_transposes::transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& /*matcher*/,
                                                      bool& changed) {
    return util::run_in_direction(mDirection, MOVE_UP, MOVE_DOWN, [&](bool up) {
        return up ? move_up_transposes(graph, changed) : move_down_transposes(graph, changed);
    });
}

int zun_nn_graph_transform_move_transposes::move_up_transposes(zun_nn_graph_base& graph, bool& changed) {
    return run_pass(graph, changed, true);
}

int zun_nn_graph_transform_move_transposes::move_down_transposes(zun_nn_graph_base& graph, bool& changed) {
    return run_pass(graph, changed, false);
}

// The null test comes first because a transform may run without a compiler; the option then reads
// as off.
bool zun_nn_graph_transform_move_transposes::roi_enabled() const {
    return compiler() != nullptr && compiler()->get_compiling_option(IXO_CONFIG_ENABLE_ROI) != 0;
}

// ---------------------------------------------------------------------------
// Passes

int zun_nn_graph_transform_move_transposes::run_pass(zun_nn_graph_base& graph, bool& changed, bool up) {
    changed = false;
    // This is tested before the sweep so that a graph with slices is turned down while it is still
    // untouched, not after some transposes have moved.
    if (compiler() == nullptr && graph.get_node_count(OP_NODE, SLICE) != 0) {
        zun_nn_logging::error("%s: no compiler to read the region-of-interest option from", name().c_str());
        return ZUN_NN_ERR_INVALID;
    }
    zun_nn_node_list transposes;
    ZUN_RETURN_IF_ERROR(graph.get_op_nodes(transposes, TRANSPOSE));
    return util::sweep(graph, transposes, name(), changed, [&](zun_nn_node& transpose, bool& moved) {
        return move_transpose(graph, transpose, up, moved);
    });
}

int zun_nn_graph_transform_move_transposes::move_transpose(zun_nn_graph_base& graph, zun_nn_node& transpose, bool up,
                                                           bool& moved) {
    moved = false;
    zun_nn_node* neighbour = first_neighbour(transpose, up);
    if (neighbour == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    bool refused = false;
    // The plain walks repeat this test, but only after their stop conditions. Made here as well,
    // it reports a tensor missing next to a squeeze even when SQUEEZE is in the skip set.
    ZUN_RETURN_IF_ERROR(precheck(*neighbour, transpose, up, refused));
    if (refused) {
        return ZUN_NN_SUCCESS;
    }
    // One call runs one kind of walk. A transpose that leaves a slice walk in front of a plain
    // operator, or the reverse, can go on in the next sweep, since sweeps repeat until none moves
    // a node.
    if (neighbour->op_type() == SLICE) {
        return up ? move_transpose_above_slice(graph, &transpose, moved)
                  : move_transpose_below_slice(graph, &transpose, moved);
    }
    return up ? move_up(graph, &transpose, moved) : move_down(graph, &transpose, moved);
}

int zun_nn_graph_transform_move_transposes::precheck(const zun_nn_node& neighbour, const zun_nn_node& transpose,
                                                     bool up, bool& refused) const {
    refused = false;
    const auto row = std::find_if(std::begin(kPrechecks), std::end(kPrechecks),
                                  [&neighbour](const precheck_row& r) { return r.op == neighbour.op_type(); });
    if (row == std::end(kPrechecks)) {
        return ZUN_NN_SUCCESS;
    }
    return row->refuse(neighbour, transpose, up ? output0(transpose) : input0(transpose), refused);
}

// ---------------------------------------------------------------------------
// Plain steps

bool zun_nn_graph_transform_move_transposes::stops_up_at(const zun_nn_node& neighbour) const {
    // A second consumer of the neighbour would read its output in the permuted dimension order
    // after the exchange, so the transpose must be the only one.
    return neighbour.children(-1).size() != 1 || !helper::is_transpose_passable(neighbour) ||
           neighbour.type() == INPUT_NODE || neighbour.type() == CONSTANT_NODE || skips(neighbour.op_type());
}

bool zun_nn_graph_transform_move_transposes::stops_down_at(const zun_nn_node& neighbour) const {
    // The neighbour's own fan-out does not matter here: after the exchange all its former
    // consumers read the transpose's output, which has the order they expect. The fan-out of the
    // transpose is what counts, and move_down tests that.
    return !helper::is_transpose_passable(neighbour) || neighbour.type() == OUTPUT_NODE || skips(neighbour.op_type());
}

int zun_nn_graph_transform_move_transposes::check_step(const zun_nn_node& neighbour, const zun_nn_node& transpose,
                                                       bool up, step_tensors& tensors, bool& fits) const {
    fits = false;
    // b and c stay on the ports of their producers; a is read again after
    // the swap, where its producer feeds the node that moved.
    tensors.b = up ? output0(neighbour) : output0(transpose);
    tensors.c = up ? output0(transpose) : output0(neighbour);
    const zun_nn_tensor* a = up ? input0(neighbour) : input0(transpose);
    if (a == nullptr || tensors.b == nullptr || tensors.c == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // A record the permutation cannot be carried through only keeps the
    // transpose where it is: moving it is an optimisation, and the graph is
    // still as it was.
    fits = check_neighbour_rewrite(neighbour, transpose, up ? *tensors.c : *a, up) == ZUN_NN_SUCCESS;
    if (!fits) {
        zun_nn_logging::info("%s: %s stays next to %s, whose record does not fit its permutation", name().c_str(),
                             transpose.name().c_str(), neighbour.name().c_str());
    }
    return ZUN_NN_SUCCESS;
}

//   X -a-> N -b-> T -c-> consumers   becomes   X -a-> T -c-> N -b-> consumers
int zun_nn_graph_transform_move_transposes::move_up(zun_nn_graph_base& graph, zun_nn_node* transpose, bool& moved) {
    moved = false;
    if (transpose == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const zun_nn_node_list parents = transpose->parents(0);
    zun_nn_node* neighbour = parents.empty() ? nullptr : parents.front();
    if (neighbour == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // The bound keeps the walk from circling forever in a graph with a cycle. With a bound of 3,
    // steps 0, 1 and 2 may exchange, and a fourth attempt is reported as a cycle.
    const size_t steps = util::exchange_bound(graph, 1);
    int status = ZUN_NN_SUCCESS;
    for (size_t step = 0; !stops_up_at(*neighbour); ++step) {
        if (step == steps) {
            return util::report_cycle(name());
        }
        // Every node on the way gets the check the first one got: an edge
        // pad, say, is never crossed, however far the transpose came.
        bool refused = false;
        ZUN_RETURN_IF_ERROR(precheck(*neighbour, *transpose, true, refused));
        if (refused) {
            break;
        }
        step_tensors tensors;
        bool fits = false;
        ZUN_RETURN_IF_ERROR(check_step(*neighbour, *transpose, true, tensors, fits));
        if (!fits) {
            break;
        }
        // The node nearer the graph inputs is passed first: the neighbour here, the transpose in
        // move_down. Everything that can decline the step has to come before this call, because
        // the graph is edited from here on.
        ZUN_RETURN_IF_ERROR(helper::swap_node(graph, *neighbour, *transpose));
        // The neighbour must copy the transpose's id before that id is overwritten below. With ids
        // 3, 4 and 5 for X, N and T, N ends with 5 and T with 3.
        neighbour->id() = transpose->id();
        zun_nn_node* parent = only(transpose->parents(0));
        tensors.a = input0(*transpose);
        if (parent == nullptr || tensors.a == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        transpose->id() = parent->id();
        status = finish_up_step(*neighbour, *transpose, tensors);
        moved = true;
        // The node that now feeds the transpose is the next one to cross, and it goes through the
        // same stop conditions and checks.
        neighbour = parent;
    }
    return status;
}

//   X -a-> T -b-> N -c-> consumers   becomes   X -a-> N -c-> T -b-> consumers
int zun_nn_graph_transform_move_transposes::move_down(zun_nn_graph_base& graph, zun_nn_node* transpose, bool& moved) {
    moved = false;
    if (transpose == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const zun_nn_node_list children = transpose->children(-1);
    if (children.empty() || children.front() == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // More than one child is no error: the neighbour becomes null, the loop is skipped, and the
    // call returns success with nothing moved.
    zun_nn_node* neighbour = only(children);
    const size_t steps = util::exchange_bound(graph, 1);
    int status = ZUN_NN_SUCCESS;
    for (size_t step = 0; neighbour != nullptr && !stops_down_at(*neighbour); ++step) {
        if (step == steps) {
            return util::report_cycle(name());
        }
        bool refused = false;
        ZUN_RETURN_IF_ERROR(precheck(*neighbour, *transpose, false, refused));
        if (refused) {
            break;
        }
        step_tensors tensors;
        bool fits = false;
        ZUN_RETURN_IF_ERROR(check_step(*neighbour, *transpose, false, tensors, fits));
        if (!fits) {
            break;
        }
        ZUN_RETURN_IF_ERROR(helper::swap_node(graph, *transpose, *neighbour));
        transpose->id() = neighbour->id();
        tensors.a = input0(*neighbour);
        if (tensors.a == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        status = finish_down_step(*neighbour, *transpose, tensors);
        moved = true;
        // The transpose now feeds the neighbour's former consumers. If there are several, this
        // gives null and the walk ends after the completed step.
        neighbour = only(transpose->children(0));
    }
    return status;
}

// Each call's status is ORed in, so a failure does not skip the later updates. The result may mix
// codes, 2 and 5 giving 7, so it is only good for a test against success.
int zun_nn_graph_transform_move_transposes::finish_up_step(zun_nn_node& neighbour, zun_nn_node& transpose,
                                                           const step_tensors& t) {
    int status = util::take_layout(*t.c, *t.b);
    // c now holds X's data merely reordered, before the neighbour has computed anything. If the
    // neighbour turns 16-bit into 8-bit data, c was 8-bit and must become 16-bit, while b keeps
    // the type of the neighbour's result.
    t.c->quantization() = t.a->quantization();
    status |= t.c->set_data_type(t.a->get_data_type());
    // Both shapes may still describe the old order. For an element-wise neighbour, a of [1, 2, 3,
    // 4] and permutation [0, 2, 3, 1], b was [1, 2, 3, 4] and has to become [1, 3, 4, 2], like c.
    t.b->valid_shape() = false;
    t.c->valid_shape() = false;
    // The record is rewritten before inference so that the shapes come from the new pads, axes or
    // permutation. The transpose is inferred first because the neighbour now reads its output.
    status |= rewrite_neighbour(neighbour, transpose, true);
    bool recomputed = false;
    status |= transpose.infer_shape(recomputed);
    status |= neighbour.infer_shape(recomputed);
    return status;
}

int zun_nn_graph_transform_move_transposes::finish_down_step(zun_nn_node& neighbour, zun_nn_node& transpose,
                                                             const step_tensors& t) {
    const bool squeeze_kind = neighbour.op_type() == SQUEEZE || neighbour.op_type() == UNSQUEEZE;
    // A squeeze or unsqueeze gives a and c different ranks, so a's dimension order cannot serve c.
    // Instead b takes c's layout, and this must happen before rewrite_neighbour replaces c's
    // order. For other neighbours c takes a's order, since no transpose lies between them any
    // more.
    int status = squeeze_kind ? util::take_layout(*t.c, *t.b) : util::take_layout(*t.a, *t.c);
    // b is now the tensor the consumers read, so it takes over the name, quantization and data
    // type that c showed them.
    t.b->name() = t.c->name();
    t.b->quantization() = t.c->quantization();
    status |= t.b->set_data_type(t.c->get_data_type());
    t.b->valid_shape() = false;
    t.c->valid_shape() = false;
    status |= rewrite_neighbour(neighbour, transpose, false);
    bool recomputed = false;
    // The order is the reverse of the upward step: the neighbour now comes first, and the
    // transpose's shape is derived from its output.
    status |= neighbour.infer_shape(recomputed);
    status |= transpose.infer_shape(recomputed);
    return status;
}
