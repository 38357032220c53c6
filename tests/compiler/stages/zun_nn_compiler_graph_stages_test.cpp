// The graph-transform stages built from id tables: every row of every table,
// the three dependency tables' orders, and the inits of the dependency-ordered
// and small stages.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "compiler/stages/zun_nn_compiler_graph_dfcut.h"
#include "compiler/stages/zun_nn_compiler_graph_generic.h"
#include "compiler/stages/zun_nn_compiler_graph_ixo.h"
#include "compiler/stages/zun_nn_compiler_graph_quant.h"
#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/compiler/stages/zun_test_graph_stages.h"
#include "tests/compiler/zun_test_compiler_fakes.h"
#include "transforms/generic/depth_first/zun_nn_graph_transform_dfcut.h"

namespace {

using namespace zun_test_graph_stages;

// ---------------------------------------------------------------- every row

class StageTableTest : public ::testing::TestWithParam<stage_table> {};

// Each id builds its own transform; unbuilt rows
// give 5, reserved ids and ids outside the table 1, and a failed id adds
// nothing.
TEST_P(StageTableTest, EveryIdBuildsItsTransform) {
    // The handle supplies make and add, so this one body can drive stages of different types.
    const stage_table& table = GetParam();
    zun_test_options_compiler compiler;
    auto stage = table.handle.make(compiler);
    EXPECT_EQ(stage->name(), table.stage_name);
    // Collects the names of the rows that should succeed, in the order they are added, for a
    // single comparison at the end. A failed id that still appended a transform would make the two
    // lists differ.
    names built;
    for (size_t i = 0; i < table.by_id.size(); ++i) {
        const int id = static_cast<int>(i);
        int expected = ZUN_NN_SUCCESS;
        // Reserved is tested first, so an id listed in both sets is expected to give
        // ZUN_NN_ERR_FAILED.
        if (table.reserved.count(id) != 0) {
            expected = ZUN_NN_ERR_FAILED;
        } else if (table.unbuilt.count(id) != 0) {
            expected = ZUN_NN_ERR_INVALID;
        }
        ASSERT_EQ(table.handle.add(*stage, id), expected) << "id " << id;
        if (expected == ZUN_NN_SUCCESS) {
            built.push_back(table.by_id[i]);
        }
    }
    // The table size is the first id past the end: with 16 rows the last valid id is 15 and 16
    // must fail. The next line probes the other side of the range.
    EXPECT_EQ(table.handle.add(*stage, static_cast<int>(table.by_id.size())), ZUN_NN_ERR_FAILED);
    EXPECT_EQ(table.handle.add(*stage, -1), ZUN_NN_ERR_FAILED);
    EXPECT_EQ(transform_names(*stage), built);
}

// gtest accepts only letters, digits and underscores in a parameter name, and each must be unique
// within the suite, so two tables must not share a stage name.
std::string table_name(const ::testing::TestParamInfo<stage_table>& info) {
    return zun_test_name(info.param.stage_name);
}
INSTANTIATE_TEST_SUITE_P(Stages, StageTableTest, ::testing::ValuesIn(stage_tables()), table_name);

// An id added twice gives two transforms of their own.
TEST(StageTableTest, SameIdTwiceGivesTwoTransforms) {
    zun_test_options_compiler compiler;
    zun_nn_compiler_graph_generic stage(compiler);
    ASSERT_EQ(stage.add_transformation(6), ZUN_NN_SUCCESS);
    ASSERT_EQ(stage.add_transformation(6), ZUN_NN_SUCCESS);
    ASSERT_EQ(stage.transforms().size(), 2u);
    // Different addresses prove that the second add built a new object instead of handing out the
    // first one again.
    EXPECT_NE(stage.transforms()[0].get(), stage.transforms()[1].get());
}

// ---------------------------------------------------------------- dependency
// tables

struct order_case {
    const char* name;
    // Points at a table that the stage class owns as a static member, so the row copies nothing
    // and frees nothing.
    const zun_nn_compiler_graph::dependency_table* table;
    // Ids to leave out of the run. They must not appear in the order, and the passes that depended
    // on them must still be placed correctly.
    std::vector<int> excluded;
    std::vector<int> order;
};
// gtest calls this to describe a row in its messages; without it a struct is printed as raw bytes.
void PrintTo(const order_case& row, std::ostream* os) { *os << row.name; }

class DependencyOrderTest : public ::testing::TestWithParam<order_case> {};

TEST_P(DependencyOrderTest, GivesTheRunOrder) {
    const order_case& row = GetParam();
    std::vector<int> order;
    // The comparison below is exact. Another order that also respects the dependencies would fail,
    // so a change in how ties are broken shows up here too.
    EXPECT_EQ(zun_nn_compiler_graph::get_transform_passes(order, *row.table, row.excluded), ZUN_NN_SUCCESS);
    EXPECT_EQ(order, row.order);
}

// Excluding the activation fold shortens the 21 ids of ixo_specific to 20: 15 disappears from
// between 18 and 11, and the rest keep their places. In quant_prep_gt, 2 runs before 1, so the
// order is not simply ascending by id.
INSTANTIATE_TEST_SUITE_P(
    Stages, DependencyOrderTest,
    ::testing::Values(order_case{"ixo_specific",
                                 &zun_nn_compiler_graph_ixo::DEPENDENCIES,
                                 {},
                                 {0, 1, 3, 7, 14, 6, 4, 12, 13, 5, 16, 18, 15, 11, 8, 17, 19, 20, 9, 10, 2}},
                      // 11 and 17 inherit the activation fold's 16 and 18.
                      order_case{"ixo_specific_without_activation_fold",
                                 &zun_nn_compiler_graph_ixo::DEPENDENCIES,
                                 {zun_nn_compiler_graph_ixo::ACTIVATION_FOLD_ID},
                                 {0, 1, 3, 7, 14, 6, 4, 12, 13, 5, 16, 18, 11, 8, 17, 19, 20, 9, 10, 2}},
                      order_case{"generic_gt",
                                 &zun_nn_compiler_graph_generic::DEPENDENCIES,
                                 {},
                                 {2, 3, 5, 6, 7, 9, 8, 10, 0, 1, 4, 11, 12, 13, 14, 15}},
                      order_case{"quant_prep_gt", &zun_nn_compiler_graph_quant::DEPENDENCIES, {}, {0, 2, 1}}),
    zun_test_row_name());

// ---------------------------------------------------------------- inits

class SmallStageInitTest : public ::testing::TestWithParam<init_case> {};

// The row holds everything that differs between stages: the stage to build, the properties to set
// and the ids its init should add.
TEST_P(SmallStageInitTest, BuildsTheList) { check_init(GetParam()); }

// The ixo_specific, generic_gt and quant_prep_gt lists repeat the orders in the dependency rows
// above, so a change to one of those tables has to be made in both places. Setting training-aware
// to 1 has the same effect as excluding the activation fold: 15 is missing. For final_gt the
// incremental property decides whether id 0 is added in front of 1 and 2. The last field is true
// in the rows whose stage also has a dependency row above.
INSTANTIATE_TEST_SUITE_P(
    Stages, SmallStageInitTest,
    ::testing::Values(init_case{"ixo_specific",
                                "ixo_specific",
                                {},
                                {0, 1, 3, 7, 14, 6, 4, 12, 13, 5, 16, 18, 15, 11, 8, 17, 19, 20, 9, 10, 2},
                                true},
                      init_case{"ixo_specific_training_aware",
                                "ixo_specific",
                                {{IXO_CONFIG_TRAINING_AWARE, 1}},
                                {0, 1, 3, 7, 14, 6, 4, 12, 13, 5, 16, 18, 11, 8, 17, 19, 20, 9, 10, 2},
                                true},
                      init_case{
                          "generic_gt", "generic_gt", {}, {2, 3, 5, 6, 7, 9, 8, 10, 0, 1, 4, 11, 12, 13, 14, 15}, true},
                      init_case{"quant_prep_gt", "quant_prep_gt", {}, {0, 2, 1}, true},
                      init_case{"dfcut_gt", "dfcut_gt", {}, {0}, false},
                      init_case{"reinterpret_dims_gt", "reinterpret_dims_gt", {}, {0}, false},
                      init_case{"final_gt_incremental", "final_gt", {{IXO_CONFIG_INCREMENTAL, 1}}, {0, 1, 2}, false},
                      init_case{"final_gt", "final_gt", {{IXO_CONFIG_INCREMENTAL, 0}}, {1, 2}, false},
                      init_case{"post_impl_adjust_gt", "post_impl_adjust_gt", {}, {0, 2, 1}, false}),
    zun_test_row_name());

// The training-aware notice goes to the user level, and only for such
// models.
TEST(SmallStageInitTest, TrainingAwareModelIsAnnounced) {
    const std::string notice = "Compiling training aware model, folding activation is disabled";
    // 7 checks that a nonzero value other than 1 also counts as training aware.
    for (uint32_t training : {0u, 7u}) {
        zun_test_options_compiler compiler;
        compiler.set_internal_value(IXO_CONFIG_TRAINING_AWARE, training);
        zun_nn_compiler_graph_ixo stage(compiler);
        // Must exist before init runs, because the notice is logged there. It is created after the
        // stage, so nothing logged during construction is counted.
        zun_test_log_capture capture(zun_nn_logging::LEVEL_USER);
        stage.init();
        const std::string log = capture.take();
        // The exact count catches a missing notice as well as one printed twice.
        EXPECT_EQ(zun_test_lines_with(log, notice).size(), training != 0 ? 1u : 0u) << log;
    }
}

// The stage keeps its own copy of the plan path for the cut it builds.
TEST(SmallStageInitTest, CutTakesTheStagesPlanPath) {
    zun_test_options_compiler compiler;
    // Held on the heap so that it can be destroyed before init. A stage that kept a reference
    // instead of a copy would then read a dead string when it builds the cut.
    auto path = std::make_unique<std::string>("plans/first.json");
    zun_nn_compiler_graph_dfcut stage(compiler, *path);
    path.reset();
    ASSERT_EQ(stage.init(), ZUN_NN_SUCCESS);
    ASSERT_EQ(stage.transforms().size(), 1u);
    // The list holds base pointers; the cast gives null if init built some other kind of
    // transform, and the next line stops the test before the pointer is used.
    auto* cut = dynamic_cast<zun_nn_graph_transform_dfcut*>(stage.transforms()[0].get());
    ASSERT_NE(cut, nullptr);
    EXPECT_EQ(cut->plan_path(), "plans/first.json");
    EXPECT_EQ(stage.plan_path(), "plans/first.json");
}

}  // namespace
