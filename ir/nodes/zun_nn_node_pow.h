#ifndef ZUN_NN_NODE_POW_H
#define ZUN_NN_NODE_POW_H

#include "ir/zun_nn_node_base.h"
#include "ir/zun_nn_port_base.h"

// POW: base (input 0) raised to exponent (input 1) element by element, the
// two shapes broadcast right-aligned (a 1 stretches). Default port names;
// operator ports 0 = base, 1 = exponent, 2 = output. No record. Folding takes
// FLOAT32 bases whose shape is the output's.
class zun_nn_node_pow : public zun_nn_node_base {
public:
    zun_nn_node_pow();
    ~zun_nn_node_pow() override;

    // Registers the three ports and the operator ports; 0.
    int init() override;

    // 5: a missing tensor, two extents that differ and are both not 1 (the
    // output is left not valid), or a result past 32 bits. 7: an input shape
    // not known yet (checked before the output's). A known output is left as
    // it is; otherwise each output extent is the larger of the two.
    int infer_shape(bool& changed) override;

    // 5 for a missing tensor; otherwise setup_output's status, done on 0.
    int forward(bool& done) override;

    // Gives output fresh storage (the allocation's status is returned), the
    // base's data type (2 unless FLOAT32) and the default layout, computes
    // base ^ exponent through the reference kernel (its status is returned)
    // and marks the output constant.
    int setup_output(const zun_nn_tensor* base, const zun_nn_tensor* exponent, zun_nn_tensor* output);

private:
    zun_nn_port_base mBase;
    zun_nn_port_base mExponent;
    zun_nn_port_base mOutput;
};

#endif
