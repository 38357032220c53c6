/*
 * Lowers float GRU graphs with the target and checks the record bytes it writes, the tensors it
 * lists, the status and message it stops with, and what cleanup releases. A description made by
 * float_gru goes to lower, which leaves a processed target behind; code and list then read that
 * target back. The tests that change the node first use build and call process themselves. The row
 * tables share one fixture, so a new case is mostly a new row.
 */
#include "lowering/targets/zun_nn_target_ixo_gru_float.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ir/zun_nn_status.h"
#include "lowering/records/ixo_tensor.h"
#include "tests/common/zun_test_bytes.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/lowering/targets/zun_test_recurrent_graphs.h"

namespace {

// The model type handed to lower. The stop table below shows that 1 and 2 are refused by this
// target as fixed point.
constexpr uint32_t kFloat = 0;

class GruFloatTarget : public ::testing::Test, protected zun_test_recurrent_case<zun_nn_target_ixo_gru_float> {};

// The edit is a plain function pointer, so a lambda passed here must not capture anything. Rows
// name just the fields that differ from the default description, which has linear_before_reset
// set: the unedited row expects flag byte 0x03.
zun_test_rnn_desc float_gru(void (*edit)(zun_test_rnn_desc&) = nullptr) { return zun_test_rnn_of(GRU, edit); }

// WithParamInterface is used because the fixture already derives from ::testing::Test;
// TestWithParam would bring in a second Test base.
class GruFloatRecord : public GruFloatTarget, public ::testing::WithParamInterface<zun_test_rnn_record_row> {};

// The layout matches the fixed-point record: a 16-byte header, two 16-bit sizes, 12 bytes, the
// flag byte at offset 32 and 7 bytes of padding, 40 in total. The 12 bytes hold four multipliers
// and the shift word in fixed point; a float model rescales nothing, so they must be zero.
TEST_P(GruFloatRecord, SizesAndFlagsOnly) {
    ASSERT_EQ(lower(GetParam().desc, kFloat), ZUN_NN_SUCCESS) << log;
    // Software, and a single data producer.
    const std::string expected = zun_test_rnn_header(10, 40, 0)
                                     .u16(4)  // hidden size
                                     .u16(8)  // input size
                                     .raw(std::string(12, '\0'))
                                     .u8(GetParam().flag_byte)
                                     .raw(std::string(7, '\0'))
                                     .bytes;
    // Starts at a value other than success, so a status that code leaves unwritten cannot pass.
    int status = -1;
    EXPECT_EQ(code(status), expected);
    EXPECT_EQ(status, ZUN_NN_SUCCESS);
}

// Bit 0 of the flag byte follows linear_before_reset and bit 1 is set for the forward direction:
// 0x02 without the former, 0x03 with it.
INSTANTIATE_TEST_SUITE_P(
    GruFloatTarget, GruFloatRecord,
    ::testing::Values(zun_test_rnn_record_row{"forward", float_gru([](zun_test_rnn_desc& s) {
                                                  s.linear_before_reset = false;
                                              }),
                                              0x02},
                      zun_test_rnn_record_row{"forward_linear_before_reset", float_gru(), 0x03}),
    zun_test_row_name());

// Batch 2, hidden 64: gates {2, 192}, INT32.
TEST_F(GruFloatTarget, OwnGateBuffers) {
    ASSERT_EQ(lower(float_gru([](zun_test_rnn_desc& s) { s.hidden = 64; }), kFloat), ZUN_NN_SUCCESS) << log;
    int status = -1;
    // An own buffer prints as flags, data type code and dimensions: flags 4, code 6 for INT32,
    // then 2 x 192, where 192 is 3 x hidden 64. The closing "-" is the third temporary slot, which
    // the fixed-point target fills with output32 and this one leaves empty.
    EXPECT_EQ(list(IXO_TENSOR_KIND_TEMP, status), "buf:4:6:2x192 buf:4:6:2x192 -");
    EXPECT_EQ(status, ZUN_NN_SUCCESS);
    std::vector<ixo_tensor*> temporaries;
    ASSERT_EQ(target->get_ixo_tensors(temporaries, IXO_TENSOR_KIND_TEMP), ZUN_NN_SUCCESS);
    EXPECT_EQ(temporaries[0]->desc->size, 1536u);  // 384 four-byte elements
    EXPECT_EQ(temporaries[0]->desc->alignment, 16u);
    // The two gate buffers are absent from the count: the target keeps them to itself instead of
    // registering them, which is why its cleanup has to release them.
    EXPECT_EQ(env.mapper.size(), 8u);  // x, w, r, b, rb, h0, y, yh
}

class GruFloatList : public GruFloatTarget, public ::testing::WithParamInterface<zun_test_rnn_list_row> {};

TEST_P(GruFloatList, EntriesInSlotOrder) { expect_list(GetParam()); }

// Slots are positional: one input, five weights (w, b, r, rb, h0), then the temporaries. A missing
// optional tensor leaves "-" so that later entries keep their index. With hidden size 4 the gates
// are 2 x 12, and the training buffers repeat the shapes of w, b, r and rb: 1x12x8, 1x12, 1x12x4
// and 1x12.
INSTANTIATE_TEST_SUITE_P(
    GruFloatTarget, GruFloatList,
    ::testing::Values(zun_test_rnn_list_row{"layer_inputs", float_gru(), 0, IXO_TENSOR_KINDS_LAYER_INPUTS,
                                            "x w b r rb h0 buf:4:6:2x12 buf:4:6:2x12 -"},
                      zun_test_rnn_list_row{"weights_without_biases_or_state",
                                            float_gru([](zun_test_rnn_desc& s) { s.biases = s.initial_h = false; }),
                                            0, IXO_TENSOR_KIND_WEIGHT, "w - r - -"},
                      zun_test_rnn_list_row{"output_without_output_h",
                                            float_gru([](zun_test_rnn_desc& s) { s.output_h = false; }), 0,
                                            IXO_TENSOR_KIND_OUTPUT, "y"},
                      // Training buffers typed like the FLOAT32 output.
                      zun_test_rnn_list_row{"training_temporaries", float_gru(), 0, IXO_TENSOR_KIND_TEMP,
                                            "buf:4:6:2x12 buf:4:6:2x12 - buf:c:1:1x12x8 buf:c:1:1x12 "
                                            "buf:c:1:1x12x4 buf:c:1:1x12",
                                            0, true}),
    zun_test_row_name());

class GruFloatStop : public GruFloatTarget, public ::testing::WithParamInterface<zun_test_rnn_stop_row> {};

TEST_P(GruFloatStop, StatusAndMessage) { expect_stop(GetParam()); }

// The third column is the model type. A mixed model (2) is turned away here with the fixed-point
// message, while the fixed-point target accepts it.
INSTANTIATE_TEST_SUITE_P(
    GruFloatTarget, GruFloatStop,
    ::testing::Values(
        zun_test_rnn_stop_row{"float_model", float_gru(), 0, ZUN_NN_SUCCESS, ""},
        zun_test_rnn_stop_row{"fixed_point_model", float_gru(), 1, ZUN_NN_ERR_INVALID,
                              "Floating target called for fixed point node"},
        zun_test_rnn_stop_row{"mixed_model", float_gru(), 2, ZUN_NN_ERR_INVALID,
                              "Floating target called for fixed point node"},
        zun_test_rnn_stop_row{"bidirectional",
                              float_gru([](zun_test_rnn_desc& s) { s.direction = ZUN_NN_RNN_BIDIRECTIONAL; }), 0,
                              ZUN_NN_ERR_INVALID,
                              "num_direction: 2, bi directional gru should be splitted before target level!"},
        zun_test_rnn_stop_row{"no_output", float_gru([](zun_test_rnn_desc& s) { s.output = s.output_h = false; }),
                              0, ZUN_NN_ERR_INVALID, ""},
        zun_test_rnn_stop_row{"non_constant_initial_h",
                              float_gru([](zun_test_rnn_desc& s) { s.constant_states = false; }), 0,
                              ZUN_NN_ERR_UNSUPPORTED, "Non-constant initial_h not supported: h0"}),
    zun_test_row_name());

// A node without accelerator annotation gets no header; the lowering goes
// on, but the unfilled record is not written as an empty layer.
TEST_F(GruFloatTarget, UnfilledHeaderIsNotWritten) {
    // Building and processing are separate steps here because the annotation has to be removed
    // between them.
    ASSERT_TRUE(build(float_gru(), kFloat));
    graph.node->set_target_info(nullptr);
    EXPECT_EQ(target->process(), ZUN_NN_SUCCESS);
    ASSERT_NE(target->get_ixo_layer(), nullptr);
    // Size 0 marks the header as unfilled. The layer object exists all the same, so a null test on
    // it would not catch this state.
    EXPECT_EQ(target->get_ixo_layer()->size, 0u);
    int status = -1;
    EXPECT_EQ(code(status), "");
    EXPECT_EQ(status, ZUN_NN_ERR_INVALID);
}

TEST_F(GruFloatTarget, CleanupFreesOnlyItsOwnBuffers) {
    ASSERT_EQ(lower(float_gru(), kFloat, true, true), ZUN_NN_SUCCESS) << log;
    // Fetched before cleanup and read after it: the record of w is held by the mapper, so the
    // pointer must still be valid once the target has let go of its own buffers.
    ixo_tensor* w = record("w");
    EXPECT_EQ(target->cleanup(), ZUN_NN_SUCCESS);
    EXPECT_EQ(target->get_ixo_layer(), nullptr);
    int status = -1;
    EXPECT_EQ(list(IXO_TENSOR_KIND_TEMP, status), "");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->desc->data_type, static_cast<uint32_t>(IXO_DT_FLOAT32));
}

}  // namespace
