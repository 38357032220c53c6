#ifndef IXO_BENCH_WEIGHTS_H
#define IXO_BENCH_WEIGHTS_H

// The INT8 weights the weight-format benchmarks share, and one encode with
// each weight codec. Two tensors of 2^20 values, drawn from a fixed seed by
// inverse transform sampling over mt19937 (so the bytes are the same with
// every standard library): a smooth random walk (steps -1, 0, +1 with
// probabilities 1/4, 1/2, 1/4, held inside the INT8 range) and a Laplace
// tensor (scale 6, rounded and clamped).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "weight_format/BFMCcompressor.h"
#include "weight_format/DBNCcompressor.h"

namespace ixo_bench {

using bytes = std::vector<unsigned char>;

constexpr unsigned int kElements = 1u << 20;
constexpr uint32_t kSeed = 59;
constexpr double kLaplaceScale = 6.0;

// A uniform draw in (0, 1) from one 32-bit output.
inline double uniform(std::mt19937& rng) { return (static_cast<double>(rng()) + 0.5) / 4294967296.0; }

inline unsigned char as_int8(long v) {
    return static_cast<unsigned char>(static_cast<int8_t>(std::clamp(v, -128L, 127L)));
}

inline bytes random_walk() {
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

inline bytes laplace() {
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

struct named_dataset {
    const char* name;
    dataset d;
};

// Every dataset, named for the benchmark names.
constexpr named_dataset kDatasets[] = {{"walk", dataset::random_walk}, {"laplace", dataset::laplace}};

inline const bytes& data_of(dataset d) {
    static const bytes walk = random_walk();
    static const bytes lap = laplace();
    return d == dataset::random_walk ? walk : lap;
}

// The codecs take their input through non-const pointers but only read it.
inline unsigned char* mutable_data(const bytes& b) { return const_cast<unsigned char*>(b.data()); }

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

inline bool dbnc_encode(const bytes& in, bytes& stream) {
    return encode_with(in, stream, in.size() + 2 * (in.size() / 16) + 9,
                       [](unsigned char* data, unsigned int len, unsigned char* out, unsigned int& size) {
                           return DBNCcompressor().compress_data(data, len, out, &size, 256, 8, 1, 0);
                       });
}

inline bool bfmc_encode(const bytes& in, bytes& stream) {
    return encode_with(in, stream, 36 * ((in.size() + 31) / 32),
                       [](unsigned char* data, unsigned int len, unsigned char* out, unsigned int& size) {
                           return BFMCcompressor().compress_data(data, len, out, size);
                       });
}

// The main of a program whose benchmarks are registered: runs those the
// command line selects.
inline int run_registered(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace ixo_bench

#endif
