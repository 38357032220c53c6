// Output padding of a deconvolution folded into its end padding: the
// entries that fold, the ones that stay, and indices without a stride entry
// or padding pair.

#include "transforms/accelerator/canonicalize/zun_nn_graph_transform_ixo_deconv_outpad_to_pad.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "ir/nodes/properties/zun_nn_deconv_properties.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/transforms/accelerator/canonicalize/zun_test_canonicalize.h"

namespace {

using namespace zun_test_movement;
using namespace zun_test_canonicalize;
using transform_t = zun_nn_graph_transform_ixo_deconv_outpad_to_pad;

// The int32 limits feed the two overflow rows: subtracting 1 from kMin, or subtracting -1 from
// kMax, leaves the range.
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

// The first three vectors are written into the deconvolution's record before the run and the
// `_after` ones are compared with it afterwards. Their lengths may differ, which is how an index
// comes to lack a stride entry or a padding pair.
struct outpad_row {
    const char* name;
    std::vector<int> stride;
    std::vector<int> output_padding;
    pairs pads;
    std::vector<int> output_padding_after;
    pairs pads_after;
    bool changed;
};
// gtest finds this by argument-dependent lookup, so it has to stay in the row's namespace;
// failures then print the name instead of raw bytes.
void PrintTo(const outpad_row& row, std::ostream* os) { *os << row.name; }

class DeconvOutpadTest : public ::testing::TestWithParam<outpad_row> {};

TEST_P(DeconvOutpadTest, FoldsOutputPaddingIntoTheEndPadding) {
    const outpad_row& row = GetParam();
    zun_test_graph g =
        line({input(shaped({1, 4, 8, 8})), op("deconv", 1, DECONV, shaped({1, 4, 16, 16})), output(2)});
    ASSERT_TRUE(g);
    // The checks after the run read through this same pointer, so they also require the pass to
    // edit the record in place.
    auto* record = zun_test_record<zun_nn_deconv_properties>(g, "deconv");
    ASSERT_NE(record, nullptr);
    record->stride() = row.stride;
    record->output_padding() = row.output_padding;
    record->padding().pads = row.pads;
    // Counted before the run: the fold may only rewrite the record, not insert or remove a node.
    const unsigned nodes = g.graph->get_node_count(ZUN_NN_ANY_NODE_TYPE, ZUN_NN_ANY_OP);

    transform_t transform(*zun_nn_factory::get());
    // Starting from the opposite of the expected value makes a run that never writes the flag
    // fail.
    bool changed = !row.changed;
    ASSERT_EQ(zun_test_run_transform(transform, *g.graph, changed), ZUN_NN_SUCCESS);
    EXPECT_EQ(changed, row.changed);
    // The whole vector is compared, so a folded entry must become 0 and keep its place rather than
    // be erased.
    EXPECT_EQ(record->output_padding(), row.output_padding_after);
    EXPECT_EQ(record->padding().pads, row.pads_after);
    EXPECT_EQ(record->stride(), row.stride);
    EXPECT_EQ(g.graph->get_node_count(ZUN_NN_ANY_NODE_TYPE, ZUN_NN_ANY_OP), nodes);
}

// An entry below its stride is subtracted from the end padding and zeroed: strides {2, 3} with
// output padding {1, 2} turn ends 1 and 2 into 1 - 1 = 0 and 2 - 2 = 0. A negative entry follows
// the same subtraction: 2 - (-5) = 7.
const outpad_row kOutpadRows[] = {
    {"stride_2_outpad_1", {2}, {1}, {{1, 1}}, {0}, {{1, 0}}, true},
    {"outpad_of_a_whole_stride_stays", {2}, {2}, {{1, 1}}, {2}, {{1, 1}}, false},
    {"no_outpad", {2}, {0}, {{1, 1}}, {0}, {{1, 1}}, false},
    {"two_dimensions", {2, 3}, {1, 2}, {{1, 1}, {2, 2}}, {0, 0}, {{1, 0}, {2, 0}}, true},
    {"only_one_dimension_folds", {2, 2}, {0, 1}, {{1, 1}, {2, 2}}, {0, 0}, {{1, 1}, {2, 1}}, true},
    // The end padding may go below zero: a smaller crop is a larger output.
    {"end_padding_below_zero", {4}, {3}, {{0, 1}}, {0}, {{0, -2}}, true},
    // Indices without a stride entry or padding pair stay.
    {"index_without_stride_entry", {2}, {1, 1}, {{1, 1}, {2, 2}}, {0, 1}, {{1, 0}, {2, 2}}, true},
    {"index_without_padding_pair", {2, 2}, {1, 1}, {{1, 1}}, {0, 1}, {{1, 0}}, true},
    {"no_padding_pairs", {2}, {1}, {}, {1}, {}, false},
    // A negative output padding crops that many rows at the end: more end
    // padding, whatever the stride.
    {"negative_crops_at_the_end", {2}, {-1}, {{0, 0}}, {0}, {{0, 1}}, true},
    {"negative_beyond_the_stride_crops_too", {2, 2}, {-5, -5}, {{1, 0}, {0, 2}}, {0, 0}, {{1, 5}, {0, 7}}, true},
    // A new end padding beyond the int32 range stays.
    {"end_padding_overflow", {2}, {1}, {{0, kMin}}, {1}, {{0, kMin}}, false},
    {"crop_overflow", {2}, {-1}, {{0, kMax}}, {-1}, {{0, kMax}}, false},
};
INSTANTIATE_TEST_SUITE_P(Rows, DeconvOutpadTest, ::testing::ValuesIn(kOutpadRows), zun_test_row_name());

TEST(DeconvOutpadRefusalTest, ADeconvolutionWithoutRecordIsRefused) {
    zun_test_graph g =
        line({input(shaped({1, 4, 8, 8})), op("deconv", 1, DECONV, shaped({1, 4, 16, 16})), output(2)});
    ASSERT_TRUE(g);
    // Without the record there is no stride or padding to read, so the pass must return an error
    // and leave `changed` false.
    g["deconv"]->set_properties(nullptr);
    transform_t transform(*zun_nn_factory::get());
    bool changed = false;
    EXPECT_EQ(zun_test_run_transform(transform, *g.graph, changed), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(changed);
    EXPECT_EQ(transform.name(), "deconv_outpad_to_pad");
    EXPECT_EQ(transform.info(), "add pad op for deconv output padding");
}

}  // namespace
