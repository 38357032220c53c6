/*
 * Checks the requantization layer, which stores the ratio of input scale to output scale as an
 * integer mantissa and a shift. Without IXO_CONFIG_LIMIT_Q_SCALE the ratio is taken at shift 20.
 * With it, process() looks for a smaller shift whose mantissa stays below 2^15 and whose error
 * stays within a tolerance, and logs a warning about the result. The property is set on the shared
 * compiler before each target is built, and the table compares status, log and bytes for each
 * combination.
 */
#include "lowering/targets/zun_nn_target_ixo_quantize.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/records/ixo_tensor.h"
#include "tests/common/zun_test_graphs.h"
#include "tests/common/zun_test_helper_nodes.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/lowering/zun_test_layers.h"
#include "tests/lowering/zun_test_lowering_fakes.h"

namespace {

constexpr int16_t kIndex = 9;
// Both texts are searched for inside the captured log, so they need to match only a part of a
// line.
const char kReduced[] = "Quantization Op: reduce inverse scale/scale_q to be offloaded to npu";
const char kTooBig[] = "Quantization Op: inverse scale too big, not offloaded to npu";

zun_test_operand int8_scaled(float scale, int offset = 0) {
    return {{1, 16}, false, ZUN_NN_INT8, zun_test_quant(ZUN_NN_QUANT_TF8, scale, offset)};
}

// The 40 bytes: minus the output offset, mantissa, shift, 1, qmin, qmax.
std::string quantize_layer(int32_t zero, int32_t mantissa, int32_t shift, int32_t qmin = -128, int32_t qmax = 127) {
    // Six 4-byte words follow the 16-byte header, which gives 40. The zero argument is already
    // negated by the caller: an output offset of -5 is passed as 5.
    return zun_test_layer_header(15, 40, 0, kIndex).i32(zero).i32(mantissa).i32(shift).u32(1).i32(qmin).i32(qmax).bytes;
}

class QuantizeTarget : public ::testing::Test {
protected:
    // `op` from `input` (mapped) to `output`, with IXO_CONFIG_LIMIT_Q_SCALE.
    std::unique_ptr<zun_nn_target_ixo_quantize> build(zun_nn_op_type op, const zun_test_operand& input,
                                                      const zun_test_operand& output, uint32_t limit) {
        // EXPECT is used because googletest's ASSERT macros return without a value and cannot
        // stand in a function that returns a target.
        EXPECT_EQ(env.compiler.set_property(IXO_CONFIG_LIMIT_Q_SCALE, limit), ZUN_NN_SUCCESS);
        // Each target gets a graph of its own, kept in the fixture. The graphs therefore outlive
        // the targets, which are locals of the test bodies.
        graphs.emplace_back();
        return env.single_op_target<zun_nn_target_ixo_quantize>(graphs.back(), op, {input}, output, kIndex);
    }

