// GEMM bias broadcast on the default product of zun_test_gemm_graph (M 16,
// N 4, K 8; A at scale 0.5, B at 0.25, so the accumulator scale is 0.125):
// every documented shape of bias, the moved bias, shared bias constants and
// the refusals.

#include "transforms/accelerator/gemm/zun_nn_graph_transform_ixo_gemm_bias_broadcast.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ir/nodes/properties/zun_nn_super_elem_properties.h"
#include "ir/nodes/properties/zun_nn_super_gemm_properties.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tests/common/zun_test_graph_kit.h"
#include "tests/common/zun_test_helper_nodes.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/common/zun_test_tensors.h"
#include "tests/transforms/accelerator/gemm/zun_test_gemm_graphs.h"

namespace {

using transform_t = zun_nn_graph_transform_ixo_gemm_bias_broadcast;

// The default product with an INT32 bias of `shape` at `scale` holding
// `values` (zeros when empty).
zun_test_gemm_desc biased(zun_nn_tensor_shape shape, std::vector<int32_t> values, float scale = 0.125f) {
    // Everything but the bias keeps the builder's defaults, so M stays 16 and N 4. The default
    // scale equals the accumulator's 0.5 x 0.25, and bias values given at it need no rescaling; a
    // test that wants rescaling passes another scale.
    zun_test_gemm_desc s;
    s.has_bias = true;
    s.bias = {shape, ZUN_NN_INT32, zun_test_gemm_tf32(scale)};
    s.bias_values = std::move(values);
    return s;
}

// Weight A: A [16, 8] constant, B [8, 4] input, output [16, 4] (M, N).
zun_test_gemm_desc weight_a(zun_test_gemm_desc s) {
    // Only the operands and the output are replaced; the bias already in `s` is kept. M is now the
    // row count of A and of the output, so a bias that holds one value per M lines up with rows
    // here, not with columns as in the default product.
    s.a = {{16, 8}, ZUN_NN_INT8, zun_test_gemm_tf8(0.5f)};
    s.a_constant = true;
    s.b = {{8, 4}, ZUN_NN_INT8, zun_test_gemm_tf8(0.25f)};
    s.b_constant = false;
    s.output = {{16, 4}, ZUN_NN_INT8, zun_test_gemm_tf8(1.0f)};
    return s;
}

// `count` is the number of values, not the last one: counting(1, 16) gives 1 to 16, and
// counting(2, 64, 2) gives 2, 4, up to 128. Distinct values make a reordered or partly copied bias
// show up in the comparisons.
std::vector<int32_t> counting(int from, int count, int step = 1) {
    std::vector<int32_t> values;
    for (int i = 0; i < count; ++i) {
        values.push_back(from + i * step);
    }
    return values;
}

// The parameterized suites below derive from this class and add WithParamInterface, because
// TestWithParam would bring in a second ::testing::Test base. GoogleTest builds a new fixture for
// each test, so neither the pass nor `changed_` carries anything over.
class GemmBiasBroadcastTest : public ::testing::Test {
protected:
    // Returns the status and leaves the pass's change flag in `changed_`; the tests check the two
    // separately, since a successful run may report no change.
    int run(zun_test_graph& g) { return zun_test_run_transform(transform_, *g.graph, changed_); }

    // The node feeding mm's bias input and the tensor mm reads there.
    static zun_nn_node* bias_feeder(const zun_test_graph& g) {
        // Null stands for no producer as well as for more than one, so comparing the result with a
        // node also proves that exactly one edge reaches the bias input.
        const zun_nn_node_list parents = g["mm"]->parents(2);
        return parents.size() == 1 ? parents.front() : nullptr;
    }
    // Looked up anew at each call. A pass may put another tensor on this input, so a pointer taken
    // before run() tells what was there then, not what mm reads afterwards.
    static zun_nn_tensor* bias_of(const zun_test_graph& g) { return g["mm"]->get_tensor(ZUN_NN_PORT_INPUT, 2); }

