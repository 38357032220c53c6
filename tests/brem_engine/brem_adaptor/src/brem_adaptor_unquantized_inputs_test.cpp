// A graph input handed over INT8 or UINT8 without quantization into a
// network that holds fixed-point data: whichever operation reads it (one
// computing on it, one only moving it, one picking an index from it), the
// refusal names the host's reading node, its op and the tensor to hand over
// quantized; one read by an output alone names the host's input operation.
// Indices read without quantization still compile.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>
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
constexpr int32_t kUint8 = BREM_ADAPTOR_DATATYPE_UINT_8;
constexpr int32_t kInt32 = BREM_ADAPTOR_DATATYPE_INT_32;

const dims_t kData{1, 8, 8, 4};

// Step 0.05 at the type's zero (offset -128 for UINT8), unless `unquantized`.
host_tensor data(uint32_t id, const std::string& name, int32_t type, const dims_t& dims, bool unquantized = false) {
    host_tensor t(id, name, type, dims);
    if (!unquantized) {
        t.per_tensor(0.05f, type == kUint8 ? -128 : 0, 8);
    }
    return t;
}

std::string rule_for(const std::string& tensor, int32_t type) {
    return "input " + tensor + " is " + (type == kUint8 ? "UINT8" : "INT8") +
           " without quantization in a network holding fixed-point data, which compiles as fixed point "
           "throughout: hand " + tensor + " over quantized";
}

using operands = std::function<void(host_op&, int32_t)>;

void none(host_op&, int32_t) {}
void second(host_op& op, int32_t type) { op.input(data(2, "t2", type, kData)); }
void channels(host_op& op, int32_t type) { op.input(data(2, "t2", type, kData)).property(int_property(0, {3})); }
void last_axis(host_op& op, int32_t) { op.property(int_property(0, {3})); }
// 2 x 2 window, stride 2, no padding.
void pool(host_op& op, int32_t) {
    op.property(int_property(0, {2, 2})).property(int_property(1, {2, 2})).property(int_property(2, {0, 0, 0, 0}));
}
// Over H and W, the reduced axes kept.
void spatial(host_op& op, int32_t) { op.property(int_property(0, {1, 2})).property(int_property(1, {1})); }
void slope(host_op& op, int32_t type) {
    host_tensor c(2, "c2", type, {4});
    c.per_tensor(0.01f, type == kUint8 ? -128 : 0, 8).constant(std::vector<uint8_t>{140, 140, 140, 140});
    op.input(c);
}
void first_two_channels(host_op& op, int32_t) {
    host_tensor index(2, "index", kInt32, {2});
    index.constant(std::vector<int32_t>{0, 1});
    op.input(index).property(int_property(0, {3}));
}
// One row and column of zeros around H and W.
void border(host_op& op, int32_t) {
    op.property(int_property(0, {0})).property(int_property(1, {0, 0, 1, 1, 1, 1, 0, 0}));
}
// Every second row.
void even_rows(host_op& op, int32_t) { op.property(int_property(0, {0, 1, 1, 0, 8, 2, 0, 8, 1, 0, 4, 1})); }
void channels_first(host_op& op, int32_t) { op.property(int_property(0, {0, 3, 1, 2})); }
// Scale, bias, mean and variance by channel, each on a step of 0.01 (stored
// 100 over the type's zero: 1.0 each), so the batch norm itself is sound.
void normalized(host_op& op, int32_t type) {
    const uint8_t one = type == kUint8 ? 228 : 100;
    const char* names[] = {"bn_scale", "bn_bias", "bn_mean", "bn_var"};
    for (uint32_t i = 0; i < 4; ++i) {
        host_tensor t(4 + i, names[i], type, {4});
        t.per_tensor(0.01f, type == kUint8 ? -128 : 0, 8).constant(std::vector<uint8_t>(4, one));
        op.input(t);
    }
}

struct op_case {
    const char* name;
    BremAdaptor_OpType_t code;
    operands more;
    dims_t out;
    const char* op;  // the op the refusal line names
    bool index_out;  // the output is an INT32 index without quantization
};

void PrintTo(const op_case& c, std::ostream* os) { *os << c.name; }

