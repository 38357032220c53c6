// An INT8 activation handed over without quantization into a network that
// holds fixed-point data: whichever operation reads it (element-wise,
// activation, pool, resize), or makes it without a rule of its own for the
// step, the refusal names the host's node, its op and the tensor to hand
// over quantized, whatever node the compile made of it. And a 32-bit
// integer into a matrix product, which reads 8- and 16-bit data.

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
using brem_test::corrections::conv_bias;
using brem_test::corrections::conv_weight;
using brem_test::corrections::same_conv;
using brem_test::networks::refusal_test;

constexpr int32_t kInt8 = BREM_ADAPTOR_DATATYPE_INT_8;
constexpr int32_t kInt32 = BREM_ADAPTOR_DATATYPE_INT_32;

// H and W are 4 and the last axis holds 2 channels. The two-operand cases give `a` and `b` this
// same shape, so no case depends on broadcasting.
const dims_t kData{1, 4, 4, 2};
// kData with H and W doubled and the channels unchanged, the output shape of each resize case.
const dims_t kUpsampled{1, 8, 8, 2};

// INT8, quantized at 0.05 / 0 unless `unquantized`.
host_tensor activation(uint32_t id, const std::string& name, const dims_t& dims, bool unquantized = false) {
    host_tensor t(id, name, kInt8, dims);
    // Leaving out the step is the one difference between the tensor under test and its neighbours:
    // type, shape and name are set the same way in both cases.
    if (!unquantized) {
        t.per_tensor(0.05f, 0, 8);
    }
    return t;
}

using properties = std::function<void(host_op&)>;

// For operators that need no properties. unquantized_into calls `props` unconditionally, and an
// empty std::function would throw there, so those rows pass this instead of a null.
void none(host_op&) {}
// 2 x 2 window, stride 1, padded by one after H and W: output H and W as the input's.
void pool(host_op& op) {
    // With the padding the output keeps its size: (4 + 0 + 1 - 2) / 1 + 1 = 4 on H and on W, which
    // is why the pool rows can give kData as their output shape.
    op.property(int_property(0, {2, 2})).property(int_property(1, {1, 1})).property(int_property(2, {0, 1, 0, 1}));
}
// The bounds are real values, not stored codes. At the step of 0.05 the upper bound 6.0 is code
// 120, still inside the INT8 range.
void clip(host_op& op) {
    op.property(brem_test::float_property(0, {0.0f})).property(brem_test::float_property(1, {6.0f}));
}
// Axis 3 is the channel axis of kData, so softmax normalizes over two values.
void last_axis(host_op& op) { op.property(int_property(0, {3})); }
// Bilinear (interpolation mode 1), PyTorch half-pixel coordinates.
void bilinear(host_op& op) { op.property(int_property(1, {1})).property(int_property(2, {1})).property(int_property(3, {0})); }
// RESIZE_BILINEAR gets its two options as booleans under keys 0 and 1, while `bilinear` gives
// RESIZE integers under keys 1 to 3. The two helpers are therefore not interchangeable between the
// rows.
void half_pixel(host_op& op) {
    op.property({0, brem_test::property_value(BREM_ADAPTOR_DATATYPE_BOOL_8, {0})});
    op.property({1, brem_test::property_value(BREM_ADAPTOR_DATATYPE_BOOL_8, {1})});
}

// What op_1 reads besides `a`: nothing, a second graph input `b`, or a constant slope.
// unquantized_into branches on it, and the choice also settles whether a second graph input is
// declared.
enum class operands { one, two, slope };

