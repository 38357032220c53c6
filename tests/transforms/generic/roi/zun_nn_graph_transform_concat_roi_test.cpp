// Concatenation regions of interest: which producers qualify, the regions
// and links of qualifying concatenations (nested ones too), the option and
// the missing compiler, and concat records that do not fit the tensors.

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/zun_nn_axis_properties.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/common/zun_test_small_stack.h"
#include "tests/transforms/generic/movement/zun_test_movement.h"
#include "tests/transforms/generic/roi/zun_test_roi.h"
#include "transforms/generic/roi/zun_nn_graph_transform_concat_roi.h"

namespace {

using namespace zun_test_movement;
using namespace zun_test_roi;
using concat_roi = zun_nn_graph_transform_concat_roi;

// Runs the pass that lets offloaded producers write straight into a concatenation's output, and
// compares the graph it leaves with one built by hand. Builders link the nodes first and then fill
// in axes, implementations and the in-place flag; the `_placed` builders start from the same graph
// and add the regions and links expected of the pass. The table-driven test hands both to
// expect_transformed after giving the transform a compiler that carries the option. Further tests
// call can_enable_concat_roi and populate_roi directly, so a failure can be traced to the decision
// or to the arithmetic.
constexpr uint32_t kOffloaded = 2;  // CONV2D and MAXPOOL
constexpr uint32_t kNotOffloaded = 0;

// A failed ASSERT leaves this helper alone: the builder that called it carries on and returns its
// graph with the axis unset, while the test is already marked as failed.
void set_axis(const zun_test_graph& g, const std::string& concat, int32_t axis) {
    auto* record = zun_test_record<zun_nn_axis_properties>(g, concat);
    ASSERT_NE(record, nullptr);
    record->axis() = axis;
}

// in [1, 3, 8, 8] -> c1 (CONV2D [1, 16, 8, 8]) -> cat:0, in -> c2 (CONV2D,
// `second`) -> cat:1; cat (CONCAT [1, 24, 8, 8] on `axis`) -> out. With
// `shared`, c1 also feeds a second output.
zun_test_graph two_convs(int32_t axis = 1, const zun_nn_tensor_shape& second = {1, 8, 8, 8},
                         uint32_t second_implementation = kOffloaded, bool shared = false) {
    // The path lists bring c1 to cat's input 0; the separate edge entry is what puts c2 on input
    // 1. The input order matters, since the offsets along the axis are handed out in it.
    zun_test_graph g = zun_test_kit_build(
        {input(shaped({1, 3, 8, 8})), op("c1", 1, CONV2D, shaped({1, 16, 8, 8})), op("c2", 2, CONV2D, shaped(second)),
         op("cat", 3, CONCAT, shaped({1, 24, 8, 8}), 2), output(4)},
        {{"in", "c1", "cat", "out"}, {"in", "c2"}}, {{"c2", 0, "cat", 1}});
    // A graph that failed to build is returned as it is, for there are no nodes whose records
    // could be filled in.
    if (g) {
        set_axis(g, "cat", axis);
        set_implementation(g, "c1", kOffloaded);
        set_implementation(g, "c2", second_implementation);
    }
    if (shared) {
        return with_second_output(std::move(g), "c1", 5);
    }
    return g;
}

// One half-open [start, end) pair for each dimension. The 16 channels of c1 take [0, 16) and the 8
// of c2 follow at [16, 24), which fills the 24 channels of cat without gap or overlap.
const zun_nn_data_roi kFirstSixteen = {{0, 1}, {0, 16}, {0, 8}, {0, 8}};
const zun_nn_data_roi kNextEight = {{0, 1}, {16, 24}, {0, 8}, {0, 8}};

// The axis is passed on so that cat's record matches the input graph's: with -3 the regions are
// the same as with 1, but the record has to keep -3.
zun_test_graph two_convs_placed(int32_t axis = 1) {
    zun_test_graph g = two_convs(axis);
    as_region(g, "cat", "c1", kFirstSixteen);
    as_region(g, "cat", "c2", kNextEight);
    return g;
}

// in -> pool (MAXPOOL, offloaded) -> n (NOP, in place or not) -> cat:0,
// in -> c2 -> cat:1.
zun_test_graph pool_through_nop(bool inplace) {
    zun_test_graph g = zun_test_kit_build(
        {input(shaped({1, 16, 8, 8})), op("pool", 1, MAXPOOL, shaped({1, 16, 8, 8})),
         op("n", 2, NOP, shaped({1, 16, 8, 8})), op("c2", 3, CONV2D, shaped({1, 8, 8, 8})),
         op("cat", 4, CONCAT, shaped({1, 24, 8, 8}), 2), output(5)},
        {{"in", "pool", "n", "cat", "out"}, {"in", "c2"}}, {{"c2", 0, "cat", 1}});
    if (g) {
        set_axis(g, "cat", 1);
        set_implementation(g, "pool", kOffloaded);
        set_implementation(g, "c2", kOffloaded);
        // The in-place flag is the one difference between the row that expects regions and the row
        // that expects the graph unchanged.
        set_inplace(g, "n", inplace);
    }
    return g;
}

// The region goes on n's output, the tensor that cat reads. The pool's own output gets none here,
// although the pool is the offloaded node that makes the branch qualify.
zun_test_graph pool_through_nop_placed() {
    zun_test_graph g = pool_through_nop(true);
    as_region(g, "cat", "n", kFirstSixteen);
    as_region(g, "cat", "c2", kNextEight);
    return g;
}

// c1, c2 -> inner (CONCAT [1, 24, 8, 8]) -> outer:0, c3 [1, 8, 8, 8] ->
// outer:1; outer (CONCAT [1, 32, 8, 8]) -> out.
zun_test_graph nested() {
    zun_test_graph g = zun_test_kit_build(
        {input(shaped({1, 3, 8, 8})), op("c1", 1, CONV2D, shaped({1, 16, 8, 8})),
         op("c2", 2, CONV2D, shaped({1, 8, 8, 8})), op("c3", 3, CONV2D, shaped({1, 8, 8, 8})),
         op("inner", 4, CONCAT, shaped({1, 24, 8, 8}), 2), op("outer", 5, CONCAT, shaped({1, 32, 8, 8}), 2), output(6)},
        {{"in", "c1", "inner", "outer", "out"}, {"in", "c2"}, {"in", "c3"}},
        {{"c2", 0, "inner", 1}, {"c3", 0, "outer", 1}});
    if (g) {
        set_axis(g, "inner", 1);
        set_axis(g, "outer", 1);
        for (const char* conv : {"c1", "c2", "c3"}) {
            set_implementation(g, conv, kOffloaded);
        }
    }
    return g;
}

// A region is given relative to the concatenation that reads the tensor. c2 lies at [16, 24) of
// inner, inner as a whole at [0, 24) of outer, and c3 behind it at [24, 32).
zun_test_graph nested_placed() {
    zun_test_graph g = nested();
    as_region(g, "inner", "c1", kFirstSixteen);
    as_region(g, "inner", "c2", kNextEight);
    as_region(g, "outer", "inner", {{0, 1}, {0, 24}, {0, 8}, {0, 8}});
    as_region(g, "outer", "c3", {{0, 1}, {24, 32}, {0, 8}, {0, 8}});
    return g;
}

// c2's output has rank 3: c1 is placed before the concat is refused.
zun_test_graph first_placed_second_of_other_rank() {
    // The shape {1, 8, 64} holds 512 elements, as many as {1, 8, 8, 8}, so the rank is what tells
    // the two apart. The row that uses this graph expects the changed flag to stay false although
    // c1 has been placed.
    zun_test_graph g = two_convs(1, {1, 8, 64});
    as_region(g, "cat", "c1", kFirstSixteen);
    return g;
}

struct concat_row {
    const char* name;
    // Value of IXO_CONFIG_ENABLE_ROI given to the compiler. It also decides whether the test
    // expects the line about the skipped pass.
    uint32_t roi;
    graph_builder before;
    graph_builder after;  // null: unchanged
    int status;
    // Expected value of the flag the run reports. It is checked apart from the graph, so a refused
    // run can leave links behind and still expect false here.
    bool changed;
};
// GoogleTest finds this overload by argument-dependent lookup, which is why it sits in the
// namespace of the row type. Without it a failing row would be printed as raw bytes.
void PrintTo(const concat_row& row, std::ostream* os) { *os << row.name; }

class ConcatRoiTest : public ::testing::TestWithParam<concat_row> {};

TEST_P(ConcatRoiTest, PlacesQualifyingProducersInsideTheConcatenation) {
    const concat_row& row = GetParam();
    // The transform is handed a plain pointer to this object, so it is declared first and outlives
    // the transform.
    auto compiler = compiler_with({{IXO_CONFIG_ENABLE_ROI, row.roi}});
    concat_roi transform(*zun_nn_factory::get());
    transform.set_compiler_internal(compiler.get());
    // Capturing has to begin before the transform runs, or the line counted below would be missed.
    zun_test_log_capture capture;
    expect_transformed(transform, row.before, row.after, row.status, row.changed);
    const size_t skipped =
        zun_test_lines_with(capture.take(), "ROI is disabled, skipping concat ROI population").size();
    EXPECT_EQ(skipped, row.roi == 0 ? 1u : 0u);
}

// For four dimensions the axis may run from -4 to 3, and the rows with 4 and -5 take the first
// value outside on either side. Their null `after` demands that a bad axis is refused before a
// link or region is written, unlike a producer of another rank, which is noticed when its turn
// comes.
const concat_row kConcatRows[] = {
    {"two_offloaded_convs", 1, [] { return two_convs(); }, [] { return two_convs_placed(); }, 0, true},
    {"option_off", 0, [] { return two_convs(); }, nullptr, 0, false},
    {"producer_feeding_another_node", 1, [] { return two_convs(1, {1, 8, 8, 8}, kOffloaded, true); }, nullptr, 0,
     false},
    {"producer_not_offloaded", 1, [] { return two_convs(1, {1, 8, 8, 8}, kNotOffloaded); }, nullptr, 0, false},
    {"inplace_nop_after_offloaded_pool", 1, [] { return pool_through_nop(true); },
     [] { return pool_through_nop_placed(); }, 0, true},
    {"nop_not_in_place", 1, [] { return pool_through_nop(false); }, nullptr, 0, false},
    {"concat_feeding_concat", 1, nested, nested_placed, 0, true},
    // Counted from the rank: -3 of four dimensions is axis 1.
    {"negative_axis", 1, [] { return two_convs(-3); }, [] { return two_convs_placed(-3); }, 0, true},
    {"axis_past_the_rank", 1, [] { return two_convs(4); }, nullptr, ZUN_NN_ERR_INVALID, false},
    {"axis_before_the_first_dimension", 1, [] { return two_convs(-5); }, nullptr, ZUN_NN_ERR_INVALID, false},
    {"producer_of_another_rank", 1, [] { return two_convs(1, {1, 8, 64}); }, first_placed_second_of_other_rank,
     ZUN_NN_ERR_INVALID, false},
};
// GoogleTest needs a distinct name for each row of an instantiation.
INSTANTIATE_TEST_SUITE_P(Concats, ConcatRoiTest, ::testing::ValuesIn(kConcatRows), zun_test_row_name());

// in -> c1 (CONV2D [1, 16, 8, 8], offloaded) -> cat:0 and cat:1; cat
// (CONCAT [1, 32, 8, 8] on axis 1) -> out.
zun_test_graph one_producer_twice() {
    // The path supplies cat:0 and the extra edge cat:1, both from output 0 of c1, so one tensor
    // has to appear twice in the 16 + 16 = 32 channels.
    zun_test_graph g = zun_test_kit_build({input(shaped({1, 3, 8, 8})), op("c1", 1, CONV2D, shaped({1, 16, 8, 8})),
                                           op("cat", 3, CONCAT, shaped({1, 32, 8, 8}), 2), output(4)},
                                          {{"in", "c1", "cat", "out"}}, {{"c1", 0, "cat", 1}});
    if (g) {
        set_axis(g, "cat", 1);
        set_implementation(g, "c1", kOffloaded);
    }
    return g;
}

// The channels of cat's output that get written: the concatenation copies
// all 32 itself unless its producers write into it as regions, and then
// only the channels their regions cover.
int written_channels(const zun_test_graph& g) {
    // Starts with nothing written. One producer with a region is enough to switch from counting
    // the whole output to counting covered channels.
    std::vector<bool> written(32, false);
    bool regions = false;
    for (const zun_nn_node* producer : g["cat"]->parents(-1)) {
        const zun_nn_data_roi& roi = producer->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->storage().regions;
        if (roi.size() == 4) {
            regions = true;
            // The second bound keeps a region that reaches beyond channel 31 from indexing past
            // the end of `written`.
            for (uint32_t c = roi[1].start; c < roi[1].end && c < 32; ++c) {
                written[c] = true;
            }
        }
    }
    int count = 0;
    for (bool w : written) {
        // With [0, 16) on the shared producer the loop above would mark the same 16 channels
        // twice, and the count would be 16 instead of 32.
        count += regions ? (w ? 1 : 0) : 1;
    }
    return count;
}

// One producer on both inputs would get one region, [0, 16): channels 16
// to 31 would never be written. The concatenation is left to copy.
TEST(ConcatRoi, OneProducerOnTwoInputsIsLeftToTheConcatenation) {
    zun_test_graph g = one_producer_twice();
    ASSERT_TRUE(g);
    // Taken before the run as a baseline: without regions the helper has to answer 32, so that a
    // smaller number afterwards can be put down to the transform.
    EXPECT_EQ(written_channels(g), 32);
    auto compiler = compiler_with({{IXO_CONFIG_ENABLE_ROI, 1}});
    concat_roi transform(*zun_nn_factory::get());
    transform.set_compiler_internal(compiler.get());
    const std::string before = zun_test_snapshot(*g.graph);
    bool changed = false;
    ASSERT_EQ(zun_test_run_transform(transform, *g.graph, changed), ZUN_NN_SUCCESS);
    EXPECT_FALSE(changed);
    EXPECT_EQ(written_channels(g), 32);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

TEST(ConcatRoi, NameAndDescription) {
    concat_roi transform(*zun_nn_factory::get());
    EXPECT_EQ(transform.name(), "concat_roi");
    EXPECT_EQ(transform.info(),
              "turn offloadable op - concat sequences into offloadable op with roi - concat sequences");
}

TEST(ConcatRoi, WithoutCompilerRefusesBeforeTouchingTheGraph) {
    concat_roi transform(*zun_nn_factory::get());
    expect_refused_without_compiler(transform, [] { return two_convs(); });
}

// n (in-place NOP) -> cat -> n: every walk up from n comes back to it.
TEST(ConcatRoi, CycleThroughNopAndConcatDoesNotQualify) {
    zun_test_graph g = zun_test_kit_build({op("n", 1, NOP, shaped({1, 4})), op("cat", 2, CONCAT, shaped({1, 4}), 1)},
                                          {{"n", "cat", "n"}});
    ASSERT_TRUE(g);
    // In place and without a producer, n would qualify, as the next test shows. The cycle is
    // therefore what makes both answers false, and the walk also has to end.
    set_inplace(g, "n", true);
    EXPECT_FALSE(concat_roi::can_enable_concat_roi(*g["n"]));
    EXPECT_FALSE(concat_roi::can_enable_concat_roi(*g["cat"]));
}

// With no producer there is nothing above the node to object, so its own kind decides: the
// concatenation and the in-place NOP pass, the RELU does not.
TEST(ConcatRoi, NodeWithoutProducersQualifiesAsConcatOrInPlaceNop) {
    zun_test_graph g = zun_test_kit_build(
        {op("n", 1, NOP, shaped({1, 4})), op("cat", 2, CONCAT, shaped({1, 4}), 1), op("r", 3, RELU, shaped({1, 4}))},
        {});
    ASSERT_TRUE(g);
    set_inplace(g, "n", true);
    EXPECT_TRUE(concat_roi::can_enable_concat_roi(*g["n"]));
    EXPECT_TRUE(concat_roi::can_enable_concat_roi(*g["cat"]));
    EXPECT_FALSE(concat_roi::can_enable_concat_roi(*g["r"]));
}

// populate_roi on its own: the region of one part and the offset after it.
struct populate_row {
    const char* name;
    int32_t axis;
    zun_nn_tensor_shape part;
    // Where the part starts along the axis. The call takes it by reference, so the test passes a
    // copy.
    int32_t offset;
    int status;
    zun_nn_data_roi regions;  // the part's regions afterwards
    // Offset plus the part's extent on success, for example 16 + 8 = 24; after a refusal it must
    // still be the offset that went in.
    int32_t next_offset;
};
void PrintTo(const populate_row& row, std::ostream* os) { *os << row.name; }

class ConcatPopulateRoiTest : public ::testing::TestWithParam<populate_row> {};

TEST_P(ConcatPopulateRoiTest, PlacesOnePartAlongTheAxis) {
    const populate_row& row = GetParam();
    // The two nodes are not linked: populate_roi works on two tensors, and the nodes serve merely
    // to own them.
    zun_test_graph g =
        zun_test_kit_build({op("whole", 1, RELU, shaped({1, 24, 8, 8})), op("part", 2, RELU, shaped(row.part))}, {});
    ASSERT_TRUE(g);
    int32_t offset = row.offset;
    EXPECT_EQ(concat_roi::populate_roi(row.axis, *out0(g, "whole"), offset, *out0(g, "part")), row.status);
    EXPECT_EQ(offset, row.next_offset);
    EXPECT_EQ(out0(g, "part")->storage().regions, row.regions);
}

const zun_nn_tensor_shape kPart = {1, 8, 8, 8};
// Dimensions other than the axis take the extent of the whole, so last_axis shows channels [0, 24)
// for a part that has 8, and its axis runs from 4 to 4 + 8 = 12. In the last row 2147483643 + 8
// would be 2147483651, four more than an int32_t holds, and the offset must not move.
const populate_row kPopulateRows[] = {
    {"first_part", 1, {1, 16, 8, 8}, 0, 0, kFirstSixteen, 16},
    {"second_part", 1, kPart, 16, 0, kNextEight, 24},
    {"last_axis", 3, kPart, 4, 0, {{0, 1}, {0, 24}, {0, 8}, {4, 12}}, 12},
    {"axis_from_the_back", -1, kPart, 0, 0, {{0, 1}, {0, 24}, {0, 8}, {0, 8}}, 8},
    {"axis_past_the_rank", 4, kPart, 0, ZUN_NN_ERR_INVALID, {}, 0},
    {"axis_before_the_first_dimension", -5, kPart, 0, ZUN_NN_ERR_INVALID, {}, 0},
    {"part_of_another_rank", 1, {1, 8, 64}, 0, ZUN_NN_ERR_INVALID, {}, 0},
    {"end_past_the_int_range", 1, kPart, 2147483647 - 4, ZUN_NN_ERR_INVALID, {}, 2147483647 - 4},
};
INSTANTIATE_TEST_SUITE_P(Parts, ConcatPopulateRoiTest, ::testing::ValuesIn(kPopulateRows), zun_test_row_name());

// in -> c (offloaded CONV2D) -> 3,000 one-input concatenations -> out: each
// one asks up through all before it, on a thread with a small stack as
// hosts compile on.
TEST(ConcatRoi, ALongChainOfConcatenationsOnASmallStack) {
    constexpr int kConcats = 3000;
    std::vector<zun_test_kit_node> nodes = {input(shaped({1, 4, 2, 2})), op("c", 1, CONV2D, shaped({1, 4, 2, 2})),
                                            output(2)};
    std::vector<std::string> path = {"in", "c"};
    for (int k = 0; k < kConcats; ++k) {
        path.push_back("cat" + std::to_string(k));
        // Ids start at 10 to stay clear of those given to the nodes above.
        nodes.push_back(op(path.back().c_str(), 10 + k, CONCAT, shaped({1, 4, 2, 2}), 1));
    }
    path.push_back("out");
    zun_test_graph g = zun_test_kit_build(nodes, {path});
    ASSERT_TRUE(g);
    set_implementation(g, "c", kOffloaded);
    auto compiler = compiler_with({{IXO_CONFIG_ENABLE_ROI, 1}});
    concat_roi transform(*zun_nn_factory::get());
    transform.set_compiler_internal(compiler.get());
    // The results live outside the lambda and are checked after it returns. They start with values
    // that the checks reject, so a body that did not run cannot pass.
    bool qualifies = false;
    int status = -1;
    bool changed = false;
    // 256 KiB over 3,000 concatenations leaves about 87 bytes for each, too little for a walk that
    // takes a stack frame per node.
    ASSERT_TRUE(zun_test_run_on_stack(256 * 1024, [&] {
        qualifies = concat_roi::can_enable_concat_roi(*g["cat" + std::to_string(kConcats - 1)]);
        status = zun_test_run_transform(transform, *g.graph, changed);
    }));
    EXPECT_TRUE(qualifies);
    EXPECT_EQ(status, ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);
    // The last concatenation's input is a part of its output.
    const zun_nn_tensor* part = g["cat" + std::to_string(kConcats - 2)]->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    ASSERT_NE(part, nullptr);
    // Every concatenation has one input of its own shape, so the region spans the full extents.
    EXPECT_EQ(part->storage().regions, (zun_nn_data_roi{{0, 1}, {0, 4}, {0, 2}, {0, 2}}));
}

}  // namespace
