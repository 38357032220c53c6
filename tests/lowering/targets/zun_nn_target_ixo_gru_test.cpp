/*
 * Lowers fixed-point GRU_IXO graphs and compares the layer record, the tensor lists and the error
 * messages with values worked out by hand. gru_ixo describes a graph, lower builds and processes
 * it, and code or list reads the target back. The scales of the tensors decide the four
 * multipliers and shifts in the record, so several tests vary the output scale alone. Unlike the
 * float target, this one takes its gate buffers and output32 from the graph and fails when they
 * are absent.
 */
#include "lowering/targets/zun_nn_target_ixo_gru.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_status.h"
#include "lowering/records/ixo_tensor.h"
#include "tests/common/zun_test_bytes.h"
#include "tests/common/zun_test_helper_nodes.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/lowering/targets/zun_test_recurrent_graphs.h"

namespace {

using zun_test::has_text;
using zun_test::log_at;

// The model type handed to lower. Type 2, mixed, is accepted as well; type 0 is refused, as the
// stop table shows.
constexpr uint32_t kFixedPoint = 1;

class GruIxoTarget : public ::testing::Test, protected zun_test_recurrent_case<zun_nn_target_ixo_gru> {};

// The default description is forward with linear_before_reset set, the form this target accepts; a
// row passes a captureless lambda to change single fields.
zun_test_rnn_desc gru_ixo(void (*edit)(zun_test_rnn_desc&) = nullptr) { return zun_test_rnn_of(GRU_IXO, edit); }

// ---- the layer record ----

class GruIxoRecord : public GruIxoTarget, public ::testing::WithParamInterface<zun_test_rnn_record_row> {};

// Scales: input 2^-12, weight 3 x 2^-10, recurrent 5 x 2^-15, output 2^-8.
// q = 4096: 1 / q -> (1, 12); 2^20 x input x weight = 0.75 -> (3, 2);
// 2^20 x recurrent x output = 0.625 -> (5, 3); q -> (4096, 0). Word: 12 |
// 2 << 5 | 3 << 10 | 0 << 15 | 20 << 20 | 15 << 25.
TEST_P(GruIxoRecord, ByteForByte) {
    // M1 to M4 are the mantissas of 1 / q, input x weight, recurrent x output and q, and their
    // shifts sit five bits apart in the word in that same order. For the defaults that is 0xC +
    // 0x40 + 0xC00 = 0xC4C in the low half, with 20 << 20 and 15 << 25 giving 0x1F400000 above it.
    ASSERT_EQ(lower(GetParam().desc, kFixedPoint), ZUN_NN_SUCCESS) << log;
    // Offloaded, and a join of the input and the buffer producers.
    const std::string expected = zun_test_rnn_header(10, 40, 0x2080)
                                     .u16(4)           // hidden size: 12 weight rows / 3
                                     .u16(8)           // input size
                                     .u16(1)           // M1
                                     .u16(3)           // M2
                                     .u16(5)           // M3
                                     .u16(4096)        // M4
                                     .u32(0x1F400C4C)  // shifts, 20, 15
                                     .u8(GetParam().flag_byte)
                                     .raw(std::string(7, '\0'))
                                     .bytes;
    int status = -1;
    EXPECT_EQ(code(status), expected);
    EXPECT_EQ(status, ZUN_NN_SUCCESS);
}

// Both rows have linear_before_reset set, hence bit 0 in each. The direction picks the other bit:
// bit 1 for forward (0x03), bit 2 for reverse (0x05).
INSTANTIATE_TEST_SUITE_P(
    GruIxoTarget, GruIxoRecord,
    ::testing::Values(
        zun_test_rnn_record_row{"reverse", gru_ixo([](zun_test_rnn_desc& s) { s.direction = ZUN_NN_RNN_REVERSE; }),
                                0x05},
        zun_test_rnn_record_row{"forward", gru_ixo(), 0x03}),
    zun_test_row_name());

// The record's sizes are 16-bit: 65535 is held, 65537 would read 1.
TEST_F(GruIxoTarget, InputSizeOfSixteenBitsIsHeld) {
    // Hidden size 1 keeps the weight at 3 rows although each row has 65535 columns, the largest
    // value a 16-bit field can hold.
    ASSERT_EQ(lower(gru_ixo([](zun_test_rnn_desc& s) { s.hidden = 1, s.input_size = 65535; }), kFixedPoint),
              ZUN_NN_SUCCESS)
        << log;
    int status = -1;
    const std::string bytes = code(status);
    // Fatal on purpose: substr throws when its start lies past the end, as it would for an empty
    // result.
    ASSERT_EQ(bytes.size(), 40u);
    // Offset 16 is the end of the header, where the hidden size and then the input size are
    // stored.
    EXPECT_EQ(bytes.substr(16, 4), zun_le().u16(1).u16(65535).bytes);
}

TEST_F(GruIxoTarget, InputSizePastSixteenBitsIsRefusedByName) {
    EXPECT_EQ(lower(gru_ixo([](zun_test_rnn_desc& s) { s.hidden = 1, s.input_size = 65537; }), kFixedPoint),
              ZUN_NN_ERR_UNSUPPORTED)
        << log;
    // The message must carry both the limit and the offending size, so that a user can tell which
    // dimension to reduce.
    EXPECT_TRUE(zun_test::has_text(log, "refused: its GRU record holds sizes up to 65535 (input size 65537)")) << log;
}

TEST_F(GruIxoTarget, LinearAfterResetIsRefusedBeforeAnyRecord) {
    // The float target lowers the same setting and shows it by a cleared flag bit; in fixed point
    // it has to be refused, and no layer may remain afterwards.
    EXPECT_EQ(lower(gru_ixo([](zun_test_rnn_desc& s) { s.linear_before_reset = false; }), kFixedPoint),
              ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_TRUE(has_text(log, "We do not support fixed point models with linear-after-reset GRU nodes : rnn")) << log;
    EXPECT_EQ(target->get_ixo_layer(), nullptr);
}

// ---- output scales and the initial state ----

class GruIxoScale : public GruIxoTarget, public ::testing::WithParamInterface<zun_test_rnn_scale_row> {};

// Each row changes the output scale of the default graph and gives the expected status, message
// and mantissa of q, where q is the scale times 2^20.
TEST_P(GruIxoScale, OutputScaleDecides) { expect_scale(gru_ixo(), GetParam()); }

// The mantissa is q rounded to an integer: 2^-8 gives 4096, 2^-22 gives 0.25 and so 0, 2^-21 gives
// 0.5 and so 1. Scale 2048 is 2^11, so q is 2^31, one more than a signed 32-bit integer holds. A
// zero scale passes that range test and stops later, at the inverse, which is why its message
// differs.
INSTANTIATE_TEST_SUITE_P(
    GruIxoTarget, GruIxoScale,
    ::testing::Values(
        zun_test_rnn_scale_row{"two_to_minus_8", 1.0f / 256.0f, ZUN_NN_SUCCESS, "", 4096},
        // q = 0.25: a zero mantissa is accepted.
        zun_test_rnn_scale_row{"two_to_minus_22_gives_mantissa_0", 1.0f / 4194304.0f, ZUN_NN_SUCCESS, "", 0},
        zun_test_rnn_scale_row{"two_to_minus_21_rounds_up", 1.0f / 2097152.0f, ZUN_NN_SUCCESS, "", 1},
        zun_test_rnn_scale_row{"unquantized_output", std::numeric_limits<float>::quiet_NaN(), ZUN_NN_ERR_INVALID,
                               "cannot be expressed in Q20", 0},
        zun_test_rnn_scale_row{"q_of_two_to_31", 2048.0f, ZUN_NN_ERR_INVALID, "cannot be expressed in Q20", 0},
        // q = 0: 1 / q has no mantissa.
        zun_test_rnn_scale_row{"zero_scale", 0.0f, ZUN_NN_ERR_INVALID,
                               "Failed to find proper scale/shift when converting Q20 to output scale, node name: rnn",
                               0}),
    zun_test_row_name());

// With output scale 2^-22: 1 / q = 4 -> (4, 0); 2^20 x recurrent x output =
// 5 x 2^-17 -> (5, 17); q = 0.25 -> (1, 2).
TEST_F(GruIxoTarget, ZeroMantissaLeavesTheRescalingToDecide) {
    // The integer mantissa of q is 0 for this scale, yet the record must not hold a zero: the
    // rescaling pair for q is derived separately and keeps 0.25 as 1 / 2^2.
    ASSERT_EQ(lower(gru_ixo([](zun_test_rnn_desc& s) { s.output_scale = 1.0f / 4194304.0f; }), kFixedPoint),
              ZUN_NN_SUCCESS)
        << log;
    int status = -1;
    const std::string bytes = code(status);
    ASSERT_EQ(bytes.size(), 40u);
    // Shifts bind tighter than the bitwise or, so the terms need no parentheses. In order they are
    // the shifts 0, 2, 17 and 2, followed by the constants 20 and 15.
    const uint32_t word = 0 | 2 << 5 | 17 << 10 | 2 << 15 | 20 << 20 | 15 << 25;
    // The 12 bytes after the sizes: four 16-bit multipliers and the word. M2 stays at 3 with shift
    // 2, as the output scale plays no part in input x weight.
    EXPECT_EQ(bytes.substr(20, 12), zun_le().u16(4).u16(3).u16(5).u16(1).u32(word).bytes);
}

// ---- what stops the lowering ----

class GruIxoStop : public GruIxoTarget, public ::testing::WithParamInterface<zun_test_rnn_stop_row> {};

TEST_P(GruIxoStop, StatusAndMessage) { expect_stop(GetParam()); }

// A missing gate buffer and a missing output32 end in the same message, so the text does not tell
// which of the three is absent. The bidirectional text says "split" where the float target says
// "splitted"; the messages are compared as they stand, so the two tables cannot share that row.
INSTANTIATE_TEST_SUITE_P(
    GruIxoTarget, GruIxoStop,
    ::testing::Values(
        zun_test_rnn_stop_row{"float_model", gru_ixo(), 0, ZUN_NN_ERR_INVALID, ""},
        zun_test_rnn_stop_row{"fixed_point_model", gru_ixo(), 1, ZUN_NN_SUCCESS, ""},
        zun_test_rnn_stop_row{"mixed_model", gru_ixo(), 2, ZUN_NN_SUCCESS, ""},
        zun_test_rnn_stop_row{"bidirectional",
                              gru_ixo([](zun_test_rnn_desc& s) { s.direction = ZUN_NN_RNN_BIDIRECTIONAL; }), 1,
                              ZUN_NN_ERR_INVALID,
                              "num_direction: 2, bi directional gru should be split before target level!"},
        zun_test_rnn_stop_row{"no_output", gru_ixo([](zun_test_rnn_desc& s) { s.output = s.output_h = false; }), 1,
                              ZUN_NN_ERR_INVALID, ""},
        zun_test_rnn_stop_row{"input_record_missing", gru_ixo(), 1, ZUN_NN_ERR_INVALID,
                              "Failed to create input tensor on ixo node : rnn", false},
        zun_test_rnn_stop_row{"non_constant_initial_h",
                              gru_ixo([](zun_test_rnn_desc& s) { s.constant_states = false; }), 1,
                              ZUN_NN_ERR_UNSUPPORTED, "Non-constant initial_h not supported: h0"},
        zun_test_rnn_stop_row{"gate_buffers_missing", gru_ixo([](zun_test_rnn_desc& s) { s.work_buffers = false; }),
                              1, ZUN_NN_ERR_INVALID,
                              "Failed to get intermediate g_x/g_h tensors on gru node rnn (id: 20)"},
        // No record is made from a missing output32 either.
        zun_test_rnn_stop_row{"output32_missing", gru_ixo([](zun_test_rnn_desc& s) { s.output32 = false; }), 1,
                              ZUN_NN_ERR_INVALID,
                              "Failed to get intermediate g_x/g_h tensors on gru node rnn (id: 20)"}),
    zun_test_row_name());

// ---- tensor lists ----

class GruIxoList : public GruIxoTarget, public ::testing::WithParamInterface<zun_test_rnn_list_row> {};

TEST_P(GruIxoList, EntriesInSlotOrder) { expect_list(GetParam()); }

// A missing output keeps its slot as "-" so that yh stays second, while a missing output_h
// shortens the list. The weight list differs: it has five entries even when the last ones are
// empty. In training without biases the row expects ERR_INVALID, and the list holds the three
// graph buffers but none of the four training ones.
INSTANTIATE_TEST_SUITE_P(
    GruIxoTarget, GruIxoList,
    ::testing::Values(
        zun_test_rnn_list_row{"layer_inputs", gru_ixo(), 0, IXO_TENSOR_KINDS_LAYER_INPUTS,
                              "x w b r rb h0 gx gh out32"},
        zun_test_rnn_list_row{"weights_without_biases_or_state",
                              gru_ixo([](zun_test_rnn_desc& s) { s.biases = s.initial_h = false; }), 0,
                              IXO_TENSOR_KIND_WEIGHT, "w - r - -"},
        zun_test_rnn_list_row{"both_outputs", gru_ixo(), 0, IXO_TENSOR_KIND_OUTPUT, "y yh"},
        // An unconnected output_h leaves a list of one.
        zun_test_rnn_list_row{"output_without_output_h", gru_ixo([](zun_test_rnn_desc& s) { s.output_h = false; }), 0,
                              IXO_TENSOR_KIND_OUTPUT, "y"},
        zun_test_rnn_list_row{"output_h_only", gru_ixo([](zun_test_rnn_desc& s) { s.output = false; }), 0,
                              IXO_TENSOR_KIND_OUTPUT, "- yh"},
        // Training buffers shaped like w, b, r, rb, typed like the output
        // (INT8, code 3), flags 0xC.
        zun_test_rnn_list_row{"training_temporaries", gru_ixo(), 0, IXO_TENSOR_KIND_TEMP,
                              "gx gh out32 buf:c:3:1x12x8 buf:c:3:1x12 buf:c:3:1x12x4 buf:c:3:1x12", 0, true},
        zun_test_rnn_list_row{"training_without_biases", gru_ixo([](zun_test_rnn_desc& s) { s.biases = false; }),
                              ZUN_NN_ERR_INVALID, IXO_TENSOR_KIND_TEMP, "gx gh out32", 0, true}),
    zun_test_row_name());

TEST_F(GruIxoTarget, TrainingBuffersAreEmptyPlainAndAlignedBy8) {
    ASSERT_EQ(lower(gru_ixo(), kFixedPoint, true, true), ZUN_NN_SUCCESS) << log;
    std::vector<ixo_tensor*> temporaries;
    ASSERT_EQ(target->get_ixo_tensors(temporaries, IXO_TENSOR_KIND_TEMP), ZUN_NN_SUCCESS);
    // Three buffers from the graph and four made for training. The check is fatal because the next
    // line indexes the list.
    ASSERT_EQ(temporaries.size(), 7u);
    // Index 3 is the first training buffer, the one shaped like w.
    const ixo_tensor& weight_buffer = *temporaries[3];
    // Half the alignment of the float target's gate buffers, which is 16.
    EXPECT_EQ(weight_buffer.desc->alignment, 8u);
    EXPECT_EQ(weight_buffer.dims_form, IXO_DIMS_FORM_PLAIN);
    EXPECT_EQ(weight_buffer.desc->size, 96u);  // 1 x 12 x 8 one-byte elements
    EXPECT_EQ(weight_buffer.data, nullptr);
}

TEST_F(GruIxoTarget, UnprocessedTargetHasNothing) {
    // Built but not processed, so neither the lists nor the layer exist yet; asking for them has
    // to give an error, not an empty success.
    ASSERT_TRUE(build(gru_ixo(), kFixedPoint));
    int status = -1;
    EXPECT_EQ(list(IXO_TENSOR_KIND_TEMP, status), "");
    EXPECT_EQ(status, ZUN_NN_ERR_INVALID);
    EXPECT_EQ(code(status), "");
    EXPECT_EQ(status, ZUN_NN_ERR_INVALID);
}

TEST_F(GruIxoTarget, CleanupFreesTrainingBuffersAndLayer) {
    ASSERT_EQ(lower(gru_ixo(), kFixedPoint, true, true), ZUN_NN_SUCCESS) << log;
    // Taken before cleanup to show that the mapper loses no entry: records of graph tensors are
    // shared with other targets and outlive this one.
    const size_t mapped = env.mapper.size();
    EXPECT_EQ(target->cleanup(), ZUN_NN_SUCCESS);
    EXPECT_EQ(target->get_ixo_layer(), nullptr);
    int status = -1;
    EXPECT_EQ(list(IXO_TENSOR_KIND_TEMP, status), "");
    EXPECT_EQ(status, ZUN_NN_ERR_INVALID);
    EXPECT_EQ(env.mapper.size(), mapped);
    // Reads through the mapped record after cleanup, which would be a use of freed memory if the
    // target had released the graph's gate buffer along with its own.
    EXPECT_EQ(record("gx")->flags, IXO_TENSOR_FLAG_BUFFER);  // still alive
}

}  // namespace
