#ifndef ZUN_NN_GRAPH_TRANSFORM_NEG_TO_MUL_H
#define ZUN_NN_GRAPH_TRANSFORM_NEG_TO_MUL_H

#include "ir/zun_nn_enums.h"
#include "transforms/generic/zun_nn_graph_transform_base.h"

// Replaces every NEG by a multiplication with a scalar constant -1:
//
//   P -> NEG "n" -> consumers     becomes    P ---------> ELEMENTWISE_MUL "n" -> consumers
//                                            "neg" (-1) -> input 1
//
// The multiplication takes the NEG's name, id and output tensor (consumers
// keep reading the same tensor object) and is compiler-generated, as is the
// constant. The constant "neg" is a scalar of the type get_input_data_type
// chooses, quantized with scale 1 and offset 0 when that type is an integer.
class zun_nn_graph_transform_neg_to_mul : public zun_nn_graph_transform_base {
public:
    // Name "neg_2_mul", info "converting neg to elementwise mul".
    explicit zun_nn_graph_transform_neg_to_mul(zun_nn_factory& factory);

    // Every NEG in graph order; the matcher is not used and `changed` is not
    // cleared first, only set by each conversion. A failing listing or the
    // first failing conversion is returned; NEGs converted before it stay.
    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

    // One NEG. 5 without its input-0 or output-0 tensor or a port the edit
    // needs; 2 when no constant type pairs with the input's type (nothing
    // created); 1 when a node or the tensor cannot be made; a refused node
    // (deleted) gives the graph's status; the fill's failure; otherwise the
    // OR of the edge addition, the injection, the bypass and the removal.
    int convert_neg_to_mul(zun_nn_node& node, zun_nn_graph_base& graph);

    // The constant's data type for a NEG reading `input`: FLOAT32 for
    // FLOAT32; otherwise the first of INT8, INT16, INT32 that FUSED_ELEM_MUL
    // accepts paired with `input`, or ZUN_NN_DATA_TYPE_NOT_SET when none is.
    // 0, or the failure of reading FUSED_ELEM_MUL's pairs.
    int get_input_data_type(const zun_nn_data_type& input, zun_nn_data_type& constant);
};

#endif
