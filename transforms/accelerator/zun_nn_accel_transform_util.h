#ifndef ZUN_NN_ACCEL_TRANSFORM_UTIL_H
#define ZUN_NN_ACCEL_TRANSFORM_UTIL_H

#include <initializer_list>

#include "ir/zun_nn_enums.h"
#include "ir/zun_nn_node.h"

class zun_nn_graph;
class zun_nn_graph_base;
class zun_nn_postprocess_properties;
class zun_nn_tensor;

// Small questions the accelerator fitting transforms ask alike. Static
// operations only; never instantiated, no state.
class zun_nn_accel_transform_util {
public:
    zun_nn_accel_transform_util() = delete;

    // Appends the op nodes of each listed operator, list after list in the
    // order given; the OR of the listings' statuses (what was appended stays).
    static int get_op_nodes(const zun_nn_graph& graph, std::initializer_list<zun_nn_op_type> ops,
                            zun_nn_node_list& list);

    // The post-processing part of the node's property record; null without
    // record or for a record without post-processing.
    static zun_nn_postprocess_properties* post_process_record(const zun_nn_node& node);

    // PRELU or CUSTOM PRELU: the post-process port then carries slopes, not
    // per-channel terms, so the post-process tensor transforms leave it alone.
    static bool is_prelu(zun_nn_fused_activation activation);

    // The tensor on input `input`, made the node's own before a rewrite in
    // place: when its producer's output also feeds another port, the input
    // moves to a compiler-generated copy of that constant producer (same
    // name, id and record) holding a deep copy of the tensor, so every other
    // consumer keeps the values it had. `tensor` is what the input holds
    // afterwards (null on failure). 5 for an input without tensor, a shared
    // producer that is not a constant node, or a copy that cannot be made;
    // the graph's status when it refuses the copy or an edge (a copy that
    // did not get the input is taken out again).
    static int own_input_tensor(zun_nn_graph_base& graph, zun_nn_node& node, int input, zun_nn_tensor*& tensor);
};

#endif
