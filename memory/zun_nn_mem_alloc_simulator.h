#ifndef ZUN_NN_MEM_ALLOC_SIMULATOR_H
#define ZUN_NN_MEM_ALLOC_SIMULATOR_H

#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include "lowering/records/ixo_tensor.h"

class zun_nn_mem_manager_ixo;
class zun_nn_target_ixo;

// Runs the lowering targets in execution order, as the accelerator would, and
// tells a legacy memory manager when each scratch record comes alive and dies
// (alloc_tensor, free_tensor, and check_peak_mem after every target). The
// manager keeps the resulting events; the simulator keeps nothing between
// calls, so one simulator may feed several managers in turn.
//
// Inference lifetimes: a record lives from the target that writes it until
// its last reader has run. A temporary lives for its own target. The output
// of an in-place layer (layer flag bit 8) shares its single input's memory
// (fused_to) and adds its readers to that record, which is sized and aligned
// for both; a chain of such layers ends at the links a plan follows, where
// the next layer writes a buffer of its own. With exclude_io the graph
// inputs and outputs never enter the scratch pool; without it the inputs are
// allocated before the first target with all their readers counted, and the
// outputs released after the last one. A graph input that is also a graph
// output is allocated with the inputs (read or not) and released with the
// outputs.
//
// Status codes: 0; 5 a record the manager does not know, an in-place layer
// with other than one input and one output, a record that is written but
// never read (and is no graph output), a listing that failed, or records
// still live at the end; else the manager's status of a failed alloc or
// release. The events made before a failure stay in the manager.
class zun_nn_mem_alloc_simulator {
public:
    zun_nn_mem_alloc_simulator() = default;
    virtual ~zun_nn_mem_alloc_simulator();
    zun_nn_mem_alloc_simulator(zun_nn_mem_alloc_simulator const&) = delete;
    zun_nn_mem_alloc_simulator& operator=(zun_nn_mem_alloc_simulator const&) = delete;

    // `manager` holds the registered records; `targets` excludes graph output
    // nodes.
    virtual int simulate_allocations(std::vector<zun_nn_target_ixo*> const& targets, bool exclude_io,
                                     zun_nn_mem_manager_ixo& manager);

protected:
    // What one simulation works with.
    struct run_state {
        std::vector<uint32_t> refs;  // readers per record
        std::set<uint32_t> inputs;   // graph-input records that are read
        int status = 0;              // OR of the listings' statuses
    };

    // Counts every listed input and temporary of every target, and notes the
    // graph inputs among them. `verbose` logs the failures (5).
    static int count_references(std::vector<zun_nn_target_ixo*> const& targets, zun_nn_mem_manager_ixo& manager,
                                run_state& run, bool verbose);
    // Fuses the single output of every in-place layer to its single input;
    // `fused` receives the (input, output) record pairs. `verbose` logs the
    // failures (5).
    static int fuse_in_place(std::vector<zun_nn_target_ixo*> const& targets, zun_nn_mem_manager_ixo& manager,
                             run_state& run, bool verbose, std::vector<std::pair<ixo_tensor*, ixo_tensor*>>* fused);
    // Fuses the output record of the in-place `target` to its input record:
    // false (the layer loses its in-place flag, logged) when the input's
    // chain already has as many links as a plan follows. The owner of the
    // memory takes the output's size when that is larger and its alignment
    // when that is stricter.
    static bool fuse_record(zun_nn_target_ixo const& target, uint32_t input, uint32_t output,
                            zun_nn_mem_manager_ixo& manager);
    // Every record that is a graph input and a graph output joins the input
    // set with one reference, the one the end of the run releases.
    static void hold_inputs_that_are_outputs(zun_nn_mem_manager_ixo const& manager, run_state& run);
    // The manager's record index of `tensor`; false when it has none.
    static bool find_index(zun_nn_mem_manager_ixo const& manager, ixo_tensor* tensor, uint32_t& index);
    // Logs the active-list complaint and gives 5 when records are still live.
    static int check_all_released(zun_nn_mem_manager_ixo const& manager);

private:
    // Allocates every output and temporary of the target that lives in the
    // scratch pool: 0, or the status to stop with.
    int allocate_outputs(zun_nn_target_ixo const& target, std::vector<ixo_tensor*> const& produced, bool exclude_io,
                         uint32_t node, zun_nn_mem_manager_ixo& manager, run_state& run,
                         std::set<uint32_t>& outputs) const;
    // Releases one reference of every input and temporary the target read.
    int release_inputs(zun_nn_target_ixo const& target, std::vector<ixo_tensor*> const& read, bool exclude_io,
                       uint32_t node, zun_nn_mem_manager_ixo& manager, run_state const& run) const;
};

#endif
