/*
 * Checks how a concatenation operator is lowered into a layer record and which operand records the
 * target then lists. Each case builds a graph around one operator, may edit it, runs process() and
 * compares the status, the generated bytes or the listed records. The edit has to come before
 * process(), which reads the operands and creates the layer together with the records that build()
 * has not mapped yet. Refusal cases expect an error status in place of a finished lowering.
 */
#include "lowering/targets/zun_nn_target_ixo_concat.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ir/zun_nn_axis_properties.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_status.h"
#include "lowering/records/ixo_tensor.h"
#include "tests/common/zun_test_graphs.h"
#include "tests/common/zun_test_helper_nodes.h"
#include "tests/lowering/zun_test_layers.h"
#include "tests/lowering/zun_test_lowering_fakes.h"

namespace {

// Shared by the operands of both helpers below, so cases differ only in shape, data type and
// whether an operand is constant.
const zun_nn_quant kQuant = zun_test_quant(ZUN_NN_QUANT_TF8, 0.5f, 0);

zun_test_operand activation(zun_nn_tensor_shape shape, zun_nn_data_type type = ZUN_NN_INT8) {
    return {std::move(shape), false, type, kQuant};
}

zun_test_operand constant(zun_nn_tensor_shape shape) { return {std::move(shape), true, ZUN_NN_INT8, kQuant}; }

// Members are destroyed in reverse order, so the target goes before the graph and the environment
// it was built from. build() returns void because the ASSERT_ macros need that.
class ConcatTarget : public ::testing::Test {
protected:
    // CONCAT along axis 1 of the operands; the activations' records mapped.
    void build(const std::vector<zun_test_operand>& inputs) {
        target = env.single_op_target<zun_nn_target_ixo_concat>(graph, CONCAT, inputs, activation({1, 8, 2, 2}), 1);
        ASSERT_NE(target, nullptr);
        zun_test_edit<zun_nn_axis_properties>([](zun_nn_axis_properties& p) { p.axis() = 1; })(*graph["op"]);
    }

    zun_test_lowering env;
    zun_test_graph graph;
    std::unique_ptr<zun_nn_target_ixo_concat> target;
};

TEST_F(ConcatTarget, LayerHoldsAxisAndInputCount) {
    // Along axis 1 the inputs add up to the output: 2 + 4 + 2 = 8.
    build({activation({1, 2, 2, 2}), activation({1, 4, 2, 2}), activation({1, 2, 2, 2})});
    ASSERT_EQ(target->process(), ZUN_NN_SUCCESS);
    const zun_test_code code = zun_test_generate(*target);
    // The record is 24 bytes: a 16-byte header, the axis as four bytes (1) and the input count as
    // four bytes (3).
    EXPECT_EQ(code.status, ZUN_NN_SUCCESS);
    // Three activation producers: the join flag.
    EXPECT_EQ(code.bytes, zun_test_layer_header(30, 24, 0, 1, 0x2000).i32(1).i32(3).bytes);
    EXPECT_EQ(zun_test_list_records(*target, IXO_TENSOR_KINDS_LAYER_INPUTS).records,
              (std::vector<ixo_tensor*>{env.record_of(*graph["p0"]), env.record_of(*graph["p1"]),
                                        env.record_of(*graph["p2"])}));
    EXPECT_EQ(zun_test_list_records(*target, IXO_TENSOR_KIND_OUTPUT).records,
              std::vector<ixo_tensor*>{env.record_of(*graph["op"])});
}

TEST_F(ConcatTarget, ListsActivationsAsInputsAndConstantsAsWeights) {
    build({constant({1, 2, 2, 2}), activation({1, 6, 2, 2})});
    ASSERT_EQ(target->process(), ZUN_NN_SUCCESS);
    // A constant's record is looked up only after process(), since build() maps those of the
    // activations alone.
    ixo_tensor* weight = env.record_of(*graph["p0"]);
    ixo_tensor* input = env.record_of(*graph["p1"]);
    ASSERT_NE(weight, nullptr);
    EXPECT_EQ(weight->flags, IXO_TENSOR_FLAG_CONSTANT);
    EXPECT_EQ(zun_test_list_records(*target, IXO_TENSOR_KIND_INPUT).records, std::vector<ixo_tensor*>{input});
    EXPECT_EQ(zun_test_list_records(*target, IXO_TENSOR_KIND_WEIGHT).records, std::vector<ixo_tensor*>{weight});
    // In port order when both are asked for.
    EXPECT_EQ(zun_test_list_records(*target, IXO_TENSOR_KINDS_LAYER_INPUTS).records,
              (std::vector<ixo_tensor*>{weight, input}));
    // Both start at 1, so a size that get_mem_size left unwritten would fail the sum below.
    uint32_t first = 1;
    uint32_t second = 1;
    EXPECT_EQ(target->get_mem_size(first, second), ZUN_NN_SUCCESS);
    EXPECT_EQ(first + second, 0u);
}

TEST_F(ConcatTarget, InputsOfDifferentRanksAreRefused) {
    build({activation({1, 2, 2, 2}), activation({1, 2, 2})});
    EXPECT_EQ(target->process(), ZUN_NN_ERR_INVALID);
}

TEST_F(ConcatTarget, AnInputWithTwoProducersIsRefused) {
    build({activation({1, 2, 2, 2}), activation({1, 6, 2, 2})});
    // Input 1 is already linked to p1; linking it to p0's output as well gives it two producers.
    zun_nn_port* second = graph["op"]->get_port(ZUN_NN_PORT_INPUT, 1);
    zun_nn_port* extra = graph["p0"]->get_port(ZUN_NN_PORT_OUTPUT, 0);
    ASSERT_EQ(second->add_pair_port(extra), ZUN_NN_SUCCESS);
    EXPECT_EQ(target->process(), ZUN_NN_ERR_INVALID);
    // Takes the extra link away again, so the graph is torn down in the shape it was built in.
    second->remove_pair_port(extra);
}

TEST_F(ConcatTarget, InputsWithoutCommonDataTypeAreRefused) {
    build({activation({1, 2, 2, 2}), activation({1, 6, 2, 2}, ZUN_NN_INT16)});
    EXPECT_EQ(target->process(), ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_EQ(target->get_ixo_layer(), nullptr);
}

TEST_F(ConcatTarget, OneInputIsNotAConcatenation) {
    build({activation({1, 8, 2, 2})});
    const std::string log =
        zun_test::log_at(zun_nn_logging::LEVEL_ERROR, [&] { EXPECT_EQ(target->process(), ZUN_NN_ERR_INVALID); });
    EXPECT_TRUE(zun_test::has_text(log, "ERROR: op op has less than 2 inputs.")) << log;
}

TEST_F(ConcatTarget, AMissingOutputRecordGives1) {
    build({activation({1, 2, 2, 2}), activation({1, 6, 2, 2})});
    // The type is changed after build() and before process(), so the operands are accepted and
    // only the output's record cannot be made.
    graph["op"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->set_data_type(ZUN_NN_UINT32);
    EXPECT_EQ(target->process(), ZUN_NN_ERR_FAILED);
    EXPECT_EQ(zun_test_list_records(*target, IXO_TENSOR_KIND_OUTPUT).status, ZUN_NN_ERR_INVALID);
    // The layer stands; only its output has no record.
    EXPECT_NE(target->get_ixo_layer(), nullptr);
}

}  // namespace
