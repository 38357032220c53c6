#ifndef ZUN_TEST_ACCEL_KIT_H
#define ZUN_TEST_ACCEL_KIT_H

// Small pieces the implementation, buffer, zero-constant and weight tests
// share: the options compiler set up from a list, the accelerator annotation
// of a named node, and the variable nodes of a graph.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/zun_nn_target_info_ixo.h"
#include "tests/common/zun_test_graph_kit.h"
#include "tests/common/zun_test_options_compiler.h"

namespace zun_test_accel {

// Sets each (option, value) on the compiler.
inline void set_options(zun_test_options_compiler& compiler,
                        const std::vector<std::pair<uint32_t, uint32_t>>& options) {
    for (const auto& option : options) {
        EXPECT_EQ(compiler.set_internal_value(option.first, option.second), 0);
    }
}

// The named node's accelerator annotation; null (a failed test) without one.
inline zun_nn_target_info_ixo* info(const zun_test_graph& g, const std::string& name) {
    zun_nn_node* node = g[name];
    auto* found = node != nullptr ? dynamic_cast<zun_nn_target_info_ixo*>(node->target_info()) : nullptr;
    EXPECT_NE(found, nullptr) << name << " has no accelerator annotation";
    return found;
}

// The named node's implementation number; 0 without annotation.
inline uint32_t impl(const zun_test_graph& g, const std::string& name) {
    const zun_nn_target_info_ixo* found = info(g, name);
    return found != nullptr ? found->get_implementation() : 0;
}

inline void set_impl(const zun_test_graph& g, const std::string& name, uint32_t number) {
    if (zun_nn_target_info_ixo* found = info(g, name)) {
        found->set_implementation(number);
    }
}

// The names of the graph's variable nodes, in list order.
inline std::vector<std::string> variable_names(const zun_nn_graph_base& graph) {
    zun_nn_node_list variables;
    graph.get_variable_nodes(variables);
    return zun_test_names(variables);
}

}  // namespace zun_test_accel

#endif
