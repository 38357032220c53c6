/*
 * Lowers single MIN and MAX nodes and checks what comes out: the layer bytes, the tensor records
 * and the returned status. The fixture's build() fills the inherited graph and target, the test
 * writes values into constants where they matter, and process() then makes the layer and the
 * records. Constants have to be written before process(), because it builds their records from the
 * tensor contents. One parameterized suite walks through the type combinations by status, while
 * the separate tests look closely at quantized constants, refused registrations and repeated runs.
 */
#include "lowering/targets/zun_nn_target_ixo_min_max.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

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

constexpr int16_t kIndex = 5;
const char kSaturation[] = "quantization saturation on constant tensor";

// The two integer operands share scale 0.5 and offset 0, so rows that mix them differ in data type
// and not in the values they can express.
zun_test_operand int8_data() { return {{1, 4}, false, ZUN_NN_INT8, zun_test_quant(ZUN_NN_QUANT_TF8, 0.5f, 0)}; }
zun_test_operand int16_data() { return {{1, 4}, false, ZUN_NN_INT16, zun_test_quant(ZUN_NN_QUANT_TF16, 0.5f, 0)}; }
zun_test_operand float_data() { return {{1, 4}, false, ZUN_NN_FLOAT32}; }
// Takes the operand by value, so marking it constant leaves the caller's operand alone and calls
// can be nested inside an input list.
zun_test_operand constant(zun_test_operand operand) {
    operand.constant = true;
    return operand;
}

// The 24 bytes: header (variant 0) and the input count.
std::string min_max_layer(uint32_t op_code, uint32_t flags, int32_t inputs) {
    // The common header takes 16 bytes, and the input count with the zero word after it adds 8,
    // which makes the size of 24 passed to the header.
    return zun_test_layer_header(op_code, 24, 0, kIndex, flags).i32(inputs).u32(0).bytes;
}

// A MIN or MAX "op" over graph inputs and constants ("p0" ...), every graph
// input's record mapped first, lowered at index 5.
class MinMaxTarget : public zun_test_op_target<zun_nn_target_ixo_min_max> {
protected:
    void build(zun_nn_op_type op, const std::vector<zun_test_operand>& inputs, const zun_test_operand& output) {
        build_op(op, inputs, output, kIndex);
    }
};

TEST_F(MinMaxTarget, MaxOfTwoActivations) {
    build(MAX, {int8_data(), int8_data()}, int8_data());
    ASSERT_EQ(target->process(), ZUN_NN_SUCCESS);
    const zun_test_code code = zun_test_generate(*target);
    EXPECT_EQ(code.status, ZUN_NN_SUCCESS);
    // Two data producers join (0x2000).
    EXPECT_EQ(code.bytes, min_max_layer(29, 0x2000, 2));
    EXPECT_EQ(zun_test_list_records(*target, IXO_TENSOR_KIND_INPUT).records,
              (std::vector<ixo_tensor*>{mapped_input(0), mapped_input(1)}));
    // Neither operand is constant, so the weight listing succeeds in being empty rather than
    // repeating the activations.
    EXPECT_TRUE(zun_test_list_records(*target, IXO_TENSOR_KIND_WEIGHT).records.empty());
}

TEST_F(MinMaxTarget, MinOfASingleInputIsAValidLayer) {
    build(MIN, {int8_data()}, int8_data());
    ASSERT_EQ(target->process(), ZUN_NN_SUCCESS);
    // One data producer has nothing to join, so the flags stay 0 where two activations give
    // 0x2000.
    EXPECT_EQ(zun_test_generate(*target).bytes, min_max_layer(60, 0, 1));
}

TEST_F(MinMaxTarget, ConstantOfTheCommonTypeKeepsItsValues) {
    build(MIN, {int16_data(), constant(int16_data())}, int16_data());
    ASSERT_TRUE(zun_test::write_raw<int16_t>(*input(1), {-300, 5, 7000, 1}));
    ASSERT_EQ(target->process(), ZUN_NN_SUCCESS);
    const ixo_tensor* record = mapped_input(1);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->flags, IXO_TENSOR_FLAG_CONSTANT);
    std::vector<int16_t> values(4);
    // Four INT16 values are 8 bytes. Copying them out avoids reading the record's raw data through
    // a pointer of another type.
    std::memcpy(values.data(), record->data, 8);
    EXPECT_EQ(values, (std::vector<int16_t>{-300, 5, 7000, 1}));
    // Its own quantization: scale 0.5 is 2^30 at shift 31.
    EXPECT_EQ(record->desc->shift, 31);
    // The listing separates the node's inputs by kind: the constant counts as a weight and the
    // activation as an input, so neither appears in both lists.
    EXPECT_EQ(zun_test_list_records(*target, IXO_TENSOR_KIND_WEIGHT).records, std::vector<ixo_tensor*>{mapped_input(1)});
    EXPECT_EQ(zun_test_list_records(*target, IXO_TENSOR_KIND_INPUT).records, std::vector<ixo_tensor*>{mapped_input(0)});
}

