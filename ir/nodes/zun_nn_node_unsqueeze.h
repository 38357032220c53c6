#ifndef ZUN_NN_NODE_UNSQUEEZE_H
#define ZUN_NN_NODE_UNSQUEEZE_H

#include <vector>

#include "ir/zun_nn_node_base.h"
#include "ir/zun_nn_port_base.h"
#include "ir/zun_nn_tensor.h"

// UNSQUEEZE: inserts dimensions of size 1 at the output positions listed in
// its record (zun_nn_squeeze_properties::multi_axis). One input, one output,
// default names and ids, no operator ports. Shape inference leaves the
// record's axes non-negative, in their given order. Folding copies the bytes
// unchanged.
class zun_nn_node_unsqueeze : public zun_nn_node_base {
public:
    zun_nn_node_unsqueeze();
    ~zun_nn_node_unsqueeze() override;

    // Registers the ports and attaches an empty record; 0.
    int init() override;

    // infer_unsqueeze_shape on the record's list; 5 for a missing tensor or
    // record.
    int infer_shape(bool& changed) override;

    // zun_nn_node_squeeze::copy_data_to_output(input 0, output 0); done on
    // success.
    int forward(bool& done) override;

    // The unsqueeze rule, also used by UNSQUEEZE_DYNAMIC. While the input
    // shape is unknown: 0 when the output's is known, else 7, and the axes
    // stay as they are. Otherwise, with r = input rank + number of axes, each
    // axis is made non-negative in place (5 with "rectify_axis : invalid axis
    // (%d)!" outside -r .. r-1; 5 when a position is named twice); then, while
    // the output shape is unknown, the output gets r dimensions: 1 at each
    // listed position, the input's dimensions in order elsewhere.
    static int infer_unsqueeze_shape(std::vector<int>& axes, const zun_nn_tensor* input, zun_nn_tensor* output,
                                     bool& changed);

private:
    zun_nn_port_base mInput;
    zun_nn_port_base mOutput;
};

#endif
