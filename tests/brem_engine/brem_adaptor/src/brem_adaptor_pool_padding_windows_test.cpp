// An average pool that leaves the padding out of its count has nothing to
// divide by in a window that lies wholly in the padding: such a pool is
// refused, naming the pool and the window, whether its input is computed
// or constant. A window that takes at least one element still compiles and
// averages the elements it takes, folded from a constant or computed.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_networks.h"

namespace {

using brem_test::host_op;
using brem_test::host_tensor;
using brem_test::networks::refusal_test;

constexpr int32_t kInt8 = BREM_ADAPTOR_DATATYPE_INT_8;
constexpr float kStep = 0.05f;

host_tensor activation(uint32_t id, const std::string& name, brem_test::dims_t dims, float step = kStep) {
    host_tensor t(id, name, kInt8, std::move(dims));
    t.per_tensor(step, 0, 8);
    return t;
}

// The pooled map [1, extent, extent, channels] and the grid of every tensor.
struct map_shape {
    uint32_t extent;
    uint32_t channels;
    float step;
};
constexpr map_shape kMap{4, 8, kStep};

struct window_row {
    const char* name;
    int32_t stride;
    int32_t before;
    int32_t after;
    bool include_padding;
    uint32_t out;  // the pooled extent, (4 + before + after - 2) / stride + 1
    // The refusal's rule; empty when the pool compiles.
    const char* rule;
};
void PrintTo(const window_row& row, std::ostream* os) { *os << row.name; }

// AVG_POOL "pool" of `in` [1, extent, extent, channels], kernel 2 x 2, the
// row's stride and pads (the same on both axes), to [1, out, out, channels].
host_op pool(const window_row& row, const host_tensor& in, const host_tensor& out) {
    host_op op = brem_test::unary(BREM_ADAPTOR_OP_AVG_POOL, "pool", in, out);
    op.property(brem_test::int_property(0, {2, 2}))
        .property(brem_test::int_property(1, {row.stride, row.stride}))
        .property(brem_test::int_property(2, {row.before, row.after, row.before, row.after}))
        .property({3, brem_test::property_value(BREM_ADAPTOR_DATATYPE_BOOL_8, {static_cast<uint8_t>(row.include_padding ? 1 : 0)})});
    return op;
}

std::vector<host_op> computed_input(const window_row& row, const map_shape& map = kMap) {
    const host_tensor in = activation(1, "input", {1, map.extent, map.extent, map.channels}, map.step);
    const host_tensor out = activation(2, "pooled", {1, row.out, row.out, map.channels}, map.step);
    return {brem_test::graph_input(in), pool(row, in, out), brem_test::graph_output(out)};
}

// The pool of a constant of stored values `stored` (6 everywhere unless
// given), added to the graph's input.
std::vector<host_op> constant_input(const window_row& row, const map_shape& map = kMap,
                                    std::vector<int8_t> stored = {}) {
    if (stored.empty()) {
        stored.assign(static_cast<size_t>(map.extent) * map.extent * map.channels, 6);
    }
    host_tensor values = activation(1, "values", {1, map.extent, map.extent, map.channels}, map.step);
    values.constant(stored);
    const host_tensor pooled = activation(2, "pooled", {1, row.out, row.out, map.channels}, map.step);
    const host_tensor in = activation(3, "input", {1, row.out, row.out, map.channels}, map.step);
    const host_tensor sum = activation(4, "sum", {1, row.out, row.out, map.channels}, map.step);
    host_op add(BREM_ADAPTOR_OP_ADD, "add");
    add.input(in).input(pooled).output(sum);
    return {brem_test::graph_input(in), pool(row, values, pooled), add, brem_test::graph_output(sum)};
}

// Window o of the kernel 2 starts at o * stride - before; it holds no
// element when it ends at or before 0 or starts at or after 4.
const window_row kRefusedRows[] = {
    // Stride 1, pads 3 / 2: 8 windows; window 0 covers -3, -2.
    {"stride1_pads3_2", 1, 3, 2, false, 8,
     "average pool window 0 along spatial axis 0 lies wholly in the padding and include_padding is false: it "
     "averages no element"},
    // Stride 2, pads 3 / 2: 4 windows at -3, -1, 1, 3; window 0 again.
    {"stride2_pads3_2", 2, 3, 2, false, 4,
     "average pool window 0 along spatial axis 0 lies wholly in the padding and include_padding is false: it "
     "averages no element"},
    // Stride 1, pads 1 / 3: 7 windows at -1 .. 5; window 4 covers 3, 4,
    // window 5 covers 4, 5: the first empty one is 5.
    {"stride1_pads1_3", 1, 1, 3, false, 7,
     "average pool window 5 along spatial axis 0 lies wholly in the padding and include_padding is false: it "
     "averages no element"},
};

class PoolEmptyWindowTest : public refusal_test, public ::testing::WithParamInterface<window_row> {
protected:
    void expect_refused(std::vector<host_op> ops) {
        EXPECT_NE(compile(std::move(ops), {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4}}), brem_test::networks::kOk);
        EXPECT_NE(mLog.find(std::string("node pool (AVG_POOL) refused: ") + GetParam().rule), std::string::npos)
            << mLog;
    }
};

