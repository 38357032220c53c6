#ifndef ZUN_NN_COMPILER_OFFLOAD_ADJUST_H
#define ZUN_NN_COMPILER_OFFLOAD_ADJUST_H

#include "compiler_interface/zun_nn_compiler_stage.h"

class zun_nn_graph_traverser_base;
class zun_nn_node;

// The stage "offload_adjust": revisits the implementation numbers once the
// execution order and the in-place marks are known. Running a small operation
// on the accelerator costs more than it saves, so
//   - an offloaded FUSED_ELEM_ADD or FUSED_ELEM_SUB with at most 40 output
//     elements (the version-4 add threshold) whose execution neighbours both
//     run in software goes back to software (1);
//   - an offloaded SOFTMAX whose rows hold fewer than 256 elements (the
//     version-4 softmax threshold) goes back to software (1);
//   - an in-place NOP next to an offloaded node is marked offloaded (2).
// Nothing happens for version 0 (IXO_CONFIG_VORN_VERSION) or when
// IXO_CONFIG_FORCE_OFFLOAD_ALL is set.
//
// Execution neighbours: in the compiler's execution order, the previous
// neighbour of the node at position i is the first node at i-1, i-2, ...
// that is not an in-place NOP, or the node at position 0 when all of them
// are; the next one likewise at i+1, i+2, ... up to the last position. The
// node at position 0 has no previous neighbour, the last node no next one.
//
// Statuses: 0; 5 without version-4 limits or execution order, for a null
// entry in it, a missing neighbour of a visited FUSED_ELEM_ADD/SUB or
// in-place NOP, a missing output tensor or target information; the status of
// the softmax row size and of setting an implementation. Changes made before
// a failure stay. init() and cleanup() are the base's.
class zun_nn_compiler_offload_adjust : public zun_nn_compiler_stage {
public:
    explicit zun_nn_compiler_offload_adjust(zun_nn_compiler_internal& compiler);
    ~zun_nn_compiler_offload_adjust() override;

    int compile(zun_nn_graph_base& graph) override;

    // The execution neighbours of the node at position i; null when there is
    // none (also for a position outside the order).
    zun_nn_node* get_exe_node_prev(zun_nn_graph_traverser_base& order, int i);
    zun_nn_node* get_exe_node_next(zun_nn_graph_traverser_base& order, int i);
    // Either node (a null one counts as not) is offloaded.
    bool is_neighbor_offloadable(const zun_nn_node* a, const zun_nn_node* b);
    // Software (1) for an offloaded node with at most `threshold` output
    // elements and no offloaded neighbour; otherwise 0 without change. 5
    // without output tensor or target information.
    int adjust_elementwise_node_impl(zun_nn_node& node, const zun_nn_node* prev, const zun_nn_node* next,
                                     int threshold);
    // Software (1) for an offloaded softmax whose rows hold fewer than
    // `threshold` elements; otherwise 0 without change. The status of the row
    // size, 5 without target information.
    int adjust_softmax_node_impl(zun_nn_node& node, int threshold);
    // Implementation 1; 5 without target information.
    int set_default_sw_impl(zun_nn_node& node);

private:
    // The two neighbours; 5 when either is missing.
    int neighbours(zun_nn_graph_traverser_base& order, int i, zun_nn_node*& prev, zun_nn_node*& next);
    int adjust_nop(zun_nn_node& node, zun_nn_graph_traverser_base& order, int i);
    // The nearest node from position `from` on, stepping by `step`, that is
    // not an in-place NOP; the last one looked at when all are.
    zun_nn_node* neighbour(zun_nn_graph_traverser_base& order, int from, int step);
};

#endif
