/*
 * Checks that a pass refuses convolution-like nodes whose weight carries one encoding per channel,
 * and accepts the same nodes with a single encoding. weighted_graph builds a one-node graph around
 * a constant weight, and weight_record decides which kind of encoding that weight gets. The shared
 * base holds the transform and its change flag, used both by the suite parameterized over ops and
 * by the plain fixture. The plain tests cover a missing weight, a missing required bias and the
 * reported texts.
 */
#include "transforms/accelerator/canonicalize/zun_nn_graph_per_channel_weights.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_graph_kit.h"
#include "tests/compiler/zun_test_compiler_fakes.h"
#include "tests/transforms/accelerator/zun_test_accel_kit.h"

namespace {

zun_nn_quant weight_record(bool per_channel) {
    zun_nn_quant quant = zun_test_accel::scaled(ZUN_NN_QUANT_TF8, 0.5f, 0);
    if (per_channel) {
        quant.per_channel = true;
        quant.axis = 0;
        // One encoding per slice along axis 0: the weight is {2, 4, 1, 1}, so two entries, steps
        // 0.5 and 0.25. Changing that first dimension means changing this list too.
        quant.channel_encodings = {quant.encoding, zun_test_accel::scaled(ZUN_NN_QUANT_TF8, 0.25f, 0).encoding};
    }
    return quant;
}

// in -> node(op) -> out, w {2, 4, 1, 1} -> node:1; no bias.
zun_test_graph weighted_graph(zun_nn_op_type op, bool per_channel) {
    return zun_test_kit_build({{"in", 0, INPUT_NODE, NOP, {{1, 4, 4, 4}, ZUN_NN_INT8}},
                               {"w", 1, CONSTANT_NODE, NOP, {{2, 4, 1, 1}, ZUN_NN_INT8, weight_record(per_channel)}},
                               {"node", 2, OP_NODE, op, {{1, 2, 4, 4}, ZUN_NN_INT8}},
                               {"out", 3, OUTPUT_NODE}},
                              {{"in", "node", "out"}}, {{"w", 0, "node", 1}});
}

class PerChannelBase {
protected:
    int run(zun_test_graph& g) { return zun_test_accel::run(transform_, g, changed_); }
    zun_nn_graph_per_channel_weights transform_{*zun_nn_factory::get()};
    bool changed_ = false;
};

struct op_row {
    std::string name;
    zun_nn_op_type op;
    // Op text expected between the parentheses of the refusal line, while `name` only labels the
    // test case.
    std::string name_in_log;
};
// Found by GoogleTest through argument-dependent lookup, so a failing case prints its name instead
// of raw bytes.
void PrintTo(const op_row& row, std::ostream* os) { *os << row.name; }

class PerChannelOpTest : public PerChannelBase, public ::testing::TestWithParam<op_row> {};

// Per-channel weights are refused (2, `changed` cleared, graph as it was)
// with one line naming the node, its op and the weight; per-tensor ones
// pass.
TEST_P(PerChannelOpTest, PerChannelWeightsAreRefused) {
    // The outcome must be the same under both settings; one transform object serves both rounds.
    for (bool force : {false, true}) {
        SCOPED_TRACE(force ? "8-bit forced" : "not forced");
        transform_.force_8bit(force);
        zun_test_graph refused = weighted_graph(GetParam().op, true);
        ASSERT_TRUE(refused);
        const std::string before = zun_test_snapshot(*refused.graph);
        // Starts as true so that the later check for false proves the run cleared it.
        changed_ = true;
        zun_test_log_capture capture(zun_nn_logging::LEVEL_ERROR);
        EXPECT_EQ(zun_test_run_transform(transform_, *refused.graph, changed_), ZUN_NN_ERR_UNSUPPORTED);
        const std::vector<std::string> lines = zun_test_lines_with(capture.take(), " refused: ");
        // Fatal on mismatch, because lines[0] is read next.
        ASSERT_EQ(lines.size(), 1u);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test and any text after "per channel" is accepted.
        EXPECT_EQ(lines[0].rfind("ERROR: node node (" + GetParam().name_in_log + ") refused: weight w:0 has one "
                                                                               "encoding per channel",
                                 0),
                  0u)
            << lines[0];
        EXPECT_FALSE(changed_);
        EXPECT_TRUE(zun_test_unchanged(*refused.graph, before));

        // Differs from the refused graph only in the weight's encoding, which pins the refusal on
        // that.
        zun_test_graph passed = weighted_graph(GetParam().op, false);
        ASSERT_TRUE(passed);
        EXPECT_EQ(run(passed), ZUN_NN_SUCCESS);
    }
}

INSTANTIATE_TEST_SUITE_P(Ops, PerChannelOpTest,
                         ::testing::Values(op_row{"conv2d", CONV2D, "CONV2D"},
                                           op_row{"depthwise", DEPTHWISE_CONV2D, "DEPTHWISE_CONV2D"},
                                           op_row{"deconv", DECONV, "DECONV"},
                                           op_row{"fully_connected", FULLY_CONNECTED, "FULLY_CONNECTED"}),
                         [](const ::testing::TestParamInfo<op_row>& info) { return info.param.name; });

class PerChannelTest : public PerChannelBase, public ::testing::Test {};

TEST_F(PerChannelTest, MissingWeightGivesFive) {
    zun_test_graph g = weighted_graph(DEPTHWISE_CONV2D, false);
    ASSERT_TRUE(g);
    // Must succeed, or the run below would still see a weight on input 1.
    ASSERT_EQ(g.graph->remove_edge(*g["w"], 0, *g["node"], 1), ZUN_NN_SUCCESS);
    EXPECT_EQ(run(g), ZUN_NN_ERR_INVALID);
}

// A bias may be absent only where the port says it is optional.
TEST_F(PerChannelTest, MissingRequiredBiasGivesFive) {
    zun_test_graph g = weighted_graph(CONV2D, false);
    ASSERT_TRUE(g);
    // Input 2 is the bias, which weighted_graph never connects; clearing the flag on this node's
    // port turns that accepted absence into an error.
    g["node"]->get_port(ZUN_NN_PORT_INPUT, 2)->optional() = false;
    EXPECT_EQ(run(g), ZUN_NN_ERR_INVALID);
}

TEST_F(PerChannelTest, NameAndInfo) {
    EXPECT_EQ(transform_.name(), "per_channel_to_per_tensor");
    EXPECT_EQ(transform_.info(), "Converting per-channel quantization to per-tensor");
}

}  // namespace
