/*
 * Checks how a fused elementwise add, sub, mul or div becomes a layer record, on a node that the
 * fixture builds from a descriptor. process() first checks that the shapes fit, then gets the
 * output record, fills the input slots, checks the input quantization and last writes the layer.
 * The tables at the end rely on that order: their expected output, slots and layer flag show where
 * a refused run stopped. Records live in a mapper that outlasts a run, so tests that map a tensor
 * beforehand or run twice expect the same pointers back.
 */
#include "lowering/targets/zun_nn_target_ixo_superelem.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

#include "ir/nodes/properties/zun_nn_elementwise_properties.h"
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

// The sum of two graph inputs of [1, 8, 8, 16], offloaded (implementation 2).
zun_test_fused_desc elem_desc() {
    zun_test_fused_desc desc;
    desc.op = FUSED_ELEM_ADD;
    desc.input = {1, 8, 8, 16};
    // The descriptor's weight serves as the second operand. Its shape equals the first one's,
    // which an offloaded node needs unless the second operand is a constant scalar.
    desc.weight = {1, 8, 8, 16};
    desc.output = {1, 8, 8, 16};
    // A second operand that isn't constant counts as data, which sets 0x2000 in the header flags:
    // 0x2000 | 0x80 = 0x2080. With a constant the flags are 0x80 alone.
    desc.weight_const = false;
    desc.original_op = ELEMENTWISE_ADD;
    desc.implementation = 2;
    return desc;
}

// Varies scale and offset alone, so a row that fails on quantization differs from its neighbour in
// just these two values.
zun_nn_quant int8_quant(float scale, int offset) { return zun_nn_quant(ZUN_NN_QUANT_TF8, scale, offset, true, false); }

class SuperElem : public zun_test_fused_target<zun_nn_target_ixo_superelem> {
protected:
    // A bare build() starts from elem_desc(). The qualified call reaches the base version that
    // this one hides.
    void build(const zun_test_fused_desc& desc = elem_desc()) {
        zun_test_fused_target<zun_nn_target_ixo_superelem>::build(desc);
    }
};

TEST_F(SuperElem, AddLayerRecordByteForByte) {
    build();
    ASSERT_EQ(target->process(), ZUN_NN_SUCCESS);
    // The 48 bytes are 16 of header, 24 of superlayer, the original operator's code and 7 bytes of
    // padding, which puts that code at offset 40. Other tests here index the record by that
    // offset.
    const std::string expected =
        zun_le()
            // header: op code 63, 48 bytes, offloaded (0x80) joining two data
            // inputs (0x2000), index 3, variant 2
            .u32(63).u32(48).u32(0x2080).u16(3).u8(2).u8(0)
            // superlayer: unit ratios, requantized (1, 0) onto the INT8 output
            .raw(zun_hex("01000000 00000000 00000000 0002 0100 00 00 00 00 00 00 0000"))
            .u8(16)                     // original_op: ELEMENTWISE_ADD
            .raw(std::string(7, '\0'))
            .bytes;
    EXPECT_EQ(code(), expected);
}

TEST_F(SuperElem, MulLayerRecordByteForByte) {
    zun_test_fused_desc desc = elem_desc();
    desc.op = FUSED_ELEM_MUL;
    desc.original_op = ELEMENTWISE_MUL;
    // Making the operand constant moves it from the inputs to the weights and clears the flag for
    // two data inputs, so header and listings both differ from the add test.
    desc.weight_const = true;
    build(desc);
    fused.post().set_fused_activation(ZUN_NN_ACT_SIGMOID);
    fused.post().set_cu_out_r_shift(2);

    ASSERT_EQ(target->process(), ZUN_NN_SUCCESS);
    const std::string expected =
        zun_le()
            // header: op code 65, 48 bytes, offloaded (0x80), index 3, variant 2
            .u32(65).u32(48).u32(0x80).u16(3).u8(2).u8(0)
            // superlayer: SIGMOID (5) with Q factors 20, requantized (1, 0),
            // shift 2: flags 5 << 4 | 1 << 9 = 0x0250
            .raw(zun_hex("01000000 00000000 00000000 5002 0100 00 00 00 14 14 02 0000"))
            .u8(28)                     // original_op: ELEMENTWISE_MUL
            .raw(std::string(7, '\0'))
            .bytes;
    EXPECT_EQ(code(), expected);
    EXPECT_EQ(listed(IXO_TENSOR_KIND_INPUT), named({"input"}));
    // The constant operand comes first among the weights, ahead of bias and pp, and this order is
    // part of the expectation.
    EXPECT_EQ(listed(IXO_TENSOR_KIND_WEIGHT), named({"weight", "bias", "pp"}));
}

