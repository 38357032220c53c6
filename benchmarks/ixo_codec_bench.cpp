// The two weight codecs beside zstd at its fastest and one of its strongest
// levels, on the same 2^20 INT8 weights:
//   ixo_codec_bench --benchmark_filter=.
// The weights are the two tensors of ixo_bench_weights.h. Every case
// reports the stream length ("bytes") and its share of the input ("ratio");
// bytes_per_second counts input bytes for encoding and decoding alike.

#include <benchmark/benchmark.h>
#include <zstd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "benchmarks/ixo_bench_weights.h"
#include "weight_format/BFMCdecompressor.h"
#include "weight_format/DBNCdecompressor.h"

namespace {

using namespace ixo_bench;

// One codec: encode into `stream` (resized to the stream length), decode
// `stream` into `out` (sized to the input). false on any failure.
struct codec {
    bool (*encode)(const bytes& in, bytes& stream);
    bool (*decode)(const bytes& stream, bytes& out);
};

bool dbnc_decode(const bytes& stream, bytes& out) {
    return DBNCdecompressor().decompress(mutable_data(stream), static_cast<unsigned int>(stream.size()), out.data(),
                                         static_cast<unsigned int>(out.size()), 0) == 0;
}

bool bfmc_decode(const bytes& stream, bytes& out) {
    return BFMCdecompressor().decompress(mutable_data(stream), static_cast<unsigned int>(stream.size()), out.data(),
                                         static_cast<unsigned int>(out.size())) == 0;
}

template <int Level>
bool zstd_encode(const bytes& in, bytes& stream) {
    stream.resize(ZSTD_compressBound(in.size()));
    const size_t n = ZSTD_compress(stream.data(), stream.size(), in.data(), in.size(), Level);
    if (ZSTD_isError(n) != 0) {
        return false;
    }
    stream.resize(n);
    return true;
}

bool zstd_decode(const bytes& stream, bytes& out) {
    const size_t n = ZSTD_decompress(out.data(), out.size(), stream.data(), stream.size());
    return ZSTD_isError(n) == 0 && n == out.size();
}

const codec kDbnc{dbnc_encode, dbnc_decode};
const codec kBfmc{bfmc_encode, bfmc_decode};
const codec kZstd1{zstd_encode<1>, zstd_decode};
const codec kZstd19{zstd_encode<19>, zstd_decode};

void report(benchmark::State& state, const bytes& in, const bytes& stream) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in.size()));
    state.counters["bytes"] = static_cast<double>(stream.size());
    state.counters["ratio"] = static_cast<double>(stream.size()) / static_cast<double>(in.size());
}

void BM_encode(benchmark::State& state, dataset d, const codec& c) {
    const bytes& in = data_of(d);
    bytes stream;
    for (auto _ : state) {
        if (!c.encode(in, stream)) {
            state.SkipWithError("encoding failed");
            return;
        }
        benchmark::DoNotOptimize(stream.data());
        benchmark::ClobberMemory();
    }
    report(state, in, stream);
}

void BM_decode(benchmark::State& state, dataset d, const codec& c) {
    const bytes& in = data_of(d);
    bytes stream;
    if (!c.encode(in, stream)) {
        state.SkipWithError("encoding failed");
        return;
    }
    bytes out(in.size());
    for (auto _ : state) {
        if (!c.decode(stream, out)) {
            state.SkipWithError("decoding failed");
            return;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    if (out != in) {
        state.SkipWithError("decoded bytes differ");
        return;
    }
    report(state, in, stream);
}

}  // namespace

int main(int argc, char** argv) {
    struct named_codec {
        const char* name;
        const codec* c;
    };
    const named_codec codecs[] = {{"dbnc", &kDbnc}, {"bfmc", &kBfmc}, {"zstd1", &kZstd1}, {"zstd19", &kZstd19}};
    for (const named_dataset& d : kDatasets) {
        for (const named_codec& c : codecs) {
            const std::string name = std::string(d.name) + "_" + c.name;
            benchmark::RegisterBenchmark(("encode/" + name).c_str(), BM_encode, d.d, *c.c)
                ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark(("decode/" + name).c_str(), BM_decode, d.d, *c.c)
                ->Unit(benchmark::kMillisecond);
        }
    }
    return run_registered(argc, argv);
}
