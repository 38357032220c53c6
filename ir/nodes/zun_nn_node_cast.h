#ifndef ZUN_NN_NODE_CAST_H
#define ZUN_NN_NODE_CAST_H

#include "ir/zun_nn_node_base.h"
#include "ir/zun_nn_port_base.h"

// CAST: converts its input to the record's destination data type. One input
// and one output with their default names; no operator ports. Record:
// zun_nn_cast_properties. Shape inference is the base's (output shape =
// input shape).
class zun_nn_node_cast : public zun_nn_node_base {
public:
    zun_nn_node_cast();
    ~zun_nn_node_cast() override;

    // Registers the ports and attaches a default record; 0.
    int init() override;

    // The output takes the destination type, fresh storage and the default
    // layout; equal types copy the bytes, other pairs go through the
    // saturating conversion. The input's pool kind is copied.
    //  - 5: missing tensor, missing or foreign record, a destination that is
    //    not a data type, or an input without data;
    //  - 4: equal types whose input block is shorter than the output's (the
    //    output is then not constant);
    //  - 2: a pair the conversion does not know; the output is still marked
    //    constant (zero-filled) and done is set, as callers expect.
    int forward(bool& done) override;

private:
    zun_nn_port_base mInput;
    zun_nn_port_base mOutput;
};

#endif
