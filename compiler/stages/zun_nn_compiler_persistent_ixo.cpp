/*
 * One walk over the op nodes does all the work: compile() takes each node's output 0 and target
 * annotation and sets a flag bit on the tensor when the op type is in a fixed list or the
 * annotation says incremental. The object keeps nothing between calls, so init() and cleanup()
 * have nothing to do.
 */
#include "compiler/stages/zun_nn_compiler_persistent_ixo.h"

#include "compiler_interface/zun_nn_compiler_stage_util.h"
#include "ir/zun_nn_graph_traverser_dftop.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/zun_nn_target_info_ixo.h"

namespace {

// Operators whose output holds state from one inference to the next.
constexpr zun_nn_op_type kStatefulOps[] = {RNN, GRU, LSTM, FRAMER, LSTM_IXO, GRU_IXO};

}  // namespace

zun_nn_compiler_persistent_ixo::zun_nn_compiler_persistent_ixo(zun_nn_compiler_internal& compiler)
    : zun_nn_compiler_stage(compiler, "config_persistent_buffers") {}

zun_nn_compiler_persistent_ixo::~zun_nn_compiler_persistent_ixo() = default;

int zun_nn_compiler_persistent_ixo::init() { return ZUN_NN_SUCCESS; }

int zun_nn_compiler_persistent_ixo::cleanup() { return ZUN_NN_SUCCESS; }

int zun_nn_compiler_persistent_ixo::compile(zun_nn_graph_base& graph) {
    zun_nn_graph_traverser_dftop order(graph, ZUN_NN_TRAVERSE_OP);
    ZUN_RETURN_IF_ERROR(order.init());
    for (zun_nn_node* node : order) {
        zun_nn_tensor* output = node != nullptr ? node->get_tensor(ZUN_NN_PORT_OUTPUT, 0) : nullptr;
        const zun_nn_target_info_ixo* info =
            node != nullptr ? zun_nn_compiler_stage_util::target_info(*node) : nullptr;
        // Tested before the op type is looked at, so an LSTM without annotation fails too,
        // although its type alone would decide the mark.
        if (output == nullptr || info == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        if (zun_nn_compiler_stage_util::is_one_of(node->op_type(), kStatefulOps) || info->incremental()) {
            // The OR keeps the tensor's other flag bits.
            output->flag() |= ZUN_NN_TENSOR_FLAG_PERSISTENT;
        }
    }
    return ZUN_NN_SUCCESS;
}
