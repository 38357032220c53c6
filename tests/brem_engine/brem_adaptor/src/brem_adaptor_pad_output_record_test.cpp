// A PAD that writes another record than it reads, in a network handed over
// with float data whose CONVERT folds into a fixed-point model (version 0
// compiles it in the pipeline built for float data): its output, a graph
// output, must hold the host's values on the output's own record, rounded
// onto its grid and clamped to its range. The PAD took its input's record
// instead and handed over the input's values, up to 6 steps of 0.1 off.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_staged_graph_test.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_networks.h"

namespace {

using brem_test::grid;
using brem_test::host_op;
using brem_test::host_tensor;
using brem_test::networks::refusal_test;

struct pad_row {
    const char* name;
    int32_t mode;
    // Every element of f, on q's grid of 0.1.
    double f;
    // Every element of p, worked by hand on p's grid of 0.003115.
    double p;
};
void PrintTo(const pad_row& r, std::ostream* os) { *os << r.name; }

// f FLOAT32 [1, 4, 4, 8] -> CONVERT -> q INT8 on 0.1 -> PAD columns (2, 0),
// `mode` -> p INT8 [1, 4, 6, 8] on 0.003115, a graph output.
std::vector<host_op> network(const pad_row& row) {
    const host_tensor f(1, "f", BREM_ADAPTOR_DATATYPE_FLOAT_32, {1, 4, 4, 8});
    const host_tensor q = grid(2, "q", {1, 4, 4, 8}, 0.1f);
    const host_tensor p = grid(3, "p", {1, 4, 6, 8}, 0.003115f);
    host_op convert = brem_test::unary(BREM_ADAPTOR_OP_CONVERT, "convert_1", f, q);
    convert.property(brem_test::int_property(0, {0})).property(brem_test::int_property(1, {0}));
    return {brem_test::graph_input(f), convert, brem_test::pad("pad_2", q, p, row.mode, {0, 0, 0, 0, 2, 0, 0, 0}),
            brem_test::graph_output(p)};
}

constexpr uint32_t kVersion = 0;

class PadOutputRecord : public refusal_test, public ::testing::WithParamInterface<pad_row> {};

TEST_P(PadOutputRecord, CompilesToABinaryTheReaderTakes) {
    ASSERT_NO_FATAL_FAILURE(expect_compiles(network(GetParam()), kVersion));
}

TEST_P(PadOutputRecord, TheCheckPasses) {
    for (const uint32_t seed : {81u, 1u, 2u}) {
        fresh();
        EXPECT_EQ(oracle(network(GetParam()), seed, kVersion), "") << "seed " << seed;
    }
}

TEST_P(PadOutputRecord, ComputesTheHostsValues) {
    const pad_row& row = GetParam();
    ASSERT_EQ(oracle(network(row), 81, kVersion), "");
    // With one value in every element of f the edge copies hold it too; the
    // constant PAD's fill, columns 0 and 1, is 0 on either grid.
    std::vector<double> p;
    for (uint32_t h = 0; h < 4; ++h) {
        for (uint32_t w = 0; w < 6; ++w) {
            p.insert(p.end(), 8, row.mode == 0 && w < 2 ? 0.0 : row.p);
        }
    }
    expect_staged_outputs({row.f}, "p", p);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PadOutputRecord,
    ::testing::Values(
        // q = 0.4 (4 steps of 0.1); 0.4 / 0.003115 = 128.41 steps -> 128,
        // clamped to 127: 0.395605. q's level 4 read on p's grid gave 0.4.
        pad_row{"EdgeSaturated", 3, 0.4, 0.395605},
        // q = 0.2; 0.2 / 0.003115 = 64.21 steps -> 64: 0.19936.
        pad_row{"EdgeInside", 3, 0.2, 0.19936},
        // q = -0.3; -0.3 / 0.003115 = -96.31 steps -> -96: -0.29904.
        pad_row{"EdgeNegative", 3, -0.3, -0.29904},
        // q = 0.1; 0.1 / 0.003115 = 32.10 steps -> 32: 0.09968; the fill
        // stays 0.
        pad_row{"ConstantInside", 0, 0.1, 0.09968}),
    [](const ::testing::TestParamInfo<pad_row>& info) { return std::string(info.param.name); });

}  // namespace
