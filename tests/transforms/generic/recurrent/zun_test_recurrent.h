#ifndef ZUN_TEST_RECURRENT_H
#define ZUN_TEST_RECURRENT_H

// Recurrent test graphs shared by the recurrent transform tests: a GRU, RNN
// or LSTM node "rnn" (id 1) fed by input "x" and constants holding counting
// values, with the annotations shape inference would give and chosen outputs
// read by output nodes; and the graph a bidirectional split of it gives.

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "ir/nodes/properties/zun_nn_rnn_properties.h"
#include "ir/zun_nn_axis_properties.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tests/common/zun_test_tensors.h"
#include "tests/transforms/generic/movement/zun_test_movement.h"
#include "tests/transforms/generic/zun_test_rewrites.h"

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

// A layer of two directions (direction 2) of B = 2, H = 4, I = 5.
inline rnn_desc bidirectional(zun_nn_op_type op, std::vector<int> readers, std::vector<int> constants = {}) {
    rnn_desc desc;
    desc.op = op;
    desc.directions = 2;
    desc.readers = std::move(readers);
    desc.constants = std::move(constants);
    return desc;
}

inline zun_nn_tensor_shape output_shape(const rnn_desc& desc, int output) {
    if (output == 0) {
        return {desc.seq, desc.directions, desc.batch, desc.hidden};
    }
    return {desc.directions, desc.batch, desc.hidden};
}

// A row of a split table: its name and the layer.
struct split_row {
    const char* name;
    rnn_desc desc;
};
inline void PrintTo(const split_row& row, std::ostream* os) { *os << row.name; }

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

// One constant of the layer: name, id, shape and first value (see
// rnn_graph).
struct constant_desc {
    std::string name;
    int32_t id;
    zun_nn_tensor_shape shape;
    float first;
    int port;
};

// How a split treats the layer's constants: the ports it does not carry
// over (their producers leave with the layer) and whether the halves'
// tensors take the prefix of their nodes.
struct split_rules {
    std::vector<int> dropped_ports = {};
    bool prefix_tensor_names = true;
};

// The constants a split carries over.
inline std::vector<constant_desc> constants_of(const rnn_desc& desc, const split_rules& rules) {
    const int rows = gates_of(desc.op) * desc.hidden;
    std::vector<constant_desc> list = {{"w", 2, {2, rows, desc.inputs}, 0.0f, 1},
                                       {"r", 3, {2, rows, desc.hidden}, 1000.0f, 2}};
    for (int port : desc.constants) {
        if (std::find(rules.dropped_ports.begin(), rules.dropped_ports.end(), port) == rules.dropped_ports.end()) {
            list.push_back({"c" + std::to_string(port), port + 10, {2, 4}, 100.0f * port, port});
        }
    }
    return list;
}

