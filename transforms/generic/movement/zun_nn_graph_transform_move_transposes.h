#ifndef ZUN_NN_GRAPH_TRANSFORM_MOVE_TRANSPOSES_H
#define ZUN_NN_GRAPH_TRANSFORM_MOVE_TRANSPOSES_H

#include <cstdint>
#include <set>

#include "ir/zun_nn_enums.h"
#include "transforms/generic/zun_nn_graph_transform_base.h"

class zun_nn_tensor;

// Moves every TRANSPOSE, one neighbour at a time, towards the graph inputs
// (up) or the graph outputs (down), so that later transforms can cancel,
// merge or fold the transposes that meet. A transpose crosses the operators
// zun_nn_transform_helper::is_transpose_passable accepts and SLICE nodes;
// the exchange rewrites what the new order changes: ids, tensor names,
// layouts, quantization, and the records of PAD, SQUEEZE, UNSQUEEZE, REDUCE
// and SLICE neighbours (the transpose's permutation too, for the squeezes; a
// reduction's axes follow the dimensions they name).
//
//   up:    X -a-> N -b-> T -c-> consumers   becomes   X -a-> T -c-> N -b-> consumers
//   down:  X -a-> T -b-> N -c-> consumers   becomes   X -a-> N -c-> T -b-> consumers
//
// Tensors stay on the ports of the node that produces them. Up, N takes T's
// id and T its new parent's; b takes c's layout, c takes a's quantization and
// data type. Down, T takes N's id; c takes a's layout (for a SQUEEZE or
// UNSQUEEZE neighbour b takes c's instead) and b takes c's name, quantization
// and data type. Both re-infer the two shapes.
//
// A pass lists the graph's transposes once and sweeps them until a sweep
// moves none. Before a step it refuses neighbours whose layouts would not
// survive the move (channel-blocked tensors next to a PAD, a type-changing
// FUSED_ELEM_ADD or a squeeze) and edge-mode pads; op types in the skip set
// are never crossed. Slices are crossed only where the channel-blocked layout
// allows it; there the answer can depend on IXO_CONFIG_ENABLE_ROI (option
// 36), read through the compiler, so a pass over a graph holding a SLICE
// needs one.
//
// A step changes the graph only after every record and tensor it rewrites
// has been found and checked. A neighbour whose record does not fit the
// permutation (a permutation that is not one of 0 .. n-1, an axis outside
// the rank it indexes, a pad list shorter than the permutation, a layout
// order that is not a permutation of the transpose's rank, a missing record)
// ends that transpose's walk there, the graph as it was: moving is an
// optimisation and never fails a graph. Slice lists of unequal length give 5
// with the graph as it was. A status that only the edit itself can give
// (shape inference, graph calls) leaves the exchanges made so far in place.
//
// Statuses: 0; 5 for a missing node or tensor, slice lists as above, and
// when a pass would move a transpose more often than a graph without cycles
// allows (logged); graph, helper and inference codes are passed on.
class zun_nn_graph_transform_move_transposes : public zun_nn_graph_transform_base {
public:
    // This transform's numbering (the squeeze movement numbers the other way
    // round).
    enum move_direction : int32_t {
        MOVE_UP = 0,
        MOVE_DOWN = 1,
        MOVE_UNSET = 2,
    };

    // Name "move_transpose", info "move transpose ops"; no direction yet, an
    // empty skip set.
    explicit zun_nn_graph_transform_move_transposes(zun_nn_factory& factory);

    // Stores the direction (any value; transform refuses all but 0 and 1); 0.
    int set_direction(int32_t direction);
    // Replaces the skip set by a copy of `ops`; 0.
    int set_skip_ops(const std::set<zun_nn_op_type>& ops);

    // Direction 0 runs move_up_transposes, 1 move_down_transposes (their
    // status); any other logs "Invalid direction to move transpose!\n" at
    // error level and returns 0 without touching the graph. The matcher is
    // not used.
    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

    // The passes. `changed` is cleared first and set when any transpose
    // moved. Without a compiler a graph holding a SLICE gives 5 at once
    // (logged); a graph without one moves as usual.
    int move_up_transposes(zun_nn_graph_base& graph, bool& changed);
    int move_down_transposes(zun_nn_graph_base& graph, bool& changed);

