// Records with one encoding per channel that the compile cannot apply,
// through the C API: a convolution weight whose encodings lie along another
// dimension than its output channels (even when their count happens to fit
// that dimension), encodings that do not match their dimension, and data
// tensors (graph inputs, operation outputs) with one encoding per channel.
// Each is refused on the host's node, naming the tensor and the rule.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_networks.h"

namespace {

using brem_test::dims_t;
using brem_test::host_op;
using brem_test::host_tensor;
using brem_test::corrections::activation;
using brem_test::networks::kOk;
using brem_test::networks::refusal_test;

constexpr int32_t kInt8 = BREM_ADAPTOR_DATATYPE_INT_8;

// `entries` encodings at steps 0.01, 0.02, ... along `axis`.
std::vector<BremAdaptor_ScaleOffset_t> steps(uint32_t entries) {
    std::vector<float> s;
    for (uint32_t c = 0; c < entries; ++c) {
        s.push_back(0.01f * static_cast<float>(c + 1));
    }
    return brem_test::corrections::scales(s, 8);
}

// An INT8 weight w of `dims` (all 10) with `entries` encodings along `axis`.
host_tensor weight(dims_t dims, int32_t axis, uint32_t entries) {
    size_t count = 1;
    for (uint32_t d : dims) {
        count *= d;
    }
    host_tensor w(2, "w", kInt8, std::move(dims));
    w.constant(std::vector<int8_t>(count, 10));
    w.per_channel(axis, steps(entries));
    return w;
}

struct weight_case {
    const char* name;
    BremAdaptor_OpType_t code;
    dims_t in;
    dims_t w;
    dims_t out;
};

// x (step 0.05) -> `code` op_1 with weight w, unpadded, stride 1 -> y (step
// 0.1).
std::vector<host_op> network(const weight_case& c, int32_t axis, uint32_t entries) {
    host_op op(c.code, "op_1");
    op.input(activation(1, "x", c.in)).input(weight(c.w, axis, entries)).output(activation(3, "y", c.out, kInt8, 0.1f));
    if (c.code == BREM_ADAPTOR_OP_FULLY_CONNECTED) {
        op.property(brem_test::int_property(0, {0}));
    } else {
        op.property(brem_test::int_property(0, {1, 1})).property(brem_test::int_property(1, {0, 0, 0, 0}));
    }
    if (c.code == BREM_ADAPTOR_OP_CONV2D || c.code == BREM_ADAPTOR_OP_DEPTHWISE_CONV2D) {
        op.property(brem_test::int_property(3, {1, 1}));
    }
    return {brem_test::graph_input(activation(1, "x", c.in)), op,
            brem_test::graph_output(activation(3, "y", c.out, kInt8, 0.1f))};
}

// 1 x 1 filters from 8 input channels to 4 output channels, [kh, kw, in,
// out]; a depthwise 2 x 2 filter per channel of two, [kh, kw, 1, channels].
const weight_case kConv{"conv", BREM_ADAPTOR_OP_CONV2D, {1, 4, 4, 8}, {1, 1, 8, 4}, {1, 4, 4, 4}};
const weight_case kDepthwise{"depthwise", BREM_ADAPTOR_OP_DEPTHWISE_CONV2D, {1, 4, 4, 2}, {2, 2, 1, 2}, {1, 3, 3, 2}};
const weight_case kTransposed{"transposed", BREM_ADAPTOR_OP_TRANSPOSE_CONV2D, {1, 4, 4, 8}, {1, 1, 8, 4}, {1, 4, 4, 4}};

class PerChannelRecordTest : public refusal_test {
protected:
    // Compiles at version 4 on a fresh graph; the status of the first step
    // that failed.
    int32_t compile_fresh(std::vector<host_op> ops) {
        release(mGraph);
        mGraph = nullptr;
        if (BremAdaptor_init("g", &mGraph) != kOk) {
            ADD_FAILURE() << "no graph";
            return kOk;
        }
        return compile(std::move(ops), {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4}});
    }

    // The status, one refusal line in all and `line` among them.
    void expect_refused(std::vector<host_op> ops, int32_t status, const std::string& line) {
        EXPECT_EQ(compile_fresh(std::move(ops)), status) << mLog;
        EXPECT_EQ(zun_test_lines_with(mLog, line).size(), 1u) << mLog;
        EXPECT_EQ(zun_test_lines_with(mLog, ") refused: ").size(), 1u) << mLog;
    }
};

