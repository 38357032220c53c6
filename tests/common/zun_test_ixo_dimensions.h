#ifndef ZUN_TEST_IXO_DIMENSIONS_H
#define ZUN_TEST_IXO_DIMENSIONS_H

// The layers' dimensions in a model binary, checked from the layer records
// and tensor records alone: for every layer kind whose record carries what
// its output's shape follows from, the input, weight and output dimensions
// must agree; a view may be no larger than its base. One table gives, per
// layer op code, the rule and where its record keeps the fields the rule
// reads. Tensor dimensions are read in their logical order (a map is
// [N, C, H, W], a convolution weight [filters, depth, kh, kw]).
//
//   element-wise layers     the output holds as many elements as input 0
//   views                   no more than the input (NOP: all inputs) holds
//   convolutions            weight depth = the record's kernel depth, input
//                           channels = depth x group, filters = output
//                           channels, kernel = the weight's extents, and
//                           each output extent the window walk's count
//                           (halved by a fused 2:1 pooling)
//   fully connected         the input's features = the weight's columns,
//                           the output's = its rows
//   transposed convolution  channels as a convolution's; each output extent
//                           stride x (in - 1) + reach - pads + output pad + 1
//   pools                   batch and channels kept, each extent the window
//                           walk's count (floored or, ceil mode not being
//                           recorded, ceiled)
//   matrix products         some orientation of the operands multiplies to
//                           the output (the records keep no transposition)
//   two-input element-wise  the output is the operands' broadcast shape
//   PRELU                   the output is the data's shape; the slopes lie
//                           paired (C slopes, then C ones) along one of the
//                           data's dimensions
//   concatenation, slice, pad, transpose, gather, reduce, arg max/min
//                           the output shape their fields give (a slice's
//                           begins and ends are indices of the axis, end -1
//                           one before index 0, and its walk stays inside)
//
// Each fault is one line: "layer <k> (op code <n> <NAME>): <found>, needed
// <what the rule gives>".

#include <string>
#include <vector>

#include "tests/common/zun_test_ixo_reader.h"

// Every dimension fault of the model's layers, in layer order. Layers whose
// IO entries name tensors the model does not hold are left out.
std::vector<std::string> zun_test_ixo_dimension_faults(const zun_test_ixo_model& model);

// The faults of the element-wise layers of several operands alone (the
// broadcast rule above): what every binary a test compiles is held to.
std::vector<std::string> zun_test_ixo_elementwise_faults(const zun_test_ixo_model& model);

#endif
