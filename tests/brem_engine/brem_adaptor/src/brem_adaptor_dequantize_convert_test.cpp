// A model's trailing DEQUANTIZE handed over as a CONVERT from integer data
// onto FLOAT32. It arrives as a QUANTIZE node, whose float side the fold of
// quantizations took for its input: the conversion was never folded, so at
// version 4 the network passed the fold's rule and was refused by a later
// one (per-channel weights in the float pipeline, or the requantization
// layer's output type), whose advice does not help. It now folds as a
// DEQUANTIZE does: at version 4 the fold's refusal names the CONVERT and says
// to leave the DEQUANTIZE out; at version 0 the graph output takes the
// DEQUANTIZE's input record and the binary writes the quantized data.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ir/zun_nn_graph.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_tensor.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_staged_graph_test.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_networks.h"
#include "tests/common/zun_test_host_records_file.h"
#include "tests/common/zun_test_ixo_reader.h"
#include "tests/common/zun_test_log_lines.h"

namespace {

using brem_test::host_op;
using brem_test::host_tensor;

// The fold's line for a trailing conversion named `name`, in the pipeline
// built for float data (layer fusion 0).
std::string fold_refusal(const std::string& name) {
    return "ERROR: node " + name +
           " (CONVERT) refused: folding it leaves a fixed-point model of a network handed over as float data, and "
           "the float pipeline it compiles in formats no fixed-point weights; take its outputs quantized (leave "
           "the model's DEQUANTIZE out)";
}

// x INT8 [1, 4, 4, 2] on 0.05 -> 1 x 1 CONV2D conv (weights [1, 1, 2, 2] of
// 1, 2, 3, 4, one encoding of 0.1, or one per output channel of 0.1 and 0.2
// with `per_channel`) -> y INT8 on 0.1 -> CONVERT dequantize -> yf FLOAT32,
// a graph output.
std::vector<host_op> dequantized_conv(bool per_channel) {
    const host_tensor x = brem_test::grid(1, "x", {1, 4, 4, 2}, 0.05f);
    host_tensor w(2, "w", BREM_ADAPTOR_DATATYPE_INT_8, {1, 1, 2, 2});
    w.constant(std::vector<int8_t>{1, 2, 3, 4});
    if (per_channel) {
        w.per_channel(3, {{0.1f, 0, 8}, {0.2f, 0, 8}});
    } else {
        w.per_tensor(0.1f, 0, 8);
    }
    const host_tensor y = brem_test::grid(3, "y", {1, 4, 4, 2}, 0.1f);
    const host_tensor yf(4, "yf", BREM_ADAPTOR_DATATYPE_FLOAT_32, {1, 4, 4, 2});
    host_op convert = brem_test::unary(BREM_ADAPTOR_OP_CONVERT, "dequantize", y, yf);
    convert.property(brem_test::int_property(0, {0})).property(brem_test::int_property(1, {0}));
    return {brem_test::graph_input(x), brem_test::pointwise_conv("conv", x, w, y), convert,
            brem_test::graph_output(yf)};
}

class DequantizeConvert : public brem_test::networks::refusal_test {
protected:
    // The refusal lines of the compile at `version`.
    std::vector<std::string> refusals(std::vector<host_op> ops, uint32_t version) {
        EXPECT_EQ(compile(std::move(ops), {{BREM_ADAPTOR_CONFIG_VORN_VERSION, version}}), BREM_ADAPTOR_ERROR_COMPILE)
            << mLog;
        return zun_test_lines_with(mLog, " refused: ");
    }
};

// tests/data/float-data/dequantize_kept_as_convert (version 4): an INT8
// audio classifier of per-channel convolutions whose softmax t41 is handed
// to a CONVERT op15_dequantize onto FLOAT32. Before the mend: "node
// op1_conv_2d (CONV2D) refused: weight w1 has one encoding per channel, and
// the float pipeline ... takes per-tensor weights only; give it one".
TEST_F(DequantizeConvert, RecordedClassifierIsRefusedNamingTheConvert) {
    const zun_test_host_records_file file = zun_test_host_records_file::read(
        std::string(ZUN_TEST_DATA_DIR) + "/float-data/dequantize_kept_as_convert.json");
    ASSERT_EQ(file.error(), "");
    ASSERT_EQ(compile(file.host_ops(), file.config()), BREM_ADAPTOR_ERROR_COMPILE) << mLog;
    EXPECT_EQ(zun_test_lines_with(mLog, " refused: "), std::vector<std::string>{fold_refusal("op15_dequantize")});
}

// The same rule with per-tensor weights, where the requantization layer
// refused the conversion before ("... its output yf is FLOAT32; compile the
// network with layer fusion 1 (key 3), or hand its float inputs over
// quantized").
TEST_F(DequantizeConvert, PerTensorNetworkIsRefusedNamingTheConvert) {
    EXPECT_EQ(refusals(dequantized_conv(false), 4), std::vector<std::string>{fold_refusal("dequantize")});
}

// Float data of its own beside an INT8 convolution with per-channel weights
// (f FLOAT32 [1, 8] -> RELU -> g): nothing folds, the network stays float,
// and the per-channel rule is the one that applies.
TEST_F(DequantizeConvert, PerChannelWeightsBesideFloatDataKeepTheirRule) {
    std::vector<host_op> ops = dequantized_conv(true);
    ops.pop_back();
    ops.pop_back();
    ops.push_back(brem_test::graph_output(brem_test::grid(3, "y", {1, 4, 4, 2}, 0.1f)));
    const host_tensor f(5, "f", BREM_ADAPTOR_DATATYPE_FLOAT_32, {1, 8});
    const host_tensor g(6, "g", BREM_ADAPTOR_DATATYPE_FLOAT_32, {1, 8});
    ops.push_back(host_op(BREM_ADAPTOR_OP_INPUT, "in_f").output(f));
    ops.push_back(brem_test::unary(BREM_ADAPTOR_OP_RELU, "relu_1", f, g));
    ops.push_back(host_op(BREM_ADAPTOR_OP_OUTPUT, "out_g").input(g));
    EXPECT_EQ(refusals(std::move(ops), 4),
              std::vector<std::string>{"ERROR: node conv (CONV2D) refused: weight w has one encoding per channel, and "
                                       "the float pipeline (a network handed over with float data) takes per-tensor "
                                       "weights only; give it one"});
}

// At version 0 the fold stands: finalize 0, and the binary the reader takes
// writes its graph output as y's INT8 on 0.1 (the quantized data).
TEST_F(DequantizeConvert, AtVersionZeroTheOutputTakesTheQuantizedRecord) {
    ASSERT_NO_FATAL_FAILURE(expect_compiles(dequantized_conv(false), 0));
    const zun_nn_graph* staged = graph();
    ASSERT_NE(staged, nullptr);
    zun_nn_node_list outputs;
    const_cast<zun_nn_graph*>(staged)->get_output_nodes(outputs);
    ASSERT_EQ(outputs.size(), 1u);
    const zun_nn_tensor* written = outputs[0]->get_tensor(ZUN_NN_PORT_INPUT, 0);
    ASSERT_NE(written, nullptr);
    EXPECT_EQ(written->get_data_type(), ZUN_NN_INT8);
    EXPECT_FLOAT_EQ(written->quantization().encoding.scale, 0.1f);
    EXPECT_EQ(written->quantization().encoding.offset, 0);
}

}  // namespace
