// An INT8 activation handed over without quantization into a network that
// holds fixed-point data: whichever operation reads it (element-wise,
// activation, pool, resize), the refusal names the host's node, its op and
// the tensor to hand over quantized, whatever node the compile made of it.

#include <gtest/gtest.h>

#include <functional>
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

const dims_t kData{1, 4, 4, 2};
const dims_t kUpsampled{1, 8, 8, 2};

// INT8, quantized at 0.05 / 0 unless `unquantized`.
host_tensor activation(uint32_t id, const std::string& name, const dims_t& dims, bool unquantized = false) {
    host_tensor t(id, name, kInt8, dims);
    if (!unquantized) {
        t.per_tensor(0.05f, 0, 8);
    }
    return t;
}

using properties = std::function<void(host_op&)>;

void none(host_op&) {}
// 2 x 2 window, stride 1, padded by one after H and W: output H and W as the input's.
void pool(host_op& op) {
    op.property(int_property(0, {2, 2})).property(int_property(1, {1, 1})).property(int_property(2, {0, 1, 0, 1}));
}
void clip(host_op& op) {
    op.property(brem_test::float_property(0, {0.0f})).property(brem_test::float_property(1, {6.0f}));
}
void last_axis(host_op& op) { op.property(int_property(0, {3})); }
// Bilinear (interpolation mode 1), PyTorch half-pixel coordinates.
void bilinear(host_op& op) { op.property(int_property(1, {1})).property(int_property(2, {1})).property(int_property(3, {0})); }
void half_pixel(host_op& op) {
    op.property({0, brem_test::property_value(BREM_ADAPTOR_DATATYPE_BOOL_8, {0})});
    op.property({1, brem_test::property_value(BREM_ADAPTOR_DATATYPE_BOOL_8, {1})});
}

enum class operands { one, two, slope };

struct op_case {
    const char* name;
    BremAdaptor_OpType_t code;
    operands reads;
    properties props;
    dims_t out;
    const char* op;         // the op the refusal line names
    const char* unquantized;  // "a", or "b" for the second operand
};

void PrintTo(const op_case& c, std::ostream* os) { *os << c.name; }

// a [1, 4, 4, 2] (and b, or a constant slope [2]) -> op_1 -> y, with `a` or
// `b` unquantized and everything else quantized.
std::vector<host_op> unquantized_into(const op_case& c) {
    const std::string off = c.unquantized;
    host_op op(c.code, "op_1");
    std::vector<host_op> ops;
    host_tensor a = activation(1, "a", kData, off == "a");
    ops.push_back(brem_test::graph_input(a));
    op.input(a);
    if (c.reads == operands::two) {
        host_tensor b = activation(2, "b", kData, off == "b");
        ops.push_back(brem_test::graph_input(b));
        op.input(b);
    } else if (c.reads == operands::slope) {
        host_tensor slope = activation(2, "slope", {2});
        slope.constant(std::vector<int8_t>{2, 3});
        op.input(slope);
    }
    c.props(op);
    host_tensor y = activation(3, "y", c.out);
    op.output(y);
    ops.push_back(op);
    ops.push_back(brem_test::graph_output(y));
    return ops;
}

std::string rule_for(const std::string& tensor) {
    return "input " + tensor + " is INT8 without quantization in a network holding fixed-point data, which compiles "
           "as fixed point throughout: hand " + tensor + " over quantized";
}

class UnquantizedActivationTest : public refusal_test, public ::testing::WithParamInterface<op_case> {};

TEST_P(UnquantizedActivationTest, RefusalNamesTheHostNode) {
    const op_case& c = GetParam();
    EXPECT_NE(compile(unquantized_into(c), {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4}}), kOk);
    const std::vector<std::string> lines = zun_test_lines_with(mLog, ") refused: ");
    ASSERT_EQ(lines.size(), 1u) << mLog;
    EXPECT_NE(lines[0].find("node op_1 (" + std::string(c.op) + ") refused: " + rule_for(c.unquantized)),
              std::string::npos)
        << lines[0];
}

