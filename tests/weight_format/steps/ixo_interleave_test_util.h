#ifndef IXO_INTERLEAVE_TEST_UTIL_H
#define IXO_INTERLEAVE_TEST_UTIL_H

// Helpers of the interleave tests.

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "tests/common/zun_test_format_buffers.h"
#include "weight_format/steps/ixo_interleave_groups.h"

// The step of that code from the factory as class Step, with r rows per
// group and c columns per block.
template <class Step>
std::unique_ptr<Step> grouped_step(ixo_data_format_type type, int r, int c) {
    auto step = zun_test::make_step<Step>(type);
    if (step != nullptr) {
        step->set_interleave_rows(r);
        step->set_interleave_cols(c);
    }
    return step;
}

// The interleaved order written element by element from its defining
// formula, as the expected result of the interleave tests: element (i, j) of
// a full group of r rows lands at g*r*C + b*r*c + k*w_b + u (g = i / r,
// k = i % r, b = j / c, u = j % c, w_b the width of block b); the rest of the
// `len` bytes follow unchanged when r does not divide R, else stay zero.
inline std::vector<uint8_t> interleave_oracle(const std::vector<uint8_t>& in, int64_t R, int64_t C, int64_t r,
                                              int64_t c, int64_t e) {
    std::vector<uint8_t> out(in.size(), 0);
    const int64_t G = R / r;
    for (int64_t i = 0; i < G * r; ++i) {
        for (int64_t j = 0; j < C; ++j) {
            const int64_t g = i / r, k = i % r, b = j / c, u = j % c;
            const int64_t w = (b == C / c && C % c != 0) ? C % c : c;
            const int64_t at = g * r * C + b * r * c + k * w + u;
            std::memcpy(&out[static_cast<size_t>(at * e)], &in[static_cast<size_t>((i * C + j) * e)],
                        static_cast<size_t>(e));
        }
    }
    if (R % r != 0) {
        const size_t start = static_cast<size_t>(G * r * C * e);
        std::memcpy(out.data() + start, in.data() + start, in.size() - start);
    }
    return out;
}

#endif
