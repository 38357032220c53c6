/*
 * Lowers a PRELU node with a constant slope and checks that the layer is a bare header and that
 * the slope's record is put on a fixed grid. process() handles the slope and the output before it
 * looks up the data input, so a failure on the data leaves those two records in the mapper. A
 * slope record that another node registered first is reused and changed in place.
 */
#include "lowering/targets/zun_nn_target_ixo_prelu.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "ir/zun_nn_node.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/records/ixo_tensor.h"
#include "tests/common/zun_test_graphs.h"
#include "tests/lowering/zun_test_layers.h"
#include "tests/lowering/zun_test_lowering_fakes.h"
#include "tests/lowering/targets/zun_test_op_target.h"

namespace {

constexpr int16_t kIndex = 6;

// Axis 1 has 8 entries, matching the 8 values of the slope below.
const zun_test_operand kData = {{1, 8, 4, 4}, false, ZUN_NN_INT8, zun_test_quant(ZUN_NN_QUANT_TF8, 0.5f, 0)};
// A slope quantized at 0.01, nowhere near the grid the accelerator reads.
const zun_test_operand kSlope = {{8}, true, ZUN_NN_INT8, zun_test_quant(ZUN_NN_QUANT_TF8, 0.01f, 0)};

// A PRELU "op" with the data from a graph input ("p0") and a constant slope
// ("p1"), lowered at index 6.
class PreluTarget : public zun_test_op_target<zun_nn_target_ixo_prelu> {
protected:
    void build(bool mapped = true) { build_op(PRELU, {kData, kSlope}, kData, kIndex, mapped); }
};

TEST_F(PreluTarget, LayerIsTheSixteenByteHeader) {
    build();
    ASSERT_EQ(target->process(), ZUN_NN_SUCCESS);
    const zun_test_code code = zun_test_generate(*target);
    EXPECT_EQ(code.status, ZUN_NN_SUCCESS);
    // Read as little-endian numbers: op code 0x3b is 59, size 0x10 is the 16 bytes of the header
    // itself, and 0600 is index 6.
    EXPECT_EQ(code.bytes, zun_hex("3b000000 10000000 00000000 0600 00 00"));
}

TEST_F(PreluTarget, SlopeIsReadOnTheFixedGrid) {
    build();
    ASSERT_EQ(target->process(), ZUN_NN_SUCCESS);
    const ixo_tensor* slope = mapped_input(1);
    ASSERT_NE(slope, nullptr);
    // Mantissa 1 at shift 11 is a step of 2^-11, about 0.00049, in place of the tensor's own 0.01.
    EXPECT_EQ(slope->desc->mantissa, 1);
    EXPECT_EQ(slope->desc->shift, 11);
    EXPECT_EQ(slope->flags, IXO_TENSOR_FLAG_CONSTANT);
}

TEST_F(PreluTarget, SharedSlopeRecordTakesTheGridToo) {
    build();
    ixo_tensor* shared = env.map_output(*graph["p1"]);
    ASSERT_NE(shared, nullptr);
    // Makes sure the record starts on another grid, so that the shift of 11 below was written by
    // process().
    ASSERT_NE(shared->desc->shift, 11);
    ASSERT_EQ(target->process(), ZUN_NN_SUCCESS);
    EXPECT_EQ(mapped_input(1), shared);
    EXPECT_EQ(shared->desc->mantissa, 1);
    EXPECT_EQ(shared->desc->shift, 11);
}

TEST_F(PreluTarget, UnloweredDataInputGives1AfterSlopeAndOutputWereMade) {
    build(false);
    EXPECT_EQ(target->process(), ZUN_NN_ERR_FAILED);
    // Both records outlive the failed run because they were registered before the data input was
    // looked up.
    EXPECT_NE(mapped_input(1), nullptr);
    EXPECT_NE(mapped_output(), nullptr);
    EXPECT_EQ(target->get_ixo_layer(), nullptr);
}

TEST_F(PreluTarget, ListsInputSlopeAndOutputByKind) {
    build();
    // Before process() there is no layer, and listing is an error rather than an empty success.
    EXPECT_EQ(zun_test_list_records(*target, IXO_TENSOR_KIND_INPUT).status, ZUN_NN_ERR_INVALID);
    ASSERT_EQ(target->process(), ZUN_NN_SUCCESS);
    const zun_test_listing all = zun_test_list_records(*target, 15);
    EXPECT_EQ(all.status, ZUN_NN_SUCCESS);
    // The order is fixed: data, slope, then output.
    EXPECT_EQ(all.records, (std::vector<ixo_tensor*>{mapped_input(0), mapped_input(1), mapped_output()}));
    EXPECT_TRUE(zun_test_list_records(*target, IXO_TENSOR_KIND_TEMP).records.empty());
    EXPECT_EQ(target->cleanup(), ZUN_NN_SUCCESS);
    EXPECT_EQ(target->get_ixo_layer(), nullptr);
    EXPECT_EQ(zun_test_list_records(*target, IXO_TENSOR_KIND_OUTPUT).status, ZUN_NN_ERR_INVALID);
}

TEST_F(PreluTarget, MissingSlopeGives5) {
    graph = zun_test_single_op(PRELU, {kData}, kData, 2);
    ASSERT_TRUE(graph);
    target = env.make_target<zun_nn_target_ixo_prelu>(*graph["op"], kIndex);
    EXPECT_EQ(target->process(), ZUN_NN_ERR_INVALID);
    // A missing slope is refused before anything is registered, unlike missing data.
    EXPECT_EQ(env.mapper.size(), 0u);
}

}  // namespace
