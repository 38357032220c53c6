#include "transforms/accelerator/softmax/zun_nn_graph_transform_ixo_fold_supermul_softmax.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ir/zun_nn_axis_properties.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_postprocess_properties.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tests/common/zun_test_graph_kit.h"
#include "tests/transforms/accelerator/softmax/zun_test_softmax.h"
#include "tests/transforms/accelerator/zun_test_accel_kit.h"
#include "transforms/accelerator/zun_nn_accel_transform_util.h"

namespace {

using namespace zun_test_softmax;
using zun_test_accel::fill;
using zun_test_accel::out0;

constexpr float kScalarScale = 1.0f / 128.0f;

zun_test_tensor_desc scalar_desc(zun_nn_data_type type = ZUN_NN_INT8, zun_nn_tensor_shape shape = {1}) {
    return {shape, type, zun_test_accel::scaled(ZUN_NN_QUANT_TF8, kScalarScale, 0)};
}

// in {scale, offset 2} -> mul(in, c) -> sm -> out; c's contents are the
// test's to fill. The product is on half the data's step (offset 2), which
// holds every data value times 0.5, range and grid.
zun_test_graph mul_graph(float data_scale, const zun_test_tensor_desc& c = scalar_desc(), bool c_first = false) {
    const int c_input = c_first ? 0 : 1;
    return zun_test_kit_build({{"in", 0, INPUT_NODE, NOP, int8_desc(data_scale, 2)},
                               {"c", 1, CONSTANT_NODE, NOP, c},
                               {"mul", 2, OP_NODE, FUSED_ELEM_MUL, int8_desc(data_scale * 0.5f, 2)},
                               {"sm", 3, OP_NODE, SOFTMAX, int8_desc(std::ldexp(1.0f, -8), -128)},
                               {"out", 4, OUTPUT_NODE}},
                              {{"mul", "sm", "out"}}, {{"in", 0, "mul", 1 - c_input}, {"c", 0, "mul", c_input}});
}

class FoldSupermulBase {
protected:
    int run(zun_test_graph& g) { return zun_test_accel::run(transform_, g, changed_); }
    zun_nn_graph_transform_ixo_fold_supermul_softmax transform_{*zun_nn_factory::get()};
    bool changed_ = false;
};

class FoldSupermulTest : public FoldSupermulBase, public ::testing::Test {};

// 64 / 128 = 0.5; 2^-7 x 0.5 x 2^20 = 4096 at shift 0; offset term 4096 x 2.
TEST_F(FoldSupermulTest, ScalarMultiplicationFoldsIntoSoftmax) {
    for (bool c_first : {false, true}) {
        SCOPED_TRACE(c_first ? "constant on input 0" : "constant on input 1");
        zun_test_graph g = mul_graph(std::ldexp(1.0f, -7), scalar_desc(), c_first);
        ASSERT_TRUE(g);
        ASSERT_TRUE(fill<int8_t>(g, "c", {64}));
        changed_ = false;
        ASSERT_EQ(run(g), ZUN_NN_SUCCESS);
        EXPECT_TRUE(changed_);
        EXPECT_EQ(zun_test_node_names(*g.graph), (std::vector<std::string>{"in", "out", "sm"}));
        EXPECT_EQ(zun_test_edges(*g.graph), (std::vector<std::string>{"in:0->sm:0", "sm:0->out:0"}));
        EXPECT_EQ(record(g)->fused_mul_scalar(), 0.5f);
        EXPECT_EQ(record(g)->input_requant(), requant(4096, 0, 8192));
        EXPECT_EQ(record(g)->output_requant(), requant(1, 0, 0));
        EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
    }
}

// 0.5 stored on the grid of [0, 0.5]: q 127, offset 128, step 0.5 / 255, so
// (127 + 128) x 0.5 / 255 = 0.5; read without its offset it was 0.249 and
// halved every softmax input. The fold matches the plain 0.5 above.
TEST_F(FoldSupermulTest, ScalarIsReadWithItsOffset) {
    const zun_test_tensor_desc c = {{1}, ZUN_NN_INT8, zun_test_accel::scaled(ZUN_NN_QUANT_TF8, 0.5f / 255.0f, 128)};
    zun_test_graph g = mul_graph(std::ldexp(1.0f, -7), c);
    ASSERT_TRUE(g);
    ASSERT_TRUE(fill<int8_t>(g, "c", {127}));
    ASSERT_EQ(run(g), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed_);
    EXPECT_FLOAT_EQ(record(g)->fused_mul_scalar(), 0.5f);
    EXPECT_EQ(record(g)->input_requant(), requant(4096, 0, 8192));
}

// A constant another node also reads stays for that node.
TEST_F(FoldSupermulTest, SharedConstantStays) {
    zun_test_graph g = mul_graph(std::ldexp(1.0f, -7));
    ASSERT_TRUE(g);
    ASSERT_TRUE(fill<int8_t>(g, "c", {64}));
    ASSERT_NE(zun_test_add_output(g, "c_out", 9), nullptr);
    ASSERT_EQ(zun_test_connect(g, "c", 0, "c_out", 0), ZUN_NN_SUCCESS);
    ASSERT_EQ(run(g), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed_);
    EXPECT_EQ(zun_test_edges(*g.graph), (std::vector<std::string>{"in:0->sm:0", "c:0->c_out:0", "sm:0->out:0"}));
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// Multiplications that stay as they are, status 0.
struct stay_row {
    std::string name;
    float data_scale;
    zun_test_tensor_desc c;
    std::function<bool(zun_test_graph&)> contents;
};
void PrintTo(const stay_row& row, std::ostream* os) { *os << row.name; }

class FoldSupermulStayTest : public FoldSupermulBase, public ::testing::TestWithParam<stay_row> {};

TEST_P(FoldSupermulStayTest, MultiplicationStays) {
    const stay_row& row = GetParam();
    zun_test_graph g = mul_graph(row.data_scale, row.c);
    ASSERT_TRUE(g);
    ASSERT_TRUE(row.contents(g));
    EXPECT_TRUE(zun_test_accel::leaves_alone(transform_, g));
}

const float kDataScale = std::ldexp(1.0f, -7);

INSTANTIATE_TEST_SUITE_P(Rows, FoldSupermulStayTest,
                         ::testing::Values(stay_row{"two_elements", kDataScale, scalar_desc(ZUN_NN_INT8, {2}),
                                                    [](zun_test_graph& g) {
                                                        return fill<int8_t>(g, "c", {64, 64});
                                                    }},
                                           stay_row{"negative_scalar", kDataScale, scalar_desc(),
                                                    [](zun_test_graph& g) { return fill<int8_t>(g, "c", {-64}); }},
                                           // Only INT8, INT4, INT16 and INT32 scalars are read.
                                           stay_row{"unsigned_scalar", kDataScale, scalar_desc(ZUN_NN_UINT8),
                                                    [](zun_test_graph& g) { return fill<uint8_t>(g, "c", {64}); }},
                                           // Nothing to read: no storage at all, or a block shorter than one
                                           // INT32 element.
                                           stay_row{"data_less_scalar", kDataScale, scalar_desc(),
                                                    [](zun_test_graph&) { return true; }},
                                           stay_row{"short_block", kDataScale, scalar_desc(ZUN_NN_INT32),
                                                    [](zun_test_graph& g) {
                                                        const bool filled = fill<int32_t>(g, "c", {64});
                                                        out0(g, "c")->storage().byte_size = 2;
                                                        return filled;
                                                    }},
                                           // 1.0 x 0.5 x 2^20 = 2^19 exceeds 65535 at every shift.
                                           stay_row{"out_of_reach", 1.0f, scalar_desc(),
                                                    [](zun_test_graph& g) { return fill<int8_t>(g, "c", {64}); }}),
                         [](const ::testing::TestParamInfo<stay_row>& info) { return info.param.name; });

TEST_F(FoldSupermulTest, NoConstantOperandStays) {
    zun_test_graph g = zun_test_kit_build({{"in", 0, INPUT_NODE, NOP, int8_desc(kDataScale, 0)},
                                           {"in2", 1, INPUT_NODE, NOP, int8_desc(kDataScale, 0)},
                                           {"mul", 2, OP_NODE, FUSED_ELEM_MUL, int8_desc(kDataScale, 0)},
                                           {"sm", 3, OP_NODE, SOFTMAX, int8_desc(kDataScale, 0)},
                                           {"out", 4, OUTPUT_NODE}},
                                          {{"in", "mul", "sm", "out"}}, {{"in2", 0, "mul", 1}});
    ASSERT_TRUE(g);
    EXPECT_TRUE(zun_test_accel::leaves_alone(transform_, g));
}

TEST_F(FoldSupermulTest, ForeignSoftmaxRecordGivesFiveWithoutEdits) {
    zun_test_graph g = mul_graph(kDataScale);
    ASSERT_TRUE(g);
    ASSERT_TRUE(fill<int8_t>(g, "c", {64}));
    g["sm"]->set_properties(new zun_nn_axis_properties());
    const std::string before = zun_test_snapshot(*g.graph);
    EXPECT_EQ(run(g), ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

// The real value of the scalar as stored: (q + offset 7) x scale 0.5.
struct scalar_row {
    std::string name;
    zun_nn_data_type type;
    std::vector<uint8_t> bytes;
    float expected;
};
void PrintTo(const scalar_row& row, std::ostream* os) { *os << row.name; }

class FloatScalarTest : public ::testing::TestWithParam<scalar_row> {};

TEST_P(FloatScalarTest, ReadsTheFirstElement) {
    const scalar_row& row = GetParam();
    zun_test::tensor_ptr t =
        zun_test::make_empty_tensor(row.type, {1}, zun_test_accel::scaled(ZUN_NN_QUANT_TF8, 0.5f, 7));
    std::vector<uint8_t> bytes = row.bytes;
    zun_test::borrow_storage(*t, bytes, 0, static_cast<uint32_t>(bytes.size()));
    EXPECT_EQ(zun_nn_graph_transform_ixo_fold_supermul_softmax::get_float_scalar(*t), row.expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, FloatScalarTest,
                         ::testing::Values(scalar_row{"int8", ZUN_NN_INT8, {0xFC}, 1.5f},
                                           scalar_row{"int4", ZUN_NN_INT4, {0x06}, 6.5f},
                                           scalar_row{"int16", ZUN_NN_INT16, {0x00, 0x01}, 131.5f},
                                           scalar_row{"int32", ZUN_NN_INT32, {0x00, 0x00, 0x01, 0x00}, 32771.5f},
                                           scalar_row{"float", ZUN_NN_FLOAT32, {0x00, 0x00, 0x80, 0x3F}, -1.0f},
                                           scalar_row{"int32_short", ZUN_NN_INT32, {0x08, 0x00}, -1.0f},
                                           scalar_row{"empty", ZUN_NN_INT8, {}, -1.0f}),
                         [](const ::testing::TestParamInfo<scalar_row>& info) { return info.param.name; });

// What element 0 of the row stores when the data reads x there and 0
// elsewhere, worked from the records: the multiplication's output quantizes
// each product where the multiplication is still there, else the softmax
// scales by its record's scalar; the softmax output quantizes p.
int softmax_of_scaled_row(const zun_test_graph& g, float s, float x) {
    auto scaled = [&g, s](float x) {
        const zun_nn_node* mul = g.graph->get_node_by_name("mul");
        if (mul == nullptr) {
            return x * record(g)->fused_mul_scalar();
        }
        const zun_nn_quant& quant = out0(g, "mul")->quantization();
        int q = 0;
        quant.quantize(x * s, q);
        return (static_cast<float>(q) + static_cast<float>(quant.encoding.offset)) * quant.encoding.scale;
    };
    const double e = std::exp(static_cast<double>(scaled(x)));
    const double p = e / (e + 7.0 * std::exp(static_cast<double>(scaled(0.0f))));
    int q = 0;
    out0(g, "sm")->quantization().quantize(static_cast<float>(p), q);
    return q;
}

struct product_row {
    std::string name;
    zun_nn_quant product;          // the multiplication's output
    zun_nn_fused_activation fused;
    float x;
    int stored;
    bool folds;
};
void PrintTo(const product_row& row, std::ostream* os) { *os << row.name; }

class FoldSupermulProductTest : public FoldSupermulBase, public ::testing::TestWithParam<product_row> {};

// Data at 0.01, offset 2 (-1.26 .. 1.29), s = 64 / 128 = 0.5; softmax output
// at 1/256, offset 128 (0 .. 0.996).
TEST_P(FoldSupermulProductTest, FoldsOnlyWhereTheProductIsNeitherClampedRoundedNorActivated) {
    const product_row& row = GetParam();
    zun_test_graph g = mul_graph(0.01f);
    ASSERT_TRUE(g);
    ASSERT_TRUE(fill<int8_t>(g, "c", {64}));
    out0(g, "mul")->quantization() = row.product;
    out0(g, "sm")->quantization() = zun_test_accel::scaled(ZUN_NN_QUANT_TF8, std::ldexp(1.0f, -8), 128);
    zun_nn_postprocess_properties* post = zun_nn_accel_transform_util::post_process_record(*g["mul"]);
    ASSERT_NE(post, nullptr);
    ASSERT_EQ(post->set_fused_activation(row.fused), ZUN_NN_SUCCESS);
    EXPECT_EQ(softmax_of_scaled_row(g, 0.5f, row.x), row.stored);
    ASSERT_EQ(run(g), ZUN_NN_SUCCESS);
    EXPECT_EQ(g.graph->get_node_by_name("mul") == nullptr, row.folds);
    if (row.fused == ZUN_NN_ACT_NONE) {
        EXPECT_EQ(softmax_of_scaled_row(g, 0.5f, row.x), row.stored);
    }
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// x = 1.0 folded: p = e^0.5 / (e^0.5 + 7) = 0.19063 -> 48.8 -> 49 - 128 =
// -79. At 0.005, offset 2, the product holds -0.63 .. 0.645, every data
// value times 0.5, each on its grid.
INSTANTIATE_TEST_SUITE_P(
    Products, FoldSupermulProductTest,
    ::testing::Values(
        // At 0.001 the product holds only -0.126 .. 0.129: 0.5 reaches the
        // softmax as 0.129, p = 0.13981 -> 35.8 -> 36 - 128.
        product_row{"product_saturates", zun_test_accel::scaled(ZUN_NN_QUANT_TF8, 0.001f, 2), ZUN_NN_ACT_NONE, 1.0f,
                    -92, false},
        // A fused RELU6 would be dropped with the multiplication.
        product_row{"product_activated", zun_test_accel::scaled(ZUN_NN_QUANT_TF8, 0.005f, 2), ZUN_NN_ACT_RELU6, 1.0f,
                    -79, false},
        product_row{"product_holds_every_value", zun_test_accel::scaled(ZUN_NN_QUANT_TF8, 0.005f, 2), ZUN_NN_ACT_NONE,
                    1.0f, -79, true},
        // x = 1.29 (the data's top): 0.645 on the product's 0.1 is 6.45
        // steps -> 6, 0.6: e^0.6 / (e^0.6 + 7) = 1.822119 / 8.822119 =
        // 0.206540 -> 52.87 -> 53 - 128 = -75. Folded the softmax would read
        // 0.645: 1.905987 / 8.905987 = 0.214012 -> 54.79 -> 55 - 128 = -73.
        product_row{"product_rounds", zun_test_accel::scaled(ZUN_NN_QUANT_TF8, 0.1f, 0), ZUN_NN_ACT_NONE, 1.29f, -75,
                    false},
        // On the data's own 0.01 every odd step of the data is half a step
        // of the product: 0.645 -> 64.5 -> 65 steps, 0.65, e^0.65 / (e^0.65
        // + 7) = 1.915541 / 8.915541 = 0.214854 -> 55.00 -> 55 - 128 = -73,
        // as folded: too little to move this output grid, and still a
        // rounding the softmax would lose.
        product_row{"product_on_the_data_grid_rounds", zun_test_accel::scaled(ZUN_NN_QUANT_TF8, 0.01f, 2),
                    ZUN_NN_ACT_NONE, 1.29f, -73, false}),
    [](const ::testing::TestParamInfo<product_row>& info) { return info.param.name; });

// A softmax that already scales its input by an earlier scalar keeps it.
TEST_F(FoldSupermulTest, ASecondScalarStays) {
    zun_test_graph g = mul_graph(std::ldexp(1.0f, -7));
    ASSERT_TRUE(g);
    ASSERT_TRUE(fill<int8_t>(g, "c", {64}));
    record(g)->fused_mul_scalar() = 0.25f;
    ASSERT_EQ(run(g), ZUN_NN_SUCCESS);
    EXPECT_FALSE(changed_);
    EXPECT_NE(g.graph->get_node_by_name("mul"), nullptr);
    EXPECT_EQ(record(g)->fused_mul_scalar(), 0.25f);
}

TEST_F(FoldSupermulTest, NameAndInfo) {
    EXPECT_EQ(transform_.name(), "fold_supermul_softmax");
    EXPECT_EQ(transform_.info(), "Fold supermul nodes into softmax node");
}

}  // namespace
