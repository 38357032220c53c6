// Reshape node: a shape input of INT32 values, as a host hands one over, is
// read value by value, under the same rule as the 64-bit shapes the
// compiler makes.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "common/zun_nn_op_node_test_util.h"
#include "common/zun_test_tensors.h"
#include "ir/nodes/zun_nn_node_reshape.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_param_names.h"

namespace {

using namespace zun_test;
using shape_t = std::vector<int32_t>;

struct int32_case {
    const char* label;
    shape_t values;
    int status;
    shape_t output;  // when status is 0
};

// Input [1, 4, 4, 8]: 128 elements.
const int32_case kInt32Cases[] = {
    {"placeholder_of_one", {1, -1, 2, 64}, ZUN_NN_SUCCESS, {1, 1, 2, 64}},  // 128 / 128
    {"placeholder_of_two", {1, -1, 2, 32}, ZUN_NN_SUCCESS, {1, 2, 2, 32}},  // 128 / 64
    {"zeros_keep_dimensions", {0, 0, -1}, ZUN_NN_SUCCESS, {1, 4, 32}},  // 128 / (1 x 4)
    {"flatten", {-1}, ZUN_NN_SUCCESS, {128}},
    {"two_placeholders", {-1, 2, -1}, ZUN_NN_ERR_INVALID, {}},
    {"value_below_minus_one", {-3, 128}, ZUN_NN_ERR_INVALID, {}},
};

class ReshapeInt32Shape : public ::testing::TestWithParam<int32_case> {};
void PrintTo(const int32_case& c, std::ostream* os) { *os << c.label; }

TEST_P(ReshapeInt32Shape, BuildsTheTargetShape) {
    const int32_case& c = GetParam();
    node_ptr node = make_op_node(RESHAPE);
    attach(*node, ZUN_NN_PORT_INPUT, 0, make_empty_tensor(ZUN_NN_INT8, {1, 4, 4, 8}));
    const shape_t count{static_cast<int32_t>(c.values.size())};
    as_constant(attach(*node, ZUN_NN_PORT_INPUT, 1, make_tensor<int32_t>(ZUN_NN_INT32, count, c.values)));
    zun_nn_tensor* out = attach_unknown_output(*node);
    bool changed = false;
    EXPECT_EQ(node->infer_shape(changed), c.status);
    EXPECT_EQ(out->valid_shape(), c.status == ZUN_NN_SUCCESS);
    if (c.status == ZUN_NN_SUCCESS) {
        EXPECT_EQ(out->shape(), c.output);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ReshapeInt32Shape, ::testing::ValuesIn(kInt32Cases), zun_test_row_name());

// The values as inference reads them: INT32 as they are, INT64 cut to their
// low 32 bits; a block too short for its elements gives 5.
TEST(ReshapeShapeValues, ReadByTheTensorsType) {
    std::vector<int32_t> values;
    tensor_ptr narrow = make_tensor<int32_t>(ZUN_NN_INT32, {3}, {1, -1, 64});
    ASSERT_EQ(zun_nn_node_reshape::read_shape_values(*narrow, values), ZUN_NN_SUCCESS);
    EXPECT_EQ(values, (shape_t{1, -1, 64}));

    // 2^32 + 4 keeps its low 32 bits: 4.
    tensor_ptr wide = make_tensor<int64_t>(ZUN_NN_INT64, {2}, {(int64_t{1} << 32) + 4, -1});
    ASSERT_EQ(zun_nn_node_reshape::read_shape_values(*wide, values), ZUN_NN_SUCCESS);
    EXPECT_EQ(values, (shape_t{4, -1}));

    // Three INT32 values announced, two held.
    tensor_ptr short_block = make_tensor<int32_t>(ZUN_NN_INT32, {2}, {1, 2});
    short_block->shape() = {3};
    EXPECT_EQ(zun_nn_node_reshape::read_shape_values(*short_block, values), ZUN_NN_ERR_INVALID);
}

}  // namespace
