// LEAKYRELU to PRELU: the PRELU takes the LEAKYRELU's name, id, mark and
// output tensor; its slope is a one-element constant "<name>_slope".

#include "transforms/generic/substitution/zun_nn_graph_transform_leakyrelu_to_prelu.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ir/nodes/properties/zun_nn_conv_properties.h"
#include "ir/nodes/properties/zun_nn_leakyrelu_properties.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_quant.h"
#include "tests/compiler/zun_test_compiler_fakes.h"
#include "tests/transforms/generic/zun_test_rewrite_graphs.h"

namespace {

using namespace zun_test_rewrite;
using converter = zun_nn_graph_transform_leakyrelu_to_prelu;

// in -> LEAKYRELU "l" (id 4, alpha 0.1) -> out
zun_test_graph leaky_graph(bool generated = false) {
    zun_test_graph g = line({input(shaped({1, 4})), op("l", 4, LEAKYRELU, shaped({1, 4})), output(9)});
    if (g) {
        zun_test_record<zun_nn_leakyrelu_properties>(g, "l")->leakyrelu_alpha() = 0.1f;
        g["l"]->compiler_generated() = generated;
    }
    return g;
}

// in -> PRELU "l" (id 4) -> out; a generated constant without name (the
// factory's id) holding 0.1 in "l_slope" [1] (layout order [0], block 0; the
// allocation gives the bit width back) on the PRELU's input 1.
zun_test_graph prelu_graph(bool generated = false) {
    // The PRELU carries the LEAKYRELU's name, id 4 and shape, so what differs from leaky_graph is
    // the node type and the slope constant on input 1.
    zun_test_graph g = line({input(shaped({1, 4})), op("l", 4, PRELU, shaped({1, 4})), output(9)});
    add_floats(g, "", -1, {1}, {0.1f});
    // A failed connect drops the graph, so the caller sees an empty result instead of a PRELU that
    // lacks its slope.
    if (!g || zun_test_connect(g, "", 0, "l", 1) != ZUN_NN_SUCCESS) {
        g.graph.reset();
        return g;
    }
    // The PRELU's mark follows the parameter, while the constant below is marked in both cases,
    // because the slope node never existed in the source graph.
    g["l"]->compiler_generated() = generated;
    g[""]->compiler_generated() = true;
    // This must stay the last step: g is moved into the call, and the lookups above still rely on
    // the names from before the renaming.
    return renamed(std::move(g), "", "l_slope");
}

// The lambdas are needed because both builders take a bool. A default argument does not turn them
// into functions callable without arguments.
TEST(LeakyreluToPreluTest, BecomesPreluWithSlopeConstant) {
    converter transform(*zun_nn_factory::get());
    expect_transformed(
        transform, [] { return leaky_graph(); }, [] { return prelu_graph(); }, ZUN_NN_SUCCESS, true);
}

// Together with the test above, this pins the mark as copied from the LEAKYRELU: false gives false
// and true gives true, so a rewrite that set a fixed value would fail one of the two.
TEST(LeakyreluToPreluTest, GeneratedLeakyreluGivesGeneratedPrelu) {
    converter transform(*zun_nn_factory::get());
    expect_transformed(
        transform, [] { return leaky_graph(true); }, [] { return prelu_graph(true); }, ZUN_NN_SUCCESS, true);
}

TEST(LeakyreluToPreluTest, NamesItself) {
    converter transform(*zun_nn_factory::get());
    // Both strings are compared in full, so a change to the spelling in the pass has to be made
    // here too.
    EXPECT_EQ(transform.name(), "leakyrelu_conver_to_prelu");
    EXPECT_EQ(transform.info(), "convert leakyrelu to prelu");
}

TEST(LeakyreluToPreluTest, ConsumersKeepTheirTensor) {
    converter transform(*zun_nn_factory::get());
    expect_readers_keep_tensor(
        transform, [] { return leaky_graph(); }, "l");
}

TEST(LeakyreluToPreluTest, LeavesChangedAsItWasWithoutLeakyrelu) {
    converter transform(*zun_nn_factory::get());
    expect_set_flag_kept_when_idle(transform);
}

TEST(LeakyreluToPreluTest, MissingNodeTensorOrRecordIsRefused) {
    zun_test_graph g = leaky_graph();
    ASSERT_TRUE(g);
    converter transform(*zun_nn_factory::get());
    EXPECT_EQ(transform.transform_subgraph(nullptr, *g.graph), ZUN_NN_ERR_INVALID);
    // The node is still of type LEAKYRELU but now carries a convolution record, so the refusal has
    // to come from checking the record and not from the operator type.
    g["l"]->set_properties(new zun_nn_conv_properties());
    EXPECT_EQ(transform.transform_subgraph(g["l"], *g.graph), ZUN_NN_ERR_INVALID);
    // A PRELU would also be called "l", so the names alone do not tell the two apart. What the
    // list proves is that neither refused call left a slope constant behind.
    EXPECT_EQ(zun_test_node_names(*g.graph), (std::vector<std::string>{"in", "out", "l"}));
}

// On INT8 data the alpha becomes a fixed-point slope, 0x7FFF x 2^-11 =
// 15.9995 at most: 20 and -16 are refused naming the LEAKYRELU, which
// stays; 15.99 (32748 x 2^-11) becomes a PRELU. Float data keeps any alpha.
struct alpha_row {
    const char* name;
    float alpha;
    // Type of both the input and the output tensor. It decides whether the fixed-point limit
    // applies to alpha.
    zun_nn_data_type type;
    const char* line;  // the refusal's rule, or null for a rewrite
};
// GoogleTest finds this overload by argument type and prints the row's name in failure messages
// instead of its raw bytes.
void PrintTo(const alpha_row& row, std::ostream* os) { *os << row.name; }

class LeakyreluAlphaTest : public ::testing::TestWithParam<alpha_row> {};

TEST_P(LeakyreluAlphaTest, OffTheSlopeGridIsRefusedByName) {
    const alpha_row& row = GetParam();
    zun_test_tensor_desc data = shaped({1, 4});
    data.type = row.type;
    // INT8 data gets a record with step 0.1, whereas the float row keeps the default one. The same
    // description serves the input and the LEAKYRELU's output.
    if (row.type == ZUN_NN_INT8) {
        data.quant = zun_nn_quant(ZUN_NN_QUANT_TF8, 0.1f, 0, true, false);
    }
    zun_test_graph g = line({input(data), op("l", 4, LEAKYRELU, data), output(9)});
    ASSERT_TRUE(g);
    zun_test_record<zun_nn_leakyrelu_properties>(g, "l")->leakyrelu_alpha() = row.alpha;
    converter transform(*zun_nn_factory::get());
    bool changed = false;
    zun_test_log_capture capture(zun_nn_logging::LEVEL_ERROR);
    // The status is stored and checked later: an ASSERT here could leave the test before the log
    // is taken, and the failure message would lose the reason for the refusal.
    const int status = zun_test_run_transform(transform, *g.graph, changed);
    const std::string log = capture.take();
    zun_nn_node_list prelus;
    zun_nn_node_list leaky;
    // Nodes are counted by operator type, since the PRELU inherits the name "l" and a lookup by
    // name would find a node in either outcome.
    g.graph->get_op_nodes(prelus, PRELU);
    g.graph->get_op_nodes(leaky, LEAKYRELU);
    if (row.line == nullptr) {
        EXPECT_EQ(status, ZUN_NN_SUCCESS) << log;
        EXPECT_EQ(prelus.size(), 1u);
        EXPECT_TRUE(leaky.empty());
        return;
    }
    EXPECT_EQ(status, ZUN_NN_ERR_INVALID);
    // This is a substring match behind a fixed prefix, so a row may give just the start of the
    // rule, as minus_sixteen does.
    EXPECT_NE(log.find(std::string("node l (LEAKYRELU) refused: ") + row.line), std::string::npos) << log;
    EXPECT_TRUE(prelus.empty());
    EXPECT_EQ(leaky.size(), 1u);
}

// With 11 fraction bits a slope is stored as alpha x 2048. 20 gives 40960, beyond 32767. -16 gives
// -32768, which a signed 16-bit value could hold, but the limit is on the magnitude and it is
// refused as well. 15.99 gives 32747.52, which rounds to 32748 and fits.
INSTANTIATE_TEST_SUITE_P(
    Rows, LeakyreluAlphaTest,
    ::testing::Values(alpha_row{"twenty", 20.0f, ZUN_NN_INT8,
                                "slope alpha holds 20 at every channel; a fixed-point layer stores a slope in 16 "
                                "bits with 11 fraction bits, 15.9995 at most in magnitude"},
                      alpha_row{"minus_sixteen", -16.0f, ZUN_NN_INT8, "slope alpha holds -16 at every channel"},
                      alpha_row{"just_inside", 15.99f, ZUN_NN_INT8, nullptr},
                      alpha_row{"float_data", 20.0f, ZUN_NN_FLOAT32, nullptr}),
    [](const ::testing::TestParamInfo<alpha_row>& info) { return std::string(info.param.name); });

// The graph refuses the PRELU: 1, the LEAKYRELU stays wired.
TEST(LeakyreluToPreluTest, RefusedPreluStopsThePass) {
    // Filled in by the next call; the test uses it to reach the refusal switches, which the
    // general graph interface in g does not offer.
    zun_test_refusing_graph* graph = nullptr;
    zun_test_graph g = zun_test_refusing_kit_graph(graph);
    ASSERT_NE(zun_test_add_input(g, "in", 0), nullptr);
    ASSERT_NE(zun_test_add_op(g, "l", 4, LEAKYRELU), nullptr);
    ASSERT_NE(zun_test_add_output(g, "out", 9), nullptr);
    ASSERT_EQ(zun_test_link(g, {"in", "l", "out"}), ZUN_NN_SUCCESS);
    graph->refused_type = OP_NODE;
    // Refusal is switched on after the chain is built, because the LEAKYRELU is an operator node
    // too and has to get into the graph first.
    graph->refuse = true;
    converter transform(*zun_nn_factory::get());
    bool changed = false;
    // A node the graph will not take gives ZUN_NN_ERR_FAILED, distinct from the ZUN_NN_ERR_INVALID
    // of an alpha that does not fit.
    EXPECT_EQ(zun_test_run_transform(transform, *g.graph, changed), ZUN_NN_ERR_FAILED);
    EXPECT_FALSE(changed);
    EXPECT_EQ(zun_test_edges(*g.graph), (std::vector<std::string>{"in:0->l:0", "l:0->out:0"}));
}

}  // namespace
