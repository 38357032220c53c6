#ifndef ZUN_NN_NODE_SQUEEZE_DYNAMIC_H
#define ZUN_NN_NODE_SQUEEZE_DYNAMIC_H

#include "ir/zun_nn_node_base.h"
#include "ir/zun_nn_port_base.h"

// SQUEEZE_DYNAMIC: a squeeze whose axes arrive as a constant one-dimensional
// INT64 tensor on input 1; without it every dimension of size 1 goes (keeping
// the last when all are 1). Input 0 data, input 1 axes (not flagged optional,
// so the readiness check asks for it although shape inference does without),
// output 0; default names and ids, no operator ports, no record.
class zun_nn_node_squeeze_dynamic : public zun_nn_node_base {
public:
    zun_nn_node_squeeze_dynamic();
    ~zun_nn_node_squeeze_dynamic() override;

    // Registers the data and axes inputs and the output; 0.
    int init() override;

    // The axes input's elements (when connected) or the default axes, then
    // zun_nn_node_squeeze::infer_shape_common on that local list. 5 for a
    // missing data or output tensor; 7 while the axes have no data yet; the
    // axes binding's status unchanged.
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
