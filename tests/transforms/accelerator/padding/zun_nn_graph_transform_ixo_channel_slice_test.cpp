// fold_channel_slice_pad, remove_channel_slice_pad and merge_slice_slice.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/zun_test_param_names.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_forward.h"
#include "tests/common/zun_test_graph_kit.h"
#include "tests/common/zun_test_helper_nodes.h"
#include "tests/transforms/accelerator/padding/zun_test_padding_kit.h"
#include "tests/transforms/accelerator/zun_test_accel_kit.h"
#include "transforms/accelerator/padding/zun_nn_graph_transform_ixo_fold_channel_slice_pad.h"
#include "transforms/accelerator/padding/zun_nn_graph_transform_ixo_merge_slice_slice.h"
#include "transforms/accelerator/padding/zun_nn_graph_transform_ixo_remove_channel_slice_pad.h"

namespace {

using namespace zun_test_padding;

// Builds small graphs by hand, runs one of three channel and slice transforms on them and compares
// what is left with expected edges, records, shapes and stored constants. The helpers each splice
// one node into a line of nodes, so a test first builds the line, then inserts the SLICE, QUANTIZE
// or PAD in data order, and runs the transform last. Where a transform has to leave a graph alone,
// a snapshot taken just before the run is compared with the graph afterwards. Other tests work out
// by hand which value a channel or row reads, so that a rewrite which looks tidy but alters the
// numbers still fails.
const zun_nn_tensor_shape kWide = {1, 16, 4, 4};

// Pairs a transform with the flag it reports through, so that a test can check the status returned
// by run and then read changed. Tests create a fresh one for a run, which means changed starts out
// false.
template <class T>
struct pass {
    T transform{*zun_nn_factory::get()};
    bool changed = false;
    int run(zun_test_graph& g) { return zun_test_accel::run(transform, g, changed); }
};

// Pads are {before, after} pairs in dimension order, so the count goes in the second half of pair
// 1: channels are appended behind the existing ones and their indices do not move. channel_end(2)
// behind 16 channels adds channels 16 and 17.
zun_nn_padding channel_end(int added) { return custom({{0, 0}, {0, added}, {0, 0}, {0, 0}}); }

// ---- fold_channel_slice_pad ----------------------------------------------------------------

// in -> a (16 channels) -> s SLICE(4) -> pad PAD(5) -> b -> out.
zun_test_graph slice_pad(int kept, int added, bool slice_generated = true, bool pad_generated = true) {
    zun_test_graph g = nop_line(kWide);
    // The order matters: pad is inserted on the edge from s to b, which exists once s has been
    // placed between a and b. A failed step gives back an empty graph, which the callers catch
    // with ASSERT_TRUE before they touch a node.
    if (!g || !slice_between(g, "a", "b", "s", 4, cut(kWide, 1, 0, kept), slice_generated) ||
        !pad_between(g, "s", "b", "pad", 5, channel_end(added), pad_generated)) {
        return zun_test_graph();
    }
    return g;
}

// One cut and one pad with the graph expected afterwards. The cut removes 16 - kept channels and
// the pad adds added channels, and the difference decides which of the two nodes survives. At most
// one of slice_end and pad_after is set in the rows below.
struct fold_row {
    std::string name;
    int kept;
    int added;
    std::vector<std::string> edges;
    int slice_end;    // -1: no SLICE left
    int pad_after;    // -1: no PAD left
};
void PrintTo(const fold_row& row, std::ostream* os) { *os << row.name; }

class FoldChannelSlicePadTest : public ::testing::TestWithParam<fold_row> {};

// The surviving node keeps its name and has its record rewritten, so the nodes are looked up by
// name after the run. With kept 10 and added 2 the SLICE must now end at 12; with kept 10 and
// added 8 the PAD must now add 2.
TEST_P(FoldChannelSlicePadTest, CancelsTheCutAgainstThePad) {
    const fold_row& row = GetParam();
    zun_test_graph g = slice_pad(row.kept, row.added);
    ASSERT_TRUE(g);
    pass<zun_nn_graph_transform_ixo_fold_channel_slice_pad> p;
    ASSERT_EQ(p.run(g), ZUN_NN_SUCCESS);
    EXPECT_TRUE(p.changed);
    EXPECT_EQ(sorted_edges(g), sorted(row.edges));
    const zun_nn_node* slice = find(g, "s");
    // The node has to be present exactly when the row gives a size for it. The assertion stops the
    // test on a mismatch, and the null check below skips the record when absence is what the row
    // expects.
    ASSERT_EQ(slice != nullptr, row.slice_end >= 0);
    if (slice != nullptr) {
        // The whole record is compared, so the begins, the strides and the other dimensions must
        // be as cut makes them and just the channel end may differ. The output shape is checked as
        // well because it has to follow the new end.
        EXPECT_EQ(*slice_of(slice), cut(kWide, 1, 0, row.slice_end));
        EXPECT_EQ(shape_of(slice, ZUN_NN_PORT_OUTPUT, 0), (zun_nn_tensor_shape{1, row.slice_end, 4, 4}));
    }
    const zun_nn_node* pad = find(g, "pad");
    ASSERT_EQ(pad != nullptr, row.pad_after >= 0);
    if (pad != nullptr) {
        EXPECT_EQ(*padding_of(pad), channel_end(row.pad_after));
    }
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// The rows cover the three outcomes of 16 - kept against added: 6 against 8 leaves a PAD of 2, 8
// against 8 removes both nodes and joins a to b, and 6 against 2 leaves a cut of 4, which is a
// SLICE ending at 12.
INSTANTIATE_TEST_SUITE_P(
    Rows, FoldChannelSlicePadTest,
    ::testing::Values(
        fold_row{"cut_6_pad_8_leaves_pad_2", 10, 8, {"in:0->a:0", "a:0->pad:0", "pad:0->b:0", "b:0->out:0"}, -1, 2},
        fold_row{"cut_8_pad_8_leaves_nothing", 8, 8, {"in:0->a:0", "a:0->b:0", "b:0->out:0"}, -1, -1},
        fold_row{"cut_6_pad_2_leaves_cut_4", 10, 2, {"in:0->a:0", "a:0->s:0", "s:0->b:0", "b:0->out:0"}, 12, -1}),
    zun_test_row_name());

// What `b` reads on channel `channel`, worked from the records back to
// `a`, whose channel k reads 100 + k: a PAD gives its fill on the channels
// it adds (constant mode), a SLICE shifts by its channel begin.
float b_reads(const zun_test_graph& g, int channel) {
    // The walk goes upwards from b and rewrites channel at each node from that node's output
    // numbering to its input numbering, so on reaching a it is an index into a's own 16 channels.
    const zun_nn_node* node = g["b"];
    for (;;) {
        const zun_nn_node_list parents = node->parents(0);
        // Without exactly one producer there is no single chain to follow. The result is then -1,
        // which no channel of a can give because those start at 100.
        if (parents.size() != 1) {
            return -1.0f;
        }
        node = parents[0];
        if (node == g["a"]) {
            return 100.0f + static_cast<float>(channel);
        }
        if (node->op_type() == PAD) {
            const zun_nn_padding* padding = padding_of(node);
            const int32_t before = padding->pads[1].first;
            // The channel count comes from the PAD's input tensor, not from a constant, so the
            // reader works both before and after the fold. With 10 channels read and none added in
            // front, channels 0 to 9 pass through and channel 10 gets the fill; after a fold to 16
            // channels, channel 10 would pass through.
            const int32_t read = node->get_tensor(ZUN_NN_PORT_INPUT, 0)->shape()[1];
            if (padding->mode != 0) {
                return -1.0f;
            }
            if (channel < before || channel >= before + read) {
                return padding->value;
            }
            channel -= before;
        } else if (node->op_type() == SLICE) {
            // Index 1 is the channel entry only because cut lists all dimensions in order. A
            // record with a single entry could not be read this way. The stride is left out, so
            // the walk suits records whose channel stride is 1.
            channel += slice_of(node)->begins[1];
        } else {
            return -1.0f;
        }
    }
}

// a (16 channels) -> s (channels 0 .. 10) -> pad (8 channels filled with 5)
// -> b: b's channel 10 reads the fill 5. Cancelled into a PAD of 2 behind
// all 16 channels, it would read a's channel 10 (110); channel 9 reads 109
// either way.
TEST(FoldChannelSlicePadNumbersTest, AFillOtherThanZeroStays) {
    zun_test_graph g = slice_pad(10, 8);
    ASSERT_TRUE(g);
    // The fill is changed on the finished graph because channel_end has no parameter for it. The
    // sizes stay those of the row that folds to a PAD of 2, so the fill is the one thing that sets
    // this case apart.
    padding_of(find(g, "pad"))->value = 5.0f;
    // Reading the value before the run as well shows that b_reads itself gives 5 here, so the same
    // check after the run compares like with like.
    EXPECT_EQ(b_reads(g, 10), 5.0f);
    pass<zun_nn_graph_transform_ixo_fold_channel_slice_pad> p;
    ASSERT_EQ(p.run(g), ZUN_NN_SUCCESS);
    EXPECT_EQ(b_reads(g, 10), 5.0f);
    EXPECT_EQ(b_reads(g, 9), 109.0f);
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// Says which of the two nodes counts as written by the user. The two rows each clear one flag, so
// either node alone must be enough to prevent the fold.
struct untouched_row {
    std::string name;
    bool slice_generated;
    bool pad_generated;
};
void PrintTo(const untouched_row& row, std::ostream* os) { *os << row.name; }

class FoldChannelSlicePadUserNodeTest : public ::testing::TestWithParam<untouched_row> {};

TEST_P(FoldChannelSlicePadUserNodeTest, IsNeverFolded) {
    // A cut to 10 and a pad of 8 do fold when both nodes are generated, so the flags are the only
    // reason for the graph to stay as it is.
    zun_test_graph g = slice_pad(10, 8, GetParam().slice_generated, GetParam().pad_generated);
    ASSERT_TRUE(g);
    zun_nn_graph_transform_ixo_fold_channel_slice_pad transform(*zun_nn_factory::get());
    EXPECT_TRUE(zun_test_accel::leaves_alone(transform, g));
}

INSTANTIATE_TEST_SUITE_P(Rows, FoldChannelSlicePadUserNodeTest,
                         ::testing::Values(untouched_row{"user_slice", false, true},
                                           untouched_row{"user_pad", true, false}),
                         zun_test_row_name());

// One way of damaging the SLICE record with the status expected for it. The spoil pointer takes
// lambdas without captures, so a row can edit nothing but the record it is handed.
struct bad_record_row {
    std::string name;
    bool generated;
    void (*spoil)(zun_nn_slice_vectors&);
    int status;
};
void PrintTo(const bad_record_row& row, std::ostream* os) { *os << row.name; }

class FoldChannelSlicePadRecordTest : public ::testing::TestWithParam<bad_record_row> {};

// Records are checked where they are read: a user SLICE is never read.
TEST_P(FoldChannelSlicePadRecordTest, IsRefusedWhereRead) {
    zun_test_graph g = slice_pad(10, 8, GetParam().generated, true);
    ASSERT_TRUE(g);
    // The damage is done in place on the node's own record after the graph is complete, and the
    // snapshot is taken after that. The later comparison therefore covers what the transform did
    // and not the damage itself.
    GetParam().spoil(*slice_of(find(g, "s")));
    const std::string before = zun_test_snapshot(*g.graph);
    pass<zun_nn_graph_transform_ixo_fold_channel_slice_pad> p;
    EXPECT_EQ(p.run(g), GetParam().status);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

// The first two rows leave strides or ends shorter than axes, and the third names axis 7 on a
// tensor of rank 4. The last row repeats the bad axis on a user SLICE and expects 0, which shows
// that the generated flag is looked at before the record.
INSTANTIATE_TEST_SUITE_P(
    Rows, FoldChannelSlicePadRecordTest,
    ::testing::Values(
        bad_record_row{"short_strides", true, [](zun_nn_slice_vectors& v) { v.strides.pop_back(); },
                       ZUN_NN_ERR_INVALID},
        bad_record_row{"short_ends", true, [](zun_nn_slice_vectors& v) { v.ends.resize(1); }, ZUN_NN_ERR_INVALID},
        bad_record_row{"axis_7", true, [](zun_nn_slice_vectors& v) { v.axes[3] = 7; }, ZUN_NN_ERR_INVALID},
        bad_record_row{"user_slice_axis_7", false, [](zun_nn_slice_vectors& v) { v.axes[3] = 7; }, 0}),
    zun_test_row_name());

// in -> a INT16 -> s SLICE -> q QUANTIZE (INT8) -> pad -> b -> out.
TEST(FoldChannelSlicePadSwapTest, TheQuantizeMovesInFrontOfTheSlice) {
    zun_test_graph g = nop_line(kWide);
    ASSERT_TRUE(g);
    // With INT16 in front and INT8 behind, the QUANTIZE really converts, so the data type of a
    // tensor after the run tells on which side of the QUANTIZE it lies.
    g["a"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->set_data_type(ZUN_NN_INT16);
    const zun_nn_quant quant = zun_test_accel::scaled(ZUN_NN_QUANT_TF8, 0.5f, 3);
    ASSERT_TRUE(slice_between(g, "a", "b", "s", 4, cut(kWide, 1, 0, 10), true));
    ASSERT_NE(zun_test_add_op(g, "q", 6, QUANTIZE, {{1, 10, 4, 4}, ZUN_NN_INT8, quant}), nullptr);
    // The direct edge from s to b has to go before s, q and b are linked, because q takes its
    // place as the producer of b's input 0. The PAD then goes between q and b, which puts q
    // between the SLICE and the PAD.
    ASSERT_EQ(g.graph->remove_edge(*g["s"], 0, *g["b"], 0), 0);
    ASSERT_EQ(zun_test_link(g, {"s", "q", "b"}), 0);
    ASSERT_TRUE(pad_between(g, "q", "b", "pad", 5, channel_end(2), true));
    pass<zun_nn_graph_transform_ixo_fold_channel_slice_pad> p;
    ASSERT_EQ(p.run(g), ZUN_NN_SUCCESS);
    // Swapped, then cut 6 against pad 2: the SLICE keeps 12 and the PAD goes.
    EXPECT_EQ(sorted_edges(g), sorted({"in:0->a:0", "a:0->q:0", "q:0->s:0", "s:0->b:0", "b:0->out:0"}));
    // The two nodes have traded ids as well as places: s was built with 4 and q with 6. The ids
    // therefore still rise along the chain from a to b.
    EXPECT_EQ(g["q"]->id(), 4);
    EXPECT_EQ(g["s"]->id(), 6);
    // Now that q runs before the cut it handles all 16 channels, so its output shape must have
    // grown from 10 channels to the full shape.
    EXPECT_EQ(shape_of(g["q"], ZUN_NN_PORT_OUTPUT, 0), kWide);
    const zun_nn_tensor* sliced = g["s"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    // The original cut kept 10 channels and the pad of 2 gives two of the six lost ones back, so
    // 10 + 2 = 12.
    EXPECT_EQ(sliced->shape(), (zun_nn_tensor_shape{1, 12, 4, 4}));
    // b still reads quantized data.
    EXPECT_EQ(sliced->get_data_type(), ZUN_NN_INT8);
    EXPECT_EQ(sliced->quantization(), quant);
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// ---- remove_channel_slice_pad --------------------------------------------------------------

// n (window_graph's node, `up`) -> middle -> d (`down`, FUSED_CONVOLUTION
// with weight dw [c_out, c_in / group, 1, 1]) -> out.
bool add_down(zun_test_graph& g, int c_in, int c_out, int group) {
    // The weight has c_in / group input channels for each output channel. For 16 channels in 16
    // groups that makes 16 values, one per channel; for 12 in, 8 out and one group it makes 96.
    const int weights = c_out * (c_in / group);
    // The edge from n to out is removed before n, d and out are linked, so that d becomes the sole
    // producer of out. The checks run from left to right and stop at the first failure, which is
    // reported as false.
    if (zun_test_add_op(g, "d", 20, FUSED_CONVOLUTION, {{1, c_out, 4, 4}, ZUN_NN_INT8}) == nullptr ||
        zun_test_add_constant<int8_t>(g, "dw", 21, {{c_out, c_in / group, 1, 1}, ZUN_NN_INT8},
                                      counting<int8_t>(weights, 100)) == nullptr ||
        g.graph->remove_edge(*g["n"], 0, *g["out"], 0) != 0 || zun_test_link(g, {"n", "d", "out"}) != 0 ||
        zun_test_connect(g, "dw", 0, "d", 1) != 0) {
        return false;
    }
    window_desc d;
    d.group = group;
    set_window(*g["d"], d);
    annotate(*g["d"]);
    return true;
}

// Starts from the standard window for a convolution and switches on the post-processing input. A
// group equal to both channel counts gives a depthwise convolution, where a channel is computed
// from itself alone; the default of 1 gives an ordinary one.
window_desc fused_conv(int c_in, int c_out, int group = 1) {
    window_desc d = window_of(FUSED_CONVOLUTION, c_in, c_out);
    d.group = group;
    d.pp = true;
    return d;
}

// n makes 12 channels, the PAD adds 4 and the depthwise d reads 16. The PAD can go if n makes the
// 4 channels itself: zero weights and a zero bias give 0 there, the same as the fill. Weight, bias
// and post-processing must all grow together, or n's inputs would disagree about its channel
// count.
TEST(RemoveChannelSlicePadTest, TheConvolutionInFrontProducesThePaddedChannels) {
    zun_test_graph g = window_graph(fused_conv(8, 12));
    ASSERT_TRUE(g);
    ASSERT_TRUE(add_down(g, 16, 16, 16));
    ASSERT_TRUE(pad_between(g, "n", "d", "pad", 22, channel_end(4), true));
    pass<zun_nn_graph_transform_ixo_remove_channel_slice_pad> p;
    ASSERT_EQ(p.run(g), ZUN_NN_SUCCESS);
    EXPECT_TRUE(p.changed);
    EXPECT_EQ(find(g, "pad"), nullptr);
    EXPECT_EQ(zun_test_names(g["d"]->parents(0)), (std::vector<std::string>{"n"}));
    // The convolution weight has its output channels in dimension 0, so growing n from 12 to 16
    // outputs pads that dimension. The 8 input channels in dimension 1 stay as they are.
    EXPECT_EQ(*padding_of(find(g, "n_weight_padding")), custom({{0, 4}, {0, 0}, {0, 0}, {0, 0}}));
    EXPECT_EQ(shape_of(g["n"], ZUN_NN_PORT_INPUT, 1), (zun_nn_tensor_shape{16, 8, 1, 1}));
    EXPECT_EQ(zun_test_accel::stored<int32_t>(g, "b"),
              (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0, 0, 0, 0}));
    // The constant holds two blocks with one value per channel. Each block gets its own four
    // zeros; eight zeros at the very end would make the second block start in the wrong place,
    // since channel 0 now finds its second value at index 16.
    EXPECT_EQ(zun_test_accel::stored<float>(g, "pp"),
              (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0, 0, 0, 0,
                                  13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 0, 0, 0, 0}));
    EXPECT_EQ(shape_of(g["n"], ZUN_NN_PORT_OUTPUT, 0), kWide);
    // Pointers are compared here, not shapes: d must read the very tensor that n writes.
    EXPECT_EQ(g["d"]->get_tensor(ZUN_NN_PORT_INPUT, 0), g["n"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0));
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// The mirror case, where n makes 16 channels and the SLICE passes on 12 of them to an ordinary
// convolution. Without the SLICE d sees all 16, and zero weights on channels 12 to 15 keep them
// out of its sums.
TEST(RemoveChannelSlicePadTest, TheConvolutionBehindReadsTheCutChannelsThroughZeroWeights) {
    zun_test_graph g = window_graph(fused_conv(16, 16, 16));
    ASSERT_TRUE(g);
    ASSERT_TRUE(add_down(g, 12, 8, 1));
    ASSERT_TRUE(slice_between(g, "n", "d", "s", 22, cut(kWide, 1, 0, 12), true));
    pass<zun_nn_graph_transform_ixo_remove_channel_slice_pad> p;
    ASSERT_EQ(p.run(g), ZUN_NN_SUCCESS);
    EXPECT_EQ(find(g, "s"), nullptr);
    EXPECT_EQ(zun_test_names(g["d"]->parents(0)), (std::vector<std::string>{"n"}));
    // This time the input channels grow, which is dimension 1 of the weight: {8, 12, 1, 1} becomes
    // {8, 16, 1, 1}. The output count of d is unchanged, so its bias needs no extra entries.
    EXPECT_EQ(*padding_of(find(g, "d_weight_padding")), custom({{0, 0}, {0, 4}, {0, 0}, {0, 0}}));
    EXPECT_EQ(shape_of(g["d"], ZUN_NN_PORT_INPUT, 1), (zun_nn_tensor_shape{8, 16, 1, 1}));
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

TEST(RemoveChannelSlicePadTest, APadBetweenTwoOrdinaryConvolutionsStays) {
    zun_test_graph g = window_graph(fused_conv(8, 12));
    ASSERT_TRUE(g);
    // One group makes d an ordinary convolution, and n is ordinary too. The channel counts around
    // the PAD are those of the test where it is removed, so the grouping of d is what keeps it
    // here.
    ASSERT_TRUE(add_down(g, 16, 8, 1));
    ASSERT_TRUE(pad_between(g, "n", "d", "pad", 22, channel_end(4), true));
    const std::string before = zun_test_snapshot(*g.graph);
    pass<zun_nn_graph_transform_ixo_remove_channel_slice_pad> p;
    ASSERT_EQ(p.run(g), ZUN_NN_SUCCESS);
    // The flag is expected to be true although the graph equals its snapshot, so for this
    // transform changed does not prove that an edit took place.
    EXPECT_TRUE(p.changed);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

// What `d` reads on its input channel `channel`, worked from the records:
// the PAD's fill (constant mode) on the channels it adds, a channel that `n`
// grew through zero weights and a zero bias as 0, and otherwise `n`'s own
// channel k as 100 + k (through a SLICE: begin + channel x stride). -1 for a
// reading the records do not give.
float read_on(const zun_test_graph& g, int channel, int n_channels) {
    const std::vector<zun_nn_node*> parents = g["d"]->parents(0);
    if (parents.size() != 1) {
        return -1.0f;
    }
    const zun_nn_node* parent = parents[0];
    if (parent->op_type() == PAD) {
        const zun_nn_padding* padding = padding_of(parent);
        if (padding->mode != 0) {
            return -1.0f;
        }
        // Comparing with n_channels is enough because the PADs in these tests add channels at the
        // end only. With n making 12 channels, channel 11 reads 111 and channel 12 reads the fill.
        return channel >= n_channels ? padding->value : 100.0f + static_cast<float>(channel);
    }
    if (parent->op_type() == SLICE) {
        const zun_nn_slice_vectors* v = slice_of(parent);
        // For begin 0 and stride 2, channel 6 of d is channel 12 of n and reads 112. Had the SLICE
        // been dropped without regard to the stride, it would read 106.
        return 100.0f + static_cast<float>(v->begins[1] + channel * v->strides[1]);
    }
    return channel >= n_channels ? 0.0f : 100.0f + static_cast<float>(channel);
}

// A row uses one half of the settings: fill and mode belong to the PAD graph, stride to the SLICE
// graph. The unused ones hold neutral values.
struct keep_numbers_row {
    std::string name;
    bool pad;           // PAD in front of a depthwise `d`, else SLICE behind a depthwise `n`
    float fill;
    int32_t mode;
    int32_t stride;
    int channel;        // the channel of `d` that is read
    float reads;        // what it reads before and after
};
void PrintTo(const keep_numbers_row& row, std::ostream* os) { *os << row.name; }

class RemoveChannelSlicePadNumbersTest : public ::testing::TestWithParam<keep_numbers_row> {};

// A PAD whose fill is not the real zero, or a SLICE that steps over
// channels, cannot be taken over by zero weights: the nodes stay and `d`
// reads what it read before.
TEST_P(RemoveChannelSlicePadNumbersTest, StaysWhereTheWeightsCannotStandIn) {
    const keep_numbers_row& row = GetParam();
    zun_test_graph g = row.pad ? window_graph(fused_conv(8, 12)) : window_graph(fused_conv(16, 16, 16));
    ASSERT_TRUE(g);
    if (row.pad) {
        ASSERT_TRUE(add_down(g, 16, 16, 16));
        zun_nn_padding padding = channel_end(4);
        padding.value = row.fill;
        padding.mode = row.mode;
        ASSERT_TRUE(pad_between(g, "n", "d", "pad", 22, padding, true));
    } else {
        ASSERT_TRUE(add_down(g, 8, 8, 1));
        // Starts from a record that takes all 16 channels and then narrows it. An end of 15 with
        // stride 2 picks channels 0, 2, up to 14, which is 8 channels and matches the 8 that d is
        // built to read.
        zun_nn_slice_vectors every_other = cut(kWide, 1, 0, 16);
        every_other.ends[1] = 15;
        every_other.strides[1] = row.stride;
        ASSERT_TRUE(slice_between(g, "n", "d", "s", 22, every_other, true));
        // The output shape is written by hand so that it agrees with the strided record, which
        // gives 8 channels.
        g["s"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->shape() = {1, 8, 4, 4};
    }
    // This is the number of channels n makes before the run. It stays fixed for both readings, so
    // if the PAD were removed and n grown, channel 12 would read 0 and no longer the fill.
    const int n_channels = row.pad ? 12 : 16;
    EXPECT_EQ(read_on(g, row.channel, n_channels), row.reads);
    const std::string before = zun_test_snapshot(*g.graph);
    pass<zun_nn_graph_transform_ixo_remove_channel_slice_pad> p;
    ASSERT_EQ(p.run(g), ZUN_NN_SUCCESS);
    EXPECT_EQ(read_on(g, row.channel, n_channels), row.reads);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

// Depthwise weight 13 on channel 12 times the fill 5 gives 65 before; with
// the PAD gone it would read 0.
INSTANTIATE_TEST_SUITE_P(
    Rows, RemoveChannelSlicePadNumbersTest,
    ::testing::Values(keep_numbers_row{"pad_fill_5", true, 5.0f, 0, 1, 12, 5.0f},
                      keep_numbers_row{"pad_edge_mode", true, 0.0f, 1, 1, 12, -1.0f},
                      keep_numbers_row{"slice_stride_2_channel_1_is_channel_2", false, 0.0f, 0, 2, 1, 102.0f},
                      keep_numbers_row{"slice_stride_2_channel_6_is_channel_12", false, 0.0f, 0, 2, 6, 112.0f}),
    zun_test_row_name());

TEST(RemoveChannelSlicePadNumbersTest, TheFillFiveTimesWeightThirteenStays) {
    zun_test_graph g = window_graph(fused_conv(8, 12));
    ASSERT_TRUE(g);
    ASSERT_TRUE(add_down(g, 16, 16, 16));
    // The second argument of custom is the fill, so the added channels carry 5 where channel_end
    // would leave the default.
    ASSERT_TRUE(pad_between(g, "n", "d", "pad", 22, custom({{0, 0}, {0, 4}, {0, 0}, {0, 0}}, 5.0f), true));
    pass<zun_nn_graph_transform_ixo_remove_channel_slice_pad> p;
    ASSERT_EQ(p.run(g), ZUN_NN_SUCCESS);
    // The weight counts up from 1, so index 12 holds 13 and the product is 5 x 13 = 65. Index 12
    // is also the first channel the PAD adds.
    EXPECT_EQ(read_on(g, 12, 12) * static_cast<float>(zun_test_accel::stored<int8_t>(g, "dw")[12]), 65.0f);
}

// n and a second convolution n2 (8 to 12 channels, also fed by p) read one
// bias and one post-processing constant. n grows to 16 output channels on a
// private copy; n2 still reads its 12 biases 1..12 and its scales and
// shifts in two blocks of 12 (channel 0: 1 and 13). Grown in place, n2's
// second block would start at 16 and its channel 0 read the shift 0.
TEST(RemoveChannelSlicePadNumbersTest, ASharedBiasAndPostProcessingStayForTheOtherReader) {
    const window_desc d = fused_conv(8, 12);
    zun_test_graph g = window_graph(d);
    ASSERT_TRUE(g);
    ASSERT_NE(zun_test_add_op(g, "n2", 30, FUSED_CONVOLUTION, {{1, 12, d.extent, d.extent}, ZUN_NN_INT8}), nullptr);
    // The second weight has 12 x 8 = 96 values and belongs to n2 alone, so the bias and the
    // post-processing constant are the only constants with two readers.
    ASSERT_NE(zun_test_add_constant<int8_t>(g, "w2", 31, {weight_shape(d), ZUN_NN_INT8}, counting<int8_t>(96)),
              nullptr);
    ASSERT_NE(zun_test_add_output(g, "out2", 32), nullptr);
    // The input ports of a convolution are 0 for data, 1 for the weight, 2 for the bias and 3 for
    // post-processing. Linking b and pp to n2 here is what makes them shared.
    for (const zun_test_edge_desc& edge : std::vector<zun_test_edge_desc>{
             {"p", 0, "n2", 0}, {"w2", 0, "n2", 1}, {"b", 0, "n2", 2}, {"pp", 0, "n2", 3}, {"n2", 0, "out2", 0}}) {
        ASSERT_EQ(zun_test_connect(g, edge.from, edge.output_index, edge.to, edge.input_index), ZUN_NN_SUCCESS);
    }
    set_window(*g["n2"], d);
    annotate(*g["n2"]);
    ASSERT_TRUE(add_down(g, 16, 16, 16));
    ASSERT_TRUE(pad_between(g, "n", "d", "pad", 22, channel_end(4), true));
    pass<zun_nn_graph_transform_ixo_remove_channel_slice_pad> p;
    ASSERT_EQ(p.run(g), ZUN_NN_SUCCESS);
    EXPECT_EQ(find(g, "pad"), nullptr);
    // The constants are reached through n2's input ports and not by name, so the check holds for
    // whatever tensor n2 really reads after the run, even if a copy has been made.
    const zun_nn_tensor* bias = g["n2"]->get_tensor(ZUN_NN_PORT_INPUT, 2);
    const zun_nn_tensor* post = g["n2"]->get_tensor(ZUN_NN_PORT_INPUT, 3);
    ASSERT_NE(bias, nullptr);
    ASSERT_NE(post, nullptr);
    EXPECT_EQ(zun_test::read_raw<int32_t>(*bias), counting<int32_t>(12));
    const std::vector<float> pp = zun_test::read_raw<float>(*post);
    // Two blocks of 12 values make 24, and a size of 32 would mean that n2 had been given the
    // grown constant. The assertion also guards the indexing below.
    ASSERT_EQ(pp.size(), 24u);
    EXPECT_EQ(pp[0], 1.0f);
    EXPECT_EQ(pp[12], 13.0f);
    EXPECT_EQ(zun_test::read_raw<int32_t>(*g["n"]->get_tensor(ZUN_NN_PORT_INPUT, 2)),
              (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0, 0, 0, 0}));
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// A pool cannot grow channels through weights: the match is left alone
// with 0 and nothing is edited.
TEST(RemoveChannelSlicePadTest, APoolInFrontLeavesThePadAlone) {
    window_desc pool = window_of(MAXPOOL, 12, 12);
    zun_test_graph g = window_graph(pool);
    ASSERT_TRUE(g);
    ASSERT_TRUE(add_down(g, 16, 16, 16));
    ASSERT_TRUE(pad_between(g, "n", "d", "pad", 22, channel_end(4), true));
    // The PAD adds channel 12 with a fill of 0, the value zero weights could reproduce. The fill
    // is therefore no obstacle here, and the kind of node in front is what decides.
    EXPECT_EQ(read_on(g, 12, 12), 0.0f);
    const std::string before = zun_test_snapshot(*g.graph);
    pass<zun_nn_graph_transform_ixo_remove_channel_slice_pad> p;
    ASSERT_EQ(p.run(g), ZUN_NN_SUCCESS);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
    EXPECT_EQ(shape_of(g["n"], ZUN_NN_PORT_OUTPUT, 0), (zun_nn_tensor_shape{1, 12, 4, 4}));
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// ---- merge_slice_slice ---------------------------------------------------------------------

zun_nn_slice_vectors entry(int axis, int begin, int end, int stride = 1) {
    // Builds a record with a single entry. Dimensions it does not list are taken whole, and end is
    // exclusive, so entry(2, 1, 7) keeps the 6 rows 1 to 6.
    zun_nn_slice_vectors v;
    v.axes = {axis};
    v.begins = {begin};
    v.ends = {end};
    v.strides = {stride};
    return v;
}

// in -> a {1, 8, 8, 8} -> s1 -> s2 -> b -> out.
zun_test_graph stacked(const zun_nn_slice_vectors& first, const zun_nn_slice_vectors& second) {
    zun_test_graph g = nop_line({1, 8, 8, 8});
    // The second SLICE is put between s1 and b, so its begin and end count rows of s1's output and
    // not of a's.
    if (!g || !slice_between(g, "a", "b", "s1", 4, first) || !slice_between(g, "s1", "b", "s2", 5, second)) {
        return zun_test_graph();
    }
    return g;
}

// The first cut keeps rows 1 to 6 and the second keeps rows 1 to 3 of those. Counted on a, both
// ends shift by the first begin: 1 + 1 = 2 and 1 + 4 = 5, which leaves 3 rows. The merged record
// stays on s1, and s2 disappears.
TEST(MergeSliceSliceTest, StackedSlicesBecomeOneWhoseBeginsAddUp) {
    zun_test_graph g = stacked(entry(2, 1, 7), entry(2, 1, 4));
    ASSERT_TRUE(g);
    pass<zun_nn_graph_transform_ixo_merge_slice_slice> p;
    ASSERT_EQ(p.run(g), ZUN_NN_SUCCESS);
    EXPECT_TRUE(p.changed);
    EXPECT_EQ(sorted_edges(g), sorted({"in:0->a:0", "a:0->s1:0", "s1:0->b:0", "b:0->out:0"}));
    // Dimensions 0, 1 and 3 are taken whole and left out.
    EXPECT_EQ(*slice_of(find(g, "s1")), entry(2, 2, 5));
    EXPECT_EQ(shape_of(g["s1"], ZUN_NN_PORT_OUTPUT, 0), (zun_nn_tensor_shape{1, 8, 3, 8}));
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

TEST(MergeSliceSliceTest, AStrideOtherThanOneIsNotMerged) {
    // The first cut keeps rows 0, 2, 4 and 6, and the second picks rows 2 and 4 from them. Adding
    // the begins as for stride 1 would give 0 + 1 = 1, a row the first cut does not even keep.
    zun_test_graph g = stacked(entry(2, 0, 8, 2), entry(2, 1, 3));
    ASSERT_TRUE(g);
    const std::string before = zun_test_snapshot(*g.graph);
    zun_nn_graph_transform_ixo_merge_slice_slice transform(*zun_nn_factory::get());
    // Starting from -1 makes the status check fail if the lambda that runs the transform is not
    // called. The run sits inside log_at because the message is part of what is tested: declining
    // to merge is reported in the log and not as an error.
    int status = -1;
    bool changed = false;
    const std::string log = zun_test::log_at(zun_nn_logging::LEVEL_INFO, [&] {
        status = zun_test_run_transform(transform, *g.graph, changed);
    });
    EXPECT_EQ(status, ZUN_NN_SUCCESS);
    EXPECT_TRUE(zun_test::has_text(log, "unsupported stride is not 1 when merge slice. \n"));
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

// Entries are merged position by position: a record listing axes out of
// order would pair unrelated dimensions, so it is left unmerged.
TEST(MergeSliceSliceTest, AxesOutOfOrderAreNotMerged) {
    zun_test_graph g = stacked(entry(2, 1, 7), entry(2, 1, 4));
    ASSERT_TRUE(g);
    zun_nn_slice_vectors unordered = entry(2, 1, 7);
    // The added entry takes axis 1 whole, from 0 to 8, so the record still selects the same region
    // as before. What differs is that axis 2 is listed ahead of axis 1, which isolates the order
    // as the reason for not merging.
    unordered.axes.push_back(1);
    unordered.begins.push_back(0);
    unordered.ends.push_back(8);
    unordered.strides.push_back(1);
    *slice_of(g["s1"]) = unordered;
    const std::string before = zun_test_snapshot(*g.graph);
    pass<zun_nn_graph_transform_ixo_merge_slice_slice> p;
    EXPECT_EQ(p.run(g), ZUN_NN_SUCCESS);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

// Holds the record that replaces the one on s1. The second SLICE stays valid in these rows, so the
// refusal comes from the first.
struct merge_refusal_row {
    std::string name;
    zun_nn_slice_vectors first;
};
void PrintTo(const merge_refusal_row& row, std::ostream* os) { *os << row.name; }

class MergeSliceSliceRecordTest : public ::testing::TestWithParam<merge_refusal_row> {};

// A malformed record is an error with a status, unlike a stride or an axis order that is merely
// unsupported, where the run succeeds. In both cases the graph has to match its snapshot.
TEST_P(MergeSliceSliceRecordTest, GivesFiveAndChangesNothing) {
    zun_test_graph g = stacked(entry(2, 1, 7), entry(2, 1, 4));
    ASSERT_TRUE(g);
    *slice_of(g["s1"]) = GetParam().first;
    const std::string before = zun_test_snapshot(*g.graph);
    pass<zun_nn_graph_transform_ixo_merge_slice_slice> p;
    EXPECT_EQ(p.run(g), ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

// Leaves one axis, begin and end but no stride, so the lists no longer have equal lengths.
zun_nn_slice_vectors without_strides() {
    zun_nn_slice_vectors v = entry(2, 1, 7);
    v.strides.clear();
    return v;
}

INSTANTIATE_TEST_SUITE_P(Rows, MergeSliceSliceRecordTest,
                         ::testing::Values(merge_refusal_row{"short_strides", without_strides()},
                                           merge_refusal_row{"axis_7", entry(7, 1, 7)}),
                         zun_test_row_name());

// in -> a {1, 8, 4, 4} -> s [axis 1: 0..4) -> t1 [axis 2: 0..2) -> o1,
//                                          -> t2 [axis 3: 1..3) -> o2,
// and, with `other`, s -> q NOP -> o3.
zun_test_graph shared_slice(bool other) {
    const zun_nn_tensor_shape shape = {1, 8, 4, 4};
    // The declared output shapes already match the records filled in below: s keeps 4 of 8
    // channels, t1 keeps 2 rows of that and t2 keeps 2 columns.
    std::vector<zun_test_kit_node> nodes = {{"in", 0, INPUT_NODE, NOP, {shape, ZUN_NN_INT8}},
                                            {"a", 1, OP_NODE, NOP, {shape, ZUN_NN_INT8}},
                                            {"s", 2, OP_NODE, SLICE, {{1, 4, 4, 4}, ZUN_NN_INT8}},
                                            {"t1", 3, OP_NODE, SLICE, {{1, 4, 2, 4}, ZUN_NN_INT8}},
                                            {"t2", 4, OP_NODE, SLICE, {{1, 4, 4, 2}, ZUN_NN_INT8}},
                                            {"o1", 5, OUTPUT_NODE},
                                            {"o2", 6, OUTPUT_NODE}};
    std::vector<std::vector<std::string>> paths = {{"in", "a", "s", "t1", "o1"}, {"s", "t2", "o2"}};
    if (other) {
        nodes.push_back({"q", 7, OP_NODE, NOP, {{1, 4, 4, 4}, ZUN_NN_INT8}});
        nodes.push_back({"o3", 8, OUTPUT_NODE});
        paths.push_back({"s", "q", "o3"});
    }
    zun_test_graph g = zun_test_kit_build(nodes, paths);
    if (g) {
        *slice_of(g["s"]) = entry(1, 0, 4);
        *slice_of(g["t1"]) = entry(2, 0, 2);
        *slice_of(g["t2"]) = entry(3, 1, 3);
        // Of the three SLICE nodes only s is marked as generated here. The nodes that replace it
        // are expected to carry the mark as well.
        g["s"]->compiler_generated() = true;
    }
    return g;
}

// Lists two axes with stride 1. The callers pass the lower axis first, the order in which merged
// records are compared.
zun_nn_slice_vectors two_entries(int axis1, int begin1, int end1, int axis2, int begin2, int end2) {
    zun_nn_slice_vectors v;
    v.axes = {axis1, axis2};
    v.begins = {begin1, begin2};
    v.ends = {end1, end2};
    v.strides = {1, 1};
    return v;
}

// Since s has two consumers it cannot be merged into one without disturbing the other. It is first
// copied for each SLICE consumer, and each copy then absorbs its consumer, so s, t1 and t2 are all
// gone at the end and a feeds both copies directly.
TEST(MergeSliceSliceTest, ASharedSliceIsDistributedToItsSliceConsumersAndMerged) {
    zun_test_graph g = shared_slice(false);
    ASSERT_TRUE(g);
    pass<zun_nn_graph_transform_ixo_merge_slice_slice> p;
    ASSERT_EQ(p.run(g), ZUN_NN_SUCCESS);
    EXPECT_TRUE(p.changed);
    EXPECT_EQ(sorted(zun_test_node_names(*g.graph)),
              sorted({"in", "a", "o1", "o2", "s_distributed_to_t1", "s_distributed_to_t2"}));
    EXPECT_EQ(sorted_edges(g), sorted({"in:0->a:0", "a:0->s_distributed_to_t1:0", "a:0->s_distributed_to_t2:0",
                                       "s_distributed_to_t1:0->o1:0", "s_distributed_to_t2:0->o2:0"}));
    const zun_nn_node* first = find(g, "s_distributed_to_t1");
    // The copy for t1 takes over the id that s had.
    EXPECT_EQ(first->id(), 2);
    EXPECT_TRUE(first->compiler_generated());
    // Axis 1 comes from s and axis 2 from t1. The two cuts touch different dimensions, so their
    // ranges sit side by side and no begins are added together.
    EXPECT_EQ(*slice_of(first), two_entries(1, 0, 4, 2, 0, 2));
    EXPECT_EQ(shape_of(first, ZUN_NN_PORT_OUTPUT, 0), (zun_nn_tensor_shape{1, 4, 2, 4}));
    EXPECT_EQ(*slice_of(find(g, "s_distributed_to_t2")), two_entries(1, 0, 4, 3, 1, 3));
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

TEST(MergeSliceSliceTest, ASharedSliceStaysForItsOtherConsumers) {
    zun_test_graph g = shared_slice(true);
    ASSERT_TRUE(g);
    zun_nn_graph_transform_ixo_merge_slice_slice transform(*zun_nn_factory::get());
    // Calls the distribution step by itself, so no merge follows and t1 and t2 are still there
    // behind their copies. The NOP q is not a SLICE and keeps reading s, which is why s has to
    // survive.
    ASSERT_EQ(transform.distribute_to_children(*g.graph, *g["s"]), ZUN_NN_SUCCESS);
    EXPECT_EQ(zun_test_names(g["s"]->children(-1)), (std::vector<std::string>{"q"}));
    EXPECT_EQ(zun_test_names(find(g, "s_distributed_to_t1")->children(-1)), (std::vector<std::string>{"t1"}));
    EXPECT_EQ(zun_test_names(find(g, "s_distributed_to_t2")->children(-1)), (std::vector<std::string>{"t2"}));
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// What the chain computes, with every remaining SLICE's output shape
// inferred again from its record (as a later shape pass does): input value
// i at flat position i, the last node's raw output.
std::vector<int8_t> stacked_output(const zun_test_graph& g) {
    const zun_nn_tensor* in = g["in"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    std::vector<int8_t> input(in->num_elements());
    for (size_t i = 0; i < input.size(); ++i) {
        // The remainder keeps the values within int8_t. They repeat after 128 elements, which is
        // two channels of 64, but neighbouring rows still differ by 8, so a cut at the wrong row
        // shows up.
        input[i] = static_cast<int8_t>(i % 128);
    }
    // The order is that of the data: the shape of s2 is inferred from the output of s1, so s1 has
    // to be settled first. A SLICE that was merged away is skipped.
    for (const char* name : {"s1", "s2"}) {
        zun_nn_node* slice = find(g, name);
        if (slice != nullptr) {
            // Marking the shape as not valid makes infer_shape work from the record again and not
            // keep the shape set by hand. If that fails, the empty result cannot equal the 128
            // values expected.
            slice->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->valid_shape() = false;
            bool changed = false;
            if (slice->infer_shape(changed) != ZUN_NN_SUCCESS) {
                return {};
            }
        }
    }
    const zun_nn_node* last = zun_test_forward(g, "in", input, {"a", "s1", "s2"});
    return last != nullptr ? zun_test::read_raw<int8_t>(*last->get_tensor(ZUN_NN_PORT_OUTPUT, 0))
                           : std::vector<int8_t>{};
}

// The second record and whether it may be merged into the first. All rows describe the same two
// rows of data, so one expected output serves for them all.
struct merge_numbers_row {
    std::string name;
    zun_nn_slice_vectors second;  // after s1 = rows 0..4 of axis 2
    bool merged;
};
void PrintTo(const merge_numbers_row& row, std::ostream* os) { *os << row.name; }

class MergeSliceSliceNumbersTest : public ::testing::TestWithParam<merge_numbers_row> {};

// Rows 2 and 3 of the first slice's four, by hand: position (c, h, w) of
// the {1, 8, 2, 8} result reads input (c, 2 + h, w) of {1, 8, 8, 8}.
std::vector<int8_t> rows_2_and_3() {
    std::vector<int8_t> want;
    for (int c = 0; c < 8; ++c) {
        for (int h = 0; h < 2; ++h) {
            for (int w = 0; w < 8; ++w) {
                // A channel holds 8 x 8 = 64 values and a row 8. Position (1, 0, 0) reads 64 + 2 x
                // 8 = 80, and (2, 0, 0) reads 144, which wraps to 16 just as the input does.
                want.push_back(static_cast<int8_t>((c * 64 + (2 + h) * 8 + w) % 128));
            }
        }
    }
    return want;
}

TEST_P(MergeSliceSliceNumbersTest, TheChainComputesTheSame) {
    const merge_numbers_row& row = GetParam();
    zun_test_graph g = stacked(entry(2, 0, 4), row.second);
    ASSERT_TRUE(g);
    // The shape is set to the 2 rows that each second record yields on 4 rows: 2 to 100 stops at
    // 4, and -2 counts back to row 2.
    g["s2"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->shape() = {1, 8, 2, 8};
    pass<zun_nn_graph_transform_ixo_merge_slice_slice> p;
    ASSERT_EQ(p.run(g), ZUN_NN_SUCCESS);
    // Checks the decision and the line below checks the numbers. Both are needed, because a wrong
    // merge could remove s2 and still leave a consistent graph.
    EXPECT_EQ(find(g, "s2") == nullptr, row.merged);
    EXPECT_EQ(stacked_output(g), rows_2_and_3());
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// The second slice's end past its extent (clamped by the slice) and its
// begin counted from the end stay apart: summed into one record they would
// read rows 2..7 of the whole input, or start at row 6.
INSTANTIATE_TEST_SUITE_P(Rows, MergeSliceSliceNumbersTest,
                         ::testing::Values(merge_numbers_row{"end_past_the_extent", entry(2, 2, 100), false},
                                           merge_numbers_row{"begin_from_the_end", entry(2, -2, 4), false},
                                           merge_numbers_row{"inside_the_first", entry(2, 2, 4), true}),
                         zun_test_row_name());

TEST(MergeSliceSliceTest, ExpandListsEveryDimensionInOrder) {
    zun_test_graph g = stacked(entry(2, 1, 7), entry(2, 1, 4));
    ASSERT_TRUE(g);
    zun_nn_graph_transform_ixo_merge_slice_slice transform(*zun_nn_factory::get());
    zun_nn_slice_vectors v = entry(2, 1, 7);
    // The node supplies the input shape, and the separate record v is expanded in place. The
    // single entry for axis 2 becomes four entries, with 1 to 7 kept for axis 2 and the other
    // dimensions covering their full extent.
    ASSERT_EQ(transform.expand_slice_vectors(*g["s1"], v), ZUN_NN_SUCCESS);
    EXPECT_EQ(v, cut({1, 8, 8, 8}, 2, 1, 7));
}

}  // namespace
