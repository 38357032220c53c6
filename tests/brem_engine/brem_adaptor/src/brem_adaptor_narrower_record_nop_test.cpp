// Two PADs of nothing, onto a record of a narrower range and back, beside a
// FLOAT32 graph input (a mixed network, compiled in the float pipeline): the
// stages make each a NOP that keeps its output's record, and the NOPs of the
// same shape were then bypassed, so the layer after them read the input's
// values unsaturated where the host saturates them on the middle record.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_networks.h"

namespace {

using brem_test::host_op;
using brem_test::host_tensor;
using brem_test::networks::refusal_test;

constexpr int32_t kInt8 = BREM_ADAPTOR_DATATYPE_INT_8;

host_tensor int8(uint32_t id, const std::string& name, float scale) {
    host_tensor t(id, name, kInt8, {1, 4, 1, 3});
    t.per_tensor(scale, 0, 8);
    return t;
}

// f FLOAT32 [1, 4, 1, 3] -> output; x INT8 [1, 4, 1, 3] on 0.05 -> PAD of nothing -> m on 0.01885 (-2.41 ..
// 2.39) -> PAD of nothing -> y on 0.05 -> 1x1 convolution, each weight 0.05
// -> z [1, 4, 1, 1] on 0.05 -> output.
std::vector<host_op> network() {
    const host_tensor x = int8(1, "x", 0.05f);
    const host_tensor m = int8(2, "m", 0.01885f);
    const host_tensor y = int8(3, "y", 0.05f);
    host_tensor w(4, "w", kInt8, {1, 1, 3, 1});
    w.constant(std::vector<int8_t>{1, 1, 1}).per_tensor(0.05f, 0, 8);
    host_tensor z(5, "z", kInt8, {1, 4, 1, 1});
    z.per_tensor(0.05f, 0, 8);
    const std::vector<int32_t> nothing = {0, 0, 0, 0, 0, 0, 0, 0};
    const host_tensor f(6, "f", BREM_ADAPTOR_DATATYPE_FLOAT_32, {1, 4, 1, 3});
    return {brem_test::graph_input(f),
            brem_test::graph_input(x),
            brem_test::pad("narrow", x, m, 0, nothing),
            brem_test::pad("back", m, y, 0, nothing),
            brem_test::pointwise_conv("sum", y, w, z),
            brem_test::graph_output(f),
            brem_test::graph_output(z)};
}

class NarrowerRecordNop : public refusal_test {};

TEST_F(NarrowerRecordNop, Compiles) { expect_compiles(network()); }

// z = 0.05 (y0 + y1 + y2). x = 3.45 (69 steps of 0.05) is 183.02 steps of
// 0.01885, held at m's top, 127 (2.39395); on 0.05, 47.88 steps, held as
// 48: y = 2.4, z = 0.36, 7.2 steps, held as 7 (0.35). Read unsaturated, y
// = 3.45 gave z = 0.5175, held as 10 steps (0.5). x = -3.45 is held at m's
// bottom, -128 (-2.4128), y -48.26 steps, held as -48 (-2.4): z = -0.35.
// Within the range, x = 1 is 53.05 steps of m, held as 53 (0.99905), on
// 0.05 19.98 steps, held as 20 (1): z = 0.15.
TEST_F(NarrowerRecordNop, SaturatesOnTheMiddleRecord) {
    ASSERT_EQ(oracle(network(), 1), "");
    expect_staged_outputs(3.45, {{"z", 0.35}}, 4);
    expect_staged_outputs(-3.45, {{"z", -0.35}}, 4);
    expect_staged_outputs(1.0, {{"z", 0.15}}, 4);
}

}  // namespace