struct op_code_row {
    const char* name;
    zun_nn_op_type op;
    zun_nn_op_type original;
    // The header holds the code as a 32 bit little-endian number. Codes 63 to 65 fit in its first
    // byte, so comparing that one byte is enough.
    uint8_t code;
    uint8_t original_code;
};

// gtest finds this overload by argument-dependent lookup, so it has to stay in the namespace of
// the row type. Without it a failure would print the row as raw bytes.
void PrintTo(const op_code_row& row, std::ostream* os) { *os << row.name; }

class SuperElemOpCode : public SuperElem, public ::testing::WithParamInterface<op_code_row> {};

TEST_P(SuperElemOpCode, LayerAndOriginalCodes) {
    zun_test_fused_desc desc = elem_desc();
    desc.op = GetParam().op;
    desc.original_op = GetParam().original;
    build(desc);
    ASSERT_EQ(target->process(), ZUN_NN_SUCCESS);
    const std::string layer = code();
    // Has to stop the test on a wrong size, since the lines below index up to byte 40.
    ASSERT_EQ(layer.size(), 48u);
    EXPECT_EQ(static_cast<uint8_t>(layer[0]), GetParam().code);
    // The cast matters where char is signed: the byte 0xFF would otherwise read as -1 and not
    // equal 255.
    EXPECT_EQ(static_cast<uint8_t>(layer[40]), GetParam().original_code);
}

// The last row pairs an add with an original operator from another family, which shows that the
// two codes are looked up separately.
INSTANTIATE_TEST_SUITE_P(TargetIxo, SuperElemOpCode,
                         ::testing::Values(op_code_row{"add", FUSED_ELEM_ADD, ELEMENTWISE_ADD, 63, 16},
                                           op_code_row{"sub", FUSED_ELEM_SUB, ELEMENTWISE_SUB, 64, 36},
                                           op_code_row{"mul", FUSED_ELEM_MUL, ELEMENTWISE_MUL, 65, 28},
                                           // No layer op code of its own: -1, stored as its low byte.
                                           op_code_row{"add_of_hswish", FUSED_ELEM_ADD, HSWISH, 63, 0xFF}),
                         zun_test_row_name());

// Division gets header code 66 but has no code as an original operator. The run therefore fails
// after the header is written and leaves a partly filled layer, so a caller can't take the
// presence of a layer as success.
TEST_F(SuperElem, DivisionWithoutOriginalCodeKeepsOnlyItsHeader) {
    zun_test_fused_desc desc = elem_desc();
    desc.op = FUSED_ELEM_DIV;
    desc.original_op = ELEMENTWISE_DIV;
    build(desc);
    // The status is checked inside the lambda because process() runs there, while the log is being
    // captured at info level.
    const std::string log = zun_test::log_at(zun_nn_logging::LEVEL_INFO, [&] {
        EXPECT_EQ(target->process(), ZUN_NN_ERR_UNSUPPORTED);
    });
    EXPECT_TRUE(zun_test::has_text(log, "Ixo op type not found from zun op type")) << log;
    // The header is filled, the property and original-op bytes stay zero.
    EXPECT_EQ(code(), zun_le().u32(66).u32(48).u32(0x2080).u16(3).u8(2).u8(0).raw(std::string(32, '\0')).bytes);
}

TEST_F(SuperElem, AlreadyMappedOutputIsReused) {
    build();
    // Stands for another layer that mapped this tensor first. The target has to adopt that record;
    // a second one for the same tensor would split the connection between the layers.
    ixo_tensor* mapped = registered_elsewhere(fused.output);
    ASSERT_EQ(target->process(), ZUN_NN_SUCCESS);
    EXPECT_EQ(listed(IXO_TENSOR_KIND_OUTPUT), std::vector<ixo_tensor*>{mapped});
}

