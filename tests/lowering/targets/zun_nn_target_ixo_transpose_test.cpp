/*
 * Tests the lowering of a transpose node by comparing the bytes of its generated layer with a
 * layer written out by hand. The fixture's build makes a one-operator graph, sets the permutation
 * on the node and fetches the record of the input, so each test calls it first. A test then runs
 * process, which fills the layer and makes the output record, before it looks at code or records.
 * Refusals are checked through the returned status and what is left in the mapper.
 */
#include "lowering/targets/zun_nn_target_ixo_transpose.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "ir/nodes/properties/zun_nn_transpose_properties.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_status.h"
#include "lowering/records/ixo_tensor.h"
#include "tests/common/zun_test_graphs.h"
#include "tests/lowering/zun_test_layers.h"
#include "tests/lowering/zun_test_lowering_fakes.h"

namespace {

class TransposeTarget : public ::testing::Test {
protected:
    // TRANSPOSE of an activation of `shape` (INT8, scale 0.5, offset -3)
    // with the permutation `order`; the input's record is mapped.
    void build(const zun_nn_tensor_shape& shape, const std::vector<int32_t>& order) {
        zun_nn_tensor_shape out_shape(shape.rbegin(), shape.rend());
        // The output is given another scale and offset (0.125, 0) than the input (0.5, -3), so a
        // test can tell whose quantization ends up in the output's record.
        target = env.single_op_target<zun_nn_target_ixo_transpose>(
            graph, TRANSPOSE, {{shape, false, ZUN_NN_INT8, zun_test_quant(ZUN_NN_QUANT_TF8, 0.5f, -3)}},
            {out_shape, false, ZUN_NN_INT8, zun_test_quant(ZUN_NN_QUANT_TF8, 0.125f, 0)}, 4);
        ASSERT_NE(target, nullptr);
        zun_test_edit<zun_nn_transpose_properties>([&](zun_nn_transpose_properties& p) { p.permute_order() = order; })(
            *graph["op"]);
        input = env.record_of(*graph["p0"]);
    }

    // Declared before the target, so that destruction in reverse order drops the target while the
    // lowering environment and the graph's node still exist.
    zun_test_lowering env;
    zun_test_graph graph;
    ixo_tensor* input = nullptr;
    std::unique_ptr<zun_nn_target_ixo_transpose> target;
};

std::string transpose_layer(uint32_t size, const std::vector<int32_t>& order) {
    zun_le le = zun_test_layer_header(12, size, 0, 4);
    // Six 32-bit words, 24 bytes, follow the header; the fifth holds the number of entries. Five
    // entries then add 20 bytes, four add 16.
    le.u32(1).u32(0).u32(0).u32(0).u32(static_cast<uint32_t>(order.size())).u32(0);
    for (int32_t entry : order) {
        le.i32(entry);
    }
    // Zero bytes fill the rest up to `size`. Content longer than `size` is not cut, so too small a
    // size makes the comparison fail.
    while (le.bytes.size() < size) {
        le.u8(0);
    }
    return le.bytes;
}

TEST_F(TransposeTarget, RankFiveLayerIs64Bytes) {
    build({1, 2, 3, 4, 5}, {0, 2, 1, 3, 4});
    ASSERT_EQ(target->process(), ZUN_NN_SUCCESS);
    const zun_test_code code = zun_test_generate(*target);
    EXPECT_EQ(code.status, ZUN_NN_SUCCESS);
    EXPECT_EQ(code.bytes, transpose_layer(64, {0, 2, 1, 3, 4}));
}

// One entry fewer than rank five removes 4 bytes of content while the layer shrinks by 8, so
// padding is part of what the two sizes check.
TEST_F(TransposeTarget, RankFourLayerIs56Bytes) {
    build({1, 8, 4, 2}, {0, 3, 1, 2});
    ASSERT_EQ(target->process(), ZUN_NN_SUCCESS);
    EXPECT_EQ(zun_test_generate(*target).bytes, transpose_layer(56, {0, 3, 1, 2}));
}

TEST_F(TransposeTarget, ListsInputAndOutputAndKeepsTheInputsQuantization) {
    build({2, 3}, {1, 0});
    ASSERT_EQ(target->process(), ZUN_NN_SUCCESS);
    ixo_tensor* output = env.record_of(*graph["op"]);
    ASSERT_NE(output, nullptr);
    EXPECT_EQ(zun_test_list_records(*target, IXO_TENSOR_KINDS_LAYER_INPUTS).records, std::vector<ixo_tensor*>{input});
    EXPECT_EQ(zun_test_list_records(*target, IXO_TENSOR_KIND_OUTPUT).records, std::vector<ixo_tensor*>{output});
    // These hold only if the input's quantization replaces the one build gave the output.
    EXPECT_EQ(output->desc->zero, input->desc->zero);
    EXPECT_EQ(output->desc->mantissa, input->desc->mantissa);
    EXPECT_EQ(output->desc->shift, input->desc->shift);
    EXPECT_EQ(zun_test_generate(*target).bytes, transpose_layer(48, {1, 0}));
}

TEST_F(TransposeTarget, APermutationOfAnotherLengthIsRefused) {
    // Two entries for a rank-3 input.
    build({2, 3, 4}, {1, 0});
    EXPECT_EQ(target->populate_transpose(), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(target->get_ixo_layer(), nullptr);
    // Processing still makes the records and reports the builder's refusal.
    EXPECT_EQ(target->process(), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(zun_test_list_records(*target, IXO_TENSOR_KIND_OUTPUT).records.size(), 1u);
}

TEST_F(TransposeTarget, AnUnmappedInputGives1) {
    build({2, 3}, {1, 0});
    // A second environment whose mapper holds no record for p0, used on the same node. The empty
    // mapper afterwards shows that the failed process registered no output record either.
    zun_test_lowering other;
    auto unmapped = other.make_target<zun_nn_target_ixo_transpose>(*graph["op"]);
    EXPECT_EQ(unmapped->process(), ZUN_NN_ERR_FAILED);
    EXPECT_EQ(other.mapper.size(), 0u);
}

}  // namespace
