/*
 * Checks that the padding of a convolution or pool is moved into a PAD node in front of it, and
 * that it stays put where the split is not wanted. A table of rows varies version, model type and
 * padding over one convolution graph; each row gives either the expected PAD or an empty shape
 * meaning that the graph must not change. A second test covers average pools, where moving the
 * padding could alter the numbers. Each transform needs its compiler set before it runs, because
 * version and model type are read from there, and the last test leaves it out.
 */
#include "transforms/accelerator/padding/zun_nn_graph_transform_ixo_split_pad.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "common/zun_test_param_names.h"
#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/nodes/properties/zun_nn_common_interface.h"
#include "ir/nodes/properties/zun_nn_padding_interface.h"
#include "ir/nodes/properties/zun_nn_pool_properties.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_padding.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tests/common/zun_test_graph_kit.h"
#include "tests/common/zun_test_options_compiler.h"
#include "tests/transforms/accelerator/zun_test_accel_kit.h"

namespace {

using transform_t = zun_nn_graph_transform_ixo_split_pad;
using pairs_t = std::vector<std::pair<int32_t, int32_t>>;
namespace accel = zun_test_accel;

// in {1, 8, 16, 16} feeds conv "c" (3x3 weight w, stride 2, output
// {1, 8, 8, 8}) and a RELU "side"; c -> out. The input is TF8 with scale 0.5
// and offset `offset`.
struct pad_desc {
    // The defaults describe a split that works at version 1: one cell on each side turns 16 into
    // 18, and a 3x3 window with stride 2 then gives (18 - 3) / 2 + 1 = 8, the output size of "c".
    zun_nn_padding_type type = ZUN_NN_PADDING_CUSTOM;
    pairs_t pairs = {{1, 1}, {1, 1}};
    // A real number, not an encoded one. The input's scale and offset turn it into the stored
    // value, so 1.0 at scale 0.5 and offset 0 is 2.
    float fill = 0.0f;
    int offset = 0;
};

// Builds the graph and then fills in the window and padding records of "c". On failure it returns
// a graph that tests false, so callers must check the result before use.
zun_test_graph conv_graph(const pad_desc& s) {
    const zun_nn_quant input_quant(ZUN_NN_QUANT_TF8, 0.5f, s.offset, true, false);
    // "in" feeds two nodes on purpose: "side" shows whether the split disturbs another reader of
    // the same tensor.
    zun_test_graph g = zun_test_kit_build({{"in", 0, INPUT_NODE, NOP, {{1, 8, 16, 16}, ZUN_NN_INT8, input_quant}},
                                           {"w", 1, CONSTANT_NODE, NOP, {{8, 8, 3, 3}, ZUN_NN_INT8}},
                                           {"c", 2, OP_NODE, CONV2D, {{1, 8, 8, 8}, ZUN_NN_INT8}},
                                           {"side", 3, OP_NODE, RELU, {{1, 8, 16, 16}, ZUN_NN_INT8}},
                                           {"out", 4, OUTPUT_NODE}},
                                          {{"in", "c", "out"}, {"in", "side"}}, {{"w", 0, "c", 1}});
    if (!g) {
        return g;
    }
    auto* window = zun_test_record<zun_nn_common_interface>(g, "c");
    auto* padding = zun_test_record<zun_nn_padding_interface>(g, "c");
    if (window == nullptr || padding == nullptr) {
        return zun_test_graph();
    }
    window->stride() = {2, 2};
    window->dilation() = {1, 1};
    padding->padding().type = s.type;
    padding->padding().pads = s.pairs;
    padding->padding().value = s.fill;
    for (int port = 0; port < 4; ++port) {
        g["c"]->set_shape_annotation(port, zun_test::annotation({0, 1, 2, 3}));
    }
    return g;
}

// padded does double duty: it is the expected shape and, when empty, the sign that nothing may
// change. Rows with an error status leave it empty as well, so a failed run must not leave a
// half-edited graph.
struct split_row {
    const char* name;
    uint32_t version;
    uint32_t model_type;
    pad_desc pad;
    int status;
    // PAD output shape and pairs; empty: the graph stays as it was.
    zun_nn_tensor_shape padded;
    pairs_t pad_pairs;
};
// Lets the test framework print a failing row by its name instead of as raw bytes.
void PrintTo(const split_row& row, std::ostream* os) { *os << row.name; }

class SplitPad : public ::testing::TestWithParam<split_row> {};

TEST_P(SplitPad, MovesPaddingIntoPad) {
    const split_row& row = GetParam();
    zun_test_graph g = conv_graph(row.pad);
    ASSERT_TRUE(g);
    zun_test_options_compiler compiler;
    // Must be done before the run, since the transform takes both options from this compiler.
    accel::set_options(compiler, {{IXO_CONFIG_VORN_VERSION, row.version}, {IXO_TARGET_MODEL_TYPE, row.model_type}});
    transform_t transform(*zun_nn_factory::get());
    transform.set_compiler_internal(&compiler);
    const std::string before = zun_test_snapshot(*g.graph);
    bool changed = false;
    EXPECT_EQ(accel::run(transform, g, changed), row.status);
    // Covers skipped and failing rows alike; what follows needs a PAD to exist.
    if (row.padded.empty()) {
        EXPECT_FALSE(changed);
        EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
        return;
    }
    EXPECT_TRUE(changed);
    // The new node takes the name of the node it was split from, with "_padding" added.
    zun_nn_node* pad = g.graph->get_node_by_name("c_padding");
    ASSERT_NE(pad, nullptr);
    EXPECT_EQ(pad->op_type(), PAD);
    EXPECT_TRUE(pad->compiler_generated());
    // The direct edge from "in" to "c" is gone and two edges through the PAD replace it, while
    // "side" still reads "in" itself. The lists are compared in order.
    EXPECT_EQ(zun_test_edges(*g.graph),
              (std::vector<std::string>{"in:0->side:0", "in:0->c_padding:0", "w:0->c:1", "c:0->out:0",
                                        "c_padding:0->c:0"}));
    zun_nn_tensor* padded = pad->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    ASSERT_NE(padded, nullptr);
    EXPECT_EQ(padded->shape(), row.padded);
    // The padded tensor keeps the name of the tensor it was made from, so the name alone does not
    // tell the two apart.
    EXPECT_EQ(padded->name(), "in:0");
    // "side" must still see 16 by 16. Writing the padded shape into the tensor it shares with "c"
    // would break it.
    EXPECT_EQ(g["side"]->get_tensor(ZUN_NN_PORT_INPUT, 0)->shape(), (zun_nn_tensor_shape{1, 8, 16, 16}));
    // The type moves along with the pairs and the fill, so a SAME_UPPER padding is still marked so
    // on the PAD, while "c" itself ends up as CUSTOM.
    const zun_nn_padding& moved = dynamic_cast<zun_nn_padding_interface*>(pad->properties())->padding();
    EXPECT_EQ(moved.type, row.pad.type);
    EXPECT_EQ(moved.pads, row.pad_pairs);
    EXPECT_EQ(moved.value, row.pad.fill);
    // Made explicit again from no padding: zero pairs.
    const zun_nn_padding& kept = zun_test_record<zun_nn_padding_interface>(g, "c")->padding();
    // If "c" kept its pairs, the input would be padded twice, once by the PAD and once by the
    // convolution.
    EXPECT_EQ(kept.type, ZUN_NN_PADDING_CUSTOM);
    EXPECT_EQ(kept.pads, (pairs_t{{0, 0}, {0, 0}}));
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// Pairs for all four dimensions, the first two being zero. A row may also give this form as input,
// and it must come out the same and not be extended again.
const pairs_t kFull = {{0, 0}, {0, 0}, {1, 1}, {1, 1}};

// Versions 1 and 2 split even with a fill of zero, version 3 only when the encoded fill is not
// zero, and version 4 not at all. The encoded fill is fill / scale - offset: 0.0 / 0.5 + 3 = 3
// calls for a PAD, while 0.0 / 0.5 - 0 = 0 does not. A fill of 1000.0 becomes 2000, beyond eight
// bits, and ends in an error instead of a PAD with a wrong fill. In "same_upper" the total is (8 -
// 1) * 2 + 3 - 16 = 1, which gives 17.
INSTANTIATE_TEST_SUITE_P(
    Rows, SplitPad,
    ::testing::Values(
        split_row{"version1", 1, 1, {}, ZUN_NN_SUCCESS, {1, 8, 18, 18}, kFull},
        split_row{"version2_full_pair_list", 2, 1, {ZUN_NN_PADDING_CUSTOM, kFull}, ZUN_NN_SUCCESS, {1, 8, 18, 18},
                  kFull},
        // SAME_UPPER, 3x3 stride 2 over 16: total 1, all after (as rectified).
        split_row{"same_upper", 1, 1, {ZUN_NN_PADDING_SAME_UPPER, {{0, 1}, {0, 1}}}, ZUN_NN_SUCCESS,
                  {1, 8, 17, 17}, {{0, 0}, {0, 0}, {0, 1}, {0, 1}}},
        // Fill 1.0 / scale 0.5 = 2: the PAD must fill.
        split_row{"version3_fill_not_zero", 3, 1, {ZUN_NN_PADDING_CUSTOM, {{1, 1}, {1, 1}}, 1.0f}, ZUN_NN_SUCCESS,
                  {1, 8, 18, 18}, kFull},
        split_row{"version3_fill_zero", 3, 1, {}, ZUN_NN_SUCCESS, {}, {}},
        // Fill 0 in an encoding with offset -3 is 3, not 0.
        split_row{"version3_fill_zero_offset", 3, 1, {ZUN_NN_PADDING_CUSTOM, {{1, 1}, {1, 1}}, 0.0f, -3},
                  ZUN_NN_SUCCESS, {1, 8, 18, 18}, kFull},
        split_row{"version3_fill_clamped", 3, 1, {ZUN_NN_PADDING_CUSTOM, {{1, 1}, {1, 1}}, 1000.0f},
                  ZUN_NN_ERR_CLAMPED, {}, {}},
        split_row{"version4", 4, 1, {}, ZUN_NN_SUCCESS, {}, {}},
        split_row{"model_type0", 1, 0, {}, ZUN_NN_SUCCESS, {}, {}},
        split_row{"no_effect", 1, 1, {ZUN_NN_PADDING_CUSTOM, {{0, 0}, {0, 0}}}, ZUN_NN_SUCCESS, {}, {}},
        split_row{"valid", 1, 1, {ZUN_NN_PADDING_VALID, {}}, ZUN_NN_SUCCESS, {}, {}},
        // Three pairs for four dimensions would be read past their end.
        split_row{"three_pairs_refused", 1, 1, {ZUN_NN_PADDING_CUSTOM, {{1, 1}, {1, 1}, {1, 1}}}, ZUN_NN_ERR_INVALID,
                  {}, {}}),
    zun_test_row_name());

// in {1, 1, 2, 2} holding 4.0 -> 3x3 average pool, stride 1, padding 1 on
// each side -> out. The accelerator leaves the padded cells out of the
// count unless include_padding is set: every output is 4 x 4.0 / 4 = 4.0.
// Behind a PAD of zeros, the pool without padding would count nine cells:
// 16 / 9 = 1.78. With include_padding set the pool already counts them and
// the split keeps the numbers.
TEST(SplitPadPass, AnAveragePoolThatLeavesPaddingOutOfItsCountKeepsItsPadding) {
    // Both settings run on a fresh graph, so the result of one cannot leak into the other.
    for (bool include_padding : {false, true}) {
        SCOPED_TRACE(include_padding ? "include_padding" : "padding left out");
        zun_test_graph g = zun_test_kit_build({{"in", 0, INPUT_NODE, NOP, {{1, 1, 2, 2}}},
                                               {"p", 1, OP_NODE, AVGPOOL, {{1, 1, 2, 2}}},
                                               {"out", 2, OUTPUT_NODE}},
                                              {{"in", "p", "out"}});
        ASSERT_TRUE(g);
        auto* record = zun_test_record<zun_nn_pool_properties>(g, "p");
        ASSERT_NE(record, nullptr);
        record->kernel() = {3, 3};
        record->stride() = {1, 1};
        record->dilation() = {1, 1};
        record->padding().type = ZUN_NN_PADDING_CUSTOM;
        record->padding().pads = {{1, 1}, {1, 1}};
        record->include_padding() = include_padding;
        for (int port = 0; port < 2; ++port) {
            g["p"]->set_shape_annotation(port, zun_test::annotation({0, 1, 2, 3}));
        }
        zun_test_options_compiler compiler;
        // Version 1 splits convolution padding without looking at the fill, so a pool left alone
        // here is held back by its count and not by the version.
        accel::set_options(compiler, {{IXO_CONFIG_VORN_VERSION, 1}, {IXO_TARGET_MODEL_TYPE, 1}});
        transform_t transform(*zun_nn_factory::get());
        transform.set_compiler_internal(&compiler);
        bool changed = false;
        EXPECT_EQ(accel::run(transform, g, changed), ZUN_NN_SUCCESS);
        // The flag and the presence of the PAD must agree, and both follow include_padding.
        EXPECT_EQ(changed, include_padding);
        EXPECT_EQ(g.graph->get_node_by_name("p_padding") != nullptr, include_padding);
    }
}

// The default padding would be split at version 1, so the unchanged graph shows that the missing
// compiler is noticed before an edit is made.
TEST(SplitPadPass, NeedsTheCompilerForItsOptions) {
    zun_test_graph g = conv_graph({});
    ASSERT_TRUE(g);
    transform_t transform(*zun_nn_factory::get());
    EXPECT_EQ(transform.name(), "pad_split");
    EXPECT_EQ(transform.info(), "split conv/pool padding into a standalone pad");
    const std::string before = zun_test_snapshot(*g.graph);
    bool changed = false;
    EXPECT_EQ(accel::run(transform, g, changed), ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

}  // namespace
