#include "transforms/accelerator/requantize/zun_nn_graph_transform_merge_requant.h"

#include <vector>

#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_meta_entry.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "transforms/accelerator/requantize/zun_nn_requant_util.h"
#include "transforms/accelerator/zun_nn_supernode_patterns.h"
#include "transforms/generic/zun_nn_transform_helper.h"

namespace {

// The first QUANTIZE's clamp and rounding are lost once the second reads its
// input: only a first record that the second's range and step make redundant
// may go.
bool drops_nothing(const zun_nn_node& first, const zun_nn_node* second) {
    const zun_nn_tensor* kept = second != nullptr ? second->get_tensor(ZUN_NN_PORT_OUTPUT, 0) : nullptr;
    const zun_nn_tensor* dropped = first.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    return kept != nullptr && dropped != nullptr &&
           zun_nn_requant_util::first_covers_second(dropped->quantization(), kept->quantization());
}

}  // namespace

zun_nn_graph_transform_merge_requant::zun_nn_graph_transform_merge_requant(zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "merge_requant") {
    mInfo = "merge sequencial requants into the last one";
}

int zun_nn_graph_transform_merge_requant::transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher,
                                                    bool& changed) {
    if (graph.graph_type() != ZUN_NN_GRAPH_FIXED_POINT) {
        return ZUN_NN_SUCCESS;
    }
    std::vector<zun_nn_sub_graph> matches;
    ZUN_RETURN_IF_ERROR(matcher.match(zun_nn_supernode_patterns::merge_requant(), matches));
    // Only producers are removed, and each producer is in one match only, so
    // the producer of every later match is still in the graph.
    for (const zun_nn_sub_graph& match : matches) {
        matcher.focus(match);
        zun_nn_node* first = subgraph_op_node(match, 0, QUANTIZE);
        if (first == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        if (!drops_nothing(*first, subgraph_op_node(match, static_cast<int>(match.size()) - 1, QUANTIZE))) {
            continue;
        }
        ZUN_RETURN_IF_ERROR(zun_nn_transform_helper::bypass_and_remove(graph, *first));
        changed = true;
    }
    return ZUN_NN_SUCCESS;
}
