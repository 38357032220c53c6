/*
 * Checks the gather target's layer bytes, the order of its tensor records and the cases it
 * refuses. The fixture gathers from one INT8 operand along axis 1; a test picks the indices and
 * the output, calls process(), then reads the generated code and the record lists. Whether the
 * indices are an activation or a constant changes both the header flags and the kind they are
 * listed under.
 */
#include "lowering/targets/zun_nn_target_ixo_gather.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ir/zun_nn_axis_properties.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_status.h"
#include "lowering/records/ixo_tensor.h"
#include "tests/common/zun_test_graphs.h"
#include "tests/common/zun_test_helper_nodes.h"
#include "tests/lowering/zun_test_layers.h"
#include "tests/lowering/zun_test_lowering_fakes.h"

namespace {

const zun_test_operand kData = {{4, 6}, false, ZUN_NN_INT8, zun_test_quant(ZUN_NN_QUANT_TF8, 0.5f, 0)};

class GatherTarget : public ::testing::Test {
protected:
    // GATHER along axis 1 of kData by `indices` into `output`; activation
    // operands are mapped.
    void build(const zun_test_operand& indices, const zun_test_operand& output) {
        target = env.single_op_target<zun_nn_target_ixo_gather>(graph, GATHER, {kData, indices}, output, 7);
        ASSERT_NE(target, nullptr);
        zun_test_edit<zun_nn_axis_properties>([](zun_nn_axis_properties& p) { p.axis() = 1; })(*graph["op"]);
        // p0 is mapped once the target is made. Constant indices get their record only in
        // process(), so tests look that one up afterwards.
        data = env.record_of(*graph["p0"]);
    }

    zun_test_lowering env;
    zun_test_graph graph;
    ixo_tensor* data = nullptr;
    std::unique_ptr<zun_nn_target_ixo_gather> target;
};

TEST_F(GatherTarget, SameRankOutputWithActivationIndices) {
    build({{4, 3}, false, ZUN_NN_INT32}, {{4, 3}, false, ZUN_NN_INT8});
    ASSERT_EQ(target->process(), ZUN_NN_SUCCESS);
    const zun_test_code code = zun_test_generate(*target);
    EXPECT_EQ(code.status, ZUN_NN_SUCCESS);
    // Two activation producers: the join flag.
    EXPECT_EQ(code.bytes, zun_test_layer_header(41, 24, 0, 7, 0x2000).i32(1).u8(1).u8(0).u16(0).bytes);
    EXPECT_EQ(zun_test_list_records(*target, IXO_TENSOR_KINDS_LAYER_INPUTS).records,
              (std::vector<ixo_tensor*>{data, env.record_of(*graph["p1"])}));
    EXPECT_EQ(zun_test_list_records(*target, IXO_TENSOR_KIND_OUTPUT).records,
              std::vector<ixo_tensor*>{env.record_of(*graph["op"])});
}

TEST_F(GatherTarget, ConstantIndicesAreListedAsWeightsAfterTheData) {
    build({{3}, true, ZUN_NN_INT64}, {{4, 3, 2}, false, ZUN_NN_INT8});
    ASSERT_EQ(target->process(), ZUN_NN_SUCCESS);
    ixo_tensor* indices = env.record_of(*graph["p1"]);
    ASSERT_NE(indices, nullptr);
    EXPECT_EQ(indices->flags, IXO_TENSOR_FLAG_CONSTANT);
    // Operand order, data before indices, holds in the combined list even though the two belong to
    // different kinds. With a single activation producer the header below has no join flag.
    EXPECT_EQ(zun_test_list_records(*target, IXO_TENSOR_KINDS_LAYER_INPUTS).records,
              (std::vector<ixo_tensor*>{data, indices}));
    EXPECT_EQ(zun_test_list_records(*target, IXO_TENSOR_KIND_INPUT).records, std::vector<ixo_tensor*>{data});
    EXPECT_EQ(zun_test_list_records(*target, IXO_TENSOR_KIND_WEIGHT).records, std::vector<ixo_tensor*>{indices});
    // Data of rank 2, output of rank 3.
    EXPECT_EQ(zun_test_generate(*target).bytes, zun_test_layer_header(41, 24, 0, 7).i32(1).u8(0).u8(0).u16(0).bytes);
}

TEST_F(GatherTarget, FloatIndicesAreRefused) {
    build({{3}, false, ZUN_NN_FLOAT32}, {{4, 3}, false, ZUN_NN_INT8});
    const std::string log =
        zun_test::log_at(zun_nn_logging::LEVEL_ERROR, [&] { EXPECT_EQ(target->process(), ZUN_NN_ERR_UNSUPPORTED); });
    EXPECT_TRUE(zun_test::has_text(log, "ERROR: indices tensor has to be int64/int32")) << log;
    EXPECT_EQ(target->get_ixo_layer(), nullptr);
}

TEST_F(GatherTarget, NeedsItsIndices) {
    // build() always passes two operands, so the one-input graph is made by hand and the fixture's
    // target stays empty.
    graph = zun_test_single_op(GATHER, {kData}, kData);
    ASSERT_TRUE(graph);
    auto lone = env.make_target<zun_nn_target_ixo_gather>(*graph["op"]);
    EXPECT_EQ(lone->process(), ZUN_NN_ERR_INVALID);
}

TEST_F(GatherTarget, AMissingOutputRecordGives1) {
    // A UINT64 output gets no record. process() fails on that, and listing the outputs afterwards
    // reports an error too.
    build({{3}, true, ZUN_NN_INT32}, {{4, 3}, false, ZUN_NN_UINT64});
    EXPECT_EQ(target->process(), ZUN_NN_ERR_FAILED);
    EXPECT_EQ(zun_test_list_records(*target, IXO_TENSOR_KIND_OUTPUT).status, ZUN_NN_ERR_INVALID);
}

}  // namespace
