/*
 * Walks the graph's op nodes in the traverser's order and retypes the 4-bit weight tensors of
 * nodes that will not be offloaded. A compile-time table maps an operator to the inputs holding
 * its weights; transform() asks the offload checker about a node, looks the operator up in that
 * table, has weight_tensors() collect the tensors and passes each to promote_4bit_tensor().
 * Tensors are changed in place, so no node or edge is added or removed.
 */
#include "transforms/accelerator/weights/zun_nn_graph_transform_ixo_promote_weights.h"

#include <memory>
#include <vector>

#include "compiler_interface/zun_nn_compiler_internal.h"
#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/zun_nn_graph_traverser_dftop.h"
#include "ir/zun_nn_op_rows.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"

namespace {

// Which inputs of an operator hold its weights.
enum class weights : int { none = 0, input1, recurrent, matrix };

struct weight_row {
    zun_nn_op_type op;
    weights where;
};

constexpr weight_row kWeightRows[] = {
    {CONV2D, weights::input1},       {DEPTHWISE_CONV2D, weights::input1}, {FUSED_CONVOLUTION, weights::input1},
    {FUSED_DECONV, weights::input1}, {RNN, weights::recurrent},           {GRU, weights::recurrent},
    {LSTM, weights::recurrent},      {LSTM_IXO, weights::recurrent},      {GRU_IXO, weights::recurrent},
    {MATMUL, weights::matrix},       {GEMM, weights::matrix},             {FUSED_GEMM, weights::matrix},
};
// A second row for an operator would make the lookup ambiguous, so adding one stops the build.
static_assert(zun_nn_op_rows_distinct(kWeightRows), "one row per operator");
constexpr zun_nn_op_index<weights> kWeights = zun_nn_op_rows_index(kWeightRows, &weight_row::where);

// The node's weight tensors, all present; 5 when one is missing.
int weight_tensors(const zun_nn_node& node, weights where, std::vector<zun_nn_tensor*>& out) {
    const auto input = [&node](int index) { return node.get_tensor(ZUN_NN_PORT_INPUT, index); };
    switch (where) {
        case weights::input1:
            out = {input(1)};
            break;
        case weights::recurrent:
            out = {input(1), input(2)};
            break;
        case weights::matrix: {
            // Both inputs must exist even though one is returned. A constant input 0 wins also
            // when input 1 is constant too, and with neither constant the choice falls on input 1.
            zun_nn_tensor* first = input(0);
            zun_nn_tensor* second = input(1);
            if (first == nullptr || second == nullptr) {
                return ZUN_NN_ERR_INVALID;
            }
            out = {first->is_const() ? first : second};
            break;
        }
        case weights::none:
            out.clear();
            break;
    }
    // The lambda hands back null inputs unchecked, so the lists for input1 and recurrent are
    // tested here, before transform() dereferences them.
    for (const zun_nn_tensor* tensor : out) {
        if (tensor == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
    }
    return ZUN_NN_SUCCESS;
}

}  // namespace

zun_nn_graph_transform_ixo_promote_weights::zun_nn_graph_transform_ixo_promote_weights(zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "promote_4b_weights") {
    mInfo = "promotes 4 bit weights to 8 bit for offloadability";
}

int zun_nn_graph_transform_ixo_promote_weights::transform(zun_nn_graph_base& graph, zun_nn_graph_matcher&,
                                                          bool& changed) {
    zun_nn_graph_traverser_dftop order(graph, ZUN_NN_TRAVERSE_OP);
    ZUN_RETURN_IF_ERROR(order.init());
    if (compiler() == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const uint32_t version = compiler()->get_compiling_option(IXO_CONFIG_VORN_VERSION);
    // Owned for this run only, whichever way it ends.
    std::unique_ptr<vorn_offload> checker;
    if (zun_nn_ixo_impl_rules::keep_checker(checker, version, mCreateOffload) != ZUN_NN_SUCCESS) {
        return ZUN_NN_ERR_INVALID;
    }
    for (int i = 0; i < order.count(); ++i) {
        zun_nn_node* node = order[i];
        if (node == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        bool offloadable = false;
        // Without a checker `offloadable` stays false, so each node with a table row goes on to
        // promotion. With one, the question is asked before the table lookup, so a checker failure
        // ends the pass even at a node that has no row.
        if (checker != nullptr) {
            bool needs_split = false;
            ZUN_RETURN_IF_ERROR(checker->check_offloadable(*node, offloadable, needs_split));
        }
        const weights where = zun_nn_op_rows_find(kWeights, node->op_type());
        if (offloadable || where == weights::none) {
            continue;
        }
        std::vector<zun_nn_tensor*> tensors;
        ZUN_RETURN_IF_ERROR(weight_tensors(*node, where, tensors));
        for (zun_nn_tensor* tensor : tensors) {
            // A tensor shared by two such nodes comes by twice; the second time it already has an
            // 8-bit type and stays as it is.
            promote_4bit_tensor(*tensor);
        }
    }
    changed = true;
    return ZUN_NN_SUCCESS;
}

int promote_4bit_tensor(zun_nn_tensor& tensor) {
    if (tensor.get_data_type() == ZUN_NN_UINT4) {
        tensor.set_data_type(ZUN_NN_UINT8);
    } else if (tensor.get_data_type() == ZUN_NN_INT4) {
        tensor.set_data_type(ZUN_NN_INT8);
    }
    return ZUN_NN_SUCCESS;
}
