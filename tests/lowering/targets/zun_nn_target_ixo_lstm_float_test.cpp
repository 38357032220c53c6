/*
 * Checks how a float LSTM node is lowered to a layer record and to lists of tensors. A description
 * from float_lstm() is lowered with a model type, and the tests then read the record's bytes, the
 * slot-ordered lists and the log through the shared fixture. Table rows hold the list contents and
 * the stop conditions, while single tests cover the work buffers that the target makes for itself.
 * Those buffers and the layer last until cleanup(), after which listing fails.
 */
#include "lowering/targets/zun_nn_target_ixo_lstm_float.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ir/zun_nn_status.h"
#include "lowering/records/ixo_tensor.h"
#include "tests/common/zun_test_bytes.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/lowering/targets/zun_test_recurrent_graphs.h"

namespace {

constexpr uint32_t kFloat = 0;

class LstmFloatTarget : public ::testing::Test, protected zun_test_recurrent_case<zun_nn_target_ixo_lstm_float> {};

// The edit parameter is a plain function pointer, so a lambda passed here must capture nothing.
zun_test_rnn_desc float_lstm(void (*edit)(zun_test_rnn_desc&) = nullptr) { return zun_test_rnn_of(LSTM, edit); }

TEST_F(LstmFloatTarget, ReverseRecordHoldsOnlyHeaderAndDirection) {
    // The expected 32 bytes are a 16-byte header followed by 4 + 4 + 8 bytes of body; direction 2
    // becomes 2 << 25 = 0x04000000.
    ASSERT_EQ(lower(float_lstm([](zun_test_rnn_desc& s) { s.direction = ZUN_NN_RNN_REVERSE; }), kFloat),
              ZUN_NN_SUCCESS)
        << log;
    // Software, and a single data producer.
    const std::string expected = zun_test_rnn_header(8, 32, 0)
                                     .u32(0)
                                     .u32(0x04000000)  // direction 2 in bits 25-26
                                     .u64(0)
                                     .bytes;
    int status = -1;
    EXPECT_EQ(code(status), expected);
    EXPECT_EQ(status, ZUN_NN_SUCCESS);
}

// Batch 2, hidden 64: the cell {1, 2, 64} and the gates {2, 256}, FLOAT32.
TEST_F(LstmFloatTarget, OwnCellAndGateBuffers) {
    // The gate width follows the hidden size: 4 x 64 = 256 here, and 4 x 4 = 16 in the list rows
    // below.
    ASSERT_EQ(lower(float_lstm([](zun_test_rnn_desc& s) { s.hidden = 64; }), kFloat), ZUN_NN_SUCCESS) << log;
    int status = -1;
    EXPECT_EQ(list(IXO_TENSOR_KIND_TEMP, status), "- buf:84:1:1x2x64 buf:4:1:2x256 buf:4:1:2x256 - -");
    EXPECT_EQ(status, ZUN_NN_SUCCESS);
    std::vector<ixo_tensor*> temporaries;
    ASSERT_EQ(target->get_ixo_tensors(temporaries, IXO_TENSOR_KIND_TEMP), ZUN_NN_SUCCESS);
    // The list has one entry for each slot, empty ones included, so the size must hold before
    // slots 1 and 2 are indexed.
    ASSERT_EQ(temporaries.size(), 6u);
    const ixo_tensor& cell = *temporaries[1];
    const ixo_tensor& gate = *temporaries[2];
    EXPECT_EQ(cell.desc->size, 512u);   // 128 four-byte elements
    EXPECT_EQ(gate.desc->size, 2048u);  // 512 four-byte elements
    // Version option 0 reads as 4, whose buffers align to 16 bytes.
    EXPECT_EQ(cell.desc->alignment, 16u);
    EXPECT_EQ(gate.dims_form, IXO_DIMS_FORM_PLAIN);
    // Not registered: the mapper holds only the node's own tensors.
    EXPECT_EQ(env.mapper.size(), 9u);  // x, w, r, b, rb, h0, c0, y, yh
}

class LstmFloatList : public LstmFloatTarget, public ::testing::WithParamInterface<zun_test_rnn_list_row> {};

TEST_P(LstmFloatList, EntriesInSlotOrder) { expect_list(GetParam()); }

// The combined list joins one input, six weight slots and six temporary slots, 13 entries in that
// order. An absent optional tensor keeps its slot as "-", so the positions after it do not move.
INSTANTIATE_TEST_SUITE_P(
    LstmFloatTarget, LstmFloatList,
    ::testing::Values(zun_test_rnn_list_row{"layer_inputs", float_lstm(), 0, IXO_TENSOR_KINDS_LAYER_INPUTS,
                                            "x w r b rb h0 c0 - buf:84:1:1x2x4 buf:4:1:2x16 buf:4:1:2x16 - -"},
                      zun_test_rnn_list_row{"outputs", float_lstm(), 0, IXO_TENSOR_KIND_OUTPUT, "y yh -"},
                      zun_test_rnn_list_row{
                          "weights_without_biases_or_states",
                          float_lstm([](zun_test_rnn_desc& s) { s.biases = s.initial_h = s.initial_c = false; }), 0,
                          IXO_TENSOR_KIND_WEIGHT, "w r - - - -"}),
    zun_test_row_name());

class LstmFloatStop : public LstmFloatTarget, public ::testing::WithParamInterface<zun_test_rnn_stop_row> {};

TEST_P(LstmFloatStop, StatusAndMessage) { expect_stop(GetParam()); }

// The number after the description is the model type; only type 1 is refused here, while 0 and 2
// pass. The trailing false in "input_record_missing" leaves the input tensor without a record,
// which the target expects to find already made.
INSTANTIATE_TEST_SUITE_P(
    LstmFloatTarget, LstmFloatStop,
    ::testing::Values(
        zun_test_rnn_stop_row{"float_model", float_lstm(), 0, ZUN_NN_SUCCESS, ""},
        zun_test_rnn_stop_row{"fixed_point_model", float_lstm(), 1, ZUN_NN_ERR_INVALID,
                              "Legacy LSTM implementation should not be used for fixed point"},
        zun_test_rnn_stop_row{"mixed_model", float_lstm(), 2, ZUN_NN_SUCCESS, ""},
        zun_test_rnn_stop_row{"bidirectional",
                              float_lstm([](zun_test_rnn_desc& s) { s.direction = ZUN_NN_RNN_BIDIRECTIONAL; }), 0,
                              ZUN_NN_ERR_INVALID,
                              "num_direction: 2, bi directional lstm should be splitted before target level!"},
        zun_test_rnn_stop_row{"input_record_missing", float_lstm(), 0, ZUN_NN_ERR_INVALID,
                              "Failed to get lstm input hw tensor: rnn", false},
        zun_test_rnn_stop_row{
            "only_output_c",
            float_lstm([](zun_test_rnn_desc& s) { s.output = s.output_h = false, s.output_c = true; }), 0,
            ZUN_NN_ERR_INVALID, "output_c only is not supported! lstm node: rnn"},
        zun_test_rnn_stop_row{"non_constant_states",
                              float_lstm([](zun_test_rnn_desc& s) { s.constant_states = false; }), 0,
                              ZUN_NN_ERR_UNSUPPORTED, "Non-constant initial_h not supported: h0"}),
    zun_test_row_name());

// The buffers are the target's; the mapped records outlive its cleanup.
TEST_F(LstmFloatTarget, CleanupFreesOnlyItsOwnBuffers) {
    ASSERT_EQ(lower(float_lstm(), kFloat), ZUN_NN_SUCCESS) << log;
    // The pointer is taken before cleanup(), so that the rank read below shows whether the record
    // survived it.
    ixo_tensor* h0 = record("h0");
    EXPECT_EQ(target->cleanup(), ZUN_NN_SUCCESS);
    EXPECT_EQ(target->get_ixo_layer(), nullptr);
    int status = -1;
    EXPECT_EQ(list(IXO_TENSOR_KIND_TEMP, status), "");
    EXPECT_EQ(status, ZUN_NN_ERR_INVALID);
    ASSERT_NE(h0, nullptr);
    EXPECT_EQ(h0->rank, 3u);
    // A second cleanup() finds nothing left to free and must still succeed.
    EXPECT_EQ(target->cleanup(), ZUN_NN_SUCCESS);
}

}  // namespace
