/*
 * Checks how inputs of a fused elementwise operation are requantized when a lookup-table
 * activation follows. The first suite calls determine_quant directly and looks at the type chosen
 * for two input ranges at the fixed step 2^-20. The second runs the whole transform on a
 * FUSED_ELEM_ADD graph and expects a QUANTIZE in front of both inputs, or no change for another
 * activation or a float graph.
 */
#include "transforms/accelerator/requantize/zun_nn_graph_transform_super_op_fused_input_requant.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/nodes/properties/zun_nn_super_elem_properties.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tests/common/zun_test_graph_kit.h"
#include "tests/common/zun_test_helper_nodes.h"
#include "tests/common/zun_test_options_compiler.h"
#include "tests/transforms/accelerator/zun_test_accel_kit.h"

namespace {

using transform_t = zun_nn_graph_transform_super_op_fused_input_requant;
using zun_test_accel::record;

// A power of two is exact in float, so the tests can compare this scale with plain equality.
const float kQ20 = std::ldexp(1.0f, -20);

struct range_row {
    std::string name;
    float fmin;
    float fmax;
    zun_nn_quant_type type;
    // Whether the saturation message is expected, which is the case when even TF32 cannot hold
    // twice the range.
    bool warns;
};
void PrintTo(const range_row& row, std::ostream* os) { *os << row.name; }

class FusedInputQuantTest : public ::testing::TestWithParam<range_row> {};

// Input 0 holds [fmin, 0], input 1 [0, fmax].
TEST_P(FusedInputQuantTest, NarrowestTypeHoldingTwiceTheRange) {
    const range_row& row = GetParam();
    transform_t transform(*zun_nn_factory::get());
    zun_nn_quant required;
    // Captured at level 2, where the saturation warning is visible; the status is checked inside
    // because log_at returns the text.
    const std::string text = zun_test::log_at(2, [&] {
        EXPECT_EQ(transform.determine_quant(kQ20, required, record(ZUN_NN_QUANT_TF8, 1.0f, 0, row.fmin, 0.0f),
                                            record(ZUN_NN_QUANT_TF8, 1.0f, 0, 0.0f, row.fmax)),
                  ZUN_NN_SUCCESS);
    });
    // For -3 and 5, twice the larger magnitude is 10, above the TF16 span of 0.0625 and within
    // 4096, hence TF32. For -3000 it is 6000: no wider type is left, so TF32 stays, the call still
    // succeeds and the warning is logged.
    EXPECT_EQ(required.type, row.type);
    EXPECT_EQ(required.encoding.scale, kQ20);
    EXPECT_EQ(required.encoding.offset, 0);
    EXPECT_TRUE(required.is_signed);
    EXPECT_EQ(zun_test::has_text(text, "Potential saturation of when requantizing before non-linear activation!"),
              row.warns)
        << text;
}

// m = 2 x the larger magnitude; spans at 2^-20: TF8 0.000243, TF16 0.0625,
// TF32 4096.
INSTANTIATE_TEST_SUITE_P(Rows, FusedInputQuantTest,
                         ::testing::Values(range_row{"minus_3_to_5_tf32", -3.0f, 5.0f, ZUN_NN_QUANT_TF32, false},
                                           range_row{"hundredth_tf16", -0.01f, 0.01f, ZUN_NN_QUANT_TF16, false},
                                           range_row{"tiny_tf8", -0.0001f, 0.0001f, ZUN_NN_QUANT_TF8, false},
                                           range_row{"beyond_tf32", -3000.0f, 5.0f, ZUN_NN_QUANT_TF32, true}),
                         [](const ::testing::TestParamInfo<range_row>& info) { return info.param.name; });

// a [-3, 5], b [-1, 1] -> add FUSED_ELEM_ADD (activation) -> out
zun_test_graph fused_add(zun_nn_fused_activation activation, int graph_type = 0) {
    // The chain connects a to input 0 of the addition; b needs the separate edge to reach input 1.
    // Their steps differ, 0.03125 and 0.0078125, so ending on one common step is a visible change.
    zun_test_graph g = zun_test_kit_build(
        {{"a", 0, INPUT_NODE, NOP, {{1, 4}, ZUN_NN_INT8, record(ZUN_NN_QUANT_TF8, 0.03125f, 0, -3.0f, 5.0f)}},
         {"b", 1, INPUT_NODE, NOP, {{1, 4}, ZUN_NN_INT8, record(ZUN_NN_QUANT_TF8, 0.0078125f, 0, -1.0f, 1.0f)}},
         {"add", 2, OP_NODE, FUSED_ELEM_ADD, {{1, 4}, ZUN_NN_INT8, record(ZUN_NN_QUANT_TF8, 0.03125f, 0, -1.0f, 1.0f)}},
         {"out", 3, OUTPUT_NODE}},
        {{"a", "add", "out"}}, {{"b", 0, "add", 1}});
    if (g) {
        g.graph->graph_type() = graph_type;
        // The activation lives in the node's property record, which exists once the graph is
        // built.
        zun_test_record<zun_nn_super_elem_properties>(g, "add")->set_fused_activation(activation);
    }
    return g;
}

class FusedInputRequantRunTest : public ::testing::Test {
protected:
    FusedInputRequantRunTest() {
        // The step 2^-20 expected below is the version-4 one, so the version is set before any
        // run.
        compiler_.set_internal_value(IXO_CONFIG_VORN_VERSION, 4);
        transform_.set_compiler_internal(&compiler_);
    }
    // Must stay ahead of transform_, which keeps its address and is destroyed first.
    zun_test_options_compiler compiler_;
    transform_t transform_{*zun_nn_factory::get()};
};

// Both inputs are requantized to TF32 at 2^-20 in front of the addition.
TEST_F(FusedInputRequantRunTest, LookupTableActivationGetsRequantizedInputs) {
    zun_test_graph g = fused_add(ZUN_NN_ACT_TANH);
    ASSERT_TRUE(g);
    bool changed = false;
    ASSERT_EQ(zun_test_accel::run(transform_, g, changed), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);
    for (int input : {0, 1}) {
        const zun_nn_node_list parents = g["add"]->parents(input);
        // Stops the test before parents[0] is read from an empty list.
        ASSERT_EQ(parents.size(), 1u);
        EXPECT_EQ(parents[0]->op_type(), QUANTIZE);
        // This is the tensor the addition reads, so it shows the inserted node's output and not
        // the original input's record.
        const zun_nn_tensor* in = g["add"]->get_tensor(ZUN_NN_PORT_INPUT, input);
        EXPECT_EQ(in->quantization().type, ZUN_NN_QUANT_TF32);
        EXPECT_EQ(in->quantization().encoding.scale, kQ20);
        // The data type has to follow the quantization type: TF32 values need INT32 storage.
        EXPECT_EQ(in->get_data_type(), ZUN_NN_INT32);
    }
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

TEST_F(FusedInputRequantRunTest, OtherActivationsAndFloatGraphsAreLeftAlone) {
    // Both graphs differ from the one that is rewritten in a single property, here the activation
    // and below the graph type, so each condition is tested by itself.
    zun_test_graph relu = fused_add(ZUN_NN_ACT_RELU);
    zun_test_graph float_graph = fused_add(ZUN_NN_ACT_TANH, 1);
    ASSERT_TRUE(relu);
    ASSERT_TRUE(float_graph);
    EXPECT_TRUE(zun_test_accel::leaves_alone(transform_, relu));
    EXPECT_TRUE(zun_test_accel::leaves_alone(transform_, float_graph));
}

TEST_F(FusedInputRequantRunTest, NamesAndInfo) {
    // Both strings are compared whole, so rewording either one in the transform means changing it
    // here.
    EXPECT_EQ(transform_.name(), "super_op_fused_input_requant");
    EXPECT_EQ(transform_.info(), "requantize inputs to super ops to make them fit hw requirements");
}

}  // namespace
