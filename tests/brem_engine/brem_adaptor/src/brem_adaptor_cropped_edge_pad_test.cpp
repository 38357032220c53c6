// An edge PAD that crops a map's first column and repeats its last, read by
// a PReLU. The stages make the crop a view of the PAD's output, drawn on
// the relayout the PReLU's pool reads (the same bytes in channel blocks of
// 8, which hold all 8 channels); the relayout became a view of the PAD's
// output too and, merged with the crop, took the tensor the crop was drawn
// on along: memory planning then placed the PAD's output inside the smaller
// crop and refused the valid network without naming a node.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_staged_graph_test.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_networks.h"

namespace {

using brem_test::grid;
using brem_test::host_op;
using brem_test::host_tensor;
using brem_test::networks::refusal_test;

constexpr uint32_t kRows = 3;
constexpr uint32_t kColumns = 12;
constexpr uint32_t kChannels = 8;

// x [1, 3, 12, 8] -> PAD of its edges, rows (0, 2), columns (-1, 1) -> p
// [1, 5, 12, 8] -> PReLU, slopes 1, 0.5 and -1 by channel -> y (output);
// UINT8 with zero point 128 on 0.05, the slopes on 0.01.
std::vector<host_op> network() {
    const host_tensor x = grid(1, "x", {1, kRows, kColumns, kChannels}, 0.05f, 8, -128);
    const host_tensor p = grid(2, "p", {1, kRows + 2, kColumns, kChannels}, 0.05f, 8, -128);
    host_tensor slopes = grid(3, "slopes", {kChannels}, 0.01f, 8, -128);
    slopes.constant(std::vector<uint8_t>{228, 178, 28, 228, 178, 28, 228, 178});
    const host_tensor y = grid(4, "y", {1, kRows + 2, kColumns, kChannels}, 0.05f, 8, -128);
    return {brem_test::graph_input(x),
            brem_test::pad("pad_1", x, p, 3, {0, 0, 0, 2, -1, 1, 0, 0}),
            host_op(BREM_ADAPTOR_OP_PRELU, "prelu_2").input(p).input(slopes).output(y),
            brem_test::graph_output(y)};
}

// As the host configures it: version 5, no channel alignment, batch norms
// folded, inputs and outputs outside the pools.
const std::vector<BremAdaptor_Config_t> kConfig = {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 5},
                                                   {BREM_ADAPTOR_CONFIG_CHANNEL_ALIGN, 0},
                                                   {BREM_ADAPTOR_CONFIG_BN_FOLD, 1},
                                                   {BREM_ADAPTOR_CONFIG_EXCLUDE_IO, 1}};

class CroppedEdgePad : public refusal_test {};

TEST_F(CroppedEdgePad, Compiles) {
    ASSERT_EQ(compile(network(), kConfig), BREM_ADAPTOR_SUCCESS) << mLog;
    const zun_test_ixo_model read = model();
    EXPECT_TRUE(read.faults.empty()) << read.faults_text();
    EXPECT_GE(read.graph_layers, 1u);
}

TEST_F(CroppedEdgePad, TheCheckPasses) {
    for (const uint32_t seed : {81u, 1u, 2u}) {
        fresh();
        EXPECT_EQ(oracle(network(), seed, kConfig), "") << "seed " << seed;
    }
}

// x at row h, column w is 0.05 (w + 12 h) in every channel: not negative,
// so the PReLU passes it. y at row h, column w holds x at row min(h, 2)
// (rows 3 and 4 repeat row 2) and column min(w + 1, 11) (column 0 is
// cropped, column 11 repeats the last): y[0, 0, 0, c] = x[0, 0, 1, c] =
// 0.05; y[0, 4, 10, c] = x[0, 2, 11, c] = 0.05 (11 + 24) = 1.75, and so is
// y[0, 4, 11, c]. A view of the PAD's output from its start would give
// y[0, 0, 0, c] = 0.
TEST_F(CroppedEdgePad, ComputesTheHostsValues) {
    ASSERT_EQ(oracle(network(), 81, kConfig), "");
    std::vector<double> x;
    for (uint32_t h = 0; h < kRows; ++h) {
        for (uint32_t w = 0; w < kColumns; ++w) {
            x.insert(x.end(), kChannels, 0.05 * (w + kColumns * h));
        }
    }
    std::vector<double> y;
    for (uint32_t h = 0; h < kRows + 2; ++h) {
        for (uint32_t w = 0; w < kColumns; ++w) {
            y.insert(y.end(), kChannels, 0.05 * (std::min(w + 1, kColumns - 1) + kColumns * std::min(h, kRows - 1)));
        }
    }
    EXPECT_NEAR(y[0], 0.05, 1e-9);
    EXPECT_NEAR(y[(4 * kColumns + 10) * kChannels], 1.75, 1e-9);
    expect_staged_outputs(x, "y", y);
}

// A crop of rows, read by an average pool: x INT8 [1, 8, 8, 8] on 0.05 ->
// PAD of its edges, rows (-1, 1) -> p [1, 8, 8, 8] -> average pool 2 x 1,
// stride 1 -> y [1, 7, 8, 8] (output). The crop is again a view of the
// relayout the pool reads; merged with it, it lost the tensor it was drawn
// on: the staged graph read p as rows 0 to 7 of the PAD's 9 instead of rows
// 1 to 8, and memory planning refused the network.
std::vector<host_op> pooled_network() {
    const host_tensor x = grid(1, "x", {1, 8, 8, 8}, 0.05f);
    const host_tensor p = grid(2, "p", {1, 8, 8, 8}, 0.05f);
    const host_tensor y = grid(3, "y", {1, 7, 8, 8}, 0.05f);
    host_op pool = brem_test::unary(BREM_ADAPTOR_OP_AVG_POOL, "avgpool_2", p, y);
    pool.property(brem_test::int_property(0, {2, 1})).property(brem_test::int_property(1, {1, 1}));
    return {brem_test::graph_input(x), brem_test::pad("pad_1", x, p, 3, {0, 0, -1, 1, 0, 0, 0, 0}), pool,
            brem_test::graph_output(y)};
}

class CroppedEdgePadPooled : public refusal_test {};

TEST_F(CroppedEdgePadPooled, Compiles) { expect_compiles(pooled_network()); }

// x at row h is 0.05 x 2h in every column and channel. p at row h holds x
// at row min(h + 1, 7), and y at row h the mean of p at rows h and h + 1:
// y[0, 0, w, c] = (x row 1 + x row 2) / 2 = 0.05 (2 + 4) / 2 = 0.15, y at
// row h < 6 is 0.05 (2h + 3), y at row 6 is x row 7, 0.7. Read from the
// PAD's first row, y at row 0 was 0.05 (0 + 2) / 2 = 0.05.
TEST_F(CroppedEdgePadPooled, ComputesTheHostsValues) {
    for (const uint32_t seed : {81u, 1u, 2u}) {
        fresh();
        EXPECT_EQ(oracle(pooled_network(), seed), "") << "seed " << seed;
    }
    std::vector<double> x;
    for (uint32_t h = 0; h < 8; ++h) {
        x.insert(x.end(), 64, 0.05 * 2 * h);
    }
    std::vector<double> y;
    for (uint32_t h = 0; h < 7; ++h) {
        y.insert(y.end(), 64, h < 6 ? 0.05 * (2 * h + 3) : 0.7);
    }
    EXPECT_NEAR(y[0], 0.15, 1e-9);
    expect_staged_outputs(x, "y", y);
}

}  // namespace
