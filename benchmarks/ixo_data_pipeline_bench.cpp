// The two weight pipelines the data-format stage uses most, beside one DBNC
// and one BFMC encode of the same bytes, so their cost shows as a ratio:
//   ixo_data_pipeline_bench --benchmark_filter=.
// The weights are the 2^20 INT8 values of ixo_bench_weights.h, as a
// convolution weight [256, 4096, 1, 1] (pipeline 4, sliced as the stage
// slices 4096 one-byte channels: 512 slices) and as a GEMM weight [4096, 256]
// against an input [1, 256] (pipeline 1), both in compression mode 3.
// bytes_per_second counts input bytes; "bytes" is the blob or stream length
// and "ratio" its share of the input.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "benchmarks/ixo_bench_weights.h"
#include "weight_format/ixo_data_pipeline.h"
#include "weight_format/pipelines/ixo_data_pipeline_conv_v4_smart.h"
#include "weight_format/pipelines/ixo_data_pipeline_gemm_smart.h"

namespace {

using namespace ixo_bench;

constexpr int kSlices = 512;
constexpr int kBits = 8;

ixo_data_format_buffer weight(const bytes& data, std::vector<int32_t> shape) {
    ixo_data_format_buffer b;
    b.data = mutable_data(data);
    b.len = static_cast<uint32_t>(data.size());
    b.elem_size = 1;
    b.bit_width = kBits;
    b.is_signed = true;
    b.shape = std::move(shape);
    return b;
}

void report(benchmark::State& state, size_t in, size_t out) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in));
    state.counters["bytes"] = static_cast<double>(out);
    state.counters["ratio"] = static_cast<double>(out) / static_cast<double>(in);
}

template <class P>
std::unique_ptr<P> pipeline_of(ixo_data_pipeline_type type) {
    std::unique_ptr<P> p(dynamic_cast<P*>(ixo_data_pipeline::create(type)));
    if (p != nullptr) {
        p->set_property(IXO_DATA_PIPELINE_PROPERTY_COMPRESSION_MODE, IXO_DATA_COMPRESSION_BOTH);
    }
    return p;
}

// One weight a round, as the stage formats it: configure, process, read the
// result, reset.
template <class P, class Configure>
void run(benchmark::State& state, P& pipeline, const ixo_data_format_buffer& in, Configure configure) {
    uint32_t out = 0;
    for (auto _ : state) {
        configure(pipeline);
        if (pipeline.process(in) != 0) {
            state.SkipWithError("process failed");
            return;
        }
        ixo_data_format_buffer result;
        pipeline.get_output(result, false);
        out = result.len;
        benchmark::DoNotOptimize(result.data);
        pipeline.reset();
    }
    report(state, in.len, out);
}

void BM_conv_v4_smart(benchmark::State& state, dataset d) {
    auto pipeline = pipeline_of<ixo_data_pipeline_conv_v4_smart>(IXO_DATA_PIPELINE_CONV_V4_SMART);
    if (pipeline == nullptr) {
        state.SkipWithError("no pipeline");
        return;
    }
    run(state, *pipeline, weight(data_of(d), {256, 4096, 1, 1}),
        [](ixo_data_pipeline_conv_v4_smart& p) { p.set_num_slices(kSlices); });
}

void BM_gemm_smart(benchmark::State& state, dataset d) {
    auto pipeline = pipeline_of<ixo_data_pipeline_gemm_smart>(IXO_DATA_PIPELINE_GEMM_SMART);
    if (pipeline == nullptr) {
        state.SkipWithError("no pipeline");
        return;
    }
    run(state, *pipeline, weight(data_of(d), {4096, 256}), [](ixo_data_pipeline_gemm_smart& p) {
        p.set_input_info({1, 256}, kBits);
        p.set_weight_info({4096, 256}, kBits);
        p.set_output_info(kBits);
    });
}

void BM_encode(benchmark::State& state, dataset d, bool (*encode)(const bytes&, bytes&)) {
    const bytes& in = data_of(d);
    bytes stream;
    for (auto _ : state) {
        if (!encode(in, stream)) {
            state.SkipWithError("encoding failed");
            return;
        }
        benchmark::DoNotOptimize(stream.data());
        benchmark::ClobberMemory();
    }
    report(state, in.size(), stream.size());
}

}  // namespace

int main(int argc, char** argv) {
    for (const named_dataset& d : kDatasets) {
        const std::string suffix = std::string("/") + d.name;
        benchmark::RegisterBenchmark(("pipeline4_conv_v4_smart" + suffix).c_str(), BM_conv_v4_smart, d.d)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("pipeline1_gemm_smart" + suffix).c_str(), BM_gemm_smart, d.d)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("encode_dbnc" + suffix).c_str(), BM_encode, d.d, dbnc_encode)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("encode_bfmc" + suffix).c_str(), BM_encode, d.d, bfmc_encode)
            ->Unit(benchmark::kMillisecond);
    }
    return run_registered(argc, argv);
}
