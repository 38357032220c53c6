#ifndef ZUN_TEST_REDUCTION_H
#define ZUN_TEST_REDUCTION_H

// Shared pieces of the transpose and squeeze reduction tests: graph edits
// that return the graph (for builders written as one expression), and the
// run of a transform that also checks what it logged.

#include <gtest/gtest.h>

#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include "ir/zun_nn_axis_properties.h"
#include "tests/transforms/generic/movement/zun_test_movement.h"

namespace zun_test_reduction {

using namespace zun_test_movement;

// The graph with the TRANSPOSE `node` permuted by `perm`; a null graph
// without that record.
inline zun_test_graph permuted(zun_test_graph g, const std::string& node, std::vector<int32_t> perm) {
    auto* record = g ? zun_test_record<zun_nn_transpose_properties>(g, node) : nullptr;
    if (record == nullptr) {
        g.graph.reset();
        return g;
    }
    record->permute_order() = std::move(perm);
    return g;
}

// The graph with the concatenation axis of `node` set; a null graph without
// that record.
inline zun_test_graph concat_axis(zun_test_graph g, const std::string& node, int32_t axis) {
    auto* record = g ? zun_test_record<zun_nn_axis_properties>(g, node) : nullptr;
    if (record == nullptr) {
        g.graph.reset();
        return g;
    }
    record->axis() = axis;
    return g;
}

// The graph with the named nodes marked compiler-generated.
inline zun_test_graph generated(zun_test_graph g, std::initializer_list<const char*> nodes) {
    for (const char* name : nodes) {
        zun_nn_node* node = g ? g[name] : nullptr;
        if (node == nullptr) {
            g.graph.reset();
            return g;
        }
        node->compiler_generated() = true;
    }
    return g;
}

// The graph with node `node` renamed to `name` (several nodes may then
// share a name, as copies made by a transform do); the kit's name map keeps
// the old key.
inline zun_test_graph node_renamed(zun_test_graph g, const std::string& node, const std::string& name) {
    zun_nn_node* found = g ? g[node] : nullptr;
    if (found == nullptr) {
        g.graph.reset();
        return g;
    }
    found->name() = name;
    return g;
}

// One transform row: the graph `before` builds, the expected status,
// `changed` and graph (null: unchanged).
struct transform_row {
    const char* name;
    graph_builder before;
    graph_builder after;
    int status;
    bool changed;
};
inline void PrintTo(const transform_row& row, std::ostream* os) { *os << row.name; }

// A transform_row for a transform run at optimisation level `level`.
struct level_row {
    const char* name;
    unsigned level;
    graph_builder before;
    graph_builder after;
    int status;
    bool changed;
};
inline void PrintTo(const level_row& row, std::ostream* os) { *os << row.name; }

// Runs the transform on the graph `build` makes and returns the log lines
// containing `needle` (at info level); status and `changed` as given.
inline std::vector<std::string> logged_lines(zun_nn_graph_transform_base& transform, const graph_builder& build,
                                             const std::string& needle, int status, bool changed) {
    zun_test_graph g = build();
    EXPECT_TRUE(g);
    if (!g) {
        return {};
    }
    bool was_changed = !changed;
    zun_test_log_capture capture;
    EXPECT_EQ(zun_test_run_transform(transform, *g.graph, was_changed), status);
    EXPECT_EQ(was_changed, changed);
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
    return zun_test_lines_with(capture.take(), needle);
}

}  // namespace zun_test_reduction

#endif
