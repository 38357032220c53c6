// The two weight codecs beside zstd at its fastest and one of its strongest
// levels, on the same 2^20 INT8 weights:
//   ixo_codec_bench --benchmark_filter=.
// Two tensors, drawn from a fixed seed by inverse transform sampling over
// mt19937 (so the bytes are the same with every standard library): a smooth
// random walk (steps -1, 0, +1 with probabilities 1/4, 1/2, 1/4, held inside
// the INT8 range) and a Laplace tensor (scale 6, rounded and clamped).
// Every case reports the stream length ("bytes") and its share of the input
// ("ratio"); bytes_per_second counts input bytes for encoding and decoding
// alike.

#include <benchmark/benchmark.h>
#include <zstd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "weight_format/BFMCcompressor.h"
#include "weight_format/BFMCdecompressor.h"
#include "weight_format/DBNCcompressor.h"
#include "weight_format/DBNCdecompressor.h"

namespace {

using bytes = std::vector<unsigned char>;

constexpr unsigned int kElements = 1u << 20;
constexpr uint32_t kSeed = 59;
constexpr double kLaplaceScale = 6.0;

// A uniform draw in (0, 1) from one 32-bit output.
double uniform(std::mt19937& rng) { return (static_cast<double>(rng()) + 0.5) / 4294967296.0; }

unsigned char as_int8(long v) { return static_cast<unsigned char>(static_cast<int8_t>(std::clamp(v, -128L, 127L))); }

bytes random_walk() {
    std::mt19937 rng(kSeed);
    bytes out(kElements);
    long v = 0;
    for (unsigned int i = 0; i < kElements; ++i) {
        const double u = uniform(rng);
        const long step = u < 0.25 ? -1 : (u < 0.75 ? 0 : 1);
        v = std::clamp(v + step, -128L, 127L);
        out[i] = as_int8(v);
    }
    return out;
}

bytes laplace() {
    std::mt19937 rng(kSeed);
    bytes out(kElements);
    for (unsigned int i = 0; i < kElements; ++i) {
        const double d = uniform(rng) - 0.5;
        const double x = -kLaplaceScale * (d < 0 ? -1.0 : 1.0) * std::log(1.0 - 2.0 * std::fabs(d));
        out[i] = as_int8(std::lround(x));
    }
    return out;
}

enum class dataset { random_walk, laplace };

const bytes& data_of(dataset d) {
    static const bytes walk = random_walk();
    static const bytes lap = laplace();
    return d == dataset::random_walk ? walk : lap;
}

// One codec: encode into `stream` (resized to the stream length), decode
// `stream` into `out` (sized to the input). false on any failure.
struct codec {
    bool (*encode)(const bytes& in, bytes& stream);
    bool (*decode)(const bytes& stream, bytes& out);
};

// The codecs take their input through non-const pointers but only read it.
unsigned char* mutable_data(const bytes& b) { return const_cast<unsigned char*>(b.data()); }

// Runs `call(data, len, stream, size)` with `capacity` bytes of room and trims
// the stream to the length it reports.
template <class Call>
bool encode_with(const bytes& in, bytes& stream, size_t capacity, Call call) {
    stream.resize(capacity);
    auto size = static_cast<unsigned int>(capacity);
    if (call(mutable_data(in), static_cast<unsigned int>(in.size()), stream.data(), size) != 0) {
        return false;
    }
    stream.resize(size);
    return true;
}

bool dbnc_encode(const bytes& in, bytes& stream) {
    return encode_with(in, stream, in.size() + 2 * (in.size() / 16) + 9,
                       [](unsigned char* data, unsigned int len, unsigned char* out, unsigned int& size) {
                           return DBNCcompressor().compress_data(data, len, out, &size, 256, 8, 1, 0);
                       });
}

bool bfmc_encode(const bytes& in, bytes& stream) {
    return encode_with(in, stream, 36 * ((in.size() + 31) / 32),
                       [](unsigned char* data, unsigned int len, unsigned char* out, unsigned int& size) {
                           return BFMCcompressor().compress_data(data, len, out, size);
                       });
}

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
    struct named_dataset {
        const char* name;
        dataset d;
    };
    const named_codec codecs[] = {{"dbnc", &kDbnc}, {"bfmc", &kBfmc}, {"zstd1", &kZstd1}, {"zstd19", &kZstd19}};
    const named_dataset datasets[] = {{"walk", dataset::random_walk}, {"laplace", dataset::laplace}};
    for (const named_dataset& d : datasets) {
        for (const named_codec& c : codecs) {
            const std::string name = std::string(d.name) + "_" + c.name;
            benchmark::RegisterBenchmark(("encode/" + name).c_str(), BM_encode, d.d, *c.c)
                ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark(("decode/" + name).c_str(), BM_decode, d.d, *c.c)
                ->Unit(benchmark::kMillisecond);
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