TEST_F(MinMaxTarget, FloatConstantIsQuantizedOntoTheCommonTypeAndSaturates) {
    build(MAX, {int8_data(), constant(float_data())}, int8_data());
    // On the 2^-20 grid an INT8 reaches only 127 / 2^20, about 1.2e-4. 0.5 is therefore the one
    // value out of range, and it is enough to cause the warning while process() still succeeds.
    ASSERT_TRUE(zun_test::write_raw<float>(*input(1), {0.5f, 0.0f, -1e-6f, 2e-5f}));
    std::string log;
    EXPECT_EQ(process_logged(zun_nn_logging::LEVEL_WARNING, log), ZUN_NN_SUCCESS);
    EXPECT_TRUE(zun_test::has_text(log, kSaturation)) << log;
    const ixo_tensor* record = mapped_input(1);
    ASSERT_NE(record, nullptr);
    // On the 2^-20 grid: 0.5 -> 524288 saturates at 127; -1e-6 -> -1.048...
    // rounds to -1; 2e-5 -> 20.97 rounds to 21.
    EXPECT_EQ(record->desc->data_type, static_cast<uint32_t>(IXO_DT_INT8));
    EXPECT_EQ(record->desc->size, 4u);
    // 7f is 127, ff is -1 and 15 is 21. The last byte proves rounding to nearest, since cutting
    // 20.97 off would give 14, which is 20.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(record->data), 4), zun_hex("7f 00 ff 15"));
    // 2^-20 is 2^30 at shift 50.
    EXPECT_EQ(record->desc->mantissa, 1 << 30);
    EXPECT_EQ(record->desc->shift, 50);
    // The graph's constant is left as it was.
    EXPECT_EQ(zun_test::read_raw<float>(*input(1)), (std::vector<float>{0.5f, 0.0f, -1e-6f, 2e-5f}));
    // The type is checked beside the values because the conversion must go into a tensor of its
    // own; any other reader of the constant still expects FLOAT32.
    EXPECT_EQ(input(1)->get_data_type(), ZUN_NN_FLOAT32);
}

// ---- the Part's other cases, by their statuses ----

struct min_max_case {
    const char* name;
    zun_nn_op_type op;
    std::vector<zun_test_operand> inputs;
    zun_test_operand output;
    // The rows write success as 0.
    int status;
};

// Googletest finds this overload by argument lookup in the same namespace and prints the row's
// name in failures instead of the raw bytes of the struct.
void PrintTo(const min_max_case& c, std::ostream* os) { *os << c.name; }

class MinMaxCases : public MinMaxTarget, public ::testing::WithParamInterface<min_max_case> {};

TEST_P(MinMaxCases, StatusAndRecords) {
    const min_max_case& c = GetParam();
    build(c.op, c.inputs, c.output);
    std::string log;
    EXPECT_EQ(process_logged(zun_nn_logging::LEVEL_WARNING, log), c.status);
    // A layer must exist exactly when process() succeeded, so a refused combination may not leave
    // a half-built one behind.
    EXPECT_EQ(target->get_ixo_layer() != nullptr, c.status == ZUN_NN_SUCCESS);
    if (c.status == ZUN_NN_SUCCESS) {
        // This mask covers activations and constants together, so the three_inputs row has to list
        // 3 records although one of them is a weight.
        EXPECT_EQ(zun_test_list_records(*target, IXO_TENSOR_KINDS_LAYER_INPUTS).records.size(), c.inputs.size());
    }
}

// The common type comes from the activations and constants follow it. An INT8 constant beside an
// INT16 activation is converted and accepted, but the same two types as activations are refused.
INSTANTIATE_TEST_SUITE_P(
    TargetIxo, MinMaxCases,
    ::testing::Values(
        // Equal types: the float constant is copied as it is.
        min_max_case{"float_with_float_constant", MAX, {float_data(), constant(float_data())}, float_data(), 0},
        min_max_case{"int16_with_int8_constant", MIN, {int16_data(), constant(int8_data())}, int16_data(), 0},
        // A constant cannot be quantized into FLOAT32.
        min_max_case{"float_with_int8_constant", MAX, {float_data(), constant(int8_data())}, float_data(),
                     ZUN_NN_ERR_UNSUPPORTED},
        // No common data type of the activations.
        min_max_case{"int8_with_int16", MIN, {int8_data(), int16_data()}, int8_data(), ZUN_NN_ERR_UNSUPPORTED},
        // Only constants: no activation to take the type from.
        min_max_case{"constants_only", MIN, {constant(int8_data())}, int8_data(), ZUN_NN_ERR_UNSUPPORTED},
        min_max_case{"three_inputs", MAX, {int8_data(), constant(int8_data()), int8_data()}, int8_data(), 0}),
    zun_test_row_name());

