#ifndef ZUN_NN_GRAPH_TRANSFORM_IXO_SUPERMUL_SETUP_INPUTS_H
#define ZUN_NN_GRAPH_TRANSFORM_IXO_SUPERMUL_SETUP_INPUTS_H

#include <memory>

#include "transforms/generic/zun_nn_graph_transform_base.h"

class vorn_offload;

// Multiplication commutes, so a super MUL may take its operands in the order
// that lets it run: the accelerator's order first, else the order whose type
// pair the software layer supports.
//
//   a(INT8) -> mul:0, b(INT16) -> mul:1    becomes    b -> mul:0, a -> mul:1
//
// The question is put to a detached copy of the node with private tensors
// and swapped operands (clone_and_swap_inputs), so the graph changes only
// when the swap is taken.
//
// Runs on fixed-point graphs (graph type 0) for compile option 7
// IXO_CONFIG_VORN_VERSION 4 only. Owns one version-4 offload checker, made
// anew at the start of every run and deleted with the transform.
//
// Software type pairs (input 0, input 1): (INT8, INT8), (INT16, INT8),
// (INT16, INT16), (INT16, INT32), (INT32, INT16), (INT32, INT8),
// (INT32, INT32); a single-element input 0 with a longer input 1 is not
// supported in that order.
class zun_nn_graph_transform_ixo_supermul_setup_inputs : public zun_nn_graph_transform_base {
public:
    // Name "supermul_setup_inputs", info "change super-mul inputs to enable
    // either HW or SW support".
    explicit zun_nn_graph_transform_ixo_supermul_setup_inputs(zun_nn_factory& factory);
    ~zun_nn_graph_transform_ixo_supermul_setup_inputs() override;

    // 0 for a graph that is not fixed-point; 5 without compiler; 0 when
    // option 7 is not 4. Renews the checker (5 when none can be made), then
    // set_up_supermul_inputs for each FUSED_ELEM_MUL: with none the listing's
    // status, else the listing's status ORed into the first node's; a null
    // entry 5; the first failure ends the pass (earlier swaps stay).
    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

    // One super MUL, in this order: offloadable as it is: 0. The swapped copy
    // offloadable: swap. The node's order supported in software: 0. The
    // swapped order supported: swap. Else the error "Input datatype to %s not
    // supported." (node name) and 2. 5 when a check fails or no swapped copy
    // can be made (then no check is asked about it); the swap's status when
    // it runs. Makes a version-4 checker first if the transform holds none.
    int set_up_supermul_inputs(zun_nn_node& node, bool& changed);

    // Exchanges the node's operands (inputs 0 and 1), by its distinct
    // producers over all inputs:
    //  - two: each operand port must hold a tensor and have exactly one
    //    producer port (else 5, nothing changed); the tensors and the edges
    //    are exchanged (each producer port now feeds the other operand);
    //  - one (x * x): nothing to do, 0;
    //  - none (a detached copy): the two ports exchange their tensors (5
    //    without both ports and tensors);
    //  - more: 5.
    // changed is set when something was exchanged.
    static int swap_supermul_inputs(zun_nn_node& node, bool& changed);

    // supported: the operand type pair is a software pair (see above). 5
    // when input 0 or 1 holds no tensor.
    static int check_sw_supported(const zun_nn_node& node, bool& supported);

    // Puts deep copies of the node's input 0, input 1 and output 0 tensors on
    // the same ports of `copy`. 5 when the op types differ, a tensor of the
    // node or a port of the copy is missing; 1 when a copy cannot be made.
    // Nothing is set unless all three are.
    static int clone_tensors(const zun_nn_node& node, zun_nn_node& copy);

    // A detached copy of the node (zun_nn_node::clone) with private tensors
    // and its operands swapped; null when any step fails.
    static std::unique_ptr<zun_nn_node> clone_and_swap_inputs(const zun_nn_node& node);

private:
    std::unique_ptr<vorn_offload> mChecker;
};

#endif