    // Moves one transpose across passable neighbours as far as it goes:
    // stops (with the last step's status) at a neighbour that is not
    // passable, is in the skip set, is a graph input or constant (up) or a
    // graph output (down), has a record that does not fit the permutation,
    // or has more than one child (up; down stops when the transpose has more
    // than one child). 5 for a null transpose or
    // without a neighbour to start from; `moved` says whether it moved.
    int move_up(zun_nn_graph_base& graph, zun_nn_node* transpose, bool& moved);
    int move_down(zun_nn_graph_base& graph, zun_nn_node* transpose, bool& moved);

    // The same across SLICE neighbours: up while the parent is a SLICE with
    // a single child, down while the single child is a SLICE, each step as
    // the slice test allows (a refused step returns 0). A failing exchange
    // ends the walk with its status.
    int move_transpose_above_slice(zun_nn_graph_base& graph, zun_nn_node* transpose, bool& moved);
    int move_transpose_below_slice(zun_nn_graph_base& graph, zun_nn_node* transpose, bool& moved);

    // Whether the transpose may cross the slice. Both false when SLICE is in
    // the skip set, and (logged "Missing slice/transpose tensors", info) when
    // a tensor they read is missing: above, the slice's input and output and
    // the transpose's output; below, the transpose's input and output and the
    // slice's output.
    //  - above: false where the transpose's output would take a channel
    //    block it cannot hold (blocks_uncut_channels); true unless that
    //    output is channel-blocked; then only with option 36 set and an
    //    offloaded convolution or pooling op as the transpose's first child.
    //  - below: false for a channel-blocked transpose input; true for an
    //    output that is not channel-blocked; else false without option 36
    //    (logged "CSF Input to slice when ROI isn't enabled", info), and false
    //    when the slice has no child or its first child is an offloaded
    //    convolution or pooling op.
    // Without a compiler option 36 counts as not set.
    bool can_move_transpose_above_slice(zun_nn_node& slice, zun_nn_node& transpose);
    // Whether a slice changes the extent of its data's channel dimension.
    static bool cuts_channels(const zun_nn_node& slice);
    // Whether the transpose's output layout, moved above the slice, still
    // holds its channel block over the uncut channels it would then write
    // (the slice's input extent on the axis the transpose makes dimension
    // 1): a cut of 9 16-bit channels to 8 under a block of four would leave
    // a tensor no layer can write. A layout that holds no block now is no
    // worse for the move. False where a tensor or the permutation is
    // missing.
    static bool blocks_uncut_channels(const zun_nn_node& slice, const zun_nn_node& transpose);
    bool can_move_transpose_below_slice(zun_nn_node& transpose, zun_nn_node& slice);

    // One exchange with a slice.
    //   above: X -a-> S -b-> T -c->  becomes  X -a-> T -c-> S -b->
    //     S and T trade ids; b takes c's name and layout, c takes a's name;
    //     the slice entry on input axis P[k] moves to axis k.
    //   below: X -a-> T -b-> S -c->  becomes  X -a-> S -c-> T -b->
    //     ids stay; b takes c's name, c takes a's layout; the slice entry on
    //     axis k moves to axis P[k].
    // Both re-infer the shapes (above: 5 when the transpose's output was not
    // recomputed). Below refuses a channel-blocked transpose output with 5
    // (logged "input to slice should not be channel slice", info) before
    // anything changes.
    int handle_move_transpose_above_slice(zun_nn_graph_base& graph, zun_nn_node* slice, zun_nn_node* transpose);
    int handle_move_transpose_below_slice(zun_nn_graph_base& graph, zun_nn_node* slice, zun_nn_node* transpose);

private:
    int run_pass(zun_nn_graph_base& graph, bool& changed, bool up);
    // One transpose's move in a sweep: its first neighbour decides between
    // the slice walk and the plain walk; a refused neighbour leaves it.
    int move_transpose(zun_nn_graph_base& graph, zun_nn_node& transpose, bool up, bool& moved);
    // Whether the neighbour is refused before any move (refused = true); 5
    // for a tensor or record the test needs.
    int precheck(const zun_nn_node& neighbour, const zun_nn_node& transpose, bool up, bool& refused) const;

