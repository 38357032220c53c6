/*
 * Runs the lowering target of a fused transposed convolution on a small fused node and compares
 * the result with literal bytes, status codes and tensor names. The fixture builds the node from a
 * descriptor, a test may then edit its properties or tensors, and process() or one of its steps is
 * called. process() checks the parameters, then makes the layer, then runs the tensor handlers, so
 * what exists after a failure tells how far the run got. Edits belong between build() and the call
 * under test, because build() makes the node they change.
 */
#include "lowering/targets/zun_nn_target_ixo_superdeconv.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/nodes/properties/zun_nn_conv_properties.h"
#include "ir/nodes/properties/zun_nn_deconv_properties.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_status.h"
#include "lowering/zun_nn_target_registry.h"
#include "tests/common/zun_test_bytes.h"
#include "tests/common/zun_test_helper_nodes.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/lowering/targets/zun_test_fused_nodes.h"
#include "tests/lowering/zun_test_lowering_fakes.h"

namespace {

using records = std::vector<ixo_tensor*>;

// Stride (2, 2) and a weight of 4 x 8 x 2 x 3.
zun_test_fused_desc deconv_desc() {
    zun_test_fused_desc desc;
    desc.op = FUSED_DECONV;
    // The layer record takes its kernel from the last three entries, 8, 2 and 3. The kernel is not
    // square, so a swap of height and width shows up in the bytes.
    desc.weight = {4, 8, 2, 3};
    desc.output = {1, 8, 12, 12};
    desc.stride = {2, 2};
    desc.original_op = DECONV;
    return desc;
}

class SuperDeconv : public zun_test_fused_target<zun_nn_target_ixo_superdeconv> {
protected:
    // Hides the base build() so that a bare build() starts from deconv_desc(). The base call has
    // to stay qualified: without the class name it would call this method again without end.
    void build(const zun_test_fused_desc& desc = deconv_desc()) {
        zun_test_fused_target<zun_nn_target_ixo_superdeconv>::build(desc);
    }
    // The cast is to a reference, so it throws std::bad_cast if the node holds another kind of
    // property record. Call it after build() and before a test swaps the properties.
    zun_nn_deconv_properties& deconv() const { return dynamic_cast<zun_nn_deconv_properties&>(fused.conv()); }
};

TEST_F(SuperDeconv, LayerRecordByteForByte) {
    build();
    // Each pair is before and after, height first. Height {0, 1} and width {1, 0} become
    // pad_before 0, 0, 1 and pad_after 0, 1, 0, with a leading 0 since the layer has two spatial
    // dimensions. Equal pads would hide a swap of sides or axes.
    fused.conv().padding().pads = {{0, 1}, {1, 0}};
    // Activation code 5 goes into the superlayer flags as 5 << 4 | 1 << 9 = 0x0250, which the
    // record stores low byte first as 50 02.
    fused.post().set_fused_activation(ZUN_NN_ACT_SIGMOID);
    fused.post().set_cu_out_r_shift(5);

    ASSERT_EQ(target->process(), ZUN_NN_SUCCESS);
    // The parts add up to the 128 bytes the header announces: 16 of header, 4 for dimensions and
    // group, six triples of 12, 4 reserved, 24 of superlayer and 8 for the original operator with
    // its padding. A new field has to keep this sum and the size in the header in step.
    const std::string expected =
        zun_le()
            // header: op code 67, 128 bytes, offloaded (0x80), index 3, variant 1
            .u32(67).u32(128).u32(0x80).u16(3).u8(1).u8(0)
            .u16(2).u16(1)              // spatial_dims, group
            .i32(8).i32(2).i32(3)       // kernel
            .i32(1).i32(2).i32(2)       // stride
            .i32(1).i32(1).i32(1)       // dilation
            .i32(0).i32(0).i32(1)       // pad_before
            .i32(0).i32(1).i32(0)       // pad_after
            .i32(0).i32(0).i32(0)       // output_padding: the record has none
            .u32(0)                     // reserved
            // superlayer: unit ratios, SIGMOID (5) with Q factors 20, requantized (1, 0), shift 5
            .raw(zun_hex("01000000 00000000 00000000 5002 0100 00 00 00 14 14 05 0000"))
            .u8(57)                     // original_op: DECONV
            .raw(std::string(7, '\0'))
            .bytes;
    EXPECT_EQ(code(), expected);
    // Records are compared by pointer and in order, so bias and pp in each other's slot would fail
    // even though both exist.
    EXPECT_EQ(listed(IXO_TENSOR_KINDS_LAYER_INPUTS), named({"input", "weight", "bias", "pp"}));
    EXPECT_EQ(listed(IXO_TENSOR_KIND_OUTPUT), named({"output"}));
}

TEST_F(SuperDeconv, OneOutputPaddingEntryPadsTheWidthByZero) {
    build();
    deconv().output_padding() = {1};
    ASSERT_EQ(target->process(), ZUN_NN_SUCCESS);
    // Output padding starts at byte 80: 16 of header, 4 for dimensions and group, and five triples
    // of 12 come before it. The triple reads 0, 1, 0: the single entry lands on the height and the
    // width is filled with 0.
    EXPECT_EQ(code().substr(80, 12), zun_le().i32(0).i32(1).i32(0).bytes);
}

// Output padding that reaches the stride is refused with the layer's message
// and a line naming the node, its op and the rule.
TEST_F(SuperDeconv, OutputPaddingAtTheStrideNamesNodeOpAndRule) {
    build();
    // The height entry 2 equals the stride 2, the smallest value that breaks the rule; 1 would
    // pass. The width entry 0 is valid, so the message can name only the 2.
    deconv().output_padding() = {2, 0};
    int status = ZUN_NN_SUCCESS;
    const std::string log = zun_test::log_at(zun_nn_logging::LEVEL_ERROR, [&] { status = target->check_param(); });
    EXPECT_EQ(status, ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(zun_test::has_text(log, "invalid outputpadding parameter: 2.")) << log;
    EXPECT_TRUE(zun_test::has_text(log, "node fused (FUSED_DECONV) refused: output padding must be below the stride"))
        << log;
}

// Calls the layer step directly, skipping the check that process() makes first. The step has to
// guard itself against a stride of one entry and must leave no half-made layer behind.
TEST_F(SuperDeconv, LayerBuiltWithoutCheckRefusesAMalformedStride) {
    build();
    fused.conv().stride() = {2};
    EXPECT_EQ(target->create_supernode_layer(), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(target->get_ixo_layer(), nullptr);
    // The check gives the same stride another status than the layer step does, so callers can't
    // treat the two codes as one.
    EXPECT_EQ(target->check_param(), ZUN_NN_ERR_UNSUPPORTED);
}

// Unlike a target that reuses a mapped output, this handler insists on making the record itself,
// so a second call for the same tensor fails. The first record has to survive that failure.
TEST_F(SuperDeconv, OutputHandlerMakesTheOutputAnew) {
    build();
    EXPECT_EQ(target->handle_output_tensor(), ZUN_NN_SUCCESS);
    ixo_tensor* first = named({"output"})[0];
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(listed(IXO_TENSOR_KIND_OUTPUT), records{first});
    EXPECT_EQ(target->handle_output_tensor(), ZUN_NN_ERR_INVALID);  // the mapper holds one
    EXPECT_EQ(named({"output"})[0], first);
}

TEST_F(SuperDeconv, RegistryGivesTheFusedDeconvolutionThisTarget) {
    build();
    const zun_nn_target_creator create = zun_nn_find_target_creator(FUSED_DECONV);
    ASSERT_NE(create, nullptr);
    std::unique_ptr<zun_nn_target_ixo> made = create(*fused.node, env.compiler);
    ASSERT_NE(made, nullptr);
    // typeid needs an expression of the class type to report the dynamic type; applied to the
    // pointer it would give the pointer's static type and prove nothing.
    const zun_nn_target_ixo& ref = *made;
    EXPECT_EQ(typeid(ref), typeid(zun_nn_target_ixo_superdeconv));
}

TEST_F(SuperDeconv, CleanupFreesTheLayerOnly) {
    build();
    ASSERT_EQ(target->process(), ZUN_NN_SUCCESS);
    EXPECT_EQ(target->cleanup(), ZUN_NN_SUCCESS);
    EXPECT_EQ(target->get_ixo_layer(), nullptr);
    // After cleanup the listing is a single null entry, not an empty list, so code that walks it
    // has to expect null.
    EXPECT_EQ(listed(15), records{nullptr});
    std::ostringstream stream;
    // With the layer gone there are no bytes to write, and the call reports this as a status
    // instead of leaving the stream silently empty.
    EXPECT_EQ(target->generate_code(stream), ZUN_NN_ERR_INVALID);
}

// ---- the checks and handlers of do_process, by case ----

zun_nn_deconv_properties& deconv_of(zun_test_fused& f) { return dynamic_cast<zun_nn_deconv_properties&>(f.conv()); }

// A row gives its name, an edit of the descriptor, an edit of the built node, the status, the
// expected log text, the input slots and whether a layer exists. Status 0 is success, 2
// unsupported and 5 invalid.
std::vector<zun_test_fused_case> deconv_cases() {
    const std::vector<std::string> full = {"input", "weight", "bias", "pp"};
    // Rows with no slots and no layer stop at the checks. A layer with no slots means the
    // superlayer step failed before the handlers ran. An input tensor that has no record yet is an
    // error for this target; it makes none of its own.
    return {
        {"offloaded", zun_test_keep_desc, zun_test_keep_node, 0, "", full, true},
        {"offloaded_without_bias_or_pp", [](zun_test_fused_desc& s) { s.bias = s.pp = false; }, zun_test_keep_node, 0, "",
         {"input", "weight"}, true},
        {"without_bias", [](zun_test_fused_desc& s) { s.bias = false; }, zun_test_keep_node, 0, "",
         {"input", "weight", "", "pp"}, true},
        {"software_with_output32_and_update",
         [](zun_test_fused_desc& s) {
             s.implementation = 1;
             s.output32 = s.update = true;
         },
         zun_test_keep_node, 0, "", {"input", "weight", "bias", "pp", "output32", "update"}, true},
        {"software_update_without_output32",
         [](zun_test_fused_desc& s) {
             // An INT32 output needs no output32 tensor, yet that slot stays in the list as an
             // empty entry so that update keeps its place behind it.
             s.implementation = 1;
             s.output_type = ZUN_NN_INT32;
             s.update = true;
         },
         zun_test_keep_node, 0, "", {"input", "weight", "bias", "pp", "", "update"}, true},
        {"software_int32_output", [](zun_test_fused_desc& s) { s.implementation = 1; s.output_type = ZUN_NN_INT32; },
         zun_test_keep_node, 0, "", full, true},
        {"output_padding_below_stride", zun_test_keep_desc, [](zun_test_fused& f) { deconv_of(f).output_padding() = {1, 1}; },
         0, "", full, true},
        {"three_strides", zun_test_keep_desc, [](zun_test_fused& f) { f.conv().stride() = {2, 2, 1}; }, 2, "", {}, false},
        {"output_padding_not_below_stride", zun_test_keep_desc,
         [](zun_test_fused& f) { deconv_of(f).output_padding() = {1, 2}; }, 5, "invalid outputpadding parameter: 2.",
         {}, false},
        {"single_output_padding_not_below_stride", zun_test_keep_desc,
         [](zun_test_fused& f) { deconv_of(f).output_padding() = {2}; }, 5, "invalid outputpadding parameter: 2.",
         {}, false},
        {"group_2", zun_test_keep_desc, [](zun_test_fused& f) { f.conv().group() = 2; }, 2, "group deconv is not supported.", {},
         false},
        {"not_a_deconvolution_record", zun_test_keep_desc,
         [](zun_test_fused& f) { f.node->set_properties(new zun_nn_conv_properties()); }, 5, "", {}, false},
        {"weight_of_rank_3", [](zun_test_fused_desc& s) { s.weight = {4, 8, 6}; }, zun_test_keep_node, 5, "", {}, false},
        {"one_dilation", zun_test_keep_desc, [](zun_test_fused& f) { f.conv().dilation() = {1}; }, 5, "", {}, false},
        {"one_pad_pair", zun_test_keep_desc, [](zun_test_fused& f) { f.conv().padding().pads = {{1, 1}}; }, 5, "", {}, false},
        // The layer is allocated before the superlayer record fails.
        {"unfusable_activation", zun_test_keep_desc,
         [](zun_test_fused& f) { f.post().set_fused_activation(ZUN_NN_ACT_CLAMP); }, 2, "", {}, true},
        // Handler failures: the others still run, the layer is complete.
        {"offloaded_with_update", [](zun_test_fused_desc& s) { s.update = true; }, zun_test_keep_node, 5,
         "Offloaded deconv node should not have update tensor : fused", full, true},
        {"software_int16_without_output32",
         [](zun_test_fused_desc& s) {
             // INT16 falls under the rule for 8 and 16 bit software outputs, which need an
             // output32 tensor. The error comes from a handler, so the layer and the other slots
             // are still expected.
             s.implementation = 1;
             s.output_type = ZUN_NN_INT16;
         },
         zun_test_keep_node, 5, "Missing output 32 zun tensor for a sw 8b/16b op. Target fused node fused (id: 5)", full, true},
        {"input_without_record", zun_test_keep_desc, [](zun_test_fused& f) { f.input->id() = 99; }, 5, "",
         {"weight", "bias", "pp"}, true},
        {"output_without_record", zun_test_keep_desc, [](zun_test_fused& f) { f.output->set_data_type(ZUN_NN_DOUBLE); }, 5,
         "Tried to convert invalid ZUN datatype to iXO!", full, true},
    };
}

class SuperDeconvCase : public SuperDeconv, public ::testing::WithParamInterface<zun_test_fused_case> {};

TEST_P(SuperDeconvCase, ChecksAndHandlers) {
    const zun_test_fused_case& c = GetParam();
    // Rows hold only their difference from deconv_desc(), so a change to that descriptor shifts
    // the ground under the whole table.
    check_case(c, deconv_desc());
    // Unsupported is left out because the activation row ends with a layer that was allocated but
    // not filled. The other rows with a layer got past that step.
    if (c.layer && c.status != ZUN_NN_ERR_UNSUPPORTED) {
        // The layer is complete whatever the handlers gave.
        EXPECT_EQ(code().size(), 128u);
        // For the output whose data type can't be converted, both sides hold one null entry, so
        // the comparison still holds.
        EXPECT_EQ(listed(IXO_TENSOR_KIND_OUTPUT), named({"output"}));
    }
}

INSTANTIATE_TEST_SUITE_P(TargetIxo, SuperDeconvCase, ::testing::ValuesIn(deconv_cases()), zun_test_row_name());

}  // namespace
