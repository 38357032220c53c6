// The whole compile through the host C API: BremAdaptor_finalize at
// accelerator version 4 on
//   - a chain of N convolutions ([1, 8, 8, 8] INT8, 3 x 3, stride 1,
//     padding 1, 8 filters, per-tensor quantization), N = 10, 100, 1,000
//     and 10,000 (BM_finalize_chain);
//   - a chain of N ReLUs ([1, 8, 8, 8], INT8 or FLOAT32), N = 1,000 and
//     10,000 (BM_finalize_relu_chain/int8, /float32);
//   - 15 one-filter 1 x 1 convolutions on a [1, 1, 3, 1] INT8 input, a
//     small scratch pool of many tensors (BM_finalize_small_pool).
// The graph is built, generated and configured outside the timed region;
// only finalize is timed (manual time).
//   ixo_compile_bench --benchmark_filter=.
// The "per_layer" counter is the time per convolution or ReLU. Targets: at
// 1,000 convolutions it stays within 1.5x of its value at 100; at 10,000
// layers of a chain, within 1.5x of its value at 1,000 (the whole compile
// within 15 times); the small pool compiles in well under a second.
//
// After the benchmarks (unless --no_reports is the last argument), profiled
// compiles of the convolution chain at 100 (40 of them) and 1,000 layers (8),
// and of the INT8 ReLU chain at 1,000 (4) and 10,000 (2), taken in turns, read
// the compiler's stage timers ("Time Take: <ms>ms (<stage>)", info level) and
// print the stages at the larger size (the five slowest, then every one of a
// millisecond or more) with their fastest time per layer at both sizes, so a
// stage that grows faster than the layer count shows as a ratio above 1.
//
// Then a MobileNet-v2 (width 1, 224 x 224, 1,000 classes; see
// zun_test_host_mobilenet.h) built through the same API: BM_finalize_mobilenet
// times its finalize, and the closing report gives that time against a
// memcpy of its weight bytes, with its five slowest stages.
// Runs in a temporary directory (finalize writes the model and graph files),
// which it removes.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "benchmarks/zun_bench_stdout_to_file.h"
#include "include/BremAdaptor.h"
#include "ir/zun_nn_clock.h"
#include "ir/zun_nn_logging.h"
#include "tests/common/zun_test_host_mobilenet.h"
#include "tests/common/zun_test_host_networks.h"
#include "tests/common/zun_test_pipeline_stages.h"

