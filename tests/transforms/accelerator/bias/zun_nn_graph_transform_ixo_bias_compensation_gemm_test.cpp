// Bias compensation of matrix products through the pass: one row per kernel
// instance (four-bit operands included) under an upward rounding mode, the
// worked FUSED_GEMM case, and the refusals that keep the kernel inside the
// operands it reads. Values by hand.
//
// Unless a row says otherwise: plain GEMM, input A [2, 4] (N 2, K 4), weight
// B [4, 3] (M 3) read as M rows of K values (sums 10, -10, -2), input rows
// {1, 1, 1, 1} and {2, -3, 0, 7} (sums 4, 6), o_w 2, o_in -3, scales 1 and a
// FLOAT32 bias [3, 2]. Rounded to nearest the bias is {0, 2, 0, 0, 5, -1};
// then every entry gains K o_w o_in = -24, row i gains -3 x (10, -10, -2),
// column j gains 2 x (4, 6).

#include <gtest/gtest.h>

#include <cfenv>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tests/common/zun_test_graph_kit.h"
#include "tests/common/zun_test_helper_nodes.h"
#include "tests/common/zun_test_options_compiler.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/common/zun_test_tensors.h"
#include "tests/transforms/accelerator/gemm/zun_test_gemm_graphs.h"
#include "tests/transforms/accelerator/zun_test_accel_kit.h"
#include "transforms/accelerator/bias/zun_nn_graph_transform_ixo_bias_compensation.h"

namespace {

using transform_t = zun_nn_graph_transform_ixo_bias_compensation;

const std::vector<int> kWeights = {1, 2, 3, 4, -1, -2, -3, -4, 5, 0, 0, -7};
const std::vector<int> kInputs = {1, 1, 1, 1, 2, -3, 0, 7};
const std::vector<float> kBias = {0.3f, 1.6f, -0.4f, 0.0f, 5.0f, -1.0f};
const std::vector<int32_t> kCompensated = {-46, -40, 14, 18, -5, -7};

struct gemm_case {
    zun_nn_op_type op = GEMM;
    zun_nn_data_type weight_type = ZUN_NN_INT8;
    zun_nn_data_type input_type = ZUN_NN_INT8;
    int weight_offset = 2;
    int input_offset = -3;
    zun_nn_tensor_shape input_shape = {2, 4};
    zun_nn_tensor_shape output_shape = {2, 3};
    std::vector<int> inputs = kInputs;  // empty: the input holds no data
    zun_nn_tensor_shape bias_shape = {3, 2};
    std::vector<float> bias = kBias;
};

zun_nn_quant operand_record(zun_nn_data_type type, int offset) {
    const zun_nn_quant_type record = type == ZUN_NN_INT4    ? ZUN_NN_QUANT_TF4
                                     : type == ZUN_NN_INT16 ? ZUN_NN_QUANT_TF16
                                                            : ZUN_NN_QUANT_TF8;
    return zun_nn_quant(record, 1.0f, offset, true, false);
}

// Output 0 of the named node retyped and holding `values` (32-bit, 16-bit
// or one byte per element).
bool store(const zun_test_graph& g, const std::string& name, zun_nn_data_type type, const std::vector<int>& values) {
    zun_nn_tensor* tensor = zun_test_accel::out0(g, name);
    if (tensor == nullptr || tensor->set_data_type(type) != ZUN_NN_SUCCESS) {
        return false;
    }
    if (values.empty()) {
        return true;
    }
    if (type == ZUN_NN_INT16) {
        return zun_test_accel::fill(g, name, std::vector<int16_t>(values.begin(), values.end()));
    }
    if (type == ZUN_NN_INT32) {
        return zun_test_accel::fill(g, name, std::vector<int32_t>(values.begin(), values.end()));
    }
    return zun_test_accel::fill(g, name, std::vector<int8_t>(values.begin(), values.end()));
}

zun_test_graph gemm_graph(const gemm_case& c) {
    zun_test_gemm_desc s;
    s.op = c.op;
    s.a = {c.input_shape, ZUN_NN_INT8, operand_record(c.input_type, c.input_offset)};
    s.b = {{4, 3}, ZUN_NN_INT8, operand_record(c.weight_type, c.weight_offset)};
    s.output = {c.output_shape, ZUN_NN_INT8, zun_test_gemm_tf8(1.0f)};
    s.has_bias = true;
    s.bias = {c.bias_shape, ZUN_NN_FLOAT32, zun_nn_quant()};
    zun_test_graph g = zun_test_gemm_graph(s);
    if (!g || !store(g, "b", c.weight_type, kWeights) || !store(g, "a", c.input_type, c.inputs) ||
        !zun_test_accel::fill(g, "bias", c.bias)) {
        g.graph.reset();
    }
    return g;
}

class BiasCompensationGemmTest : public ::testing::Test {
protected:
    void SetUp() override {
        zun_test_gemm_options(compiler_);
        transform_.set_compiler_internal(&compiler_);
        std::fesetround(FE_UPWARD);
    }
    void TearDown() override { std::fesetround(FE_TONEAREST); }

