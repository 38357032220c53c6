#ifndef ZUN_TEST_APPLY_QUANT_H
#define ZUN_TEST_APPLY_QUANT_H

// Fixture and graphs of the apply-encodings stage tests: a compiler with a
// fixed-point model type, a scratch directory for encodings files, log
// capture, and small graphs of real nodes whose tensors are given their type,
// shape, record and (for constants) data here.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/common/zun_test_graphs.h"
#include "tests/common/zun_test_tensors.h"
#include "compiler/stages/zun_nn_compiler_apply_quant.h"
#include "compiler/zun_nn_compiler_ixo.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tests/compiler/zun_test_compiler_fakes.h"

namespace zun_test_apply_quant {

using table = zun_nn_compiler_apply_quant::quant_table;

// Signed, offset 0, not symmetric: the records the rules build.
inline zun_nn_quant record(zun_nn_quant_type type, float scale) { return zun_nn_quant(type, scale, 0, true, false); }
inline zun_nn_quant tf8(float scale) { return record(ZUN_NN_QUANT_TF8, scale); }
inline zun_nn_quant tf16(float scale) { return record(ZUN_NN_QUANT_TF16, scale); }
inline zun_nn_quant tf32(float scale) { return record(ZUN_NN_QUANT_TF32, scale); }

// 2^-20, the fixed accumulator scale.
constexpr float kAccumScale = 9.5367431640625e-07f;

// Gives the tensor type, a valid shape with its default layout and a record;
// with values, owned data holding them (T must be the type's element width).
template <typename T = float>
zun_nn_tensor& set_tensor(zun_nn_tensor& t, zun_nn_data_type type, const zun_nn_tensor_shape& shape,
                          const zun_nn_quant& quant = zun_nn_quant(), const std::vector<T>& values = {}) {
    t.set_data_type(type);
    t.shape() = shape;
    t.valid_shape() = true;
    t.storage().layout.set_default(static_cast<int>(shape.size()));
    t.quantization() = quant;
    if (!values.empty()) {
        EXPECT_EQ(t.alloc_storage(), ZUN_NN_SUCCESS);
        EXPECT_TRUE(zun_test::write_raw(t, values));
    }
    return t;
}

// The tensor on output i of the named node.
inline zun_nn_tensor& output(const zun_test_graph& g, const char* node, int i = 0) {
    return *g[node]->get_tensor(ZUN_NN_PORT_OUTPUT, i);
}

// in(0) -> conv(3) input 0, constant w(1) -> conv input 1, constant b(2) ->
// conv input 2 (left out without bias); conv -> out(4).
//   in: INT8 [1, 2, 4, 4], TF8 scale 0.5 (not constant)
//   w: INT8 [2, 2, 1, 1] holding 4, 8, -4, 0, TF8 scale 0.25
//   b: FLOAT32 [2] holding 1.0, -0.5, no quantization
//   conv output: FLOAT32 [1, 2, 4, 4], no quantization
inline zun_test_graph conv_graph(zun_nn_op_type op = CONV2D, bool with_bias = true) {
    std::vector<zun_test_node_desc> nodes = {
        {"in", 0, INPUT_NODE}, {"w", 1, CONSTANT_NODE}, {"conv", 3, OP_NODE, -1, op}, {"out", 4, OUTPUT_NODE}};
    std::vector<zun_test_edge_desc> edges = {{"in", 0, "conv", 0}, {"w", 0, "conv", 1}, {"conv", 0, "out", 0}};
    if (with_bias) {
        nodes.push_back({"b", 2, CONSTANT_NODE});
        edges.push_back({"b", 0, "conv", 2});
    }
    zun_test_graph g = zun_test_build("conv_graph", nodes, edges);
    if (!g) {
        return g;
    }
    set_tensor(output(g, "in"), ZUN_NN_INT8, {1, 2, 4, 4}, tf8(0.5f));
    set_tensor<int8_t>(output(g, "w"), ZUN_NN_INT8, {2, 2, 1, 1}, tf8(0.25f), {4, 8, -4, 0});
    if (with_bias) {
        set_tensor<float>(output(g, "b"), ZUN_NN_FLOAT32, {2}, zun_nn_quant(), {1.0f, -0.5f});
    }
    set_tensor(output(g, "conv"), ZUN_NN_FLOAT32, {1, 2, 4, 4});
    return g;
}

// in1 -> c1, in2 -> c2 (CONV2D); both read weight w (INT8, TF8 0.25) and
// bias b (FLOAT32 {1, -0.5}, unquantized).
inline zun_test_graph two_convs_one_bias(const zun_nn_quant& in1, const zun_nn_quant& in2) {
    zun_test_graph g = zun_test_build(
        "shared_bias",
        {{"in1", 0, INPUT_NODE},
         {"in2", 1, INPUT_NODE},
         {"w", 2, CONSTANT_NODE},
         {"b", 3, CONSTANT_NODE},
         {"c1", 4, OP_NODE, -1, CONV2D},
         {"c2", 5, OP_NODE, -1, CONV2D},
         {"o1", 6, OUTPUT_NODE},
         {"o2", 7, OUTPUT_NODE}},
        {{"in1", 0, "c1", 0},
         {"in2", 0, "c2", 0},
         {"w", 0, "c1", 1},
         {"w", 0, "c2", 1},
         {"b", 0, "c1", 2},
         {"b", 0, "c2", 2},
         {"c1", 0, "o1", 0},
         {"c2", 0, "o2", 0}});
    if (!g) {
        return g;
    }
    set_tensor(output(g, "in1"), ZUN_NN_INT8, {1, 2, 4, 4}, in1);
    set_tensor(output(g, "in2"), ZUN_NN_INT8, {1, 2, 4, 4}, in2);
    set_tensor<int8_t>(output(g, "w"), ZUN_NN_INT8, {2, 2, 1, 1}, tf8(0.25f), {4, 8, -4, 0});
    set_tensor<float>(output(g, "b"), ZUN_NN_FLOAT32, {2}, zun_nn_quant(), {1.0f, -0.5f});
    set_tensor(output(g, "c1"), ZUN_NN_FLOAT32, {1, 2, 4, 4});
    set_tensor(output(g, "c2"), ZUN_NN_FLOAT32, {1, 2, 4, 4});
    return g;
}

// A compiler set to a fixed-point model, a scratch directory, and helpers
// that run a stage call with its log captured.
class ApplyQuantTest : public ::testing::Test {
protected:
    ApplyQuantTest() { compiler_.set_property(IXO_TARGET_MODEL_TYPE, 1); }