namespace {

zun_test_conv_net chain_of(uint32_t n) {
    zun_test_conv_net net;
    net.data_type = BREM_ADAPTOR_DATATYPE_INT_8;
    net.convs = n;
    net.relu = false;
    net.height = net.width = net.channels = net.filters = 8;
    return net;
}

// One graph built and configured for version 4, then finalized: the time of
// finalize in seconds, negative when a step fails.
template <typename Network>
double timed_finalize(const typename Network::description& net) {
    zun_test_host_graph_of<Network> host(net, "bench");
    if (host.status() != BREM_ADAPTOR_SUCCESS ||
        host.configure({{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4}}) != BREM_ADAPTOR_SUCCESS) {
        return -1.0;
    }
    zun_bench_stdout_to_file quiet("compile_log.txt");
    const auto start = std::chrono::steady_clock::now();
    const int32_t status = BremAdaptor_finalize(host.handle());
    const auto end = std::chrono::steady_clock::now();
    return status == BREM_ADAPTOR_SUCCESS ? std::chrono::duration<double>(end - start).count() : -1.0;
}

// Times finalize on the network, every iteration a fresh graph; the run
// ends with an error when a compile fails. With `layers` > 0 the counter
// "per_layer" gives the time per layer.
template <typename Network>
void time_finalize(benchmark::State& state, const typename Network::description& net, double layers) {
    for (auto _ : state) {
        const double seconds = timed_finalize<Network>(net);
        if (seconds < 0) {
            state.SkipWithError("building or compiling the network failed (see compile_log.txt)");
            break;
        }
        state.SetIterationTime(seconds);
    }
    if (layers > 0) {
        state.counters["per_layer"] =
            benchmark::Counter(layers, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    }
}

void BM_finalize_chain(benchmark::State& state) {
    const auto n = static_cast<uint32_t>(state.range(0));
    time_finalize<zun_test_host_network>(state, chain_of(n), n);
}

BENCHMARK(BM_finalize_chain)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_finalize_relu_chain(benchmark::State& state, int32_t data_type) {
    zun_test_relu_chain_net net;
    net.data_type = data_type;
    net.relus = static_cast<uint32_t>(state.range(0));
    time_finalize<zun_test_host_relu_chain>(state, net, net.relus);
}

BENCHMARK_CAPTURE(BM_finalize_relu_chain, int8, BREM_ADAPTOR_DATATYPE_INT_8)
    ->Arg(1000)
    ->Arg(10000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_finalize_relu_chain, float32, BREM_ADAPTOR_DATATYPE_FLOAT_32)
    ->Arg(1000)
    ->Arg(10000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_finalize_small_pool(benchmark::State& state) {
    zun_test_conv_net net;
    net.data_type = BREM_ADAPTOR_DATATYPE_INT_8;
    net.convs = 15;
    net.relu = false;
    net.height = 1;
    net.width = 3;
    net.channels = net.filters = 1;
    net.kernel = 1;
    time_finalize<zun_test_host_network>(state, net, net.convs);
}

BENCHMARK(BM_finalize_small_pool)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_finalize_mobilenet(benchmark::State& state) {
    time_finalize<zun_test_host_mobilenet>(state, zun_test_mobilenet_net(), 0);
}

BENCHMARK(BM_finalize_mobilenet)->UseManualTime()->Unit(benchmark::kMillisecond);

// The stage timers print whole milliseconds, which at 100 layers leaves most
// stages at 0 or 1. While stages are timed, the library's clock runs a
// thousand times fast, so that each printed "millisecond" is a microsecond.
constexpr double kClockSpeedUp = 1000.0;

int64_t fast_clock_ns() {
    const auto since_start = std::chrono::steady_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(since_start).count() *
           static_cast<int64_t>(kClockSpeedUp);
}

// Milliseconds per stage of one compile, from the stage timers (to the
// microsecond).
template <typename Network>
std::map<std::string, double> stage_times_once(const typename Network::description& net) {
    std::map<std::string, double> times;
    const unsigned saved = zun_nn_logging::level();
    zun_nn_logging::set_level(zun_nn_logging::LEVEL_INFO);
    zun_nn_clock::set_source(fast_clock_ns);
    const double seconds = timed_finalize<Network>(net);
    zun_nn_clock::set_source(nullptr);
    zun_nn_logging::set_level(saved);
    if (seconds < 0) {
        return times;
    }
    std::ifstream log("compile_log.txt");
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    const zun_test_stage_names stages = zun_test_progress_stages(text);
    const std::string marker = "Time Take: ";
    for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
        const size_t open = text.find("ms (", at);
        const size_t close = text.find(')', open);
        if (open == std::string::npos || close == std::string::npos) {
            break;
        }
        const std::string label = text.substr(open + 4, close - open - 4);
        if (std::find(stages.begin(), stages.end(), label) != stages.end()) {
            times[label] += std::stod(text.substr(at + marker.size(), open - at - marker.size())) / kClockSpeedUp;
        }
    }
    return times;
}

// The same averaged over `runs` compiles.
template <typename Network>
std::map<std::string, double> stage_times(const typename Network::description& net, int runs) {
    std::map<std::string, double> times;
    for (int run = 0; run < runs; ++run) {
        for (const auto& entry : stage_times_once<Network>(net)) {
            times[entry.first] += entry.second / runs;
        }
    }
    return times;
}

std::vector<std::pair<double, std::string>> slowest_first(const std::map<std::string, double>& times) {
    std::vector<std::pair<double, std::string>> slowest;
    for (const auto& entry : times) {
        slowest.emplace_back(entry.second, entry.first);
    }
    std::sort(slowest.rbegin(), slowest.rend());
    return slowest;
}

// Seconds of the fastest of `runs` copies of `bytes` bytes.
double memcpy_seconds(size_t bytes, int runs) {
    std::vector<unsigned char> from(bytes, 1);
    std::vector<unsigned char> to(bytes);
    double best = 1e9;
    for (int run = 0; run < runs; ++run) {
        const auto start = std::chrono::steady_clock::now();
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
        const auto end = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double>(end - start).count());
    }
    return best;
}

void report_mobilenet() {
    const zun_test_mobilenet_net net;
    const zun_test_host_mobilenet records(net);
    constexpr int kRuns = 5;
    double finalize = 0.0;
    for (int run = 0; run < kRuns; ++run) {
        const double seconds = timed_finalize<zun_test_host_mobilenet>(net);
        if (seconds < 0) {
            std::printf("\nMobileNet-v2: the compile failed (see compile_log.txt)\n");
            return;
        }
        finalize += seconds / kRuns;
    }
    const double copy = memcpy_seconds(records.weight_bytes(), 100);
    std::printf("\nMobileNet-v2 (%zu operations, %u weighted layers, %zu weight bytes):\n", records.op_count(),
                records.weighted_layers(), records.weight_bytes());
    std::printf("  finalize %.1f ms (mean of %d), memcpy of the weight bytes %.1f us: ratio %.0f\n",
                finalize * 1e3, kRuns, copy * 1e6, finalize / copy);
    const std::vector<std::pair<double, std::string>> slowest =
        slowest_first(stage_times<zun_test_host_mobilenet>(net, kRuns));
    std::printf("  slowest stages (stage timers, ms):\n");
    for (size_t i = 0; i < slowest.size() && i < 5; ++i) {
        std::printf("    %-34s %8.1f ms\n", slowest[i].second.c_str(), slowest[i].first);
    }
}

zun_test_relu_chain_net relu_chain_of(uint32_t n) {
    zun_test_relu_chain_net net;
    net.relus = n;
    return net;
}

// Compiles of a network at two sizes taken in turns (`small_runs` at the
// small size for each at the large), and each stage's fastest time at each
// size: on a shared machine a stage's time at the large size (well past the
// caches) swings with the neighbours' memory traffic, and the fastest of
// several runs is the figure that repeats. Prints the stages at the large
// size, slowest first (the five slowest, then every one of a millisecond or
// more), with their time per layer at both sizes.
template <typename Network, typename Describe>
void report_stage_growth(const char* what, Describe describe, uint32_t small, uint32_t large, int rounds,
                         int small_runs) {
    std::map<std::string, double> at_small;
    std::map<std::string, double> at_large;
    auto keep_fastest = [](std::map<std::string, double>& best, const std::map<std::string, double>& times) {
        for (const auto& entry : times) {
            auto known = best.find(entry.first);
            if (known == best.end() || entry.second < known->second) {
                best[entry.first] = entry.second;
            }
        }
    };
    for (int round = 0; round < rounds; ++round) {
        for (int run = 0; run < small_runs; ++run) {
            keep_fastest(at_small, stage_times_once<Network>(describe(small)));
        }
        keep_fastest(at_large, stage_times_once<Network>(describe(large)));
    }
    const std::vector<std::pair<double, std::string>> slowest = slowest_first(at_large);
    std::printf("\n%s: stages at %u layers, slowest first (stage timers, ms; per layer in us at %u and %u):\n", what,
                large, small, large);
    for (size_t i = 0; i < slowest.size(); ++i) {
        const double ms_small = at_small.count(slowest[i].second) ? at_small.at(slowest[i].second) : 0.0;
        const double per_small = ms_small * 1000.0 / small;
        const double per_large = slowest[i].first * 1000.0 / large;
        if (i >= 5 && slowest[i].first < 1.0) {
            break;
        }
        std::printf("  %-34s %8.0f ms  %8.1f us/layer at %u  %8.1f us/layer at %u  ratio %.2f\n",
                    slowest[i].second.c_str(), slowest[i].first, per_small, small, per_large, large,
                    per_small > 0 ? per_large / per_small : 0.0);
    }
}

void report_slowest_stages() {
    report_stage_growth<zun_test_host_network>("Convolution chain", chain_of, 100, 1000, 8, 5);
    report_stage_growth<zun_test_host_relu_chain>("INT8 ReLU chain", relu_chain_of, 1000, 10000, 2, 2);
}

} // namespace

int main(int argc, char** argv) {
    // --no_reports: only the timed benchmarks (for a profile of one of them).
    bool reports = true;
    if (argc > 1 && std::string(argv[argc - 1]) == "--no_reports") {
        reports = false;
        --argc;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    const std::filesystem::path old = std::filesystem::current_path();
    std::string dir = (std::filesystem::temp_directory_path() / "ixo_compile_bench_XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) {
        std::fprintf(stderr, "no temporary directory\n");
        return 1;
    }
    std::filesystem::current_path(dir);
    benchmark::RunSpecifiedBenchmarks();
    if (reports) {
        report_slowest_stages();
        report_mobilenet();
    }
    benchmark::Shutdown();
    std::filesystem::current_path(old);
    std::filesystem::remove_all(dir);
    return 0;
}
