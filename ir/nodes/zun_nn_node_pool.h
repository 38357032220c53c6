#ifndef ZUN_NN_NODE_POOL_H
#define ZUN_NN_NODE_POOL_H

#include <vector>

#include "ir/zun_nn_node_base.h"
#include "ir/zun_nn_port_base.h"
#include "ir/zun_nn_tensor_shape.h"

class zun_nn_pool_properties;

// The pooling node: AVGPOOL, MAXPOOL and GLOBAL_AVERAGE_POOL (the op type is
// the constructor argument). The fused pooling node derives from it.
//
// Ports: input 0 and output 0 with their default names ("Input", "Output")
// and ids (-1), neither optional. Operator ports: 0 input, 1 output; the
// annotation of operator port 0 places the logical N, C and the spatial
// dimensions (H, W ...) in the input tensor. Record: zun_nn_pool_properties.
//
// Per spatial dimension i (the input dimensions other than N and C, in tensor
// order), with explicit (before, after) pads:
//   out = (in + before + after - dilation * (kernel - 1) - 1) / stride + 1
// (division truncating toward zero). In ceil mode with a stride other than 1
// and symmetric pads p not above half the kernel:
//   out = ceil((in + 2p - kernel) / stride) + 1   (no dilation)
// A global average pooling keeps N and C and gives 1 elsewhere.
class zun_nn_node_pool : public zun_nn_node_base {
public:
    explicit zun_nn_node_pool(zun_nn_op_type op);
    ~zun_nn_node_pool() override;

    // 5: missing input or output tensor, a record that is not a pooling
    //    record, an empty kernel, stride and kernel lists of different
    //    lengths, an input rank other than kernel count + 2, dilation or pads
    //    lists shorter than the spatial dimensions (an empty pad list means no
    //    padding), a stride or kernel entry below 1, a window (dilated) wider
    //    than its padded input, an extent beyond the int range, an average
    //    pooling without include_padding with a window of no input element
    //    (checked also when the output's shape is already valid);
    // 2: the ceil-mode refusals (asymmetric pads, a pad above half the
    //    kernel, a last window starting at or beyond the padded input), logged;
    // 7: input shape not known yet.
    // After a refusal the output holds a copy of the input's shape and is not
    // valid. A global average pooling first completes its record (see below)
    // once its input shape is known.
    int infer_shape(bool& changed) override;

    // Folds a rank-4 pooling (kernel of two entries, four pads, a four-entry
    // annotation on operator port 0; else 5) through maxpool2d / avgpool2d;
    // an empty kernel becomes [1, 1] in the record first. A global average
    // pooling pools the whole spatial extent with stride 1. Other op types:
    // 5. The kernel's status is returned unchanged (2 for an unsupported pair
    // of data types); on 0 the output is marked constant. An average pooling
    // without include_padding divides each window by the input elements it
    // holds, the padding left out of the count.
    int forward(bool& done) override;

    // Registers the two ports, sets the operator ports and attaches a default
    // zun_nn_pool_properties; 0.
    int init() override;

    // Completes the record of a global average pooling of an input of rank
    // `rank`: an unset annotation (or one counting 0, 1, ... of another
    // length) becomes the identity on operator ports 0 and 1, and unless
    // stride and dilation are both set, a new record replaces the old one
    // with kernel = the input's logical dimensions 2 .. rank - 1 and stride
    // and dilation all 1s. 2 (logged) for rank 2 or less; 5 for another
    // annotation of the wrong length or a missing record.
    int set_global_average_pool_properties(int rank);

protected:
    // The spatial extents of a windowed pooling written into `shape` (a copy
    // of the input's); b and c are the tensor positions of N and C.
    int pooled_shape(const zun_nn_pool_properties& record, const zun_nn_tensor& input, int b, int c,
                     zun_nn_tensor_shape& shape) const;
    // One window that no pooling computes with is refused with a line naming
    // node, op, the value and what was needed (5): kernel, stride or
    // dilation below 1, a pad below 0 or a padded extent past 32 bits
    // (zun_nn_helper::padding_fault), a dilated kernel wider than the padded
    // input `in`.
    int check_window(size_t axis, int64_t in, int64_t k, int64_t s, int64_t dil, int64_t p0, int64_t p1) const;
    // An average pooling that leaves the padding out of its count divides
    // each window by the input elements it holds: a window of `pooled` (the
    // output's shape) that holds none has nothing to average, and the
    // pooling is refused naming the window and its spatial axis (5). 0 for
    // every other pooling, and before the input's shape is known.
    int check_counted_windows(const zun_nn_pool_properties& record, const zun_nn_tensor& input,
                              const zun_nn_tensor_shape& pooled) const;

    zun_nn_port_base mInput;
    zun_nn_port_base mOutput;
};

#endif
