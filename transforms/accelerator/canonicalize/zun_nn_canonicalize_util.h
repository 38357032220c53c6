#ifndef ZUN_NN_CANONICALIZE_UTIL_H
#define ZUN_NN_CANONICALIZE_UTIL_H

#include <functional>
#include <initializer_list>
#include <vector>

#include "ir/zun_nn_enums.h"
#include "ir/zun_nn_graph_matcher.h"
#include "ir/zun_nn_graph_pattern.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_sub_graph.h"

class zun_nn_graph;

// What the canonicalisation transforms share. Static operations only; never
// instantiated, no state.
class zun_nn_canonicalize_util {
public:
    zun_nn_canonicalize_util() = delete;

    // The loop of a pattern-driven transform: matches `pattern` once and
    // hands each match, in the matcher's order, to `rewrite` (a callable
    // taking const zun_nn_sub_graph& and returning a status). The matcher's
    // failure or the first non-zero rewrite status ends the loop and is
    // returned (rewrites before stay); each successful rewrite sets `changed`.
    template <class Rewrite>
    static int for_each_match(zun_nn_graph_matcher& matcher, const zun_nn_graph_pattern& pattern, bool& changed,
                              Rewrite rewrite) {
        std::vector<zun_nn_sub_graph> matches;
        ZUN_RETURN_IF_ERROR(matcher.match(pattern, matches));
        for (const zun_nn_sub_graph& match : matches) {
            matcher.focus(match);
            ZUN_RETURN_IF_ERROR(rewrite(match));
            changed = true;
        }
        return ZUN_NN_SUCCESS;
    }

    // The loop of the rank conversions: every op node of the listed kinds,
    // kind after kind; a node without main input (zun_nn_helper::
    // get_input_tensor) ends the loop with 5, one whose main input has rank
    // `rank` goes to `convert`, the others are skipped. A failed listing or
    // the first non-zero conversion status ends the loop and is returned
    // (conversions before stay).
    static int for_each_of_rank(const zun_nn_graph& graph, std::initializer_list<zun_nn_op_type> ops, int rank,
                                const std::function<int(zun_nn_node&)>& convert);

    // The node's output 0 is marked as not having a valid shape and the
    // node infers it again: the inference's status, 5 without output tensor.
    static int reinfer_output(zun_nn_node& node);
};

#endif
