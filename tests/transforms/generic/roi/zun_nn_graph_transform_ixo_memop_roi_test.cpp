// Regions of interest on memory ops: the placing rule for single NOP and
// FLOW_CONTROL nodes, NOPs with several outputs or inputs, nodes next to the
// graph's inputs and outputs, links already made, and failures reported at
// the next node.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_helper.h"
#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_options_compiler.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/transforms/generic/movement/zun_test_movement.h"
#include "tests/transforms/generic/roi/zun_test_roi.h"
#include "transforms/generic/roi/zun_nn_graph_transform_ixo_memop_roi.h"

namespace {

using namespace zun_test_movement;
using namespace zun_test_roi;
using memop_roi = zun_nn_graph_transform_ixo_memop_roi;

const zun_nn_tensor_shape kA = {1, 4, 2, 2};
const zun_nn_tensor_shape kN = {1, 16};
const zun_nn_data_roi kWholeA = {{0, 1}, {0, 4}, {0, 2}, {0, 2}};
const zun_nn_data_roi kWholeN = {{0, 1}, {0, 16}};

// in -> a (RELU [1, 4, 2, 2]) -> n (`kind`, [1, 16]) -> b (RELU) -> out.
zun_test_graph chain(zun_nn_op_type kind = NOP) {
    return line({input(shaped(kA)), op("a", 1, RELU, shaped(kA)), op("n", 2, kind, shaped(kN)),
                 op("b", 3, RELU, shaped(kN)), output(4)});
}

void set_regions(zun_test_graph& g, const std::string& node, const zun_nn_data_roi& regions) {
    g[node]->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->storage().regions = regions;
}

// a's output already lies at rows (4, 8) of some larger tensor; n's at
// (16, 32).
const zun_nn_data_roi kElsewhereA = {{0, 1}, {4, 8}, {0, 2}, {0, 2}};
const zun_nn_data_roi kElsewhereN = {{0, 1}, {16, 32}};

zun_test_graph chain_with(const zun_nn_data_roi& a_regions, const zun_nn_data_roi& n_regions,
                          zun_nn_op_type kind = NOP) {
    zun_test_graph g = chain(kind);
    set_regions(g, "a", a_regions);
    set_regions(g, "n", n_regions);
    return g;
}

// in -> a -> n1 -> b -> n2 -> c -> out, NOP op nodes n1 and n2; n1's input
// and output both have regions.
zun_test_graph two_nops() {
    zun_test_graph g = line({input(shaped(kA)), op("a", 1, RELU, shaped(kA)), op("n1", 2, NOP, shaped(kA)),
                             op("b", 3, RELU, shaped(kA)), op("n2", 4, NOP, shaped(kA)), op("c", 5, RELU, shaped(kA)),
                             output(6)});
    set_regions(g, "a", kElsewhereA);
    set_regions(g, "n1", kElsewhereA);
    return g;
}

// in -> a -> n (NOP, two outputs) -> b -> out, n:1 -> c -> out2.
zun_test_graph two_output_nop() {
    return zun_test_kit_build({input(shaped(kA)), op("a", 1, RELU, shaped(kA)),
                               {"n", 2, OP_NODE, NOP, shaped(kA), 1, 2}, op("b", 3, RELU, shaped(kA)),
                               op("c", 4, RELU, shaped(kA)), output(5), output(6, "out2")},
                              {{"in", "a", "n", "b", "out"}, {"c", "out2"}}, {{"n", 1, "c", 0}});
}

// in -> a -> n:0, in -> a2 -> n:1; n (NOP [1, 8, 2, 2]) -> b -> out. With
// `inside`, a's output already lies in n's.
zun_test_graph two_input_nop(bool inside) {
    zun_test_graph g = zun_test_kit_build(
        {input(shaped(kA)), op("a", 1, RELU, shaped(kA)), op("a2", 2, RELU, shaped(kA)),
         op("n", 3, NOP, shaped({1, 8, 2, 2}), 2), op("b", 4, RELU, shaped({1, 8, 2, 2})), output(5)},
        {{"in", "a", "n", "b", "out"}, {"in", "a2"}}, {{"a2", 0, "n", 1}});
    if (g && inside) {
        as_region(g, "n", "a", kWholeA);
    }
    return g;
}

// in -> n (NOP) -> b -> out.
zun_test_graph nop_under_a_graph_input() {
    return line({input(shaped(kA)), op("n", 2, NOP, shaped(kN)), op("b", 3, RELU, shaped(kN)), output(4)});
}

// in -> a -> n (NOP) -> out.
zun_test_graph nop_above_a_graph_output() {
    return line({input(shaped(kA)), op("a", 1, RELU, shaped(kA)), op("n", 2, NOP, shaped(kN)), output(4)});
}

struct memop_row {
    const char* name;
    graph_builder before;
    graph_builder after;  // null: unchanged
    int status;
    bool changed;
    const char* logged;  // an error line the run writes, or null
};
void PrintTo(const memop_row& row, std::ostream* os) { *os << row.name; }

class MemopRoiTest : public ::testing::TestWithParam<memop_row> {};

TEST_P(MemopRoiTest, TiesInputAndOutputTogether) {
    const memop_row& row = GetParam();
    memop_roi transform(*zun_nn_factory::get());
    zun_test_log_capture capture;
    expect_transformed(transform, row.before, row.after, row.status, row.changed);
    expect_error_line(capture.take(), "ROI relationship improperly", row.logged);
}

const memop_row kMemopRows[] = {
    {"nop_neither_side_placed", [] { return chain(); },
     [] {
         zun_test_graph g = chain();
         as_region(g, "a", "n", kWholeA);
         return g;
     },
     0, true, nullptr},
    {"nop_output_placed", [] { return chain_with({}, kElsewhereN); },
     [] {
         zun_test_graph g = chain_with({}, kElsewhereN);
         as_region(g, "n", "a", kWholeN);
         return g;
     },
     0, true, nullptr},
    {"nop_input_placed", [] { return chain_with(kElsewhereA, {}); },
     [] {
         zun_test_graph g = chain_with(kElsewhereA, {});
         as_region(g, "a", "n", kWholeA);
         return g;
     },
     0, true, nullptr},
    // The failed set-up is only the result, for it was the last NOP.
    {"nop_both_sides_placed", [] { return chain_with(kElsewhereA, kElsewhereN); }, nullptr, ZUN_NN_ERR_INVALID, true,
     nullptr},
    // n's output spans its own extents and has no super tensor: the view a
    // whole-tensor slice left after the tensor it read was replaced. It
    // becomes a view of a's output, which lies elsewhere itself.
    {"nop_orphaned_whole_output_under_a_placed_input", [] { return chain_with(kElsewhereA, kWholeN); },
     [] {
         zun_test_graph g = chain_with(kElsewhereA, {});
         as_region(g, "a", "n", kWholeA);
         return g;
     },
     0, true, nullptr},
    {"failure_reported_at_the_next_nop", two_nops, nullptr, ZUN_NN_ERR_INVALID, true,
     "ROI relationship improperly configured : n2"},
    {"nop_already_linked",
     [] {
         zun_test_graph g = chain();
         as_region(g, "a", "n", kWholeA);
         return g;
     },
     nullptr, 0, false, nullptr},
    // A NOP moves no data, beside the graph's inputs and outputs too: its
    // output is a view of the graph input it reads, and the graph output it
    // writes a view of its input (the graph's inputs and outputs lie in the
    // pools unless the compiler says otherwise).
    {"nop_under_a_graph_input", nop_under_a_graph_input,
     [] {
         zun_test_graph g = nop_under_a_graph_input();
         as_region(g, "in", "n", kWholeA);
         return g;
     },
     0, true, nullptr},
    {"nop_above_a_graph_output", nop_above_a_graph_output,
     [] {
         zun_test_graph g = nop_above_a_graph_output();
         as_region(g, "a", "n", kWholeA);
         return g;
     },
     0, true, nullptr},
    {"nop_with_two_outputs", two_output_nop,
     [] {
         zun_test_graph g = two_output_nop();
         as_region(g, "a", "n", kWholeA);
         return g;
     },
     0, true, nullptr},
    {"nop_with_two_inputs_set_up", [] { return two_input_nop(true); }, nullptr, 0, false, nullptr},
    {"nop_with_two_inputs_not_set_up", [] { return two_input_nop(false); }, nullptr, ZUN_NN_ERR_INVALID, false,
     "ROI relationship improperly configured : n"},
    {"flow_control", [] { return chain(FLOW_CONTROL); },
     [] {
         zun_test_graph g = chain(FLOW_CONTROL);
         as_region(g, "a", "n", kWholeA);
         return g;
     },
     0, true, nullptr},
    {"flow_control_output_placed", [] { return chain_with({}, kElsewhereN, FLOW_CONTROL); },
     [] {
         zun_test_graph g = chain_with({}, kElsewhereN, FLOW_CONTROL);
         as_region(g, "n", "a", kWholeN);
         return g;
     },
     0, true, nullptr},
    {"flow_control_already_linked",
     [] {
         zun_test_graph g = chain(FLOW_CONTROL);
         as_region(g, "a", "n", kWholeA);
         return g;
     },
     nullptr, ZUN_NN_ERR_INVALID, false, nullptr},
};
INSTANTIATE_TEST_SUITE_P(MemoryOps, MemopRoiTest, ::testing::ValuesIn(kMemopRows), zun_test_row_name());

// Where the graph's inputs and outputs stay in the host's buffers
// (IXO_CONFIG_EXCLUDE_IO), the graph output a NOP writes is the whole: the
// host's buffer is the memory its input lies in and a's layer writes. A NOP
// under a graph input keeps the usual direction: its output views the
// host's input buffer.
TEST(MemopRoi, GraphOutputHoldsTheInputWhereTheHostKeepsIt) {
    zun_test_options_compiler compiler;
    ASSERT_EQ(compiler.set_internal_value(IXO_CONFIG_EXCLUDE_IO, 1), ZUN_NN_SUCCESS);
    memop_roi transform(*zun_nn_factory::get());
    ASSERT_EQ(transform.set_compiler_internal(&compiler), ZUN_NN_SUCCESS);
    expect_transformed(transform, nop_above_a_graph_output,
                       [] {
                           zun_test_graph g = nop_above_a_graph_output();
                           as_region(g, "n", "a", kWholeN);
                           return g;
                       },
                       0, true);
    expect_transformed(transform, nop_under_a_graph_input,
                       [] {
                           zun_test_graph g = nop_under_a_graph_input();
                           as_region(g, "in", "n", kWholeA);
                           return g;
                       },
                       0, true);
}

// A NOP from the graph's input straight to its output would hand one host
// buffer on as another: no placement makes them one memory, and the NOP,
// which moves no data, is refused by name.
TEST(MemopRoi, NopBetweenTwoHostBuffersIsRefused) {
    zun_test_options_compiler compiler;
    ASSERT_EQ(compiler.set_internal_value(IXO_CONFIG_EXCLUDE_IO, 1), ZUN_NN_SUCCESS);
    memop_roi transform(*zun_nn_factory::get());
    ASSERT_EQ(transform.set_compiler_internal(&compiler), ZUN_NN_SUCCESS);
    zun_test_graph g = line({input(shaped(kA)), op("n", 2, NOP, shaped(kN)), output(4)});
    ASSERT_TRUE(g);
    zun_test_log_capture capture;
    bool changed = false;
    EXPECT_EQ(transform.setup_nop_roi(*g.graph, changed), ZUN_NN_ERR_INVALID);
    const std::vector<std::string> lines = zun_test_lines_with(capture.take(), "node n (NOP) refused: ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("cannot lie on the bytes of its input"), std::string::npos) << lines[0];
}

TEST(MemopRoi, NameAndDescription) {
    memop_roi transform(*zun_nn_factory::get());
    EXPECT_EQ(transform.name(), "setup_roi_memop");
    EXPECT_EQ(transform.info(), "setup roi on memory ops");
}

// A failing NOP pass does not keep the flow-control pass from running.
TEST(MemopRoi, BothPassesRun) {
    const auto build = [] {
        zun_test_graph g = chain_with(kElsewhereA, kElsewhereN);
        EXPECT_NE(zun_test_add_op(g, "f", 5, FLOW_CONTROL, shaped(kN)), nullptr);
        EXPECT_NE(zun_test_add_op(g, "r", 6, RELU, shaped(kN)), nullptr);
        EXPECT_NE(zun_test_add_output(g, "out2", 7), nullptr);
        EXPECT_EQ(zun_test_connect(g, "b", 0, "f", 0), ZUN_NN_SUCCESS);
        EXPECT_EQ(zun_test_link(g, {"f", "r", "out2"}), ZUN_NN_SUCCESS);
        return g;
    };
    memop_roi transform(*zun_nn_factory::get());
    expect_transformed(
        transform, build,
        [&build] {
            zun_test_graph g = build();
            as_region(g, "b", "f", kWholeN);
            return g;
        },
        ZUN_NN_ERR_INVALID, true);
}

// n, a NOP the compiler made for the host's RESHAPE "reshape_7", cannot be
// placed (both sides lie elsewhere): besides the quoted line, one refusal
// names the host's node and then n; the stage's own name alone named none.
TEST(MemopRoi, AFailedPlacementIsRefusedNamingTheHostsNode) {
    zun_test_graph g = chain_with(kElsewhereA, kElsewhereN);
    ASSERT_TRUE(g);
    g["n"]->compiler_generated() = true;
    g["n"]->host_name() = "reshape_7";
    g["n"]->host_op() = "RESHAPE";
    memop_roi transform(*zun_nn_factory::get());
    zun_test_log_capture capture;
    bool changed = false;
    EXPECT_EQ(transform.setup_nop_roi(*g.graph, changed), ZUN_NN_ERR_INVALID);
    const std::vector<std::string> lines = zun_test_lines_with(capture.take(), ") refused: ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("node reshape_7 (RESHAPE; compiled as n NOP) refused: its input and output cannot be "
                            "made views of one memory"),
              std::string::npos)
        << lines[0];
}

TEST(MemopRoi, NopWithoutOutputPortIsRefused) {
    zun_test_graph g =
        zun_test_kit_build({input(shaped(kA)), op("a", 1, RELU, shaped(kA)), {"n", 2, OP_NODE, NOP, shaped(kA), 1, 0}},
                           {{"in", "a", "n"}});
    ASSERT_TRUE(g);
    memop_roi transform(*zun_nn_factory::get());
    bool changed = false;
    EXPECT_EQ(transform.setup_nop_roi(*g.graph, changed), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(changed);
}

TEST(MemopRoi, SetupRoiKeepsTheLinksOfAPartAlreadyPlaced) {
    zun_test_graph g = chain_with({}, kElsewhereN);
    ASSERT_TRUE(g);
    zun_nn_tensor* whole = g["a"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    zun_nn_tensor* part = g["n"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    memop_roi transform(*zun_nn_factory::get());
    EXPECT_EQ(transform.setup_roi(*whole, *part), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(part->storage().regions, kElsewhereN);
    bool linked = false;
    EXPECT_EQ(zun_nn_helper::is_roied(*whole, *part, linked), ZUN_NN_SUCCESS);
    EXPECT_TRUE(linked);
}

}  // namespace
