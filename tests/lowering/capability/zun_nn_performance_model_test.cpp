/*
 * Checks the multiply-accumulate counts and the bytes moved that zun_nn_performance_model reports
 * for single nodes. Each table row goes through cost_node, which turns its shapes into tensors and
 * annotations, and get_macc_count then has to return the row's status and leave the row's count. A
 * further test calls the per-operation methods on a node whose operator selects none of them. The
 * counting methods overwrite the caller's integer, while get_op_mem_transfer_size adds to it; both
 * clamp at the int limits instead of wrapping.
 */
#include <gtest/gtest.h>

#include <limits>
#include <ostream>
#include <vector>

#include "common/zun_test_helper_nodes.h"
#include "common/zun_test_param_names.h"
#include "common/zun_test_tensors.h"
#include "ir/nodes/properties/zun_nn_pool_properties.h"
#include "ir/zun_nn_status.h"
#include "lowering/capability/zun_nn_performance_model.h"

using namespace zun_test;

namespace {

// Preset for the count before a call. No row expects -7 as a real result, so finding it afterwards
// proves that the call did not write to the count.
constexpr int kUntouched = -7;
constexpr int kIntMax = std::numeric_limits<int>::max();
constexpr int kIntMin = std::numeric_limits<int>::min();

// A node of `op` with input 0 (operator port 0), input 1 (operator port 1,
// a weight) and output 0 (operator port 2); each operator port annotated
// with the identity of its tensor's rank, so logical and tensor dimensions
// agree. An empty shape leaves the port without tensor.
struct macc_case {
    const char* name;
    zun_nn_op_type op;
    zun_nn_tensor_shape input;
    zun_nn_tensor_shape weight;
    zun_nn_tensor_shape output;
    // When true the node gets a pool properties record holding `kernel`, even if that kernel is
    // empty. When false it gets no record at all, which the average pool count reports as a
    // failure.
    bool pool_record;
    std::vector<int> kernel;
    int status;
    // Expected count after the call; kUntouched both for failing rows and for operators that
    // succeed without being counted.
    int count;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it has to stay
// in the namespace of macc_case. A failing row then shows its name.
void PrintTo(const macc_case& c, std::ostream* os) { *os << c.name; }

test_node_ptr cost_node(const macc_case& c) {
    // The order of this port list fixes the operator port numbers: position 0 is input 0, position
    // 1 is input 1, position 2 is output 0. The two arrays below must keep the same order, because
    // p indexes the shapes, the ports and the annotations alike.
    test_node_ptr node =
        make_test_node(c.op, 2, 1, {{ZUN_NN_PORT_INPUT, 0}, {ZUN_NN_PORT_INPUT, 1}, {ZUN_NN_PORT_OUTPUT, 0}});
    const zun_nn_tensor_shape* shapes[] = {&c.input, &c.weight, &c.output};
    const zun_nn_op_port ports[] = {{ZUN_NN_PORT_INPUT, 0}, {ZUN_NN_PORT_INPUT, 1}, {ZUN_NN_PORT_OUTPUT, 0}};
    for (int p = 0; p < 3; ++p) {
        if (!shapes[p]->empty()) {
            put(*node, ports[p].first, ports[p].second, make_empty_tensor(ZUN_NN_INT8, *shapes[p]));
            // The rank comes from the shape itself, so {4, 6} gets two identity entries and {1, 8,
            // 10, 10} four. An operator port without tensor keeps the annotation it was made with.
            node->get_shape_annotation(p).set_default(static_cast<int>(shapes[p]->size()));
        }
    }
    if (c.pool_record) {
        auto* record = new zun_nn_pool_properties();
        record->kernel() = c.kernel;
        node->set_properties(record);
    }
    return node;
}

// Columns follow macc_case. The gemm rows multiply both input dimensions by the last weight
// dimension, 4 * 6 * 5 = 120, and need no output tensor; without a weight that last factor is -1,
// giving -24. The saturating rows pass the int range in both directions: 65536 * 65536 * 2 is
// 2^33, and -70000 * 70000 is -4.9e9. Average pooling multiplies the 10 outputs by the kernel
// entries, so {2, 2} gives 40.
const macc_case kMacc[] = {
    // Kernel 5 x 3 over 4 input channels for each of 800 outputs.
    {"conv", FUSED_CONVOLUTION, {1, 4, 12, 14}, {8, 4, 3, 5}, {1, 8, 10, 10}, false, {}, 0, 48000},
    {"conv_without_output", FUSED_CONVOLUTION, {1, 4, 12, 14}, {8, 4, 3, 5}, {}, false, {}, 5, kUntouched},
    {"conv_saturates", FUSED_CONVOLUTION, {1}, {1, 65536, 65536, 2}, {1}, false, {}, 0, kIntMax},
    {"gemm", FUSED_GEMM, {4, 6}, {6, 5}, {}, false, {}, 0, 120},
    {"gemm_zero_m", FUSED_GEMM, {0, 6}, {6, 5}, {0, 5}, false, {}, 5, kUntouched},
    {"gemm_zero_n", FUSED_GEMM, {4, 6}, {6, 0}, {4, 0}, false, {}, 5, kUntouched},
    {"gemm_without_weight", FUSED_GEMM, {4, 6}, {}, {4, 5}, false, {}, 0, 4 * 6 * -1},
    {"gemm_saturates_below", FUSED_GEMM, {-70000, 70000}, {70000, 1}, {}, false, {}, 0, kIntMin},
    {"elem_add", FUSED_ELEM_ADD, {2, 3, 4}, {2, 3, 4}, {2, 3, 4}, false, {}, 0, 24},
    {"elem_sub", FUSED_ELEM_SUB, {2, 3, 4}, {}, {2, 3, 4}, false, {}, 0, 24},
    {"elem_mul", FUSED_ELEM_MUL, {2, 3, 4}, {}, {2, 3, 4}, false, {}, 0, 24},
    {"elem_div", FUSED_ELEM_DIV, {2, 3, 4}, {}, {2, 3, 4}, false, {}, 0, 24},
    {"elem_without_output", FUSED_ELEM_ADD, {2, 3, 4}, {}, {}, false, {}, 5, kUntouched},
    // An entry of 0 counts as 1.
    {"avgpool_kernel_0_3", FUSED_AVGPOOL, {1, 1, 4, 7}, {}, {1, 1, 2, 5}, true, {0, 3}, 0, 30},
    {"avgpool_kernel_2_2", FUSED_AVGPOOL, {1, 1, 4, 7}, {}, {1, 1, 2, 5}, true, {2, 2}, 0, 40},
    {"avgpool_empty_kernel", FUSED_AVGPOOL, {1, 1, 4, 7}, {}, {1, 1, 2, 5}, true, {}, 0, 10},
    {"avgpool_without_record", FUSED_AVGPOOL, {1, 1, 4, 7}, {}, {1, 1, 2, 5}, false, {}, 5, kUntouched},
    {"avgpool_without_output", FUSED_AVGPOOL, {1, 1, 4, 7}, {}, {}, true, {2, 2}, 5, kUntouched},
    {"maxpool_not_counted", FUSED_MAXPOOL, {1, 1, 4, 7}, {}, {1, 1, 2, 5}, true, {2, 2}, 0, kUntouched},
    {"deconv_not_counted", FUSED_DECONV, {1, 4, 5, 5}, {8, 4, 3, 3}, {1, 8, 7, 7}, false, {}, 0, kUntouched},
    {"conv2d_not_counted", CONV2D, {1, 4, 12, 14}, {8, 4, 3, 5}, {1, 8, 10, 10}, false, {}, 0, kUntouched},
};

class ZunPerformanceModelMacc : public ::testing::TestWithParam<macc_case> {};

TEST_P(ZunPerformanceModelMacc, Count) {
    const macc_case& c = GetParam();
    test_node_ptr node = cost_node(c);
    ASSERT_TRUE(node);
    zun_nn_performance_model model;
    int count = kUntouched;
    // Status 0 alone does not mean that a count was made: max pooling, deconvolution and CONV2D
    // return it and leave the count as it was, so both values are checked.
    EXPECT_EQ(model.get_macc_count(*node, count), c.status);
    EXPECT_EQ(count, c.count);
}

INSTANTIATE_TEST_SUITE_P(Ops, ZunPerformanceModelMacc, ::testing::ValuesIn(kMacc), zun_test_row_name());

// The named operations compute alike whatever the node's operator.
TEST(ZunPerformanceModel, OperationsCallableDirectly) {
    // One node serves all four calls: the rank-2 input and weight suit gemm, and the output of 1 *
    // 1 * 2 * 5 = 10 elements suits the others. The trailing status and count are not read here.
    const macc_case c = {"", NOP, {4, 6}, {6, 5}, {1, 1, 2, 5}, true, {0, 3}, 0, 0};
    test_node_ptr node = cost_node(c);
    ASSERT_TRUE(node);
    zun_nn_performance_model model;
    int count = kUntouched;
    EXPECT_EQ(model.get_gemm_macc(*node, count), ZUN_NN_SUCCESS);
    EXPECT_EQ(count, 120);
    // The count still holds 120 from the call before; getting 10 shows that the result is
    // assigned, not added.
    EXPECT_EQ(model.get_elem_wise_macc(*node, count), ZUN_NN_SUCCESS);
    EXPECT_EQ(count, 10);
    EXPECT_EQ(model.get_avgpool_macc(*node, count), ZUN_NN_SUCCESS);
    EXPECT_EQ(count, 30);
    // The rank-2 weight has no logical dimensions 3 and 2: each enters as
    // the -1 the node answers for it, beside 5 channels and 10 outputs.
    EXPECT_EQ(model.get_conv_macc(*node, count), ZUN_NN_SUCCESS);
    EXPECT_EQ(count, -1 * -1 * 5 * 10);
}

// ---- bytes moved ----

class ZunPerformanceModelTransfer : public ::testing::Test {
protected:
    void SetUp() override {
        // Two tensors of 100 bytes each, 10 * 10 of one byte and 5 * 10 of two bytes. The ports
        // left without tensor must add nothing and must not make the call fail.
        node = make_test_node(FUSED_ELEM_ADD, 2, 2);
        ASSERT_TRUE(node);
        put(*node, ZUN_NN_PORT_INPUT, 0, make_empty_tensor(ZUN_NN_INT8, {10, 10}));
        put(*node, ZUN_NN_PORT_OUTPUT, 0, make_empty_tensor(ZUN_NN_INT16, {5, 10}));
        // input 1 and output 1 hold no tensor
    }
    test_node_ptr node;
    zun_nn_performance_model model;
};

TEST_F(ZunPerformanceModelTransfer, AddsToTheCallersValue) {
    int size = 7;
    EXPECT_EQ(model.get_op_mem_transfer_size(*node, size), ZUN_NN_SUCCESS);
    EXPECT_EQ(size, 7 + 100 + 100);
}

TEST_F(ZunPerformanceModelTransfer, Saturates) {
    // Only 10 below the limit, so the 200 bytes of the fixture overflow the running total even
    // though the transfer itself is small.
    int size = kIntMax - 10;
    EXPECT_EQ(model.get_op_mem_transfer_size(*node, size), ZUN_NN_SUCCESS);
    EXPECT_EQ(size, kIntMax);
    // Here the tensor alone is too large: 65535 * 65535 elements of 8 bytes are about 3.4e10
    // bytes, so the total must clamp even when it starts from 0.
    put(*node, ZUN_NN_PORT_INPUT, 1, make_empty_tensor(ZUN_NN_INT64, {65535, 65535}));
    size = 0;
    EXPECT_EQ(model.get_op_mem_transfer_size(*node, size), ZUN_NN_SUCCESS);
    EXPECT_EQ(size, kIntMax);
}

}  // namespace
