#ifndef ZUN_NN_GRAPH_TRANSFORM_REMOVE_CAST_H
#define ZUN_NN_GRAPH_TRANSFORM_REMOVE_CAST_H

#include "transforms/generic/zun_nn_graph_transform_base.h"

// Replaces every CAST whose input and output data types and quantization
// records are equal by a NOP:
//
//   P -> CAST "c" -> consumers    becomes    P -> NOP "no-op_c" -> consumers
//
// The NOP takes the CAST's id, its compiler-generated mark and its output
// tensor, so the consumers keep reading the same tensor object. A CAST that
// changes the data type or the quantization stays: between two grids of one
// type it reinterprets the stored integers, which a NOP (a pass-through of
// the real values) does not.
class zun_nn_graph_transform_remove_cast : public zun_nn_graph_transform_base {
public:
    // Name "remove_cast", info "removing redundant casts".
    explicit zun_nn_graph_transform_remove_cast(zun_nn_factory& factory);

    // Clears `changed`, then every CAST in graph order; the matcher is not
    // used. A failing listing is returned; 5 for a CAST without input-0 or
    // output-0 tensor; 1 when the NOP cannot be made or the graph refuses
    // it; otherwise the OR of the tensor move, the edge moves and the
    // removal ends the pass when non-zero. CASTs replaced before a failure
    // stay replaced.
    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;
};

#endif
