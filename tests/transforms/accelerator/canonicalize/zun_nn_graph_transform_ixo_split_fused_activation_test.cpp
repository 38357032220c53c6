/*
 * Checks that an activation fused into a pool becomes a node of its own behind the pool, leaving
 * the pool with none. The first group of rows looks at the structure: edges, names, which tensor
 * object stays where, and the refusals. The second works out the number stored for one pooled
 * value before and after the split, so a wrong record between pool and activation shows up as a
 * different result. The last test covers pools with nothing to split.
 */
#include "transforms/accelerator/canonicalize/zun_nn_graph_transform_ixo_split_fused_activation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "common/zun_test_param_names.h"
#include "ir/nodes/properties/zun_nn_pool_properties.h"
#include "ir/nodes/properties/zun_nn_super_pool_properties.h"
#include "ir/zun_nn_clip_properties.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tests/common/zun_test_graph_kit.h"
#include "tests/transforms/accelerator/zun_test_accel_kit.h"

namespace {

using transform_t = zun_nn_graph_transform_ixo_split_fused_activation;
namespace accel = zun_test_accel;

// in -> p (pool, id 3) -> out; with `super_record` the pool carries a fused
// pool record (post-processing part with clip range (-2, 5)).
zun_test_graph pool_graph(zun_nn_op_type op, zun_nn_fused_activation activation, bool super_record = false) {
    zun_test_graph g = zun_test_kit_build(
        {{"in", 0, INPUT_NODE, NOP, {{1, 4, 8, 8}}}, {"p", 3, OP_NODE, op, {{1, 4, 4, 4}}}, {"out", 9, OUTPUT_NODE}},
        {{"in", "p", "out"}});
    if (!g) {
        return g;
    }
    if (super_record) {
        // The node takes over the new record through a raw pointer, and nothing in this function
        // deletes it.
        auto* record = new zun_nn_super_pool_properties();
        record->set_clip_range({-2.0f, 5.0f});
        g["p"]->set_properties(record);
    }
    // The lookup has to follow the swap above, since the activation must be set on the record the
    // pool ends up with. The fused record is reached through the plain pool type as well.
    auto* record = zun_test_record<zun_nn_pool_properties>(g, "p");
    if (record == nullptr) {
        return zun_test_graph();
    }
    record->fused_activation() = activation;
    return g;
}

// One pool with its activation and the expected outcome. For refused rows split is NOP and
// node_name stays empty, because the test returns before it uses them.
struct split_row {
    const char* name;
    zun_nn_op_type pool;
    zun_nn_fused_activation activation;
    bool super_record;
    int status;
    zun_nn_op_type split;  // NOP: no node made
    const char* node_name;
};
void PrintTo(const split_row& row, std::ostream* os) { *os << row.name; }

class SplitFusedActivation : public ::testing::TestWithParam<split_row> {};

TEST_P(SplitFusedActivation, ActivationMovesBehindThePool) {
    const split_row& row = GetParam();
    zun_test_graph g = pool_graph(row.pool, row.activation, row.super_record);
    ASSERT_TRUE(g);
    // Fetched before the run so that the test can later tell the pool's original tensor object
    // from the new one.
    zun_nn_tensor* pool_output = accel::out0(g, "p");
    transform_t transform(*zun_nn_factory::get());
    bool changed = false;
    EXPECT_EQ(accel::run(transform, g, changed), row.status);
    // A refusal must leave the graph whole: no flag, no extra node, and the pool still joined
    // directly to the output.
    if (row.status != ZUN_NN_SUCCESS) {
        EXPECT_FALSE(changed);
        EXPECT_EQ(zun_test_edges(*g.graph), (std::vector<std::string>{"in:0->p:0", "p:0->out:0"}));
        return;
    }
    EXPECT_TRUE(changed);
    const std::string split = row.node_name;
    zun_nn_node* activation = g.graph->get_node_by_name(split);
    ASSERT_NE(activation, nullptr);
    EXPECT_EQ(activation->op_type(), row.split);
    EXPECT_TRUE(activation->compiler_generated());
    EXPECT_EQ(zun_test_record<zun_nn_pool_properties>(g, "p")->fused_activation(), ZUN_NN_ACT_NONE);
    EXPECT_EQ(zun_test_edges(*g.graph),
              (std::vector<std::string>{"in:0->p:0", "p:0->" + split + ":0", split + ":0->out:0"}));
    // The pool keeps its tensor object and only the name changes. The activation gets a new tensor
    // that takes over the old name, so readers that look for "p:0" find the final result and not
    // the raw pooled values.
    EXPECT_EQ(accel::out0(g, "p"), pool_output);
    EXPECT_EQ(pool_output->name(), "p:0_before_activation");
    zun_nn_tensor* copy = activation->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, pool_output);
    EXPECT_EQ(copy->name(), "p:0");
    EXPECT_EQ(copy->shape(), (zun_nn_tensor_shape{1, 4, 4, 4}));
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
    // The range has to come from the pool's post-processing part, where pool_graph put (-2, 5).
    if (row.split == CLIP) {
        auto* clip = dynamic_cast<zun_nn_clip_properties*>(activation->properties());
        ASSERT_NE(clip, nullptr);
        EXPECT_EQ(clip->clip_range().min, -2.0f);
        EXPECT_EQ(clip->clip_range().max, 5.0f);
    }
}

