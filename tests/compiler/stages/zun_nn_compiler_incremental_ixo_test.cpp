/*
 * Checks which nodes the incremental stage marks for a given index range, and what it does to
 * their block mode 2 flag. A table of rows builds a chain, sets the properties and any earlier
 * marks, runs compile once, and then compares both marks on every node of the chain. The remaining
 * tests cover an unset range, which is a warning and no error, and two kinds of damaged graph,
 * which make compile fail. Marks are written as the stage walks the nodes, so a failed compile can
 * leave some behind.
 */
#include "compiler/stages/zun_nn_compiler_incremental_ixo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/nodes/properties/zun_nn_framer_properties.h"
#include "ir/zun_nn_status.h"
#include "lowering/ixo_nn_helper.h"
#include "tests/common/zun_test_graph_kit.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/compiler/stages/zun_test_stages.h"
#include "tests/compiler/zun_test_compiler_fakes.h"

namespace {

using zun_test_stages::chain_graph;
using zun_test_stages::chain_node;
using zun_test_stages::info;

// The value the rows use for a bound that was never set. One unset bound is enough to switch the
// marking off.
constexpr uint32_t kUnset = 0xFFFFFFFFu;
using framer = zun_nn_framer_properties;

// in -> f(FRAMER) -> c(CONV2D) -> r(RELU) -> m(MAXPOOL) -> out: indices 0..3.
const std::vector<chain_node> kFramed = {{"f", FRAMER, 1}, {"c", CONV2D, 1}, {"r", RELU, 1}, {"m", MAXPOOL, 1}};

// One chain with its settings and the marks expected afterwards. Nodes missing from the two result
// lists must end up unmarked, so each row also checks what the stage should leave alone.
struct incremental_case {
    const char* name;
    std::vector<chain_node> chain;
    uint32_t on;  // IXO_CONFIG_INCREMENTAL
    // Both bounds are inclusive node indices: 1 and 1 select c alone in kFramed.
    uint32_t start;
    uint32_t end;
    framer::zun_nn_framer_block_mode mode;  // of f, when there is one
    std::vector<std::string> generated;     // compiler-generated nodes
    std::vector<std::string> preset_block;  // block mode 2 set before
    std::vector<std::string> incremental;   // afterwards
    std::vector<std::string> block;         // afterwards
};

void PrintTo(const incremental_case& c, std::ostream* os) { *os << c.name; }

bool listed(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

class IncrementalRows : public ::testing::TestWithParam<incremental_case> {};

TEST_P(IncrementalRows, MarksAfterTheStage) {
    const incremental_case& c = GetParam();
    zun_test_graph g = chain_graph(c.chain);
    ASSERT_TRUE(g);
    // Rows without a framer have no such record, and their mode is then ignored.
    if (auto* record = zun_test_record<framer>(g, "f")) {
        record->block_mode() = c.mode;
    }
    for (const std::string& name : c.generated) {
        g[name]->compiler_generated() = true;
    }
    for (const std::string& name : c.preset_block) {
        ixo_nn_helper::set_block_mode2(*g[name], true);
    }
    zun_test_compiler compiler;
    compiler.set_property(IXO_CONFIG_INCREMENTAL, c.on);
    compiler.set_property(IXO_CONFIG_INCREMENTAL_START, c.start);
    compiler.set_property(IXO_CONFIG_INCREMENTAL_END, c.end);
    zun_nn_compiler_incremental_ixo stage(compiler);
    EXPECT_EQ(stage.compile(*g.graph), ZUN_NN_SUCCESS);
    // Generated nodes belong to the chain as well, so they are checked in the same way as source
    // nodes.
    for (const chain_node& n : c.chain) {
        EXPECT_EQ(info(g, n.name).incremental(), listed(c.incremental, n.name)) << n.name;
        EXPECT_EQ(ixo_nn_helper::get_block_mode2(*g[n.name]), listed(c.block, n.name)) << n.name;
    }
}

const auto MODE_0 = framer::ZUN_NN_FRAMER_BLOCK_MODE_0;
const auto MODE_1 = framer::ZUN_NN_FRAMER_BLOCK_MODE_1;
const auto MODE_2 = framer::ZUN_NN_FRAMER_BLOCK_MODE_2;

// In kFramed the indices are f 0, c 1, r 2 and m 3. Range 0 to 3 marks f, c and m but not r, since
// a RELU is passed over even when it is in range. Ranges 4 to 100 and 3 to 1 select nothing and
// still succeed. A generated node uses up no index: in g, c, m the range 0 to 0 covers g and c,
// and m is index 1. Block mode 2 is rewritten just for the nodes that get marked, so c at index 0
// loses its preset flag while m at index 1 keeps it.
INSTANTIATE_TEST_SUITE_P(
    Stage, IncrementalRows,
    ::testing::Values(
        incremental_case{"whole_range_block_mode_2", kFramed, 1, 0, 3, MODE_2, {}, {}, {"f", "c", "m"},
                         {"f", "c", "m"}},
        incremental_case{"whole_range_block_mode_1", kFramed, 1, 0, 3, MODE_1, {}, {}, {"f", "c", "m"}, {}},
        incremental_case{"range_0_0", kFramed, 1, 0, 0, MODE_2, {}, {}, {"f"}, {"f"}},
        incremental_case{"range_1_1", kFramed, 1, 1, 1, MODE_2, {}, {}, {"c"}, {"c"}},
        incremental_case{"relu_in_range", kFramed, 1, 2, 2, MODE_2, {}, {}, {}, {}},
        incremental_case{"range_past_the_nodes", kFramed, 1, 4, 100, MODE_2, {}, {}, {}, {}},
        incremental_case{"start_after_end", kFramed, 1, 3, 1, MODE_2, {}, {}, {}, {}},
        incremental_case{"off", kFramed, 0, 0, 3, MODE_2, {}, {}, {}, {}},
        incremental_case{"start_unset", kFramed, 1, kUnset, 3, MODE_2, {}, {}, {}, {}},
        incremental_case{"end_unset", kFramed, 1, 0, kUnset, MODE_2, {}, {}, {}, {}},
        // g shares index 0 with c, the first source node.
        incremental_case{"generated_node_shares_the_next_index",
                         {{"g", CONV2D, 1}, {"c", CONV2D, 1}, {"m", MAXPOOL, 1}}, 1, 0, 0, MODE_0, {"g"}, {},
                         {"g", "c"}, {}},
        incremental_case{"block_cleared_without_framer", {{"c", CONV2D, 1}, {"m", MAXPOOL, 1}}, 1, 0, 0, MODE_0,
                         {}, {"c", "m"}, {"c"}, {"m"}},
        incremental_case{"framer_mode_0_clears_block", kFramed, 1, 1, 1, MODE_0, {}, {"c"}, {"c"}, {}}),
    zun_test_row_name());

TEST(Incremental, AnUnsetRangeIsAWarning) {
    zun_test_graph g = chain_graph(kFramed);
    ASSERT_TRUE(g);
    zun_test_compiler compiler;  // 17 and 18 start unset
    compiler.set_property(IXO_CONFIG_INCREMENTAL, 1);
    zun_nn_compiler_incremental_ixo stage(compiler);
    EXPECT_EQ(stage.name(), "configure_incremental_ops");
    EXPECT_EQ(stage.init(), ZUN_NN_SUCCESS);
    EXPECT_EQ(stage.cleanup(), ZUN_NN_SUCCESS);
    // Starts after init and cleanup, so the single warning counted below must come from compile.
    zun_test_log_capture log;
    EXPECT_EQ(stage.compile(*g.graph), ZUN_NN_SUCCESS);
    EXPECT_EQ(zun_test_lines_with(log.take(), "Invalid incremental node range, disable incremental").size(), 1u);
    EXPECT_FALSE(info(g, "c").incremental());
}

TEST(Incremental, AFramerWithoutItsRecordFailsEvenWhenOff) {
    // The result is the same with the property on and off, so the framer's record is needed before
    // the property has a say.
    for (uint32_t on : {0u, 1u}) {
        zun_test_graph g = chain_graph(kFramed);
        ASSERT_TRUE(g);
        g["f"]->set_properties(nullptr);
        zun_test_compiler compiler;
        compiler.set_property(IXO_CONFIG_INCREMENTAL, on);
        // A valid range over the whole chain rules out the range as the cause of the failure.
        compiler.set_property(IXO_CONFIG_INCREMENTAL_START, 0);
        compiler.set_property(IXO_CONFIG_INCREMENTAL_END, 3);
        zun_nn_compiler_incremental_ixo stage(compiler);
        EXPECT_EQ(stage.compile(*g.graph), ZUN_NN_ERR_INVALID) << on;
    }
}

TEST(Incremental, ANodeInRangeWithoutAnnotationFails) {
    zun_test_graph g = chain_graph(kFramed);
    ASSERT_TRUE(g);
    // m has the highest index, 3, so f and c are handled before the stage meets the missing
    // annotation.
    g["m"]->set_target_info(nullptr);
    zun_test_compiler compiler;
    compiler.set_property(IXO_CONFIG_INCREMENTAL, 1);
    compiler.set_property(IXO_CONFIG_INCREMENTAL_START, 0);
    compiler.set_property(IXO_CONFIG_INCREMENTAL_END, 3);
    zun_nn_compiler_incremental_ixo stage(compiler);
    EXPECT_EQ(stage.compile(*g.graph), ZUN_NN_ERR_INVALID);
    // There is no rollback, so after an error the graph must not be taken as unchanged.
    EXPECT_TRUE(info(g, "c").incremental());  // marked before the walk stopped
}

}  // namespace
