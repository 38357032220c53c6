#include "transforms/accelerator/padding/zun_nn_graph_transform_ixo_merge_pad_pad.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <vector>

#include "ir/nodes/properties/zun_nn_padding_interface.h"
#include "ir/zun_nn_graph.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_padding.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_status.h"
#include "transforms/accelerator/padding/zun_nn_pad_slice_util.h"
#include "transforms/generic/zun_nn_transform_helper.h"

namespace {

using pads_util = zun_nn_pad_slice_util;

const zun_nn_graph_pattern kPattern({{OP_NODE, PAD}}, {zun_nn_graph_pattern({{OP_NODE, PAD}})});

constexpr int kPadValueInput = 1;

bool same_fill(const zun_nn_padding& a, const zun_nn_padding& b) {
    return !std::isnan(a.value) && !std::isnan(b.value) && a.value == b.value && a.mode == 0 && b.mode == 0;
}

// first + second per pair into `sums`; false when a sum leaves the int range.
// A crop followed by a pad on the same side puts fill values where the
// crop took data away; one pad of the summed width would keep some of that
// data instead ([a, b, c] cropped by 1 and padded by 2 is [0, 0, b, c], a
// pad of 1 gives [0, a, b, c]). Pad then crop, or two of a kind, sum.
bool crops_then_pads(const zun_nn_padding& first, const zun_nn_padding& second) {
    const size_t n = std::min(first.pads.size(), second.pads.size());
    for (size_t i = 0; i < n; ++i) {
        if ((first.pads[i].first < 0 && second.pads[i].first > 0) ||
            (first.pads[i].second < 0 && second.pads[i].second > 0)) {
            return true;
        }
    }
    return false;
}

bool pair_sums(const zun_nn_padding& first, const zun_nn_padding& second,
               std::vector<std::pair<int32_t, int32_t>>& sums) {
    constexpr int64_t kMin = std::numeric_limits<int32_t>::min();
    constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
    sums.clear();
    for (size_t i = 0; i < first.pads.size(); ++i) {
        const int64_t before = static_cast<int64_t>(first.pads[i].first) + second.pads[i].first;
        const int64_t after = static_cast<int64_t>(first.pads[i].second) + second.pads[i].second;
        if (before < kMin || before > kMax || after < kMin || after > kMax) {
            return false;
        }
        sums.emplace_back(static_cast<int32_t>(before), static_cast<int32_t>(after));
    }
    return true;
}

}  // namespace

zun_nn_graph_transform_ixo_merge_pad_pad::zun_nn_graph_transform_ixo_merge_pad_pad(zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "merge_pad_pad") {
    mInfo = "merge two pad ops into one";
}

const zun_nn_graph_pattern& zun_nn_graph_transform_ixo_merge_pad_pad::pattern() { return kPattern; }

int zun_nn_graph_transform_ixo_merge_pad_pad::transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher,
                                                        bool& changed) {
    std::vector<zun_nn_sub_graph> matches;
    ZUN_RETURN_IF_ERROR(matcher.match(kPattern, matches));
    // Overlapping matches of a chain of PADs share nodes; a merged-away PAD
    // is gone (deleted) for the matches after it.
    std::set<const zun_nn_node*> removed;
    for (const zun_nn_sub_graph& match : matches) {
        matcher.focus(match);
        if (removed.count(match[0]) != 0 || removed.count(match[1]) != 0) {
            continue;
        }
        bool merged = false;
        ZUN_RETURN_IF_ERROR(transform_subgraph(match, graph, merged));
        if (merged) {
            removed.insert(match[0]);
            changed = true;
        }
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_ixo_merge_pad_pad::transform_subgraph(const zun_nn_sub_graph& sub_graph,
                                                                 zun_nn_graph& graph, bool& changed) {
    zun_nn_node* first = subgraph_op_node(sub_graph, 0, PAD);
    zun_nn_node* second = subgraph_op_node(sub_graph, 1, PAD);
    zun_nn_padding_interface* first_record = first != nullptr ? pads_util::padding_of(*first) : nullptr;
    zun_nn_padding_interface* second_record = second != nullptr ? pads_util::padding_of(*second) : nullptr;
    if (first_record == nullptr || second_record == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const zun_nn_padding& a = first_record->padding();
    zun_nn_padding& b = second_record->padding();
    if (zun_nn_helper::has_no_padding(a) || zun_nn_helper::has_no_padding(b) || !same_fill(a, b) ||
        crops_then_pads(a, b)) {
        return ZUN_NN_SUCCESS;
    }
    std::vector<std::pair<int32_t, int32_t>> sums;
    const zun_nn_port* value_port = second->get_port(ZUN_NN_PORT_INPUT, kPadValueInput);
    if (a.pads.size() != b.pads.size() || !pair_sums(a, b, sums) ||
        (value_port != nullptr && !value_port->optional())) {
        return ZUN_NN_ERR_INVALID;
    }
    b.pads = sums;
    // The record now holds the merged pairs; a pads constant would disagree.
    zun_nn_transform_helper::remove_constant_input_node(graph, *second, kPadValueInput);
    ZUN_RETURN_IF_ERROR(remove_pad_node(graph, *first));
    changed = true;
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_ixo_merge_pad_pad::remove_pad_node(zun_nn_graph& graph, zun_nn_node& pad) {
    return pads_util::remove_pad_node(graph, pad);
}
