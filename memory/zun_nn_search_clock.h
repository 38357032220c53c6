#ifndef ZUN_NN_SEARCH_CLOCK_H
#define ZUN_NN_SEARCH_CLOCK_H

#include <cstdint>

// The only time source of memory planning. A search bounded by seconds would
// make the plan, and so the model binary, depend on the machine's speed and
// load; instead it counts the work it has done, from 0 where it starts, and
// reads elapsed whole seconds as units / rate. Unscripted it reads no time at
// all: the elapsed seconds are a function of the input, so a model gives the
// same bytes on every machine.
//
// What a unit is, per search:
// - random phase of the scratch search: R x R per trial, R the rectangles
//   registered with the packer (a trial's walks look at up to every placed
//   rectangle for each of its own), but at least kRandomPhaseUnitsPerRectangle
//   x R: every trial of a pool counts the same and the number of trials
//   depends on the pool alone;
// - exhaustive search of the legacy planner: for each placement mask tried,
//   the chunk count of the search pool it saves (at least 1).
//
// Tests that can reach a limit script the readings with set_script (through
// a process-wide hook, since the searches create their clocks themselves).
class zun_nn_search_clock {
public:
    // Units per second, calibrated from the planner benchmarks: Release build
    // on the CI runner, median units per wall second at 1,000 layers, two
    // significant figures. Plans follow these values, so they change only on
    // purpose, never to track a machine.
    //
    // Provisional until those benchmarks run on the CI runner. Random phase:
    // zun_nn_compiler_mem_planning_bench (Release) ran random trials of 1,001
    // memory tensors over 1,000 layers (chain and wide residual traces) at
    // 2.0e8 to 5.0e8 units per wall second on a shared development machine
    // under heavy load (load average 17 to 26 on 8 cores), median 2.9e8 over
    // 50 runs. Exhaustive search: exhaustive_ixo_nn_mem_manager_bench
    // (Release) planned the same 1,000-layer traces at 2.2e7 (chain) and
    // 3.3e7 (wide residual) units per wall second, medians of 30 runs on the
    // same machine at load average 4 to 6; 2.7e7 is the median of the two.
    static constexpr uint64_t kRandomPhaseUnitsPerSecond = 290000000;
    static constexpr uint64_t kExhaustiveUnitsPerSecond = 27000000;

    // The least a random trial counts per rectangle. A trial places and files
    // every rectangle, so its time grows at least linearly with R, while R x R
    // shrinks faster: at the rate's calibration size (1,000 layers, R about
    // 1,000) a trial counts 1,000 units per rectangle. In one build, trials of
    // a chain of 83 rectangles counted R x R ran 14 times slower per unit
    // than trials of 1,000, and their search as many times its limit.
    // Counting a small pool's trial at the calibration's units per rectangle
    // keeps every pool within its limit; pools of more than 1,000 rectangles
    // count R x R.
    static constexpr uint64_t kRandomPhaseUnitsPerRectangle = 1000;

    // Elapsed whole seconds for the units counted so far.
    using script = uint64_t (*)(uint64_t units);

    // A rate of 0 counts as 1.
    explicit zun_nn_search_clock(uint64_t units_per_second);

    // The search begins: the count goes back to 0.
    void start();
    // Adds work; the count saturates instead of wrapping.
    void add_units(uint64_t units);
    uint64_t get_units() const { return mUnits; }
    // Whole seconds since start, truncated: units / rate, or the script's
    // answer when one is installed.
    uint64_t elapsed_seconds() const;

    // Installs a script for every clock; null restores units / rate.
    static void set_script(script s);

private:
    static script& installed();

    uint64_t mUnitsPerSecond;
    uint64_t mUnits = 0;
};

#endif
