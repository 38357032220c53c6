#ifndef ZUN_NN_NODE_SQUEEZE_H
#define ZUN_NN_NODE_SQUEEZE_H

#include <vector>

#include "ir/zun_nn_node_base.h"
#include "ir/zun_nn_port_base.h"
#include "ir/zun_nn_tensor.h"
#include "ir/zun_nn_tensor_shape.h"

// SQUEEZE: removes dimensions of size 1 listed in its record
// (zun_nn_squeeze_properties::multi_axis; empty: every dimension of size 1,
// keeping the last when all are 1). One input, one output, default names and
// ids, no operator ports. Shape inference leaves the record's axes
// non-negative and ascending. Folding copies the bytes unchanged.
//
// Also holds the steps that the other squeeze and unsqueeze classes share:
// the squeeze shape rule, the default axes, reading an axes input and the
// folding copy.
class zun_nn_node_squeeze : public zun_nn_node_base {
public:
    zun_nn_node_squeeze();
    ~zun_nn_node_squeeze() override;

    // Registers the ports and attaches an empty record; 0.
    int init() override;

    // Stores the default axes when the list is empty (and the defaults are
    // not), then infer_shape_common on the record's list. 5 for a missing
    // tensor or record.
    int infer_shape(bool& changed) override;

    // copy_data_to_output(input 0, output 0); done on success.
    int forward(bool& done) override;

    // The squeeze rule. While the input shape is unknown: 0 when the output's
    // is known, else 7, and the axes stay as they are. Otherwise each axis is
    // made non-negative in place (5 with "rectify_axis : invalid axis (%d)!"
    // outside -rank .. rank-1; 5 when an axis is named twice); then, while the
    // output shape is unknown, the axes are sorted in place and the output
    // gets the input shape without them (5 when a listed dimension is not 1).
    static int infer_shape_common(std::vector<int>& axes, const zun_nn_tensor* input, zun_nn_tensor* output,
                                  bool& changed);

    // The indices of the dimensions of size 1 in increasing order, without
    // the last one when that would take every dimension.
    static std::vector<int> default_squeeze_axes(const zun_nn_tensor_shape& shape);

    // The elements of an INT64 axes tensor, each cut to its low 32 bits, in
    // storage order. The accessor binding's status (4 for another element
    // width); 7 while the tensor has no data yet.
    static int read_axes_input(const zun_nn_tensor& axes_tensor, std::vector<int>& axes);

    // The folding step of all four classes: the output gets the input's data
    // type, fresh storage with the default layout for its rank and the
    // input's memory kind, and the first byte_size bytes of the input's data;
    // it is then marked constant. 5 for a missing tensor, or (output
    // allocated, not constant) when the input holds fewer bytes than the
    // output; the allocation's status unchanged.
    static int copy_data_to_output(const zun_nn_tensor* input, zun_nn_tensor* output);

    // The fold of all four classes: copy_data_to_output(input 0, output 0)
    // of `node`; done on success.
    static int forward_copy(const zun_nn_node& node, bool& done);

private:
    zun_nn_port_base mInput;
    zun_nn_port_base mOutput;
};

#endif
