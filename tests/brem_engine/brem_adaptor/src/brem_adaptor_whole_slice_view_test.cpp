// A pool's output read three times: by a RELU, by a whole-tensor slice in
// front of a second pool onto another record, and by a concatenation of the
// two pools. The slice becomes a NOP viewing the pool's output, and the
// relayout the stages put behind the pool replaced the tensor the slice's
// view was drawn on: the view kept its regions without the tensor they
// belonged to, and setting up the views refused the valid network without
// naming a node of the host's.

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_networks.h"

namespace {

using brem_test::dims_t;
using brem_test::host_op;
using brem_test::host_tensor;
using brem_test::int_property;
using brem_test::networks::refusal_test;

constexpr int32_t kUint8 = BREM_ADAPTOR_DATATYPE_UINT_8;
constexpr uint32_t kSeed = 151;
constexpr uint32_t kChannels = 32;

host_tensor uint8(uint32_t id, const std::string& name, dims_t dims, float scale) {
    host_tensor t(id, name, kUint8, std::move(dims));
    t.per_tensor(scale, -128, 8);
    return t;
}

host_op max_pool(const std::string& name, const host_tensor& in, const host_tensor& out, int32_t kh) {
    host_op pool = brem_test::unary(BREM_ADAPTOR_OP_MAX_POOL, name, in, out);
    pool.property(int_property(0, {kh, 1})).property(int_property(1, {1, 1}));
    return pool;
}

// x [1, 3, 1, 32] -> max pool 3 x 1 -> t2 [1, 1, 1, 32]; t2 -> RELU -> r
// (output); t2 -> whole slice -> t4 -> max pool 1 x 1 -> t5 on 0.15;
// concatenation of t2 and t5 (or t5 and t2) on the channels -> c [1, 1, 1,
// 64] (output). UINT8 with zero point 128, on 0.05 but t5.
std::vector<host_op> network(bool swapped) {
    const host_tensor x = uint8(1, "x", {1, 3, 1, kChannels}, 0.05f);
    const host_tensor t2 = uint8(2, "t2", {1, 1, 1, kChannels}, 0.05f);
    const host_tensor r = uint8(3, "r", {1, 1, 1, kChannels}, 0.05f);
    const host_tensor t4 = uint8(4, "t4", {1, 1, 1, kChannels}, 0.05f);
    const host_tensor t5 = uint8(5, "t5", {1, 1, 1, kChannels}, 0.15f);
    const host_tensor c = uint8(6, "c", {1, 1, 1, 2 * kChannels}, 0.05f);
    host_op slice = brem_test::unary(BREM_ADAPTOR_OP_STRIDED_SLICE, "slice_3", t2, t4);
    slice.property(int_property(0, {0, 1, 1, 0, 1, 1, 0, 1, 1, 0, kChannels, 1}));
    host_op concat(BREM_ADAPTOR_OP_CONCAT, "concat_5");
    if (swapped) {
        concat.input(t5).input(t2);
    } else {
        concat.input(t2).input(t5);
    }
    concat.output(c).property(int_property(0, {3}));
    return {brem_test::graph_input(x),
            max_pool("maxpool_1", x, t2, 3),
            brem_test::unary(BREM_ADAPTOR_OP_RELU, "relu_2", t2, r),
            slice,
            max_pool("maxpool_4", t4, t5, 1),
            concat,
            brem_test::graph_output(r),
            brem_test::graph_output(c)};
}

struct view_row {
    const char* name;
    bool swapped;
};
void PrintTo(const view_row& row, std::ostream* os) { *os << row.name; }

const view_row kRows[] = {{"PoolFirst", false}, {"SlicedPoolFirst", true}};

class WholeSliceView : public refusal_test, public ::testing::WithParamInterface<view_row> {};

TEST_P(WholeSliceView, Compiles) { expect_compiles(network(GetParam().swapped)); }

// x at row h, channel c is 0.05 k with k = c - 16, 16 - c and 2 (c mod 5)
// - 3 for h = 0, 1, 2. The pool gives K(c) = max of the three (|c - 16| or
// more, never negative, so the RELU passes it):
//   c = 0:  max(-16, 16, -3) = 16 -> t2 0.8,  t5 16 / 3 = 5.33 -> 5 x 0.15 = 0.75
//   c = 14: max(-2, 2, 5)    = 5  -> t2 0.25, t5 5 / 3 = 1.67  -> 2 x 0.15 = 0.3
//   c = 16: max(0, 0, -1)    = 0  -> t2 0,    t5 0
//   c = 31: max(15, -15, -1) = 15 -> t2 0.75, t5 15 / 3 = 5    -> 0.75
// (k / 3 is never a tie). c holds t2 and t5 (or t5 and t2) on 0.05 as they
// are.
TEST_P(WholeSliceView, ComputesTheHostsValues) {
    ASSERT_EQ(oracle(network(GetParam().swapped), kSeed), "");
    std::vector<double> x(3 * kChannels);
    std::vector<double> t2(kChannels);
    std::vector<double> t5(kChannels);
    for (int c = 0; c < static_cast<int>(kChannels); ++c) {
        const int k[] = {c - 16, 16 - c, 2 * (c % 5) - 3};
        for (int h = 0; h < 3; ++h) {
            x[static_cast<size_t>(h) * kChannels + static_cast<size_t>(c)] = 0.05 * k[h];
        }
        const int pooled = std::max(k[0], std::max(k[1], k[2]));
        t2[static_cast<size_t>(c)] = 0.05 * pooled;
        t5[static_cast<size_t>(c)] = 0.15 * ((pooled + 1) / 3);  // pooled >= 0: rounds k / 3
    }
    EXPECT_NEAR(t2[0], 0.8, 1e-9);
    EXPECT_NEAR(t5[14], 0.3, 1e-9);
    std::vector<double> joined = GetParam().swapped ? t5 : t2;
    const std::vector<double>& second = GetParam().swapped ? t2 : t5;
    joined.insert(joined.end(), second.begin(), second.end());
    expect_staged_outputs(x, "r", t2);
    expect_staged_outputs(x, "c", joined);
}

INSTANTIATE_TEST_SUITE_P(Operands, WholeSliceView, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<view_row>& info) { return std::string(info.param.name); });

}  // namespace