INSTANTIATE_TEST_SUITE_P(
    Ops, UnquantizedActivationTest,
    ::testing::Values(
        op_case{"add_first", BREM_ADAPTOR_OP_ADD, operands::two, none, kData, "ELEMENTWISE_ADD", "a"},
        op_case{"add_second", BREM_ADAPTOR_OP_ADD, operands::two, none, kData, "ELEMENTWISE_ADD", "b"},
        op_case{"subtract", BREM_ADAPTOR_OP_SUBTRACT, operands::two, none, kData, "ELEMENTWISE_SUB", "a"},
        op_case{"divide", BREM_ADAPTOR_OP_DIVIDE, operands::two, none, kData, "ELEMENTWISE_DIV", "b"},
        op_case{"multiply_first", BREM_ADAPTOR_OP_MULTIPLY, operands::two, none, kData, "ELEMENTWISE_MUL", "a"},
        op_case{"multiply_second", BREM_ADAPTOR_OP_MULTIPLY, operands::two, none, kData, "ELEMENTWISE_MUL", "b"},
        op_case{"maximum", BREM_ADAPTOR_OP_MAXIMUM, operands::two, none, kData, "MAX", "b"},
        op_case{"minimum", BREM_ADAPTOR_OP_MINIMUM, operands::two, none, kData, "MIN", "a"},
        op_case{"concat", BREM_ADAPTOR_OP_CONCAT, operands::two, [](host_op& op) { op.property(int_property(0, {1})); },
                {1, 8, 4, 2}, "CONCAT", "b"},
        op_case{"prelu", BREM_ADAPTOR_OP_PRELU, operands::slope, none, kData, "PRELU", "a"},
        op_case{"relu", BREM_ADAPTOR_OP_RELU, operands::one, none, kData, "RELU", "a"},
        op_case{"clip", BREM_ADAPTOR_OP_CLIP, operands::one, clip, kData, "CLIP", "a"},
        op_case{"sigmoid", BREM_ADAPTOR_OP_SIGMOID, operands::one, none, kData, "SIGMOID", "a"},
        op_case{"tanh", BREM_ADAPTOR_OP_TANH, operands::one, none, kData, "TANH", "a"},
        op_case{"gelu", BREM_ADAPTOR_OP_GELU, operands::one, none, kData, "GELU", "a"},
        op_case{"hard_swish", BREM_ADAPTOR_OP_HARD_SWISH, operands::one, none, kData, "HSWISH", "a"},
        op_case{"exp", BREM_ADAPTOR_OP_EXP, operands::one, none, kData, "EXP", "a"},
        op_case{"log", BREM_ADAPTOR_OP_LOG, operands::one, none, kData, "LOG", "a"},
        op_case{"sqrt", BREM_ADAPTOR_OP_SQRT, operands::one, none, kData, "SQRT", "a"},
        op_case{"softmax", BREM_ADAPTOR_OP_SOFTMAX, operands::one, last_axis, kData, "SOFTMAX", "a"},
        op_case{"log_softmax", BREM_ADAPTOR_OP_LOG_SOFTMAX, operands::one, last_axis, kData, "LOGSOFTMAX", "a"},
        op_case{"avg_pool", BREM_ADAPTOR_OP_AVG_POOL, operands::one, pool, kData, "AVGPOOL", "a"},
        op_case{"max_pool", BREM_ADAPTOR_OP_MAX_POOL, operands::one, pool, kData, "MAXPOOL", "a"},
        op_case{"resize", BREM_ADAPTOR_OP_RESIZE, operands::one, bilinear, kUpsampled, "RESIZE_BILINEAR", "a"},
        op_case{"resize_bilinear", BREM_ADAPTOR_OP_RESIZE_BILINEAR, operands::one, half_pixel, kUpsampled,
                "RESIZE_BILINEAR", "a"},
        op_case{"resize_third_form", BREM_ADAPTOR_OP_RESIZE_3, operands::one, none, kUpsampled, "RESIZE_BILINEAR",
                "a"}),
    [](const ::testing::TestParamInfo<op_case>& info) { return std::string(info.param.name); });

// x [1, 4, 4, 2] (unquantized) -> bilinear resize_1 -> r [1, 8, 8, 2];
// max_1(r, b) -> y, b a quantized graph input. The maximum puts a requantize
// in front of its operand, which once stopped the compile without naming
// any host node.
std::vector<host_op> maximum_after_resize() {
    host_tensor x = activation(1, "x", kData, true);
    host_tensor r = activation(2, "r", kUpsampled);
    host_tensor b = activation(3, "b", kUpsampled);
    host_tensor y = activation(4, "y", kUpsampled);
    host_op resize = brem_test::unary(BREM_ADAPTOR_OP_RESIZE, "resize_1", x, r);
    bilinear(resize);
    host_op maximum(BREM_ADAPTOR_OP_MAXIMUM, "max_1");
    maximum.input(r).input(b).output(y);
    return {brem_test::graph_input(x), brem_test::graph_input(b), resize, maximum, brem_test::graph_output(y)};
}

class MaximumAfterResizeTest : public refusal_test, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(MaximumAfterResizeTest, NamesTheResize) {
    EXPECT_NE(compile(maximum_after_resize(), {{BREM_ADAPTOR_CONFIG_VORN_VERSION, GetParam()}}), kOk);
    const std::vector<std::string> lines = zun_test_lines_with(mLog, ") refused: ");
    ASSERT_EQ(lines.size(), 1u) << mLog;
    EXPECT_NE(lines[0].find("node resize_1 (RESIZE_BILINEAR) refused: " + rule_for("x")), std::string::npos)
        << lines[0];
}

// Version 0 stands for the newest accelerator.
INSTANTIATE_TEST_SUITE_P(Versions, MaximumAfterResizeTest, ::testing::Values(4u, 0u));

}  // namespace
