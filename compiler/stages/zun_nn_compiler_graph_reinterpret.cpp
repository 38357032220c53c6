/*
 * Fills the stage's transform list with a single entry: init() requests id 0, which the base class
 * builds through the only row of TABLE.
 */
#include "compiler/stages/zun_nn_compiler_graph_reinterpret.h"

#include "transforms/generic/layout/zun_nn_graph_transform_reinterpret_dim.h"

using self = zun_nn_compiler_graph_reinterpret;

const self::maker self::TABLE[ID_COUNT] = {
    plain<zun_nn_graph_transform_reinterpret_dim>,
};

self::zun_nn_compiler_graph_reinterpret(zun_nn_compiler_internal& compiler)
    : zun_nn_compiler_graph_table(compiler, "reinterpret_dims_gt") {}

int self::init() { return add_transformation(0); }
