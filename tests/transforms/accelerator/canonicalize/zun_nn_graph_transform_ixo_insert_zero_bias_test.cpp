// Zero biases for nodes that have none: the shape, type and quantization per
// kind, biases that are kept, a second run that finds nothing left, and the
// refusals that come before any constant is made.

#include "transforms/accelerator/canonicalize/zun_nn_graph_transform_ixo_insert_zero_bias.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/transforms/accelerator/canonicalize/zun_test_canonicalize.h"
#include "tests/transforms/accelerator/zun_test_super_graphs.h"

namespace {

using namespace zun_test_movement;
using namespace zun_test_canonicalize;
using transform_t = zun_nn_graph_transform_ixo_insert_zero_bias;

// in -> "n" (a constant weight "w" on input 1) -> out; the weight's op port
// carries the identity annotation of the weight's rank.
zun_test_graph weighted(zun_nn_op_type kind, const zun_nn_tensor_shape& in, const zun_nn_tensor_shape& w,
                        const zun_nn_tensor_shape& out) {
    zun_test_graph g = zun_test_kit_build({input(shaped(in)), {"w", 1, CONSTANT_NODE, NOP, shaped(w)},
                                           op("n", 2, kind, shaped(out)), output(3)},
                                          {{"in", "n", "out"}}, {{"w", 0, "n", 1}});
    if (g) {
        std::vector<int32_t> identity(w.size());
        for (size_t i = 0; i < identity.size(); ++i) {
            identity[i] = static_cast<int32_t>(i);
        }
        annotate(g, "n", {1}, identity);
    }
    return g;
}

// The constant feeding input `input` of the node: its name follows its
// tensor id, it is compiler generated and holds zeros.
void expect_zero_constant(const zun_nn_node* node, int input, zun_nn_data_type type, const zun_nn_tensor_shape& shape) {
    const zun_nn_node* constant = producer_of(node, input);
    ASSERT_NE(constant, nullptr) << "input " << input;
    const zun_nn_tensor* tensor = output_of(constant);
    ASSERT_NE(tensor, nullptr);
    EXPECT_EQ(constant->type(), CONSTANT_NODE);
    EXPECT_EQ(constant->name(), "const_zero_" + std::to_string(tensor->id()));
    EXPECT_TRUE(constant->compiler_generated());
    EXPECT_EQ(tensor->get_data_type(), type);
    EXPECT_EQ(tensor->shape(), shape);
    ASSERT_NE(tensor->storage().data, nullptr);
    const uint8_t* bytes = tensor->storage().data + tensor->storage().byte_offset;
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + tensor->storage().byte_size),
              std::vector<uint8_t>(tensor->storage().byte_size, 0));
}

class ZeroBiasTest : public ::testing::Test {
protected:
    int run(zun_test_graph& g) { return zun_test_run_transform(transform_, *g.graph, changed_); }
    transform_t transform_{*zun_nn_factory::get()};
    bool changed_ = false;
};

// ---------------------------------------------------------------------------
// Shapes and types per kind

struct bias_row {
    const char* name;
    zun_nn_op_type kind;
    zun_nn_tensor_shape in, w, out;
    std::vector<int> inputs;  // the inputs that get a constant
    zun_nn_tensor_shape shape;
};
void PrintTo(const bias_row& row, std::ostream* os) { *os << row.name; }

class ZeroBiasKindTest : public ::testing::TestWithParam<bias_row> {};

TEST_P(ZeroBiasKindTest, MissingBiasesBecomeFloatZeros) {
    const bias_row& row = GetParam();
    zun_test_graph g = weighted(row.kind, row.in, row.w, row.out);
    ASSERT_TRUE(g);
    transform_t transform(*zun_nn_factory::get());
    bool changed = false;
    ASSERT_EQ(zun_test_run_transform(transform, *g.graph, changed), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);
    for (const int input : row.inputs) {
        expect_zero_constant(g["n"], input, ZUN_NN_FLOAT32, row.shape);
        EXPECT_EQ(input_of(g["n"], input)->quantization().type, ZUN_NN_QUANT_NONE);
    }
    EXPECT_EQ(g.graph->get_node_count(CONSTANT_NODE, NOP), 1u + row.inputs.size());
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");

    // Nothing left to do.
    const std::string after = zun_test_snapshot(*g.graph);
    ASSERT_EQ(zun_test_run_transform(transform, *g.graph, changed), ZUN_NN_SUCCESS);
    EXPECT_FALSE(changed);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, after));
}

