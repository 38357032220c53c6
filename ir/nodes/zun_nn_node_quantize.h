#ifndef ZUN_NN_NODE_QUANTIZE_H
#define ZUN_NN_NODE_QUANTIZE_H

#include <cstdint>
#include <vector>

#include "ir/zun_nn_node_base.h"
#include "ir/zun_nn_port_base.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_tensor_shape.h"

class zun_nn_tensor;

// QUANTIZE and DEQUANTIZE. The quantized side is the output for QUANTIZE and
// the input for DEQUANTIZE. Folding with a constant scale (and optionally a
// zero point) first gives the quantized side the encoding built from them,
// per-tensor from a scale of one element, per-channel along the record's
// axis from a scale of one element per slice (scale_record), then converts
// the data with the reference requantizer. A DEQUANTIZE
// input keeps the new encoding afterwards; one that another node also reads
// gets it on a copy of this node's own, which replaces it on this node's
// port. Shape inference is the base's.
//
// Ports: input 0 "input" (id 0), input 1 "scale" (id 1, optional), input 2
// "zero_point" (id 2, optional), output 0 "output" (id 0). Record:
// zun_nn_axis_properties (its axis places a per-channel scale).
class zun_nn_node_quantize : public zun_nn_node_base {
public:
    explicit zun_nn_node_quantize(zun_nn_op_type op);
    ~zun_nn_node_quantize() override;

    // 5: missing input or output tensor, a scale / zero point whose block
    // does not hold its elements, a zero point of another count than 1 or
    // the scale's, or a scale of several elements that is not one per slice
    // along the record's axis; 2: a scale that is not FLOAT32 or a zero
    // point of a type that has no integer reading; 6: a scale that is not a
    // finite positive number; 1 when the copy of a shared DEQUANTIZE input
    // cannot be made. Past those checks the requantizer runs, the
    // output is marked constant and done is set whatever it returns, and its
    // status is returned.
    int forward(bool& done) override;
    // Names and registers the ports and attaches a default
    // zun_nn_axis_properties; 0.
    int init() override;

    // The record that steps (scales) and offsets describe for a quantized
    // side of `type` and `shape`: per-tensor from one step; from several, one
    // encoding per slice along `axis` (negative counts from the rank), the
    // per-tensor encoding from the first. One offset serves every step.
    // Encodings are (type's quantization type, step, offset, signed unless
    // UINT8, not symmetric). 5 for no steps, an offset count other than 1
    // or the step count, or several steps whose count is not the extent of
    // `axis` (or an axis outside the shape); `record` is untouched then.
    static int scale_record(zun_nn_data_type type, const std::vector<float>& steps,
                            const std::vector<int32_t>& offsets, const zun_nn_tensor_shape& shape, int32_t axis,
                            zun_nn_quant& record);

private:
    // Replaces the quantized side's record by the encoding from the scale
    // and zero point tensors. For DEQUANTIZE `input` becomes this node's own
    // copy first when another node also reads it.
    int apply_scale_and_zero_point(zun_nn_tensor*& input, zun_nn_tensor& output, const zun_nn_tensor& scale,
                                   const zun_nn_tensor* zero_point);

    zun_nn_port_base mInput;
    zun_nn_port_base mScale;
    zun_nn_port_base mZeroPoint;
    zun_nn_port_base mOutput;
};

#endif
