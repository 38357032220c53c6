// A cut of a map's channels that starts at channel 1, read by a max pool the
// accelerator runs on 16-bit channels in blocks of four: the compile
// harness's PAD that crops the first channel of a padded map. The transpose
// into the pool's layout was moved above a cut of 9 channels to 8, giving
// the uncut 9 channels a block of four no layer can write; and a cut of 16
// channels to 1..8 became a region of the blocked map. Either way the memory
// plan could not lay the cut out ("Failed to populate roi on tensor") and a
// valid network was refused without a named rule.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_staged_graph_test.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_networks.h"
#include "tests/common/zun_test_param_names.h"

namespace {

using brem_test::dims_t;
using brem_test::host_op;
using brem_test::host_tensor;
using brem_test::int_property;
using brem_test::networks::refusal_test;

constexpr uint32_t kSide = 4;
constexpr uint32_t kKept = 8;

host_tensor int16(uint32_t id, const std::string& name, const dims_t& dims) {
    return brem_test::grid(id, name, dims, 0.0005f, 16);
}

struct cut_row {
    const char* name;
    uint32_t channels;  // of x; channels 1 to 8 are kept
    bool by_pad;        // a PAD cropping channel 0 (9 channels), else a STRIDED_SLICE
};
void PrintTo(const cut_row& row, std::ostream* os) { *os << row.name; }

// x INT16 [1, 4, 4, channels] on 0.0005 -> channels 1..8 -> c [1, 4, 4, 8]
// -> max pool 2 x 2, stride 2 -> p [1, 2, 2, 8] -> output.
std::vector<host_op> network(const cut_row& row) {
    const host_tensor x = int16(1, "x", {1, kSide, kSide, row.channels});
    const host_tensor c = int16(2, "c", {1, kSide, kSide, kKept});
    const host_tensor p = int16(3, "p", {1, kSide / 2, kSide / 2, kKept});
    host_op cut = row.by_pad ? brem_test::pad("crop_1", x, c, 0, {0, 0, 0, 0, 0, 0, -1, 0})
                             : brem_test::unary(BREM_ADAPTOR_OP_STRIDED_SLICE, "slice_1", x, c);
    if (!row.by_pad) {
        cut.property(int_property(0, {0, 1, 1, 0, kSide, 1, 0, kSide, 1, 1, 1 + kKept, 1}));
    }
    host_op pool = brem_test::unary(BREM_ADAPTOR_OP_MAX_POOL, "pool_2", c, p);
    pool.property(int_property(0, {2, 2})).property(int_property(1, {2, 2}));
    return {brem_test::graph_input(x), cut, pool, brem_test::graph_output(p)};
}

// x at row h, column w, channel k: 0.01 k + 0.001 (4 h + w), on the grid
// (multiples of 0.0005), in the host's order.
double input_value(uint32_t h, uint32_t w, uint32_t k) { return 0.01 * k + 0.001 * (kSide * h + w); }

class ChannelCutPool : public refusal_test, public ::testing::WithParamInterface<cut_row> {};

TEST_P(ChannelCutPool, Compiles) { expect_compiles(network(GetParam())); }

// x grows along rows and columns, so each window's maximum is its last row
// and column: p at row i, column j, channel k is x at row 2i + 1, column
// 2j + 1, channel k + 1. Worked for i = 0, j = 1, k = 2: x at row 1,
// column 3, channel 3 = 0.03 + 0.001 x 7 = 0.037 (74 steps of 0.0005).
TEST_P(ChannelCutPool, PoolsTheKeptChannels) {
    const cut_row& row = GetParam();
    for (uint32_t seed : {81u, 1u, 2u}) {
        fresh();
        EXPECT_EQ(oracle(network(row), seed), "") << "seed " << seed;
    }
    zun_test_graph_evaluator::values x;
    for (uint32_t h = 0; h < kSide; ++h) {
        for (uint32_t w = 0; w < kSide; ++w) {
            for (uint32_t k = 0; k < row.channels; ++k) {
                x.push_back(input_value(h, w, k));
            }
        }
    }
    std::vector<double> expected;
    for (uint32_t i = 0; i < kSide / 2; ++i) {
        for (uint32_t j = 0; j < kSide / 2; ++j) {
            for (uint32_t k = 0; k < kKept; ++k) {
                expected.push_back(input_value(2 * i + 1, 2 * j + 1, k + 1));
            }
        }
    }
    ASSERT_NEAR(expected[(0 * 2 + 1) * kKept + 2], 0.037, 1e-12);
    expect_staged_outputs(x, "p", expected);
}

const cut_row kCuts[] = {
    // The uncut map has 9 channels: no block of four holds them.
    {"slice_of_9_channels_from_1", 9, false},
    {"pad_cropping_the_first_of_9_channels", 9, true},
    // 16 channels hold blocks of four; channel 1 lies inside the first.
    {"slice_of_16_channels_from_1", 16, false},
};
INSTANTIATE_TEST_SUITE_P(Cuts, ChannelCutPool, ::testing::ValuesIn(kCuts), zun_test_row_name());

}  // namespace
