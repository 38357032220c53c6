#ifndef ZUN_TEST_ACCEL_KIT_H
#define ZUN_TEST_ACCEL_KIT_H

// Small pieces the accelerator transform tests share: constant contents of
// any element width, output tensors by node name, quantization records with
// every field given, and running a transform with its log captured.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tests/common/zun_test_graph_kit.h"
#include "tests/common/zun_test_helper_nodes.h"
#include "tests/common/zun_test_tensors.h"
#include "transforms/generic/zun_nn_graph_transform_base.h"

namespace zun_test_accel {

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
