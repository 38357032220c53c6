/*
 * Checks how a fused matrix product becomes a 40 byte layer record, and which of its tensors count
 * as data and which as weights. The fixture builds the node from a descriptor, a test edits it,
 * and process() or a single step runs. process() gets the output record, then makes the layer, and
 * fills the input slots last, so a refused row can have a layer but no slots. Constant operands
 * decide the listing: one constant operand joins the weights, and two are refused before a record
 * is made.
 */
#include "lowering/targets/zun_nn_target_ixo_supergemm.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

#include "ir/nodes/properties/zun_nn_gemm_properties.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "lowering/zun_nn_target_registry.h"
#include "tests/common/zun_test_bytes.h"
#include "tests/common/zun_test_helper_nodes.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/lowering/targets/zun_test_fused_nodes.h"
#include "tests/lowering/zun_test_lowering_fakes.h"

namespace {

// A [1, 16] x [16, 8] product, offloaded (implementation 2).
zun_test_fused_desc gemm_desc() {
    zun_test_fused_desc desc;
    desc.op = FUSED_GEMM;
    desc.input = {1, 16};
    desc.weight = {16, 8};
    desc.output = {1, 8};
    desc.original_op = GEMM;
    // Offloaded nodes take no output32 tensor; the software rows of the table set 1 here and come
    // under the output32 rule.
    desc.implementation = 2;
    return desc;
}

// The target with its convolution-unit scale in view.
class test_supergemm : public zun_nn_target_ixo_supergemm {
public:
    using zun_nn_target_ixo_supergemm::zun_nn_target_ixo_supergemm;
    // The scale is a member that derived classes can reach, so this subclass reads it without a
    // change to the target. The value means something only after compute_accum_scale() has
    // succeeded.
    float cu_scale() const { return mCuAccumScale; }
};

class SuperGemm : public zun_test_fused_target<test_supergemm> {
protected:
    // Supplies gemm_desc() as the default and forwards to the base build(), which it hides and so
    // has to name in full.
    void build(const zun_test_fused_desc& desc = gemm_desc()) { zun_test_fused_target<test_supergemm>::build(desc); }
};

TEST_F(SuperGemm, LayerRecordByteForByte) {
    build();
    // This scale is the divisor of the requantization: the activation scale 0.5 over 0.25 gives
    // the factor 2. It has to be set before process(), which reads it while filling the record.
    fused.output->quantization() = zun_nn_quant(ZUN_NN_QUANT_TF8, 0.25f, 0, true, false);
    zun_nn_postprocess_properties& post = fused.post();
    post.set_fused_activation(ZUN_NN_ACT_RELU);
    // The four scales are powers of two, so their ratios are exact as a multiplier and a shift.
    // 0.25 / 0.5 = 0.5 is stored as multiplier 128 (0x80) with shift 8, and no rounding can blur
    // the expected bytes.
    post.set_post_cu_accum_scale(0.25f);
    post.set_post_bn_accum_scale(0.5f);
    post.set_post_act_accum_scale(0.5f);
    post.set_cu_out_r_shift(3);

    ASSERT_EQ(target->process(), ZUN_NN_SUCCESS);
    // The 16 bytes of header and 24 of superlayer are the whole record. Unlike the elementwise
    // layer it has no byte for the original operator, although the descriptor sets one.
    const std::string expected =
        zun_le()
            // header: op code 62, 40 bytes, offloaded (0x80), index 3, variant 1
            .u32(62).u32(40).u32(0x80).u16(3).u8(1).u8(0)
            // superlayer: dequantization 0.25 / 0.5 = 128 / 2^8 (mode 2), RELU (1),
            // requantization 0.5 / 0.25 = 2 / 2^0 (mode 1), shift 3:
            // flags 2 << 2 | 1 << 4 | 1 << 9 = 0x0218
            .raw(zun_hex("80000000 00000000 00000000 1802 0200 08 00 00 00 00 03 0000"))
            .bytes;
    EXPECT_EQ(code(), expected);
}

TEST_F(SuperGemm, ConstantSecondInputIsReportedAsWeights) {
    build();
    ASSERT_EQ(target->process(), ZUN_NN_SUCCESS);
    EXPECT_EQ(listed(IXO_TENSOR_KIND_INPUT), named({"input"}));
    EXPECT_EQ(listed(IXO_TENSOR_KIND_WEIGHT), named({"weight", "bias", "pp"}));
    EXPECT_EQ(listed(IXO_TENSOR_KIND_OUTPUT), named({"output"}));
    // The listing alone would not show whether the record itself is marked; the flag is kept in
    // the tensor record.
    EXPECT_EQ(named({"weight"})[0]->flags, IXO_TENSOR_FLAG_CONSTANT);
}

TEST_F(SuperGemm, ConstantFirstInputIsReportedAsWeights) {
    zun_test_fused_desc desc = gemm_desc();
    // Swaps the roles of the operands. The tensor named weight is now the data input, so the names
    // in the listings below say which port a tensor sits on, not what it is used for.
    desc.input_const = true;
    desc.weight_const = false;
    build(desc);
    ASSERT_EQ(target->process(), ZUN_NN_SUCCESS);
    EXPECT_EQ(listed(IXO_TENSOR_KIND_INPUT), named({"weight"}));
    EXPECT_EQ(listed(IXO_TENSOR_KIND_WEIGHT), named({"input", "bias", "pp"}));
    // Slots keep the node's input order.
    EXPECT_EQ(listed(IXO_TENSOR_KINDS_LAYER_INPUTS), named({"input", "weight", "bias", "pp"}));
}

TEST_F(SuperGemm, TwoConstantInputsMakeNoRecord) {
    zun_test_fused_desc desc = gemm_desc();
    // The second operand is constant by default in this descriptor, so this one line makes both
    // constant.
    desc.input_const = true;
    build(desc);
    const std::string log = zun_test::log_at(zun_nn_logging::LEVEL_INFO, [&] {
        EXPECT_EQ(target->process(), ZUN_NN_ERR_UNSUPPORTED);
    });
    EXPECT_TRUE(zun_test::has_text(
        log, "SuperGEMM input pattern not supported - two constant inputs should be eliminated by preprocessor"))
        << log;
    // An empty mapper shows that the refusal comes before the output record too, which other
    // refused runs leave behind.
    EXPECT_EQ(env.mapper.size(), 0u);
    EXPECT_EQ(target->get_ixo_layer(), nullptr);
}

TEST_F(SuperGemm, AccumulatorScaleIsTheProductOfTheInputScales) {
    build();
    fused.input->quantization() = zun_nn_quant(ZUN_NN_QUANT_TF8, 0.5f, 0, true, false);
    fused.weight->quantization() = zun_nn_quant(ZUN_NN_QUANT_TF8, 0.25f, 0, true, false);
    EXPECT_EQ(target->compute_accum_scale(), ZUN_NN_SUCCESS);
    // 0.5 * 0.25 = 0.125 is exact in binary, so a comparison without tolerance is right here.
    // Scales such as 0.1 would need one.
    EXPECT_EQ(target->cu_scale(), 0.125f);

    fused.node->get_port(ZUN_NN_PORT_INPUT, 1)->set_tensor(nullptr);
    EXPECT_EQ(target->compute_accum_scale(), ZUN_NN_ERR_INVALID);
    // A failed computation keeps the earlier result, so the status has to be checked before the
    // scale is used.
    EXPECT_EQ(target->cu_scale(), 0.125f);
}

TEST_F(SuperGemm, NothingToWriteBeforeProcessing) {
    build();
    expect_nothing_to_write();
}

TEST_F(SuperGemm, SharedWeightsKeepTheirRecord) {
    build();
    // Mapped before the run, as if another layer used the same weights. The target has to point to
    // this record so that the weights are not described twice.
    ixo_tensor* shared = registered_elsewhere(fused.weight);
    ASSERT_EQ(target->process(), ZUN_NN_SUCCESS);
    // The weight comes first in this list, ahead of bias and pp.
    EXPECT_EQ(listed(IXO_TENSOR_KIND_WEIGHT)[0], shared);
}

TEST_F(SuperGemm, CleanupFreesTheLayerOnly) {
    build();
    expect_cleanup_frees_the_layer_only("weight");
}

TEST_F(SuperGemm, RegistryGivesTheFusedGemmThisTarget) {
    build();
    expect_registry_makes<zun_nn_target_ixo_supergemm>(FUSED_GEMM);
}

// ---- the checks and slots of do_process, by case ----

std::vector<zun_test_fused_io_case> gemm_cases() {
    const std::vector<std::string> full = {"input", "weight", "bias", "pp"};
    const std::vector<std::string> output = {"output"};
    const std::vector<std::string> none = {""};
    // Leaves output32 out, unlike the helper of the same name for elementwise nodes, because the
    // row that uses it expects the missing tensor to be refused.
    auto software = [](zun_test_fused_desc& s) { s.implementation = 1; };
    // In these rows an output without a layer means the run stopped between the two, for instance
    // at the output32 rule. A layer without slots means that the superlayer or the header failed
    // before the inputs were handled.
    return {
        {{"offloaded", zun_test_keep_desc, zun_test_keep_node, 0, "", full, true}, output},
        {{"offloaded_without_bias_or_pp", [](zun_test_fused_desc& s) { s.bias = s.pp = false; }, zun_test_keep_node, 0,
          "", {"input", "weight"}, true},
         output},
        {{"offloaded_without_bias", [](zun_test_fused_desc& s) { s.bias = false; }, zun_test_keep_node, 0, "",
          {"input", "weight", "", "pp"}, true},
         output},
        {{"offloaded_ignores_output32", [](zun_test_fused_desc& s) { s.output32 = true; }, zun_test_keep_node, 0, "",
          full, true},
         output},
        {{"software_with_output32",
          [](zun_test_fused_desc& s) {
              // The missing bias leaves an empty entry, so pp and output32 stay in their places
              // behind it.
              s.implementation = 1;
              s.output32 = true;
              s.bias = false;
          },
          zun_test_keep_node, 0, "", {"input", "weight", "", "pp", "output32"}, true},
         output},
        {{"software_int32_output_needs_no_output32",
          [](zun_test_fused_desc& s) {
              s.implementation = 1;
              // The output32 rule covers 8 and 16 bit outputs; a 32 bit output passes without the
              // extra tensor.
              s.output_type = ZUN_NN_INT32;
          },
          zun_test_keep_node, 0, "", full, true},
         output},
        {{"software_int8_without_output32", software, zun_test_keep_node, 5,
          "Missing output 32 zun tensor for a sw 8b/16b op. Target fused node fused (id: 5)", {}, false},
         output},
        {{"without_second_input", zun_test_keep_desc,
          [](zun_test_fused& f) { f.node->get_port(ZUN_NN_PORT_INPUT, 1)->set_tensor(nullptr); }, 5, "", {}, false},
         none},
        {{"output_without_record", [](zun_test_fused_desc& s) { s.output_type = ZUN_NN_DOUBLE; }, zun_test_keep_node, 5,
          "Tried to convert invalid ZUN datatype to iXO!", {}, false},
         none},
        // The data input without a producer's record gets one of its own.
        {{"input_not_mapped_yet", zun_test_keep_desc, [](zun_test_fused& f) { f.input->id() = 99; }, 0, "", full,
          true},
         output},
        {{"not_a_fused_gemm_record", zun_test_keep_desc,
          [](zun_test_fused& f) { f.node->set_properties(new zun_nn_gemm_properties()); }, 5, "", {}, false},
         output},
        {{"unfusable_activation", zun_test_keep_desc,
          [](zun_test_fused& f) { f.post().set_fused_activation(ZUN_NN_ACT_LEAKYRELU); }, 2, "", {}, true},
         output},
        // Without annotation the node counts as software: an INT32 output
        // passes the output32 rule, and the header refuses.
        {{"no_accelerator_annotation", [](zun_test_fused_desc& s) { s.output_type = ZUN_NN_INT32; },
          [](zun_test_fused& f) { f.node->set_target_info(nullptr); }, 5, "", {}, true},
         output},
    };
}

class SuperGemmCase : public SuperGemm, public ::testing::WithParamInterface<zun_test_fused_io_case> {};

TEST_P(SuperGemmCase, ChecksAndSlots) { check_io_case(GetParam(), gemm_desc()); }

INSTANTIATE_TEST_SUITE_P(TargetIxo, SuperGemmCase, ::testing::ValuesIn(gemm_cases()), zun_test_printed_name());

TEST_F(SuperGemm, RefusedBiasRegistrationIsReported) {
    zun_test_fused_desc desc = gemm_desc();
    // Without pp the weights are exactly weight and bias, which makes bias the last entry and
    // fixes the size checked below.
    desc.pp = false;
    build(desc);
    // Makes the mapper turn down the bias record, identified by its tensor id, while the others
    // are accepted.
    env.mapper.refuse_adds_for(13);
    EXPECT_EQ(target->process(), ZUN_NN_ERR_INVALID);
    // The layer is complete; the refused record stays the target's.
    EXPECT_NE(target->get_ixo_layer(), nullptr);
    // Has to stop the test on a wrong size before entry 1 is read.
    ASSERT_EQ(listed(IXO_TENSOR_KIND_WEIGHT).size(), 2u);
    EXPECT_NE(listed(IXO_TENSOR_KIND_WEIGHT)[1], nullptr);
    // The target lists the record but the mapper doesn't know it, so a lookup by tensor finds
    // null. The error status is what tells the caller about this split.
    EXPECT_EQ(named({"bias"})[0], nullptr);
}

}  // namespace
