#include "compiler/stages/zun_nn_compiler_inplace_ixo.h"

#include "compiler/stages/zun_nn_inplace_buffers.h"
#include "compiler_interface/zun_nn_compiler_property.h"
#include "compiler_interface/zun_nn_compiler_stage_util.h"
#include "ir/zun_nn_graph.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_refusal.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/zun_nn_target_info_ixo.h"

namespace {

// The candidates, in the order they are visited.
constexpr zun_nn_op_type kCandidateOps[] = {NOP, FLOW_CONTROL, CLIP, RELU, BATCHNORM};
// Candidates that may overwrite their input only when nothing else reads it.
constexpr zun_nn_op_type kSingleConsumerOps[] = {CLIP, RELU, BATCHNORM};

bool any_output_node(const zun_nn_node_list& nodes) {
    for (const zun_nn_node* node : nodes) {
        if (node != nullptr && node->type() == OUTPUT_NODE) {
            return true;
        }
    }
    return false;
}

bool persistent(const zun_nn_tensor& tensor) { return (tensor.flag() & ZUN_NN_TENSOR_FLAG_PERSISTENT) != 0; }

// Whether `node` may write over the buffer it reads: it is that buffer's
// only reader, and the buffer is not a constant (which every inference
// must find unchanged).
bool sole_writable_reader(zun_nn_inplace_buffers& buffers, const zun_nn_node& node, const zun_nn_tensor& input) {
    const zun_nn_node* owner = buffers.owner_of_input(node);
    if (owner == nullptr || owner->type() == CONSTANT_NODE || input.is_const()) {
        return false;
    }
    return buffers.readers(*owner) == 1;
}

}  // namespace

zun_nn_compiler_inplace_ixo::zun_nn_compiler_inplace_ixo(zun_nn_compiler_internal& compiler)
    : zun_nn_compiler_stage(compiler, "configure_inplace_ops") {}

zun_nn_compiler_inplace_ixo::~zun_nn_compiler_inplace_ixo() = default;

int zun_nn_compiler_inplace_ixo::init() { return ZUN_NN_SUCCESS; }

int zun_nn_compiler_inplace_ixo::cleanup() { return ZUN_NN_SUCCESS; }

int zun_nn_compiler_inplace_ixo::compile(zun_nn_graph_base& graph) {
    if (compiler().get_compiling_option(IXO_CONFIG_ENABLE_INPLACE) == 0) {
        return ZUN_NN_SUCCESS;
    }
    return transform_software_ops_inplace(graph);
}

