/*
 * Alternates a downward and an upward pass of smaller transpose transforms over one graph until
 * neither pass reports a change. transform publishes the graph through mGraph, which both passes
 * read, and clears it again on each return path. A pass builds its own set of transforms, binds
 * them to the graph and matcher in an ordered table of steps, and hands one table to
 * zun_nn_reduction_util::run_pass. The order inside a table matters, because the movement steps
 * bring transposes into the positions where the following merge steps can find them.
 */
#include "transforms/generic/transpose/zun_nn_graph_transform_ixo_merge_transpose.h"

#include <initializer_list>
#include <string>
#include <vector>

#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_status.h"
#include "transforms/generic/movement/zun_nn_graph_transform_move_transposes.h"
#include "transforms/generic/transpose/zun_nn_graph_transform_ixo_reduce_transpose_downstream.h"
#include "transforms/generic/transpose/zun_nn_graph_transform_ixo_reduce_transpose_multi_branch.h"
#include "transforms/generic/transpose/zun_nn_graph_transform_ixo_reduce_transpose_single_branch.h"
#include "transforms/generic/transpose/zun_nn_graph_transform_ixo_reduce_transpose_upstream.h"
#include "transforms/generic/transpose/zun_nn_graph_transform_ixo_split_transpose.h"
#include "transforms/generic/zun_nn_reduction_util.h"

namespace {

using step = zun_nn_reduction_util::step;
// A counted step running a whole transform.
constexpr auto whole = &zun_nn_reduction_util::transform_step;
using mover = zun_nn_graph_transform_move_transposes;

constexpr const char* kMoveUpFailed = "fail to move up transposes";
constexpr const char* kMoveDownFailed = "fail to move down transposes";
constexpr const char* kSingleFailed = "fail to merge transpose on single branch ";
constexpr const char* kSplitFailed = "fail to split transpose to single branch ";
constexpr const char* kDownstreamFailed = "fail to merge transpose from input to output ";
constexpr const char* kUpstreamFailed = "fail to  transpose to single branch ";
constexpr const char* kMultiFailed = "fail to merge transpose on multi branch ";

// A movement step, which does not count.
step movement(zun_nn_graph_transform_move_transposes& transform, zun_nn_graph_base& graph, bool up) {
    if (up) {
        // The false marks the step as not counting as a change. Both tables move transposes up as
        // well as down, so counting these shifts could keep a pass reporting progress when nothing
        // was merged. The lambda holds references, so the transform and the graph must outlive the
        // step.
        return {kMoveUpFailed, false,
                [&transform, &graph](bool& changed) { return transform.move_up_transposes(graph, changed); }};
    }
    return {kMoveDownFailed, false,
            [&transform, &graph](bool& changed) { return transform.move_down_transposes(graph, changed); }};
}

// The transforms of one pass, built afresh for it and given the driver's
// compiler (the movement reads option 36 through it).
struct pass_transforms {
    pass_transforms(zun_nn_factory& factory, zun_nn_compiler_internal* compiler)
        : move(factory), single(factory), split(factory), downstream(factory), upstream(factory), multi(factory) {
        // The members are constructed from the factory alone, so the compiler has to be handed to
        // each of them here, before a step runs. A transform added to this struct must join this
        // list too.
        for (zun_nn_graph_transform_base* transform :
             std::initializer_list<zun_nn_graph_transform_base*>{&move, &single, &split, &downstream, &upstream, &multi}) {
            transform->set_compiler_internal(compiler);
        }
    }

    mover move;
    zun_nn_graph_transform_ixo_reduce_transpose_single_branch single;
    zun_nn_graph_transform_ixo_split_transpose split;
    zun_nn_graph_transform_ixo_reduce_transpose_downstream downstream;
    zun_nn_graph_transform_ixo_reduce_transpose_upstream upstream;
    zun_nn_graph_transform_ixo_reduce_transpose_multi_branch multi;
};

}  // namespace

zun_nn_graph_transform_ixo_merge_transpose::zun_nn_graph_transform_ixo_merge_transpose(zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "transpose_merged") {
    mInfo = "Optimize out any extra transposes";
}

int zun_nn_graph_transform_ixo_merge_transpose::transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher,
                                                          bool& changed) {
    changed = false;
    // The passes take the graph from this member instead of a parameter, so it must be set before
    // the first of them runs.
    mGraph = &graph;
    while (true) {
        // Each pass resets the flag it is given, so the passes get local flags. Passing `changed`
        // itself would lose what earlier passes and cycles had recorded.
        bool down = false;
        int status = reduce_transpose_down(matcher, down);
        if (status != ZUN_NN_SUCCESS) {
            zun_nn_logging::error(std::string("fail to reduce transpose down"));
            mGraph = nullptr;
            return status;
        }
        bool up = false;
        status = reduce_transpose_up(matcher, up);
        if (status != ZUN_NN_SUCCESS) {
            zun_nn_logging::error(std::string("fail to reduce transpose up"));
            mGraph = nullptr;
            return status;
        }
        // Accumulates over the cycles. If cycle one gives down = true and up = false, `changed`
        // becomes true and the loop runs again; if cycle two then gives false for both, the loop
        // ends with `changed` still true.
        changed = changed || down || up;
        if (!down && !up) {
            mGraph = nullptr;
            return ZUN_NN_SUCCESS;
        }
    }
}

int zun_nn_graph_transform_ixo_merge_transpose::reduce_transpose_down(zun_nn_graph_matcher& matcher, bool& changed) {
    return run_pass(matcher, changed, true);
}

int zun_nn_graph_transform_ixo_merge_transpose::reduce_transpose_up(zun_nn_graph_matcher& matcher, bool& changed) {
    return run_pass(matcher, changed, false);
}

int zun_nn_graph_transform_ixo_merge_transpose::run_pass(zun_nn_graph_matcher& matcher, bool& changed, bool down) {
    changed = false;
    // The passes can be called directly, and mGraph is null unless transform is running, so this
    // guard must come before the dereference below.
    if (mGraph == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    zun_nn_graph_base& graph = *mGraph;
    // Declared before the step tables because their steps keep references to its members; it must
    // live until run_pass has returned.
    pass_transforms t(factory(), compiler());
    // The single-branch merge appears twice because each movement can place transposes next to
    // each other that were apart before. The second split comes last, after the downstream step
    // and another move down.
    const std::vector<step> down_steps = {
        movement(t.move, graph, true),
        whole(kSingleFailed, t.single, graph, matcher),
        whole(kSplitFailed, t.split, graph, matcher),
        movement(t.move, graph, false),
        whole(kSingleFailed, t.single, graph, matcher),
        whole(kDownstreamFailed, t.downstream, graph, matcher),
        movement(t.move, graph, false),
        whole(kSplitFailed, t.split, graph, matcher),
    };
    // Mirrors the down table with the movement directions swapped, and ends by merging equal
    // siblings instead of splitting.
    const std::vector<step> up_steps = {
        movement(t.move, graph, false),
        whole(kSingleFailed, t.single, graph, matcher),
        whole(kUpstreamFailed, t.upstream, graph, matcher),
        movement(t.move, graph, true),
        whole(kSingleFailed, t.single, graph, matcher),
        whole(kMultiFailed, t.multi, graph, matcher),
    };
    // Both tables exist at this point, but just the one selected by `down` is executed.
    return zun_nn_reduction_util::run_pass(down ? down_steps : up_steps, changed);
}
