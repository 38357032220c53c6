#ifndef ZUN_NN_GRAPH_TRANSFORM_LAYERNORM_H
#define ZUN_NN_GRAPH_TRANSFORM_LAYERNORM_H

#include <unordered_set>

#include "ir/zun_nn_enums.h"
#include "transforms/generic/zun_nn_graph_transform_base.h"

// Replaces a layer normalisation spelled out in ten nodes by one LAYERNORM:
//
//   x -> REDUCE (mean) -> SUB (x - mean) -> POW (^2.0) -> REDUCE (variance)
//     -> ADD (+ eps) -> SQRT -> DIV (centred / root) -> MUL (gamma) -> ADD (beta)
//   becomes
//   x, gamma, beta -> LAYERNORM (eps, axis rank(x) - 1) -> consumers of the last ADD
//
// Each arrow is the only edge out of its node; SUB also feeds the DIV, and
// x's producer feeds both REDUCE and SUB. The exponent, epsilon, gamma and
// beta are constants read by nothing else; the exponent and epsilon are
// scalars (rank 0). x and the result are of rank 2 or 3 and of one shape;
// gamma and beta are vectors of x's last extent. Both reductions are means
// over exactly the last axis, keeping it; the subtraction is x - mean (not
// mean - x); anything else is not a layer norm (4).
//
// The LAYERNORM is compiler-generated, has no name or id of its own and
// writes the last ADD's output tensor; the ten nodes, the exponent and the
// epsilon leave the graph, gamma and beta feed the LAYERNORM. Runs only for
// models whose IXO_TARGET_MODEL_TYPE is not 0.
class zun_nn_graph_transform_layernorm : public zun_nn_graph_transform_base {
public:
    // Name "fold_layernorm", info "fold layernorm subgraph to single
    // layernorm op node".
    explicit zun_nn_graph_transform_layernorm(zun_nn_factory& factory);

    // 5 without a compiler (nothing touched); 0 at once for model type 0.
    // Otherwise every REDUCE listed before the run, in graph order (a failing
    // listing is returned; 5 for a null entry), unless a fold of this run
    // already removed it: a fold sets `changed`, 5 ends the pass, any other
    // status (4: not a layer norm) moves on to the next REDUCE.
    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

    // Recognises and folds the subgraph starting at the mean `reduce`. 4 when
    // it is not the layer norm above (nothing changed), also for an epsilon
    // that is not one FLOAT32 element of rank 0; 5 when x, the result, gamma
    // or beta has no tensor, or the LAYERNORM cannot be made; a logged
    // graph-edit failure returns its status with the edits made so far.
    int transform_subgraph(zun_nn_graph_base& graph, zun_nn_node& reduce);

    // Adds the LAYERNORM to the graph (a refused node is deleted), marks it,
    // gives it the last ADD's output tensor and puts it behind the last ADD
    // for all its consumers. The first failing step's status.
    int insert_layernorm(zun_nn_node* layernorm, zun_nn_node& last_add, zun_nn_graph_base& graph);

    // Op ports 0 and 3 take the identity annotation of input 0's rank when
    // op port 0's annotation is the identity or empty, else a copy of op
    // port 0's. 5 without input-0 tensor; else 0.
    int set_shape_annotation(zun_nn_node& layernorm);

private:
    // The reductions of the subgraphs folded in this run.
    std::unordered_set<const zun_nn_node*> mFolded;
};

// The node tests of the layer-norm fold.
namespace zun_nn_layernorm_match {

// 0 when the node matches, else 4. It matches when it exists and has op type
// `op`, or is a REDUCE with a reduction record asked for as REDUCE or of
// reduction kind 0. With `constant_input`, its input 1 must have exactly one
// producer, a constant node feeding nothing else. With a `parent`, the node
// must have exactly two parents, one of them `parent`.
int check_node(const zun_nn_node* node, zun_nn_op_type op, bool constant_input, const zun_nn_node* parent);
// 0 when the node has op type `op` or is a REDUCE of reduction kind 0, else 4.
int check_type(const zun_nn_node* node, zun_nn_op_type op);
// The single parent on that input, else null.
zun_nn_node* get_parent(const zun_nn_node* node, int input);
// The single child over all outputs, else null.
zun_nn_node* get_child(const zun_nn_node* node);
// The single producer of input 1 when it is a constant node with exactly one
// consumer, else null.
zun_nn_node* get_constant(const zun_nn_node* node);

}  // namespace zun_nn_layernorm_match

#endif
