#ifndef ZUN_NN_SUPER_FOLD_UTIL_H
#define ZUN_NN_SUPER_FOLD_UTIL_H

#include <cstdint>
#include <functional>

#include "ir/zun_nn_enums.h"
#include "ir/zun_nn_graph_matcher.h"
#include "ir/zun_nn_graph_pattern.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_sub_graph.h"

class zun_nn_compiler_internal;
class zun_nn_graph;

// What the folds of activations, quantize nodes, batch norms and pools into
// the operator that produces their input share: the loop over one pattern's
// matches, the hand-over of a folded node's output tensor, the range a RELU
// output gets when it has none, the origin mark of generated 1x1 pools, and
// the option read that needs a compiler. Static operations only; no state.
//
// Removal rule: a folded node leaves the graph through
// zun_nn_transform_helper::remove_node_and_input_constants, so it takes no
// edge with it that another node still needs, and a constant it alone read
// (a CLIP bound, the second multiplier of a CUSTOM_PRELU, a batch norm's
// scale and offset) leaves with it.
class zun_nn_super_fold_util {
public:
    zun_nn_super_fold_util() = delete;

    // Matches `pattern` and calls `body` for each match in the order
    // returned; the matcher's failure, else the first non-zero answer of
    // `body` (the matches handled before it keep their edits), else 0.
    static int for_each_match(zun_nn_graph_matcher& matcher, const zun_nn_graph_pattern& pattern,
                              const std::function<int(const zun_nn_sub_graph&)>& body);
    // for_each_match where every match that `body` answers with 0 sets
    // `changed`.
    static int fold_matches(zun_nn_graph_matcher& matcher, const zun_nn_graph_pattern& pattern, bool& changed,
                            const std::function<int(const zun_nn_sub_graph&)>& body);
    // for_each_match with a flag of each match's own, cleared before `body`
    // runs; a flag left set sets `changed` (also when `body` fails), so one
    // match clearing its flag never hides an earlier match's edit.
    static int fold_matches_flagged(zun_nn_graph_matcher& matcher, const zun_nn_graph_pattern& pattern,
                                    bool& changed, const std::function<int(const zun_nn_sub_graph&, bool&)>& body);

    // Folds `node` into `producer`, which then writes the node's output-0
    // tensor itself:
    //   producer -> node -> consumers   becomes   producer -> consumers
    // The tensor goes on the producer's output 0 (and every input that port
    // feeds), then the node is removed with its constants. 5 when the node
    // has no output-0 tensor (nothing changed); else the OR of both steps.
    static int take_over_output(zun_nn_graph& graph, zun_nn_node& producer, zun_nn_node& node);

    // The record a RELU output carries once folded: its own when it has a
    // range; when its fmin or fmax is NaN, the range [0, fmax of the
    // producer's output] on the producer's grid type and signedness, not
    // symmetric.
    static zun_nn_quant relu_output_quant(const zun_nn_quant& relu_output, const zun_nn_quant& producer_output);

    // Whether a RELU, CLIP or QUANTIZE `op` that reads its input after a
    // requantization onto `between` gives, reading the values before it, what
    // it gave within one step of its own output record `last`, so that a fold
    // or move may drop `between`:
    // zun_nn_accel_transform_util::requant_between_unread over the values the
    // op passes (0 and above for a RELU, whose record is then
    // relu_output_quant's; the clip range for a CLIP; every value for a
    // QUANTIZE). False for any other op and for a CLIP without its record.
    static bool drop_keeps_numbers(const zun_nn_node& op, const zun_nn_quant& between, const zun_nn_quant& last);

    // Whether requantizing from `from` onto `to` leaves every value `from`
    // holds as it is: equal records, or per-tensor grids of one step and one
    // zero point whose range under `to` holds the range under `from`.
    static bool requant_keeps_values(const zun_nn_quant& from, const zun_nn_quant& to);

    // A 1x1 FUSED_MAXPOOL that a transform placed in front of a standalone
    // PRELU or BATCHNORM records that operator as its origin once the
    // operator is folded into it. pool_origin_check: 0 for any other node;
    // for a FUSED_MAXPOOL 5 without fused pooling record or without input or
    // output tensor. set_pool_origin: that check, then, for a compiler-
    // generated pool of origin UNKNOWN whose input and output shapes are
    // equal, the origin becomes `origin`.
    static int pool_origin_check(const zun_nn_node& node);
    static int set_pool_origin(zun_nn_node& node, zun_nn_op_type origin);

    // A compile option through the compiler the stage handed over; 5 without
    // compiler.
    static int read_option(const zun_nn_compiler_internal* compiler, uint32_t index, uint32_t& value);
};

#endif
