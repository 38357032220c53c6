/*
 * Checks how the version 4 offload checker decides whether a node can be offloaded, from creating
 * the checker to its single checks and the sizes it reads from a matrix product. The tests build a
 * small node, set or remove one property, and compare the status, the flags and often the exact
 * log text. check_offloadable logs a banner, checks requantization for the fused nodes used here,
 * goes on to the check for the operator kind and logs the answer; an error ends it before that
 * last line. The checks need limits, which a plain vorn_offload_v4 gets through init.
 */
#include "lowering/offload/vorn_offload.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "common/zun_test_graphs.h"
#include "common/zun_test_param_names.h"
#include "ir/nodes/properties/zun_nn_conv_properties.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "lowering/offload/vorn_offload_v4.h"
#include "tests/lowering/offload/vorn_offload_test_util.h"

namespace {

using namespace zun_test;

// ---- create ----

struct create_case {
    const char* name;
    int version;
    bool made;
    const char* log;  // everything logged down to info level
};

void PrintTo(const create_case& c, std::ostream* os) { *os << c.name; }

// Of the refused versions here, 3 alone leaves a message; 5 is refused in silence, so a caller has
// to test the pointer and cannot rely on the log.
const create_case kCreate[] = {
    {"three_logs_the_version", 3, false, "ERROR: VORN_VERSION 3 is not supported!\n\n"},
    {"four", 4, true, ""},
    {"five_silent", 5, false, ""},
    // Compared unsigned, -1 is the largest version: no message.
    {"minus_one_silent", -1, false, ""},
};

class VornOffloadCreate : public ::testing::TestWithParam<create_case> {};

TEST_P(VornOffloadCreate, CheckerOrNull) {
    const create_case& c = GetParam();
    std::unique_ptr<vorn_offload> checker;
    const std::string log = log_at(zun_nn_logging::LEVEL_INFO, [&] { checker = vorn_offload::create(c.version); });
    EXPECT_EQ(checker != nullptr, c.made);
    if (c.made) {
        EXPECT_NE(dynamic_cast<vorn_offload_v4*>(checker.get()), nullptr);
    }
    EXPECT_EQ(log, c.log);
}

INSTANTIATE_TEST_SUITE_P(VornOffload, VornOffloadCreate, ::testing::ValuesIn(kCreate), zun_test_row_name());

// The flags start as true, so the false after the failed call shows that the check clears its
// answer when it gives up. gemm_offloadable has no status to return and just says no. After init
// the same arguments pass, which shows that only the missing limits stood in the way.
TEST(VornOffload, ChecksWithoutLimitsAnswerFiveUntilInit) {
    vorn_offload_v4 checker;
    node_ptr node = make_window_node({});
    bool offloadable = true;
    bool needs_split = true;
    EXPECT_EQ(checker.check_conv(*node, offloadable, needs_split), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(offloadable);
    EXPECT_FALSE(checker.gemm_offloadable(32, 64, 16, 8, 8, 8, false));

    EXPECT_EQ(checker.init(123), ZUN_NN_SUCCESS);
    EXPECT_EQ(checker.check_conv(*node, offloadable, needs_split), ZUN_NN_SUCCESS);
    EXPECT_TRUE(offloadable);
    EXPECT_TRUE(checker.gemm_offloadable(32, 64, 16, 8, 8, 8, false));
}

// ---- check_offloadable ----

// A fused or plain node whose first output is unquantized, with id 7.
node_ptr unquantized_node(zun_nn_op_type op) {
    node_ptr node = make_default_op_node(op);
    node->id() = 7;
    // Without quantization the output passes the requantization check, so the answer comes from
    // what follows it.
    attach(*node, ZUN_NN_PORT_OUTPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, {1, 16}));
    return node;
}

struct never_case {
    const char* name;
    zun_nn_op_type op;
};

void PrintTo(const never_case& c, std::ostream* os) { *os << c.name; }

// A refusal is a regular answer for these operators: the status is success and only the flag says
// no.
const never_case kNever[] = {
    {"layernorm_after_its_requantization", LAYERNORM},
    {"elementwise_mul", ELEMENTWISE_MUL},
    {"fused_elem_div_after_its_requantization", FUSED_ELEM_DIV},
};

class VornOffloadNever : public ::testing::TestWithParam<never_case> {};

TEST_P(VornOffloadNever, BannerThenNotOffloadable) {
    const never_case& c = GetParam();
    node_ptr node = unquantized_node(c.op);
    offload_v4 checker;
    const offload_answer a = answer_of([&](offload_answer& r) {
        // Preset to true so that the false below must have been written by the call.
        r.offloadable = true;
        r.needs_split = true;
        return checker.check_offloadable(*node, r.offloadable, r.needs_split);
    });
    EXPECT_EQ(a.status, ZUN_NN_SUCCESS);
    EXPECT_FALSE(a.offloadable);
    EXPECT_FALSE(a.needs_split);
    EXPECT_EQ(a.log, "INFO: ---------- Offload check: " + zun_test_op_name(c.op) +
                         " OP id:7  ----------\n\nINFO: offloadable:0\n\n");
}

INSTANTIATE_TEST_SUITE_P(VornOffload, VornOffloadNever, ::testing::ValuesIn(kNever), zun_test_row_name());

// check_requantize on its own answers unsupported for such a CONV2D node, yet the whole check
// succeeds, so the dispatcher has to leave requantization out for it.
TEST(VornOffload, DispatchesToTheKindCheckAndLogsItsAnswer) {
    node_ptr node = make_window_node({});
    node->id() = 3;
    offload_v4 checker;
    const offload_answer a = answer_of([&](offload_answer& r) {
        return checker.check_offloadable(*node, r.offloadable, r.needs_split);
    });
    EXPECT_EQ(a.status, ZUN_NN_SUCCESS);
    EXPECT_TRUE(a.offloadable);
    const std::vector<std::string> lines = a.lines("INFO: ");
    ASSERT_EQ(lines.size(), 3u) << a.log;
    EXPECT_EQ(lines[0], "INFO: ---------- Offload check: CONV2D OP id:3  ----------");
    EXPECT_EQ(lines[1], "INFO: conv offload: offloadable. static weights | stream input | stream output ");
    EXPECT_EQ(lines[2], "INFO: offloadable:1");
}

// ---- check_requantize ----

// A FUSED_CONVOLUTION whose output has `quant` and whose record has the
// post-activation accumulator scale 1.
node_ptr fused_conv_with_output(const zun_nn_quant& quant) {
    window_desc desc;
    desc.op = FUSED_CONVOLUTION;
    node_ptr node = make_window_node(desc);
    node->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->quantization() = quant;
    return node;
}

TEST(VornOffloadRequantize, UnquantizedOutputPassesWithoutScales) {
    node_ptr node = fused_conv_with_output(zun_nn_quant());
    // A scale of NaN could not give a usable ratio, so a pass shows that the scale does not count
    // when the output has no quantization.
    post_of(*node)->set_post_act_accum_scale(std::numeric_limits<float>::quiet_NaN());
    offload_v4 checker;
    bool offloadable = false;
    EXPECT_EQ(checker.check_requantize(*node, offloadable), ZUN_NN_SUCCESS);
    EXPECT_TRUE(offloadable);
}

TEST(VornOffloadRequantize, RatioTheDequantizerExpresses) {
    // 1 / 0.5 = 2: mantissa 2 at shift 0.
    node_ptr node = fused_conv_with_output(zun_nn_quant(ZUN_NN_QUANT_TF8, 0.5f, 0, true, false));
    offload_v4 checker;
    bool offloadable = false;
    EXPECT_EQ(checker.check_requantize(*node, offloadable), ZUN_NN_SUCCESS);
    EXPECT_TRUE(offloadable);
}

// The ratio is 100000000, while the largest 23-bit mantissa is 8388607. Shift 0 needs the smallest
// mantissa and each higher shift multiplies it by a power of two, so no shift can help. The
// refusal is an answer and not an error: the status is success, and no line from the convolution
// check appears because requantization has already decided.
TEST(VornOffloadRequantize, RatioBeyondTheMantissaStopsTheCheck) {
    // 1 / 1e-8: above the 23-bit mantissa at every shift.
    node_ptr node = fused_conv_with_output(zun_nn_quant(ZUN_NN_QUANT_TF8, 1e-8f, 0, true, false));
    node->id() = 4;
    offload_v4 checker;
    const offload_answer a = answer_of([&](offload_answer& r) {
        r.offloadable = true;
        return checker.check_offloadable(*node, r.offloadable, r.needs_split);
    });
    EXPECT_EQ(a.status, ZUN_NN_SUCCESS);
    EXPECT_FALSE(a.offloadable);
    EXPECT_EQ(a.log,
              "INFO: ---------- Offload check: FUSED_CONVOLUTION OP id:4  ----------\n\n"
              "INFO: cant offload : unable to perform requantization!\n"
              "INFO: offloadable:0\n\n");
}

TEST(VornOffloadRequantize, PlainOperatorIsUnsupported) {
    node_ptr node = make_window_node({});
    offload_v4 checker;
    bool offloadable = true;
    EXPECT_EQ(checker.check_requantize(*node, offloadable), ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_FALSE(offloadable);
}

TEST(VornOffloadRequantize, RecordWithoutPostProcessingIsMissing) {
    node_ptr node = fused_conv_with_output(zun_nn_quant(ZUN_NN_QUANT_TF8, 0.5f, 0, true, false));
    // Swaps in a record with no post-processing part while the output stays quantized, so the pass
    // for unquantized outputs does not apply and the missing scale matters.
    node->set_properties(new zun_nn_conv_properties());
    offload_v4 checker;
    bool offloadable = true;
    EXPECT_EQ(checker.check_requantize(*node, offloadable), ZUN_NN_ERR_INVALID);
}

// The node has no output tensor, so the check fails and its status is returned at once. The log
// therefore holds the banner alone; a caller cannot count on a closing line after an error.
TEST(VornOffloadRequantize, MissingOutputEndsBeforeTheClosingLine) {
    node_ptr node = make_default_op_node(FUSED_ELEM_ADD);
    node->id() = 9;
    offload_v4 checker;
    const offload_answer a = answer_of([&](offload_answer& r) {
        return checker.check_offloadable(*node, r.offloadable, r.needs_split);
    });
    EXPECT_EQ(a.status, ZUN_NN_ERR_INVALID);
    EXPECT_EQ(a.log, "INFO: ---------- Offload check: FUSED_ELEM_ADD OP id:9  ----------\n\n");
}

// ---- check_non_linear_activations ----

struct activation_case {
    const char* name;
    zun_nn_op_type op;
    zun_nn_fused_activation activation;
    float fmax;
    bool passes;
    const char* line;  // logged when it fails
};

void PrintTo(const activation_case& c, std::ostream* os) { *os << c.name; }

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

const activation_case kActivations[] = {
    {"gelu_at_28_passes", FUSED_CONVOLUTION, ZUN_NN_ACT_GELU, 28.0f, true, ""},
    {"gelu_at_28_5_fails", FUSED_CONVOLUTION, ZUN_NN_ACT_GELU, 28.5f, false,
     "INFO:  GELU fused Activations with fmax greater than 28 cannot be offloaded.\n\n"},
    {"gelu_nan_passes", FUSED_CONVOLUTION, ZUN_NN_ACT_GELU, kNaN, true, ""},
    {"swish_at_24_passes", FUSED_CONVOLUTION, ZUN_NN_ACT_SWISH, 24.0f, true, ""},
    {"swish_at_25_fails", FUSED_CONVOLUTION, ZUN_NN_ACT_SWISH, 25.0f, false,
     "INFO:  Swish fused Activations with fmax greater than 24 cannot be offloaded.\n\n"},
    {"relu_any_range", FUSED_CONVOLUTION, ZUN_NN_ACT_RELU, 1000.0f, true, ""},
    {"plain_operator_always_passes", CONV2D, ZUN_NN_ACT_GELU, 1000.0f, true, ""},
};

class VornOffloadActivation : public ::testing::TestWithParam<activation_case> {};

TEST_P(VornOffloadActivation, RangeOfTheTables) {
    const activation_case& c = GetParam();
    window_desc desc;
    desc.op = c.op;
    node_ptr node = make_window_node(desc);
    node->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->quantization().encoding.fmax = c.fmax;
    // A node without a post-processing record has nowhere to keep the activation, so the row's
    // activation is then left out.
    if (zun_nn_postprocess_properties* post = post_of(*node)) {
        post->set_fused_activation(c.activation);
    }
    offload_v4 checker;
    const offload_answer a = answer_of([&](offload_answer& r) {
        return checker.check_non_linear_activations(*node, r.offloadable);
    });
    EXPECT_EQ(a.status, ZUN_NN_SUCCESS);
    EXPECT_EQ(a.offloadable, c.passes);
    EXPECT_EQ(a.log, c.line);
}

INSTANTIATE_TEST_SUITE_P(VornOffload, VornOffloadActivation, ::testing::ValuesIn(kActivations),
                         zun_test_row_name());

// The check needs both the output tensor, for the range, and the post-processing record, for the
// activation. The first node lacks the output; the second has it but gets a record without the
// post-processing part. The flag is read once, after both calls.
TEST(VornOffloadActivation, MissingOutputOrRecord) {
    offload_v4 checker;
    bool offloadable = true;
    node_ptr bare = make_default_op_node(FUSED_CONVOLUTION);
    EXPECT_EQ(checker.check_non_linear_activations(*bare, offloadable), ZUN_NN_ERR_INVALID);

    window_desc desc;
    desc.op = FUSED_CONVOLUTION;
    node_ptr node = make_window_node(desc);
    node->set_properties(new zun_nn_conv_properties());
    EXPECT_EQ(checker.check_non_linear_activations(*node, offloadable), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(offloadable);
}

// ---- get_gemm_info ----

TEST(VornOffloadGemmInfo, SizesAndWidthsOfTheOperands) {
    // Weight b: M = b dim 1, N = a dim 0, K shared.
    zun_test_graph g = zun_test_matrix_product(GEMM, {{16, 64}, false, ZUN_NN_INT8}, {{64, 32}, true, ZUN_NN_INT16},
                                               {{16, 32}, false, ZUN_NN_INT32});
    ASSERT_TRUE(g);
    offload_v4 checker;
    // The three sizes differ from one another and so do the three widths, so two swapped outputs
    // would be noticed.
    int M = 0, K = 0, N = 0, in_bits = 0, w_bits = 0, out_bits = 0;
    EXPECT_EQ(checker.get_gemm_info(*g["mm"], M, K, N, in_bits, w_bits, out_bits), ZUN_NN_SUCCESS);
    EXPECT_EQ(M, 32);
    EXPECT_EQ(K, 64);
    EXPECT_EQ(N, 16);
    EXPECT_EQ(in_bits, 8);
    EXPECT_EQ(w_bits, 16);
    EXPECT_EQ(out_bits, 32);
}

// Operand a has K = 64 and b has K = 48. The widths are still written, so after this error they
// can be read, while M, K and N keep what the caller put there; the start values of -1 show that.
TEST(VornOffloadGemmInfo, KMismatchStillGivesTheWidths) {
    zun_test_graph g = zun_test_matrix_product(GEMM, {{16, 64}, false, ZUN_NN_INT8}, {{48, 32}, true, ZUN_NN_INT8},
                                               {{16, 32}, false, ZUN_NN_INT16});
    ASSERT_TRUE(g);
    offload_v4 checker;
    int M = -1, K = -1, N = -1, in_bits = 0, w_bits = 0, out_bits = 0;
    const std::string log = log_at(zun_nn_logging::LEVEL_ERROR, [&] {
        EXPECT_EQ(checker.get_gemm_info(*g["mm"], M, K, N, in_bits, w_bits, out_bits), ZUN_NN_ERR_INVALID);
    });
    EXPECT_EQ(M, -1);
    EXPECT_EQ(K, -1);
    EXPECT_EQ(N, -1);
    EXPECT_EQ(in_bits, 8);
    EXPECT_EQ(w_bits, 8);
    EXPECT_EQ(out_bits, 16);
    EXPECT_TRUE(has_text(log, "K dimension mismatch on gemm node : mm (id: 3)")) << log;
}

TEST(VornOffloadGemmInfo, TwoConstantOperandsAreRefusedByTheOperandQuery) {
    zun_test_graph g = zun_test_matrix_product(GEMM, {{16, 64}, true, ZUN_NN_INT8}, {{64, 32}, true, ZUN_NN_INT8},
                                               {{16, 32}, false, ZUN_NN_INT8});
    ASSERT_TRUE(g);
    offload_v4 checker;
    int M = 0, K = 0, N = 0, in_bits = 0, w_bits = 0, out_bits = 0;
    // Captures down to info level, so that the absence of the text below means it was not logged
    // at info or above. The refusal comes from the operand query, ahead of the code that would
    // print that message.
    const std::string log = log_at(zun_nn_logging::LEVEL_INFO, [&] {
        EXPECT_EQ(checker.get_gemm_info(*g["mm"], M, K, N, in_bits, w_bits, out_bits), ZUN_NN_ERR_INVALID);
    });
    EXPECT_FALSE(has_text(log, "Not support two constant inputs")) << log;
    // check_gemm passes the same status on and clears the flag it was given.
    bool offloadable = true;
    EXPECT_EQ(checker.check_gemm(*g["mm"], offloadable), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(offloadable);
}

}  // namespace
