// The memory planning stage ("memory_planning_v2") on builder graphs, mode 0,
// graph inputs and outputs in the scratch pool:
//   zun_nn_compiler_mem_planning_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
// Traces: MobileNet v1 and v2 (224 x 224, INT8, activations fused into each
// convolution, residual additions as nodes), a chain and a wide residual
// network (block inputs added four layers later, widths 16 to 256) of 100,
// 1,000 and 10,000 layers.
//
// The timed loop is one compile of the stage. The counters of a trace, all
// worked out outside the timing:
//   bound           lower bound of the scratch pool (no packing is smaller)
//   s0_over_bound   scratch size / bound after strategy 0
//   s20_over_bound  the same for the best of strategies 0 to 20
//   stage_over_bound  the same for the stage (random orders included)
//   random_trials   random orders the stage tried; bound_stop 1 when reaching
//                   the bound ended them
//   pack_ns_per_tensor, stage_ns_per_tensor  one packing (strategy 0) and the
//                   whole stage, per scratch memory tensor
//   random_units_per_s  work units (R x R per trial, R rectangles) of random
//                   trials per wall second; the median at 1,000 layers sets
//                   zun_nn_search_clock::kRandomPhaseUnitsPerSecond
// Every plan passes the plan check; MobileNet's bounds must be 1,204,224 (v1)
// and 1,505,280 (v2).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "compiler/zun_nn_compiler_ixo.h"
#include "compiler_interface/zun_nn_compiler_property.h"
#include "memory/zun_nn_2d_memory_packing.h"
#include "memory/zun_nn_compiler_mem_planning.h"
#include "memory/zun_nn_mem_peak_lower_bound.h"
#include "memory/zun_nn_search_clock.h"
#include "tests/memory/zun_test_plan_graph.h"

namespace {

constexpr uint32_t kStart = 16;
constexpr uint32_t kAlignment = 16;

// ---- graphs -------------------------------------------------------------------

// Builds layer by layer: each layer an op node reading the previous one (and
// any extra inputs), its output C x H x W INT8 bytes.
class net {
public:
    explicit net(zun_test_plan_graph& g) : mG(g) {}

