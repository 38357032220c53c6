#ifndef ZUN_NN_GRAPH_TRANSFORM_IXO_ELEM_OPERAND_ORDER_H
#define ZUN_NN_GRAPH_TRANSFORM_IXO_ELEM_OPERAND_ORDER_H

#include "transforms/generic/zun_nn_graph_transform_base.h"

// Hosts hand a broadcast operand on either side of an operation that
// commutes; the later stages and the element-wise targets take the operand
// of the output's shape first (the accelerator's form: a map and a constant
// of one value, or a map and its per-channel gate). So an ADD, MUL, MAX or
// MIN of two operands whose first is smaller than the output and whose
// second has the output's shape takes them swapped:
//
//   s [1, 1, 1, C] -> mul:0, x [1, H, W, C] -> mul:1
//   x -> mul:0, s -> mul:1
//
// The result is the same values. SUBTRACT and DIVIDE keep the host's order
// (a - b whatever a's shape); a MAX or MIN of more than two operands is left
// as it is. Holds no state, reads no option.
class zun_nn_graph_transform_ixo_elem_operand_order : public zun_nn_graph_transform_base {
public:
    // Name "elem_operand_order".
    explicit zun_nn_graph_transform_ixo_elem_operand_order(zun_nn_factory& factory);

    // Every ELEMENTWISE_ADD, ELEMENTWISE_MUL, MAX and MIN node, kind after
    // kind: the listing's failure, 5 for a null entry or a node without its
    // operand or output tensors, the first failing swap (the super MUL's
    // swap_supermul_inputs, which exchanges any node's operands and their
    // edges); nodes before it keep their swap. `changed` is set per swapped
    // node.
    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

    // One node, as above.
    static int order_operands(zun_nn_node& node, bool& changed);
};

#endif