// The new node is named after the pool and the op, as in p_RELU. The two refused rows differ in
// cause: RELU6 is not split at all, while CLIP is split only when the record has a post-processing
// part to give the range.
INSTANTIATE_TEST_SUITE_P(
    Rows, SplitFusedActivation,
    ::testing::Values(
        split_row{"maxpool_relu", MAXPOOL, ZUN_NN_ACT_RELU, false, ZUN_NN_SUCCESS, RELU, "p_RELU"},
        split_row{"avgpool_tanh", AVGPOOL, ZUN_NN_ACT_TANH, false, ZUN_NN_SUCCESS, TANH, "p_TANH"},
        split_row{"maxpool_sigmoid", MAXPOOL, ZUN_NN_ACT_SIGMOID, false, ZUN_NN_SUCCESS, SIGMOID, "p_SIGMOID"},
        split_row{"clip_with_post_processing", MAXPOOL, ZUN_NN_ACT_CLIP, true, ZUN_NN_SUCCESS, CLIP, "p_CLIP"},
        split_row{"relu6_refused", AVGPOOL, ZUN_NN_ACT_RELU6, false, ZUN_NN_ERR_INVALID, NOP, ""},
        split_row{"clip_without_post_processing", MAXPOOL, ZUN_NN_ACT_CLIP, false, ZUN_NN_ERR_INVALID, NOP, ""}),
    zun_test_row_name());

// What `out` stores for a pooled value v, worked from the records: with the
// activation still fused, the pool's output record quantizes f(v); split,
// the pool's output record quantizes v, then the activation's output
// record quantizes f of that.
int stored_for(const zun_test_graph& g, const std::string& split, double (*f)(double), float v) {
    // Puts a real value on a record's grid and returns the real value that survives, with the
    // stored integer in q. At scale 0.1 and offset 0, -3 gives q = -30 and comes back as -3.
    auto on_grid = [](const zun_nn_quant& quant, float value, int& q) {
        quant.quantize(value, q);
        return (static_cast<float>(q) + static_cast<float>(quant.encoding.offset)) * quant.encoding.scale;
    };
    int q = 0;
    const zun_nn_node* activation = g.graph->get_node_by_name(split);
    // No node of that name means the activation is still fused, so the curve is applied before the
    // only quantization step.
    if (activation == nullptr) {
        on_grid(accel::out0(g, "p")->quantization(), static_cast<float>(f(v)), q);
        return q;
    }
    // The curve gets the value after quantization, so whatever the pool's record rounds or clamps
    // away is lost to the activation.
    const float pooled = on_grid(accel::out0(g, "p")->quantization(), v, q);
    on_grid(activation->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->quantization(), static_cast<float>(f(pooled)), q);
    return q;
}

