#include "transforms/accelerator/folding/zun_nn_graph_transform_ixo_move_up_foldables.h"

#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "transforms/accelerator/folding/zun_nn_super_fold_util.h"
#include "transforms/generic/zun_nn_transform_helper.h"

namespace {

using fold_util = zun_nn_super_fold_util;
using pattern_node = zun_nn_graph_pattern;

bool is_unsigned_output(const zun_nn_node& node) {
    const zun_nn_tensor* output = node.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    return output != nullptr &&
           (output->get_data_type() == ZUN_NN_UINT8 || output->get_data_type() == ZUN_NN_UINT16);
}

// Above the memory op the node sees its elements in other places: only a
// node that treats every element alike moves. A PRELU with a slope per
// element or channel, or an output record per channel, would apply them to
// other elements (and the record's axis would name another dimension).
bool position_free(const zun_nn_node& op) {
    const zun_nn_tensor* output = op.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    if (output != nullptr && output->quantization().per_channel) {
        return false;
    }
    if (op.op_type() != PRELU) {
        return true;
    }
    const zun_nn_tensor* slope = op.get_tensor(ZUN_NN_PORT_INPUT, 1);
    return slope != nullptr && slope->num_elements() == 1;
}

// Moved above the memory op, the node reads the values the memory op read:
// the memory op's own requantization, onto its output record, goes. Only a
// memory op that copies the values, or a clamp that gives what it gave from
// the requantized values (fold_util::drop_keeps_numbers), lets the node move:
// a reshape onto a narrower record than its input's saturates the values the
// node read.
bool requant_dropped_safely(const zun_nn_node& mem, const zun_nn_node& op) {
    const zun_nn_tensor* copied = mem.get_tensor(ZUN_NN_PORT_INPUT, 0);
    const zun_nn_tensor* between = mem.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    const zun_nn_tensor* last = op.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    if (copied == nullptr || between == nullptr || last == nullptr) {
        return true;  // refused by transform_subgraph
    }
    return fold_util::requant_keeps_values(copied->quantization(), between->quantization()) ||
           fold_util::drop_keeps_numbers(op, between->quantization(), last->quantization());
}

}  // namespace

const zun_nn_graph_pattern zun_nn_graph_transform_ixo_move_up_foldables::pattern(
    {{OP_NODE, QUANTIZE},
     {OP_NODE, RELU},
     {OP_NODE, CLIP},
     {OP_NODE, TANH},
     {OP_NODE, SIGMOID},
     {OP_NODE, PRELU},
     {OP_NODE, BATCHNORM},
     {OP_NODE, GELU},
     {OP_NODE, EXP},
     {OP_NODE, SWISH},
     {OP_NODE, HSWISH}},
    {pattern_node(
        {{OP_NODE, SQUEEZE}, {OP_NODE, UNSQUEEZE}, {OP_NODE, RESHAPE}, {OP_NODE, FRAMER}, {OP_NODE, TRANSPOSE}})});

zun_nn_graph_transform_ixo_move_up_foldables::zun_nn_graph_transform_ixo_move_up_foldables(zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "move_up_foldables") {
    mInfo = "moves up foldable ops, if preceded by a memory op ";
}

int zun_nn_graph_transform_ixo_move_up_foldables::transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher,
                                                            bool& changed) {
    // Each move takes one memory op from above a foldable op to below it and
    // adds no such pair, so the passes come to an end.
    bool moved = true;
    while (moved) {
        moved = false;
        ZUN_RETURN_IF_ERROR(fold_util::for_each_match(matcher, pattern, [&](const zun_nn_sub_graph& match) -> int {
            bool supported = true;
            ZUN_RETURN_IF_ERROR(is_supported_pattern(match, supported));
            if (!supported) {
                return ZUN_NN_SUCCESS;
            }
            moved = true;
            ZUN_RETURN_IF_ERROR(transform_subgraph(match, graph));
            changed = true;
            return ZUN_NN_SUCCESS;
        }));
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_ixo_move_up_foldables::is_supported_pattern(const zun_nn_sub_graph& match,
                                                                       bool& supported) {
    const zun_nn_node* mem = subgraph_op_node(match, 0, -1);
    const zun_nn_node* op = subgraph_op_node(match, 1, -1);
    if (op == nullptr || (op->op_type() == QUANTIZE && is_unsigned_output(*op)) || !position_free(*op) ||
        (mem != nullptr && !requant_dropped_safely(*mem, *op))) {
        supported = false;
        return ZUN_NN_SUCCESS;
    }
    if (op->op_type() != BATCHNORM) {
        return ZUN_NN_SUCCESS;
    }
    // A batch norm scales channels: only a memory op the compiler placed is
    // known to leave them where they are.
    const zun_nn_node_list producers = op->parents(0);
    if (producers.size() != 1) {
        return ZUN_NN_ERR_INVALID;
    }
    supported = producers.front()->compiler_generated();
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_ixo_move_up_foldables::transform_subgraph(const zun_nn_sub_graph& match,
                                                                     zun_nn_graph_base& graph) {
    zun_nn_node* mem = subgraph_op_node(match, 0, -1);
    zun_nn_node* op = subgraph_op_node(match, 1, -1);
    if (mem == nullptr || op == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    ZUN_RETURN_IF_ERROR(zun_nn_transform_helper::swap_node(graph, *mem, *op));
    mem->id() = op->id();
    if (op->op_type() == QUANTIZE && op->compiler_generated()) {
        const zun_nn_node_list producers = op->parents(-1);
        if (producers.size() != 1) {
            return ZUN_NN_ERR_INVALID;
        }
        op->id() = producers.front()->id();
    }
    zun_nn_tensor* mem_output = mem->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    const zun_nn_tensor* op_input = op->get_tensor(ZUN_NN_PORT_INPUT, 0);
    zun_nn_tensor* op_output = op->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    if (mem_output == nullptr || op_input == nullptr || op_output == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    mem_output->quantization() = op_output->quantization();
    mem_output->set_data_type(op_output->get_data_type());
    if (op->op_type() == QUANTIZE) {
        op_output->name() = op_input->name();
    } else {
        mem_output->name() = op_output->name();
    }
    op_output->shape() = op_input->shape();
    op_output->storage().layout = op_input->storage().layout;
    return ZUN_NN_SUCCESS;
}