int zun_nn_compiler_inplace_ixo::transform_software_ops_inplace(zun_nn_graph_base& graph) {
    zun_nn_node_list nodes;
    int status = ZUN_NN_SUCCESS;
    for (zun_nn_op_type op : kCandidateOps) {
        status |= graph.get_op_nodes(nodes, op);
    }
    ZUN_RETURN_IF_ERROR(status);
    // Every flag below is written through `buffers`, which keeps the runs of
    // in-place nodes that later candidates ask about.
    zun_nn_inplace_buffers buffers(graph);
    // With the graph's inputs and outputs in the pools a NOP beside one
    // shares its buffer like any other. Kept in the host's buffers, they are
    // not the plan's to share: the fixed-point planner reaches them through
    // the views the NOPs were given, the float pipeline's (layer fusion 0)
    // only through in-place layers, which it keeps in its pools.
    const bool io_in_pools = compiler().get_compiling_option(IXO_CONFIG_EXCLUDE_IO) == 0;
    const bool views_planned = compiler().get_compiling_option(IXO_ENABLE_LAYER_FUSION) != 0;
    for (zun_nn_node* node : nodes) {
        zun_nn_tensor* input = nullptr;
        zun_nn_tensor* output = nullptr;
        zun_nn_target_info_ixo* info = nullptr;
        ZUN_RETURN_IF_ERROR(inplace_operands(*node, input, output, info));
        bool io = false;
        ZUN_RETURN_IF_ERROR(is_connected_to_io(graph, *node, io));
        int consumers = 0;
        ZUN_RETURN_IF_ERROR(get_input_consumer_count(*node, consumers));
        // A NOP writes nothing: its output is its input's memory, a graph
        // input or output among them, or it would hold bytes never written.
        if (io && node->op_type() == NOP && !io_in_pools && !views_planned) {
            zun_nn_refusal::log(*node, "it reads or writes a graph input or output, which IXO_CONFIG_EXCLUDE_IO "
                                       "keeps in the host's buffers, and the layer moves no data: the float "
                                       "pipeline (layer fusion 0) cannot give its output its input's bytes there, so "
                                       "the output would never be written; compile with the graph's inputs and "
                                       "outputs in the pools");
            return ZUN_NN_ERR_UNSUPPORTED;
        }
        if (io && !(io_in_pools && node->op_type() == NOP)) {
            if (node->op_type() == FLOW_CONTROL) {
                zun_nn_logging::error("Flow control op can't be inserted at network input/output.");
                return ZUN_NN_ERR_UNSUPPORTED;
            }
            buffers.set_inplace(*node, *info, false);
        } else if (!zun_nn_compiler_stage_util::is_one_of(node->op_type(), kSingleConsumerOps)) {
            buffers.set_inplace(*node, *info, true);
            mark_inplace(*input, *output, *info);
        } else {
            // In-place producers share their input's memory: every reader of
            // that memory counts, not only the producer's consumers.
            buffers.set_inplace(*node, *info,
                                consumers == 1 && sole_writable_reader(buffers, *node, *input) && !persistent(*input));
        }
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_compiler_inplace_ixo::is_connected_to_io(const zun_nn_graph& graph, const zun_nn_node& node,
                                                    bool& out) const {
    out = false;
    for (const zun_nn_node* producer : node.parents(-1)) {
        if (producer == nullptr) {
            continue;
        }
        if (producer->type() == INPUT_NODE) {
            out = true;
            return ZUN_NN_SUCCESS;
        }
        zun_nn_port_index_pairs edges;
        ZUN_RETURN_IF_ERROR(graph.connected_ports(*producer, node, edges));
        for (const zun_nn_port_index_pair& edge : edges) {
            if (any_output_node(producer->children(static_cast<int>(edge.first)))) {
                out = true;
                return ZUN_NN_SUCCESS;
            }
        }
    }
    out = any_output_node(node.children(-1));
    return ZUN_NN_SUCCESS;
}

int zun_nn_compiler_inplace_ixo::get_input_consumer_count(const zun_nn_node& node, int& count) const {
    const zun_nn_port* input = node.get_port(ZUN_NN_PORT_INPUT, 0);
    const zun_nn_port* feeding = input != nullptr ? input->pair_port(0) : nullptr;
    const zun_nn_node* producer = feeding != nullptr ? feeding->owner() : nullptr;
    if (producer == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    count = static_cast<int>(producer->children(-1).size());
    return ZUN_NN_SUCCESS;
}

int zun_nn_compiler_inplace_ixo::inplace_operands(zun_nn_node& node, zun_nn_tensor*& input, zun_nn_tensor*& output,
                                                  zun_nn_target_info_ixo*& info) {
    input = node.get_tensor(ZUN_NN_PORT_INPUT, 0);
    output = node.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    info = zun_nn_compiler_stage_util::target_info(node);
    return input != nullptr && output != nullptr && info != nullptr ? ZUN_NN_SUCCESS : ZUN_NN_ERR_INVALID;
}

void zun_nn_compiler_inplace_ixo::mark_inplace(const zun_nn_tensor& input, zun_nn_tensor& output,
                                               zun_nn_target_info_ixo& info) {
    info.inplace() = true;
    if (persistent(input)) {
        output.flag() |= ZUN_NN_TENSOR_FLAG_PERSISTENT;
    }
}
