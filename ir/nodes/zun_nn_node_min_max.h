#ifndef ZUN_NN_NODE_MIN_MAX_H
#define ZUN_NN_NODE_MIN_MAX_H

#include <vector>

#include "ir/zun_nn_node_base.h"
#include "ir/zun_nn_port_base.h"

// MIN and MAX over any number of inputs, element by element with
// broadcasting. Ports: n inputs ("Input", id -1) and one output ("Output",
// id -1); no operator ports and no record.
class zun_nn_node_min_max : public zun_nn_node_base {
public:
    // A negative input count is taken as 0.
    zun_nn_node_min_max(zun_nn_op_type op, int inputs);
    ~zun_nn_node_min_max() override;

    // Output = per right-aligned position the largest extent of all inputs
    // (no compatibility test). 5: no input port, or a missing tensor; 7: an
    // input shape not known yet.
    int infer_shape(bool& changed) override;
    // The reference n-ary minimum / maximum; the output must already carry the
    // inputs' data type. 5 with a message for a missing tensor; kernel
    // statuses pass through.
    int forward(bool& done) override;
    // Registers the inputs in order and the output; 0.
    int init() override;

private:
    std::vector<zun_nn_port_base> mInputs;
    zun_nn_port_base mOutput;
};

#endif
