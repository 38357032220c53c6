/*
 * Pins how a spatial dimension, 0 for H and 1 for W, is turned into a tensor axis, and how the
 * extent at that axis is read from a shape. Table rows drive both suites: the first checks the
 * bare axis arithmetic, the second builds a tensor and reads its H and W. A result of -1 stands
 * for no such axis or extent.
 */
#include "transforms/generic/depth_first/zun_nn_graph_transform_dfcut_utils.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "tests/common/zun_test_param_names.h"
#include "tests/common/zun_test_tensors.h"

namespace {

using utils = zun_nn_graph_transform_dfcut_utils;

// ---------------------------------------------------------------- spatial axes

struct axis_row {
    const char* name;
    int dimension;
    int rank;
    int source;
    // Expected axis, counted from the back: at rank 4, H is 4 - 2 = 2 for sources 1 and 3 but 4 -
    // 3 = 1 for sources 2 and 4, with W one further.
    int axis;
};

// gtest finds this overload by argument-dependent lookup and prints the row's name instead of its
// raw bytes.
void PrintTo(const axis_row& row, std::ostream* os) { *os << row.name; }

class DfcutSpatialDimIndexTest : public ::testing::TestWithParam<axis_row> {};

TEST_P(DfcutSpatialDimIndexTest, FollowsTheGraphSource) {
    const axis_row& row = GetParam();
    EXPECT_EQ(utils::get_spatial_dim_index(row.dimension, row.rank, row.source), row.axis);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, DfcutSpatialDimIndexTest,
    ::testing::Values(axis_row{"w_rank4_source4", 1, 4, 4, 2}, axis_row{"h_rank4_source3", 0, 4, 3, 2},
                      axis_row{"h_rank4_source1", 0, 4, 1, 2}, axis_row{"w_rank4_source1", 1, 4, 1, 3},
                      axis_row{"h_rank4_source2", 0, 4, 2, 1}, axis_row{"w_rank4_source2", 1, 4, 2, 2},
                      axis_row{"h_rank5_source4", 0, 5, 4, 2}, axis_row{"dimension_2", 2, 4, 1, -1},
                      axis_row{"dimension_minus_1", -1, 4, 1, -1}, axis_row{"source_0", 0, 4, 0, -1},
                      axis_row{"source_5", 0, 4, 5, -1}, axis_row{"source_6", 1, 4, 6, -1},
                      // A rank too small to hold the axis has none (never a negative index).
                      axis_row{"h_rank1_source2", 0, 1, 2, -1}, axis_row{"w_rank1_source1", 1, 1, 1, 0}),
    zun_test_row_name());

struct extent_row {
    const char* name;
    zun_nn_tensor_shape shape;
    int source;
    int h;
    int w;
};

void PrintTo(const extent_row& row, std::ostream* os) { *os << row.name; }

class DfcutSpatialExtentTest : public ::testing::TestWithParam<extent_row> {};

TEST_P(DfcutSpatialExtentTest, ReadsTheShapeAtTheSourcesAxes) {
    const extent_row& row = GetParam();
    const zun_test::tensor_ptr tensor = zun_test::make_empty_tensor(ZUN_NN_FLOAT32, row.shape);
    // Must stop here on a failed build: a null tensor also reads as -1 and would let the -1 rows
    // pass.
    ASSERT_NE(tensor, nullptr);
    EXPECT_EQ(utils::get_dimH(tensor.get(), row.source), row.h);
    EXPECT_EQ(utils::get_dimW(tensor.get(), row.source), row.w);
}

// Rank 2 has no extent even under source 1, while rank 3 is enough: {8, 20, 30} under source 2
// reads H at axis 0 and W at axis 1.
INSTANTIATE_TEST_SUITE_P(Rows, DfcutSpatialExtentTest,
                         ::testing::Values(extent_row{"nchw_source1", {1, 8, 20, 30}, 1, 20, 30},
                                           extent_row{"nhwc_source2", {1, 8, 20, 30}, 2, 8, 20},
                                           extent_row{"source3", {1, 8, 20, 30}, 3, 20, 30},
                                           extent_row{"source4", {1, 8, 20, 30}, 4, 8, 20},
                                           extent_row{"builder_source5", {1, 8, 20, 30}, 5, -1, -1},
                                           extent_row{"host_source6", {1, 8, 20, 30}, 6, -1, -1},
                                           extent_row{"rank3_source2", {8, 20, 30}, 2, 8, 20},
                                           extent_row{"rank2_source1", {20, 30}, 1, -1, -1},
                                           extent_row{"rank2_source2", {20, 30}, 2, -1, -1},
                                           extent_row{"scalar", {}, 1, -1, -1}),
                         zun_test_row_name());

// Sources 1 and 2 both have spatial axes, so the -1 comes from the null tensor alone.
TEST(DfcutSpatialExtentTest, NullTensorHasNoExtent) {
    EXPECT_EQ(utils::get_dimH(nullptr, 1), -1);
    EXPECT_EQ(utils::get_dimW(nullptr, 2), -1);
}

}  // namespace