const bias_row kBiasRows[] = {
    // One zero per output channel (weight logical dimension 0).
    {"conv2d", CONV2D, {1, 4, 8, 8}, {32, 4, 3, 3}, {1, 32, 6, 6}, {2}, {32}},
    {"depthwise", DEPTHWISE_CONV2D, {1, 4, 8, 8}, {4, 1, 3, 3}, {1, 4, 6, 6}, {2}, {4}},
    {"deconv", DECONV, {1, 4, 8, 8}, {6, 4, 3, 3}, {1, 6, 10, 10}, {2}, {6}},
    // The output's shape.
    {"gemm", GEMM, {2, 3}, {3, 5}, {2, 5}, {2}, {2, 5}},
    {"matmul", MATMUL, {2, 3}, {3, 5}, {2, 5}, {2}, {2, 5}},
    {"fully_connected", FULLY_CONNECTED, {2, 3}, {5, 3}, {2, 5}, {2}, {2, 5}},
    // [directions, gates x hidden] on both bias inputs.
    {"rnn", RNN, {7, 1, 3}, {1, 4, 3}, {7, 1, 1, 4}, {3, 4}, {1, 4}},
    {"gru", GRU, {7, 1, 3}, {2, 12, 3}, {7, 2, 1, 4}, {3, 4}, {2, 12}},
    {"gru_ixo", GRU_IXO, {7, 1, 3}, {1, 12, 3}, {7, 1, 1, 4}, {3, 4}, {1, 12}},
    {"lstm", LSTM, {7, 1, 3}, {1, 16, 3}, {7, 1, 1, 4}, {3, 4}, {1, 16}},
    {"lstm_ixo", LSTM_IXO, {7, 1, 3}, {1, 16, 3}, {7, 1, 1, 4}, {3, 4}, {1, 16}},
};
INSTANTIATE_TEST_SUITE_P(Kinds, ZeroBiasKindTest, ::testing::ValuesIn(kBiasRows), zun_test_row_name());

// A fused kernel's bias lives in the accumulator: INT32 under the input's
// scale as TF32, offset 0, one value per output channel.
TEST_F(ZeroBiasTest, FusedKernelsGetAccumulatorZeros) {
    for (const zun_nn_op_type kind : {FUSED_CONVOLUTION, FUSED_MAXPOOL, FUSED_AVGPOOL}) {
        zun_test_super_desc desc;
        desc.op = kind;
        desc.channels = kind == FUSED_CONVOLUTION ? 3 : 4;
        desc.weight_scales = kind == FUSED_CONVOLUTION ? std::vector<float>{0.25f} : std::vector<float>{};
        desc.input_scale = 0.5f;
        zun_test_graph g = zun_test_super_graph(desc);
        ASSERT_TRUE(g) << zun_test_op_name(kind);
        // The input's offset must not reach the bias.
        input_of(g["sn"], 0)->quantization().encoding.offset = 3;
        changed_ = false;
        ASSERT_EQ(run(g), ZUN_NN_SUCCESS) << zun_test_op_name(kind);
        EXPECT_TRUE(changed_);
        const zun_nn_node* sn = g["sn"];
        const int bias_input = kind == FUSED_CONVOLUTION ? 2 : 1;
        expect_zero_constant(sn, bias_input, ZUN_NN_INT32, {desc.channels});
        const zun_nn_quant& quant = input_of(sn, bias_input)->quantization();
        EXPECT_EQ(quant.type, ZUN_NN_QUANT_TF32);
        EXPECT_FLOAT_EQ(quant.encoding.scale, 0.5f);
        EXPECT_EQ(quant.encoding.offset, 0);
        EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
    }
}

// An unsigned input (UINT8 beside float data, left unsigned) still gets a
// signed INT32 accumulator: an unsigned record would have made the constant
// UINT32, which neither zero removal nor the layer's bias reads.
TEST_F(ZeroBiasTest, AnUnsignedInputStillGetsASignedAccumulator) {
    zun_test_super_desc desc;
    desc.op = FUSED_MAXPOOL;
    desc.channels = 4;
    desc.weight_scales = {};
    desc.input_scale = 0.1f;
    zun_test_graph g = zun_test_super_graph(desc);
    ASSERT_TRUE(g);
    zun_nn_tensor* in = input_of(g["sn"], 0);
    in->set_data_type(ZUN_NN_UINT8);
    in->quantization().is_signed = false;
    ASSERT_EQ(run(g), ZUN_NN_SUCCESS);
    expect_zero_constant(g["sn"], 1, ZUN_NN_INT32, {4});
    EXPECT_TRUE(input_of(g["sn"], 1)->quantization().is_signed);
}

// Float data has no accumulator scale: a fused kernel on it gets float
// zeros without a record, as a plain layer does.
TEST_F(ZeroBiasTest, AFloatInputGetsFloatZeros) {
    zun_test_super_desc desc;
    desc.op = FUSED_CONVOLUTION;
    desc.channels = 3;
    zun_test_graph g = zun_test_super_graph(desc);
    ASSERT_TRUE(g);
    zun_nn_tensor* in = input_of(g["sn"], 0);
    in->set_data_type(ZUN_NN_FLOAT32);
    in->quantization() = zun_nn_quant();
    ASSERT_EQ(run(g), ZUN_NN_SUCCESS);
    expect_zero_constant(g["sn"], 2, ZUN_NN_FLOAT32, {3});
    EXPECT_EQ(input_of(g["sn"], 2)->quantization().type, ZUN_NN_QUANT_NONE);
}

