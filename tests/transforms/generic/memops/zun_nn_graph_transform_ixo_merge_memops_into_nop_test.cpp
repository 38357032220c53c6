#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/nodes/properties/zun_nn_reduce_properties.h"
#include "ir/nodes/properties/zun_nn_slice_properties.h"
#include "ir/nodes/properties/zun_nn_transpose_properties.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tests/common/zun_test_graph_kit.h"
#include "tests/common/zun_test_helper_nodes.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/compiler/zun_test_compiler_fakes.h"
#include "transforms/generic/memops/zun_nn_graph_transform_ixo_merge_memops_into_nop.h"

namespace {

using memops = zun_nn_graph_transform_ixo_merge_memops_into_nop;
using names = std::vector<std::string>;

zun_nn_factory& factory() { return *zun_nn_factory::get(); }

const zun_test_kit_node kIn{"in", 0, INPUT_NODE};
const zun_test_kit_node kOut{"out", 9, OUTPUT_NODE};

// Option 36 as the transform is given it: off, on, or no compiler at all.
enum class roi { off, on, no_compiler };

struct run_result {
    int status = ZUN_NN_SUCCESS;
    bool changed = false;
    std::string log;
};

// Runs the transform the way the layout stage does, logging at info level.
run_result run(zun_nn_graph_base& graph, roi option) {
    zun_test_compiler compiler;
    compiler.set_property(IXO_CONFIG_ENABLE_ROI, option == roi::on ? 1 : 0);
    memops transform(factory());
    if (option != roi::no_compiler) {
        transform.set_compiler_internal(&compiler);
    }
    run_result result;
    result.log = zun_test::log_at(zun_nn_logging::LEVEL_INFO, [&] {
        result.status = zun_test_run_transform(transform, graph, result.changed);
    });
    return result;
}

// ---------------------------------------------------------------------------
// Graph pieces

// A NOP made of `node` by the transform: compiler-generated, the original
// op kind, the old output tensor's name.
void as_made_nop(zun_test_graph& g, const std::string& nop, zun_nn_op_type original, const std::string& tensor) {
    g[nop]->compiler_generated() = true;
    g[nop]->set_original_op(original);
    g[nop]->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->name() = tensor;
}

const zun_test_kit_node kRelu{"a", 3, OP_NODE, RELU};
const zun_test_kit_node kPrelu{"p", 3, OP_NODE, PRELU, {}, 2};

// in (shaped `in`) -> node -> consumer -> out; the consumer's output is
// shaped like the node's.
zun_test_graph through(const zun_nn_tensor_shape& in, const zun_test_kit_node& node,
                       zun_test_kit_node consumer = kRelu) {
    consumer.desc = node.desc;
    return zun_test_kit_build({{"in", 0, INPUT_NODE, NOP, {in}}, kOut, node, consumer},
                              {{"in", node.name, consumer.name, "out"}});
}

// through() with the NOP the transform makes of node `name`: "<name>_nop",
// the node's id and output tensor (shaped `out`), the original op kind.
zun_test_graph converted(const zun_nn_tensor_shape& in, const std::string& name, int32_t id, zun_nn_op_type original,
                         const zun_nn_tensor_shape& out, const zun_test_kit_node& consumer = kRelu) {
    zun_test_graph g = through(in, {name + "_nop", id, OP_NODE, NOP, {out}}, consumer);
    as_made_nop(g, name + "_nop", original, name + ":0");
    return g;
}

// in -> a (RELU) -> out with the given shapes.
zun_test_graph relu_only(const zun_nn_tensor_shape& in, const zun_nn_tensor_shape& a) {
    return zun_test_kit_build({{"in", 0, INPUT_NODE, NOP, {in}}, kOut, {"a", 3, OP_NODE, RELU, {a}}},
                              {{"in", "a", "out"}});
}

// in [1, 8] -> r (RESHAPE to `shape`) -> consumer -> out, the shape from an
// INT64 constant k, which also feeds the listed further inputs.
zun_test_graph reshape_graph(const zun_nn_tensor_shape& shape, const zun_test_kit_node& consumer = kRelu,
                             const std::vector<zun_test_edge_desc>& k_edges = {}) {
    zun_test_graph g = through({1, 8}, {"r", 2, OP_NODE, RESHAPE, {shape}}, consumer);
    zun_test_add_constant<int64_t>(g, "k", 1, {{2}, ZUN_NN_INT64}, {shape.front(), shape.back()});
    EXPECT_EQ(zun_test_connect(g, "k", 0, "r", 1), ZUN_NN_SUCCESS);
    for (const zun_test_edge_desc& edge : k_edges) {
        EXPECT_EQ(zun_test_connect(g, "k", 0, edge.to, edge.input_index), ZUN_NN_SUCCESS);
    }
    return g;
}

zun_test_graph reshape_nop() { return converted({1, 8}, "r", 2, RESHAPE, {2, 4}); }

// The shape constant k also feeds p:1.
zun_test_graph shared_shape_constant() { return reshape_graph({2, 4}, kPrelu, {{"k", 0, "p", 1}}); }

zun_test_graph shared_shape_constant_kept() {
    zun_test_graph g = converted({1, 8}, "r", 2, RESHAPE, {2, 4}, kPrelu);
    zun_test_add_constant<int64_t>(g, "k", 1, {{2}, ZUN_NN_INT64}, {2, 4});
    EXPECT_EQ(zun_test_connect(g, "k", 0, "p", 1), ZUN_NN_SUCCESS);
    return g;
}

// in [1, 8] -> n1 [2, 4] -> n2 [8] -> n3 [4, 2] -> a -> out, NOP op nodes.
zun_test_graph three_nops() {
    return zun_test_kit_build({{"in", 0, INPUT_NODE, NOP, {{1, 8}}},
                               kOut,
                               {"n1", 1, OP_NODE, NOP, {{2, 4}}},
                               {"n2", 2, OP_NODE, NOP, {{8}}},
                               {"n3", 3, OP_NODE, NOP, {{4, 2}}},
                               {"a", 4, OP_NODE, RELU, {{4, 2}}}},
                              {{"in", "n1", "n2", "n3", "a", "out"}});
}

// n1 carries n3's id and output tensor.
zun_test_graph three_nops_merged() {
    zun_test_graph g = zun_test_kit_build(
        {{"in", 0, INPUT_NODE, NOP, {{1, 8}}}, kOut, {"n1", 3, OP_NODE, NOP, {{4, 2}}}, {"a", 4, OP_NODE, RELU, {{4, 2}}}},
        {{"in", "n1", "a", "out"}});
    g["n1"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->name() = "n3:0";
    return g;
}

// in [1, 8] -> n1 [2, 4] -> n2 [8] -> a -> n3 [2, 4] -> n4 [4, 2] -> b -> out:
// two chains met in one walk.
zun_test_graph two_chains() {
    return zun_test_kit_build({{"in", 0, INPUT_NODE, NOP, {{1, 8}}},
                               kOut,
                               {"n1", 1, OP_NODE, NOP, {{2, 4}}},
                               {"n2", 2, OP_NODE, NOP, {{8}}},
                               {"n3", 3, OP_NODE, NOP, {{2, 4}}},
                               {"n4", 4, OP_NODE, NOP, {{4, 2}}},
                               {"a", 5, OP_NODE, RELU, {{8}}},
                               {"b", 6, OP_NODE, RELU, {{4, 2}}}},
                              {{"in", "n1", "n2", "a", "n3", "n4", "b", "out"}});
}

zun_test_graph two_chains_merged() {
    zun_test_graph g = zun_test_kit_build({{"in", 0, INPUT_NODE, NOP, {{1, 8}}},
                                           kOut,
                                           {"n1", 2, OP_NODE, NOP, {{8}}},
                                           {"n3", 4, OP_NODE, NOP, {{4, 2}}},
                                           {"a", 5, OP_NODE, RELU, {{8}}},
                                           {"b", 6, OP_NODE, RELU, {{4, 2}}}},
                                          {{"in", "n1", "a", "n3", "b", "out"}});
    g["n1"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->name() = "n2:0";
    g["n3"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->name() = "n4:0";
    return g;
}

// in -> x, in -> y; x -> n:0, y -> n:1 (NOP [2, 2]) -> m (NOP [4]) -> a -> out:
// a NOP of two inputs starts no chain.
zun_test_graph two_input_nop_before_nop() {
    return zun_test_kit_build({kIn,
                               kOut,
                               {"n", 1, OP_NODE, NOP, {{2, 2}}, 2},
                               {"m", 2, OP_NODE, NOP, {{4}}},
                               {"x", 3, OP_NODE, RELU},
                               {"y", 4, OP_NODE, RELU},
                               {"a", 5, OP_NODE, RELU, {{4}}}},
                              {{"in", "x", "n", "m", "a", "out"}, {"in", "y"}}, {{"y", 0, "n", 1}});
}

// in [1, 4] -> s (SQUEEZE [4]) -> u (UNSQUEEZE [1, 4]) -> a -> out.
zun_test_graph squeeze_unsqueeze() {
    return zun_test_kit_build({kIn,
                               kOut,
                               {"s", 1, OP_NODE, SQUEEZE, {{4}}},
                               {"u", 2, OP_NODE, UNSQUEEZE, {{1, 4}}},
                               {"a", 3, OP_NODE, RELU}},
                              {{"in", "s", "u", "a", "out"}});
}

// in -> t (TRANSPOSE [1, 0]) -> a -> out.
zun_test_graph transpose(const zun_nn_tensor_shape& in, const zun_nn_tensor_shape& out) {
    zun_test_graph g = through(in, {"t", 1, OP_NODE, TRANSPOSE, {out}});
    zun_test_record<zun_nn_transpose_properties>(g, "t")->permute_order() = {1, 0};
    return g;
}

// in [1, 4] -> r (REDUCE of that kind, [1, 4]) -> a -> out.
zun_test_graph reduce(int32_t kind) {
    zun_test_graph g = through({1, 4}, {"r", 1, OP_NODE, REDUCE});
    zun_test_record<zun_nn_reduce_properties>(g, "r")->reduce_type() = kind;
    return g;
}

// in -> s (SLICE) -> a -> out; the record's begins and strides name axis 1.
zun_test_graph slice(const zun_nn_tensor_shape& in, const zun_nn_tensor_shape& out, int32_t begin, int32_t stride) {
    zun_test_graph g = through(in, {"s", 1, OP_NODE, SLICE, {out}});
    zun_nn_slice_vectors& vectors = zun_test_record<zun_nn_slice_properties>(g, "s")->slice_vectors();
    vectors.begins = {begin};
    vectors.ends = {begin + out.back() * stride};
    vectors.axes = {1};
    vectors.strides = {stride};
    return g;
}

zun_test_graph slice_nop(const zun_nn_tensor_shape& in, const zun_nn_tensor_shape& out) {
    return converted(in, "s", 1, SLICE, out);
}

// The slice's output is the first row of its input [2, 4]; `linked` also
// joins them as sub and super tensor.
void as_region_of_input(zun_test_graph& g, const std::string& slice, bool linked) {
    zun_nn_tensor* whole = g["in"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    zun_nn_tensor* part = g[slice]->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    part->storage().regions = {{0, 1}, {0, 4}};
    if (linked) {
        EXPECT_EQ(whole->add_sub_tensor(part), ZUN_NN_SUCCESS);
        EXPECT_EQ(part->add_super_tensor(whole), ZUN_NN_SUCCESS);
    }
}

zun_test_graph roi_slice(bool linked) {
    zun_test_graph g = slice({2, 4}, {1, 4}, 0, 1);
    zun_test_record<zun_nn_slice_properties>(g, "s")->slice_vectors().axes = {0};
    as_region_of_input(g, "s", linked);
    return g;
}

zun_test_graph roi_slice_nop() {
    zun_test_graph g = slice_nop({2, 4}, {1, 4});
    as_region_of_input(g, "s_nop", true);
    return g;
}

// in [1, 2] -> a, in -> b (RELU [1, 2]); a -> c:0, b -> c:1 (CONCAT [1, 4])
// -> out. With `regions`, a's and b's tensors are the two halves of c's.
// `twice` feeds c:1 from a instead of b.
zun_test_graph concat(zun_nn_op_type op, bool regions, bool twice) {
    zun_test_graph g = zun_test_kit_build({{"in", 0, INPUT_NODE, NOP, {{1, 2}}},
                                           kOut,
                                           {"a", 1, OP_NODE, RELU, {{1, 2}}},
                                           {"b", 2, OP_NODE, RELU, {{1, 2}}},
                                           {"c", 3, OP_NODE, op, {{1, 4}}, 2}},
                                          {{"in", "a", "c", "out"}, {"in", "b"}},
                                          {{twice ? "a" : "b", 0, "c", 1}});
    if (!regions) {
        return g;
    }
    zun_nn_tensor* whole = g["c"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    const char* halves[] = {"a", "b"};
    for (int i = 0; i < 2; ++i) {
        zun_nn_tensor* part = g[halves[i]]->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
        part->storage().regions = {{0, 1}, {static_cast<uint32_t>(2 * i), static_cast<uint32_t>(2 * i + 2)}};
        EXPECT_EQ(whole->add_sub_tensor(part), ZUN_NN_SUCCESS);
        EXPECT_EQ(part->add_super_tensor(whole), ZUN_NN_SUCCESS);
    }
    return g;
}

zun_test_graph concat_nop() {
    zun_test_graph g = concat(NOP, true, false);
    zun_nn_node* nop = g["c"];
    nop->name() = "c_nop";
    g.nodes["c_nop"] = nop;
    as_made_nop(g, "c_nop", CONCAT, "c:0");
    return g;
}

// in -> n (NOP of equal shapes) -> out: a single layer.
zun_test_graph single_layer() { return zun_test_kit_build({kIn, kOut, {"n", 1, OP_NODE}}, {{"in", "n", "out"}}); }

// ---------------------------------------------------------------------------
// The transform

struct transform_row {
    const char* name;
    std::function<zun_test_graph()> build;
    std::function<zun_test_graph()> expected;
    roi option;
    bool changed;
};
void PrintTo(const transform_row& row, std::ostream* os) { *os << row.name; }

class MergeMemopsTest : public ::testing::TestWithParam<transform_row> {};

TEST_P(MergeMemopsTest, RewritesTheGraph) {
    const transform_row& row = GetParam();
    zun_test_graph g = row.build();
    ASSERT_TRUE(g);
    const run_result result = run(*g.graph, row.option);
    EXPECT_EQ(result.status, ZUN_NN_SUCCESS) << result.log;
    EXPECT_EQ(result.changed, row.changed);
    EXPECT_EQ(zun_test_transform_difference(*g.graph, *row.expected().graph), "");
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

INSTANTIATE_TEST_SUITE_P(
    Rows, MergeMemopsTest,
    ::testing::Values(
        transform_row{"no_candidate_no_nop", [] { return relu_only({1, 4}, {1, 4}); },
                      [] { return relu_only({1, 4}, {1, 4}); }, roi::on, false},
        // Converting alone does not count as a change.
        transform_row{"reshape_to_nop_kept", [] { return reshape_graph({2, 4}); }, reshape_nop, roi::on, false},
        transform_row{"reshape_keeping_shape_goes", [] { return reshape_graph({1, 8}); },
                      [] { return relu_only({1, 8}, {1, 8}); }, roi::on, true},
        transform_row{"shared_shape_constant_survives", shared_shape_constant, shared_shape_constant_kept, roi::on,
                      false},
        transform_row{"three_nops_become_one", three_nops, three_nops_merged, roi::on, true},
        transform_row{"two_chains_in_one_walk", two_chains, two_chains_merged, roi::on, true},
        transform_row{"two_input_nop_starts_no_chain", two_input_nop_before_nop, two_input_nop_before_nop, roi::on,
                      false},
        // Both become NOPs, merge, and the merged one keeps shape and layout.
        transform_row{"squeeze_unsqueeze_merge_and_go", squeeze_unsqueeze,
                      [] { return relu_only({1, 4}, {1, 4}); }, roi::on, true},
        transform_row{"one_dimensional_transpose", [] { return transpose({1, 4}, {4, 1}); },
                      [] { return converted({1, 4}, "t", 1, TRANSPOSE, {4, 1}); }, roi::on,
                      false},
        transform_row{"moving_transpose_stays", [] { return transpose({2, 4}, {4, 2}); },
                      [] { return transpose({2, 4}, {4, 2}); }, roi::on, false},
        transform_row{"shape_keeping_reduce_goes", [] { return reduce(0); },
                      [] { return relu_only({1, 4}, {1, 4}); }, roi::on, true},
        transform_row{"order_sensitive_reduce_stays", [] { return reduce(5); }, [] { return reduce(5); }, roi::on,
                      false},
        // Kind 8 is the adaptor's mark for a host reduction it does not know:
        // nothing says it is the identity over unit axes.
        transform_row{"unknown_reduce_kind_stays", [] { return reduce(8); }, [] { return reduce(8); }, roi::on,
                      false},
        transform_row{"slice_keeping_the_tensor_goes", [] { return slice({1, 4}, {1, 4}, 0, 2); },
                      [] { return relu_only({1, 4}, {1, 4}); }, roi::off, true},
        transform_row{"strided_slice_stays", [] { return slice({1, 8}, {1, 4}, 0, 2); },
                      [] { return slice({1, 8}, {1, 4}, 0, 2); }, roi::off, false},
        transform_row{"leading_run_of_a_1d_tensor", [] { return slice({1, 8}, {1, 4}, 0, 1); },
                      [] { return slice_nop({1, 8}, {1, 4}); }, roi::off, false},
        transform_row{"1d_run_not_from_the_start_stays", [] { return slice({1, 8}, {1, 4}, 2, 1); },
                      [] { return slice({1, 8}, {1, 4}, 2, 1); }, roi::off, false},
        transform_row{"2d_cut_without_roi_stays", [] { return roi_slice(true); }, [] { return roi_slice(true); },
                      roi::off, false},
        transform_row{"region_of_its_input", [] { return roi_slice(true); }, roi_slice_nop, roi::on, false},
        transform_row{"regions_without_links_stay", [] { return roi_slice(false); }, [] { return roi_slice(false); },
                      roi::on, false},
        // Without regions on the output the 1-D rule decides, also with ROI.
        transform_row{"roi_without_regions_falls_back", [] { return slice({1, 8}, {1, 4}, 0, 1); },
                      [] { return slice_nop({1, 8}, {1, 4}); }, roi::on, false},
        transform_row{"concat_of_its_regions", [] { return concat(CONCAT, true, false); }, concat_nop, roi::on, false},
        transform_row{"concat_without_roi_stays", [] { return concat(CONCAT, true, false); },
                      [] { return concat(CONCAT, true, false); }, roi::off, false},
        transform_row{"concat_fed_twice_by_one_tensor_stays", [] { return concat(CONCAT, false, true); },
                      [] { return concat(CONCAT, false, true); }, roi::on, false},
        transform_row{"concat_without_regions_stays", [] { return concat(CONCAT, false, false); },
                      [] { return concat(CONCAT, false, false); }, roi::on, false},
        transform_row{"single_layer_keeps_its_nop", single_layer, single_layer, roi::on, false},
        // Without a compiler: graphs without SLICE and CONCAT need none.
        transform_row{"reshape_without_compiler", [] { return reshape_graph({2, 4}); }, reshape_nop,
                      roi::no_compiler, false}),
    zun_test_row_name());

// The candidates hold a slice: no compiler means no option, 5 before any
// edit, the reshape ahead of it included.
TEST(MergeMemopsNoCompilerTest, SliceNeedsTheOption) {
    zun_test_graph g = slice({1, 4}, {1, 4}, 0, 1);
    zun_test_add_op(g, "n", 5, RESHAPE, {{1, 4}});
    ASSERT_EQ(zun_test_connect(g, "a", 0, "n", 0), ZUN_NN_SUCCESS);
    const std::string before = zun_test_snapshot(*g.graph);
    const run_result result = run(*g.graph, roi::no_compiler);
    EXPECT_EQ(result.status, ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(result.changed);
    EXPECT_TRUE(zun_test::has_text(result.log, "ERROR: replace_with_nop : no compiler to read IXO_CONFIG_ENABLE_ROI from"))
        << result.log;
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

TEST(MergeMemopsNoCompilerTest, DirectTestsReadTheOptionAsOff) {
    zun_test_graph g = concat(CONCAT, true, false);
    zun_test_graph h = roi_slice(true);
    memops transform(factory());
    EXPECT_FALSE(transform.is_nop_concat(*g["c"]));
    EXPECT_FALSE(transform.is_nop_slice(*h["s"]));
}

// The graph refuses the NOP: the failure is logged and goes no further.
TEST(MergeMemopsFailureTest, RefusedNopIsLoggedNotReturned) {
    zun_test_refusing_graph* graph = nullptr;
    zun_test_graph g = zun_test_refusing_kit_graph(graph);
    zun_test_add_input(g, "in", 0);
    zun_test_add_output(g, "out", 9);
    zun_test_add_op(g, "r", 1, RESHAPE);
    zun_test_add_op(g, "a", 2, RELU);
    ASSERT_EQ(zun_test_link(g, {"in", "r", "a", "out"}), ZUN_NN_SUCCESS);
    graph->refuse = true;
    const std::string before = zun_test_snapshot(*g.graph);
    const run_result result = run(*g.graph, roi::on);
    EXPECT_EQ(result.status, ZUN_NN_SUCCESS);
    EXPECT_FALSE(result.changed);
    EXPECT_TRUE(zun_test::has_text(result.log, "ERROR: Failed to convert node into nop : r\n")) << result.log;
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

// A later chain member fed by a second operator cannot be bypassed: the
// bypass status comes back and the member is gone with all its edges.
TEST(MergeMemopsFailureTest, ChainMemberWithTwoProducers) {
    zun_test_graph g = zun_test_kit_build(
        {kIn, kOut, {"n1", 1, OP_NODE}, {"n2", 2, OP_NODE, NOP, {}, 2}, {"x", 3, OP_NODE, RELU}, {"a", 4, OP_NODE, RELU}},
        {{"in", "n1", "n2", "a", "out"}, {"in", "x"}}, {{"x", 0, "n2", 1}});
    const run_result result = run(*g.graph, roi::on);
    EXPECT_EQ(result.status, ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_EQ(zun_test_node_names(*g.graph), (names{"in", "out", "n1", "x", "a"}));
    EXPECT_EQ(zun_test_edges(*g.graph), (names{"in:0->n1:0", "in:0->x:0", "a:0->out:0"}));
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// ---------------------------------------------------------------------------
// remove_nop

TEST(RemoveNopTest, NopWithTwoOperatorProducers) {
    zun_test_graph g = zun_test_kit_build({kIn,
                                           kOut,
                                           {"n", 1, OP_NODE, NOP, {}, 2},
                                           {"x", 2, OP_NODE, RELU},
                                           {"y", 3, OP_NODE, RELU},
                                           {"a", 4, OP_NODE, RELU}},
                                          {{"in", "x", "n", "a", "out"}, {"in", "y"}}, {{"y", 0, "n", 1}});
    memops transform(factory());
    bool changed = false;
    EXPECT_EQ(transform.remove_nop(*g.graph, changed), ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_TRUE(changed);
    EXPECT_EQ(zun_test_node_names(*g.graph), (names{"in", "out", "x", "y", "a"}));
    EXPECT_EQ(zun_test_edges(*g.graph), (names{"in:0->x:0", "in:0->y:0", "a:0->out:0"}));
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

TEST(RemoveNopTest, NopWithoutInputTensor) {
    zun_test_graph g = zun_test_kit_build({kOut, {"n", 1, OP_NODE}}, {{"n", "out"}});
    memops transform(factory());
    bool changed = false;
    EXPECT_EQ(transform.remove_nop(*g.graph, changed), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(changed);
}

// in -> n1 -> n2 -> out, both of equal shapes: removing n1 makes n2 the
// single layer, which stays.
TEST(RemoveNopTest, RemovalThatLeavesASingleLayerStops) {
    zun_test_graph g = zun_test_kit_build({kIn, kOut, {"n1", 1, OP_NODE}, {"n2", 2, OP_NODE}},
                                          {{"in", "n1", "n2", "out"}});
    memops transform(factory());
    bool changed = false;
    EXPECT_EQ(transform.remove_nop(*g.graph, changed), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);
    EXPECT_EQ(zun_test_edges(*g.graph), (names{"in:0->n2:0", "n2:0->out:0"}));
}

struct layout_row {
    const char* name;
    zun_nn_data_layout layout;
    bool removed;
};
void PrintTo(const layout_row& row, std::ostream* os) { *os << row.name; }

class RemoveNopLayoutTest : public ::testing::TestWithParam<layout_row> {};

// in -> x -> n -> a -> out with n's output laid out as the row says.
TEST_P(RemoveNopLayoutTest, OrderAndChannelBlockDecide) {
    const layout_row& row = GetParam();
    zun_test_tensor_desc desc;
    desc.shape = {1, 8, 2, 2};
    zun_test_tensor_desc nop_desc = desc;
    nop_desc.layout = row.layout;
    zun_test_graph g = zun_test_kit_build({{"in", 0, INPUT_NODE, NOP, desc},
                                           kOut,
                                           {"x", 1, OP_NODE, RELU, desc},
                                           {"n", 2, OP_NODE, NOP, nop_desc},
                                           {"a", 3, OP_NODE, RELU, desc}},
                                          {{"in", "x", "n", "a", "out"}});
    g["n"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->storage().layout.element_bits = row.layout.element_bits;
    memops transform(factory());
    bool changed = false;
    EXPECT_EQ(transform.remove_nop(*g.graph, changed), ZUN_NN_SUCCESS);
    EXPECT_EQ(changed, row.removed);
    EXPECT_EQ(g.graph->get_node_by_name("n") == nullptr, row.removed);
}

zun_nn_data_layout layout_of(std::vector<int32_t> order, int32_t block, int32_t bits) {
    zun_nn_data_layout layout;
    layout.order = std::move(order);
    layout.channel_block = block;
    layout.element_bits = bits;
    return layout;
}

INSTANTIATE_TEST_SUITE_P(Rows, RemoveNopLayoutTest,
                         ::testing::Values(layout_row{"same", layout_of({0, 1, 2, 3}, 0, 32), true},
                                           // The bit width is not compared.
                                           layout_row{"other_bit_width", layout_of({0, 1, 2, 3}, 0, 8), true},
                                           layout_row{"other_order", layout_of({0, 2, 3, 1}, 0, 32), false},
                                           layout_row{"channel_blocked", layout_of({0, 1, 2, 3}, 8, 32), false}),
                         zun_test_row_name());

// ---------------------------------------------------------------------------
// is_nop and replace_node_with_nop

TEST(MergeMemopsIsNopTest, OtherOperatorsNever) {
    zun_test_graph g = relu_only({1, 4}, {1, 4});
    zun_test_add_op(g, "n", 5, NOP);
    memops transform(factory());
    EXPECT_FALSE(transform.is_nop(*g["a"]));
    EXPECT_FALSE(transform.is_nop(*g["n"]));
    EXPECT_FALSE(transform.is_nop(*g["in"]));
}

// The NOP names whom the RESHAPE named in a refusal: the host's node.
TEST(MergeMemopsReplaceTest, TheNopTakesTheHostsNameAndOperation) {
    zun_test_graph g = reshape_graph({2, 4});
    g["r"]->host_name() = "flatten_3";
    g["r"]->host_op() = "RESHAPE";
    memops transform(factory());
    ASSERT_EQ(transform.replace_node_with_nop(*g.graph, *g["r"]), ZUN_NN_SUCCESS);
    const zun_nn_node* nop = g.graph->get_node_by_name("r_nop");
    ASSERT_NE(nop, nullptr);
    EXPECT_EQ(nop->host_name(), "flatten_3");
    EXPECT_EQ(nop->host_op(), "RESHAPE");
}

TEST(MergeMemopsReplaceTest, NeedsTheOutputTensor) {
    zun_test_graph g = reshape_graph({2, 4});
    zun_test_add_op(g, "dangling", 7, SQUEEZE);
    g["dangling"]->get_port(ZUN_NN_PORT_OUTPUT, 0)->set_tensor(nullptr);
    const names nodes = zun_test_node_names(*g.graph);
    memops transform(factory());
    EXPECT_EQ(transform.replace_node_with_nop(*g.graph, *g["dangling"]), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(zun_test_node_names(*g.graph), nodes);
}

// ---------------------------------------------------------------------------
// Slices over whole axes: stepping backwards keeps the shape but reverses

struct whole_axis_row {
    const char* name;
    std::vector<int32_t> strides;  // on axes 0 and 1 of a [2, 4] tensor
    bool goes;
};
void PrintTo(const whole_axis_row& row, std::ostream* os) { *os << row.name; }

// in [2, 4] -> s (SLICE [2, 4] over both whole axes, `strides`) -> a -> out.
zun_test_graph whole_axes(const std::vector<int32_t>& strides) {
    zun_test_graph g = through({2, 4}, {"s", 1, OP_NODE, SLICE, {{2, 4}}});
    zun_nn_slice_vectors& vectors = zun_test_record<zun_nn_slice_properties>(g, "s")->slice_vectors();
    const int32_t dims[] = {2, 4};
    vectors.axes = {0, 1};
    vectors.strides = strides;
    for (int i = 0; i < 2; ++i) {
        vectors.begins.push_back(strides[i] > 0 ? 0 : dims[i] - 1);
        vectors.ends.push_back(strides[i] > 0 ? dims[i] : -(dims[i] + 1));
    }
    return g;
}

class MergeMemopsWholeAxisTest : public ::testing::TestWithParam<whole_axis_row> {};

TEST_P(MergeMemopsWholeAxisTest, OnlyAForwardCopyGoes) {
    const whole_axis_row& row = GetParam();
    zun_test_graph g = whole_axes(row.strides);
    ASSERT_TRUE(g);
    memops transform(factory());
    EXPECT_EQ(transform.is_nop_slice(*g["s"]), row.goes);
    const run_result result = run(*g.graph, roi::on);
    EXPECT_EQ(result.status, ZUN_NN_SUCCESS) << result.log;
    EXPECT_EQ(result.changed, row.goes);
    const zun_test_graph expected = row.goes ? relu_only({2, 4}, {2, 4}) : whole_axes(row.strides);
    EXPECT_EQ(zun_test_transform_difference(*g.graph, *expected.graph), "");
}

INSTANTIATE_TEST_SUITE_P(Rows, MergeMemopsWholeAxisTest,
                         ::testing::Values(whole_axis_row{"forward_copy_goes", {1, 1}, true},
                                           whole_axis_row{"reversed_rows_stay", {-1, 1}, false},
                                           whole_axis_row{"reversed_columns_stay", {1, -1}, false},
                                           whole_axis_row{"reversed_both_stay", {-1, -1}, false}),
                         zun_test_row_name());

// ---------------------------------------------------------------------------
// Crops: a NOP whose output is a part of its input, linked as its region

// The crop of a [1, 8, 5, 13] map that drops its first column.
const zun_nn_tensor_shape kMap = {1, 8, 5, 13};
const zun_nn_tensor_shape kCropped = {1, 8, 5, 12};
const zun_nn_data_roi kFromColumnOne = {{0, 1}, {0, 8}, {0, 5}, {1, 13}};

zun_test_tensor_desc shaped(const zun_nn_tensor_shape& shape, int32_t block = 0) {
    zun_test_tensor_desc desc;
    desc.shape = shape;
    desc.layout.order = {0, 3, 2, 1};
    desc.layout.channel_block = block;
    return desc;
}

zun_nn_tensor* output(zun_test_graph& g, const std::string& node) {
    return g[node]->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
}

// Node `part`'s output becomes the region `regions` of node `whole`'s.
void draw_view(zun_test_graph& g, const std::string& whole, const std::string& part,
               const zun_nn_data_roi& regions) {
    output(g, part)->storage().regions = regions;
    EXPECT_EQ(output(g, whole)->add_sub_tensor(output(g, part)), ZUN_NN_SUCCESS);
    EXPECT_EQ(output(g, part)->add_super_tensor(output(g, whole)), ZUN_NN_SUCCESS);
}

void draw_crop(zun_test_graph& g, const std::string& whole, const std::string& crop) {
    draw_view(g, whole, crop, kFromColumnOne);
}

// in (kMap) -> n (NOP to `before`) -> s (NOP, the crop of n's output) -> a
// -> out.
zun_test_graph nop_then_crop(const zun_test_tensor_desc& in, const zun_test_tensor_desc& before) {
    zun_test_graph g = zun_test_kit_build({{"in", 0, INPUT_NODE, NOP, in},
                                           kOut,
                                           {"n", 1, OP_NODE, NOP, before},
                                           {"s", 2, OP_NODE, NOP, shaped(kCropped)},
                                           {"a", 3, OP_NODE, RELU, shaped(kCropped)}},
                                          {{"in", "n", "s", "a", "out"}});
    draw_crop(g, "n", "s");
    return g;
}

struct chain_row {
    const char* name;
    zun_test_tensor_desc in;
    zun_test_tensor_desc before;
    bool merged;
};
void PrintTo(const chain_row& row, std::ostream* os) { *os << row.name; }

class MergeMemopsCropTest : public ::testing::TestWithParam<chain_row> {};

// Merged, the NOP reads the graph input and writes the crop, which stays
// the same region, now of the input (the tensor it was drawn on left with
// the merge); where the tensor before the crop is the input's bytes under
// another shape or storage layout, the regions would mean other elements of
// the input, and the two NOPs stay as they are.
TEST_P(MergeMemopsCropTest, TheCropStaysARegionOfWhatItViews) {
    const chain_row& row = GetParam();
    zun_test_graph g = nop_then_crop(row.in, row.before);
    ASSERT_TRUE(g);
    zun_nn_tensor* crop = output(g, "s");
    const run_result result = run(*g.graph, roi::on);
    EXPECT_EQ(result.status, ZUN_NN_SUCCESS) << result.log;
    EXPECT_EQ(result.changed, row.merged);
    const zun_nn_tensor* drawn_on = row.merged ? output(g, "in") : output(g, "n");
    EXPECT_EQ(zun_test_node_names(*g.graph),
              row.merged ? (names{"in", "out", "n", "a"}) : (names{"in", "out", "n", "s", "a"}));
    zun_nn_tensor_list supers;
    ASSERT_EQ(crop->get_super_tensors(supers), ZUN_NN_SUCCESS);
    EXPECT_EQ(supers, (zun_nn_tensor_list{const_cast<zun_nn_tensor*>(drawn_on)}));
    zun_nn_tensor_list subs;
    ASSERT_EQ(drawn_on->get_sub_tensors(subs), ZUN_NN_SUCCESS);
    EXPECT_EQ(subs, (zun_nn_tensor_list{crop}));
    EXPECT_EQ(crop->storage().regions, kFromColumnOne);
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

INSTANTIATE_TEST_SUITE_P(
    Rows, MergeMemopsCropTest,
    ::testing::Values(chain_row{"after_a_copy_of_the_same_layout", shaped(kMap), shaped(kMap), true},
                      // [1, 8, 65] read as [1, 8, 5, 13]: column 1 of the map
                      // is not element 1 of the input's rows.
                      chain_row{"after_another_shape", shaped({1, 8, 65}), shaped(kMap), false},
                      // The same shape in channel blocks of 8: the crop's byte
                      // ranges are those of blocked storage.
                      chain_row{"after_another_layout", shaped(kMap), shaped(kMap, 8), false}),
    zun_test_row_name());

// in -> s (the crop of in's output) -> n (NOP to [1, 8, 60]) -> a -> out: a
// NOP after a crop would make the merged NOP view all of the input; the
// chain ends at the crop.
TEST(MergeMemopsCropChainTest, NothingIsMergedPastACrop) {
    zun_test_graph g = zun_test_kit_build({{"in", 0, INPUT_NODE, NOP, shaped(kMap)},
                                           kOut,
                                           {"s", 1, OP_NODE, NOP, shaped(kCropped)},
                                           {"n", 2, OP_NODE, NOP, shaped({1, 8, 60})},
                                           {"a", 3, OP_NODE, RELU, shaped({1, 8, 60})}},
                                          {{"in", "s", "n", "a", "out"}});
    ASSERT_TRUE(g);
    draw_crop(g, "in", "s");
    const run_result result = run(*g.graph, roi::on);
    EXPECT_EQ(result.status, ZUN_NN_SUCCESS) << result.log;
    EXPECT_FALSE(result.changed);
    EXPECT_EQ(zun_test_edges(*g.graph), (names{"in:0->s:0", "s:0->n:0", "n:0->a:0", "a:0->out:0"}));
    EXPECT_EQ(output(g, "s")->storage().regions, kFromColumnOne);
}

// in (kMap, unblocked) -> t (TRANSPOSE of no move to kMap in blocks of 8,
// which hold all 8 channels: the same bytes) -> s (NOP) -> a -> out. It
// becomes a view of its input unless s's output is a crop of its output:
// the crop's bytes are laid out by the blocks of the tensor it lies in. A
// view of all of t's output lies where t's output lies, in any layout.
TEST(MergeMemopsCropTransposeTest, ARelayoutThatCarriesACropStays) {
    struct view_case {
        const char* name;
        zun_nn_tensor_shape viewed;  // s's output
        zun_nn_data_roi regions;     // s's output in t's; none: no view
        bool nop;
    };
    const view_case cases[] = {
        {"no_view", kCropped, {}, true},
        {"crop", kCropped, kFromColumnOne, false},
        {"whole_view", kMap, {{0, 1}, {0, 8}, {0, 5}, {0, 13}}, true},
    };
    for (const view_case& row : cases) {
        zun_test_graph g = zun_test_kit_build({{"in", 0, INPUT_NODE, NOP, shaped(kMap)},
                                               kOut,
                                               {"t", 1, OP_NODE, TRANSPOSE, shaped(kMap, 8)},
                                               {"s", 2, OP_NODE, NOP, shaped(row.viewed, 8)},
                                               {"a", 3, OP_NODE, RELU, shaped(row.viewed, 8)}},
                                              {{"in", "t", "s", "a", "out"}});
        ASSERT_TRUE(g);
        zun_test_record<zun_nn_transpose_properties>(g, "t")->permute_order() = {0, 1, 2, 3};
        if (!row.regions.empty()) {
            draw_view(g, "t", "s", row.regions);
        }
        memops transform(factory());
        EXPECT_EQ(transform.is_nop(*g["t"]), row.nop) << row.name;
    }
}

}  // namespace