// t1 [1, 8, 8, 4] (unquantized, `type`) -> op_1 (and its other operands,
// quantized) -> y -> output.
std::vector<host_op> unquantized_into(const op_case& c, int32_t type) {
    host_tensor t1 = data(1, "t1", type, kData, true);
    host_op op(c.code, "op_1");
    op.input(t1);
    c.more(op, type);
    std::vector<host_op> ops{brem_test::graph_input(t1)};
    for (const host_tensor& t : op.inputs) {
        if (t.name == "t2") {
            ops.push_back(host_op(BREM_ADAPTOR_OP_INPUT, "input1").output(t));
        }
    }
    host_tensor y = c.index_out ? host_tensor(3, "y", kInt32, c.out) : data(3, "y", type, c.out);
    op.output(y);
    ops.push_back(op);
    ops.push_back(brem_test::graph_output(y));
    return ops;
}

class UnquantizedInputTest : public refusal_test,
                             public ::testing::WithParamInterface<std::tuple<op_case, int32_t>> {};

TEST_P(UnquantizedInputTest, RefusalNamesTheReadingNode) {
    const op_case& c = std::get<0>(GetParam());
    const int32_t type = std::get<1>(GetParam());
    EXPECT_NE(compile(unquantized_into(c, type), {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4}}), kOk);
    const std::vector<std::string> lines = zun_test_lines_with(mLog, ") refused: ");
    ASSERT_EQ(lines.size(), 1u) << mLog;
    EXPECT_NE(lines[0].find("node op_1 (" + std::string(c.op) + ") refused: " + rule_for("t1", type)),
              std::string::npos)
        << lines[0];
}

const dims_t kPooled{1, 4, 4, 4};
const dims_t kReduced{1, 1, 1, 4};

INSTANTIATE_TEST_SUITE_P(
    Ops, UnquantizedInputTest,
    ::testing::Combine(
        ::testing::Values(
            op_case{"relu", BREM_ADAPTOR_OP_RELU, none, kData, "RELU", false},
            op_case{"sigmoid", BREM_ADAPTOR_OP_SIGMOID, none, kData, "SIGMOID", false},
            op_case{"prelu", BREM_ADAPTOR_OP_PRELU, slope, kData, "PRELU", false},
            op_case{"add", BREM_ADAPTOR_OP_ADD, second, kData, "ADD", false},
            op_case{"multiply", BREM_ADAPTOR_OP_MULTIPLY, second, kData, "MULTIPLY", false},
            op_case{"concat", BREM_ADAPTOR_OP_CONCAT, channels, {1, 8, 8, 8}, "CONCAT", false},
            op_case{"max_pool", BREM_ADAPTOR_OP_MAX_POOL, pool, kPooled, "MAX_POOL", false},
            op_case{"avg_pool", BREM_ADAPTOR_OP_AVG_POOL, pool, kPooled, "AVG_POOL", false},
            op_case{"softmax", BREM_ADAPTOR_OP_SOFTMAX, last_axis, kData, "SOFTMAX", false},
            op_case{"transpose", BREM_ADAPTOR_OP_TRANSPOSE, channels_first, {1, 4, 8, 8}, "TRANSPOSE", false},
            op_case{"reshape", BREM_ADAPTOR_OP_RESHAPE, none, {1, 64, 4}, "RESHAPE", false},
            op_case{"gather", BREM_ADAPTOR_OP_GATHER, first_two_channels, {1, 8, 8, 2}, "GATHER", false},
            op_case{"pad", BREM_ADAPTOR_OP_PAD, border, {1, 10, 10, 4}, "PAD", false},
            op_case{"strided_slice", BREM_ADAPTOR_OP_STRIDED_SLICE, even_rows, {1, 4, 8, 4}, "STRIDED_SLICE", false},
            op_case{"reduce_sum", BREM_ADAPTOR_OP_REDUCE_SUM, spatial, kReduced, "REDUCE_SUM", false},
            op_case{"reduce_0", BREM_ADAPTOR_OP_REDUCE_0, spatial, kReduced, "REDUCE_0", false},
            op_case{"reduce_1", BREM_ADAPTOR_OP_REDUCE_1, spatial, kReduced, "REDUCE_1", false},
            op_case{"reduce_2", BREM_ADAPTOR_OP_REDUCE_2, spatial, kReduced, "REDUCE_2", false},
            op_case{"arg_max", BREM_ADAPTOR_OP_ARGMAX, last_axis, {1, 8, 8}, "ARGMAX", true},
            op_case{"arg_min", BREM_ADAPTOR_OP_ARGMIN, last_axis, {1, 8, 8}, "ARGMIN", true},
            op_case{"convert", BREM_ADAPTOR_OP_CONVERT, none, kData, "CONVERT", false},
            op_case{"batchnorm", BREM_ADAPTOR_OP_BATCHNORM, normalized, kData, "BATCHNORM", false}),
        ::testing::Values(kInt8, kUint8)),
    [](const ::testing::TestParamInfo<std::tuple<op_case, int32_t>>& info) {
        return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) == kUint8 ? "_uint8" : "_int8");
    });