TEST_F(SuperElem, SecondRunReusesEveryRecord) {
    build();
    ASSERT_EQ(target->process(), ZUN_NN_SUCCESS);
    // The count catches records added by the second run, and the pointer lists catch records that
    // were replaced without a change in number.
    const size_t records = env.mapper.size();
    // The kinds are bit masks, so one call can list inputs and output together.
    const std::vector<ixo_tensor*> first = listed(IXO_TENSOR_KINDS_LAYER_INPUTS | IXO_TENSOR_KIND_OUTPUT);
    ASSERT_EQ(target->process(), ZUN_NN_SUCCESS);
    EXPECT_EQ(env.mapper.size(), records);
    EXPECT_EQ(listed(IXO_TENSOR_KINDS_LAYER_INPUTS | IXO_TENSOR_KIND_OUTPUT), first);
}

TEST_F(SuperElem, OriginalOperatorByteIsWrittenAlone) {
    build();
    EXPECT_EQ(target->set_ixo_orig_op_type(), ZUN_NN_ERR_INVALID);  // no layer record yet
    ASSERT_EQ(target->process(), ZUN_NN_SUCCESS);
    const std::string before = code();
    // Changes the original operator after the layer exists. The code goes from 16 for add to 36
    // for sub, and comparing the whole record shows that no other byte moved.
    fused.node->set_original_op(ELEMENTWISE_SUB);
    EXPECT_EQ(target->set_ixo_orig_op_type(), ZUN_NN_SUCCESS);
    std::string expected = before;
    expected[40] = 36;
    EXPECT_EQ(code(), expected);
    // A failed lookup leaves the byte as it was.
    fused.node->set_original_op(CONCAT);
    zun_test::log_at(zun_nn_logging::LEVEL_INFO,
                     [&] { EXPECT_EQ(target->set_ixo_orig_op_type(), ZUN_NN_ERR_UNSUPPORTED); });
    EXPECT_EQ(code(), expected);
    // The plain elementwise properties carry no fused data, so the setter can't get the original
    // operator from them. That is invalid, whereas a known operator without a code, as above, is
    // unsupported.
    fused.node->set_properties(new zun_nn_elementwise_properties());
    EXPECT_EQ(target->set_ixo_orig_op_type(), ZUN_NN_ERR_INVALID);
}

TEST_F(SuperElem, NothingToWriteBeforeProcessing) {
    build();
    expect_nothing_to_write();
}

TEST_F(SuperElem, CleanupFreesTheLayerOnly) {
    build();
    expect_cleanup_frees_the_layer_only("output");
}

class SuperElemRegistry : public SuperElem, public ::testing::WithParamInterface<zun_nn_op_type> {};

TEST_P(SuperElemRegistry, AddSubAndMulGetThisTarget) {
    zun_test_fused_desc desc = elem_desc();
    desc.op = GetParam();
    build(desc);
    expect_registry_makes<zun_nn_target_ixo_superelem>(GetParam());
}

INSTANTIATE_TEST_SUITE_P(TargetIxo, SuperElemRegistry, ::testing::Values(FUSED_ELEM_ADD, FUSED_ELEM_SUB, FUSED_ELEM_MUL),
                         [](const ::testing::TestParamInfo<zun_nn_op_type>& info) {
                             // gtest's default suffix is the row's index; the operator's name
                             // makes a failing test readable and lets a filter select it.
                             return zun_test_name(zun_test_op_name(info.param));
                         });

// The registry offers no target for division, although the class itself has a header code and an
// input rule for it. The division tests above and below therefore build the target directly.
TEST(SuperElemRegistryRows, DivisionFindsNoCreator) { EXPECT_EQ(zun_nn_find_target_creator(FUSED_ELEM_DIV), nullptr); }

// ---- the checks and slots of do_process, by case ----