// One row for the three suites built on unquantized_into. `unquantized` is a tensor name and not a
// flag because it does two jobs: it picks the tensor that loses its step, and in the refusal
// suites it goes into the expected text. `out` has to agree with what `code` and `props` make of
// kData.
struct op_case {
    const char* name;
    BremAdaptor_OpType_t code;
    operands reads;
    properties props;
    dims_t out;
    const char* op;         // the op the refusal line names
    const char* unquantized;  // "a", "b" for the second operand, "y" for the output
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// op_case. Without it a failing row would be printed as the raw bytes of the struct.
void PrintTo(const op_case& c, std::ostream* os) { *os << c.name; }

// a [1, 4, 4, 2] (and b, or a constant slope [2]) -> op_1 -> y, with `a`,
// `b` or `y` unquantized and everything else quantized.
std::vector<host_op> unquantized_into(const op_case& c) {
    // Held as a std::string so that the comparisons below compare characters; `==` between two
    // const char pointers would compare addresses.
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
        // One slope per channel, matching the last axis of kData. At the step of 0.05 the codes 2
        // and 3 stand for 0.10 and 0.15. It is constant, so unlike `b` it gets no graph input
        // operation.
        host_tensor slope = activation(2, "slope", {2});
        slope.constant(std::vector<int8_t>{2, 3});
        op.input(slope);
    }
    c.props(op);
    // Id 3 is used even when no tensor 2 exists: with operands::one the ids are 1 and 3. They have
    // to be distinct, not consecutive.
    host_tensor y = activation(3, "y", c.out, off == "y");
    op.output(y);
    // push_back stores a copy, so the inputs, properties and output all have to be on `op` by now;
    // anything added later would miss the network.
    ops.push_back(op);
    ops.push_back(brem_test::graph_output(y));
    return ops;
}

// The expected wording, matched as a substring, so it has to follow the compiler's message
// character for character. INT8 is written into the text, so it suits INT8 tensors alone. `role`
// is "input" for a tensor op_1 reads and "output" for the one it makes.
std::string rule_for(const std::string& tensor, const std::string& role = "input") {
    return role + " " + tensor + " is INT8 without quantization in a network holding fixed-point data, which "
           "compiles as fixed point throughout: hand " + tensor + " over quantized";
}

class UnquantizedActivationTest : public refusal_test, public ::testing::WithParamInterface<op_case> {};

// Each network has a single tensor without a step, so a single refusal is expected, and it has to
// carry the host's node name op_1 whatever the operator was turned into.
TEST_P(UnquantizedActivationTest, RefusalNamesTheHostNode) {
    const op_case& c = GetParam();
    // Not fatal on purpose of the checks after it: if the compile succeeds, the log is still
    // examined and shown.
    EXPECT_NE(compile(unquantized_into(c), {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4}}), kOk);
    const std::vector<std::string> lines = zun_test_lines_with(mLog, ") refused: ");
    // Has to be an ASSERT: with no refusal in the log, going on would read lines[0] of an empty
    // vector.
    ASSERT_EQ(lines.size(), 1u) << mLog;
    // For the row add_second this looks for "node op_1 (ADD) refused: input b is INT8 without
    // quantization ...". Searching for a substring leaves the rest of the log line free.
    EXPECT_NE(lines[0].find("node op_1 (" + std::string(c.op) + ") refused: " + rule_for(c.unquantized)),
              std::string::npos)
        << lines[0];
}

