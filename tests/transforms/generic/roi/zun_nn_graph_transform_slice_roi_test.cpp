// Slice regions of interest: which consumers let a slice become a region of
// its input, the regions and links written, the option and the missing
// compiler, slices that already carry regions, and malformed slice records.

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/nodes/properties/zun_nn_slice_properties.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/transforms/generic/movement/zun_test_movement.h"
#include "tests/transforms/generic/roi/zun_test_roi.h"
#include "transforms/generic/roi/zun_nn_graph_transform_slice_roi.h"

namespace {

using namespace zun_test_movement;
using namespace zun_test_roi;
using slice_roi = zun_nn_graph_transform_slice_roi;

// Checks when a slice's output may become a view of the tensor it reads, instead of a copy, and
// what is then recorded on both tensors. A slice_graph describes one small graph; build turns it
// into nodes, and placed or linked_only rebuild it with the outcome expected of the pass. The main
// table runs the transform on such graphs, and a smaller one puts the question to
// can_enable_slice_roi for a single consumer. The last tests feed slice boxes to populate_roi
// without a slice node, where the region arithmetic and the checks on the lists show by
// themselves.
constexpr uint32_t kFusedConvOffloaded = 5;
constexpr uint32_t kOffloaded = 2;  // fused pools
constexpr uint32_t kNotOffloaded = 0;

// What a slice reads from and feeds. Without `under_input` the slice's
// producer is p (RELU); its consumer c (op `consumer`, none for UNKNOWN) is
// annotated (N, C, H, W) and feeds the graph output.
struct slice_graph {
    zun_nn_tensor_shape in;
    // Written by hand and not derived from the box, so the two have to be kept in step: rows [2,
    // 7) need 5 here.
    zun_nn_tensor_shape sliced;
    // Four lists in the order begins, ends, axes, strides, where entry i of each describes the
    // same cut. Dimensions that no entry names are kept whole.
    zun_nn_slice_vectors box;
    zun_nn_op_type consumer = FUSED_CONVOLUTION;
    // Goes with the default consumer. A row that switches to another kind has to set the value
    // that counts as offloaded for that kind too.
    uint32_t implementation = kFusedConvOffloaded;
    zun_nn_data_type type = ZUN_NN_FLOAT32;
    int32_t block = 0;
    // The slice then reads the graph input itself and p is left out, so the whole tensor belongs
    // to "in".
    bool under_input = false;
    // A second consumer d, a FUSED_CONVOLUTION that is not offloaded.
    bool second_consumer = false;
    // The slice's output already lies in another tensor.
    bool placed = false;
    // The storage order of the slice's tensors (empty: the default).
    std::vector<int32_t> order = {};
};

// Nodes and paths are gathered first, the graph is built in one go, and records, flags and regions
// are filled in afterwards, because they hang on nodes that exist only then.
zun_test_graph build(const slice_graph& desc) {
    // Input and output of the slice share type, block and storage order, so a case differs in what
    // is cut and not in how the two sides are laid out.
    const zun_test_tensor_desc in = laid_out(desc.in, desc.type, desc.block, desc.order);
    const zun_test_tensor_desc sliced = laid_out(desc.sliced, desc.type, desc.block, desc.order);
    std::vector<zun_test_kit_node> nodes = {input(in), op("s", 2, SLICE, sliced), output(9)};
    std::vector<std::string> path = {"in"};
    if (!desc.under_input) {
        nodes.push_back(op("p", 1, RELU, in));
        path.push_back("p");
    }
    path.push_back("s");
    // UNKNOWN stands for no consumer: the path ends at s and, further down, the graph output is
    // left without a link.
    if (desc.consumer != UNKNOWN) {
        nodes.push_back(op("c", 3, desc.consumer, sliced));
        path.push_back("c");
    }
    std::vector<std::vector<std::string>> paths = {path};
    if (desc.second_consumer) {
        nodes.push_back(op("d", 4, FUSED_CONVOLUTION, sliced));
        paths.push_back({"s", "d"});
    }
    if (desc.consumer != UNKNOWN) {
        paths.push_back({"c", "out"});
    }
    zun_test_graph g = zun_test_kit_build(nodes, paths);
    if (!g) {
        return g;
    }
    // The box is stored as given. Lists of unequal length or an axis past the rank reach the
    // transform unaltered, which the malformed rows depend on.
    zun_test_record<zun_nn_slice_properties>(g, "s")->slice_vectors() = desc.box;
    // A NOP qualifies through its in-place flag, so it gets neither an implementation nor a shape
    // annotation.
    if (desc.consumer == NOP) {
        set_inplace(g, "c", true);
    } else if (desc.consumer != UNKNOWN) {
        set_implementation(g, "c", desc.implementation);
        annotate_input(g, "c");
    }
    if (desc.second_consumer) {
        set_implementation(g, "d", kNotOffloaded);
        // d gets the same annotation as c, so its implementation is what makes it the consumer
        // that stands in the way.
        annotate_input(g, "d");
    }
    if (desc.placed) {
        // One [0, 1) pair per dimension. It is enough that the list is not empty for the output to
        // count as lying elsewhere; no super tensor is linked to it.
        zun_nn_data_roi elsewhere(desc.sliced.size(), zun_nn_data_1d_roi{0, 1});
        g["s"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->storage().regions = elsewhere;
    }
    return g;
}

// The slice's output as a region of its input.
zun_test_graph placed(const slice_graph& desc, const zun_nn_data_roi& regions) {
    // Builds afresh from the description, so the expected graph owes nothing to the one the
    // transform has worked on.
    zun_test_graph g = build(desc);
    as_region(g, desc.under_input ? "in" : "p", "s", regions);
    return g;
}

// A refused slice still gets its links (its regions stay as they were): the
// pass has failed and the compile ends there.
zun_test_graph linked_only(const slice_graph& desc) {
    // The link is made in both directions, as sub tensor of the whole and as super tensor of the
    // part. EXPECT is used because ASSERT cannot appear in a function that returns a value.
    zun_test_graph g = build(desc);
    zun_nn_tensor* whole = g[desc.under_input ? "in" : "p"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    zun_nn_tensor* part = g["s"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    EXPECT_EQ(whole->add_sub_tensor(part), ZUN_NN_SUCCESS);
    EXPECT_EQ(part->add_super_tensor(whole), ZUN_NN_SUCCESS);
    return g;
}

const zun_nn_tensor_shape kIn = {1, 8, 10, 12};
// Rows 2..7, columns 1..9.
const zun_nn_slice_vectors kWindow = {{2, 1}, {7, 9}, {2, 3}, {1, 1}};
// The window takes 7 - 2 = 5 rows and 9 - 1 = 8 columns; batch and channels stay whole.
const slice_graph kSpatial = {kIn, {1, 8, 5, 8}, kWindow};
const zun_nn_data_roi kWindowRegions = {{0, 1}, {0, 8}, {2, 7}, {1, 9}};

// The description comes in by value, so the shared constants stay as they are and every row edits
// its own copy. `edit` is a plain function pointer, which a lambda converts to only if it captures
// nothing.
slice_graph with(slice_graph desc, void (*edit)(slice_graph&)) {
    edit(desc);
    return desc;
}

// Channels 0..3 of 8.
const zun_nn_slice_vectors kFourChannels = {{0}, {4}, {1}, {1}};
const slice_graph kChannelsIntoPool = {kIn, {1, 4, 10, 12}, kFourChannels, FUSED_MAXPOOL, kOffloaded};
const zun_nn_data_roi kFourChannelRegions = {{0, 1}, {0, 4}, {0, 10}, {0, 12}};

// INT8 channels of 32 in steps of 2: 0..15 spans 16 bytes, 0..5 six.
const slice_graph kWholeBlocksStride2 = {
    {1, 32, 10, 12}, {1, 8, 10, 12}, {{0}, {16}, {1}, {2}}, FUSED_AVGPOOL, kOffloaded, ZUN_NN_INT8};
// Channels 0, 2 and 4, hence 3 in the output. Nothing but the end and the channel count differs
// from the case above.
const slice_graph kPartialBlockStride2 = {
    {1, 32, 10, 12}, {1, 3, 10, 12}, {{0}, {6}, {1}, {2}}, FUSED_AVGPOOL, kOffloaded, ZUN_NN_INT8};

// INT16 channels of 16 stored channel-blocked in fours, as an offloaded
// pool reads them: channels 1..8 start inside the first block, 4..11 take
// blocks 1 and 2 whole.
slice_graph blocked_channels_into_pool(int32_t first) {
    // The end follows from the start, so 8 channels are cut either way. `first` can be at most 8
    // here, or the box would run past channel 15.
    slice_graph desc = {{1, 16, 10, 12}, {1, 8, 10, 12}, {{first}, {first + 8}, {1}, {1}}, FUSED_MAXPOOL, kOffloaded};
    desc.type = ZUN_NN_INT16;
    desc.block = 4;
    desc.order = {0, 3, 2, 1};
    return desc;
}
// Regions count channels and not blocks: blocks 1 and 2 of four channels are written as [4, 12).
const zun_nn_data_roi kBlocksOneAndTwo = {{0, 1}, {4, 12}, {0, 10}, {0, 12}};

// Every second row; every third column.
const zun_nn_slice_vectors kRowsStride2 = {{0}, {10}, {2}, {2}};
// Columns 0, 3, 6 and 9 make an output 4 wide, as rows 0, 2, 4, 6 and 8 make one 5 high.
const zun_nn_slice_vectors kColumnsStride3 = {{0}, {12}, {3}, {3}};

struct slice_row {
    const char* name;
    uint32_t roi;
    slice_graph graph;
    // Empty goes with two outcomes, told apart by the status: a slice that is passed over and
    // keeps its copy, or one that is refused.
    zun_nn_data_roi regions;  // empty: the graph stays as it was
    int status;
};
void PrintTo(const slice_row& row, std::ostream* os) { *os << row.name; }

class SliceRoiTest : public ::testing::TestWithParam<slice_row> {};

TEST_P(SliceRoiTest, DescribesTheSliceAsARegionOfItsInput) {
    const slice_row& row = GetParam();
    auto compiler = compiler_with({{IXO_CONFIG_ENABLE_ROI, row.roi}});
    slice_roi transform(*zun_nn_factory::get());
    transform.set_compiler_internal(compiler.get());
    const graph_builder before = [&row] { return build(row.graph); };
    // Serves twice, to pick the expected graph and as the expected changed flag. A refused slice
    // therefore has to report no change even though its links were written.
    const bool changes = !row.regions.empty();
    graph_builder after;
    if (changes) {
        after = [&row] { return placed(row.graph, row.regions); };
    } else if (row.status != ZUN_NN_SUCCESS) {
        // A failing row expects the links without regions; one that succeeds without regions
        // leaves `after` empty, which asks for the untouched graph.
        after = [&row] { return linked_only(row.graph); };
    }
    zun_test_log_capture capture;
    expect_transformed(transform, before, after, row.status, changes);
    const size_t skipped = zun_test_lines_with(capture.take(), "ROI is disabled, skipping slice ROI population").size();
    EXPECT_EQ(skipped, row.roi == 0 ? 1u : 0u);
}

// The malformed boxes come in pairs. In front of a convolution the consumer test turns them down,
// which is no error, and the slice stays a copy; with no consumer to object, the region is
// attempted and the run fails. In the same way a slice under a graph input stays a copy before a
// convolution but becomes a region before an in-place NOP.
const slice_row kSliceRows[] = {
    {"window_into_offloaded_fused_conv", 1, kSpatial, kWindowRegions, 0},
    {"option_off", 0, kSpatial, {}, 0},
    {"also_feeding_a_node_not_offloaded", 1, with(kSpatial, [](slice_graph& d) { d.second_consumer = true; }), {}, 0},
    {"consumer_not_offloaded", 1, with(kSpatial, [](slice_graph& d) { d.implementation = kNotOffloaded; }), {}, 0},
    {"consumer_of_another_kind", 1,
     with(kSpatial,
          [](slice_graph& d) {
              // The consumer is offloaded by the measure of its own kind, so what keeps the copy
              // is the kind and not the implementation.
              d.consumer = CONV2D;
              d.implementation = kOffloaded;
          }),
     {}, 0},
    {"under_a_graph_input", 1, with(kSpatial, [](slice_graph& d) { d.under_input = true; }), {}, 0},
    {"under_a_graph_input_feeding_an_inplace_nop", 1,
     with(kSpatial,
          [](slice_graph& d) {
              d.under_input = true;
              d.consumer = NOP;
          }),
     kWindowRegions, 0},
    {"without_consumer", 1, with(kSpatial, [](slice_graph& d) { d.consumer = UNKNOWN; }), kWindowRegions, 0},
    {"channels_into_fused_conv", 1, with(kChannelsIntoPool, [](slice_graph& d) {
                                        // The same four channels as in the pool row below, with
                                        // the consumer and its implementation exchanged: the pool
                                        // may read a channel range in place, the convolution may
                                        // not.
                                        d.consumer = FUSED_CONVOLUTION;
                                        d.implementation = kFusedConvOffloaded;
                                    }),
     {}, 0},
    {"channels_into_fused_pool", 1, kChannelsIntoPool, kFourChannelRegions, 0},
    // The memory plan lays a region of blocked channels out by whole blocks:
    // one that starts inside a block stays a copy.
    {"blocked_channels_from_inside_a_block_into_pool", 1, blocked_channels_into_pool(1), {}, 0},
    {"blocked_channels_of_whole_blocks_into_pool", 1, blocked_channels_into_pool(4), kBlocksOneAndTwo, 0},
    // A region has no element step: a slice that steps over elements keeps
    // its copy, whatever its consumer.
    {"whole_blocks_in_steps_of_2_into_pool", 1, kWholeBlocksStride2, {}, 0},
    {"partial_block_in_steps_of_2_into_pool", 1, kPartialBlockStride2, {}, 0},
    {"rows_in_steps_of_2_into_pool", 1,
     {kIn, {1, 8, 5, 12}, kRowsStride2, FUSED_MAXPOOL, kOffloaded}, {}, 0},
    {"rows_in_steps_of_2_into_conv_of_3_channels", 1, {{1, 3, 10, 12}, {1, 3, 5, 12}, kRowsStride2}, {}, 0},
    {"columns_in_steps_of_3_into_an_inplace_nop", 1,
     {kIn, {1, 8, 10, 4}, kColumnsStride3, NOP}, {}, 0},
    {"rows_in_steps_of_2_into_conv_of_8_channels", 1, {kIn, {1, 8, 5, 12}, kRowsStride2}, {}, 0},
    {"rows_in_steps_of_2_into_conv_of_3_blocked_channels", 1,
     {{1, 3, 10, 12}, {1, 3, 5, 12}, kRowsStride2, FUSED_CONVOLUTION, kFusedConvOffloaded, ZUN_NN_INT8, 8}, {}, 0},
    {"output_already_a_region", 1, with(kSpatial, [](slice_graph& d) { d.placed = true; }), {}, ZUN_NN_ERR_INVALID},
    {"lists_of_unequal_length_into_conv", 1, {kIn, {1, 8, 5, 8}, {{2, 1}, {7, 9}, {2}, {1, 1}}}, {}, 0},
    {"axis_past_the_rank_into_conv", 1, {kIn, {1, 8, 5, 8}, {{2}, {7}, {4}, {1}}}, {}, 0},
    {"lists_of_unequal_length_without_consumer", 1,
     {kIn, {1, 8, 5, 8}, {{2, 1}, {7, 9}, {2}, {1, 1}}, UNKNOWN}, {}, ZUN_NN_ERR_INVALID},
    {"axis_past_the_rank_without_consumer", 1, {kIn, {1, 8, 5, 8}, {{2}, {7}, {4}, {1}}, UNKNOWN}, {},
     ZUN_NN_ERR_INVALID},
};
INSTANTIATE_TEST_SUITE_P(Slices, SliceRoiTest, ::testing::ValuesIn(kSliceRows), zun_test_row_name());

TEST(SliceRoi, NameAndDescription) {
    slice_roi transform(*zun_nn_factory::get());
    EXPECT_EQ(transform.name(), "slice_roi");
    EXPECT_EQ(transform.info(), "turn slice + offloadable op sequences into nop + offloadable op with roi info");
}

TEST(SliceRoi, WithoutCompilerRefusesBeforeTouchingTheGraph) {
    slice_roi transform(*zun_nn_factory::get());
    expect_refused_without_compiler(transform, [] { return build(kSpatial); });
}

// An output that already lies elsewhere makes the region step fail. Two messages are expected, one
// from that step and one from the replacement around it, both with the slice's name and id and
// both written once.
TEST(SliceRoi, FailureNamesTheSlice) {
    auto compiler = compiler_with({{IXO_CONFIG_ENABLE_ROI, 1}});
    slice_roi transform(*zun_nn_factory::get());
    transform.set_compiler_internal(compiler.get());
    zun_test_graph g = build(with(kSpatial, [](slice_graph& d) { d.placed = true; }));
    ASSERT_TRUE(g);
    bool changed = false;
    zun_test_log_capture capture;
    EXPECT_EQ(zun_test_run_transform(transform, *g.graph, changed), ZUN_NN_ERR_INVALID);
    const std::string log = capture.take();
    EXPECT_EQ(zun_test_lines_with(log, "INFO: Failed to populate ROI information for slice node s (id : 2)").size(),
              1u);
    EXPECT_EQ(zun_test_lines_with(log, "INFO: Failed to replace slice node s (id : 2) with ROI access").size(), 1u);
}

// Calls the handler directly on a lone slice, so neither the option nor a compiler plays a part.
// With no input there is no tensor for a region to refer to.
TEST(SliceRoi, SliceWithoutInputIsMissingItsAttributes) {
    zun_test_graph g = zun_test_kit_build({op("s", 2, SLICE, shaped({1, 4}))}, {});
    ASSERT_TRUE(g);
    slice_roi transform(*zun_nn_factory::get());
    zun_test_log_capture capture;
    EXPECT_EQ(transform.handle_slice_roi(*g["s"]), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(zun_test_lines_with(capture.take(), "INFO: Missing slice node s (id : 2) attributes").size(), 1u);
}

// The consumer tests on their own.
struct consumer_row {
    const char* name;
    slice_graph graph;
    bool allowed;
};
void PrintTo(const consumer_row& row, std::ostream* os) { *os << row.name; }

class SliceRoiConsumerTest : public ::testing::TestWithParam<consumer_row> {};

// Asks about the pair s and c without running the transform. A row needs a consumer, because with
// UNKNOWN there would be no c to dereference.
TEST_P(SliceRoiConsumerTest, AnswersForOneConsumer) {
    const consumer_row& row = GetParam();
    zun_test_graph g = build(row.graph);
    ASSERT_TRUE(g);
    EXPECT_EQ(slice_roi::can_enable_slice_roi(*g["s"], *g["c"]), row.allowed);
}

// In the reversed row the end -13 is -1 once the 12 channels are added, one before channel 0, so
// the cut runs from 7 down to 0 and yields 8 channels.
const consumer_row kConsumerRows[] = {
    {"window_into_fused_conv", kSpatial, true},
    {"channels_into_fused_max_pool", kChannelsIntoPool, true},
    {"channels_into_fused_avg_pool", with(kChannelsIntoPool, [](slice_graph& d) { d.consumer = FUSED_AVGPOOL; }),
     true},
    // Backwards from channel 7 through 0 of 12 (INT8): a region can only
    // run forwards.
    {"reversed_channels_through_zero_into_pool",
     {{1, 12, 10, 12}, {1, 8, 10, 12}, {{7}, {-13}, {1}, {-1}}, FUSED_MAXPOOL, kOffloaded, ZUN_NN_INT8}, false},
    {"rows_in_steps_of_2_into_conv_of_3_channels", {{1, 3, 10, 12}, {1, 3, 5, 12}, kRowsStride2}, false},
    {"inplace_nop", with(kSpatial, [](slice_graph& d) { d.consumer = NOP; }), true},
};
INSTANTIATE_TEST_SUITE_P(Consumers, SliceRoiConsumerTest, ::testing::ValuesIn(kConsumerRows), zun_test_row_name());

// The input row that row r of the consumer's input holds, worked from the
// records: a region is read contiguously from its start, a slice that stays
// copies begin + r x stride.
int32_t row_read(const zun_test_graph& g, int32_t r) {
    // Assumes that rows are dimension 2 of the regions and the first entry of the box, which holds
    // for kRowsStride2, whose single axis is 2.
    const zun_nn_data_roi& regions = g["s"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->storage().regions;
    if (!regions.empty()) {
        return static_cast<int32_t>(regions[2].start) + r;
    }
    const zun_nn_slice_vectors& v = zun_test_record<zun_nn_slice_properties>(g, "s")->slice_vectors();
    // Row 4 gives 0 + 4 x 2 = 8. As a region starting at 0 the same row would be read from input
    // row 4, the mismatch the test below guards against.
    return v.begins[0] + r * v.strides[0];
}

// Rows 0, 2, 4, 6, 8 before a 3-channel convolution: its row 1 is input
// row 2, its row 4 input row 8.
TEST(SliceRoi, StridedRowsStayACopy) {
    // The fields left out take their defaults: an offloaded fused convolution as consumer, so that
    // the stride is what keeps the copy.
    zun_test_graph g = build({{1, 3, 10, 12}, {1, 3, 5, 12}, kRowsStride2});
    ASSERT_TRUE(g);
    auto compiler = compiler_with({{IXO_CONFIG_ENABLE_ROI, 1}});
    slice_roi transform(*zun_nn_factory::get());
    transform.set_compiler_internal(compiler.get());
    bool changed = false;
    ASSERT_EQ(zun_test_run_transform(transform, *g.graph, changed), ZUN_NN_SUCCESS);
    EXPECT_EQ(row_read(g, 1), 2);
    EXPECT_EQ(row_read(g, 4), 8);
}

TEST(SliceRoi, ConsumerWithoutChannelDimensionIsRefused) {
    zun_test_graph g = build(kSpatial);
    ASSERT_TRUE(g);
    // A default-constructed annotation replaces the one from build, and the consumer's input no
    // longer says which dimension holds the channels. The same slice and convolution are accepted
    // while the annotation is there.
    g["c"]->set_shape_annotation(0, zun_nn_shape_annotation());
    EXPECT_FALSE(slice_roi::can_enable_slice_roi_conv(*g["s"], *g["c"]));
    EXPECT_FALSE(slice_roi::can_enable_slice_roi_pool(*g["s"], *g["c"]));
}

// The general question is answered with yes for this very graph, so the two refusals come from
// these functions themselves.
TEST(SliceRoi, GemmAndElementwiseConsumersNeverAllowIt) {
    zun_test_graph g = build(kSpatial);
    ASSERT_TRUE(g);
    EXPECT_FALSE(slice_roi::can_enable_slice_roi_gemm(*g["s"], *g["c"]));
    EXPECT_FALSE(slice_roi::can_enable_slice_roi_elemwise(*g["s"], *g["c"]));
}

// populate_roi on its own.
struct populate_row {
    const char* name;
    zun_nn_slice_vectors box;
    int status;
    zun_nn_data_roi regions;
};
void PrintTo(const populate_row& row, std::ostream* os) { *os << row.name; }

class SlicePopulateRoiTest : public ::testing::TestWithParam<populate_row> {};

TEST_P(SlicePopulateRoiTest, WritesOneRegionPerInputDimension) {
    const populate_row& row = GetParam();
    // The output starts with rank 1, and the rows still expect four regions: their number comes
    // from the input tensor.
    zun_test_graph g = zun_test_kit_build({op("in", 1, RELU, shaped(kIn)), op("out", 2, RELU, shaped({1}))}, {});
    ASSERT_TRUE(g);
    zun_nn_tensor* out = g["out"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    EXPECT_EQ(slice_roi::populate_roi(*g["in"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0), row.box, *out), row.status);
    // Compared after refusals too, where the list must still be empty: a bad box may not leave
    // part of its regions behind.
    EXPECT_EQ(out->storage().regions, row.regions);
}

// An empty box yields the full extents. Of two cuts on axis 2, [2, 7) and then [4, 6), the second
// stands. An axis of -1 is refused here, whereas the concatenation's populate_roi counts it from
// the back.
const populate_row kPopulateRows[] = {
    {"window", kWindow, 0, kWindowRegions},
    {"no_entries", {}, 0, {{0, 1}, {0, 8}, {0, 10}, {0, 12}}},
    {"later_entry_on_the_same_axis_wins", {{2, 4}, {7, 6}, {2, 2}, {1, 1}}, 0, {{0, 1}, {0, 8}, {4, 6}, {0, 12}}},
    {"more_begins_than_axes", {{2, 1}, {7}, {2}, {1}}, ZUN_NN_ERR_INVALID, {}},
    {"more_ends_than_axes", {{2}, {7, 9}, {2}, {1}}, ZUN_NN_ERR_INVALID, {}},
    {"axis_past_the_rank", {{2}, {7}, {4}, {1}}, ZUN_NN_ERR_INVALID, {}},
    {"negative_axis", {{2}, {7}, {-1}, {1}}, ZUN_NN_ERR_INVALID, {}},
};
INSTANTIATE_TEST_SUITE_P(Boxes, SlicePopulateRoiTest, ::testing::ValuesIn(kPopulateRows), zun_test_row_name());

}  // namespace
