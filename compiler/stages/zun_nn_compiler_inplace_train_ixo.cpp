/*
 * Marks reshaping operators and NOPs of training graphs as in place, so that their output shares
 * the input's buffer. compile() visits the nodes through the compiler's own traverser and passes
 * each candidate to mark_if_alone, which relies on the inherited connection, consumer and operand
 * helpers.
 */
#include "compiler/stages/zun_nn_compiler_inplace_train_ixo.h"

#include "compiler_interface/zun_nn_compiler_property.h"
#include "compiler_interface/zun_nn_compiler_stage_util.h"
#include "ir/zun_nn_graph_traverser_base.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/zun_nn_target_info_ixo.h"

namespace {

// Operators that only reinterpret their input in training graphs.
constexpr zun_nn_op_type kTrainInplaceOps[] = {RESHAPE, SQUEEZE, UNSQUEEZE, NOP};

}  // namespace

zun_nn_compiler_inplace_train_ixo::zun_nn_compiler_inplace_train_ixo(zun_nn_compiler_internal& compiler)
    : zun_nn_compiler_inplace_ixo(compiler) {}

zun_nn_compiler_inplace_train_ixo::~zun_nn_compiler_inplace_train_ixo() = default;

int zun_nn_compiler_inplace_train_ixo::compile(zun_nn_graph_base& graph) {
    if (compiler().get_compiling_option(IXO_CONFIG_ENABLE_INPLACE) == 0) {
        return ZUN_NN_SUCCESS;
    }
    zun_nn_graph_traverser_base* order = compiler().get_graph_traverser();
    if (order == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    return zun_nn_compiler_stage_util::for_each_node(*order, [&](zun_nn_node& node) {
        // Nodes of other kinds report success, so they pass through unchanged.
        return node.type() == OP_NODE && zun_nn_compiler_stage_util::is_one_of(node.op_type(), kTrainInplaceOps)
                   ? mark_if_alone(graph, node)
                   : static_cast<int>(ZUN_NN_SUCCESS);
    });
}

int zun_nn_compiler_inplace_train_ixo::mark_if_alone(const zun_nn_graph& graph, zun_nn_node& node) const {
    bool io = false;
    ZUN_RETURN_IF_ERROR(is_connected_to_io(graph, node, io));
    if (io) {
        return ZUN_NN_SUCCESS;
    }
    int consumers = 0;
    ZUN_RETURN_IF_ERROR(get_input_consumer_count(node, consumers));
    // The count covers every output of the producer: if two of its outputs each feed a different
    // node, it is 2 and this node stays unmarked, even as the sole reader of its tensor.
    if (consumers > 1) {
        return ZUN_NN_SUCCESS;
    }
    zun_nn_tensor* input = nullptr;
    zun_nn_tensor* output = nullptr;
    zun_nn_target_info_ixo* info = nullptr;
    // Operands are fetched last, so a missing tensor or annotation is an error only for a node
    // that passed both earlier tests.
    ZUN_RETURN_IF_ERROR(inplace_operands(node, input, output, info));
    mark_inplace(*input, *output, *info);
    return ZUN_NN_SUCCESS;
}