// ADD and MULTIPLY appear twice, with the step missing on either operand. Concatenating on axis 1
// adds the heights, 4 + 4 = 8, hence the output {1, 8, 4, 2}. Maximum, minimum, concat and the
// pools are refused here for an input without a step, yet OutputTakesTheInputStepTest expects them
// to compile when just the output lacks one. Row names become test names, so they must be unique
// within the suite and use letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Ops, UnquantizedActivationTest,
    ::testing::Values(
        op_case{"add_first", BREM_ADAPTOR_OP_ADD, operands::two, none, kData, "ADD", "a"},
        op_case{"add_second", BREM_ADAPTOR_OP_ADD, operands::two, none, kData, "ADD", "b"},
        op_case{"subtract", BREM_ADAPTOR_OP_SUBTRACT, operands::two, none, kData, "SUBTRACT", "a"},
        op_case{"divide", BREM_ADAPTOR_OP_DIVIDE, operands::two, none, kData, "DIVIDE", "b"},
        op_case{"multiply_first", BREM_ADAPTOR_OP_MULTIPLY, operands::two, none, kData, "MULTIPLY", "a"},
        op_case{"multiply_second", BREM_ADAPTOR_OP_MULTIPLY, operands::two, none, kData, "MULTIPLY", "b"},
        op_case{"maximum", BREM_ADAPTOR_OP_MAXIMUM, operands::two, none, kData, "MAXIMUM", "b"},
        op_case{"minimum", BREM_ADAPTOR_OP_MINIMUM, operands::two, none, kData, "MINIMUM", "a"},
        op_case{"concat", BREM_ADAPTOR_OP_CONCAT, operands::two, [](host_op& op) { op.property(int_property(0, {1})); },
                {1, 8, 4, 2}, "CONCAT", "b"},
        op_case{"prelu", BREM_ADAPTOR_OP_PRELU, operands::slope, none, kData, "PRELU", "a"},
        op_case{"relu", BREM_ADAPTOR_OP_RELU, operands::one, none, kData, "RELU", "a"},
        op_case{"clip", BREM_ADAPTOR_OP_CLIP, operands::one, clip, kData, "CLIP", "a"},
        op_case{"sigmoid", BREM_ADAPTOR_OP_SIGMOID, operands::one, none, kData, "SIGMOID", "a"},
        op_case{"tanh", BREM_ADAPTOR_OP_TANH, operands::one, none, kData, "TANH", "a"},
        op_case{"gelu", BREM_ADAPTOR_OP_GELU, operands::one, none, kData, "GELU", "a"},
        op_case{"hard_swish", BREM_ADAPTOR_OP_HARD_SWISH, operands::one, none, kData, "HARD_SWISH", "a"},
        op_case{"exp", BREM_ADAPTOR_OP_EXP, operands::one, none, kData, "EXP", "a"},
        op_case{"log", BREM_ADAPTOR_OP_LOG, operands::one, none, kData, "LOG", "a"},
        op_case{"sqrt", BREM_ADAPTOR_OP_SQRT, operands::one, none, kData, "SQRT", "a"},
        op_case{"softmax", BREM_ADAPTOR_OP_SOFTMAX, operands::one, last_axis, kData, "SOFTMAX", "a"},
        op_case{"log_softmax", BREM_ADAPTOR_OP_LOG_SOFTMAX, operands::one, last_axis, kData, "LOG_SOFTMAX", "a"},
        op_case{"avg_pool", BREM_ADAPTOR_OP_AVG_POOL, operands::one, pool, kData, "AVG_POOL", "a"},
        op_case{"max_pool", BREM_ADAPTOR_OP_MAX_POOL, operands::one, pool, kData, "MAX_POOL", "a"},
        op_case{"resize", BREM_ADAPTOR_OP_RESIZE, operands::one, bilinear, kUpsampled, "RESIZE", "a"},
        op_case{"resize_bilinear", BREM_ADAPTOR_OP_RESIZE_BILINEAR, operands::one, half_pixel, kUpsampled,
                "RESIZE_BILINEAR", "a"},
        op_case{"resize_third_form", BREM_ADAPTOR_OP_RESIZE_3, operands::one, none, kUpsampled, "RESIZE_3",
                "a"}),
    [](const ::testing::TestParamInfo<op_case>& info) { return std::string(info.param.name); });

