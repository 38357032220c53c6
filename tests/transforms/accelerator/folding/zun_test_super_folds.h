#ifndef ZUN_TEST_SUPER_FOLDS_H
#define ZUN_TEST_SUPER_FOLDS_H

// Graphs of the super-op fold tests: the fused operator "sn" of
// zun_test_super_graph (in -> sn -> out, weight "w") with the node to fold
// spliced in behind it, constants on further inputs, options through a
// test compiler, and the checks the fold tests share.
//
//   in {1, 4, 4, 4} -> sn -> f -> out

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_graph_pattern.h"
#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/zun_nn_target_info_ixo.h"
#include "tests/common/zun_test_graph_kit.h"
#include "tests/common/zun_test_helper_nodes.h"
#include "tests/common/zun_test_options_compiler.h"
#include "tests/transforms/accelerator/zun_test_super_graphs.h"

// Splices a new op node `name` (id, op, output desc) between "sn" and "out";
// null when anything cannot be made.
inline zun_nn_node* zun_test_follow_sn(zun_test_graph& g, const std::string& name, int32_t id, zun_nn_op_type op,
                                       const zun_test_tensor_desc& desc) {
    zun_nn_node* node = zun_test_add_op(g, name, id, op, desc);
    if (node == nullptr || g.graph->remove_edge(*g["sn"], 0, *g["out"], 0) != 0 ||
        zun_test_connect(g, "sn", 0, name, 0) != 0 || zun_test_connect(g, name, 0, "out", 0) != 0) {
        return nullptr;
    }
    return node;
}

// A constant `name` holding `values` ({n} unless a shape is given), joined to
// input `input` of node `to`; null on failure.
template <typename T>
zun_nn_node* zun_test_feed_constant(zun_test_graph& g, const std::string& name, int32_t id, const std::string& to,
                                    int input, zun_test_tensor_desc desc, const std::vector<T>& values) {
    if (desc.shape.empty()) {
        desc.shape = {static_cast<int32_t>(values.size())};
    }
    zun_nn_node* node = zun_test_add_constant(g, name, id, desc, values);
    if (node == nullptr || zun_test_connect(g, name, 0, to, input) != 0) {
        return nullptr;
    }
    return node;
}

// The output-0 tensor of a node of the graph.
inline zun_nn_tensor* zun_test_out(const zun_test_graph& g, const std::string& name) {
    zun_nn_node* node = g[name];
    return node != nullptr ? node->get_tensor(ZUN_NN_PORT_OUTPUT, 0) : nullptr;
}

// The node feeding the post-process port of "sn", or null.
inline zun_nn_node* zun_test_pp_producer(const zun_test_graph& g) {
    const zun_nn_port* port = zun_nn_helper::get_pp_port(*g["sn"]);
    const zun_nn_port* pair = port != nullptr && port->pair_count() == 1 ? port->pair_port(0) : nullptr;
    return pair != nullptr ? pair->owner() : nullptr;
}

// The implementation number the offload test reads (fused convolutions: 5
// to 7 run on the accelerator).
inline void zun_test_set_implementation(const zun_test_graph& g, const std::string& name, uint32_t implementation) {
    auto* info = dynamic_cast<zun_nn_target_info_ixo*>(g[name]->target_info());
    ASSERT_NE(info, nullptr) << name;
    info->set_implementation(implementation);
}

// A test compiler answering the vorn version option.
inline void zun_test_set_version(zun_test_options_compiler& compiler, uint32_t version) {
    compiler.set_internal_value(IXO_CONFIG_VORN_VERSION, version);
}

// The op types of a pattern node's alternatives, in stored order; every
// alternative must be an op node.
inline std::vector<zun_nn_op_type> zun_test_alternatives(const zun_nn_graph_pattern& pattern) {
    std::vector<zun_nn_op_type> ops;
    for (const zun_nn_graph_pattern::alternative& alternative : pattern.alternatives) {
        EXPECT_EQ(alternative.first, OP_NODE);
        ops.push_back(static_cast<zun_nn_op_type>(alternative.second));
    }
    return ops;
}

// Checks a two-level pattern: its root alternatives and those of the only
// child, on input 0.
inline void zun_test_expect_pattern(const zun_nn_graph_pattern& pattern, const std::vector<zun_nn_op_type>& roots,
                                    const std::vector<zun_nn_op_type>& children) {
    EXPECT_EQ(zun_test_alternatives(pattern), roots);
    ASSERT_EQ(pattern.inputs.size(), 1u);
    EXPECT_EQ(zun_test_alternatives(pattern.inputs[0]), children);
    EXPECT_TRUE(pattern.inputs[0].inputs.empty());
}

// Runs `transform` once as a stage does and checks that it answers 0,
// leaves `changed` clear and the graph as it was.
inline void zun_test_expect_no_change(zun_nn_graph_transform_base& transform, zun_nn_graph_base& graph) {
    const std::string before = zun_test_snapshot(graph);
    bool changed = false;
    EXPECT_EQ(zun_test_run_transform(transform, graph, changed), 0);
    EXPECT_FALSE(changed);
    EXPECT_TRUE(zun_test_unchanged(graph, before));
}

// A fixture around one fold transform T and its graph g_: run() keeps a
// snapshot of the graph from before the run and what the run logs at info
// level and above.
template <class T>
class zun_test_fold_fixture : public ::testing::Test {
protected:
    int run() {
        before_ = zun_test_snapshot(*g_.graph);
        int status = 0;
        log_ = zun_test::log_at(3, [&] { status = zun_test_run_transform(transform_, *g_.graph, changed_); });
        return status;
    }
    void expect_untouched() {
        EXPECT_FALSE(changed_);
        EXPECT_TRUE(zun_test_unchanged(*g_.graph, before_));
    }

    T transform_{*zun_nn_factory::get()};
    zun_test_graph g_;
    std::string before_;
    std::string log_;
    bool changed_ = false;
};

#endif
