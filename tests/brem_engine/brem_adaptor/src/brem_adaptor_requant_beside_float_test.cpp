// An INT8 operation that only requantizes, beside a FLOAT32 graph input
// passed straight to an output: the network is mixed and compiles in the
// float pipeline. A PAD of nothing there was bypassed, so the output held
// the input's bytes read on the output's record; an INT8 CONVERT made the
// model type that of a mixed model and the float input was refused.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_networks.h"

namespace {

using brem_test::host_op;
using brem_test::host_tensor;
using brem_test::int_property;
using brem_test::networks::refusal_test;

constexpr int32_t kInt8 = BREM_ADAPTOR_DATATYPE_INT_8;
constexpr int32_t kFloat = BREM_ADAPTOR_DATATYPE_FLOAT_32;
constexpr uint32_t kSeed = 151;
constexpr float kInputStep = 0.0385879f;
constexpr float kOutputStep = 0.0215077f;

enum class requantizing { pad, convert };

struct beside_row {
    const char* name;
    requantizing op;
};
void PrintTo(const beside_row& row, std::ostream* os) { *os << row.name; }

// f FLOAT32 [1, 2, 1, 4] -> output; input2 INT8 [1, 2, 1, 4] on 0.0385879
// (offset -10) -> the row's operation -> y INT8 on 0.0215077 (offset 4) ->
// output.
std::vector<host_op> network(requantizing op) {
    const host_tensor f(1, "f", kFloat, {1, 2, 1, 4});
    host_tensor x(2, "input2", kInt8, {1, 2, 1, 4});
    x.per_tensor(kInputStep, -10, 8);
    host_tensor y(3, "y", kInt8, {1, 2, 1, 4});
    y.per_tensor(kOutputStep, 4, 8);
    host_op node = op == requantizing::pad
                       ? brem_test::pad("pad", x, y, 0, {0, 0, 0, 0, 0, 0, 0, 0})
                       : brem_test::unary(BREM_ADAPTOR_OP_CONVERT, "convert", x, y)
                             .property(int_property(0, {0}))
                             .property(int_property(1, {0}));
    return {brem_test::graph_input(f), brem_test::graph_input(x), node, brem_test::graph_output(f),
            brem_test::graph_output(y)};
}

const beside_row kRows[] = {{"Pad", requantizing::pad}, {"Convert", requantizing::convert}};

class RequantBesideFloat : public refusal_test, public ::testing::WithParamInterface<beside_row> {};

TEST_P(RequantBesideFloat, Compiles) { expect_compiles(network(GetParam().op)); }

// input2 = k steps of 0.0385879, k = 0, 26, -114, 78, 13, -13, 1, -26; on
// the output's grid that is k x 1.79414 steps of 0.0215077, rounded, within
// -124 .. 131 steps (q -128 .. 127 with offset 4):
//   26 -> 46.65 -> 47: 1.01086       13 -> 23.32 -> 23: 0.494677
//   -114 -> -204.5, saturated -124: -2.66695 (element 2: -4.39902 read as
//        input2's byte -104 on the output's record would give -2.15)
//   78 -> 139.9, saturated 131: 2.81751      1 -> 1.79 -> 2: 0.0430154
// The float input passes its values as they are.
TEST_P(RequantBesideFloat, RequantizesOntoTheOutputsRecord) {
    ASSERT_EQ(oracle(network(GetParam().op), kSeed), "");
    std::vector<double> x;
    for (const int k : {0, 26, -114, 78, 13, -13, 1, -26}) {
        x.push_back(k * static_cast<double>(kInputStep));
    }
    expect_staged_outputs(x, "y", {0.0, 1.0108619, -2.6669548, 2.8175087, 0.4946771, -0.4946771, 0.0430154, -1.0108619});
    expect_staged_outputs(x, "f", x);
}

INSTANTIATE_TEST_SUITE_P(Operations, RequantBesideFloat, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<beside_row>& info) { return std::string(info.param.name); });

}  // namespace
