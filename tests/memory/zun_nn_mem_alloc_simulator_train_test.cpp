#include "memory/zun_nn_mem_alloc_simulator_train.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "codegen/zun_nn_compiler_training_ixo.h"
#include "ir/zun_nn_logging.h"
#include "memory/managers/first_fit_ixo_nn_mem_manager.h"
#include "tests/codegen/ixo_train_config_test_util.h"
#include "tests/codegen/zun_test_training_fixture.h"
#include "tests/common/zun_test_helper_nodes.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/memory/zun_test_legacy_planning.h"

namespace {

std::string sgd_config() { return ixo_train_test::five_keys("SGD", R"("lr": 0.5)", kZunTestSgdW); }

// Registers the stage's lists with `manager` and simulates them for
// training; the simulation's status.
int simulate_stage(zun_nn_compiler_mem_ixo& stage, zun_nn_mem_manager_ixo& manager) {
    if (stage.populate_target_and_tensors() != ZUN_NN_SUCCESS ||
        manager.register_all_tensors(stage.tensors(), stage.inputs(), stage.outputs()) != ZUN_NN_SUCCESS) {
        return -1;
    }
    zun_nn_mem_alloc_simulator_train simulator(stage.training_stage());
    return simulator.simulate_allocations(stage.targets(), true, manager);
}

TEST(TrainingSimulation, EveryTargetPeaksOnceAndNothingIsReleasedBeforeTheEnd) {
    // in -> c1 -> c2, both reading w. Records (in the stage's order): w0 in1
    // c1 2 c2 3, then w's gradient 4 and momentum 5, the gradients of in 6,
    // c1 7, c2 8. in, c1, c2 and their gradients take 16 bytes each, w's
    // gradient 8. w's gradient is allocated once, by c1; the momentum never.
    zun_test_shared_weight s = zun_test_shared_weight_training(sgd_config());
    ASSERT_NE(s.t, nullptr);
    ASSERT_EQ(s.t->run_training(), ZUN_NN_SUCCESS);
    s.t->model.compiler.properties[IXO_CONFIG_TRAINING_AWARE] = 1;
    zun_nn_compiler_mem_ixo stage(s.t->model.compiler, s.t->training.get());
    first_fit_ixo_nn_mem_manager manager;
    // The training simulation ignores exclude_io.
    ASSERT_EQ(simulate_stage(stage, manager), ZUN_NN_SUCCESS);
    EXPECT_EQ(zun_test_event_text(manager), "a1 a6 p32 a2 a7 a4 p72 a3 a8 p104 f1 f6 f2 f7 f4 f3 f8");
    EXPECT_EQ(manager.peaks().size(), stage.targets().size());
}

TEST(TrainingSimulation, GradientsOfAnInPlaceLayerShareMemoryToo) {
    zun_test_lowered m;
    zun_test_in_place_chain(m);
    m.install();
    m.property(IXO_CONFIG_TRAINING_AWARE) = 1;
    zun_nn_compiler_training_ixo training(m.compiler, "", nullptr);
    for (zun_nn_target_ixo* target : m.planned_targets()) {
        ASSERT_EQ(training.create_gradient_tensors(*target), ZUN_NN_SUCCESS);
    }
    zun_nn_compiler_mem_ixo stage(m.compiler, &training);
    first_fit_ixo_nn_mem_manager manager;
    ASSERT_EQ(simulate_stage(stage, manager), ZUN_NN_SUCCESS);
    // x0 y1 y2 2 z3, gradients x4 y5 y2 6 z7 (alignment 8, sizes alike).
    EXPECT_EQ(manager.records()[2].fused_to, 1);
    EXPECT_EQ(manager.records()[6].fused_to, 5);
    // r allocates nothing of its own; y and its gradient are released when
    // their second reference (y2's) goes.
    EXPECT_EQ(zun_test_event_text(manager), "a0 a4 p128 a1 a5 p192 p192 a3 a7 p224 f0 f4 f1 f5 f3 f7");
    ASSERT_EQ(manager.plan_allocations(), ZUN_NN_SUCCESS);
    EXPECT_EQ(zun_test_check_legacy_plan(manager), "");
}

struct refusal_case {
    char const* name;
    bool with_stage;
    bool two_inputs;  // the in-place layer reads x as well
    char const* log;  // everything logged at information level and above
};
void PrintTo(refusal_case const& c, std::ostream* os) { *os << c.name; }

const refusal_case kRefusals[] = {
    {"no_stage", false, false, "ERROR: training compiler stage pointer is nullptr in simulate allocations for train!\n"},
    {"in_place_two_inputs", true, true, ""},
};

class TrainingRefusal : public ::testing::TestWithParam<refusal_case> {};

TEST_P(TrainingRefusal, FailsWith5BeforeAnyEvent) {
    refusal_case const& c = GetParam();
    zun_test_lowered m;
    zun_test_registration const r = zun_test_in_place_chain(m);
    if (c.two_inputs) {
        m.targets[2]->list(IXO_TENSOR_KIND_INPUT).push_back(r.all[0]);
    }
    zun_nn_compiler_training_ixo training(m.compiler, "", nullptr);
    first_fit_ixo_nn_mem_manager manager;
    ASSERT_EQ(manager.register_all_tensors(r.all, r.inputs, r.outputs), ZUN_NN_SUCCESS);
    zun_nn_mem_alloc_simulator_train simulator(c.with_stage ? &training : nullptr);
    int status = -1;
    std::string const log = zun_test::log_at(zun_nn_logging::LEVEL_INFO, [&] {
        status = simulator.simulate_allocations(m.planned_targets(), false, manager);
    });
    EXPECT_EQ(status, ZUN_NN_ERR_INVALID);
    EXPECT_EQ(log, c.log);
    EXPECT_TRUE(manager.events().empty());
}

INSTANTIATE_TEST_SUITE_P(Training, TrainingRefusal, ::testing::ValuesIn(kRefusals), zun_test_row_name());

}  // namespace
