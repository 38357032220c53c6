#ifndef ZUN_NN_COMPILER_POST_IMPL_ADJUST_H
#define ZUN_NN_COMPILER_POST_IMPL_ADJUST_H

#include "compiler/stages/zun_nn_compiler_graph_table.h"

// The stage "post_impl_adjust_gt", after the implementations are chosen:
// bias compensation (id 0), then removal of all-zero constants (2), then the
// buffer tensors of software and recurrent operators (1), so the buffers are
// made for the biases that remain.
class zun_nn_compiler_post_impl_adjust : public zun_nn_compiler_graph_table<zun_nn_compiler_post_impl_adjust> {
public:
    static constexpr int ID_COUNT = 3;

    explicit zun_nn_compiler_post_impl_adjust(zun_nn_compiler_internal& compiler);

    // Ids 0, 2, 1; the OR of the results.
    int init() override;

private:
    friend class zun_nn_compiler_graph_table<zun_nn_compiler_post_impl_adjust>;
    static const maker TABLE[ID_COUNT];
};

#endif