TEST_F(MinMaxTarget, ConstantMappedByAnotherNodeIsRefusedWithoutLeaking) {
    build(MAX, {int8_data(), constant(int8_data())}, int8_data());
    // Registers a record for the constant before the target runs, standing in for another node
    // that lowered it first. The target's own registration then meets an occupied entry.
    ixo_tensor* shared = env.map_output(*graph["p1"]);
    ASSERT_NE(shared, nullptr);
    const std::string log =
        zun_test::log_at(zun_nn_logging::LEVEL_ERROR, [&] { EXPECT_EQ(target->process(), ZUN_NN_ERR_INVALID); });
    EXPECT_TRUE(zun_test::has_text(log, "Failed to map tensor as it has already been mapped")) << log;
    // The refused record (holding the converted copy) stays the target's and
    // goes with it; the mapper keeps the other node's.
    EXPECT_EQ(mapped_input(1), shared);
    EXPECT_EQ(target->get_ixo_layer(), nullptr);
}

TEST_F(MinMaxTarget, NodeWithoutInputsIsRefused) {
    // The node gets an empty input list, so the refusal has to come from the input count check
    // before any record is looked up.
    graph = zun_test_single_op(MIN, {}, int8_data());
    ASSERT_TRUE(graph);
    target = env.make_target<zun_nn_target_ixo_min_max>(*graph["op"], kIndex);
    const std::string log =
        zun_test::log_at(zun_nn_logging::LEVEL_ERROR, [&] { EXPECT_EQ(target->process(), ZUN_NN_ERR_INVALID); });
    // The second "op" in the message is the node's name.
    EXPECT_TRUE(zun_test::has_text(log, "ERROR: op op does not have enough inputs.")) << log;
}

TEST_F(MinMaxTarget, UnloweredActivationGives5) {
    // The last argument leaves the graph inputs without records, as if their producers had not
    // been lowered yet.
    build_op(MAX, {int8_data(), int8_data()}, int8_data(), kIndex, false);
    EXPECT_EQ(target->process(), ZUN_NN_ERR_INVALID);
    // The missing input is noticed before the output is registered, so the failed run leaves the
    // mapper empty.
    EXPECT_EQ(env.mapper.size(), 0u);
}

TEST_F(MinMaxTarget, RunsAgainFromScratch) {
    build(MAX, {int8_data(), int8_data()}, int8_data());
    ASSERT_EQ(target->process(), ZUN_NN_SUCCESS);
    // cleanup() drops the target's layer and listing but takes nothing out of the mapper, which is
    // why the second process() below collides with the first run's output.
    EXPECT_EQ(target->cleanup(), ZUN_NN_SUCCESS);
    EXPECT_EQ(target->get_ixo_layer(), nullptr);
    EXPECT_EQ(zun_test_list_records(*target, IXO_TENSOR_KIND_OUTPUT).status, ZUN_NN_ERR_INVALID);
    // The output was registered by the first run: the mapper refuses it now.
    EXPECT_EQ(target->process(), ZUN_NN_ERR_INVALID);
    // The second run built its layer before the output was refused, so the bytes can still be
    // generated after the error. A refused constant differs: there no layer remains.
    EXPECT_EQ(zun_test_generate(*target).bytes, min_max_layer(29, 0x2000, 2));
}

TEST_F(MinMaxTarget, QuantizeInputTakesOnlyTheIntegerTypes) {
    build(MAX, {int8_data(), constant(float_data())}, int8_data());
    // The output tensor starts as FLOAT32 without values, so the type and quantization checked
    // below can only come from quantize_input().
    zun_test::tensor_ptr out = zun_test::make_empty_tensor(ZUN_NN_FLOAT32, {1, 4});
    EXPECT_EQ(target->quantize_input(*input(1), *out, ZUN_NN_FLOAT32), ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_EQ(target->quantize_input(*input(1), *out, ZUN_NN_UINT8), ZUN_NN_ERR_UNSUPPORTED);
    ASSERT_EQ(target->quantize_input(*input(1), *out, ZUN_NN_INT16), ZUN_NN_SUCCESS);
    EXPECT_EQ(out->get_data_type(), ZUN_NN_INT16);
    EXPECT_EQ(out->quantization().type, ZUN_NN_QUANT_TF16);
    // This is 2^-20, the same fixed grid as for INT8. INT16 reaches 32767 / 2^20 on it, just under
    // 0.03125, before it saturates.
    EXPECT_FLOAT_EQ(out->quantization().encoding.scale, 9.5367431640625e-07f);
    EXPECT_EQ(out->quantization().encoding.offset, 0);
    EXPECT_TRUE(out->quantization().is_signed);
    // Symmetric: the signed range without its lowest value.
    EXPECT_EQ(out->quantization().encoding.qmin, -32767);
    EXPECT_EQ(out->quantization().encoding.qmax, 32767);
}

}  // namespace
