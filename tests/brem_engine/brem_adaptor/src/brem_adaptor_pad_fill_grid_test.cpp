// A constant PAD that writes another record than it reads: its fill is the
// host's value put on the nearest step of the OUTPUT's grid (clamped to the
// output's range), not first clamped and rounded on the input's grid.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_host.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_networks.h"
#include "tests/common/zun_test_ixo_reader.h"

namespace {

using brem_test::host_op;
using brem_test::host_tensor;

constexpr uint32_t kSeed = 20261217;

struct grid {
    int32_t type;
    float scale;
    int32_t offset;
    int32_t bits;
};

struct fill_row {
    const char* name;
    grid in;
    grid out;
    float fill;
    // The fill's level in the PAD layer, on the output's record (unsigned
    // records are held signed: level - 128 with offset + 128).
    int32_t level;
};
void PrintTo(const fill_row& r, std::ostream* os) { *os << r.name; }

// x [1, 3, 3, 2] on `in` -> PAD 1 row and column each side, constant fill
// -> p [1, 5, 5, 2] on `out`, a graph output.
std::vector<host_op> padded(const fill_row& row) {
    host_tensor x(1, "x", row.in.type, {1, 3, 3, 2});
    x.per_tensor(row.in.scale, row.in.offset, row.in.bits);
    host_tensor p(2, "p", row.out.type, {1, 5, 5, 2});
    p.per_tensor(row.out.scale, row.out.offset, row.out.bits);
    host_op pad = brem_test::unary(BREM_ADAPTOR_OP_PAD, "pad", x, p);
    pad.property(brem_test::int_property(0, {0}))
        .property(brem_test::int_property(1, {0, 0, 1, 1, 1, 1, 0, 0}))
        .property(brem_test::float_property(2, {row.fill}));
    return {brem_test::graph_input(x), pad, brem_test::graph_output(p)};
}

class PadFillGrid : public brem_test::networks::refusal_test, public ::testing::WithParamInterface<fill_row> {};

TEST_P(PadFillGrid, StagesKeepTheHostsFill) { EXPECT_EQ(oracle(padded(GetParam()), kSeed), ""); }

TEST_P(PadFillGrid, CompilesToABinaryTheReaderTakes) {
    ASSERT_NO_FATAL_FAILURE(expect_compiles(padded(GetParam())));
}

// The PAD layer's fill: its op code and where its 32-bit level sits.
constexpr uint32_t kPadOpCode = 58;
constexpr size_t kFillAt = 20;

TEST_P(PadFillGrid, TheLayerHoldsTheFillOnTheOutputsGrid) {
    ASSERT_NO_FATAL_FAILURE(expect_compiles(padded(GetParam())));
    const zun_test_ixo_model read = model();
    std::vector<int32_t> fills;
    for (const zun_test_ixo_layer& layer : read.layers) {
        if (layer.op_code == kPadOpCode && layer.bytes.size() >= kFillAt + sizeof(int32_t)) {
            int32_t level = 0;
            std::memcpy(&level, layer.bytes.data() + kFillAt, sizeof(level));
            fills.push_back(level);
        }
    }
    EXPECT_EQ(fills, std::vector<int32_t>{GetParam().level});
}

constexpr int32_t kU8 = BREM_ADAPTOR_DATATYPE_UINT_8;
constexpr int32_t kI8 = BREM_ADAPTOR_DATATYPE_INT_8;
constexpr int32_t kI16 = BREM_ADAPTOR_DATATYPE_INT_16;

INSTANTIATE_TEST_SUITE_P(
    Rows, PadFillGrid,
    ::testing::Values(
        // -0.25 / 0.0765568 = -3.27 steps -> -3 (-0.22967), the output's
        // bottom (level 0); x's grid (0 .. 15.94) would clamp it to 0, 3
        // steps off.
        fill_row{"BelowTheInputsRange", {kU8, 0.0625f, 0, 8}, {kU8, 0.0765568f, -3, 8}, -0.25f, -128},
        // -1 / 0.1 = -10 steps (-1.0, level 118) inside -12.8 .. 12.7; x's
        // grid gives 0.
        fill_row{"TenStepsBelowTheInputsRange", {kU8, 0.0625f, 0, 8}, {kU8, 0.1f, -128, 8}, -1.0f, -10},
        // -0.2505 / 0.1 = -2.505 steps -> -3 (-0.3); on x's grid first
        // -0.2505 / 0.0123 = -20.37 -> -20 (-0.246) -> -2.46 -> -2 (-0.2).
        fill_row{"RoundedOnTheInputsGridFirst", {kI8, 0.0123f, 0, 8}, {kI8, 0.1f, 0, 8}, -0.2505f, -3},
        // 0.5 / 0.0011 = 454.55 -> 455 (0.5005); on x's grid first 0.5 /
        // 0.0007 = 714.29 -> 714 (0.4998) -> 454.36 -> 454 (0.4994).
        fill_row{"SixteenBitRoundedTwice", {kI16, 0.0007f, 0, 16}, {kI16, 0.0011f, 0, 16}, 0.5f, 455},
        // One record in and out: the fill 0.5 / 0.0765568 = 6.53 -> 7 steps
        // (0.535898), one rounding either way.
        fill_row{"SharedRecord", {kI8, 0.0765568f, 0, 8}, {kI8, 0.0765568f, 0, 8}, 0.5f, 7}),
    [](const ::testing::TestParamInfo<fill_row>& info) { return std::string(info.param.name); });

}  // namespace
