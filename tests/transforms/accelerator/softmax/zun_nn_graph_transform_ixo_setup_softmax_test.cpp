#include "transforms/accelerator/softmax/zun_nn_graph_transform_ixo_setup_softmax.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "ir/zun_nn_axis_properties.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_meta_entry.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tests/common/zun_test_graph_evaluator.h"
#include "tests/common/zun_test_graph_kit.h"
#include "tests/transforms/accelerator/softmax/zun_test_softmax.h"
#include "tests/transforms/accelerator/zun_test_accel_kit.h"

namespace {

using namespace zun_test_softmax;
using zun_test_accel::out0;

constexpr int32_t kInt32Max = std::numeric_limits<int32_t>::max();
constexpr int32_t kInt32Min = std::numeric_limits<int32_t>::min();

class SetupSoftmaxBase {
protected:
    int run(zun_test_graph& g, std::string* log = nullptr) { return zun_test_accel::run(transform_, g, changed_, log); }
    zun_nn_graph_transform_ixo_setup_softmax transform_{*zun_nn_factory::get()};
    bool changed_ = false;
};

// Requantizations of reachable scales (version-4 requantizer: multipliers up
// to 65535, shifts 0 to 20, the first shift wins ties), worked by hand.
struct requant_row {
    std::string name;
    float in_scale;
    int in_offset;
    float out_scale;
    int out_offset;
    zun_nn_softmax_io_requant input;
    zun_nn_softmax_io_requant output;
};
void PrintTo(const requant_row& row, std::ostream* os) { *os << row.name; }

class SetupSoftmaxRequantTest : public SetupSoftmaxBase, public ::testing::TestWithParam<requant_row> {};

TEST_P(SetupSoftmaxRequantTest, WritesBothRequantizations) {
    const requant_row& row = GetParam();
    zun_test_graph g = softmax_graph(row.in_scale, row.in_offset, row.out_scale, row.out_offset);
    ASSERT_TRUE(g);
    ASSERT_EQ(run(g), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed_);
    EXPECT_EQ(record(g)->input_requant(), row.input);
    EXPECT_EQ(record(g)->output_requant(), row.output);
    // Reachable factors need no requantize node.
    EXPECT_EQ(zun_test_edges(*g.graph), (std::vector<std::string>{"in:0->sm:0", "sm:0->out:0"}));
}

INSTANTIATE_TEST_SUITE_P(Rows, SetupSoftmaxRequantTest,
                         ::testing::Values(
                             // 2^-7 x 2^20 = 8192 at shift 0 (16384 / 2 and 32768 / 4 tie later);
                             // 2^-25 / 2^-8 = 2^-17 rounds to 0 up to shift 15, is 0.5 at 16 and
                             // exactly 1 / 2^17 at 17; the offset term is -(-128).
                             requant_row{"worked_example", std::ldexp(1.0f, -7), 0, std::ldexp(1.0f, -8), -128,
                                         requant(8192, 0, 0), requant(1, 17, 128)},
                             // 0.75: 1 / 2^0 errs by 0.25, 2 / 2^1 by 0.25, 3 / 2^2 is exact. The
                             // offset term (3 x -3) >> 2 = floor(-9 / 4) = -3, not the truncated -2.
                             requant_row{"arithmetic_shift", 0.75f * std::ldexp(1.0f, -20), -3, std::ldexp(1.0f, -8), 5,
                                         requant(3, 2, -3), requant(1, 17, -5)},
                             // 2^-5 x 2^20 = 32768 at shift 0; 32768 x 100000 does not fit 32 bits.
                             requant_row{"offset_term_saturates_up", std::ldexp(1.0f, -5), 100000, std::ldexp(1.0f, -8),
                                         0, requant(32768, 0, kInt32Max), requant(1, 17, 0)},
                             requant_row{"offset_term_saturates_down", std::ldexp(1.0f, -5), -100000,
                                         std::ldexp(1.0f, -8), 0, requant(32768, 0, kInt32Min), requant(1, 17, 0)},
                             // -(-2^31) does not fit 32 bits either.
                             requant_row{"negated_offset_saturates", std::ldexp(1.0f, -7), 0, std::ldexp(1.0f, -8),
                                         kInt32Min, requant(8192, 0, 0), requant(1, 17, kInt32Max)}),
                         [](const ::testing::TestParamInfo<requant_row>& info) { return info.param.name; });

class SetupSoftmaxTest : public SetupSoftmaxBase, public ::testing::Test {};

// 1.0 x 2^20 exceeds 65535 at every shift: a QUANTIZE to Q20 in front, and
// the input requantization of 1.0 with offset term 0 (the input's offset 5
// no longer applies).
TEST_F(SetupSoftmaxTest, UnreachableInputGetsQ20RequantBefore) {
    zun_test_graph g = softmax_graph(1.0f, 5, std::ldexp(1.0f, -8), -128);
    ASSERT_TRUE(g);
    std::string log;
    ASSERT_EQ(run(g, &log), ZUN_NN_SUCCESS);
    EXPECT_TRUE(zun_test::has_text(log,
                                   "WARNING: Warning: Cannot approximate original scale, quantization will be "
                                   "overwritten"))
        << log;
    EXPECT_TRUE(changed_);
    zun_nn_node* inserted = g["sm"]->parents(0).at(0);
    EXPECT_EQ(inserted->op_type(), QUANTIZE);
    EXPECT_EQ(inserted->name(), "smrequant_before");
    EXPECT_TRUE(inserted->compiler_generated());
    const zun_nn_tensor* q20 = inserted->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    EXPECT_EQ(q20->get_data_type(), ZUN_NN_INT32);
    EXPECT_EQ(q20->quantization().type, ZUN_NN_QUANT_TF32);
    EXPECT_EQ(q20->quantization().encoding.scale, std::ldexp(1.0f, -20));
    EXPECT_EQ(q20->quantization().encoding.offset, 0);
    EXPECT_EQ(g["sm"]->get_tensor(ZUN_NN_PORT_INPUT, 0), q20);
    EXPECT_EQ(record(g)->input_requant(), requant(1, 0, 0));
    EXPECT_EQ(record(g)->output_requant(), requant(1, 17, 128));
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// An input on 40000.25 x 2^-20 (exact in a float): the input factor
// 40000.25 needs a multiplier above 65535 at every shift but 0, so it is
// held as 40000 / 2^0, an error of 0.25^2 = 0.0625 (above 0.01: the
// warning). Relative error 0.25 / 40000.25 = 6.25e-6, below 2^-16 =
// 1.53e-5. The output's 2^-17 is exact. The line names the host's node.
TEST_F(SetupSoftmaxTest, LargeLossIsFollowedByTheNamedLine) {
    zun_test_graph g = softmax_graph(std::ldexp(40000.25f, -20), 0, std::ldexp(1.0f, -8), -128);
    ASSERT_TRUE(g);
    g["sm"]->host_name() = "head/softmax";
    g["sm"]->host_op() = "SOFTMAX";
    std::string log;
    ASSERT_EQ(run(g, &log), ZUN_NN_SUCCESS);
    EXPECT_TRUE(zun_test::has_text(log, "WARNING: Potential large quantization loss\nWARNING: node head/softmax "
                                        "(SOFTMAX): the loss above is in its rescaling of its input onto the 2^-20 "
                                        "grid it computes on by 40000.25, held as 40000 / 2^0: relative error "
                                        "6.2e-06, below 2^-16, no action needed\n"))
        << log;
    EXPECT_EQ(record(g)->input_requant(), requant(40000, 0, 0));
}

// 2^-25 / 2^-45 = 2^20 is out of reach: the softmax writes Q20 and a
// QUANTIZE behind it restores the former record; 2^-25 / 2^-20 = 1 / 2^5. The
// offset term keeps the former offset.
TEST_F(SetupSoftmaxTest, UnreachableOutputGetsQ20RequantAfter) {
    zun_test_graph g = softmax_graph(std::ldexp(1.0f, -7), 0, std::ldexp(1.0f, -45), -3);
    ASSERT_TRUE(g);
    const zun_nn_quant former = out0(g, "sm")->quantization();
    ASSERT_EQ(run(g), ZUN_NN_SUCCESS);
    const zun_nn_tensor* written = out0(g, "sm");
    EXPECT_EQ(written->get_data_type(), ZUN_NN_INT32);
    EXPECT_EQ(written->quantization().encoding.scale, std::ldexp(1.0f, -20));
    EXPECT_TRUE(written->valid_shape());
    zun_nn_node* inserted = g["sm"]->children(0).at(0);
    EXPECT_EQ(inserted->name(), "smrequant_after");
    EXPECT_EQ(inserted->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->quantization(), former);
    EXPECT_EQ(inserted->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->get_data_type(), ZUN_NN_INT8);
    EXPECT_EQ(inserted->children(0), (zun_nn_node_list{g["out"]}));
    EXPECT_EQ(record(g)->input_requant(), requant(8192, 0, 0));
    EXPECT_EQ(record(g)->output_requant(), requant(1, 5, 3));
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

TEST_F(SetupSoftmaxTest, FloatGraphIsLeftAlone) {
    zun_test_graph g = softmax_graph(1.0f, 0, std::ldexp(1.0f, -45), 0);
    ASSERT_TRUE(g);
    g.graph->graph_type() = ZUN_NN_GRAPH_FLOAT;
    EXPECT_TRUE(zun_test_accel::leaves_alone(transform_, g));
}

// A record of another kind is refused before any requantize node goes in.
TEST_F(SetupSoftmaxTest, ForeignRecordGivesFiveWithoutEdits) {
    zun_test_graph g = softmax_graph(1.0f, 0, std::ldexp(1.0f, -45), 0);
    ASSERT_TRUE(g);
    g["sm"]->set_properties(new zun_nn_axis_properties());
    const std::string before = zun_test_snapshot(*g.graph);
    EXPECT_EQ(run(g), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(changed_);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

TEST_F(SetupSoftmaxTest, MissingInputGivesFive) {
    zun_test_graph g = softmax_graph(std::ldexp(1.0f, -7), 0, std::ldexp(1.0f, -8), 0);
    ASSERT_TRUE(g);
    ASSERT_EQ(g.graph->remove_edge(*g["in"], 0, *g["sm"], 0), ZUN_NN_SUCCESS);
    EXPECT_EQ(run(g), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(changed_);
}

// Every softmax is set up, in graph order.
TEST_F(SetupSoftmaxTest, SetsUpEverySoftmax) {
    zun_test_graph g = zun_test_accel::fixed_point(
        zun_test_kit_build({{"in", 0, INPUT_NODE, NOP, int8_desc(std::ldexp(1.0f, -7), 0)},
                            {"a", 1, OP_NODE, SOFTMAX, int8_desc(std::ldexp(1.0f, -8), -128)},
                            {"b", 2, OP_NODE, SOFTMAX, int8_desc(std::ldexp(1.0f, -9), 0)},
                            {"out", 3, OUTPUT_NODE}},
                           {{"in", "a", "b", "out"}}));
    ASSERT_TRUE(g);
    ASSERT_EQ(run(g), ZUN_NN_SUCCESS);
    EXPECT_EQ(record(g, "a")->output_requant(), requant(1, 17, 128));
    // b reads a's output (2^-8, offset -128): 2^-8 x 2^20 = 4096 at shift 0,
    // offset term 4096 x -128 = -524288; it writes 2^-9: 2^-25 / 2^-9 = 1 / 2^16.
    EXPECT_EQ(record(g, "b")->input_requant(), requant(4096, 0, -524288));
    EXPECT_EQ(record(g, "b")->output_requant(), requant(1, 16, 0));
}

TEST_F(SetupSoftmaxTest, NoSoftmaxChangesNothing) {
    zun_test_graph g = zun_test_accel::fixed_point(zun_test_accel::relu_line());
    ASSERT_TRUE(g);
    EXPECT_TRUE(zun_test_accel::leaves_alone(transform_, g));
}

TEST_F(SetupSoftmaxTest, NameAndInfo) {
    EXPECT_EQ(transform_.name(), "setup_softmax");
    EXPECT_EQ(transform_.info(), "");
}

// in {1, 8} INT16 at `in_scale` -> sm SOFTMAX -> INT16 at 2^-15 -> out.
zun_test_graph int16_softmax(float in_scale) {
    const zun_nn_quant in = zun_test_accel::scaled(ZUN_NN_QUANT_TF16, in_scale, 0);
    const zun_nn_quant out = zun_test_accel::scaled(ZUN_NN_QUANT_TF16, std::ldexp(1.0f, -15), 0);
    return zun_test_accel::fixed_point(zun_test_kit_build({{"in", 0, INPUT_NODE, NOP, {{1, 8}, ZUN_NN_INT16, in}},
                                                           {"sm", 1, OP_NODE, SOFTMAX, {{1, 8}, ZUN_NN_INT16, out}},
                                                           {"out", 2, OUTPUT_NODE}},
                                                          {{"in", "sm", "out"}}));
}

// INT16 at 0.1 holds -3276.8 .. 3276.7, past Q20's -2048 .. 2048: the Q20
// grid ends at the input's bound instead, offset round(3276.69995 x 2^20) -
// (2^31 - 1) = 3435868928 - 2147483647 = 1288385281, so it spans -819.3 ..
// 3276.7. Inputs 3000 and 2500 stay apart: the softmax gives 1 (32767 /
// 32768 on the output grid) and exp(-500), 0; clamped at 2048 both would
// read 0.5.
TEST_F(SetupSoftmaxTest, WideInputKeepsItsLargestValuesOnQ20) {
    zun_test_graph g = int16_softmax(0.1f);
    ASSERT_TRUE(g);
    ASSERT_EQ(run(g), ZUN_NN_SUCCESS);
    const zun_nn_node* inserted = g["sm"]->parents(0).at(0);
    ASSERT_EQ(inserted->op_type(), QUANTIZE);
    const zun_nn_quant& q20 = inserted->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->quantization();
    EXPECT_EQ(q20.encoding.scale, std::ldexp(1.0f, -20));
    EXPECT_EQ(q20.encoding.offset, 1288385281);
    EXPECT_EQ(record(g)->input_requant(), requant(1, 0, 0));

    zun_test_graph_evaluator::result result;
    ASSERT_EQ(zun_test_graph_evaluator::evaluate(
                  *g.graph, {{out0(g, "in")->name(), {3000, 2500, 0, -3000, 100, 200, 300, -100}}}, result),
              "");
    const std::vector<double> expected = {32767.0 / 32768.0, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(result.outputs["out"].size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_NEAR(result.outputs["out"][i], expected[i], 1e-9) << "element " << i;
    }
}

// INT16 at 1.0 reaches 32767, more than Q20 can place below any bound that
// fits the record's offset: refused, naming the softmax, with nothing
// inserted.
TEST_F(SetupSoftmaxTest, InputBeyondEveryQ20GridIsRefused) {
    zun_test_graph g = int16_softmax(1.0f);
    ASSERT_TRUE(g);
    std::string log;
    EXPECT_EQ(run(g, &log), ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_TRUE(zun_test::has_text(log, "node sm (SOFTMAX) refused: ")) << log;
    EXPECT_EQ(g["sm"]->parents(0), (zun_nn_node_list{g["in"]}));
}

}  // namespace
