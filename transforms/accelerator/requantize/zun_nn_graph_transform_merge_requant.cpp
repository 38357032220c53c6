#include "transforms/accelerator/requantize/zun_nn_graph_transform_merge_requant.h"

#include <cstddef>
#include <unordered_map>
#include <vector>

#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_meta_entry.h"
#include "ir/zun_nn_quant.h"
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

// Integers without quantization have no step to requantize from, through
// one QUANTIZE or two: the first stays, so that its refusal names the
// operation that reads them.
bool reads_unquantized_integers(const zun_nn_node& first) {
    const zun_nn_tensor* input = first.get_tensor(ZUN_NN_PORT_INPUT, 0);
    return input != nullptr && input->quantization().type == ZUN_NN_QUANT_NONE &&
           input->get_data_type() != ZUN_NN_FLOAT32;
}

constexpr size_t kNoMatch = static_cast<size_t>(-1);

// The indices of `matches` with every chain walked from its head. A chain
// a -> b -> c gives the matches (a, b) and (b, c), listed in the order of
// their roots in the graph; merging (b, c) first would delete b, the root of
// (a, b). From the head on, each merge deletes the producer of the match at
// hand, which only the match before it in the chain holds. Matches on a
// cycle have no head and are left out.
std::vector<size_t> chain_order(const std::vector<zun_nn_sub_graph>& matches) {
    std::unordered_map<const zun_nn_node*, size_t> by_root;
    for (size_t i = 0; i < matches.size(); ++i) {
        if (matches[i].size() == 2) {
            by_root.emplace(matches[i][1], i);
        }
    }
    std::vector<size_t> next(matches.size(), kNoMatch);
    std::vector<bool> has_previous(matches.size(), false);
    for (size_t i = 0; i < matches.size(); ++i) {
        const auto previous = matches[i].size() == 2 ? by_root.find(matches[i][0]) : by_root.end();
        if (previous != by_root.end() && previous->second != i) {
            next[previous->second] = i;
            has_previous[i] = true;
        }
    }
    std::vector<size_t> order;
    order.reserve(matches.size());
    for (size_t head = 0; head < matches.size(); ++head) {
        for (size_t i = has_previous[head] ? kNoMatch : head; i != kNoMatch; i = next[i]) {
            order.push_back(i);
        }
    }
    return order;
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
    for (size_t index : chain_order(matches)) {
        const zun_nn_sub_graph& match = matches[index];
        matcher.focus(match);
        zun_nn_node* first = subgraph_op_node(match, 0, QUANTIZE);
        if (first == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        if (reads_unquantized_integers(*first) ||
            !drops_nothing(*first, subgraph_op_node(match, static_cast<int>(match.size()) - 1, QUANTIZE))) {
            continue;
        }
        ZUN_RETURN_IF_ERROR(zun_nn_transform_helper::bypass_and_remove(graph, *first));
        changed = true;
    }
    return ZUN_NN_SUCCESS;
}
