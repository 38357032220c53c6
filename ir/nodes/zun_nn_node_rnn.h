#ifndef ZUN_NN_NODE_RNN_H
#define ZUN_NN_NODE_RNN_H

#include <cstddef>
#include <vector>

#include "ir/zun_nn_node_generic.h"

class zun_nn_port;

// RNN: a whole simple recurrent layer (every time step) with its weights,
// biases and initial state. The IR only infers its output shapes and stores
// its attributes (zun_nn_rnn_properties); it is never folded (the generic
// node's forward answers 2).
//
// Ports (ids = index): input 0 "input", 1 "weight_input", 2
// "weight_recurrent", 3 "bias_input", 4 "bias_recurrent", 5 "initial_h" (3 to
// 5 optional); output 0 "output", 1 "output_h" (both optional: any subset may
// be connected). Operator ports 0..5 are inputs 0..5, 6 and 7 outputs 0 and 1.
//
// The GRU node is this class with op type GRU; the LSTM node shares the
// port names and the shape rule below.
class zun_nn_node_rnn : public zun_nn_node_generic {
public:
    // Op type RNN with 6 inputs and 2 outputs.
    zun_nn_node_rnn();
    // The generic node with the given op type and port counts.
    zun_nn_node_rnn(zun_nn_op_type op, unsigned inputs, unsigned outputs);
    ~zun_nn_node_rnn() override;

    // The generic init (numbering and registering the ports), then the
    // recurrent names and optional flags, the 8 operator ports and a default
    // zun_nn_rnn_properties. The generic init's status when not 0, else 0.
    int init() override;

    // From X (input 0) and W (input 1), read through their annotations
    // (operator ports 0 and 1): X0, X1, W0, W1 and the hidden size H = W1 / 3
    // (for RNN as for GRU). Output 0 becomes [X0, W0, X1, H], output 1
    // [W0, X1, H], each through its annotation (operator ports 6 and 7).
    // 5: X or W missing, no output connected, a dimension the annotations
    // cannot locate. 7: X or W not known yet. An output already known ends
    // the walk: output 0 with 0 and nothing inferred, output 1 with 0.
    int infer_shape(bool& changed) override;

    // ---- shared by the recurrent classes ----

    // Name and optional flag of one recurrent port.
    struct port_desc {
        const char* name;
        bool optional;
    };
    // Inputs 0..7 and outputs 0..2 of the LSTM; RNN and GRU use the first six
    // inputs and two outputs.
    static const port_desc kInputDescs[8];
    static const port_desc kOutputDescs[3];

    // Gives the first ports.size() entries of `descs` to `ports` in order
    // (ports beyond `count` descs keep their names).
    static void name_ports(const std::vector<zun_nn_port*>& ports, const port_desc* descs, size_t count);

    // The recurrent shape rule over `node`: X = input 0, W = input 1, and the
    // outputs 0..n-1 written through the operator ports `output_op_ports`
    // (n entries); H = W1 / gates. Output 0 gets [X0, W0, X1, H], the others
    // [W0, X1, H]. Sets changed when a shape was written. An output whose
    // shape cannot be placed by its annotation keeps its previous shape list,
    // is not marked known, and gives 5.
    static int infer_recurrent_shapes(zun_nn_node& node, int gates, const std::vector<int>& output_op_ports,
                                      bool& changed);
};

#endif
