/*
 * Supplies a stage with one transformation: init() adds id 0, whose table entry make_cut builds
 * the cut.
 */
#include "compiler/stages/zun_nn_compiler_graph_dfcut.h"

#include "transforms/generic/depth_first/zun_nn_graph_transform_dfcut.h"

using self = zun_nn_compiler_graph_dfcut;

const self::maker self::TABLE[ID_COUNT] = {
    make_cut,
};

self::zun_nn_compiler_graph_dfcut(zun_nn_compiler_internal& compiler, const std::string& plan_path)
    : zun_nn_compiler_graph_table(compiler, "dfcut_gt"), mPlanPath(plan_path) {}

int self::init() { return add_transformation(0); }

// Takes the stage because the transform's constructor needs the plan path stored there.
self::transform_ptr self::make_cut(zun_nn_factory& factory, self& stage) {
    return std::make_unique<zun_nn_graph_transform_dfcut>(factory, stage.mPlanPath);
}
