#ifndef ZUN_NN_GRAPH_TRANSFORM_IXO_FOLD_QUANT_DEQUANT_H
#define ZUN_NN_GRAPH_TRANSFORM_IXO_FOLD_QUANT_DEQUANT_H

#include "transforms/generic/zun_nn_graph_transform_base.h"

// Turns explicit QUANTIZE and DEQUANTIZE nodes into quantization records on
// tensors. The float side of a node is a QUANTIZE's input or a DEQUANTIZE's
// output (also the FLOAT32 output of a QUANTIZE that reads quantized integer
// data: a DEQUANTIZE as a host hands it over), the quantized side the other
// one. With a scale input (input 1,
// FLOAT32 steps s) and an optional zero-point input (input 2, read as INT32,
// INT8 or UINT8) the quantized side gets the record of (its data type's
// quantization type, s, offset -zp, signed unless UINT8, not symmetric):
// per-tensor from one step, one encoding per slice along the node's axis
// record from one step per slice (zun_nn_node_quantize::scale_record; one
// zero point or one per step), and both constant inputs go; then the float
// side takes the quantized side's record and data type (its data is not
// converted) and the node is bypassed and removed.
//
// Left as it is (status 0): a node whose float side is not FLOAT32 (it
// still counts as handled), and a QUANTIZE whose float input another node
// also reads, which would read the quantized record too (not handled). Once
// a node was handled, the graph type is recomputed and the compiler's
// IXO_TARGET_MODEL_TYPE becomes 0 for a float graph, 1 for a fixed-point one
// and 2 otherwise; with layer fusion off (the float pipeline) a mixed graph
// whose handled nodes folded no float data keeps both types (its float
// inputs stay float). A model type other than 0 at an accelerator version
// other than 0 is refused with 2, naming the first node that folded float
// data as the host named it and saying which of the model's conversions to
// leave out, when layer fusion is off (the float pipeline formats no fixed-point
// weights) or the model type was 0 before the fold (the stages were built
// for a float model: no offload fitting, no weight formatting set up).
//
// Statuses: 5 without compiler (checked before the first node; a graph
// without QUANTIZE and DEQUANTIZE needs none), for a missing side tensor, a
// zero point or scale that does not hold its readable elements, step and
// zero-point counts that do not fit together or the slices of the axis
// (all checked before any input is removed); 2 for a zero point of another
// type and for a float side that is a constant holding data (retyping it
// would read its float bytes as integers); the statuses of the removals, the
// bypass, the graph-type update and the compiler. The first failing node
// ends the loop; the model type is still updated for the nodes handled
// before it.
class zun_nn_graph_transform_ixo_fold_quant_dequant : public zun_nn_graph_transform_base {
public:
    explicit zun_nn_graph_transform_ixo_fold_quant_dequant(zun_nn_factory& factory);

    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

    // Folds one QUANTIZE or DEQUANTIZE as above.
    int transform_subgraph(zun_nn_graph_base& graph, zun_nn_node& node);
};

#endif
