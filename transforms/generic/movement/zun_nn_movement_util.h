#ifndef ZUN_NN_MOVEMENT_UTIL_H
#define ZUN_NN_MOVEMENT_UTIL_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ir/zun_nn_node.h"

class zun_nn_graph_base;
class zun_nn_tensor;

// What the movement transforms (transposes, squeezes and unsqueezes, slices)
// share: the channel-blocked test on a tensor, the hand-over of a storage
// layout between tensors that trade places, checks on index lists read from
// records, and the bound that keeps a pass from circling for ever. Static
// operations only; never instantiated.
class zun_nn_movement_util {
public:
    zun_nn_movement_util() = delete;

    // The tensor's storage layout is channel-blocked: blocks of 8 channels of
    // 8- or 32-bit elements, or of 4 channels of 16-bit elements.
    static bool is_channel_blocked(const zun_nn_tensor& tensor);

    // `to` takes the dimension order and channel block of `from`. Its element
    // bit width stays that of its own data type: the two tensors may hold
    // different types (a QUANTIZE between them), and the width must keep
    // describing the elements `to` actually holds.
    static void copy_layout(const zun_nn_tensor& from, zun_nn_tensor& to);
    // copy_layout, refused with 5 (nothing copied) when `from` has no
    // dimension order.
    static int take_layout(const zun_nn_tensor& from, zun_nn_tensor& to);

    // The list holds each of 0 .. size - 1 exactly once (true when empty).
    static bool is_permutation(const std::vector<int32_t>& list);
    // Every entry lies in 0 .. rank - 1.
    static bool all_below(const std::vector<int32_t>& list, size_t rank);

    // The most exchanges `movers` nodes can make in one pass over a graph
    // without a cycle: a node that moves in one direction crosses every other
    // node at most once.
    static size_t exchange_bound(const zun_nn_graph_base& graph, size_t movers);
    // Logs (error level) that a pass of the named transform went past that
    // bound, which only a cycle among the nodes it crosses allows; 5.
    static int report_cycle(const std::string& transform);

    // One node's move in a sweep: its status, and whether it moved.
    using move_step = std::function<int(zun_nn_node& node, bool& moved)>;
    // The sweeps of a pass: `step` for each node of the list in order, sweep
    // after sweep, until a sweep moves none; `changed` (cleared first) says
    // whether any moved. 5 for a null entry; a failing step ends the pass
    // with its status (`changed` still tells whether anything moved); 5
    // (report_cycle) when more sweeps run than a graph without cycles allows.
    static int sweep(const zun_nn_graph_base& graph, const zun_nn_node_list& nodes, const std::string& transform,
                     bool& changed, const move_step& step);

    // pass(true) when `direction` is `up`, pass(false) when it is `down`
    // (their status); any other value logs "Invalid direction to move
    // transpose!\n" at error level and gives 0, as a transform without a
    // direction reports success.
    static int run_in_direction(int32_t direction, int32_t up, int32_t down, const std::function<int(bool)>& pass);
};

#endif
