/*
 * Checks how a fixed-point LSTM node is lowered: three real rescaling factors become integer
 * mantissa and shift pairs, packed with the direction into a 32-byte record. A test either calls
 * lower() on a description, or calls build(), changes the node, the mapper or a compiler property,
 * and then runs process() itself. Scales, versions, lists and stop conditions are tables of rows,
 * each table run through one test body. The tests also fix who owns what: the layer and the lists
 * go with cleanup(), while records accepted by the mapper stay alive.
 */
#include "lowering/targets/zun_nn_target_ixo_lstm.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_status.h"
#include "lowering/records/ixo_tensor.h"
#include "tests/common/zun_test_bytes.h"
#include "tests/common/zun_test_helper_nodes.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/lowering/targets/zun_test_recurrent_graphs.h"

namespace {

using zun_test::has_text;
using zun_test::log_at;

// Model type for which this target lowers the node; the stop rows below show types 0 and 2
// refused.
constexpr uint32_t kFixedPoint = 1;

class LstmIxoTarget : public ::testing::Test, protected zun_test_recurrent_case<zun_nn_target_ixo_lstm> {};

zun_test_rnn_desc lstm_ixo(void (*edit)(zun_test_rnn_desc&) = nullptr) { return zun_test_rnn_of(LSTM_IXO, edit); }

// ---- the layer record ----

// Scales: input 2^-12, weight 3 x 2^-10, recurrent 5 x 2^-15, output 2^-8.
// q = 2^20 x 2^-8 = 4096: 1 / q = 2^-12 -> (1, 12); 2^20 x input x weight =
// 0.75 -> (3, 2); 2^20 x recurrent x output = 0.625 -> (5, 3). Word: 12 |
// 2 << 5 | 3 << 10 | 20 << 15 | 15 << 20 | direction << 25.
TEST_F(LstmIxoTarget, ReverseRecordByteForByte) {
    // The three factors give different pairs, (1, 12), (3, 2) and (5, 3), so a swap of two
    // mantissas or two shifts would change the bytes. Of the flag word 0x2080, 0x2000 is the join,
    // which leaves 0x80 for the offload.
    ASSERT_EQ(lower(lstm_ixo([](zun_test_rnn_desc& s) { s.direction = ZUN_NN_RNN_REVERSE; }), kFixedPoint),
              ZUN_NN_SUCCESS)
        << log;
    // Offloaded, and a join of the input and the buffer producers.
    const std::string expected = zun_test_rnn_header(8, 32, 0x2080)
                                     .u32(0)           // reserved
                                     .u32(0x04FA0C4C)  // shifts, 20, 15, direction 2
                                     .u16(1)           // M1
                                     .u16(3)           // M2
                                     .u16(5)           // M3
                                     .u16(0)           // reserved
                                     .bytes;
    int status = -1;
    EXPECT_EQ(code(status), expected);
    EXPECT_EQ(status, ZUN_NN_SUCCESS);
    // A null layer ends the test here, before the size is read through it. The size equals the
    // full record of header and body, 16 + 16 bytes.
    ASSERT_NE(target->get_ixo_layer(), nullptr);
    EXPECT_EQ(target->get_ixo_layer()->size, 32u);
}

TEST_F(LstmIxoTarget, ForwardRecordCarriesDirectionOne) {
    ASSERT_EQ(lower(lstm_ixo(), kFixedPoint), ZUN_NN_SUCCESS) << log;
    int status = -1;
    const std::string bytes = code(status);
    // substr() throws when its start lies past the end, so the length is settled first. Offset 20
    // is the 16-byte header plus the reserved word.
    ASSERT_EQ(bytes.size(), 32u);
    // Direction 1 in bits 25-26 adds 0x02000000 to the same 0x00FA0C4C of shifts and constants
    // that the reverse record carries.
    EXPECT_EQ(bytes.substr(20, 4), zun_le().u32(0x02FA0C4C).bytes);
}

TEST_F(LstmIxoTarget, BidirectionalStopsBeforeAnyRecord) {
    EXPECT_EQ(lower(lstm_ixo([](zun_test_rnn_desc& s) { s.direction = ZUN_NN_RNN_BIDIRECTIONAL; }), kFixedPoint),
              ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(has_text(log, "num_direction: 2, bidirectional lstm should be split before sw tensor insertion "
                              "(node rnn id: 20)!"))
        << log;
    EXPECT_EQ(target->get_ixo_layer(), nullptr);
    // With one mapped record, neither the weights nor the outputs got theirs, so the direction is
    // checked ahead of all record making.
    EXPECT_EQ(env.mapper.size(), 1u);  // the graph input only
    int status = -1;
    EXPECT_EQ(list(IXO_TENSOR_KINDS_LAYER_INPUTS | IXO_TENSOR_KIND_OUTPUT, status), "");
    EXPECT_EQ(status, ZUN_NN_ERR_INVALID);
}

// ---- states and output scales ----

TEST_F(LstmIxoTarget, CellStatesArePlainQ20) {
    // Mantissa 1 with shift 20 and zero point 0 means a step of 2^-20, so a cell value of 1.0 is
    // held as 2^20 = 1048576. The incoming state and the work buffer must agree on this, whatever
    // the scales of the other tensors are.
    ASSERT_EQ(lower(lstm_ixo(), kFixedPoint), ZUN_NN_SUCCESS) << log;
    for (const char* role : {"c0", "cell"}) {
        const ixo_tensor* state = record(role);
        ASSERT_NE(state, nullptr) << role;
        EXPECT_EQ(state->desc->shift, 20u) << role;
        EXPECT_EQ(state->desc->mantissa, 1) << role;
        EXPECT_EQ(state->desc->zero, 0) << role;
    }
    // The flags are compared as a whole and not bit by bit, so one more flag on the buffer would
    // fail the test too.
    EXPECT_EQ(record("cell")->flags, IXO_TENSOR_FLAG_BUFFER | IXO_TENSOR_FLAG_PERSISTENT);
}

class LstmIxoScale : public LstmIxoTarget, public ::testing::WithParamInterface<zun_test_rnn_scale_row> {};

TEST_P(LstmIxoScale, OutputScaleDecides) { expect_scale(lstm_ixo(), GetParam()); }

// The joined word "output_scaleshould" and the run of 31 spaces belong to the expected text;
// tidying them here alone breaks the match. The rows below take c_str() of this string, which
// stays valid because the object lives at namespace scope and is not changed.
const std::string kTooSmall = "LSTM output quantization scale too small, output_scaleshould bigger" +
                              std::string(31, ' ') +
                              "than 1/power(2,20), check quantization specified in json : rnn";

INSTANTIATE_TEST_SUITE_P(
    LstmIxoTarget, LstmIxoScale,
    ::testing::Values(
        zun_test_rnn_scale_row{"two_to_minus_8", 1.0f / 256.0f, ZUN_NN_SUCCESS, "", 4096},
        // q = 0.25 rounds to 0.
        zun_test_rnn_scale_row{"two_to_minus_22_is_too_small", 1.0f / 4194304.0f, ZUN_NN_ERR_INVALID,
                               kTooSmall.c_str(), 0},
        zun_test_rnn_scale_row{"zero_scale", 0.0f, ZUN_NN_ERR_INVALID, kTooSmall.c_str(), 0},
        // q = 0.5 rounds away from zero to 1.
        zun_test_rnn_scale_row{"two_to_minus_21_passes", 1.0f / 2097152.0f, ZUN_NN_SUCCESS, "", 1},
        // Outputs without quantization: the scale, and so q, is NaN.
        zun_test_rnn_scale_row{"unquantized_output", std::numeric_limits<float>::quiet_NaN(), ZUN_NN_ERR_INVALID,
                               "cannot be expressed in Q20", 0},
        // q = 2^31 has no int value.
        zun_test_rnn_scale_row{"q_of_two_to_31", 2048.0f, ZUN_NN_ERR_INVALID, "cannot be expressed in Q20", 0},
        // q just below 2^31 converts; 1 / q then has no mantissa.
        zun_test_rnn_scale_row{"q_below_two_to_31", 2047.0f, ZUN_NN_ERR_INVALID,
                               "Failed to find proper scale/shift when converting Q20 to output scale, node name: rnn",
                               0}),
    zun_test_row_name());

// ---- what stops the lowering ----

class LstmIxoStop : public LstmIxoTarget, public ::testing::WithParamInterface<zun_test_rnn_stop_row> {};

TEST_P(LstmIxoStop, StatusAndMessage) { expect_stop(GetParam()); }

// The number after the description is the model type. With both states non-constant the message
// names h0, so initial_h is checked first; the last row drops initial_h to reach the check of c0.
// Unlike a target that makes its own buffers, this one needs cell, output_w and output_r to be on
// the node already, and one message covers the three.
INSTANTIATE_TEST_SUITE_P(
    LstmIxoTarget, LstmIxoStop,
    ::testing::Values(
        zun_test_rnn_stop_row{"float_model", lstm_ixo(), 0, ZUN_NN_ERR_INVALID, "Float model using fixed path LSTM"},
        zun_test_rnn_stop_row{"mixed_model", lstm_ixo(), 2, ZUN_NN_ERR_INVALID, "Float model using fixed path LSTM"},
        zun_test_rnn_stop_row{"fixed_point_model", lstm_ixo(), 1, ZUN_NN_SUCCESS, ""},
        zun_test_rnn_stop_row{"input_record_missing", lstm_ixo(), 1, ZUN_NN_ERR_INVALID,
                              "Failed to get lstm input ixo tensor: rnn", false},
        zun_test_rnn_stop_row{"only_output_c",
                              lstm_ixo([](zun_test_rnn_desc& s) { s.output = s.output_h = false, s.output_c = true; }),
                              1, ZUN_NN_ERR_INVALID, "output_c only is not supported! lstm node: rnn"},
        zun_test_rnn_stop_row{"work_buffers_missing", lstm_ixo([](zun_test_rnn_desc& s) { s.work_buffers = false; }),
                              1, ZUN_NN_ERR_INVALID, "Missing cell/output_w/output_r on node rnn (id: 20)"},
        zun_test_rnn_stop_row{"non_constant_states",
                              lstm_ixo([](zun_test_rnn_desc& s) { s.constant_states = false; }), 1,
                              ZUN_NN_ERR_UNSUPPORTED, "Non-constant initial_h not supported: h0"},
        zun_test_rnn_stop_row{"non_constant_cell_state",
                              lstm_ixo([](zun_test_rnn_desc& s) { s.constant_states = false, s.initial_h = false; }),
                              1, ZUN_NN_ERR_UNSUPPORTED, "Non-constant initial_c not supported: c0"}),
    zun_test_row_name());

// Input 2^-12 and weight 40000.25 x 2^-8 (exact in a float): the input
// products' factor 2^20 x 2^-12 x 40000.25 x 2^-8 = 40000.25 needs a
// mantissa above 65535 at every shift but 0, so it is held as 40000 / 2^0,
// an error of 0.25^2 = 0.0625 (above 0.01: the warning). Relative error
// 0.25 / 40000.25 = 6.25e-6, below 2^-16 = 1.53e-5. The other two factors
// (2^-12 and 0.625) are exact. The line names the host's node.
TEST_F(LstmIxoTarget, LargeLossIsFollowedByTheNamedLine) {
    // build() leaves process() to the test, which gives room to rename the node and to capture the
    // log around the run. At shift 1 the mantissa would have to be 80000.5, above 65535, so the
    // quarter cannot be kept.
    ASSERT_TRUE(build(lstm_ixo([](zun_test_rnn_desc& s) { s.weight_scale = 40000.25f / 256.0f; }), kFixedPoint));
    graph.node->host_name() = "decoder/lstm";
    int status = -1;
    log = log_at(zun_nn_logging::LEVEL_WARNING, [&] { status = target->process(); });
    EXPECT_EQ(status, ZUN_NN_SUCCESS) << log;
    // The whole log is compared, so a further warning would fail the test as well. 0.25 / 40000.25
    // lies just under 6.25e-6, which is why two digits print as 6.2e-06 and not 6.3e-06.
    EXPECT_EQ(log, "WARNING: Potential large quantization loss\nWARNING: node decoder/lstm (LSTM_IXO): the loss "
                   "above is in its rescaling of its input products onto its 2^-20 grid by 40000.25, held as 40000 / "
                   "2^0: relative error 6.2e-06, below 2^-16, no action needed\n");
}

TEST_F(LstmIxoTarget, NoOutputStopsSilently) {
    // Output c is off by default, so clearing the other two leaves the node with no output at all.
    // The failure shows in the status, with no line at error level, unlike the "only_output_c"
    // row, which has its own message.
    ASSERT_TRUE(build(lstm_ixo([](zun_test_rnn_desc& s) { s.output = s.output_h = false; }), kFixedPoint));
    int status = -1;
    const std::string errors = log_at(zun_nn_logging::LEVEL_ERROR, [&] { status = target->process(); });
    EXPECT_EQ(status, ZUN_NN_ERR_INVALID);
    EXPECT_EQ(errors, "");
}

TEST_F(LstmIxoTarget, MissingWeightStops) {
    ASSERT_TRUE(build(lstm_ixo(), kFixedPoint));
    // The tensor is detached after build(), so the graph is complete but for this port. The
    // message speaks of the inputs together and does not say which one is absent.
    graph.node->get_port(ZUN_NN_PORT_INPUT, 2)->set_tensor(nullptr);
    int status = -1;
    log = log_at(zun_nn_logging::LEVEL_ERROR, [&] { status = target->process(); });
    EXPECT_EQ(status, ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(has_text(log, "Failed to get lstm inputs: rnn")) << log;
}

struct version_case {
    const char* name;
    uint32_t version;  // IXO_CONFIG_VORN_VERSION
    int status;
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// version_case. Without it a failing row would be printed as raw bytes.
void PrintTo(const version_case& row, std::ostream* os) { *os << row.name; }

class LstmIxoVersion : public LstmIxoTarget, public ::testing::WithParamInterface<version_case> {};

TEST_P(LstmIxoVersion, LimitsOfTheVersion) {
    ASSERT_TRUE(build(lstm_ixo(), kFixedPoint));
    // The property changes after the target is built, and version 9 still makes process() fail, so
    // the limits are looked up during the run and not at construction.
    env.compiler.set_property(IXO_CONFIG_VORN_VERSION, GetParam().version);
    EXPECT_EQ(target->process(), GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(LstmIxoTarget, LstmIxoVersion,
                         ::testing::Values(version_case{"unset_reads_as_4", 0, ZUN_NN_SUCCESS},
                                           version_case{"version_3", 3, ZUN_NN_SUCCESS},
                                           version_case{"version_4", 4, ZUN_NN_SUCCESS},
                                           version_case{"version_without_limits", 9, ZUN_NN_ERR_INVALID}),
                         zun_test_row_name());

// ---- tensor lists ----

class LstmIxoList : public LstmIxoTarget, public ::testing::WithParamInterface<zun_test_rnn_list_row> {};

TEST_P(LstmIxoList, EntriesInSlotOrder) { expect_list(GetParam()); }

// The status after the description is what the lowering returns, and a last optional value is what
// the listing returns. Absent biases and states leave "-" in the six weight slots, but
// non-constant states move out of the weights: the list shrinks to four entries and the inputs
// grow from one to three. These two lists can be read although the node was refused, whereas a
// bidirectional node has no output list, so reading it fails.
INSTANTIATE_TEST_SUITE_P(
    LstmIxoTarget, LstmIxoList,
    ::testing::Values(
        zun_test_rnn_list_row{"layer_inputs", lstm_ixo(), 0, IXO_TENSOR_KINDS_LAYER_INPUTS,
                              "x w r b rb h0 c0 - cell out_w out_r out32 -"},
        zun_test_rnn_list_row{"inputs", lstm_ixo(), 0, IXO_TENSOR_KIND_INPUT, "x"},
        zun_test_rnn_list_row{"outputs_with_gap", lstm_ixo(), 0, IXO_TENSOR_KIND_OUTPUT, "y yh -"},
        zun_test_rnn_list_row{"all_outputs", lstm_ixo([](zun_test_rnn_desc& s) { s.output_c = true; }), 0,
                              IXO_TENSOR_KIND_OUTPUT, "y yh yc"},
        zun_test_rnn_list_row{"weights_without_biases_or_states",
                              lstm_ixo([](zun_test_rnn_desc& s) { s.biases = s.initial_h = s.initial_c = false; }), 0,
                              IXO_TENSOR_KIND_WEIGHT, "w r - - - -"},
        zun_test_rnn_list_row{"temporaries_without_output32",
                              lstm_ixo([](zun_test_rnn_desc& s) { s.output32 = false; }), 0, IXO_TENSOR_KIND_TEMP,
                              "- cell out_w out_r - -"},
        // Non-constant states are inputs, listed after the input; the node
        // itself refuses them.
        zun_test_rnn_list_row{"non_constant_states_as_weights",
                              lstm_ixo([](zun_test_rnn_desc& s) { s.constant_states = false; }),
                              ZUN_NN_ERR_UNSUPPORTED, IXO_TENSOR_KIND_WEIGHT, "w r b rb"},
        zun_test_rnn_list_row{"non_constant_states_as_inputs",
                              lstm_ixo([](zun_test_rnn_desc& s) { s.constant_states = false; }),
                              ZUN_NN_ERR_UNSUPPORTED, IXO_TENSOR_KIND_INPUT, "x h0 c0"},
        // The output list is made after setup, which refuses this node.
        zun_test_rnn_list_row{"outputs_of_a_bidirectional_node",
                              lstm_ixo([](zun_test_rnn_desc& s) { s.direction = ZUN_NN_RNN_BIDIRECTIONAL; }),
                              ZUN_NN_ERR_INVALID, IXO_TENSOR_KIND_OUTPUT, "", ZUN_NN_ERR_INVALID}),
    zun_test_row_name());

// ---- lifecycle and ownership ----

TEST_F(LstmIxoTarget, UnprocessedTargetHasNothing) {
    ASSERT_TRUE(build(lstm_ixo(), kFixedPoint));
    // can_generate_code() is already true before process(), so it does not show that a layer
    // exists; code() fails on the same target below.
    EXPECT_TRUE(target->can_generate_code());
    EXPECT_EQ(target->get_ixo_layer(), nullptr);
    int status = -1;
    EXPECT_EQ(list(IXO_TENSOR_KIND_OUTPUT | IXO_TENSOR_KINDS_LAYER_INPUTS, status), "");
    EXPECT_EQ(status, ZUN_NN_ERR_INVALID);
    EXPECT_EQ(code(status), "");
    EXPECT_EQ(status, ZUN_NN_ERR_INVALID);
}

TEST_F(LstmIxoTarget, CleanupDropsLayerAndListsButNotTheMappedRecords) {
    ASSERT_EQ(lower(lstm_ixo(), kFixedPoint), ZUN_NN_SUCCESS) << log;
    // The count is taken before cleanup() to show that no mapped record is removed. Reading the
    // mantissa of "cell" afterwards also goes through the record itself, not just the mapper's
    // entry for it.
    const size_t mapped = env.mapper.size();
    EXPECT_EQ(target->cleanup(), ZUN_NN_SUCCESS);
    EXPECT_EQ(target->get_ixo_layer(), nullptr);
    int status = -1;
    EXPECT_EQ(list(IXO_TENSOR_KIND_INPUT, status), "");
    EXPECT_EQ(status, ZUN_NN_ERR_INVALID);
    EXPECT_EQ(env.mapper.size(), mapped);
    EXPECT_EQ(record("cell")->desc->mantissa, 1);  // still alive
}

// A buffer whose tensor already has a record is refused by the mapper: the
// node fails with the mapper's status and the new record is not lost.
TEST_F(LstmIxoTarget, RefusedWorkBufferFailsWithoutLeak) {
    ASSERT_TRUE(build(lstm_ixo(), kFixedPoint));
    // The test keeps no pointer to this record: once add() succeeds, the mapper has charge of it.
    // Because out_r is now taken, the record that process() makes for the same tensor is turned
    // away.
    ASSERT_EQ(env.mapper.add(graph["out_r"], ixo_tensor_create()), ZUN_NN_SUCCESS);
    int status = -1;
    log = log_at(zun_nn_logging::LEVEL_ERROR, [&] { status = target->process(); });
    EXPECT_EQ(status, ZUN_NN_ERR_INVALID);
}

// An output the mapper refuses is not checked for: the target keeps its own
// record in the output list and frees it itself.
TEST_F(LstmIxoTarget, RefusedOutputRecordStaysTheTargets) {
    ASSERT_TRUE(build(lstm_ixo(), kFixedPoint));
    // The pointer is kept for comparison with the listed record and is not freed here, since the
    // mapper accepted it.
    ixo_tensor* earlier = ixo_tensor_create();
    ASSERT_EQ(env.mapper.add(graph["y"], earlier), ZUN_NN_SUCCESS);
    int status = -1;
    log = log_at(zun_nn_logging::LEVEL_ERROR, [&] { status = target->process(); });
    EXPECT_EQ(status, ZUN_NN_SUCCESS) << log;
    std::vector<ixo_tensor*> outputs;
    ASSERT_EQ(target->get_ixo_tensors(outputs, IXO_TENSOR_KIND_OUTPUT), ZUN_NN_SUCCESS);
    // Three slots are listed even though output c is absent, so index 0 is the slot of y.
    ASSERT_EQ(outputs.size(), 3u);
    ASSERT_NE(outputs[0], nullptr);
    EXPECT_NE(outputs[0], earlier);
    // The INT8 type shows that the listed record was filled in from the output tensor, and is not
    // merely a different pointer.
    EXPECT_EQ(outputs[0]->desc->data_type, static_cast<uint32_t>(IXO_DT_INT8));
}

}  // namespace
