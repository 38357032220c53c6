#ifndef ZUN_NN_GRAPH_TRANSFORM_IXO_SIGNED_H
#define ZUN_NN_GRAPH_TRANSFORM_IXO_SIGNED_H

#include "transforms/generic/zun_nn_graph_transform_base.h"

class zun_nn_graph;

// Converts unsigned quantization to signed, keeping every real value
// (q + offset) x scale and every scale:
//
//   unsigned   stored values               new offset       record        data type
//   UINT8      q - 128 (byte arithmetic)   offset + 128     TF8 signed    INT8
//   UINT4      q - 8 (constants only)      offset + 8       TF4 signed    INT4
//   UINT16     q - 32768 (top bit flipped) offset + 32768   TF16 signed   INT16
//
// (new offsets saturate to 32 bits). FLOAT32, INT8, INT16, INT32, INT64 and
// INT4 are left alone. Stored values change only for constants; activations
// change only their record. The graph keeps its interface: an unsigned graph
// input is followed by a QUANTIZE "<input>requant_after" producing the
// signed data, and an unsigned tensor feeding a graph output is restored by
// a QUANTIZE "<output>requant_before" in front of the output node, so the
// tensor before it can turn signed.
//
// Runs only in fixed-point models (IXO_TARGET_MODEL_TYPE not 0). The output
// nodes are handled first, then every op, input and constant node in
// depth-first topological order; every node is handled whatever happened
// before, and the result is the OR of all statuses. 5 without compiler
// (nothing changed); the traverser's initialisation failure.
class zun_nn_graph_transform_ixo_signed : public zun_nn_graph_transform_base {
public:
    explicit zun_nn_graph_transform_ixo_signed(zun_nn_factory& factory);

    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;
};

// A constant's output tensor: converted as in the table (0, `changed` set);
// 0 for the signed and float types; 5 without tensor, without data, or when
// the data block is shorter than the element count needs; 2 ("unsupported
// data type for constant tensor on node: %s") for any other type.
int handle_constant(zun_nn_node& node, bool& changed);
// An op node's output tensors: UINT8 and UINT16 get the signed record.
// Nothing is done when the first consumer is a graph output node (the data
// leaving the graph keeps its record). 5 without consumers, for a missing
// output port ("output port on index %d not found for node %d") and when no
// output port holds a tensor ("no output tensors found for node %d"); 2
// ("unsupported data type for activation tensor on node: %s") for another
// unsigned type, the other ports still handled.
int handle_activation(zun_nn_node& node, bool& changed);
// A graph input: UINT8 or UINT16 gets a QUANTIZE behind it (insertion's
// status), unless it has no quantization (nothing to move, left for its
// readers to refuse); the signed integer types are left alone; 5 without tensor; 2
// ("unsupported data type for output tensor on input node: %s") otherwise,
// FLOAT32 included.
int handle_input(zun_nn_graph& graph, zun_nn_node& node, bool& changed);
// A graph output: UINT8 or UINT16 gets a QUANTIZE in front of it keeping
// the unsigned record (insertion's status); the signed integer types are
// left alone; 5 without tensor; 2 ("unsupported data type for input tensor
// on output node: %s") otherwise.
int handle_output(zun_nn_graph& graph, zun_nn_node& node, bool& changed);

#endif