    // Whether the plain walk stops at the neighbour.
    bool stops_up_at(const zun_nn_node& neighbour) const;
    bool stops_down_at(const zun_nn_node& neighbour) const;

    // The tensors of one plain step, named as in the sketches above.
    struct step_tensors {
        zun_nn_tensor* a = nullptr;
        zun_nn_tensor* b = nullptr;
        zun_nn_tensor* c = nullptr;
    };
    // Before the swap: finds b and c and checks that a is there (5
    // otherwise); `fits` tells whether the neighbour's record rewrite will
    // succeed (logged at info when not).
    int check_step(const zun_nn_node& neighbour, const zun_nn_node& transpose, bool up, step_tensors& tensors,
                   bool& fits) const;
    // After the swap and the id changes: layouts, names, quantization, the
    // neighbour's record and both shapes; the OR of their statuses.
    static int finish_up_step(zun_nn_node& neighbour, zun_nn_node& transpose, const step_tensors& tensors);
    static int finish_down_step(zun_nn_node& neighbour, zun_nn_node& transpose, const step_tensors& tensors);
    // The neighbour's record rewrite (PAD, SQUEEZE, UNSQUEEZE, REDUCE;
    // nothing for other ops): checked without writing anything, before the swap, reading
    // the layout of `near` (the transpose's output moving up, its input
    // moving down; a pad of its channels keeps a channel block there); or
    // applied after it through the free functions below.
    static int check_neighbour_rewrite(const zun_nn_node& neighbour, const zun_nn_node& transpose,
                                       const zun_nn_tensor& near, bool up);
    static int rewrite_neighbour(zun_nn_node& neighbour, zun_nn_node& transpose, bool up);

    bool skips(zun_nn_op_type op) const { return mSkipOps.count(op) != 0; }
    // Option 36; false without a compiler.
    bool roi_enabled() const;

    move_direction mDirection = MOVE_UNSET;
    std::set<zun_nn_op_type> mSkipOps;
};

// The record rewrites of a transpose exchange, after swap_node has put the
// transpose on the other side of the neighbour (first argument). P is the
// transpose's permutation. Each checks everything it reads before writing:
// 5, nothing changed, for a missing record or tensor, a P that is not a
// permutation of 0 .. n-1, and the cases named below.
//
// Pads (the neighbour a PAD with a zun_nn_pad_properties record, one
// (before, after) pair per dimension; 5 for no pairs or fewer than P has
// entries):
//   up: new pair k = old pair P[k]; down: new pair k = old pair inv[k],
//   where P[inv[k]] = k.
int permute_padding_up(zun_nn_node& pad, zun_nn_node& transpose);
int permute_padding_down(zun_nn_node& pad, zun_nn_node& transpose);

// Squeezes and unsqueezes, axis list A. "Expanding" a list by A adds 1 to
// each entry for every axis of A (in order) not above it, then inserts each
// axis x at index x. The layout order read must be a permutation as long as
// P, the axes must lie inside the rank they index, and every list written
// must come out a permutation (a repeated or unordered axis does not), else
// 5.
//  - squeeze, up (X -> T -> S): P and the order of T's output are expanded
//    by A; A stays.
//  - unsqueeze, down (X -> U -> T): P is expanded by A; U's output order
//    becomes U's input order expanded by A; A stays.
//  - unsqueeze, up (X -> T -> U): A' lists the position of each axis in P;
//    P keeps its entries outside A, renumbered; the order of U's input drops
//    the positions in A', renumbered; U takes A'.
//  - squeeze, down (X -> S -> T): A' = P[x] for each axis x; P keeps its
//    entries outside A', renumbered; S's output order becomes S's input
//    order without the positions in A', renumbered; S takes A'.
int update_squeeze_transpose_prop_up(zun_nn_node& squeeze, zun_nn_node& transpose);
int update_squeeze_transpose_prop_down(zun_nn_node& squeeze, zun_nn_node& transpose);
int update_unsqueeze_transpose_prop_up(zun_nn_node& unsqueeze, zun_nn_node& transpose);
int update_unsqueeze_transpose_prop_down(zun_nn_node& unsqueeze, zun_nn_node& transpose);

#endif
