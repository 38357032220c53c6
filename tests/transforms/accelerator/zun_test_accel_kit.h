#ifndef ZUN_TEST_ACCEL_KIT_H
#define ZUN_TEST_ACCEL_KIT_H

// Small pieces the accelerator transform tests share: the options compiler
// set up from a list, accelerator annotations and implementation numbers by
// node name, the variable nodes of a graph, constant contents of any element
// width, output tensors by node name, quantization records with every field
// given, and running a transform with its log captured.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/zun_nn_target_info_ixo.h"
#include "tests/common/zun_test_graph_kit.h"
#include "tests/common/zun_test_helper_nodes.h"
#include "tests/common/zun_test_options_compiler.h"
#include "tests/common/zun_test_tensors.h"
#include "transforms/generic/zun_nn_graph_transform_base.h"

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


// The graph marked fixed-point (kit graphs start undetermined), for the
// transforms that only touch fixed-point graphs.
inline zun_test_graph fixed_point(zun_test_graph g) {
    if (g) {
        g.graph->graph_type() = 0;
    }
    return g;
}

// Output 0 of the named node, or null.
inline zun_nn_tensor* out0(const zun_test_graph& g, const std::string& name) {
    zun_nn_node* node = g[name];
    return node != nullptr ? node->get_tensor(ZUN_NN_PORT_OUTPUT, 0) : nullptr;
}

// Gives output 0 of the named node zero-filled storage of its shape and
// writes `values` into it, raw, in storage order (T's width must be the
// element width). False when anything is missing or does not fit.
template <typename T>
bool fill(const zun_test_graph& g, const std::string& name, const std::vector<T>& values) {
    zun_nn_tensor* tensor = out0(g, name);
    return tensor != nullptr && tensor->alloc_storage() == ZUN_NN_SUCCESS && zun_test::write_raw(*tensor, values);
}

// The stored elements of output 0 of the named node, raw.
template <typename T>
std::vector<T> stored(const zun_test_graph& g, const std::string& name) {
    const zun_nn_tensor* tensor = out0(g, name);
    return tensor != nullptr ? zun_test::read_raw<T>(*tensor) : std::vector<T>{};
}

// The integer the chain stores for `real`, worked from the records: output
// 0 of each named node still in the graph quantizes the real value the one
// before it holds (nodes a rewrite removed are passed over). 0 when none is
// left.
inline int stored_through(const zun_test_graph& g, float real, const std::vector<std::string>& names) {
    float value = real;
    int q = 0;
    for (const std::string& name : names) {
        if (g.graph->get_node_by_name(name) == nullptr) {
            continue;
        }
        const zun_nn_quant& quant = out0(g, name)->quantization();
        quant.quantize(value, q);
        value = (static_cast<float>(q) + static_cast<float>(quant.encoding.offset)) * quant.encoding.scale;
    }
    return q;
}

// A per-tensor record with exactly these fields (nothing recomputed), so
// ranges and scales are the values written here.
inline zun_nn_quant record(zun_nn_quant_type type, float scale, int offset, float fmin, float fmax,
                           bool is_signed = true) {
    return zun_nn_quant(type, fmin, fmax, is_signed, offset, scale, false);
}

// A signed, not symmetric record from scale and offset.
inline zun_nn_quant scaled(zun_nn_quant_type type, float scale, int offset, bool is_signed = true) {
    return zun_nn_quant(type, scale, offset, is_signed, false);
}

// Runs the transform as a stage does; `log` gets what it printed at warning
// level and above.
inline int run(zun_nn_graph_transform_base& transform, zun_test_graph& g, bool& changed, std::string* log = nullptr) {
    int status = ZUN_NN_SUCCESS;
    const std::string text =
        zun_test::log_at(2, [&] { status = zun_test_run_transform(transform, *g.graph, changed); });
    if (log != nullptr) {
        *log = text;
    }
    return status;
}

// Runs the transform as a stage does and checks that it succeeded without
// setting `changed` and left the graph as it was.
inline ::testing::AssertionResult leaves_alone(zun_nn_graph_transform_base& transform, zun_test_graph& g) {
    const std::string before = zun_test_snapshot(*g.graph);
    bool changed = false;
    const int status = run(transform, g, changed);
    if (status != ZUN_NN_SUCCESS) {
        return ::testing::AssertionFailure() << "status " << status;
    }
    if (changed) {
        return ::testing::AssertionFailure() << "changed was set";
    }
    return zun_test_unchanged(*g.graph, before);
}

// in -> r RELU -> out (FLOAT32 {1, 4}): nothing for these transforms to do.
inline zun_test_graph relu_line() {
    return zun_test_kit_build({{"in", 0, INPUT_NODE}, {"r", 1, OP_NODE, RELU}, {"out", 2, OUTPUT_NODE}},
                              {{"in", "r", "out"}});
}

}  // namespace zun_test_accel

#endif
