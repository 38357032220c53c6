#ifndef ZUN_NN_COMPILER_MEM_IXO_H
#define ZUN_NN_COMPILER_MEM_IXO_H

#include <cstdint>
#include <memory>
#include <vector>

#include "compiler_interface/zun_nn_compiler_stage.h"
#include "lowering/records/ixo_tensor.h"
#include "memory/zun_nn_pool_sizes.h"

class zun_nn_mem_alloc_simulator;
class zun_nn_mem_manager_ixo;
class zun_nn_mem_training_records;
class zun_nn_target_ixo;

// The memory planner of the float and training pipelines ("memory_planning").
// It runs after target lowering, on the lowering targets and their
// accelerator tensor records, not on the IR graph: it gives every record an
// offset in its pool (scratch, reused over the execution order; persistent;
// constant, each behind its accelerator header), may mark scratch records as
// placed from the top, and stores the pool sizes in properties 20
// (scratch), 19 (persistent) and 21 (constant).
//
// Property 26 picks the manager: 0 the exhaustive search, falling back to
// first, best and worst fit when it runs out of placements or time; 1 no
// reuse (warned about); 2 first fit; 3 best fit; 4 worst fit; 5 and above
// are refused. The search's time-out is 1 second above 99 traversed nodes,
// else 5, counted on the search clock, so the fallback depends only on the
// model. Property 28 (training) plans the training stage's gradient and
// optimizer-state records too and keeps every record alive to the end;
// property 30 keeps graph inputs and outputs out of the scratch pool.
//
// What it does not guarantee: the smallest pool (the search looks for a plan
// as small as the simulated peak; the fallbacks are first-fit style).
//
// Ownership: the records belong to the target stage (the gradient and state
// records to the training stage); the stage only lists them and writes their
// offsets and flags. It serves one compilation: the lists are never emptied,
// so a second compile registers every record twice and fails with 5. A
// failure keeps the offsets written so far and writes no property.
//
// Statuses: 0; 2 code generation off (property 29 is 1, silent) or an
// unknown strategy; 5 no traverser, a record listed twice, null manager; a
// gatherer's, simulator's or manager's status.
class zun_nn_compiler_mem_ixo : public zun_nn_compiler_stage {
public:
    // `training` (not owned) is the training information stage; null in the
    // float pipeline.
    zun_nn_compiler_mem_ixo(zun_nn_compiler_internal& compiler, zun_nn_mem_training_records* training);
    ~zun_nn_compiler_mem_ixo() override;

    // Nothing to clear (the stage serves one compilation); 0.
    int cleanup() override;
    // The graph is not read.
    int compile(zun_nn_graph_base& graph) override;

    // Reads properties 30 and 28 and fills the lists: targets, graph inputs
    // and outputs, then the records to plan (constant, scratch, persistent,
    // then in training each listed record's gradient and optimizer states,
    // in the order first met, each once).
    int populate_target_and_tensors();
    // Exhaustive search, or the fallbacks when it gives up.
    int plan_by_searching_all_strategies();
    // Registers, simulates, plans, validates and writes the offsets with
    // `manager` (kept by the caller), every step whatever the earlier ones
    // returned; the OR of their statuses, 5 for null.
    int plan_with_strategy(zun_nn_mem_manager_ixo* manager);

    zun_nn_mem_training_records* training_stage() const { return mTrainingStage; }
    std::vector<zun_nn_target_ixo*> const& targets() const { return mTargets; }
    std::vector<ixo_tensor*> const& tensors() const { return mTensors; }
    std::vector<ixo_tensor*> const& inputs() const { return mInputs; }
    std::vector<ixo_tensor*> const& outputs() const { return mOutputs; }
    bool training() const { return mTraining; }
    bool exclude_io() const { return mExcludeIo; }
    uint32_t node_count() const { return mNodeCount; }
    uint32_t scratch_size() const { return mSizes.scratch; }
    uint32_t persistent_size() const { return mSizes.persistent; }
    uint32_t constant_size() const { return mSizes.constant; }

private:
    // The simulator the training flag asks for.
    std::unique_ptr<zun_nn_mem_alloc_simulator> make_simulator() const;
    // Register, simulate, plan and validate, each run: the OR.
    int plan_and_validate(zun_nn_mem_manager_ixo& manager, zun_nn_mem_alloc_simulator& simulator);
    // First, best and worst fit; the smallest scratch pool wins, the earlier
    // manager on a tie.
    int plan_fallback(zun_nn_mem_alloc_simulator& simulator);

    zun_nn_mem_training_records* mTrainingStage;
    std::vector<zun_nn_target_ixo*> mTargets;
    std::vector<ixo_tensor*> mTensors;
    std::vector<ixo_tensor*> mInputs;
    std::vector<ixo_tensor*> mOutputs;
    bool mTraining = false;
    bool mExcludeIo = true;
    uint32_t mNodeCount = 0;
    zun_nn_pool_sizes mSizes;
};

#endif
