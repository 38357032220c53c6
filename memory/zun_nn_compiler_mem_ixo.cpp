/*
 * Turns the lowered targets and their tensor records into a memory plan with one of several
 * interchangeable managers. compile checks the options, fills the lists, then either runs the
 * manager its table names or searches and falls back. Every path takes the same steps: register
 * the records with a manager, let a simulator replay the targets into it, plan, validate, and
 * write the offsets back to the records. The resulting pool sizes wait in mSizes and are published
 * only when the whole plan succeeded.
 */
#include "memory/zun_nn_compiler_mem_ixo.h"

#include <unordered_set>

#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/zun_nn_graph_traverser_base.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_status.h"
#include "lowering/ixo_nn_helper.h"
#include "memory/managers/best_fit_ixo_nn_mem_manager.h"
#include "memory/managers/exhaustive_ixo_nn_mem_manager.h"
#include "memory/managers/first_fit_ixo_nn_mem_manager.h"
#include "memory/managers/no_reuse_ixo_nn_mem_manager.h"
#include "memory/managers/worst_fit_ixo_nn_mem_manager.h"
#include "memory/zun_nn_mem_alloc_simulator.h"
#include "memory/zun_nn_mem_alloc_simulator_train.h"
#include "memory/zun_nn_mem_training_records.h"

namespace {

constexpr char kStageName[] = "memory_planning";
// As the largest 32-bit value it loses every "smaller scratch pool" comparison in plan_fallback,
// so a real size beats it.
constexpr uint32_t kUnplaced = 0xFFFFFFFFu;
// Above this many traversed nodes the search gets 1 second, else 5.
constexpr uint32_t kLargeGraphNodes = 99;
constexpr uint32_t kLargeGraphSearchSeconds = 1;
constexpr uint32_t kSmallGraphSearchSeconds = 5;

using manager_ptr = std::unique_ptr<zun_nn_mem_manager_ixo>;
using manager_maker = manager_ptr (*)();

// Gives every manager type the same function pointer signature, which lets the tables below hold
// them as constants and build a manager only when its row is used.
template <class Manager>
manager_ptr make_manager() {
    return manager_ptr(new Manager());
}

// Property 26: the manager of each strategy; none for the search.
struct strategy_row {
    // Null only in row 0, which compile reads as a request for the search.
    manager_maker make;
    char const* warning;
};
// The row index is the property value, so the order of rows is part of the option's meaning: 3
// must stay best fit.
constexpr strategy_row kStrategies[] = {
    {nullptr, nullptr},
    {&make_manager<no_reuse_ixo_nn_mem_manager>, "Not reusing scratch buffer, will be large runtime memory footprint!"},
    {&make_manager<first_fit_ixo_nn_mem_manager>, nullptr},
    {&make_manager<best_fit_ixo_nn_mem_manager>, nullptr},
    {&make_manager<worst_fit_ixo_nn_mem_manager>, nullptr},
};
// Derived from the table, so compile's range check follows when a row is added.
constexpr uint32_t kStrategyCount = sizeof(kStrategies) / sizeof(kStrategies[0]);

// The fallbacks of the search, in order of preference on a tie.
constexpr manager_maker kFallbacks[] = {
    &make_manager<first_fit_ixo_nn_mem_manager>,
    &make_manager<best_fit_ixo_nn_mem_manager>,
    &make_manager<worst_fit_ixo_nn_mem_manager>,
};

zun_nn_pool_sizes sizes_of(zun_nn_mem_manager_ixo const& manager) {
    return zun_nn_pool_sizes{manager.scratch_mem_size(), manager.persistant_mem_size(), manager.constant_mem_size()};
}

// The sizes are printed as signed numbers: one above 2,147,483,647 shows up negative, and
// kUnplaced as -1.
void log_plan(char const* planner, zun_nn_pool_sizes const& sizes) {
    zun_nn_logging::info("memory planner %s -> scratch_size: %d, persist_size: %d, const_size: %d", planner,
                         static_cast<int>(sizes.scratch), static_cast<int>(sizes.persistent),
                         static_cast<int>(sizes.constant));
}

}  // namespace

zun_nn_compiler_mem_ixo::zun_nn_compiler_mem_ixo(zun_nn_compiler_internal& compiler,
                                                 zun_nn_mem_training_records* training)
    : zun_nn_compiler_stage(compiler, kStageName), mTrainingStage(training) {}

zun_nn_compiler_mem_ixo::~zun_nn_compiler_mem_ixo() = default;

int zun_nn_compiler_mem_ixo::cleanup() { return ZUN_NN_SUCCESS; }

