/*
 * Supplies the quantization stage with its transform list: init() walks DEPENDENCIES, and each id
 * is turned into a transform by the maker in the same row of TABLE.
 */
#include "compiler/stages/zun_nn_compiler_graph_quant.h"

#include "transforms/accelerator/canonicalize/zun_nn_graph_per_channel_weights.h"
#include "transforms/accelerator/canonicalize/zun_nn_graph_transform_ixo_fold_quant_dequant.h"
#include "transforms/accelerator/canonicalize/zun_nn_graph_transform_ixo_signed.h"

using self = zun_nn_compiler_graph_quant;

const self::maker self::TABLE[ID_COUNT] = {
    plain<zun_nn_graph_transform_ixo_fold_quant_dequant>,
    plain<zun_nn_graph_transform_ixo_signed>,
    make_per_channel_weights,
};

// Row i holds the ids that id i depends on, so the row positions must match TABLE. Id 1 names id
// 2, which puts the per-channel weights transform ahead of the signed one.
const self::dependency_table self::DEPENDENCIES = {
    {},   // 0
    {2},  // 1
    {},   // 2
};

self::zun_nn_compiler_graph_quant(zun_nn_compiler_internal& compiler)
    : zun_nn_compiler_graph_table(compiler, "quant_prep_gt") {}

int self::init() { return add_by_dependencies(*this, DEPENDENCIES, {}); }

// Needs its own maker because plain passes only the factory and could not switch on force_8bit.
self::transform_ptr self::make_per_channel_weights(zun_nn_factory& factory, self& /*stage*/) {
    auto transform = std::make_unique<zun_nn_graph_per_channel_weights>(factory);
    transform->force_8bit(true);
    return transform;
}
