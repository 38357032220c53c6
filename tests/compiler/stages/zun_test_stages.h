#ifndef ZUN_TEST_STAGES_H
#define ZUN_TEST_STAGES_H

// Helpers of the analysis and lowering stage tests: the accelerator
// annotation of kit-graph nodes, default shape annotations on their ports (as
// shape inference leaves them), and the execution order installed by the real
// execution-order stage.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "compiler/stages/zun_nn_compiler_sort.h"
#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/zun_nn_graph_traverser_base.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_shape_annotation.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/zun_nn_target_info_ixo.h"
#include "tests/common/zun_test_annotations.h"
#include "tests/common/zun_test_graph_kit.h"
#include "tests/compiler/zun_test_compiler_fakes.h"

namespace zun_test_stages {

// The named node's accelerator annotation (a failed test and a throwaway one
// when it has none).
inline zun_nn_target_info_ixo& info(const zun_test_graph& g, const std::string& name) {
    static zun_nn_target_info_ixo missing;
    zun_nn_node* node = g[name];
    auto* found = node != nullptr ? dynamic_cast<zun_nn_target_info_ixo*>(node->target_info()) : nullptr;
    if (found == nullptr) {
        ADD_FAILURE() << name << " has no accelerator annotation";
        missing = zun_nn_target_info_ixo();
        return missing;
    }
    return *found;
}

inline uint32_t impl(const zun_test_graph& g, const std::string& name) { return info(g, name).get_implementation(); }

inline void set_impl(const zun_test_graph& g, const std::string& name, uint32_t number) {
    info(g, name).set_implementation(number);
}

inline void set_inplace(const zun_test_graph& g, const std::string& name) { info(g, name).inplace() = true; }

// One op node of a chain: its operator, implementation number, in-place
// mark and output shape.
struct chain_node {
    const char* name;
    zun_nn_op_type op;
    uint32_t impl;
    bool inplace = false;
    zun_nn_tensor_shape shape = {1, 32};
};

// in(0) -> the nodes in order (ids 1, 2, ...) -> out(99), INT8 tensors.
inline zun_test_graph chain_graph(const std::vector<chain_node>& nodes) {
    std::vector<zun_test_kit_node> kit{{"in", 0, INPUT_NODE, NOP, {{1, 32}, ZUN_NN_INT8}}};
    std::vector<std::string> path{"in"};
    int32_t id = 1;
    for (const chain_node& n : nodes) {
        kit.push_back({n.name, id++, OP_NODE, n.op, {n.shape, ZUN_NN_INT8}});
        path.push_back(n.name);
    }
    kit.push_back({"out", 99, OUTPUT_NODE});
    path.push_back("out");
    zun_test_graph g = zun_test_kit_build(kit, {path}, {}, "chain");
    if (!g) {
        return g;
    }
    for (const chain_node& n : nodes) {
        set_impl(g, n.name, n.impl);
        if (n.inplace) {
            set_inplace(g, n.name);
        }
    }
    return g;
}

// The default annotation of its rank on every port of the node that holds a
// tensor.
inline void annotate(zun_nn_node& node) { zun_test_annotate_ports(node); }

// The names of the compiler's execution order; empty without one.
inline std::vector<std::string> order_names(zun_nn_compiler_internal& compiler) {
    std::vector<std::string> names;
    zun_nn_graph_traverser_base* order = compiler.get_graph_traverser();
    for (int i = 0; order != nullptr && i < order->count(); ++i) {
        names.push_back((*order)[i]->name());
    }
    return names;
}

// Installs the execution order as the pipeline does: the execution-order
// stage with the compiler's traverser property. Its status.
inline int plan_order(zun_test_compiler& compiler, zun_nn_graph_base& graph) {
    zun_nn_compiler_sort sort(compiler);
    return sort.compile(graph);
}

}  // namespace zun_test_stages

#endif
