#ifndef ZUN_NN_GRAPH_TRANSFORM_MOVE_SQUEEZE_UNSQUEEZE_H
#define ZUN_NN_GRAPH_TRANSFORM_MOVE_SQUEEZE_UNSQUEEZE_H

#include <cstdint>

#include "transforms/generic/zun_nn_graph_transform_base.h"

// Exchanges SQUEEZE and UNSQUEEZE nodes with a neighbouring element-wise
// operator whose second operand is a single value (is_movable), so that the
// squeeze reduction can bring cancelling pairs together. An element-wise op
// by one value computes the same whatever shape its data has.
//
//   up:    X -a-> E -b-> Q -c-> consumers   becomes   X -a-> Q -c-> E -c'-> consumers
//          c' is a copy of c (its name, shape and quantization), so the
//          consumers see what they saw before; c takes a's quantization and
//          data type and keeps its shape.
//   down:  X -a-> Q -b-> E -c-> consumers   becomes   X -a-> E -c-> Q -c'-> consumers
//          c' is a copy of c; c takes a's layout and shape.
//
// Up moves Q only when E feeds nothing but Q: E's other consumers would
// otherwise read X's data instead of E's result. Down moves Q only when E is
// its single consumer. Neither moves Q past a single value of more
// dimensions than Q's input or output: E's output has the value's rank
// where the data's is lower.
//
// A pass lists the SQUEEZE nodes, then the UNSQUEEZE nodes, once, and sweeps
// them, each node moving at most one place per sweep, until a sweep moves
// none. A step changes nothing until its copy is made and the swap has
// begun; the bypass inside the swap refuses an element-wise node with two
// data producers (2) before editing. Statuses: 0; 5 for a null list entry, a
// missing tensor or a failed copy, and when a pass would move nodes more
// often than a graph without cycles allows (logged); graph and helper codes
// are passed on.
class zun_nn_graph_transform_move_squeeze_unsqueeze : public zun_nn_graph_transform_base {
public:
    // This transform's numbering (the transpose movement numbers the other
    // way round).
    enum move_direction : int32_t {
        MOVE_DOWN = 0,
        MOVE_UP = 1,
        MOVE_UNSET = 2,
    };

    // Name "move_squeeze_unsqueeze", info "move squeeze unsqueeze ops"; no
    // direction yet.
    explicit zun_nn_graph_transform_move_squeeze_unsqueeze(zun_nn_factory& factory);

    // Stores the direction (any value; transform refuses all but 0 and 1); 0.
    int set_direction(int32_t direction);

    // Direction 1 runs move_up_squeeze_unsqueeze, 0 move_down_squeeze_unsqueeze
    // (their status); any other logs "Invalid direction to move transpose!\n"
    // at error level and returns 0. The matcher is not used.
    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

    // The passes; `changed` is cleared first and set when a node moved.
    int move_up_squeeze_unsqueeze(zun_nn_graph_base& graph, bool& changed);
    int move_down_squeeze_unsqueeze(zun_nn_graph_base& graph, bool& changed);

    // An element-wise op (plain or fused) with tensors on inputs 0 and 1 and
    // output 0, a single element on input 1 that no operator or graph input
    // computes, and neither input 0 nor the output channel-blocked.
    bool is_movable(const zun_nn_node& node) const;

private:
    int run_pass(zun_nn_graph_base& graph, bool& changed, bool up);
    // One node's step of a sweep; `moved` says whether it moved.
    int move_up_one(zun_nn_graph_base& graph, zun_nn_node& node, bool& moved);
    int move_down_one(zun_nn_graph_base& graph, zun_nn_node& node, bool& moved);

    move_direction mDirection = MOVE_UNSET;
};

#endif
