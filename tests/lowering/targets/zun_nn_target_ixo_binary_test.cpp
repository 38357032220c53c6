/*
 * Checks how element-wise add, sub, mul, div and power nodes with two inputs are lowered.
 * process() settles the operand types, brings a constant operand into the activation's storage
 * layout, makes the tensor records and builds the layer, which is a bare header or, for div and
 * power, a header with an 8-byte body of Q factors. The layout step has to come before the
 * constant's record, which carries the rearranged bytes. Training-aware compiles add a temporary
 * work buffer for multiplication and power but not for addition; the target owns it and replaces
 * it on a rerun.
 */
#include "lowering/targets/zun_nn_target_ixo_binary.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/nodes/zun_nn_node_elementwise_op.h"
#include "ir/zun_nn_data_layout.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/records/ixo_tensor.h"
#include "tests/common/zun_test_graphs.h"
#include "tests/common/zun_test_helper_nodes.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/common/zun_test_tensors.h"
#include "tests/lowering/zun_test_layers.h"
#include "tests/lowering/zun_test_lowering_fakes.h"
#include "tests/lowering/targets/zun_test_op_target.h"

namespace {

// Appears in the expected headers as the little-endian bytes 07 00.
constexpr int16_t kIndex = 7;

// An INT8 (or INT16) operand of shape [1, 4] on the grid 2^-q.
zun_test_operand q_operand(int q, bool constant = false, zun_nn_data_type type = ZUN_NN_INT8) {
    // The quantization kind has to fit the element type: 16-bit data takes the TF16 form, 8-bit
    // data the TF8 form.
    const zun_nn_quant_type quant = type == ZUN_NN_INT16 ? ZUN_NN_QUANT_TF16 : ZUN_NN_QUANT_TF8;
    // The scale is 1 / (1 << q): q = 4 gives 0.0625 and q = 7 gives 0.0078125. The zero point is
    // 0.
    return {{1, 4}, constant, type, zun_test_quant(quant, 1.0f / static_cast<float>(1 << q), 0)};
}
// The quantization entry is left out, so such an operand has no scale from which a Q factor could
// be read.
zun_test_operand float_operand(bool constant = false) { return {{1, 4}, constant, ZUN_NN_FLOAT32}; }

// An element-wise "op" over graph inputs and constants ("p0", "p1"), the
// target at index 7.
class BinaryTarget : public zun_test_op_target<zun_nn_target_ixo_binary> {
protected:
    void build(zun_nn_op_type op, const std::vector<zun_test_operand>& inputs, const zun_test_operand& output) {
        build_op(op, inputs, output, kIndex);
    }
    // Tests call this before process(), which reads the setting when it decides on the work
    // buffer.
    void training_aware() { ASSERT_EQ(env.compiler.set_property(IXO_CONFIG_TRAINING_AWARE, 1), ZUN_NN_SUCCESS); }
};

// ---- layer records byte for byte ----

struct layer_case {
    const char* name;
    zun_nn_op_type op;
    std::vector<zun_test_operand> inputs;
    zun_test_operand output;
    // The whole record as it is written: 16 header bytes, and for div and power 8 more.
    std::string bytes;
};

void PrintTo(const layer_case& c, std::ostream* os) { *os << c.name; }

class BinaryLayers : public BinaryTarget, public ::testing::WithParamInterface<layer_case> {};

TEST_P(BinaryLayers, RecordByteForByte) {
    const layer_case& c = GetParam();
    build(c.op, c.inputs, c.output);
    // Bytes can be generated after process() has built the layer, so a failure here ends the test.
    ASSERT_EQ(target->process(), ZUN_NN_SUCCESS);
    const zun_test_code code = zun_test_generate(*target);
    EXPECT_EQ(code.status, ZUN_NN_SUCCESS);
    EXPECT_EQ(code.bytes, c.bytes);
}

// Reading div_q7: 12000000 is code 18, 18000000 is size 24, 00200000 is the flag 0x2000 for two
// activations, 0700 is index 7 and 01 is the variant. The body then starts with the output's Q
// factor, 7. For pow it starts with two factors, 4 for the base and 6 for the output, and the flag
// is absent because the exponent is a constant.
INSTANTIATE_TEST_SUITE_P(
    TargetIxo, BinaryLayers,
    ::testing::Values(
        // Two activations join (0x2000); the header alone.
        layer_case{"add", ELEMENTWISE_ADD, {q_operand(4), q_operand(4)}, q_operand(4),
                   zun_hex("10000000 10000000 00200000 0700 00 00")},
        layer_case{"sub", ELEMENTWISE_SUB, {q_operand(4), q_operand(4, true)}, q_operand(4),
                   zun_hex("24000000 10000000 00000000 0700 00 00")},
        layer_case{"mul", ELEMENTWISE_MUL, {q_operand(4), q_operand(3, true)}, q_operand(7),
                   zun_hex("1c000000 10000000 00000000 0700 00 00")},
        // Output on 2^-7: byte 16 is 7; variant 1.
        layer_case{"div_q7", ELEMENTWISE_DIV, {q_operand(4), q_operand(4)}, q_operand(7),
                   zun_hex("12000000 18000000 00200000 0700 01 00  07 00 000000000000")},
        layer_case{"div_float_output", ELEMENTWISE_DIV, {q_operand(4), q_operand(4)}, float_operand(),
                   zun_hex("12000000 18000000 00200000 0700 01 00  00 00 000000000000")},
        // Base on 2^-4, output on 2^-6.
        layer_case{"pow", POW, {q_operand(4), q_operand(2, true)}, q_operand(6),
                   zun_hex("25000000 18000000 00000000 0700 01 00  04 06 000000000000")},
        // An unquantized base gives no Q factors, whatever the output.
        layer_case{"pow_float_base", POW, {float_operand(), float_operand(true)}, q_operand(6),
                   zun_hex("25000000 18000000 00000000 0700 01 00  00 00 000000000000")}),
    zun_test_row_name());

// ---- refusals ----

struct refusal_case {
    const char* name;
    zun_nn_op_type op;
    std::vector<zun_test_operand> inputs;
    zun_test_operand output;
    // The status process() returns to its caller, which can differ from the one the layer step
    // gave.
    int status;
    const char* message;  // logged at error level; "" for none
};

void PrintTo(const refusal_case& c, std::ostream* os) { *os << c.name; }

class BinaryRefusals : public BinaryTarget, public ::testing::WithParamInterface<refusal_case> {};

TEST_P(BinaryRefusals, StatusAndMessage) {
    const refusal_case& c = GetParam();
    build(c.op, c.inputs, c.output);
    // Starts at a value no row expects, so a lambda that was not run can't pass for a result.
    int status = -1;
    const std::string log = zun_test::log_at(zun_nn_logging::LEVEL_ERROR, [&] { status = target->process(); });
    EXPECT_EQ(status, c.status);
    EXPECT_TRUE(zun_test::has_text(log, c.message)) << log;
    // A refusal has to come before the output is mapped, so that no record is left for an operator
    // that wasn't lowered.
    EXPECT_EQ(mapped(output()), nullptr);
}

// Two kinds of refusal are covered. Quantization that division can't express gives
// ZUN_NN_ERR_INVALID: inputs on 2^-4 and 2^-5 differ, and an output scale of 0.3 lies between 2^-2
// and 2^-1. Operands without a usable common type give ZUN_NN_ERR_UNSUPPORTED.
INSTANTIATE_TEST_SUITE_P(
    TargetIxo, BinaryRefusals,
    ::testing::Values(
        // The layer's own 6 reaches the caller as 5.
        refusal_case{"div_unequal_inputs", ELEMENTWISE_DIV, {q_operand(4), q_operand(5)}, q_operand(7),
                     ZUN_NN_ERR_INVALID, "Quantization must be same on inputs to div: op"},
        // 0.3 is no power of two.
        refusal_case{"div_output_without_q_factor",
                     ELEMENTWISE_DIV,
                     {q_operand(4), q_operand(4)},
                     {{1, 4}, false, ZUN_NN_INT8, zun_test_quant(ZUN_NN_QUANT_TF8, 0.3f, 0)},
                     ZUN_NN_ERR_INVALID,
                     ""},
        refusal_case{"no_common_type", ELEMENTWISE_ADD, {q_operand(4), q_operand(4, false, ZUN_NN_INT16)},
                     q_operand(4), ZUN_NN_ERR_UNSUPPORTED, ""},
        // Two constants: no activation gives the type.
        refusal_case{"both_constant", ELEMENTWISE_MUL, {q_operand(4, true), q_operand(4, true)}, q_operand(4),
                     ZUN_NN_ERR_UNSUPPORTED, ""}),
    zun_test_row_name());

TEST_F(BinaryTarget, AddWithThreeInputPortsIsRefused) {
    // The node is made by hand and no tensors are connected, so the port count has to be refused
    // before an operand is looked at.
    zun_nn_node_elementwise_op node(ELEMENTWISE_ADD, 3);
    ASSERT_EQ(node.init(), ZUN_NN_SUCCESS);
    // The name is part of the expected message.
    node.name() = "add3";
    auto made = env.make_target<zun_nn_target_ixo_binary>(node, kIndex);
    const std::string log =
        zun_test::log_at(zun_nn_logging::LEVEL_ERROR, [&] { EXPECT_EQ(made->process(), ZUN_NN_ERR_INVALID); });
    EXPECT_TRUE(zun_test::has_text(log, "ERROR: ERROR: op add3 does not have 2 inputs.")) << log;
}

TEST_F(BinaryTarget, BothConstantOperandsCannotBeAligned) {
    build(ELEMENTWISE_ADD, {q_operand(4, true), q_operand(4, true)}, q_operand(4));
    // Called directly, without process(): with two constants there is no activation whose layout
    // could be taken over.
    EXPECT_EQ(target->align_const_data_layout(), ZUN_NN_ERR_UNSUPPORTED);
}

// ---- the constant operand takes the activation's layout ----

// [n, c, h, w] = [1, 2, 1, 2]: c0 = (1, 2), c1 = (3, 4) in logical order.
const zun_test_operand kPlane = {{1, 2, 1, 2}, false, ZUN_NN_INT8, zun_test_quant(ZUN_NN_QUANT_TF8, 0.5f, 0)};
const zun_test_operand kPlaneConstant = {{1, 2, 1, 2}, true, ZUN_NN_INT8, zun_test_quant(ZUN_NN_QUANT_TF8, 0.5f, 0)};
// One value for each of the two channels of kPlane, so this operand has a single axis and nothing
// to reorder.
const zun_test_operand kRowConstant = {{2}, true, ZUN_NN_INT8, zun_test_quant(ZUN_NN_QUANT_TF8, 0.5f, 0)};

struct relayout_case {
    const char* name;
    zun_test_operand constant;
    std::vector<int32_t> activation_order;
    int32_t activation_block;
    std::vector<int32_t> constant_order;  // before processing
    int8_t first_values[4];               // the constant's storage, first four bytes, before
    // Tells whether the constant ends up with the activation's layout or keeps the one it had.
    bool reordered;
    int8_t stored[4];  // the constant's storage afterwards
};

void PrintTo(const relayout_case& c, std::ostream* os) { *os << c.name; }

class BinaryRelayout : public BinaryTarget, public ::testing::WithParamInterface<relayout_case> {};

TEST_P(BinaryRelayout, ConstantTakesTheActivationsWholeLayout) {
    const relayout_case& c = GetParam();
    // Number of INT8 values in the constant: 2 for the shape {2}, and 1 * 2 * 1 * 2 = 4 for the
    // plane. The row's arrays have four entries, and with the short shape the last two are filler.
    const size_t count = c.constant.shape.size() == 1 ? 2 : 4;
    build(ELEMENTWISE_MUL, {kPlane, c.constant}, kPlane);
    // The layouts are set by hand after the graph is built and before process() compares them.
    zun_nn_data_layout& activation = input(0)->storage().layout;
    activation.order = c.activation_order;
    activation.channel_block = c.activation_block;
    activation.element_bits = 8;
    zun_nn_data_layout& constant = input(1)->storage().layout;
    constant.order = c.constant_order;
    // Differs from the activation's 8 in each row, so the field shows afterwards whether the whole
    // layout was taken over or left alone.
    constant.element_bits = 0;
    // Writes storage order, not logical order, so the values have to match the constant_order of
    // the row.
    ASSERT_TRUE(zun_test::write_raw<int8_t>(*input(1), std::vector<int8_t>(c.first_values, c.first_values + count)));
    // A copy, since process() may change the layout in place and a reference would then compare it
    // with itself.
    const zun_nn_data_layout before = input(1)->storage().layout;
    ASSERT_EQ(target->process(), ZUN_NN_SUCCESS);
    const zun_nn_data_layout& after = input(1)->storage().layout;
    // A reordered constant must match the activation in order, channel block and element bits
    // together; an untouched one must match its earlier self.
    const zun_nn_data_layout& expected = c.reordered ? input(0)->storage().layout : before;
    EXPECT_EQ(after.order, expected.order);
    EXPECT_EQ(after.channel_block, expected.channel_block);
    EXPECT_EQ(after.element_bits, expected.element_bits);
    const std::vector<int8_t> stored(c.stored, c.stored + count);
    EXPECT_EQ(zun_test::read_raw<int8_t>(*input(1)), stored);
    // The record is made after the rearrangement.
    const ixo_tensor* record = mapped(input(1));
    ASSERT_NE(record, nullptr);
    // A record made before the rearrangement would still hold the old order, as in 1, 2, 3, 4
    // instead of 1, 3, 2, 4.
    EXPECT_EQ(std::vector<int8_t>(record->data, record->data + count), stored);
}

// In channels_innermost the logical values are c0 = (1, 2) and c1 = (3, 4). Order {0, 3, 2, 1}
// walks the width outside the channels, so w0 gives 1, 3 and w1 gives 2, 4, and the storage
// becomes 1, 3, 2, 4. In channel_block the values already lie that way, so the layout fields
// change and the bytes stay.
INSTANTIATE_TEST_SUITE_P(
    TargetIxo, BinaryRelayout,
    ::testing::Values(
        // Channels innermost: w0 (c0, c1), w1 (c0, c1).
        relayout_case{"channels_innermost", kPlaneConstant, {0, 3, 2, 1}, 0, {0, 1, 2, 3}, {1, 2, 3, 4}, true,
                      {1, 3, 2, 4}},
        // The same order, only the channel block differs (blocks of 2
        // channels): the whole layout moves, no element does.
        relayout_case{"channel_block", kPlaneConstant, {0, 3, 2, 1}, 2, {0, 3, 2, 1}, {1, 3, 2, 4}, true,
                      {1, 3, 2, 4}},
        // Only the element bits differ: nothing changes.
        relayout_case{"element_bits_only", kPlaneConstant, {0, 1, 2, 3}, 0, {0, 1, 2, 3}, {1, 2, 3, 4}, false,
                      {1, 2, 3, 4}},
        // A one-dimensional constant reads the same in any order.
        relayout_case{"one_dimension", kRowConstant, {0, 3, 2, 1}, 0, {0}, {5, 6, 0, 0}, false, {5, 6, 0, 0}}),
    zun_test_row_name());

// ---- records, listing and the training-aware work buffer ----

TEST_F(BinaryTarget, ListsActivationConstantAndWorkBuffer) {
    training_aware();
    build(ELEMENTWISE_MUL, {q_operand(4), q_operand(3, true)}, q_operand(7));
    ASSERT_EQ(target->process(), ZUN_NN_SUCCESS);
    const zun_test_listing listing = zun_test_list_records(*target, IXO_TENSOR_KINDS_LAYER_INPUTS);
    EXPECT_EQ(listing.status, ZUN_NN_SUCCESS);
    // The order is fixed: activation, constant, work buffer. The output is not part of this kind
    // mask and is asked for separately below.
    ASSERT_EQ(listing.records.size(), 3u);
    EXPECT_EQ(listing.records[0], mapped(input(0)));
    EXPECT_EQ(listing.records[1], mapped(input(1)));
    EXPECT_EQ(listing.records[1]->flags, IXO_TENSOR_FLAG_CONSTANT);
    EXPECT_EQ(listing.records[2]->flags, IXO_TENSOR_FLAG_BUFFER | IXO_TENSOR_FLAG_TEMPORARY);
    EXPECT_EQ(zun_test_list_records(*target, IXO_TENSOR_KIND_OUTPUT).records,
              std::vector<ixo_tensor*>{mapped(output())});
}

TEST_F(BinaryTarget, TrainingAwareMultiplicationGetsAWorkBufferLikeItsOutput) {
    training_aware();
    const zun_test_operand image = {{1, 8, 8, 4}, false, ZUN_NN_INT16, zun_test_quant(ZUN_NN_QUANT_TF16, 0.5f, 0)};
    // Both operands are activations here, so the work buffer doesn't depend on a constant being
    // present.
    build(ELEMENTWISE_MUL, {image, image}, image);
    ASSERT_EQ(target->process(), ZUN_NN_SUCCESS);
    const std::vector<ixo_tensor*> temporaries = zun_test_list_records(*target, IXO_TENSOR_KIND_TEMP).records;
    ASSERT_EQ(temporaries.size(), 1u);
    const ixo_tensor& buffer = *temporaries[0];
    // The buffer and temporary flags together, the same pair that the listing test above names.
    EXPECT_EQ(buffer.flags, 12u);
    EXPECT_EQ(buffer.desc->data_type, 5u);
    // Just the first rank entries of dims are compared; the shape is that of the output.
    EXPECT_EQ(std::vector<uint32_t>(buffer.dims, buffer.dims + buffer.rank), (std::vector<uint32_t>{1, 8, 8, 4}));
    EXPECT_EQ(buffer.desc->alignment, 8u);
    EXPECT_EQ(buffer.dims_form, IXO_DIMS_FORM_PLAIN);
    // The buffer is described by its shape and type alone and has no contents at compile time.
    EXPECT_EQ(buffer.data, nullptr);
    // A rerun replaces it (the sanitizer build catches a leak).
    ASSERT_EQ(target->cleanup(), ZUN_NN_SUCCESS);
    // The buffer belongs to the target, so cleanup() takes it out of the listing as well.
    EXPECT_TRUE(zun_test_list_records(*target, IXO_TENSOR_KIND_TEMP).records.empty());
}

TEST_F(BinaryTarget, TrainingAwareAdditionGetsNoWorkBuffer) {
    training_aware();
    build(ELEMENTWISE_ADD, {q_operand(4), q_operand(4)}, q_operand(4));
    ASSERT_EQ(target->process(), ZUN_NN_SUCCESS);
    EXPECT_TRUE(zun_test_list_records(*target, IXO_TENSOR_KIND_TEMP).records.empty());
}

TEST_F(BinaryTarget, RunsAgainAndReplacesItsWorkBuffer) {
    training_aware();
    // Power is the other operator here that gets a work buffer in a training-aware compile.
    build(POW, {q_operand(4), q_operand(2, true)}, q_operand(6));
    ASSERT_EQ(target->process(), ZUN_NN_SUCCESS);
    // Kept as a copy, so the second run can be shown to build the same record and not one added to
    // the first.
    const std::string first = zun_test_generate(*target).bytes;
    // The output is registered already: the mapper's refusal is replaced by
    // the work buffer's answer.
    ASSERT_EQ(target->process(), ZUN_NN_SUCCESS);
    EXPECT_EQ(zun_test_generate(*target).bytes, first);
    // Still one buffer after two runs: the second takes the place of the first and is not listed
    // beside it.
    EXPECT_EQ(zun_test_list_records(*target, IXO_TENSOR_KIND_TEMP).records.size(), 1u);
}

TEST_F(BinaryTarget, OperandWithoutRecordGives5) {
    build_op(ELEMENTWISE_ADD, {q_operand(4), q_operand(4, true)}, q_operand(4), kIndex, false);
    // The activation's record is created here then (it has a flag word of its
    // own), so only a tensor without record can fail: refuse it.
    env.mapper.refuse_adds_for(input(0)->id());
    // The captured log is dropped, since the status alone matters here.
    zun_test::log_at(zun_nn_logging::LEVEL_USER, [&] { EXPECT_EQ(target->process(), ZUN_NN_ERR_INVALID); });
    // The activation still has no record after the failure, so listing the inputs fails too.
    EXPECT_EQ(zun_test_list_records(*target, IXO_TENSOR_KIND_INPUT).status, ZUN_NN_ERR_INVALID);
}

TEST_F(BinaryTarget, PopulateRefusesASecondLayerAndOtherOperators) {
    build(ELEMENTWISE_ADD, {q_operand(4), q_operand(4)}, q_operand(4));
    ASSERT_EQ(target->populate_binary(), ZUN_NN_SUCCESS);
    // The first layer is still in place, and a second call refuses instead of replacing it.
    EXPECT_EQ(target->populate_binary(), ZUN_NN_ERR_INVALID);
    uint32_t first = 7;
    uint32_t second = 7;
    EXPECT_EQ(target->get_mem_size(first, second), ZUN_NN_SUCCESS);
    EXPECT_EQ(first + second, 0u);

    // MAX also takes two operands of the same shape, so the refusal rests on the operator and not
    // on the number of inputs.
    zun_test_graph other = zun_test_single_op(MAX, {q_operand(4), q_operand(4)}, q_operand(4));
    ASSERT_TRUE(other);
    auto made = env.make_target<zun_nn_target_ixo_binary>(*other["op"], kIndex);
    EXPECT_EQ(made->populate_binary(), ZUN_NN_ERR_INVALID);
    // A refused operator leaves no half-built layer behind.
    EXPECT_EQ(made->get_ixo_layer(), nullptr);
}

}  // namespace
