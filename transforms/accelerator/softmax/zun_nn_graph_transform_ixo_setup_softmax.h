#ifndef ZUN_NN_GRAPH_TRANSFORM_IXO_SETUP_SOFTMAX_H
#define ZUN_NN_GRAPH_TRANSFORM_IXO_SETUP_SOFTMAX_H

#include "transforms/generic/zun_nn_graph_transform_base.h"

class zun_nn_tensor;

// Gives every SOFTMAX of a fixed-point graph its input and output
// requantization (zun_nn_softmax_requant_util): input scale x scalar x 2^20
// and 2^-25 / output scale as (multiplier, shift) pairs of the version-4
// requantizer, with the offset terms (m x input offset) >> s and -output
// offset. The scalar is the record's scaling (beta x fused scalar); once set
// up, the record's fused scalar holds it and beta is 1. A scalar that is not
// a finite number above 0 is refused with 2 and a line naming the softmax and
// beta, before any edit: the layer's multiplier is unsigned.
//
// A factor the requantizer cannot reach is made reachable by a requantize
// node: in front of the input, a QUANTIZE "<softmax>requant_before" to Q20
// of the scaled input, scale 2^-20 / scalar (logged "Warning: Cannot
// approximate original scale, quantization will be overwritten" at warning
// level; the input conversion is then 1 and its offset term 0; an input whose
// scaled range passes Q20's 4096 around zero gets a grid that ends at the
// input's upper bound, so its largest values survive and only values 4096
// below that saturate; a range even that offset cannot place, or a scalar
// whose grid scale no float holds, is refused with 2 and a line naming the
// softmax, and beta where it is not 1);
// behind the output, the softmax writes Q20 (INT32) and a QUANTIZE
// "<softmax>requant_after" restores the former output quantization. The
// output offset term keeps the offset the output had before.
//
// Graphs that are not fixed-point are left alone. Statuses: 5 for a missing
// tensor, softmax record or limits (checked before any edit); the
// requantizer's or an insertion's failure. The first failure ends the pass;
// softmax nodes set up before stay so.
class zun_nn_graph_transform_ixo_setup_softmax : public zun_nn_graph_transform_base {
public:
    explicit zun_nn_graph_transform_ixo_setup_softmax(zun_nn_factory& factory);

    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

    // Sets up one softmax as above; `changed` set when it succeeds.
    int setup_softmax_io_requant(zun_nn_node& softmax, zun_nn_graph_base& graph, bool& changed);
    // The node's output 0 (`out`) becomes Q20 INT32 with a valid shape, and a
    // QUANTIZE behind it converts back to out's former record; the
    // insertion's status.
    int insert_output_q20_quant(zun_nn_graph_base& graph, zun_nn_node& node, zun_nn_tensor& out);
};

#endif