double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }
double tanh_of(double x) { return std::tanh(x); }

// One activation curve with its output record and the integer that must be stored both before and
// after the split.
struct curve_row {
    const char* name;
    zun_nn_fused_activation activation;
    const char* node_name;
    double (*f)(double);
    zun_nn_quant output;  // the pool's output record (the activation's)
    int stored;           // for v = -3, before and after
};
void PrintTo(const curve_row& row, std::ostream* os) { *os << row.name; }

class SplitFusedActivationNumbers : public ::testing::TestWithParam<curve_row> {};

// The input at 0.1 holds -12.8 .. 12.7. Written on the activation's output
// record, the pooled -3 would saturate before the curve reads it:
// sigmoid(0) = 0.5 -> 0, tanh(-1) = -0.76 -> -97.
TEST_P(SplitFusedActivationNumbers, TheCurveReadsThePooledValue) {
    const curve_row& row = GetParam();
    zun_test_graph g = pool_graph(MAXPOOL, row.activation);
    ASSERT_TRUE(g);
    // On this grid the test value -3 is exactly 30 steps below zero, so the pooled value itself
    // adds no rounding error worth noticing.
    accel::out0(g, "in")->quantization() = accel::scaled(ZUN_NN_QUANT_TF8, 0.1f, 0);
    accel::out0(g, "in")->set_data_type(ZUN_NN_INT8);
    // While the activation is fused, the pool's output carries the record meant for the
    // activation's result, which is narrower than the pooled data.
    accel::out0(g, "p")->quantization() = row.output;
    accel::out0(g, "p")->set_data_type(ZUN_NN_INT8);
    // The same expectation is checked on the fused graph first, which fixes the reference that the
    // split has to reproduce.
    EXPECT_EQ(stored_for(g, row.node_name, row.f, -3.0f), row.stored);
    transform_t transform(*zun_nn_factory::get());
    bool changed = false;
    ASSERT_EQ(accel::run(transform, g, changed), ZUN_NN_SUCCESS);
    // Without this check the last comparison could pass for the wrong reason: if the node were
    // missing, stored_for would fall back to the fused calculation.
    ASSERT_NE(g.graph->get_node_by_name(row.node_name), nullptr);
    // For sigmoid the pooled -3 must survive on the pool's record: 0.0474 x 256 rounds to 12, and
    // 12 - 128 = -116. This holds only if the pool's record now covers -3 and the activation has
    // the narrow one.
    EXPECT_EQ(stored_for(g, row.node_name, row.f, -3.0f), row.stored);
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// sigmoid(-3) = 0.047426 at 1/256, offset 128: 12.1 -> 12 - 128;
// tanh(-3) = -0.995055 at 1/128: -127.4 -> -127.
INSTANTIATE_TEST_SUITE_P(
    Rows, SplitFusedActivationNumbers,
    ::testing::Values(curve_row{"sigmoid", ZUN_NN_ACT_SIGMOID, "p_SIGMOID", sigmoid,
                                accel::scaled(ZUN_NN_QUANT_TF8, 1.0f / 256, 128), -116},
                      curve_row{"tanh", ZUN_NN_ACT_TANH, "p_TANH", tanh_of,
                                accel::scaled(ZUN_NN_QUANT_TF8, 1.0f / 128, 0), -127}),
    zun_test_row_name());

TEST(SplitFusedActivationPass, PoolsWithoutActivationStillReportChanged) {
    zun_test_graph g = pool_graph(MAXPOOL, ZUN_NN_ACT_NONE);
    ASSERT_TRUE(g);
    const std::string before = zun_test_snapshot(*g.graph);
    transform_t transform(*zun_nn_factory::get());
    EXPECT_EQ(transform.name(), "pool_fused_activation_split");
    EXPECT_EQ(transform.info(), "split pool + fused_activation");
    bool changed = false;
    EXPECT_EQ(accel::run(transform, g, changed), ZUN_NN_SUCCESS);
    // The flag is set although the graph stays the same, so callers cannot take it as proof of an
    // edit.
    EXPECT_TRUE(changed);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

}  // namespace
