// Negative padding: crops become a SLICE behind the PAD (or in its place),
// positive counts stay in the re-inferred PAD, and the PADs that are left
// alone or refused.

#include "transforms/generic/padding/zun_nn_graph_transform_negative_pad.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "ir/nodes/properties/zun_nn_pad_properties.h"
#include "ir/nodes/properties/zun_nn_slice_properties.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/transforms/generic/movement/zun_test_movement.h"

namespace {

using namespace zun_test_movement;
using pairs = std::vector<std::pair<int32_t, int32_t>>;

// Type and pads are overwritten as a whole, so a second call on the same graph replaces the counts
// of the first; the 32-bit test below relies on that. A failed ASSERT leaves only this helper: the
// caller carries on with the pads unset, and the test is still reported as failed.
void set_pads(zun_test_graph& g, const std::string& name, const pairs& pads,
              zun_nn_padding_type type = ZUN_NN_PADDING_CUSTOM) {
    auto* record = zun_test_record<zun_nn_pad_properties>(g, name);
    ASSERT_NE(record, nullptr) << name;
    record->padding().type = type;
    record->padding().pads = pads;
}

// The four vectors are begins, ends, axes and strides, in that order. Begins are inclusive and
// ends exclusive: begin 1 and end 7 on an axis of 8 give 6 elements.
void set_box(zun_test_graph& g, const std::string& name, const zun_nn_slice_vectors& box) {
    auto* record = zun_test_record<zun_nn_slice_properties>(g, name);
    ASSERT_NE(record, nullptr) << name;
    record->slice_vectors() = box;
}

// The SLICE the rewrite makes: named after the PAD, its id, generated.
zun_test_kit_node crop(const zun_nn_tensor_shape& shape, const char* name = "pad_slice", int32_t id = 1) {
    // The default id is the PAD's own, so where the PAD is kept both nodes carry id 1 in the
    // expected graph.
    return op(name, id, SLICE, shaped(shape));
}

// in [1, 3, 8, 8] -> pad (output `out`) -> out.
zun_test_graph padded(const pairs& pads, const zun_nn_tensor_shape& out,
                      zun_nn_padding_type type = ZUN_NN_PADDING_CUSTOM) {
    // `out` is written by hand and has to agree with `pads`: input + before + after on each
    // dimension, a crop counting as negative. A dimension without a pair keeps its size.
    zun_test_graph g = line({input(shaped({1, 3, 8, 8})), op("pad", 1, PAD, shaped(out)), output(2)});
    if (g) {
        set_pads(g, "pad", pads, type);
    }
    return g;
}

// The rewritten graph: in -> [pad ->] slice -> out, the slice writing the
// PAD's former output tensor "pad:0".
zun_test_graph cropped(const zun_nn_slice_vectors& box, const zun_nn_tensor_shape& out, const pairs* kept_pads = nullptr,
                       const zun_nn_tensor_shape& padded_shape = {}) {
    std::vector<zun_test_kit_node> nodes = {input(shaped({1, 3, 8, 8}))};
    if (kept_pads != nullptr) {
        nodes.push_back(op("pad", 1, PAD, shaped(padded_shape)));
    }
    // Pushed after the optional PAD because line() joins the nodes in list order: the slice then
    // reads the PAD's output, or the graph input when no PAD is kept.
    nodes.push_back(crop(out));
    nodes.push_back(output(2));
    zun_test_graph g = renamed(line(nodes), "pad_slice", "pad:0");
    if (g) {
        g["pad_slice"]->compiler_generated() = true;
        set_box(g, "pad_slice", box);
        // `kept_pads` holds just the positive counts; the crops are all in `box`. With a PAD kept,
        // the box counts on `padded_shape`, otherwise on the input's shape.
        if (kept_pads != nullptr) {
            set_pads(g, "pad", *kept_pads);
        }
    }
    return g;
}

// ---------------------------------------------------------------------------
// The pass

struct pad_row {
    const char* name;
    graph_builder before;
    graph_builder after;  // null: unchanged
    int status;
    bool changed;
};
// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of pad_row. Without it a failing row would be printed as raw bytes instead of its name.
void PrintTo(const pad_row& row, std::ostream* os) { *os << row.name; }

class NegativePadTest : public ::testing::TestWithParam<pad_row> {};

// Status, `changed` and the resulting graph are separate expectations. The last row needs that:
// its graph differs from the one it started with, yet the status is an error and `changed` is
// false.
TEST_P(NegativePadTest, TurnsCropsIntoSlices) {
    const pad_row& row = GetParam();
    zun_nn_graph_transform_negative_pad transform(*zun_nn_factory::get());
    expect_transformed(transform, row.before, row.after, row.status, row.changed);
}

// One (before, after) pair for each dimension. On the input's [1, 3, 8, 8] this gives 8 - 1 - 1 =
// 6 and 8 + 0 - 2 = 6, hence the [1, 3, 6, 6] used with it. No count is positive, so no PAD has to
// remain.
const pairs kCropsOnly = {{0, 0}, {0, 0}, {-1, -1}, {0, -2}};
// Begins max(-b, 0); ends L + min(a, 0): 1, 3, 8 - 1, 8 - 2.
const zun_nn_slice_vectors kCropsBox = {{0, 0, 1, 0}, {1, 3, 7, 6}, {0, 1, 2, 3}, {1, 1, 1, 1}};

zun_test_graph crops_only() { return padded(kCropsOnly, {1, 3, 6, 6}); }
zun_test_graph crops_only_sliced() { return cropped(kCropsBox, {1, 3, 6, 6}); }

// (2, -1) on 8: the PAD keeps (2, 0) and gives 10; the slice ends at
// 8 + 2 + 0 - 1 = 9 on the padded axis, so 9 = 8 + 2 - 1 come out.
zun_test_graph pad_then_crop() { return padded({{0, 0}, {0, 0}, {2, -1}, {0, 0}}, {1, 3, 9, 8}); }
// The slice begins at 0 on dimension 2 although the PAD adds 2 in front, since those 2 belong to
// the result. Only the tenth element is cut off; the other axes are taken whole: 1, 3 and 8.
zun_test_graph pad_then_crop_sliced() {
    static const pairs kept = {{0, 0}, {0, 0}, {2, 0}, {0, 0}};
    return cropped({{0, 0, 0, 0}, {1, 3, 9, 8}, {0, 1, 2, 3}, {1, 1, 1, 1}}, {1, 3, 9, 8}, &kept, {1, 3, 10, 8});
}
// (-1, 2) on 8: the PAD keeps (0, 2) and gives 10; the slice takes [1, 10).
zun_test_graph crop_then_pad() { return padded({{0, 0}, {0, 0}, {0, 0}, {-1, 2}}, {1, 3, 8, 9}); }
// The crop at the front moves the begin to 1, and the end is the whole padded axis: 8 + 2 = 10.
// That leaves 10 - 1 = 9 elements, the same as 8 - 1 + 2 in the PAD the test starts from.
zun_test_graph crop_then_pad_sliced() {
    static const pairs kept = {{0, 0}, {0, 0}, {0, 0}, {0, 2}};
    return cropped({{0, 0, 0, 1}, {1, 3, 8, 10}, {0, 1, 2, 3}, {1, 1, 1, 1}}, {1, 3, 8, 9}, &kept, {1, 3, 8, 10});
}

// 8 + 1 + 1 = 10 and 8 + 0 + 2 = 10. With no negative count there is nothing to cut, so the pass
// has to report success and no change.
zun_test_graph positive_only() { return padded({{0, 0}, {0, 0}, {1, 1}, {0, 2}}, {1, 3, 10, 10}); }
// Negative counts count only in a CUSTOM record.
zun_test_graph negative_but_not_custom() { return padded(kCropsOnly, {1, 3, 6, 6}, ZUN_NN_PADDING_VALID); }
zun_test_graph no_pad() { return line({input(shaped({1, 3, 8, 8})), op("r", 1, RELU, shaped({1, 3, 8, 8})), output(2)}); }

// The crop feeds two consumers: one slice feeds both.
zun_test_graph crops_with_two_consumers() { return with_second_output(crops_only(), "pad", 3); }
// The second output takes the same id, 3, as in the graph before the rewrite, but hangs on the
// slice, which now stands where the PAD stood.
zun_test_graph crops_with_two_consumers_sliced() { return with_second_output(crops_only_sliced(), "pad_slice", 3); }

// The pads also arrive on a constant at input 1, which goes with the PAD.
zun_test_graph crops_with_pads_constant() {
    // This row is compared with crops_only_sliced, which has no "pads" node. A constant left
    // behind without a reader would therefore fail it.
    zun_test_graph g = crops_only();
    if (g && (zun_test_add_constant<int64_t>(g, "pads", 5, {{8}, ZUN_NN_INT64}, {0, 0, 1, 0, 0, 0, 1, 2}) == nullptr ||
              zun_test_connect(g, "pads", 0, "pad", 1) != ZUN_NN_SUCCESS)) {
        // A half-built graph is dropped, so a failed setup cannot be taken for a PAD that simply
        // has no constant.
        g.graph.reset();
    }
    return g;
}

// Fewer pairs than the input's rank: refused before anything is made.
zun_test_graph too_few_pairs() { return padded({{0, 0}, {0, 0}, {-1, -1}}, {1, 3, 6, 8}); }

// Two cropping PADs side by side; the first (in graph order) has too few
// pairs. The second is still rewritten, but `changed` stays false once the
// result is not 0.
zun_test_graph two_pads(bool first_fails) {
    // Both PADs read the same input and each has an output of its own, so rewriting or refusing
    // one leaves the path of the other intact.
    zun_test_graph g = zun_test_kit_build({input(shaped({1, 3, 8, 8})), op("pad", 1, PAD, shaped({1, 3, 6, 6})),
                                           op("pad2", 3, PAD, shaped({1, 3, 6, 6})), output(2), output(4, "out2")},
                                          {{"in", "pad", "out"}, {"in", "pad2", "out2"}});
    if (g) {
        // Three pairs against an input of rank 4 make the first PAD fail, while kCropsOnly has the
        // four it needs.
        set_pads(g, "pad", first_fails ? pairs{{0, 0}, {0, 0}, {-1, -1}} : kCropsOnly);
        set_pads(g, "pad2", kCropsOnly);
    }
    return g;
}
zun_test_graph two_pads_second_sliced(bool first_sliced) {
    std::vector<zun_test_kit_node> nodes = {input(shaped({1, 3, 8, 8})), output(2), output(4, "out2")};
    std::vector<std::vector<std::string>> paths;
    if (first_sliced) {
        nodes.push_back(crop({1, 3, 6, 6}));
        paths.push_back({"in", "pad_slice", "out"});
    } else {
        // The refused PAD stays in the expected graph with its node, id and declared shape; its
        // three pairs are put back further down.
        nodes.push_back(op("pad", 1, PAD, shaped({1, 3, 6, 6})));
        paths.push_back({"in", "pad", "out"});
    }
    nodes.push_back(crop({1, 3, 6, 6}, "pad2_slice", 3));
    paths.push_back({"in", "pad2_slice", "out2"});
    // Output tensors are renamed after building because the rewrite hands the former PAD's tensor
    // to the slice: "pad2:0" here, and "pad:0" below if the first PAD was rewritten too.
    zun_test_graph g = renamed(zun_test_kit_build(nodes, paths), "pad2_slice", "pad2:0");
    if (g) {
        g["pad2_slice"]->compiler_generated() = true;
        set_box(g, "pad2_slice", kCropsBox);
        if (first_sliced) {
            g = renamed(std::move(g), "pad_slice", "pad:0");
            g["pad_slice"]->compiler_generated() = true;
            set_box(g, "pad_slice", kCropsBox);
        } else {
            set_pads(g, "pad", {{0, 0}, {0, 0}, {-1, -1}});
        }
    }
    return g;
}

// A row with nullptr for `after` expects the graph back as it was. Each rewritten row differs in
// one respect: which side is cropped, how many consumers there are, where the pads come from or
// how many PADs the graph has.
INSTANTIATE_TEST_SUITE_P(
    Rows, NegativePadTest,
    ::testing::Values(
        pad_row{"crops_only_become_a_slice", crops_only, crops_only_sliced, ZUN_NN_SUCCESS, true},
        pad_row{"pad_then_crop_keeps_the_pad", pad_then_crop, pad_then_crop_sliced, ZUN_NN_SUCCESS, true},
        pad_row{"crop_then_pad_keeps_the_pad", crop_then_pad, crop_then_pad_sliced, ZUN_NN_SUCCESS, true},
        pad_row{"two_consumers_share_the_slice", crops_with_two_consumers, crops_with_two_consumers_sliced,
                ZUN_NN_SUCCESS, true},
        pad_row{"pads_constant_goes_with_the_pad", crops_with_pads_constant, crops_only_sliced, ZUN_NN_SUCCESS, true},
        pad_row{"positive_pads_stay", positive_only, nullptr, ZUN_NN_SUCCESS, false},
        pad_row{"negative_counts_of_another_type_stay", negative_but_not_custom, nullptr, ZUN_NN_SUCCESS, false},
        pad_row{"graph_without_pads", no_pad, nullptr, ZUN_NN_SUCCESS, false},
        pad_row{"too_few_pairs_is_refused_untouched", too_few_pairs, nullptr, ZUN_NN_ERR_INVALID, false},
        pad_row{"two_cropping_pads", [] { return two_pads(false); }, [] { return two_pads_second_sliced(true); },
                ZUN_NN_SUCCESS, true},
        pad_row{"second_pad_rewritten_after_the_first_fails", [] { return two_pads(true); },
                [] { return two_pads_second_sliced(false); }, ZUN_NN_ERR_INVALID, false}),
    zun_test_row_name());

// ---------------------------------------------------------------------------

TEST(NegativePadCallTest, NamesItself) {
    zun_nn_graph_transform_negative_pad transform(*zun_nn_factory::get());
    EXPECT_EQ(transform.name(), "negative pad");
    EXPECT_EQ(transform.info(), "transform 'negative pad' into 'slice + pad' or 'slice'");
}

// Losing the whole record differs from having too few pairs: there is no padding type to read at
// all. The pass must return an error, and the node names show that no slice was added.
TEST(NegativePadCallTest, PadWithoutRecordEndsThePass) {
    zun_test_graph g = crops_only();
    ASSERT_TRUE(g);
    g["pad"]->set_properties(nullptr);
    zun_nn_graph_transform_negative_pad transform(*zun_nn_factory::get());
    bool changed = false;
    EXPECT_EQ(zun_test_run_transform(transform, *g.graph, changed), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(changed);
    EXPECT_EQ(zun_test_node_names(*g.graph), (std::vector<std::string>{"in", "out", "pad"}));
}

// A graph that refuses the SLICE keeps its PAD as it was.
TEST(NegativePadCallTest, RefusedSliceLeavesThePad) {
    // Filled in by the kit call below and used just to switch the refusal on; `g` holds the graph
    // itself.
    zun_test_refusing_graph* graph = nullptr;
    zun_test_graph g = zun_test_refusing_kit_graph(graph);
    ASSERT_NE(zun_test_add_input(g, "in", 0, shaped({1, 3, 8, 8})), nullptr);
    ASSERT_NE(zun_test_add_op(g, "pad", 1, PAD, shaped({1, 3, 6, 6})), nullptr);
    ASSERT_NE(zun_test_add_output(g, "out", 2), nullptr);
    ASSERT_EQ(zun_test_link(g, {"in", "pad", "out"}), ZUN_NN_SUCCESS);
    set_pads(g, "pad", kCropsOnly);
    const std::string before = zun_test_snapshot(*g.graph);
    // Switched on last, so that the nodes, the links and the snapshot are in place before the
    // graph starts refusing.
    graph->refuse = true;
    zun_nn_graph_transform_negative_pad transform(*zun_nn_factory::get());
    bool changed = false;
    EXPECT_EQ(zun_test_run_transform(transform, *g.graph, changed), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(changed);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

// (2147483647, -2147483648) on 8: the pad by the positive count alone
// would make 2147483655, beyond 32 bits. Refused naming the PAD and the
// pair, before anything changes.
TEST(NegativePadCallTest, PadBeyond32BitsIsRefusedNamingThePad) {
    zun_test_graph g = crops_only();
    ASSERT_TRUE(g);
    // The net size would fit, as 8 + 2147483647 - 2147483648 = 7. It is the intermediate PAD,
    // which carries the positive count alone, that cannot be expressed, so a check of the final
    // size would not catch this.
    set_pads(g, "pad", {{0, 0}, {0, 0}, {INT32_MAX, INT32_MIN}, {0, 0}});
    const std::string before = zun_test_snapshot(*g.graph);
    zun_nn_graph_transform_negative_pad transform(*zun_nn_factory::get());
    bool changed = false;
    zun_test_log_capture capture;
    EXPECT_EQ(zun_test_run_transform(transform, *g.graph, changed), ZUN_NN_ERR_INVALID);
    const std::string log = capture.take();
    // Exactly one such line is wanted. The text stops after "of input ", so the name of the input
    // tensor is left open.
    EXPECT_EQ(zun_test_lines_with(log, "ERROR: node pad (PAD) refused: pads (2147483647, -2147483648) on dimension 2 "
                                       "of input ")
                  .size(),
              1u)
        << log;
    EXPECT_FALSE(changed);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

// A PAD nothing reads: the SLICE finds no consumer and is taken out again.
TEST(NegativePadCallTest, SliceWithoutConsumerIsTakenOut) {
    // There is no output node, so the PAD's result has no reader to which the slice could be
    // connected.
    zun_test_graph g = line({input(shaped({1, 3, 8, 8})), op("pad", 1, PAD, shaped({1, 3, 6, 6}))});
    ASSERT_TRUE(g);
    // A crop on dimension 2 and a positive count on dimension 3 together ask for both a PAD and a
    // slice behind it.
    set_pads(g, "pad", {{0, 0}, {0, 0}, {-1, -1}, {0, 2}});
    zun_nn_graph_transform_negative_pad transform(*zun_nn_factory::get());
    bool changed = false;
    zun_test_log_capture capture;
    EXPECT_EQ(zun_test_run_transform(transform, *g.graph, changed), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(zun_test_lines_with(capture.take(), "preventing an edge from being added").size(), 1u);
    EXPECT_EQ(zun_test_node_names(*g.graph), (std::vector<std::string>{"in", "pad"}));
    // The names alone would not show an edge or tensor left over from the removed slice, so the
    // structure is checked as well. The PAD's pads and shape are not compared here.
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

}  // namespace
