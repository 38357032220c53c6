// Element-wise operations whose operands differ in rank, ahead of layers the
// layout stages wrap in squeezes and transposes: a product of [1, 1, 1, 1]
// and [1, 1, 1] pooled with stride (3, 1), a UINT8 difference of a
// [1, 27, 83, 17] map and a sum of two [1, 1] values, and the sum of a map
// and a [1, 1] value resized bilinearly. The squeeze movement leaves a
// squeeze on such an operand where it is, so each network compiles into a
// sound model binary and the graph stages keep its numbers.
//
// The pool's channel is padded to a block of eight and sliced back; the
// slice of the block's leading element reads the start of the pool's
// storage. Pools of a graph input whose stride exceeds the input keep
// their numbers the same way.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_networks.h"

namespace {

using brem_test::dims_t;
using brem_test::host_op;
using brem_test::host_tensor;

constexpr int32_t kInt8 = BREM_ADAPTOR_DATATYPE_INT_8;
constexpr int32_t kUint8 = BREM_ADAPTOR_DATATYPE_UINT_8;
constexpr uint32_t kOracleSeed = 7;
constexpr float kStep = 0.05f;

// Step 0.05 on both types; UINT8 has its zero point at 128 (the host's
// offset is the negated zero point), so both hold [-6.4, 6.35].
host_tensor activation(uint32_t id, const std::string& name, dims_t dims, int32_t type = kInt8) {
    host_tensor t(id, name, type, std::move(dims));
    t.per_tensor(kStep, type == kUint8 ? -128 : 0, 8);
    return t;
}

host_op input(const host_tensor& t) { return host_op(BREM_ADAPTOR_OP_INPUT, t.name + "_in").output(t); }
host_op binary(BremAdaptor_OpType_t code, const std::string& name, const host_tensor& a, const host_tensor& b,
               const host_tensor& out) {
    return host_op(code, name).input(a).input(b).output(out);
}

// o = avg_pool(a [1, 1, 1, 1] * b [1, 1, 1]), kernel 1 x 1, stride (3, 1).
std::vector<host_op> product_before_pool() {
    const host_tensor a = activation(1, "a", {1, 1, 1, 1});
    const host_tensor b = activation(2, "b", {1, 1, 1});
    const host_tensor p = activation(3, "p", {1, 1, 1, 1});
    const host_tensor o = activation(4, "o", {1, 1, 1, 1});
    host_op pool = brem_test::unary(BREM_ADAPTOR_OP_AVG_POOL, "pool", p, o);
    pool.property(brem_test::int_property(0, {1, 1})).property(brem_test::int_property(1, {3, 1}));
    return {input(a), input(b), binary(BREM_ADAPTOR_OP_MULTIPLY, "mul", a, b, p), pool, brem_test::graph_output(o)};
}

// d = x [1, 27, 83, 17] - (a [1, 1] + b [1, 1]), all UINT8.
std::vector<host_op> difference_of_sum() {
    const host_tensor x = activation(1, "x", {1, 27, 83, 17}, kUint8);
    const host_tensor a = activation(2, "a", {1, 1}, kUint8);
    const host_tensor b = activation(3, "b", {1, 1}, kUint8);
    const host_tensor s = activation(4, "s", {1, 1}, kUint8);
    const host_tensor d = activation(5, "d", {1, 27, 83, 17}, kUint8);
    return {input(x),
            input(a),
            input(b),
            binary(BREM_ADAPTOR_OP_ADD, "add", a, b, s),
            binary(BREM_ADAPTOR_OP_SUBTRACT, "sub", x, s, d),
            brem_test::graph_output(d)};
}

// r = resize_bilinear(x [1, 4, 4, 2] + c [1, 1]) to [1, 8, 8, 2].
std::vector<host_op> sum_into_resize() {
    const host_tensor x = activation(1, "x", {1, 4, 4, 2});
    const host_tensor c = activation(2, "c", {1, 1});
    const host_tensor s = activation(3, "s", {1, 4, 4, 2});
    const host_tensor r = activation(4, "r", {1, 8, 8, 2});
    return {input(x), input(c), binary(BREM_ADAPTOR_OP_ADD, "add", x, c, s),
            brem_test::unary(BREM_ADAPTOR_OP_RESIZE_BILINEAR, "resize_bl_18", s, r), brem_test::graph_output(r)};
}

struct network_row {
    const char* name;
    std::vector<host_op> (*ops)();
    // With 0.5 on every input element, the single output's value at every
    // one of its `elements`.
    const char* output;
    double value;
    size_t elements;
};
void PrintTo(const network_row& row, std::ostream* os) { *os << row.name; }

const network_row kNetworks[] = {
    // 0.5 * 0.5 = 0.25, pooled over its one element.
    {"product_before_pool", product_before_pool, "o", 0.25, 1},
    // 0.5 - (0.5 + 0.5) = -0.5 at each of 27 * 83 * 17 = 38097 elements.
    {"uint8_difference_of_sum", difference_of_sum, "d", -0.5, 38097},
    // 0.5 + 0.5 = 1.0 everywhere; a bilinear resize of a constant map keeps
    // it: 8 * 8 * 2 = 128 elements.
    {"sum_into_bilinear_resize", sum_into_resize, "r", 1.0, 128},
};

class RankDifferingOperands : public brem_test::networks::refusal_test,
                              public ::testing::WithParamInterface<network_row> {};

TEST_P(RankDifferingOperands, CompilesAtVersion4) { expect_compiles(GetParam().ops()); }

INSTANTIATE_TEST_SUITE_P(Networks, RankDifferingOperands, ::testing::ValuesIn(kNetworks),
                         [](const auto& info) { return std::string(info.param.name); });

// The stages keep every network's numbers: the oracle finds nothing, and the
// staged graph gives the hand-worked outputs.
class RankDifferingNumbers : public RankDifferingOperands {};

TEST_P(RankDifferingNumbers, StagesKeepTheNumbers) {
    const network_row& row = GetParam();
    ASSERT_EQ(oracle(row.ops(), kOracleSeed), "");
    expect_staged_outputs(0.5, {{row.output, row.value}}, row.elements);
}

INSTANTIATE_TEST_SUITE_P(Networks, RankDifferingNumbers, ::testing::ValuesIn(kNetworks),
                         [](const auto& info) { return std::string(info.param.name); });

// o = avg_pool(x), kernel 1 x 1, stride `stride` on both spatial axes, of a
// graph input.
struct pool_row {
    const char* name;
    dims_t in;
    dims_t out;
    int32_t stride_h;
    int32_t stride_w;
    // One value per input element and the hand-worked output, both in
    // row-major order (N, H, W, C).
    std::vector<double> x;
    std::vector<double> expected;
};
void PrintTo(const pool_row& row, std::ostream* os) { *os << row.name; }

std::vector<host_op> pool_of_input(const pool_row& row) {
    const host_tensor x = activation(1, "x", row.in);
    const host_tensor o = activation(2, "o", row.out);
    host_op pool = brem_test::unary(BREM_ADAPTOR_OP_AVG_POOL, "pool", x, o);
    pool.property(brem_test::int_property(0, {1, 1}))
        .property(brem_test::int_property(1, {row.stride_h, row.stride_w}));
    return {input(x), pool, brem_test::graph_output(o)};
}

// 0.05 * k for k = 1 .. n: every element its own value on the grid.
std::vector<double> ramp(size_t n) {
    std::vector<double> v(n);
    for (size_t k = 0; k < n; ++k) v[k] = kStep * static_cast<double>(k + 1);
    return v;
}

const pool_row kPools[] = {
    // One element, one window: 0.5 in, 0.5 out.
    {"one_element_stride_3_1", {1, 1, 1, 1}, {1, 1, 1, 1}, 3, 1, {0.5}, {0.5}},
    // A 2 x 2 map of 4 channels, stride 3: (2 - 1) / 3 + 1 = 1 window on
    // each axis, at h = w = 0, whose 1 x 1 kernel takes the first four
    // input elements 0.05, 0.10, 0.15, 0.20 (channels 0 .. 3 of that
    // position); the other three positions fall between windows.
    {"two_by_two_stride_3", {1, 2, 2, 4}, {1, 1, 1, 4}, 3, 3, ramp(16), {0.05, 0.10, 0.15, 0.20}},
};

class PoolBeyondInput : public brem_test::networks::refusal_test,
                        public ::testing::WithParamInterface<pool_row> {};

TEST_P(PoolBeyondInput, CompilesAtVersion4) { expect_compiles(pool_of_input(GetParam())); }

TEST_P(PoolBeyondInput, StagesKeepTheNumbers) {
    const pool_row& row = GetParam();
    ASSERT_EQ(oracle(pool_of_input(row), kOracleSeed), "");
    expect_staged_outputs(row.x, "o", row.expected);
}

INSTANTIATE_TEST_SUITE_P(Pools, PoolBeyondInput, ::testing::ValuesIn(kPools),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