    std::string input(uint32_t c, uint32_t hw) { return add_input("in", c * hw * hw); }
    // A layer with a weight constant of `weights` bytes (none for 0).
    std::string layer(const std::string& from, uint32_t c, uint32_t hw, uint32_t weights = 0,
                      zun_nn_op_type op = CONV2D, const std::string& also = "") {
        const std::string name = "l" + std::to_string(mLayers++);
        std::vector<std::string> inputs = {from};
        if (!also.empty()) {
            inputs.push_back(also);
        }
        if (weights != 0) {
            mG.constant(name + "_w", {weights, zun_nn_tensor_storage::MEMORY_CONSTANT, kAlignment});
            inputs.push_back(name + "_w");
        }
        mG.op(name, inputs, {c * hw * hw, zun_nn_tensor_storage::MEMORY_SCRATCH, kAlignment}, op);
        return name;
    }
    void output(const std::string& from) { mG.output("out", from); }
    uint32_t layers() const { return mLayers; }

private:
    std::string add_input(const std::string& name, uint32_t size) {
        mG.input(name, {size, zun_nn_tensor_storage::MEMORY_SCRATCH, kAlignment});
        return name;
    }
    zun_test_plan_graph& mG;
    uint32_t mLayers = 0;
};

void mobilenet_v1(zun_test_plan_graph& g) {
    net n(g);
    uint32_t hw = 112;
    uint32_t c = 32;
    std::string x = n.layer(n.input(3, 224), c, hw, 3 * 3 * 3 * c);
    const uint32_t blocks[][2] = {{64, 1},  {128, 2}, {128, 1}, {256, 2}, {256, 1}, {512, 2},  {512, 1},
                                  {512, 1}, {512, 1}, {512, 1}, {512, 1}, {1024, 2}, {1024, 1}};
    for (const auto& block : blocks) {
        hw /= block[1];
        x = n.layer(x, c, hw, 3 * 3 * c, DEPTHWISE_CONV2D);
        x = n.layer(x, block[0], hw, c * block[0]);
        c = block[0];
    }
    x = n.layer(x, c, 1, 0, AVGPOOL);
    n.output(n.layer(x, 1000, 1, c * 1000, FULLY_CONNECTED));
}

void mobilenet_v2(zun_test_plan_graph& g) {
    net n(g);
    uint32_t hw = 112;
    uint32_t c = 32;
    std::string x = n.layer(n.input(3, 224), c, hw, 3 * 3 * 3 * c);
    // Expansion t, output channels, repeats, first stride.
    const uint32_t groups[][4] = {{1, 16, 1, 1},  {6, 24, 2, 2},  {6, 32, 3, 2},  {6, 64, 4, 2},
                                  {6, 96, 3, 1},  {6, 160, 3, 2}, {6, 320, 1, 1}};
    for (const auto& group : groups) {
        for (uint32_t i = 0; i < group[2]; ++i) {
            const uint32_t stride = i == 0 ? group[3] : 1;
            const uint32_t hidden = c * group[0];
            std::string y = group[0] == 1 ? x : n.layer(x, hidden, hw, c * hidden);
            hw /= stride;
            y = n.layer(y, hidden, hw, 3 * 3 * hidden, DEPTHWISE_CONV2D);
            y = n.layer(y, group[1], hw, hidden * group[1]);
            if (stride == 1 && c == group[1]) {
                y = n.layer(y, c, hw, 0, ELEMENTWISE_ADD, x);
            }
            x = y;
            c = group[1];
        }
    }
    x = n.layer(x, 1280, hw, c * 1280);
    x = n.layer(x, 1280, 1, 0, AVGPOOL);
    n.output(n.layer(x, 1000, 1, 1280 * 1000, FULLY_CONNECTED));
}

// Widths 16 to 256 in steps of 16, in a scattered but fixed order.
uint32_t width(uint32_t i, uint32_t step) { return 16 * (1 + (i * step) % 16); }

constexpr uint32_t kSide = 28;
constexpr uint32_t kKernel = 3 * 3;

void chain(zun_test_plan_graph& g, uint32_t layers) {
    net n(g);
    uint32_t previous = 16;
    std::string x = n.input(previous, kSide);
    for (uint32_t i = 0; i < layers; ++i) {
        const uint32_t c = width(i, 7);
        x = n.layer(x, c, kSide, kKernel * previous * c);
        previous = c;
    }
    n.output(x);
}

// Blocks of four convolutions whose input is added to their output, then a
// convolution to the next block's width.
void wide_residual(zun_test_plan_graph& g, uint32_t layers) {
    net n(g);
    uint32_t w = 16;
    std::string x = n.input(w, kSide);
    // A 3 x 3 convolution from `c` channels to `to`.
    auto conv = [&](const std::string& from, uint32_t& c, uint32_t to) {
        const std::string name = n.layer(from, to, kSide, kKernel * c * to);
        c = to;
        return name;
    };
    for (uint32_t b = 0; n.layers() + 6 <= layers; ++b) {
        uint32_t c = w;
        std::string y = x;
        for (uint32_t i = 0; i < 3; ++i) {
            y = conv(y, c, width(4 * b + i, 7));
        }
        y = conv(y, c, w);
        y = n.layer(y, w, kSide, 0, ELEMENTWISE_ADD, x);
        x = conv(y, c, width(b, 5));
        w = c;
    }
    while (n.layers() < layers) {
        x = n.layer(x, w, kSide, kKernel * w * w);
    }
    n.output(x);
}

// ---- one trace ------------------------------------------------------------------

// Counts the random phase's readings of the search clock, answering as the
// unscripted clock would.
struct clock_probe {
    static uint64_t& readings() {
        static uint64_t n = 0;
        return n;
    }
    static uint64_t read(uint64_t units) {
        ++readings();
        return units / zun_nn_search_clock::kRandomPhaseUnitsPerSecond;
    }
};

struct planned {
    zun_nn_compiler_ixo compiler;
    zun_nn_compiler_mem_planning stage{compiler};
    zun_test_plan_graph g;
};

using seconds = std::chrono::duration<double>;
using wall = std::chrono::steady_clock;

uint32_t peak_of(const zun_nn_2d_memory_packing& packer) {
    uint32_t peak = 0;
    packer.get_peak_size(peak);
    return peak;
}

// Best peak of strategies 0 to 20, each on a fresh copy.
uint32_t best_strategy_peak(const zun_nn_2d_memory_packing& registered) {
    uint32_t best = 0xFFFFFFFFu;
    for (uint32_t s = STRAT_KEEP_ORDER; s < STRAT_RANDOM; ++s) {
        zun_nn_2d_memory_packing copy = registered;
        if (copy.pack_tensors(static_cast<zun_nn_alloc_strategy>(s)) == 0) {
            best = std::min(best, peak_of(copy));
        }
    }
    return best;
}

uint64_t rectangles(const std::vector<zun_nn_mem_tensor>& tensors) {
    uint64_t r = 0;
    for (const zun_nn_mem_tensor& t : tensors) {
        r += t.get_buffers().size();
    }
    return r;
}

// Random trials as the stage runs them (pack, read the peak, keep a better
// copy) for about half a second: units (R x R a trial) per wall second.
double random_units_per_second(const zun_nn_2d_memory_packing& registered, uint64_t r) {
    zun_nn_2d_memory_packing packer = registered;
    packer.pack_tensors(STRAT_KEEP_ORDER);
    uint32_t best = peak_of(packer);
    zun_nn_2d_memory_packing trial = packer;
    uint64_t trials = 0;
    const wall::time_point start = wall::now();
    double elapsed = 0;
    while (elapsed < 0.5 || trials < 5) {
        trial.pack_tensors(STRAT_RANDOM);
        const uint32_t peak = peak_of(trial);
        if (peak < best) {
            best = peak;
            packer = trial;
        }
        ++trials;
        elapsed = seconds(wall::now() - start).count();
    }
    return static_cast<double>(trials) * static_cast<double>(r * r) / elapsed;
}

uint64_t past_any_limit(uint64_t) { return 1000; }

// The graph built, the stage made and the execution order installed, as
// the stages before memory planning leave them; 0 on success.
int prepare(planned& p, void (*build)(zun_test_plan_graph&)) {
    build(p.g);
    if (!p.g.ok() || p.stage.init() != 0) {
        return -1;
    }
    p.compiler.set_property(IXO_CONFIG_MEM_PLANNING, 0);
    p.compiler.set_property(IXO_CONFIG_EXCLUDE_IO, 0);
    return p.g.install_order(p.compiler);
}

// The stage's compile, its random phase cut short when `quick`.
int compile(planned& p, bool quick) {
    zun_nn_search_clock::set_script(quick ? &past_any_limit : &clock_probe::read);
    p.stage.cleanup();
    const int status = p.stage.compile(p.g.graph());
    zun_nn_search_clock::set_script(nullptr);
    return status;
}

bool plan_holds(planned& p) {
    return zun_test_check_pools(p.stage, p.g.graph()).empty() &&
           zun_test_check_addresses(p.compiler, p.g.graph(), false).empty();
}

void BM_memory_planning(benchmark::State& state, void (*build)(zun_test_plan_graph&), uint64_t expected_bound) {
    // Outside the timing: the scratch pool as the stage generates it (its
    // maps stay after a compile).
    planned probe;
    std::vector<zun_nn_mem_tensor> scratch;
    if (prepare(probe, build) != 0 || compile(probe, true) != 0 || probe.stage.generate_scratch_mem_tensors(probe.g.graph(), scratch) != 0) {
        state.SkipWithError("the graph cannot be planned");
        return;
    }
    const uint64_t bound = zun_nn_mem_peak_lower_bound(scratch);
    if (expected_bound != 0 && bound != expected_bound) {
        state.SkipWithError("lower bound differs from the expected one");
        return;
    }
    zun_nn_2d_memory_packing registered;
    for (const zun_nn_mem_tensor& t : scratch) {
        registered.add_tensor(t.get_tensor_id(), t);
    }
    registered.configure_start_addr(kStart);
    const double n = static_cast<double>(scratch.size());
    zun_nn_2d_memory_packing once = registered;
    const wall::time_point pack_start = wall::now();
    once.pack_tensors(STRAT_KEEP_ORDER);
    const double pack_seconds = seconds(wall::now() - pack_start).count();
    const uint32_t s0 = peak_of(once);
    const uint32_t s20 = best_strategy_peak(registered);
    const double units_per_second = random_units_per_second(registered, rectangles(scratch));

    double stage_seconds = 0;
    uint32_t stage_size = 0;
    for (auto _ : state) {
        state.PauseTiming();
        planned p;
        if (prepare(p, build) != 0) {
            state.SkipWithError("the graph cannot be planned");
            break;
        }
        clock_probe::readings() = 0;
        const wall::time_point start = wall::now();
        state.ResumeTiming();
        const int status = compile(p, false);
        state.PauseTiming();
        stage_seconds = seconds(wall::now() - start).count();
        stage_size = p.compiler.get_property(IXO_SCRATCH_MEM_SIZE);
        if (status != 0 || !plan_holds(p)) {
            state.SkipWithError("the plan fails the plan check");
            break;
        }
        state.ResumeTiming();
    }
    // The last trial of a phase that reached the bound read no clock.
    const bool by_strategies = s20 == bound;
    const bool bound_stop = stage_size == bound;
    const uint64_t trials = by_strategies ? 0 : clock_probe::readings() + (bound_stop ? 1 : 0);
    const double b = static_cast<double>(bound);
    state.counters["tensors"] = n;
    state.counters["bound"] = b;
    state.counters["s0_over_bound"] = s0 / b;
    state.counters["s20_over_bound"] = s20 / b;
    state.counters["stage_over_bound"] = stage_size / b;
    state.counters["random_trials"] = static_cast<double>(trials);
    state.counters["bound_stop"] = bound_stop ? 1 : 0;
    state.counters["pack_ns_per_tensor"] = pack_seconds * 1e9 / n;
    state.counters["stage_ns_per_tensor"] = stage_seconds * 1e9 / n;
    state.counters["random_units_per_s"] = units_per_second;
}

void chain_100(zun_test_plan_graph& g) { chain(g, 100); }
void chain_1000(zun_test_plan_graph& g) { chain(g, 1000); }
void residual_100(zun_test_plan_graph& g) { wide_residual(g, 100); }
void residual_1000(zun_test_plan_graph& g) { wide_residual(g, 1000); }
void chain_10000(zun_test_plan_graph& g) { chain(g, 10000); }
void residual_10000(zun_test_plan_graph& g) { wide_residual(g, 10000); }

}  // namespace

BENCHMARK_CAPTURE(BM_memory_planning, mobilenet_v1, mobilenet_v1, 1204224)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_memory_planning, mobilenet_v2, mobilenet_v2, 1505280)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_memory_planning, chain_100, chain_100, 0)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_memory_planning, chain_1000, chain_1000, 0)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_memory_planning, residual_100, residual_100, 0)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_memory_planning, residual_1000, residual_1000, 0)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_memory_planning, chain_10000, chain_10000, 0)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_memory_planning, residual_10000, residual_10000, 0)->Iterations(1)->UseRealTime();
BENCHMARK_MAIN();
