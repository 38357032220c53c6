/*
 * Checks a transform that swaps a shape-changing memory op with the op that reads it, so that the
 * op works on the memory op's input instead. Each test builds a small graph, hands it to the
 * transform through run, and compares edges, ids, tensor names, records and shapes with values
 * worked out by hand. Parameter tables pin which pairs of ops, types and records may swap and
 * which must stay. For a PRELU below a transpose the graph is also evaluated, because there a
 * wrong swap shows in the numbers. The last test asks the pattern check directly.
 */
#include "transforms/accelerator/folding/zun_nn_graph_transform_ixo_move_up_foldables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "ir/nodes/properties/zun_nn_transpose_properties.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_graph_evaluator.h"
#include "tests/common/zun_test_tensors.h"
#include "tests/transforms/accelerator/folding/zun_test_super_folds.h"

namespace {

using transform_t = zun_nn_graph_transform_ixo_move_up_foldables;
using edges_t = std::vector<std::string>;

zun_nn_quant tf16(float scale) { return zun_nn_quant(ZUN_NN_QUANT_TF16, scale, 0, true, true); }

// in {1, 8, 2, 2} (channel-blocked, channels last) -> mem {1, 32} -> op -> out
zun_test_graph mem_then(zun_nn_op_type mem, zun_nn_op_type op, const zun_test_tensor_desc& op_desc) {
    // The input's layout is made blocked so that a test can see whether the op's output takes it
    // over once the op has moved up.
    zun_nn_data_layout blocked;
    blocked.order = {0, 2, 3, 1};
    blocked.channel_block = 8;
    // 1 x 8 x 2 x 2 and 1 x 32 both hold 32 elements. The memory op also shares the input's 0.5
    // record, so it only copies values unless a test replaces that record afterwards.
    return zun_test_kit_build({{"in", 0, INPUT_NODE, NOP, {{1, 8, 2, 2}, ZUN_NN_INT8, zun_test_tf8(0.5f), blocked}},
                               {"mem", 1, OP_NODE, mem, {{1, 32}, ZUN_NN_INT8, zun_test_tf8(0.5f)}},
                               {"op", 2, OP_NODE, op, op_desc},
                               {"out", 3, OUTPUT_NODE}},
                              {{"in", "mem", "op", "out"}});
}

// The edges in name order: graph order lists op nodes by op type.
edges_t sorted_edges(const zun_test_graph& g) {
    edges_t edges = zun_test_edges(*g.graph);
    // Plain string order, so expected lists must be written the same way: "mem:0->out:0" comes
    // before "op:0->mem:0".
    std::sort(edges.begin(), edges.end());
    return edges;
}

// Builds a fresh transform for each call, so no state carries over between graphs. The status is
// returned for the caller to assert on.
int run(zun_test_graph& g, bool& changed) {
    transform_t transform(*zun_nn_factory::get());
    return zun_test_run_transform(transform, *g.graph, changed);
}

TEST(MoveUpFoldablesTest, ReluClimbsAboveReshape) {
    zun_test_graph g = mem_then(RESHAPE, RELU, {{1, 32}, ZUN_NN_INT16, tf16(0.01f)});
    ASSERT_TRUE(g);
    // Both pointers are taken before the swap. The later address comparisons then show that each
    // node kept its own tensor object and that only the contents were rewritten.
    const zun_nn_tensor* mem_output = zun_test_out(g, "mem");
    const zun_nn_tensor* op_output = zun_test_out(g, "op");
    bool changed = false;
    ASSERT_EQ(run(g, changed), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);
    EXPECT_EQ(sorted_edges(g), (edges_t{"in:0->op:0", "mem:0->out:0", "op:0->mem:0"}));
    // The reshape started with id 1 and takes over the RELU's 2, while the RELU keeps its own. The
    // two nodes share an id afterwards.
    EXPECT_EQ(g["mem"]->id(), 2);
    EXPECT_EQ(g["op"]->id(), 2);
    // The reshape's output reaches the consumers as the RELU's did.
    ASSERT_EQ(zun_test_out(g, "mem"), mem_output);
    EXPECT_EQ(mem_output->name(), "op:0");
    EXPECT_EQ(mem_output->quantization(), tf16(0.01f));
    EXPECT_EQ(mem_output->get_data_type(), ZUN_NN_INT16);
    // Name, record and data type come from the RELU, but the shape must remain the reshape's,
    // since consumers still expect {1, 32}.
    EXPECT_EQ(mem_output->shape(), (zun_nn_tensor_shape{1, 32}));
    // The RELU now works on the input's shape and layout.
    ASSERT_EQ(zun_test_out(g, "op"), op_output);
    EXPECT_EQ(op_output->name(), "op:0");
    EXPECT_EQ(op_output->shape(), (zun_nn_tensor_shape{1, 8, 2, 2}));
    EXPECT_EQ(op_output->storage().layout.order, (std::vector<int32_t>{0, 2, 3, 1}));
    EXPECT_EQ(op_output->storage().layout.channel_block, 8);
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// The reshape's own record against the input's (INT8 on 0.5, -63.5 ..
// 63.5): moved above it, the op reads the input's values, not the reshape's
// requantization of them.
struct requantizing_row {
    std::string name;
    zun_nn_quant reshaped;  // the reshape's output
    zun_nn_op_type op;
    zun_nn_quant out;  // the op's output
    bool moved;
};
void PrintTo(const requantizing_row& row, std::ostream* os) { *os << row.name; }

zun_nn_quant int8_on(float step) { return zun_nn_quant(ZUN_NN_QUANT_TF8, step, 0, true, false); }

const requantizing_row kRequantizingRows[] = {
    // -5.12 .. 5.08 clamps what 0.1 holds of the RELU's 0 .. 63.5.
    {"relu_above_a_narrowing_reshape", int8_on(0.04f), RELU, int8_on(0.1f), false},
    {"quantize_above_a_narrowing_reshape", int8_on(0.04f), QUANTIZE, int8_on(0.1f), false},
    // Finer and wider than the input: its rounding stays within a step of
    // the RELU's 0.5.
    {"relu_above_a_finer_reshape", tf16(0.01f), RELU, zun_test_tf8(0.5f), true},
    // A lookup table moves over a copy only.
    {"tanh_above_a_requantizing_reshape", zun_test_tf8(0.25f), TANH, int8_on(1.0f / 128.0f), false},
    {"tanh_above_a_copying_reshape", zun_test_tf8(0.5f), TANH, int8_on(1.0f / 128.0f), true},
};

class MoveUpFoldablesRequantizingTest : public ::testing::TestWithParam<requantizing_row> {};

TEST_P(MoveUpFoldablesRequantizingTest, MovesWhereTheReshapesRecordChangesNothing) {
    const requantizing_row& row = GetParam();
    zun_test_graph g = mem_then(RESHAPE, row.op, {{1, 32}, ZUN_NN_INT8, row.out});
    ASSERT_TRUE(g);
    // Has to happen before the pass runs: mem_then gives the reshape the input's record, and with
    // that the row's narrowing or finer step would not be tested.
    zun_test_out(g, "mem")->quantization() = row.reshaped;
    bool changed = false;
    ASSERT_EQ(run(g, changed), ZUN_NN_SUCCESS);
    EXPECT_EQ(changed, row.moved);
    // The producer on input 0 tells where the op stands: the graph input once it has moved, the
    // reshape while it has not.
    EXPECT_EQ(g["op"]->parents(0), (zun_nn_node_list{row.moved ? g["in"] : g["mem"]}));
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

INSTANTIATE_TEST_SUITE_P(Records, MoveUpFoldablesRequantizingTest, ::testing::ValuesIn(kRequantizingRows),
                         [](const ::testing::TestParamInfo<requantizing_row>& info) { return info.param.name; });

TEST(MoveUpFoldablesTest, GeneratedQuantizeTakesItsProducersIdAndInputName) {
    zun_test_graph g = mem_then(RESHAPE, QUANTIZE, {{1, 32}, ZUN_NN_INT8, zun_test_tf8(0.25f)});
    ASSERT_TRUE(g);
    // With this flag the QUANTIZE is named and numbered after its producer. It ends with id 0 and
    // the name "in:0", where the RELU above kept id 2 and "op:0", and the reshape's output keeps
    // "mem:0". The reshape still takes over the op's old id 2 and its record.
    g["op"]->compiler_generated() = true;
    bool changed = false;
    ASSERT_EQ(run(g, changed), ZUN_NN_SUCCESS);
    EXPECT_EQ(sorted_edges(g), (edges_t{"in:0->op:0", "mem:0->out:0", "op:0->mem:0"}));
    EXPECT_EQ(g["mem"]->id(), 2);
    EXPECT_EQ(g["op"]->id(), 0);
    EXPECT_EQ(zun_test_out(g, "op")->name(), "in:0");
    EXPECT_EQ(zun_test_out(g, "mem")->name(), "mem:0");
    EXPECT_EQ(zun_test_out(g, "mem")->quantization(), zun_test_tf8(0.25f));
}

// Several consumers of the foldable op all read the memory op afterwards.
TEST(MoveUpFoldablesTest, EveryConsumerFollows) {
    // The chain reaches only a; the extra edge gives op its second consumer b. If b were left on
    // op, it would read the tensor above the UNSQUEEZE, which has the input's shape {1, 8} and not
    // {1, 8, 1}.
    zun_test_graph g = zun_test_kit_build({{"in", 0, INPUT_NODE, NOP, {{1, 8}, ZUN_NN_INT8}},
                                           {"mem", 1, OP_NODE, UNSQUEEZE, {{1, 8, 1}, ZUN_NN_INT8}},
                                           {"op", 2, OP_NODE, TANH, {{1, 8, 1}, ZUN_NN_INT8}},
                                           {"a", 3, OUTPUT_NODE},
                                           {"b", 4, OUTPUT_NODE}},
                                          {{"in", "mem", "op", "a"}}, {{"op", 0, "b", 0}});
    ASSERT_TRUE(g);
    bool changed = false;
    ASSERT_EQ(run(g, changed), ZUN_NN_SUCCESS);
    EXPECT_EQ(sorted_edges(g), (edges_t{"in:0->op:0", "mem:0->a:0", "mem:0->b:0", "op:0->mem:0"}));
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// One memory op per pass: the RELU climbs the chain over two passes.
TEST(MoveUpFoldablesTest, ClimbsAChainOfMemoryOps) {
    zun_test_graph g = zun_test_kit_build({{"in", 0, INPUT_NODE, NOP, {{1, 8, 1}, ZUN_NN_INT8}},
                                           {"s", 1, OP_NODE, SQUEEZE, {{1, 8}, ZUN_NN_INT8}},
                                           {"r", 2, OP_NODE, RESHAPE, {{2, 4}, ZUN_NN_INT8}},
                                           {"op", 3, OP_NODE, RELU, {{2, 4}, ZUN_NN_INT8}},
                                           {"out", 4, OUTPUT_NODE}},
                                          {{"in", "s", "r", "op", "out"}});
    ASSERT_TRUE(g);
    bool changed = false;
    ASSERT_EQ(run(g, changed), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);
    EXPECT_EQ(sorted_edges(g), (edges_t{"in:0->op:0", "op:0->s:0", "r:0->out:0", "s:0->r:0"}));
    EXPECT_EQ(zun_test_out(g, "op")->shape(), (zun_nn_tensor_shape{1, 8, 1}));
    // The ids follow from the two swaps: r takes 3 from op first, op keeps its 3, and then s takes
    // 3 from op as well.
    EXPECT_EQ(g["s"]->id(), 3);
    EXPECT_EQ(g["r"]->id(), 3);
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// The flag belongs to the memory op and the data type to the output of the op below it.
struct stay_row {
    std::string name;
    zun_nn_op_type mem;
    bool generated_mem;
    zun_nn_op_type op;
    zun_nn_data_type type;
    bool moves;
};
void PrintTo(const stay_row& row, std::ostream* os) { *os << row.name; }

// The batch norm rows differ only in whether the transpose is marked as compiler generated. The
// QUANTIZE rows depend on the output type: unsigned 8 and 16 bits stay, INT8 moves.
const stay_row kStayRows[] = {
    {"batchnorm_after_user_transpose", TRANSPOSE, false, BATCHNORM, ZUN_NN_INT8, false},
    {"batchnorm_after_generated_transpose", TRANSPOSE, true, BATCHNORM, ZUN_NN_INT8, true},
    {"uint8_quantize", RESHAPE, false, QUANTIZE, ZUN_NN_UINT8, false},
    {"uint16_quantize", FRAMER, false, QUANTIZE, ZUN_NN_UINT16, false},
    {"int8_quantize", RESHAPE, false, QUANTIZE, ZUN_NN_INT8, true},
};

class MoveUpFoldablesStayTest : public ::testing::TestWithParam<stay_row> {};

TEST_P(MoveUpFoldablesStayTest, MovesOrStays) {
    const stay_row& row = GetParam();
    zun_test_graph g = mem_then(row.mem, row.op, {{1, 32}, row.type, zun_test_tf8(0.25f)});
    ASSERT_TRUE(g);
    g["mem"]->compiler_generated() = row.generated_mem;
    // Taken after the flag is set, so that the test's own edit cannot show up as a change made by
    // the pass.
    const std::string before = zun_test_snapshot(*g.graph);
    bool changed = false;
    ASSERT_EQ(run(g, changed), ZUN_NN_SUCCESS);
    EXPECT_EQ(changed, row.moves);
    if (row.moves) {
        EXPECT_EQ(sorted_edges(g), (edges_t{"in:0->op:0", "mem:0->out:0", "op:0->mem:0"}));
    } else {
        EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
    }
}

INSTANTIATE_TEST_SUITE_P(Ops, MoveUpFoldablesStayTest, ::testing::ValuesIn(kStayRows),
                         [](const ::testing::TestParamInfo<stay_row>& info) { return info.param.name; });

// in {1, 2, 3} -> mem TRANSPOSE (0, 2, 1) -> op PRELU {1, 3, 2} with a
// slope of `slope_shape` (values 0.1, 0.2, ...) -> out; float throughout.
zun_test_graph transpose_prelu(const zun_nn_tensor_shape& slope_shape) {
    zun_test_graph g = zun_test_kit_build({{"in", 0, INPUT_NODE, NOP, {{1, 2, 3}}},
                                           {"mem", 1, OP_NODE, TRANSPOSE, {{1, 3, 2}}},
                                           {"op", 2, OP_NODE, PRELU, {{1, 3, 2}}},
                                           {"slope", 4, CONSTANT_NODE, NOP, {slope_shape}},
                                           {"out", 3, OUTPUT_NODE}},
                                          {{"in", "mem", "op", "out"}}, {{"slope", 0, "op", 1}});
    if (!g) {
        return g;
    }
    zun_nn_tensor* slope = zun_test_out(g, "slope");
    // One value per slope element: shape {1, 3, 2} gives 0.1 to 0.6, shape {1} gives just 0.1.
    std::vector<float> values(slope->num_elements());
    for (size_t i = 0; i < values.size(); ++i) {
        values[i] = 0.1f * static_cast<float>(i + 1);
    }
    auto* record = zun_test_record<zun_nn_transpose_properties>(g, "mem");
    // Any failure in the setup yields an empty graph, which the caller's ASSERT_TRUE reports
    // before the pass is run.
    if (record == nullptr || slope->alloc_storage() != ZUN_NN_SUCCESS || !zun_test::write_raw(*slope, values)) {
        return zun_test_graph();
    }
    // Swaps the last two axes, which turns {1, 2, 3} into {1, 3, 2} and so agrees with the shapes
    // given above.
    record->permute_order() = {0, 2, 1};
    return g;
}

std::vector<double> transpose_prelu_output(const zun_test_graph& g) {
    // The evaluator answers with a text that is empty on success; on failure the graph's listing
    // is printed with it. Five inputs are negative so that the slope acts on them, and the 6
    // passes through unscaled.
    zun_test_graph_evaluator::result result;
    EXPECT_EQ(zun_test_graph_evaluator::evaluate(*g.graph, {{zun_test_out(g, "in")->name(), {-1, -2, -3, -4, -5, 6}}},
                                                 result),
              "")
        << zun_test_graph_evaluator::listing(*g.graph);
    return result.outputs["out"];
}

// Transposed, the input reads -1, -4, -2, -5, -3, 6; a slope per element
// multiplies them by 0.1 .. 0.6: -0.1, -0.8, -0.6, -2.0, -1.5, 6. Moved above
// the transpose the PRELU would scale -1 .. -5 in their own order. A single
// slope (0.1) is the same everywhere and moves.
TEST(MoveUpFoldablesTest, APreluWithASlopePerElementStaysBelowATranspose) {
    // Applied above the transpose in flat order, the six slopes would give -0.1, -0.4, -0.9, -1.6,
    // -2.5, 6, which transposes to -0.1, -1.6, -0.4, -2.5, -0.9, 6 and misses the first row's
    // expected values. The output is compared in both rows, so a swap that is allowed must also
    // keep the numbers.
    const struct {
        zun_nn_tensor_shape slope;
        bool moves;
        std::vector<double> expected;
    } rows[] = {{{1, 3, 2}, false, {-0.1, -0.8, -0.6, -2.0, -1.5, 6.0}},
                {{1}, true, {-0.1, -0.4, -0.2, -0.5, -0.3, 6.0}}};
    for (const auto& row : rows) {
        zun_test_graph g = transpose_prelu(row.slope);
        ASSERT_TRUE(g);
        bool changed = false;
        ASSERT_EQ(run(g, changed), ZUN_NN_SUCCESS);
        EXPECT_EQ(changed, row.moves);
        const std::vector<double> out = transpose_prelu_output(g);
        // Must stop the test on a mismatch, because the loop below indexes both vectors up to the
        // size of out.
        ASSERT_EQ(out.size(), row.expected.size());
        for (size_t i = 0; i < out.size(); ++i) {
            EXPECT_NEAR(out[i], row.expected[i], 1e-6) << "element " << i;
        }
    }
}

TEST(MoveUpFoldablesTest, SupportedPatternAnswers) {
    zun_test_graph g = mem_then(RESHAPE, BATCHNORM, {{1, 32}, ZUN_NN_INT8});
    ASSERT_TRUE(g);
    transform_t transform(*zun_nn_factory::get());
    zun_nn_sub_graph only_mem;
    only_mem.add(g["mem"]);
    // Starts as true so that the false checked below must have been written by the call. A match
    // of the wrong size is an answer, not an error: the status is still success.
    bool supported = true;
    EXPECT_EQ(transform.is_supported_pattern(only_mem, supported), ZUN_NN_SUCCESS);
    EXPECT_FALSE(supported);
    // A batch norm without a producer on input 0.
    ASSERT_EQ(g.graph->remove_edge(*g["mem"], 0, *g["op"], 0), 0);
    zun_nn_sub_graph match;
    match.add(g["mem"]);
    match.add(g["op"]);
    // Set again because the first call left it false. Here only the status is checked, as the
    // missing producer makes the call fail.
    supported = true;
    EXPECT_EQ(transform.is_supported_pattern(match, supported), ZUN_NN_ERR_INVALID);
}

}  // namespace