// x [1, 4, 4, 2] (unquantized) -> bilinear resize_1 -> r [1, 8, 8, 2];
// max_1(r, b) -> y, b a quantized graph input. The maximum puts a requantize
// in front of its operand, which once stopped the compile without naming
// any host node.
std::vector<host_op> maximum_after_resize() {
    // The sole tensor without a step. Both operands of max_1 are quantized, so the maximum itself
    // gives no ground for a refusal.
    host_tensor x = activation(1, "x", kData, true);
    host_tensor r = activation(2, "r", kUpsampled);
    host_tensor b = activation(3, "b", kUpsampled);
    host_tensor y = activation(4, "y", kUpsampled);
    host_op resize = brem_test::unary(BREM_ADAPTOR_OP_RESIZE, "resize_1", x, r);
    // Sets the properties in place, which has to happen before `resize` is copied into the
    // returned list.
    bilinear(resize);
    host_op maximum(BREM_ADAPTOR_OP_MAXIMUM, "max_1");
    maximum.input(r).input(b).output(y);
    // `r` gets no graph input because resize_1 produces it; `x` and `b` are the tensors the host
    // feeds.
    return {brem_test::graph_input(x), brem_test::graph_input(b), resize, maximum, brem_test::graph_output(y)};
}

// The parameter is the accelerator version handed to the compile, so the same network is checked
// against more than one target.
class MaximumAfterResizeTest : public refusal_test, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(MaximumAfterResizeTest, NamesTheResize) {
    EXPECT_NE(compile(maximum_after_resize(), {{BREM_ADAPTOR_CONFIG_VORN_VERSION, GetParam()}}), kOk);
    const std::vector<std::string> lines = zun_test_lines_with(mLog, ") refused: ");
    // A single line also means that max_1, which reads the result of the refused resize, adds no
    // refusal of its own.
    ASSERT_EQ(lines.size(), 1u) << mLog;
    EXPECT_NE(lines[0].find("node resize_1 (RESIZE) refused: " + rule_for("x")), std::string::npos)
        << lines[0];
}

// Version 0 stands for the newest accelerator.
INSTANTIATE_TEST_SUITE_P(Versions, MaximumAfterResizeTest, ::testing::Values(4u, 0u));

// ---- Outputs ----

class UnquantizedOutputTest : public refusal_test, public ::testing::WithParamInterface<op_case> {};

// Nothing in these operators gives their output a step: only the host can.
TEST_P(UnquantizedOutputTest, RefusalNamesTheHostNode) {
    const op_case& c = GetParam();
    // The operands are all quantized in these rows, so the missing step of `y` is what the compile
    // has to stop on.
    EXPECT_NE(compile(unquantized_into(c), {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4}}), kOk);
    const std::vector<std::string> lines = zun_test_lines_with(mLog, ") refused: ");
    ASSERT_EQ(lines.size(), 1u) << mLog;
    // Same form as the input check but with the role "output": the row add expects "node op_1
    // (ADD) refused: output y is INT8 without quantization ...".
    EXPECT_NE(lines[0].find("node op_1 (" + std::string(c.op) + ") refused: " + rule_for("y", "output")),
              std::string::npos)
        << lines[0];
}

