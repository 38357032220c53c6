// What the cost benchmark's networks (tests/common/zun_test_cost_block.h)
// cost once compiled through the C API at its defaults: no more layers and
// no more scratch than the library gave them before its numeric mends made
// accelerator forms wider or moved them to software, except where a bound
// worked by hand shows that the cheaper form puts a value more than a step
// from the host's. A smoke run of ixo_model_cost_bench, small enough for CI.

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "include/BremAdaptor.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_host.h"
#include "tests/common/zun_test_cost_block.h"

void PrintTo(const zun_test_cost_case& c, std::ostream* os) { *os << c.name; }

namespace {

// What a block may cost: its layers and scratch bytes before the mends, and
// the layers a worked bound adds to them.
struct cost_ceiling {
    const char* name;
    uint32_t layers_before;
    uint32_t scratch_before;
    uint32_t layers_the_numbers_need;
};

// The figures before the mends are the library's at that time, read from
// its binaries, and agree with the blocks' shapes: a [1, 16, 16, 16] INT8
// map is 4,096 bytes; the face and PRELU chains (a layout TRANSPOSE at each
// end, one layer per convolution) hold the map a layer reads and the one it
// writes, 8,192 bytes; the residual unit keeps its input for the sum, 3
// maps, 12,288; the transformer block's [1, 8, 8, 16] maps are 1,024 bytes,
// 3 live around a sum, 3,072.
//
// The face detector's unit folded its LEAKY_RELU into the convolution, which
// skips y's rounding: y's step 0.049025 is 3.07 of z's 0.015978, so y's half
// step moves z by up to 1.53 steps, and with z's own rounding the folded z
// can lie 2 steps from the host's (the host rounds twice). The slope needs a
// layer of its own that reads y as the host stored it: the accelerator's
// 1 x 1 pool, one layer per LEAKY_RELU, 4 in all, on no more scratch (it
// reads one map and writes another, as the convolution does).
//
// The identification network's unit: y's step 0.04 is 0.81 of z's 0.02455,
// so skipping y's rounding keeps z within a step, but not y's clamp. The
// convolution's accumulator reaches 144 taps x 6.4 x 0.3 = 276 either way,
// far beyond y's -5.12 .. 5.08; the host holds y at -5.12, z at -5.12 x 0.02
// = -0.1024 (-4 steps) behind the smallest slope, where a folded -100 gives
// -2, held at z's -1.178 (-48 steps). One pool per PRELU, 2 in all.
//
// Two 8-bit operands of an addition meet on the 8-bit grid that spans both
// their ranges, and each moved onto it lies up to half its step from its own
// value: together up to one step of that grid. In the transformer block the
// first sum's grid spans -5.1328 .. 5.0927 (0.0401), 0.80 of the output's
// step 0.049918; the next spans -5.895 .. 7.288 (0.0517), 0.84 of 0.0612;
// the last spans the running sum's own -7.405 .. 8.201 (0.0612), 0.87 of
// 0.07. In the residual unit the grid spans -7.98 .. 11.985 (0.0783), 0.71
// of 0.11, and then the sum's own record (0.11), at most one step of it.
// The MobileNets' tensors are on 0.05 (Laplace weights) or on 0.05 x 2^u, u
// in -0.5 .. 0.5 (seeded): two records of zero point 0 span the coarser
// one's range, so their agreed grid is the coarser operand's own and moves
// only the finer, by at most half that step, no more than the sum's step
// (at most 2 times the sum's). Each sum stays within a step of the host's,
// so none needs a wider grid.
constexpr cost_ceiling kCeilings[] = {
    {"mobilenet_v2_w025_32", 68, 15360, 0},
    {"mobilenet_v2_w035_32_seed5", 79, 15360, 0},
    {"face_leaky_x4", 6, 8192, 4},
    {"residual_x2", 13, 12288, 0},
    {"prelu_x2", 4, 8192, 2},
    {"adds_x2", 13, 3072, 0},
};

const cost_ceiling* ceiling_of(const std::string& name) {
    for (const cost_ceiling& c : kCeilings) {
        if (name == c.name) {
            return &c;
        }
    }
    return nullptr;
}

class ModelCost : public brem_test::sandbox_test, public ::testing::WithParamInterface<zun_test_cost_case> {};

TEST_P(ModelCost, NoMoreLayersOrScratchThanBeforeTheMends) {
    const zun_test_cost_case& c = GetParam();
    const cost_ceiling* ceiling = ceiling_of(c.name);
    ASSERT_NE(ceiling, nullptr) << c.name << " has no ceiling";
    ::testing::internal::CaptureStdout();
    const zun_test_compiled compiled = zun_test_compile_cost_case(c);
    const std::string log = ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(compiled.status, BREM_ADAPTOR_SUCCESS) << log;
    const zun_test_model_cost cost = zun_test_cost_of(compiled.bytes);
    EXPECT_EQ(cost.faults, "");
    EXPECT_LE(cost.layers, ceiling->layers_before + ceiling->layers_the_numbers_need)
        << cost.software_layers << " software layers, " << cost.transposes << " TRANSPOSE";
    EXPECT_LE(cost.scratch, ceiling->scratch_before);
}

INSTANTIATE_TEST_SUITE_P(Blocks, ModelCost, ::testing::ValuesIn(zun_test_cost_cases()),
                         [](const ::testing::TestParamInfo<zun_test_cost_case>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
