/*
 * Checks how a matmul node is lowered to a record that is just a 16-byte header, and which
 * operands are accepted. Two dynamic operands pass in a fixed-point model, while a constant
 * operand passes in model type 0 alone. After process() the tests compare the generated bytes and
 * the listed records with those the mapper holds for the graph's tensors. The rest covers absent
 * operands, operands without a record, a repeated run and the registry entry that leads to this
 * target.
 */
#include "lowering/targets/zun_nn_target_ixo_matmul.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_status.h"
#include "lowering/records/ixo_tensor.h"
#include "lowering/zun_nn_target_registry.h"
#include "tests/common/zun_test_helper_nodes.h"
#include "tests/lowering/zun_test_layers.h"
#include "tests/lowering/targets/zun_test_matrix_targets.h"

namespace {

// The same value goes into build() and into the expected header, so the record must carry the
// layer index it was given.
constexpr int kIndex = 9;

using MatmulTarget = zun_test_matrix_target<zun_nn_target_ixo_matmul>;

TEST_F(MatmulTarget, DynamicInputsInAFixedPointModel) {
    // The defaults give a constant second operand and a bias; both are switched off here, because
    // model type 1 refuses a constant operand.
    zun_test_matrix_desc desc;
    desc.b_constant = false;
    desc.bias = false;
    desc.model_type = 1;
    build(MATMUL, desc, kIndex);
    ASSERT_EQ(target->process(), ZUN_NN_SUCCESS);
    const zun_test_code code = zun_test_generate(*target);
    EXPECT_EQ(code.status, ZUN_NN_SUCCESS);
    // Two activation producers: the join flag.
    EXPECT_EQ(code.bytes, zun_test_layer_header(17, 16, 0, kIndex, 0x2000).bytes);
    // The empty bias slot is trimmed.
    EXPECT_EQ(zun_test_list_records(*target, IXO_TENSOR_KINDS_LAYER_INPUTS).records,
              (std::vector<ixo_tensor*>{record("p0"), record("p1")}));
    EXPECT_TRUE(zun_test_list_records(*target, IXO_TENSOR_KIND_WEIGHT).records.empty());
    ASSERT_NE(record("op"), nullptr);
    EXPECT_EQ(zun_test_list_records(*target, IXO_TENSOR_KIND_OUTPUT).records, std::vector<ixo_tensor*>{record("op")});
}

struct model_case {
    uint32_t model_type;
    bool accepted;
};

// Names the row in a failure message; it must stay in the namespace of model_case for GoogleTest
// to find it.
void PrintTo(const model_case& c, std::ostream* os) { *os << "model type " << c.model_type; }

class MatmulConstant : public MatmulTarget, public ::testing::WithParamInterface<model_case> {};

// Every model type but 0 refuses a constant operand.
TEST_P(MatmulConstant, ConstantOperandOnlyInFloatModels) {
    zun_test_matrix_desc desc;
    // Only the model type is set, so p1 stays constant and p2 is the bias. An accepted row
    // therefore lists both as weights, after the single input p0.
    desc.model_type = GetParam().model_type;
    build(MATMUL, desc, kIndex);
    int status = ZUN_NN_SUCCESS;
    const std::string log = zun_test::log_at(zun_nn_logging::LEVEL_ERROR, [&] { status = target->process(); });
    if (!GetParam().accepted) {
        EXPECT_EQ(status, ZUN_NN_ERR_UNSUPPORTED);
        EXPECT_TRUE(zun_test::has_text(log, "Matmul input pattern not supported - matmul is only supported for 3D "
                                            "dynamic fixed inputs or float models."))
            << log;
        EXPECT_EQ(target->get_ixo_layer(), nullptr);
        // The rule the refusal line names.
        EXPECT_NE(target->refusal_rule().find("constant operand"), std::string::npos) << target->refusal_rule();
        // A refused row ends here, as there is neither a layer nor a list to compare.
        return;
    }
    ASSERT_EQ(status, ZUN_NN_SUCCESS);
    // The rule text is empty after a success, so it can tell a refusal by rule from an accepted
    // node.
    EXPECT_EQ(target->refusal_rule(), "");
    EXPECT_EQ(zun_test_generate(*target).bytes, zun_test_layer_header(17, 16, 0, kIndex).bytes);
    EXPECT_EQ(zun_test_list_records(*target, IXO_TENSOR_KIND_INPUT).records, std::vector<ixo_tensor*>{record("p0")});
    EXPECT_EQ(zun_test_list_records(*target, IXO_TENSOR_KIND_WEIGHT).records,
              (std::vector<ixo_tensor*>{record("p1"), record("p2")}));
    // The combined list puts inputs before weights, and here its three slots are all filled, so
    // nothing is trimmed.
    EXPECT_EQ(zun_test_list_records(*target, IXO_TENSOR_KINDS_LAYER_INPUTS).records,
              (std::vector<ixo_tensor*>{record("p0"), record("p1"), record("p2")}));
}

INSTANTIATE_TEST_SUITE_P(ModelTypes, MatmulConstant,
                         ::testing::Values(model_case{0, true}, model_case{1, false}, model_case{2, false}),
                         [](const ::testing::TestParamInfo<model_case>& info) {
                             // GoogleTest takes only letters, digits and underscores in these
                             // names and needs them unique, for example "ModelType0".
                             return "ModelType" + std::to_string(info.param.model_type);
                         });

TEST_F(MatmulTarget, AMissingOperandIsRefused) {
    // The fixture's build() is not used, since this graph has a single operand; the target is made
    // directly on its node.
    zun_test_graph g = zun_test_single_op(MATMUL, {{{2, 4}, false}}, {{2, 3}, false});
    ASSERT_TRUE(g);
    auto lone = env.make_target<zun_nn_target_ixo_matmul>(*g["op"]);
    EXPECT_EQ(lone->process(), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(lone->get_ixo_layer(), nullptr);
}

TEST_F(MatmulTarget, AnOperandWithoutRecordIsReported) {
    build(MATMUL, {});
    // The type is changed after the graph is built, so p1 is present but no record can be made for
    // it. The message names the matmul node, not the operand.
    graph["p1"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->set_data_type(ZUN_NN_UINT64);
    const std::string log =
        zun_test::log_at(zun_nn_logging::LEVEL_ERROR, [&] { EXPECT_EQ(target->process(), ZUN_NN_ERR_INVALID); });
    EXPECT_TRUE(zun_test::has_text(log, "Failed to create ixo input tensor on node : op")) << log;
}

TEST_F(MatmulTarget, ASecondRunsOutputRecordIsRefused) {
    build(MATMUL, {});
    ASSERT_EQ(target->process(), ZUN_NN_SUCCESS);
    // Processed again: the operands' and the bias's records are reused, but
    // the output's fresh record is refused, before any layer is made.
    EXPECT_EQ(target->process(), ZUN_NN_ERR_INVALID);
    // The first run did make a layer, so a null here also shows that the failed second run does
    // not leave the old one in place.
    EXPECT_EQ(target->get_ixo_layer(), nullptr);
}

TEST_F(MatmulTarget, PopulateMatmulBuildsTheHeader) {
    build(MATMUL, {}, kIndex);
    // Called without process(): the header needs no operand records, and its bytes equal those of
    // the accepted model above.
    EXPECT_EQ(target->populate_matmul(), ZUN_NN_SUCCESS);
    EXPECT_EQ(zun_test_generate(*target).bytes, zun_test_layer_header(17, 16, 0, kIndex).bytes);
    EXPECT_EQ(target->cleanup(), ZUN_NN_SUCCESS);
    EXPECT_EQ(target->get_ixo_layer(), nullptr);
}

TEST_F(MatmulTarget, RegistryRow) {
    build(MATMUL, {});
    const zun_nn_target_creator create = zun_nn_find_target_creator(MATMUL);
    // The creator is a pointer that gets called next, so a missing registry row must end the test
    // here.
    ASSERT_NE(create, nullptr);
    std::unique_ptr<zun_nn_target_ixo> made = create(*graph["op"], env.compiler);
    ASSERT_NE(made, nullptr);
    // typeid gives the dynamic type only when applied to an object of a polymorphic class; applied
    // to the pointer it would report the static type and say nothing about the routing.
    const zun_nn_target_ixo& routed = *made;
    EXPECT_EQ(typeid(routed), typeid(zun_nn_target_ixo_matmul));
}

}  // namespace
