#ifndef ZUN_NN_NODE_UNSQUEEZE_DYNAMIC_H
#define ZUN_NN_NODE_UNSQUEEZE_DYNAMIC_H

#include "ir/zun_nn_node_base.h"
#include "ir/zun_nn_port_base.h"

// UNSQUEEZE_DYNAMIC: an unsqueeze whose positions arrive as a constant
// one-dimensional INT64 tensor on input 1. Input 0 data, input 1 axes,
// output 0; default names and ids, no operator ports, no record.
class zun_nn_node_unsqueeze_dynamic : public zun_nn_node_base {
public:
    zun_nn_node_unsqueeze_dynamic();
    ~zun_nn_node_unsqueeze_dynamic() override;

    // Registers the data and axes inputs and the output; 0.
    int init() override;

    // The axes input's elements, then
    // zun_nn_node_unsqueeze::infer_unsqueeze_shape on that local list. 5 for
    // a missing data, axes or output tensor; 7 while the axes have no data
    // yet; the axes binding's status unchanged.
    int infer_shape(bool& changed) override;

    // zun_nn_node_squeeze::copy_data_to_output(input 0, output 0); done on
    // success. The axes are not read: the output shape decides.
    int forward(bool& done) override;

private:
    zun_nn_port_base mInput;
    zun_nn_port_base mAxes;
    zun_nn_port_base mOutput;
};

#endif
