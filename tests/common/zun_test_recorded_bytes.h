#ifndef ZUN_TEST_RECORDED_BYTES_H
#define ZUN_TEST_RECORDED_BYTES_H

// Fingerprints of outputs recorded from an earlier build, for tests that check
// that work on speed leaves every output byte as it was: a 64-bit FNV-1a hash
// with the length beside it, and the deterministic pseudo-random inputs those
// outputs were made from.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <random>
#include <vector>

struct zun_test_fingerprint {
    uint64_t size = 0;
    uint64_t hash = 0xcbf29ce484222325ull;

    zun_test_fingerprint& add(const void* data, size_t n) {
        const auto* p = static_cast<const unsigned char*>(data);
        for (size_t i = 0; i < n; ++i) {
            hash = (hash ^ p[i]) * 0x100000001b3ull;
        }
        size += n;
        return *this;
    }
    template <typename T>
    zun_test_fingerprint& add(const std::vector<T>& values) {
        return add(values.data(), values.size() * sizeof(T));
    }
    bool operator==(const zun_test_fingerprint& o) const { return size == o.size && hash == o.hash; }
};

inline void PrintTo(const zun_test_fingerprint& f, std::ostream* os) {
    *os << "{" << f.size << ", 0x" << std::hex << f.hash << std::dec << "ull}";
}

// Signed 8-bit weights: a Laplace distribution of the given scale (most
// values near 0, a few large), drawn from mt19937 by inverse transform so the
// bytes are the same with every standard library.
inline std::vector<unsigned char> zun_test_laplace_bytes(size_t count, uint32_t seed, double scale) {
    std::mt19937 rng(seed);
    std::vector<unsigned char> out(count);
    for (size_t i = 0; i < count; ++i) {
        const double u = (static_cast<double>(rng()) + 0.5) / 4294967296.0 - 0.5;
        const double magnitude = -scale * std::log(1.0 - 2.0 * (u < 0 ? -u : u));
        long v = std::lround(u < 0 ? -magnitude : magnitude);
        v = v < -128 ? -128 : (v > 127 ? 127 : v);
        out[i] = static_cast<unsigned char>(static_cast<int8_t>(v));
    }
    return out;
}

#endif
