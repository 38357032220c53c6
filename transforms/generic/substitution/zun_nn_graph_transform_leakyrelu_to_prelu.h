#ifndef ZUN_NN_GRAPH_TRANSFORM_LEAKYRELU_TO_PRELU_H
#define ZUN_NN_GRAPH_TRANSFORM_LEAKYRELU_TO_PRELU_H

#include "transforms/generic/zun_nn_graph_transform_base.h"

// Replaces every LEAKYRELU by a PRELU whose slope is a one-element constant:
//
//   P -> LEAKYRELU "l" (alpha) -> consumers
//   becomes
//   P -> PRELU "l" -> consumers,  constant ("l_slope" = [alpha]) -> PRELU input 1
//
// The PRELU takes the LEAKYRELU's name, id, compiler-generated mark and
// output tensor, so the consumers keep reading the same tensor object. The
// slope constant is compiler-generated and keeps the name and id the factory
// gives it.
class zun_nn_graph_transform_leakyrelu_to_prelu : public zun_nn_graph_transform_base {
public:
    // Name "leakyrelu_conver_to_prelu", info "convert leakyrelu to prelu".
    explicit zun_nn_graph_transform_leakyrelu_to_prelu(zun_nn_factory& factory);

    // Every LEAKYRELU in graph order; the matcher is not used and `changed`
    // is not cleared first, only set by each rewrite. A failing listing or
    // the first failing rewrite is returned; rewrites before it stay.
    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

    // One LEAKYRELU. 5 for a null node, a missing output-0 tensor or a
    // record that is not a zun_nn_leakyrelu_properties, and for an alpha on
    // integer data that no fixed-point slope holds (NaN, or 16 or more in
    // magnitude), refused naming the node (zun_nn_refusal::slope_rule); 1 when the PRELU
    // cannot be made or is refused; create_slope_node's failure; otherwise
    // the OR of the tensor set, the injection, the bypass and the removal.
    int transform_subgraph(zun_nn_node* node, zun_nn_graph_base& graph);

    // Feeds PRELU input 1 from a new compiler-generated constant holding
    // `alpha` in a FLOAT32 tensor "<PRELU name>_slope" of shape [1]. 5
    // without that input or the constant's output port; 1 when the constant
    // or the tensor cannot be made or the graph refuses the constant; the
    // tensor set or allocation failure; else the edge's status.
    int create_slope_node(zun_nn_graph_base& graph, zun_nn_node& prelu, float alpha);
};

#endif