    zun_test_lowering env;
    std::vector<zun_test_graph> graphs;
};

struct quantize_case {
    const char* name;
    zun_nn_op_type op;
    zun_test_operand input;
    zun_test_operand output;
    uint32_t limit;  // IXO_CONFIG_LIMIT_Q_SCALE
    // 0 is success and 2 is ZUN_NN_ERR_UNSUPPORTED, the status that the INT32 output test further
    // down spells out.
    int status;
    std::string bytes;    // empty: no layer
    const char* warning;  // expected in the log, or null for none
};

void PrintTo(const quantize_case& c, std::ostream* os) { *os << c.name; }

class QuantizeLayers : public QuantizeTarget, public ::testing::WithParamInterface<quantize_case> {};

TEST_P(QuantizeLayers, StoreTheScaleRatioAsMantissaAndShift) {
    const quantize_case& c = GetParam();
    auto target = build(c.op, c.input, c.output, c.limit);
    ASSERT_NE(target, nullptr);
    // No row expects -1, so the comparison fails if the lambda never stores a status.
    int status = -1;
    const std::string log = zun_test::log_at(zun_nn_logging::LEVEL_WARNING, [&] { status = target->process(); });
    EXPECT_EQ(status, c.status);
    if (c.warning != nullptr) {
        EXPECT_TRUE(zun_test::has_text(log, c.warning)) << log;
    } else {
        // Both warnings begin with this text, so a row without a warning rules out either of them.
        EXPECT_FALSE(zun_test::has_text(log, "Quantization Op")) << log;
    }
    // Rows without bytes expect a refusal. They stop here because there is no layer to generate
    // from.
    if (c.bytes.empty()) {
        EXPECT_EQ(target->get_ixo_layer(), nullptr);
        return;
    }
    const zun_test_code code = zun_test_generate(*target);
    EXPECT_EQ(code.status, ZUN_NN_SUCCESS);
    EXPECT_EQ(code.bytes, c.bytes);
}

// A limited ratio that fits no small mantissa falls back to shift 20 with a warning, and fails
// only if that mantissa overflows 32 signed bits. 200 x 2^20 is 209715200 and is stored. 3000 x
// 2^20 is 3145728000, above 2147483647, so no layer is made. Ratio 4096 would need 2^32 and fails
// the same way without the limit. Without the limit 0.3 becomes 314572.8, rounded to 314573.
INSTANTIATE_TEST_SUITE_P(
    Quantize, QuantizeLayers,
    ::testing::Values(
        // 0.5 / 0.25 = 2: 2^21 at shift 20; offset -5 is stored as 5.
        quantize_case{"ratio_2", QUANTIZE, int8_scaled(0.5f), int8_scaled(0.25f, -5), 0, 0,
                      quantize_layer(5, 1 << 21, 20), nullptr},
        // Exact at every shift (tolerance 0): 20 .. 14 give 2^15 or more, 13 gives 16384.
        quantize_case{"ratio_2_limited", QUANTIZE, int8_scaled(0.5f), int8_scaled(0.25f, -5), 1, 0,
                      quantize_layer(5, 16384, 13), kReduced},
        // Shift 8 already needs 51200: nothing fits, 200 x 2^20 at 20.
        quantize_case{"ratio_200_limited", QUANTIZE, int8_scaled(50.0f), int8_scaled(0.25f), 1, 0,
                      quantize_layer(0, 200 << 20, 20), kTooBig},
        // r = 0.3f: d = 314573, error 1.79e-7, tolerance 3.58e-6; shift 17
        // needs 39322, shift 16 gives 19661 off by 3.04e-6.
        quantize_case{"ratio_0_3_limited", QUANTIZE, int8_scaled(0.3f), int8_scaled(1.0f), 1, 0,
                      quantize_layer(0, 19661, 16), kReduced},
        quantize_case{"ratio_0_3", QUANTIZE, int8_scaled(0.3f), int8_scaled(1.0f), 0, 0, quantize_layer(0, 314573, 20),
                      nullptr},
        quantize_case{"tf16_output",
                      DEQUANTIZE,
                      int8_scaled(0.5f),
                      {{1, 16}, false, ZUN_NN_INT16, zun_test_quant(ZUN_NN_QUANT_TF16, 0.5f, 3)},
                      0,
                      0,
                      quantize_layer(-3, 1 << 20, 20, -32768, 32767),
                      nullptr},
        quantize_case{
            "dequantize_to_float", DEQUANTIZE, int8_scaled(0.5f), {{1, 16}, false, ZUN_NN_FLOAT32}, 0, 2, "", nullptr},
        quantize_case{"tf32_output",
                      QUANTIZE,
                      int8_scaled(0.5f),
                      {{1, 16}, false, ZUN_NN_INT32, zun_test_quant(ZUN_NN_QUANT_TF32, 0.5f, 0)},
                      0,
                      2,
                      "",
                      nullptr},
        // No mantissa exists for these ratios.
        quantize_case{"output_scale_0", QUANTIZE, int8_scaled(0.5f), int8_scaled(0.0f), 0, 2, "", nullptr},
        quantize_case{"output_scale_0_limited", QUANTIZE, int8_scaled(0.5f), int8_scaled(0.0f), 1, 2, "", kTooBig},
        quantize_case{"ratio_4096", QUANTIZE, int8_scaled(1024.0f), int8_scaled(0.25f), 0, 2, "", nullptr},
        quantize_case{"ratio_3000_limited", QUANTIZE, int8_scaled(750.0f), int8_scaled(0.25f), 1, 2, "", kTooBig}),
    zun_test_row_name());

TEST_F(QuantizeTarget, EachLayerSearchesWithItsOwnTolerance) {
    // An exact ratio first (tolerance 0) must not change the next layer.
    auto exact = build(QUANTIZE, int8_scaled(0.5f), int8_scaled(0.25f), 1);
    // Both targets exist before either runs, so state shared between them would show up in the
    // second result. Ratio 2 sets a tolerance of 0, while 0.3f is allowed 3.58e-6. If the 0 were
    // carried over, shift 16 with its error of 3.04e-6 would be turned down.
    auto inexact = build(QUANTIZE, int8_scaled(0.3f), int8_scaled(1.0f), 1);
    ASSERT_NE(exact, nullptr);
    ASSERT_NE(inexact, nullptr);
    // Both layers warn about the reduced scale. The capture keeps that out of the test output, and
    // its text is not needed.
    zun_test::log_at(zun_nn_logging::LEVEL_USER, [&] {
        EXPECT_EQ(exact->process(), ZUN_NN_SUCCESS);
        EXPECT_EQ(inexact->process(), ZUN_NN_SUCCESS);
    });
    EXPECT_EQ(zun_test_generate(*exact).bytes, quantize_layer(0, 16384, 13));
    EXPECT_EQ(zun_test_generate(*inexact).bytes, quantize_layer(0, 19661, 16));
}

TEST_F(QuantizeTarget, ListsBothRecordsOrNone) {
    // The scales differ so that the output record's origin is visible: 0.25 is 2^30 at shift 32,
    // whereas the input's 0.5 would give shift 31.
    auto target = build(QUANTIZE, int8_scaled(0.5f), int8_scaled(0.25f), 0);
    ASSERT_NE(target, nullptr);
    EXPECT_EQ(zun_test_list_records(*target, IXO_TENSOR_KIND_INPUT).status, ZUN_NN_ERR_INVALID);
    ASSERT_EQ(target->process(), ZUN_NN_SUCCESS);
    zun_nn_node& node = target->get_node();
    // The expected records come from the mapper and not from the target, so the listing is
    // compared with a second source. The output's record exists only after process().
    ixo_tensor* input = env.mapper.get_ixo_tensor(node.get_tensor(ZUN_NN_PORT_INPUT, 0));
    ixo_tensor* output = env.mapper.get_ixo_tensor(node.get_tensor(ZUN_NN_PORT_OUTPUT, 0));
    ASSERT_NE(output, nullptr);
    EXPECT_EQ(zun_test_list_records(*target, IXO_TENSOR_KINDS_LAYER_INPUTS).records, std::vector<ixo_tensor*>{input});
    EXPECT_EQ(zun_test_list_records(*target, IXO_TENSOR_KIND_OUTPUT).records, std::vector<ixo_tensor*>{output});
    // Its own quantization, not the input's: offset 0 at scale 0.25.
    EXPECT_EQ(output->desc->shift, 32);
}

TEST_F(QuantizeTarget, AnUnmappedInputGives5AndRegistersNothing) {
    graphs.push_back(zun_test_single_op(QUANTIZE, {int8_scaled(0.5f)}, int8_scaled(0.25f)));
    ASSERT_TRUE(graphs.back());
    // make_target() adds no record for the input, unlike the helper behind build(), so the target
    // meets an input that was never lowered.
    auto target = env.make_target<zun_nn_target_ixo_quantize>(*graphs.back()["op"]);
    EXPECT_EQ(target->process(), ZUN_NN_ERR_INVALID);
    // The input is looked up before the output is registered, so nothing has to be undone on this
    // path.
    EXPECT_EQ(env.mapper.size(), 0u);
}

TEST_F(QuantizeTarget, AnOutputWithoutRecordGives1) {
    // No record can be made for this UINT32 output, which is reported as a failure. An INT32
    // output gets a different status because it is refused for its type.
    auto target = build(QUANTIZE, int8_scaled(0.5f), {{1, 16}, false, ZUN_NN_UINT32}, 0);
    ASSERT_NE(target, nullptr);
    EXPECT_EQ(target->process(), ZUN_NN_ERR_FAILED);
}

// A 32-bit output has no requantization layer: the refusal names the output
// and its type, not only the status.
TEST_F(QuantizeTarget, AnInt32OutputIsRefusedNamingItsType) {
    auto target = build(QUANTIZE, int8_scaled(0.5f),
                        {{1, 16}, false, ZUN_NN_INT32, zun_test_quant(ZUN_NN_QUANT_TF32, 0.5f, 0)}, 0);
    ASSERT_NE(target, nullptr);
    EXPECT_EQ(target->process(), ZUN_NN_ERR_UNSUPPORTED);
    // The name is read from the node, so the expected sentence does not depend on how the helper
    // names its tensors.
    const std::string output = target->get_node().get_tensor(ZUN_NN_PORT_OUTPUT, 0)->name();
    // The target keeps the reason after process() has returned, so a caller can ask for it once
    // the status says unsupported.
    EXPECT_EQ(target->refusal_rule(), "the requantization layer writes INT8 or INT16 data, and its output " + output +
                                          " is INT32; compile the network with layer fusion 1 (key 3), or hand its "
                                          "float inputs over quantized");
}

}  // namespace
