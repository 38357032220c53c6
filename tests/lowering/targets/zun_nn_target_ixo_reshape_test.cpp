/*
 * Lowers a RESHAPE node and checks its bare header layer, its three records and its failures. The
 * operation moves no values to another scale, so the output record takes the quantization of the
 * input's record and keeps only its own shape. That makes the input's record a precondition:
 * without it process() fails before an output is made. SetUp() builds the node with its input
 * already mapped, and each test then runs process() itself.
 */
#include "lowering/targets/zun_nn_target_ixo_reshape.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "ir/zun_nn_node.h"
#include "ir/zun_nn_status.h"
#include "lowering/records/ixo_tensor.h"
#include "tests/common/zun_test_graphs.h"
#include "tests/lowering/zun_test_layers.h"
#include "tests/lowering/zun_test_lowering_fakes.h"

namespace {

// RESHAPE of an INT8 activation (scale 0.5, offset -3) by a constant INT64
// shape into an output with a quantization of its own.
class ReshapeTarget : public ::testing::Test {
protected:
    void SetUp() override {
        // Input and output get different scales and offsets on purpose; with equal ones the tests
        // could not tell whose quantization the output record carries. The final 2 is the layer
        // index expected in the header.
        target = env.single_op_target<zun_nn_target_ixo_reshape>(
            graph, RESHAPE,
            {{{1, 2, 3, 4}, false, ZUN_NN_INT8, zun_test_quant(ZUN_NN_QUANT_TF8, 0.5f, -3)}, {{2}, true, ZUN_NN_INT64}},
            {{6, 4}, false, ZUN_NN_INT8, zun_test_quant(ZUN_NN_QUANT_TF8, 0.25f, 7)}, 2);
        // A fatal failure in SetUp() makes googletest skip the test body, so the tests use the
        // target without checking it again.
        ASSERT_NE(target, nullptr);
        input = env.record_of(*graph["p0"]);
    }

    zun_test_lowering env;
    zun_test_graph graph;
    ixo_tensor* input = nullptr;
    std::unique_ptr<zun_nn_target_ixo_reshape> target;
};

TEST_F(ReshapeTarget, BuildsTheBareHeaderAndThreeRecords) {
    ASSERT_EQ(target->process(), ZUN_NN_SUCCESS);
    const zun_test_code code = zun_test_generate(*target);
    EXPECT_EQ(code.status, ZUN_NN_SUCCESS);
    EXPECT_EQ(code.bytes, zun_test_layer_header(7, 16, 0, 2).bytes);

    // The shape and output records are looked up only now because process() is what registers
    // them; the input's was there from SetUp().
    ixo_tensor* shape = env.record_of(*graph["p1"]);
    ixo_tensor* output = env.record_of(*graph["op"]);
    ASSERT_NE(shape, nullptr);
    ASSERT_NE(output, nullptr);
    EXPECT_EQ(shape->flags, IXO_TENSOR_FLAG_CONSTANT);
    EXPECT_EQ(zun_test_list_records(*target, IXO_TENSOR_KINDS_LAYER_INPUTS).records,
              (std::vector<ixo_tensor*>{input, shape}));
    EXPECT_EQ(zun_test_list_records(*target, IXO_TENSOR_KIND_OUTPUT).records, std::vector<ixo_tensor*>{output});
    // Both start at 1 so that the zeros below must have been written by the call.
    uint32_t first = 1;
    uint32_t second = 1;
    EXPECT_EQ(target->get_mem_size(first, second), ZUN_NN_SUCCESS);
    EXPECT_EQ(first + second, 0u);
}

TEST_F(ReshapeTarget, OutputCarriesTheInputsQuantization) {
    ASSERT_EQ(target->process(), ZUN_NN_SUCCESS);
    const ixo_tensor* output = env.record_of(*graph["op"]);
    ASSERT_NE(output, nullptr);
    // Offset -3 at scale 0.5: zero 3, 2^30 / 2^31; the output's own record
    // would say zero -7, shift 32.
    EXPECT_EQ(output->desc->zero, 3);
    EXPECT_EQ(output->desc->shift, 31);
    EXPECT_EQ(output->desc->mantissa, 1 << 30);
    // The shape is the output's own: 6 x 4 holds the same 24 elements as the input's 1 x 2 x 3 x
    // 4.
    EXPECT_EQ(output->dims[0], 6u);
    EXPECT_EQ(output->rank, 2u);
}

TEST_F(ReshapeTarget, AMissingShapeInputIsRefused) {
    zun_test_graph g;
    // The node has its data input, already mapped, but no second input, so only the missing shape
    // can cause the refusal.
    auto lone = env.single_op_target<zun_nn_target_ixo_reshape>(g, RESHAPE, {{{1, 8}, false, ZUN_NN_INT8}},
                                                                {{2, 4}, false, ZUN_NN_INT8});
    ASSERT_NE(lone, nullptr);
    EXPECT_EQ(lone->process(), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(lone->get_ixo_layer(), nullptr);
}

TEST_F(ReshapeTarget, WithoutTheInputsRecordNoOutputIsMade) {
    zun_test_graph g = zun_test_single_op(RESHAPE, {{{1, 8}, false, ZUN_NN_INT8}, {{2}, true, ZUN_NN_INT64}},
                                          {{2, 4}, false, ZUN_NN_INT8});
    ASSERT_TRUE(g);
    // make_target() registers no records, so the shape and output are present in the graph while
    // the data input has nothing to copy a quantization from.
    auto unmapped = env.make_target<zun_nn_target_ixo_reshape>(*g["op"]);
    EXPECT_EQ(unmapped->process(), ZUN_NN_ERR_FAILED);
    EXPECT_EQ(env.record_of(*g["op"]), nullptr);
    EXPECT_EQ(zun_test_list_records(*unmapped, IXO_TENSOR_KIND_INPUT).status, ZUN_NN_ERR_INVALID);
}

TEST_F(ReshapeTarget, ASecondRunReportsTheRefusedRegistrations) {
    ASSERT_EQ(target->process(), ZUN_NN_SUCCESS);
    // The mapper holds both records already; the new ones stay the target's.
    EXPECT_EQ(target->process(), ZUN_NN_ERR_INVALID);
    // Input, shape and output from the first run; the refused second registrations add nothing.
    EXPECT_EQ(env.mapper.size(), 3u);
    // The second run replaces the target's output in the listing instead of adding another.
    EXPECT_EQ(zun_test_list_records(*target, IXO_TENSOR_KIND_OUTPUT).records.size(), 1u);
}

}  // namespace
