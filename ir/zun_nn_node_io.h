#ifndef ZUN_NN_NODE_IO_H
#define ZUN_NN_NODE_IO_H

#include "ir/zun_nn_node_base.h"
#include "ir/zun_nn_port_base.h"

// Common base of the graph's input and output nodes (operator NOP): an input
// node has one output port, an output node one input port, both named by
// direction ("Output" / "Input") with port id -1.
class zun_nn_node_io : public zun_nn_node_base {
public:
    // An input node (node type 0) when `is_input`, else an output node (1).
    explicit zun_nn_node_io(bool is_input);

    // Appends the port to the list of its direction, without emptying the
    // lists first; 5 for a node type other than input or output.
    int init() override;

private:
    zun_nn_port_base mPort;
};

#endif
