// Recurrent-layer checks with the version-4 limits: row alignment 16,
// at least 16 elements (hidden x batch), k_min and k_factor 128 / 16 = 8,
// k_max 49152 x 8 / 32 = 12288, at most 384 batches, an input TCM of 49152
// bytes; both matrix products through gemm_offloadable.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/zun_test_param_names.h"
#include "ir/nodes/properties/zun_nn_rnn_properties.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/offload/vorn_offload_v4.h"
#include "tests/lowering/offload/vorn_offload_test_util.h"

namespace {

using namespace zun_test;

// An LSTM or GRU: data [seq, batch, input] on input 0, weights [dirs,
// gates x hidden, input] and [dirs, gates x hidden, hidden] on inputs 1 and
// 2, the full output [seq, dirs, batch, hidden] on output 0, identity
// annotations; the record's hidden size.
struct rnn_desc {
    // As they stand, these defaults are accepted for both layer types (the single_step rows), so a
    // row that edits one or two of them is refused for that edit. A changed default moves the
    // numbers worked out in the tables and in the size tests below.
    zun_nn_op_type op = LSTM;
    int seq = 1;
    int batch = 1;
    int input = 64;
    int hidden = 32;
    int dirs = 1;
    zun_nn_data_type weight_type = ZUN_NN_INT8;
    zun_nn_data_type output_type = ZUN_NN_INT8;
    bool last_hidden = false;  // output port 1
    bool last_cell = false;    // output port 2 (LSTM)
    bool recurrent_weight = true;
    int per_channel_weight = 0;  // input 1 or 2 quantized per channel (three scales); 0 for none
};

// Builds the node from the description alone and keeps shapes, annotations and the recorded hidden
// size in step. Optional tensors are attached only when asked for, because the checks react to
// their presence.
node_ptr make_rnn_node(const rnn_desc& s) {
    node_ptr node = make_default_op_node(s.op);
    const bool lstm = s.op == LSTM || s.op == LSTM_IXO;
    // With 32 hidden units this gives 128 rows for an LSTM and 96 for a GRU.
    const int gates = (lstm ? 4 : 3) * s.hidden;
    node->name() = lstm ? "lstm" : "gru";
    attach(*node, ZUN_NN_PORT_INPUT, 0, make_empty_tensor(ZUN_NN_INT8, {s.seq, s.batch, s.input}));
    attach(*node, ZUN_NN_PORT_INPUT, 1, make_empty_tensor(s.weight_type, {s.dirs, gates, s.input}));
    // Without this tensor input 2 stays empty, and the LSTM check is expected to return an error
    // status rather than a plain refusal.
    if (s.recurrent_weight) {
        attach(*node, ZUN_NN_PORT_INPUT, 2, make_empty_tensor(s.weight_type, {s.dirs, gates, s.hidden}));
    }
    attach(*node, ZUN_NN_PORT_OUTPUT, 0, make_empty_tensor(s.output_type, {s.seq, s.dirs, s.batch, s.hidden}));
    if (s.last_hidden) {
        attach(*node, ZUN_NN_PORT_OUTPUT, 1, make_empty_tensor(s.output_type, {s.dirs, s.batch, s.hidden}));
    }
    if (s.last_cell) {
        attach(*node, ZUN_NN_PORT_OUTPUT, 2, make_empty_tensor(s.output_type, {s.dirs, s.batch, s.hidden}));
    }
    // A value of 0 selects no tensor, so the weight pointer is null and the weights keep the
    // quantization they were made with.
    if (zun_nn_tensor* weight = s.per_channel_weight > 0 ? node->get_tensor(ZUN_NN_PORT_INPUT, s.per_channel_weight)
                                                          : nullptr) {
        zun_nn_quant& quant = weight->quantization();
        // This assignment replaces the whole record, so the per-channel flag, the axis and the
        // scales have to be set after it.
        quant = zun_nn_quant(ZUN_NN_QUANT_TF8, 0.5f, 0, true, true);
        quant.per_channel = true;
        // Axis 1 is the gates x hidden dimension of both weight shapes.
        quant.axis = 1;
        for (float scale : {0.5f, 0.125f, 0.03125f}) {
            quant.channel_encodings.push_back(zun_nn_quant(ZUN_NN_QUANT_TF8, scale, 0, true, true).encoding);
        }
    }
    // Inputs and outputs share one numbering for annotations: the inputs set here use 0 to 2, and
    // the outputs start at 8 for an LSTM and at 6 for a GRU.
    const int output_port = lstm ? 8 : 6;
    for (int port : {0, 1, 2}) {
        node->set_shape_annotation(port, annotation({0, 1, 2}));
    }
    // The full output has four dimensions, while the last hidden state after it has three. Both
    // are annotated even when the second is not attached.
    node->set_shape_annotation(output_port, annotation({0, 1, 2, 3}));
    node->set_shape_annotation(output_port + 1, annotation({0, 1, 2}));
    // The cast result is used without a null test, so the node must already carry recurrent
    // properties. The value has to match the hidden size used in the shapes above.
    dynamic_cast<zun_nn_rnn_properties*>(node->properties())->hidden_size() = s.hidden;
    return node;
}

// One table row: an edit applied to the default description, and the status, flag and log lines
// expected from the check.
struct rnn_case {
    const char* name;
    std::function<void(rnn_desc&)> edit;
    int status;
    bool offloadable;
    // An empty list is itself an expectation: no line containing "node name =" may be logged. Rows
    // refused by the GEMM sizes rely on this.
    std::vector<std::string> lines;  // lines naming the node or an operand width, in order
};

// GoogleTest finds this overload through the argument's type and prints the row name in failure
// messages instead of the raw bytes of the struct.
void PrintTo(const rnn_case& c, std::ostream* os) { *os << c.name; }

const rnn_case kLstm[] = {
    {"single_step", [](rnn_desc&) {}, ZUN_NN_SUCCESS, true, {}},
    // One step skips the alignment rule; K = 24 then fails the GEMM sizes.
    {"single_step_skips_the_alignment_rule", [](rnn_desc& s) { s.input = 24; }, ZUN_NN_SUCCESS, false, {}},
    {"bidirectional",
     [](rnn_desc& s) { s.dirs = 2; },
     ZUN_NN_SUCCESS,
     false,
     {"INFO: lstm offload: node name = lstm cannot offload due to number direction = 2. number direction only "
      "supports 1. "}},
    {"last_hidden_state",
     [](rnn_desc& s) { s.last_hidden = true; },
     ZUN_NN_SUCCESS,
     false,
     {"INFO: lstm offload: node name = lstm cannot offload due to multi outputs. output_h/output_c are not "
      "supported now. "}},
    {"last_cell_state",
     [](rnn_desc& s) { s.last_cell = true; },
     ZUN_NN_SUCCESS,
     false,
     {"INFO: lstm offload: node name = lstm cannot offload due to multi outputs. output_h/output_c are not "
      "supported now. "}},
    {"too_few_elements",
     [](rnn_desc& s) { s.hidden = 8; },
     ZUN_NN_SUCCESS,
     false,
     {"INFO: lstm offload: node name = lstm cannot offload due to num element is less than minimum number 16. "}},
    {"hidden_below_k_min",
     [](rnn_desc& s) {
         // 4 x 4 = 16 elements just meet the element minimum, so the refusal comes from the hidden
         // size of 4 being below 8.
         s.hidden = 4;
         s.batch = 4;
     },
     ZUN_NN_SUCCESS,
     false,
     {"INFO: lstm offload: node name = lstm cannot offload due to num_node is less than minimum number 8. "}},
    {"two_batches_hidden_not_a_factor_multiple",
     [](rnn_desc& s) {
         // 12 is above the minimum of 8 and 12 x 2 = 24 elements are enough, but 12 leaves a
         // remainder of 4 when divided by 8. The second batch is what brings the factor rule into
         // play.
         s.hidden = 12;
         s.batch = 2;
     },
     ZUN_NN_SUCCESS,
     false,
     {"INFO: lstm offload: node name = lstm cannot offload since when batch number > 1, num_node is 12, exceed "
      "maximum 12288 or not be multiple of 8. "}},
    // With one batch the hidden size is free of the factor; the recurrent
    // product's K of 20 then fails the GEMM sizes.
    {"one_batch_hidden_not_a_factor_multiple", [](rnn_desc& s) { s.hidden = 20; }, ZUN_NN_SUCCESS, false, {}},
    {"two_steps_unaligned_input",
     [](rnn_desc& s) {
         // The second step turns the alignment rule on: 24 = 16 + 8 is refused here, while the
         // single-step row with the same input size gets past this rule.
         s.seq = 2;
         s.input = 24;
     },
     ZUN_NN_SUCCESS,
     false,
     {"INFO: lstm offload: node name = lstm cannot offload due to multi-sequence with input size = 24, hidden size = "
      "32 is not multiple of 16. "}},
    {"two_steps_too_many_batches",
     [](rnn_desc& s) {
         s.seq = 2;
         // One above the limit. The input would take 385 x 64 x 4 = 98560 bytes, beyond the TCM as
         // well, yet only the batch line is expected: the count is tested first and settles the
         // answer.
         s.batch = 385;
     },
     ZUN_NN_SUCCESS,
     false,
     {"INFO: node name = lstm requires split due to number of batches 385 larger than max 384",
      "INFO: lstm offload: node name = lstm cannot offload due to multi-sequence and it requires split"}},
    // 256 x 64 x 4 = 65536 input bytes.
    {"two_steps_inputs_beyond_the_tcm",
     [](rnn_desc& s) {
         s.seq = 2;
         // 256 batches stay under the limit of 384, which leaves the TCM size as the reason for
         // the split.
         s.batch = 256;
     },
     ZUN_NN_SUCCESS,
     false,
     {"INFO: node name = lstm requires split due to inputs do not fit in input TCM",
      "INFO: lstm offload: node name = lstm cannot offload due to multi-sequence and it requires split"}},
    {"two_steps_fit", [](rnn_desc& s) { s.seq = 2; }, ZUN_NN_SUCCESS, true, {}},
    // Both products run: two lines, one per product.
    {"thirty_two_bit_weights",
     [](rnn_desc& s) { s.weight_type = ZUN_NN_INT32; },
     ZUN_NN_SUCCESS,
     false,
     {"INFO: rnn offload: node type = 51, node name = lstm cannot offload due to input/weight is 32bit. only "
      "support 8/16bit. ",
      "INFO: rnn offload: node type = 51, node name = lstm cannot offload due to output/recurrent weight is 32bit. "
      "only support 8/16bit. "}},
    {"thirty_two_bit_output",
     [](rnn_desc& s) { s.output_type = ZUN_NN_INT32; },
     ZUN_NN_SUCCESS,
     false,
     {"INFO: rnn offload: node type = 51, node name = lstm cannot offload due to output/recurrent weight is 32bit. "
      "only support 8/16bit. "}},
    {"missing_recurrent_weight", [](rnn_desc& s) { s.recurrent_weight = false; }, ZUN_NN_ERR_INVALID, false, {}},
    // The layer's multipliers take one scale per weight.
    {"per_channel_recurrent_weight",
     [](rnn_desc& s) { s.per_channel_weight = 2; },
     ZUN_NN_SUCCESS,
     false,
     {"INFO: rnn offload: node name = lstm cannot offload due to per-channel weights. "}},
    {"per_channel_input_weight",
     [](rnn_desc& s) { s.per_channel_weight = 1; },
     ZUN_NN_SUCCESS,
     false,
     {"INFO: rnn offload: node name = lstm cannot offload due to per-channel weights. "}},
};

const rnn_case kGru[] = {
    {"single_step", [](rnn_desc&) {}, ZUN_NN_SUCCESS, true, {}},
    // A GRU has no direction rule.
    {"bidirectional", [](rnn_desc& s) { s.dirs = 2; }, ZUN_NN_SUCCESS, true, {}},
    {"last_hidden_state",
     [](rnn_desc& s) { s.last_hidden = true; },
     ZUN_NN_SUCCESS,
     false,
     {"INFO: gru offload: node name = gru cannot offload due to multi outputs. output_h is not supported now. "}},
    {"small_hidden_size",
     [](rnn_desc& s) { s.hidden = 8; },
     ZUN_NN_SUCCESS,
     false,
     {"INFO: gru offload: node name = gru cannot offload since minimum node_num is 16. "}},
    {"two_steps_unaligned_hidden",
     [](rnn_desc& s) {
         s.seq = 2;
         // 24 passes the GRU minimum of 16 but is not a multiple of it. The input size of 64 is
         // aligned, so the hidden size alone causes the refusal.
         s.hidden = 24;
     },
     ZUN_NN_SUCCESS,
     false,
     {"INFO: gru offload: node name = gru cannot offload due to multi-sequence with input size = 64, hidden size = "
      "24 is not multiple of 16. "}},
    {"two_steps_too_many_batches",
     [](rnn_desc& s) {
         s.seq = 2;
         s.batch = 400;
     },
     ZUN_NN_SUCCESS,
     false,
     {"INFO: node name = gru requires split due to number of batches 400 larger than max 384",
      "INFO: gru offload: node name = gru cannot offload due to multi-sequence and it requires split"}},
    {"per_channel_recurrent_weight",
     [](rnn_desc& s) { s.per_channel_weight = 2; },
     ZUN_NN_SUCCESS,
     false,
     {"INFO: rnn offload: node name = gru cannot offload due to per-channel weights. "}},
};

// Runs one row: the edit changes a default description, the node is built from the result, and the
// check for the given type is compared on status, flag and log. The comparisons do not stop at the
// first mismatch, so one run reports them all.
void check_rnn(const rnn_case& c, zun_nn_op_type op) {
    rnn_desc desc;
    desc.op = op;
    c.edit(desc);
    node_ptr node = make_rnn_node(desc);
    offload_v4 checker;
    const offload_answer a = answer_of([&](offload_answer& r) {
        // Starting from the opposite of the expected answer makes a check that leaves the flag
        // untouched fail. The missing-weight row therefore also requires the flag to be cleared
        // when an error is returned.
        r.offloadable = !c.offloadable;
        return op == LSTM ? checker.check_lstm(*node, r.offloadable) : checker.check_gru(*node, r.offloadable);
    });
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.offloadable, c.offloadable);
    // Only lines containing "node name =" are compared, in order and in full, trailing blanks
    // included. Other output, such as a refusal by the GEMM sizes, is left out.
    EXPECT_EQ(lines_with_any(a.log, {"node name ="}), c.lines);
}