class UnquantizedInputNetworkTest : public refusal_test, public ::testing::WithParamInterface<int32_t> {
protected:
    // The one refusal line of a compile at version 4.
    std::string refusal(std::vector<host_op> ops) {
        EXPECT_NE(compile(std::move(ops), {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4}}), kOk);
        const std::vector<std::string> lines = zun_test_lines_with(mLog, ") refused: ");
        EXPECT_EQ(lines.size(), 1u) << mLog;
        return lines.empty() ? "" : lines[0];
    }
};

// Channels first: [N, H, W, C] -> [N, C, H, W].
host_op transpose(const std::string& name, const host_tensor& in, const host_tensor& out) {
    return brem_test::unary(BREM_ADAPTOR_OP_TRANSPOSE, name, in, out).property(int_property(0, {0, 3, 1, 2}));
}

// t1 [1, 8, 8, 4] (unquantized) -> transpose_1 -> [1, 4, 8, 8] ->
// transpose_2 -> [1, 8, 4, 8] -> output: the first transpose is the one
// without a step to keep, not the requantization the output once got.
TEST_P(UnquantizedInputNetworkTest, TwoTransposesNameTheFirst) {
    const int32_t type = GetParam();
    host_tensor t1 = data(1, "t1", type, kData, true);
    host_tensor t2 = data(2, "t2", type, {1, 4, 8, 8});
    host_tensor t3 = data(3, "t3", type, {1, 8, 4, 8});
    const std::string line =
        refusal({brem_test::graph_input(t1), transpose("transpose_1", t1, t2), transpose("transpose_2", t2, t3),
                 brem_test::graph_output(t3)});
    EXPECT_NE(line.find("node transpose_1 (TRANSPOSE) refused: " + rule_for("t1", type)), std::string::npos) << line;
}

// t1 (unquantized) and a constant slope c2 [1] -> prelu_1 -> t3 -> output.
TEST_P(UnquantizedInputNetworkTest, PreluWithOneSlope) {
    const int32_t type = GetParam();
    host_tensor t1 = data(1, "t1", type, kData, true);
    host_tensor c2(2, "c2", type, {1});
    c2.per_tensor(0.01f, type == kUint8 ? -128 : 0, 8).constant(std::vector<uint8_t>{100});
    host_tensor t3 = data(3, "t3", type, kData);
    host_op prelu(BREM_ADAPTOR_OP_PRELU, "prelu_1");
    prelu.input(t1).input(c2).output(t3);
    const std::string line = refusal({brem_test::graph_input(t1), prelu, brem_test::graph_output(t3)});
    EXPECT_NE(line.find("node prelu_1 (PRELU) refused: " + rule_for("t1", type)), std::string::npos) << line;
}

// t1 (quantized) -> relu_1 -> t3 -> output, and t2 (unquantized) straight
// to an output: the line names t2 and what it needs.
TEST_P(UnquantizedInputNetworkTest, PassedStraightToAnOutput) {
    const int32_t type = GetParam();
    host_tensor t1 = data(1, "t1", type, kData);
    host_tensor t2 = data(2, "t2", type, kData, true);
    host_tensor t3 = data(3, "t3", type, kData);
    const std::string line = refusal({host_op(BREM_ADAPTOR_OP_INPUT, "input0").output(t1),
                                      host_op(BREM_ADAPTOR_OP_INPUT, "input1").output(t2),
                                      brem_test::unary(BREM_ADAPTOR_OP_RELU, "relu_1", t1, t3),
                                      brem_test::graph_output(t2), brem_test::graph_output(t3)});
    EXPECT_NE(line.find("node input1 (INPUT) refused: " + rule_for("t2", type)), std::string::npos) << line;
}

