/*
 * Maps three late graph transformations to ids and picks which ones the stage adds. The table
 * fixes the ids, while init() chooses the sequence from the compiler options.
 */
#include "compiler/stages/zun_nn_compiler_graph_final_transforms.h"

#include <vector>

#include "transforms/accelerator/folding/zun_nn_graph_transform_ixo_neg_bn_scales_to_pos.h"
#include "transforms/generic/incremental/zun_nn_graph_transform_insert_flow_control.h"
#include "transforms/generic/roi/zun_nn_graph_transform_ixo_memop_roi.h"

using self = zun_nn_compiler_graph_final_transforms;

const self::maker self::TABLE[ID_COUNT] = {
    enabled<zun_nn_graph_transform_insert_flow_control>,
    plain<zun_nn_graph_transform_ixo_neg_bn_scales_to_pos>,
    plain<zun_nn_graph_transform_ixo_memop_roi>,
};

self::zun_nn_compiler_graph_final_transforms(zun_nn_compiler_internal& compiler)
    : zun_nn_compiler_graph_table(compiler, "final_gt") {}

int self::init() {
    std::vector<int> ids;
    if (option(IXO_CONFIG_INCREMENTAL) != 0) {
        ids.push_back(0);
    }
    // Appending keeps flow control first: the list is 0, 1, 2 with the option set, otherwise 1, 2.
    ids.insert(ids.end(), {1, 2});
    return add_fixed_sequence(*this, ids);
}