// Holds the operators that must be told their output step. CONVERT has a row here but none in the
// input suite above. The operators missing from this table compared with that one are those of
// OutputTakesTheInputStepTest, so moving a row between the two turns an expected refusal into an
// expected compile.
INSTANTIATE_TEST_SUITE_P(
    Ops, UnquantizedOutputTest,
    ::testing::Values(
        op_case{"add", BREM_ADAPTOR_OP_ADD, operands::two, none, kData, "ADD", "y"},
        op_case{"subtract", BREM_ADAPTOR_OP_SUBTRACT, operands::two, none, kData, "SUBTRACT", "y"},
        op_case{"divide", BREM_ADAPTOR_OP_DIVIDE, operands::two, none, kData, "DIVIDE", "y"},
        op_case{"multiply", BREM_ADAPTOR_OP_MULTIPLY, operands::two, none, kData, "MULTIPLY", "y"},
        op_case{"prelu", BREM_ADAPTOR_OP_PRELU, operands::slope, none, kData, "PRELU", "y"},
        op_case{"relu", BREM_ADAPTOR_OP_RELU, operands::one, none, kData, "RELU", "y"},
        op_case{"clip", BREM_ADAPTOR_OP_CLIP, operands::one, clip, kData, "CLIP", "y"},
        op_case{"sigmoid", BREM_ADAPTOR_OP_SIGMOID, operands::one, none, kData, "SIGMOID", "y"},
        op_case{"tanh", BREM_ADAPTOR_OP_TANH, operands::one, none, kData, "TANH", "y"},
        op_case{"gelu", BREM_ADAPTOR_OP_GELU, operands::one, none, kData, "GELU", "y"},
        op_case{"hard_swish", BREM_ADAPTOR_OP_HARD_SWISH, operands::one, none, kData, "HARD_SWISH", "y"},
        op_case{"exp", BREM_ADAPTOR_OP_EXP, operands::one, none, kData, "EXP", "y"},
        op_case{"log", BREM_ADAPTOR_OP_LOG, operands::one, none, kData, "LOG", "y"},
        op_case{"sqrt", BREM_ADAPTOR_OP_SQRT, operands::one, none, kData, "SQRT", "y"},
        op_case{"softmax", BREM_ADAPTOR_OP_SOFTMAX, operands::one, last_axis, kData, "SOFTMAX", "y"},
        op_case{"log_softmax", BREM_ADAPTOR_OP_LOG_SOFTMAX, operands::one, last_axis, kData, "LOG_SOFTMAX", "y"},
        op_case{"convert", BREM_ADAPTOR_OP_CONVERT, operands::one, none, kData, "CONVERT", "y"},
        op_case{"resize", BREM_ADAPTOR_OP_RESIZE, operands::one, bilinear, kUpsampled, "RESIZE", "y"},
        op_case{"resize_bilinear", BREM_ADAPTOR_OP_RESIZE_BILINEAR, operands::one, half_pixel, kUpsampled,
                "RESIZE_BILINEAR", "y"},
        op_case{"resize_third_form", BREM_ADAPTOR_OP_RESIZE_3, operands::one, none, kUpsampled, "RESIZE_3",
                "y"}),
    [](const ::testing::TestParamInfo<op_case>& info) { return std::string(info.param.name); });

// Reuses op_case for the sake of unquantized_into. The `op` field has no effect here, since no
// refusal line is read.
class OutputTakesTheInputStepTest : public refusal_test, public ::testing::WithParamInterface<op_case> {};

// A maximum, a minimum, a concatenation and a pool give their output their
// input's step: it needs none from the host.
TEST_P(OutputTakesTheInputStepTest, Compiles) { expect_compiles(unquantized_into(GetParam())); }

// An empty string from the oracle is the pass condition. A network that compiles but computes on a
// wrong output step would get past the test above, so the numbers are checked as well.
TEST_P(OutputTakesTheInputStepTest, KeepsItsNumbers) { EXPECT_EQ(oracle(unquantized_into(GetParam()), 11), ""); }

// In the two-operand rows `a` and `b` share the step 0.05, so the step `y` takes over is
// unambiguous.
INSTANTIATE_TEST_SUITE_P(
    Ops, OutputTakesTheInputStepTest,
    ::testing::Values(
        op_case{"maximum", BREM_ADAPTOR_OP_MAXIMUM, operands::two, none, kData, "MAXIMUM", "y"},
        op_case{"minimum", BREM_ADAPTOR_OP_MINIMUM, operands::two, none, kData, "MINIMUM", "y"},
        op_case{"concat", BREM_ADAPTOR_OP_CONCAT, operands::two, [](host_op& op) { op.property(int_property(0, {1})); },
                {1, 8, 4, 2}, "CONCAT", "y"},
        op_case{"avg_pool", BREM_ADAPTOR_OP_AVG_POOL, operands::one, pool, kData, "AVG_POOL", "y"},
        op_case{"max_pool", BREM_ADAPTOR_OP_MAX_POOL, operands::one, pool, kData, "MAX_POOL", "y"}),
    [](const ::testing::TestParamInfo<op_case>& info) { return std::string(info.param.name); });