// t1 (quantized) -> relu_1 -> t3 -> output, and t2 (quantized) read by no
// operation: the line names the host's input operation that hands t2 over.
TEST_P(UnquantizedInputNetworkTest, UnreadInputNamesItsOperation) {
    const int32_t type = GetParam();
    host_tensor t1 = data(1, "t1", type, kData);
    host_tensor t2 = data(2, "t2", type, kData);
    host_tensor t3 = data(3, "t3", type, kData);
    const std::string line = refusal({host_op(BREM_ADAPTOR_OP_INPUT, "input0").output(t1),
                                      host_op(BREM_ADAPTOR_OP_INPUT, "input1").output(t2),
                                      brem_test::unary(BREM_ADAPTOR_OP_RELU, "relu_1", t1, t3),
                                      brem_test::graph_output(t3)});
    EXPECT_NE(line.find("node input1 (INPUT) refused: its output (tensor id 2) is read by no operation; give it to an "
                        "output operation"),
              std::string::npos)
        << line;
}

// d [1, 8, 8, 4] (quantized, of the row's type) -> gather_1 on the channels
// with INT32 indices from an unquantized graph input: an index is no data to
// rescale, and it compiles. (Indices of the row's own type are refused now:
// the gather layer reads INT32 or INT64 ones, and those graph inputs used to
// reach the binary as INT32, 4 bytes an index where the host hands over 1.)
TEST_P(UnquantizedInputNetworkTest, IndicesWithoutQuantizationCompile) {
    const int32_t type = GetParam();
    host_tensor d = data(1, "d", type, kData);
    host_tensor index(2, "index", kInt32, {2});
    host_tensor y = data(3, "y", type, {1, 8, 8, 2});
    host_op gather(BREM_ADAPTOR_OP_GATHER, "gather_1");
    gather.input(d).input(index).output(y).property(int_property(0, {3}));
    expect_compiles({brem_test::graph_input(d), host_op(BREM_ADAPTOR_OP_INPUT, "input1").output(index), gather,
                     brem_test::graph_output(y)});
}

