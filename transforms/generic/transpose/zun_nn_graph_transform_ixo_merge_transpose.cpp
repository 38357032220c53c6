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
        return {kMoveUpFailed, false,
                [&transform, &graph](bool& changed) { return transform.move_up_transposes(graph, changed); }};
    }
    return {kMoveDownFailed, false,
            [&transform, &graph](bool& changed) { return transform.move_down_transposes(graph, changed); }};
}

void hand_compiler(zun_nn_compiler_internal* compiler, std::initializer_list<zun_nn_graph_transform_base*> transforms) {
    for (zun_nn_graph_transform_base* transform : transforms) {
        transform->set_compiler_internal(compiler);
    }
}

}  // namespace

zun_nn_graph_transform_ixo_merge_transpose::zun_nn_graph_transform_ixo_merge_transpose(zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "transpose_merged") {
    mInfo = "Optimize out any extra transposes";
}

int zun_nn_graph_transform_ixo_merge_transpose::transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher,
                                                          bool& changed) {
    changed = false;
    mGraph = &graph;
    while (true) {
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
        changed = changed || down || up;
        if (!down && !up) {
            mGraph = nullptr;
            return ZUN_NN_SUCCESS;
        }
    }
}

int zun_nn_graph_transform_ixo_merge_transpose::reduce_transpose_down(zun_nn_graph_matcher& matcher, bool& changed) {
    changed = false;
    if (mGraph == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    zun_nn_graph_base& graph = *mGraph;
    mover move(factory());
    zun_nn_graph_transform_ixo_reduce_transpose_single_branch single(factory());
    zun_nn_graph_transform_ixo_split_transpose split(factory());
    zun_nn_graph_transform_ixo_reduce_transpose_downstream downstream(factory());
    hand_compiler(compiler(), {&move, &single, &split, &downstream});
    const std::vector<step> steps = {
        movement(move, graph, true),
        whole(kSingleFailed, single, graph, matcher),
        whole(kSplitFailed, split, graph, matcher),
        movement(move, graph, false),
        whole(kSingleFailed, single, graph, matcher),
        whole(kDownstreamFailed, downstream, graph, matcher),
        movement(move, graph, false),
        whole(kSplitFailed, split, graph, matcher),
    };
    return zun_nn_reduction_util::run_pass(steps, changed);
}

int zun_nn_graph_transform_ixo_merge_transpose::reduce_transpose_up(zun_nn_graph_matcher& matcher, bool& changed) {
    changed = false;
    if (mGraph == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    zun_nn_graph_base& graph = *mGraph;
    mover move(factory());
    zun_nn_graph_transform_ixo_reduce_transpose_single_branch single(factory());
    zun_nn_graph_transform_ixo_reduce_transpose_upstream upstream(factory());
    zun_nn_graph_transform_ixo_reduce_transpose_multi_branch multi(factory());
    hand_compiler(compiler(), {&move, &single, &upstream, &multi});
    const std::vector<step> steps = {
        movement(move, graph, false),
        whole(kSingleFailed, single, graph, matcher),
        whole(kUpstreamFailed, upstream, graph, matcher),
        movement(move, graph, true),
        whole(kSingleFailed, single, graph, matcher),
        whole(kMultiFailed, multi, graph, matcher),
    };
    return zun_nn_reduction_util::run_pass(steps, changed);
}