    transform_t transform_{*zun_nn_factory::get()};
    bool changed_ = false;
};

// With no bias at all, the pass has to supply a constant with one zero for each of the M = 16
// output columns, and must take type and scale from the operands, as there is no earlier bias to
// copy them from.
TEST_F(GemmBiasBroadcastTest, NoBiasGetsZeroColumnAtAccumulatorScale) {
    zun_test_graph g = zun_test_gemm_graph(zun_test_gemm_desc());
    ASSERT_TRUE(g);
    ASSERT_EQ(run(g), ZUN_NN_SUCCESS);
    // The flag stays false although a constant was added: filling in a missing bias does not count
    // as a change, unlike replacing an existing bias of zeros.
    EXPECT_FALSE(changed_);
    zun_nn_node* constant = bias_feeder(g);
    ASSERT_NE(constant, nullptr);
    EXPECT_EQ(constant->type(), CONSTANT_NODE);
    EXPECT_TRUE(constant->compiler_generated());
    EXPECT_EQ(constant->name(), "");
    const zun_nn_tensor* zero = bias_of(g);
    EXPECT_TRUE(zero->is_const());
    EXPECT_EQ(zero->get_data_type(), ZUN_NN_INT32);
    EXPECT_EQ(zero->shape(), (zun_nn_tensor_shape{16, 1}));
    EXPECT_EQ(zun_test::read_raw<int32_t>(*zero), std::vector<int32_t>(16, 0));
    // TF32 at 0.5 x 0.25, offset 0, signed, not symmetric.
    EXPECT_EQ(zero->quantization(), zun_test_gemm_tf32(0.125f));
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

TEST_F(GemmBiasBroadcastTest, OneElementBecomesColumnOfCopies) {
    zun_test_gemm_desc s = biased({1}, {7});
    // B's second dimension is M, so M drops from 16 to 8 while K stays 8. The output has to follow
    // as [N, M] = [4, 8], and the single 7 must be repeated 8 times.
    s.b.shape = {8, 8};
    s.output.shape = {4, 8};
    zun_test_graph g = zun_test_gemm_graph(s);
    ASSERT_TRUE(g);
    // The bias has rank 1 here, so its annotation has one entry. Once the bias is [8, 1], that
    // order no longer covers both dimensions, and the pass must replace it with (0, 1).
    g["mm"]->set_shape_annotation(2, zun_test::annotation({0}));
    ASSERT_EQ(run(g), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed_);
    EXPECT_EQ(bias_feeder(g), g["bias"]);
    const zun_nn_tensor* bias = bias_of(g);
    // The constant feeds only mm, so the same node keeps producing the bias and no copy is made;
    // the shared-constant tests cover the other case.
    EXPECT_EQ(bias, zun_test_output_of(g, "bias"));
    EXPECT_EQ(bias->name(), "bias:0");
    EXPECT_EQ(bias->shape(), (zun_nn_tensor_shape{8, 1}));
    EXPECT_EQ(zun_test::read_raw<int32_t>(*bias), std::vector<int32_t>(8, 7));
    // Repeating a value does not alter what it stands for, so the scale is carried over as it was.
    EXPECT_FLOAT_EQ(bias->quantization().encoding.scale, 0.125f);
    EXPECT_EQ(g["mm"]->get_shape_annotation(2).order, (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// A bias that holds the M values already only changes its shape.
struct in_place_row {
    const char* name;
    zun_nn_tensor_shape shape;
};

void PrintTo(const in_place_row& row, std::ostream* os) { *os << row.name; }

class GemmBiasInPlace : public GemmBiasBroadcastTest, public ::testing::WithParamInterface<in_place_row> {};

// Both shapes hold 16 elements, one per M, in the order a [16, 1] column needs. Nothing has to be
// moved or repeated; shape, layout order and annotation are all that change.
TEST_P(GemmBiasInPlace, ReshapedWithDataUntouched) {
    zun_test_graph g = zun_test_gemm_graph(biased(GetParam().shape, counting(1, 16)));
    ASSERT_TRUE(g);
    // Taken before the run so that the pointer comparison below can tell an edited tensor from a
    // replaced one.
    zun_nn_tensor* before = bias_of(g);
    ASSERT_EQ(run(g), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed_);
    EXPECT_EQ(bias_of(g), before);
    EXPECT_EQ(before->shape(), (zun_nn_tensor_shape{16, 1}));
    // The stored layout has to match the new rank: a one-entry order left from the vector [16]
    // would not describe [16, 1].
    EXPECT_EQ(before->storage().layout.order, (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(zun_test::read_raw<int32_t>(*before), counting(1, 16));
    EXPECT_EQ(g["mm"]->get_shape_annotation(2).order, (std::vector<int32_t>{0, 1}));
}

INSTANTIATE_TEST_SUITE_P(Rows, GemmBiasInPlace,
                         ::testing::Values(in_place_row{"row_1_by_M", {1, 16}}, in_place_row{"vector_M", {16}}),
                         zun_test_row_name());

TEST_F(GemmBiasBroadcastTest, PerElementBiasMovesIntoAddWithActivation) {
    // One value per output element at scale 0.25: twice each at 0.125.
    zun_test_graph g = zun_test_gemm_graph(biased({4, 16}, counting(1, 64), 0.25f));
    ASSERT_TRUE(g);
    auto* gemm_record = zun_test_record<zun_nn_super_gemm_properties>(g, "mm");
    ASSERT_NE(gemm_record, nullptr);
    // These three settings get values that differ from the neutral ones checked at the end, so the
    // test can see both that the addition received them and that the GEMM gave them up.
    gemm_record->set_fused_activation(ZUN_NN_ACT_RELU);
    gemm_record->set_post_act_accum_scale(3.0f);
    gemm_record->set_cu_out_r_shift(2);
    // This tensor stays on mm's output and becomes the first input of the addition, so its pointer
    // is needed to tell it from the new tensor that feeds `out`.
    zun_nn_tensor* output = zun_test_output_of(g, "mm");
    ASSERT_EQ(run(g), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed_);

    const zun_nn_node_list children = g["mm"]->children(0);
    // A single child shows that `out` no longer reads mm directly; a leftover edge would let it
    // bypass the bias.
    ASSERT_EQ(children.size(), 1u);
    zun_nn_node* add = children.front();
    EXPECT_EQ(add->op_type(), FUSED_ELEM_ADD);
    EXPECT_EQ(add->name(), "add_bias_mm");
    EXPECT_EQ(add->id(), 3);
    EXPECT_TRUE(add->compiler_generated());
    EXPECT_EQ(add->get_tensor(ZUN_NN_PORT_INPUT, 0), output);
    EXPECT_EQ(add->children(0), (zun_nn_node_list{g["out"]}));
    const zun_nn_tensor* result = add->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    EXPECT_NE(result, output);
    // The new tensor carries the name mm:0 although the addition produces it, so the value that
    // reaches `out` is still found under that name.
    EXPECT_EQ(result->name(), "mm:0");
    EXPECT_EQ(result->shape(), (zun_nn_tensor_shape{4, 16}));
    EXPECT_EQ(g["out"]->get_tensor(ZUN_NN_PORT_INPUT, 0), result);
    // The addition takes over the output record; the GEMM hands it its
    // accumulator, which nothing saturates before the bias is added.
    EXPECT_EQ(result->get_data_type(), ZUN_NN_INT8);
    EXPECT_EQ(result->quantization(), zun_test_gemm_tf8(1.0f));
    EXPECT_EQ(output->get_data_type(), ZUN_NN_INT32);
    EXPECT_EQ(output->quantization(), zun_test_gemm_tf32(0.125f));

    const zun_nn_node_list adders = add->parents(1);
    ASSERT_EQ(adders.size(), 1u);
    EXPECT_EQ(adders.front()->type(), CONSTANT_NODE);
    EXPECT_TRUE(adders.front()->compiler_generated());
    const zun_nn_tensor* values = add->get_tensor(ZUN_NN_PORT_INPUT, 1);
    EXPECT_EQ(values->get_data_type(), ZUN_NN_INT32);
    EXPECT_EQ(values->shape(), (zun_nn_tensor_shape{4, 16}));
    EXPECT_EQ(values->quantization(), zun_test_gemm_tf32(0.125f));
    // Both inputs of the addition must share one scale for their integers to be added directly.
    // The last value shows the conversion: 64 x 0.25 = 16 = 128 x 0.125.
    EXPECT_EQ(zun_test::read_values<int32_t>(*values), counting(2, 64, 2));

    // The GEMM keeps a zero column in its bias's type and quantization.
    EXPECT_EQ(bias_feeder(g), g["bias"]);
    const zun_nn_tensor* zero = bias_of(g);
    EXPECT_EQ(zero->shape(), (zun_nn_tensor_shape{16, 1}));
    EXPECT_EQ(zun_test::read_raw<int32_t>(*zero), std::vector<int32_t>(16, 0));
    // Zero means the same at either scale, so the column left on the GEMM can keep 0.25 without
    // rescaling.
    EXPECT_FLOAT_EQ(zero->quantization().encoding.scale, 0.25f);

    // The post-processing runs after the addition.
    auto* add_record = dynamic_cast<zun_nn_super_elem_properties*>(add->properties());
    ASSERT_NE(add_record, nullptr);
    EXPECT_EQ(add_record->get_fused_activation(), ZUN_NN_ACT_RELU);
    EXPECT_FLOAT_EQ(add_record->get_post_act_accum_scale(), 3.0f);
    EXPECT_EQ(add_record->get_cu_out_r_shift(), 2);
    // The GEMM goes back to neutral settings. If it kept the old ones, RELU and the scaling would
    // be applied twice, the first time to a sum that still lacks its bias.
    EXPECT_EQ(gemm_record->get_fused_activation(), ZUN_NN_ACT_NONE);
    EXPECT_FLOAT_EQ(gemm_record->get_post_act_accum_scale(), 1.0f);
    EXPECT_EQ(gemm_record->get_cu_out_r_shift(), 0);
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// Weight A: a vector of N values varies along N, so it moves too; the GEMM's
// zero column then has rank 2 and takes the (0, 1) annotation.
TEST_F(GemmBiasBroadcastTest, VectorOfNMovesIntoAdd) {
    // The output is [16, 4], so four values line up with its last dimension, N. A [16, 1] column
    // holds one value per row and cannot express a bias that differs within a row.
    zun_test_gemm_desc s = weight_a(biased({4}, {1, 2, 3, 4}));
    zun_test_graph g = zun_test_gemm_graph(s);
    ASSERT_TRUE(g);
    g["mm"]->set_shape_annotation(2, zun_test::annotation({0}));
    ASSERT_EQ(run(g), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed_);
    const zun_nn_node_list children = g["mm"]->children(0);
    ASSERT_EQ(children.size(), 1u);
    EXPECT_EQ(children.front()->name(), "add_bias_mm");
    std::vector<int32_t> rows;
    // The constant of the addition is spelled out to the full output size: 16 rows that each
    // repeat 1, 2, 3, 4, which makes 64 values.
    for (int i = 0; i < 16; ++i) {
        rows.insert(rows.end(), {1, 2, 3, 4});
    }
    EXPECT_EQ(zun_test::read_values<int32_t>(*children.front()->get_tensor(ZUN_NN_PORT_INPUT, 1)), rows);
    EXPECT_EQ(bias_of(g)->shape(), (zun_nn_tensor_shape{16, 1}));
    EXPECT_EQ(g["mm"]->get_shape_annotation(2).order, (std::vector<int32_t>{0, 1}));
}

struct zero_row {
    const char* name;
    zun_nn_tensor_shape shape;
};

void PrintTo(const zero_row& row, std::ostream* os) { *os << row.name; }

class GemmBiasZero : public GemmBiasBroadcastTest, public ::testing::WithParamInterface<zero_row> {};

// Zeros of any shape, broadcastable or not, become zeros [M, 1] of the same
// type and quantization.
TEST_P(GemmBiasZero, ReplacedByZeroColumn) {
    // The empty list makes the builder fill in zeros. Shape [3] succeeds here, while the same
    // shape holding 1, 2, 3 is refused as unsupported further down, so the values decide before
    // the shape can cause a refusal. Scale 0.25 differs from the accumulator's 0.125 and shows
    // that the bias's own quantization is kept.
    zun_test_graph g = zun_test_gemm_graph(biased(GetParam().shape, {}, 0.25f));
    ASSERT_TRUE(g);
    ASSERT_EQ(run(g), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed_);
    EXPECT_EQ(bias_feeder(g), g["bias"]);
    const zun_nn_tensor* zero = bias_of(g);
    EXPECT_EQ(zero, zun_test_output_of(g, "bias"));
    EXPECT_EQ(zero->get_data_type(), ZUN_NN_INT32);
    EXPECT_EQ(zero->shape(), (zun_nn_tensor_shape{16, 1}));
    EXPECT_EQ(zun_test::read_raw<int32_t>(*zero), std::vector<int32_t>(16, 0));
    EXPECT_FLOAT_EQ(zero->quantization().encoding.scale, 0.25f);
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// The element count may shrink or grow to reach 16: the full output has 64 zeros, the rank-0
// scalar has one.
INSTANTIATE_TEST_SUITE_P(Rows, GemmBiasZero,
                         ::testing::Values(zero_row{"full_output", {4, 16}}, zero_row{"not_broadcastable", {3}},
                                           zero_row{"scalar", {}}),
                         zun_test_row_name());

// Biases that keep their tensor: status, changed and an unchanged graph.
struct kept_row {
    const char* name;
    zun_test_gemm_desc desc;
    std::vector<int32_t> bias_annotation;  // empty: the builder's (0, 1)
    int status;
    // Expected flag of the pass. It is separate from the graph comparison, because one row reports
    // a change while the graph stays the same.
    bool changed;
};

void PrintTo(const kept_row& row, std::ostream* os) { *os << row.name; }

// Only the declared type changes. The shape would be accepted for INT32, so the refusal comes from
// the type alone.
zun_test_gemm_desc as_int64(zun_test_gemm_desc s) {
    s.bias.type = ZUN_NN_INT64;
    return s;
}

zun_test_gemm_desc plain_gemm() {
    zun_test_gemm_desc s;
    s.op = GEMM;
    return s;
}

// The two refusals differ in status: a shape that does not broadcast is unsupported, a type that
// is not handled is invalid. Three values fit neither M = 16 nor a single repeated value.
const kept_row kKeptRows[] = {
    // The accelerator's own form.
    {"column_beside_constant_a", weight_a(biased({16, 1}, counting(1, 16))), {}, ZUN_NN_SUCCESS, false},
    // Read through a swapped annotation the bias is (M, 1) beside a weight B:
    // no row of the table fits, it stays, yet counts as a change.
    {"no_matching_row", biased({1, 16}, counting(1, 16)), {1, 0}, ZUN_NN_SUCCESS, true},
    {"not_broadcastable", biased({3}, {1, 2, 3}), {}, ZUN_NN_ERR_UNSUPPORTED, false},
    {"unsupported_type", as_int64(biased({16, 1}, counting(1, 16))), {}, ZUN_NN_ERR_INVALID, false},
    // Only FUSED_GEMM nodes are visited.
    {"plain_gemm_without_bias", plain_gemm(), {}, ZUN_NN_SUCCESS, false},
};

class GemmBiasKept : public GemmBiasBroadcastTest, public ::testing::WithParamInterface<kept_row> {};

TEST_P(GemmBiasKept, GraphUnchanged) {
    const kept_row& row = GetParam();
    zun_test_graph g = zun_test_gemm_graph(row.desc);
    ASSERT_TRUE(g);
    if (!row.bias_annotation.empty()) {
        zun_nn_shape_annotation annotation;
        annotation.order = row.bias_annotation;
        g["mm"]->set_shape_annotation(2, annotation);
    }
    // Taken after the annotation is set, so the test's own edit belongs to the state that the pass
    // must preserve.
    const std::string before = zun_test_snapshot(*g.graph);
    EXPECT_EQ(run(g), row.status);
    EXPECT_EQ(changed_, row.changed);
    // Checked for the failing rows too: a refused bias must leave the graph as it was, not half
    // edited.
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

INSTANTIATE_TEST_SUITE_P(Rows, GemmBiasKept, ::testing::ValuesIn(kKeptRows), zun_test_row_name());

// A bias constant that also feeds another node: the GEMM gets its own copy,
// the other consumer keeps the original.
struct shared_row {
    const char* name;
    zun_test_gemm_desc desc;
    // Shape the original constant must still have after the run, whatever the GEMM's copy looks
    // like.
    zun_nn_tensor_shape shared_shape;
};

void PrintTo(const shared_row& row, std::ostream* os) { *os << row.name; }

class GemmBiasShared : public GemmBiasBroadcastTest, public ::testing::WithParamInterface<shared_row> {};

TEST_P(GemmBiasShared, OtherConsumerKeepsItsBias) {
    const shared_row& row = GetParam();
    zun_test_graph g = zun_test_gemm_graph(row.desc);
    ASSERT_TRUE(g);
    // A second reader of the bias constant. Editing the constant in place would now change what
    // `out2` receives as well.
    ASSERT_NE(zun_test_add_output(g, "out2", 6), nullptr);
    ASSERT_EQ(zun_test_connect(g, "bias", 0, "out2", 0), ZUN_NN_SUCCESS);
    zun_nn_tensor* shared = zun_test_output_of(g, "bias");
    // The values are copied out before the run; comparing the tensor with itself afterwards would
    // not reveal a write into the shared data.
    const std::vector<int32_t> values = zun_test::read_raw<int32_t>(*shared);
    ASSERT_EQ(run(g), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed_);
    // The original, untouched, still feeds out2 alone.
    EXPECT_EQ(zun_test_output_of(g, "bias"), shared);
    EXPECT_EQ(shared->shape(), row.shared_shape);
    EXPECT_EQ(zun_test::read_raw<int32_t>(*shared), values);
    EXPECT_EQ(g["bias"]->children(0), (zun_nn_node_list{g["out2"]}));
    // The GEMM's copy: the same constant again, compiler-generated.
    zun_nn_node* own = bias_feeder(g);
    // Checked before the node is used below: a null here means mm lost its bias input or has
    // several producers on it.
    ASSERT_NE(own, nullptr);
    EXPECT_NE(own, g["bias"]);
    EXPECT_EQ(own->name(), "bias");
    EXPECT_EQ(own->id(), 4);
    EXPECT_TRUE(own->compiler_generated());
    // This holds for all four rows. Even when the values move into an addition, the GEMM is left
    // with a [16, 1] column of zeros.
    EXPECT_EQ(bias_of(g)->shape(), (zun_nn_tensor_shape{16, 1}));
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// One row for each way a bias is rewritten: repeated, reshaped, zeroed and moved out. Each of them
// must separate the constant before editing it.
INSTANTIATE_TEST_SUITE_P(Rows, GemmBiasShared,
                         ::testing::Values(shared_row{"broadcast_one_element", biased({1}, {7}), {1}},
                                           shared_row{"reshape_in_place", biased({1, 16}, counting(1, 16)), {1, 16}},
                                           shared_row{"zero", biased({4, 16}, {}), {4, 16}},
                                           shared_row{"moved_to_add", biased({4, 16}, counting(1, 64)), {4, 16}}),
                         zun_test_row_name());

// ---- the edits' refusals --------------------------------------------------------

TEST_F(GemmBiasBroadcastTest, RefusedConstantLeavesNothing) {
    zun_test_refusing_graph* refusing = nullptr;
    zun_test_graph g = zun_test_gemm_graph(zun_test_gemm_desc(), &refusing);
    ASSERT_TRUE(g);
    const std::string before = zun_test_snapshot(*g.graph);
    // Refusal is switched on only now, since building the graph has to add nodes itself.
    refusing->refuse = true;
    EXPECT_EQ(transform_.insert_zero_bias(*g.graph, *g["mm"], 16), ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

// Whether the add or its constant is refused, nothing stays behind.
TEST_F(GemmBiasBroadcastTest, RefusedAddLeavesNothing) {
    for (const zun_nn_node_type refused : {ZUN_NN_ANY_NODE_TYPE, CONSTANT_NODE}) {
        SCOPED_TRACE(refused);
        // Each round builds its own graph, so what the first refusal does cannot affect the
        // second.
        zun_test_refusing_graph* refusing = nullptr;
        zun_test_graph g = zun_test_gemm_graph(biased({4, 16}, counting(1, 64)), &refusing);
        ASSERT_TRUE(g);
        const std::string before = zun_test_snapshot(*g.graph);
        refusing->refuse = true;
        // With CONSTANT_NODE the addition itself is allowed, so a failure on its constant must
        // also take away an addition that was already made.
        refusing->refused_type = refused;
        EXPECT_EQ(transform_.insert_bias_add_node(*g["mm"], *g.graph, *bias_of(g), 16), ZUN_NN_ERR_INVALID);
        EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
    }
}

// A plain GEMM has no post-processing to hand over: refused before any edit.
TEST_F(GemmBiasBroadcastTest, AddNeedsFusedGemmRecord) {
    zun_test_gemm_desc s = biased({4, 16}, counting(1, 64));
    // run() passes over plain GEMM nodes, so the edit is called directly to reach its own check of
    // the node's properties.
    s.op = GEMM;
    zun_test_graph g = zun_test_gemm_graph(s);
    ASSERT_TRUE(g);
    const std::string before = zun_test_snapshot(*g.graph);
    EXPECT_EQ(transform_.insert_bias_add_node(*g["mm"], *g.graph, *bias_of(g), 16), ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

TEST_F(GemmBiasBroadcastTest, ZeroBiasNeedsBothOperands) {
    zun_test_graph g = zun_test_gemm_graph(zun_test_gemm_desc());
    ASSERT_TRUE(g);
    // The scale of a zero bias is the product of both operand scales (0.5 x 0.25 by default).
    // Without B there is no second factor, so the call must fail rather than invent one. The edge
    // goes before the snapshot to make its absence part of the expected state.
    ASSERT_EQ(g.graph->remove_edge(*g["b"], 0, *g["mm"], 1), ZUN_NN_SUCCESS);
    const std::string before = zun_test_snapshot(*g.graph);
    EXPECT_EQ(transform_.insert_zero_bias(*g.graph, *g["mm"], 16), ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

TEST_F(GemmBiasBroadcastTest, AnnotationNeedsABias) {
    zun_test_graph g = zun_test_gemm_graph(biased({16}, counting(1, 16)));
    ASSERT_TRUE(g);
    // A two-entry order does not suit a rank-1 bias, which makes it easy to see that the call left
    // it alone.
    zun_nn_shape_annotation odd;
    odd.order = {1, 0};
    g["mm"]->set_shape_annotation(2, odd);
    // A rank-1 bias keeps whatever annotation it has.
    EXPECT_EQ(transform_.update_bias_annotation(*g["mm"]), ZUN_NN_SUCCESS);
    EXPECT_EQ(g["mm"]->get_shape_annotation(2).order, (std::vector<int32_t>{1, 0}));
    // With no bias tensor there is no rank to go by, so the call reports an error instead of
    // quietly succeeding.
    zun_test_graph bare = zun_test_gemm_graph(zun_test_gemm_desc());
    ASSERT_TRUE(bare);
    EXPECT_EQ(transform_.update_bias_annotation(*bare["mm"]), ZUN_NN_ERR_INVALID);
}

TEST_F(GemmBiasBroadcastTest, NameAndInfo) {
    // Both strings are compared in full, so any rewording in the pass, even of case or spacing,
    // has to be repeated here.
    EXPECT_EQ(transform_.name(), "gemm_bias_broadcast");
    EXPECT_EQ(transform_.info(), "Broadcast bias to fit offloadability or insert super add node with bias values");
}

}  // namespace
