// The legacy quantizer on a reduction of a graph input whose host record is
// INT8: the reduction reads INT32 only, so the input is retyped onto INT32.
// A mean's layer computes on a power of two with offset 0, input and output
// alike, and no layer of this pipeline requantizes onto INT32: the retyped
// input takes the mean's power of two (it was the host's range on INT32,
// 2^-20 with an offset, and the mean had no layer). Its output is
// requantized onto the host's record after it.

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <vector>

#include "ir/nodes/properties/zun_nn_reduce_properties.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/compiler/stages/zun_test_quantizer.h"

using namespace zun_test_dt;

namespace {

const zun_nn_quant kInput = zun_test_scaled(ZUN_NN_QUANT_TF8, 0.05f);
const zun_nn_quant kOutput = zun_test_scaled(ZUN_NN_QUANT_TF8, 0.1f);

struct mean_row {
    const char* name;
    int32_t kind;
    std::vector<int> input_shape;
    std::vector<int> output_shape;
    // The retyped graph input's scale and offset, worked by hand; the
    // reduction's output takes them too.
    float scale;
    int32_t offset;
};
void PrintTo(const mean_row& row, std::ostream* os) { *os << row.name; }

class QuantizerMeanOfInput : public zun_test_quantizer_fixture, public ::testing::WithParamInterface<mean_row> {};

// in (INT8 on 0.05, range [-6.4, 6.35]) -> REDUCE -> out (INT8 on 0.1).
TEST_P(QuantizerMeanOfInput, InputTakesTheRecordTheReductionComputesOn) {
    const mean_row& row = GetParam();
    zun_test_graph g =
        zun_test_build("g", {{"in", 0, INPUT_NODE}, {"op", 1, OP_NODE, -1, REDUCE}, {"out", 2, OUTPUT_NODE}},
                       {{"in", 0, "op", 0}, {"op", 0, "out", 0}});
    ASSERT_TRUE(g);
    auto* reduce = dynamic_cast<zun_nn_reduce_properties*>(g["op"]->properties());
    ASSERT_NE(reduce, nullptr);
    reduce->reduce_type() = row.kind;
    zun_nn_tensor* input = zun_test_output(g, "in");
    zun_nn_tensor* output = zun_test_output(g, "op");
    zun_test_set_quant(*input, I8, kInput);
    zun_test_set_quant(*output, I8, kOutput);
    input->shape() = row.input_shape;
    output->shape() = row.output_shape;
    ASSERT_EQ(quantizer->compile(*g.graph), ZUN_NN_SUCCESS);

    EXPECT_EQ(input->get_data_type(), I32);
    EXPECT_FLOAT_EQ(input->quantization().encoding.scale, row.scale);
    EXPECT_EQ(input->quantization().encoding.offset, row.offset);
    EXPECT_EQ(output->get_data_type(), I32);
    EXPECT_FLOAT_EQ(output->quantization().encoding.scale, row.scale);
    EXPECT_EQ(output->quantization().encoding.offset, row.offset);
    // A requantization after it writes the host's record.
    const zun_nn_node_list after = g["out"]->parents(0);
    ASSERT_EQ(after.size(), 1u);
    ASSERT_EQ(after.front()->op_type(), QUANTIZE);
    const zun_nn_tensor* written = after.front()->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    EXPECT_EQ(written->get_data_type(), I8);
    EXPECT_FLOAT_EQ(written->quantization().encoding.scale, 0.1f);
    EXPECT_EQ(written->quantization().encoding.offset, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, QuantizerMeanOfInput,
    ::testing::Values(
        // 1 / 0.05 = 20 lies below 2^5: 5 + 8 guard bits, 2^-13. Four values
        // of at most 6.4 sum to 25.6, far inside 2^31 x 2^-13 = 262144.
        mean_row{"mean_of_four", 0, {1, 2, 2, 4}, {1, 2, 2, 1}, std::ldexp(1.0f, -13), 0},
        // 262144 values of up to 6.4 sum to 1677721.6; 2^31 / 1677721.6 =
        // 1280.0, whose logarithm 10.32 rounds down to 10: 2^-10 holds the
        // sum where 2^-13 would not.
        mean_row{"mean_of_many", 0, {1, 64, 64, 64}, {1, 1, 1, 1}, std::ldexp(1.0f, -10), 0},
        // A sum computes on any record: the input's range on INT32, raised
        // to 2^-20 and centred there, (-6.4 + 6.35) / 2 / 2^-20 = -26214.4
        // -> -26214, as before.
        mean_row{"sum_keeps_the_range_on_int32", 3, {1, 2, 2, 4}, {1, 2, 2, 1}, std::ldexp(1.0f, -20), -26214}),
    zun_test_row_name());

}  // namespace
