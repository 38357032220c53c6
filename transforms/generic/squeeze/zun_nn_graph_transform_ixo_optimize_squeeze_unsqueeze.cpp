/*
 * Alternates an upward and a downward pass of squeeze/unsqueeze transforms over a graph until a
 * whole cycle reports no change or the cycle limit is reached. The transform method drives that
 * loop and stops at the first failing pass. Both directions go through run_pass, which builds its
 * transforms, wraps them as steps and hands one of two step lists to the shared reduction helper.
 * Transform objects live for a single pass, so results pass from one to the next through the
 * graph.
 */
#include "transforms/generic/squeeze/zun_nn_graph_transform_ixo_optimize_squeeze_unsqueeze.h"

#include <string>
#include <vector>

#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_status.h"
#include "transforms/generic/movement/zun_nn_graph_transform_move_squeeze_unsqueeze.h"
#include "transforms/generic/squeeze/zun_nn_graph_transform_ixo_reduce_squeeze_unsqueeze_downstream.h"
#include "transforms/generic/squeeze/zun_nn_graph_transform_ixo_reduce_squeeze_unsqueeze_multi_branch.h"
#include "transforms/generic/squeeze/zun_nn_graph_transform_ixo_reduce_squeeze_unsqueeze_single_branch.h"
#include "transforms/generic/squeeze/zun_nn_graph_transform_ixo_reduce_squeeze_unsqueeze_upstream.h"
#include "transforms/generic/squeeze/zun_nn_graph_transform_ixo_split_squeeze_unsqueeze.h"
#include "transforms/generic/zun_nn_reduction_util.h"

namespace {

using step = zun_nn_reduction_util::step;
// A counted step running a whole transform.
constexpr auto whole = &zun_nn_reduction_util::transform_step;
using mover = zun_nn_graph_transform_move_squeeze_unsqueeze;

// Both step lists use this text, so it does not tell the direction; the error that transform logs
// for the failing pass does.
constexpr const char* kRemoveFailed = "fail to remove squeeze/unsqueeze";

// The movement in one direction, which does not count.
step movement(const char* message, mover& transform, int32_t direction, zun_nn_graph_base& graph,
              zun_nn_graph_matcher& matcher) {
    // The transform, graph and matcher are captured by reference and must outlive the step; the
    // direction is copied because the parameter ends with this call.
    return {message, false, [&transform, direction, &graph, &matcher](bool& changed) {
                // A statement of its own fixes the order: the direction is set before the move
                // runs. The move runs even if setting fails, and the OR keeps either failure.
                const int set = transform.set_direction(direction);
                return set | transform.transform(graph, matcher, changed);
            }};
}

// The transforms of one pass, built afresh for it.
struct pass_transforms {
    explicit pass_transforms(zun_nn_factory& factory)
        : multi(factory), split(factory), move(factory), single(factory), upstream(factory), downstream(factory) {}

    zun_nn_graph_transform_ixo_reduce_squeeze_unsqueeze_multi_branch multi;
    zun_nn_graph_transform_ixo_split_squeeze_unsqueeze split;
    // One mover serves both directions, since each movement step sets the direction just before
    // using it.
    mover move;
    zun_nn_graph_transform_ixo_reduce_squeeze_unsqueeze_single_branch single;
    zun_nn_graph_transform_ixo_reduce_squeeze_unsqueeze_upstream upstream;
    zun_nn_graph_transform_ixo_reduce_squeeze_unsqueeze_downstream downstream;
};

}  // namespace

zun_nn_graph_transform_ixo_optimize_squeeze_unsqueeze::zun_nn_graph_transform_ixo_optimize_squeeze_unsqueeze(
    zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "optimize_squeeze_unsqueeze") {
    mInfo = "Optimize out any extra squeezes unsqueezes";
}

int zun_nn_graph_transform_ixo_optimize_squeeze_unsqueeze::transform(zun_nn_graph_base& graph,
                                                                     zun_nn_graph_matcher& matcher, bool& changed) {
    // Discards the caller's value, so a caller gathering changes over several transforms needs a
    // separate flag for each call.
    changed = false;
    for (int cycle = 0; cycle < kMaxCycles; ++cycle) {
        // Fresh flags per cycle, because the stop test needs this cycle's result alone; the
        // accumulated flag stays true once set.
        bool up = false;
        int status = reduce_squeeze_unsqueeze_up(graph, matcher, up);
        if (status != ZUN_NN_SUCCESS) {
            zun_nn_logging::error(std::string("fail to reduce squeeze/unsqueeze up"));
            return status;
        }
        bool down = false;
        status = reduce_squeeze_unsqueeze_down(graph, matcher, down);
        if (status != ZUN_NN_SUCCESS) {
            zun_nn_logging::error(std::string("fail to reduce squeeze/unsqueeze down"));
            return status;
        }
        changed = changed || up || down;
        // Both passes must be quiet: with up false and down true another cycle runs, as the
        // downward changes may give the upward pass new work.
        if (!up && !down) {
            return ZUN_NN_SUCCESS;
        }
    }
    // Hitting the limit is no failure: the graph stays as the last cycle left it, and the caller
    // gets success with a warning logged.
    zun_nn_logging::warn("%s: the graph still changed after %d cycles; stopping there", name().c_str(),
                         kMaxCycles);
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_ixo_optimize_squeeze_unsqueeze::reduce_squeeze_unsqueeze_up(zun_nn_graph_base& graph,
                                                                                       zun_nn_graph_matcher& matcher,
                                                                                       bool& changed) {
    return run_pass(graph, matcher, changed, true);
}

int zun_nn_graph_transform_ixo_optimize_squeeze_unsqueeze::reduce_squeeze_unsqueeze_down(
    zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) {
    return run_pass(graph, matcher, changed, false);
}

int zun_nn_graph_transform_ixo_optimize_squeeze_unsqueeze::run_pass(zun_nn_graph_base& graph,
                                                                    zun_nn_graph_matcher& matcher, bool& changed,
                                                                    bool up) {
    // Declared before the step lists, so it is destroyed after them; the movement steps refer to
    // its mover by reference.
    pass_transforms t(factory());
    const std::vector<step> up_steps = {
        whole("fail to merge multi branch squeeze/unsqueeze into one single branch", t.multi, graph, matcher),
        movement("fail to move squeeze/unsqueeze up", t.move, mover::MOVE_UP, graph, matcher),
        whole(kRemoveFailed, t.single, graph, matcher),
        whole("fail to flip squeeze/unsqueeze up", t.upstream, graph, matcher),
    };
    const std::vector<step> down_steps = {
        whole("fail to split squeeze/unsqueeze", t.split, graph, matcher),
        movement("fail to move squeeze/unsqueeze down", t.move, mover::MOVE_DOWN, graph, matcher),
        whole(kRemoveFailed, t.single, graph, matcher),
        whole("fail to flip squeeze/unsqueeze down", t.downstream, graph, matcher),
    };
    return zun_nn_reduction_util::run_pass(up ? up_steps : down_steps, changed);
}