// t1 (unquantized) -> cast_1 -> t2 (unquantized) -> relu_1 -> t3 -> output,
// t2 an output too: the cast has nothing to refuse (its input has no step
// either), and t2 reaches relu_1 without quantization, unsigned or not (it
// used to be given a record of no step on the signed grid, which the
// addition relu_1 becomes refused without a name).
TEST_P(UnquantizedInputNetworkTest, CastOutputReadByAnActivationAndAnOutput) {
    const int32_t type = GetParam();
    host_tensor t1 = data(1, "t1", type, kData, true);
    host_tensor t2 = data(2, "t2", type, kData, true);
    host_tensor t3 = data(3, "t3", type, kData);
    const std::string line = refusal({brem_test::graph_input(t1), brem_test::unary(BREM_ADAPTOR_OP_CAST, "cast_1", t1, t2),
                                      brem_test::unary(BREM_ADAPTOR_OP_RELU, "relu_1", t2, t3),
                                      host_op(BREM_ADAPTOR_OP_OUTPUT, "output1").input(t2),
                                      host_op(BREM_ADAPTOR_OP_OUTPUT, "output2").input(t3)});
    EXPECT_NE(line.find("node relu_1 (RELU) refused: " + rule_for("t2", type)), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(Types, UnquantizedInputNetworkTest, ::testing::Values(kInt8, kUint8),
                         [](const ::testing::TestParamInfo<int32_t>& info) {
                             return std::string(info.param == kUint8 ? "uint8" : "int8");
                         });

// ---- Beside float data ----
//
// A network that also holds float data compiles in the float pipeline, where
// layer fusion (key 3 = 1) takes per-channel weights: t1 [1, 9, 4, 8]
// (unquantized) -> op_1 (3 x 3, INT8 weight with a step per output channel,
// stride 2 x 1, padding 1) -> y [1, 5, 4, 8] -> output, beside f -> relu_f -> g in
// FLOAT32. Each output channel is rescaled by the input's step times the
// channel's, and t1 has none: the refusal names op_1 and t1 (it used to stop
// in the per-channel rescaling with status 6, naming no node).
struct beside_float_case {
    const char* name;
    BremAdaptor_OpType_t code;
    int32_t type;
    const char* op;
};

void PrintTo(const beside_float_case& c, std::ostream* os) { *os << c.name; }

std::vector<host_op> per_channel_beside_float(const beside_float_case& c) {
    const bool depthwise = c.code == BREM_ADAPTOR_OP_DEPTHWISE_CONV2D;
    const host_tensor t1 = data(1, "t1", c.type, {1, 9, 4, 8}, true);
    host_tensor w(2, "w", kInt8, depthwise ? dims_t{3, 3, 1, 8} : dims_t{3, 3, 8, 8});
    w.per_channel(3, brem_test::corrections::scales({0.1f, 0.2f, 0.3f, 0.4f, 0.1f, 0.2f, 0.3f, 0.4f}, 8))
        .constant(std::vector<int8_t>(depthwise ? 72 : 576, 3));
    const host_tensor y = data(3, "y", c.type, {1, 5, 4, 8});
    host_op op(c.code, "op_1");
    op.input(t1).input(w).output(y).property(int_property(0, {2, 1})).property(int_property(1, {1, 1, 1, 1}));
    if (!depthwise) {
        op.property(int_property(2, {1}));
    }
    const host_tensor f(4, "f", BREM_ADAPTOR_DATATYPE_FLOAT_32, {1, 8});
    const host_tensor g(5, "g", BREM_ADAPTOR_DATATYPE_FLOAT_32, {1, 8});
    return {brem_test::graph_input(t1), host_op(BREM_ADAPTOR_OP_INPUT, "input1").output(f), op,
            brem_test::unary(BREM_ADAPTOR_OP_RELU, "relu_f", f, g), brem_test::graph_output(y),
            host_op(BREM_ADAPTOR_OP_OUTPUT, "output1").input(g)};
}

class PerChannelBesideFloatTest : public refusal_test, public ::testing::WithParamInterface<beside_float_case> {};

TEST_P(PerChannelBesideFloatTest, RefusalNamesTheLayer) {
    const beside_float_case& c = GetParam();
    EXPECT_NE(compile(per_channel_beside_float(c),
                      {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4}, {BREM_ADAPTOR_CONFIG_LAYER_FUSION, 1}}),
              kOk);
    const std::vector<std::string> lines = zun_test_lines_with(mLog, ") refused: ");
    ASSERT_EQ(lines.size(), 1u) << mLog;
    EXPECT_NE(lines[0].find("node op_1 (" + std::string(c.op) + ") refused: its input t1 is " +
                            (c.type == kUint8 ? "UINT8" : "INT8") +
                            " without quantization, and per-channel weights rescale each output channel by the "
                            "input's step times the channel's: hand t1 over quantized"),
              std::string::npos)
        << lines[0];
}

INSTANTIATE_TEST_SUITE_P(
    Layers, PerChannelBesideFloatTest,
    ::testing::Values(beside_float_case{"depthwise_int8", BREM_ADAPTOR_OP_DEPTHWISE_CONV2D, kInt8, "DEPTHWISE_CONV2D"},
                      beside_float_case{"depthwise_uint8", BREM_ADAPTOR_OP_DEPTHWISE_CONV2D, kUint8,
                                        "DEPTHWISE_CONV2D"},
                      beside_float_case{"conv_int8", BREM_ADAPTOR_OP_CONV2D, kInt8, "CONV2D"},
                      beside_float_case{"conv_uint8", BREM_ADAPTOR_OP_CONV2D, kUint8, "CONV2D"}),
    [](const ::testing::TestParamInfo<beside_float_case>& info) { return std::string(info.param.name); });

}  // namespace