// ---------------------------------------------------------------------------
// Biases that are kept

TEST_F(ZeroBiasTest, AnExistingBiasIsKept) {
    zun_test_graph g = weighted(CONV2D, {1, 4, 8, 8}, {32, 4, 3, 3}, {1, 32, 6, 6});
    ASSERT_TRUE(g);
    ASSERT_NE(zun_test_add_constant<float>(g, "b", 5, shaped({32}), std::vector<float>(32, 1.0f)), nullptr);
    ASSERT_EQ(zun_test_connect(g, "b", 0, "n", 2), ZUN_NN_SUCCESS);
    expect_left_alone(transform_, g);
}

// An LSTM with a bias on input 3 but none on input 4 gets exactly one zero
// constant, on input 4.
TEST_F(ZeroBiasTest, OnlyTheEmptyRecurrentBiasIsFilled) {
    zun_test_graph g = weighted(LSTM, {7, 1, 3}, {1, 16, 3}, {7, 1, 1, 4});
    ASSERT_TRUE(g);
    ASSERT_NE(zun_test_add_constant<float>(g, "bi", 5, shaped({1, 16}), std::vector<float>(16, 1.0f)), nullptr);
    ASSERT_EQ(zun_test_connect(g, "bi", 0, "n", 3), ZUN_NN_SUCCESS);
    ASSERT_EQ(run(g), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed_);
    EXPECT_EQ(producer_of(g["n"], 3), g["bi"]);
    expect_zero_constant(g["n"], 4, ZUN_NN_FLOAT32, {1, 16});
    EXPECT_EQ(g.graph->get_node_count(CONSTANT_NODE, NOP), 3u);
}

TEST_F(ZeroBiasTest, OtherKindsAreNotTouched) {
    zun_test_graph g = line({input(shaped({1, 4})), op("r", 1, RELU, shaped({1, 4})),
                             op("m", 2, ELEMENTWISE_MUL, shaped({1, 4})), output(3)});
    expect_left_alone(transform_, g);
}

// ---------------------------------------------------------------------------
// Refusals

// Without a weight annotation the channel count is unknown (-1): refused
// before any constant exists.
TEST_F(ZeroBiasTest, AnUnknownExtentIsRefusedBeforeAnyConstant) {
    for (const zun_nn_op_type kind : {CONV2D, LSTM}) {
        zun_test_graph g = kind == CONV2D ? weighted(CONV2D, {1, 4, 8, 8}, {32, 4, 3, 3}, {1, 32, 6, 6})
                                          : weighted(LSTM, {7, 1, 3}, {1, 16, 3}, {7, 1, 1, 4});
        ASSERT_TRUE(g);
        annotate(g, "n", {1}, {});
        SCOPED_TRACE(zun_test_op_name(kind));
        expect_left_alone(transform_, g, ZUN_NN_ERR_INVALID);
    }
}

// A fused kernel whose output channel cannot be located.
TEST_F(ZeroBiasTest, AnUnknownChannelCountIsRefusedBeforeAnyConstant) {
    zun_test_super_desc desc;
    desc.op = FUSED_MAXPOOL;
    desc.weight_scales = {};
    zun_test_graph g = zun_test_super_graph(desc);
    ASSERT_TRUE(g);
    annotate(g, "sn", {1}, {});
    expect_left_alone(transform_, g, ZUN_NN_ERR_INVALID);
}

TEST_F(ZeroBiasTest, AHandlerWithoutItsPortsRefuses) {
    zun_test_graph g = weighted(CONV2D, {1, 4, 8, 8}, {32, 4, 3, 3}, {1, 32, 6, 6});
    ASSERT_TRUE(g);
    bool changed = false;
    // A convolution has no input 3 or 4.
    EXPECT_EQ(transform_.handle_rnn(*g.graph, *g["n"], changed), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(transform_.handle_lstm(*g.graph, *g["n"], changed), ZUN_NN_ERR_INVALID);
    // A RELU has no bias port and no main input of a fused kernel.
    zun_nn_node* relu = zun_test_add_op(g, "r", 9, RELU);
    ASSERT_NE(relu, nullptr);
    EXPECT_EQ(transform_.handle_conv(*g.graph, *relu, changed), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(transform_.handle_gemm(*g.graph, *relu, changed), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(transform_.handle_superkernel(*g.graph, *relu, changed), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(changed);
}

TEST(ZeroBiasNameTest, NameAndInfo) {
    const transform_t transform(*zun_nn_factory::get());
    EXPECT_EQ(transform.name(), "zero_bias_inserted");
    EXPECT_EQ(transform.info(), "insert zero bias on conv/lstm/gru/gemm/matmul");
}

}  // namespace