// ---- 32-bit integers into matrix products ----

// An INT8 constant of `dims`, values cycling -2 .. 2, quantized at 0.01.
host_tensor int8_weight(uint32_t id, const std::string& name, const dims_t& dims) {
    // Starts at 1 so that the product works: {4, 2} gives 8 values and {4, 16} gives 64.
    size_t count = 1;
    for (uint32_t d : dims) {
        count *= d;
    }
    std::vector<int8_t> values(count);
    for (size_t i = 0; i < count; ++i) {
        // The remainder is converted to int before the subtraction, because 0 - 2 on size_t would
        // wrap around. Indices 0 to 4 give -2, -1, 0, 1, 2 and index 5 starts again at -2; at the
        // step of 0.01 that is -0.02 to 0.02.
        values[i] = static_cast<int8_t>(static_cast<int>(i % 5) - 2);
    }
    host_tensor t(id, name, kInt8, dims);
    t.per_tensor(0.01f, 0, 8).constant(values);
    return t;
}

// An INT32 tensor, quantized at step 1 (as the indices an arg max gives).
host_tensor int32_data(uint32_t id, const std::string& name, const dims_t& dims) {
    host_tensor t(id, name, kInt32, dims);
    // With step 1 and offset 0 the stored number is the index itself. Being quantized, the tensor
    // does not fall under the missing-step rule of the tests above, which leaves its 32-bit type
    // as the thing refused.
    t.per_tensor(1.0f, 0, 32);
    return t;
}

// x [1, rows, 8] (INT8) -> arg max over the last axis -> idx INT32 [1, rows].
host_op arg_max_of(const host_tensor& x, const host_tensor& idx) {
    // Axis 2 is the axis of 8 elements, so each index lies in 0 to 7. The callers declare `idx`
    // without that axis, as [1, rows].
    return host_op(BREM_ADAPTOR_OP_ARGMAX, "am_1").input(x).output(idx).property(int_property(0, {2}));
}

// One object serves as the output of matmul_node and as the tensor the graph output reads, which
// keeps id, name and step the same at both ends.
const host_tensor kProduct = activation(9, "p", {1, 2});

// a [1, 4] x b [4, 2] -> mm_1 -> p [1, 2] (INT8).
host_op matmul_node(const host_tensor& a, const host_tensor& b) {
    return host_op(BREM_ADAPTOR_OP_MATMUL, "mm_1").input(a).input(b).output(kProduct);
}

// matmul_node(a, b) with a and b graph inputs unless constant.
std::vector<host_op> matmul_of(const host_tensor& a, const host_tensor& b) {
    std::vector<host_op> ops;
    for (const host_tensor* operand : {&a, &b}) {
        // No storage means no constant data was attached, so the host has to feed the operand. A
        // constant operand gets no input operation: with int8_weight as `b`, `a` alone is
        // declared.
        if (operand->storage == BREM_ADAPTOR_STORAGE_TYPE_NONE) {
            ops.push_back(brem_test::graph_input(*operand));
        }
    }
    ops.push_back(matmul_node(a, b));
    ops.push_back(brem_test::graph_output(kProduct));
    return ops;
}

// in [1, 16] -> fc_1 (weight [4, 16], bias [4]) -> o [1, 4] (INT8).
host_op fully_connected_of(const host_tensor& in) {
    host_tensor bias(8, "bias", kInt32, {4});
    // The bias step is the product of the input step and the weight step, 1.0 * 0.01 = 0.01, so
    // the codes 3 and -3 are 0.03 and -0.03. The bias is INT32 as well, yet the expected refusal
    // names the input.
    bias.constant(std::vector<int32_t>{3, -3, 3, -3}).per_tensor(0.01f, 0, 32);
    host_op fc(BREM_ADAPTOR_OP_FULLY_CONNECTED, "fc_1");
    fc.input(in).input(int8_weight(7, "w", {4, 16})).input(bias).output(activation(9, "o", {1, 4}));
    return fc.property(int_property(0, {0}));
}

