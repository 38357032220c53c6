/*
 * Defines eight immutable graph patterns and hands each out by reference through its own accessor.
 * Six describe a lone node by listing the op types it may have; the other two add a child pattern
 * for the node that produces input 0. The accessors build nothing, so repeated calls return the
 * same object and callers must not delete it.
 */
#include "transforms/accelerator/zun_nn_supernode_patterns.h"

#include "ir/zun_nn_enums.h"

namespace {

using pattern = zun_nn_graph_pattern;

// Ties the op type to OP_NODE, so a list entry cannot stand for another kind of node.
constexpr pattern::alternative op(zun_nn_op_type type) { return {OP_NODE, type}; }

// Namespace-scope objects, so they exist from load time on rather than from
// first use.
const pattern kSplitFusedActivation({op(MAXPOOL), op(AVGPOOL)});

// The order of entries decides the order in which matches are grouped, so moving one changes the
// sequence a transform sees.
const pattern kSupernode({
    op(CONV2D),
    op(DEPTHWISE_CONV2D),
    op(GEMM),
    op(MATMUL),
    op(ELEMENTWISE_ADD),
    op(ELEMENTWISE_SUB),
    op(ELEMENTWISE_MUL),
    op(DECONV),
    op(AVGPOOL),
    op(MAXPOOL),
    op(GLOBAL_AVERAGE_POOL),
    op(GRU),
    op(LSTM),
});

const pattern kToReshape({op(FLATTEN)});

const pattern kMergeRequant({op(QUANTIZE)}, {pattern({op(QUANTIZE)})});

const pattern kStandaloneActToSuperAdd({
    op(RELU),
    op(SIGMOID),
    op(TANH),
    op(CLIP),
    op(GELU),
    op(SWISH),
    op(HSWISH),
    op(EXP),
});

const pattern kStandalonePreluBn({op(PRELU), op(BATCHNORM)});

const pattern kSuperOpFusedInputRequant({op(FUSED_ELEM_ADD), op(FUSED_ELEM_SUB)});

// The child pattern applies to whichever of the three root types matched.
const pattern kSwapRequantLinearAct({op(RELU), op(PRELU), op(CLIP)}, {pattern({op(QUANTIZE)})});

}  // namespace

const zun_nn_graph_pattern& zun_nn_supernode_patterns::ixo_split_fused_activation() { return kSplitFusedActivation; }

const zun_nn_graph_pattern& zun_nn_supernode_patterns::ixo_supernode() { return kSupernode; }

const zun_nn_graph_pattern& zun_nn_supernode_patterns::ixo_to_reshape() { return kToReshape; }

const zun_nn_graph_pattern& zun_nn_supernode_patterns::merge_requant() { return kMergeRequant; }

const zun_nn_graph_pattern& zun_nn_supernode_patterns::standalone_act_to_super_add() {
    return kStandaloneActToSuperAdd;
}

const zun_nn_graph_pattern& zun_nn_supernode_patterns::standalone_prelu_bn_to_superpool_superdepthwise() {
    return kStandalonePreluBn;
}

const zun_nn_graph_pattern& zun_nn_supernode_patterns::super_op_fused_input_requant() {
    return kSuperOpFusedInputRequant;
}

const zun_nn_graph_pattern& zun_nn_supernode_patterns::swap_requant_linear_act() { return kSwapRequantLinearAct; }
