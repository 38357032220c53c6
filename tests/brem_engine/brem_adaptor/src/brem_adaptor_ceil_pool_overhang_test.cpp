// A FLOAT32 average pool in ceil mode whose last windows hang past the end
// of its input, compiled with the pad split on (the float pipeline's PAD
// folding then runs). The host averages such a window over the cells it
// covers; the stages had set the pool's include_padding because its pairs
// are all zero, so the overhang counted as zeros and the last row and
// column came out 2/3 (the corner 4/9) of the host's.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_networks.h"

namespace {

using brem_test::host_op;
using brem_test::host_tensor;
using brem_test::networks::refusal_test;

const std::vector<BremAdaptor_Config_t> kPadSplit = {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4},
                                                     {BREM_ADAPTOR_CONFIG_PAD_SPLIT, 1}};

// x FLOAT32 [1, 8, 8, 4] -> AVG_POOL 3 x 3, stride 2, pads 0, ceil mode (key
// 4), include padding not given -> y [1, 4, 4, 4]: windows start at rows and
// columns 0, 2, 4 and 6; the last covers 6 and 7 and hangs one past the end.
std::vector<host_op> network() {
    const host_tensor x(1, "x", BREM_ADAPTOR_DATATYPE_FLOAT_32, {1, 8, 8, 4});
    const host_tensor y(2, "y", BREM_ADAPTOR_DATATYPE_FLOAT_32, {1, 4, 4, 4});
    host_op pool = brem_test::unary(BREM_ADAPTOR_OP_AVG_POOL, "pool", x, y);
    pool.property(brem_test::int_property(0, {3, 3}))
        .property(brem_test::int_property(1, {2, 2}))
        .property(brem_test::int_property(2, {0, 0, 0, 0}))
        .property({4, brem_test::property_value(BREM_ADAPTOR_DATATYPE_BOOL_8, {1})});
    return {brem_test::graph_input(x), pool, brem_test::graph_output(y)};
}

class CeilPoolOverhang : public refusal_test {};

TEST_F(CeilPoolOverhang, CompilesToABinaryTheReaderAccepts) {
    ASSERT_EQ(compile(network(), kPadSplit), brem_test::networks::kOk) << mLog;
    const zun_test_ixo_model read = model();
    EXPECT_TRUE(read.faults.empty()) << read.faults_text();
    EXPECT_GE(read.graph_layers, 1u);
}

TEST_F(CeilPoolOverhang, NumericCheckFindsTheHostsAverages) {
    for (uint32_t seed : {81u, 1u, 2u}) {
        fresh();
        EXPECT_EQ(oracle(network(), seed, kPadSplit), "") << "seed " << seed;
    }
}

// x holds its row index h (every column and channel alike), so y is the
// mean of the rows a window covers: rows 0-2 give 1, 2-4 give 3, 4-6 give
// 5, and the last window covers rows 6 and 7 only: (6 + 7) / 2 = 6.5, in
// every column and channel. Counting the overhang as zeros gave 6 x (6 + 7)
// / 18 = 4.33 there, and (6 + 7) x 2 / 9 = 2.89 in the corner.
TEST_F(CeilPoolOverhang, LastWindowsAverageTheRowsTheyCover) {
    ASSERT_EQ(oracle(network(), 81, kPadSplit), "");
    zun_test_graph_evaluator::values x;
    for (int h = 0; h < 8; ++h) {
        x.insert(x.end(), 8 * 4, static_cast<double>(h));
    }
    std::vector<double> y;
    for (double row : {1.0, 3.0, 5.0, 6.5}) {
        y.insert(y.end(), 4 * 4, row);
    }
    expect_staged_outputs(x, "y", y);
}

}  // namespace
