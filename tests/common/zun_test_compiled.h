#ifndef ZUN_TEST_COMPILED_H
#define ZUN_TEST_COMPILED_H

// The end of a compile through the C API: finalize, timed, and the model
// binary serialize hands out. Header only and free of GoogleTest, so that
// benchmarks time the same calls.

#include <chrono>
#include <cstdint>
#include <vector>

#include "include/BremAdaptor.h"

// The first non-zero status of the compile, finalize's time and the model
// binary (empty unless every step succeeded).
struct zun_test_compiled {
    int32_t status = BREM_ADAPTOR_SUCCESS;
    double finalize_seconds = 0.0;
    std::vector<uint8_t> bytes;
};

// Finalizes a generated and configured graph and copies its binary. Writes
// the model and graph files in the working directory.
inline zun_test_compiled zun_test_finalize_timed(BremAdaptor_GraphHandle_t graph) {
    zun_test_compiled out;
    const auto start = std::chrono::steady_clock::now();
    out.status = BremAdaptor_finalize(graph);
    out.finalize_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    uint32_t size = 0;
    if (out.status == BREM_ADAPTOR_SUCCESS) {
        out.status = BremAdaptor_serialize_size(graph, &size);
    }
    if (out.status == BREM_ADAPTOR_SUCCESS && size != 0) {
        out.bytes.resize(size);
        out.status = BremAdaptor_serialize(graph, out.bytes.data(), size);
    }
    return out;
}

#endif
