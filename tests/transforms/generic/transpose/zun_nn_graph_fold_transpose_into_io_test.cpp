// Transpose folding at graph inputs and outputs: transposes that vanish into
// the graph's tensors, those that stay as layout conversions, the NOP behind
// an input whose consumer reads a region, the split in front of an output,
// moves before folding, the graph_hw_swap switch, the missing compiler, and a
// failure of the input loop that the pass drops.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "ir/nodes/properties/zun_nn_slice_properties.h"
#include "ir/nodes/properties/zun_nn_transpose_properties.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/common/zun_test_small_stack.h"
#include "tests/transforms/generic/movement/zun_test_movement.h"
#include "tests/transforms/generic/roi/zun_test_roi.h"
#include "transforms/generic/transpose/zun_nn_graph_fold_transpose_into_io.h"

namespace {

using namespace zun_test_movement;
using namespace zun_test_roi;
using io_fold = zun_nn_graph_fold_transpose_into_io;

const std::vector<int32_t> kToChannelsLast = {0, 2, 3, 1};
const std::vector<int32_t> kToChannelsFirst = {0, 3, 1, 2};
const std::vector<int32_t> kIdentity = {0, 1, 2, 3};
const zun_nn_data_roi kWhole1448 = {{0, 1}, {0, 4}, {0, 4}, {0, 8}};

zun_test_graph swapped(zun_test_graph g) {
    if (g) {
        g.graph->graph_hw_swap() = 1;
    }
    return g;
}

zun_test_graph permuted(zun_test_graph g, const std::string& transpose, const std::vector<int32_t>& permutation) {
    if (g) {
        set_permutation(g, transpose, permutation);
    }
    return g;
}

// ---- behind a graph input --------------------------------------------------

// in [1, 8, 4, 4] -> t (to channels last, [1, 4, 4, 8]) -> c (CONV2D) -> out.
zun_test_graph input_transpose() {
    return swapped(permuted(line({input(shaped({1, 8, 4, 4})), op("t", 1, TRANSPOSE, shaped({1, 4, 4, 8})),
                                  op("c", 2, CONV2D, shaped({1, 4, 4, 8})), output(3)}),
                            "t", kToChannelsLast));
}

// The graph input carries the transpose's output tensor.
zun_test_graph input_transpose_folded() {
    zun_test_graph g =
        swapped(line({input(shaped({1, 4, 4, 8})), op("c", 2, CONV2D, shaped({1, 4, 4, 8})), output(3)}));
    rename_output(g, "in", "t:0");
    return g;
}

// in [1, 4, 4, c] (INT8) -> t (to channels first, [1, c, 4, 4], blocks of 8
// stored in order 0, 2, 3, 1) -> conv -> out.
zun_test_tensor_desc blocked(const zun_nn_tensor_shape& shape) {
    return laid_out(shape, ZUN_NN_INT8, 8, kToChannelsLast);
}

zun_test_graph input_transpose_to_blocks(int32_t channels) {
    return swapped(permuted(line({input(laid_out({1, 4, 4, channels}, ZUN_NN_INT8, 0)),
                                  op("t", 1, TRANSPOSE, blocked({1, channels, 4, 4})),
                                  op("c", 2, CONV2D, blocked({1, channels, 4, 4})), output(3)}),
                            "t", kToChannelsFirst));
}

// The transpose stays with the identity permutation; the graph input takes
// its output's shape and order, without blocks.
zun_test_graph input_transpose_to_blocks_kept(int32_t channels) {
    zun_test_graph g = input_transpose_to_blocks(channels);
    set_permutation(g, "t", kIdentity);
    zun_nn_tensor* in = out0(g, "in");
    in->shape() = {1, channels, 4, 4};
    in->storage().layout.order = kToChannelsLast;
    return g;
}

zun_test_graph input_transpose_to_blocks_folded(int32_t channels) {
    zun_test_graph g = swapped(
        line({input(blocked({1, channels, 4, 4})), op("c", 2, CONV2D, blocked({1, channels, 4, 4})), output(3)}));
    rename_output(g, "in", "t:0");
    return g;
}

// in -> t -> n (NOP whose output is the whole of its input, as a region) ->
// c -> out.
zun_test_graph input_transpose_into_region() {
    zun_test_graph g = swapped(permuted(line({input(shaped({1, 8, 4, 4})), op("t", 1, TRANSPOSE, shaped({1, 4, 4, 8})),
                                              op("n", 2, NOP, shaped({1, 4, 4, 8})),
                                              op("c", 3, CONV2D, shaped({1, 4, 4, 8})), output(4)}),
                                        "t", kToChannelsLast));
    as_region(g, "t", "n", kWhole1448);
    return g;
}

// The graph input takes the permuted shape, as where the transpose vanishes,
// and a NOP behind it (its name, its id, not in place) copies it element for
// element into the transpose's former output tensor, which n's output still
// lies in. (A NOP copying [1, 8, 4, 4] bytes into [1, 4, 4, 8] would hand c
// channel-first values as channel-last ones.)
zun_test_graph input_transpose_into_region_folded() {
    zun_test_graph g = swapped(zun_test_kit_build({input(shaped({1, 4, 4, 8})), op("n", 2, NOP, shaped({1, 4, 4, 8})),
                                                   op("c", 3, CONV2D, shaped({1, 4, 4, 8})),
                                                   op("innop_after", 0, NOP, shaped({1, 4, 4, 8})), output(4)},
                                                  {{"in", "innop_after", "n", "c", "out"}}));
    g["innop_after"]->compiler_generated() = true;
    set_inplace(g, "innop_after", false);
    rename_output(g, "innop_after", "t:0");
    as_region(g, "innop_after", "n", kWhole1448);
    return g;
}

// in -> r (RELU) -> t -> c -> out: t moves above r, then folds into in.
zun_test_graph transpose_below_relu() {
    return swapped(permuted(line({input(shaped({1, 8, 4, 4})), op("r", 1, RELU, shaped({1, 8, 4, 4})),
                                  op("t", 2, TRANSPOSE, shaped({1, 4, 4, 8})), op("c", 3, CONV2D, shaped({1, 4, 4, 8})),
                                  output(4)}),
                            "t", kToChannelsLast));
}

// r took the transpose's id on the way up.
zun_test_graph transpose_below_relu_folded() {
    zun_test_graph g = swapped(line({input(shaped({1, 4, 4, 8})), op("r", 2, RELU, shaped({1, 4, 4, 8})),
                                     op("c", 3, CONV2D, shaped({1, 4, 4, 8})), output(4)}));
    rename_output(g, "in", "t:0");
    return g;
}

// ---- in front of a graph output --------------------------------------------

// in -> c (CONV2D, `c`) -> t (to channels last, `t`) -> out.
zun_test_graph output_transpose(const zun_test_tensor_desc& c, const zun_test_tensor_desc& t) {
    return swapped(permuted(
        line({input(shaped({1, 3, 4, 4})), op("c", 1, CONV2D, c), op("t", 2, TRANSPOSE, t), output(3)}), "t",
        kToChannelsLast));
}

zun_test_graph output_transpose_plain() { return output_transpose(shaped({1, 8, 4, 4}), shaped({1, 4, 4, 8})); }

// The graph output reads the convolution's tensor.
zun_test_graph output_transpose_plain_folded() {
    return swapped(line({input(shaped({1, 3, 4, 4})), op("c", 1, CONV2D, shaped({1, 8, 4, 4})), output(3)}));
}

// The convolution writes blocks of 8 (order 0, 2, 3, 1); the transpose's
// output is plain INT8 [1, 4, 4, 16].
zun_test_graph output_transpose_from_blocks() {
    return output_transpose(blocked({1, 16, 4, 4}), laid_out({1, 4, 4, 16}, ZUN_NN_INT8, 0));
}

// Split into an identity transpose and "t_inserted" with the permutation;
// the latter folds into the output, which then reads t's output: t's input
// shape and order, without blocks.
zun_test_graph output_transpose_from_blocks_split_and_folded() {
    zun_test_graph g =
        output_transpose(blocked({1, 16, 4, 4}), laid_out({1, 16, 4, 4}, ZUN_NN_INT8, 0, kToChannelsLast));
    set_permutation(g, "t", kIdentity);
    return g;
}

// in -> c -> t -> r (RELU) -> out: t moves below r, then folds into out.
zun_test_graph transpose_above_relu() {
    return swapped(permuted(line({input(shaped({1, 3, 4, 4})), op("c", 1, CONV2D, shaped({1, 8, 4, 4})),
                                  op("t", 2, TRANSPOSE, shaped({1, 4, 4, 8})), op("r", 3, RELU, shaped({1, 4, 4, 8})),
                                  output(4)}),
                            "t", kToChannelsLast));
}

zun_test_graph transpose_above_relu_folded() {
    return swapped(line({input(shaped({1, 3, 4, 4})), op("c", 1, CONV2D, shaped({1, 8, 4, 4})),
                         op("r", 3, RELU, shaped({1, 8, 4, 4})), output(4)}));
}

// ---- the pass --------------------------------------------------------------

struct fold_row {
    const char* name;
    graph_builder before;
    graph_builder after;  // null: unchanged
    bool changed;
};
void PrintTo(const fold_row& row, std::ostream* os) { *os << row.name; }

class IoTransposeFoldTest : public ::testing::TestWithParam<fold_row> {};

TEST_P(IoTransposeFoldTest, FoldsTransposesIntoTheGraphTensors) {
    const fold_row& row = GetParam();
    auto compiler = roi_compiler(1);
    io_fold transform(*zun_nn_factory::get());
    transform.set_compiler_internal(compiler.get());
    expect_transformed(transform, row.before, row.after, ZUN_NN_SUCCESS, row.changed);
}

const fold_row kFoldRows[] = {
    {"without_hw_swap_nothing_moves",
     [] {
         zun_test_graph g = transpose_below_relu();
         g.graph->graph_hw_swap() = 0;
         return g;
     },
     nullptr, false},
    {"input_transpose_to_plain_layout", input_transpose, input_transpose_folded, true},
    {"input_transpose_to_blocks_of_16_channels", [] { return input_transpose_to_blocks(16); },
     [] { return input_transpose_to_blocks_kept(16); }, true},
    {"input_transpose_to_blocks_of_3_channels", [] { return input_transpose_to_blocks(3); },
     [] { return input_transpose_to_blocks_folded(3); }, true},
    {"input_transpose_into_a_region", input_transpose_into_region, input_transpose_into_region_folded, true},
    {"transpose_moved_up_to_the_input", transpose_below_relu, transpose_below_relu_folded, true},
    {"output_transpose_from_plain_layout", output_transpose_plain, output_transpose_plain_folded, true},
    {"output_transpose_from_blocks", output_transpose_from_blocks, output_transpose_from_blocks_split_and_folded, true},
    {"transpose_moved_down_to_the_output", transpose_above_relu, transpose_above_relu_folded, true},
};
INSTANTIATE_TEST_SUITE_P(Graphs, IoTransposeFoldTest, ::testing::ValuesIn(kFoldRows), zun_test_row_name());

TEST(IoTransposeFold, NameAndDescription) {
    io_fold transform(*zun_nn_factory::get());
    EXPECT_EQ(transform.name(), "io_transpose_fold");
    EXPECT_EQ(transform.info(), "fold adjacent transposes to io nodes");
}

// Only the slice rules of the transpose movement read the compiler.
TEST(IoTransposeFold, WithoutCompilerAGraphWithoutSliceIsFolded) {
    io_fold transform(*zun_nn_factory::get());
    expect_transformed(transform, input_transpose, input_transpose_folded, ZUN_NN_SUCCESS, true);
}

TEST(IoTransposeFold, WithoutCompilerAGraphWithSliceIsRefusedUntouched) {
    const graph_builder with_slice = [] {
        zun_test_graph g = swapped(permuted(line({input(shaped({1, 8, 4, 4})),
                                                  op("t", 1, TRANSPOSE, shaped({1, 4, 4, 8})),
                                                  op("s", 2, SLICE, shaped({1, 4, 4, 4})), output(3)}),
                                            "t", kToChannelsLast));
        zun_test_record<zun_nn_slice_properties>(g, "s")->slice_vectors() = {{0}, {4}, {3}, {1}};
        return g;
    };
    io_fold transform(*zun_nn_factory::get());
    zun_test_log_capture capture;
    expect_transformed(transform, with_slice, nullptr, ZUN_NN_ERR_INVALID, false);
    EXPECT_EQ(zun_test_lines_with(capture.take(), "ERROR: fail to move up transposes").size(), 1u);
}

// in1 -> t1 -> n (region of t1's output) -> r -> out1 and
// in2 -> t2 -> c2 -> t3 -> out2, in a graph that refuses new op nodes: the
// NOP for t1 cannot be made, which ends the input loop (t2 stays) without
// ending the pass (t3 still folds into out2). What the failed step left is
// sound: in1 writes t1's output tensor and t1 is gone.
TEST(IoTransposeFold, FailureOfTheInputLoopIsDropped) {
    zun_test_refusing_graph* refusing = nullptr;
    zun_test_graph g = zun_test_refusing_kit_graph(refusing);
    const zun_test_tensor_desc first = shaped({1, 8, 4, 4});
    const zun_test_tensor_desc last = shaped({1, 4, 4, 8});
    ASSERT_NE(zun_test_add_input(g, "in1", 0, first), nullptr);
    ASSERT_NE(zun_test_add_input(g, "in2", 1, first), nullptr);
    ASSERT_NE(zun_test_add_output(g, "out1", 2), nullptr);
    ASSERT_NE(zun_test_add_output(g, "out2", 3), nullptr);
    ASSERT_NE(zun_test_add_op(g, "t1", 4, TRANSPOSE, last), nullptr);
    ASSERT_NE(zun_test_add_op(g, "n", 5, NOP, last), nullptr);
    ASSERT_NE(zun_test_add_op(g, "r", 6, RELU, last), nullptr);
    ASSERT_NE(zun_test_add_op(g, "t2", 7, TRANSPOSE, last), nullptr);
    ASSERT_NE(zun_test_add_op(g, "c2", 8, CONV2D, first), nullptr);
    ASSERT_NE(zun_test_add_op(g, "t3", 9, TRANSPOSE, last), nullptr);
    ASSERT_EQ(zun_test_link(g, {"in1", "t1", "n", "r", "out1"}), ZUN_NN_SUCCESS);
    ASSERT_EQ(zun_test_link(g, {"in2", "t2", "c2", "t3", "out2"}), ZUN_NN_SUCCESS);
    for (const char* t : {"t1", "t2", "t3"}) {
        set_permutation(g, t, kToChannelsLast);
    }
    as_region(g, "t1", "n", kWhole1448);
    g.graph->graph_hw_swap() = 1;
    refusing->refused_type = OP_NODE;
    refusing->refuse = true;

    auto compiler = roi_compiler(1);
    io_fold transform(*zun_nn_factory::get());
    transform.set_compiler_internal(compiler.get());
    bool changed = false;
    EXPECT_EQ(zun_test_run_transform(transform, *g.graph, changed), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);
    std::vector<std::string> edges = zun_test_edges(*g.graph);
    std::sort(edges.begin(), edges.end());
    EXPECT_EQ(edges, (std::vector<std::string>{"c2:0->out2:0", "in1:0->n:0", "in2:0->t2:0", "n:0->r:0", "r:0->out1:0",
                                               "t2:0->c2:0"}));
    EXPECT_EQ(out0(g, "in1")->name(), "t1:0");
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// ---- the search for transposes in front of the outputs ----------------------

// out <- m (NOP of two inputs) with m:0 <- `first`, m:1 <- `second`, each
// either "t" (a TRANSPOSE under in) or "c" (a CONV2D under in).
zun_test_graph two_producer_nop(const char* first, const char* second) {
    return zun_test_kit_build({input(shaped({1, 4})), op("t", 1, TRANSPOSE, shaped({4, 1})),
                               op("c", 2, CONV2D, shaped({4, 1})), op("m", 3, NOP, shaped({4, 1}), 2), output(4)},
                              {{"in", "t"}, {"in", "c"}, {first, "m", "out"}}, {{second, 0, "m", 1}});
}

struct search_row {
    const char* name;
    graph_builder graph;
    std::vector<std::string> found;
};
void PrintTo(const search_row& row, std::ostream* os) { *os << row.name; }

class LastTransposeSearchTest : public ::testing::TestWithParam<search_row> {};

TEST_P(LastTransposeSearchTest, FindsTheTransposesFeedingAnOutput) {
    const search_row& row = GetParam();
    zun_test_graph g = row.graph();
    ASSERT_TRUE(g);
    io_fold transform(*zun_nn_factory::get());
    zun_nn_node_list found;
    EXPECT_EQ(transform.get_last_transpose_nodes(*g["out"], found), ZUN_NN_SUCCESS);
    EXPECT_EQ(zun_test_names(found), row.found);
}

const search_row kSearchRows[] = {
    // The convolution on m's first input ends the search at m: its second
    // input is not looked at.
    {"stops_at_the_first_producer_it_cannot_pass", [] { return two_producer_nop("c", "t"); }, {}},
    {"transpose_on_the_first_input", [] { return two_producer_nop("t", "c"); }, {"t"}},
    {"through_a_slice",
     [] {
         return line({input(shaped({1, 4})), op("t", 1, TRANSPOSE, shaped({4, 1})), op("s", 2, SLICE, shaped({2, 1})),
                      output(3)});
     },
     {"t"}},
    // r1 and r2 both read t: t is listed once.
    {"two_paths_to_one_transpose",
     [] {
         return zun_test_kit_build({input(shaped({1, 4})), op("t", 1, TRANSPOSE, shaped({4, 1})),
                                    op("r1", 2, RELU, shaped({4, 1})), op("r2", 3, RELU, shaped({4, 1})),
                                    op("m", 4, NOP, shaped({4, 1}), 2), output(5)},
                                   {{"in", "t", "r1", "m", "out"}, {"t", "r2"}}, {{"r2", 0, "m", 1}});
     },
     {"t"}},
    // r1 and r2 feed each other: the search ends.
    {"loop_of_passable_nodes",
     [] {
         return zun_test_kit_build({op("r1", 1, RELU, shaped({4})), op("r2", 2, RELU, shaped({4})), output(3)},
                                   {{"r1", "r2", "out"}}, {{"r2", 0, "r1", 0}});
     },
     {}},
};
INSTANTIATE_TEST_SUITE_P(Outputs, LastTransposeSearchTest, ::testing::ValuesIn(kSearchRows), zun_test_row_name());

// ---- which transposes are split ------------------------------------------

struct split_row {
    const char* name;
    zun_test_tensor_desc in;
    zun_test_tensor_desc out;
    bool split;
};
void PrintTo(const split_row& row, std::ostream* os) { *os << row.name; }

class CanSplitTransposeTest : public ::testing::TestWithParam<split_row> {};

TEST_P(CanSplitTransposeTest, LeavesBlocksForAnotherShapeOrOrder) {
    const split_row& row = GetParam();
    zun_test_graph g = line({input(row.in), op("t", 1, TRANSPOSE, row.out)});
    ASSERT_TRUE(g);
    io_fold transform(*zun_nn_factory::get());
    EXPECT_EQ(transform.can_split_transpose(*g["t"]), row.split);
}

const split_row kSplitRows[] = {
    {"blocks_to_plain_of_another_shape", blocked({1, 16, 4, 4}), laid_out({1, 4, 4, 16}, ZUN_NN_INT8, 0), true},
    {"blocks_to_plain_of_another_order", blocked({1, 16, 4, 4}), laid_out({1, 16, 4, 4}, ZUN_NN_INT8, 0), true},
    {"blocks_to_plain_of_same_shape_and_order", blocked({1, 16, 4, 4}),
     laid_out({1, 16, 4, 4}, ZUN_NN_INT8, 0, kToChannelsLast), false},
    {"blocks_of_16_bits_by_4", laid_out({1, 16, 4, 4}, ZUN_NN_INT16, 4), laid_out({1, 4, 4, 16}, ZUN_NN_INT16, 0),
     true},
    {"narrow_blocks_to_plain", laid_out({1, 16, 4, 4}, ZUN_NN_INT8, 4), laid_out({1, 4, 4, 16}, ZUN_NN_INT8, 0), false},
    {"blocks_to_blocks", blocked({1, 16, 4, 4}), blocked({1, 4, 4, 16}), false},
};
INSTANTIATE_TEST_SUITE_P(Layouts, CanSplitTransposeTest, ::testing::ValuesIn(kSplitRows), zun_test_row_name());

TEST(IoTransposeFold, TransformSubgraphRefusesANodeThatIsNoGraphInputOrOutput) {
    zun_test_graph g = input_transpose();
    ASSERT_TRUE(g);
    const std::string before = zun_test_snapshot(*g.graph);
    io_fold transform(*zun_nn_factory::get());
    EXPECT_EQ(transform.transform_subgraph(*g.graph, *g["c"], *g["t"]), ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

// The search climbs 3,000 ReLUs from the output to the transpose on a thread
// of 256 KiB: it keeps its own work list rather than recursing up the chain.
TEST(LastTransposeSearch, LongChainOnASmallStack) {
    constexpr int kRelus = 3000;
    std::vector<std::string> names;
    for (int i = 0; i < kRelus; ++i) {
        names.push_back("r" + std::to_string(i));
    }
    std::vector<zun_test_kit_node> nodes = {input(shaped({1, 4})), op("t", 1, TRANSPOSE, shaped({4, 1}))};
    for (int i = 0; i < kRelus; ++i) {
        nodes.push_back(op(names[i].c_str(), 2 + i, RELU, shaped({4, 1})));
    }
    nodes.push_back(output(2 + kRelus));
    zun_test_graph g = line(nodes);
    ASSERT_TRUE(g);
    io_fold transform(*zun_nn_factory::get());
    zun_nn_node_list found;
    int status = -1;
    ASSERT_TRUE(zun_test_run_on_stack(256 * 1024,
                                      [&] { status = transform.get_last_transpose_nodes(*g["out"], found); }));
    EXPECT_EQ(status, ZUN_NN_SUCCESS);
    EXPECT_EQ(zun_test_names(found), std::vector<std::string>{"t"});
}

}  // namespace
