// A reduction over axes of one element gives its input back: whatever its
// kind, its output takes the input's record, and the requantization after
// it brings that to the record the output had.

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "ir/nodes/properties/zun_nn_reduce_properties.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tests/common/zun_test_tensors.h"
#include "tests/transforms/accelerator/requantize/zun_test_requant_kit.h"
#include "transforms/accelerator/requantize/zun_nn_graph_transform_output_requant.h"

namespace {

using zun_test_requant::consumer;
using zun_test_requant::desc;
using zun_test_requant::is_requant;

struct unit_row {
    const char* name;
    int32_t kind;
};
void PrintTo(const unit_row& row, std::ostream* os) { *os << row.name; }

// The four kinds the model format has layers for.
const unit_row kRows[] = {{"Mean", 0}, {"Kind2", 2}, {"Sum", 3}, {"Product", 4}};

class OutputRequantUnitAxesTest : public ::testing::TestWithParam<unit_row> {
protected:
    zun_test_requant::transform_fixture<zun_nn_graph_transform_output_requant> f_;
};

// in [1, 4] on the 0.05 grid -> REDUCE over the unit axis 0, keeping it ->
// [1, 4] on the 0.1 grid: the reduction writes 0.05 steps (a product of one
// factor on 0.1 steps in 32 bits would read its 0.05 codes as twice their
// value once the reduction moves data only), and a requantization brings
// them to 0.1.
TEST_P(OutputRequantUnitAxesTest, OutputTakesTheInputRecord) {
    const zun_nn_quant in(ZUN_NN_QUANT_TF8, 0.05f, 0, true, false);
    const zun_nn_quant former(ZUN_NN_QUANT_TF8, 0.1f, 0, true, false);
    zun_test_graph g = zun_test_accel::fixed_point(zun_test_kit_build(
        {{"a", 0, INPUT_NODE, NOP, desc(in)}, {"op", 2, OP_NODE, REDUCE, desc(former), 1}, {"out", 3, OUTPUT_NODE}},
        {{"a", "op", "out"}}));
    ASSERT_TRUE(g);
    auto* record = zun_test_record<zun_nn_reduce_properties>(g, "op");
    ASSERT_NE(record, nullptr);
    record->reduce_type() = GetParam().kind;
    record->multi_axis() = {0};
    record->keepdims() = true;
    ASSERT_EQ(f_.run(g), ZUN_NN_SUCCESS);
    const zun_nn_tensor* out = zun_test_accel::out0(g, "op");
    EXPECT_EQ(out->quantization(), in);
    EXPECT_EQ(out->get_data_type(), in.get_data_type());
    EXPECT_TRUE(is_requant(consumer(g, "op", 0), "oprequant_after", 2, former));
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

INSTANTIATE_TEST_SUITE_P(Kinds, OutputRequantUnitAxesTest, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