std::vector<zun_test_fused_io_case> elem_cases() {
    // The slot order is fixed as input, weight, bias, pp, then output32 where there is one.
    const std::vector<std::string> full = {"input", "weight", "bias", "pp"};
    const std::vector<std::string> output = {"output"};
    // One slot without a record, as opposed to an empty list with no slot at all.
    const std::vector<std::string> none = {""};
    // The default output is 8 bit, and a software node with such an output has to bring an
    // output32 tensor, so both settings go together.
    auto software = [](zun_test_fused_desc& s) {
        s.implementation = 1;
        s.output32 = true;
    };
    // The inner lambda captures the type by value because it runs long after op() has returned; a
    // reference would dangle. It sets only the fused operator, so the original one stays
    // ELEMENTWISE_ADD.
    auto op = [](zun_nn_op_type type) { return [type](zun_test_fused_desc& s) { s.op = type; }; };
    // No slots and no output mean the run stopped at the shapes or the output record. An output
    // without slots means an input failed, full slots without a layer mean the input conditions or
    // the properties refused, and a layer with an error means the superlayer step did.
    return {
        {{"offloaded", zun_test_keep_desc, zun_test_keep_node, 0, "", full, true}, output},
        {{"software_with_output32", software, zun_test_keep_node, 0, "", {"input", "weight", "bias", "pp", "output32"},
          true},
         output},
        {{"offloaded_constant_scalar_second_input",
          [](zun_test_fused_desc& s) {
              // An empty shape is a scalar. It passes because it is also constant; the next row
              // keeps the shape, drops the constant and is refused.
              s.weight = {};
              s.weight_const = true;
          },
          zun_test_keep_node, 0, "", full, true},
         output},
        {{"offloaded_dynamic_scalar_second_input", [](zun_test_fused_desc& s) { s.weight = {}; },
          zun_test_keep_node, 2, "Elementwise op inputs much have same shape or 2nd one must be const scalar : fused",
          {}, false},
         none},
        {{"offloaded_constant_vector_second_input",
          [](zun_test_fused_desc& s) {
              // Being constant isn't enough for an offloaded node: 16 values would fit the last
              // dimension but are not a scalar. In software the same shape passes.
              s.weight = {16};
              s.weight_const = true;
          },
          zun_test_keep_node, 2, "Elementwise op inputs much have same shape or 2nd one must be const scalar : fused",
          {}, false},
         none},
        {{"software_broadcast_of_16",
          [](zun_test_fused_desc& s) {
              s.implementation = 1;
              s.output32 = true;
              // Broadcasting lines shapes up from the right, so 16 meets the last dimension 16 of
              // [1, 8, 8, 16] and is repeated over the others.
              s.weight = {16};
          },
          zun_test_keep_node, 0, "", {"input", "weight", "bias", "pp", "output32"}, true},
         output},
        {{"software_broadcast_of_3",
          [](zun_test_fused_desc& s) {
              s.implementation = 1;
              s.output32 = true;
              // Here 3 meets 16. The sizes differ and neither is 1, so no broadcast exists, in
              // software either.
              s.weight = {3};
          },
          zun_test_keep_node, 2, "Elementwise op inputs can't be broadcasted : fused", {}, false},
         none},
        {{"pp_without_bias", [](zun_test_fused_desc& s) { s.bias = false; }, zun_test_keep_node, 0, "",
          {"input", "weight", "", "pp"}, true},
         output},
        {{"without_bias_or_pp", [](zun_test_fused_desc& s) { s.bias = s.pp = false; }, zun_test_keep_node, 0, "",
          {"input", "weight"}, true},
         output},
        {{"software_int8_without_output32", [](zun_test_fused_desc& s) { s.implementation = 1; }, zun_test_keep_node, 5,
          "Missing output 32 zun tensor for a sw 8b/16b op. Target fused node fused (id: 5)", {}, false},
         output},
        {{"software_int32_output_needs_no_output32",
          [](zun_test_fused_desc& s) {
              s.implementation = 1;
              s.output_type = ZUN_NN_INT32;
          },
          zun_test_keep_node, 0, "", full, true},
         output},
        // The input conditions refuse after the list is built.
        {{"mul_with_first_offset_3", op(FUSED_ELEM_MUL), [](zun_test_fused& f) { f.input->quantization() = int8_quant(1.0f, 3); },
          5, "Supermul inputs must have zero offsets", full, false},
         output},
        {{"div_with_second_offset_1", op(FUSED_ELEM_DIV),
          [](zun_test_fused& f) { f.weight->quantization() = int8_quant(1.0f, 1); }, 5,
          "Superdiv inputs must have zero offsets", full, false},
         output},
        {{"add_with_scales_0_5_and_0_25", zun_test_keep_desc,
          [](zun_test_fused& f) {
              // With these scales the same stored number means different values: 4 is 2.0 in the
              // first operand and 1.0 in the second. Adding the stored integers would mix the two
              // grids.
              f.input->quantization() = int8_quant(0.5f, 0);
              f.weight->quantization() = int8_quant(0.25f, 0);
          },
          5, "Superadd inputs must have the same quantization", full, false},
         output},
        {{"sub_with_scales_0_5_and_0_25", op(FUSED_ELEM_SUB),
          [](zun_test_fused& f) {
              f.input->quantization() = int8_quant(0.5f, 0);
              f.weight->quantization() = int8_quant(0.25f, 0);
          },
          5, "Supersub inputs must have the same quantization", full, false},
         output},
        // Float operands carry no scale (a float input's is unset, NaN): they
        // are added as real numbers, so no grid needs to be shared.
        {{"add_of_float_operands_without_scales", zun_test_keep_desc,
          [](zun_test_fused& f) {
              for (zun_nn_tensor* t : {f.input, f.weight}) {
                  t->set_data_type(ZUN_NN_FLOAT32);
                  // NaN is unequal even to itself, so a plain comparison of the two scales would
                  // refuse this row. The rule has to look at the data type before the scales.
                  t->quantization().encoding.scale = std::numeric_limits<float>::quiet_NaN();
              }
          },
          0, "", full, true},
         output},
        // Offsets do not matter to a sum.
        {{"add_with_offsets", zun_test_keep_desc,
          [](zun_test_fused& f) {
              // With scale 1 the sum is (a - 3) + (b + 2) = a + b - 1, a fixed shift. In a
              // product, (a - 3) * b = a * b - 3 * b has a term that varies with b, which is why
              // mul needs zero offsets.
              f.input->quantization() = int8_quant(1.0f, 3);
              f.weight->quantization() = int8_quant(1.0f, -2);
          },
          0, "", full, true},
         output},
        // An output without record ends the run, offloaded or not.
        {{"output_without_record", [](zun_test_fused_desc& s) { s.output_type = ZUN_NN_DOUBLE; }, zun_test_keep_node, 5,
          "Failed to create ixo tensor: fused:0", {}, false},
         none},
        {{"input_not_mapped_yet", zun_test_keep_desc, [](zun_test_fused& f) { f.input->id() = 99; }, 0, "", full, true},
         output},
        {{"second_input_without_record", [](zun_test_fused_desc& s) { s.weight_const = true; },
          [](zun_test_fused& f) { f.weight->set_data_type(ZUN_NN_DOUBLE); }, 5,
          "Failed to create ixo input tensor on node : fused", {}, false},
         output},
        {{"bias_without_record", zun_test_keep_desc, [](zun_test_fused& f) { f.bias->set_data_type(ZUN_NN_DOUBLE); }, 5,
          "Failed to create ixo bias tensor on node : fused", {}, false},
         output},
        {{"pp_without_record", zun_test_keep_desc, [](zun_test_fused& f) { f.pp->set_data_type(ZUN_NN_DOUBLE); }, 5,
          "Failed to create ixo pp tensor on node : fused", {}, false},
         output},
        {{"without_second_input", zun_test_keep_desc,
          [](zun_test_fused& f) { f.node->get_port(ZUN_NN_PORT_INPUT, 1)->set_tensor(nullptr); }, 5, "", {}, false},
         none},
        {{"not_a_fused_elementwise_record", zun_test_keep_desc,
          [](zun_test_fused& f) { f.node->set_properties(new zun_nn_elementwise_properties()); }, 5, "", full, false},
         output},
        {{"unfusable_activation", zun_test_keep_desc,
          [](zun_test_fused& f) { f.post().set_fused_activation(ZUN_NN_ACT_RELU1); }, 5, "", full, true},
         output},
    };
}

class SuperElemCase : public SuperElem, public ::testing::WithParamInterface<zun_test_fused_io_case> {};

// Besides status, log, slots and layer, these rows also state the output slot, since here the
// output record is made before most of the checks.
TEST_P(SuperElemCase, ChecksAndSlots) { check_io_case(GetParam(), elem_desc()); }

INSTANTIATE_TEST_SUITE_P(TargetIxo, SuperElemCase, ::testing::ValuesIn(elem_cases()), zun_test_printed_name());

}  // namespace
