#ifndef ZUN_TEST_REWRITE_GRAPHS_H
#define ZUN_TEST_REWRITE_GRAPHS_H

// Shared pieces of the substitution and folding transform tests: constants
// holding values, annotations, graph metadata, reading values back, and a run
// that keeps the caller's `changed` flag (for the transforms that never clear
// it). The row builders and the graph comparison come from the movement tests'
// kit (tests/transforms/generic/movement/zun_test_movement.h).

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ir/zun_nn_graph_matcher.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_shape_annotation.h"
#include "ir/zun_nn_tensor.h"
#include "tests/transforms/generic/movement/zun_test_movement.h"

namespace zun_test_rewrite {

using namespace zun_test_movement;

// A tensor of that shape and type, identity layout, with `quant`.
inline zun_test_tensor_desc typed(const zun_nn_tensor_shape& shape, zun_nn_data_type type,
                                  const zun_nn_quant& quant = zun_nn_quant()) {
    zun_test_tensor_desc desc = shaped(shape);
    desc.type = type;
    desc.quant = quant;
    return desc;
}

// A FLOAT32 constant of that shape holding `values` in row-major order; the
// graph is emptied when it cannot be added (so the test's ASSERT_TRUE fails).
inline void add_floats(zun_test_graph& g, const std::string& name, int32_t id, const zun_nn_tensor_shape& shape,
                       const std::vector<float>& values) {
    if (g && zun_test_add_constant<float>(g, name, id, shaped(shape), values) == nullptr) {
        g.graph.reset();
    }
}

// The node's op ports each take `order` as their annotation.
inline void annotate(zun_test_graph& g, const std::string& node, const std::vector<int>& ports,
                     const std::vector<int32_t>& order) {
    if (!g || g[node] == nullptr) {
        g.graph.reset();
        return;
    }
    zun_nn_shape_annotation annotation;
    annotation.order = order;
    for (int port : ports) {
        g[node]->set_shape_annotation(port, annotation);
    }
}

// The identity annotation of `rank` on op ports 0 to `ports` - 1.
inline void annotate_identity(zun_test_graph& g, const std::string& node, int ports, int rank) {
    std::vector<int> all;
    for (int port = 0; port < ports; ++port) {
        all.push_back(port);
    }
    std::vector<int32_t> order;
    for (int d = 0; d < rank; ++d) {
        order.push_back(d);
    }
    annotate(g, node, all, order);
}

// The graph with its source metadata set (both the transformed graph and the
// one it is compared with must carry it).
inline zun_test_graph with_source(zun_test_graph g, int source) {
    if (g) {
        g.graph->graph_source() = source;
    }
    return g;
}

// The FLOAT32 values of a tensor in storage order; empty without data.
inline std::vector<float> floats_of(const zun_nn_tensor* tensor) {
    std::vector<float> values;
    if (tensor == nullptr || tensor->storage().data == nullptr) {
        return values;
    }
    values.resize(tensor->storage().byte_size / sizeof(float));
    std::memcpy(values.data(), tensor->storage().data + tensor->storage().byte_offset, values.size() * sizeof(float));
    return values;
}

// Output 0's tensor of the graph's node of that name (looked up in the graph,
// so nodes a transform made are found too).
inline zun_nn_tensor* output_of(const zun_test_graph& g, const std::string& name) {
    zun_nn_node* node = g.graph->get_node_by_name(name);
    return node != nullptr ? node->get_tensor(ZUN_NN_PORT_OUTPUT, 0) : nullptr;
}

// Runs the transform with a fresh matcher, leaving `changed` as the caller
// set it before the run.
inline int run_keeping_changed(zun_nn_graph_transform_base& transform, zun_nn_graph_base& graph, bool& changed) {
    zun_nn_graph_matcher matcher(graph);
    return transform.transform(graph, matcher, changed);
}

// Runs the transform on the graph `build` makes plus an output node "out2"
// (id 10) reading `node`: it changes the graph, and both readers still hold
// the very tensor object `node` wrote.
inline void expect_readers_keep_tensor(zun_nn_graph_transform_base& transform, const graph_builder& build,
                                       const std::string& node) {
    zun_test_graph g = with_second_output(build(), node, 10);
    ASSERT_TRUE(g);
    const zun_nn_tensor* written = out0(g, node);
    bool changed = false;
    ASSERT_EQ(zun_test_run_transform(transform, *g.graph, changed), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);
    EXPECT_EQ(g["out"]->get_tensor(ZUN_NN_PORT_INPUT, 0), written);
    EXPECT_EQ(g["out2"]->get_tensor(ZUN_NN_PORT_INPUT, 0), written);
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// For the transforms that only ever set `changed`: a graph without anything
// to rewrite leaves a set flag set.
inline void expect_set_flag_kept_when_idle(zun_nn_graph_transform_base& transform) {
    zun_test_graph g = line({input(shaped({1, 4})), op("r", 1, RELU, shaped({1, 4})), output(2)});
    ASSERT_TRUE(g);
    bool changed = true;
    EXPECT_EQ(run_keeping_changed(transform, *g.graph, changed), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);
}

}  // namespace zun_test_rewrite

#endif
