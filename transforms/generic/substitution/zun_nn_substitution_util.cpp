/*
 * Lets a rewrite build a replacement node beside the old one and swap it in only when ready.
 * create_twin starts the swap and take_place completes it, while discard is the way back for a
 * twin that is given up before that.
 */
#include "transforms/generic/substitution/zun_nn_substitution_util.h"

#include "ir/zun_nn_refusal.h"
#include "ir/zun_nn_status.h"
#include "transforms/generic/zun_nn_transform_helper.h"

namespace {

using helper = zun_nn_transform_helper;

}  // namespace

zun_nn_node* zun_nn_substitution_util::create_twin(zun_nn_graph_base& graph, const zun_nn_node& like,
                                                   zun_nn_op_type op) {
    zun_nn_node* twin = helper::create_node(graph, OP_NODE, op, -1, -1);
    if (twin != nullptr) {
        twin->name() = like.name();
        twin->id() = like.id();
    }
    return twin;
}

int zun_nn_substitution_util::discard(zun_nn_graph_base& graph, zun_nn_node& twin) {
    return helper::remove_node_with_edges(graph, twin);
}

void zun_nn_substitution_util::copy_annotations(zun_nn_node& from, zun_nn_node& to, int count) {
    for (int i = 0; i < count; ++i) {
        to.set_shape_annotation(i, from.get_shape_annotation(i));
    }
}

int zun_nn_substitution_util::take_place(zun_nn_graph_base& graph, zun_nn_node& old_node, zun_nn_node& twin) {
    // A refusal of the twin names the host's node it stands in for, as one
    // of the node it replaced would have.
    zun_nn_refusal::stand_for(twin, old_node);
    // Tensor and edges are handed over while the old node still holds them, so removal comes last.
    // All three steps run even after a failure, and OR-ed codes can blend (1 | 2 gives 3), so only
    // zero against non-zero is dependable.
    int status = helper::replace_output_tensor(twin, 0, old_node.get_tensor(ZUN_NN_PORT_OUTPUT, 0));
    status |= helper::replace_node(graph, old_node, twin);
    status |= helper::remove_node_with_edges(graph, old_node);
    return status;
}