// Built by hand and not through matmul_of, which would see that `idx` has no storage and declare
// it a graph input although am_1 already produces it.
std::vector<host_op> arg_max_into_matmul() {
    const host_tensor x = activation(1, "x", {1, 4, 8});
    const host_tensor idx = int32_data(2, "idx", {1, 4});
    return {brem_test::graph_input(x), arg_max_of(x, idx), matmul_node(idx, int8_weight(3, "w", {4, 2})),
            brem_test::graph_output(kProduct)};
}

std::vector<host_op> arg_max_into_fully_connected() {
    const host_tensor x = activation(1, "x", {1, 16, 8});
    const host_tensor idx = int32_data(2, "idx", {1, 16});
    // The output is built a second time here and has to repeat the id, name and shape given inside
    // fully_connected_of, or the graph output would read a different tensor.
    return {brem_test::graph_input(x), arg_max_of(x, idx), fully_connected_of(idx),
            brem_test::graph_output(activation(9, "o", {1, 4}))};
}

std::vector<host_op> int32_input_into_matmul() {
    return matmul_of(int32_data(1, "i", {1, 4}), int8_weight(3, "w", {4, 2}));
}

// Puts the INT32 tensor in second place with a valid INT8 tensor first, so the check has to cover
// both operands. Neither is constant, so both become graph inputs.
std::vector<host_op> int32_second_operand_into_matmul() {
    return matmul_of(activation(1, "x", {1, 4}), int32_data(3, "j", {4, 2}));
}

// The values 1 to 8 would fit in INT8, yet a refusal is expected: what counts is the declared
// type, not the range of the data.
std::vector<host_op> int32_constant_into_matmul() {
    host_tensor c(3, "c", kInt32, {4, 2});
    c.constant(std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7, 8}).per_tensor(0.01f, 0, 32);
    return matmul_of(activation(1, "x", {1, 4}), c);
}

std::vector<host_op> int32_input_into_fully_connected() {
    const host_tensor i = int32_data(1, "i", {1, 16});
    return {brem_test::graph_input(i), fully_connected_of(i), brem_test::graph_output(activation(9, "o", {1, 4}))};
}

struct product_case {
    const char* name;
    // A function and not a finished network, so the tensors are built when the test runs and the
    // table holds plain pointers.
    std::vector<host_op> (*network)();
    const char* node;    // "<name> (<op>)" as the line names it
    const char* tensor;  // the INT32 operand
};

void PrintTo(const product_case& c, std::ostream* os) { *os << c.name; }

class Int32IntoProductTest : public refusal_test, public ::testing::WithParamInterface<product_case> {};

// When an arg max makes the INT32 tensor, the expected node is still the product that reads it,
// not am_1: the row arg_max_into_matmul looks for "node mm_1 (MATMUL) refused: input idx is INT32,
// ...".
TEST_P(Int32IntoProductTest, RefusalNamesTheHostNode) {
    const product_case& c = GetParam();
    EXPECT_NE(compile(c.network(), {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4}}), kOk);
    const std::vector<std::string> lines = zun_test_lines_with(mLog, ") refused: ");
    ASSERT_EQ(lines.size(), 1u) << mLog;
    const std::string t = c.tensor;
    EXPECT_NE(lines[0].find("node " + std::string(c.node) + " refused: input " + t +
                            " is INT32, and a matrix product reads integers of 4, 8 or 16 bits, or float: hand " +
                            t + " over as one of them"),
              std::string::npos)
        << lines[0];
}