// The option checks come before the lists are filled, so a refused option leaves the lists empty
// and the object can still compile later.
int zun_nn_compiler_mem_ixo::compile(zun_nn_graph_base& /*graph*/) {
    if (compiler().get_compiling_option(IXO_CONFIG_CODE_GENERATION) == 1) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    uint32_t const strategy = compiler().get_compiling_option(IXO_CONFIG_MEM_PLANNING);
    if (strategy >= kStrategyCount) {
        zun_nn_logging::info("Memory planning config %d not supported", static_cast<int>(strategy));
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    int status = populate_target_and_tensors();
    if (status != ZUN_NN_SUCCESS) {
        zun_nn_logging::info("Failed to populate target and tensors");
        return status;
    }
    strategy_row const& row = kStrategies[strategy];
    if (row.warning != nullptr) {
        zun_nn_logging::warn("%s", row.warning);
    }
    // The temporary manager lives until the end of this whole statement, so the pointer stays
    // valid throughout plan_with_strategy.
    status = row.make == nullptr ? plan_by_searching_all_strategies() : plan_with_strategy(row.make().get());
    if (status != ZUN_NN_SUCCESS) {
        zun_nn_logging::error("Memory planning stage failed!");
        return status;
    }
    // Reached only with a zero status; on a failure mSizes may hold numbers, but they stay inside
    // this object.
    mSizes.publish(compiler());
    return ZUN_NN_SUCCESS;
}

int zun_nn_compiler_mem_ixo::populate_target_and_tensors() {
    // The lists of an earlier compile point at records the target stage has
    // freed since (at its cleanup): a second compile of one stage object
    // fails here, before anything in them is read.
    if (!mTargets.empty() || !mTensors.empty() || !mInputs.empty() || !mOutputs.empty()) {
        return ZUN_NN_ERR_INVALID;
    }
    mExcludeIo = compiler().get_compiling_option(IXO_CONFIG_EXCLUDE_IO) != 0;
    mTraining = compiler().get_compiling_option(IXO_CONFIG_TRAINING_AWARE) != 0;
    zun_nn_graph_traverser_base* traverser = compiler().get_graph_traverser();
    if (traverser == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    mNodeCount = static_cast<uint32_t>(traverser->count());

    // Gathered into three lists first because the planning order (constant, scratch, persistent)
    // differs from the order in which the helper fills them.
    std::vector<ixo_tensor*> scratch;
    std::vector<ixo_tensor*> persistent;
    std::vector<ixo_tensor*> constant;
    // All three run, in this order.
    int status = ixo_nn_helper::get_ixo_targets(compiler(), mTargets);
    status |= ixo_nn_helper::get_ixo_tensors_io(compiler(), mInputs, mOutputs);
    status |= ixo_nn_helper::get_ixo_tensors(compiler(), scratch, persistent, constant);
    if (status != ZUN_NN_SUCCESS) {
        return status;
    }
    for (std::vector<ixo_tensor*> const* list : {&constant, &scratch, &persistent}) {
        mTensors.insert(mTensors.end(), list->begin(), list->end());
    }
    // Without a training stage there is nothing to add; the training
    // simulator reports the missing stage.
    if (!mTraining || mTrainingStage == nullptr) {
        return ZUN_NN_SUCCESS;
    }
    // Collected apart from mTensors, since growing that vector inside the loop over it would
    // invalidate the loop's iterators.
    std::vector<ixo_tensor*> added;
    // Two records that share a gradient or a state add it once, and the separate vector keeps the
    // order in which they were first met.
    std::unordered_set<ixo_tensor const*> seen;
    auto add = [&](ixo_tensor* record) {
        if (record != nullptr && seen.insert(record).second) {
            added.push_back(record);
        }
    };
    for (ixo_tensor const* record : mTensors) {
        add(mTrainingStage->get_gradient(record));
        for (ixo_tensor* state : mTrainingStage->get_optim_state_tensors(record)) {
            add(state);
        }
    }
    mTensors.insert(mTensors.end(), added.begin(), added.end());
    return ZUN_NN_SUCCESS;
}

std::unique_ptr<zun_nn_mem_alloc_simulator> zun_nn_compiler_mem_ixo::make_simulator() const {
    if (mTraining) {
        return std::unique_ptr<zun_nn_mem_alloc_simulator>(new zun_nn_mem_alloc_simulator_train(mTrainingStage));
    }
    return std::unique_ptr<zun_nn_mem_alloc_simulator>(new zun_nn_mem_alloc_simulator());
}

// The statuses are joined bit by bit, so the result is reliable only as zero or not zero: 2 and 5
// together give 7, which is neither of them. Registration comes first because the simulator then
// works on a manager that already knows the records.
int zun_nn_compiler_mem_ixo::plan_and_validate(zun_nn_mem_manager_ixo& manager,
                                               zun_nn_mem_alloc_simulator& simulator) {
    int status = manager.register_all_tensors(mTensors, mInputs, mOutputs);
    status |= simulator.simulate_allocations(mTargets, mExcludeIo, manager);
    status |= manager.plan_allocations();
    status |= manager.validate_memory_plan(mTargets);
    return status;
}

int zun_nn_compiler_mem_ixo::plan_with_strategy(zun_nn_mem_manager_ixo* manager) {
    if (manager == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    std::unique_ptr<zun_nn_mem_alloc_simulator> simulator = make_simulator();
    int status = plan_and_validate(*manager, *simulator);
    log_plan(manager->name().c_str(), sizes_of(*manager));
    status |= manager->set_ixo_offsets(mExcludeIo);
    // Taken after the offsets are written and whatever the status says; compile decides whether
    // the sizes are published.
    mSizes = sizes_of(*manager);
    return status;
}

int zun_nn_compiler_mem_ixo::plan_by_searching_all_strategies() {
    exhaustive_ixo_nn_mem_manager search;
    std::unique_ptr<zun_nn_mem_alloc_simulator> simulator = make_simulator();
    int status = search.register_all_tensors(mTensors, mInputs, mOutputs);
    status |= simulator->simulate_allocations(mTargets, mExcludeIo, search);
    // Unlike plan_with_strategy this stops at once, because searching on an incomplete simulation
    // would spend the whole time-out for nothing.
    if (status != ZUN_NN_SUCCESS) {
        zun_nn_logging::info("Failed to simulate memory allocations");
        return status;
    }
    zun_nn_logging::info("Total Nodes: %d", static_cast<int>(mNodeCount));
    // 99 nodes still get 5 seconds, 100 nodes get 1.
    search.set_timeout_secs(mNodeCount > kLargeGraphNodes ? kLargeGraphSearchSeconds : kSmallGraphSearchSeconds);
    // Kept apart from status because two of its failures are not final: they lead to the fallback.
    int const searched = search.plan_allocations();
    if (searched == ZUN_NN_SUCCESS) {
        status = search.validate_memory_plan(mTargets);
        if (status != ZUN_NN_SUCCESS) {
            zun_nn_logging::error("Invalid memory plan generated!");
            return status;
        }
        // The plan is valid by now, so flags, offsets and write-back all run and their statuses
        // are joined.
        status = search.set_ixo_flags();
        status |= search.compute_offsets();
        status |= search.set_ixo_offsets(mExcludeIo);
        log_plan("exhaustive search", sizes_of(search));
        mSizes = sizes_of(search);
        return status;
    }
    // Running out of placements and running out of time are treated alike; any other failure goes
    // back to compile unchanged.
    if (searched == ZUN_NN_ERR_NOT_FOUND || searched == ZUN_NN_ERR_TIMEOUT) {
        zun_nn_logging::info("Exhaustive search timed out, falling back to first fit memory planning.");
        return plan_fallback(*simulator);
    }
    mSizes = zun_nn_pool_sizes{kUnplaced, kUnplaced, kUnplaced};
    return searched;
}

// Each manager that wins writes its offsets over those of the one before, so the records end with
// the last winner's plan. With scratch sizes 4096, 3072 and 3072, first fit writes, best fit
// overwrites it, and worst fit ties and writes nothing.
int zun_nn_compiler_mem_ixo::plan_fallback(zun_nn_mem_alloc_simulator& simulator) {
    zun_nn_pool_sizes best;
    bool first = true;
    for (manager_maker make : kFallbacks) {
        manager_ptr manager = make();
        // A manager that fails here ends the fallback, even when an earlier one has already
        // written a plan.
        int const status = plan_and_validate(*manager, simulator);
        if (status != ZUN_NN_SUCCESS) {
            zun_nn_logging::error("Invalid memory plan generated!");
            return status;
        }
        zun_nn_pool_sizes const sizes = sizes_of(*manager);
        log_plan(manager->name().c_str(), sizes);
        // The first manager has nothing to compare with, so it wins unless it reports kUnplaced;
        // later ones must be strictly smaller.
        bool const wins = first ? sizes.scratch != kUnplaced : sizes.scratch < best.scratch;
        if (first && !wins) {
            // Gives the next managers a value that any real scratch size beats.
            best = zun_nn_pool_sizes{kUnplaced, kUnplaced, kUnplaced};
        }
        first = false;
        if (!wins) {
            continue;
        }
        best = sizes;
        // Written now and not after the loop, because the manager holding the plan is destroyed at
        // the end of this pass.
        int const written = manager->set_ixo_offsets(mExcludeIo);
        if (written != ZUN_NN_SUCCESS) {
            zun_nn_logging::info("Failed to create memory plan for manager %s", manager->name().c_str());
            mSizes = best;
            return written;
        }
    }
    mSizes = best;
    return ZUN_NN_SUCCESS;
}
