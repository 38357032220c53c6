#ifndef ZUN_NN_COMPILER_VALIDATION_H
#define ZUN_NN_COMPILER_VALIDATION_H

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "compiler_interface/zun_nn_compiler_stage.h"
#include "ir/zun_nn_node.h"

class zun_nn_port;
class zun_nn_tensor;

// The stage "graph_validation": checks the graph after execution-order
// planning. The execution order must cover exactly the op, input and output
// nodes, with every port they need holding a tensor; tensor ids must be
// unique; every edge must be listed on both sides with one tensor; a
// constant must feed exactly one consumer and hold data; and in a
// fixed-point model built with layer fusion (IXO_ENABLE_LAYER_FUSION not 0,
// IXO_TARGET_MODEL_TYPE 1) every activation and every FLOAT32 constant must
// be quantized.
//
// Every node is renamed on the way into [a-z0-9_] (a leading '$' kept): 'Conv
// 1/Relu' becomes 'conv_1_relu'. An unnamed node becomes '_' and its id in
// hexadecimal ('_ff'); an unnamed compiler-generated one '$' and the stage's
// counter in hexadecimal ('$0', '$1', ...). The counter lives as long as the
// stage and is never reset, so generated names do not repeat within one
// compiler. The graph's name map is not touched: it changes only when its
// owner rebuilds it (setup_name_to_node). Two names may sanitise to the same
// result.
//
// Statuses: 4 when the order does not cover the op, input and output nodes;
// otherwise 0 or 5. Faults inside a node and missing quantization are logged
// and ORed, and the walk goes on, so one run reports every such node; a
// compiler-generated input or output node, a repeated tensor id or a
// non-optional output port without tensor stops it at once. init() and
// cleanup() are the base's.
class zun_nn_compiler_validation : public zun_nn_compiler_stage {
public:
    explicit zun_nn_compiler_validation(zun_nn_compiler_internal& compiler);
    ~zun_nn_compiler_validation() override;

    int compile(zun_nn_graph_base& graph) override;

    // The compiler's execution order: 5 without one or for a null entry or
    // a port a node needs missing or empty (input ports unless a graph input
    // node, output ports unless a graph output node; optional ones may be
    // empty); 4 when its length is not the number of op, input and output
    // nodes.
    int validate_traverser(const zun_nn_graph_base& graph);
    // Renames the node (a node the host named otherwise keeps that name as
    // its host name, for the lines written later), then checks its ports and
    // edges; 0 or 5. A graph input node that feeds nothing passes unchecked.
    int validate_node(zun_nn_node& node);
    // 0 when the port and its peer both hold `tensor` (a null tensor when
    // neither holds one) and the peer lists the port among its pair ports;
    // else (also for a null port or peer) 5.
    int validate_connection(const zun_nn_port* port, const zun_nn_port* peer, const zun_nn_tensor* tensor) const;

private:
    // The restricted form of the node's name (counting a generated name).
    std::string sanitized_name(const zun_nn_node& node);
    // The checks of one port of the node; `neighbours` are the node's
    // producers (input ports) or consumers (output ports), `consumers` the
    // number of its consumers.
    int validate_port(const zun_nn_node& node, zun_nn_port_type direction, int index,
                      const std::set<const zun_nn_node*>& neighbours, size_t consumers) const;
    // The quantization demand on one output tensor; 0 or 5 (logged).
    int check_quantization(const zun_nn_node& node, const zun_nn_tensor& tensor) const;

    uint32_t mGeneratedNames = 0;
};

#endif
