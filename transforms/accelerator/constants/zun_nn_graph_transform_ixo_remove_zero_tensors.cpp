#include "transforms/accelerator/constants/zun_nn_graph_transform_ixo_remove_zero_tensors.h"

#include <algorithm>

#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_op_rows.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "transforms/accelerator/zun_nn_accel_transform_util.h"
#include "transforms/generic/zun_nn_transform_helper.h"

namespace {

// The input ports examined per operator: `count` ports from `first` on.
struct examined_row {
    zun_nn_op_type op;
    int first;
    int count;
};

constexpr int kBias = 2;
constexpr int kPoolBias = 1;
constexpr int kRecurrentBias = 3;  // then recurrent bias, initial h, initial c

// In the order the nodes are listed.
constexpr examined_row kExamined[] = {
    {FUSED_ELEM_ADD, kBias, 1},
    {FUSED_ELEM_SUB, kBias, 1},
    {CONV2D, kBias, 1},
    {FUSED_CONVOLUTION, kBias, 1},
    // Not DECONV: its layer sizes the accumulator by the bias, so a plain
    // transposed convolution keeps even an all-zero one.
    {FUSED_DECONV, kBias, 1},
    {FUSED_MAXPOOL, kPoolBias, 1},
    {FUSED_AVGPOOL, kPoolBias, 1},
    {LSTM, kRecurrentBias, 4},
    {GRU, kRecurrentBias, 3},
    {LSTM_IXO, kRecurrentBias, 4},
    {GRU_IXO, kRecurrentBias, 3},
    {GEMM, kBias, 1},
    {FUSED_GEMM, kBias, 1},
    {MATMUL, kBias, 1},
};
static_assert(zun_nn_op_rows_distinct(kExamined), "one row per operator");

// Stored zeros read as the real zero only where every offset is 0: a raw
// 0 with offset k is k steps, which the node adds.
bool zero_offsets(const zun_nn_tensor& tensor) {
    const zun_nn_quant& quant = tensor.quantization();
    if (quant.type == ZUN_NN_QUANT_NONE) {
        return true;
    }
    if (!quant.per_channel) {
        return quant.encoding.offset == 0;
    }
    return std::all_of(quant.channel_encodings.begin(), quant.channel_encodings.end(),
                       [](const zun_nn_quant_tf& encoding) { return encoding.offset == 0; });
}

}  // namespace

zun_nn_graph_transform_ixo_remove_zero_tensors::zun_nn_graph_transform_ixo_remove_zero_tensors(
    zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "remove_zero_const") {
    mInfo = "remove zero constant";
}

int zun_nn_graph_transform_ixo_remove_zero_tensors::transform(zun_nn_graph_base& graph, zun_nn_graph_matcher&,
                                                              bool& changed) {
    zun_nn_node_list nodes;
    int listed = ZUN_NN_SUCCESS;
    for (const examined_row& row : kExamined) {
        listed |= zun_nn_accel_transform_util::get_op_nodes(graph, {row.op}, nodes);
    }
    ZUN_RETURN_IF_ERROR(listed);
    for (zun_nn_node* node : nodes) {
        const examined_row* row = zun_nn_op_rows_row(kExamined, node->op_type());
        if (row == nullptr) {
            continue;
        }
        int status = ZUN_NN_SUCCESS;
        for (int input = row->first; input < row->first + row->count; ++input) {
            zun_nn_port* port = node->get_port(ZUN_NN_PORT_INPUT, input);
            if (port != nullptr) {
                status |= handle_zero_constant(graph, *port, changed);
            }
        }
        ZUN_RETURN_IF_ERROR(status);
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_ixo_remove_zero_tensors::handle_zero_constant(zun_nn_graph_base& graph, zun_nn_port& port,
                                                                         bool& changed) {
    const zun_nn_tensor* tensor = port.tensor();
    if (tensor == nullptr || !tensor->is_const()) {
        return ZUN_NN_SUCCESS;
    }
    bool zero = false;
    ZUN_RETURN_IF_ERROR(zun_nn_helper::is_zero_tensor(*tensor, zero));
    if (!zero || !zero_offsets(*tensor)) {
        return ZUN_NN_SUCCESS;
    }
    if (port.pair_count() != 1) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    zun_nn_port* source = port.pair_port(0);
    zun_nn_node* producer = source != nullptr ? source->owner() : nullptr;
    if (producer == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    int status = graph.remove_edge(*source, port);
    // A producer that still feeds another port stays.
    if (producer->children(-1).empty()) {
        status |= zun_nn_transform_helper::remove_node_with_edges(graph, *producer);
    }
    status |= port.set_tensor(nullptr);
    changed = true;
    return status;
}
