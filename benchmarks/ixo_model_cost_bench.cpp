// What a compile costs on calibrated networks: BremAdaptor_finalize through
// the host C API at its defaults (accelerator version 4, no other option) on
//   - the MobileNet-v2s of the tests (zun_test_host_mobilenet.h): width 0.25
//     of Laplace weights, the deep chain (width 0.35, seed 5) and width 1
//     (seed 7), all of 32 x 32 input, and width 1 of 224 x 224 input with
//     1,000 classes (seed 7) as a whole network;
//   - the blocks of zun_test_cost_block.h: a face detector's convolutions
//     each followed by a LEAKY_RELU onto its own scale (4 of them), ResNet's
//     residual unit (2), an identification network's PRELUs with per-channel
//     slopes (2) and a transformer head's ADDs of operand scales within 5
//     times of each other (the first sum and 2 residual units);
//   - the five MLPerf Tiny models of the tests' data (tests/data/mlperf-tiny),
//     from their host records (version 4: they give no "config").
// The smoke test Blocks/ModelCost (test_brem_engine) compiles the blocks and
// the MobileNets of widths 0.25 and 0.35 once each and holds their layers
// and scratch to ceilings.
// The graph is built, generated and configured outside the timed region;
// only finalize is timed (manual time). Beside the time, counters read from
// the model binary with the tests' reader (zun_test_ixo_reader):
//   layers           layer records
//   software_layers  of them, layers that run on the host CPU (no accelerator
//                    flag; layout TRANSPOSEs and RESHAPEs among them)
//   transposes       TRANSPOSE layers
//   scratch_bytes    the scratch pool
//   file_bytes       the whole model binary
// A binary the reader finds faults in ends the run with an error.
//   ixo_model_cost_bench --benchmark_filter=. --benchmark_counters_tabular=true
// Runs in a temporary directory (finalize writes the model and graph files),
// which it removes.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "benchmarks/zun_bench_stdout_to_file.h"
#include "include/BremAdaptor.h"
#include "tests/common/zun_test_cost_block.h"
#include "tests/common/zun_test_host_records_file.h"

namespace {

// Times finalize of what `compile` builds, and reads the counters off the
// last binary.
void measure(benchmark::State& state, const std::function<zun_test_compiled()>& compile) {
    zun_test_model_cost cost;
    for (auto _ : state) {
        zun_test_compiled compiled;
        {
            zun_bench_stdout_to_file quiet("compile_log.txt");
            compiled = compile();
        }
        if (compiled.status != BREM_ADAPTOR_SUCCESS) {
            state.SkipWithError(("the compile failed with status " + std::to_string(compiled.status) +
                                 " (see compile_log.txt)")
                                    .c_str());
            return;
        }
        state.SetIterationTime(compiled.finalize_seconds);
        cost = zun_test_cost_of(compiled.bytes);
    }
    if (!cost.faults.empty()) {
        state.SkipWithError(("the reader refuses the binary: " + cost.faults).c_str());
        return;
    }
    state.counters["layers"] = cost.layers;
    state.counters["software_layers"] = cost.software_layers;
    state.counters["transposes"] = cost.transposes;
    state.counters["scratch_bytes"] = cost.scratch;
    state.counters["file_bytes"] = static_cast<double>(cost.file_bytes);
}

void BM_model_cost(benchmark::State& state, const zun_test_cost_case& c) {
    measure(state, [&c] { return zun_test_compile_cost_case(c); });
}

void BM_records_cost(benchmark::State& state, const std::string& model) {
    const zun_test_host_records_file file =
        zun_test_host_records_file::read(std::string(ZUN_TEST_DATA_DIR) + "/mlperf-tiny/" + model + ".json");
    if (!file.error().empty()) {
        state.SkipWithError(file.error().c_str());
        return;
    }
    measure(state, [&file] { return zun_test_compile_records(file, "cost"); });
}

// The five MLPerf Tiny models of the tests' data.
const char* const kMlperfTiny[] = {"ad01_int8", "kws_ref_model", "pretrainedResnet_quant", "vww_96_int8",
                                   "str_ww_ref_model"};

std::vector<zun_test_cost_case> measured_cases() {
    std::vector<zun_test_cost_case> cases = zun_test_cost_cases();
    cases.push_back({"mobilenet_v2_w1_32_seed7", true, {1.0f, 32, 1000, 7}, {}});
    cases.push_back({"mobilenet_v2_w1_224_seed7", true, {1.0f, 224, 1000, 7}, {}});
    return cases;
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    static const std::vector<zun_test_cost_case> cases = measured_cases();
    for (const zun_test_cost_case& c : cases) {
        benchmark::RegisterBenchmark((std::string("BM_model_cost/") + c.name).c_str(), BM_model_cost, c)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    const std::filesystem::path old = std::filesystem::current_path();
    std::string dir = (std::filesystem::temp_directory_path() / "ixo_model_cost_bench_XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) {
        std::fprintf(stderr, "no temporary directory\n");
        return 1;
    }
    std::filesystem::current_path(dir);
    for (const char* model : kMlperfTiny) {
        benchmark::RegisterBenchmark((std::string("BM_model_cost/mlperf_tiny/") + model).c_str(), BM_records_cost,
                                     std::string(model))
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::current_path(old);
    std::filesystem::remove_all(dir);
    return 0;
}
