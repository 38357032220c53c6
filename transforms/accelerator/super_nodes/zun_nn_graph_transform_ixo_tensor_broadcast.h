#ifndef ZUN_NN_GRAPH_TRANSFORM_IXO_TENSOR_BROADCAST_H
#define ZUN_NN_GRAPH_TRANSFORM_IXO_TENSOR_BROADCAST_H

#include "transforms/generic/zun_nn_graph_transform_base.h"

// The accelerator's element-wise unit wants both operands of one shape, so a
// super ADD, SUB, MUL or DIV refused with a smaller constant operand gets
// that constant stretched to the output's shape when the checker then
// accepts it:
//
//   x [1, 8, 16, 16] -> add:0, c [1, 8, 1, 1] -> add:1
//   x [1, 8, 16, 16] -> add:0, c' [1, 8, 16, 16] (c's values broadcast) -> add:1
//
// When the checker still refuses, the node gets an equivalent copy of the
// former constant back (same name, values and shape; a new tensor object).
// A constant that also feeds other ports is left alone, so its other
// consumers keep the values and shape they read.
//
// Compile options read: 24 IXO_TARGET_MODEL_TYPE and 7
// IXO_CONFIG_VORN_VERSION, whose checker is asked (a version without one
// gives 5). The stage runs the transform only when option 35
// IXO_CONFIG_TENSOR_BROADCAST is set. Holds no state.
class zun_nn_graph_transform_ixo_tensor_broadcast : public zun_nn_graph_transform_base {
public:
    // Name "const_tensor_broadcast", info "Broadcast constant tensor to fit
    // offloadability".
    explicit zun_nn_graph_transform_ixo_tensor_broadcast(zun_nn_factory& factory);

    // 5 without compiler; 0 when option 24 or 7 is 0. Then broadcast for
    // the FUSED_ELEM_ADD, SUB, MUL and DIV nodes in that order of kinds: a
    // failed listing gives the OR of the four statuses, a null entry 5, the
    // first failing node ends the pass (earlier nodes keep their changes).
    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

    // One node: 5 without input 0, input 1 or output 0 tensor, without
    // compiler or checker. Nothing is done (0) when the node is offloadable,
    // the operands have equal shapes, both or neither operand is constant,
    // the constant does not stretch one way onto the output, or it feeds
    // other ports too. Otherwise a factory tensor of the constant's name,
    // type and quantization and the output's shape receives the broadcast
    // values (1 when it cannot be made, the broadcast's failure) and takes
    // the constant's place on both ends of its edge; accepted: changed, 0;
    // refused: a copy of the former constant goes back and changed is set
    // when that succeeds. A failing check's status is returned as it is.
    // The checker of option 7 is made for this call and deleted after it.
    int broadcast(zun_nn_node& node, bool& changed);
};

#endif
