#ifndef ZUN_NN_COMPILER_INPLACE_IXO_H
#define ZUN_NN_COMPILER_INPLACE_IXO_H

#include "compiler_interface/zun_nn_compiler_stage.h"

class zun_nn_graph;
class zun_nn_node;
class zun_nn_tensor;
class zun_nn_target_info_ixo;

// The stage "configure_inplace_ops" of the inference pipelines: marks
// software operators that may write their output over their input buffer
// (the in-place flag of the node's accelerator annotation), so that memory
// planning gives both one buffer. Nothing happens while
// IXO_CONFIG_ENABLE_INPLACE is 0.
//
// Candidates are the op nodes of NOP, FLOW_CONTROL, CLIP, RELU and
// BATCHNORM, visited in that order of operators (each in graph order):
//   - a node connected to a graph input or output (is_connected_to_io) is
//     not in place; a FLOW_CONTROL there fails the stage with 2. A NOP moves
//     no data, so it is in place there too while the graph's inputs and
//     outputs lie in the pools (IXO_CONFIG_EXCLUDE_IO 0): its output is
//     its input's memory or would never be written. Kept in the host's
//     buffers, the float pipeline (IXO_ENABLE_LAYER_FUSION 0), whose
//     planner shares memory only between in-place layers in its pools,
//     refuses such a NOP by name with 2;
//   - NOP and FLOW_CONTROL are in place, and a persistent input makes their
//     output persistent too (the buffer is the same);
//   - CLIP, RELU and BATCHNORM are in place only when their producer feeds
//     nothing else and their input is not persistent: overwriting a buffer
//     that another consumer or a later inference still reads would lose it.
//
// Statuses: 0; 2 (logged, or a refusal line) as above; 5 for a candidate
// without input or output tensor 0, accelerator annotation, input port 0,
// producer port or producer; the statuses of the node look-ups and of connected_ports. Marks
// set before a failure stay. init() and cleanup() return 0.
class zun_nn_compiler_inplace_ixo : public zun_nn_compiler_stage {
public:
    explicit zun_nn_compiler_inplace_ixo(zun_nn_compiler_internal& compiler);
    ~zun_nn_compiler_inplace_ixo() override;

    int init() override;
    int cleanup() override;
    // 0 at once while IXO_CONFIG_ENABLE_INPLACE is 0, else
    // transform_software_ops_inplace.
    int compile(zun_nn_graph_base& graph) override;

    // The marking described above.
    int transform_software_ops_inplace(zun_nn_graph_base& graph);
    // `out` := whether the node touches the graph's interface directly: it
    // reads a graph input node, a tensor it reads also goes to a graph output
    // node, or it feeds a graph output node. 0 or the status of
    // connected_ports.
    int is_connected_to_io(const zun_nn_graph& graph, const zun_nn_node& node, bool& out) const;
    // `count` := the number of distinct consumers (over all outputs) of the
    // node feeding the node's input port 0; 5 when that port, its producer
    // port or the producer is missing.
    int get_input_consumer_count(const zun_nn_node& node, int& count) const;

protected:
    // The node's input and output tensor 0 and annotation; 5 when any is
    // missing.
    static int inplace_operands(zun_nn_node& node, zun_nn_tensor*& input, zun_nn_tensor*& output,
                                zun_nn_target_info_ixo*& info);
    // In place; the output shares the input's buffer, so a persistent input
    // makes it persistent.
    static void mark_inplace(const zun_nn_tensor& input, zun_nn_tensor& output, zun_nn_target_info_ixo& info);
};

#endif
