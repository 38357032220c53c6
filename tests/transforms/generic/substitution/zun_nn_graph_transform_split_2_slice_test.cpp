// Split to slices: one SLICE per used output reading the split's producer,
// the offsets of unused outputs, and the splits refused before any edit.

#include "transforms/generic/substitution/zun_nn_graph_transform_split_2_slice.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "ir/nodes/properties/zun_nn_slice_properties.h"
#include "ir/nodes/properties/zun_nn_split_properties.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/transforms/generic/movement/zun_test_movement.h"

namespace {

using namespace zun_test_movement;

// Each row pairs a builder for the graph before the pass with one for the graph expected after it,
// and the parameterized test hands both to expect_transformed with the expected status and changed
// flag. split_graph makes the input, and sliced_graph spells out the result by hand from the same
// split_use. The two must agree on the names, ids and links of the output nodes, so a change to
// one usually needs the same change in the other. Refused splits come from split_graph with odd
// lengths or from the small builders further down.
const zun_nn_tensor_shape kIn = {1, 10, 4};
const zun_nn_tensor_shape kFirst = {1, 3, 4};
const zun_nn_tensor_shape kSecond = {1, 7, 4};

// Which outputs of the split are read, and by how many output nodes.
struct split_use {
    // With these defaults, `{}` stands for a split whose two outputs are each read once.
    int first_readers = 1;
    int second_readers = 1;
};

// in [1, 10, 4] -> split (axis 1, lengths `lengths`, outputs [1, 3, 4] and
// [1, 7, 4]); output i feeds output nodes "o<i>_<k>".
zun_test_graph split_graph(const split_use& use, std::vector<int32_t> lengths = {3, 7}) {
    zun_test_graph g = zun_test_kit_graph();
    // The op is made with one input and two outputs but only the first output's shape, so the
    // second is set separately. The && chain stops at the first failure, and `built` carries that
    // to the single exit below.
    bool built = zun_test_add_input(g, "in", 0, shaped(kIn)) != nullptr &&
                 zun_test_add_op(g, "split", 1, SPLIT, shaped(kFirst), 1, 2) != nullptr &&
                 zun_test_set_output(g, "split", 1, shaped(kSecond)) != nullptr &&
                 zun_test_link(g, {"in", "split"}) == ZUN_NN_SUCCESS;
    // Ids run on across both outputs, clear of 0 and 1: with {2, 1}, o0_0 gets 10, o0_1 gets 11
    // and o1_0 gets 12. sliced_graph counts the same way.
    int32_t id = 10;
    for (int output = 0; output < 2 && built; ++output) {
        for (int k = 0; k < (output == 0 ? use.first_readers : use.second_readers) && built; ++k) {
            const std::string name = "o" + std::to_string(output) + "_" + std::to_string(k);
            built = zun_test_add_output(g, name, id++) != nullptr &&
                    zun_test_connect(g, "split", output, name, 0) == ZUN_NN_SUCCESS;
        }
    }
    // A failed build also yields null here, so one check covers both failures.
    auto* record = built ? zun_test_record<zun_nn_split_properties>(g, "split") : nullptr;
    if (record == nullptr) {
        g.graph.reset();
        return g;
    }
    record->axis() = 1;
    // Only the record takes `lengths`; the output tensors stay 3 and 7 long, so a bad list
    // contradicts nothing but the record.
    zun_nn_split_vectors vectors{std::move(lengths)};
    record->set_split_vectors(vectors);
    return g;
}

// The result: in -> one slice per read output (named "split_slice_after",
// the split's id, writing a copy of that output's tensor) -> its readers.
zun_test_graph sliced_graph(const split_use& use) {
    zun_test_graph g = zun_test_kit_graph();
    bool built = zun_test_add_input(g, "in", 0, shaped(kIn)) != nullptr;
    int32_t id = 10;
    // Running sums of the lengths: 0 to 3, then 3 to 3 + 7 = 10, ends exclusive. They are indexed
    // by output, not by slice, so the second slice starts at 3 even when the first is absent.
    const int32_t begins[] = {0, 3};
    const int32_t ends[] = {3, 10};
    for (int output = 0; output < 2 && built; ++output) {
        const int readers = output == 0 ? use.first_readers : use.second_readers;
        const std::string slice = "s" + std::to_string(output);
        // An unread output gets no slice and leaves `built` true; with {0, 0} only "in" remains.
        if (readers > 0) {
            built = zun_test_add_op(g, slice, 1, SLICE, shaped(output == 0 ? kFirst : kSecond)) != nullptr &&
                    zun_test_link(g, {"in", slice}) == ZUN_NN_SUCCESS;
        }
        for (int k = 0; k < readers && built; ++k) {
            const std::string name = "o" + std::to_string(output) + "_" + std::to_string(k);
            built = zun_test_add_output(g, name, id++) != nullptr && zun_test_link(g, {slice, name}) == ZUN_NN_SUCCESS;
        }
        if (readers > 0 && built) {
            // Both slices end up with the same name, so "s0" and "s1" tell them apart while
            // linking, and the renaming comes last.
            zun_nn_node* node = g[slice];
            node->name() = "split_slice_after";
            node->compiler_generated() = true;
            node->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->name() = "split:" + std::to_string(output);
            // Order is begin, end, axis, stride. The second output gets {3}, {10}, {1}, {1}: 10 -
            // 3 = 7 elements along axis 1, as in kSecond.
            dynamic_cast<zun_nn_slice_properties*>(node->properties())->slice_vectors() = {
                {begins[output]}, {ends[output]}, {1}, {1}};
        }
    }
    if (!built) {
        g.graph.reset();
    }
    return g;
}

// ---------------------------------------------------------------------------
// The pass

struct split_row {
    const char* name;
    graph_builder before;
    graph_builder after;  // null: unchanged
    int status;
    // Separate from `status`, since success alone doesn't tell an edited graph from one with no
    // split.
    bool changed;
};
// GoogleTest finds this by argument-dependent lookup and prints the row's name in place of its raw
// bytes.
void PrintTo(const split_row& row, std::ostream* os) { *os << row.name; }

class SplitToSliceTest : public ::testing::TestWithParam<split_row> {};

TEST_P(SplitToSliceTest, ReplacesSplitsBySlices) {
    const split_row& row = GetParam();
    zun_nn_graph_transform_split_2_slice transform(*zun_nn_factory::get());
    expect_transformed(transform, row.before, row.after, row.status, row.changed);
}

zun_test_graph split_without_record() {
    zun_test_graph g = split_graph({});
    if (g) {
        // The record is dropped only after the graph is complete, so nothing else differs from the
        // accepted case.
        g["split"]->set_properties(nullptr);
    }
    return g;
}
zun_test_graph split_without_outputs() {
    // Built directly because split_graph always gives the split two outputs; here the counts are
    // one input and none.
    return zun_test_kit_build({input(shaped(kIn)), {"split", 1, OP_NODE, SPLIT, shaped(kIn), 1, 0}},
                              {{"in", "split"}});
}
zun_test_graph no_split() { return line({input(shaped(kIn)), op("r", 1, RELU, shaped(kIn)), output(2)}); }

// Every refusal pairs ZUN_NN_ERR_INVALID with a null `after`, so the graph must come back
// unedited. For {INT32_MAX, 7} the second slice would begin at 2147483647, which still fits, but
// end at 2147483654, which doesn't.
INSTANTIATE_TEST_SUITE_P(
    Rows, SplitToSliceTest,
    ::testing::Values(
        // [1, 10, 4] along axis 1 by (3, 7): [0, 3) and [3, 10).
        split_row{"lengths_3_and_7", [] { return split_graph({}); }, [] { return sliced_graph({}); },
                  ZUN_NN_SUCCESS, true},
        // The unused first output still moves the offset of the second.
        split_row{"unused_first_output", [] { return split_graph({0, 1}); }, [] { return sliced_graph({0, 1}); },
                  ZUN_NN_SUCCESS, true},
        split_row{"no_output_used", [] { return split_graph({0, 0}); }, [] { return sliced_graph({0, 0}); },
                  ZUN_NN_SUCCESS, true},
        split_row{"one_slice_feeds_both_readers", [] { return split_graph({2, 1}); },
                  [] { return sliced_graph({2, 1}); }, ZUN_NN_SUCCESS, true},
        split_row{"graph_without_split", no_split, nullptr, ZUN_NN_SUCCESS, false},
        split_row{"fewer_lengths_than_outputs", [] { return split_graph({}, {3}); }, nullptr, ZUN_NN_ERR_INVALID,
                  false},
        split_row{"lengths_beyond_the_int_range", [] { return split_graph({}, {INT32_MAX, 7}); }, nullptr,
                  ZUN_NN_ERR_INVALID, false},
        split_row{"split_without_record", split_without_record, nullptr, ZUN_NN_ERR_INVALID, false},
        split_row{"split_without_outputs", split_without_outputs, nullptr, ZUN_NN_ERR_INVALID, false}),
    zun_test_row_name());

TEST(SplitToSliceCallTest, NamesItself) {
    zun_nn_graph_transform_split_2_slice transform(*zun_nn_factory::get());
    EXPECT_EQ(transform.name(), "split_2_slice");
    EXPECT_EQ(transform.info(), "convert split to slice");
}

}  // namespace
