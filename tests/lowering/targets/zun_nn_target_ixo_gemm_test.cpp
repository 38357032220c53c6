/*
 * Checks how the GEMM target encodes its two scales, sorts its operands into inputs and weights,
 * and turns down nodes it can't express. Tests describe the operands in a matrix descriptor, let
 * build() make graph and target, optionally change the node, and then call process(). Constant
 * operands count as weights and activations as inputs, while the combined list keeps the operand
 * order p0, p1, p2. A last test makes sure the registry hands out this target for the operator.
 */
#include "lowering/targets/zun_nn_target_ixo_gemm.h"

#include <gtest/gtest.h>

#include <memory>
#include <limits>
#include <string>
#include <typeinfo>
#include <vector>

#include "ir/nodes/properties/zun_nn_gemm_properties.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_status.h"
#include "lowering/records/ixo_tensor.h"
#include "lowering/zun_nn_target_registry.h"
#include "tests/common/zun_test_helper_nodes.h"
#include "tests/lowering/zun_test_layers.h"
#include "tests/lowering/targets/zun_test_matrix_targets.h"

namespace {

constexpr int kIndex = 3;

class GemmTarget : public zun_test_matrix_target<zun_nn_target_ixo_gemm> {
protected:
    // The reference leads to the node's own properties, so assigning through it before process()
    // changes what the target sees. A node with other properties would throw std::bad_cast.
    zun_nn_gemm_properties& gemm() { return dynamic_cast<zun_nn_gemm_properties&>(*graph["op"]->properties()); }
};

// ---- alpha and beta by model type ----

struct model_case {
    uint32_t model_type;
    // The scales as they follow the header: 0x3F800000 is the bit pattern of 1.0f, used for the
    // float model, while the other model types store the integer 1. Either way the body is 8
    // bytes.
    zun_le body;
};

// GoogleTest finds this overload through the type's namespace and prints the short text for a
// failed row in place of the raw bytes.
void PrintTo(const model_case& c, std::ostream* os) { *os << "model type " << c.model_type; }

class GemmModel : public GemmTarget, public ::testing::WithParamInterface<model_case> {};

TEST_P(GemmModel, LayerBytes) {
    zun_test_matrix_desc desc;
    desc.model_type = GetParam().model_type;
    build(GEMM, desc, kIndex);
    ASSERT_EQ(target->process(), ZUN_NN_SUCCESS);
    const zun_test_code code = zun_test_generate(*target);
    EXPECT_EQ(code.status, ZUN_NN_SUCCESS);
    EXPECT_EQ(code.bytes, zun_test_layer_header(50, 24, 1, kIndex).raw(GetParam().body.bytes).bytes);
}

// Only model type 0 is a float model here.
INSTANTIATE_TEST_SUITE_P(ModelTypes, GemmModel,
                         ::testing::Values(model_case{0, zun_le().f32(0x3F800000).f32(0x3F800000)},
                                           model_case{1, zun_le().i32(1).i32(1)},
                                           model_case{2, zun_le().i32(1).i32(1)}),
                         [](const ::testing::TestParamInfo<model_case>& info) {
                             return "ModelType" + std::to_string(info.param.model_type);
                         });

TEST_F(GemmTarget, AConstantSecondInputIsListedAsWeights) {
    build(GEMM, {});
    ASSERT_EQ(target->process(), ZUN_NN_SUCCESS);
    EXPECT_EQ(zun_test_list_records(*target, IXO_TENSOR_KIND_INPUT).records, std::vector<ixo_tensor*>{record("p0")});
    EXPECT_EQ(zun_test_list_records(*target, IXO_TENSOR_KIND_WEIGHT).records,
              (std::vector<ixo_tensor*>{record("p1"), record("p2")}));
    EXPECT_EQ(zun_test_list_records(*target, IXO_TENSOR_KINDS_LAYER_INPUTS).records,
              (std::vector<ixo_tensor*>{record("p0"), record("p1"), record("p2")}));
    EXPECT_EQ(zun_test_list_records(*target, IXO_TENSOR_KIND_OUTPUT).records, std::vector<ixo_tensor*>{record("op")});
    // Needed beside the comparison above: an unprocessed target lists a null output, and two nulls
    // would compare equal.
    ASSERT_NE(record("op"), nullptr);
    uint32_t first = 9;
    uint32_t second = 9;
    EXPECT_EQ(target->get_mem_size(first, second), ZUN_NN_SUCCESS);
    EXPECT_EQ(first + second, 0u);
}

TEST_F(GemmTarget, AConstantFirstInputWithoutBias) {
    zun_test_matrix_desc desc;
    desc.a_constant = true;
    desc.b_constant = false;
    desc.bias = false;
    build(GEMM, desc);
    ASSERT_EQ(target->process(), ZUN_NN_SUCCESS);
    // The weight comes first here because the combined list follows the operands, not the kinds.
    // Sorting it by kind would exchange the two matrices.
    EXPECT_EQ(zun_test_list_records(*target, IXO_TENSOR_KINDS_LAYER_INPUTS).records,
              (std::vector<ixo_tensor*>{record("p0"), record("p1")}));
    EXPECT_EQ(zun_test_list_records(*target, IXO_TENSOR_KIND_WEIGHT).records, std::vector<ixo_tensor*>{record("p0")});
}

TEST_F(GemmTarget, AnUnprocessedTargetListsAnEmptyOutput) {
    build(GEMM, {});
    // The list holds one null entry rather than none, so a caller has to expect null before
    // process() has run.
    EXPECT_EQ(zun_test_list_records(*target, IXO_TENSOR_KIND_OUTPUT).records, std::vector<ixo_tensor*>{nullptr});
    EXPECT_EQ(zun_test_generate(*target).status, ZUN_NN_ERR_INVALID);
}

struct scale_case {
    // Also the suffix of the test's name, so it must be unique and hold only characters GoogleTest
    // accepts there.
    std::string name;
    float alpha;
    float beta;
};

void PrintTo(const scale_case& c, std::ostream* os) { *os << c.name; }

class GemmScale : public GemmTarget, public ::testing::WithParamInterface<scale_case> {};

TEST_P(GemmScale, ScalingOtherThan1IsUnsupportedSilently) {
    build(GEMM, {});
    gemm().alpha() = GetParam().alpha;
    gemm().beta() = GetParam().beta;
    const std::string log =
        zun_test::log_at(zun_nn_logging::LEVEL_ERROR, [&] { EXPECT_EQ(target->process(), ZUN_NN_ERR_UNSUPPORTED); });
    EXPECT_TRUE(log.empty()) << log;
    // The size is the same as after build(), so the refusal leaves no records for the constants or
    // the output.
    EXPECT_EQ(env.mapper.size(), 1u);  // p0's record alone
}

// NaN has its own row because its comparisons are false: a check of the form "difference greater
// than tolerance" would let it through.
INSTANTIATE_TEST_SUITE_P(Values, GemmScale,
                         ::testing::Values(scale_case{"Alpha2", 2.0f, 1.0f}, scale_case{"BetaHalf", 1.0f, 0.5f},
                                           scale_case{"AlphaNaN", std::numeric_limits<float>::quiet_NaN(), 1.0f}),
                         [](const ::testing::TestParamInfo<scale_case>& info) { return info.param.name; });

TEST_F(GemmTarget, AlphaWithinTheToleranceCounts) {
    build(GEMM, {});
    // The sum is the next float above 1.0f, so an exact comparison would refuse it.
    gemm().alpha() = 1.0f + 1.1920929e-7f;
    EXPECT_EQ(target->process(), ZUN_NN_SUCCESS);
}

TEST_F(GemmTarget, TwoConstantInputsAreRefused) {
    zun_test_matrix_desc desc;
    // The second operand is constant by default, so setting this one makes both constant. Unlike
    // the scale cases, this refusal is logged.
    desc.a_constant = true;
    build(GEMM, desc);
    const std::string log =
        zun_test::log_at(zun_nn_logging::LEVEL_ERROR, [&] { EXPECT_EQ(target->process(), ZUN_NN_ERR_UNSUPPORTED); });
    EXPECT_TRUE(zun_test::has_text(
        log, "GEMM input pattern not supported - two constant inputs should be eliminated by preprocessor"))
        << log;
    EXPECT_EQ(target->get_ixo_layer(), nullptr);
}

TEST_F(GemmTarget, AMissingOperandIsRefused) {
    zun_test_graph g = zun_test_single_op(GEMM, {{{2, 4}, false}}, {{2, 3}, false});
    ASSERT_TRUE(g);
    auto lone = env.make_target<zun_nn_target_ixo_gemm>(*g["op"]);
    EXPECT_EQ(lone->process(), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(zun_test_list_records(*lone, IXO_TENSOR_KIND_INPUT).status, ZUN_NN_ERR_INVALID);
}

TEST_F(GemmTarget, ABiasWithoutRecordIsReported) {
    build(GEMM, {});
    // p2 is the bias. Its type is changed after build(), so process() meets a tensor for which no
    // record can be made.
    graph["p2"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->set_data_type(ZUN_NN_UINT64);
    const std::string log =
        zun_test::log_at(zun_nn_logging::LEVEL_ERROR, [&] { EXPECT_EQ(target->process(), ZUN_NN_ERR_INVALID); });
    EXPECT_TRUE(zun_test::has_text(log, "Failed to create bias ixo tensor on node : op")) << log;
}

TEST_F(GemmTarget, RegistryRow) {
    build(GEMM, {});
    const zun_nn_target_creator create = zun_nn_find_target_creator(GEMM);
    ASSERT_NE(create, nullptr);
    std::unique_ptr<zun_nn_target_ixo> made = create(*graph["op"], env.compiler);
    ASSERT_NE(made, nullptr);
    // Through a reference to a polymorphic object typeid gives the dynamic type, so a class
    // derived from the GEMM target would not match.
    const zun_nn_target_ixo& routed = *made;
    EXPECT_EQ(typeid(routed), typeid(zun_nn_target_ixo_gemm));
}

}  // namespace