// The two fixtures share a parameter type but stay separate, so that each table runs only against
// the check for its own layer type.
class VornOffloadLstm : public ::testing::TestWithParam<rnn_case> {};
TEST_P(VornOffloadLstm, Decision) { check_rnn(GetParam(), LSTM); }
INSTANTIATE_TEST_SUITE_P(VornOffload, VornOffloadLstm, ::testing::ValuesIn(kLstm), zun_test_row_name());

class VornOffloadGru : public ::testing::TestWithParam<rnn_case> {};
TEST_P(VornOffloadGru, Decision) { check_rnn(GetParam(), GRU); }
INSTANTIATE_TEST_SUITE_P(VornOffload, VornOffloadGru, ::testing::ValuesIn(kGru), zun_test_row_name());

TEST(VornOffloadRnn, GemmInputSizesOfTheFullOutput) {
    rnn_desc desc;
    desc.seq = 2;
    desc.batch = 4;
    node_ptr node = make_rnn_node(desc);
    offload_v4 checker;
    int input_bytes = 0;
    int recurrent_bytes = 0;
    EXPECT_EQ(checker.compute_rnn_gemm_input_sizes(*node, input_bytes, recurrent_bytes), ZUN_NN_SUCCESS);
    // Batch x input x 4 = 1024 bytes. The two steps do not enter the product, so the size is that
    // of a single step.
    EXPECT_EQ(input_bytes, 4 * 64 * 4);
    EXPECT_EQ(recurrent_bytes, 4 * 3 * 32 * 4);  // batch x 3 x hidden x 4
}