    int run(zun_test_graph& g, std::string* log = nullptr) { return zun_test_accel::run(transform_, g, changed_, log); }
    static zun_nn_tensor* bias_of(const zun_test_graph& g) { return g["mm"]->get_tensor(ZUN_NN_PORT_INPUT, 2); }

    zun_test_options_compiler compiler_;
    transform_t transform_{*zun_nn_factory::get()};
    bool changed_ = false;
};

struct instance_row {
    const char* name;
    zun_nn_data_type weight;
    zun_nn_data_type input;
};

void PrintTo(const instance_row& row, std::ostream* os) { *os << row.name; }

class BiasCompensationGemmInstance : public BiasCompensationGemmTest,
                                     public ::testing::WithParamInterface<instance_row> {};

TEST_P(BiasCompensationGemmInstance, RequantizedToNearestThenCompensated) {
    gemm_case c;
    c.weight_type = GetParam().weight;
    c.input_type = GetParam().input;
    zun_test_graph g = gemm_graph(c);
    ASSERT_TRUE(g);
    ASSERT_EQ(run(g), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed_);
    EXPECT_EQ(std::fegetround(), FE_TONEAREST);
    const zun_nn_tensor* bias = bias_of(g);
    EXPECT_EQ(bias, zun_test_accel::out0(g, "bias"));
    EXPECT_EQ(bias->name(), "bias:0");
    EXPECT_EQ(bias->get_data_type(), ZUN_NN_INT32);
    EXPECT_EQ(bias->quantization().type, ZUN_NN_QUANT_TF32);
    EXPECT_EQ(zun_test::read_raw<int32_t>(*bias), kCompensated);
}

INSTANTIATE_TEST_SUITE_P(Rows, BiasCompensationGemmInstance,
                         ::testing::Values(instance_row{"int8_int8", ZUN_NN_INT8, ZUN_NN_INT8},
                                           instance_row{"int4_int8", ZUN_NN_INT4, ZUN_NN_INT8},
                                           instance_row{"int8_int4", ZUN_NN_INT8, ZUN_NN_INT4},
                                           instance_row{"int16_int16", ZUN_NN_INT16, ZUN_NN_INT16},
                                           instance_row{"int8_int16", ZUN_NN_INT8, ZUN_NN_INT16},
                                           instance_row{"int4_int16", ZUN_NN_INT4, ZUN_NN_INT16},
                                           instance_row{"int16_int8", ZUN_NN_INT16, ZUN_NN_INT8},
                                           instance_row{"int16_int4", ZUN_NN_INT16, ZUN_NN_INT4}),
                         zun_test_row_name());

// K = 64, o_w 0, o_in -128: entry i gains -128 x (weight row i sum); the
// INT32 bias already at 0.25 x 0.5 keeps its values otherwise.
TEST_F(BiasCompensationGemmTest, FusedGemmInputOffsetTimesRowSums) {
    zun_test_gemm_desc s;
    s.a = {{1, 64}, ZUN_NN_INT8, zun_nn_quant(ZUN_NN_QUANT_TF8, 0.5f, -128, true, false)};
    s.b = {{64, 2}, ZUN_NN_INT8, zun_test_gemm_tf8(0.25f)};
    s.output = {{1, 2}, ZUN_NN_INT8, zun_test_gemm_tf8(1.0f)};
    s.has_bias = true;
    s.bias = {{2, 1}, ZUN_NN_INT32, zun_test_gemm_tf32(0.125f)};
    s.bias_values = {5, 0};
    zun_test_graph g = zun_test_gemm_graph(s);
    ASSERT_TRUE(g);
    std::vector<int8_t> weights(64, 1);
    weights.insert(weights.end(), 64, -2);
    ASSERT_TRUE(zun_test_accel::fill(g, "b", weights));
    ASSERT_EQ(run(g), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed_);
    const zun_nn_tensor* bias = bias_of(g);
    EXPECT_EQ(bias->name(), "bias:0");
    EXPECT_FLOAT_EQ(bias->quantization().encoding.scale, 0.125f);
    EXPECT_EQ(zun_test::read_raw<int32_t>(*bias), (std::vector<int32_t>{5 - 128 * 64, 128 * 128}));
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// Rows that end in a refusal (the graph as it was, the node named in the
// log) or in a fused product that reads one input row only.
struct gemm_row {
    const char* name;
    gemm_case c;
    // Bytes the named operand keeps (0: all).
    const char* cut_operand;
    uint32_t cut_to_bytes;
    int status;
    std::vector<int32_t> expected;
    const char* log;
};

void PrintTo(const gemm_row& row, std::ostream* os) { *os << row.name; }

gemm_case fused(gemm_case c) {
    c.op = FUSED_GEMM;
    c.bias_shape = {3, 1};
    c.bias = {0.3f, 1.6f, -0.4f};
    return c;
}

gemm_case with(gemm_case c, zun_nn_tensor_shape bias_shape, std::vector<float> bias) {
    c.bias_shape = std::move(bias_shape);
    c.bias = std::move(bias);
    return c;
}

gemm_case types(gemm_case c, zun_nn_data_type weight, zun_nn_data_type input) {
    c.weight_type = weight;
    c.input_type = input;
    return c;
}

gemm_case offsets(gemm_case c, int weight, int input, std::vector<int> inputs) {
    c.weight_offset = weight;
    c.input_offset = input;
    c.inputs = std::move(inputs);
    return c;
}

class BiasCompensationGemmRows : public BiasCompensationGemmTest, public ::testing::WithParamInterface<gemm_row> {};

TEST_P(BiasCompensationGemmRows, RefusedOrReadWithinOperands) {
    const gemm_row& row = GetParam();
    zun_test_graph g = gemm_graph(row.c);
    ASSERT_TRUE(g);
    if (row.cut_to_bytes != 0) {
        zun_test_accel::out0(g, row.cut_operand)->storage().byte_size = row.cut_to_bytes;
    }
    const zun_nn_tensor* old_bias = bias_of(g);
    std::string log;
    const int status = run(g, &log);
    ASSERT_EQ(status, row.status);
    if (status != ZUN_NN_SUCCESS) {
        EXPECT_FALSE(changed_);
        EXPECT_EQ(bias_of(g), old_bias);
        EXPECT_EQ(zun_test::read_raw<float>(*old_bias), row.c.bias);
        EXPECT_TRUE(zun_test::has_text(log, "Failed node mm id : 3")) << log;
        EXPECT_TRUE(zun_test::has_text(log, row.log)) << log;
        return;
    }
    EXPECT_EQ(zun_test::read_raw<int32_t>(*bias_of(g)), row.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, BiasCompensationGemmRows,
    ::testing::Values(
        gemm_row{"fused_bias_m_by_2", with(fused(gemm_case()), {3, 2}, kBias), "", 0, ZUN_NN_ERR_UNSUPPORTED, {}, ""},
        gemm_row{"plain_bias_short", with(gemm_case(), {3, 1}, {0.3f, 1.6f, -0.4f}), "", 0, ZUN_NN_ERR_UNSUPPORTED,
                 {}, ""},
        // Eleven of the twelve weight values, then seven of the eight input
        // values (16-bit), each read because the other offset is not 0.
        gemm_row{"short_weight", gemm_case(), "b", 11, ZUN_NN_ERR_INVALID, {}, ""},
        gemm_row{"short_input", types(gemm_case(), ZUN_NN_INT16, ZUN_NN_INT16), "a", 14, ZUN_NN_ERR_INVALID, {},
                 ""},
        gemm_row{"int4_int4", types(gemm_case(), ZUN_NN_INT4, ZUN_NN_INT4), "", 0, ZUN_NN_ERR_UNSUPPORTED, {},
                 "GEMM: input data type not supported."},
        gemm_row{"int32_weight", types(gemm_case(), ZUN_NN_INT32, ZUN_NN_INT8), "", 0, ZUN_NN_ERR_UNSUPPORTED, {},
                 "GEMM: input data type not supported."},
        // Fused: N is 1 whatever the input's rows. o_in 0: only column 0
        // gains 2 x 4 (input row 0), on {0, 2, 0}.
        gemm_row{"fused_two_row_input", offsets(fused(gemm_case()), 2, 0, kInputs), "", 0, ZUN_NN_SUCCESS,
                 {8, 10, 8}, ""},
        // No input data: -24 and -3 x (10, -10, -2) on {0, 2, 0}.
        gemm_row{"fused_dataless_input", offsets(fused(gemm_case()), 2, -3, {}), "", 0, ZUN_NN_SUCCESS,
                 {-54, 8, -18}, ""},
        // No weight data read when o_in is 0: a short weight is no fault.
        gemm_row{"short_weight_unread", offsets(gemm_case(), 2, 0, kInputs), "b", 11, ZUN_NN_SUCCESS,
                 {8, 14, 8, 12, 13, 11}, ""}),
    zun_test_row_name());

}  // namespace
