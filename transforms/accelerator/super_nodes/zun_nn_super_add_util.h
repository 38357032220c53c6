#ifndef ZUN_NN_SUPER_ADD_UTIL_H
#define ZUN_NN_SUPER_ADD_UTIL_H

#include <functional>

class zun_nn_factory;
class zun_nn_graph_base;
class zun_nn_node;

// The rewrite the standalone activation and requantization transforms share:
// a node X becomes a fused addition of a zero constant that writes X's output
// tensor, so the accelerator's post-processing does what X did.
//
//   p -> X -> consumers
//   p -> FUSED_ELEM_ADD "super_add_<X>" (X's id, X's output tensor) -> consumers
//   CONSTANT (zero {1}) ----^ input 1
//
// Static operations only; never instantiated, no state.
class zun_nn_super_add_util {
public:
    zun_nn_super_add_util() = delete;

    // Fills the new node's record once both new nodes exist; its status.
    using configure_fn = std::function<int(zun_nn_node& super_add)>;

    // Replaces `node` as above. The zero constant takes the data type of
    // X's input 0 and that input's quantization type and scale with offset
    // 0, not symmetric; signed, or the input's own sign with
    // `keep_input_sign`.
    //
    // Statuses: 5 without input or output tensor of X, without input port
    // 1 of the new node or output port 0 of the constant; `no_node_status`
    // when the factory makes no fused addition; 1 when it makes no constant
    // or zero tensor; the graph's status when it refuses a node; the
    // configure status. Up to there, the new nodes leave the graph again and
    // X stays as it was. Afterwards: the OR of joining the constant, moving
    // X's consumers, bypassing X and removing X with whatever edges it kept.
    static int replace_with_zero_add(zun_nn_factory& factory, zun_nn_graph_base& graph, zun_nn_node& node,
                                     int no_node_status, bool keep_input_sign, const configure_fn& configure);
};

#endif
