// The legacy planner's exhaustive search on simulated runs of the planning
// traces (a chain and a wide residual network of 100 and 1,000 layers, block
// inputs added four layers later, widths 16 to 256 at 28 x 28, INT8):
//   exhaustive_ixo_nn_mem_manager_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
//
// Each layer's output is one scratch record allocated before the layer runs
// with one reference per reader; every reader releases one reference after
// it runs. The timed loop is one plan_allocations (search, then persistent
// and constant planning) with the planning stage's time-outs: 5 seconds up
// to 99 layers, 1 second beyond. Counters:
//   units         work units the search counted (chunks of each pool saved)
//   units_per_s   units per wall second of the search; the median at 1,000
//                 layers sets zun_nn_search_clock::kExhaustiveUnitsPerSecond
//   timed_out     1 when the search ended on its time-out (status 12)
//   scratch_bytes the pool the search had to fit (the simulated peak)

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "ir/zun_nn_status.h"
#include "lowering/records/ixo_tensor.h"
#include "memory/managers/exhaustive_ixo_nn_mem_manager.h"

namespace {

constexpr uint32_t kSide = 28;
constexpr uint32_t kAlignment = 16;

// Widths 16 to 256 in steps of 16, in a scattered but fixed order.
uint32_t width(uint32_t i, uint32_t step) { return 16 * (1 + (i * step) % 16); }

// A simulated run: per layer its output size and the layers it reads (-1:
// the graph input).
struct layer {
    uint32_t size;
    std::vector<int32_t> reads;
};

std::vector<layer> chain(uint32_t layers) {
    std::vector<layer> run;
    for (uint32_t i = 0; i < layers; ++i) {
        run.push_back({width(i, 7) * kSide * kSide, {static_cast<int32_t>(i) - 1}});
    }
    return run;
}

// Blocks of four convolutions whose input is added to their output, then a
// convolution to the next block's width.
std::vector<layer> wide_residual(uint32_t layers) {
    std::vector<layer> run;
    auto add = [&](uint32_t c, std::vector<int32_t> reads) {
        run.push_back({c * kSide * kSide, std::move(reads)});
        return static_cast<int32_t>(run.size()) - 1;
    };
    int32_t x = -1;
    uint32_t w = 16;
    for (uint32_t b = 0; run.size() + 6 <= layers; ++b) {
        int32_t y = x;
        for (uint32_t i = 0; i < 3; ++i) {
            y = add(width(4 * b + i, 7), {y});
        }
        y = add(w, {y});
        y = add(w, {y, x});
        w = width(b, 5);
        x = add(w, {y});
    }
    while (run.size() < layers) {
        x = add(w, {x});
    }
    return run;
}

// Exposes the search's unit count.
class probed_manager : public exhaustive_ixo_nn_mem_manager {
public:
    uint64_t units() const { return mSearchStart.get_units(); }
};

struct simulated {
    std::vector<ixo_tensor_ptr> owned;
    probed_manager manager;
};

// Registers one record per layer output (index 0: the graph input) and feeds
// the manager the run's events.
int simulate(std::vector<layer> const& run, simulated& s) {
    std::vector<uint32_t> readers(run.size() + 1, 0);
    std::vector<ixo_tensor*> all;
    auto record = [&](uint32_t size) {
        s.owned.emplace_back(ixo_tensor_create());
        s.owned.back()->flags = IXO_TENSOR_FLAG_BUFFER;
        s.owned.back()->desc->size = size;
        s.owned.back()->desc->alignment = kAlignment;
        all.push_back(s.owned.back().get());
    };
    record(16 * kSide * kSide);
    for (layer const& l : run) {
        record(l.size);
        for (int32_t r : l.reads) {
            ++readers[static_cast<size_t>(r + 1)];
        }
    }
    ++readers.back();  // the graph output's reader
    ZUN_RETURN_IF_ERROR(s.manager.register_all_tensors(all, {all.front()}, {all.back()}));
    ZUN_RETURN_IF_ERROR(s.manager.alloc_tensor(0, readers[0]));
    for (size_t i = 0; i < run.size(); ++i) {
        ZUN_RETURN_IF_ERROR(s.manager.alloc_tensor(static_cast<uint32_t>(i + 1), readers[i + 1]));
        ZUN_RETURN_IF_ERROR(s.manager.check_peak_mem());
        for (int32_t r : run[i].reads) {
            ZUN_RETURN_IF_ERROR(s.manager.free_tensor(static_cast<uint32_t>(r + 1)));
        }
    }
    return s.manager.set_timeout_secs(run.size() > 99 ? 1 : 5);
}

void run_trace(benchmark::State& state, std::vector<layer> (*make)(uint32_t)) {
    std::vector<layer> const run = make(static_cast<uint32_t>(state.range(0)));
    uint64_t units = 0;
    double seconds = 0;
    int status = ZUN_NN_SUCCESS;
    uint32_t scratch = 0;
    for (auto _ : state) {
        state.PauseTiming();
        simulated s;
        if (simulate(run, s) != ZUN_NN_SUCCESS) {
            state.SkipWithError("simulation refused");
            return;
        }
        state.ResumeTiming();
        auto const begin = std::chrono::steady_clock::now();
        status = s.manager.plan_allocations();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        units += s.manager.units();
        scratch = s.manager.scratch_mem_size();
        state.PauseTiming();
        s.owned.clear();
        state.ResumeTiming();
    }
    if (status != ZUN_NN_SUCCESS && status != ZUN_NN_ERR_TIMEOUT) {
        state.SkipWithError(("search status " + std::to_string(status)).c_str());
        return;
    }
    state.counters["units"] = static_cast<double>(units) / static_cast<double>(state.iterations());
    state.counters["units_per_s"] = seconds > 0 ? static_cast<double>(units) / seconds : 0;
    state.counters["timed_out"] = status == ZUN_NN_ERR_TIMEOUT ? 1 : 0;
    state.counters["scratch_bytes"] = scratch;
}

void BM_chain(benchmark::State& state) { run_trace(state, chain); }
void BM_wide_residual(benchmark::State& state) { run_trace(state, wide_residual); }

BENCHMARK(BM_chain)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_wide_residual)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