TEST_P(PoolEmptyWindowTest, ComputedInputIsRefused) { expect_refused(computed_input(GetParam())); }

TEST_P(PoolEmptyWindowTest, ConstantInputIsRefused) { expect_refused(constant_input(GetParam())); }

INSTANTIATE_TEST_SUITE_P(Windows, PoolEmptyWindowTest, ::testing::ValuesIn(kRefusedRows),
                         [](const auto& info) { return std::string(info.param.name); });

class PoolCountedWindowsTest : public refusal_test {};

// Pads 1 / 1: every window holds one element at least.
TEST_F(PoolCountedWindowsTest, WindowsReachingIntoThePaddingCompile) {
    expect_compiles(computed_input({"stride1_pads1_1", 1, 1, 1, false, 5, ""}));
}

// Counting the padding, a window wholly in it averages its zeros.
const window_row kCountingThePadding{"stride1_pads3_2_include_padding", 1, 3, 2, true, 8, ""};

TEST_F(PoolCountedWindowsTest, EmptyWindowsCountingThePaddingCompile) {
    expect_compiles(computed_input(kCountingThePadding));
}

TEST_F(PoolCountedWindowsTest, EmptyWindowsOfAConstantCountingThePaddingCompile) {
    expect_compiles(constant_input(kCountingThePadding));
}

// A 3 x 3 map of one channel holding 1 .. 9 row by row, on a grid of step
// 0.25 (stored 4 .. 36), pooled with kernel 2 x 2, stride 1 and pad 1 on
// every side without counting the padding: (3 + 1 + 1 - 2) / 1 + 1 = 4
// windows on each axis. Window o covers input rows (or columns) o - 1 and
// o, of which only those in 0 .. 2 count: {0}, {0, 1}, {1, 2}, {2}.
//
//     1 2 3      1    1.5  2.5  3
//     4 5 6  ->  2.5  3    4    4.5
//     7 8 9      5.5  6    7    7.5
//                7    7.5  8.5  9
//
// e.g. (1 + 2) / 2 = 1.5 in a window of two elements, (1 + 2 + 4 + 5) / 4
// = 3 in one of four, 1 alone in a corner window. Each is a multiple of
// 0.5, on the grid.
const window_row kNineWindows{"stride1_pads1_1", 1, 1, 1, false, 4, ""};
constexpr map_shape kNineMap{3, 1, 0.25f};
const std::vector<int8_t> kNineStored{4, 8, 12, 16, 20, 24, 28, 32, 36};
const std::vector<double> kNineValues{1, 2, 3, 4, 5, 6, 7, 8, 9};
const std::vector<double> kNinePooled{1, 1.5, 2.5, 3, 2.5, 3, 4, 4.5, 5.5, 6, 7, 7.5, 7, 7.5, 8.5, 9};
constexpr uint32_t kOracleSeed = 7;

class PoolPartWindowsTest : public refusal_test {};

TEST_F(PoolPartWindowsTest, ConstantCompiles) {
    expect_compiles(constant_input(kNineWindows, kNineMap, kNineStored));
}

// With 0 on the graph's input, the sum is the pooled constant.
TEST_F(PoolPartWindowsTest, ConstantAveragesEachWindowsOwnElements) {
    ASSERT_EQ(run_graph_stages(constant_input(kNineWindows, kNineMap, kNineStored)), "");
    expect_staged_outputs({0.0}, "sum", kNinePooled);
}

TEST_F(PoolPartWindowsTest, ComputedInputAveragesEachWindowsOwnElements) {
    ASSERT_EQ(oracle(computed_input(kNineWindows, kNineMap), kOracleSeed), "");
    expect_staged_outputs(kNineValues, "pooled", kNinePooled);
}

}  // namespace
