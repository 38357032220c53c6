#ifndef ZUN_NN_SOFTMAX_REQUANT_UTIL_H
#define ZUN_NN_SOFTMAX_REQUANT_UTIL_H

#include <cstdint>
#include <utility>
#include <vector>

#include "ir/zun_nn_enums.h"
#include "ir/zun_nn_graph_matcher.h"
#include "ir/zun_nn_graph_pattern.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_softmax_io_requant.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_sub_graph.h"
#include "transforms/generic/zun_nn_graph_transform_base.h"

class zun_nn_graph;
class zun_nn_node;
class zun_nn_softmax_properties;

// What the softmax transforms share. The accelerator's softmax reads its
// input in Q20 (value x 2^20), computes in Q25 and writes its output in the
// output quantization; each conversion is a (multiplier, right shift, offset
// term) triple in the node's softmax record, with the multiplier and shift
// chosen by the version-4 requantizer whatever version is configured.
//
// Static operations only; never instantiated.
class zun_nn_softmax_requant_util {
public:
    zun_nn_softmax_requant_util() = delete;

    static constexpr int INPUT_Q = 20;
    static constexpr int OUTPUT_Q = 25;

    // The version-4 requantizer: largest multiplier and allowed shifts.
    struct requantizer {
        uint32_t max_multiplier = 0;
        std::vector<int> shifts;
    };
    // 5 when there are no version-4 limits.
    static int load_requantizer(requantizer& out);

    // Which conversion a factor is for, as a large loss line names it.
    static constexpr const char* INPUT_STEP = "rescaling of its input onto the 2^-20 grid it computes on";
    static constexpr const char* OUTPUT_STEP = "rescaling from the 2^-25 grid it computes on to its output";

    // (multiplier, shift) with factor ~ multiplier / 2^shift; the status of
    // ixo_nn_helper::approximate_scale (0 when one was found). A large loss
    // is followed by a line naming `softmax` and `step`.
    static int approximate(const requantizer& requant, float factor, std::pair<uint32_t, int>& pair,
                           const zun_nn_node& softmax, const char* step);

    // Factor of the input conversion: scale x 2^20.
    static float input_factor(float scale);
    // Factor of the output conversion: 2^-25 / scale.
    static float output_factor(float scale);

    // Input conversion (m, s, (m x offset) >> s): the product is formed in
    // 64 bits and shifted arithmetically (rounding toward minus infinity),
    // the result saturated to 32 bits.
    static zun_nn_softmax_io_requant input_requant(const std::pair<uint32_t, int>& pair, int32_t offset);
    // Output conversion (m, s, -offset), the negation saturated.
    static zun_nn_softmax_io_requant output_requant(const std::pair<uint32_t, int>& pair, int32_t offset);

    // The node's softmax record; null without one or for a record of
    // another kind.
    static zun_nn_softmax_properties* record(const zun_nn_node& node);

    // Calls `fold(first, second)` for every match of `pattern` whose node 0
    // has op type `first_op` and node 1 `second_op`, in match order: 5 for
    // a match that is no such pair; the matcher's failure or the first
    // failing fold ends the walk.
    template <typename Fold>
    static int fold_matches(const zun_nn_graph_transform_base& transform, zun_nn_graph_matcher& matcher,
                            const zun_nn_graph_pattern& pattern, zun_nn_op_type first_op, zun_nn_op_type second_op,
                            Fold fold) {
        std::vector<zun_nn_sub_graph> matches;
        ZUN_RETURN_IF_ERROR(matcher.match(pattern, matches));
        for (const zun_nn_sub_graph& match : matches) {
            zun_nn_node* first = transform.subgraph_op_node(match, 0, first_op);
            zun_nn_node* second = transform.subgraph_op_node(match, 1, second_op);
            if (first == nullptr || second == nullptr) {
                return ZUN_NN_ERR_INVALID;
            }
            ZUN_RETURN_IF_ERROR(fold(*first, *second));
        }
        return ZUN_NN_SUCCESS;
    }

    // Takes a folded node (a multiplication or a QUANTIZE) out of the data
    // path and out of the graph, and its `constant` operand, when given, off
    // it (the constant leaves the graph once nothing reads it). A refused
    // bypass is returned at once with nothing changed and `folded` false;
    // otherwise `folded` is set, so the caller writes the softmax record,
    // and the OR of the removals is returned.
    static int cut_out(zun_nn_graph& graph, zun_nn_node& node, zun_nn_node* constant, bool& folded);

    // The Q20 record: TF32, scale 2^-20, offset 0, signed, not symmetric
    // (data type INT32).
    static zun_nn_quant q20();
};

#endif
