/*
 * Checks that the transform brings a matrix product to one orientation, A untransposed and B
 * transposed, by putting a generated TRANSPOSE in front of an operand whose flag says otherwise. A
 * test builds a small graph, sets the two flags in the node's record, runs the transform through
 * the shared base and then reads flags, edges and tensors back from the same graph. The change
 * flag lives in the fixture, so a test that runs twice must clear it in between. Refused graphs
 * and a constant first operand have tests of their own.
 */
#include "transforms/accelerator/gemm/zun_nn_graph_transform_ixo_gemm_io.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ir/nodes/properties/zun_nn_gemm_properties.h"
#include "ir/zun_nn_axis_properties.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tests/common/zun_test_graph_kit.h"
#include "tests/transforms/accelerator/zun_test_accel_kit.h"

namespace {

using zun_test_accel::fill;
using zun_test_accel::out0;

// a {4, 3} -> g:0, w constant {3, 5} -> g:1, g -> out; `op` GEMM or
// FUSED_GEMM.
zun_test_graph gemm_graph(bool trans_a, bool trans_b, zun_nn_op_type op = GEMM) {
    // The shapes are the same for every flag setting, so the expected transposes are fixed too:
    // {3, 4} for A and {5, 3} for w.
    zun_test_graph g = zun_test_kit_build({{"a", 0, INPUT_NODE, NOP, {{4, 3}}},
                                           {"w", 1, CONSTANT_NODE, NOP, {{3, 5}}},
                                           {"g", 2, OP_NODE, op, {{4, 5}}},
                                           {"out", 3, OUTPUT_NODE}},
                                          {{"a", "g", "out"}}, {{"w", 0, "g", 1}});
    // A failed build is returned as it is, so that the caller's ASSERT_TRUE(g) reports it before a
    // record is touched.
    if (g) {
        auto* record = zun_test_record<zun_nn_gemm_properties>(g, "g");
        record->transA() = trans_a;
        record->transB() = trans_b;
    }
    return g;
}

zun_nn_gemm_properties* flags(const zun_test_graph& g) { return zun_test_record<zun_nn_gemm_properties>(g, "g"); }

// Input `input` of g reads a generated [1, 0] transpose of `producer`'s
// output, which reads nothing else.
void expect_transposed(const zun_test_graph& g, int input, const std::string& producer,
                       const zun_nn_tensor_shape& shape) {
    // An ASSERT here leaves only this helper; the calling test goes on with its next statement.
    const zun_nn_node_list parents = g["g"]->parents(input);
    ASSERT_EQ(parents.size(), 1u);
    const zun_nn_node* t = parents[0];
    EXPECT_EQ(t->op_type(), TRANSPOSE);
    EXPECT_EQ(t->name(), "transpose");
    // The transpose shares its producer's id, so the id cannot tell the two nodes apart; the edges
    // below are compared by node pointer.
    EXPECT_EQ(t->id(), g[producer]->id());
    EXPECT_TRUE(t->compiler_generated());
    EXPECT_EQ(t->parents(0), (zun_nn_node_list{g[producer]}));
    EXPECT_EQ(t->children(0), (zun_nn_node_list{g["g"]}));
    const zun_nn_tensor* transposed = t->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    EXPECT_EQ(transposed->shape(), shape);
    // The swap shows in the shape while the storage order stays the identity: {4, 3} becomes {3,
    // 4} stored [0, 1], not {4, 3} stored [1, 0].
    EXPECT_EQ(transposed->storage().layout.order, (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(transposed->storage().layout.channel_block, 0);
    // Compares pointers: the product must read the very tensor the transpose writes, not one of
    // equal shape.
    EXPECT_EQ(g["g"]->get_tensor(ZUN_NN_PORT_INPUT, input), transposed);
}

// Not derived from ::testing::Test, because TestWithParam already brings that base and a second
// one would make the fixture ambiguous.
class GemmIoBase {
protected:
    int run(zun_test_graph& g) { return zun_test_accel::run(transform_, g, changed_); }
    zun_nn_graph_transform_ixo_gemm_io transform_{*zun_nn_factory::get()};
    bool changed_ = false;
};

// Flags before the run, then the operands expected to get a transpose. A gets one when trans_a is
// true, B when trans_b is false: "neither" (false, false) transposes w alone, "both" (true, true)
// transposes a alone.
struct orientation_row {
    std::string name;
    bool trans_a;
    bool trans_b;
    bool transposed_a;
    bool transposed_b;
};
void PrintTo(const orientation_row& row, std::ostream* os) { *os << row.name; }

class GemmIoTableTest : public GemmIoBase, public ::testing::TestWithParam<orientation_row> {};

TEST_P(GemmIoTableTest, EndsWithAUntransposedAndBTransposed) {
    const orientation_row& row = GetParam();
    for (zun_nn_op_type op : {GEMM, FUSED_GEMM}) {
        SCOPED_TRACE(op == GEMM ? "GEMM" : "FUSED_GEMM");
        zun_test_graph g = gemm_graph(row.trans_a, row.trans_b, op);
        ASSERT_TRUE(g);
        // Both operators share the fixture's flag; cleared here, a true afterwards comes from this
        // run and not from the GEMM run before it.
        changed_ = false;
        ASSERT_EQ(run(g), ZUN_NN_SUCCESS);
        EXPECT_FALSE(flags(g)->transA());
        EXPECT_TRUE(flags(g)->transB());
        // A change is reported just when a transpose went in, so "b_only" must end with false.
        EXPECT_EQ(changed_, row.transposed_a || row.transposed_b);
        if (row.transposed_a) {
            expect_transposed(g, 0, "a", {3, 4});
        } else {
            EXPECT_EQ(g["g"]->parents(0), (zun_nn_node_list{g["a"]}));
        }
        if (row.transposed_b) {
            expect_transposed(g, 1, "w", {5, 3});
        } else {
            EXPECT_EQ(g["g"]->parents(1), (zun_nn_node_list{g["w"]}));
        }
        EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, GemmIoTableTest,
                         ::testing::Values(orientation_row{"neither", false, false, false, true},
                                           orientation_row{"a_only", true, false, true, true},
                                           orientation_row{"both", true, true, true, false},
                                           orientation_row{"b_only", false, true, false, false}),
                         [](const ::testing::TestParamInfo<orientation_row>& info) { return info.param.name; });

class GemmIoTest : public GemmIoBase, public ::testing::Test {};

TEST_F(GemmIoTest, AcceleratorOrientationIsLeftUnchanged) {
    zun_test_graph g = gemm_graph(false, true);
    ASSERT_TRUE(g);
    EXPECT_TRUE(zun_test_accel::leaves_alone(transform_, g));
}

// A constant first operand: the output is stored [1, 0], whatever the flags.
TEST_F(GemmIoTest, ConstantFirstOperandTransposesTheOutputOrder) {
    // transB is true in both rounds, so B is already in place and only the flag of the constant
    // operand varies.
    for (bool trans_a : {false, true}) {
        SCOPED_TRACE(trans_a ? "transA" : "no transA");
        zun_test_graph g = zun_test_kit_build({{"c", 0, CONSTANT_NODE, NOP, {{4, 3}}},
                                               {"x", 1, INPUT_NODE, NOP, {{3, 5}}},
                                               {"g", 2, OP_NODE, GEMM, {{4, 5}}},
                                               {"out", 3, OUTPUT_NODE}},
                                              {{"c", "g", "out"}}, {{"x", 0, "g", 1}});
        ASSERT_TRUE(g);
        ASSERT_TRUE(fill<float>(g, "c", std::vector<float>(12, 1.0f)));
        flags(g)->transA() = trans_a;
        flags(g)->transB() = true;
        ASSERT_EQ(run(g), ZUN_NN_SUCCESS);
        EXPECT_EQ(out0(g, "g")->storage().layout.order, (std::vector<int32_t>{1, 0}));
    }
}

// The producer of A also feeds another node, which keeps reading A as it is.
TEST_F(GemmIoTest, OtherReadersOfAnOperandKeepItUntransposed) {
    zun_test_graph g = gemm_graph(true, false);
    ASSERT_TRUE(g);
    ASSERT_NE(zun_test_add_op(g, "r", 4, RELU, {{4, 3}}), nullptr);
    ASSERT_NE(zun_test_add_output(g, "out2", 5), nullptr);
    ASSERT_EQ(zun_test_link(g, {"a", "r", "out2"}), ZUN_NN_SUCCESS);
    // Taken before the run, so the comparison at the end shows that r still reads the same tensor
    // object.
    const zun_nn_tensor* a = out0(g, "a");
    ASSERT_EQ(run(g), ZUN_NN_SUCCESS);
    expect_transposed(g, 0, "a", {3, 4});
    EXPECT_EQ(g["r"]->parents(0), (zun_nn_node_list{g["a"]}));
    EXPECT_EQ(g["r"]->get_tensor(ZUN_NN_PORT_INPUT, 0), a);
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// Both operands from one output (x x x^T style): each input gets a
// transpose of its own.
TEST_F(GemmIoTest, OneProducerForBothOperandsGetsTwoTransposes) {
    // Square shapes let one tensor serve as either operand. With transA set and transB left as
    // built, both inputs are in the wrong orientation.
    zun_test_graph g = zun_test_kit_build(
        {{"a", 0, INPUT_NODE, NOP, {{4, 4}}}, {"g", 2, OP_NODE, GEMM, {{4, 4}}}, {"out", 3, OUTPUT_NODE}},
        {{"a", "g", "out"}}, {{"a", 0, "g", 1}});
    ASSERT_TRUE(g);
    flags(g)->transA() = true;
    ASSERT_EQ(run(g), ZUN_NN_SUCCESS);
    expect_transposed(g, 0, "a", {4, 4});
    expect_transposed(g, 1, "a", {4, 4});
    EXPECT_NE(g["g"]->parents(0), g["g"]->parents(1));
    // The two readers left are the transposes; the product no longer reads a directly.
    EXPECT_EQ(g["a"]->children(0).size(), 2u);
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

TEST_F(GemmIoTest, MissingRecordOrOperandGivesFive) {
    zun_test_graph g = gemm_graph(false, false);
    ASSERT_TRUE(g);
    // An axis record in place of the GEMM one: a record is present, but it has no transpose flags
    // to read.
    g["g"]->set_properties(new zun_nn_axis_properties());
    EXPECT_EQ(run(g), ZUN_NN_ERR_INVALID);

    zun_test_graph h = gemm_graph(false, false);
    ASSERT_TRUE(h);
    ASSERT_EQ(h.graph->remove_edge(*h["w"], 0, *h["g"], 1), ZUN_NN_SUCCESS);
    // Taken after the edge is removed, so it shows that the refused run itself altered nothing,
    // although A could have been examined first.
    const std::string before = zun_test_snapshot(*h.graph);
    EXPECT_EQ(run(h), ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(zun_test_unchanged(*h.graph, before));
}

TEST_F(GemmIoTest, NameAndInfo) {
    EXPECT_EQ(transform_.name(), "gemm_io");
    EXPECT_EQ(transform_.info(), "gemm io handling");
}

}  // namespace
