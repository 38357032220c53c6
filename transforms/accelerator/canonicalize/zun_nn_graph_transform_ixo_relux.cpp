/*
 * Replaces each matched bounded ReLU by a newly created CLIP whose range is looked up from the
 * ReLU's op type. The CLIP is completed and the ReLU's output checked before any edge moves, so an
 * error up to that point leaves the ReLU in place.
 */
#include "transforms/accelerator/canonicalize/zun_nn_graph_transform_ixo_relux.h"

#include "ir/zun_nn_clip_properties.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_status.h"
#include "transforms/accelerator/canonicalize/zun_nn_canonicalize_util.h"
#include "transforms/generic/substitution/zun_nn_substitution_util.h"
#include "transforms/generic/zun_nn_generated_node_guard.h"
#include "transforms/generic/zun_nn_transform_helper.h"

namespace {

const zun_nn_graph_pattern kPattern({{OP_NODE, RELUX}, {OP_NODE, RELU_N1_TO_1}});

}  // namespace

zun_nn_graph_transform_ixo_relux::zun_nn_graph_transform_ixo_relux(zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "relux_2_clip") {
    mInfo = "convert relux or relu_n1_to_1 to clip";
}

const zun_nn_graph_pattern& zun_nn_graph_transform_ixo_relux::pattern() { return kPattern; }

int zun_nn_graph_transform_ixo_relux::transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher,
                                                bool& changed) {
    return zun_nn_canonicalize_util::for_each_match(
        matcher, kPattern, changed,
        [this, &graph](const zun_nn_sub_graph& match) { return transform_subgraph(match, graph); });
}

int zun_nn_graph_transform_ixo_relux::transform_subgraph(const zun_nn_sub_graph& sub_graph,
                                                         zun_nn_graph_base& graph) {
    zun_nn_node* relu = sub_graph[0];
    if (relu == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    zun_nn_node* clip = nullptr;
    ZUN_RETURN_IF_ERROR(zun_nn_transform_helper::create_generated_node(graph, OP_NODE, CLIP, -1, -1, clip));
    // Takes the new CLIP out of the graph again on each early return below, until keep() is
    // called.
    zun_nn_generated_node_guard guard(graph, clip);
    auto* record = dynamic_cast<zun_nn_clip_properties*>(clip->properties());
    if (record == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // Writes the bounds straight into the CLIP's own record.
    ZUN_RETURN_IF_ERROR(zun_nn_helper::get_clip_range(relu->op_type(), record->clip_range()));
    clip->name() = relu->name() + "_clip";
    if (relu->get_tensor(ZUN_NN_PORT_OUTPUT, 0) == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // Released before the hand-over, so a CLIP that has started to take over the ReLU's edges
    // isn't removed if a later step fails.
    guard.keep();
    return zun_nn_substitution_util::take_place(graph, *relu, *clip);
}