// Encodings along a dimension that is not the output channels: the weight
// is refused when the host adds the node, whether their count fits that
// dimension only (8 input channels against 4 output channels) or fits it
// and a kernel axis alike (a depthwise kernel of two rows, two channels).
TEST_F(PerChannelRecordTest, EncodingsOffTheOutputChannelsAreRefusedByName) {
    const std::string fix = " take a scale of their own; give the weight one encoding, or ";
    const struct {
        weight_case op;
        int32_t axis;
        uint32_t entries;
        std::string line;
    } rows[] = {
        {kConv, 2, 8,
         "node op_1 (CONV2D) refused: weight w has 8 encodings along dimension 2, but only its output channels "
         "(dimension 3, 4 of them)" + fix + "4 encodings along dimension 3"},
        {kDepthwise, 0, 2,
         "node op_1 (DEPTHWISE_CONV2D) refused: weight w has 2 encodings along dimension 0, but only its output "
         "channels (dimension 3, 2 of them)" + fix + "2 encodings along dimension 3"},
        {kTransposed, 2, 8,
         "node op_1 (TRANSPOSE_CONV2D) refused: weight w has 8 encodings along dimension 2, but only its output channels "
         "(dimension 3, 4 of them)" + fix + "4 encodings along dimension 3"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.op.name);
        expect_refused(network(row.op, row.axis, row.entries), BREM_ADAPTOR_ERROR_NODE, row.line);
    }
}

// Along the output channels (the last dimension) the same weights compile.
TEST_F(PerChannelRecordTest, EncodingsAlongTheOutputChannelsCompile) {
    for (const weight_case& op : {kConv, kDepthwise, kTransposed}) {
        SCOPED_TRACE(op.name);
        EXPECT_EQ(compile_fresh(network(op, 3, op.w[3])), kOk) << mLog;
    }
}

// A count that matches no dimension it is given along is refused before the
// node is built, naming node, tensor, dimension and both counts.
TEST_F(PerChannelRecordTest, EncodingsNotMatchingTheirDimensionAreRefusedByName) {
    expect_refused(network(kConv, 2, 4), BREM_ADAPTOR_ERROR_INVALID_ARGUMENT,
                   "node op_1 (CONV2D) refused: tensor w has 4 encodings along dimension 2, which holds 8 channels; its "
                   "4 output channels lie along dimension 3: give one encoding, or 4 along dimension 3");
    expect_refused(network(kConv, 4, 4), BREM_ADAPTOR_ERROR_INVALID_ARGUMENT,
                   "node op_1 (CONV2D) refused: tensor w has its encodings along dimension 4, which its rank 4 does "
                   "not have");
}

// A fully connected layer takes no per-channel weights, along either of its
// dimensions.
TEST_F(PerChannelRecordTest, FullyConnectedPerChannelWeightsAreRefusedByName) {
    const weight_case fc{"fully connected", BREM_ADAPTOR_OP_FULLY_CONNECTED, {1, 8}, {4, 8}, {1, 4}};
    for (const auto& [axis, entries] : std::vector<std::pair<int32_t, uint32_t>>{{1, 8}, {0, 4}}) {
        SCOPED_TRACE(axis);
        expect_refused(network(fc, axis, entries), BREM_ADAPTOR_ERROR_COMPILE,
                       "node op_1 (FULLY_CONNECTED) refused: per-channel weights are taken by convolutions only; "
                       "give w one per-tensor encoding");
    }
}

// Data with one encoding per channel of four along dimension 3: the node
// that writes it is refused when the graph is generated.
std::string data_rule(const std::string& node, const std::string& op, const std::string& tensor) {
    return "node " + node + " (" + op + ") refused: tensor " + tensor +
           " is data with 4 encodings along dimension 3, but a layer reads and writes data on one encoding; only a "
           "constant takes one per channel: give it one per-tensor encoding";
}

// x [1, 4, 4, 4] (step 0.05) -> ReLU relu_1 -> t -> ReLU relu_2 -> y (step
// 0.1), with t, or with x instead, at steps 0.1 .. 0.4 per channel.
std::vector<host_op> relu_chain(bool per_channel_input) {
    const dims_t d{1, 4, 4, 4};
    host_tensor x = activation(1, "x", d);
    host_tensor t = activation(2, "t", d, kInt8, 0.1f);
    host_tensor& per_channel = per_channel_input ? x : t;
    per_channel.per_channel(3, brem_test::corrections::scales({0.1f, 0.2f, 0.3f, 0.4f}, 8));
    const host_tensor y = activation(3, "y", d, kInt8, 0.1f);
    return {brem_test::graph_input(x), brem_test::unary(BREM_ADAPTOR_OP_RELU, "relu_1", x, t),
            brem_test::unary(BREM_ADAPTOR_OP_RELU, "relu_2", t, y), brem_test::graph_output(y)};
}

TEST_F(PerChannelRecordTest, PerChannelDataIsRefusedByName) {
    expect_refused(relu_chain(false), BREM_ADAPTOR_ERROR_EDGE, data_rule("relu_1", "RELU", "t"));
    // A graph input's node is named after its tensor; the line names the
    // host's input operation.
    expect_refused(relu_chain(true), BREM_ADAPTOR_ERROR_EDGE, data_rule("in_op", "INPUT", "x"));
}

}  // namespace
