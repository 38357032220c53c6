#ifndef ZUN_TEST_CANONICALIZE_H
#define ZUN_TEST_CANONICALIZE_H

// Shared pieces of the canonicalisation transform tests: annotations and
// window records set by name, the tensors and neighbours a test reads after
// a rewrite, the values of FLOAT32 constants and a two-operand element-wise
// node. Graph building reuses the movement tests' rows (shaped, line, op,
// input, output).

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "ir/nodes/properties/zun_nn_common_interface.h"
#include "ir/nodes/properties/zun_nn_padding_interface.h"
#include "ir/zun_nn_graph_matcher.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tests/common/zun_test_graph_kit.h"
#include "tests/transforms/generic/movement/zun_test_movement.h"
#include "transforms/generic/zun_nn_graph_transform_base.h"

namespace zun_test_canonicalize {

using zun_test_movement::shaped;

using pairs = std::vector<std::pair<int32_t, int32_t>>;

// The same annotation on each listed op port of the named node.
inline void annotate(zun_test_graph& g, const std::string& name, const std::vector<int>& ports,
                     std::vector<int32_t> order) {
    zun_nn_node* node = g[name];
    ASSERT_NE(node, nullptr) << name;
    zun_nn_shape_annotation annotation;
    annotation.order = std::move(order);
    for (const int port : ports) {
        node->set_shape_annotation(port, annotation);
    }
}

// The window lists and padding pairs of the named node's record.
struct window {
    std::vector<int> stride;
    std::vector<int> dilation;
    std::vector<int> kernel;
    pairs pads;
};

inline window window_of(const zun_nn_node& node) {
    const auto* lists = dynamic_cast<const zun_nn_common_interface*>(node.properties());
    const auto* padding = dynamic_cast<const zun_nn_padding_interface*>(node.properties());
    if (lists == nullptr || padding == nullptr) {
        ADD_FAILURE() << node.name() << " has no window record";
        return window();
    }
    return {lists->stride(), lists->dilation(), lists->kernel(), padding->padding().pads};
}

inline void set_window(zun_test_graph& g, const std::string& name, const window& w) {
    zun_nn_node* node = g[name];
    ASSERT_NE(node, nullptr) << name;
    auto* lists = dynamic_cast<zun_nn_common_interface*>(node->properties());
    auto* padding = dynamic_cast<zun_nn_padding_interface*>(node->properties());
    ASSERT_TRUE(lists != nullptr && padding != nullptr) << name;
    lists->stride() = w.stride;
    lists->dilation() = w.dilation;
    lists->kernel() = w.kernel;
    padding->padding().pads = w.pads;
}

inline zun_nn_tensor* input_of(const zun_nn_node* node, int index) {
    return node != nullptr ? node->get_tensor(ZUN_NN_PORT_INPUT, index) : nullptr;
}
inline zun_nn_tensor* output_of(const zun_nn_node* node, int index = 0) {
    return node != nullptr ? node->get_tensor(ZUN_NN_PORT_OUTPUT, index) : nullptr;
}
inline zun_nn_tensor_shape shape_of(const zun_nn_tensor* tensor) {
    return tensor != nullptr ? tensor->shape() : zun_nn_tensor_shape{-99};
}
inline std::vector<int32_t> order_of(const zun_nn_tensor* tensor) {
    return tensor != nullptr ? tensor->storage().layout.order : std::vector<int32_t>{-99};
}

// The single producer of input `index`, or the single consumer of all
// outputs; null unless there is exactly one.
inline zun_nn_node* producer_of(const zun_nn_node* node, int index) {
    const zun_nn_node_list parents = node != nullptr ? node->parents(index) : zun_nn_node_list();
    return parents.size() == 1 ? parents.front() : nullptr;
}
inline zun_nn_node* consumer_of(const zun_nn_node* node) {
    const zun_nn_node_list children = node != nullptr ? node->children(-1) : zun_nn_node_list();
    return children.size() == 1 ? children.front() : nullptr;
}

// The FLOAT32 values of a tensor, in storage order; empty without data.
inline std::vector<float> float_values(const zun_nn_tensor* tensor) {
    if (tensor == nullptr || tensor->storage().data == nullptr) {
        return {};
    }
    std::vector<float> values(tensor->storage().byte_size / sizeof(float));
    std::memcpy(values.data(), tensor->storage().data + tensor->storage().byte_offset, values.size() * sizeof(float));
    return values;
}

// The number of elements of a shape.
inline size_t element_count(const zun_nn_tensor_shape& shape) {
    size_t n = 1;
    for (const int32_t d : shape) {
        n *= static_cast<size_t>(d);
    }
    return n;
}

// Runs the transform as a stage does, but with `changed` as the caller left
// it (for the transforms that never clear it).
inline int run_keeping_changed(zun_nn_graph_transform_base& transform, zun_test_graph& g, bool& changed) {
    zun_nn_graph_matcher matcher(*g.graph);
    return transform.transform(*g.graph, matcher, changed);
}

// Runs the transform as a stage does and expects `status`, no change
// reported and the graph as it was.
inline void expect_left_alone(zun_nn_graph_transform_base& transform, zun_test_graph& g,
                              int status = ZUN_NN_SUCCESS) {
    ASSERT_TRUE(g);
    const std::string before = zun_test_snapshot(*g.graph);
    bool changed = true;
    EXPECT_EQ(zun_test_run_transform(transform, *g.graph, changed), status);
    EXPECT_FALSE(changed);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

// For a transform that never clears `changed`: run on a graph it leaves
// alone with `changed` already set, the flag stays set and the graph as it
// was.
inline void expect_changed_kept(zun_nn_graph_transform_base& transform, zun_test_graph& g) {
    ASSERT_TRUE(g);
    const std::string before = zun_test_snapshot(*g.graph);
    bool changed = true;
    EXPECT_EQ(run_keeping_changed(transform, g, changed), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

// A NOP "other" (id 20, output `shape`) reading output 0 of `producer` as
// well; false when it cannot be added.
inline bool add_other_consumer(zun_test_graph& g, const std::string& producer, const zun_nn_tensor_shape& shape,
                               zun_nn_op_type kind = NOP) {
    return zun_test_add_op(g, "other", 20, kind, shaped(shape)) != nullptr &&
           zun_test_connect(g, producer, 0, "other", 0) == ZUN_NN_SUCCESS;
}

// One input of the element-wise node: a constant holding zeros, or a graph
// input.
struct elementwise_operand {
    zun_nn_tensor_shape shape;
    bool constant;
};

// "x" -> "a" input 0, "y" -> "a" input 1, a (`kind`, output `out`) -> out.
inline zun_test_graph elementwise(const elementwise_operand& x, const elementwise_operand& y, const zun_nn_tensor_shape& out,
                                  zun_nn_op_type kind = ELEMENTWISE_ADD) {
    zun_test_graph g = zun_test_kit_graph();
    const elementwise_operand* operands[] = {&x, &y};
    const char* names[] = {"x", "y"};
    for (int i = 0; i < 2; ++i) {
        const elementwise_operand& o = *operands[i];
        const std::vector<float> zeros(element_count(o.shape));
        const zun_nn_node* node = o.constant ? zun_test_add_constant<float>(g, names[i], i + 1, shaped(o.shape), zeros)
                                             : zun_test_add_input(g, names[i], i + 1, shaped(o.shape));
        const bool added = node != nullptr;
        if (!added) {
            g.graph.reset();
            return g;
        }
    }
    if (zun_test_add_op(g, "a", 3, kind, shaped(out), 2) == nullptr || zun_test_add_output(g, "out", 4) == nullptr ||
        zun_test_connect(g, "x", 0, "a", 0) != 0 || zun_test_connect(g, "y", 0, "a", 1) != 0 ||
        zun_test_connect(g, "a", 0, "out", 0) != 0) {
        g.graph.reset();
    }
    return g;
}

}  // namespace zun_test_canonicalize

#endif
