#ifndef ZUN_TEST_RECURRENT_H
#define ZUN_TEST_RECURRENT_H

// Recurrent test graphs shared by the recurrent transform tests: a GRU, RNN
// or LSTM node "rnn" (id 1) fed by input "x" and constants holding counting
// values, with the annotations shape inference would give and chosen outputs
// read by output nodes.

#include <cstdint>
#include <string>
#include <vector>

#include "ir/nodes/zun_nn_rnn_properties.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tests/transforms/generic/movement/zun_test_movement.h"

namespace zun_test_recurrent {

using namespace zun_test_movement;

// Gate blocks per weight row group.
inline int gates_of(zun_nn_op_type op) { return op == LSTM || op == LSTM_IXO ? 4 : 3; }
inline bool is_lstm(zun_nn_op_type op) { return op == LSTM || op == LSTM_IXO; }
inline int output_count(zun_nn_op_type op) { return is_lstm(op) ? 3 : 2; }
// The op port of output 0.
inline int output_op_port(zun_nn_op_type op) { return is_lstm(op) ? 8 : 6; }

// One recurrent layer: x [seq, batch, inputs], weights [D, G*H, inputs] and
// [D, G*H, H], output [seq, D, batch, H], output_h/_c [D, batch, H].
struct rnn_desc {
    zun_nn_op_type op = GRU;
    int seq = 1;
    int directions = 1;
    int batch = 2;
    int hidden = 4;
    int inputs = 5;
    // Output nodes reading output 0, 1 and 2 (output 2: LSTM forms only);
    // an output nobody reads carries no tensor.
    std::vector<int> readers = {0, 1, 0};
    // Further constant inputs among 3 .. 7, each fed by "c<port>" of shape
    // [D, 4].
    std::vector<int> constants = {};
};

inline zun_nn_tensor_shape output_shape(const rnn_desc& desc, int output) {
    if (output == 0) {
        return {desc.seq, desc.directions, desc.batch, desc.hidden};
    }
    return {desc.directions, desc.batch, desc.hidden};
}

// The reader k of output i: "y", "h" or "c", then k when above 0; id
// 20 + 10 i + k.
inline std::string reader_name(int output, int k) {
    static const char* const kNames[] = {"y", "h", "c"};
    return kNames[output] + (k > 0 ? std::to_string(k) : std::string());
}
inline int32_t reader_id(int output, int k) { return 20 + 10 * output + k; }

// first, first + 1, ... (n values): each direction half holds other values.
inline std::vector<float> iota(size_t n, float first) {
    std::vector<float> values(n);
    for (size_t i = 0; i < n; ++i) {
        values[i] = first + static_cast<float>(i);
    }
    return values;
}

inline zun_nn_node* add_iota_constant(zun_test_graph& g, const std::string& name, int32_t id,
                                      const zun_nn_tensor_shape& shape, float first) {
    size_t n = 1;
    for (int extent : shape) {
        n *= static_cast<size_t>(extent);
    }
    return zun_test_add_constant<float>(g, name, id, shaped(shape), iota(n, first));
}

inline void annotate(zun_nn_node& node, int op_port, int rank) {
    zun_nn_shape_annotation annotation;
    annotation.set_default(rank);
    node.set_shape_annotation(op_port, annotation);
}

// The identities shape inference gives: op ports 0 to 2 of rank 3, output 0
// of rank 4, the other outputs of rank 3.
inline void annotate_layer(zun_nn_node& node, zun_nn_op_type op) {
    annotate(node, 0, 3);
    annotate(node, 1, 3);
    annotate(node, 2, 3);
    annotate(node, output_op_port(op), 4);
    for (int i = 1; i < output_count(op); ++i) {
        annotate(node, output_op_port(op) + i, 3);
    }
}

// x (id 0) -> rnn input 0, constants "w" (id 2; 0, 1, 2 ...) -> input 1,
// "r" (id 3; 1000, 1001 ...) -> input 2, "c<k>" (id k + 10; 100 k ...) ->
// input k; the readers behind the outputs. Annotations are identities of
// the ranks above; the direction is 2 for two directions.
inline zun_test_graph rnn_graph(const rnn_desc& desc) {
    zun_test_graph g = zun_test_kit_graph();
    const int rows = gates_of(desc.op) * desc.hidden;
    const int outputs = output_count(desc.op);
    bool built = zun_test_add_input(g, "x", 0, shaped({desc.seq, desc.batch, desc.inputs})) != nullptr &&
                 add_iota_constant(g, "w", 2, {desc.directions, rows, desc.inputs}, 0.0f) != nullptr &&
                 add_iota_constant(g, "r", 3, {desc.directions, rows, desc.hidden}, 1000.0f) != nullptr &&
                 zun_test_add_op(g, "rnn", 1, desc.op) != nullptr;
    for (int port : desc.constants) {
        const std::string name = "c" + std::to_string(port);
        built = built && add_iota_constant(g, name, port + 10, {desc.directions, 4}, 100.0f * port) != nullptr &&
                zun_test_connect(g, name, 0, "rnn", port) == ZUN_NN_SUCCESS;
    }
    for (int i = 0; i < outputs && built; ++i) {
        if (desc.readers[static_cast<size_t>(i)] == 0) {
            built = g["rnn"]->get_port(ZUN_NN_PORT_OUTPUT, i)->set_tensor(nullptr) == ZUN_NN_SUCCESS;
        } else {
            built = zun_test_set_output(g, "rnn", i, shaped(output_shape(desc, i))) != nullptr;
        }
    }
    built = built && zun_test_connect(g, "x", 0, "rnn", 0) == ZUN_NN_SUCCESS &&
            zun_test_connect(g, "w", 0, "rnn", 1) == ZUN_NN_SUCCESS &&
            zun_test_connect(g, "r", 0, "rnn", 2) == ZUN_NN_SUCCESS;
    for (int i = 0; i < outputs && built; ++i) {
        for (int k = 0; k < desc.readers[static_cast<size_t>(i)] && built; ++k) {
            const std::string name = reader_name(i, k);
            built = zun_test_add_output(g, name, reader_id(i, k)) != nullptr &&
                    zun_test_connect(g, "rnn", i, name, 0) == ZUN_NN_SUCCESS;
        }
    }
    if (!built) {
        g.graph.reset();
        return g;
    }
    zun_nn_node& rnn = *g["rnn"];
    annotate_layer(rnn, desc.op);
    dynamic_cast<zun_nn_rnn_properties*>(rnn.properties())->direction() =
        desc.directions == 2 ? ZUN_NN_RNN_BIDIRECTIONAL : ZUN_NN_RNN_FORWARD;
    return g;
}

}  // namespace zun_test_recurrent

#endif
