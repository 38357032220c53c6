#ifndef BREM_ADAPTOR_AXIS_CHECK_H
#define BREM_ADAPTOR_AXIS_CHECK_H

#include <cstdint>
#include <string>

#include "include/BremAdaptor.h"

class zun_nn_node;

// Holds the axis properties of a converted host operation to the rank of
// its first input, so that a softmax over axis 7 of a rank-2 tensor is
// refused when the host adds it rather than compiled into a layer that
// walks past its buffer. One row per host op with axes: softmax and log
// softmax, concatenation, gather, arg max/min and reduce (each axis in
// -rank .. rank - 1), transpose (a permutation of 0 .. rank - 1) and strided
// slice (one (begin, end, stride) triple per dimension).
//
// The weight of a convolution, depthwise or transposed convolution also
// has an axis: one encoding per channel must lie along the output channels
// the node's weight annotation names, since the post-process scales each
// output channel by its own factor. Encodings along another dimension
// (input channels, a kernel axis) would be read per output channel, or
// miscounted against them, and rescale the sums.
//
// check(): 0 for an op without a row or whose axes fit; otherwise
// BREM_ADAPTOR_ERROR_NODE with the refusal line naming node, op, the value
// given and the range needed.
class brem_adaptor_axis_check {
public:
    static int32_t check(const BremAdaptor_OpConfig_t& op, zun_nn_node& node);
    // The dimension along which `op` reads `tensor` per channel, for the
    // weight of an operation that scales output channels on their own: its
    // last, since every host weight layout ([kh, kw, C_in, C_out], a
    // depthwise [kh, kw, 1, C]) keeps output channels last. -1 for any other
    // tensor (`tensor` must be one of op's own records to be its weight).
    // For the weight of a CONV2D (`tensor` one of op's own records) given in
    // a model file's [O, H, W, I] order, as the compile finds it from the
    // input's channels, the group and its per-channel encodings: the rule
    // naming the weight and the transpose that gives [kh, kw, C_in, C_out];
    // for the rank-4 weight of a
    // DEPTHWISE_CONV2D of another shape than [kh, kw, 1, output channels],
    // depthwise_shape_rule(). Either ends, for per-channel encodings, with
    // the dimension they go along then. "" for any other tensor. The advice
    // about a weight's encodings starts here, so that it leads to the layout
    // before the encodings. Both rules name the weight as
    // zun_nn_refusal::named() marks it: they go to a refusal line only.
    static std::string weight_layout_rule(const BremAdaptor_OpConfig_t& op, const BremAdaptor_Tensor_t& tensor);
    // The rule a DEPTHWISE_CONV2D's rank-4 weight breaks when it is not
    // [kernel height, kernel width, 1, output channels] (the output's last
    // dimension), naming the weight, its shape and, where one gives that
    // shape, the transpose (else why the shape is that); "" for a weight
    // that fits, another op, or records too incomplete to tell.
    static std::string depthwise_shape_rule(const BremAdaptor_OpConfig_t& op);
    static int32_t per_channel_dimension(const BremAdaptor_OpConfig_t& op, const BremAdaptor_Tensor_t& tensor);
};

#endif