TEST(VornOffloadRnn, GemmInputSizesOfTheLastHiddenState) {
    rnn_desc desc;
    desc.op = GRU;
    desc.batch = 4;
    desc.last_hidden = true;
    node_ptr node = make_rnn_node(desc);
    // With output 0 gone, the size has to be taken from the last hidden state on output 1. The
    // recurrent factor is then 2 instead of 3, giving 1024 bytes.
    node->get_port(ZUN_NN_PORT_OUTPUT, 0)->set_tensor(nullptr);
    offload_v4 checker;
    int input_bytes = 0;
    int recurrent_bytes = 0;
    EXPECT_EQ(checker.compute_rnn_gemm_input_sizes(*node, input_bytes, recurrent_bytes), ZUN_NN_SUCCESS);
    EXPECT_EQ(recurrent_bytes, 4 * 2 * 32 * 4);  // batch x 2 x hidden x 4

    // With neither output left there is no shape to size the recurrent product from, and the call
    // reports an error.
    node->get_port(ZUN_NN_PORT_OUTPUT, 1)->set_tensor(nullptr);
    EXPECT_EQ(checker.compute_rnn_gemm_input_sizes(*node, input_bytes, recurrent_bytes), ZUN_NN_ERR_INVALID);
    bool split = false;
    const std::string log = log_at(zun_nn_logging::LEVEL_INFO, [&] {
        EXPECT_EQ(checker.rnn_require_split(*node, split), ZUN_NN_ERR_INVALID);
    });
    // When the sizes cannot be computed, the flag is still set and the log gives the TCM as the
    // reason, although the 1024 input bytes would fit in 49152. A caller that looks only at the
    // flag thus gets the cautious answer.
    EXPECT_TRUE(split);
    EXPECT_EQ(log, "INFO: node name = gru requires split due to inputs do not fit in input TCM\n\n");
}

TEST(VornOffloadRnn, SizesSaturateInsteadOfOverflowing) {
    rnn_desc desc;
    // 2^20 x 2^20 x 4 = 2^42 bytes do not fit in an int. Cut down to 32 bits the product would be
    // 0 and would seem to fit the TCM.
    desc.batch = 1 << 20;
    desc.input = 1 << 20;
    node_ptr node = make_rnn_node(desc);
    offload_v4 checker;
    int input_bytes = 0;
    int recurrent_bytes = 0;
    // Saturation counts as success, so a caller learns of it only through the very large size. The
    // recurrent size, 2^20 x 3 x 32 x 4 = 402653184, still fits in an int.
    EXPECT_EQ(checker.compute_rnn_gemm_input_sizes(*node, input_bytes, recurrent_bytes), ZUN_NN_SUCCESS);
    EXPECT_EQ(input_bytes, 2147483647);
}

}  // namespace