    void SetUp() override { ASSERT_TRUE(dir_.ok()); }

    // A stage on the test's compiler; `path` is the encodings file.
    std::unique_ptr<zun_nn_compiler_apply_quant> stage(const std::string& path = "") {
        return std::make_unique<zun_nn_compiler_apply_quant>(compiler_, path);
    }
    // Writes an encodings file into the scratch directory; its path.
    std::string encodings(const std::string& text) { return dir_.write_file("enc.json", text); }

    // Runs `body` (which returns a status) and keeps what it logged.
    template <typename F>
    int logged(F body) {
        zun_test_log_capture capture;
        const int status = body();
        log_ = capture.take();
        return status;
    }
    int compile(zun_nn_compiler_apply_quant& s, const zun_test_graph& g) {
        return logged([&] { return s.compile(*g.graph); });
    }

    std::vector<std::string> errors() const { return zun_test_lines_with(log_, "ERROR: "); }
    std::vector<std::string> warnings() const { return zun_test_lines_with(log_, "WARNING: "); }
    bool logged_line(const std::string& line) const {
        for (const std::string& l : zun_test_lines_with(log_, line)) {
            if (l == line) {
                return true;
            }
        }
        return false;
    }

    zun_test_scoped_dir dir_;
    zun_nn_compiler_ixo compiler_;
    std::string log_;
};

}  // namespace zun_test_apply_quant

#endif
