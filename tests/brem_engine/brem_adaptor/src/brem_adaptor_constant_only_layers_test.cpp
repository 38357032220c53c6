// An operation reading only an INT8 constant in a fixed-point network: it has
// to be folded at compile time, as no layer would compute it. Where its fold
// does not take INT8 data the refusal names the host's node; where the fold
// works and its result goes straight to a graph output, the refusal says that
// output holds a constant no layer writes.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_networks.h"

namespace {

using brem_test::dims_t;
using brem_test::host_op;
using brem_test::host_tensor;
using brem_test::int_property;
using brem_test::networks::kOk;
using brem_test::networks::refusal_test;

constexpr int32_t kInt8 = BREM_ADAPTOR_DATATYPE_INT_8;

const dims_t kData{1, 4, 4, 8};

// INT8 on a step of 0.05 at zero.
host_tensor data(uint32_t id, const std::string& name, const dims_t& dims) {
    host_tensor t(id, name, kInt8, dims);
    t.per_tensor(0.05f, 0, 8);
    return t;
}

// The same holding 0, 1, ..., 6, 0, 1, ... (0.0 to 0.3).
host_tensor constant(uint32_t id, const std::string& name, const dims_t& dims) {
    host_tensor t = data(id, name, dims);
    size_t n = 1;
    for (int32_t d : dims) {
        n *= static_cast<size_t>(d);
    }
    std::vector<int8_t> values(n);
    for (size_t i = 0; i < n; ++i) {
        values[i] = static_cast<int8_t>(i % 7);
    }
    t.constant(values);
    return t;
}

struct op_case {
    const char* name;
    BremAdaptor_OpType_t code;
    dims_t out;
    bool window;       // a 1 x 1 window at stride 1
    const char* node;  // the node the refusal line names
    const char* rule;  // what it says after "refused: "
};

void PrintTo(const op_case& c, std::ostream* os) { *os << c.name; }

const char* const kConstantOutput =
    "the graph output y holds a constant after folding: no layer computes it, so the model has no tensor to "
    "mark as its output";

class ConstantOnlyLayerTest : public refusal_test, public ::testing::WithParamInterface<op_case> {};

// x -> relu -> r -> output, and c (constant) -> op_1 -> y -> output.
TEST_P(ConstantOnlyLayerTest, RefusalSaysWhy) {
    const op_case& c = GetParam();
    host_tensor x = data(1, "x", kData);
    host_tensor r = data(2, "r", kData);
    host_tensor k = constant(3, "c", kData);
    host_tensor y = data(4, "y", c.out);
    host_op op = brem_test::unary(c.code, "op_1", k, y);
    if (c.window) {
        op.property(int_property(0, {1, 1})).property(int_property(1, {1, 1}));
    }
    const std::vector<host_op> ops{brem_test::graph_input(x), brem_test::unary(BREM_ADAPTOR_OP_RELU, "relu", x, r),
                                   op, brem_test::graph_output(r), brem_test::graph_output(y)};
    EXPECT_NE(compile(ops, {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4}}), kOk);
    const std::vector<std::string> lines = zun_test_lines_with(mLog, ") refused: ");
    ASSERT_EQ(lines.size(), 1u) << mLog;
    EXPECT_NE(lines[0].find(std::string(c.node) + " refused: " + c.rule), std::string::npos) << lines[0];
}

std::string not_folded(const std::string& op) {
    return "its input c is a constant, and a " + op + " of INT8 constants is not folded";
}

const std::string kRelu = not_folded("RELU");
const std::string kSigmoid = not_folded("SIGMOID");
const std::string kSoftmax = not_folded("SOFTMAX");
const std::string kClip = not_folded("CLIP");
const std::string kTanh = not_folded("TANH");
const std::string kExp = not_folded("EXP");
const std::string kResize = not_folded("RESIZE_BILINEAR");

INSTANTIATE_TEST_SUITE_P(
    Ops, ConstantOnlyLayerTest,
    ::testing::Values(
        op_case{"relu", BREM_ADAPTOR_OP_RELU, kData, false, "node op_1 (RELU)", kRelu.c_str()},
        op_case{"sigmoid", BREM_ADAPTOR_OP_SIGMOID, kData, false, "node op_1 (SIGMOID)", kSigmoid.c_str()},
        op_case{"softmax", BREM_ADAPTOR_OP_SOFTMAX, kData, false, "node op_1 (SOFTMAX)", kSoftmax.c_str()},
        op_case{"clip", BREM_ADAPTOR_OP_CLIP, kData, false, "node op_1 (CLIP)", kClip.c_str()},
        op_case{"tanh", BREM_ADAPTOR_OP_TANH, kData, false, "node op_1 (TANH)", kTanh.c_str()},
        op_case{"exp", BREM_ADAPTOR_OP_EXP, kData, false, "node op_1 (EXP)", kExp.c_str()},
        // Twice H and W.
        op_case{"resize_bilinear", BREM_ADAPTOR_OP_RESIZE_BILINEAR, {1, 8, 8, 8}, false,
                "node op_1 (RESIZE_BILINEAR)", kResize.c_str()},
        // A 1 x 1 window at stride 1 keeps the shape.
        op_case{"max_pool", BREM_ADAPTOR_OP_MAX_POOL, kData, true, "node out_op (OUTPUT)", kConstantOutput},
        op_case{"avg_pool", BREM_ADAPTOR_OP_AVG_POOL, kData, true, "node out_op (OUTPUT)", kConstantOutput},
        // No permutation: the dimensions reversed.
        op_case{"transpose", BREM_ADAPTOR_OP_TRANSPOSE, {8, 4, 4, 1}, false, "node out_op (OUTPUT)", kConstantOutput}),
    [](const ::testing::TestParamInfo<op_case>& info) { return std::string(info.param.name); });

}  // namespace
