#include "lowering/zun_nn_target_registry.h"

#include "ir/zun_nn_op_rows.h"
#include "lowering/zun_nn_target_ixo.h"
#include "lowering/zun_nn_target_ixo_superconv.h"
#include "lowering/zun_nn_target_ixo_superdeconv.h"
#include "lowering/zun_nn_target_ixo_superelem.h"
#include "lowering/zun_nn_target_ixo_supergemm.h"
#include "lowering/zun_nn_target_ixo_superpool.h"

namespace {

// ---- Creator shapes. Each row below picks one; a target class that needs a
// new shape adds a template here.

// Target class constructed from the node and the compiler.
template <class Target>
std::unique_ptr<zun_nn_target_ixo> of_node(zun_nn_node& node, zun_nn_compiler_internal& compiler) {
    return std::make_unique<Target>(node, compiler);
}

struct zun_nn_target_row {
    zun_nn_op_type op;
    zun_nn_target_creator create;
};

// ---- The routing table: one row per operator. Operators without a row get
// no target; a row with a null creator says so on purpose.
constexpr zun_nn_target_row kTargetRows[] = {
    // The base target itself: no layer, no records.
    {RESIZE_BILINEAR, of_node<zun_nn_target_ixo>},
    {RESIZE_NEAREST_NEIGHBOR, of_node<zun_nn_target_ixo>},
    {FUSED_CONVOLUTION, of_node<zun_nn_target_ixo_superconv>},
    {FUSED_DECONV, of_node<zun_nn_target_ixo_superdeconv>},
    {FUSED_GEMM, of_node<zun_nn_target_ixo_supergemm>},
    {FUSED_MAXPOOL, of_node<zun_nn_target_ixo_superpool>},
    {FUSED_AVGPOOL, of_node<zun_nn_target_ixo_superpool>},
    {FUSED_ELEM_ADD, of_node<zun_nn_target_ixo_superelem>},
    {FUSED_ELEM_SUB, of_node<zun_nn_target_ixo_superelem>},
    {FUSED_ELEM_MUL, of_node<zun_nn_target_ixo_superelem>},
    // A layer kind exists, but no target: a graph that still holds one is
    // refused.
    {FUSED_ELEM_DIV, nullptr},
};

static_assert(zun_nn_op_rows_distinct(kTargetRows), "every target row must name a distinct operator");

constexpr zun_nn_op_index<zun_nn_target_creator> kTargetIndex =
    zun_nn_op_rows_index(kTargetRows, &zun_nn_target_row::create);

}  // namespace

zun_nn_target_creator zun_nn_find_target_creator(zun_nn_op_type op) { return zun_nn_op_rows_find(kTargetIndex, op); }
