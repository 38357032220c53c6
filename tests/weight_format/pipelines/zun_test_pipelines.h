#ifndef ZUN_TEST_PIPELINES_H
#define ZUN_TEST_PIPELINES_H

// Helpers of the weight pipeline tests: pipelines from the factory, runs that
// capture what goes to standard output, the result's bytes and the fields of
// the blobs read back by hand.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tests/common/zun_nn_op_node_test_util.h"
#include "tests/common/zun_test_format_buffers.h"
#include "weight_format/ixo_data_pipeline.h"

namespace zun_test {

// The pipeline of that type from the factory as class P, with the
// compression mode set; null when the factory gives none or another class.
template <class P>
std::unique_ptr<P> make_pipeline(ixo_data_pipeline_type type, unsigned mode = IXO_DATA_COMPRESSION_NONE) {
    std::unique_ptr<ixo_data_pipeline> made(ixo_data_pipeline::create(type));
    P* typed = dynamic_cast<P*>(made.get());
    if (typed == nullptr) {
        return nullptr;
    }
    made.release();
    typed->set_property(IXO_DATA_PIPELINE_PROPERTY_COMPRESSION_MODE, mode);
    return std::unique_ptr<P>(typed);
}

struct pipeline_run {
    int status;
    std::string log;  // what the run wrote to standard output
};

inline pipeline_run run_pipeline(ixo_data_pipeline& pipeline, const ixo_data_format_buffer& in) {
    pipeline_run run{-1, ""};
    run.log = captured_log([&] { run.status = pipeline.process(in); });
    return run;
}

// The result, lent.
inline ixo_data_format_buffer result_of(ixo_data_pipeline& pipeline) {
    ixo_data_format_buffer out;
    pipeline.get_output(out, false);
    return out;
}

inline bytes_t result_bytes(ixo_data_pipeline& pipeline) { return bytes_of(result_of(pipeline)); }

inline uint32_t le_u16(const bytes_t& b, size_t at) { return b.at(at) | b.at(at + 1) << 8; }

inline uint32_t le_u32(const bytes_t& b, size_t at) { return le_u16(b, at) | le_u16(b, at + 2) << 16; }

// The bytes [from, from + count) of `b`.
inline bytes_t span_of(const bytes_t& b, size_t from, size_t count) {
    return bytes_t(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(from + count));
}

// A row of the codec tables: the pipeline, the weight's bit width and the
// compression mode set, and the codec its blob must name (0 none, 1 DBNC,
// 2 BFMC).
struct pipeline_mode_case {
    const char* name;
    ixo_data_pipeline_type type;
    int32_t bits;
    unsigned mode;
    uint32_t expected;
};

inline void PrintTo(const pipeline_mode_case& c, std::ostream* os) { *os << c.name; }

// A convolution weight [d0, d1, d2, d3] with the kernel positions of every
// output channel in reverse order (blocks of d1 elements of `elem` bytes),
// written out from the definition of the turn.
inline bytes_t inverted_kernel(const bytes_t& w, const std::vector<int32_t>& shape, size_t elem = 1) {
    const size_t block = static_cast<size_t>(shape[1]) * elem;
    const size_t positions = static_cast<size_t>(shape[2]) * static_cast<size_t>(shape[3]);
    bytes_t out(w.size(), 0);
    for (size_t o = 0; o < static_cast<size_t>(shape[0]); ++o) {
        for (size_t k = 0; k < positions; ++k) {
            const size_t from = (o * positions + k) * block;
            const size_t to = (o * positions + positions - 1 - k) * block;
            std::memcpy(out.data() + to, w.data() + from, block);
        }
    }
    return out;
}

}  // namespace zun_test

#endif
