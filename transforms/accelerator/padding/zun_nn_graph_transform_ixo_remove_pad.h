#ifndef ZUN_NN_GRAPH_TRANSFORM_IXO_REMOVE_PAD_H
#define ZUN_NN_GRAPH_TRANSFORM_IXO_REMOVE_PAD_H

#include "transforms/generic/zun_nn_graph_transform_base.h"

class zun_nn_graph;
class zun_nn_tensor;

// A PAD that pads nothing goes, with the constant on its input 1:
//
//   A -> PAD((0, 0) ...) -> B      A -> B
//
// A PAD whose output has another data type or quantization than its input
// requantizes: a NOP of the PAD's name and id takes its place and keeps its
// output tensor, so its readers still read the output's record:
//
//   A -> PAD((0, 0) ...) -> t -> B      A -> NOP -> t -> B
//
// Nothing is removed from a graph that is a single layer (an op node fed by
// a graph input and feeding a graph output). Holds no state.
class zun_nn_graph_transform_ixo_remove_pad : public zun_nn_graph_transform_base {
public:
    // Name "no_pad_removed", info "remove pad op with non-padding".
    explicit zun_nn_graph_transform_ixo_remove_pad(zun_nn_factory& factory);

    // Every PAD op node in order: a single-layer graph ends the pass with 0
    // (the question's failure is returned); 5 for a null entry or a PAD
    // without record; an unpadded PAD (zun_nn_helper::has_no_padding) goes
    // through transform_subgraph, whose failure ends the pass and whose
    // success sets changed.
    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;
    // Removes the PAD's constant input 1 (its failure is returned, the PAD
    // stays), then bypasses and removes the PAD; the bypass's refusal keeps
    // it. A requantizing PAD is replaced by its NOP instead (replace_by_nop).
    // 5 for a PAD without input or output tensor.
    int transform_subgraph(zun_nn_graph& graph, zun_nn_node& pad);

private:
    // The PAD's constant input 1 goes, then the NOP writing `out` takes the
    // PAD's place; the first failing step's status (2 without a NOP).
    int replace_by_nop(zun_nn_graph& graph, zun_nn_node& pad, zun_nn_tensor& out);
};

#endif
