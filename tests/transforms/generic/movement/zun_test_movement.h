#ifndef ZUN_TEST_MOVEMENT_H
#define ZUN_TEST_MOVEMENT_H

// Shared pieces of the movement transform tests: tensor descs, node rows,
// renaming, a compiler carrying the region-of-interest option, and the check
// that runs one transform and compares the graph with the one expected.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/nodes/properties/zun_nn_squeeze_properties.h"
#include "ir/nodes/properties/zun_nn_transpose_properties.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tests/common/zun_test_graph_files.h"
#include "tests/common/zun_test_graph_kit.h"
#include "tests/compiler/zun_test_compiler_fakes.h"
#include "transforms/generic/zun_nn_graph_transform_base.h"

namespace zun_test_movement {

using graph_builder = std::function<zun_test_graph()>;

// A FLOAT32 tensor of that shape, identity layout.
inline zun_test_tensor_desc shaped(const zun_nn_tensor_shape& shape) {
    zun_test_tensor_desc desc;
    desc.shape = shape;
    return desc;
}

// A tensor of that shape, type and layout (an empty order: identity).
inline zun_test_tensor_desc laid_out(const zun_nn_tensor_shape& shape, zun_nn_data_type type, int32_t block,
                                     std::vector<int32_t> order = {}) {
    zun_test_tensor_desc desc = shaped(shape);
    desc.type = type;
    desc.layout.channel_block = block;
    desc.layout.order = std::move(order);
    return desc;
}

// Node rows for zun_test_kit_build.
inline zun_test_kit_node input(const zun_test_tensor_desc& desc, int32_t id = 0, const char* name = "in") {
    return {name, id, INPUT_NODE, NOP, desc};
}
inline zun_test_kit_node output(int32_t id, const char* name = "out") { return {name, id, OUTPUT_NODE}; }
inline zun_test_kit_node op(const char* name, int32_t id, zun_nn_op_type type, const zun_test_tensor_desc& desc,
                            int inputs = -1) {
    return {name, id, OP_NODE, type, desc, inputs};
}

// The nodes joined in list order, output 0 to input 0, plus the further
// edges.
inline zun_test_graph line(const std::vector<zun_test_kit_node>& nodes,
                           const std::vector<zun_test_edge_desc>& edges = {}) {
    std::vector<std::string> path;
    for (const zun_test_kit_node& node : nodes) {
        path.push_back(node.name);
    }
    return zun_test_kit_build(nodes, {path}, edges);
}

inline void set_permutation(zun_test_graph& g, const std::string& name, std::vector<int32_t> permutation) {
    auto* record = zun_test_record<zun_nn_transpose_properties>(g, name);
    ASSERT_NE(record, nullptr) << name;
    record->permute_order() = std::move(permutation);
}

// Output 0 of the named node, or null.
inline zun_nn_tensor* out0(const zun_test_graph& g, const std::string& name) {
    zun_nn_node* node = g[name];
    return node != nullptr ? node->get_tensor(ZUN_NN_PORT_OUTPUT, 0) : nullptr;
}

inline void rename_output(zun_test_graph& g, const std::string& node, const std::string& name) {
    zun_nn_tensor* tensor = out0(g, node);
    ASSERT_NE(tensor, nullptr) << node;
    tensor->name() = name;
}

// The graph with one more output node, "out2" (id `id`), reading output 0 of
// `node`; a null graph when it cannot be added.
inline zun_test_graph with_second_output(zun_test_graph g, const std::string& node, int32_t id) {
    if (g && (zun_test_add_output(g, "out2", id) == nullptr || zun_test_connect(g, node, 0, "out2", 0) != 0)) {
        g.graph.reset();
    }
    return g;
}

// The graph with the axis list of the SQUEEZE or UNSQUEEZE `node` set; a null
// graph without that record.
inline zun_test_graph with_axes(zun_test_graph g, const std::string& node, std::vector<int32_t> axes) {
    auto* record = g ? zun_test_record<zun_nn_squeeze_properties>(g, node) : nullptr;
    if (record == nullptr) {
        g.graph.reset();
        return g;
    }
    record->multi_axis() = std::move(axes);
    return g;
}

// The graph with output 0 of `node` renamed; a null graph without it.
inline zun_test_graph renamed(zun_test_graph g, const std::string& node, const std::string& name) {
    zun_nn_tensor* tensor = g ? out0(g, node) : nullptr;
    if (tensor == nullptr) {
        g.graph.reset();
        return g;
    }
    tensor->name() = name;
    return g;
}

// A compiler whose IXO_CONFIG_ENABLE_ROI is `roi`.
inline std::unique_ptr<zun_test_compiler> roi_compiler(uint32_t roi) {
    auto compiler = std::make_unique<zun_test_compiler>();
    EXPECT_EQ(compiler->set_internal_value(IXO_CONFIG_ENABLE_ROI, roi), ZUN_NN_SUCCESS);
    return compiler;
}

// A transformed graph compared with one built as the result should be:
// node flags count, tensor ids (drawn afresh by each graph) do not.
inline std::string difference(const zun_test_graph& actual, const zun_test_graph& expected) {
    zun_test_graph_compare compare;
    compare.node_flags = true;
    compare.tensor_ids = false;
    return zun_test_graph_difference(*actual.graph, *expected.graph, compare);
}

// Runs the transform on the graph `before` builds and expects `status`,
// `changed` and the graph `after` builds (null: the graph as it was), sound
// either way.
inline void expect_transformed(zun_nn_graph_transform_base& transform, const graph_builder& before,
                               const graph_builder& after, int status, bool changed) {
    zun_test_graph g = before();
    ASSERT_TRUE(g);
    const std::string snapshot = zun_test_snapshot(*g.graph);
    bool was_changed = !changed;
    EXPECT_EQ(zun_test_run_transform(transform, *g.graph, was_changed), status);
    EXPECT_EQ(was_changed, changed);
    if (after) {
        zun_test_graph expected = after();
        ASSERT_TRUE(expected);
        EXPECT_EQ(difference(g, expected), "");
    } else {
        EXPECT_TRUE(zun_test_unchanged(*g.graph, snapshot));
    }
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// The transform (its direction set) run twice on the graph `build` makes: the
// first run moves something, the second finds nothing left to move and
// leaves the graph as it is.
inline void expect_settles(zun_nn_graph_transform_base& transform, const graph_builder& build) {
    zun_test_graph g = build();
    ASSERT_TRUE(g);
    bool changed = false;
    EXPECT_EQ(zun_test_run_transform(transform, *g.graph, changed), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);
    const std::string after = zun_test_snapshot(*g.graph);
    EXPECT_EQ(zun_test_run_transform(transform, *g.graph, changed), ZUN_NN_SUCCESS);
    EXPECT_FALSE(changed);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, after));
}

// The transform (its direction set) on a graph whose nodes form a loop: the
// pass ends with 5 and says why, and the graph stays sound.
inline void expect_cycle_refused(zun_nn_graph_transform_base& transform, const graph_builder& build) {
    zun_test_graph g = build();
    ASSERT_TRUE(g);
    bool changed = false;
    zun_test_log_capture capture;
    EXPECT_EQ(zun_test_run_transform(transform, *g.graph, changed), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(zun_test_lines_with(capture.take(), "the graph has a cycle").size(), 1u);
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

}  // namespace zun_test_movement

#endif
