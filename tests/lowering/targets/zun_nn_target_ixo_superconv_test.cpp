/*
 * Checks how a fused convolution node becomes a 112-byte layer and a list of tensor records. A
 * test sets up the node with build(), edits its properties if need be and runs process(), then
 * reads the layer, the listed slots and the mapper. A constant that is already in the mapper is
 * reused, but the output record is made anew, so a second run on the same mapper fails. In the
 * table, failed checks on the node and its tensors leave no slots, while refusals in filling the
 * layer leave the slots listed.
 */
#include "lowering/targets/zun_nn_target_ixo_superconv.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/nodes/properties/zun_nn_conv_properties.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_status.h"
#include "lowering/zun_nn_target_registry.h"
#include "tests/common/zun_test_bytes.h"
#include "tests/common/zun_test_helper_nodes.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/lowering/targets/zun_test_fused_nodes.h"
#include "tests/lowering/zun_test_lowering_fakes.h"

namespace {

using records = std::vector<ixo_tensor*>;

class SuperConv : public zun_test_fused_target<zun_nn_target_ixo_superconv> {
protected:
    void build(const zun_test_fused_desc& desc = zun_test_fused_desc()) {
        zun_test_fused_target<zun_nn_target_ixo_superconv>::build(desc);
    }
};

TEST_F(SuperConv, LayerRecordByteForByte) {
    zun_test_fused_desc desc;
    // The kernel in the layer takes the last three dimensions, 4, 3 and 5; the leading 8 is not
    // among them.
    desc.weight = {8, 4, 3, 5};
    build(desc);
    zun_nn_conv_properties& conv = fused.conv();
    // The layer puts a channel entry in front of the spatial ones: stride {2, 1} is written 1, 2,
    // 1 and dilation {1, 2} is written 1, 1, 2. A pad pair is (before, after), so {{1, 2}, {3, 4}}
    // splits into 0, 1, 3 before and 0, 2, 4 after.
    conv.stride() = {2, 1};
    conv.dilation() = {1, 2};
    conv.padding().pads = {{1, 2}, {3, 4}};
    fused.post().set_fused_activation(ZUN_NN_ACT_RELU6);
    // Two equal scales give ratio 1, and the RELU6 bound becomes 6 / 0.5 = 12, the 0C in the
    // expected bytes.
    fused.post().set_post_cu_accum_scale(0.5f);
    fused.post().set_post_bn_accum_scale(0.5f);

    ASSERT_EQ(target->process(), ZUN_NN_SUCCESS);
    const std::string expected =
        zun_le()
            // header: op code 61, 112 bytes, offloaded (0x80), index 3, variant 1
            .u32(61).u32(112).u32(0x80).u16(3).u8(1).u8(0)
            .u16(2).u16(1)              // spatial_dims, group
            .i32(4).i32(3).i32(5)       // kernel
            .i32(1).i32(2).i32(1)       // stride
            .i32(1).i32(1).i32(2)       // dilation
            .i32(0).i32(1).i32(3)       // pad_before
            .i32(0).i32(2).i32(4)       // pad_after
            // superlayer: ratio 1, clip 0 / 0.5 and 6 / 0.5, RELU6 (6), requantized (1, 0)
            .raw(zun_hex("01000000 00000000 0C000000 6002 0100 00 00 00 00 00 00 0000"))
            .u8(0)                      // original_op: CONV2D's code 0
            .raw(std::string(7, '\0'))
            .bytes;
    EXPECT_EQ(code(), expected);
    ASSERT_NE(target->get_ixo_layer(), nullptr);
    EXPECT_EQ(target->get_ixo_layer()->size, 112u);
}

TEST_F(SuperConv, ReportsItsSlotsAndTheFreshOutput) {
    build();
    ASSERT_EQ(target->process(), ZUN_NN_SUCCESS);
    EXPECT_EQ(listed(IXO_TENSOR_KINDS_LAYER_INPUTS), named({"input", "weight", "bias", "pp"}));
    EXPECT_EQ(listed(IXO_TENSOR_KIND_OUTPUT), named({"output"}));
    // The weight kind covers bias and pp too, that is, the layer inputs after the first.
    EXPECT_EQ(listed(IXO_TENSOR_KIND_WEIGHT), named({"weight", "bias", "pp"}));
    // A record per distinct tensor: input, weight, bias, pp, output.
    EXPECT_EQ(env.mapper.size(), 5u);
    // Weights are constant records.
    EXPECT_EQ(named({"weight"})[0]->flags, IXO_TENSOR_FLAG_CONSTANT);
}

TEST_F(SuperConv, DepthwiseConvolutionKeepsItsGroup) {
    zun_test_fused_desc desc;
    // One input channel per group is what lets group 4 through; group 2 on the default weights is
    // refused, see grouped_convolution.
    desc.weight = {4, 1, 3, 3};
    desc.output = {1, 4, 6, 6};
    build(desc);
    fused.conv().group() = 4;
    ASSERT_EQ(target->process(), ZUN_NN_SUCCESS);
    const std::string layer = code();
    ASSERT_EQ(layer.size(), 112u);
    // The group sits at byte 18, after the 16-byte header and the two bytes of spatial_dims; the
    // three kernel values follow at byte 20.
    EXPECT_EQ(layer.substr(18, 2), zun_le().u16(4).bytes);
    EXPECT_EQ(layer.substr(20, 12), zun_le().i32(1).i32(3).i32(3).bytes);
}

TEST_F(SuperConv, OriginalOperatorCodeIsKept) {
    build();
    fused.node->set_original_op(FUSED_CONVOLUTION);
    ASSERT_EQ(target->process(), ZUN_NN_SUCCESS);
    // Byte 104 comes after the 16-byte header, 4 bytes of spatial_dims and group, five triples of
    // 12 bytes and 24 bytes of superlayer: 16 + 4 + 60 + 24 = 104. The value is the layer code, 61
    // as in the header, not the node's own operator number.
    EXPECT_EQ(static_cast<uint8_t>(code()[104]), 61);
}

TEST_F(SuperConv, NothingToWriteBeforeProcessing) {
    build();
    std::ostringstream stream;
    EXPECT_EQ(target->generate_code(stream), ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(stream.str().empty());
    EXPECT_EQ(target->get_ixo_layer(), nullptr);
    // True even without a layer, so this call does not tell whether process() has run; the status
    // of generate_code() does.
    EXPECT_TRUE(target->can_generate_code());
}

TEST_F(SuperConv, RegistryGivesTheFusedConvolutionThisTarget) {
    build();
    const zun_nn_target_creator create = zun_nn_find_target_creator(FUSED_CONVOLUTION);
    ASSERT_NE(create, nullptr);
    std::unique_ptr<zun_nn_target_ixo> made = create(*fused.node, env.compiler);
    ASSERT_NE(made, nullptr);
    // On a reference to a polymorphic object typeid gives the dynamic type, so this compares the
    // class the creator really made, not the declared base.
    const zun_nn_target_ixo& ref = *made;
    EXPECT_EQ(typeid(ref), typeid(zun_nn_target_ixo_superconv));
}

TEST_F(SuperConv, SharedConstantKeepsItsRecord) {
    build();
    // Another consumer of the weights registered them first.
    ixo_tensor* shared = target->create_ixo_tensor(fused.weight, IXO_TENSOR_FLAG_CONSTANT, nullptr);
    ASSERT_NE(shared, nullptr);
    ASSERT_EQ(env.mapper.add(fused.weight, shared), ZUN_NN_SUCCESS);
    ASSERT_EQ(target->process(), ZUN_NN_SUCCESS);
    // The weight slot must hold the very record registered above. Making another one would fail,
    // since the mapper refuses a second record for the same tensor.
    EXPECT_EQ(listed(IXO_TENSOR_KIND_WEIGHT)[0], shared);
}

TEST_F(SuperConv, SecondRunRefusesTheSecondFreshOutput) {
    build();
    ASSERT_EQ(target->process(), ZUN_NN_SUCCESS);
    ixo_tensor* first = named({"output"})[0];
    // The output record is always made anew, and the mapper holds one
    // already: the run ends there (the refused record is not leaked).
    EXPECT_EQ(target->process(), ZUN_NN_ERR_INVALID);
    // The mapper still holds the first output, but the target's layer and input list are gone: a
    // repeated run drops the earlier result even though it fails.
    EXPECT_EQ(named({"output"})[0], first);
    EXPECT_TRUE(listed(IXO_TENSOR_KINDS_LAYER_INPUTS).empty());
    EXPECT_EQ(target->get_ixo_layer(), nullptr);
}

TEST_F(SuperConv, UncalledBufferMakersRegisterTheirPorts) {
    zun_test_fused_desc desc;
    // Only im2col is put on the node, so create_update_tensor() has no tensor to register and is
    // refused, while create_col_tensor() works once, even without process().
    desc.im2col = true;
    build(desc);
    EXPECT_EQ(target->create_col_tensor(), ZUN_NN_SUCCESS);
    EXPECT_NE(named({"im2col"})[0], nullptr);
    EXPECT_EQ(named({"im2col"})[0]->flags, IXO_TENSOR_FLAG_BUFFER);
    EXPECT_EQ(target->create_update_tensor(), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(target->create_col_tensor(), ZUN_NN_ERR_INVALID);  // already mapped
}

// ---- the checks and slots of do_process, by case ----

std::vector<zun_test_fused_case> conv_cases() {
    // The slots of a node with bias and pp and no listed buffers. A missing bias keeps its place
    // so that pp stays fourth, as in offloaded_without_bias; with both missing the list ends after
    // weight.
    const std::vector<std::string> full = {"input", "weight", "bias", "pp"};
    // A row gives its name, an edit of the description, an edit of the built node, the expected
    // status and message, and the slot names. Status 2 is ZUN_NN_ERR_UNSUPPORTED:
    // BatchRefusalMapsNothing names it for the same input as batch_of_two.
    return {
        {"offloaded", zun_test_keep_desc, zun_test_keep_node, 0, "", full, true},
        {"offloaded_without_bias_or_pp", [](zun_test_fused_desc& s) { s.bias = s.pp = false; }, zun_test_keep_node, 0, "",
         {"input", "weight"}, true},
        {"offloaded_without_bias", [](zun_test_fused_desc& s) { s.bias = false; }, zun_test_keep_node, 0, "",
         {"input", "weight", "", "pp"}, true},
        {"offloaded_ignores_output32",
         [](zun_test_fused_desc& s) { s.output32 = true; }, zun_test_keep_node, 0, "", full, true},
        {"software_int32_output_needs_no_output32",
         [](zun_test_fused_desc& s) {
             // Implementation 1 passes without the output32 buffer only because the output is
             // INT32; software_int8_without_output32 leaves the output type alone and is refused.
             s.implementation = 1;
             s.output_type = ZUN_NN_INT32;
         },
         zun_test_keep_node, 0, "", full, true},
        {"im2col_with_output32",
         [](zun_test_fused_desc& s) {
             // Here output32 is listed, fifth and before im2col, whereas the offloaded node in the
             // row above ignores it.
             s.implementation = 4;
             s.output32 = s.im2col = true;
         },
         zun_test_keep_node, 0, "", {"input", "weight", "bias", "pp", "output32", "im2col"}, true},
        {"incremental_im2col",
         [](zun_test_fused_desc& s) {
             // The description only adds the update tensor; the incremental flag is set on the
             // built node, and together they give the seventh slot. Implementations 6 and 7 below
             // accept the flag without these buffers.
             s.implementation = 4;
             s.output32 = s.im2col = s.update = true;
         },
         [](zun_test_fused& f) { f.info().incremental() = true; }, 0, "",
         {"input", "weight", "bias", "pp", "output32", "im2col", "update"}, true},
        {"incremental_implementation_6", [](zun_test_fused_desc& s) { s.implementation = 6; },
         [](zun_test_fused& f) { f.info().incremental() = true; }, 0, "", full, true},
        {"incremental_implementation_7", [](zun_test_fused_desc& s) { s.implementation = 7; },
         [](zun_test_fused& f) { f.info().incremental() = true; }, 0, "", full, true},
        {"batch_of_two", [](zun_test_fused_desc& s) { s.input = {2, 4, 6, 6}; }, zun_test_keep_node, 2,
         "Batch size >1 is not supported for node fused,", {}, false},
        {"pp_with_one_element_too_many", zun_test_keep_desc,
         [](zun_test_fused& f) {
             // The storage is made anew for the changed shape, so the element count of 17 is all
             // that is at odds with the node.
             f.pp->shape() = {17};
             f.pp->alloc_storage();
         },
         5, "Postprocess tensor has incorrect number of elements on node fused", {}, false},
        {"grouped_convolution", zun_test_keep_desc, [](zun_test_fused& f) { f.conv().group() = 2; }, 2,
         "group conv is not supported", {}, false},
        // Besides the quoted message, a line naming the node, its op and the rule.
        {"grouped_convolution_names_the_rule", zun_test_keep_desc, [](zun_test_fused& f) { f.conv().group() = 2; }, 2,
         "node fused (FUSED_CONVOLUTION) refused: a grouped convolution (group 2) runs only as a depthwise "
         "convolution with channel multiplier 1, or with one input channel",
         {}, false},
        {"software_int8_without_output32", [](zun_test_fused_desc& s) { s.implementation = 1; }, zun_test_keep_node, 5,
         "Missing output 32 zun tensor for a sw 8b/16b op. Target fused node fused (id: 5)", {}, false},
        {"incremental_offloaded", zun_test_keep_desc, [](zun_test_fused& f) { f.info().incremental() = true; }, 5,
         "only im2col convolution (SW) or vorn v4 supports incremental mode!", {}, false},
        {"im2col_implementation_without_buffer",
         [](zun_test_fused_desc& s) {
             // With output32 present the row gets past the check for that buffer, so the refusal
             // comes from the missing im2col.
             s.implementation = 4;
             s.output32 = true;
         },
         zun_test_keep_node, 5, "", {}, false},
        {"incremental_im2col_without_update_buffer",
         [](zun_test_fused_desc& s) {
             // Both other buffers are present, which leaves the missing update buffer as the
             // cause.
             s.implementation = 4;
             s.output32 = s.im2col = true;
         },
         [](zun_test_fused& f) { f.info().incremental() = true; }, 5, "", {}, false},
        {"input_without_record", zun_test_keep_desc, [](zun_test_fused& f) { f.input->id() = 99; }, 5,
         "Failed to create ixo input tensor on node : fused", {}, false},
        {"without_weight", zun_test_keep_desc,
         [](zun_test_fused& f) { f.node->get_port(ZUN_NN_PORT_INPUT, 1)->set_tensor(nullptr); }, 5, "", {}, false},
        {"not_a_fused_convolution_record", zun_test_keep_desc,
         [](zun_test_fused& f) { f.node->set_properties(new zun_nn_conv_properties()); }, 5, "", {}, false},
        // The layer's own refusals still leave the tensor list complete.
        {"original_fully_connected", zun_test_keep_desc, [](zun_test_fused& f) { f.node->set_original_op(FULLY_CONNECTED); },
         2, "Ixo op type not found from zun op type 12", full, true},
        {"weight_of_rank_3", [](zun_test_fused_desc& s) { s.weight = {8, 4, 9}; }, zun_test_keep_node, 2, "", full, false},
        {"one_stride", zun_test_keep_desc, [](zun_test_fused& f) { f.conv().stride() = {1}; }, 5, "", full, false},
        {"three_dilations", zun_test_keep_desc, [](zun_test_fused& f) { f.conv().dilation() = {1, 1, 1}; }, 5, "", full,
         false},
        {"no_pad_pairs", zun_test_keep_desc, [](zun_test_fused& f) { f.conv().padding().pads.clear(); }, 5, "", full, false},
        {"one_pad_pair", zun_test_keep_desc, [](zun_test_fused& f) { f.conv().padding().pads = {{1, 1}}; }, 5, "", full,
         false},
        {"unfusable_activation", zun_test_keep_desc,
         [](zun_test_fused& f) { f.post().set_fused_activation(ZUN_NN_ACT_LEAKYRELU); }, 2, "", full, true},
    };
}

class SuperConvCase : public SuperConv, public ::testing::WithParamInterface<zun_test_fused_case> {};

TEST_P(SuperConvCase, ChecksAndSlots) {
    // The default description is the starting point that the row's first edit changes. Slots are
    // collected before the layer is filled, so a row refused by the layer still expects the full
    // list.
    check_case(GetParam(), zun_test_fused_desc());
    if (GetParam().status == ZUN_NN_SUCCESS) {
        EXPECT_EQ(listed(IXO_TENSOR_KIND_OUTPUT), named({"output"}));
    }
}

INSTANTIATE_TEST_SUITE_P(TargetIxo, SuperConvCase, ::testing::ValuesIn(conv_cases()), zun_test_row_name());

TEST_F(SuperConv, BatchRefusalMapsNothing) {
    zun_test_fused_desc desc;
    desc.input = {2, 4, 6, 6};
    build(desc);
    // The input has its record before process() runs, so the size is compared with this count and
    // not with 0.
    const size_t before = env.mapper.size();
    EXPECT_EQ(target->process(), ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_EQ(env.mapper.size(), before);
}

TEST_F(SuperConv, OriginalOperatorWithoutCodeLeavesAZeroedLayer) {
    build();
    fused.node->set_original_op(FULLY_CONNECTED);
    EXPECT_EQ(target->process(), ZUN_NN_ERR_UNSUPPORTED);
    const ixo_op_layer_offline* layer = target->get_ixo_layer();
    // The layer is allocated before the operator code is looked up, and the failed lookup leaves
    // its fields at 0. A caller has to go by the status, not by the pointer.
    ASSERT_NE(layer, nullptr);
    EXPECT_EQ(layer->op_code, 0u);
    EXPECT_EQ(layer->size, 0u);
}

TEST_F(SuperConv, CleanupFreesTheLayerOnly) {
    build();
    ASSERT_EQ(target->process(), ZUN_NN_SUCCESS);
    ixo_tensor* weight = named({"weight"})[0];
    EXPECT_EQ(target->cleanup(), ZUN_NN_SUCCESS);
    EXPECT_EQ(target->get_ixo_layer(), nullptr);
    // One null entry is all that is left of the slots. The braces make a list of one null pointer.
    // The weight's record stays, because the mapper still has it after the target has let go of
    // its layer.
    EXPECT_EQ(listed(15), records{nullptr});
    EXPECT_EQ(named({"weight"})[0], weight);
}

}  // namespace