// Covers the places an INT32 operand can come from in these networks (another operation, a graph
// input, a constant) and both operand positions of the matrix product.
INSTANTIATE_TEST_SUITE_P(
    Operands, Int32IntoProductTest,
    ::testing::Values(product_case{"arg_max_into_matmul", arg_max_into_matmul, "mm_1 (MATMUL)", "idx"},
                      product_case{"arg_max_into_fully_connected", arg_max_into_fully_connected,
                                   "fc_1 (FULLY_CONNECTED)", "idx"},
                      product_case{"input_into_matmul", int32_input_into_matmul, "mm_1 (MATMUL)", "i"},
                      product_case{"second_operand_into_matmul", int32_second_operand_into_matmul, "mm_1 (MATMUL)",
                                   "j"},
                      product_case{"constant_into_matmul", int32_constant_into_matmul, "mm_1 (MATMUL)", "c"},
                      product_case{"input_into_fully_connected", int32_input_into_fully_connected,
                                   "fc_1 (FULLY_CONNECTED)", "i"}),
    [](const ::testing::TestParamInfo<product_case>& info) { return std::string(info.param.name); });

// x [1, 8, 8, 4] -> arg max over the channels, kept -> idx INT32 [1, 8, 8, 1]
// -> 3 x 3 convolution (8 filters) -> o [1, 8, 8, 8]: a convolution reads
// the indices.
std::vector<host_op> arg_max_into_convolution() {
    const host_tensor x = activation(1, "x", {1, 8, 8, 4});
    const host_tensor idx = int32_data(2, "idx", {1, 8, 8, 1});
    host_op am(BREM_ADAPTOR_OP_ARGMAX, "am_1");
    // Property 1 keeps the reduced axis, so `idx` stays four-dimensional with one channel, as the
    // convolution's input needs. arg_max_of leaves this property out.
    am.input(x).output(idx).property(int_property(0, {3})).property(int_property(1, {1}));
    const host_tensor o = activation(5, "o", {1, 8, 8, 8}, false);
    host_op conv(BREM_ADAPTOR_OP_CONV2D, "conv_1");
    conv.input(idx).input(conv_weight(3, "weight", 1, 8, false)).input(conv_bias(4, "bias", 8, false)).output(o);
    same_conv(conv);
    return {brem_test::graph_input(x), am, conv, brem_test::graph_output(o)};
}

// i INT32 [2, 1, 4] x b INT8 [2, 4, 2] -> [2, 1, 2]: a batch of products,
// which the GEMM does not compute.
std::vector<host_op> int32_into_batched_matmul() {
    const host_tensor i = int32_data(1, "i", {2, 1, 4});
    // Has no constant data, so both operands of the product are graph inputs.
    const host_tensor b = activation(2, "b", {2, 4, 2});
    const host_tensor p = activation(3, "p", {2, 1, 2});
    return {brem_test::graph_input(i), brem_test::graph_input(b),
            host_op(BREM_ADAPTOR_OP_MATMUL, "mm_1").input(i).input(b).output(p), brem_test::graph_output(p)};
}

class Int32IntoOtherReaderTest : public refusal_test,
                                 public ::testing::WithParamInterface<std::vector<host_op> (*)()> {};

// The first pair of parentheses fetches the row's function, the second calls it to build the
// network.
TEST_P(Int32IntoOtherReaderTest, Compiles) { expect_compiles(GetParam()()); }

TEST_P(Int32IntoOtherReaderTest, KeepsItsNumbers) { EXPECT_EQ(oracle(GetParam()(), 5), ""); }

// Without a name generator GoogleTest numbers the cases by position: 0 is the convolution, 1 the
// batched product. Reordering the list renames the tests.
INSTANTIATE_TEST_SUITE_P(Readers, Int32IntoOtherReaderTest,
                         ::testing::Values(arg_max_into_convolution, int32_into_batched_matmul));

}  // namespace
