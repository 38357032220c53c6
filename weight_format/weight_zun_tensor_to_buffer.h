#ifndef WEIGHT_ZUN_TENSOR_TO_BUFFER_H
#define WEIGHT_ZUN_TENSOR_TO_BUFFER_H

#include "ir/zun_nn_node.h"
#include "weight_format/ixo_data_format_buffer.h"

// Describes the weight tensor (input port 1) of a CONV2D, DECONV,
// FUSED_CONVOLUTION or FUSED_DECONV node as a format buffer that borrows the
// tensor's bytes: data, elem_size (the storage's bytes per element), len
// (elements x elem_size), not interleaved, not compressed; then bit_width and
// is_signed by data type, and the four dimensions that the node reports for
// operator port 1 appended to `buf.shape` (pass a buffer with an empty
// shape). `sliced`, `tiled` and `inverted` are left as they are.
//
// Status: 2 for another operator; 5 for no weight tensor; 5 for a data type
// outside FLOAT32 .. INT4 or DOUBLE, logged as
// "zun_nn_tensor_to_buffer: data type not supported %d \n" (the borrowed
// fields stay set); 5 when the tensor's storage holds fewer bytes than len
// (logged, nothing set); 0.
int weight_zun_tensor_to_buffer(const zun_nn_node& node, ixo_data_format_buffer& buf);

#endif
