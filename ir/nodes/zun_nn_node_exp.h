#ifndef ZUN_NN_NODE_EXP_H
#define ZUN_NN_NODE_EXP_H

#include "ir/zun_nn_node_base.h"
#include "ir/zun_nn_port_base.h"

class zun_nn_tensor;

// EXP: e^x element by element. One input, one output, default names; no
// operator ports, no record. Shape inference is the base's (output = input).
class zun_nn_node_exp : public zun_nn_node_base {
public:
    zun_nn_node_exp();
    ~zun_nn_node_exp() override;

    // Folds FLOAT32 (through the double exponential) and INT64 (truncated
    // toward zero, saturated to the INT64 range). 5 for a missing tensor or
    // input data, 2 for another data type, 4 when the output has more
    // elements than the input holds.
    int forward(bool& done) override;
    // Registers the input and the output; 0.
    int init() override;

    // Instances: float (FLOAT32) and int64_t (INT64). Gives the output fresh
    // storage with the default layout and the input's pool kind, writes
    // out[i] = exp(in[i]) in storage order and marks it constant. 5 when the
    // input has no data, 4 when the output has more elements than the input
    // holds (both checked before anything changes), else the allocation's
    // status or 0.
    template <typename T>
    int setup_output(zun_nn_tensor& input, zun_nn_tensor& output);

private:
    zun_nn_port_base mInput;
    zun_nn_port_base mOutput;
};

#endif