// The split graph as it should be: per direction the constants carried over
// (the first or second half of each, first dimension 1, names prefixed,
// tensor names as the rules say), the direction nodes with one-direction output copies, and one
// unnamed CONCAT per read output writing the layer's former tensor.
inline zun_test_graph split_graph(const rnn_desc& desc, const split_rules& rules = split_rules()) {
    zun_test_graph g = zun_test_kit_graph();
    bool built = zun_test_add_input(g, "x", 0, shaped({desc.seq, desc.batch, desc.inputs})) != nullptr;
    const std::vector<constant_desc> constants = constants_of(desc, rules);
    for (const char* prefix : {"forward_", "backward_"}) {
        const bool forward = prefix[0] == 'f';
        for (const constant_desc& c : constants) {
            zun_nn_tensor_shape half = c.shape;
            half[0] = 1;
            const size_t n = zun_test::make_empty_tensor(ZUN_NN_FLOAT32, half)->num_elements();
            const std::string name = prefix + c.name;
            built = built && zun_test_add_constant<float>(g, name, c.id, shaped(half),
                                                          iota(n, c.first + (forward ? 0.0f : static_cast<float>(n)))) != nullptr;
            if (built) {
                g[name]->compiler_generated() = true;
                g[name]->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->name() =
                    (rules.prefix_tensor_names ? prefix : "") + c.name + ":0";
            }
        }
    }
    const int outputs = output_count(desc.op);
    for (int i = 0; i < outputs && built; ++i) {
        const int readers = desc.readers[static_cast<size_t>(i)];
        const std::string cat = "cat" + std::to_string(i);
        if (readers > 0) {
            built = zun_test_add_op(g, cat, -1, CONCAT, shaped(output_shape(desc, i)), 2, 1) != nullptr;
        }
        for (int k = 0; k < readers && built; ++k) {
            built = zun_test_add_output(g, reader_name(i, k), reader_id(i, k)) != nullptr &&
                    zun_test_link(g, {cat, reader_name(i, k)}) == ZUN_NN_SUCCESS;
        }
    }
    for (const char* prefix : {"forward_", "backward_"}) {
        const std::string name = std::string(prefix) + "rnn";
        built = built && zun_test_add_op(g, name, 1, desc.op) != nullptr;
        for (int i = 0; i < outputs && built; ++i) {
            zun_nn_tensor_shape shape = output_shape(desc, i);
            shape[i == 0 ? 1 : 0] = 1;
            if (desc.readers[static_cast<size_t>(i)] == 0) {
                g[name]->get_port(ZUN_NN_PORT_OUTPUT, i)->set_tensor(nullptr);
                continue;
            }
            built = zun_test_set_output(g, name, i, shaped(shape)) != nullptr &&
                    zun_test_connect(g, name, i, "cat" + std::to_string(i), prefix[0] == 'f' ? 0 : 1) == 0;
            if (built) {
                g[name]->get_tensor(ZUN_NN_PORT_OUTPUT, i)->name() = "rnn:" + std::to_string(i);
            }
        }
        built = built && zun_test_connect(g, "x", 0, name, 0) == ZUN_NN_SUCCESS;
        for (const constant_desc& c : constants) {
            built = built && zun_test_connect(g, prefix + c.name, 0, name, c.port) == ZUN_NN_SUCCESS;
        }
        if (built) {
            zun_nn_node& node = *g[name];
            node.compiler_generated() = prefix[0] == 'f';
            annotate_layer(node, desc.op);
            dynamic_cast<zun_nn_rnn_properties*>(node.properties())->direction() =
                prefix[0] == 'f' ? ZUN_NN_RNN_FORWARD : ZUN_NN_RNN_REVERSE;
        }
    }
    for (int i = 0; i < outputs && built; ++i) {
        zun_nn_node* cat = g["cat" + std::to_string(i)];
        if (cat != nullptr) {
            cat->name() = "";
            cat->compiler_generated() = true;
            cat->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->name() = "rnn:" + std::to_string(i);
            dynamic_cast<zun_nn_axis_properties*>(cat->properties())->axis() = i == 0 ? 1 : 0;
        }
    }
    if (!built) {
        g.graph.reset();
    }
    return g;
}

// Runs a split on the graph `build` makes after `shared` was given another
// reader (zun_test_rewrites::add_other_reader with `shape`): the producer
// stays for that reader, `gone` leaves with the layer.
inline void expect_shared_producer_kept(zun_nn_graph_transform_base& transform, const graph_builder& build,
                                        const std::string& shared, const zun_nn_tensor_shape& shape,
                                        const std::string& gone) {
    zun_test_graph g = build();
    ASSERT_TRUE(g);
    zun_test_rewrites::add_other_reader(g, shared, shape);
    bool changed = false;
    EXPECT_EQ(zun_test_run_transform(transform, *g.graph, changed), ZUN_NN_SUCCESS);
    zun_test_rewrites::expect_kept_for_other_reader(g, shared);
    EXPECT_EQ(g.graph->get_node_by_name(gone), nullptr);
}

// A split that must fail: the graph, the status, the lines the log must
// hold (in that order) and the graph's nodes afterwards.
struct failure_row {
    const char* name;
    graph_builder before;
    int status;
    std::vector<const char*> messages;
    std::vector<std::string> nodes;
};
inline void PrintTo(const failure_row& row, std::ostream* os) { *os << row.name; }

// Runs the split on the row's graph: its status and log lines, `changed`
// left false, its nodes left and the graph sound.
inline void expect_failed_split(zun_nn_graph_transform_base& transform, const failure_row& row) {
    zun_test_graph g = row.before();
    ASSERT_TRUE(g);
    bool changed = false;
    zun_test_log_capture capture;
    EXPECT_EQ(zun_test_run_transform(transform, *g.graph, changed), row.status);
    const std::string log = capture.take();
    size_t at = 0;
    for (const char* message : row.messages) {
        at = log.find(message, at);
        EXPECT_NE(at, std::string::npos) << message;
    }
    EXPECT_FALSE(changed);
    EXPECT_EQ(zun_test_node_names(*g.graph), row.nodes);
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

}  // namespace zun_test_recurrent

#endif
